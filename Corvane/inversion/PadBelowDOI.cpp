/*
 * Lowers the resistivity of the layers well below each model's depth of investigation (DOI). A
 * first pass checks the input and throws on the first fault; a second finds the layer that holds
 * the DOI, derives a padding depth and a padding value from it, and overwrites resistivities in
 * place. Models and DOIs are paired by index, so each model needs a DOI, while surplus DOIs are
 * not read.
 */
#include "Corvane/inversion/PadBelowDOI.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Corvane/support/Errors.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

void Pad_Model_belowDOI(std::vector<std::shared_ptr<ModelIteration_1D>>& models, const std::vector<double>& DOI_init) {
    constexpr double pad_res_fac = 0.1;
    constexpr double pad_res_min = 10.0;  // ohm m
    constexpr double pad_res_max = 30.0;  // ohm m
    constexpr double pad_dep_fac = 1.1;
    constexpr double pad_dep_add_min = 20.0;  // m
    constexpr double pad_dep_add_max = 40.0;  // m

    // Everything is checked first, so a bad model changes none of them.
    for (std::size_t i = 0; i < models.size(); ++i) {
        if (i >= DOI_init.size()) throw ValueError(cat("Pad_Model_belowDOI: no DOI for model ", i));
        if (!std::isfinite(DOI_init[i]))
            throw ValueError(cat("Pad_Model_belowDOI: the DOI of model ", i, " is ", DOI_init[i]));
        const auto& model = models[i];
        if (!model) throw ValueError(cat("Pad_Model_belowDOI: model ", i, " is missing"));
        const std::size_t n_bottoms = model->Thk ? model->Thk->size() : 0;
        if (n_bottoms == 0)
            throw ValueError(cat("Pad_Model_belowDOI: model ", i, " has no layer boundaries to pad below"));
        if (!model->Res || model->Res->size() != n_bottoms + 1)
            throw ValueError(cat("Pad_Model_belowDOI: model ", i, " needs ", n_bottoms + 1, " resistivities, has ",
                                 model->Res ? model->Res->size() : 0));
    }

    for (std::size_t i = 0; i < models.size(); ++i) {
        ModelIteration_1D& model = *models[i];
        const double d = DOI_init[i];
        // One bottom per layer; the half-space ends at 10 times the deepest interface.
        Array bottoms = model.Dep();
        bottoms.push_back(10.0 * bottoms.back());
        Array& res = *model.Res;

        std::size_t doi_layer = 0;
        while (doi_layer < bottoms.size() && !(bottoms[doi_layer] > d)) ++doi_layer;
        if (doi_layer == bottoms.size()) doi_layer = 0;
        const double r = res[doi_layer];
        // The padding value is at least 10 ohm m, so here it would raise the resistivity found at
        // the DOI; the model stays as it is.
        if (r < pad_res_min) continue;

        // d = 100 gives 110, lifted to 120; d = 300 gives 330; d = 500 gives 550, cut to 540.
        const double pad_depth = std::clamp(pad_dep_fac * d, d + pad_dep_add_min, d + pad_dep_add_max);
        // r = 50 gives 5, lifted to 10; r = 200 gives 20; r = 1000 gives 100, cut to 30.
        const double pad_res = std::clamp(pad_res_fac * r, pad_res_min, pad_res_max);
        for (std::size_t k = 0; k < bottoms.size(); ++k)
            if (bottoms[k] > pad_depth) res[k] = pad_res;
    }
}

}  // namespace Corvane

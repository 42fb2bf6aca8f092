#pragma once
// The depth of investigation: resampling a profile onto the DOI layering, and
// the DOI of every position from column sensitivities. The model analysis is
// in ModelAnalysis.h, the padding of a model below its DOI in PadBelowDOI.h.
//
// Neither keeps state; only DOICalc writes to the log (the root logger).
#include <array>
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "Corvane/records/ArrayTypes.h"
#include "Corvane/records/Dataclasses.h"
#include "Corvane/records/ParameterTypes.h"
#include "Corvane/inversion/SparseSolver.h"

namespace Corvane {

// Resamples a profile onto new layer bottoms (conductivity-weighted for resistivities, plain weighted mean for IP
// values).
//
// resA: one value per source layer, the source half-space last; depA: the
// source layer bottoms (m, non-decreasing, resA.size() - 1 values); depB: the
// target layer bottoms (m, increasing, at least one). Returns depB.size() + 1
// values; the target half-space gets the mean over the band from the deepest
// target bottom z down to 1.5 z. The source half-space counts as a layer that
// ends at 1e9 m. Inputs that do not fit these rules are a ValueError.
Array MeanRes(const Array& resA, const Array& depA, const Array& depB, bool IPpar = false);

struct DOIResults {
    std::vector<int> DOIres_all;                               // one per position
    std::optional<std::array<std::vector<int>, 3>> DOIip_all;  // IP_Cha, IP_Tau, IP_Pow; none without IP
};

// Depth of investigation (whole metres, halves to even) of every position:
// for resistivity the depth at which the data-weighted column sensitivity,
// summed from the bottom upwards, reaches settings.DOIthreshold; for each IP
// type the depth below which the fraction settings.DOIthreshold_IP of that
// type's total sensitivity lies. Gmat holds derivatives of ln(data) when
// settings.LogData is set (cObs then in ln-data space); otherwise derivatives
// of the data, and dObs and dfwr must be given to turn them into ln-data terms.
DOIResults DOICalc(const SparseMatrixCRS& Gmat, int N_model_pos, const Array& thk_model,
                   const ParameterIndecies& idx_ModPar, const InversionSettings& settings, const Eigen::VectorXd& cObs,
                   const Eigen::VectorXd* dObs = nullptr, const Eigen::VectorXd* dfwr = nullptr);

}  // namespace Corvane

// The vertical roughness Rv and its L1 re-weighting.
#include "Corvane/constraints/ConstraintAssembly.h"

#include <algorithm>

namespace Corvane {

using namespace constraint_assembly;

SparseMatrixCRS ModelCollection::Make_Vertical_Roughness() const {
    return logged("Error in routine Make_Vertical_Roughness: ", [&] {
        if (std::find(ParTypes_InUse.begin(), ParTypes_InUse.end(), T::Thk) != ParTypes_InUse.end()) {
            logger().error("Error: Vertical constaints not supported for Layred model type");
            throw ValueError("Vertical constaints not supported for Layred model type (smooth_model = false)");
        }
        if (N_Layer < 1) throw ValueError(cat("N_Layer must be at least 1 for vertical constraints, was ", N_Layer));
        const int P = N_ModelParameters();
        // One position's block: its (row, column) pairs of +1 and -1.
        std::vector<std::pair<int, int>> ties;
        int row = 0, col = 0;
        for (ParameterType t : ParTypes_InUse) {
            if (is_geometry(t)) {
                row += 1;  // placeholder row, left empty
                col += 1;
                continue;
            }
            const int a = N_Layer - 1;
            for (int i = 0; i < a; ++i) ties.emplace_back(row + i, col + i);
            row += a;
            col += a + 1;
        }
        const int Ncon = row;
        const Eigen::Index M = N_Model_position();
        std::vector<Eigen::Triplet<double>> triplets;
        triplets.reserve(static_cast<std::size_t>(M) * ties.size() * 2);
        for (Eigen::Index m = 0; m < M; ++m) {
            for (const auto& [r, c] : ties) {
                triplets.emplace_back(m * Ncon + r, m * P + c, 1.0);
                triplets.emplace_back(m * Ncon + r, m * P + c + 1, -1.0);
            }
        }
        SparseMatrixCRS Rv(M * Ncon, M * P);
        Rv.setFromTriplets(triplets.begin(), triplets.end());
        Rv.makeCompressed();
        return Rv;
    });
}

Eigen::VectorXd Vcon_norm_weights(const SparseMatrixCRS& Roughness_Vcon, const Eigen::VectorXd& mod_par, int NormType,
                                  double Gamma) {
    if (NormType == 2) return Eigen::VectorXd::Ones(Roughness_Vcon.rows());
    if (NormType != 1) throw ValueError(cat("NormType must be 1 or 2, was ", NormType));
    std::vector<double> weights;
    weights.reserve(static_cast<std::size_t>(Roughness_Vcon.rows()));
    std::vector<Eigen::Index> cols;
    for (Eigen::Index r = 0; r < Roughness_Vcon.outerSize(); ++r) {
        cols.clear();
        for (SparseMatrixCRS::InnerIterator it(Roughness_Vcon, r); it; ++it) cols.push_back(it.col());
        if (cols.empty()) {
            weights.push_back(1.0);
            continue;
        }
        std::sort(cols.begin(), cols.end());
        if (cols.back() >= mod_par.size())
            throw IndexError(cat("Column ", static_cast<long long>(cols.back()),
                                 " of Roughness_Vcon lies outside mod_par (", static_cast<long long>(mod_par.size()),
                                 " values)"));
        for (std::size_t j = 1; j < cols.size(); ++j) {
            const double d = mod_par[cols.front()] - mod_par[cols[j]];
            weights.push_back(1.0 / std::sqrt(d * d + Gamma * Gamma));
        }
    }
    return to_vector(weights);
}

}  // namespace Corvane

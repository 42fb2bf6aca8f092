// The vertical roughness Rv and its L1 re-weighting.
#include "Corvane/constraints/ConstraintAssembly.h"

#include <algorithm>
#include <optional>

namespace Corvane {

using namespace constraint_assembly;

// Builds sparse first-difference matrices that tie each layer's value to the next one down within
// a position, and computes the weights that turn such a penalty into an L1-like one. Both builders
// lay out one block of ties and repeat it along the diagonal for every model position, so no tie
// crosses from one position to another. The weight functions share one row walker, tie_weights,
// and differ in how a column's value is read, in what an empty row gives and in the shape of the
// NormType 2 result. They need a roughness matrix whose columns index the parameter vector passed
// with it.
SparseMatrixCRS ModelCollection::Make_Vertical_Roughness() const {
    return logged("Error in routine Make_Vertical_Roughness: ", [&] {
        if (std::find(ParTypes_InUse.begin(), ParTypes_InUse.end(), T::Thk) != ParTypes_InUse.end()) {
            logger().error("Error: Vertical constaints not supported for Layred model type");
            throw ValueError("Vertical constaints not supported for Layred model type (smooth_model = false)");
        }
        // With N_Layer 0 the count a below would be -1 and would move the row offset backwards, so
        // this has to be refused before the layout loop.
        if (N_Layer < 1) throw ValueError(cat("N_Layer must be at least 1 for vertical constraints, was ", N_Layer));
        const int P = N_ModelParameters();
        // One position's block: its (row, column) pairs of +1 and -1.
        std::vector<std::pair<int, int>> ties;
        // Running offsets within one position's block. They drift apart because a layered type has
        // one row fewer than it has columns.
        int row = 0, col = 0;
        for (ParameterType t : ParTypes_InUse) {
            if (is_geometry(t)) {
                row += 1;  // placeholder row, left empty
                col += 1;
                continue;
            }
            // N_Layer values have N_Layer - 1 neighbouring pairs. A single layer therefore adds no
            // row but still advances the column offset by 1.
            const int a = N_Layer - 1;
            for (int i = 0; i < a; ++i) ties.emplace_back(row + i, col + i);
            row += a;
            col += a + 1;
        }
        // For N_Layer 3 with one layered type followed by one geometry type, the ties are (0,0)
        // and (1,1), row 2 stays empty, and the block ends with 3 rows and 4 columns.
        const int Ncon = row;
        const Eigen::Index M = N_Model_position();
        std::vector<Eigen::Triplet<double>> triplets;
        triplets.reserve(static_cast<std::size_t>(M) * ties.size() * 2);
        for (Eigen::Index m = 0; m < M; ++m) {
            for (const auto& [r, c] : ties) {
                // Continuing that example with P = 4, tie (1,1) of position m = 1 lands in row 4
                // with +1 in column 5 and -1 in column 6.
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

// Gives the same difference rows for resistivity alone, without placeholder rows, and refuses
// other types. The row count per position comes from the length of v.
SparseMatrixCRS ModelCollection::OLD_Make_Vertical_Roughness() const {
    return logged("Error in routine Make_Rv: ", [&] {
        std::vector<double> v;
        for (ParameterType t : ParTypes_InUse) {
            if (t == T::Thk) {
                logger().error("Error: Vertical constaints not supported for Layred model type");
                throw ValueError("Vertical constaints not supported for Layred model type (smooth_model = false)");
            }
            // Row r ties columns r and r + 1, which fits resistivities alone.
            if (t != T::Res)
                throw ValueError(
                    cat("Older vertical roughness with ", to_string(t),
                        " in use: its rows would tie the last resistivity to the next type's first value"));
            // Must precede the insert, where a negative count converted to size_t would become
            // enormous.
            if (N_Layer < 1)
                throw ValueError(cat("N_Layer must be at least 1 for vertical constraints, was ", N_Layer));
            v.insert(v.end(), static_cast<std::size_t>(N_Layer - 1), 1.0);
        }
        const Eigen::Index P = N_ModelParameters();
        const auto L = static_cast<Eigen::Index>(v.size());
        const Eigen::Index M = N_Model_position();
        std::vector<Eigen::Triplet<double>> triplets;
        for (Eigen::Index m = 0; m < M; ++m) {
            for (Eigen::Index r = 0; r < L; ++r) {
                triplets.emplace_back(m * L + r, m * P + r, v[static_cast<std::size_t>(r)]);
                triplets.emplace_back(m * L + r, m * P + r + 1, -v[static_cast<std::size_t>(r)]);
            }
        }
        SparseMatrixCRS Rv(M * L, M * P);
        Rv.setFromTriplets(triplets.begin(), triplets.end());
        drop_zeros(Rv);
        return Rv;
    });
}

namespace {

// The L1 weights of the ties of a roughness matrix: per row, its stored
// columns ascending, c0 the smallest (the constrained parameter), a weight
// 1 / sqrt((value(c0) - value(cj))^2 + Gamma^2) per further column cj. A row
// without entries gives `empty_row` when set, else nothing. NormType 2 puts a
// weight 1 in every place (`ones_in_place`), or, without it, one 1 per row.
template <class Value>
Eigen::VectorXd tie_weights(const SparseMatrixCRS& R, Eigen::Index n_values, const char* matrix_name,
                            const char* values_name, int NormType, double Gamma, std::optional<double> empty_row,
                            bool ones_in_place, Value value) {
    // Returns before NormType 1 or the stored entries are looked at, so the length is the row
    // count whatever each row holds.
    if (NormType == 2 && !ones_in_place) return Eigen::VectorXd::Ones(R.rows());
    if (NormType != 1 && NormType != 2) throw ValueError(cat("NormType must be 1 or 2, was ", NormType));
    std::vector<double> weights;
    weights.reserve(static_cast<std::size_t>(R.rows()));
    std::vector<Eigen::Index> cols;
    for (Eigen::Index r = 0; r < R.outerSize(); ++r) {
        cols.clear();
        for (SparseMatrixCRS::InnerIterator it(R, r); it; ++it) cols.push_back(it.col());
        if (cols.empty()) {
            // A pushed value keeps the weights aligned with the matrix rows; without it, later
            // weights move up and the result is shorter than the row count.
            if (empty_row) weights.push_back(*empty_row);
            continue;
        }
        std::sort(cols.begin(), cols.end());
        // After the sort the last column is the largest, so one comparison covers the whole row.
        // NormType 2 reads no values and needs no such check.
        if (NormType == 1 && cols.back() >= n_values)
            throw IndexError(cat("Column ", static_cast<long long>(cols.back()), " of ", matrix_name, " lies outside ",
                                 values_name, " (", static_cast<long long>(n_values), " values)"));
        // A row with columns 0, 4 and 8 gives two weights, for the pairs (0,4) and (0,8); a row
        // with a single entry gives none.
        for (std::size_t j = 1; j < cols.size(); ++j) {
            if (NormType == 2) {
                weights.push_back(1.0);
                continue;
            }
            const double d = value(cols.front()) - value(cols[j]);
            // Large differences get small weights: d = 2 with Gamma = 0 gives 0.5. A nonzero Gamma
            // bounds the weight where values are equal, so d = 0 with Gamma = 0.1 gives 10.
            weights.push_back(1.0 / std::sqrt(d * d + Gamma * Gamma));
        }
    }
    return to_vector(weights);
}

}  // namespace

// Compares the values of mod_par as passed, taking no logarithm. Weight 1 for empty rows gives the
// placeholder rows of Make_Vertical_Roughness an entry, so its matrix yields exactly one weight
// per row under either norm.
Eigen::VectorXd Vcon_norm_weights(const SparseMatrixCRS& Roughness_Vcon, const Eigen::VectorXd& mod_par, int NormType,
                                  double Gamma) {
    return tie_weights(Roughness_Vcon, mod_par.size(), "Roughness_Vcon", "mod_par", NormType, Gamma, 1.0, false,
                       [&](Eigen::Index c) { return mod_par[c]; });
}

Eigen::VectorXd OLD_Vcon_norm_weights(const SparseMatrixCRS& Roughness_Vcon, const Eigen::VectorXd& model_parameters,
                                      int NormType, double Gamma) {
    // Linear units: the weights compare logarithms, which only positive values have.
    return tie_weights(Roughness_Vcon, model_parameters.size(), "Roughness_Vcon", "model_parameters", NormType, Gamma,
                       std::nullopt, true, [&](Eigen::Index c) {
                           const double v = model_parameters[c];
                           // Written as a negated comparison so that NaN is refused too. This runs
                           // only for columns whose value is read, hence not under NormType 2.
                           if (!(v > 0.0) || !std::isfinite(v))
                               throw ValueError(cat("Model parameter ", static_cast<long long>(c), " is ", v,
                                                    ": its logarithm for the vertical L1 weight needs a positive, "
                                                    "finite value"));
                           return std::log(v);
                       });
}

// Rows may tie one parameter to several others, so the result counts ties, not rows. Empty rows
// are skipped under both norms, which keeps the length the same for NormType 1 and 2.
Eigen::VectorXd OLD_Lcon_norm_weights(const SparseMatrixCRS& Roughness_Lcon, const Eigen::VectorXd& mod_par,
                                      int NormType, double Gamma) {
    return tie_weights(Roughness_Lcon, mod_par.size(), "Roughness_Lcon", "mod_par", NormType, Gamma, std::nullopt, true,
                       [&](Eigen::Index c) { return mod_par[c]; });
}

}  // namespace Corvane

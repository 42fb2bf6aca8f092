// The constraint matrix B: the vertical part Rv'(Cv^-1 Rv) and the sum over
// the lateral ties.
#include "Corvane/constraints/ConstraintAssembly.h"

#include <algorithm>

namespace Corvane {

using namespace constraint_assembly;

namespace {

// The lateral part of B, summed over the ties: a tie of weight w from r to c,
// the entry -w at (r, c) of Roughnes_L, adds w (e_r - e_c)(e_r - e_c)^T. Then
// m^T B m is the sum of w (m_r - m_c)^2 that the lateral norm reads, B is
// symmetric and a laterally uniform model costs nothing. Rl^T Roughnes_L is
// the same only for rows with a single tie: a row with k ties would couple
// the neighbours with each other and charge a uniform model through 1 - k.
SparseMatrixCRS lateral_tie_sum(const SparseMatrixCRS& Roughnes_L) {
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(static_cast<std::size_t>(Roughnes_L.nonZeros()) * 4);
    for (Eigen::Index r = 0; r < Roughnes_L.outerSize(); ++r) {
        for (SparseMatrixCRS::InnerIterator it(Roughnes_L, r); it; ++it) {
            const Eigen::Index c = it.col();
            if (c == r) continue;  // the row's diagonal is the sum of its ties, added tie by tie here
            const double w = -it.value();
            entries.emplace_back(r, r, w);
            entries.emplace_back(c, c, w);
            entries.emplace_back(r, c, -w);
            entries.emplace_back(c, r, -w);
        }
    }
    SparseMatrixCRS B(Roughnes_L.cols(), Roughnes_L.cols());
    B.setFromTriplets(entries.begin(), entries.end());
    return B;
}

}  // namespace

ConstraintMatrices ModelCollection::MakeB(int iteration, const LCConnections& LC_connections) const {
    const bool Smooth_model_TF =
        std::find(ParTypes_InUse.begin(), ParTypes_InUse.end(), T::Thk) == ParTypes_InUse.end();
    return logged("Error in routine MakeB: ", [&] {
        auto& log = logger();
        const int NormType_VerticalCon = settings_of(*this).NormType_VerticalCon;
        const Eigen::Index total = TotalModelParameters();
        ConstraintMatrices out;
        out.B = SparseMatrixCRS(total, total);

        if (Smooth_model_TF) {
            VerticalConstraints v = GetVerticalConstraintsVector(iteration);
            CORVANE_LOG(log, logging::DEBUG, "Vcon: ", view(v.Vcon_B), "\nmPar: ", view(v.mPar_B));
            const SparseMatrixCRS Rv_csr = Make_Vertical_Roughness();
            CORVANE_LOG(log, logging::DEBUG, "Rv: ", matrix_text(Rv_csr));
            const Eigen::VectorXd w_norm =
                NormType_VerticalCon == 1 ? Vcon_norm_weights(Rv_csr, v.mPar_B, NormType_VerticalCon, VERTICAL_GAMMA)
                                          : Eigen::VectorXd::Ones(Rv_csr.rows());
            if (v.Vcon_B.size() != Rv_csr.rows() || w_norm.size() != Rv_csr.rows() || v.mPar_B.size() != total)
                throw ValueError(cat("Vertical constraints (", static_cast<long long>(v.Vcon_B.size()), "), weights (",
                                     static_cast<long long>(w_norm.size()), ") and roughness rows (",
                                     static_cast<long long>(Rv_csr.rows()), ") do not match"));
            // Cv^-1: w / sigma^2 per row, 0 without a constraint and on the geometry placeholders.
            Eigen::VectorXd diag(v.Vcon_B.size());
            for (Eigen::Index i = 0; i < diag.size(); ++i)
                diag[i] = v.Vcon_B[i] >= NO_CONSTRAINT_FACTOR ? 0.0 : w_norm[i] / (v.Vcon_B[i] * v.Vcon_B[i]);
            SparseMatrixCRS Roughnes_Rv = diag.asDiagonal() * Rv_csr;
            drop_zeros(Roughnes_Rv);
            out.B = SparseMatrixCRS(Rv_csr.transpose()) * Roughnes_Rv;
            drop_zeros(out.B);
            CORVANE_LOG(log, logging::DEBUG, "B: ", matrix_text(out.B));
            out.con_vert = std::move(v.Vcon_slim);
            out.Roughness_VC = std::move(Roughnes_Rv);
        }

        if (N_Model_position() > 1) {
            out.con_lateral = GetLateralConstraintsVector(iteration);
            CORVANE_LOG(log, logging::DEBUG, "Lcon: ", view(out.con_lateral));
            LateralRoughness l = Make_Lateral_Roughness(LC_connections, iteration);
            CORVANE_LOG(log, logging::DEBUG, "Rl: ", matrix_text(l.Rl));
            out.B = out.B + lateral_tie_sum(l.Roughnes_L);
            drop_zeros(out.B);
            CORVANE_LOG(log, logging::DEBUG, "B: ", matrix_text(out.B));
            out.Roughness_LC = std::move(l.Roughnes_L);
        }
        return out;
    });
}

}  // namespace Corvane

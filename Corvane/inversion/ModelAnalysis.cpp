#include "Corvane/inversion/ModelAnalysis.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>

#include "Corvane/support/Errors.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

namespace {

// Unit vectors are solved this many at a time: a dense n x 64 block bounds
// the memory and lets the triangular solves work on several columns at once.
constexpr Eigen::Index UNIT_BLOCK = 64;

// exp(min(sqrt(max(var, 0)), 10)): the multiplicative factor of a
// natural-log parameter with this variance, capped at e^10.
double std_factor(double variance) {
    const double root = std::sqrt(std::max(variance, 0.0));
    return std::exp(std::min(root, 10.0));
}

struct ModelShape {
    int N = 0;           // layers per position
    int M = 0;           // positions
    Eigen::Index P = 0;  // parameters per position
};

ModelShape check_shape(Eigen::Index n, int N_layer, int M_model, bool layered) {
    if (M_model < 1) throw ValueError(cat("Model analysis needs at least one position, got ", M_model));
    if (n < 1) throw ValueError("Model analysis needs at least one model parameter");
    if (N_layer < 1) throw ValueError(cat("Model analysis needs at least one layer, got ", N_layer));
    if (n % M_model != 0)
        throw ValueError(cat("Model analysis: ", static_cast<long long>(n), " parameters do not split evenly over ",
                             M_model, " positions"));
    ModelShape s{N_layer, M_model, n / M_model};
    if (layered && s.P < 2 * static_cast<Eigen::Index>(N_layer) - 1)
        throw ValueError(cat("Model analysis: ", static_cast<long long>(s.P), " parameters per position cannot hold ",
                             N_layer, " resistivities and ", N_layer - 1, " thicknesses"));
    return s;
}

// The thickness blocks of the inverse normal matrix, collected column by
// column from solutions of GCG x = e_i. Thickness a of position m is the
// parameter m P + N + a; of column i the rows t0 .. i of its own position
// (t0 its first thickness) are kept and mirrored, which fills the symmetric
// block completely.
class ThicknessBlocks {
public:
    explicit ThicknessBlocks(const ModelShape& s)
        : s_(s), nt_(s.N - 1), blocks_(static_cast<std::size_t>(s.M), Eigen::MatrixXd::Zero(nt_, nt_)) {}

    Eigen::Index first_thickness(int m) const { return static_cast<Eigen::Index>(m) * s_.P + s_.N; }

    void take_column(Eigen::Index i, const Eigen::Ref<const Eigen::VectorXd>& x) {
        const Eigen::Index m = i / s_.P;
        const Eigen::Index t0 = first_thickness(static_cast<int>(m));
        const Eigen::Index a = i - t0;
        if (a < 0 || a >= nt_) return;
        Eigen::MatrixXd& Ct = blocks_[static_cast<std::size_t>(m)];
        for (Eigen::Index b = 0; b <= a; ++b) {
            Ct(a, b) = x[t0 + b];
            Ct(b, a) = x[t0 + b];
        }
    }

    // Row m: diag(A C_t A^T), the variances of ln D_k, D_k = t_0 + ... + t_k
    // the depth of boundary k. C_t is the covariance of the ln t_i (the
    // inversion carries thicknesses as logarithms), so linearised
    // d ln D_k = sum_i (t_i / D_k) d ln t_i: row k of A holds t_i / D_k for
    // i <= k, with the thicknesses t_i = exp(model_vec) of the position's
    // model. Negative values (rounding only) become 0, as their square root
    // is taken later.
    Eigen::MatrixXd depth_variances(const Eigen::VectorXd& model_vec) const {
        Eigen::MatrixXd out(s_.M, nt_);
        for (int m = 0; m < s_.M; ++m) {
            const Eigen::MatrixXd& Ct = blocks_[static_cast<std::size_t>(m)];
            const Eigen::VectorXd t = model_vec.segment(first_thickness(m), nt_).array().exp();
            double D = 0.0, running = 0.0;  // running: var(D_k) = t_[0,k]^T C_t t_[0,k], in m^2
            for (Eigen::Index k = 0; k < nt_; ++k) {
                // Adding row k and column k of the block to the sum over [0,k-1]^2.
                running += t[k] * (t[k] * Ct(k, k) + 2.0 * Ct.row(k).head(k).dot(t.head(k)));
                D += t[k];
                out(m, k) = std::max(running / (D * D), 0.0);
            }
        }
        return out;
    }

    // Row m: the sums of C_t over [0,k]^2, the variances of ln t_0 + ... + ln t_k.
    Eigen::MatrixXd summed_log_variances() const {
        Eigen::MatrixXd out(s_.M, nt_);
        for (int m = 0; m < s_.M; ++m) {
            const Eigen::MatrixXd& Ct = blocks_[static_cast<std::size_t>(m)];
            double running = 0.0;
            for (Eigen::Index k = 0; k < nt_; ++k) {
                running += Ct(k, k) + 2.0 * Ct.row(k).head(k).sum();
                out(m, k) = std::max(running, 0.0);
            }
        }
        return out;
    }

private:
    ModelShape s_;
    Eigen::Index nt_;
    std::vector<Eigen::MatrixXd> blocks_;
};

// Solves GCG x = e_i for the given column indices, UNIT_BLOCK at a time, and
// hands each solution to `take(i, x)`.
template <class Take>
void solve_unit_vectors(const SuperLUSolver& lu, Eigen::Index n, const std::vector<Eigen::Index>& columns, Take take) {
    for (std::size_t start = 0; start < columns.size(); start += static_cast<std::size_t>(UNIT_BLOCK)) {
        const std::size_t count = std::min(columns.size() - start, static_cast<std::size_t>(UNIT_BLOCK));
        Eigen::MatrixXd E = Eigen::MatrixXd::Zero(n, static_cast<Eigen::Index>(count));
        for (std::size_t c = 0; c < count; ++c) E(columns[start + c], static_cast<Eigen::Index>(c)) = 1.0;
        const Eigen::MatrixXd X = lu.solve(E);
        for (std::size_t c = 0; c < count; ++c) take(columns[start + c], X.col(static_cast<Eigen::Index>(c)));
    }
}

// The model vector whose thicknesses turn log-thickness variances into depth variances.
void check_model_vector(const Eigen::VectorXd& model_vec, Eigen::Index n) {
    if (model_vec.size() != n)
        throw ValueError(cat("Model analysis: the model vector has ", static_cast<long long>(model_vec.size()),
                             " values, the normal matrix ", static_cast<long long>(n), " rows"));
    if (!model_vec.allFinite()) throw ValueError("Model analysis: the model vector holds a value that is not finite");
}

void check_square_finite(const SparseMatrix& A, const char* what) {
    if (A.rows() != A.cols())
        throw ValueError(cat(what, " must be square, got ", static_cast<long long>(A.rows()), " x ",
                             static_cast<long long>(A.cols())));
    for (Eigen::Index k = 0; k < A.nonZeros(); ++k)
        if (!std::isfinite(A.valuePtr()[k])) throw ValueError(cat(what, " holds a value that is not finite"));
}

// The thickness blocks of GCG^-1 from a factorisation of their own.
ThicknessBlocks thickness_block_variances(const SparseMatrix& GCG, const ModelShape& s) {
    ThicknessBlocks blocks(s);
    std::vector<Eigen::Index> columns;
    columns.reserve(static_cast<std::size_t>(s.M) * static_cast<std::size_t>(s.N - 1));
    for (int m = 0; m < s.M; ++m)
        for (int a = 0; a < s.N - 1; ++a) columns.push_back(blocks.first_thickness(m) + a);
    if (!columns.empty()) {
        SuperLUSolver lu;
        lu.factorize(GCG);
        solve_unit_vectors(lu, GCG.rows(), columns, [&](Eigen::Index i, const Eigen::Ref<const Eigen::VectorXd>& x) {
            blocks.take_column(i, x);
        });
    }
    return blocks;
}

}  // namespace

Eigen::MatrixXd Calc_Model_Variances_Depth(const SparseMatrix& GCG, int N_layer, int M_model,
                                           const Eigen::VectorXd& model_vec) {
    check_square_finite(GCG, "The normal matrix");
    const ModelShape s = check_shape(GCG.rows(), N_layer, M_model, true);
    check_model_vector(model_vec, GCG.rows());
    return thickness_block_variances(GCG, s).depth_variances(model_vec);
}

Eigen::MatrixXd OLD_Calc_Model_Variances_Depth(const SparseMatrix& GCG, int N_layer, int M_model) {
    check_square_finite(GCG, "The normal matrix");
    const ModelShape s = check_shape(GCG.rows(), N_layer, M_model, true);
    if (s.P != 2 * static_cast<Eigen::Index>(N_layer) - 1)
        throw ValueError(cat("OLD_Calc_Model_Variances_Depth takes ", N_layer, " resistivities and ", N_layer - 1,
                             " thicknesses per position, but the normal matrix holds ", static_cast<long long>(s.P),
                             " parameters per position: further inverted parameters would be read as thicknesses"));
    return thickness_block_variances(GCG, s).summed_log_variances();
}

ModelUncertainty Calc_Model_Uncertainty(const SparseMatrixCRS& G, const SparseMatrixCRS& Cd_inv,
                                        const SparseMatrixCRS& B, const SparseMatrix& Cm_inv,
                                        const std::vector<ParameterType>& ParTypes_InUse, int N_layers, int M_models,
                                        const Eigen::VectorXd& model_vec) {
    const Eigen::Index n = G.cols();
    if (B.rows() != n || B.cols() != n || Cm_inv.rows() != n || Cm_inv.cols() != n)
        throw ValueError(cat("Model analysis: the Jacobian has ", static_cast<long long>(n), " columns, B is ",
                             static_cast<long long>(B.rows()), " x ", static_cast<long long>(B.cols()), " and Cm_inv ",
                             static_cast<long long>(Cm_inv.rows()), " x ", static_cast<long long>(Cm_inv.cols())));
    if (Cd_inv.rows() != G.rows() || Cd_inv.cols() != G.rows())
        throw ValueError(cat("Model analysis: the Jacobian has ", static_cast<long long>(G.rows()), " rows, Cd_inv is ",
                             static_cast<long long>(Cd_inv.rows()), " x ", static_cast<long long>(Cd_inv.cols())));
    const bool layered =
        std::find(ParTypes_InUse.begin(), ParTypes_InUse.end(), ParameterType::Thk) != ParTypes_InUse.end();
    const ModelShape s = check_shape(n, N_layers, M_models, layered);
    if (layered) check_model_vector(model_vec, n);

    // Undamped normal matrix, compressed columns for the LU factorisation.
    const SparseMatrix Gc(G);
    const SparseMatrix Cd(Cd_inv);
    const SparseMatrix Bc(B);
    SparseMatrix GCG = SparseMatrix(Gc.transpose()) * Cd * Gc;
    GCG = GCG + Bc;
    GCG = GCG + Cm_inv;
    GCG.prune([](Eigen::Index, Eigen::Index, const double& v) { return v != 0.0; });
    check_square_finite(GCG, "The normal matrix");

    SuperLUSolver lu;
    lu.factorize(GCG);

    // Every unit vector is solved once; its solution gives the diagonal entry
    // and, for a thickness column, that column's part of the thickness block.
    Eigen::VectorXd variances(n);
    std::optional<ThicknessBlocks> blocks;
    if (layered) blocks.emplace(s);
    std::vector<Eigen::Index> columns(static_cast<std::size_t>(n));
    std::iota(columns.begin(), columns.end(), Eigen::Index{0});
    solve_unit_vectors(lu, n, columns, [&](Eigen::Index i, const Eigen::Ref<const Eigen::VectorXd>& x) {
        variances[i] = x[i];
        if (blocks) blocks->take_column(i, x);
    });

    ModelUncertainty out;
    out.std_PrimaryParameters = variances.unaryExpr(&std_factor);
    if (blocks) {
        const Eigen::MatrixXd depth_var_all = blocks->depth_variances(model_vec);
        out.std_Depth.resize(depth_var_all.size());
        for (Eigen::Index m = 0; m < depth_var_all.rows(); ++m)
            for (Eigen::Index k = 0; k < depth_var_all.cols(); ++k)
                out.std_Depth[m * depth_var_all.cols() + k] = std_factor(depth_var_all(m, k));
    }
    return out;
}

}  // namespace Corvane

#include "Corvane/inversion/Inversion_DOI.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>

#include "Corvane/support/Errors.h"
#include "Corvane/support/Logging.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

// ---------------------------------------------------------------- MeanRes

namespace {

// The source half-space is closed at this depth (m); target layers must end above it.
constexpr double MEANRES_DEPTH_LIMIT = 1e9;

void check_meanres_input(const Array& resA, const Array& depA, const Array& depB, bool IPpar) {
    if (depB.empty()) throw ValueError("MeanRes needs at least one target layer bottom");
    if (resA.size() != depA.size() + 1)
        throw ValueError(cat("MeanRes needs one source value more than source interfaces, got ", resA.size(),
                             " values and ", depA.size(), " interfaces"));
    double above = 0.0;
    for (std::size_t k = 0; k < depA.size(); ++k) {
        if (!(depA[k] >= above && depA[k] <= MEANRES_DEPTH_LIMIT))
            throw ValueError(
                cat("MeanRes source interface ", k, " (", depA[k], " m) is not between the one above it and 1e9 m"));
        above = depA[k];
    }
    above = 0.0;
    for (std::size_t k = 0; k < depB.size(); ++k) {
        if (!(depB[k] > above))
            throw ValueError(
                cat("MeanRes target layer bottoms must increase from above 0 m; bottom ", k, " is ", depB[k], " m"));
        above = depB[k];
    }
    if (!(1.5 * depB.back() <= MEANRES_DEPTH_LIMIT))
        throw ValueError(cat("MeanRes target layers reach ", 1.5 * depB.back(), " m, below the limit of 1e9 m"));
    for (std::size_t k = 0; k < resA.size(); ++k) {
        const bool ok = IPpar ? std::isfinite(resA[k]) : (resA[k] > 0.0 && std::isfinite(resA[k]));
        if (!ok)
            throw ValueError(cat("MeanRes source value ", k, " is ", resA[k],
                                 IPpar ? ", not a finite number" : ", not a positive resistivity"));
    }
}

}  // namespace

Array MeanRes(const Array& resA, const Array& depA, const Array& depB, bool IPpar) {
    check_meanres_input(resA, depA, depB, IPpar);

    std::vector<double> zA;
    zA.reserve(depA.size() + 2);
    zA.push_back(0.0);
    zA.insert(zA.end(), depA.begin(), depA.end());
    zA.push_back(MEANRES_DEPTH_LIMIT);

    std::vector<double> zB;
    zB.reserve(depB.size() + 2);
    zB.push_back(0.0);
    zB.insert(zB.end(), depB.begin(), depB.end());
    zB.push_back(1.5 * depB.back());

    // Resistivities are averaged as conductivities (current flows through the
    // layers in parallel); IP values are averaged as they are.
    auto averaged = [IPpar](double v) { return IPpar ? v : 1.0 / v; };

    Array out;
    out.reserve(zB.size() - 1);
    for (std::size_t j = 0; j + 1 < zB.size(); ++j) {
        const double start = zB[j];
        const double end = zB[j + 1];
        // zA is sorted and zA[0] = 0 <= start, so k0 >= 1; end <= 1e9 = zA.back(),
        // so the source layer that holds `end` exists.
        const auto k0 = static_cast<std::size_t>(std::upper_bound(zA.begin(), zA.end(), start) - zA.begin());
        const auto k_end = static_cast<std::size_t>(std::lower_bound(zA.begin(), zA.end(), end) - zA.begin()) - 1;
        if (k0 > k_end) {
            // No source interface strictly inside: the layer lies within source layer k_end.
            out.push_back(resA[k_end]);
            continue;
        }
        double sum_w = 0.0, sum_wc = 0.0;
        auto add = [&](std::size_t layer, double w) {
            sum_w += w;
            sum_wc += w * averaged(resA[layer]);
        };
        add(k0 - 1, zA[k0] - start);
        for (std::size_t k = k0; k < k_end; ++k) add(k, zA[k + 1] - zA[k]);
        add(k_end, end - zA[k_end]);
        const double c_mean = sum_wc / sum_w;
        out.push_back(IPpar ? c_mean : 1.0 / c_mean);
    }
    return out;
}

// ---------------------------------------------------------------- DOICalc

namespace {

// Depth at which the curve through (x_k, y_k) reaches t. The points are taken
// in ascending x (stable, so equal x keep their top-to-bottom order); j is the
// last point with x_j <= t and the result is interpolated linearly towards the
// point after it.
double depth_at_threshold(double t, const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<std::size_t> order(x.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&x](std::size_t a, std::size_t b) { return x[a] < x[b]; });
    const double x_min = x[order.front()];
    const double x_max = x[order.back()];
    if (!(t >= x_min && t <= x_max))
        throw ValueError(cat("DOI threshold ", t, " lies outside the range of the cumulative sensitivity [", x_min,
                             ", ", x_max, "]"));
    std::size_t j = 0;
    while (j + 1 < order.size() && x[order[j + 1]] <= t) ++j;
    const double xj = x[order[j]], yj = y[order[j]];
    if (xj == t) return yj;
    // t > x_j and t <= x_max, so a following point exists with x_n > t > x_j.
    const double xn = x[order[j + 1]], yn = y[order[j + 1]];
    return yj + (t - xj) * (yn - yj) / (xn - xj);
}

// A DOI in whole metres, halves to the even neighbour.
int whole_metres(double doi, int position, const char* what) {
    const double r = round_to(doi, 0);
    if (!(std::fabs(r) <= static_cast<double>(std::numeric_limits<int>::max())))
        throw ValueError(cat(what, " DOI of model ", position, " is ", doi, " m, not a usable depth"));
    return static_cast<int>(r);
}

const std::vector<std::int64_t>& columns_of(const ParameterIndecies& idx, ParameterType type, std::int64_t needed,
                                            std::int64_t n_cols) {
    const auto it = idx.find(type);
    if (it == idx.end()) throw ValueError(cat("DOI: the parameter index map has no entry for ", to_string(type)));
    const auto& cols = it->second;
    if (static_cast<std::int64_t>(cols.size()) < needed)
        throw ValueError(cat("DOI: the parameter index map holds ", cols.size(), " columns of ", to_string(type), ", ",
                             needed, " needed (positions x layers)"));
    for (std::int64_t k = 0; k < needed; ++k) {
        const std::int64_t c = cols[static_cast<std::size_t>(k)];
        if (c < 0 || c >= n_cols)
            throw ValueError(
                cat("DOI: column ", c, " of ", to_string(type), " lies outside the Jacobian's ", n_cols, " columns"));
    }
    return cols;
}

// Scum[k] = S[k] + ... + S[Nlayer - 1] for the position's block of columns,
// followed by 0.0: Nlayer + 1 values paired with the depth grid.
std::vector<double> cumulative_from_bottom(const std::vector<double>& sens_col, const std::vector<std::int64_t>& cols,
                                           int position, int Nlayer) {
    std::vector<double> Scum(static_cast<std::size_t>(Nlayer) + 1, 0.0);
    const std::size_t first = static_cast<std::size_t>(position) * static_cast<std::size_t>(Nlayer);
    for (int k = Nlayer - 1; k >= 0; --k)
        Scum[static_cast<std::size_t>(k)] =
            Scum[static_cast<std::size_t>(k) + 1] +
            sens_col[static_cast<std::size_t>(cols[first + static_cast<std::size_t>(k)])];
    return Scum;
}

// The checks of DOICalc's inputs, before anything is computed.
void check_doi_inputs(const SparseMatrixCRS& Gmat, int N_model_pos, const Array& thk_model,
                      const InversionSettings& settings, const Eigen::VectorXd& cObs, const Eigen::VectorXd* dObs,
                      const Eigen::VectorXd* dfwr) {
    if (!settings.LogData && (dObs == nullptr || dfwr == nullptr)) throw ValueError("Need dObs and dFwr");
    if (std::isnan(settings.DOIthreshold)) throw ValueError("DOI threshold is not a number");
    if (N_model_pos < 0) throw ValueError(cat("DOI: the number of positions is ", N_model_pos));
    if (thk_model.empty()) throw ValueError("DOI: the layering needs at least one layer thickness");
    const Eigen::Index n_rows = Gmat.rows();
    if (cObs.size() != n_rows)
        throw ValueError(cat("DOI: ", cObs.size(), " data uncertainties for ", n_rows, " Jacobian rows"));
    if (!settings.LogData) {
        if (dObs->size() != n_rows || dfwr->size() != n_rows)
            throw ValueError(cat("DOI: ", dObs->size(), " observed and ", dfwr->size(), " forward data for ", n_rows,
                                 " Jacobian rows"));
    }
}

// The depth grid of the cumulative sensitivities: the layer centres, then one
// and two thicknesses of the deepest finite layer below its bottom.
std::vector<double> doi_depth_grid(const Array& thk_model) {
    std::vector<double> dep_model(thk_model.size());
    std::partial_sum(thk_model.begin(), thk_model.end(), dep_model.begin());
    std::vector<double> DepSens;
    DepSens.reserve(thk_model.size() + 2);
    for (std::size_t k = 0; k < thk_model.size(); ++k) DepSens.push_back(dep_model[k] - thk_model[k] / 2.0);
    DepSens.push_back(dep_model.back() + thk_model.back());
    DepSens.push_back(dep_model.back() + 2.0 * thk_model.back());
    return DepSens;
}

// Column sums of |diag(w) G|, w the per-datum weight that turns a Jacobian
// row into sensitivities of ln(data) per unit of its standard deviation.
std::vector<double> column_sensitivity(const SparseMatrixCRS& Gmat, const InversionSettings& settings,
                                       const Eigen::VectorXd& cObs, const Eigen::VectorXd* dObs,
                                       const Eigen::VectorXd* dfwr) {
    std::vector<double> NormVal(static_cast<std::size_t>(Gmat.rows()));
    for (Eigen::Index i = 0; i < Gmat.rows(); ++i) {
        double w;
        if (settings.LogData) {
            w = 1.0 / cObs[i];
        } else {
            // Relative uncertainty as a ln-data uncertainty; 1/dfwr turns d(data) into d(ln data).
            const double u = std::log(cObs[i] / (*dObs)[i] + 1.0);
            w = 1.0 / (u * (*dfwr)[i]);
        }
        if (!std::isfinite(w))
            throw ValueError(cat("DOI: the weight of datum ", static_cast<long long>(i),
                                 " is not finite (check its uncertainty and data)"));
        NormVal[static_cast<std::size_t>(i)] = w;
    }
    std::vector<double> Sens_col(static_cast<std::size_t>(Gmat.cols()), 0.0);
    for (Eigen::Index i = 0; i < Gmat.outerSize(); ++i)
        for (SparseMatrixCRS::InnerIterator it(Gmat, i); it; ++it)
            Sens_col[static_cast<std::size_t>(it.col())] +=
                std::fabs(NormVal[static_cast<std::size_t>(i)] * it.value());
    return Sens_col;
}

// Resistivity: the depth at which the sensitivity summed from the bottom
// upwards reaches the absolute threshold.
std::vector<int> resistivity_doi(const std::vector<double>& Sens_col, const std::vector<std::int64_t>& res_cols,
                                 const std::vector<double>& DepSens, int N_model_pos, int Nlayer, double DOIthreshold) {
    logging::Logger& root = logging::root_logger();
    std::vector<int> DOIres_all;
    DOIres_all.reserve(static_cast<std::size_t>(N_model_pos));
    for (int i = 0; i < N_model_pos; ++i) {
        const std::vector<double> Scum = cumulative_from_bottom(Sens_col, res_cols, i, Nlayer);
        double doi;
        if (Scum[0] > DOIthreshold) {
            doi = depth_at_threshold(DOIthreshold, Scum, DepSens);
        } else if (Scum[0] == 0.0) {
            // Covers a threshold of 0 as well, where the fraction would be 0/0.
            doi = 0.0;
        } else {
            // The whole model does not reach the threshold: a fraction of the top layer's centre.
            doi = Scum[0] / DOIthreshold * DepSens[0];
        }
        DOIres_all.push_back(whole_metres(doi, i, "Resistivity"));
        // Reached below the centre of the deepest finite layer: the estimate
        // rests on the half-space's sensitivity and the two extra grid points.
        if (DOIthreshold < Scum[static_cast<std::size_t>(Nlayer) - 2])
            root.info(cat("DOI-estimate inaccurate for model: ", i,
                          ", involing sesitivity from last model layer with infinity depth"));
    }
    return DOIres_all;
}

// An IP type: the depth below which the fraction DOIthreshold_rel_IP of the
// type's total sensitivity lies.
std::vector<int> ip_doi(const std::vector<double>& Sens_col, const std::vector<std::int64_t>& cols, ParameterType type,
                        const std::vector<double>& DepSens, int N_model_pos, int Nlayer, double DOIthreshold_rel_IP) {
    logging::Logger& root = logging::root_logger();
    std::vector<int> DOI_IpPar;
    DOI_IpPar.reserve(static_cast<std::size_t>(N_model_pos));
    for (int i = 0; i < N_model_pos; ++i) {
        std::vector<double> Scum = cumulative_from_bottom(Sens_col, cols, i, Nlayer);
        if (Scum[0] == 0.0) {
            // No sensitivity at all: the relative curve 0/0 is undefined.
            root.info(
                cat("DOI of ", to_string(type), " set to 0 for model: ", i, ", the model has no sensitivity to it"));
            DOI_IpPar.push_back(0);
            continue;
        }
        const double total = Scum[0];
        for (double& s : Scum) s /= total;
        const double doi = depth_at_threshold(DOIthreshold_rel_IP, Scum, DepSens);
        DOI_IpPar.push_back(whole_metres(doi, i, "IP"));
    }
    return DOI_IpPar;
}

}  // namespace

DOIResults DOICalc(const SparseMatrixCRS& Gmat, int N_model_pos, const Array& thk_model,
                   const ParameterIndecies& idx_ModPar, const InversionSettings& settings, const Eigen::VectorXd& cObs,
                   const Eigen::VectorXd* dObs, const Eigen::VectorXd* dfwr) {
    const double DOIthreshold_rel_IP = settings.DOIthreshold_IP;
    check_doi_inputs(Gmat, N_model_pos, thk_model, settings, cObs, dObs, dfwr);
    const int Nlayer = static_cast<int>(thk_model.size()) + 1;
    const std::vector<double> DepSens = doi_depth_grid(thk_model);
    const std::vector<double> Sens_col = column_sensitivity(Gmat, settings, cObs, dObs, dfwr);

    const std::int64_t needed = static_cast<std::int64_t>(N_model_pos) * Nlayer;
    const auto& res_cols = columns_of(idx_ModPar, ParameterType::Res, needed, Gmat.cols());
    const bool with_ip = idx_ModPar.count(ParameterType::IP_Cha) > 0;
    std::array<const std::vector<std::int64_t>*, 3> ip_cols{};
    if (with_ip) {
        // Checked before any result is formed, also for positions without sensitivity.
        if (!(DOIthreshold_rel_IP >= 0.0 && DOIthreshold_rel_IP <= 1.0))
            throw ValueError(cat("DOI threshold ", DOIthreshold_rel_IP,
                                 " lies outside the range of the relative cumulative sensitivity [0.0, 1.0]"));
        for (std::size_t t = 0; t < IP_PARAMETERS.size(); ++t)
            ip_cols[t] = &columns_of(idx_ModPar, IP_PARAMETERS[t], needed, Gmat.cols());
    }

    DOIResults result;
    result.DOIres_all = resistivity_doi(Sens_col, res_cols, DepSens, N_model_pos, Nlayer, settings.DOIthreshold);
    if (with_ip) {
        std::array<std::vector<int>, 3> ip_all;
        for (std::size_t t = 0; t < IP_PARAMETERS.size(); ++t)
            ip_all[t] =
                ip_doi(Sens_col, *ip_cols[t], IP_PARAMETERS[t], DepSens, N_model_pos, Nlayer, DOIthreshold_rel_IP);
        result.DOIip_all = std::move(ip_all);
    }
    return result;
}

// ---------------------------------------------------------------- model analysis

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

}  // namespace

Eigen::MatrixXd Calc_Model_Variances_Depth(const SparseMatrix& GCG, int N_layer, int M_model,
                                           const Eigen::VectorXd& model_vec) {
    check_square_finite(GCG, "The normal matrix");
    const ModelShape s = check_shape(GCG.rows(), N_layer, M_model, true);
    check_model_vector(model_vec, GCG.rows());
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
    return blocks.depth_variances(model_vec);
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

// ---------------------------------------------------------------- padding below the DOI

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
        if (r < pad_res_min) continue;

        const double pad_depth = std::clamp(pad_dep_fac * d, d + pad_dep_add_min, d + pad_dep_add_max);
        const double pad_res = std::clamp(pad_res_fac * r, pad_res_min, pad_res_max);
        for (std::size_t k = 0; k < bottoms.size(); ++k)
            if (bottoms[k] > pad_depth) res[k] = pad_res;
    }
}

}  // namespace Corvane

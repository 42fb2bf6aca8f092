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

}  // namespace Corvane

#include "Corvane/forward/Waveform_convolution.h"

#include <cmath>

#include "Corvane/support/Errors.h"
#include "Corvane/forward/Interpolation.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

std::pair<Eigen::VectorXd, Eigen::VectorXd> compute_waveform_second_derivative(const Eigen::VectorXd& twave,
                                                                               const Eigen::VectorXd& awave) {
    // Both arguments are one-dimensional by type.
    if (twave.size() != awave.size()) {
        throw ValueError("Waveform amplitude (awave) and times (twave)  must have the same length");
    }
    const Eigen::Index n = twave.size();
    if (n < 2) throw ValueError("at least two waveform samples are required");
    const Eigen::VectorXd dt = twave.tail(n - 1) - twave.head(n - 1);
    for (Eigen::Index k = 0; k < dt.size(); ++k) {
        if (!(dt[k] > 0.0)) throw ValueError("times (twave) must be strictly increasing");
    }
    const Eigen::VectorXd da = awave.tail(n - 1) - awave.head(n - 1);
    Eigen::VectorXd interval_slopes = da.cwiseQuotient(dt);

    // Slope after each node minus slope before it, the slope being zero
    // outside the waveform.
    Eigen::VectorXd d2wdt2(n);
    d2wdt2[0] = interval_slopes[0];
    d2wdt2.segment(1, n - 2) = interval_slopes.tail(n - 2) - interval_slopes.head(n - 2);
    d2wdt2[n - 1] = -interval_slopes[n - 2];
    return {std::move(interval_slopes), std::move(d2wdt2)};
}

std::vector<std::vector<Array>> get_waveforms_deriv2_unique(const std::vector<std::vector<Array>>& waveform_list) {
    std::vector<std::vector<Array>> result;
    result.reserve(waveform_list.size());
    for (const std::vector<Array>& waveform : waveform_list) {
        if (waveform.size() != 2) {
            throw ValueError(
                cat("A waveform must be the pair [node times, node amplitudes], got ", waveform.size(), " arrays"));
        }
        const Eigen::VectorXd d2 =
            compute_waveform_second_derivative(to_VectorXd(waveform[0]), to_VectorXd(waveform[1])).second;
        result.push_back({waveform[0], Array(std::vector<double>(d2.data(), d2.data() + d2.size()))});
    }
    return result;
}

namespace {

void check_response_length(const Eigen::VectorXd& times, const Eigen::MatrixXd& resp) {
    if (resp.cols() != times.size()) {
        throw ValueError(cat("The response has ", resp.cols(), " samples per row for ", times.size(), " raw times"));
    }
}

void check_positive(const Eigen::VectorXd& times_raw) {
    for (Eigen::Index i = 0; i < times_raw.size(); ++i) {
        if (!(times_raw[i] > 0.0)) {
            throw ValueError(cat("Raw times must be positive to be interpolated in ln t, found ", times_raw[i]));
        }
    }
}

std::pair<Eigen::MatrixXd, Eigen::VectorXd> repeat_x4(const Eigen::VectorXd& times_raw, const Eigen::MatrixXd& resp_raw,
                                                      double T) {
    if (!(std::isfinite(T) && T > 0.0)) {
        throw ValueError(cat("PeriodTime must be a positive number of seconds, was ", T));
    }
    check_positive(times_raw);
    check_response_length(times_raw, resp_raw);
    const NotAKnotSpline spline(times_raw.array().log().matrix());

    // Retained times: all four terms lie inside the raw time range.
    const double t_max = times_raw.maxCoeff();
    std::vector<Eigen::Index> kept;
    for (Eigen::Index i = 0; i < times_raw.size(); ++i) {
        if (times_raw[i] + 3.0 * T < t_max) kept.push_back(i);
    }
    const auto m = static_cast<Eigen::Index>(kept.size());

    // One evaluation of the spline for the three shifts: ln(t+3T), ln(t+2T), ln(t+T).
    Eigen::VectorXd time_total(m);
    Eigen::VectorXd xq(3 * m);
    for (Eigen::Index q = 0; q < m; ++q) {
        const double t = times_raw[kept[static_cast<std::size_t>(q)]];
        time_total[q] = t;
        xq[q] = std::log(t + 3.0 * T);
        xq[m + q] = std::log(t + 2.0 * T);
        xq[2 * m + q] = std::log(t + T);
    }
    const Eigen::MatrixXd shifted = spline.evaluate(resp_raw, xq);

    Eigen::MatrixXd resp_total(resp_raw.rows(), m);
    for (Eigen::Index q = 0; q < m; ++q) {
        const Eigen::Index i = kept[static_cast<std::size_t>(q)];
        resp_total.col(q) = ((resp_raw.col(i) - shifted.col(2 * m + q)) + shifted.col(m + q)) - shifted.col(q);
    }
    return {std::move(resp_total), std::move(time_total)};
}

std::pair<Eigen::VectorXd, Eigen::MatrixXd> convolve_rows(const Eigen::VectorXd& time_raw,
                                                          const Eigen::MatrixXd& resp_raw,
                                                          const Eigen::VectorXd& time_wave,
                                                          const Eigen::VectorXd& d2_samples) {
    if (d2_samples.size() != time_wave.size()) {
        throw ValueError(
            cat("The waveform has ", time_wave.size(), " node times but ", d2_samples.size(), " slope changes"));
    }
    if (time_wave.size() == 0) throw ValueError("The waveform has no nodes");
    check_abscissa(time_raw);
    check_positive(time_raw);
    check_response_length(time_raw, resp_raw);

    // Leading run of raw times t with t - first node time <= last raw time.
    const Eigen::Index n = time_raw.size();
    const double last_time = time_raw[n - 1];
    const double reference = time_wave[0];
    Eigen::Index m = 0;
    while (m < n && time_raw[m] - reference <= last_time) ++m;
    const Eigen::VectorXd time_conv = time_raw.head(m);
    if (m == 0) return {time_conv, Eigen::MatrixXd(resp_raw.rows(), 0)};

    // The step response is read in ln t, where a decay like t^-1.5 to t^-2.5
    // is smooth and the library's grid uniform: a finite difference of the
    // interpolant (what a short ramp makes of the sum) then holds to some
    // 0.2 %. Node slopes for all rows at once; each delayed time is located
    // once (walking forward, since every delayed copy of the time axis
    // increases) and its weights serve every row.
    // std::log for the nodes as for the delayed times, so that a delayed time
    // on a raw time lands exactly on its node.
    Eigen::VectorXd log_raw(n);
    for (Eigen::Index i = 0; i < n; ++i) log_raw[i] = std::log(time_raw[i]);
    const Eigen::MatrixXd slopes = polynomial_node_slopes(log_raw, resp_raw);
    Eigen::MatrixXd resp_conv = Eigen::MatrixXd::Zero(resp_raw.rows(), m);
    std::vector<Eigen::Index> hint(static_cast<std::size_t>(time_wave.size()), 0);
    for (Eigen::Index i = 0; i < m; ++i) {
        for (Eigen::Index k = 0; k < time_wave.size(); ++k) {
            const double delayed = time_raw[i] - time_wave[k];
            // Before the first sample, and before the node itself, the step
            // response is zero.
            if (!(delayed > 0.0)) continue;
            const HermiteWeights w = hermite_weights(log_raw, std::log(delayed), hint[static_cast<std::size_t>(k)]);
            if (w.inside()) hermite_add(w, d2_samples[k], resp_raw, slopes, resp_conv.col(i).data());
        }
    }
    return {time_conv, std::move(resp_conv)};
}

}  // namespace

std::pair<Eigen::VectorXd, Eigen::VectorXd> Waveform_x4_SciPy_interp(const Eigen::VectorXd& times_raw,
                                                                     const Eigen::VectorXd& resp_raw,
                                                                     double PeriodTime) {
    auto [resp, times] = repeat_x4(times_raw, resp_raw.transpose(), PeriodTime);
    return {resp.row(0).transpose(), std::move(times)};
}

std::pair<Eigen::MatrixXd, Eigen::VectorXd> Waveform_x4_SciPy_interp(const Eigen::VectorXd& times_raw,
                                                                     const Eigen::MatrixXd& resp_raw,
                                                                     double PeriodTime) {
    return repeat_x4(times_raw, resp_raw, PeriodTime);
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> convolve_waveform_Scipy_interp(const Eigen::VectorXd& time_raw,
                                                                           const Eigen::VectorXd& resp_raw,
                                                                           const Eigen::VectorXd& time_wave,
                                                                           const Eigen::VectorXd& d2_samples) {
    auto [times, resp] = convolve_rows(time_raw, resp_raw.transpose(), time_wave, d2_samples);
    return {std::move(times), resp.row(0).transpose()};
}

std::pair<Eigen::VectorXd, Eigen::MatrixXd> convolve_waveform_Scipy_interp(const Eigen::VectorXd& time_raw,
                                                                           const Eigen::MatrixXd& resp_raw,
                                                                           const Eigen::VectorXd& time_wave,
                                                                           const Eigen::VectorXd& d2_samples) {
    return convolve_rows(time_raw, resp_raw, time_wave, d2_samples);
}

Eigen::VectorXd interp1d_local_spline(const Eigen::VectorXd& xa, const Eigen::VectorXd& ya, const Eigen::VectorXd& xb,
                                      double extval) {
    if (xa.size() < 2) throw ValueError("Need at least two points in xa/ya.");
    if (ya.size() != xa.size()) throw ValueError("xa and ya must have the same length.");
    for (Eigen::Index i = 1; i < xa.size(); ++i) {
        if (!(xa[i] - xa[i - 1] > 0.0)) throw ValueError("xa must be strictly increasing.");
    }
    const Eigen::MatrixXd y = ya.transpose();
    const Eigen::MatrixXd s = local_spline_node_slopes(xa, y);
    return hermite_evaluate(xa, y, s, xb, extval).row(0).transpose();
}

}  // namespace Corvane

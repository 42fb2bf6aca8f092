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

std::pair<std::vector<double>, std::vector<double>> OLD_compute_waveform_second_derivative(
    const std::vector<double>& twave, const std::vector<double>& awave) {
    if (twave.size() != awave.size()) throw ValueError("twave and awave must have the same length");
    const std::size_t n = twave.size();
    if (n < 2) throw ValueError("at least two waveform samples are required");
    for (std::size_t k = 0; k + 1 < n; ++k) {
        if (!(twave[k] < twave[k + 1])) throw ValueError("twave must be strictly increasing");
    }
    std::vector<double> slopes(n - 1);
    for (std::size_t k = 0; k + 1 < n; ++k) slopes[k] = (awave[k + 1] - awave[k]) / (twave[k + 1] - twave[k]);
    std::vector<double> d2(n, 0.0);
    d2[0] = slopes[0];
    for (std::size_t k = 1; k + 1 < n; ++k) d2[k] = slopes[k] - slopes[k - 1];
    d2[n - 1] = -slopes[n - 2];
    return {std::move(slopes), std::move(d2)};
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

void check_period(double T) {
    if (!(std::isfinite(T) && T > 0.0)) {
        throw ValueError(cat("PeriodTime must be a positive number of seconds, was ", T));
    }
}

// The leading raw times at which all four terms of the repetition lie inside
// the raw time range, and ln(t+3T), ln(t+2T), ln(t+T) of them in three runs.
struct RepetitionShifts {
    std::vector<Eigen::Index> kept;
    Eigen::VectorXd time_total, xq;
};

RepetitionShifts repetition_shifts(const Eigen::VectorXd& times_raw, double T) {
    const double t_max = times_raw.maxCoeff();
    RepetitionShifts r;
    for (Eigen::Index i = 0; i < times_raw.size(); ++i) {
        if (times_raw[i] + 3.0 * T < t_max) r.kept.push_back(i);
    }
    const auto m = static_cast<Eigen::Index>(r.kept.size());
    r.time_total.resize(m);
    r.xq.resize(3 * m);
    for (Eigen::Index q = 0; q < m; ++q) {
        const double t = times_raw[r.kept[static_cast<std::size_t>(q)]];
        r.time_total[q] = t;
        r.xq[q] = std::log(t + 3.0 * T);
        r.xq[m + q] = std::log(t + 2.0 * T);
        r.xq[2 * m + q] = std::log(t + T);
    }
    return r;
}

// ((R - R(t+T)) + R(t+2T)) - R(t+3T), R at t being the raw sample; `shifted`
// holds the rows read at the points of repetition_shifts.
Eigen::MatrixXd repetition_sum(const Eigen::MatrixXd& resp_raw, const RepetitionShifts& r,
                               const Eigen::MatrixXd& shifted) {
    const auto m = static_cast<Eigen::Index>(r.kept.size());
    Eigen::MatrixXd resp_total(resp_raw.rows(), m);
    for (Eigen::Index q = 0; q < m; ++q) {
        const Eigen::Index i = r.kept[static_cast<std::size_t>(q)];
        resp_total.col(q) = ((resp_raw.col(i) - shifted.col(2 * m + q)) + shifted.col(m + q)) - shifted.col(q);
    }
    return resp_total;
}

std::pair<Eigen::MatrixXd, Eigen::VectorXd> repeat_x4(const Eigen::VectorXd& times_raw, const Eigen::MatrixXd& resp_raw,
                                                      double T) {
    check_period(T);
    check_positive(times_raw);
    check_response_length(times_raw, resp_raw);
    const NotAKnotSpline spline(times_raw.array().log().matrix());
    RepetitionShifts r = repetition_shifts(times_raw, T);
    // One evaluation of the spline for the three shifts.
    const Eigen::MatrixXd shifted = spline.evaluate(resp_raw, r.xq);
    return {repetition_sum(resp_raw, r, shifted), std::move(r.time_total)};
}

// The local-spline checks of interp1d_local_spline on nodes xa with
// `values` values per row, in its order.
void check_local_spline_nodes(const Eigen::VectorXd& xa, Eigen::Index values) {
    if (xa.size() < 2) throw ValueError("Need at least two points in xa/ya.");
    if (values != xa.size()) throw ValueError("xa and ya must have the same length.");
    for (Eigen::Index i = 1; i < xa.size(); ++i) {
        if (!(xa[i] - xa[i - 1] > 0.0)) throw ValueError("xa must be strictly increasing.");
    }
}

// The repetition with R at the shifted times read by the local spline in ln t;
// every row is read on its own by the same arithmetic as a single response.
std::pair<Eigen::MatrixXd, Eigen::VectorXd> repeat_x4_local(const Eigen::VectorXd& times_raw,
                                                            const Eigen::MatrixXd& resp_raw, double T) {
    check_period(T);
    check_positive(times_raw);
    const Eigen::VectorXd x = times_raw.array().log().matrix();
    check_local_spline_nodes(x, resp_raw.cols());
    RepetitionShifts r = repetition_shifts(times_raw, T);
    const Eigen::MatrixXd shifted = hermite_evaluate(x, resp_raw, local_spline_node_slopes(x, resp_raw), r.xq, 0.0);
    return {repetition_sum(resp_raw, r, shifted), std::move(r.time_total)};
}

// How convolve_rows reads the step response between its raw samples: cubic
// Hermite curves in ln t (on high-order slopes, or on the exact slopes of a
// rate) or in t (on secant slopes, a global not-a-knot spline's, or the local
// spline's).
enum class Reading { log_polynomial, log_rate, linear_secant, linear_spline, linear_local_spline };

// Every row's node slopes on `nodes` (ln t or t, as `reading` reads);
// rate_raw: -dR/dt at the raw times, for Reading::log_rate.
Eigen::MatrixXd node_slopes(Reading reading, const Eigen::VectorXd& time_raw, const Eigen::VectorXd& nodes,
                            const Eigen::MatrixXd& resp_raw, const Eigen::MatrixXd* rate_raw) {
    if (reading == Reading::log_rate)
        return Eigen::MatrixXd(-(rate_raw->array().rowwise() * time_raw.transpose().array()));  // dR/d ln t
    if (reading == Reading::log_polynomial) return polynomial_node_slopes(nodes, resp_raw);
    if (reading == Reading::linear_secant) return secant_node_slopes(nodes, resp_raw);
    if (reading == Reading::linear_spline) return NotAKnotSpline(nodes).node_slopes(resp_raw);
    return local_spline_node_slopes(nodes, resp_raw);
}

// rate_raw, with Reading::log_rate: -dR/dt of every row at the raw times,
// whose node slopes replace the estimated ones. extval: the value read at a
// delayed time outside the raw range (only Reading::linear_local_spline sets it).
std::pair<Eigen::VectorXd, Eigen::MatrixXd> convolve_rows(const Eigen::VectorXd& time_raw,
                                                          const Eigen::MatrixXd& resp_raw,
                                                          const Eigen::VectorXd& time_wave,
                                                          const Eigen::VectorXd& d2_samples, Reading reading,
                                                          const Eigen::MatrixXd* rate_raw = nullptr,
                                                          double extval = 0.0) {
    if (d2_samples.size() != time_wave.size()) {
        throw ValueError(
            cat("The waveform has ", time_wave.size(), " node times but ", d2_samples.size(), " slope changes"));
    }
    if (time_wave.size() == 0) throw ValueError("The waveform has no nodes");
    const bool log_time = reading == Reading::log_polynomial || reading == Reading::log_rate;
    if (reading == Reading::linear_local_spline) {
        check_local_spline_nodes(time_raw, resp_raw.cols());
    } else {
        check_abscissa(time_raw);
        if (log_time) check_positive(time_raw);
        check_response_length(time_raw, resp_raw);
    }
    if (rate_raw != nullptr && (rate_raw->rows() != resp_raw.rows() || rate_raw->cols() != resp_raw.cols())) {
        throw ValueError(
            cat("The rate has ", rate_raw->cols(), " samples per row for ", time_raw.size(), " raw times"));
    }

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
    // 0.2 %; the linear-time readings read it in t. Node slopes for all rows
    // at once; each delayed time is located once (walking forward, since
    // every delayed copy of the time axis increases) and its weights serve
    // every row.
    // std::log for the nodes as for the delayed times, so that a delayed time
    // on a raw time lands exactly on its node.
    Eigen::VectorXd nodes = time_raw;
    if (log_time)
        for (Eigen::Index i = 0; i < n; ++i) nodes[i] = std::log(time_raw[i]);
    const Eigen::MatrixXd slopes = node_slopes(reading, time_raw, nodes, resp_raw, rate_raw);
    Eigen::MatrixXd resp_conv = Eigen::MatrixXd::Zero(resp_raw.rows(), m);
    std::vector<Eigen::Index> hint(static_cast<std::size_t>(time_wave.size()), 0);
    for (Eigen::Index i = 0; i < m; ++i) {
        for (Eigen::Index k = 0; k < time_wave.size(); ++k) {
            const double delayed = time_raw[i] - time_wave[k];
            // In ln t the step response before the node itself is zero.
            if (log_time && !(delayed > 0.0)) continue;
            const HermiteWeights w =
                hermite_weights(nodes, log_time ? std::log(delayed) : delayed, hint[static_cast<std::size_t>(k)]);
            if (w.inside()) {
                hermite_add(w, d2_samples[k], resp_raw, slopes, resp_conv.col(i).data());
            } else if (extval != 0.0) {
                resp_conv.col(i).array() += d2_samples[k] * extval;
            }
        }
    }
    return {time_conv, std::move(resp_conv)};
}

// One response read in ln t by the quintic Hermite curve on its values,
// its exact slopes dR/d ln t = -t rate and, as curvature, the high-order
// node slopes of those slopes: on the library's grid (ten nodes per decade)
// the cubic curve on the exact slopes still left some 4e-5 of a t^-1.5
// decay between the nodes, which a convolution with a short ramp magnifies
// by t over the ramp's length.
class QuinticCurve {
public:
    QuinticCurve(const Eigen::VectorXd& t, const Eigen::VectorXd& r, const Eigen::VectorXd& rate)
        : x_(t.size()), y_(r), s_(-(rate.array() * t.array()).matrix()) {
        for (Eigen::Index i = 0; i < t.size(); ++i) x_[i] = std::log(t[i]);
        c_ = polynomial_node_slopes(x_, s_.transpose()).row(0).transpose();
    }
    // R at t; 0 before the step (t <= 0) and outside the nodes' range.
    double value(double t) const {
        double v = 0.0, d = 0.0;
        evaluate(t, v, d);
        return v;
    }
    // R and dR/d ln t at t, both 0 outside.
    void evaluate(double t, double& v, double& d) const {
        v = d = 0.0;
        if (!(t > 0.0)) return;
        const HermiteWeights w = hermite_weights(x_, std::log(t), hint_);
        if (!w.inside()) return;
        const Eigen::Index j = w.j;
        const double h = x_[j + 1] - x_[j], u = (std::log(t) - x_[j]) / h;
        const double u2 = u * u, u3 = u2 * u, u4 = u3 * u, u5 = u4 * u;
        const double H0 = 1.0 - 10.0 * u3 + 15.0 * u4 - 6.0 * u5, H5 = 1.0 - H0;
        const double H1 = u - 6.0 * u3 + 8.0 * u4 - 3.0 * u5, H4 = -4.0 * u3 + 7.0 * u4 - 3.0 * u5;
        const double H2 = 0.5 * (u2 - 3.0 * u3 + 3.0 * u4 - u5), H3 = 0.5 * (u3 - 2.0 * u4 + u5);
        const double D0 = -30.0 * u2 + 60.0 * u3 - 30.0 * u4;  // dH0/du = -dH5/du
        const double D1 = 1.0 - 18.0 * u2 + 32.0 * u3 - 15.0 * u4, D4 = -12.0 * u2 + 28.0 * u3 - 15.0 * u4;
        const double D2 = 0.5 * (2.0 * u - 9.0 * u2 + 12.0 * u3 - 5.0 * u4),
                     D3 = 0.5 * (3.0 * u2 - 8.0 * u3 + 5.0 * u4);
        v = y_[j] * H0 + y_[j + 1] * H5 + h * (s_[j] * H1 + s_[j + 1] * H4) + h * h * (c_[j] * H2 + c_[j + 1] * H3);
        d = (y_[j] - y_[j + 1]) * D0 / h + s_[j] * D1 + s_[j + 1] * D4 + h * (c_[j] * D2 + c_[j + 1] * D3);
    }

private:
    Eigen::VectorXd x_, y_, s_, c_;
    mutable Eigen::Index hint_ = 0;
};

// Bipolar repetition of one response on its exact node slopes: the value and
// the derivative of the Hermite curve in ln t at the three shifted times.
RepeatedWithRate repeat_x4_with_rate(const Eigen::VectorXd& times_raw, const Eigen::VectorXd& resp_raw,
                                     const Eigen::VectorXd& rate_raw, double T) {
    check_period(T);
    check_abscissa(times_raw);
    check_positive(times_raw);
    check_response_length(times_raw, resp_raw.transpose());
    check_response_length(times_raw, rate_raw.transpose());
    for (Eigen::Index i = 0; i < resp_raw.size(); ++i) {
        if (!std::isfinite(resp_raw[i])) throw ValueError(cat("Response value ", i, " is not finite"));
    }
    const Eigen::Index n = times_raw.size();
    const QuinticCurve curve(times_raw, resp_raw, rate_raw);
    const double t_max = times_raw.maxCoeff();
    Eigen::Index m = 0;
    while (m < n && times_raw[m] + 3.0 * T < t_max) ++m;
    RepeatedWithRate out{Eigen::VectorXd(m), Eigen::VectorXd(m), times_raw.head(m)};
    for (Eigen::Index q = 0; q < m; ++q) {
        double value = resp_raw[q], rate = rate_raw[q];
        for (int k = 1; k <= 3; ++k) {
            const double shifted = times_raw[q] + k * T;
            double v = 0.0, d = 0.0;
            curve.evaluate(shifted, v, d);
            const double sign = k % 2 == 1 ? -1.0 : 1.0;
            value += sign * v;
            rate -= sign * d / shifted;
        }
        out.resp[q] = value;
        out.rate[q] = rate;
    }
    return out;
}

Reading reading_of(StepReading reading) {
    return reading == StepReading::LinearTimeSecant ? Reading::linear_secant : Reading::log_polynomial;
}

// One response, read as the one-row stack resp.transpose(): the row back as a
// vector, beside the times.
std::pair<Eigen::VectorXd, Eigen::VectorXd> first_row(std::pair<Eigen::VectorXd, Eigen::MatrixXd> times_rows) {
    return {std::move(times_rows.first), times_rows.second.row(0).transpose()};
}
std::pair<Eigen::VectorXd, Eigen::VectorXd> first_row(std::pair<Eigen::MatrixXd, Eigen::VectorXd> rows_times) {
    return {rows_times.first.row(0).transpose(), std::move(rows_times.second)};
}

}  // namespace

RepeatedWithRate Waveform_x4_SciPy_interp(const Eigen::VectorXd& times_raw, const Eigen::VectorXd& resp_raw,
                                          const Eigen::VectorXd& rate_raw, double PeriodTime) {
    return repeat_x4_with_rate(times_raw, resp_raw, rate_raw, PeriodTime);
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> convolve_waveform_Scipy_interp(const Eigen::VectorXd& time_raw,
                                                                           const Eigen::VectorXd& resp_raw,
                                                                           const Eigen::VectorXd& rate_raw,
                                                                           const Eigen::VectorXd& time_wave,
                                                                           const Eigen::VectorXd& d2_samples) {
    // Checks and the leading run of times as the reading without slopes.
    const Eigen::MatrixXd rate_row = rate_raw.transpose();
    auto [time_conv, unused] =
        convolve_rows(time_raw, resp_raw.transpose(), time_wave, d2_samples, Reading::log_rate, &rate_row);
    const QuinticCurve curve(time_raw, resp_raw, rate_raw);
    const Eigen::Index m = time_conv.size();
    Eigen::VectorXd out = Eigen::VectorXd::Zero(m);
    for (Eigen::Index i = 0; i < m; ++i) {
        double sum = 0.0;
        for (Eigen::Index k = 0; k < time_wave.size(); ++k) {
            // Before the first sample, and before the node itself, the step
            // response is zero; after the last it contributes nothing.
            sum += d2_samples[k] * curve.value(time_raw[i] - time_wave[k]);
        }
        out[i] = sum;
    }
    return {std::move(time_conv), std::move(out)};
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> Waveform_x4_SciPy_interp(const Eigen::VectorXd& times_raw,
                                                                     const Eigen::VectorXd& resp_raw,
                                                                     double PeriodTime) {
    return first_row(repeat_x4(times_raw, resp_raw.transpose(), PeriodTime));
}

std::pair<Eigen::MatrixXd, Eigen::VectorXd> Waveform_x4_SciPy_interp(const Eigen::VectorXd& times_raw,
                                                                     const Eigen::MatrixXd& resp_raw,
                                                                     double PeriodTime) {
    return repeat_x4(times_raw, resp_raw, PeriodTime);
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> convolve_waveform_Scipy_interp(const Eigen::VectorXd& time_raw,
                                                                           const Eigen::VectorXd& resp_raw,
                                                                           const Eigen::VectorXd& time_wave,
                                                                           const Eigen::VectorXd& d2_samples,
                                                                           StepReading reading) {
    return first_row(convolve_rows(time_raw, resp_raw.transpose(), time_wave, d2_samples, reading_of(reading)));
}

std::pair<Eigen::VectorXd, Eigen::MatrixXd> convolve_waveform_Scipy_interp(const Eigen::VectorXd& time_raw,
                                                                           const Eigen::MatrixXd& resp_raw,
                                                                           const Eigen::VectorXd& time_wave,
                                                                           const Eigen::VectorXd& d2_samples,
                                                                           StepReading reading) {
    return convolve_rows(time_raw, resp_raw, time_wave, d2_samples, reading_of(reading));
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> XXconvolve_waveform_Scipy_interp(const Eigen::VectorXd& time_raw,
                                                                             const Eigen::VectorXd& resp_raw,
                                                                             const Eigen::VectorXd& time_wave,
                                                                             const Eigen::VectorXd& d2_samples) {
    return first_row(convolve_rows(time_raw, resp_raw.transpose(), time_wave, d2_samples, Reading::linear_spline));
}

std::pair<Eigen::VectorXd, Eigen::MatrixXd> XXconvolve_waveform_Scipy_interp(const Eigen::VectorXd& time_raw,
                                                                             const Eigen::MatrixXd& resp_raw,
                                                                             const Eigen::VectorXd& time_wave,
                                                                             const Eigen::VectorXd& d2_samples) {
    return convolve_rows(time_raw, resp_raw, time_wave, d2_samples, Reading::linear_spline);
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> convolve_with_waveform(const Eigen::VectorXd& time_raw,
                                                                   const Eigen::VectorXd& resp_raw,
                                                                   const Eigen::VectorXd& wave_times,
                                                                   const Eigen::VectorXd& d2_samples, double extval) {
    return first_row(convolve_rows(time_raw, resp_raw.transpose(), wave_times, d2_samples, Reading::linear_local_spline,
                                   nullptr, extval));
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> Waveform_x4_response(const Eigen::VectorXd& times_raw,
                                                                 const Eigen::VectorXd& resp_raw, double PeriodTime) {
    return first_row(repeat_x4_local(times_raw, resp_raw.transpose(), PeriodTime));
}

std::pair<Eigen::MatrixXd, Eigen::VectorXd> Waveform_x4_response(const Eigen::VectorXd& times_raw,
                                                                 const Eigen::MatrixXd& resp_raw, double PeriodTime) {
    return repeat_x4_local(times_raw, resp_raw, PeriodTime);
}

Eigen::VectorXd interp1d_local_spline(const Eigen::VectorXd& xa, const Eigen::VectorXd& ya, const Eigen::VectorXd& xb,
                                      double extval) {
    check_local_spline_nodes(xa, ya.size());
    const Eigen::MatrixXd y = ya.transpose();
    const Eigen::MatrixXd s = local_spline_node_slopes(xa, y);
    return hermite_evaluate(xa, y, s, xb, extval).row(0).transpose();
}

}  // namespace Corvane

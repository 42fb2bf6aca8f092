#pragma once
// Engine-side waveform numerics: the slope changes of a piecewise-linear
// transmitter waveform, the bipolar four-period repetition of a step response,
// and the convolution of a step response with the waveform.
//
// A response is an Eigen::VectorXd on its time axis; a stack of rows (the
// derivative rows of a response, or the responses of perturbed models) is an
// Eigen::MatrixXd with one row per quantity and one column per time. Times are
// in seconds. Nothing here keeps state.
#include <Eigen/Core>
#include <utility>
#include <vector>

#include "Corvane/records/ArrayTypes.h"

namespace Corvane {

// Slope changes of the waveform with nodes (twave_k, awave_k), linear between
// nodes and flat outside them. Returns (interval_slopes, d2wdt2):
// s_k = (a_k+1 - a_k) / (t_k+1 - t_k), n-1 values; c_0 = s_0,
// c_k = s_k - s_k-1 at inner nodes, c_n-1 = -s_n-2, n values (1/s for relative
// amplitudes). The c_k are the impulse strengths of the waveform's second time
// derivative: w(t) = a_0 + sum over t_k < t of c_k (t - t_k).
// Throws ValueError on unequal lengths, fewer than two nodes, or times that
// do not strictly increase (a NaN time counts as not increasing).
std::pair<Eigen::VectorXd, Eigen::VectorXd> compute_waveform_second_derivative(const Eigen::VectorXd& twave,
                                                                               const Eigen::VectorXd& awave);

// The same slope changes on plain lists of numbers. Throws ValueError, in this
// order: "twave and awave must have the same length", "at least two waveform
// samples are required", "twave must be strictly increasing" (a NaN time
// counts as not increasing). Nothing in the engine calls it.
std::pair<std::vector<double>, std::vector<double>> OLD_compute_waveform_second_derivative(
    const std::vector<double>& twave, const std::vector<double>& awave);

// For every waveform [node times, node amplitudes] of the list, in order, the
// pair [node times, slope changes]: the collection's `waveforms_time_deriv2`,
// indexed by `WaveFormId`. Stops at the first waveform that fails.
std::vector<std::vector<Array>> get_waveforms_deriv2_unique(const std::vector<std::vector<Array>>& waveform_list);

// Bipolar repetition over four periods: each transmitter pulse has the sign
// opposite to the one before, so with T = PeriodTime (the pulse-to-pulse
// shift, not halved) the response is R(t) - R(t+T) + R(t+2T) - R(t+3T).
// It is formed at the raw times t with t + 3T < max(times_raw), strictly,
// where all four terms are known; R at the shifted times comes from a
// not-a-knot cubic spline through (ln t, R), R at t itself is the raw sample.
// Returns (resp_total, time_total); a stack is repeated row by row with one
// spline factorisation. Throws ValueError for a PeriodTime that is not
// positive and finite, raw times that are not positive or not strictly
// increasing, fewer than two raw times, a response of another length, or a
// response value that is not finite.
std::pair<Eigen::VectorXd, Eigen::VectorXd> Waveform_x4_SciPy_interp(const Eigen::VectorXd& times_raw,
                                                                     const Eigen::VectorXd& resp_raw,
                                                                     double PeriodTime);
std::pair<Eigen::MatrixXd, Eigen::VectorXd> Waveform_x4_SciPy_interp(const Eigen::VectorXd& times_raw,
                                                                     const Eigen::MatrixXd& resp_raw,
                                                                     double PeriodTime);

// The same bipolar repetition with R at the shifted times read by the local
// cubic interpolation of interp1d_local_spline through (ln t, R), row by row
// for a stack. Returns (resp_total, times_total). Throws ValueError for a
// PeriodTime that is not positive and finite or a raw time that is not
// positive, then with the messages of interp1d_local_spline. Nothing in the
// engine calls it.
std::pair<Eigen::VectorXd, Eigen::VectorXd> Waveform_x4_response(const Eigen::VectorXd& times_raw,
                                                                 const Eigen::VectorXd& resp_raw, double PeriodTime);
std::pair<Eigen::MatrixXd, Eigen::VectorXd> Waveform_x4_response(const Eigen::VectorXd& times_raw,
                                                                 const Eigen::MatrixXd& resp_raw, double PeriodTime);

// How the convolution without the rate argument reads the step response
// between its raw samples.
enum class StepReading {
    // Cubic Hermite in ln t on the node slopes of polynomial_node_slopes: the
    // engine's reading (the derivative rows of Waveform_Convolve 2 take it).
    LogTimePolynomial,
    // Cubic Hermite in linear time on secant node slopes (the first and the
    // last sample take their one interval's slope): a straight line in t is
    // read exactly. The raw times need not be positive.
    LinearTimeSecant,
};

// Response to the waveform from the step response R:
// S(t) = sum over nodes k of d2_samples[k] * R(t - time_wave[k]),
// formed at the leading raw times t with t - time_wave[0] <= last raw time.
// R is read as `reading` says; by default the cubic Hermite interpolant in
// ln t through the raw samples with the node slopes of polynomial_node_slopes
// (sixth order on the library's grid, uniform in ln t); a delayed time
// outside [first, last] raw time contributes nothing, i.e. the response
// before the first sample counts as zero. Returns (time_conv, resp_conv);
// with no time selected both are empty (a stack gives rows x 0). Non-finite
// raw values are not masked: they reach the sums that read them. Throws
// ValueError when d2_samples and time_wave differ in length, the waveform has
// no node, the raw times are fewer than two, not finite, not positive (read
// in ln t) or not strictly increasing, or the response has another length.
std::pair<Eigen::VectorXd, Eigen::VectorXd> convolve_waveform_Scipy_interp(
    const Eigen::VectorXd& time_raw, const Eigen::VectorXd& resp_raw, const Eigen::VectorXd& time_wave,
    const Eigen::VectorXd& d2_samples, StepReading reading = StepReading::LogTimePolynomial);
std::pair<Eigen::VectorXd, Eigen::MatrixXd> convolve_waveform_Scipy_interp(
    const Eigen::VectorXd& time_raw, const Eigen::MatrixXd& resp_raw, const Eigen::VectorXd& time_wave,
    const Eigen::VectorXd& d2_samples, StepReading reading = StepReading::LogTimePolynomial);

// The same convolution with R read in linear time by one global not-a-knot
// cubic spline through the raw samples (exact for a cubic in t). A delayed
// time outside [first, last] raw time contributes nothing. Throws ValueError
// as the engine's reading, but raw times need not be positive and every raw
// value must be finite. Nothing in the engine calls it.
std::pair<Eigen::VectorXd, Eigen::VectorXd> XXconvolve_waveform_Scipy_interp(const Eigen::VectorXd& time_raw,
                                                                             const Eigen::VectorXd& resp_raw,
                                                                             const Eigen::VectorXd& time_wave,
                                                                             const Eigen::VectorXd& d2_samples);
std::pair<Eigen::VectorXd, Eigen::MatrixXd> XXconvolve_waveform_Scipy_interp(const Eigen::VectorXd& time_raw,
                                                                             const Eigen::MatrixXd& resp_raw,
                                                                             const Eigen::VectorXd& time_wave,
                                                                             const Eigen::VectorXd& d2_samples);

// The same convolution of one response with R read in linear time by
// interp1d_local_spline; a delayed time outside [first, last] raw time reads
// `extval`. Throws ValueError for slope changes of another length than the
// nodes, no node, then with the messages of interp1d_local_spline. Nothing in
// the engine calls it.
std::pair<Eigen::VectorXd, Eigen::VectorXd> convolve_with_waveform(const Eigen::VectorXd& time_raw,
                                                                   const Eigen::VectorXd& resp_raw,
                                                                   const Eigen::VectorXd& wave_times,
                                                                   const Eigen::VectorXd& d2_samples,
                                                                   double extval = 0.0);

// The same two steps on the exact node slopes: rate_raw holds -dR/dt at the raw
// times (the library's impulse table of the same call, from the same
// transform as its step table), so R is read as the cubic Hermite curve in
// ln t with node slopes dR/d ln t = -t rate, guessing nothing between the
// nodes but the curve's shape: where the response reverses sign the
// estimated slopes left 0.1-0.4 % of the local level. The repetition gives
// the repeated rate with the repeated response (the Hermite curve's
// derivative at the shifted times), for the convolution after it; its
// checks are those of the reading without slopes, and rate_raw must have the
// response's shape. Returns (resp_total, rate_total, time_total).
struct RepeatedWithRate {
    Eigen::VectorXd resp, rate, times;
};
RepeatedWithRate Waveform_x4_SciPy_interp(const Eigen::VectorXd& times_raw, const Eigen::VectorXd& resp_raw,
                                          const Eigen::VectorXd& rate_raw, double PeriodTime);
std::pair<Eigen::VectorXd, Eigen::VectorXd> convolve_waveform_Scipy_interp(const Eigen::VectorXd& time_raw,
                                                                           const Eigen::VectorXd& resp_raw,
                                                                           const Eigen::VectorXd& rate_raw,
                                                                           const Eigen::VectorXd& time_wave,
                                                                           const Eigen::VectorXd& d2_samples);

// Any other Eigen expression as the response: a column-vector expression is one
// response, every other expression a stack of rows.
template <class Derived>
auto Waveform_x4_SciPy_interp(const Eigen::VectorXd& times_raw, const Eigen::MatrixBase<Derived>& resp_raw,
                              double PeriodTime) {
    if constexpr (Derived::ColsAtCompileTime == 1) {
        return Waveform_x4_SciPy_interp(times_raw, Eigen::VectorXd(resp_raw), PeriodTime);
    } else {
        return Waveform_x4_SciPy_interp(times_raw, Eigen::MatrixXd(resp_raw), PeriodTime);
    }
}
template <class Derived>
auto convolve_waveform_Scipy_interp(const Eigen::VectorXd& time_raw, const Eigen::MatrixBase<Derived>& resp_raw,
                                    const Eigen::VectorXd& time_wave, const Eigen::VectorXd& d2_samples) {
    if constexpr (Derived::ColsAtCompileTime == 1) {
        return convolve_waveform_Scipy_interp(time_raw, Eigen::VectorXd(resp_raw), time_wave, d2_samples);
    } else {
        return convolve_waveform_Scipy_interp(time_raw, Eigen::MatrixXd(resp_raw), time_wave, d2_samples);
    }
}

// Local cubic interpolation through (xa, ya) at xb: cubic Hermite with secant
// slopes at inner nodes and, at each end, twice the end interval's slope minus
// the inner neighbour's slope (both ends the interval slope with two nodes).
// Points outside [xa_0, xa_n-1] (and NaN points) get `extval`.
// Throws ValueError: "Need at least two points in xa/ya.",
// "xa and ya must have the same length.", "xa must be strictly increasing.".
Eigen::VectorXd interp1d_local_spline(const Eigen::VectorXd& xa, const Eigen::VectorXd& ya, const Eigen::VectorXd& xb,
                                      double extval = 0.0);

// An Array (a record's array field) as an Eigen vector.
inline Eigen::VectorXd to_VectorXd(const std::vector<double>& values) {
    return Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

}  // namespace Corvane

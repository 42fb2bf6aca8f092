#include "gate_reading.h"

#include <algorithm>
#include <cmath>

#include "gate_window.h"
#include "romberg.h"

namespace pellmor {

namespace {

// (t_ref / t)^power
double power_ratio(double t_ref, double t, int power) {
  const double r = t_ref / t;
  double p = 1.0;
  for (int i = 0; i < power; ++i) p *= r;
  return p;
}

// Interval (0-based) of a table time T in [TF(1), TF(n)): the last sample
// not above T, kept below n - 1.
int interval_of(int n, const double* TF, double T) {
  const int k = static_cast<int>(std::upper_bound(TF, TF + n, T) - TF) - 1;
  return std::clamp(k, 0, n - 2);
}

}  // namespace

IntervalReading::IntervalReading(int n, const double* TF, const double* LTF, int k) {
  // Samples crowded far closer than their neighbours make the polynomial
  // through them amplify rounding: the stencil then narrows, two samples at
  // a time, until the cardinal functions at the interval's middle sum in
  // absolute value to at most 1000 (ordinary tables: 1 to some 30), at the
  // least to the interval's own two samples.
  const double mid_x = 0.5 * (LTF[k] + LTF[k + 1]);
  const double mid_t = std::exp(mid_x);
  for (int width = std::min(n, READING_SAMPLES); width >= 2; width -= 2) {
    build(n, TF, LTF, k, width);
    double phi[READING_SAMPLES];
    cardinals(mid_x, mid_t, phi);
    double lebesgue = 0.0;
    for (int j = 0; j < width_; ++j) lebesgue += std::fabs(phi[j]);
    if (lebesgue <= 1000.0) break;
  }
}

void IntervalReading::build(int n, const double* TF, const double* LTF, int k,
                            int width) {
  width_ = width;
  // Nodes k-3 .. k+4 for eight: the interval in the middle of its stencil.
  first_ = std::clamp(k - (width / 2 - 1), 0, n - width_);
  t_ref_ = TF[k];
  for (int j = 0; j < width_; ++j) x_[j] = LTF[first_ + j];
  const auto set_constants = [&] {
    bool finite = true;
    for (int j = 0; j < width_; ++j) {
      double denominator = 1.0;
      for (int i = 0; i < width_; ++i)
        if (i != j) denominator *= x_[j] - x_[i];
      c_[j] = 1.0 / (power_ratio(t_ref_, TF[first_ + j], power_) * denominator);
      finite &= std::isfinite(c_[j]) && c_[j] != 0.0;
    }
    return finite;
  };
  // A stencil spanning some 150 decades overflows (t_j/t_ref)^2: it is read
  // as a plain polynomial in ln t, exact for a constant by itself.
  power_ = READING_POWER;
  if (!set_constants()) {
    power_ = 0;
    set_constants();
  }
  // sum_j c_j g_j is the divided difference of g = (t/t_ref)^2 f over the
  // stencil, i.e. the leading coefficient of its polynomial; for f = 1 it
  // is 2^(w-1)/(w-1)! times a positive exponential. Where it cancels to
  // less than 1e-8 of its terms (samples crowded far closer than the
  // polynomial needs, which then reads (t/t_ref)^2 exactly all but), the
  // correction is left out rather than amplify rounding.
  double sum = 0.0, size = 0.0;
  for (int j = 0; j < width_; ++j) {
    sum += c_[j];
    size += std::fabs(c_[j]);
  }
  const bool correct = power_ != 0 && std::fabs(sum) >= 1e-8 * size;
  for (int j = 0; j < width_; ++j) a_[j] = correct ? c_[j] / sum : 0.0;
}

void IntervalReading::cardinals(double x, double t, double* phi) const {
  // Lagrange cardinal j at x is c_j prod_(i != j) (x - x_i) up to the power
  // factor: the product as prefix times suffix, exact (0) on the other nodes.
  double d[READING_SAMPLES];
  for (int j = 0; j < width_; ++j) d[j] = x - x_[j];
  double prefix = 1.0;
  for (int j = 0; j < width_; ++j) {
    phi[j] = prefix;
    prefix *= d[j];
  }
  const double scale = power_ratio(t_ref_, t, power_);
  double suffix = 1.0;
  double sum = 0.0;
  for (int j = width_ - 1; j >= 0; --j) {
    phi[j] *= suffix * c_[j] * scale;
    suffix *= d[j];
    sum += phi[j];
  }
  // The constant's part: the reading so far gives 1 as sum_j phi_j, which
  // is 1 only on the nodes.
  const double miss = 1.0 - sum;
  for (int j = 0; j < width_; ++j) phi[j] += a_[j] * miss;
}

double table_reading(int n, const double* TF, const double* FF, double T) {
  if (n < 2 || !(T >= TF[0] && T <= TF[n - 1])) return 0.0;
  const int k = interval_of(n, TF, T);
  double LTF[MAX_RAW_SAMPLES];
  for (int i = 0; i < n; ++i) LTF[i] = std::log(TF[i]);
  const IntervalReading reading(n, TF, LTF, k);
  double phi[READING_SAMPLES];
  reading.cardinals(std::log(T), T, phi);
  double sum = 0.0;
  for (int j = 0; j < reading.width(); ++j) sum += phi[j] * FF[reading.first() + j];
  return sum;
}

bool gate_is_valid(double open, double close) {
  return std::isfinite(open) && std::isfinite(close) && close > open;
}

namespace {

// Adds to W the integral over [lo, hi] of the window times each cardinal
// function of `reading`; false when Romberg did not converge.
bool add_piece(const IntervalReading& reading, double lo, double hi, double open,
               double width, GateWindow window, double alpha, double* W) {
  // In x = ln t: dt = t dx, so the integrands are window * t * phi_j.
  const auto integrand = [&](double x, double* values) {
    const double t = std::exp(x);
    const double w = window_weight(window, alpha, (t - open) / width) * t;
    reading.cardinals(x, t, values);
    for (int j = 0; j < reading.width(); ++j) values[j] *= w;
  };
  // The piece's share of the gate at full window weight: a piece where the
  // window is nearly 0 (a sliver at a WEX edge) need not be integrated to a
  // fraction of its own negligible value.
  const double floor = (hi - lo) * window_normalisation(window, alpha);
  double integral[READING_SAMPLES] = {};
  const bool converged = romberg_values(integrand, reading.width(), std::log(lo),
                                        std::log(hi), integral, floor);
  for (int j = 0; j < reading.width(); ++j) W[reading.first() + j] += integral[j];
  return converged;
}

// Weights of one valid gate into W (zero outside [first, last)).
void weights_of_gate(int n, const double* TF, const double* LTF, double open,
                     double close, GateWindow window, double alpha, double* W, int& first,
                     int& last, bool& converged) {
  first = last = 0;
  converged = true;
  const double a = std::max(open, TF[0]);
  const double b = std::min(close, TF[n - 1]);
  if (n < 2 || !(a < b)) return;
  const double width = close - open;

  // The Tukey window's second derivative jumps at the ends of its tapers.
  double cuts[2];
  int ncuts = 0;
  if (window == GateWindow::TUK && alpha < 1.0) {
    cuts[ncuts++] = open + (0.5 - 0.5 * alpha) * width;
    if (alpha > 0.0) cuts[ncuts++] = open + (0.5 + 0.5 * alpha) * width;
  }
  // [lo, hi] read by one polynomial, cut at the tapers' ends.
  const auto add_span = [&](const IntervalReading& reading, double lo, double hi) {
    if (first == last) {
      first = reading.first();
      std::fill(W + first, W + n, 0.0);
    }
    last = reading.first() + reading.width();
    double from = lo;
    for (int c = 0; c < ncuts; ++c) {
      if (cuts[c] > from && cuts[c] < hi) {
        converged &= add_piece(reading, from, cuts[c], open, width, window, alpha, W);
        from = cuts[c];
      }
    }
    converged &= add_piece(reading, from, hi, open, width, window, alpha, W);
  };

  // A gate across at most one sample is read whole by the polynomial of the
  // interval holding its middle (in ln t), which reaches at most one
  // interval beyond its own: one smooth piece instead of two.
  const double* inner_begin = std::upper_bound(TF, TF + n, a);
  const double* inner_end = std::lower_bound(TF, TF + n, b);
  if (inner_end - inner_begin <= 1) {
    add_span(IntervalReading(n, TF, LTF, interval_of(n, TF, std::sqrt(a) * std::sqrt(b))),
             a, b);
  } else {
    for (int k = interval_of(n, TF, a); k <= n - 2 && TF[k] < b; ++k) {
      const double lo = std::max(a, TF[k]);
      const double hi = std::min(b, TF[k + 1]);
      if (lo < hi) add_span(IntervalReading(n, TF, LTF, k), lo, hi);
    }
  }
  const double scale = 1.0 / (width * window_normalisation(window, alpha));
  for (int i = first; i < last; ++i) W[i] *= scale;
}

}  // namespace

void compute_gate_weights(int n, const double* TF, int ng, const double* GOPEN,
                          const double* GCLOSE, GateWindow window, double alpha,
                          GateWeights& out) {
  double LTF[MAX_RAW_SAMPLES];
  for (int i = 0; i < n; ++i) LTF[i] = std::log(TF[i]);
  for (int g = 0; g < ng; ++g) {
    out.bad_gate[g] = !gate_is_valid(GOPEN[g], GCLOSE[g]);
    out.unconverged[g] = false;
    out.first[g] = out.last[g] = 0;
    if (out.bad_gate[g]) continue;
    bool converged = true;
    weights_of_gate(n, TF, LTF, GOPEN[g], GCLOSE[g], window, alpha, out.W[g].data(),
                    out.first[g], out.last[g], converged);
    out.unconverged[g] = !converged;
  }
}

namespace {

// The kept call patterns, replaced in turn.
struct WeightCache {
  std::array<GateWeightCache, WEIGHT_CACHE_ENTRIES> entries;
  int next = 0;
};

WeightCache& weight_cache() {
  static WeightCache cache;
  return cache;
}

bool same_values(const double* a, const double* b, int n) {
  return std::equal(a, a + n, b);
}

bool same_pattern(const GateWeightCache& c, int n, const double* TF, int ng,
                  const double* GOPEN, const double* GCLOSE, GateWindow window,
                  double alpha) {
  return c.valid && c.NF == n && c.NG == ng && c.window == window &&
         (window != GateWindow::TUK || c.WFRAC == alpha) &&
         same_values(c.TF.data(), TF, n) && same_values(c.GOPEN.data(), GOPEN, ng) &&
         same_values(c.GCLOSE.data(), GCLOSE, ng);
}

}  // namespace

const GateWeights& gate_weights(int n, const double* TF, int ng, const double* GOPEN,
                                const double* GCLOSE, GateWindow window, double alpha) {
  WeightCache& cache = weight_cache();
  for (const GateWeightCache& c : cache.entries)
    if (same_pattern(c, n, TF, ng, GOPEN, GCLOSE, window, alpha)) return c.weights;
  GateWeightCache& c = cache.entries[cache.next];
  cache.next = (cache.next + 1) % WEIGHT_CACHE_ENTRIES;
  c.valid = false;
  c.NF = n;
  c.NG = ng;
  c.window = window;
  c.WFRAC = alpha;
  std::copy(TF, TF + n, c.TF.begin());
  std::copy(GOPEN, GOPEN + ng, c.GOPEN.begin());
  std::copy(GCLOSE, GCLOSE + ng, c.GCLOSE.begin());
  compute_gate_weights(n, TF, ng, GOPEN, GCLOSE, window, alpha, c.weights);
  c.valid = true;
  return c.weights;
}

void forget_gate_weights() {
  for (GateWeightCache& c : weight_cache().entries) c.valid = false;
}

}  // namespace pellmor

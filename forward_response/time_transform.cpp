#include "time_transform.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "call_state.h"
#include "fourier_filter.h"
#include "layered_earth.h"
#include "spectra.h"

namespace murvik {

namespace {

constexpr double kFirstTime = 1e-8;               // s, the grid's first time
constexpr double kTimeStep = 1.2589254117941673;  // 10^0.1
// Nodes beyond the outermost abscissae, for the six-point stencils.
constexpr int kNodeMargin = 3;

// The filter of a set-up: the 81-point one, or the 201-point one (long).
struct Filter {
  const FourierFilterRow* row;
  int last;          // index of the last point
  const double* ln;  // ln of the abscissae
};

// ln of the filters' abscissae.
struct LogAbscissae {
  double v[kFourierFilterLength], v_long[kLongFourierFilterLength];
  LogAbscissae() {
    for (int j = 0; j < kFourierFilterLength; ++j) v[j] = std::log(kFourierFilter[j].base);
    for (int j = 0; j < kLongFourierFilterLength; ++j)
      v_long[j] = std::log(kLongFourierFilter[j].base);
  }
};
const LogAbscissae kLogBase;

Filter filter(bool long_filter) {
  if (long_filter) return {kLongFourierFilter, kLongFourierFilterLength - 1, kLogBase.v_long};
  return {kFourierFilter, kFourierFilterLength - 1, kLogBase.v};
}

struct Rows {
  int nt = -1, M = 0, mlo = 0, nfilt = -1, per_decade = 0;
  bool long_filter = false;
  double filtfreq[kMaxLowPassFilters] = {};
  double T[kMaxTimes] = {};
  double step[kMaxTimes][2 * kMaxFrequencies];
  double impulse[kMaxTimes][2 * kMaxFrequencies];
  // Each row's share of the Lorentzian (below), on Im G at the lowest
  // frequency, and its other nonzero columns, lo .. hi - 1.
  double step_c[kMaxTimes] = {}, impulse_c[kMaxTimes] = {};
  int lo[kMaxTimes] = {}, hi[kMaxTimes] = {};
};

// The set-ups of the last few systems, used in turn: a survey's moments
// differ in their receiver filters and grids, and their calls alternate.
// The set-up in use is the one prepare_time_transform last chose.
constexpr int kKeptSetUps = 4;
struct SetUps {
  Rows entry[kKeptSetUps];
  int current = 0, next = 0;
};

SetUps& set_ups() {
  static SetUps s;
  return s;
}

Rows& rows() {
  SetUps& s = set_ups();
  return s.entry[s.current];
}

bool same_set_up(const Rows& r, int nt, const double* T, int nfilt, const double* filtfreq,
                 int per_decade, bool long_filter) {
  return r.nt == nt && r.nfilt == nfilt && r.per_decade == per_decade &&
         r.long_filter == long_filter && std::equal(filtfreq, filtfreq + nfilt, r.filtfreq) &&
         std::equal(T, T + nt, r.T);
}

// Node index range of the grid of nt times.
void node_range(int nt, int per_decade, const Filter& f, int& mlo, int& mhi) {
  const double tmax = kFirstTime * std::pow(kTimeStep, nt - 1);
  const double lo = std::log10(f.row[0].base / tmax);
  const double hi = std::log10(f.row[f.last].base / kFirstTime);
  mlo = static_cast<int>(std::floor(lo * per_decade)) - kNodeMargin;
  mhi = static_cast<int>(std::ceil(hi * per_decade)) + kNodeMargin;
}

double node_omega(int m, int per_decade) {
  return std::pow(10.0, static_cast<double>(m) / per_decade);
}

// Six-point Lagrange weights at position p (in node steps from node 0) of
// the M nodes, nodes first .. first + 5: w for the value and, unless d is
// null, d for the derivative by p. Node k's weight is
// prod_(l != k) (x - l) / prod_(l != k) (k - l), the denominators constant.
void lagrange6(double p, int M, int& first, double w[6], double* d) {
  static constexpr double kInverse[6] = {-1.0 / 120.0, 1.0 / 24.0,  -1.0 / 12.0,
                                         1.0 / 12.0,   -1.0 / 24.0, 1.0 / 120.0};
  first = std::clamp(static_cast<int>(std::floor(p)) - 2, 0, M - 6);
  const double x = p - first;
  double e[6], before[7], after[7];
  for (int l = 0; l < 6; ++l) e[l] = x - l;
  before[0] = after[6] = 1.0;
  for (int l = 0; l < 6; ++l) before[l + 1] = before[l] * e[l];
  for (int l = 5; l >= 0; --l) after[l] = after[l + 1] * e[l];
  for (int k = 0; k < 6; ++k) w[k] = kInverse[k] * before[k] * after[k + 1];
  if (d == nullptr) return;
  for (int k = 0; k < 6; ++k) {
    double sum = 0.0;
    for (int m = 0; m < 6; ++m) {
      if (m == k) continue;
      double prod = 1.0;
      for (int l = 0; l < 6; ++l) prod *= l == k || l == m ? 1.0 : e[l];
      sum += prod;
    }
    d[k] = kInverse[k] * sum;
  }
}

// Share of the cosine forms at time t (the rest is the sine forms, see
// the header): 0 up to 0.1 ms, 1 from 1 ms on, smooth in log t between.
double cosine_share(double t) {
  const double x = std::clamp(std::log10(t) + 4.0, 0.0, 1.0);
  return x * x * (3.0 - 2.0 * x);
}

// Accumulates weight times the rows of time t into step[] (and, unless it
// is null, impulse[]) over the M frequencies from node mlo at per_decade
// nodes a decade, by the filter f: tlast is the
// grid's last time, which bounds the Lorentzian's tau; the Lorentzian's
// shares go to cstep and cimp, and the row's nonzero columns widen lo .. hi.
void add_rows(const Filter& f, double t, double tlast, int per_decade, int M, int mlo, int nfilt,
              const double* filtfreq, double weight, double* step, double* impulse, double& cstep,
              double& cimp, int& lo, int& hi) {
  const double step_per_ln = per_decade / std::log(10.0);
  const double scale = -2.0 / kPiKernel / t;
  const double beta = cosine_share(t);
  const double logt = std::log(t);
  for (int j = 0; j <= f.last; ++j) {
    const double omega = f.row[j].base / t;
    // F and dF / d ln omega = F sum_f (-i a_f) / (1 + i a_f), a_f = omega / w_f,
    // with 1 / (1 + i a) = (1 - i a) / (1 + a^2).
    std::complex<double> F = 1.0, dlogF = 0.0;
    for (int k = 0; k < nfilt; ++k) {
      const double a = omega / (2.0 * kPiKernel * filtfreq[k]), q = 1.0 / (1.0 + a * a);
      F *= std::complex<double>(q, -a * q);
      if (impulse != nullptr) dlogF -= std::complex<double>(a * a * q, a * q);
    }
    const std::complex<double> dF = F * dlogF;
    const double p = (f.ln[j] - logt) * step_per_ln - mlo;
    int first = 0;
    double w[6], d[6];
    lagrange6(p, M, first, w, impulse == nullptr ? nullptr : d);
    lo = std::min(lo, 2 * first);
    hi = std::max(hi, 2 * (first + 6));
    // Cosine forms of g = Im (F G) = Im F Re G + Re F Im G (the impulse's
    // by g + dg / d ln omega, from dF and from the derivative of the
    // interpolant); sine forms of Re (F G) = Re F Re G - Im F Im G (step)
    // and of omega g (impulse).
    const double cs = weight * beta * scale * f.row[j].cos, ci = cs / t;
    const double ss = weight * (1.0 - beta) * scale * f.row[j].sin, si = ss * omega;
    for (int k = 0; k < 6; ++k) {
      const int m = first + k;
      step[2 * m] += (cs * F.imag() + ss * F.real()) * w[k];
      step[2 * m + 1] += (cs * F.real() - ss * F.imag()) * w[k];
      if (impulse == nullptr) continue;
      const double dk = d[k] * step_per_ln;
      impulse[2 * m] += ci * ((F.imag() + dF.imag()) * w[k] + F.imag() * dk) + si * F.imag() * w[k];
      impulse[2 * m + 1] +=
          ci * ((F.real() + dF.real()) * w[k] + F.real() * dk) + si * F.real() * w[k];
    }
  }
  // At low frequencies Im G tends to a constant c (taken as its value at
  // the lowest frequency) that exceeds the late-time response by orders
  // of magnitude; a constant has no transform for t > 0, but the finite
  // filter leaves some of it. The transforms of Im (F G) take it less
  // c L(omega), the Lorentzian L = 1 / (1 + (omega tau)^2), decaying,
  // and add c L's exact transforms, -e^(-t/tau) / tau and
  // -e^(-t/tau) / tau^2 (the step's sine form transforms Re (F G),
  // which has no such constant). tau, some 30 t, keeps L within 1e-4 of
  // 1 at the lowest abscissa, and at most 10 T(nt) near 1 over the
  // frequencies of every late time.
  const double tau = std::min(10.0 * tlast, 0.01 * t / f.row[0].base);
  const double decay = std::exp(-t / tau);
  double cs = -beta * decay / tau, ci = -decay / (tau * tau);
  for (int j = 0; j <= f.last; ++j) {
    const double ot = f.row[j].base / t * tau;
    const double L = 1.0 / (1.0 + ot * ot), dL = -2.0 * ot * ot * L * L;
    cs -= beta * scale * f.row[j].cos * L;
    ci -= beta * scale / t * f.row[j].cos * (L + dL) +
          (1.0 - beta) * scale * f.row[j].sin * (ot / tau) * L;
  }
  cstep += weight * cs;
  cimp += weight * ci;
}

}  // namespace

int spectrum_frequencies(int nt, double* omega, int per_decade, bool long_filter) {
  if (nt < 1 || per_decade < 1) return 0;
  int mlo = 0, mhi = 0;
  node_range(nt, per_decade, filter(long_filter), mlo, mhi);
  const int M = mhi - mlo + 1;
  if (M > kMaxFrequencies) return 0;
  for (int m = 0; m < M; ++m) omega[m] = node_omega(mlo + m, per_decade);
  return M;
}

void prepare_time_transform(int nt, const double* T, int nfilt, const double* filtfreq,
                            int per_decade, bool long_filter) {
  SetUps& s = set_ups();
  for (int k = 0; k < kKeptSetUps; ++k) {
    if (same_set_up(s.entry[k], nt, T, nfilt, filtfreq, per_decade, long_filter)) {
      s.current = k;
      return;
    }
  }
  // A new system replaces the one prepared longest ago.
  s.current = s.next;
  s.next = (s.next + 1) % kKeptSetUps;
  Rows& r = s.entry[s.current];
  int mhi = 0;
  const Filter f = filter(long_filter);
  node_range(nt, per_decade, f, r.mlo, mhi);
  r.M = mhi - r.mlo + 1;
  r.nt = nt;
  r.per_decade = per_decade;
  r.long_filter = long_filter;
  r.nfilt = nfilt;
  std::copy(filtfreq, filtfreq + nfilt, r.filtfreq);
  std::copy(T, T + nt, r.T);
  for (int i = 0; i < nt; ++i) {
    std::fill(r.step[i], r.step[i] + 2 * r.M, 0.0);
    std::fill(r.impulse[i], r.impulse[i] + 2 * r.M, 0.0);
    r.step_c[i] = r.impulse_c[i] = 0.0;
    r.lo[i] = 2 * r.M;
    r.hi[i] = 0;
    add_rows(f, T[i], T[nt - 1], per_decade, r.M, r.mlo, nfilt, filtfreq, 1.0, r.step[i],
             r.impulse[i], r.step_c[i], r.impulse_c[i], r.lo[i], r.hi[i]);
  }
}

namespace {

// Sum over the rows i < n of row i (its nonzero columns lo[i] .. hi[i] - 1,
// row[i] pointing at column lo[i]) applied to NCOL spectra side by side,
// plus the Lorentzian's share c[i] on Im G at the lowest frequency:
// out[a stride + i] for spectrum a.
[[gnu::target_clones("avx2", "default")]] void apply_rows_columns(int n, const double* const* row,
                                                                  const int* lo, const int* hi,
                                                                  const double* c, int ncol,
                                                                  const double* GT, double* out,
                                                                  long stride) {
  ncol = std::clamp(ncol, 0, kMaxDerivColumns);
  double acc[kMaxDerivColumns];
  for (int i = 0; i < n; ++i) {
    const double wc = c[i];
    for (int a = 0; a < ncol; ++a) acc[a] = wc * GT[ncol + a];
    for (int k = 0; k < hi[i] - lo[i]; ++k) {
      const double wi = row[i][k];
      const double* g = GT + static_cast<long>(lo[i] + k) * ncol;
      for (int a = 0; a < ncol; ++a) acc[a] += wi * g[a];
    }
    for (int a = 0; a < ncol; ++a) out[a * stride + i] = acc[a];
  }
}

// One spectrum's values by the same rows.
void apply_rows(int n, const double* const* row, const int* lo, const int* hi, const double* c,
                const double* G, double* out) {
  for (int i = 0; i < n; ++i) {
    double s = c[i] * G[1];
    for (int k = 0; k < hi[i] - lo[i]; ++k) s += row[i][k] * G[lo[i] + k];
    out[i] = s;
  }
}

// The rows of prepare_shifted_sums, each kept from its first to its last
// nonzero column, for the last few sets of sums asked for (a survey's
// systems in turn).
struct ShiftedRows {
  // What the rows depend on: the grid's frequencies and last time, the
  // filters, the output times, shifts and weights.
  int M = -1, mlo = 0, per_decade = 0;
  bool long_filter = false;
  double tlast = 0.0;
  std::vector<double> filtfreq, tout, shift, weight;
  std::vector<double> values;
  std::vector<const double*> row;
  std::vector<int> lo, hi;
  std::vector<double> c;
  long last_use = 0;
};
constexpr int kShiftedRowSets = 4;

struct ShiftedCache {
  ShiftedRows sets[kShiftedRowSets];
  const ShiftedRows* current = nullptr;
  long uses = 0;
};

ShiftedCache& shifted_cache() {
  static ShiftedCache cache;
  return cache;
}

}  // namespace

void time_values(const double* G, double* step, double* impulse) {
  const Rows& r = rows();
  // Each row from its first to its last nonzero column (the zeros
  // outside would add nothing).
  const double* row[kMaxTimes] = {};
  for (int i = 0; i < r.nt; ++i) row[i] = r.step[i] + r.lo[i];
  apply_rows(r.nt, row, r.lo, r.hi, r.step_c, G, step);
  if (impulse == nullptr) return;
  for (int i = 0; i < r.nt; ++i) row[i] = r.impulse[i] + r.lo[i];
  apply_rows(r.nt, row, r.lo, r.hi, r.impulse_c, G, impulse);
}

void time_values_columns(int ncol, const double* GT, double* out, long stride) {
  const Rows& r = rows();
  const double* row[kMaxTimes] = {};
  for (int i = 0; i < r.nt; ++i) row[i] = r.step[i] + r.lo[i];
  apply_rows_columns(r.nt, row, r.lo, r.hi, r.step_c, ncol, GT, out, stride);
}

void prepare_shifted_sums(int nout, const double* tout, int nterm, const double* shift,
                          const double* weight) {
  const Rows& r = rows();
  ShiftedCache& cache = shifted_cache();
  ++cache.uses;
  auto same = [](const std::vector<double>& v, const double* a, int n) {
    return static_cast<int>(v.size()) == n && std::equal(v.begin(), v.end(), a);
  };
  ShiftedRows* oldest = &cache.sets[0];
  for (ShiftedRows& set : cache.sets) {
    if (set.M == r.M && set.mlo == r.mlo && set.per_decade == r.per_decade &&
        set.long_filter == r.long_filter && set.tlast == r.T[r.nt - 1] &&
        same(set.filtfreq, r.filtfreq, r.nfilt) && same(set.tout, tout, nout) &&
        same(set.shift, shift, nterm) && same(set.weight, weight, nterm)) {
      set.last_use = cache.uses;
      cache.current = &set;
      return;
    }
    if (set.last_use < oldest->last_use) oldest = &set;
  }
  ShiftedRows& set = *oldest;
  set.M = r.M;
  set.mlo = r.mlo;
  set.per_decade = r.per_decade;
  set.long_filter = r.long_filter;
  set.tlast = r.T[r.nt - 1];
  set.filtfreq.assign(r.filtfreq, r.filtfreq + r.nfilt);
  set.tout.assign(tout, tout + nout);
  set.shift.assign(shift, shift + nterm);
  set.weight.assign(weight, weight + nterm);
  set.last_use = cache.uses;
  set.values.clear();
  set.lo.assign(nout, 0);
  set.hi.assign(nout, 0);
  set.c.assign(nout, 0.0);
  std::vector<double> dense(2 * r.M);
  std::vector<long> offset(nout);
  for (int k = 0; k < nout; ++k) {
    std::fill(dense.begin(), dense.end(), 0.0);
    int lo = 2 * r.M, hi = 0;
    double c = 0.0, unused = 0.0;
    for (int j = 0; j < nterm; ++j) {
      const double t = tout[k] + shift[j];
      // Before the grid's first time the step-off response is taken as 0,
      // as the table is read.
      if (!(t >= r.T[0]) || weight[j] == 0.0) continue;
      add_rows(filter(r.long_filter), std::min(t, r.T[r.nt - 1]), r.T[r.nt - 1], r.per_decade, r.M,
               r.mlo, r.nfilt, r.filtfreq, weight[j], dense.data(), nullptr, c, unused, lo, hi);
    }
    hi = std::max(hi, lo);
    offset[k] = static_cast<long>(set.values.size());
    set.values.insert(set.values.end(), dense.begin() + lo, dense.begin() + hi);
    set.lo[k] = lo;
    set.hi[k] = hi;
    set.c[k] = c;
  }
  set.row.resize(nout);
  for (int k = 0; k < nout; ++k) set.row[k] = set.values.data() + offset[k];
  cache.current = &set;
}

void shifted_sums(const double* G, double* out) {
  const ShiftedRows& s = *shifted_cache().current;
  apply_rows(static_cast<int>(s.lo.size()), s.row.data(), s.lo.data(), s.hi.data(), s.c.data(), G,
             out);
}

void shifted_sums_columns(int ncol, const double* GT, double* out, long stride) {
  const ShiftedRows& s = *shifted_cache().current;
  apply_rows_columns(static_cast<int>(s.lo.size()), s.row.data(), s.lo.data(), s.hi.data(),
                     s.c.data(), ncol, GT, out, stride);
}

}  // namespace murvik

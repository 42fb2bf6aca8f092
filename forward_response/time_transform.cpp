#include "time_transform.h"

#include <algorithm>
#include <cmath>
#include <complex>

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
constexpr int kLastPoint = kFourierFilterLength - 1;

struct Rows {
  int nt = -1, M = 0, mlo = 0, nfilt = -1;
  double filtfreq[kMaxLowPassFilters] = {};
  double T[kMaxTimes] = {};
  double step[kMaxTimes][2 * kMaxFrequencies];
  double impulse[kMaxTimes][2 * kMaxFrequencies];
  // Each row's share of the Lorentzian (below), on Im G at the lowest
  // frequency, and its other nonzero columns, lo .. hi - 1.
  double step_c[kMaxTimes] = {}, impulse_c[kMaxTimes] = {};
  int lo[kMaxTimes] = {}, hi[kMaxTimes] = {};
};

Rows& rows() {
  static Rows r;
  return r;
}

// Node index range of the grid of nt times.
void node_range(int nt, int& mlo, int& mhi) {
  const double tmax = kFirstTime * std::pow(kTimeStep, nt - 1);
  const double lo = std::log10(kFourierFilter[0].base / tmax);
  const double hi = std::log10(kFourierFilter[kLastPoint].base / kFirstTime);
  mlo = static_cast<int>(std::floor(lo * kNodesPerDecade)) - kNodeMargin;
  mhi = static_cast<int>(std::ceil(hi * kNodesPerDecade)) + kNodeMargin;
}

double node_omega(int m) { return std::pow(10.0, static_cast<double>(m) / kNodesPerDecade); }

// Six-point Lagrange weights at position p (in node steps from node 0) of
// the M nodes, nodes first .. first + 5: w for the value, d for the
// derivative by p.
void lagrange6(double p, int M, int& first, double w[6], double d[6]) {
  first = std::clamp(static_cast<int>(std::floor(p)) - 2, 0, M - 6);
  const double x = p - first;
  for (int k = 0; k < 6; ++k) {
    double v = 1.0, dv = 0.0;
    for (int l = 0; l < 6; ++l) {
      if (l == k) continue;
      const double f = (x - l) / static_cast<double>(k - l);
      dv = dv * f + v / static_cast<double>(k - l);
      v *= f;
    }
    w[k] = v;
    d[k] = dv;
  }
}

// Share of the cosine forms at time t (the rest is the sine forms, see
// the header): 0 up to 0.1 ms, 1 from 1 ms on, smooth in log t between.
double cosine_share(double t) {
  const double x = std::clamp(std::log10(t) + 4.0, 0.0, 1.0);
  return x * x * (3.0 - 2.0 * x);
}

}  // namespace

int spectrum_frequencies(int nt, double* omega) {
  if (nt < 1) return 0;
  int mlo = 0, mhi = 0;
  node_range(nt, mlo, mhi);
  const int M = mhi - mlo + 1;
  if (M > kMaxFrequencies) return 0;
  for (int m = 0; m < M; ++m) omega[m] = node_omega(mlo + m);
  return M;
}

void prepare_time_transform(int nt, const double* T, int nfilt, const double* filtfreq) {
  Rows& r = rows();
  bool same = r.nt == nt && r.nfilt == nfilt;
  for (int f = 0; same && f < nfilt; ++f) same = r.filtfreq[f] == filtfreq[f];
  for (int i = 0; same && i < nt; ++i) same = r.T[i] == T[i];
  if (same) return;
  int mhi = 0;
  node_range(nt, r.mlo, mhi);
  r.M = mhi - r.mlo + 1;
  r.nt = nt;
  r.nfilt = nfilt;
  std::copy(filtfreq, filtfreq + nfilt, r.filtfreq);
  std::copy(T, T + nt, r.T);
  const double step_per_ln = kNodesPerDecade / std::log(10.0);
  for (int i = 0; i < nt; ++i) {
    std::fill(r.step[i], r.step[i] + 2 * r.M, 0.0);
    std::fill(r.impulse[i], r.impulse[i] + 2 * r.M, 0.0);
    const double scale = -2.0 / kPiKernel / T[i];
    const double beta = cosine_share(T[i]);
    r.lo[i] = 2 * r.M;
    r.hi[i] = 0;
    for (int j = 0; j <= kLastPoint; ++j) {
      const double omega = kFourierFilter[j].base / T[i];
      // F and dF / d ln omega = F sum_f (-i omega / w_f) / (1 + i omega / w_f).
      std::complex<double> F = 1.0, dlogF = 0.0;
      for (int f = 0; f < nfilt; ++f) {
        const std::complex<double> z(0.0, omega / (2.0 * kPiKernel * filtfreq[f]));
        F /= 1.0 + z;
        dlogF -= z / (1.0 + z);
      }
      const std::complex<double> dF = F * dlogF;
      const double p = std::log(omega) * step_per_ln - r.mlo;
      int first = 0;
      double w[6], d[6];
      lagrange6(p, r.M, first, w, d);
      r.lo[i] = std::min(r.lo[i], 2 * first);
      r.hi[i] = std::max(r.hi[i], 2 * (first + 6));
      // Cosine forms of g = Im (F G) = Im F Re G + Re F Im G (the impulse's
      // by g + dg / d ln omega, from dF and from the derivative of the
      // interpolant); sine forms of Re (F G) = Re F Re G - Im F Im G (step)
      // and of omega g (impulse).
      const double cs = beta * scale * kFourierFilter[j].cos, ci = cs / T[i];
      const double ss = (1.0 - beta) * scale * kFourierFilter[j].sin, si = ss * omega;
      for (int k = 0; k < 6; ++k) {
        const int m = first + k;
        const double dk = d[k] * step_per_ln;
        r.step[i][2 * m] += (cs * F.imag() + ss * F.real()) * w[k];
        r.step[i][2 * m + 1] += (cs * F.real() - ss * F.imag()) * w[k];
        r.impulse[i][2 * m] +=
            ci * ((F.imag() + dF.imag()) * w[k] + F.imag() * dk) + si * F.imag() * w[k];
        r.impulse[i][2 * m + 1] +=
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
    const double tau = std::min(10.0 * T[nt - 1], 0.01 * T[i] / kFourierFilter[0].base);
    const double decay = std::exp(-T[i] / tau);
    double cstep = -beta * decay / tau, cimp = -decay / (tau * tau);
    for (int j = 0; j <= kLastPoint; ++j) {
      const double ot = kFourierFilter[j].base / T[i] * tau;
      const double L = 1.0 / (1.0 + ot * ot), dL = -2.0 * ot * ot * L * L;
      cstep -= beta * scale * kFourierFilter[j].cos * L;
      cimp -= beta * scale / T[i] * kFourierFilter[j].cos * (L + dL) +
              (1.0 - beta) * scale * kFourierFilter[j].sin * (ot / tau) * L;
    }
    r.step_c[i] = cstep;
    r.impulse_c[i] = cimp;
  }
}

void time_values(const double* G, double* step, double* impulse) {
  const Rows& r = rows();
  // Each row from its first to its last nonzero column (the zeros
  // outside would add nothing).
  for (int i = 0; i < r.nt; ++i) {
    double s = r.step_c[i] * G[1];
    for (int c = r.lo[i]; c < r.hi[i]; ++c) s += r.step[i][c] * G[c];
    step[i] = s;
  }
  if (impulse == nullptr) return;
  for (int i = 0; i < r.nt; ++i) {
    double s = r.impulse_c[i] * G[1];
    for (int c = r.lo[i]; c < r.hi[i]; ++c) s += r.impulse[i][c] * G[c];
    impulse[i] = s;
  }
}

[[gnu::target_clones("avx2", "default")]] void time_values_columns(int ncol, const double* GT,
                                                                   double* out, long stride) {
  const Rows& r = rows();
  ncol = std::clamp(ncol, 0, kMaxDerivColumns);
  double acc[kMaxDerivColumns];
  for (int i = 0; i < r.nt; ++i) {
    const double wc = r.step_c[i];
    for (int a = 0; a < ncol; ++a) acc[a] = wc * GT[ncol + a];
    for (int c = r.lo[i]; c < r.hi[i]; ++c) {
      const double wi = r.step[i][c];
      const double* g = GT + static_cast<long>(c) * ncol;
      for (int a = 0; a < ncol; ++a) acc[a] += wi * g[a];
    }
    for (int a = 0; a < ncol; ++a) out[a * stride + i] = acc[a];
  }
}

}  // namespace murvik

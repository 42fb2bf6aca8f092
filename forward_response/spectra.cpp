#include "spectra.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "call_state.h"
#include "kernels.h"

namespace murvik {

namespace {

constexpr int kLanes = 8;  // frequencies side by side
constexpr double kSourceScale = kMu0 * 0.25 / kPiKernel;

struct Lanes {
  double re[kLanes];
  double im[kLanes];
};

// Layer terms of the call at s = i omega, one row per level (0 the air),
// frequencies padded to whole blocks of lanes.
struct SpectrumState {
  int nfreq = 0, nblocks = 0;
  bool ip = false;
  int nsel = 0;
  int sel[kMaxDerivColumns + 1] = {};
  int kmax = 1;
  double omega[kMaxFrequencies + kLanes] = {};
  double k2re[kMaxLayers + 1][kMaxFrequencies + kLanes];  // mu0 sigma_j(s) s
  double k2im[kMaxLayers + 1][kMaxFrequencies + kLanes];
  double numre[kMaxLayers + 1][kMaxFrequencies + kLanes];  // (sigma_(j-1) - sigma_j) mu0 s
  double numim[kMaxLayers + 1][kMaxFrequencies + kLanes];
  double chre[kMaxLayers + 1][kMaxFrequencies + kLanes];  // s mu0 / 2, by F_j with IP
  double chim[kMaxLayers + 1][kMaxFrequencies + kLanes];
};

SpectrumState& spectrum() {
  static SpectrumState s;
  return s;
}

// The recursion of one lambda for one block of frequencies; B and A1 as in
// KERNCOLUMNS: dR0/dR_k = A_1 B[k].
struct BlockRecursion {
  Lanes u[kMaxLayers + 1];
  Lanes r[kMaxLayers + 1];
  Lanes E[kMaxLayers + 1];
  Lanes R[kMaxLayers + 1];
  Lanes B[kMaxLayers + 1];
  Lanes A1;
};

BlockRecursion& block_recursion() {
  static BlockRecursion b;
  return b;
}

// Principal square root of x + i y (y >= 0 here), without the library's
// special cases: sqrt((|z| + |x|) / 2) and y / (2 of that).
inline void csqrt(double x, double y, double& re, double& im) {
  const double m = std::sqrt(x * x + y * y);
  const double a = std::sqrt(0.5 * (m + std::fabs(x)));
  const double b = 0.5 * y / a;
  re = x >= 0.0 ? a : std::fabs(b);
  im = x >= 0.0 ? b : std::copysign(a, y);
}

// (a + i b) / (c + i d) without the library's scaling (|c + i d| stays
// within 1e+-100 here).
inline void cdiv(double a, double b, double c, double d, double& re, double& im) {
  const double q = 1.0 / (c * c + d * d);
  re = (a * c + b * d) * q;
  im = (b * c - a * d) * q;
}

// exp_with_floor of kernels.h, lane by lane.
inline void cexp(double x, double y, double& re, double& im) {
  const double e = std::exp(std::max(x, kExpFloorArgument));
  const bool floor = x <= kExpFloorArgument;
  re = floor ? e : e * std::cos(y);
  im = floor ? 0.0 : e * std::sin(y);
}

void recursion_block(const CallState& st, const SpectrumState& w, BlockRecursion& x, int b,
                     double lambda) {
  const int n = st.NLAY;
  const int f0 = b * kLanes;
  const double l2 = lambda * lambda;
  for (int i = 0; i < kLanes; ++i) {
    x.u[0].re[i] = lambda;
    x.u[0].im[i] = 0.0;
  }
  for (int j = 1; j <= n; ++j)
    for (int i = 0; i < kLanes; ++i)
      csqrt(l2 + w.k2re[j][f0 + i], w.k2im[j][f0 + i], x.u[j].re[i], x.u[j].im[i]);
  for (int j = 1; j <= n; ++j) {
    for (int i = 0; i < kLanes; ++i) {
      const double sr = x.u[j - 1].re[i] + x.u[j].re[i], si = x.u[j - 1].im[i] + x.u[j].im[i];
      cdiv(w.numre[j][f0 + i], w.numim[j][f0 + i], sr * sr - si * si, 2.0 * sr * si, x.r[j].re[i],
           x.r[j].im[i]);
    }
  }
  for (int i = 0; i < kLanes; ++i) {
    x.E[0].re[i] = 1.0;
    x.E[0].im[i] = 0.0;
  }
  for (int j = 1; j < n; ++j) {
    const double m2d = -2.0 * st.thickness[j - 1];
    for (int i = 0; i < kLanes; ++i)
      cexp(m2d * x.u[j].re[i], m2d * x.u[j].im[i], x.E[j].re[i], x.E[j].im[i]);
  }
  for (int i = 0; i < kLanes; ++i) {
    x.R[n].re[i] = 0.0;
    x.R[n].im[i] = 0.0;
  }
  // R_(j-1) = E_(j-1) (r_j + R_j) / (1 + r_j R_j), j = n .. 1 (E_0 = 1).
  for (int j = n; j >= 1; --j) {
    for (int i = 0; i < kLanes; ++i) {
      const double rr = x.r[j].re[i], ri = x.r[j].im[i], Rr = x.R[j].re[i], Ri = x.R[j].im[i];
      const double dr = 1.0 + rr * Rr - ri * Ri, di = rr * Ri + ri * Rr;
      double qr, qi;
      cdiv(rr + Rr, ri + Ri, dr, di, qr, qi);
      const double er = x.E[j - 1].re[i], ei = x.E[j - 1].im[i];
      x.R[j - 1].re[i] = er * qr - ei * qi;
      x.R[j - 1].im[i] = er * qi + ei * qr;
    }
  }
  // A_k = E_(k-1) (1 - r_k^2) / (1 + r_k R_k)^2; A1, and B[k] = A_2 ... A_k.
  auto factor = [&x](int k, int i, double& ar, double& ai) {
    const double rr = x.r[k].re[i], ri = x.r[k].im[i], Rr = x.R[k].re[i], Ri = x.R[k].im[i];
    const double dr = 1.0 + rr * Rr - ri * Ri, di = rr * Ri + ri * Rr;
    const double nr = 1.0 - (rr * rr - ri * ri), ni = -2.0 * rr * ri;
    double qr, qi;
    cdiv(nr, ni, dr * dr - di * di, 2.0 * dr * di, qr, qi);
    const double er = x.E[k - 1].re[i], ei = x.E[k - 1].im[i];
    ar = er * qr - ei * qi;
    ai = er * qi + ei * qr;
  };
  for (int i = 0; i < kLanes; ++i) factor(1, i, x.A1.re[i], x.A1.im[i]);
  for (int i = 0; i < kLanes; ++i) {
    x.B[1].re[i] = 1.0;
    x.B[1].im[i] = 0.0;
  }
  for (int k = 2; k <= w.kmax; ++k) {
    for (int i = 0; i < kLanes; ++i) {
      double ar, ai;
      factor(k, i, ar, ai);
      const double br = x.B[k - 1].re[i], bi = x.B[k - 1].im[i];
      x.B[k].re[i] = br * ar - bi * ai;
      x.B[k].im[i] = br * ai + bi * ar;
    }
  }
}

inline void cmul(double a, double b, double c, double d, double& re, double& im) {
  re = a * c - b * d;
  im = a * d + b * c;
}

// Q of quantity p (>= 0) for the block: the formulas of
// reflection_derivative, the chain of upward factors as A_1 B.
void block_quantity(const CallState& st, const SpectrumState& w, const BlockRecursion& x, int b,
                    int p, Lanes& q) {
  const int n = st.NLAY;
  const int f0 = b * kLanes;
  if (p == 0) {
    q = x.R[0];
    return;
  }
  if (is_thickness_parameter(p, n)) {
    const int j = thickness_layer(p, n);
    for (int i = 0; i < kLanes; ++i) {
      double tr, ti, vr, vi;
      cmul(x.u[j].re[i], x.u[j].im[i], x.R[j].re[i], x.R[j].im[i], tr, ti);
      cmul(tr, ti, x.B[j].re[i], x.B[j].im[i], vr, vi);
      cmul(vr, vi, x.A1.re[i], x.A1.im[i], tr, ti);
      q.re[i] = -2.0 * tr;
      q.im[i] = -2.0 * ti;
    }
    return;
  }
  const int P = p;
  if (P == n) {
    for (int i = 0; i < kLanes; ++i) {
      const double sr = x.u[P - 1].re[i] + x.u[P].re[i], si = x.u[P - 1].im[i] + x.u[P].im[i];
      double tr, ti;
      cdiv(-2.0 * x.u[P - 1].re[i], -2.0 * x.u[P - 1].im[i], sr * sr - si * si, 2.0 * sr * si, tr, ti);
      cmul(x.E[P - 1].re[i], x.E[P - 1].im[i], tr, ti, q.re[i], q.im[i]);
    }
  } else {
    const double thk = st.thickness[P - 1];
    for (int i = 0; i < kLanes; ++i) {
      // dR_P/du_P: through r_(P+1) and E_P.
      const double s1r = x.u[P].re[i] + x.u[P + 1].re[i], s1i = x.u[P].im[i] + x.u[P + 1].im[i];
      const double r1r = x.r[P + 1].re[i], r1i = x.r[P + 1].im[i];
      const double R1r = x.R[P + 1].re[i], R1i = x.R[P + 1].im[i];
      const double d1r = 1.0 + r1r * R1r - r1i * R1i, d1i = r1r * R1i + r1i * R1r;
      double ar, ai, br, bi, tr, ti;
      cdiv(2.0 * x.u[P + 1].re[i], 2.0 * x.u[P + 1].im[i], s1r * s1r - s1i * s1i, 2.0 * s1r * s1i, ar,
           ai);
      cmul(1.0 - (R1r * R1r - R1i * R1i), -2.0 * R1r * R1i, ar, ai, br, bi);
      cmul(x.E[P].re[i], x.E[P].im[i], br, bi, tr, ti);
      cdiv(tr, ti, d1r * d1r - d1i * d1i, 2.0 * d1r * d1i, ar, ai);
      const double dRPr = ar - 2.0 * thk * x.R[P].re[i], dRPi = ai - 2.0 * thk * x.R[P].im[i];
      // dR_(P-1)/du_P: through r_P and R_P.
      const double s0r = x.u[P - 1].re[i] + x.u[P].re[i], s0i = x.u[P - 1].im[i] + x.u[P].im[i];
      const double r0r = x.r[P].re[i], r0i = x.r[P].im[i];
      const double R0r = x.R[P].re[i], R0i = x.R[P].im[i];
      const double d0r = 1.0 + r0r * R0r - r0i * R0i, d0i = r0r * R0i + r0i * R0r;
      cdiv(-2.0 * x.u[P - 1].re[i], -2.0 * x.u[P - 1].im[i], s0r * s0r - s0i * s0i, 2.0 * s0r * s0i,
           ar, ai);
      cmul(1.0 - (R0r * R0r - R0i * R0i), -2.0 * R0r * R0i, ar, ai, br, bi);
      cmul(1.0 - (r0r * r0r - r0i * r0i), -2.0 * r0r * r0i, dRPr, dRPi, tr, ti);
      br += tr;
      bi += ti;
      cdiv(br, bi, d0r * d0r - d0i * d0i, 2.0 * d0r * d0i, ar, ai);
      cmul(x.E[P - 1].re[i], x.E[P - 1].im[i], ar, ai, q.re[i], q.im[i]);
    }
  }
  if (P > 1) {
    for (int i = 0; i < kLanes; ++i) {
      double tr, ti;
      cmul(q.re[i], q.im[i], x.B[P - 1].re[i], x.B[P - 1].im[i], tr, ti);
      cmul(tr, ti, x.A1.re[i], x.A1.im[i], q.re[i], q.im[i]);
    }
  }
  // du_P/dsigma_P, with IP by F_P to the DC conductivity.
  for (int i = 0; i < kLanes; ++i) {
    double tr, ti;
    cdiv(w.chre[P][f0 + i], w.chim[P][f0 + i], x.u[P].re[i], x.u[P].im[i], tr, ti);
    cmul(q.re[i], q.im[i], tr, ti, q.re[i], q.im[i]);
  }
}

// Deepest level of B that quantity p needs.
int product_level(int n, int p) {
  if (p <= 0) return 1;
  return is_conductivity_parameter(p, n) ? p - 1 : thickness_layer(p, n);
}

// Stores quantity value v (complex) of slot at frequency m, by the factors.
inline void store(double* values, int nfreq, int slot, int m, double scale, double re, double im) {
  const long at = (static_cast<long>(slot) * nfreq + m) * 2;
  values[at] = re * scale;
  values[at + 1] = im * scale;
}

}  // namespace

void prepare_spectrum(int nfreq, const double* omega, bool ip, int nsel, const int* sel) {
  const CallState& st = call_state();
  SpectrumState& w = spectrum();
  w.nfreq = std::clamp(nfreq, 0, kMaxFrequencies);
  w.nblocks = (w.nfreq + kLanes - 1) / kLanes;
  w.ip = ip;
  w.nsel = std::clamp(nsel, 0, kMaxDerivColumns + 1);
  w.kmax = 1;
  for (int a = 0; a < w.nsel; ++a) {
    w.sel[a] = sel[a];
    w.kmax = std::max(w.kmax, product_level(st.NLAY, sel[a]));
  }
  const int padded = w.nblocks * kLanes;
  for (int m = 0; m < padded; ++m) w.omega[m] = omega[std::min(m, w.nfreq - 1)];
  for (int m = 0; m < padded; ++m) {
    w.k2re[0][m] = w.k2im[0][m] = 0.0;
  }
  std::complex<double> above(0.0, 0.0);  // sigma of the level above
  for (int m = 0; m < padded; ++m) {
    const std::complex<double> s(0.0, w.omega[m]);
    above = 0.0;
    for (int j = 1; j <= st.NLAY; ++j) {
      const int l = j - 1;
      std::complex<double> sigma = st.conductivity[l], F = 1.0;
      if (ip) {
        const std::complex<double> cc =
            1.0 - 1.0 / (1.0 + cole_cole_power(s * st.time_constant[l], st.exponent[l]));
        sigma = 1.0 / (st.resistivity[l] * (1.0 - st.chargeability[l] * cc));
        F = 1.0 / (1.0 - st.chargeability[l] * cc);
      }
      const std::complex<double> k2 = kMu0 * sigma * s;
      const std::complex<double> num = (above - sigma) * kMu0 * s;
      const std::complex<double> ch = s * kMu0 * 0.5 * F;
      w.k2re[j][m] = k2.real();
      w.k2im[j][m] = k2.imag();
      w.numre[j][m] = num.real();
      w.numim[j][m] = num.imag();
      w.chre[j][m] = ch.real();
      w.chim[j][m] = ch.imag();
      above = sigma;
    }
  }
}

void SPECCOLUMNS(const double& LAMBDA, double* VALUES) {
  const CallState& st = call_state();
  const SpectrumState& w = spectrum();
  BlockRecursion& x = block_recursion();
  const double factor = height_factor(st, LAMBDA) * source_factor(st, LAMBDA) * kSourceScale;
  for (int b = 0; b < w.nblocks; ++b) {
    recursion_block(st, w, x, b, LAMBDA);
    const int f0 = b * kLanes, nlanes = std::min(kLanes, w.nfreq - f0);
    for (int a = 0; a < w.nsel; ++a) {
      Lanes q;
      const int p = w.sel[a];
      block_quantity(st, w, x, b, p == kHeightQuantity ? 0 : p, q);
      const double scale = p == kHeightQuantity ? -2.0 * LAMBDA * factor : factor;
      for (int i = 0; i < nlanes; ++i)
        store(VALUES, w.nfreq, a, f0 + i, scale / w.omega[f0 + i], q.re[i], q.im[i]);
    }
  }
}

void SPECPLAIN(const double& LAMBDA, double* VALUES) {
  CallState& st = call_state();
  const SpectrumState& w = spectrum();
  const double factor = height_factor(st, LAMBDA) * source_factor(st, LAMBDA) * kSourceScale;
  const int keep = st.IDERPAR;
  for (int a = 0; a < w.nsel; ++a) {
    const int p = w.sel[a];
    const bool derivative = p > 0;
    if (derivative) st.IDERPAR = p;
    const double scale = p == kHeightQuantity ? -2.0 * LAMBDA * factor : factor;
    for (int m = 0; m < w.nfreq; ++m) {
      const std::complex<double> q = reflection_complex(LAMBDA, {0.0, w.omega[m]}, derivative, w.ip);
      store(VALUES, w.nfreq, a, m, scale / w.omega[m], q.real(), q.imag());
    }
  }
  st.IDERPAR = keep;
}

}  // namespace murvik

#include "spectra.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>

#include "call_state.h"
#include "layered_earth.h"

namespace murvik {

namespace {

constexpr int kLanes = 8;  // frequencies side by side
constexpr double kSourceScale = kMu0 * 0.25 / kPiKernel;
constexpr double kCutoff = 90.0;  // e^-90 = 8e-40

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
  int kmax = 1;  // deepest level of the chain AB the selection needs
  int gmax = 0;  // deepest level of G the selection needs (0: none)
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

// The recursion of one lambda for one block of frequencies. A_k as in
// KERNCOLUMNS and the chain AB[k] = A_1 A_2 ... A_k = dR0/dR_k; G_j the
// factor that dR_(j-1)/du_j and dR_(j-1)/du_(j-1) share through r_j and
// R_j (block_quantity).
struct BlockRecursion {
  int ne = 0;  // levels 0 .. ne computed, R[ne] = 0 (ne = NLAY: all)
  Lanes u[kMaxLayers + 1];
  Lanes r[kMaxLayers + 1];
  Lanes E[kMaxLayers + 1];
  Lanes R[kMaxLayers + 1];
  Lanes A[kMaxLayers + 1];
  Lanes AB[kMaxLayers + 1];
  Lanes G[kMaxLayers + 1];    // E_(j-1) (1 - R_j^2) is2_j id_j^2
  Lanes is2[kMaxLayers + 1];  // 1 / (u_(j-1) + u_j)^2
  Lanes id[kMaxLayers + 1];   // 1 / (1 + r_j R_j)
};

BlockRecursion& block_recursion() {
  static BlockRecursion b;
  return b;
}

// Principal square root of x + i y (y >= 0 here), without the library's
// special cases: sqrt((|z| + |x|) / 2) and y / (2 of that).
[[gnu::always_inline]] inline void csqrt(double x, double y, double& re, double& im) {
  const double m = std::sqrt(x * x + y * y);
  const double a = std::sqrt(0.5 * (m + std::fabs(x)));
  const double b = 0.5 * y / a;
  re = x >= 0.0 ? a : std::fabs(b);
  im = x >= 0.0 ? b : std::copysign(a, y);
}

// 1 / (c + i d) and (a + i b) / (c + i d) without the library's scaling
// (|c + i d| stays within 1e+-100 here).
[[gnu::always_inline]] inline void cmul(double a, double b, double c, double d, double& re,
                                        double& im) {
  re = a * c - b * d;
  im = a * d + b * c;
}

[[gnu::always_inline]] inline void cinv(double c, double d, double& re, double& im) {
  const double q = 1.0 / (c * c + d * d);
  re = c * q;
  im = -d * q;
}

[[gnu::always_inline]] inline void cdiv(double a, double b, double c, double d, double& re,
                                        double& im) {
  const double q = 1.0 / (c * c + d * d);
  re = (a * c + b * d) * q;
  im = (b * c - a * d) * q;
}

// Elementary functions the loops over lanes can vectorise: plain IEEE
// arithmetic, no table, no branch, so that every build (baseline or AVX2,
// no fused multiply-add) gives the same values; within two units in the
// last place of the library's.
constexpr double kRoundMagic = 6755399441055744.0;  // 1.5 2^52: adding it rounds to an integer

// 2^k for the integer-valued k + kRoundMagic that `shifted` holds.
[[gnu::always_inline]] inline double two_to(double shifted) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(shifted);
  return std::bit_cast<double>((bits + 1023u) << 52);
}

// e^x for -745 < x <= 709: x = k ln 2 + r, |r| <= ln 2 / 2 (the two-part
// ln 2 of fdlibm), e^r by its Taylor polynomial to r^12.
[[gnu::always_inline]] inline double exp_lane(double x) {
  constexpr double kLog2e = 1.4426950408889634, kLn2Hi = 6.93147180369123816490e-01,
                   kLn2Lo = 1.90821492927058770002e-10;
  const double shifted = x * kLog2e + kRoundMagic;
  const double k = shifted - kRoundMagic;
  const double r = (x - k * kLn2Hi) - k * kLn2Lo;
  double p = 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  return p * two_to(shifted);
}

// sin y and cos y for |y| < 2^19 pi: y = q pi/2 + r by the three-part pi/2
// of fdlibm, then fdlibm's kernel polynomials on |r| <= pi/4 and the
// quadrant q mod 4.
[[gnu::always_inline]] inline void sincos_lane(double y, double& sn, double& cs) {
  constexpr double k2OverPi = 6.36619772367581382433e-01;
  constexpr double kPio2a = 1.57079632673412561417e+00, kPio2b = 6.07710050630396597660e-11,
                   kPio2c = 2.02226624871116645580e-21;
  const double shifted = y * k2OverPi + kRoundMagic;
  const double q = shifted - kRoundMagic;
  const double r = ((y - q * kPio2a) - q * kPio2b) - q * kPio2c;
  const double z = r * r;
  const double ps =
      -1.66666666666666324348e-01 +
      z * (8.33333333332248946124e-03 +
           z * (-1.98412698298579493134e-04 +
                z * (2.75573137070700676789e-06 +
                     z * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10))));
  const double s = r + (z * r) * ps;
  const double pc =
      z * (4.16666666666666019037e-02 +
           z * (-1.38888888888741095749e-03 +
                z * (2.48015872894767294178e-05 +
                     z * (-2.75573143513906633035e-07 +
                          z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11)))));
  const double hz = 0.5 * z, w = 1.0 - hz;
  const double c = w + (((1.0 - w) - hz) + z * pc);
  // Quadrant by bit operations, which vectorise where selects may not.
  const std::uint64_t n = std::bit_cast<std::uint64_t>(shifted);
  const std::uint64_t swap = 0u - (n & 1u);
  const std::uint64_t sb = std::bit_cast<std::uint64_t>(s), cb = std::bit_cast<std::uint64_t>(c);
  const std::uint64_t s1 = (sb & ~swap) | (cb & swap), c1 = (cb & ~swap) | (sb & swap);
  sn = std::bit_cast<double>(s1 ^ ((n & 2u) << 62));
  cs = std::bit_cast<double>(c1 ^ (((n + 1u) & 2u) << 62));
}

// exp_with_floor of layered_earth.h for x + i y with x already raised to -300
// and y set to 0 there (exp(-300) from Re z <= -300 on, where the angle is
// no longer reduced accurately, nor needed).
[[gnu::always_inline]] inline void cexp(double x, double y, double& re, double& im) {
  const double e = exp_lane(x);
  double sn = 0.0, cs = 1.0;
  sincos_lane(y, sn, cs);
  re = e * cs;
  im = e * sn;
}

[[gnu::always_inline]] inline void recursion_block(const CallState& st, const SpectrumState& w,
                                                   BlockRecursion& x, int b, double lambda) {
  const int n = st.NLAY;
  const int f0 = b * kLanes;
  const double l2 = lambda * lambda;
  for (int i = 0; i < kLanes; ++i) {
    x.u[0].re[i] = lambda;
    x.u[0].im[i] = 0.0;
  }
  // Levels down to the first whose cover attenuates every lane below
  // e^-kCutoff (the product of |E| above it): deeper levels change R0 by
  // less than that, relative, and the recursion stops there with R = 0.
  // At high frequencies and large lambda that spares most layers.
  double cover[kLanes] = {};
  int ne = n;
  for (int j = 1; j <= n; ++j) {
    for (int i = 0; i < kLanes; ++i)
      csqrt(l2 + w.k2re[j][f0 + i], w.k2im[j][f0 + i], x.u[j].re[i], x.u[j].im[i]);
    if (j == n || j == ne) break;
    double least = 1e300;
    for (int i = 0; i < kLanes; ++i) {
      cover[i] += 2.0 * st.thickness[j - 1] * x.u[j].re[i];
      least = std::min(least, cover[i]);
    }
    if (least > kCutoff) ne = j + 1;
  }
  x.ne = ne;
  for (int j = 1; j <= ne; ++j) {
    for (int i = 0; i < kLanes; ++i) {
      const double sr = x.u[j - 1].re[i] + x.u[j].re[i], si = x.u[j - 1].im[i] + x.u[j].im[i];
      cinv(sr * sr - si * si, 2.0 * sr * si, x.is2[j].re[i], x.is2[j].im[i]);
      cmul(w.numre[j][f0 + i], w.numim[j][f0 + i], x.is2[j].re[i], x.is2[j].im[i], x.r[j].re[i],
           x.r[j].im[i]);
    }
  }
  for (int i = 0; i < kLanes; ++i) {
    x.E[0].re[i] = 1.0;
    x.E[0].im[i] = 0.0;
  }
  for (int j = 1; j < ne; ++j) {
    const double m2d = -2.0 * st.thickness[j - 1];
    double zr[kLanes], zi[kLanes];
    // The floor first, in a loop of its own: selects next to the
    // polynomials keep the compiler from vectorising them.
    for (int i = 0; i < kLanes; ++i) {
      const double a = m2d * x.u[j].re[i], b = m2d * x.u[j].im[i];
      zr[i] = a > kExpFloorArgument ? a : kExpFloorArgument;
      zi[i] = a > kExpFloorArgument ? b : 0.0;
    }
    for (int i = 0; i < kLanes; ++i) cexp(zr[i], zi[i], x.E[j].re[i], x.E[j].im[i]);
  }
  for (int i = 0; i < kLanes; ++i) {
    x.R[ne].re[i] = 0.0;
    x.R[ne].im[i] = 0.0;
  }
  // R_(j-1) = E_(j-1) (r_j + R_j) / (1 + r_j R_j), j = ne .. 1 (E_0 = 1).
  for (int j = ne; j >= 1; --j) {
    for (int i = 0; i < kLanes; ++i) {
      const double rr = x.r[j].re[i], ri = x.r[j].im[i], Rr = x.R[j].re[i], Ri = x.R[j].im[i];
      const double dr = 1.0 + rr * Rr - ri * Ri, di = rr * Ri + ri * Rr;
      cinv(dr, di, x.id[j].re[i], x.id[j].im[i]);
      double qr, qi;
      cmul(rr + Rr, ri + Ri, x.id[j].re[i], x.id[j].im[i], qr, qi);
      const double er = x.E[j - 1].re[i], ei = x.E[j - 1].im[i];
      x.R[j - 1].re[i] = er * qr - ei * qi;
      x.R[j - 1].im[i] = er * qi + ei * qr;
    }
  }
  // A_k = E_(k-1) (1 - r_k^2) / (1 + r_k R_k)^2, the chain AB and G, each
  // to the depth the selection needs.
  const int amax = std::min(std::max(w.kmax, w.gmax), ne);
  for (int k = 1; k <= amax; ++k) {
    for (int i = 0; i < kLanes; ++i) {
      const double rr = x.r[k].re[i], ri = x.r[k].im[i];
      const double jr = x.id[k].re[i], ji = x.id[k].im[i];
      const double nr = 1.0 - (rr * rr - ri * ri), ni = -2.0 * rr * ri;
      double qr, qi;
      cmul(nr, ni, jr * jr - ji * ji, 2.0 * jr * ji, qr, qi);
      cmul(x.E[k - 1].re[i], x.E[k - 1].im[i], qr, qi, x.A[k].re[i], x.A[k].im[i]);
    }
  }
  x.AB[1] = x.A[1];
  for (int k = 2; k <= std::min(w.kmax, ne); ++k) {
    for (int i = 0; i < kLanes; ++i)
      cmul(x.AB[k - 1].re[i], x.AB[k - 1].im[i], x.A[k].re[i], x.A[k].im[i], x.AB[k].re[i],
           x.AB[k].im[i]);
  }
  for (int j = 1; j <= std::min(w.gmax, ne); ++j) {
    for (int i = 0; i < kLanes; ++i) {
      const double Rr = x.R[j].re[i], Ri = x.R[j].im[i];
      const double jr = x.id[j].re[i], ji = x.id[j].im[i];
      double ar, ai, br, bi;
      cmul(1.0 - (Rr * Rr - Ri * Ri), -2.0 * Rr * Ri, x.is2[j].re[i], x.is2[j].im[i], ar, ai);
      cmul(ar, ai, jr * jr - ji * ji, 2.0 * jr * ji, br, bi);
      cmul(x.E[j - 1].re[i], x.E[j - 1].im[i], br, bi, x.G[j].re[i], x.G[j].im[i]);
    }
  }
}

// Q of quantity p (>= 0) for the block: the formulas of
// reflection_derivative, the chain of upward factors as A_1 B.
[[gnu::always_inline]] inline void block_quantity(const CallState& st, const SpectrumState& w,
                                                  const BlockRecursion& x, int b, int p, Lanes& q) {
  const int n = st.NLAY;
  const int f0 = b * kLanes;
  if (p == 0) {
    q = x.R[0];
    return;
  }
  // Below the computed levels the quantity is below e^-kCutoff of R0's
  // scale: zero.
  const bool beyond = is_thickness_parameter(p, n) ? thickness_layer(p, n) >= x.ne
                                                   : (p == n ? x.ne < n : p + 1 > x.ne);
  if (beyond) {
    for (int i = 0; i < kLanes; ++i) q.re[i] = q.im[i] = 0.0;
    return;
  }
  if (is_thickness_parameter(p, n)) {
    const int j = thickness_layer(p, n);
    for (int i = 0; i < kLanes; ++i) {
      double tr, ti, vr, vi;
      cmul(x.u[j].re[i], x.u[j].im[i], x.R[j].re[i], x.R[j].im[i], tr, ti);
      cmul(tr, ti, x.AB[j].re[i], x.AB[j].im[i], vr, vi);
      q.re[i] = -2.0 * vr;
      q.im[i] = -2.0 * vi;
    }
    return;
  }
  // dR_(P-1)/du_P = -2 u_(P-1) G_P + A_P dR_P/du_P, where
  // dR_P/du_P = 2 u_(P+1) G_(P+1) - 2 h_P R_P (R_n = 0: the first term only).
  const int P = p;
  for (int i = 0; i < kLanes; ++i)
    cmul(-2.0 * x.u[P - 1].re[i], -2.0 * x.u[P - 1].im[i], x.G[P].re[i], x.G[P].im[i], q.re[i],
         q.im[i]);
  if (P < n) {
    const double thk = st.thickness[P - 1];
    for (int i = 0; i < kLanes; ++i) {
      double ar, ai, tr, ti;
      cmul(2.0 * x.u[P + 1].re[i], 2.0 * x.u[P + 1].im[i], x.G[P + 1].re[i], x.G[P + 1].im[i], ar,
           ai);
      const double dRPr = ar - 2.0 * thk * x.R[P].re[i], dRPi = ai - 2.0 * thk * x.R[P].im[i];
      cmul(x.A[P].re[i], x.A[P].im[i], dRPr, dRPi, tr, ti);
      q.re[i] += tr;
      q.im[i] += ti;
    }
  }
  if (P > 1) {
    for (int i = 0; i < kLanes; ++i) {
      double tr, ti;
      cmul(q.re[i], q.im[i], x.AB[P - 1].re[i], x.AB[P - 1].im[i], tr, ti);
      q.re[i] = tr;
      q.im[i] = ti;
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
  w.gmax = 0;
  for (int a = 0; a < w.nsel; ++a) {
    w.sel[a] = sel[a];
    w.kmax = std::max(w.kmax, product_level(st.NLAY, sel[a]));
    if (is_conductivity_parameter(sel[a], st.NLAY))
      w.gmax = std::max(w.gmax, std::min(sel[a] + 1, st.NLAY));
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

// Compiled for the baseline and for AVX2, chosen when the library loads:
// the same operations on wider registers, so the same values.
[[gnu::target_clones("avx2", "default")]] void SPECCOLUMNS(const double& LAMBDA, double* VALUES) {
  const CallState& st = call_state();
  const SpectrumState& w = spectrum();
  BlockRecursion& x = block_recursion();
  const double factor = height_factor(st, LAMBDA) * source_factor(st, LAMBDA) * kSourceScale;
  for (int b = 0; b < w.nblocks; ++b) {
    recursion_block(st, w, x, b, LAMBDA);
    const int f0 = b * kLanes, nlanes = std::min(kLanes, w.nfreq - f0);
    // The scales by 1 / omega, once per block.
    double plain[kLanes], height[kLanes];
    const double hfactor = -2.0 * LAMBDA * factor;
    for (int i = 0; i < kLanes; ++i) {
      plain[i] = factor / w.omega[f0 + i];
      height[i] = hfactor / w.omega[f0 + i];
    }
    for (int a = 0; a < w.nsel; ++a) {
      Lanes q;
      const int p = w.sel[a];
      block_quantity(st, w, x, b, p == kHeightQuantity ? 0 : p, q);
      const double* scale = p == kHeightQuantity ? height : plain;
      for (int i = 0; i < nlanes; ++i)
        store(VALUES, w.nfreq, a, f0 + i, scale[i], q.re[i], q.im[i]);
    }
  }
}

void SPECPLAIN(const double& LAMBDA, double* VALUES) {
  const CallState& st = call_state();
  const SpectrumState& w = spectrum();
  const double factor = height_factor(st, LAMBDA) * source_factor(st, LAMBDA) * kSourceScale;
  static std::complex<double> q[kMaxDerivColumns + 1];
  for (int m = 0; m < w.nfreq; ++m) {
    reflection_complex_columns(LAMBDA, {0.0, w.omega[m]}, w.ip, w.nsel, w.sel, q);
    for (int a = 0; a < w.nsel; ++a) {
      const double scale = w.sel[a] == kHeightQuantity ? -2.0 * LAMBDA * factor : factor;
      store(VALUES, w.nfreq, a, m, scale / w.omega[m], q[a].real(), q[a].imag());
    }
  }
}

}  // namespace murvik

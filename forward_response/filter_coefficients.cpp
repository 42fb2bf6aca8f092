#include "filter_coefficients.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "hermite.h"

namespace murvik {

namespace {

using cplx = std::complex<double>;

constexpr double kPi = std::numbers::pi;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLnSqrt2Pi = 0.9189385332046727;
constexpr double kSeriesTol = 1e-16;  // FHTFILT's; FHTSETUP may set another
// Relative size of the last term of the window series FHTSER1, FHTSER2.
constexpr double kWindowSeriesTol = 1e-9;

// B_2k / (2k (2k-1)), k = 1..11: the Stirling series of ln Gamma.
constexpr double kStirling[11] = {
    0.08333333333333333,   -0.002777777777777778, 0.0007936507936507937, -0.0005952380952380952,
    0.0008417508417508418, -0.001917526917526918, 0.00641025641025641,   -0.02955065359477124,
    0.1796443723688306,    -1.392432216905901,    13.40286404416839};

constexpr int kNT = 30;        // Bessel-series coefficients T(0..29)
constexpr int kNC = 30;        // window poles below the axis C(1..30)
constexpr int kNE = 80;        // window poles above the axis E(1..80)
constexpr int kMaxNFG = 1024;  // frequency tables F, G (19 entries for 10 per decade)

struct Generator {
  FilterConstants k;
  double A = 1.0, nu = 0.0, beta = 0.0;
  double q = 0.0;
  double two_beta = 1.0;      // 2^beta
  double two_minus_nu = 1.0;  // 2^-nu
  double gamma_nu1 = 1.0;     // Gamma(nu + 1)
  double tol = kSeriesTol;    // stop rule of the series
  double T[kNT] = {};
  cplx C[kNC];
  cplx E[kNE];
  double F[kMaxNFG] = {};
  cplx G[kMaxNFG];
};

Generator& gen() {
  static Generator g;
  return g;
}

// L(omega) of the generator's order and power.
cplx lnft(cplx omega) {
  const Generator& g = gen();
  cplx l;
  FHTLNFT(l, omega, g.nu, g.beta);
  return l;
}

// Stop rule of every series: after a term, beyond the first, that is at
// most the series tolerance (FHTFILT's 1e-16) of the running sum including it.
template <typename V>
bool converged(const V& term, const V& sum) {
  return std::abs(term) <= gen().tol * std::abs(sum);
}

}  // namespace

const FilterConstants& filter_constants() { return gen().k; }

double RLGAMMAS(const double& S) {
  double lng = (S - 0.5) * std::log(S) + kLnSqrt2Pi - S;
  const double s2 = S * S;
  double p = 1.0 / S;
  for (int k = 0; k < 8; ++k) {
    lng += kStirling[k] * p;
    p /= s2;
  }
  return lng;
}

double RGAMMA(const double& S) {
  double y = (S < 0.5) ? 1.0 - S : S;
  double pr = 1.0;
  if (y < 8.0) {
    const int n = static_cast<int>(8.0 - y) + 1;
    for (int i = 1; i <= n; ++i) pr *= y + i - 1;
    y += n;
  }
  const double g = std::exp(RLGAMMAS(y)) / pr;
  if (S < 0.5) return kPi / (g * std::sin(kPi * S));
  return g;
}

void CLGAMMAS(cplx& RESULT, const cplx& Z) {
  cplx lng = (Z - 0.5) * std::log(Z) - Z + kLnSqrt2Pi;
  const cplx z2 = Z * Z;
  cplx p = 1.0 / Z;
  for (int k = 0; k < 9; ++k) {
    lng += kStirling[k] * p;
    p /= z2;
  }
  RESULT = lng;
}

int CIMREDUCE(cplx& RESULT, const cplx& Z) {
  constexpr double kTwoPiWritten = 6.28318530717959;
  constexpr double kPiWritten = 3.14159265358979;
  double im = Z.imag();
  const double turns = std::trunc(im / kTwoPiWritten);
  // Beyond an int's count of turns the reduction is not exact (NaN for an
  // infinite part as well).
  if (!(std::fabs(turns) <= 2147483647.0)) {
    RESULT = {Z.real(), std::nan("")};
    return 0;
  }
  im -= kTwoPiWritten * turns;
  while (im > kPiWritten) im -= kTwoPiWritten;
  while (im <= -kPiWritten) im += kTwoPiWritten;
  RESULT = {Z.real(), im};
  return static_cast<int>(turns);
}

void FHTLNFT(cplx& RESULT, const cplx& OMEGA, const double& NU, const double& BETA) {
  const cplx ipw = cplx(0.0, kPi) * OMEGA;
  cplx a, b;
  CLGAMMA(a, cplx((NU + 1.0 + BETA) / 2.0, 0.0) - ipw);
  CLGAMMA(b, cplx((NU + 1.0 - BETA) / 2.0, 0.0) + ipw);
  CIMREDUCE(RESULT, a - b);
}

double FHTWIN(const double& OMEGA) {
  const Generator& g = gen();
  const double A = g.A, D = g.k.D;
  const double one_minus_q2 = 1.0 - EXPCLAMP(-2.0 * kPi / g.k.c);
  return g.k.Delta * one_minus_q2 /
         ((1.0 + EXPCLAMP(2.0 * kPi * kPi * A * (OMEGA - D))) *
          (1.0 + EXPCLAMP(-2.0 * kPi * kPi * A * (OMEGA + D))));
}

double FHTWINIM(const double& Y) {
  const Generator& g = gen();
  const double q2 = g.q * g.q;
  const double theta = 2.0 * kPi * kPi * g.A * Y;
  return g.k.Delta * (1.0 - q2) / (1.0 + 2.0 * g.q * std::cos(theta) + q2);
}

double FHTSER1(const double& X) {
  if (std::fabs(X) < kWindowSeriesTol) return X * X / 3.0;
  // Diverges beyond |X| = 1, where the terms grow.
  if (!(std::fabs(X) <= 1.0)) return std::nan("");
  double sum = 0.0;
  double xn = -X;
  for (int n = 2;; ++n) {
    xn *= -X;
    const double term = xn / (static_cast<double>(n) * n - 1.0);
    sum += term;
    if (!(std::fabs(term) > kWindowSeriesTol * std::fabs(sum))) return sum;
  }
}

double FHTSER2(const double& X, const double& BB) {
  const double e = EXPCLAMP(-X / BB);
  const double b2 = BB * BB;
  if (e < kWindowSeriesTol) return e / (1.0 - b2);
  // Diverges beyond e = 1, where the terms grow.
  if (!(e <= 1.0)) return std::nan("");
  double sum = 0.0;
  double en = 1.0;
  for (int n = 1;; ++n) {
    en *= e;
    const double term = ((n % 2 == 1) ? en : -en) / (static_cast<double>(n) * n - b2);
    sum += term;
    if (!(std::fabs(term) > kWindowSeriesTol * std::fabs(sum))) return sum;
  }
}

double FHTWINPAR(double& C, const double& DD, const double& AA, const int& MODE) {
  if (MODE == 1) {
    C = 1.0 / (2.0 * kPi * DD * AA);
    const double d = std::exp(-kPi / C);
    return (d * (kPi / (2.0 * C) + 0.25) + FHTSER1(d)) / (kPi * kPi * AA);
  }
  const double g = 2.0 * kPi * DD * AA * C;
  const double t = kPi * g / C;
  const double S = FHTSER2(t, g);
  return (kPi * std::exp(-t) * g / std::sin(kPi * g) - 2.0 * g * g * S) * DD / t;
}

void CLGAMMA(cplx& RESULT, const cplx& Z) {
  const double x = Z.real();
  const double y = Z.imag();
  int n = 0;
  if (std::fabs(y) < 7.9) {
    n = (x >= 7.9) ? 0 : static_cast<int>(7.9 - x) + 1;
  } else {
    n = (std::fabs(x) < 1.0) ? 2 : 0;
  }
  cplx lsum(0.0, 0.0);
  for (int i = 1; i <= n; ++i) lsum += std::log(Z + static_cast<double>(i - 1));
  const cplx w = Z + static_cast<double>(n);
  cplx lng;
  CLGAMMAS(lng, w);
  CIMREDUCE(RESULT, lng - lsum);
}

void FHTTABINIT() {
  Generator& g = gen();
  const double A = g.A, nu = g.nu, beta = g.beta;
  const double D = g.k.D, h = g.k.h;

  // Bessel-series coefficients, each weighted by the window at its pole.
  double bracket = (nu + 1.0 + beta) / (2.0 * kPi);
  double sgn = 1.0;
  for (int k = 0; k < kNT; ++k) {
    g.T[k] = FHTWINIM(bracket) * sgn;
    bracket += 1.0 / kPi;
    sgn = -sgn / ((k + 1) * (nu + k + 1));
  }
  // Window poles below (C) and above (E) the real frequency axis.
  for (int m = 1; m <= kNC; ++m) g.C[m - 1] = lnft(cplx(D, -(m - 0.5) / (kPi * A)));
  for (int m = 1; m <= kNE; ++m) g.E[m - 1] = lnft(cplx(D, (m - 0.5) / (kPi * A)));
  // Frequency-domain window and transform on the trapezoid grid.
  for (int k = 0; k < g.k.nfg; ++k) {
    const double kh = k * h;
    g.F[k] = FHTWIN(kh);
    g.G[k] = (k >= 1) ? lnft(cplx(kh, 0.0)) : cplx(lnft(cplx(0.0, 0.0)).real(), 0.0);
  }
  if (nu + 1.0 - beta < 1e-12) g.G[0] = cplx(-1e35, 0.0);
}

double FHTFILTSMALL(const double& X) {
  const Generator& g = gen();
  const double xp = X - kLn2;
  // Series of J_nu, each term weighted by the window.
  const double z = EXPCLAMP(2.0 * xp);
  double sum = g.T[0];
  double zk = 1.0;
  for (int k = 1; k < kNT; ++k) {
    zk *= z;
    const double term = g.T[k] * zk;
    sum += term;
    if (converged(term, sum)) break;
  }
  const double bessel = g.two_minus_nu * EXPCLAMP((g.nu + 1.0 + g.beta) * X) / g.gamma_nu1 * sum;
  // Poles of the window below the real axis.
  const cplx P = CEXPCLAMP(cplx(0.0, 2.0 * kPi * g.k.D * xp));
  cplx s2(0.0, 0.0);
  for (int m = 1; m <= kNC; ++m) {
    const cplx term = CEXPCLAMP(cplx(2.0 * (m - 1) * xp / g.A, 0.0) + g.C[m - 1]);
    s2 += term;
    if (m > 1 && converged(term, s2)) break;
  }
  return bessel - 2.0 * g.k.c * g.two_beta * EXPCLAMP(xp / g.A) * std::imag(P * s2);
}

double FHTFILTBIG(const double& X) {
  const Generator& g = gen();
  const double xp = X - kLn2;
  const cplx P = CEXPCLAMP(cplx(0.0, 2.0 * kPi * g.k.D * xp));
  cplx s(0.0, 0.0);
  for (int m = 1; m <= kNE; ++m) {
    const cplx term = CEXPCLAMP(cplx(-2.0 * (m - 1) * xp / g.A, 0.0) + g.E[m - 1]);
    s += term;
    if (m > 1 && converged(term, s)) break;
  }
  return 2.0 * g.k.c * g.two_beta * EXPCLAMP(-xp / g.A) * std::imag(P * s);
}

double FHTFILTINT(const double& X) {
  const Generator& g = gen();
  const double A = g.A, D = g.k.D, h = g.k.h;
  const double xp = X - kLn2;
  const double nb1 = g.nu + 1.0 + g.beta;

  // Trapezoid rule of the band-limited Fourier integral.
  cplx tsum(0.0, 0.0);
  const double dphase = 2.0 * kPi * h * xp;
  double phase = 0.0;
  const int kmin = static_cast<int>(D / h) + 2;
  for (int k = 1; k < g.k.nfg; ++k) {
    phase += dphase;
    const cplx term = g.F[k] * CEXPCLAMP(g.G[k] + cplx(0.0, phase));
    tsum += term;
    if (k >= kmin && converged(term, tsum)) break;
  }
  const double I = g.two_beta * h * (g.F[0] * std::real(CEXPCLAMP(g.G[0])) + 2.0 * std::real(tsum));

  // Aliasing correction for the poles of the Bessel function.
  const double a = EXPCLAMP(-nb1 / h);
  const double b = EXPCLAMP(-2.0 / h);
  double bsum = 0.0;
  double bk = 1.0;
  for (int k = 0; k < kNT; ++k) {
    const double term = g.T[k] * EXPCLAMP(2.0 * k * (xp - 1.0 / h)) / (1.0 - a * bk);
    bsum += term;
    bk *= b;
    if (k > 0 && converged(term, bsum)) break;
  }
  const double Bc = g.two_minus_nu * a * EXPCLAMP(nb1 * X) / g.gamma_nu1 * bsum;

  // Aliasing corrections for the poles of the window.
  const cplx u = CEXPCLAMP(cplx(-1.0 / (A * h), -2.0 * kPi * D / h));
  const cplx v = CEXPCLAMP(cplx(-1.0 / (A * h), 2.0 * kPi * D / h));
  const double rho = EXPCLAMP(-2.0 / (A * h));
  cplx SC(0.0, 0.0);
  double rm = 1.0;
  for (int m = 1; m <= kNC; ++m) {
    const cplx term =
        CEXPCLAMP(cplx(2.0 * (m - 1) * (xp - 1.0 / h) / A, 0.0) + g.C[m - 1]) / (1.0 - u * rm);
    SC += term;
    rm *= rho;
    if (m > 1 && converged(term, SC)) break;
  }
  cplx SE(0.0, 0.0);
  rm = 1.0;
  for (int m = 1; m <= kNE; ++m) {
    const cplx term =
        CEXPCLAMP(cplx(-2.0 * (m - 1) * (xp + 1.0 / h) / A, 0.0) + g.E[m - 1]) / (1.0 - v * rm);
    SE += term;
    rm *= rho;
    if (m > 1 && converged(term, SE)) break;
  }
  const cplx P = CEXPCLAMP(cplx(0.0, 2.0 * kPi * D * xp));
  const double pre = 2.0 * g.k.c * g.two_beta;
  return I - Bc + pre * EXPCLAMP(xp / A) * std::imag(u * P * SC) -
         pre * EXPCLAMP(-xp / A) * std::imag(v * P * SE);
}

double FHTFILTVAL(const double& X) {
  if (X <= 2.0) return FHTFILTSMALL(X);
  if (X >= gen().k.xbig) return FHTFILTBIG(X);
  return FHTFILTINT(X);
}

bool FHTSETUP(const double& NU, const double& BETA, const int& NDEC, const double& DBAND,
              const double& CWIN, const double& TOL, const int& FLAG, const double& AA) {
  FilterConstants k;
  k.D = (NDEC != 0) ? NDEC / 4.605170185988092 : DBAND;  // NDEC / ln 100
  k.Delta = 0.5 / k.D;
  k.c = (FLAG == 1) ? 1.0 / (2.0 * kPi * AA * k.D) : CWIN;
  k.xbig = 5.08 * std::pow(k.D, 0.0625);
  // The int() truncations are taken in double, so that no band overflows an
  // int.
  k.h = 1.0 / (k.Delta * (std::trunc(k.xbig / k.Delta) - std::trunc(2.0 / k.Delta) + 2.0));
  const double nfg = std::trunc((50.0 * k.c / kPi + 1.0) * k.D / k.h) + 1.0;
  // A band, window or order the formulas have no meaning for, or a band
  // whose frequency tables would not fit, leaves the generator as it was.
  const auto positive = [](double v) { return v > 0.0 && std::isfinite(v); };
  if (!positive(k.D) || !positive(k.c) || !positive(AA) || !positive(k.h) || !std::isfinite(NU) ||
      !std::isfinite(BETA) || !(nfg <= kMaxNFG)) {
    return false;
  }
  k.nfg = static_cast<int>(std::max(nfg, 1.0));
  Generator& g = gen();
  g.k = k;
  g.A = AA;
  g.nu = NU;
  g.beta = BETA;
  g.tol = TOL;
  g.q = EXPCLAMP(-kPi / k.c);
  g.two_beta = EXPCLAMP(BETA * kLn2);
  g.two_minus_nu = EXPCLAMP(-NU * kLn2);
  g.gamma_nu1 = RGAMMA(NU + 1.0);
  FHTTABINIT();
  return true;
}

void FHTFILT(const int& NDEC, const double& A, const double& NU, const double& BETA, const int& JLO,
             const int& JHI, double* W) {
  // The band from NDEC and the window constant from A: FHTSETUP reads
  // neither of these.
  const double unused_band = 0.0, unused_window = 0.0;
  const int from_density = 1;
  if (!FHTSETUP(NU, BETA, NDEC, unused_band, unused_window, kSeriesTol, from_density, A)) return;
  const double delta = gen().k.Delta;
  for (int j = JLO; j <= JHI; ++j) W[j - JLO] = FHTFILTVAL(j * delta);
}

}  // namespace murvik

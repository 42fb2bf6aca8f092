#include "hankel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "filter_coefficients.h"
#include "hermite.h"

namespace murvik {

namespace {

constexpr double kDelta = 0.2302585092994046;  // ln 10 / 10
constexpr int kDensity = 10;                   // filter points per decade
constexpr int kNWeights = kFilterHigh - kFilterLow + 1;

// Kernel-sample store: sample k taken at lambda_k = h e^(-k Delta). The
// extension limits (filter index -600..300 around reference indices
// -60..150) keep k within -360..750.
constexpr int kSampleLow = -360;
constexpr int kSampleHigh = 750;
constexpr int kMinRef = -60;
constexpr int kMaxRef = 150;

struct Transform {
  bool generated = false;
  int generated_density = 0;
  double J0[kNWeights] = {};
  double J1[kNWeights] = {};
  double work[kNWeights] = {};
  char tag[2] = {' ', ' '};
  double samples[kSampleHigh - kSampleLow + 1] = {};
  int KLO = 0, KHI = -1;
  int IKEEP = 0, IPOW = 0;
  double TOL = 1e-4;

  double W(int j) const { return work[j - kFilterLow]; }
  double& K(int k) { return samples[k - kSampleLow]; }
};

Transform& tr() {
  static Transform t;
  return t;
}

// lambda^p for the current IPOW; 0 for an IPOW outside -1..2.
double lambda_power(double lambda, int ipow) {
  switch (ipow) {
    case -1: return 1.0 / lambda;
    case 0: return 1.0;
    case 1: return lambda;
    case 2: return lambda * lambda;
    default: return 0.0;
  }
}

// Newest term small against the sum (a zero sum never passes).
bool small_term(double term, double sum, double tol) {
  return std::fabs(term) < tol * std::fabs(sum);
}

// Filter sum for reference index n over the stored samples KLO..KHI, with
// lambda_k = lam_klo e^(-(k-KLO) Delta). Only the indices n - k that exist
// in the weight table take part.
double stored_sum(Transform& t, int n, double lam_klo, double emd) {
  const int klo = std::max(t.KLO, n - kFilterHigh);
  const int khi = std::min(t.KHI, n - kFilterLow);
  double lam = lam_klo;
  for (int k = t.KLO; k < klo; ++k) lam *= emd;
  double s = 0.0;
  for (int k = klo; k <= khi; ++k) {
    s += t.K(k) * lambda_power(lam, t.IPOW) * t.W(n - k);
    lam *= emd;
  }
  return s;
}

// Grows the sum of reference index m towards small lambda: samples
// k = first .. last, lambda divided by e^Delta before each sample. lambda
// enters as the abscissa of sample first - 1; kept_high returns the last
// index sampled.
void extend_small(Transform& t, int m, int first, int last, double& sum, double& lambda,
                  double emd, int& kept_high, HankelKernel fkern, const double& par) {
  last = std::min({last, m - kFilterLow, kSampleHigh});
  for (int k = first; k <= last; ++k) {
    lambda *= emd;
    const double v = fkern(lambda, par);
    t.K(k) = v;
    const double term = v * lambda_power(lambda, t.IPOW) * t.W(m - k);
    sum += term;
    kept_high = k;
    if (small_term(term, sum, t.TOL)) break;
  }
}

}  // namespace

// The small-lambda extension, the routine's own name for the step.
void FHTEXTEND(const int& M, const int& KFIRST, const int& KLAST, const int& KSTEP,
               double& SUM, double& LAMBDA, const double& FACTOR, int& KEPT,
               HankelKernel FKERN, const double& PAR) {
  (void)KSTEP;  // always 1
  extend_small(tr(), M, KFIRST, KLAST, SUM, LAMBDA, FACTOR, KEPT, FKERN, PAR);
}

const double* hankel_filter_j0() { return tr().generated ? tr().J0 : nullptr; }
const double* hankel_filter_j1() { return tr().generated ? tr().J1 : nullptr; }

void FHTCONV(const char* FTYPE, int& NDEC, double& RLO, double& RHI, HankelKernel FKERN,
             const double& PAR, const int& IKEEP, const int& IPOW, const double& TOL, int& NR,
             double* ROUT, double* FOUT) {
  Transform& t = tr();
  t.IKEEP = IKEEP;
  t.IPOW = IPOW;
  t.TOL = TOL;
  const int ndec_entry = NDEC;
  NDEC = kDensity;

  // Admissible radii: 1e-6 m .. 1e15 m.
  const double rmin = EXPCLAMP(-13.815510557964277);
  const double rmax = EXPCLAMP(150.0 * kDelta);
  const bool single = RHI < 0.0;
  if (!(RLO >= rmin)) {
    std::printf("RLO = %15.7E IN \"FHTCONVOL\" OUT OF RANGE.\n", RLO);
    std::printf(" RLO HAS BEEN SET TO THE MINIMUM VALUE = %15.7E\n", rmin);
    RLO = rmin;
  }
  if (single && RLO > rmax) {
    // Beyond the sample store; a single radius is held to the range limit.
    std::printf("RLO = %15.7E IN \"FHTCONVOL\" OUT OF RANGE.\n", RLO);
    std::printf(" RLO HAS BEEN SET TO THE MAXIMUM VALUE = %15.7E\n", rmax);
    RLO = rmax;
  }
  if (!single && RHI > rmax) {
    std::printf("RHI =  %15.7E IN \"FHTCONVOL\" OUT OF RANGE.\n", RHI);
    std::printf(" RHI HAS BEEN SET TO THE MAXIMUM VALUE = %15.7E\n", rmax);
    RHI = rmax;
  }
  if (!single && RLO > RHI) RLO = RHI;

  bool reuse = false;
  if (IKEEP != 0 && IKEEP != 1) {
    std::printf("PARAMETER IKEEP IN SUBROUTINE FHTCONV OUT OF RANGE\n");
    reuse = true;
  } else {
    reuse = IKEEP == 1;
  }
  if (reuse && !t.generated) {
    std::printf("IKEEP = 1 AT FIRST CALL TO FHTCONV IS ILLEGAL\n PROGRAM STOPPED!\n");
    NR = 0;
    return;
  }
  const bool j0 = FTYPE != nullptr && FTYPE[0] == 'J' && FTYPE[1] == '0';
  const bool j1 = FTYPE != nullptr && FTYPE[0] == 'J' && FTYPE[1] == '1';
  if (!j0 && !j1) {
    std::printf(" CHARACTER STRING \"FTYPE\" ILLEGAL IN CALL TO FHTCONV\n PROGRAM STOPPED!\n");
    NR = 0;
    return;
  }

  if (!t.generated) {
    const int density = kDensity, jlo = kFilterLow, jhi = kFilterHigh;
    const double scale = 1.0, shift = 0.0, order0 = 0.0, order1 = 1.0;
    FHTFILT(density, scale, order0, shift, jlo, jhi, t.J0);
    FHTFILT(density, scale, order1, shift, jlo, jhi, t.J1);
    t.generated = true;
    t.generated_density = density;
    t.tag[0] = t.tag[1] = 'X';
  }
  if (t.tag[0] != FTYPE[0] || t.tag[1] != FTYPE[1]) {
    std::copy(j0 ? t.J0 : t.J1, (j0 ? t.J0 : t.J1) + kNWeights, t.work);
    t.tag[0] = FTYPE[0];
    t.tag[1] = FTYPE[1];
  }

  const double ed = std::exp(kDelta);
  const double emd = 1.0 / ed;

  // Reference index m0 and first radius r1. Sample k is taken at
  // lambda_k = e^(-(k - m0) Delta) / r1 (in range mode r1 = e^(m0 Delta)).
  int m0 = 0, nend = 0;
  double r1 = 0.0;
  if (single) {
    m0 = static_cast<int>(std::log(RLO) / kDelta + 100.0) - 100;
    m0 = std::clamp(m0, kMinRef, kMaxRef);
    r1 = RLO;
    NR = 1;
  } else {
    m0 = static_cast<int>(std::log(RLO) / kDelta + 100.0) - 101;
    m0 = std::clamp(m0, kMinRef, kMaxRef - 1);
    nend = static_cast<int>(std::log(RHI) / kDelta + 100.0) - 98;
    nend = std::clamp(nend, m0 + 1, kMaxRef);
    NR = nend - m0 + 1;
    r1 = std::exp(m0 * kDelta);
  }

  // First window: samples k = m0 .. m0 + 4 NDEC at falling lambda.
  double lam = ed / r1;
  if (!reuse) {
    const int last = std::clamp(m0 + 4 * ndec_entry, m0, std::min(kSampleHigh, m0 - kFilterLow));
    for (int k = m0; k <= last; ++k) {
      lam *= emd;
      t.K(k) = FKERN(lam, PAR);
    }
    t.KLO = m0;
    t.KHI = last;
  }
  // lambda of sample KLO.
  const double lam_klo = std::exp(-(t.KLO - m0) * kDelta) / r1;
  double S = stored_sum(t, m0, lam_klo, emd);

  if (S != 0.0) {
    // Towards small lambda, from the last stored sample.
    double lam_small = std::exp(-(t.KHI - m0) * kDelta) / r1;
    int khi = t.KHI;
    extend_small(t, m0, t.KHI + 1, m0 - kFilterLow, S, lam_small, emd, khi, FKERN, PAR);
    t.KHI = khi;
    // Towards large lambda, from the first stored sample.
    double lam_large = lam_klo;
    const int stop = std::max(m0 - kFilterHigh, kSampleLow);
    for (int k = t.KLO - 1; k >= stop; --k) {
      lam_large *= ed;
      const double v = FKERN(lam_large, PAR);
      t.K(k) = v;
      const double term = v * lambda_power(lam_large, t.IPOW) * t.W(m0 - k);
      S += term;
      t.KLO = k;
      if (small_term(term, S, t.TOL)) break;
    }
  }
  ROUT[0] = r1;
  FOUT[0] = S / r1;
  if (single) return;

  // Last output, radius e^(nend Delta), h = 1: lambda_k = e^(-k Delta).
  const double rend = std::exp(nend * kDelta);
  double Send = stored_sum(t, nend, std::exp(-t.KLO * kDelta), emd);
  if (Send != 0.0) {
    double lam_small = std::exp(-t.KHI * kDelta);
    int khi = t.KHI;
    extend_small(t, nend, t.KHI + 1, nend - kFilterLow, Send, lam_small, emd, khi, FKERN, PAR);
    t.KHI = khi;
  }
  ROUT[NR - 1] = rend;
  FOUT[NR - 1] = Send / rend;

  // Middle outputs share the final samples; no sampling, no test.
  const double lam_klo_unit = std::exp(-t.KLO * kDelta);
  double radius = r1;
  for (int i = 2; i <= NR - 1; ++i) {
    radius *= ed;
    const int n = m0 + i - 1;
    ROUT[i - 1] = radius;
    FOUT[i - 1] = stored_sum(t, n, lam_klo_unit, emd) / radius;
  }
}

}  // namespace murvik

#include "hankel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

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
    case -1:
      return 1.0 / lambda;
    case 0:
      return 1.0;
    case 1:
      return lambda;
    case 2:
      return lambda * lambda;
    default:
      return 0.0;
  }
}

// Newest term small against the sum (a zero sum never passes).
bool small_term(double term, double sum, double tol) {
  return std::fabs(term) < tol * std::fabs(sum);
}

// The discrete convolution of the filter: sum_k K(lambda_k) lambda_k^p W_(n-k),
// for reference index n over the stored samples KLO..KHI, with
// lambda_k = lam_klo e^(-(k-KLO) Delta); value(k) is sample k. Only the
// indices n - k that exist in the weight table W (index kFilterLow first)
// take part.
template <class Value>
double filter_sum(const double* W, int ipow, int n, int KLO, int KHI, double lam_klo, double emd,
                  Value value) {
  const int klo = std::max(KLO, n - kFilterHigh);
  const int khi = std::min(KHI, n - kFilterLow);
  double lam = lam_klo;
  for (int k = KLO; k < klo; ++k) lam *= emd;
  double s = 0.0;
  for (int k = klo; k <= khi; ++k) {
    s += value(k) * lambda_power(lam, ipow) * W[n - k - kFilterLow];
    lam *= emd;
  }
  return s;
}

double stored_sum(Transform& t, int n, double lam_klo, double emd) {
  return filter_sum(t.work, t.IPOW, n, t.KLO, t.KHI, lam_klo, emd, [&t](int k) { return t.K(k); });
}

// Admissible radii, 1e-6 m .. 1e15 m: RLO raised to the lower limit, a
// single radius (RHI < 0) or RHI held to the upper one, with the routine's
// messages. Returns whether the call is in single-radius mode.
bool admit_radii(double& RLO, double& RHI) {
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
  return single;
}

// J0 or J1 from FTYPE; prints the routine's message and returns false for
// any other string.
bool known_filter(const char* FTYPE, bool& j0) {
  j0 = FTYPE != nullptr && FTYPE[0] == 'J' && FTYPE[1] == '0';
  const bool j1 = FTYPE != nullptr && FTYPE[0] == 'J' && FTYPE[1] == '1';
  if (!j0 && !j1) {
    std::printf(" CHARACTER STRING \"FTYPE\" ILLEGAL IN CALL TO FHTCONV\n PROGRAM STOPPED!\n");
    return false;
  }
  return true;
}

// Both weight tables, generated once.
void generate_filters(Transform& t) {
  if (t.generated) return;
  const int density = kDensity, jlo = kFilterLow, jhi = kFilterHigh;
  const double scale = 1.0, shift = 0.0, order0 = 0.0, order1 = 1.0;
  FHTFILT(density, scale, order0, shift, jlo, jhi, t.J0);
  FHTFILT(density, scale, order1, shift, jlo, jhi, t.J1);
  t.generated = true;
  t.generated_density = density;
  t.tag[0] = t.tag[1] = 'X';
}

// Reference index m0 of the first output and first radius r1; sample k is
// taken at lambda_k = e^(-(k - m0) Delta) / r1 (in range mode
// r1 = e^(m0 Delta) and nend is the index of the last output).
struct Reference {
  int m0 = 0, nend = 0, NR = 1;
  double r1 = 0.0;
};

Reference reference(bool single, double RLO, double RHI) {
  Reference ref;
  if (single) {
    ref.m0 = static_cast<int>(std::log(RLO) / kDelta + 100.0) - 100;
    ref.m0 = std::clamp(ref.m0, kMinRef, kMaxRef);
    ref.r1 = RLO;
    ref.NR = 1;
  } else {
    ref.m0 = static_cast<int>(std::log(RLO) / kDelta + 100.0) - 101;
    ref.m0 = std::clamp(ref.m0, kMinRef, kMaxRef - 1);
    ref.nend = static_cast<int>(std::log(RHI) / kDelta + 100.0) - 98;
    ref.nend = std::clamp(ref.nend, ref.m0 + 1, kMaxRef);
    ref.NR = ref.nend - ref.m0 + 1;
    ref.r1 = std::exp(ref.m0 * kDelta);
  }
  return ref;
}

// Last sample of the first window, 4 NDEC + 1 samples from m0.
int first_window_end(int m0, int ndec) {
  return std::clamp(m0 + 4 * ndec, m0, std::min(kSampleHigh, m0 - kFilterLow));
}

// Grows the sum of reference index m towards small lambda: samples
// k = first .. last, lambda divided by e^Delta before each sample. lambda
// enters as the abscissa of sample first - 1; kept_high returns the last
// index sampled.
void extend_small(Transform& t, int m, int first, int last, double& sum, double& lambda, double emd,
                  int& kept_high, HankelKernel fkern, const double& par) {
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

// IKEEP and FTYPE of a call of FHTCONV, with the routine's messages; the
// weights of FTYPE in the work table. False when the call cannot be served.
bool admit_call(Transform& t, const char* FTYPE, int IKEEP, bool& reuse) {
  if (IKEEP != 0 && IKEEP != 1) {
    std::printf("PARAMETER IKEEP IN SUBROUTINE FHTCONV OUT OF RANGE\n");
    reuse = true;
  } else {
    reuse = IKEEP == 1;
  }
  if (reuse && !t.generated) {
    std::printf("IKEEP = 1 AT FIRST CALL TO FHTCONV IS ILLEGAL\n PROGRAM STOPPED!\n");
    return false;
  }
  bool j0 = false;
  if (!known_filter(FTYPE, j0)) return false;
  generate_filters(t);
  if (t.tag[0] != FTYPE[0] || t.tag[1] != FTYPE[1]) {
    std::copy(j0 ? t.J0 : t.J1, (j0 ? t.J0 : t.J1) + kNWeights, t.work);
    t.tag[0] = FTYPE[0];
    t.tag[1] = FTYPE[1];
  }
  return true;
}

// First window: samples k = m0 .. m0 + 4 NDEC at falling lambda, sample m0
// at lambda = 1 / r1.
void sample_first_window(Transform& t, int m0, int ndec, double r1, HankelKernel fkern,
                         const double& par) {
  const double ed = std::exp(kDelta);
  const double emd = 1.0 / ed;
  double lam = ed / r1;
  const int last = first_window_end(m0, ndec);
  for (int k = m0; k <= last; ++k) {
    lam *= emd;
    t.K(k) = fkern(lam, par);
  }
  t.KLO = m0;
  t.KHI = last;
}

// Grows the sum of reference index m towards large lambda from the first
// stored sample, whose abscissa lambda is, down to sample `last`.
void extend_large(Transform& t, int m, int last, double& sum, double lambda, HankelKernel fkern,
                  const double& par) {
  const double ed = std::exp(kDelta);
  for (int k = t.KLO - 1; k >= last; --k) {
    lambda *= ed;
    const double v = fkern(lambda, par);
    t.K(k) = v;
    const double term = v * lambda_power(lambda, t.IPOW) * t.W(m - k);
    sum += term;
    t.KLO = k;
    if (small_term(term, sum, t.TOL)) break;
  }
}

// Sum of the first output, reference index m0 at radius r1: the stored
// samples, then growth towards small lambda and towards large lambda.
double first_output_sum(Transform& t, int m0, double r1, HankelKernel fkern, const double& par) {
  const double emd = 1.0 / std::exp(kDelta);
  const double lam_klo = std::exp(-(t.KLO - m0) * kDelta) / r1;
  double S = stored_sum(t, m0, lam_klo, emd);
  if (S == 0.0) return S;
  double lam_small = std::exp(-(t.KHI - m0) * kDelta) / r1;
  int khi = t.KHI;
  extend_small(t, m0, t.KHI + 1, m0 - kFilterLow, S, lam_small, emd, khi, fkern, par);
  t.KHI = khi;
  extend_large(t, m0, std::max(m0 - kFilterHigh, kSampleLow), S, lam_klo, fkern, par);
  return S;
}

// Range mode after the first output, by lagged convolution: output i is
// the filter sum of reference index m0 + i - 1 over the same samples. The
// last output (reference index
// nend, radius e^(nend Delta), lambda_k = e^(-k Delta)) grows towards small
// lambda; the middle outputs share the final samples, without growth or
// test.
void range_outputs(Transform& t, const Reference& ref, HankelKernel fkern, const double& par,
                   double* ROUT, double* FOUT) {
  const double ed = std::exp(kDelta);
  const double emd = 1.0 / ed;
  const int m0 = ref.m0, nend = ref.nend, NR = ref.NR;
  const double rend = std::exp(nend * kDelta);
  double Send = stored_sum(t, nend, std::exp(-t.KLO * kDelta), emd);
  if (Send != 0.0) {
    double lam_small = std::exp(-t.KHI * kDelta);
    int khi = t.KHI;
    extend_small(t, nend, t.KHI + 1, nend - kFilterLow, Send, lam_small, emd, khi, fkern, par);
    t.KHI = khi;
  }
  ROUT[NR - 1] = rend;
  FOUT[NR - 1] = Send / rend;

  const double lam_klo_unit = std::exp(-t.KLO * kDelta);
  double radius = ref.r1;
  for (int i = 2; i <= NR - 1; ++i) {
    radius *= ed;
    const int n = m0 + i - 1;
    ROUT[i - 1] = radius;
    FOUT[i - 1] = stored_sum(t, n, lam_klo_unit, emd) / radius;
  }
}

// Kernel samples of the multi-column transform: row k holds the quantities
// at lambda_k. The abscissae grow one sample at a time at either edge, by
// the same running products as FHTCONV's windows; the first window holds
// every quantity, a sample outside it only those some column has asked for
// (a column that keeps growing its window alone, as one whose sum is
// underflow noise does up to the limits, costs one quantity per sample).
constexpr int kNSamples = kSampleHigh - kSampleLow + 1;

struct ColumnSamples {
  HankelKernelColumns kern = nullptr;
  double par = 0.0;
  double ed = 1.0, emd = 1.0;
  int lo = 0, hi = -1;                // abscissae known
  int full_lo = 0, full_hi = -1;      // every quantity known
  double lam_lo = 0.0, lam_hi = 0.0;  // running abscissae at the two edges
  unsigned call = 0;                  // stamps of this call mark known values
  double lambda[kNSamples] = {};
  double values[kNSamples * kMaxHankelQuantities] = {};
  unsigned stamp[kNSamples * kMaxHankelQuantities] = {};
  int select[kMaxHankelQuantities] = {};

  long at(int k, int q) const {
    return static_cast<long>(k - kSampleLow) * kMaxHankelQuantities + q;
  }
  double lam(int k) const { return lambda[k - kSampleLow]; }
  double value(int k, int q) const { return values[at(k, q)]; }
  void reach(int k) {
    while (k > hi) lambda[++hi - kSampleLow] = (lam_hi *= emd);
    while (k < lo) lambda[--lo - kSampleLow] = (lam_lo *= ed);
  }
  bool known(int k, int q) const {
    return (k >= full_lo && k <= full_hi) || stamp[at(k, q)] == call;
  }
  // Adds quantity q to the selection for sample k unless known or chosen.
  void want(int k, int q, int& nsel) {
    if (known(k, q)) return;
    stamp[at(k, q)] = call;
    select[nsel++] = q;
  }
  void take(int k, int nsel) {
    if (nsel > 0) kern(lam(k), par, nsel, select, values + at(k, 0));
  }
};

ColumnSamples& column_samples() {
  static ColumnSamples c;
  return c;
}

// Per-column state of one multi-column transform.
struct ColumnSums {
  double S[kMaxHankelColumns] = {};
  int KLO[kMaxHankelColumns] = {}, KHI[kMaxHankelColumns] = {};
  int active[kMaxHankelColumns] = {};
};

ColumnSums& column_sums() {
  static ColumnSums c;
  return c;
}

// Grows the sums of the listed columns of reference index m in steps of
// `step` (+1 towards small lambda from KHI, -1 towards large from KLO) up to
// `end`, each from its own window edge until its own newest term is below
// tol of its own sum: FHTCONV's rule, column by column, with each sample
// taken once for all columns that reach it.
void grow(ColumnSamples& cs, ColumnSums& sums, const HankelColumn* cols, const double* W,
          const int* list, int nlist, int m, int step, int end, double tol) {
  int* edge = step > 0 ? sums.KHI : sums.KLO;
  double* S = sums.S;
  int n = 0;
  for (int a = 0; a < nlist; ++a) sums.active[n++] = list[a];
  if (n == 0) return;
  int k = edge[sums.active[0]];  // the edge nearest the start
  for (int a = 1; a < n; ++a) {
    const int e = edge[sums.active[a]];
    k = step > 0 ? std::min(k, e) : std::max(k, e);
  }
  for (k += step; n > 0 && (step > 0 ? k <= end : k >= end); k += step) {
    cs.reach(k);
    int nsel = 0;
    for (int a = 0; a < n; ++a) {
      const int c = sums.active[a];
      if (edge[c] + step == k) cs.want(k, cols[c].quantity, nsel);
    }
    cs.take(k, nsel);
    int keep = 0;
    for (int a = 0; a < n; ++a) {
      const int c = sums.active[a];
      if (edge[c] + step == k) {
        const double term = cs.value(k, cols[c].quantity) * lambda_power(cs.lam(k), cols[c].ipow) *
                            W[m - k - kFilterLow];
        S[c] += term;
        edge[c] = k;
        if (small_term(term, S[c], tol)) continue;
      }
      sums.active[keep++] = c;
    }
    n = keep;
  }
}

}  // namespace

void FHTSUM(const int& M, const int& KFIRST, const int& KLAST, const int& KSTEP, double& SUM,
            double& LAMBDA, const double& FACTOR) {
  if (KSTEP == 0) return;
  const Transform& t = tr();
  for (int k = KFIRST; KSTEP > 0 ? k <= KLAST : k >= KLAST; k += KSTEP) {
    LAMBDA *= FACTOR;
    // Samples outside the store and weights outside the table add nothing.
    if (k < kSampleLow || k > kSampleHigh || M - k < kFilterLow || M - k > kFilterHigh) continue;
    SUM += t.samples[k - kSampleLow] * lambda_power(LAMBDA, t.IPOW) * t.W(M - k);
  }
}

// The small-lambda extension, the routine's own name for the step.
void FHTEXTEND(const int& M, const int& KFIRST, const int& KLAST, const int& KSTEP, double& SUM,
               double& LAMBDA, const double& FACTOR, int& KEPT, HankelKernel FKERN,
               const double& PAR) {
  (void)KSTEP;  // always 1
  // Indices below the store or beyond the weight table are passed over on
  // the grid, unsampled.
  int first = KFIRST;
  const int lowest = std::max(kSampleLow, M - kFilterHigh);
  for (; first < lowest && first <= KLAST; ++first) LAMBDA *= FACTOR;
  extend_small(tr(), M, first, KLAST, SUM, LAMBDA, FACTOR, KEPT, FKERN, PAR);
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

  const bool single = admit_radii(RLO, RHI);
  bool reuse = false;
  if (!admit_call(t, FTYPE, IKEEP, reuse)) {
    NR = 0;
    return;
  }
  const Reference ref = reference(single, RLO, RHI);
  NR = ref.NR;
  if (!reuse) sample_first_window(t, ref.m0, ndec_entry, ref.r1, FKERN, PAR);
  const double S = first_output_sum(t, ref.m0, ref.r1, FKERN, PAR);
  ROUT[0] = ref.r1;
  FOUT[0] = S / ref.r1;
  if (!single) range_outputs(t, ref, FKERN, PAR, ROUT, FOUT);
}

namespace {

// Quantities and columns within the capacities, each column's quantity
// among the NQ, and every reuse of an earlier column only.
bool sound_columns(int NQ, int NCOL, const HankelColumn* COLS) {
  bool sound = NQ >= 1 && NQ <= kMaxHankelQuantities && NCOL >= 1 && NCOL <= kMaxHankelColumns;
  for (int c = 0; sound && c < NCOL; ++c) {
    sound = COLS[c].quantity >= 0 && COLS[c].quantity < NQ && COLS[c].reuse < c &&
            (c > 0 || COLS[c].reuse < 0);
  }
  return sound;
}

// One multi-column transform: its reference indices, the limits of its
// windows and where its outputs go.
struct ColumnCall {
  ColumnSamples& cs;
  ColumnSums& sums;
  const HankelColumn* cols;
  const double* W;
  Reference ref;
  bool single;
  double tol;
  double rend;
  int small_end, large_end, nend_end;
  double* fout;
  int ldf;

  double* out(int c) const { return fout + static_cast<long>(c) * ldf; }
  // Sum of reference index m over column c's window, whose samples of its
  // quantity are known.
  double window_sum(int c, int m, double lam_klo) const {
    const int q = cols[c].quantity;
    const ColumnSamples& samples = cs;
    return filter_sum(W, cols[c].ipow, m, sums.KLO[c], sums.KHI[c], lam_klo, cs.emd,
                      [&samples, q](int k) { return samples.value(k, q); });
  }
};

// A new call's sample store: kernel, abscissa factors, a fresh stamp, and
// the first window m0 .. last at falling lambda with every quantity.
// Returns last.
int start_samples(ColumnSamples& cs, HankelKernelColumns fkern, const double& par, int nq, int m0,
                  double r1, int ndec) {
  cs.kern = fkern;
  cs.par = par;
  cs.ed = std::exp(kDelta);
  cs.emd = 1.0 / cs.ed;
  if (++cs.call == 0) {  // stamps wrapped: forget them all
    std::fill(std::begin(cs.stamp), std::end(cs.stamp), 0u);
    cs.call = 1;
  }
  const int last = first_window_end(m0, ndec);
  for (int q = 0; q < nq; ++q) cs.select[q] = q;
  double lam = cs.ed / r1;
  for (int k = m0; k <= last; ++k) {
    cs.lambda[k - kSampleLow] = (lam *= cs.emd);
    cs.take(k, nq);
  }
  cs.lo = cs.full_lo = m0;
  cs.hi = cs.full_hi = last;
  cs.lam_hi = std::exp(-(last - m0) * kDelta) / r1;
  cs.lam_lo = 1.0 / r1;
  return last;
}

// The fresh columns side by side from the first window: the first output,
// growing both ways, then in range mode the last one, growing towards small
// lambda.
void fresh_columns(const ColumnCall& cc, int ncol, int last) {
  const int m0 = cc.ref.m0, nend = cc.ref.nend;
  const double r1 = cc.ref.r1;
  static int list[kMaxHankelColumns];
  int nlist = 0;
  for (int c = 0; c < ncol; ++c) {
    if (cc.cols[c].reuse >= 0) continue;
    cc.sums.KLO[c] = m0;
    cc.sums.KHI[c] = last;
    cc.sums.S[c] = cc.window_sum(c, m0, 1.0 / r1);
    if (cc.sums.S[c] != 0.0) list[nlist++] = c;
  }
  grow(cc.cs, cc.sums, cc.cols, cc.W, list, nlist, m0, 1, cc.small_end, cc.tol);
  grow(cc.cs, cc.sums, cc.cols, cc.W, list, nlist, m0, -1, cc.large_end, cc.tol);
  for (int c = 0; c < ncol; ++c)
    if (cc.cols[c].reuse < 0) cc.out(c)[0] = cc.sums.S[c] / r1;
  if (cc.single) return;
  nlist = 0;
  for (int c = 0; c < ncol; ++c) {
    if (cc.cols[c].reuse >= 0) continue;
    cc.sums.S[c] = cc.window_sum(c, nend, std::exp(-cc.sums.KLO[c] * kDelta));
    if (cc.sums.S[c] != 0.0) list[nlist++] = c;
  }
  grow(cc.cs, cc.sums, cc.cols, cc.W, list, nlist, nend, 1, cc.nend_end, cc.tol);
  for (int c = 0; c < ncol; ++c)
    if (cc.cols[c].reuse < 0) cc.out(c)[cc.ref.NR - 1] = cc.sums.S[c] / cc.rend;
}

// Column c continuing the final window of the column it reuses, as IKEEP 1
// continues the previous call's samples: its quantity on that window, then
// its own growth.
void continued_column(const ColumnCall& cc, int c) {
  const int m0 = cc.ref.m0, nend = cc.ref.nend;
  const double r1 = cc.ref.r1;
  const int from = cc.cols[c].reuse;
  cc.sums.KLO[c] = cc.sums.KLO[from];
  cc.sums.KHI[c] = cc.sums.KHI[from];
  for (int k = cc.sums.KLO[c]; k <= cc.sums.KHI[c]; ++k) {  // the window of another quantity
    int nsel = 0;
    cc.cs.want(k, cc.cols[c].quantity, nsel);
    cc.cs.take(k, nsel);
  }
  cc.sums.S[c] = cc.window_sum(c, m0, std::exp(-(cc.sums.KLO[c] - m0) * kDelta) / r1);
  if (cc.sums.S[c] != 0.0) {
    grow(cc.cs, cc.sums, cc.cols, cc.W, &c, 1, m0, 1, cc.small_end, cc.tol);
    grow(cc.cs, cc.sums, cc.cols, cc.W, &c, 1, m0, -1, cc.large_end, cc.tol);
  }
  cc.out(c)[0] = cc.sums.S[c] / r1;
  if (cc.single) return;
  cc.sums.S[c] = cc.window_sum(c, nend, std::exp(-cc.sums.KLO[c] * kDelta));
  if (cc.sums.S[c] != 0.0) grow(cc.cs, cc.sums, cc.cols, cc.W, &c, 1, nend, 1, cc.nend_end, cc.tol);
  cc.out(c)[cc.ref.NR - 1] = cc.sums.S[c] / cc.rend;
}

}  // namespace

void FHTCONVCOLUMNS(const char* FTYPE, int& NDEC, double& RLO, double& RHI,
                    HankelKernelColumns FKERN, const double& PAR, int NQ, int NCOL,
                    const HankelColumn* COLS, const double& TOL, int& NR, double* ROUT,
                    double* FOUT, int LDF) {
  if (!sound_columns(NQ, NCOL, COLS)) {
    NR = 0;
    return;
  }
  const int ndec_entry = NDEC;
  NDEC = kDensity;
  const bool single = admit_radii(RLO, RHI);
  bool j0 = false;
  if (!known_filter(FTYPE, j0)) {
    NR = 0;
    return;
  }
  Transform& t = tr();
  generate_filters(t);
  const Reference ref = reference(single, RLO, RHI);
  if (!single && LDF < ref.NR) {
    NR = 0;
    return;
  }
  NR = ref.NR;
  const int m0 = ref.m0, nend = ref.nend;
  const ColumnCall cc{column_samples(),
                      column_sums(),
                      COLS,
                      j0 ? t.J0 : t.J1,
                      ref,
                      single,
                      TOL,
                      std::exp(nend * kDelta),
                      std::min(m0 - kFilterLow, kSampleHigh),
                      std::max(m0 - kFilterHigh, kSampleLow),
                      std::min(nend - kFilterLow, kSampleHigh),
                      FOUT,
                      LDF};
  const int last = start_samples(cc.cs, FKERN, PAR, NQ, m0, ref.r1, ndec_entry);

  ROUT[0] = ref.r1;
  if (!single) {
    ROUT[NR - 1] = cc.rend;
    for (int i = 2; i <= NR - 1; ++i) ROUT[i - 1] = ROUT[i - 2] * cc.cs.ed;
  }
  fresh_columns(cc, NCOL, last);
  for (int c = 0; c < NCOL; ++c)
    if (COLS[c].reuse >= 0) continued_column(cc, c);

  // Middle outputs from each column's final samples, without a test.
  if (single) return;
  for (int c = 0; c < NCOL; ++c) {
    const double lam_klo = std::exp(-cc.sums.KLO[c] * kDelta);
    for (int i = 2; i <= NR - 1; ++i)
      cc.out(c)[i - 1] = cc.window_sum(c, m0 + i - 1, lam_klo) / ROUT[i - 1];
  }
}

namespace {

// The denser filters of FHTSHARED, generated at their first use. At ten
// points per decade the weights leave a relative error of some 4e-7 in the
// frequency-domain fields, periodic in ln omega; the step response at late
// times, a small remainder of the spectrum's leading term, magnifies it to
// 2e-3 over 3000 ohm m at 50 ms. At 12 per decade the error is some
// 1.4e-8 (15: 7e-10, 20: 2e-12), each step of density some 25 % more
// kernel samples. Indices -60 NDEC .. 30 NDEC, as the filter of FHTCONV.
constexpr int kMaxDenseDensity = 20;
constexpr int kMaxDenseWeights = 90 * kMaxDenseDensity + 1;

struct DenseFilter {
  int density = 0;
  double J0[kMaxDenseWeights] = {};
  double J1[kMaxDenseWeights] = {};
};

struct SharedScratch {
  DenseFilter filters[2];                // the two densities last used
  double values[kMaxSharedValues] = {};  // of the newest sample
};

SharedScratch& shared_scratch() {
  static SharedScratch s;
  return s;
}

const DenseFilter& dense_filter(int density) {
  SharedScratch& s = shared_scratch();
  for (const DenseFilter& f : s.filters)
    if (f.density == density) return f;
  DenseFilter& f = s.filters[0].density == 0 ? s.filters[0] : s.filters[1];
  const int jlo = -60 * density, jhi = 30 * density;
  const double scale = 1.0, shift = 0.0, order0 = 0.0, order1 = 1.0;
  FHTFILT(density, scale, order0, shift, jlo, jhi, f.J0);
  FHTFILT(density, scale, order1, shift, jlo, jhi, f.J1);
  f.density = density;
  return f;
}

// OUT[c] += V[c] W for c < N, the accumulation of every column's sample:
// compiled for the baseline and for AVX2, the same products and sums.
[[gnu::target_clones("avx2", "default")]] void add_scaled(int n, double w,
                                                          const double* __restrict v,
                                                          double* __restrict out) {
  for (int c = 0; c < n; ++c) out[c] += v[c] * w;
}

// The window of FHTSHARED and FHTSHAREDPOINTS: samples -3 .. 2 NDEC first,
// then grown towards small lambda up to small_end and towards large lambda
// down to large_end, each until converged(k) after add(k); with given the
// window KLO .. KHI as it is, held to the ends.
template <class Add, class Converged>
void shared_window(int ndec, bool given, int small_end, int large_end, int& KLO, int& KHI, Add add,
                   Converged converged) {
  if (given) {
    KLO = std::max(KLO, large_end);
    KHI = std::min(KHI, small_end);
    for (int k = KLO; k <= KHI; ++k) add(k);
    return;
  }
  KLO = -3;
  KHI = 2 * ndec;
  for (int k = KLO; k <= KHI; ++k) add(k);
  while (KHI < small_end) {
    add(++KHI);
    if (converged(KHI)) break;
  }
  while (KLO > large_end) {
    add(--KLO);
    if (converged(KLO)) break;
  }
}

// Whether the newest sample's terms v w of the ntest tested pairs are at
// most TOL of the sums `out`.
bool small_terms(int ntest, const double* v, double w, const double* out, double tol) {
  for (int p = 0; p < ntest; ++p) {
    const double term = (std::fabs(v[2 * p]) + std::fabs(v[2 * p + 1])) * w;
    if (term > tol * (std::fabs(out[2 * p]) + std::fabs(out[2 * p + 1]))) return false;
  }
  return true;
}

}  // namespace

void FHTSHARED(const char* FTYPE, int NDEC, double RLO, double RHI, HankelKernelVector FKERN,
               int NV, int NTEST, double TOL, bool given, int& KLO, int& KHI, int& NR, double* ROUT,
               double* FOUT) {
  bool j0 = false;
  if (NV < 1 || NV > kMaxSharedValues || NDEC < 10 || NDEC > kMaxDenseDensity ||
      !known_filter(FTYPE, j0)) {
    NR = 0;
    return;
  }
  const DenseFilter& filter = dense_filter(NDEC);
  const double* W = j0 ? filter.J0 : filter.J1;
  const double delta = std::log(10.0) / NDEC;
  const int wlo = -60 * NDEC, whi = 30 * NDEC;
  const bool single = admit_radii(RLO, RHI);
  NR = single ? 1
              : std::clamp(static_cast<int>(std::ceil(std::log(RHI / RLO) / delta)) + 1, 2,
                           kMaxHankelOutputs);
  const int ntest = std::clamp(NTEST, 0, NV) / 2;
  double* v = shared_scratch().values;
  std::fill(FOUT, FOUT + static_cast<long>(NR) * NV, 0.0);
  for (int i = 0; i < NR; ++i) ROUT[i] = RLO * std::exp(i * delta);
  // Sample k at lambda_k = e^(-k Delta) / RLO enters output i (radius
  // RLO e^(i Delta)) with the weight W(i - k).
  auto add = [&](int k) {
    FKERN(std::exp(-k * delta) / RLO, v);
    for (int i = 0; i < NR; ++i) {
      const int j = i - k;
      if (j < wlo || j > whi) continue;
      const double wj = W[j - wlo];
      add_scaled(NV, wj, v, FOUT + static_cast<long>(i) * NV);
    }
  };
  // Whether the newest sample k was small in every tested pair of the first
  // and the last output.
  auto converged = [&](int k) {
    for (int i : {0, NR - 1}) {
      const int j = i - k;
      if (j < wlo || j > whi) continue;
      if (!small_terms(ntest, v, std::fabs(W[j - wlo]), FOUT + static_cast<long>(i) * NV, TOL))
        return false;
    }
    return true;
  };
  shared_window(NDEC, given, NR - 1 - wlo, -whi, KLO, KHI, add, converged);
  for (int i = 0; i < NR; ++i) {
    double* out = FOUT + static_cast<long>(i) * NV;
    for (int c = 0; c < NV; ++c) out[c] /= ROUT[i];
  }
}

namespace {

// The filter function w(x) of FHTSHARED's weights (density NDEC, order 0
// or 1) between its nodes: a table at kFineSteps points per filter step,
// from w's own series, read by six-point Lagrange interpolation, which
// leaves some 1e-7 of the largest weight (four points: 1.5e-5).
constexpr int kFineSteps = 16;
constexpr int kFineMargin = 3;  // table points beyond the filter's ends

struct FineFilter {
  int density = 0;
  bool j0 = false;
  std::vector<double> w;  // w((n / kFineSteps - 60 NDEC) Delta) at index n + kFineMargin
};

const FineFilter& fine_filter(int density, bool j0) {
  static FineFilter cache[2];
  for (const FineFilter& f : cache)
    if (f.density == density && f.j0 == j0) return f;
  FineFilter& f = cache[cache[0].density == 0 ? 0 : 1];
  const int lo = -60 * density * kFineSteps - kFineMargin;
  const int hi = 30 * density * kFineSteps + kFineMargin;
  const double scale = 1.0, shift = 0.0, order = j0 ? 0.0 : 1.0;
  const int none = 0;
  double node = 0.0;
  FHTFILT(density, scale, order, shift, none, none, &node);  // the generator's constants
  const double step = filter_constants().Delta / kFineSteps;
  f.w.resize(static_cast<size_t>(hi - lo + 1));
  for (int n = lo; n <= hi; ++n) f.w[n - lo] = FHTFILTVAL(n * step);
  f.density = density;
  f.j0 = j0;
  return f;
}

// Every point's weight on every sample of a point set, computed as the
// samples are first asked for: omega[k - first] = sum_j AP[j] / RP[j]
// w((y_j - k) Delta), y_j = ln(RP[j] / RLO) / Delta. Kept for the point
// set last used (every block and column of a call has the same).
struct PointWeights {
  int ndec = 0, np = 0;
  bool j0 = false;
  double rlo = 0.0;
  std::vector<double> r, a;      // the points as given
  std::vector<double> scaled;    // AP / RP
  std::vector<double> y;         // y_j
  std::vector<long> base;        // fine-table index of the first Lagrange node at k = 0
  std::vector<double> lagrange;  // six coefficients per point
  int first = 0;                 // k of omega[0]
  std::vector<double> omega;
  std::vector<char> known;

  bool same(int nd, bool zero, double lo, int n, const double* rp, const double* ap) const {
    return nd == ndec && zero == j0 && lo == rlo && n == np && std::equal(rp, rp + n, r.begin()) &&
           std::equal(ap, ap + n, a.begin());
  }

  void set(int nd, bool zero, double lo, int n, const double* rp, const double* ap) {
    const double delta = std::log(10.0) / nd;
    const int wlo = -60 * nd, whi = 30 * nd;
    ndec = nd;
    j0 = zero;
    rlo = lo;
    np = n;
    r.assign(rp, rp + n);
    a.assign(ap, ap + n);
    scaled.resize(n);
    y.resize(n);
    base.resize(n);
    lagrange.resize(6 * static_cast<size_t>(n));
    double ylo = 0.0, yhi = 0.0;
    for (int j = 0; j < n; ++j) {
      const double rj = std::max(rp[j], 1e-6);
      scaled[j] = ap[j] / rj;
      y[j] = std::log(rj / lo) / delta;
      ylo = std::min(ylo, y[j]);
      yhi = std::max(yhi, y[j]);
      // Fine-table position of y_j - k at k = 0.
      const double pos = (y[j] - wlo) * kFineSteps + kFineMargin;
      const double b = std::floor(pos), u = pos - b;
      base[j] = static_cast<long>(b) - 2;
      for (int i = -2; i <= 3; ++i) {
        double l = 1.0;
        for (int m = -2; m <= 3; ++m)
          if (m != i) l *= (u - m) / (i - m);
        lagrange[6 * j + i + 2] = l;
      }
    }
    first = static_cast<int>(std::floor(ylo)) - whi;
    const int last = static_cast<int>(std::ceil(yhi)) - wlo;
    omega.assign(static_cast<size_t>(last - first + 1), 0.0);
    known.assign(omega.size(), 0);
  }

  double at(int k, const FineFilter& fine) {
    const int wlo = -60 * ndec, whi = 30 * ndec;
    if (k < first || k >= first + static_cast<int>(omega.size())) return 0.0;
    const size_t i = static_cast<size_t>(k - first);
    if (known[i]) return omega[i];
    double sum = 0.0;
    for (int j = 0; j < np; ++j) {
      const double x = y[j] - k;
      if (x < wlo || x > whi) continue;
      const double* w = fine.w.data() + base[j] - static_cast<long>(k) * kFineSteps;
      const double* l = lagrange.data() + 6 * j;
      sum += scaled[j] *
             (l[0] * w[0] + l[1] * w[1] + l[2] * w[2] + l[3] * w[3] + l[4] * w[4] + l[5] * w[5]);
    }
    known[i] = 1;
    omega[i] = sum;
    return sum;
  }
};

PointWeights& point_weights() {
  static PointWeights p;
  return p;
}

}  // namespace

void FHTSHAREDPOINTS(const char* FTYPE, int NDEC, double RLO, double RHI, int NP, const double* RP,
                     const double* AP, HankelKernelVector FKERN, int NV, int NTEST, double TOL,
                     bool given, int& KLO, int& KHI, int& NR, double* FOUT) {
  bool j0 = false;
  if (NV < 1 || NV > kMaxSharedValues || NDEC < 10 || NDEC > kMaxDenseDensity || NP < 1 ||
      !known_filter(FTYPE, j0)) {
    NR = 0;
    return;
  }
  const DenseFilter& filter = dense_filter(NDEC);
  const double* W = j0 ? filter.J0 : filter.J1;
  const FineFilter& fine = fine_filter(NDEC, j0);
  const double delta = std::log(10.0) / NDEC;
  const int wlo = -60 * NDEC, whi = 30 * NDEC;
  // The window's radii, as FHTSHARED's: its first and last output.
  const bool single = admit_radii(RLO, RHI);
  const int nr = single ? 1
                        : std::clamp(static_cast<int>(std::ceil(std::log(RHI / RLO) / delta)) + 1,
                                     2, kMaxHankelOutputs);
  PointWeights& pw = point_weights();
  if (!pw.same(NDEC, j0, RLO, NP, RP, AP)) pw.set(NDEC, j0, RLO, NP, RP, AP);
  const int ntest = std::clamp(NTEST, 0, NV) / 2;
  double* v = shared_scratch().values;
  // The tested values at the window's first and last radius, unscaled.
  static std::vector<double> end_sums;
  end_sums.assign(4 * static_cast<size_t>(ntest), 0.0);
  double* ends[2] = {end_sums.data(), end_sums.data() + 2 * ntest};
  std::fill(FOUT, FOUT + NV, 0.0);
  const int end_index[2] = {0, nr - 1};
  auto add = [&](int k) {
    FKERN(std::exp(-k * delta) / RLO, v);
    add_scaled(NV, pw.at(k, fine), v, FOUT);
    if (given) return;
    for (int e = 0; e < 2; ++e) {
      const int j = end_index[e] - k;
      if (j >= wlo && j <= whi) add_scaled(2 * ntest, W[j - wlo], v, ends[e]);
    }
  };
  auto converged = [&](int k) {
    for (int e = 0; e < 2; ++e) {
      const int j = end_index[e] - k;
      if (j < wlo || j > whi) continue;
      if (!small_terms(ntest, v, std::fabs(W[j - wlo]), ends[e], TOL)) return false;
    }
    return true;
  };
  shared_window(NDEC, given, nr - 1 - wlo, -whi, KLO, KHI, add, converged);
  NR = 1;
}

}  // namespace murvik

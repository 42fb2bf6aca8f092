#include "responses.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "call_state.h"
#include "hankel.h"
#include "hermite.h"
#include "laplace_kernels.h"
#include "spectra.h"
#include "time_transform.h"
#include "zelqoprog.h"

namespace murvik {

namespace {

constexpr double kFirstTime = 1e-8;               // s
constexpr double kTimeStep = 1.2589254117941673;  // 10^0.1
constexpr double kTransformTol = 1e-4;

using Column = std::array<double, kMaxTimes>;

// One value of the response or of a derivative at grid time t, from one
// transform of the given kernel. ndec is the caller's first-window size
// variable, which the transform leaves at 10.
using ValueAt = double (*)(HankelKernel kernel, double t, int ikeep, int ipow, int& ndec);

double circular_value(HankelKernel kernel, double t, int ikeep, int ipow, int& ndec) {
  const CallState& st = call_state();
  // Central receiver: J1 at the loop radius; offset receiver: the kernel
  // holds J1(lambda a) and the transform is J0 at the offset.
  double rlo = st.central_loop ? st.loop_radius : st.RTXRX;
  double rhi = -1.0;
  int nr = 0;
  double rout[1] = {0.0}, fout[1] = {0.0};
  FHTCONV(st.central_loop ? "J1" : "J0", ndec, rlo, rhi, kernel, t, ikeep, ipow, kTransformTol, nr,
          rout, fout);
  return fout[0];
}

double polygon_value(HankelKernel kernel, double t, int ikeep, int ipow, int& ndec) {
  const CallState& st = call_state();
  double rlo = st.rmin;
  double rhi = st.rmax;
  int nr = 0;
  double rout[kMaxHankelOutputs] = {}, fout[kMaxHankelOutputs] = {};
  FHTCONV("J1", ndec, rlo, rhi, kernel, t, ikeep, ipow, kTransformTol, nr, rout, fout);
  double s = 0.0;
  POLYLINEINT(nr, rout, fout, s);
  return s;
}

// All columns at grid time t from one transform of the one-pass kernel:
// out[c] for column c of cols.
using ValuesAt = void (*)(double t, int nq, int ncol, const HankelColumn* cols, int& ndec,
                          double* out);

void circular_values(double t, int nq, int ncol, const HankelColumn* cols, int& ndec, double* out) {
  const CallState& st = call_state();
  double rlo = st.central_loop ? st.loop_radius : st.RTXRX;
  double rhi = -1.0;
  int nr = 0;
  double rout[1] = {0.0};
  FHTCONVCOLUMNS(st.central_loop ? "J1" : "J0", ndec, rlo, rhi, KERNCOLUMNS, t, nq, ncol, cols,
                 kTransformTol, nr, rout, out, 1);
}

void polygon_values(double t, int nq, int ncol, const HankelColumn* cols, int& ndec, double* out) {
  const CallState& st = call_state();
  double rlo = st.rmin;
  double rhi = st.rmax;
  int nr = 0;
  static double fout[kMaxHankelColumns * kMaxHankelOutputs];
  double rout[kMaxHankelOutputs] = {};
  FHTCONVCOLUMNS("J1", ndec, rlo, rhi, KERNCOLUMNS, t, nq, ncol, cols, kTransformTol, nr, rout,
                 fout, kMaxHankelOutputs);
  for (int c = 0; c < ncol; ++c) POLYLINEINT(nr, rout, fout + c * kMaxHankelOutputs, out[c]);
}

// One road to the response and derivative kernels: the single-quantity
// kernels with their transform (value), and the one-pass kernels with theirs.
struct KernelRoad {
  HankelKernel kern;
  HankelKernel kernder;
  ValueAt value;
  ValuesAt values;
  bool ip;
  bool polygon;
};

double* column(CallState& st, int p) { return st.deriv + static_cast<long>(p) * kMaxTimes; }

// Step table and derivative columns 1 .. npar (npar 0 without derivatives)
// one transform per column and time. The height column is last: the
// lambda-weighted transform of the response samples, since a common upward
// shift dh of all loops and coils changes exp(-lambda (hT + hR)) by
// -2 lambda dh.
void columns_one_by_one(CallState& st, const KernelRoad& road, int nt, int npar) {
  int ndec = 15;
  for (int i = 0; i < nt; ++i) {
    st.step[i] = road.value(road.kern, st.T[i], 0, 0, ndec);
    if (npar > 0) column(st, npar - 1)[i] = -2.0 * road.value(road.kern, st.T[i], 1, 1, ndec);
  }
  for (int p = 1; p <= npar - 1; ++p) {
    st.IDERPAR = p;
    ndec = 15;
    double* col = column(st, p - 1);
    for (int i = 0; i < nt; ++i) col[i] = road.value(road.kernder, st.T[i], 0, 0, ndec);
  }
}

// The same tables from one pass per time: the kernel gives the response and
// every derivative quantity at each lambda sample, the transform sums every
// column over the windows its own rule chooses (the height column
// continuing from the response's window), so each column is the sum the
// column-by-column road gives it.
void columns_in_one_pass(CallState& st, const KernelRoad& road, int nt, int npar) {
  const int nq = npar > 0 ? npar : 1;
  static HankelColumn cols[kMaxHankelColumns];
  int ncol = 0;
  cols[ncol++] = HankelColumn{0, 0, -1};
  for (int p = 1; p <= npar - 1; ++p) cols[ncol++] = HankelColumn{p, 0, -1};
  if (npar > 0) cols[ncol++] = HankelColumn{0, 1, 0};
  double out[kMaxHankelColumns];
  int ndec = 15;
  for (int i = 0; i < nt; ++i) {
    prepare_kernel_columns(st.T[i], road.ip);
    road.values(st.T[i], nq, ncol, cols, ndec, out);
    st.step[i] = out[0];
    for (int p = 1; p <= npar - 1; ++p) column(st, p - 1)[i] = out[p];
    if (npar > 0) column(st, npar - 1)[i] = -2.0 * out[npar];
  }
}

// The Fourier road: the spectrum of the response and of every derivative
// quantity at the frequencies of the grid, each one Hankel transform over
// lambda of the frequency-domain kernels, a block of frequencies at a time
// over the one window of lambda samples that the block's response needs;
// then the time transform of each column. The columns are those of
// columns_in_one_pass; the height column is the transform of the response
// kernel by -2 lambda. With column_by_column the plain kernel (each
// quantity and frequency alone) replaces the one-pass kernel, over the
// windows the response chose. impulse: also -d step/dt of the response.
// The window's tolerance: at 1e-7 the worst node errors against the
// oracles stay those of 1e-8, with 7 samples fewer per block (of 48 to
// 103 on the 30-layer earth; 1e-6 began to move the late times over
// 3000 ohm m).
constexpr double kSpectrumTol = 1e-7;
constexpr int kBlock = 8;                     // frequencies per transform
constexpr int kSpectrumDensity = 12;          // Hankel filter points per decade (hankel.cpp)
constexpr int kStrongDispersionDensity = 20;  // see spectrum_plan

// The repetition and the waveform convolution of IRESPTYPE 2 as one set of
// weighted, shifted step responses (time_transform.h): output k, at grid
// time T(k), is sum_j weight[j] S(T(k) + shift[j]); with both, the
// repetition's four terms of every waveform node. nout is the number of
// times REPMOD and WAVECONV keep.
struct FullTerms {
  int nout = 0, nterm = 0;
  std::array<double, 4 * kMaxWaveNodes> shift{}, weight{};
};

FullTerms full_terms(const CallState& st, int nt) {
  FullTerms f;
  const double t2 = 0.5 / st.REPFREQ;
  int n = nt;
  if (st.IREP == 1) {
    int count = 0;
    while (count < n && st.T[count] + 3.0 * t2 <= st.T[n - 1]) ++count;
    n = count;
  }
  if (st.IWCONV == 1 && n > 0) {
    int count = 0;
    while (count < n && st.T[count] - st.TWAVE[0] <= st.T[n - 1]) ++count;
    n = count;
  }
  f.nout = n;
  const int nrep = st.IREP == 1 ? 4 : 1;
  const int nwave = st.IWCONV == 1 ? st.NWAVE : 1;
  for (int l = 0; l < nwave; ++l) {
    const double node = st.IWCONV == 1 ? st.TWAVE[l] : 0.0;
    const double d2 = st.IWCONV == 1 ? st.D2[l] : 1.0;
    for (int j = 0; j < nrep; ++j, ++f.nterm) {
      f.shift[f.nterm] = j * t2 - node;
      f.weight[f.nterm] = j % 2 == 0 ? d2 : -d2;
    }
  }
  return f;
}

// A chargeable layer whose Cole-Cole dispersion is strong and steep
// (chargeability times exponent 0.35 or more) turns the spectrum within a
// few tenths of a decade, which the six-point reading at 12 frequencies a
// decade misses by up to 5e-4 of the local level (m 0.5, tau 1e-5 s, c 1);
// such an earth's spectrum is sampled at 24 a decade. Whether a layer's
// chargeability times exponent reaches mc.
bool steep_dispersion(const CallState& st, double mc = 0.35) {
  for (int j = 0; j < st.NLAY; ++j) {
    if (st.chargeability[j] * st.exponent[j] >= mc) return true;
  }
  return false;
}

// Basement resistivity (ohm m) from which the 201-point filter serves the
// late times: over 5000 ohm m the 81-point filter's step table drifted to
// 1.7e-4 and its impulse table to 3.2e-4 at 20-25 ms; over 3000 ohm m both
// filters stay within 2.3e-4, and the long filter costs some 2.5x a call.
constexpr double kResistiveBasement = 5000.0;

// How an earth's spectrum is sampled and transformed. The late-time
// response over a basement of kResistiveBasement or more, and after the reversal of
// a dispersion of m c 0.8 or more, is a small remainder of the spectrum:
// such a spectrum is transformed by the 201-point filter (time_transform.h).
// A dispersion of m c 0.8 or more also turns the wavenumber kernel so
// sharply that the Hankel filter of 12 points a decade (some 1.4e-8 of the
// spectrum) left 1-9 % of the local level after the reversal of m 0.9,
// tau 1e-5 s, c 1; there the filter of 20 a decade (2e-12) is used.
struct SpectrumPlan {
  int per_decade = kNodesPerDecade;
  int hankel_density = kSpectrumDensity;
  bool long_filter = false;
};

SpectrumPlan spectrum_plan(const CallState& st, const KernelRoad& road) {
  SpectrumPlan plan;
  if (st.base_density_only) return plan;
  const bool strong = road.ip && steep_dispersion(st, 0.8);
  if (road.ip && steep_dispersion(st)) plan.per_decade = kDenseNodesPerDecade;
  if (strong) plan.hankel_density = kStrongDispersionDensity;
  if (strong || st.resistivity[st.NLAY - 1] >= kResistiveBasement) {
    plan.long_filter = true;
    plan.per_decade = kDenseNodesPerDecade;
  }
  return plan;
}

// What the response's spectrum depends on: the earth, loops, coils and
// receiver, the kernel road (with the polygon's radial reading) and the frequencies (the grid's
// length); not the receiver filters, which the time transform applies. A call that needs no
// derivatives and repeats the last call's key reuses its spectrum: the
// engine's convolution asks for the step table and then for the impulse
// table of the same model.
class SpectrumKey {
 public:
  void build(const CallState& st, const KernelRoad& road, int nt, const SpectrumPlan& plan) {
    n_ = 0;
    put({static_cast<double>(nt),
         static_cast<double>(plan.per_decade),
         static_cast<double>(plan.hankel_density),
         plan.long_filter ? 1.0 : 0.0,
         road.ip ? 1.0 : 0.0,
         road.polygon ? 1.0 : 0.0,
         st.column_by_column ? 1.0 : 0.0,
         st.polygon_lagged_radii ? 1.0 : 0.0,
         static_cast<double>(st.NLAY),
         st.TXAREA,
         st.RTXRX,
         st.central_loop ? 1.0 : 0.0,
         static_cast<double>(st.IZEROPOS),
         static_cast<double>(st.ISHTX1),
         static_cast<double>(st.ISHTX2),
         static_cast<double>(st.ISHRX1),
         static_cast<double>(st.ISHRX2),
         st.HTX1,
         st.HTX2,
         st.HRX1,
         st.HRX2,
         static_cast<double>(st.NPOLY),
         st.X0RX,
         st.Y0RX});
    put(st.resistivity, st.NLAY);
    put(st.depth, st.NLAY);
    if (road.ip) {
      put(st.chargeability, st.NLAY);
      put(st.time_constant, st.NLAY);
      put(st.exponent, st.NLAY);
    }
    if (road.polygon) {
      put(st.XPOLY, st.NPOLY);
      put(st.YPOLY, st.NPOLY);
    }
  }
  void invalidate() { n_ = -1; }
  bool operator==(const SpectrumKey& o) const {
    return n_ == o.n_ && std::equal(v_.begin(), v_.begin() + n_, o.v_.begin());
  }

 private:
  void put(std::initializer_list<double> values) {
    for (double x : values) v_[n_++] = x;
  }
  void put(const double* values, int n) {
    std::copy(values, values + n, v_.begin() + n_);
    n_ += n;
  }
  static constexpr int kHeader = 24;
  std::array<double, kHeader + 5 * kMaxLayers + 2 * kMaxPolyCorners> v_{};
  int n_ = -1;
};

// The spectra of the selected quantities sel[0 .. nsel-1] at the M
// frequencies omega, a block of frequencies at a time over the one window of
// lambda samples that the block's response needs: the response's into G,
// the derivative columns' side by side into GT[c ncol + a] (ncol = nsel - 1,
// slot a >= 1 fills column a - 1). Returns false where the transform found
// no window.
bool sample_spectra(const CallState& st, const KernelRoad& road, const SpectrumPlan& plan, int M,
                    const double* omega, int nsel, const int* sel, double* G, double* GT) {
  static double fout[1 << 20];
  const int ncol = nsel - 1;
  const char* ftype = road.polygon || st.central_loop ? "J1" : "J0";
  const double rlo = road.polygon ? st.rmin : st.central_loop ? st.loop_radius : st.RTXRX;
  const double rhi = road.polygon ? st.rmax : -1.0;
  // A polygon's transform is read at the line integral's own quadrature
  // points and summed there with its weights (POLYQUADRATURE), or on
  // the earlier road at lagged radii with POLYLINEINT's weights on them (it
  // is linear in the transform's outputs).
  const bool lagged = road.polygon && st.polygon_lagged_radii;
  static double rout[kMaxHankelOutputs], poly[kMaxHankelOutputs];
  static double point_r[kMaxPolyQuadrature], point_weight[kMaxPolyQuadrature];
  const int npoints = road.polygon && !lagged ? POLYQUADRATURE(point_r, point_weight) : 0;
  const int nr_max = lagged ? kMaxHankelOutputs : 1;
  const int per_slot = 2 * kBlock;
  const int chunk = std::max(
      1, std::min<int>(kMaxSharedValues, static_cast<int>(sizeof fout / sizeof fout[0]) / nr_max) /
             per_slot);
  bool poly_ready = false;
  for (int f0 = 0; f0 < M; f0 += kBlock) {
    const int nf = std::min(kBlock, M - f0), nv = 2 * nf;
    int klo = 0, khi = 0, nr = 0;
    for (int first = 0; first < nsel; first += chunk) {
      const int n = std::min(chunk, nsel - first);
      prepare_spectrum(nf, omega + f0, road.ip, n, sel + first);
      const HankelKernelVector kernel = st.column_by_column ? SPECPLAIN : SPECCOLUMNS;
      if (road.polygon && !lagged) {
        FHTSHAREDPOINTS(ftype, plan.hankel_density, rlo, rhi, npoints, point_r, point_weight,
                        kernel, n * nv, first == 0 ? nv : 0, kSpectrumTol, first > 0, klo, khi, nr,
                        fout);
      } else {
        FHTSHARED(ftype, plan.hankel_density, rlo, rhi, kernel, n * nv, first == 0 ? nv : 0,
                  kSpectrumTol, first > 0, klo, khi, nr, rout, fout);
      }
      if (nr == 0) return false;
      if (lagged && !poly_ready) {
        static double unit[kMaxHankelOutputs];
        for (int i = 0; i < nr; ++i) {
          std::fill(unit, unit + nr, 0.0);
          unit[i] = 1.0;
          POLYLINEINT(nr, rout, unit, poly[i]);
        }
        poly_ready = true;
      }
      for (int a = 0; a < n; ++a) {
        double g[2 * kBlock];
        if (lagged) {
          std::fill(g, g + nv, 0.0);
          for (int i = 0; i < nr; ++i) {
            const double* out = fout + static_cast<long>(i) * n * nv + a * nv;
            for (int c = 0; c < nv; ++c) g[c] += poly[i] * out[c];
          }
        } else {
          std::copy(fout + a * nv, fout + (a + 1) * nv, g);
        }
        const int slot = first + a;
        if (slot == 0) {
          std::copy(g, g + nv, G + 2 * f0);
        } else {
          for (int c = 0; c < nv; ++c) GT[static_cast<long>(2 * f0 + c) * ncol + slot - 1] = g[c];
        }
      }
    }
  }
  return true;
}

// The spectra G and GT of sample_spectra to the time grid: the step table
// (with impulse also -d step/dt), or with full the modelled response, and
// the ncol derivative columns alike.
void transform_spectra(CallState& st, bool impulse, const FullTerms* full, int ncol,
                       const double* G, const double* GT) {
  if (full != nullptr) {
    shifted_sums(G, st.full);
    if (ncol > 0) shifted_sums_columns(ncol, GT, column(st, 0), kMaxTimes);
    return;
  }
  time_values(G, st.step, impulse ? st.impulse : nullptr);
  if (ncol > 0) time_values_columns(ncol, GT, column(st, 0), kMaxTimes);
}

// Returns false, with the tables untouched, where the grid's spectrum does
// not fit the capacities (a grid reaching beyond some 1e11 s). With full,
// the modelled response goes to st.full and the derivative columns are its
// own, not the step table's.
bool columns_by_fourier(CallState& st, const KernelRoad& road, int nt, int npar, bool impulse,
                        const FullTerms* full) {
  static double omega[kMaxFrequencies];
  static int sel[kMaxDerivColumns + 1];
  static double G[2 * kMaxFrequencies];  // the response's spectrum
  // The derivative columns' spectra side by side: GT[c ncol + a].
  static double GT[kMaxDerivColumns * 2 * kMaxFrequencies];
  SpectrumPlan plan = spectrum_plan(st, road);
  int M = spectrum_frequencies(nt, omega, plan.per_decade, plan.long_filter);
  if (M == 0 && (plan.per_decade != kNodesPerDecade || plan.long_filter)) {
    plan.per_decade = kNodesPerDecade;
    plan.long_filter = false;
    M = spectrum_frequencies(nt, omega, plan.per_decade);
  }
  if (M == 0) return false;
  prepare_time_transform(nt, st.T, st.NFILT, st.FILTFREQ, plan.per_decade, plan.long_filter);
  if (full != nullptr) {
    prepare_shifted_sums(full->nout, st.T, full->nterm, full->shift.data(), full->weight.data());
  }
  int nsel = 0;
  sel[nsel++] = 0;
  for (int p = 1; p <= npar - 1; ++p) sel[nsel++] = p;
  if (npar > 0) sel[nsel++] = kHeightQuantity;
  const int ncol = nsel - 1;
  static SpectrumKey last, key;
  key.build(st, road, nt, plan);
  const bool reuse = npar == 0 && key == last;
  last.invalidate();  // set again once G is complete
  if (!reuse && !sample_spectra(st, road, plan, M, omega, nsel, sel, G, GT)) return false;
  last = key;
  transform_spectra(st, impulse, full, ncol, G, GT);
  return true;
}

// Time grid of the call: nt times from 1e-8 s, ten per decade; -1 when
// the grid would exceed the tables.
int fill_time_grid(CallState& st, bool shift_grid) {
  const int nt = time_grid_length(shift_grid);
  if (nt < 0) return nt;
  st.NT = nt;
  if (nt > 0) st.T[0] = kFirstTime;
  for (int i = 1; i < nt; ++i) st.T[i] = st.T[i - 1] * kTimeStep;
  return nt;
}

// IRESPTYPE 1. The Fourier road gives the impulse response itself; the
// Gaver-Stehfest road's is the slope of the step table (step_table_rate).
void write_dbdt(const CallState& st, int nt, bool fourier, int& NTOUT, double* TIMESOUT,
                double* RESPOUT) {
  NTOUT = nt;
  std::copy(st.T, st.T + nt, TIMESOUT);
  if (fourier) {
    std::copy(st.impulse, st.impulse + nt, RESPOUT);
    return;
  }
  step_table_rate(st.table_reading, nt, st.T, st.step, RESPOUT);
}

// IRESPTYPE 2, the response: the step table repeated (IREP 1), then
// convolved with the waveform (IWCONV 1).
void write_full_response(const CallState& st, int nt, int& NTOUT, double* TIMESOUT,
                         double* RESPOUT) {
  int n = nt;
  Column t{}, r{};
  std::copy(st.T, st.T + nt, t.begin());
  std::copy(st.step, st.step + nt, r.begin());
  if (st.IREP == 1) {
    Column t2{}, r2{};
    int m = 0;
    REPMOD_READING(st.table_reading, n, t.data(), r.data(), st.REPFREQ, m, t2.data(), r2.data());
    n = m;
    t = t2;
    r = r2;
  }
  if (st.IWCONV == 1) {
    Column t2{}, r2{};
    int m = 0;
    WAVECONV_READING(st.table_reading, n, t.data(), r.data(), m, t2.data(), r2.data());
    n = m;
    t = t2;
    r = r2;
  }
  NTOUT = n;
  std::copy(t.begin(), t.begin() + n, TIMESOUT);
  std::copy(r.begin(), r.begin() + n, RESPOUT);
}

// IRESPTYPE 2, the derivative columns: the same repetition and convolution,
// column by column. Without repetition the columns are convolved on the
// table that the response convolution already shortened, so NTOUT may drop
// further.
void write_full_columns(CallState& st, int nt, int npar, int& NTOUT, double* TIMESOUT,
                        double* DRESPOUT) {
  for (int p = 0; p < npar; ++p) {
    std::copy(column(st, p), column(st, p) + nt, DRESPOUT + static_cast<long>(p) * kMaxTimes);
  }
  if (st.IREP == 1) {
    int m = 0;
    Column t2{}, r2{};
    for (int p = 0; p < npar; ++p) {
      double* out = DRESPOUT + static_cast<long>(p) * kMaxTimes;
      REPMOD_READING(st.table_reading, nt, st.T, out, st.REPFREQ, m, t2.data(), r2.data());
      std::copy(r2.begin(), r2.begin() + m, out);
    }
    NTOUT = m;
    std::copy(t2.begin(), t2.begin() + m, TIMESOUT);
  }
  if (st.IWCONV == 1) {
    const int ncur = NTOUT;
    Column tin{}, t2{}, r2{};
    std::copy(TIMESOUT, TIMESOUT + ncur, tin.begin());
    int m = 0;
    for (int p = 0; p < npar; ++p) {
      double* out = DRESPOUT + static_cast<long>(p) * kMaxTimes;
      WAVECONV_READING(st.table_reading, ncur, tin.data(), out, m, t2.data(), r2.data());
      std::copy(r2.begin(), r2.begin() + m, out);
    }
    NTOUT = m;
    std::copy(t2.begin(), t2.begin() + m, TIMESOUT);
  }
}

// The steps shared by all four response routines: grid, step table and
// derivative columns, then the output IRESPTYPE asks for. Derivatives are
// computed for the full modelling only.
void run_response(const KernelRoad& road, bool shift_grid, int& NTOUT, double* TIMESOUT,
                  double* RESPOUT, double* DRESPOUT) {
  CallState& st = call_state();
  if (st.IRESPTYPE < 0 || st.IRESPTYPE > 2) return;  // nothing is written

  const int npar = st.IDERIV != 0 ? derivative_parameter_count(st.IMLM, st.NLAY) : 0;
  const bool full = st.IRESPTYPE == 2;
  const bool derivs = st.IDERIV > 0 && full && npar > 0;

  const int nt = fill_time_grid(st, shift_grid);
  if (nt < 0) return;

  // The Fourier road forms the repetition and the convolution from the
  // spectrum at every shifted time; the table's reading between its nodes
  // (REPMOD, WAVECONV) erred 0.1-0.4 % of the local level next to a sign
  // reversal, more where the response reverses twice in half a decade.
  const bool spectral_full = full && !st.table_convolution && (st.IREP == 1 || st.IWCONV == 1);
  const FullTerms terms = spectral_full ? full_terms(st, nt) : FullTerms{};
  // The Gaver-Stehfest road serves where the Fourier road cannot (a grid
  // beyond its spectrum's capacity), dB/dt then from the table's slopes.
  const bool fourier =
      !st.gaver_stehfest && columns_by_fourier(st, road, nt, derivs ? npar : 0, st.IRESPTYPE == 1,
                                               spectral_full ? &terms : nullptr);
  if (!fourier && st.column_by_column) columns_one_by_one(st, road, nt, derivs ? npar : 0);
  if (!fourier && !st.column_by_column) columns_in_one_pass(st, road, nt, derivs ? npar : 0);

  if (st.IRESPTYPE == 0) {
    NTOUT = nt;
    std::copy(st.T, st.T + nt, TIMESOUT);
    std::copy(st.step, st.step + nt, RESPOUT);
    return;
  }
  if (st.IRESPTYPE == 1) {
    write_dbdt(st, nt, fourier, NTOUT, TIMESOUT, RESPOUT);
    return;
  }
  if (fourier && spectral_full) {
    const int n = terms.nout;
    NTOUT = n;
    std::copy(st.T, st.T + n, TIMESOUT);
    std::copy(st.full, st.full + n, RESPOUT);
    for (int p = 0; derivs && p < npar; ++p) {
      std::copy(column(st, p), column(st, p) + n, DRESPOUT + static_cast<long>(p) * kMaxTimes);
    }
    return;
  }
  write_full_response(st, nt, NTOUT, TIMESOUT, RESPOUT);
  if (derivs) write_full_columns(st, nt, npar, NTOUT, TIMESOUT, DRESPOUT);
}

}  // namespace

int time_grid_length(bool shift_by_first_wave_time) {
  const CallState& st = call_state();
  const double t2 = 0.5 / st.REPFREQ;
  double tend = (st.IREP != 0) ? 5.0 * t2 : 2.0 * t2;
  if (shift_by_first_wave_time) tend -= st.TWAVE[0];
  const double f = std::trunc(std::log10(tend / kFirstTime));
  const double nt = 10.0 * (f + 1.0);
  if (!std::isfinite(nt) || nt > kMaxTimes) return -1;
  return std::max(0, static_cast<int>(nt));
}

namespace {

// The table (T, R) read between its nodes, as reading says.
// LogTimeSlopes: in ln t by HERMINTERPD on the high-order node slopes
// dR/d ln t. A response decaying like t^-1.5 to t^-2.5 is a smooth, nearly
// straight-line function of ln t, and the grid is uniform in ln t; read in
// linear time with chord slopes the same table was some 4 % steep late.
// HermiteChord: HERMINTERP on its chord slopes, in ln t with log_time, else
// in t. Either reading is linear in R, so derivative columns get the same
// operator.
class TableReader {
 public:
  TableReader(TableReading reading, bool log_time, int n, const double* T, const double* R)
      : chords_(reading == TableReading::HermiteChord), log_(!chords_ || log_time), n_(n), R_(R) {
    for (int i = 0; i < n; ++i) x_[i] = log_ ? std::log(T[i]) : T[i];
    if (!chords_) HERMSLOPES(n_, x_.data(), R_, slopes_.data());
  }
  // Values at the m times t (0 where t is not after 0 or outside the table).
  void values(int m, const double* t, double* v) {
    for (int j = 0; j < m; ++j) {
      // Below T(1) the table is left as well: ln of 1e-300 stands for t <= 0.
      xi_[j] = log_ ? std::log(std::max(t[j], 1e-300)) : t[j];
    }
    const int mode = 0;
    const double fill = 0.0;
    if (chords_) {
      HERMINTERP(n_, x_.data(), R_, m, xi_.data(), v, mode, fill);
    } else {
      HERMINTERPD(n_, x_.data(), R_, slopes_.data(), m, xi_.data(), v, mode, fill);
    }
  }

 private:
  bool chords_, log_;
  int n_;
  const double* R_;
  Column x_{}, slopes_{};
  std::array<double, kMaxWaveNodes> xi_{};  // abscissae of values(), cleared once per table
};

}  // namespace

void step_table_rate(TableReading reading, int N, const double* T, const double* S, double* RATE) {
  Column d{};
  if (reading == TableReading::HermiteChord) {
    HERMDERIV(N, T, S, d.data());
    for (int i = 0; i < N; ++i) RATE[i] = -d[i];
    return;
  }
  // -dS/dt = -(dS/d ln t) / t. The grid is uniform in ln t, where the
  // high-order slopes hold to some 3e-4 of a power-law decay.
  Column logt{};
  for (int i = 0; i < N; ++i) logt[i] = std::log(T[i]);
  HERMSLOPES(N, logt.data(), S, d.data());
  for (int i = 0; i < N; ++i) RATE[i] = -d[i] / T[i];
}

void REPMOD_READING(TableReading reading, const int& N, const double* T, const double* R,
                    const double& REPFREQ, int& NREP, double* TREP, double* RREP) {
  const int n = N;
  const double t2 = 0.5 / REPFREQ;
  NREP = 0;
  if (n < 1) return;
  TableReader table(reading, true, n, T, R);
  int count = 0;
  while (count < n && T[count] + 3.0 * t2 <= T[n - 1]) ++count;
  for (int i = 0; i < count; ++i) {
    double x[3], v[3];
    for (int k = 0; k < 3; ++k) x[k] = T[i] + (k + 1) * t2;
    table.values(3, x, v);
    TREP[i] = T[i];
    RREP[i] = R[i] - v[0] + v[1] - v[2];
  }
  NREP = count;
}

void WAVECONV_READING(TableReading reading, const int& N, const double* T, const double* R,
                      int& NCONV, double* TCONV, double* RCONV) {
  const CallState& st = call_state();
  const int n = N;
  NCONV = 0;
  if (n < 1) return;
  TableReader table(reading, false, n, T, R);
  int count = 0;
  while (count < n && T[count] - st.TWAVE[0] <= T[n - 1]) ++count;
  std::array<double, kMaxWaveNodes> x{}, v{};
  for (int k = 0; k < count; ++k) {
    for (int l = 0; l < st.NWAVE; ++l) x[l] = T[k] - st.TWAVE[l];
    table.values(st.NWAVE, x.data(), v.data());
    double sum = 0.0;
    for (int l = 0; l < st.NWAVE; ++l) sum += v[l] * st.D2[l];
    TCONV[k] = T[k];
    RCONV[k] = sum;
  }
  NCONV = count;
}

void REPMOD(const int& N, const double* T, const double* R, const double& REPFREQ, int& NREP,
            double* TREP, double* RREP) {
  REPMOD_READING(TableReading::LogTimeSlopes, N, T, R, REPFREQ, NREP, TREP, RREP);
}

void WAVECONV(const int& N, const double* T, const double* R, int& NCONV, double* TCONV,
              double* RCONV) {
  WAVECONV_READING(TableReading::LogTimeSlopes, N, T, R, NCONV, TCONV, RCONV);
}

void POLYLINEINT(const int& NR, const double* ROUT, const double* FOUT, double& S) {
  const CallState& st = call_state();
  std::array<double, kMaxHankelOutputs> logr{};
  const int nr = std::min(NR, kMaxHankelOutputs);
  for (int i = 0; i < nr; ++i) logr[i] = std::log(ROUT[i]);
  // Transform at every point's distance, interpolated in ln r, times q / r.
  static std::array<double, kMaxPolyPoints> w, s;
  const int mode = 0;
  const double fill = 0.0;
  HERMINTERP(nr, logr.data(), FOUT, st.npoints, st.point_logr, w.data(), mode, fill);
  // A point on its side's line (q = 0, a receiver above or below the wire,
  // even at r = 0) adds nothing.
  for (int j = 0; j < st.npoints; ++j)
    w[j] = st.point_q[j] == 0.0 ? 0.0 : w[j] * st.point_q[j] / st.point_r[j];
  // Integral along each side over its NE + 1 points, in the side's
  // abscissa (times ds/da = D cosh a on a graded side).
  double sum = 0.0;
  int first = 0;
  for (int k = 0; k < st.NPOLY; ++k) {
    const int np = st.side_elements[k] + 1;
    const double a0 = st.side_first_abscissa[k], scale = st.side_grading_scale[k];
    for (int j = 0; j < np; ++j) {
      s[j] = a0 + j * st.side_element_length[k];
      if (scale > 0.0) w[first + j] *= scale * std::cosh(s[j]);
    }
    double ik = 0.0;
    HERMINTEG(np, s.data(), w.data() + first, ik);
    sum += ik;
    first += np;
  }
  S = sum / st.area;
}

static_assert(kMaxPolyQuadrature == 3 * kMaxPolyPoints, "three points per element");

int POLYQUADRATURE(double* R, double* A) {
  const CallState& st = call_state();
  // Gauss-Legendre nodes and weights on [-1, 1].
  constexpr int kNodes = 3;
  static const double kX[kNodes] = {-0.7745966692414834, 0.0, 0.7745966692414834};
  static const double kW[kNodes] = {5.0 / 9.0, 8.0 / 9.0, 5.0 / 9.0};
  int n = 0;
  for (int k = 0; k < st.NPOLY; ++k) {
    const int ne = st.side_elements[k];
    if (ne == 0) continue;  // a side of zero length
    const PolygonSide side = polygon_side(st, k);
    const double p = side.p, q = side.q;
    const double dl = st.side_element_length[k];
    const double a0 = st.side_first_abscissa[k], scale = st.side_grading_scale[k];
    for (int e = 0; e < ne; ++e) {
      for (int g = 0; g < kNodes; ++g) {
        // The nodes stand in the side's abscissa a: on a graded side at
        // s - p = D sinh(a), with ds = D cosh(a) da.
        const double a = a0 + (e + 0.5 * (1.0 + kX[g])) * dl;
        const double r = scale > 0.0 ? std::hypot(scale * std::sinh(a), q) : std::hypot(p - a, q);
        const double ds = scale > 0.0 ? scale * std::cosh(a) : 1.0;
        R[n] = r;
        // On a side's own line (a receiver above or below the wire) the
        // side adds nothing, even at r = 0.
        A[n] = q == 0.0 ? 0.0 : 0.5 * dl * kW[g] * ds * q / (r * st.area);
        ++n;
      }
    }
  }
  return n;
}

void TEMRESP(int& NTOUT, double* TIMESOUT, double* RESPOUT, double* DRESPOUT) {
  const KernelRoad road{KERN, KERNDER, circular_value, circular_values, false, false};
  run_response(road, true, NTOUT, TIMESOUT, RESPOUT, DRESPOUT);
}

void TEMRESPIP(int& NTOUT, double* TIMESOUT, double* RESPOUT, double* DRESPOUT) {
  const KernelRoad road{KERNIP, KERNIPDER, circular_value, circular_values, true, false};
  run_response(road, false, NTOUT, TIMESOUT, RESPOUT, DRESPOUT);
}

void TEMRESPPOLY(int& NTOUT, double* TIMESOUT, double* RESPOUT, double* DRESPOUT) {
  const KernelRoad road{KERN, KERNDER, polygon_value, polygon_values, false, true};
  run_response(road, false, NTOUT, TIMESOUT, RESPOUT, DRESPOUT);
}

void TEMRESPPOLYIP(int& NTOUT, double* TIMESOUT, double* RESPOUT, double* DRESPOUT) {
  const KernelRoad road{KERNIP, KERNIPDER, polygon_value, polygon_values, true, true};
  run_response(road, false, NTOUT, TIMESOUT, RESPOUT, DRESPOUT);
}

}  // namespace murvik

// The one-pass road (all columns from one recursion per lambda and Laplace
// variable, one transform per time) against the column-by-column road,
// which runs the single-quantity kernels through one transform per column
// and time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "call_state.h"
#include "hankel.h"
#include "laplace_kernels.h"
#include "zelqoprog_call.h"

// Heap allocations through operator new while counting is on (for the
// whole test program; everything else passes straight to malloc).
namespace {
bool g_counting = false;
long g_allocations = 0;
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace murvik;
using murvik_test::ZelqoprogCall;

// Runs the call by the one-pass road and by the column-by-column road.
struct BothRoads {
  ZelqoprogCall one_pass, by_columns;
  explicit BothRoads(const ZelqoprogCall& c) : one_pass(c), by_columns(c) {
    one_pass.run();
    call_state().column_by_column = true;
    by_columns.run();
    call_state().column_by_column = false;
  }
};

// Largest |a - b| of a column over its largest magnitude.
double column_difference(const double* a, const double* b, int n) {
  double diff = 0.0, peak = 0.0;
  for (int i = 0; i < n; ++i) {
    diff = std::max(diff, std::fabs(a[i] - b[i]));
    peak = std::max(peak, std::fabs(b[i]));
  }
  return peak > 0.0 ? diff / peak : diff;
}

enum class Loop { kCentral, kOffset, kPolygon };

struct RoadCase {
  Loop loop;
  bool ip;
  int imlm;
  int iresptype;
  int irep;
  int iwconv;
  int layers = 8;
};

std::string name(const RoadCase& c) {
  const char* loop = c.loop == Loop::kCentral  ? "central"
                     : c.loop == Loop::kOffset ? "offset"
                                               : "polygon";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %d layers ip %d IMLM %d IRESPTYPE %d IREP %d IWCONV %d", loop,
                c.layers, c.ip, c.imlm, c.iresptype, c.irep, c.iwconv);
  return buf;
}

// Eight layers over conductive and resistive parts (or 30 of a smooth
// model), an airborne loop with two receiver filters and a 1 ms ramp.
ZelqoprogCall call_for(const RoadCase& rc) {
  ZelqoprogCall c;
  if (rc.layers == 8) {
    c.set_layers({40.0, 12.0, 5.0, 80.0, 300.0, 30.0, 150.0, 60.0},
                 {4.0, 7.0, 11.0, 16.0, 22.0, 30.0, 40.0});
  } else {
    std::vector<double> rho(rc.layers), thk(rc.layers - 1);
    for (int i = 0; i < rc.layers; ++i)
      rho[i] = 10.0 * std::pow(30.0, 0.5 + 0.5 * std::sin(0.4 * i));
    for (int i = 0; i + 1 < rc.layers; ++i) thk[i] = 2.0 * std::pow(1.12, i);
    c.set_layers(rho, thk);
  }
  if (rc.ip) {
    c.IMODIP = 1;
    for (int i = 0; i < rc.layers; ++i) {
      c.CHAIP[i] = 0.05 * (i % 7);
      c.TAUIP[i] = 1e-4 * std::pow(3.0, i % 5);
      c.POWIP[i] = 0.3 + 0.1 * (i % 4);
    }
  }
  c.IMLM = rc.imlm;
  c.HTX1 = 30.0;
  c.HRX1 = 32.0;
  if (rc.loop == Loop::kOffset) c.RTXRX = 12.0;
  if (rc.loop == Loop::kPolygon) {
    c.XPOLY = {-20.0, 20.0, 20.0, -20.0};
    c.YPOLY = {-20.0, -20.0, 20.0, 20.0};
    c.X0RX = 3.0;
    c.Y0RX = -2.0;
  }
  c.FILTFREQ = {3e5, 4.5e5};
  c.REPFREQ = 25.0;
  c.TWAVE = {-1e-3, -5e-4, 0.0};
  c.AWAVE = {0.0, 1.0, 0.0};
  c.IRESPTYPE = rc.iresptype;
  c.IDERIV = 1;
  c.IREP = rc.irep;
  c.IWCONV = rc.iwconv;
  return c;
}

std::vector<RoadCase> road_cases() {
  std::vector<RoadCase> cases;
  for (Loop loop : {Loop::kCentral, Loop::kOffset, Loop::kPolygon}) {
    for (bool ip : {false, true}) {
      for (int imlm : {0, 1}) {
        for (int rep : {0, 1})
          for (int conv : {0, 1}) cases.push_back({loop, ip, imlm, 2, rep, conv});
      }
      cases.push_back({loop, ip, 0, 0, 0, 0});
      cases.push_back({loop, ip, 0, 1, 0, 0});
    }
  }
  for (bool ip : {false, true}) cases.push_back({Loop::kCentral, ip, 0, 2, 1, 1, 30});
  return cases;
}

// Every output value of the one-pass road within 1e-6 of its column's
// largest magnitude of the column-by-column value, the response included.
// (The Stehfest sums amplify the rounding of the reordered arithmetic, so
// the bar is not bit-identity.)
TEST(OnePass, EveryOutputAgreesWithTheColumnByColumnRoad) {
  for (const RoadCase& rc : road_cases()) {
    const BothRoads r(call_for(rc));
    const ZelqoprogCall& a = r.one_pass;
    const ZelqoprogCall& b = r.by_columns;
    ASSERT_EQ(a.message(), "xxx") << name(rc);
    ASSERT_EQ(a.NTOUT, b.NTOUT) << name(rc);
    ASSERT_GT(a.NTOUT, 20) << name(rc);
    const int n = a.NTOUT;
    for (int i = 0; i < n; ++i) ASSERT_EQ(a.TIMESOUT[i], b.TIMESOUT[i]) << name(rc);
    double worst = column_difference(a.RESPOUT.data(), b.RESPOUT.data(), n);
    EXPECT_LE(worst, 1e-6) << name(rc) << " response";
    const int nlay = a.nlay();
    const int npar = rc.iresptype != 2 ? 0 : rc.imlm ? nlay + 1 : 2 * nlay;
    for (int p = 0; p < npar; ++p) {
      const double d = column_difference(&a.DRESPOUT[p * 512], &b.DRESPOUT[p * 512], n);
      EXPECT_LE(d, 1e-6) << name(rc) << " column " << p;
      worst = std::max(worst, d);
    }
    // Untouched beyond the columns.
    for (int p = npar; p < 512; p += 7) {
      for (int i = 0; i < 512; i += 37)
        ASSERT_EQ(a.deriv(p, i), ZelqoprogCall::kMarker) << name(rc);
    }
    std::printf("[ one pass ] %-55s largest difference %.2e\n", name(rc).c_str(), worst);
  }
}

// The state of a call is static: a call with derivatives allocates nothing.
TEST(OnePass, CallsAllocateNothing) {
  for (Loop loop : {Loop::kCentral, Loop::kPolygon}) {
    ZelqoprogCall c = call_for({loop, true, 0, 2, 1, 1});
    c.run();
    g_allocations = 0;
    g_counting = true;
    c.run();
    g_counting = false;
    EXPECT_EQ(g_allocations, 0);
    EXPECT_EQ(c.message(), "xxx");
  }
}

// The one-pass kernel quantity by quantity against the single-quantity
// kernels at the same lambda and time.
TEST(OnePass, KernelQuantitiesAreTheSingleKernels) {
  for (bool ip : {false, true}) {
    ZelqoprogCall c = call_for({Loop::kCentral, ip, 0, 3, 0, 0});
    c.run();
    CallState& st = call_state();
    const int nq = 2 * st.NLAY;
    for (double t : {1e-7, 1e-5, 1e-3}) {
      prepare_kernel_columns(t, ip);
      std::vector<int> all(nq);
      for (int p = 0; p < nq; ++p) all[p] = p;
      std::vector<std::vector<double>> one(nq), single(nq);
      for (double lambda = 1e-4; lambda < 1.0; lambda *= 1.7) {
        std::vector<double> v(nq);
        KERNCOLUMNS(lambda, t, nq, all.data(), v.data());
        for (int p = 0; p < nq; ++p) {
          st.IDERPAR = p;
          one[p].push_back(v[p]);
          single[p].push_back(p == 0 ? (ip ? KERNIP(lambda, t) : KERN(lambda, t))
                                     : (ip ? KERNIPDER(lambda, t) : KERNDER(lambda, t)));
        }
      }
      // The Stehfest weights (up to 4e9) magnify last-digit differences: the
      // chain of upward factors is multiplied in another order, and with IP
      // the response kernel forms sigma(s) as 1 / (rho (1 - m ...)), the
      // derivative kernel as sigma F, where the one recursion takes the
      // first. Over the lambda sum of the transform the differences shrink
      // (the outputs above); a wrong term would differ at order one here.
      const double bar = ip ? 2e-5 : 1e-6;
      for (int p = 0; p < nq; ++p) {
        EXPECT_LE(
            column_difference(one[p].data(), single[p].data(), static_cast<int>(one[p].size())),
            p == 0 ? 1e-15 : bar)
            << "ip " << ip << " t " << t << " quantity " << p;
      }
    }
  }
}

// The windows of columns whose sums are underflow noise run to lambda of
// 1e-60 and 1e28: there the one-pass kernel shares one recursion below the
// surface among all lambdas whose square vanishes, and takes exponents at
// the clamp without exp. Neither changes a value: the response quantity is
// the response kernel's to the last digit (with IP, which has no clamp in
// the response kernel, to 1e-14), and a value from the shared recursion is
// the one a fresh recursion gives.
TEST(OnePass, ExtremeWavenumbersKeepTheirValues) {
  for (bool ip : {false, true}) {
    ZelqoprogCall c = call_for({Loop::kCentral, ip, 0, 3, 0, 0});
    c.run();
    const int nq = 2 * call_state().NLAY;
    std::vector<int> all(nq);
    for (int p = 0; p < nq; ++p) all[p] = p;
    std::vector<double> v(nq), fresh(nq);
    for (double t : {1e-7, 1e-3}) {
      prepare_kernel_columns(t, ip);
      for (double lambda = 1e-60; lambda < 1e29; lambda *= 10.0) {
        KERNCOLUMNS(lambda, t, nq, all.data(), v.data());
        const double k = ip ? KERNIP(lambda, t) : KERN(lambda, t);
        if (ip) {
          EXPECT_NEAR(v[0], k, 1e-14 * std::fabs(k)) << "t " << t << " lambda " << lambda;
        } else {
          EXPECT_EQ(v[0], k) << "t " << t << " lambda " << lambda;
        }
      }
      prepare_kernel_columns(t, ip);
      KERNCOLUMNS(1e-40, t, nq, all.data(), v.data());
      KERNCOLUMNS(1e-50, t, nq, all.data(), v.data());
      prepare_kernel_columns(t, ip);
      KERNCOLUMNS(1e-50, t, nq, all.data(), fresh.data());
      for (int p = 0; p < nq; ++p)
        EXPECT_EQ(v[p], fresh[p]) << "ip " << ip << " t " << t << " quantity " << p;
    }
  }
}

// Quantity q of the test kernel: lambda e^(-lambda z_q), whose transforms
// converge at different rates, so the columns stop at different samples.
constexpr double kHeights[3] = {1.0, 30.0, 300.0};

double test_kernel(int q, double lambda) { return lambda * std::exp(-lambda * kHeights[q]); }
void test_columns(const double& lambda, const double&, const int& nsel, const int* sel, double* v) {
  for (int m = 0; m < nsel; ++m) v[sel[m]] = test_kernel(sel[m], lambda);
}
double test_kernel_0(const double& lambda, const double&) { return test_kernel(0, lambda); }
double test_kernel_1(const double& lambda, const double&) { return test_kernel(1, lambda); }
double test_kernel_2(const double& lambda, const double&) { return test_kernel(2, lambda); }

// Each column of the multi-column transform gives the sum FHTCONV gives it
// alone (fresh columns) or after the call it continues (IKEEP 1), in
// single-radius and range mode: the early stop of each column is its own.
TEST(OnePass, TransformColumnsStopWhereTheirOwnTransformStops) {
  const HankelKernel single[3] = {test_kernel_0, test_kernel_1, test_kernel_2};
  const HankelColumn cols[5] = {{0, 0, -1}, {1, 0, -1}, {2, 0, -1}, {1, 1, 1}, {2, -1, 2}};
  for (const char* type : {"J0", "J1"}) {
    for (double rhi : {-1.0, 400.0}) {
      const double rlo = 20.0;
      int ndec = 15, nr = 0;
      double lo = rlo, hi = rhi;
      std::vector<double> rout(kMaxHankelOutputs), fout(5 * kMaxHankelOutputs);
      FHTCONVCOLUMNS(type, ndec, lo, hi, test_columns, 0.0, 3, 5, cols, 1e-4, nr, rout.data(),
                     fout.data(), kMaxHankelOutputs);
      ASSERT_GT(nr, 0);
      EXPECT_EQ(ndec, 10);
      for (int c = 0; c < 5; ++c) {
        const HankelColumn& col = cols[c];
        int nd = 15, n2 = 0;
        double l2 = rlo, h2 = rhi;
        std::vector<double> r2(kMaxHankelOutputs), f2(kMaxHankelOutputs);
        if (col.reuse >= 0) {  // the call it continues
          FHTCONV(type, nd, l2, h2, single[cols[col.reuse].quantity], 0.0, 0, cols[col.reuse].ipow,
                  1e-4, n2, r2.data(), f2.data());
          l2 = rlo;
          h2 = rhi;
        }
        FHTCONV(type, nd, l2, h2, single[col.quantity], 0.0, col.reuse >= 0 ? 1 : 0, col.ipow, 1e-4,
                n2, r2.data(), f2.data());
        ASSERT_EQ(n2, nr);
        const double diff = column_difference(&fout[c * kMaxHankelOutputs], f2.data(), nr);
        EXPECT_LE(diff, 1e-13) << type << " rhi " << rhi << " column " << c;
        for (int i = 0; i < nr; ++i) EXPECT_EQ(rout[i], r2[i]);
      }
    }
  }
}

TEST(OnePass, TransformRefusesColumnsItCannotServe) {
  const HankelColumn later[2] = {{0, 0, 1}, {0, 0, -1}};
  const HankelColumn outside[1] = {{3, 0, -1}};
  int ndec = 15, nr = 7;
  double lo = 20.0, hi = -1.0, rout[1] = {-1.0}, fout[2] = {-1.0, -1.0};
  FHTCONVCOLUMNS("J1", ndec, lo, hi, test_columns, 0.0, 3, 2, later, 1e-4, nr, rout, fout, 1);
  EXPECT_EQ(nr, 0);
  nr = 7;
  FHTCONVCOLUMNS("J1", ndec, lo, hi, test_columns, 0.0, 3, 1, outside, 1e-4, nr, rout, fout, 1);
  EXPECT_EQ(nr, 0);
  nr = 7;
  hi = 400.0;  // range mode with room for one output per column
  FHTCONVCOLUMNS("J1", ndec, lo, hi, test_columns, 0.0, 3, 1, later + 1, 1e-4, nr, rout, fout, 1);
  EXPECT_EQ(nr, 0);
  EXPECT_EQ(rout[0], -1.0);
  EXPECT_EQ(fout[0], -1.0);
}

}  // namespace

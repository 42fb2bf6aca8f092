// ZELQOPROG: argument checks, set-up of the call state and dispatch to one
// of the four response routines. The library never ends its host process:
// an input it cannot compute is refused with its reason in ERR and
// NTOUT = 0, and nothing else is written.
#define MURVIK_BUILDING_LIBRARY
#include "Murvik.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "call_state.h"
#include "layered_earth.h"
#include "responses.h"
#include "zelqoprog.h"

namespace murvik {

double SEGDIST(const double& x1, const double& y1, const double& x2, const double& y2,
               const double& x0, const double& y0) {
  const double dx = x2 - x1, dy = y2 - y1;
  if (dx == 0.0 && dy == 0.0) return std::hypot(x0 - x1, y0 - y1);
  const double g = (dx * (x0 - x1) + dy * (y0 - y1)) / (dx * dx + dy * dy);
  if (g < 0.0) return std::hypot(x0 - x1, y0 - y1);
  if (g > 1.0) return std::hypot(x0 - x2, y0 - y2);
  return std::hypot(x0 - (x1 + g * dx), y0 - (y1 + g * dy));
}

PolygonSide polygon_side(const CallState& st, int k) {
  PolygonSide s;
  const double xk = st.XPOLY[k], yk = st.YPOLY[k];
  const double dx = st.XPOLY[k + 1] - xk, dy = st.YPOLY[k + 1] - yk;
  s.len = std::hypot(dx, dy);
  const double d = SEGDIST(xk, yk, st.XPOLY[k + 1], st.YPOLY[k + 1], st.X0RX, st.Y0RX);
  s.dist3 = std::sqrt(d * d + st.dzmin * st.dzmin);
  if (s.len > 0.0) {
    s.ux = dx / s.len;
    s.uy = dy / s.len;
  }
  s.p = (st.X0RX - xk) * s.ux + (st.Y0RX - yk) * s.uy;
  s.q = s.ux * (st.Y0RX - yk) - (st.X0RX - xk) * s.uy;
  return s;
}

// Abramowitz and Stegun 17.3.34: K = sum a_i m1^i + ln(1/m1) sum b_i m1^i.
double ELLIPK(const double& m) {
  const double m1 = 1.0 - m;
  const double a =
      1.38629436112 +
      m1 * (0.09666344259 + m1 * (0.03590092383 + m1 * (0.03742563713 + m1 * 0.01451196212)));
  const double b =
      0.5 + m1 * (0.12498593597 + m1 * (0.06880248576 + m1 * (0.03328355346 + m1 * 0.00441787012)));
  return a + b * std::log(1.0 / m1);
}

// Abramowitz and Stegun 17.3.36: E = 1 + sum a_i m1^i + ln(1/m1) sum b_i m1^i;
// at m = 1 the logarithmic term vanishes in the limit.
double ELLIPE(const double& m) {
  const double m1 = 1.0 - m;
  if (m1 == 0.0) return 1.0;
  const double a =
      1.0 + m1 * (0.44325141463 + m1 * (0.06260601220 + m1 * (0.04757383546 + m1 * 0.01736506451)));
  const double b =
      m1 * (0.24998368310 + m1 * (0.09200180037 + m1 * (0.04069697526 + m1 * 0.00526449639)));
  return a + b * std::log(1.0 / m1);
}

namespace {

// Vertical field of a circular current loop of radius a at horizontal
// distance r and vertical distance z, up to the positive factor
// mu0 I / (2 pi) (the loop field in complete elliptic integrals, as in
// Smythe, Static and Dynamic Electricity):
//   [K(m) + (a^2 - r^2 - z^2) / ((a - r)^2 + z^2) E(m)] / sqrt((a + r)^2 + z^2),
// m = 4 a r / ((a + r)^2 + z^2). Positive inside the loop.
double loop_vertical_field(double a, double r, double z) {
  const double far2 = (a + r) * (a + r) + z * z;
  const double near2 = (a - r) * (a - r) + z * z;
  const double m = 4.0 * a * r / far2;
  return (ELLIPK(m) + (a * a - r * r - z * z) / near2 * ELLIPE(m)) / std::sqrt(far2);
}

}  // namespace

double ZEROCOUPLE(const double& area, const double& dz) {
  const double a = std::sqrt(area / kPiKernel);
  // The field depends on dz only through dz^2: a receiver below the loop
  // has the zero-coupling radius of one as far above it.
  const double z = std::fabs(dz);
  if (!(a > 0.0) || !std::isfinite(a) || !std::isfinite(z)) return std::nan("");
  if (z == 0.0) return a;
  double r_prev = a;
  double f_prev = loop_vertical_field(a, a, z);
  for (int k = 1; k <= 1000; ++k) {
    const double r = a + 0.001 * k * z;
    const double f = loop_vertical_field(a, r, z);
    if ((f > 0.0) != (f_prev > 0.0)) return r_prev - f_prev * (r - r_prev) / (f - f_prev);
    r_prev = r;
    f_prev = f;
  }
  return std::nan("");
}

namespace {

constexpr std::string_view kWaveformLine1 = "ERROR: Input inconsistency: Program stopped";
constexpr std::string_view kWaveformLine2 = "ERROR: Waveform longer than halfperiod.";
constexpr std::string_view kPolygonLine = "POLYGON WITH LESS THAN 3 SIDES: FALSE INPUT";

void write_err(char* err, std::string_view text) {
  const std::size_t n = std::min<std::size_t>(text.size(), MURVIK_ERR_LENGTH);
  std::memcpy(err, text.data(), n);
  std::memset(err + n, ' ', MURVIK_ERR_LENGTH - n);
}

// Appends the waveform lines to the diagnostic file in the temp folder;
// silently skipped when the file cannot be written.
void append_diagnostic_file() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  std::ofstream out(dir / "Murvik_messages.txt", std::ios::app);
  if (!out) return;
  out << kWaveformLine1 << '\n' << kWaveformLine2 << '\n';
}

bool finite_all(const double* v, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

struct Args {
  int imlm, nlay, imodip, npoly, iresptype, ideriv, nfilt, nwave;
};

// Limits of the call state; checked before anything is stored.
const char* check_capacities(const Args& a) {
  if (a.nlay < 1 || a.nlay > kMaxLayers) return "ERROR: Input inconsistency: NLAY must be 1 to 512";
  if (a.ideriv > 0) {
    const int npar = derivative_parameter_count(a.imlm, a.nlay);
    if (npar > kMaxDerivColumns)
      return "ERROR: Input inconsistency: more than 512 derivative columns (NLAY above 256 for a "
             "layered model)";
  }
  if (a.nfilt < 0 || a.nfilt > kMaxLowPassFilters)
    return "ERROR: Input inconsistency: NFILT must be 0 to 16";
  if (a.nwave < 2 || a.nwave > kMaxWaveNodes)
    return "ERROR: Input inconsistency: NWAVE must be 2 to 512";
  if (a.npoly > kMaxPolyCorners)
    return "ERROR: Input inconsistency: NPOLY above 511 polygon corners";
  return nullptr;
}

// Values the physics cannot work with; checked only when a response
// routine will run.
const char* check_values(const Args& a, const double* RHON, const double* DEPN,
                         const double* TXAREA, const double* REPFREQ, const double* FILTFREQ,
                         const double* TWAVE, const double* AWAVE) {
  for (int i = 0; i < a.nlay; ++i) {
    if (RHON[i] == 0.0 || !std::isfinite(RHON[i]))
      return "ERROR: Input inconsistency: layer resistivity zero or not finite";
  }
  if (!finite_all(DEPN, a.nlay)) return "ERROR: Input inconsistency: layer depth not finite";
  if (!(*REPFREQ > 0.0) || !std::isfinite(*REPFREQ))
    return "ERROR: Input inconsistency: REPFREQ must be positive";
  for (int i = 0; i < a.nfilt; ++i) {
    if (!(FILTFREQ[i] > 0.0) || !std::isfinite(FILTFREQ[i]))
      return "ERROR: Input inconsistency: filter cut-off frequency must be positive";
  }
  if (!finite_all(TWAVE, a.nwave) || !finite_all(AWAVE, a.nwave))
    return "ERROR: Input inconsistency: waveform not finite";
  for (int i = 1; i < a.nwave; ++i) {
    if (!(TWAVE[i] > TWAVE[i - 1]))
      return "ERROR: Input inconsistency: waveform times must be strictly increasing";
  }
  if (a.npoly == 0 && (!(*TXAREA > 0.0) || !std::isfinite(*TXAREA)))
    return "ERROR: Input inconsistency: TXAREA must be positive";
  return nullptr;
}

// Polygon element tables (NPOLY >= 3). Elements of a tenth of the
// receiver's distance from each side, measured in 3-D with the smallest
// height difference dzmin, uniform along every side while all sides' points
// stay within kUniformPolyPoints (so every polygon computed with uniform
// elements before is computed as before). Beyond that every side is graded
// towards the receiver's foot point: with the abscissa a of s = p + D
// sinh(a), D the receiver's 3-D distance from the side's line, equal steps
// in a make an element a tenth of its own distance from the receiver,
// growing by e^0.1 a step away from the foot point, so that a side of
// length L takes some 20 ln(L / D) elements instead of L / (0.1 D) (the
// sinh transformation of nearly singular integrals: Johnston and Elliott,
// Int. J. Numer. Methods Eng., 2005). Returns a message when the receiver
// lies on a side with dzmin = 0 (a singular field), when graded elements
// would stand closer than kNearestWire to it, or when the tables cannot
// hold the points.
constexpr int kUniformPolyPoints = 512;
constexpr double kElementFraction = 0.1;
constexpr double kNearestWire = 0.1;  // m
constexpr std::string_view kOnSide =
    "ERROR: Input inconsistency: receiver lies on a side of the transmitter polygon";
constexpr std::string_view kNearSide =
    "ERROR: Input inconsistency: receiver closer than 0.1 m to a side of the transmitter polygon";
constexpr std::string_view kTooManyPoints =
    "ERROR: Input inconsistency: polygon needs more than 4096 element points";
static_assert(kMaxPolyPoints == 4096, "kTooManyPoints names the capacity");

double uniform_elements(const PolygonSide& s) {
  return std::trunc(s.len / (kElementFraction * s.dist3)) + 1.0;
}

const char* build_polygon_tables(CallState& st) {
  const int n = st.NPOLY;
  st.XPOLY[n] = st.XPOLY[0];
  st.YPOLY[n] = st.YPOLY[0];
  double uniform_points = 0.0;
  for (int k = 0; k < n; ++k) {
    const PolygonSide s = polygon_side(st, k);
    if (s.len > 0.0 && s.dist3 == 0.0) return kOnSide.data();
    uniform_points += (s.len > 0.0 ? uniform_elements(s) : 0.0) + 1.0;
  }
  const bool graded = !(uniform_points <= kUniformPolyPoints);
  st.rmin = 1e30;
  st.rmax = 0.0;
  st.perimeter = 0.0;
  st.npoints = 0;
  double area2 = 0.0;
  for (int k = 0; k < n; ++k) {
    const PolygonSide s = polygon_side(st, k);
    st.perimeter += s.len;
    area2 += st.XPOLY[k] * st.YPOLY[k + 1] - st.YPOLY[k] * st.XPOLY[k + 1];
    int ne = 0;
    double a0 = 0.0, scale = 0.0, dl = 0.0;
    if (s.len > 0.0) {
      double elements = uniform_elements(s);
      if (graded) {
        if (s.dist3 < kNearestWire) return kNearSide.data();
        // A receiver on the side's line beyond its end, at the loop's
        // height, leaves D = 0; the side adds nothing there (q = 0), and
        // any positive scale spaces its points.
        scale = std::hypot(s.q, st.dzmin);
        if (scale == 0.0) scale = s.dist3;
        a0 = std::asinh(-s.p / scale);
        const double a1 = std::asinh((s.len - s.p) / scale);
        elements = std::trunc((a1 - a0) / kElementFraction) + 1.0;
        dl = (a1 - a0) / elements;
      } else {
        dl = s.len / elements;
      }
      if (!(elements + 1.0 + st.npoints <= kMaxPolyPoints)) return kTooManyPoints.data();
      ne = static_cast<int>(elements);
    } else if (st.npoints + 1 > kMaxPolyPoints) {
      return kTooManyPoints.data();
    }
    // A side of zero length keeps one point and contributes nothing.
    st.side_elements[k] = ne;
    st.side_element_length[k] = dl;
    st.side_first_abscissa[k] = a0;
    st.side_grading_scale[k] = scale;
    for (int j = 0; j <= ne; ++j) {
      double r = 0.0;
      if (ne == 0) {
        r = std::hypot(st.X0RX - st.XPOLY[k], st.Y0RX - st.YPOLY[k]);
      } else if (scale > 0.0) {
        r = std::hypot(scale * std::sinh(a0 + j * dl), s.q);  // s - p = D sinh(a)
      } else {
        r = std::hypot(s.p - j * dl, s.q);
      }
      st.point_q[st.npoints] = s.q;
      st.point_r[st.npoints] = r;
      st.point_logr[st.npoints] = std::log(r);
      // The transform's range covers the points that add to the field: a
      // side on the receiver's line (q = 0) adds nothing, and its points
      // reach r = 0 under a receiver above its wire or a corner.
      if (s.q != 0.0) {
        st.rmin = std::min(st.rmin, r);
        st.rmax = std::max(st.rmax, r);
      }
      ++st.npoints;
    }
  }
  st.area = 0.5 * area2;
  if (st.area == 0.0 || !std::isfinite(st.area))
    return "ERROR: Input inconsistency: transmitter polygon encloses no area";
  return nullptr;
}

// The smallest height difference dzmin of the transmitter-receiver pairs in
// use, those whose two polarity factors are both non-zero (a loop or coil
// switched off keeps whatever height the caller gives it); 0 when no pair
// is in use.
double smallest_height_difference(const CallState& st) {
  const struct {
    int tx, rx;
    double htx, hrx;
  } pairs[] = {{st.ISHTX1, st.ISHRX1, st.HTX1, st.HRX1},
               {st.ISHTX2, st.ISHRX1, st.HTX2, st.HRX1},
               {st.ISHTX1, st.ISHRX2, st.HTX1, st.HRX2},
               {st.ISHTX2, st.ISHRX2, st.HTX2, st.HRX2}};
  double dz = -1.0;
  for (const auto& pair : pairs) {
    if (pair.tx == 0 || pair.rx == 0) continue;
    const double d = std::fabs(pair.hrx - pair.htx);
    dz = dz < 0.0 ? d : std::min(dz, d);
  }
  return std::max(dz, 0.0);
}

// D2(k): jump of the waveform's slope at node k, the slope being 0 before
// the first and after the last node.
void fill_slope_changes(CallState& st) {
  const int n = st.NWAVE;
  double prev = 0.0;
  for (int i = 0; i < n - 1; ++i) {
    const double slope = (st.AWAVE[i + 1] - st.AWAVE[i]) / (st.TWAVE[i + 1] - st.TWAVE[i]);
    st.D2[i] = slope - prev;
    prev = slope;
  }
  st.D2[n - 1] = -prev;
}

}  // namespace

}  // namespace murvik

namespace {

using namespace murvik;

// The whole call; returns the refusal message or nullptr.
const char* run_zelqoprog(MURVIK_ZELQOPROG_ARGS) {
  (void)ERR;
  const Args a{*IMLM, *NLAY, *IMODIP, *NPOLY, *IRESPTYPE, *IDERIV, *NFILT, *NWAVE};
  if (const char* m = check_capacities(a)) return m;
  if (a.npoly >= 1 && a.npoly < 3) {
    std::printf(" %s\n", kPolygonLine.data());
    return kPolygonLine.data();
  }
  const bool runs = (a.imodip == 0 || a.imodip == 1) && a.npoly >= 0;
  if (runs) {
    if (const char* m = check_values(a, RHON, DEPN, TXAREA, REPFREQ, FILTFREQ, TWAVE, AWAVE))
      return m;
  }

  CallState& st = call_state();
  st.IMLM = a.imlm;
  st.NLAY = a.nlay;
  std::copy(RHON, RHON + a.nlay, st.resistivity);
  std::copy(DEPN, DEPN + a.nlay, st.depth);
  st.IMODIP = a.imodip;
  if (a.imodip >= 1) {
    std::copy(CHAIP, CHAIP + a.nlay, st.chargeability);
    std::copy(TAUIP, TAUIP + a.nlay, st.time_constant);
    std::copy(POWIP, POWIP + a.nlay, st.exponent);
  }
  st.TXAREA = *TXAREA;
  st.RTXRX = *RTXRX;
  st.IZEROPOS = *IZEROPOS;
  st.ISHTX1 = *ISHTX1;
  st.ISHTX2 = *ISHTX2;
  st.ISHRX1 = *ISHRX1;
  st.ISHRX2 = *ISHRX2;
  st.HTX1 = std::fabs(*HTX1);
  st.HTX2 = std::fabs(*HTX2);
  st.HRX1 = std::fabs(*HRX1);
  st.HRX2 = std::fabs(*HRX2);
  st.IRESPTYPE = a.iresptype;
  st.IDERIV = a.ideriv;
  st.NFILT = a.nfilt;
  st.REPFREQ = *REPFREQ;
  std::copy(FILTFREQ, FILTFREQ + a.nfilt, st.FILTFREQ);
  st.IREP = (a.iresptype >= 2) ? *IREP : 0;
  st.IWCONV = (a.iresptype >= 2) ? *IWCONV : 0;

  st.NPOLY = a.npoly;
  st.dzmin = 0.0;
  if (a.npoly >= 3) {
    std::copy(XPOLY, XPOLY + a.npoly, st.XPOLY);
    std::copy(YPOLY, YPOLY + a.npoly, st.YPOLY);
    st.X0RX = *X0RX;
    st.Y0RX = *Y0RX;
    st.dzmin = smallest_height_difference(st);
  }
  st.NWAVE = a.nwave;
  std::copy(TWAVE, TWAVE + a.nwave, st.TWAVE);
  std::copy(AWAVE, AWAVE + a.nwave, st.AWAVE);
  for (int i = 0; i < a.nlay; ++i) st.conductivity[i] = 1.0 / st.resistivity[i];
  for (int i = 0; i + 1 < a.nlay; ++i) st.thickness[i] = st.depth[i + 1] - st.depth[i];

  // A circular loop is modelled as the circle of the same area; an offset
  // below 1 cm counts as a central receiver.
  st.loop_radius = std::sqrt(st.TXAREA / kPiKernel);
  if (st.IZEROPOS >= 1) st.zero_coupling_radius = ZEROCOUPLE(st.TXAREA, st.HRX1 - st.HTX1);
  st.central_loop = st.RTXRX < 0.01 && a.npoly == 0;
  fill_slope_changes(st);
  if (a.npoly >= 3) {
    if (const char* m = build_polygon_tables(st)) return m;
  }

  if (!runs) return nullptr;
  if (std::fabs(st.TWAVE[0]) > 0.5 / st.REPFREQ) {
    std::printf("%s\n%s\n", kWaveformLine1.data(), kWaveformLine2.data());
    append_diagnostic_file();
    return "ERROR: Input inconsistency: Program stopped. ERROR: Waveform longer than halfperiod.";
  }
  if (a.iresptype < 0 || a.iresptype > 2) return nullptr;  // nothing is written
  // The circular loop without IP lengthens its grid by -TWAVE(1).
  const bool shift = a.imodip == 0 && a.npoly == 0;
  if (time_grid_length(shift) < 0)
    return "ERROR: Input inconsistency: time grid longer than 512 times (REPFREQ too low)";

  int ntout = *NTOUT;
  if (a.imodip == 0 && a.npoly == 0) TEMRESP(ntout, TIMESOUT, RESPOUT, DRESPOUT);
  if (a.imodip == 0 && a.npoly >= 3) TEMRESPPOLY(ntout, TIMESOUT, RESPOUT, DRESPOUT);
  if (a.imodip == 1 && a.npoly == 0) TEMRESPIP(ntout, TIMESOUT, RESPOUT, DRESPOUT);
  if (a.imodip == 1 && a.npoly >= 3) TEMRESPPOLYIP(ntout, TIMESOUT, RESPOUT, DRESPOUT);
  *NTOUT = ntout;
  return nullptr;
}

}  // namespace

extern "C" MURVIK_API void ZELQOPROG(MURVIK_ZELQOPROG_ARGS) {
  if (ERR == nullptr || NTOUT == nullptr) return;  // nowhere to report to
  write_err(ERR, "xxx");
  const void* required[] = {IMLM,     NLAY,    RHON,   DEPN,      IMODIP, TXAREA,   RTXRX,
                            IZEROPOS, ISHTX1,  ISHTX2, ISHRX1,    ISHRX2, HTX1,     HTX2,
                            HRX1,     HRX2,    NPOLY,  IRESPTYPE, IDERIV, IREP,     IWCONV,
                            NFILT,    REPFREQ, NWAVE,  TWAVE,     AWAVE,  TIMESOUT, RESPOUT};
  bool missing = false;
  for (const void* p : required) missing = missing || p == nullptr;
  // Arrays that this call reads or writes only for some switches.
  if (!missing) {
    missing = (*IMODIP >= 1 && (!CHAIP || !TAUIP || !POWIP)) ||
              (*NPOLY >= 3 && (!XPOLY || !YPOLY || !X0RX || !Y0RX)) || (*NFILT > 0 && !FILTFREQ) ||
              (*IDERIV > 0 && *IRESPTYPE == 2 && !DRESPOUT);
  }
  if (missing) {
    write_err(ERR, "ERROR: Input inconsistency: missing argument");
    *NTOUT = 0;
    return;
  }
  const char* message = nullptr;
  try {
    message =
        run_zelqoprog(IMLM, NLAY, RHON, DEPN, IMODIP, CHAIP, TAUIP, POWIP, TXAREA, RTXRX, IZEROPOS,
                      ISHTX1, ISHTX2, ISHRX1, ISHRX2, HTX1, HTX2, HRX1, HRX2, NPOLY, XPOLY, YPOLY,
                      X0RX, Y0RX, IRESPTYPE, IDERIV, IREP, IWCONV, NFILT, REPFREQ, FILTFREQ, NWAVE,
                      TWAVE, AWAVE, NTOUT, TIMESOUT, RESPOUT, DRESPOUT, ERR);
  } catch (...) {
    message = "ERROR: internal failure in ZELQOPROG";
  }
  if (message != nullptr) {
    write_err(ERR, message);
    *NTOUT = 0;
  }
}

// The process-wide call state of Murvik: everything one call of ZELQOPROG
// needs, copied from its arguments or derived from them, and the working
// tables of the response routines. ZELQOPROG fills it, the response routines
// and the layered-earth kernels read it. The capacities below are the
// library's limits; ZELQOPROG refuses calls that would exceed them.
//
// Arrays are 0-based: layer j (counted from 1) sits at index j-1.
#pragma once

namespace murvik {

inline constexpr int kMaxLayers = 512;
inline constexpr int kMaxLowPassFilters = 16;
inline constexpr int kMaxWaveNodes = 512;
inline constexpr int kMaxPolyCorners = 511;  // the first corner is repeated after the last
inline constexpr int kMaxPolyPoints = 4096;
inline constexpr int kMaxTimes = 512;
inline constexpr int kMaxDerivColumns = 512;

// How a table road reads the step table: between its nodes in REPMOD and
// WAVECONV, and for the dB/dt of the Gaver-Stehfest road at its nodes.
enum class TableReading {
  // Cubic Hermite in ln t on the high-order node slopes of HERMSLOPES, and
  // dB/dt from those slopes: the reading the table roads take.
  LogTimeSlopes,
  // The chord-slope routines of hermite.h: HERMINTERP, REPMOD in ln t and
  // WAVECONV in linear t, and dB/dt = -HERMDERIV in linear t. Exact for a
  // straight line in the time it reads in (and for a quadratic on equal
  // steps), but on a decaying response far coarser than LogTimeSlopes.
  HermiteChord,
};

struct CallState {
  // Layered model. Conductivity in S/m, depths and thicknesses in m.
  int IMLM = 0;
  int NLAY = 0;
  double resistivity[kMaxLayers] = {};
  double conductivity[kMaxLayers] = {};
  double depth[kMaxLayers] = {};
  double thickness[kMaxLayers] = {};  // layers 1..NLAY-1

  // Cole-Cole parameters per layer.
  int IMODIP = 0;
  double chargeability[kMaxLayers] = {};
  double time_constant[kMaxLayers] = {};  // s
  double exponent[kMaxLayers] = {};

  // Loop and receiver.
  double TXAREA = 0.0;       // m2
  double loop_radius = 0.0;  // sqrt(TXAREA / pi), m
  double RTXRX = 0.0;        // m
  bool central_loop = false;
  int IZEROPOS = 0;
  // ZEROCOUPLE of the loop for receiver coil 1 over transmitter loop 1,
  // computed when IZEROPOS >= 1 (else as the last such call left it). No
  // response or derivative depends on it.
  double zero_coupling_radius = 0.0;
  int ISHTX1 = 0, ISHTX2 = 0, ISHRX1 = 0, ISHRX2 = 0;
  double HTX1 = 0.0, HTX2 = 0.0, HRX1 = 0.0, HRX2 = 0.0;  // absolute heights, m

  // Switches. IREP and IWCONV are kept only for full modelling.
  int IRESPTYPE = 0;
  int IDERIV = 0;
  int IREP = 0;
  int IWCONV = 0;

  // Receiver low-pass filters (Hz) and repetition frequency (Hz).
  int NFILT = 0;
  double REPFREQ = 0.0;
  double FILTFREQ[kMaxLowPassFilters] = {};

  // Transmitter waveform: node times (s), relative amplitudes, and D2, the
  // jump of the waveform's slope at each node (slope 0 outside the nodes).
  int NWAVE = 0;
  double TWAVE[kMaxWaveNodes] = {};
  double AWAVE[kMaxWaveNodes] = {};
  double D2[kMaxWaveNodes] = {};

  // Polygonal loop: corners with the first repeated after the last, the
  // receiver position, and the smallest transmitter-receiver height gap.
  int NPOLY = 0;
  double XPOLY[kMaxPolyCorners + 1] = {};
  double YPOLY[kMaxPolyCorners + 1] = {};
  double X0RX = 0.0, Y0RX = 0.0;
  double dzmin = 0.0;

  // Polygon element tables: per side its element count and length; per
  // point (NE + 1 per side, in side order) the signed perpendicular
  // distance q of the receiver from the side's line, the distance r from
  // the receiver and ln r.
  //
  // A side's points stand at equal steps DL of its abscissa a, a_j =
  // a0 + j DL. On a uniform side (scale D = 0) the abscissa is the length
  // along the side from its first corner, a0 = 0. On a graded side the
  // point at a lies at s = p + D sinh(a) along it, p the receiver's foot
  // point on the side's line and D the receiver's 3-D distance from that
  // line (with dzmin), ds/da = D cosh(a): elements of a tenth of their
  // distance from the receiver, growing geometrically away from the foot
  // point (zelqoprog.cpp).
  int side_elements[kMaxPolyCorners] = {};
  double side_element_length[kMaxPolyCorners] = {};
  double side_first_abscissa[kMaxPolyCorners] = {};
  double side_grading_scale[kMaxPolyCorners] = {};
  int npoints = 0;
  double point_q[kMaxPolyPoints] = {};
  double point_r[kMaxPolyPoints] = {};
  double point_logr[kMaxPolyPoints] = {};
  double rmin = 0.0, rmax = 0.0;
  double perimeter = 0.0;
  double area = 0.0;  // signed, positive for counter-clockwise corners

  // Which parameter the derivative kernels differentiate by (1-based):
  // 1..NLAY conductivity of that layer, NLAY+1..2 NLAY-1 thickness of layer
  // IDERPAR - NLAY (see is_conductivity_parameter below).
  int IDERPAR = 1;

  // Test and benchmark switch, never set by ZELQOPROG: fill the response
  // and derivative tables the plain way instead of all columns from one
  // pass: on the Fourier road the plain frequency-domain kernel (each
  // frequency alone, each derivative its own chain through the recursion)
  // over the wavenumber windows the response chose; on the Gaver-Stehfest
  // road one transform per column and time with the single-quantity
  // kernels. The one-pass tables are checked against it.
  bool column_by_column = false;

  // Test and benchmark switch, never set by ZELQOPROG: take the step table
  // from the earlier road, a 16-term Gaver-Stehfest inversion of the
  // Laplace-domain kernel at every grid time (laplace_kernels.h), with dB/dt from
  // its node slopes, instead of the Fourier road (spectra.h,
  // time_transform.h). Kept as the reference the new road was measured
  // against; it also serves a grid beyond the Fourier road's capacity.
  bool gaver_stehfest = false;

  // Test and benchmark switch, never set by ZELQOPROG: on the Fourier
  // road, read a polygonal loop's radial transform at lagged radii a filter
  // step apart, interpolated to the element points by POLYLINEINT (the
  // earlier road, some 1 % off near the wire), instead of at every element
  // point's own distance.
  bool polygon_lagged_radii = false;
  // Test and benchmark switch, never set by ZELQOPROG: on the Fourier road
  // form the repetition and the waveform convolution as before, from the
  // step table read between its nodes (REPMOD, WAVECONV), instead of from
  // the spectrum at every shifted time. Kept as the before-figure.
  bool table_convolution = false;
  // Test and benchmark switch, never set by ZELQOPROG: how the table roads
  // (gaver_stehfest, table_convolution) read the step table. The Fourier
  // road reads no table.
  TableReading table_reading = TableReading::LogTimeSlopes;

  // Test and benchmark switch, never set by ZELQOPROG: sample every
  // spectrum at 12 frequencies a decade by the 12-a-decade Hankel filter
  // and transform it by the 81-point filter, as before, also for a
  // chargeable layer with a steep, strong dispersion or a very resistive
  // basement (spectrum_plan, responses.cpp). Kept as the before-figure.
  bool base_density_only = false;

  // Response tables: time grid (s), step response, and the derivative
  // table, column-major with kMaxTimes rows per column.
  int NT = 0;
  double T[kMaxTimes] = {};
  double step[kMaxTimes] = {};
  double impulse[kMaxTimes] = {};  // -d step / dt, from the Fourier road
  // IRESPTYPE 2 on the Fourier road with repetition or convolution: the
  // modelled response itself (deriv then holds its derivative columns).
  double full[kMaxTimes] = {};
  double deriv[kMaxTimes * kMaxDerivColumns] = {};
};

// The one call state of the process (not re-entrant).
CallState& call_state();

// Parameter indices (1-based) of IDERPAR, of the one-pass kernel quantities
// and of the derivative columns: 1 .. NLAY the layer conductivities, then
// for a layered model (IMLM 0) NLAY+1 .. 2 NLAY-1 the thicknesses of the
// layers above the half-space, last the common height of loops and coils.
inline bool is_conductivity_parameter(int p, int nlay) { return p >= 1 && p <= nlay; }
// Any index above the conductivities that a kernel is asked for.
inline bool is_thickness_parameter(int p, int nlay) { return p > nlay; }
inline int thickness_layer(int p, int nlay) { return p - nlay; }
// Number of derivative columns, the height column included; the height is
// parameter derivative_parameter_count and no kernel quantity (it comes
// from the lambda-weighted transform of the response kernel).
inline int derivative_parameter_count(int imlm, int nlay) {
  return imlm != 0 ? nlay + 1 : 2 * nlay;
}

}  // namespace murvik

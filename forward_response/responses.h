// Response routines: the step, dB/dt or fully modelled response of the
// layered earth on the library's time grid (1e-8 s upward, ten times per
// decade), with derivatives, written to the four outputs of ZELQOPROG.
// Everything else comes from the call state.
//
// The step-off response b_z per unit moment and, for IRESPTYPE 1, its
// negative time derivative (the impulse response) come at every grid time
// from the spectrum at s = i omega (spectra.h) by the digital-filter Fourier
// transform (time_transform.h); all times share the spectrum's kernel
// samples. The earlier road, one Hankel transform of the Gaver-Stehfest
// kernels (laplace_kernels.h) per grid time with dB/dt from the table's slopes in
// ln t, is kept behind CallState::gaver_stehfest.
// A polygonal loop's field is the line integral along its sides of the
// radial J1 transform, on the Fourier road read at every quadrature point's
// own distance (POLYQUADRATURE, FHTSHAREDPOINTS in hankel.h); the earlier
// reading between lagged radii (POLYLINEINT) is kept behind
// CallState::polygon_lagged_radii and serves the Gaver-Stehfest road.
// The fully modelled response adds, by superposition of shifted step
// responses, the bipolar repetition of the transmitter and the
// convolution with its piecewise-linear current; both are linear, so the
// derivative columns take the same road. On the Fourier road every shifted
// step response comes from the spectrum itself (time_transform.h); REPMOD
// and WAVECONV, which read the step table between its nodes, serve the
// Gaver-Stehfest road. CallState::table_reading chooses how the table roads
// read the step table: on high-order slopes in ln t, or on chord slopes.
#pragma once

#include "call_state.h"

namespace murvik {

// Circular loop (no IP / Cole-Cole IP).
void TEMRESP(int& NTOUT, double* TIMESOUT, double* RESPOUT, double* DRESPOUT);
void TEMRESPIP(int& NTOUT, double* TIMESOUT, double* RESPOUT, double* DRESPOUT);
// Polygonal loop (no IP / Cole-Cole IP).
void TEMRESPPOLY(int& NTOUT, double* TIMESOUT, double* RESPOUT, double* DRESPOUT);
void TEMRESPPOLYIP(int& NTOUT, double* TIMESOUT, double* RESPOUT, double* DRESPOUT);

// REPMOD and WAVECONV read the table between its nodes by cubic Hermite in
// ln t on the high-order node slopes of HERMSLOPES (next to an IP sign
// reversal some 0.1-0.4 % of the local level after a short ramp);
// REPMOD_READING and WAVECONV_READING read it as reading says
// (call_state.h): with HermiteChord by HERMINTERP, REPMOD in ln t and
// WAVECONV in linear t.
//
// Bipolar repetition: the current alternates in sign every half period,
// so the response is an alternating sum of step responses shifted by
// multiples of the half period, kept to its first four terms. For the
// step-response table (T, R) with half period
// T2 = 0.5 / REPFREQ: R(t) - R(t + T2) + R(t + 2 T2) - R(t + 3 T2) for the
// leading times with t + 3 T2 <= T(N). TREP, RREP hold at least N values.
void REPMOD(const int& N, const double* T, const double* R, const double& REPFREQ, int& NREP,
            double* TREP, double* RREP);
void REPMOD_READING(TableReading reading, const int& N, const double* T, const double* R,
                    const double& REPFREQ, int& NREP, double* TREP, double* RREP);

// Convolution of the table (T, R) with the stored piecewise-linear
// waveform. The current's slope is piecewise constant, so the convolution
// is a sum of the table shifted to every node, weighted by the jump of the
// slope there: the sum over nodes of R(t - TWAVE(l)) D2(l), for the leading
// times with t - TWAVE(1) <= T(N). TCONV, RCONV hold at least N values.
void WAVECONV(const int& N, const double* T, const double* R, int& NCONV, double* TCONV,
              double* RCONV);
void WAVECONV_READING(TableReading reading, const int& N, const double* T, const double* R,
                      int& NCONV, double* TCONV, double* RCONV);

// dB/dt of the step-response table (T, S) at its nodes, RATE = -dS/dt:
// LogTimeSlopes from the high-order slopes in ln t, -(dS/d ln t) / t;
// HermiteChord -HERMDERIV in linear t. IRESPTYPE 1 on the Gaver-Stehfest
// road, read as CallState::table_reading says. N at most kMaxTimes, as for
// REPMOD and WAVECONV.
void step_table_rate(TableReading reading, int N, const double* T, const double* S, double* RATE);

// Vertical field of a polygonal loop as a line integral along its sides:
// the radial J1 transform given at the radii ROUT, read at each side
// point's distance r and weighted by q / r (q the perpendicular distance of
// the receiver from the side's line), integrated by cubic Hermite along
// every side and divided by the signed area, per unit moment like the
// circular loop.
void POLYLINEINT(const int& NR, const double* ROUT, const double* FOUT, double& S);

// The same line integral as a sum over quadrature points along the sides,
// S = sum_j A(j) F(R(j)), for the transform read at every point's own
// distance R(j): three-point Gauss-Legendre on every element of the
// element tables (exact to degree five per element, where the Hermite
// rule on the element points left up to 3e-4 at early times outside the
// loop). Returns the number of points, at most kMaxPolyQuadrature.
inline constexpr int kMaxPolyQuadrature = 3 * 4096;  // three per element of kMaxPolyPoints
int POLYQUADRATURE(double* R, double* A);

// Length of the time grid for the current call state: tend = 5 T2 with
// repetition, else 2 T2, less TWAVE(1) when shift_by_first_wave_time;
// 10 (int(log10(tend / 1e-8)) + 1). Returns -1 when tend gives no finite
// grid length or one above the capacity.
int time_grid_length(bool shift_by_first_wave_time);

}  // namespace murvik

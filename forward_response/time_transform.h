// From the spectrum to the time grid: the step-off response and its
// negative time derivative (the impulse response) at the grid times by the
// digital-filter Fourier transforms (fourier_filter.h), from a spectrum
// known at a few frequencies per decade.
//
// With s = i omega the spectrum Q(omega) of the reflected field (receiver
// filters F included) vanishes at omega = 0, so for t > 0 the step-off
// response is both a cosine and a sine transform,
//   b(t) = -(2/pi) int_0^inf Im (F G) cos(omega t) d omega
//        = -(2/pi) int_0^inf Re (F G) sin(omega t) d omega,   G = Q / omega,
// and the impulse response -b'(t) is the derivative of the first,
//   -b'(t) = -(2/pi)/t^2 sum_j c_j (g + dg/d ln omega)(b_j / t),  g = Im (F G),
// by the cosine filter, and the sine transform -(2/pi) int Im (F Q)
// sin(omega t) d omega. The forms fail at opposite ends. The sine forms
// transform functions that decay only like 1/omega (Re G, from the jump
// of the step response at t = 0, and Im Q), and at late times, where the
// response is a small remainder, lose accuracy (the impulse response
// 0.14 % off at 25 ms over 3000 ohm m). The cosine form of the step misses
// the spectrum's mass below the filter's lowest abscissa (3.4e-4 / t) at
// early times over conductive ground (0.19 % at 1 us over 1-3 ohm m), and
// the derivative form differentiates the interpolant, which the spectrum's
// turn near skin depth = loop radius makes 6 % wrong at 1 us over
// 1 ohm m. Both tables are the sine forms up to 0.1 ms and the cosine
// forms from 1 ms on, blended between, where each form held to some 1e-4
// over 1 to 3000 ohm m.
// The kernels give G = Q / omega without the filters at the frequencies
// omega_m = 10^(m / kNodesPerDecade) (kDenseNodesPerDecade for a steep,
// strong Cole-Cole dispersion); the filter's abscissae b_i / t, evenly
// spaced in ln omega for every grid time, read G by six-point Lagrange
// interpolation in ln omega (the slope by the derivative of the
// interpolant), and the receiver filters, first-order factors
// 1 / (1 + s / (2 pi f)), multiply it there exactly. Both steps are linear
// in G, so every grid time is one row of a matrix on the 2 M numbers
// (Re G, Im G), built once per grid and filter set, that serves the
// response and every derivative column alike (lagged convolution: all
// times share the same frequencies). The constant that Im G tends to at low
// frequencies is taken out before the filters and its transform added in
// closed form (time_transform.cpp).
#pragma once

namespace murvik {

inline constexpr int kNodesPerDecade = 12;
// For a chargeable layer whose dispersion is strong and steep (responses.cpp):
// the six-point reading at 12 per decade left up to 5e-4 of the local level
// in the nodes of m 0.5, tau 1e-5 s, c 1 (24 per decade: 1.3e-5).
inline constexpr int kDenseNodesPerDecade = 24;
// Where the late-time response is a very small remainder of the spectrum
// (a basement of 5000 ohm m or more, a Cole-Cole dispersion of m c 0.8 or
// more), the 81-point filter's own error, some 5e-7 of the spectrum, grows
// to 7e-4 of the step response at 40 ms over 10000 ohm m; such spectra are
// transformed by the 201-point filter (fourier_filter.h), whose abscissae
// lie closer than 12 nodes a decade read to its accuracy, so at
// kDenseNodesPerDecade.

// The frequencies (rad/s) the grid of nt times from 1e-8 s (ten per
// decade) needs at per_decade nodes a decade, ascending, into omega
// (kMaxFrequencies of room, see spectra.h); returns their number M, or 0
// when they do not fit.
int spectrum_frequencies(int nt, double* omega, int per_decade = kNodesPerDecade,
                         bool long_filter = false);

// Builds the rows for the grid T[0 .. nt-1], the M frequencies of
// spectrum_frequencies(nt, per_decade, long_filter) and the receiver
// filters (Hz) of the call; cached while these stay the same.
void prepare_time_transform(int nt, const double* T, int nfilt, const double* filtfreq,
                            int per_decade = kNodesPerDecade, bool long_filter = false);

// Step-off response (and with impulse != nullptr -b') at the nt grid
// times from G[2m] = Re G(omega_m), G[2m + 1] = Im G(omega_m).
void time_values(const double* G, double* step, double* impulse);

// Step-off responses of NCOL spectra at once (NCOL at most
// kMaxDerivColumns): GT[c NCOL + a] is value c of spectrum a in the layout
// of time_values, and the table of spectrum a goes to OUT + a STRIDE. Each
// table the sums of time_values in their order, the spectra side by side.
void time_values_columns(int ncol, const double* GT, double* out, long stride);

// Weighted sums of the step-off response at shifted times, read from the
// spectrum itself rather than from the table between its nodes (the
// repetition and the waveform convolution, responses.h): output k is
// sum_j WEIGHT[j] b(TOUT[k] + SHIFT[j]), a term whose time falls before the
// grid's first time counting 0, each shifted time at most the grid's last.
// Rows for the grid of the last prepare_time_transform; the last few sets
// are kept.
void prepare_shifted_sums(int nout, const double* tout, int nterm, const double* shift,
                          const double* weight);
// The sums for the spectrum G (layout of time_values), and for NCOL spectra
// at once (layout of time_values_columns).
void shifted_sums(const double* G, double* out);
void shifted_sums_columns(int ncol, const double* GT, double* out, long stride);

}  // namespace murvik

// From the spectrum to the time grid: the step-off response and its
// negative time derivative (the impulse response) at the grid times by the
// digital-filter Fourier transforms (fourier_filter.h), from a spectrum
// known at a few frequencies per decade.
//
// With s = i omega the spectrum Q(omega) of the reflected field (receiver
// filters included) vanishes at omega = 0, so for t > 0 the step-off
// response and -d/dt of it are
//   b(t) = -(2/pi) int_0^inf g(omega) cos(omega t) d omega,
// g = Im Q / omega, by the cosine filter: b(t) = -(2/pi)/t sum_j c_j
// g(b_j / t). The impulse response -b'(t) is the derivative of that sum,
//   -b'(t) = -(2/pi)/t^2 sum_j c_j (g + dg/d ln omega)(b_j / t),
// and it is the sine transform -(2/pi) int Im Q sin(omega t) d omega by
// the sine filter. They fail differently: the sine form transforms Im Q,
// which decays only like 1/omega, and at late times, where the response is
// a small remainder, left 1 % at 60 ms over 3000 ohm m (g decays like
// omega^-2); the derivative form differentiates the interpolant, which
// the spectrum's turn near skin depth = loop radius makes 0.7 % wrong at
// early times over 1 ohm m. The impulse response is the sine form up to
// 0.1 ms and the derivative form from 1 ms on, blended between, where both
// held to 1e-5 over 1 to 3000 ohm m.
// The kernels give G = Q / omega without the filters at the frequencies
// omega_m = 10^(m / kNodesPerDecade); the filter's abscissae b_i / t, evenly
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

inline constexpr int kNodesPerDecade = 16;

// The frequencies (rad/s) the grid of nt times from 1e-8 s (ten per
// decade) needs, ascending, into omega (kMaxFrequencies of room, see
// spectra.h); returns their number M, or 0 when they do not fit.
int spectrum_frequencies(int nt, double* omega);

// Builds the rows for the grid T[0 .. nt-1], the M frequencies of
// spectrum_frequencies(nt) and the receiver filters (Hz) of the call;
// cached while these stay the same.
void prepare_time_transform(int nt, const double* T, int nfilt, const double* filtfreq);

// Step-off response (and with impulse != nullptr -b') at the nt grid
// times from G[2m] = Re G(omega_m), G[2m + 1] = Im G(omega_m).
void time_values(const double* G, double* step, double* impulse);

}  // namespace murvik

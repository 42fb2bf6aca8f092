// Frequency-domain kernels of the Fourier road: for one horizontal
// wavenumber lambda (1/m), the integrand whose Hankel transform is the
// vertical magnetic induction per unit transmitter moment at s = i omega,
// divided by omega, at every frequency of the call's spectrum at once.
//
// The TE recursion of layered_earth.h in complex arithmetic at s = i omega
// (Ward and Hohmann 1988), Cole-Cole conductivities at s = i omega (Pelton
// et al. 1978), times the height, source and mu0/(4 pi) factors. The
// receiver filters are not in the kernel: they are exact factors of the
// spectrum, applied where the time transform reads it (time_transform.h).
//
// Quantities: 0 is R0 (the response), p = 1 .. 2 NLAY-1 dR0/dp by the
// parameter indices of call_state.h, kHeightQuantity the response kernel
// by -2 lambda (the derivative by a common upward shift of loops and coils).
// VALUES[(slot * NFREQ + m) * 2 + part] holds slot `slot` of the selection
// at frequency m, part 0 the real and 1 the imaginary part.
#pragma once

namespace murvik {

inline constexpr int kMaxFrequencies = 512;
inline constexpr int kHeightQuantity = -1;

// Sets the call's frequencies (rad/s, at most kMaxFrequencies), the layer
// terms at s = i omega (Cole-Cole with ip) and the selected quantities
// SEL[0 .. NSEL-1] (at most the derivative column count plus one).
void prepare_spectrum(int nfreq, const double* omega, bool ip, int nsel, const int* sel);

// Values in the selection's layout (2 NSEL NFREQ of them). SPECCOLUMNS:
// one recursion per lambda and frequency serves every quantity (the
// upward sweep of running products of laplace_kernels.h's KERNCOLUMNS), the
// frequencies side by side in the innermost loops; levels deeper than the
// cover attenuates below e^-90 are left out. SPECPLAIN: frequency by
// frequency from reflection_complex_columns, every level, each derivative
// its own chain, the plain road the one pass is checked against.
void SPECCOLUMNS(const double& LAMBDA, double* VALUES);
void SPECPLAIN(const double& LAMBDA, double* VALUES);

}  // namespace murvik

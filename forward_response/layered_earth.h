// The layered earth that both kernel roads share: the TE reflection recursion
// at a complex s (the frequency-domain kernels of spectra.h evaluate it at
// s = i omega; the former Laplace road of laplace_kernels.h at real s), the
// Cole-Cole power, the floored layer exponential, the height and source
// factors of the loops and coils, and the constants. The routines are defined
// in laplace_kernels.cpp, with the recursion that both roads evaluate.
//
// The recursion, with its formulation and derivatives, is described in
// laplace_kernels.h.
#pragma once

#include <cmath>
#include <complex>

namespace murvik {

// R0 or dR0/dp (IDERPAR) at a complex s: at s = i omega the frequency-domain
// kernel of the Fourier road (spectra.h), one quantity and frequency at a
// time.
std::complex<double> reflection_complex(double lambda, std::complex<double> s, bool derivative,
                                        bool ip);

// The same for several quantities at once: out[a] is R0 for P[a] <= 0, else
// dR0/dP[a]; one recursion serves them (two with IP), each derivative its
// own chain through it (the plain road, not the running products).
void reflection_complex_columns(double lambda, std::complex<double> s, bool ip, int n, const int* P,
                                std::complex<double>* out);

// (s tau)^c of the Cole-Cole model, for real s and for s = i omega.
inline double cole_cole_power(double x, double c) { return std::pow(x, c); }
inline std::complex<double> cole_cole_power(std::complex<double> z, double c) {
  return std::pow(z, c);
}

// exp(z) of a layer's exponent -2 u d (Re z <= 0): exp(-300) from Re z <=
// -300 on, where the layer below no longer reaches the surface.
inline constexpr double kExpFloorArgument = -300.0;
inline std::complex<double> exp_with_floor(std::complex<double> z) {
  if (z.real() <= kExpFloorArgument) return {std::exp(kExpFloorArgument), 0.0};
  const double e = std::exp(z.real());
  return {e * std::cos(z.imag()), e * std::sin(z.imag())};
}

struct CallState;
// Height and polarity factor exp(-lambda (h_T + h_R)) of the loops and
// coils, and the source factor of the loop (polygon lambda; circular loop
// 2 lambda / a, by J1(lambda a) off the centre).
double height_factor(const CallState& st, double lambda);
double source_factor(const CallState& st, double lambda);

// Constants as the kernels use them.
inline constexpr double kMu0 = 1.256637061435917e-6;  // H/m
inline constexpr double kPiKernel = 3.14159265358979;

}  // namespace murvik

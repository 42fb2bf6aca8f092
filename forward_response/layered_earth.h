// The layered earth that both kernel roads share: the TE reflection recursion
// (the frequency-domain kernels of spectra.h evaluate it at s = i omega; the
// former Laplace road of laplace_kernels.h at real s), the Cole-Cole power,
// the floored layer exponential, the height and source factors of the loops
// and coils, and the constants. The routines are defined in layered_earth.cpp.
//
// Formulation: the quasi-static field of a horizontal loop over a layered
// earth carries only TE modes (Ward and Hohmann, Electromagnetic theory for
// geophysical applications, 1988). With the Laplace variable s in place of
// i omega, layer j has u_j = sqrt(lambda^2 + mu0 sigma_j s), interface j
// the coefficient r_j = (u_(j-1) - u_j) / (u_(j-1) + u_j), and the
// reflection coefficient follows from the half-space upward,
//   R_(j-1) = E_(j-1) (r_j + R_j) / (1 + r_j R_j),  E_j = exp(-2 u_j d_j),
// R_NLAY = 0, E_0 = 1. Only the reflected field enters: the free-space
// field of the loop is constant after switch-off.
//
// Derivatives come from no table: they are the chain rule through the
// recursion above, dR_(k-1)/dR_k = E_(k-1) (1 - r_k^2) / (1 + r_k R_k)^2,
// dR_(k-1)/dr_k = E_(k-1) (1 - R_k^2) / (1 + r_k R_k)^2, dr_j/du_(j-1) =
// 2 u_j / (u_(j-1) + u_j)^2, dr_j/du_j = -2 u_(j-1) / (u_(j-1) + u_j)^2,
// dE_j/dd_j = -2 u_j E_j and du_j/dsigma_j = mu0 s / (2 u_j).
#pragma once

#include <cmath>
#include <complex>

namespace murvik {

// The layer conductivities at s: constant, or Cole-Cole formed as the
// response kernel forms them, 1 / (rho (1 - m (...))), or as the derivative
// kernels do, sigma_DC F with F = sigma(s) / sigma_DC the chain factor to the
// DC conductivity that the derivative columns are taken by.
enum class Conductivity { kConstant, kColeColeKern, kColeColeDer };
inline Conductivity conductivity_mode(bool ip, bool derivative) {
  if (!ip) return Conductivity::kConstant;
  return derivative ? Conductivity::kColeColeDer : Conductivity::kColeColeKern;
}

// R0 or dR0/dp (IDERPAR) at a real Laplace variable s, the conductivities
// by mode; the layer exponentials through EXPCLAMP with clamp_exp, else the
// plain exponential (the two differ only below e^-300).
double reflection_real(double lambda, double s, bool derivative, Conductivity mode, bool clamp_exp);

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

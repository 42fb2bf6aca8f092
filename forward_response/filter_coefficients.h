// Weights of the digital linear filters for Hankel transforms of order 0
// and 1. Weight j is w(j Delta), the function e^((1+beta) x) J_nu(e^x)
// band-limited to the sampling step Delta by a smooth low-pass window.
// w is evaluated in three ranges of x: a residue series for x <= 2, a
// frequency-domain trapezoid rule with exact pole corrections for
// 2 < x < XBIG, and an asymptotic residue series for x >= XBIG.
#pragma once

#include <complex>

namespace murvik {

// Fills W[0 .. JHI-JLO] with w(j Delta), j = JLO .. JHI, for NDEC points per
// decade, window parameter A, Bessel order NU and extra power BETA.
void FHTFILT(const int& NDEC, const double& A, const double& NU, const double& BETA, const int& JLO,
             const int& JHI, double* W);

// Builds the series and frequency-domain tables from the constants that
// FHTFILT derived.
void FHTTABINIT();

// w(X) by the middle-range method (trapezoid rule with pole corrections).
double FHTFILTINT(const double& X);

// w(X) by the small-range or the large-range series alone, and by the range
// that FHTFILT would choose. They use the tables of the last FHTFILT call.
double FHTFILTSMALL(const double& X);
double FHTFILTBIG(const double& X);
double FHTFILTVAL(const double& X);

// Complex log-gamma; imaginary part of the result in (-pi, pi].
void CLGAMMA(std::complex<double>& RESULT, const std::complex<double>& Z);

// Constants derived by the last FHTFILT call (read-only view).
struct FilterConstants {
  double D = 0.0;      // band limit, cycles per unit of ln(abscissa)
  double Delta = 0.0;  // sampling step, ln 10 / NDEC
  double c = 0.0;      // window constant 1 / (2 pi A D)
  double xbig = 0.0;   // start of the large range
  double h = 0.0;      // frequency step of the trapezoid rule
  int nfg = 0;         // length of the frequency tables
};
const FilterConstants& filter_constants();

}  // namespace murvik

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
// decade, window parameter A, Bessel order NU and extra power BETA (through
// FHTSETUP; W is left as it was when FHTSETUP refuses the constants).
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

// The set-up of FHTFILT with options: band limit D = NDEC / ln 100, or DBAND
// when NDEC = 0; window constant c = 1 / (2 pi AA D) when FLAG = 1, else
// CWIN; series tolerance TOL (FHTFILT: 1e-16); then the derived constants
// and FHTTABINIT's tables for order NU and power BETA. Returns false, and
// changes nothing, when D, c or AA is not positive and finite, NU or BETA
// not finite, or the frequency tables cannot hold the band.
bool FHTSETUP(const double& NU, const double& BETA, const int& NDEC, const double& DBAND,
              const double& CWIN, const double& TOL, const int& FLAG, const double& AA);

// L(omega) = ln Gamma((NU+1+BETA)/2 - i pi omega) - ln Gamma((NU+1-BETA)/2 + i pi omega)
// for a complex omega, imaginary part in (-pi, pi]: with
// 2^(BETA - 2 pi i omega) e^L the Fourier transform of e^((1+BETA) x) J_NU(e^x)
// (the Mellin transform of J_NU).
void FHTLNFT(std::complex<double>& RESULT, const std::complex<double>& OMEGA, const double& NU,
             const double& BETA);

// The window of the last set-up times Delta: FHTWIN(omega) = Delta S(omega)
// for a real frequency (the F table), FHTWINIM(Y) = Delta (1 - q^2) /
// (1 + 2 q cos(2 pi^2 A Y) + q^2), the window at the imaginary frequency i Y
// (the factor of the Bessel-series coefficients T).
double FHTWIN(const double& OMEGA);
double FHTWINIM(const double& Y);

// Window series: FHTSER1(X) = sum over n >= 2 of (-X)^n / (n^2 - 1) (X^2 / 3
// for |X| < 1e-9); FHTSER2(X, BB) = sum over n >= 1 of (-1)^(n+1) e^n /
// (n^2 - BB^2), e = e^(-X/BB) (e / (1 - BB^2) for e < 1e-9). Each stops
// after a term at most 1e-9 of the sum; NaN where the series diverges
// (|X| > 1, e > 1).
double FHTSER1(const double& X);
double FHTSER2(const double& X, const double& BB);

// Window parameter for band limit DD and window parameter AA. MODE 1 sets
// C = 1 / (2 pi DD AA) (FHTFILT's c) and returns
// (d (pi / (2C) + 1/4) + FHTSER1(d)) / (pi^2 AA), d = e^(-pi/C); any other
// MODE keeps C and, with g = 2 pi DD AA C and t = pi g / C, returns
// (pi e^(-t) g / sin(pi g) - 2 g^2 S) DD / t, S = FHTSER2(t, g). MODE 1 is
// the limit of the other form as g tends to 1.
double FHTWINPAR(double& C, const double& DD, const double& AA, const int& MODE);

// Real gamma function (upward shift to 8, Stirling, reflection below 0.5),
// as FHTFILT uses it; RLGAMMAS(S), Stirling's ln Gamma(S) with 8 terms and
// no shift (for large S); CLGAMMAS, Stirling's complex ln Gamma(Z) with 9
// terms, no shift and no reduction of the imaginary part.
double RGAMMA(const double& S);
double RLGAMMAS(const double& S);
void CLGAMMAS(std::complex<double>& RESULT, const std::complex<double>& Z);

// Z with its imaginary part brought into (-pi, pi] by whole turns of 2 pi;
// returns int(Im Z / 2 pi). An imaginary part beyond an int's count of
// turns (or not finite) gives NaN there and 0.
int CIMREDUCE(std::complex<double>& RESULT, const std::complex<double>& Z);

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

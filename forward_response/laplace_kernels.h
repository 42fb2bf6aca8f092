// Layered-earth kernels: for one horizontal wavenumber lambda (1/m) and one
// time t (s), the integrand whose Hankel transform is the time-domain
// vertical magnetic induction (T per unit transmitter moment, A m2) of the
// step-off response. These Laplace-domain kernels are the former road,
// kept as a reference (CallState::gaver_stehfest); the responses come from
// the frequency-domain kernels of spectra.h. Both roads evaluate the TE
// recursion of layered_earth.h (formulation and derivatives there), this
// one at real s through reflection_real.
//
// Scheme: R0 at 16 real Laplace variables s_i = i ln2 / t, receiver
// low-pass filters (first order, 1 / (1 + s / (2 pi f))), division by -s
// (step-off), Gaver-Stehfest inversion back to t (Stehfest, Numerical
// inversion of Laplace transforms, Communications of the ACM, 1970); then
// the height and polarity factor exp(-lambda (h_T + h_R)) of up to two loops
// and two coils, the source factor, mu0/(4 pi). With IP the conductivities
// are Cole-Cole (Pelton et al., Geophysics, 1978), rho(s) = rho_0 (1 - m (1
// - 1 / (1 + (s tau)^c))), s again in place of i omega. The Stehfest sum,
// the filters and the factors are linear in R0, so the derivative kernels
// apply them to dR0/dp.
//
// All read the call state; KERNDER and KERNIPDER differentiate by the
// parameter IDERPAR of the call state. These single-quantity kernels are the
// column-by-column road (one transform per column and time); the response
// routines take all columns at once from KERNCOLUMNS below.
#pragma once

#include "layered_earth.h"

namespace murvik {

double KERN(const double& LAMBDA, const double& T);
double KERNDER(const double& LAMBDA, const double& T);
double KERNIP(const double& LAMBDA, const double& T);
double KERNIPDER(const double& LAMBDA, const double& T);

// The Laplace-domain quantity inside the kernels at one real Laplace
// variable s (1/s): the surface reflection coefficient R0, or with
// derivative its derivative dR0/dp by IDERPAR; ip selects the Cole-Cole
// conductivities. Used to check the derivatives, where the Stehfest sum's
// amplification of rounding would hide the comparison.
double reflection_laplace(double lambda, double s, bool derivative, bool ip);

// All columns from one pass. For one time t, prepare_kernel_columns sets up
// the 16 Laplace variables, the layer conductivities (Cole-Cole with ip) and
// the filter factors; KERNCOLUMNS then gives at LAMBDA, for that time, the
// kernel quantities SEL[0 .. NSEL-1] into VALUES[quantity]: quantity 0 is
// KERN (KERNIP with ip), quantity p = 1 .. 2 NLAY-1 is KERNDER (KERNIPDER)
// with IDERPAR = p. One recursion per Laplace variable serves them all:
// after the downward pass an upward sweep of running products of the upward
// factors A_k gives dR0/dR_k = A_1 (A_2 ... A_k) for every level, so each
// quantity is its local term times one product, O(NLAY) for all of them
// (the chain rule of reflection_derivative, multiplied in another order).
// The 16 Laplace variables run side by side in the innermost loops. T is
// the prepared time (the transform's PAR). A further quantity per sample
// (say an s-weighted Stehfest sum) is one more index here and one more
// column of the transform.
void prepare_kernel_columns(double t, bool ip);
void KERNCOLUMNS(const double& LAMBDA, const double& T, const int& NSEL, const int* SEL,
                 double* VALUES);

inline constexpr double kLn2 = 0.6931471805599453;

// Gaver-Stehfest weights for N = 16.
inline constexpr double kStehfest[16] = {
    -0.0003968253968253968, 2.133730158730159, -551.0166666666667, 33500.16111111111,
    -812665.1111111111,     10076183.76666667, -73241382.97777778, 339059632.0730159,
    -1052539536.278571,     2259013328.583333, -3399701984.433333, 3582450461.7,
    -2591494081.366667,     1227049828.766667, -342734555.4285714, 42841819.42857143};

}  // namespace murvik

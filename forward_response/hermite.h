// Cubic Hermite tables and small numeric helpers shared by Murvik and Pellmor.
//
// A table is N strictly increasing abscissae X and values Y. HERMDERIV's
// node slopes, which HERMINTERP and HERMINTEG use, are the central chord
// through the two neighbours; an end slope mirrors the neighbouring slope
// about the end chord, D(1) = 2 s(1) - D(2), so that a quadratic on equal
// steps is reproduced exactly. With N = 2 both slopes are the chord and the
// interpolant is the straight line. HERMSLOPES gives high-order slopes for
// HERMINTERPD, where a table's values must be read between nodes to a
// fraction of the chord rule's error (Murvik's time tables).
//
// Arrays are 0-based here; "node k" in comments counts from 1 like the
// tables' users do. All arguments are by reference, as the library's
// calling convention wants.
#pragma once

#include <complex>

namespace murvik {

// Node slopes D(1..N) of the table; does nothing when N < 2.
void HERMDERIV(const int& N, const double* X, const double* Y, double* D);

// Values (MODE 0) or first, second, third derivatives (MODE 1, 2, 3) of the
// interpolant at the M abscissae XI. Outside [X(1), X(N)] (or N <= 1) mode 0
// gives FILL and modes 1..3 give 0. A point on an inner node belongs to the
// interval on its left. Any other MODE leaves YI unwritten.
void HERMINTERP(const int& N, const double* X, const double* Y, const int& M, const double* XI,
                double* YI, const int& MODE, const double& FILL);

// Node slopes D(1..N) from the derivative, at each node, of the polynomial
// through the seven nearest nodes (a window kept inside the table; all N
// nodes when N < 7). On equal steps an inner node gets the sixth-order
// central difference. The chord rule of HERMDERIV reads a decay like
// t^-2.5 on Murvik's grid (ten nodes per decade, steps of 0.23 in ln t)
// 5.6 % steep; this rule 3e-4. Exact for polynomials up to degree 6 (for
// N >= 7). Linear in Y; does nothing when N < 2.
void HERMSLOPES(const int& N, const double* X, const double* Y, double* D);

// HERMINTERP on the node slopes D(1..N) given by the caller, e.g. from
// HERMSLOPES.
void HERMINTERPD(const int& N, const double* X, const double* Y, const double* D, const int& M,
                 const double* XI, double* YI, const int& MODE, const double& FILL);

// Exact integral of the interpolant from X(1) to X(N); 0 when N < 2.
void HERMINTEG(const int& N, const double* X, const double* Y, double& S);

// exp(x) with x clamped to [-300, 300]: finite for every finite argument.
double EXPCLAMP(double x);

// exp(z) with Re z clamped to [-300, 300]; Im z unchanged.
std::complex<double> CEXPCLAMP(std::complex<double> z);

// Bessel function J1(x): Abramowitz and Stegun 9.4.4 for |x| <= 3,
// 9.4.6 (amplitude and phase) for |x| > 3; absolute error below 1e-7.
double BESSJ1(double x);

}  // namespace murvik

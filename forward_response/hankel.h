// Hankel transforms of order 0 and 1 by digital linear filters,
//   F(r) = integral_0^inf K(lambda) lambda^p J_nu(lambda r) dlambda,
// evaluated as (1/r) sum_j K(e^(j Delta)/r) (e^(j Delta)/r)^p W_j with ten
// filter points per decade, for one radius or for a logarithmic range of
// radii sharing one set of kernel samples. The sum starts from a short
// window and grows towards small and large lambda until the newest term is
// below TOL of the sum.
#pragma once

namespace murvik {

// Kernel K(lambda, PAR), lambda in 1/m.
using HankelKernel = double (*)(const double& LAMBDA, const double& PAR);

// Largest number of outputs in range mode.
inline constexpr int kMaxHankelOutputs = 211;

// FTYPE: "J0" or "J1" (two characters). NDEC: in, the first window holds
// 4 NDEC + 1 samples; out, 10. RLO: the radius (single mode) or the lowest
// radius (range mode), raised to 1e-6 m when below. RHI: negative selects
// single-radius mode, else the highest radius, lowered to 1e15 m when
// above. IKEEP: 0 samples afresh, 1 reuses the samples of the previous call
// (same kernel, PAR and radii). IPOW: power of lambda, -1..2 (else zero
// outputs). NR, ROUT, FOUT: outputs (at most kMaxHankelOutputs).
// A call that cannot be served (reuse before any sampling, unknown FTYPE)
// prints its message and returns NR = 0 without touching ROUT and FOUT.
void FHTCONV(const char* FTYPE, int& NDEC, double& RLO, double& RHI, HankelKernel FKERN,
             const double& PAR, const int& IKEEP, const int& IPOW, const double& TOL, int& NR,
             double* ROUT, double* FOUT);

// Filter weights generated at the first transform call (index -600..300).
inline constexpr int kFilterLow = -600;
inline constexpr int kFilterHigh = 300;
const double* hankel_filter_j0();  // nullptr before the first transform
const double* hankel_filter_j1();

}  // namespace murvik

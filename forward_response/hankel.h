// Hankel transforms of order 0 and 1 by digital linear filters,
//   F(r) = integral_0^inf K(lambda) lambda^p J_nu(lambda r) dlambda,
// evaluated as (1/r) sum_j K(e^(j Delta)/r) (e^(j Delta)/r)^p W_j with ten
// filter points per decade, for one radius or for a logarithmic range of
// radii sharing one set of kernel samples. The sum starts from a short
// window and grows towards small and large lambda until the newest term is
// below TOL of the sum.
//
// Digital linear filtering: with lambda = e^(-y) and r = e^(x), the
// transform is a convolution in x - y, sampled at the filter step Delta
// (Ghosh, Geophysical Prospecting, 1971). The window grown term by term
// until the kernel has decayed, and the outputs at radii a filter step
// apart that reuse the same samples shifted by one index (lagged
// convolution), follow Anderson's adaptive filtering of related Hankel
// transforms (Geophysics, 1979). The weights themselves are generated, not
// tabulated (filter_coefficients.h).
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

// The transform's own steps on its stored samples, with the IPOW and the
// weights (J0 or J1) of the last FHTCONV call; sample k stands at
// lambda_k = h e^(-k Delta) as FHTCONV took it.
// FHTSUM adds to SUM the terms K(k) lambda_k^IPOW W(M - k) for
// k = KFIRST, KFIRST + KSTEP, ... up to KLAST (down to it for a negative
// KSTEP), LAMBDA multiplied by FACTOR before each term; LAMBDA returns the
// abscissa of the last one. Samples outside the store (-360 .. 750) and
// weights outside the table add nothing; KSTEP 0 adds nothing.
void FHTSUM(const int& M, const int& KFIRST, const int& KLAST, const int& KSTEP, double& SUM,
            double& LAMBDA, const double& FACTOR);
// FHTEXTEND grows the sum of reference index M towards small lambda: for
// k = KFIRST .. KLAST (held to the weight table and the store), LAMBDA
// multiplied by FACTOR, the kernel sampled and stored as sample k, its
// term added to SUM, until a term is below TOL of the sum (that term
// included); KEPT returns the last k sampled. KSTEP is 1.
void FHTEXTEND(const int& M, const int& KFIRST, const int& KLAST, const int& KSTEP, double& SUM,
               double& LAMBDA, const double& FACTOR, int& KEPT, HankelKernel FKERN,
               const double& PAR);

// Several columns from one set of kernel samples. The kernel gives NQ
// quantities at each lambda, VALUES[0 .. NQ-1]; every column
// transforms one quantity with its own power of lambda and its own window:
// it starts from the first window (reuse < 0) or from the final window of an
// earlier column (reuse = that column's index, as IKEEP = 1 continues the
// previous call's samples), and grows its window by the rule of FHTCONV,
// stopping where its own newest term falls below TOL of its own sum. Each
// column thus gets the sum FHTCONV would give it. The first window is
// sampled once for all quantities, a sample beyond it once for the columns
// that reach it. The first column starts fresh.
// The kernel computes the quantities SEL[0 .. NSEL-1] into VALUES[quantity].
using HankelKernelColumns = void (*)(const double& LAMBDA, const double& PAR, const int& NSEL,
                                     const int* SEL, double* VALUES);

struct HankelColumn {
  int quantity = 0;
  int ipow = 0;
  int reuse = -1;
};

inline constexpr int kMaxHankelQuantities = 512;
inline constexpr int kMaxHankelColumns = 513;

// Arguments as FHTCONV's; FOUT holds column c's outputs from FOUT[c LDF]
// (LDF at least NR). A call that cannot be served (unknown FTYPE, counts
// beyond the capacities, LDF below NR, a column reusing a later one)
// returns NR = 0 without touching ROUT and FOUT.
void FHTCONVCOLUMNS(const char* FTYPE, int& NDEC, double& RLO, double& RHI,
                    HankelKernelColumns FKERN, const double& PAR, int NQ, int NCOL,
                    const HankelColumn* COLS, const double& TOL, int& NR, double* ROUT,
                    double* FOUT, int LDF);

// Many values from one window of kernel samples shared by all of them: the
// kernel gives NV values at each lambda, VALUES[0 .. NV-1]; pairs
// (2i, 2i+1) for 2i < NTEST (say the real and imaginary parts of one
// complex quantity) decide the window. It starts from two decades of
// lambda below 1/r and grows towards small, then large lambda until at one
// sample the newest term of every tested pair, |re| + |im|, is at most TOL
// of its sum (at the first and the last output). Every value is summed over
// the same window, so that the outputs of a smooth family of kernels (say
// over frequency) keep the family's smoothness. With `given` the window
// KLO .. KHI (sample indices, as returned) is used as it is, without tests.
// Its own weights, NDEC per decade (10 .. 20; see hankel.cpp), sample k at
// lambda = e^(-k Delta) / RLO. Radii admitted as FHTCONV's (RHI < 0 one radius, else
// the range RLO .. RHI at the filter's step); outputs FOUT[i NV + v] for
// output i at ROUT[i] = RLO e^(i Delta), at most kMaxHankelOutputs. NR = 0
// for an unknown FTYPE, NDEC outside 10 .. 20 or NV outside
// 1 .. kMaxSharedValues.
using HankelKernelVector = void (*)(const double& LAMBDA, double* VALUES);
inline constexpr int kMaxSharedValues = 1 << 17;
void FHTSHARED(const char* FTYPE, int NDEC, double RLO, double RHI, HankelKernelVector FKERN,
               int NV, int NTEST, double TOL, bool given, int& KLO, int& KHI, int& NR, double* ROUT,
               double* FOUT);

// FHTSHARED's transform read at NP radii of their own, RP[0 .. NP-1], and
// summed with the factors AP: FOUT[v] = sum_j AP[j] F_v(RP[j]) for
// v < NV, with NR = 1. Samples, window and its rule are FHTSHARED's for
// the radii RLO .. RHI (its tests at the first and the last of its
// outputs); the weight of sample k at radius r is the filter function at
// ln(lambda_k r), read between the filter's nodes from a table of 16
// points per step (to some 1e-7 of the largest weight), so that every
// radius is read to the filter's own accuracy, where interpolating lagged
// outputs between radii is not. NR = 0 as FHTSHARED's, or for NP < 1.
void FHTSHAREDPOINTS(const char* FTYPE, int NDEC, double RLO, double RHI, int NP, const double* RP,
                     const double* AP, HankelKernelVector FKERN, int NV, int NTEST, double TOL,
                     bool given, int& KLO, int& KHI, int& NR, double* FOUT);

// Filter weights generated at the first transform call (index -600..300).
inline constexpr int kFilterLow = -600;
inline constexpr int kFilterHigh = 300;
const double* hankel_filter_j0();  // nullptr before the first transform
const double* hankel_filter_j1();

}  // namespace murvik

/* Murvik: transient EM response of a layered earth to a circular or
 * polygonal transmitter loop, with derivatives. The engine loads the shared
 * library "Murvik.dll" at run time and binds ZELQOPROG by name; it never
 * links it.
 *
 * Every argument is passed by reference; integers are 32-bit, reals
 * doubles, arrays contiguous with element 1 first, ERR a 256-byte text
 * without a terminating NUL. Not re-entrant: one call at a time per
 * process.
 *
 * Outputs: NTOUT valid times in TIMESOUT (s, ascending from 1e-8 s, ten per
 * decade) and the response in RESPOUT; with IDERIV 1 and IRESPTYPE 2 the
 * derivative with respect to parameter p at time t in
 * DRESPOUT[p * 512 + t] (0-based): layer conductivities (S/m), then for
 * IMLM 0 the layer thicknesses (m), last the common height of the loops
 * and coils (m). ERR holds "xxx" and blanks after a successful call. A call
 * that cannot be computed (inconsistent input, or input beyond the
 * library's capacities) returns with NTOUT = 0, the reason in ERR (blank
 * padded) and no other output.
 *
 * Derivative road, kernel to Jacobian column: the kernels differentiate the
 * reflection coefficient of the layer recursion by the chain rule, all
 * parameters in one pass of running upward products at s = i omega; the
 * Hankel transform and the Fourier transform to the time grid are linear
 * and carry each derivative through as its own column (the height column
 * is the lambda-weighted transform of the response kernel); repetition and waveform convolution
 * are formed for every column as for the response, from the spectrum at every shifted time. In the
 * engine the gate integration averages the columns over the gates, and the chain rule takes them
 * from conductivity, thickness and height to the inversion's logarithmic parameters. */
#ifndef MURVIK_H
#define MURVIK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(MURVIK_BUILDING_LIBRARY)
#define MURVIK_API __attribute__((visibility("default")))
#else
#define MURVIK_API
#endif

enum {
  MURVIK_MAX_TIMES = 512,   /* length of TIMESOUT, RESPOUT and of a DRESPOUT column */
  MURVIK_MAX_COLUMNS = 512, /* DRESPOUT columns */
  MURVIK_ERR_LENGTH = 256,  /* bytes of ERR */
  MURVIK_MAX_LAYERS = 512,
  MURVIK_MAX_POLY_CORNERS = 511,
  MURVIK_MAX_WAVE_NODES = 512,
  MURVIK_MAX_FILTERS = 16
};

#define MURVIK_ZELQOPROG_ARGS                                                                      \
  const int32_t *IMLM, const int32_t *NLAY, const double *RHON, const double *DEPN,                \
      const int32_t *IMODIP, const double *CHAIP, const double *TAUIP, const double *POWIP,        \
      const double *TXAREA, const double *RTXRX, const int32_t *IZEROPOS, const int32_t *ISHTX1,   \
      const int32_t *ISHTX2, const int32_t *ISHRX1, const int32_t *ISHRX2, const double *HTX1,     \
      const double *HTX2, const double *HRX1, const double *HRX2, const int32_t *NPOLY,            \
      const double *XPOLY, const double *YPOLY, const double *X0RX, const double *Y0RX,            \
      const int32_t *IRESPTYPE, const int32_t *IDERIV, const int32_t *IREP, const int32_t *IWCONV, \
      const int32_t *NFILT, const double *REPFREQ, const double *FILTFREQ, const int32_t *NWAVE,   \
      const double *TWAVE, const double *AWAVE, int32_t *NTOUT, double *TIMESOUT, double *RESPOUT, \
      double *DRESPOUT, char *ERR

/* Pointer type of ZELQOPROG, for binding it with dlsym. */
typedef void (*ZELQOPROG_Function)(MURVIK_ZELQOPROG_ARGS);

MURVIK_API void ZELQOPROG(MURVIK_ZELQOPROG_ARGS);

#ifdef __cplusplus
}
#endif

#endif /* MURVIK_H */

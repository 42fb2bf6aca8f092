/* Pellmor: window-weighted averaging of a raw transient response over the
 * receiver's time gates.
 *
 * The engine loads "Pellmor.dll" at run time (dlopen) and looks GATEINT up by
 * name; it never links the library. This header gives the prototype and the
 * pointer type to cast the looked-up symbol to. Plain C, so that any caller
 * can use it.
 *
 * Calling convention: every argument by reference, integers 32-bit signed,
 * reals double, arrays contiguous with the first element first, no result.
 * The library keeps its working data in process-wide storage: calls must not
 * overlap within one process.
 */
#pragma once

#include <stdint.h>

/* Capacities of the library's storage. */
#define PELLMOR_MAX_RAW_SAMPLES 128
#define PELLMOR_MAX_GATES 128

#if defined(__GNUC__)
#define PELLMOR_EXPORT __attribute__((visibility("default")))
#else
#define PELLMOR_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* For each gate g (1 .. *NGi) writes into GINT[g-1] the mean of the raw
 * response over [GOPENi[g-1], GCLOSEi[g-1]], weighted by the window WINi and
 * normalised by the window's mean, so that a constant response gives that
 * constant for every window.
 *
 *   NFi     number of raw samples, 1 .. 128
 *   TFi     raw sample times (s), positive and strictly increasing
 *   FFi     raw values at TFi (a response or one derivative row)
 *   NGi     number of gates, 0 .. 128
 *   GOPENi  gate open times (s)
 *   GCLOSEi gate close times (s), each above its open time
 *   WINi    window name, exactly three bytes read: "SQU" (boxcar), "TUK"
 *           (Tukey taper) or "WEX" (exponential bump); no NUL needed
 *   WFRACi  flat fraction of the "TUK" window, 0 .. 1 (ignored otherwise)
 *   GINT    out: NGi gate values; entries beyond NGi are never touched
 *
 * Between samples the response is read as c + t^-2 Q(ln t), Q a polynomial
 * of degree 6, through the eight samples nearest each interval (all samples
 * when there are fewer; fewer beside samples crowded far closer than their
 * neighbours): exact for a constant and for t^-2 times a
 * polynomial in ln t, and on ten samples a decade within some 4e-6 of a
 * power-law decay t^-p up to p = 4 (3e-4 at p = 5.5). It counts as 0
 * outside [TFi[0], TFi[NFi-1]]. The reading is linear in FFi: each gate value
 * is a fixed weighted sum of the samples, the weights depending on the
 * times, gates and window only, so a derivative row gated by GATEINT is the
 * exact derivative of the gated response. The weights are integrated by
 * Romberg's method to a relative 1e-6, in pieces where the integrand is
 * smooth (a gate across at most one sample reads one polynomial over its
 * whole width; wider gates are cut at the samples; Tukey gates at their
 * tapers' ends too); a gate that does not converge prints "TOO MANY STEPS IN
 * QROMB" on standard output (at every call) and keeps the last estimate. The
 * weights of the last four call patterns (times, gates, window) are kept, so
 * that the calls for a response and its derivative rows on the same times
 * and gates compute them once.
 *
 * Refused input (a line on standard output says why):
 *   - NGi outside 0 .. 128, or a null NGi / GINT: GINT is not touched;
 *   - NFi outside 1 .. 128, raw times not positive, finite and strictly
 *     increasing, a window name other than the three, a "TUK" fraction
 *     outside 0 .. 1, or a null array: GINT[0 .. NGi-1] are set to NaN;
 *   - a gate whose close time is not above its open time (or not finite):
 *     that gate's value is NaN, the other gates are integrated. */
PELLMOR_EXPORT void GATEINT(const int32_t* NFi, const double* TFi, const double* FFi,
                            const int32_t* NGi, const double* GOPENi,
                            const double* GCLOSEi, const char* WINi, const double* WFRACi,
                            double* GINT);

typedef void (*GATEINT_Fn)(const int32_t* NFi, const double* TFi, const double* FFi,
                           const int32_t* NGi, const double* GOPENi,
                           const double* GCLOSEi, const char* WINi, const double* WFRACi,
                           double* GINT);

#ifdef __cplusplus
}
#endif

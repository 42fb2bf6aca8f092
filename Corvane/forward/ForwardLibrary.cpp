// One call of the forward library: a model and a data set marshalled into
// ZELQOPROG's 39 arguments, checked against the library's capacities, the
// call through the process-wide binding or a routine handed in, and its
// output read back.
#include "Corvane/forward/ForwardLibrary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Corvane/forward/engine_support.h"
#include "Corvane/support/Errors.h"
#include "Corvane/support/Logging.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

namespace {

using engine::forward_log;

constexpr int kMaxTimes = MURVIK_MAX_TIMES;
constexpr int kMaxDerivColumns = MURVIK_MAX_COLUMNS;
constexpr int kMaxLayers = MURVIK_MAX_LAYERS;
constexpr int kMaxCorners = MURVIK_MAX_POLY_CORNERS;
constexpr int kMaxWaveNodes = MURVIK_MAX_WAVE_NODES;
constexpr int kMaxFilters = MURVIK_MAX_FILTERS;
constexpr int kErrLength = MURVIK_ERR_LENGTH;
constexpr int Max_gate = PELLMOR_MAX_GATES;

// Segmented-loop margins of the receiver-distance test: the serial engines
// keep the receiver 0.6 m outside the loop's largest x corner, the workers 0.1 m.
constexpr double kSerialLoopMargin = 0.6;
constexpr double kThreadSafeLoopMargin = 0.1;

using engine::located;
using engine::required_array;
using engine::single_value;

template <class P>
const P& required_record(const std::shared_ptr<P>& p, const char* name) {
    if (!p) throw TypeError(cat("TEMData.", name, " is None"));
    return *p;
}

// An argument buffer of `size` values (at least one, so the library always
// gets a valid address) filled from the front with `source`; the rest stays 0.
std::vector<double> argument_buffer(std::size_t size, std::span<const double> source, const char* name) {
    if (source.size() > size) {
        throw IndexError(cat(name, " has ", static_cast<long long>(source.size()), " values, more than the ",
                             static_cast<long long>(size), " places of its argument"));
    }
    std::vector<double> buffer(std::max<std::size_t>(size, 1), 0.0);
    std::copy(source.begin(), source.end(), buffer.begin());
    return buffer;
}

// The 512 x 512 derivative block, row-major (row = parameter, column = time),
// allocated once per process. Every call clears the rows it will read; nothing
// else of it is read.
double* derivative_buffer() {
    static std::vector<double> buffer(static_cast<std::size_t>(kMaxTimes) * kMaxDerivColumns, 0.0);
    return buffer.data();
}

// The 39 arguments of one ZELQOPROG call.
struct ForwardArguments {
    int32_t IMLM = 0, NLAY = 0;
    std::vector<double> RHON, DEPN;
    int32_t IMODIP = 0;
    std::vector<double> CHAIP, TAUIP, POWIP;
    double TXAREA = 0.0, RTXRX = 0.0;
    int32_t IZEROPOS = 0, ISHTX1 = 0, ISHTX2 = 0, ISHRX1 = 0, ISHRX2 = 0;
    double HTX1 = 0.0, HTX2 = 0.0, HRX1 = 0.0, HRX2 = 0.0;
    int32_t NPOLY = 0;
    std::vector<double> XPOLY, YPOLY;
    double X0RX = 0.0, Y0RX = 0.0;
    int32_t IRESPTYPE = 0, IDERIV = 0, IREP = 0, IWCONV = 0, NFILT = 0;
    double REPFREQ = 0.0;
    std::vector<double> FILTFREQ;
    int32_t NWAVE = 0;
    std::vector<double> TWAVE, AWAVE;
    int derivative_rows = 0;  // library parameter rows the call fills (NPAR), 0 without derivatives
    double time_shift = 0.0;  // s, subtracted from the waveform's node times
};

// Library derivative rows of a call: N conductivities, then for a layered
// model N - 1 thicknesses and one height, else one height.
std::size_t library_rows(const ForwardArguments& a, std::size_t N) {
    return a.IMLM == MODEL_TYPE_LAYERED ? 2 * N : N + 1;
}

// The call's modes and the library's repetition frequency.
void set_modes(ForwardArguments& a, const TEMData& dataset, const TxWaveform& waveform,
               const std::vector<ParameterType>& ParTypes_InUse, const InversionSettings& settings) {
    using T = ParameterType;
    // Library half period 0.5 / REPFREQ = PeriodTime; three periods when the
    // engine repeats the step response itself over four periods.
    a.REPFREQ = 1.0 / (2.0 * waveform.PeriodTime);
    a.IWCONV = settings.Waveform_Convolve;
    a.IRESPTYPE = dataset.ResponseType;
    a.IREP = settings.Waveform_Rep ? 1 : 0;
    if (settings.Waveform_Convolve == 2) {
        a.IWCONV = 0;
        a.IREP = 0;
        a.IRESPTYPE = 2;
        if (settings.Waveform_Rep) a.REPFREQ = 1.0 / (2.0 * waveform.PeriodTime * 3.0);
    }
    a.IMLM = in_use(ParTypes_InUse, T::Thk) ? MODEL_TYPE_LAYERED : MODEL_TYPE_SMOOTH;
    a.IMODIP =
        (in_use(ParTypes_InUse, T::IP_Cha) || in_use(ParTypes_InUse, T::IP_Tau) || in_use(ParTypes_InUse, T::IP_Pow))
            ? 1
            : 0;
}

// Heights and receiver position; refuses a receiver below ground and one too
// close to a segmented loop.
void place_receiver(ForwardArguments& a, const ModelIteration_1D& model, const RxTxGeometry& geo,
                    const std::vector<ParameterType>& ParTypes_InUse, const InversionSettings& settings,
                    double loop_margin) {
    using T = ParameterType;
    // Heights above ground: an inverted transmitter height moves the receiver
    // with it, keeping their vertical offset.
    const double tx_x = geo.TxLoop_XYZPos[0], tx_y = geo.TxLoop_XYZPos[1], tx_z = geo.TxLoop_XYZPos[2];
    const double rx_x = geo.RxCoil_XYZPos[0], rx_y = geo.RxCoil_XYZPos[1], rx_z = geo.RxCoil_XYZPos[2];
    if (in_use(ParTypes_InUse, T::TxHeight)) {
        a.HTX1 = single_value(model.TxHeight, "TxHeight");
        a.HRX1 = rx_z + (a.HTX1 - tx_z);
        if (a.HRX1 <= 0.0) {
            throw ValueError(cat("RxCoil hight become negativ, modelling not possible!\n RxCoil hight: ", a.HRX1,
                                 ", TxCoil hight: ", a.HTX1, "\n"));
        }
    } else {
        a.HTX1 = tx_z;
        a.HRX1 = rx_z;
    }

    // Receiver position: an inverted distance places it on the +x axis of the loop.
    if (in_use(ParTypes_InUse, T::RxTxDist)) {
        const double dist = single_value(model.RxTxDist, "RxTxDist");
        a.X0RX = tx_x + dist;
        a.Y0RX = tx_y;
        a.RTXRX = dist;
        if (settings.Segmented_loop && geo.TxLoop_CornersX && !geo.TxLoop_CornersX->empty()) {
            const Array& cx = *geo.TxLoop_CornersX;
            const double largest = *std::max_element(cx.begin(), cx.end());
            if (dist < loop_margin + largest) {
                throw ValueError(
                    cat("RxCoil is to close to/inside segmented Tx-loop, modelling not possible!\n(RxTxDist:", dist,
                        ", TxLoop_CornersX: ", num_text(static_cast<const std::vector<double>&>(cx)),
                        ")\nModel Tx as circular loop instate (set Segmented_loop = False in "
                        "Corvane_settings.json file) "));
            }
        }
    } else {
        a.X0RX = rx_x;
        a.Y0RX = rx_y;
        a.RTXRX = std::hypot(rx_x - tx_x, rx_y - tx_y);
    }
}

// What the libraries can hold; refused here rather than inside them.
void check_capacities(const ForwardArguments& a, std::size_t N, const TEMData& dataset, const TxWaveform& waveform,
                      const LPFilter& filter, const RxTxGeometry& geo, const InversionSettings& settings,
                      bool calculate_derivatives, const DataSetLocation* where) {
    const std::size_t n_gates = dataset.Time_Open.size();
    if (N < 1 || N > static_cast<std::size_t>(kMaxLayers)) {
        throw ValueError(located(where, cat("model of ", static_cast<long long>(N),
                                            " layers; the forward library takes 1 to ", kMaxLayers)));
    }
    if (calculate_derivatives) {
        const std::size_t npar = library_rows(a, N);
        if (npar > static_cast<std::size_t>(kMaxDerivColumns)) {
            throw ValueError(located(where, cat(static_cast<long long>(npar),
                                                " derivative columns; the forward library holds at most ",
                                                kMaxDerivColumns, " (a layered model of at most 256 layers)")));
        }
    }
    if (filter.N_Filt < 0 || filter.N_Filt > kMaxFilters) {
        throw ValueError(
            located(where, cat(filter.N_Filt, " low-pass filters; the forward library takes 0 to ", kMaxFilters)));
    }
    const std::size_t nwave = waveform.Time.size();
    if (nwave < 2 || nwave > static_cast<std::size_t>(kMaxWaveNodes)) {
        throw ValueError(located(where, cat("waveform of ", static_cast<long long>(nwave),
                                            " nodes; the forward library takes 2 to ", kMaxWaveNodes)));
    }
    if (n_gates > static_cast<std::size_t>(Max_gate)) {
        throw ValueError(
            located(where, cat(static_cast<long long>(n_gates), " gates; the gate library takes at most ", Max_gate)));
    }
    const double half_period = 0.5 / a.REPFREQ;
    if (std::fabs(waveform.Time[0]) > half_period) {
        throw ValueError(located(where, cat("waveform longer than half a period: first waveform time ",
                                            waveform.Time[0], " s, half period ", half_period, " s")));
    }
    if (settings.Segmented_loop) {
        const Array& cx = *geo.TxLoop_CornersX;
        if (!geo.TxLoop_CornersY) throw TypeError("RxTxGeometry.TxLoop_CornersY is None");
        const Array& cy = *geo.TxLoop_CornersY;
        if (cx.size() != cy.size()) {
            throw ValueError(located(where, cat("TxLoop_CornersX has ", static_cast<long long>(cx.size()),
                                                " values and TxLoop_CornersY ", static_cast<long long>(cy.size()))));
        }
        if (cx.size() < 3 || cx.size() > static_cast<std::size_t>(kMaxCorners)) {
            throw ValueError(located(where, cat("transmitter loop of ", static_cast<long long>(cx.size()),
                                                " corners; the forward library takes 3 to ", kMaxCorners)));
        }
    }
}

// The library convolves the waveform itself: its grid starts after the
// waveform's last node. A shift that would move the first node beyond half a
// period, which the library refuses, is not made.
double library_time_shift(const ForwardArguments& a, const TEMData& dataset, const TxWaveform& waveform) {
    if (!(a.IWCONV == 1 && a.IRESPTYPE == 2)) return 0.0;
    const double half_period = 0.5 / a.REPFREQ;
    const double shift = waveform_end_shift(dataset);
    return std::fabs(waveform.Time[0] - shift) <= half_period ? shift : 0.0;
}

// Arguments 1 to 19: the layered earth, its IP terms, the loop and coils.
void fill_earth_and_loops(ForwardArguments& a, const ModelIteration_1D& model, const Array& Res,
                          const RxTxGeometry& geo, const InversionSettings& settings) {
    const std::size_t N = Res.size();
    a.NLAY = static_cast<int32_t>(N);
    a.RHON = argument_buffer(N, Res, "Res");
    const Array dep = model.Dep();
    std::vector<double> tops(1, 0.0);  // layer-top depths: 0, then the layer bottoms
    tops.insert(tops.end(), dep.begin(), dep.end());
    a.DEPN = argument_buffer(N, tops, "Dep");
    if (a.IMODIP == 1) {
        a.CHAIP = argument_buffer(N, required_array(model.IP_Cha, "IP_Cha"), "IP_Cha");
        a.TAUIP = argument_buffer(N, required_array(model.IP_Tau, "IP_Tau"), "IP_Tau");
        a.POWIP = argument_buffer(N, required_array(model.IP_Pow, "IP_Pow"), "IP_Pow");
    } else {
        a.CHAIP.assign(N, 0.0);
        a.TAUIP.assign(N, 0.0);
        a.POWIP.assign(N, 0.0);
    }
    a.TXAREA = geo.TxLoop_Area;
    a.IZEROPOS = settings.Zero_Coupled ? 1 : 0;
    a.ISHTX1 = geo.TxLoop_Polarity;
    a.ISHTX2 = geo.TxLoop2_Polarity;
    a.ISHRX1 = geo.RxCoil_Polarity;
    a.ISHRX2 = geo.RxCoil2_Polarity;
    a.HTX2 = geo.TxLoop2_ZPos;
    a.HRX2 = geo.RxCoil2_ZPos;
}

// Arguments 20 to 34: loop corners, modes, filters and the waveform (moved
// earlier by the call's time shift).
void fill_source(ForwardArguments& a, const RxTxGeometry& geo, const LPFilter& filter, const TxWaveform& waveform,
                 const InversionSettings& settings, bool calculate_derivatives) {
    if (settings.Segmented_loop) {
        const Array& cx = *geo.TxLoop_CornersX;
        a.NPOLY = static_cast<int32_t>(cx.size());
        a.XPOLY = argument_buffer(cx.size(), cx, "TxLoop_CornersX");
        a.YPOLY = argument_buffer(cx.size(), *geo.TxLoop_CornersY, "TxLoop_CornersY");
    } else {
        a.NPOLY = 0;
        a.XPOLY.assign(1, 0.0);
        a.YPOLY.assign(1, 0.0);
    }
    a.IDERIV = calculate_derivatives ? 1 : 0;
    a.NFILT = filter.N_Filt;
    a.FILTFREQ = argument_buffer(static_cast<std::size_t>(filter.N_Filt), filter.CutOff, "CutOff");
    const std::size_t nwave = waveform.Time.size();
    a.NWAVE = static_cast<int32_t>(nwave);
    a.TWAVE = argument_buffer(nwave, waveform.Time, "Time");
    for (std::size_t k = 0; k < nwave; ++k) a.TWAVE[k] -= a.time_shift;
    a.AWAVE = argument_buffer(nwave, waveform.Amplitude, "Amplitude");
}

ForwardArguments marshal(const ModelIteration_1D& model, const TEMData& dataset,
                         const std::vector<ParameterType>& ParTypes_InUse, const InversionSettings& settings,
                         bool calculate_derivatives, double loop_margin, const DataSetLocation* where) {
    const Array& Res = required_array(model.Res, "Res");
    const TxWaveform& waveform = required_record(dataset.Waveform, "Waveform");
    const LPFilter& filter = required_record(dataset.LP_Filter, "LP_Filter");
    const RxTxGeometry& geo = required_record(dataset.RxTxGeo, "RxTxGeo");
    if (geo.RxCoil_XYZPos.size() < 3 || geo.TxLoop_XYZPos.size() < 3)
        throw TypeError("RxTxGeometry positions need x, y and z");

    ForwardArguments a;
    set_modes(a, dataset, waveform, ParTypes_InUse, settings);
    place_receiver(a, model, geo, ParTypes_InUse, settings, loop_margin);
    if (settings.Segmented_loop && !geo.TxLoop_CornersX) throw ValueError("No Tx corners specfied");
    check_capacities(a, Res.size(), dataset, waveform, filter, geo, settings, calculate_derivatives, where);
    if (calculate_derivatives) a.derivative_rows = static_cast<int>(library_rows(a, Res.size()));
    a.time_shift = library_time_shift(a, dataset, waveform);

    fill_earth_and_loops(a, model, Res, geo, settings);
    fill_source(a, geo, filter, waveform, settings, calculate_derivatives);
    return a;
}

ForwardCallResult call_forward(const ForwardArguments& a, ZELQOPROG_Function forward_func,
                               const DataSetLocation* where) {
    ForwardCallResult out;
    out.TIMESOUT.assign(kMaxTimes, 0.0);
    out.RESPOUT.assign(kMaxTimes, 0.0);
    double* deriv = derivative_buffer();
    std::fill(deriv, deriv + static_cast<std::size_t>(a.derivative_rows) * kMaxTimes, 0.0);
    char err[kErrLength] = {};
    int32_t ntout = 0;

    forward_func(&a.IMLM, &a.NLAY, a.RHON.data(), a.DEPN.data(), &a.IMODIP, a.CHAIP.data(), a.TAUIP.data(),
                 a.POWIP.data(), &a.TXAREA, &a.RTXRX, &a.IZEROPOS, &a.ISHTX1, &a.ISHTX2, &a.ISHRX1, &a.ISHRX2, &a.HTX1,
                 &a.HTX2, &a.HRX1, &a.HRX2, &a.NPOLY, a.XPOLY.data(), a.YPOLY.data(), &a.X0RX, &a.Y0RX, &a.IRESPTYPE,
                 &a.IDERIV, &a.IREP, &a.IWCONV, &a.NFILT, &a.REPFREQ, a.FILTFREQ.data(), &a.NWAVE, a.TWAVE.data(),
                 a.AWAVE.data(), &ntout, out.TIMESOUT.data(), out.RESPOUT.data(), deriv, err);

    // The text up to the first NUL (all 256 bytes when there is none), trimmed.
    std::string text(err, strnlen(err, kErrLength));
    const auto first = text.find_first_not_of(" \t\r\n");
    text =
        first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    out.ERR = text;

    if (ntout < 0 || ntout > kMaxTimes) {
        throw ValueError(
            located(where, cat("the forward library returned ", ntout, " output times (at most ", kMaxTimes, ")")));
    }
    if (ntout == 0) {
        // The library refuses an input by returning no times, its reason in ERR.
        const bool filler = text.empty() || text == "xxx";
        throw ValueError(located(where, filler ? std::string("the forward library returned no output times") : text));
    }
    out.NTOUT = ntout;
    out.time_shift = a.time_shift;
    if (a.derivative_rows > 0) {
        out.DRESPOUT = Eigen::Map<const DerivRows, 0, Eigen::OuterStride<>>(deriv, a.derivative_rows, ntout,
                                                                            Eigen::OuterStride<>(kMaxTimes));
    }
    return out;
}

ZELQOPROG_Function serial_forward_routine() {
    ForwardLibraryBinding& binding = Forward_Library();
    if (!binding.library_bound()) Initialize_Forward_lib();
    if (!binding.library_bound() || !binding.routine()) {
        forward_log().error(
            "Tried to call Forward_lib before it was initialized, and Failed to initialize with default path");
        throw ValueError("Forward_lib was not initialized");
    }
    return binding.routine();
}

}  // namespace

double waveform_end_shift(const TEMData& dataset) {
    if (!dataset.Waveform || dataset.Waveform->Time.empty()) return 0.0;
    const double last = dataset.Waveform->Time.back();
    if (!(last > 0.0)) return 0.0;
    // A gate that opens before the waveform ends (an on-time gate) would
    // move to a negative time, which the gate integration in ln t cannot
    // take: such a data set keeps its axis.
    for (double open : dataset.Time_Open) {
        if (!(open > last)) return 0.0;
    }
    return last;
}

// ---------------------------------------------------------------- forward call

ForwardCallResult Call_Forward_dll_Serial(const ModelIteration_1D& model_iteration, const TEMData& dataset,
                                          const std::vector<ParameterType>& ParTypes_InUse,
                                          const InversionSettings& settings, bool calculate_derivatives,
                                          const DataSetLocation* where) {
    const ZELQOPROG_Function routine = serial_forward_routine();
    const ForwardArguments args =
        marshal(model_iteration, dataset, ParTypes_InUse, settings, calculate_derivatives, kSerialLoopMargin, where);
    return call_forward(args, routine, where);
}

ForwardCallResult Call_Forward_dll_ThreadSafe(const ModelIteration_1D& model_iteration, const TEMData& dataset,
                                              const std::vector<ParameterType>& ParTypes_InUse,
                                              const InversionSettings& settings, bool calculate_derivatives,
                                              ZELQOPROG_Function forward_func, const DataSetLocation* where) {
    const ForwardArguments args = marshal(model_iteration, dataset, ParTypes_InUse, settings, calculate_derivatives,
                                          kThreadSafeLoopMargin, where);
    if (!forward_func) throw ValueError("no ZELQOPROG routine to call");
    return call_forward(args, forward_func, where);
}

namespace engine {

ForwardCallResult call_library(const ForwardRequest& request, const ModelIteration_1D& model, const TEMData& dataset,
                               bool derivatives, const DataSetLocation* where) {
    const ZELQOPROG_Function routine = request.routines.forward;
    return routine ? Call_Forward_dll_ThreadSafe(model, dataset, request.types, request.settings, derivatives, routine,
                                                 where)
                   : Call_Forward_dll_Serial(model, dataset, request.types, request.settings, derivatives, where);
}

ForwardCallResult call_library_rate(const ForwardRequest& request, const ModelIteration_1D& model,
                                    const TEMData& dataset, const DataSetLocation* where) {
    const ZELQOPROG_Function given = request.routines.forward;
    ForwardArguments args = marshal(model, dataset, request.types, request.settings, false,
                                    given ? kThreadSafeLoopMargin : kSerialLoopMargin, where);
    args.IRESPTYPE = 1;
    return call_forward(args, given ? given : serial_forward_routine(), where);
}

}  // namespace engine

}  // namespace Corvane

#include "Corvane/forward/ForwardLibrary.h"

#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "Corvane/forward/DLLPaths.h"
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
constexpr int kMaxRawSamples = PELLMOR_MAX_RAW_SAMPLES;

// Segmented-loop margins of the receiver-distance test: the serial engines
// keep the receiver 0.6 m outside the loop's largest x corner, the workers 0.1 m.
constexpr double kSerialLoopMargin = 0.6;
constexpr double kThreadSafeLoopMargin = 0.1;

// Address standing for "a routine that comes from no library".
char stand_in_library;

using engine::count_of;
using engine::ForwardRequest;
using engine::located;
using engine::parameter_count;
using engine::shifted;

const Array& required_array(const std::optional<Array>& field, const char* name) {
    if (!field) throw TypeError(cat("ModelIteration_1D.", name, " is None"));
    return *field;
}

// The single value of TxHeight or RxTxDist.
double single_value(const std::optional<Array>& field, const char* name) {
    const Array& a = required_array(field, name);
    if (a.empty()) throw TypeError(cat("ModelIteration_1D.", name, " holds no value"));
    return a[0];
}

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
std::size_t library_rows(const ForwardArguments& a, std::size_t N) { return a.IMLM == MODEL_TYPE_LAYERED ? 2 * N : N + 1; }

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
    a.IMODIP = (in_use(ParTypes_InUse, T::IP_Cha) || in_use(ParTypes_InUse, T::IP_Tau) ||
                in_use(ParTypes_InUse, T::IP_Pow))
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
                throw ValueError(cat("RxCoil is to close to/inside segmented Tx-loop, modelling not possible!\n(RxTxDist:",
                                     dist, ", TxLoop_CornersX: ", num_text(static_cast<const std::vector<double>&>(cx)),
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
        throw ValueError(located(where, cat(static_cast<long long>(n_gates),
                                            " gates; the gate library takes at most ", Max_gate)));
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
                 a.POWIP.data(), &a.TXAREA, &a.RTXRX, &a.IZEROPOS, &a.ISHTX1, &a.ISHTX2, &a.ISHRX1, &a.ISHRX2,
                 &a.HTX1, &a.HTX2, &a.HRX1, &a.HRX2, &a.NPOLY, a.XPOLY.data(), a.YPOLY.data(), &a.X0RX, &a.Y0RX,
                 &a.IRESPTYPE, &a.IDERIV, &a.IREP, &a.IWCONV, &a.NFILT, &a.REPFREQ, a.FILTFREQ.data(), &a.NWAVE,
                 a.TWAVE.data(), a.AWAVE.data(), &ntout, out.TIMESOUT.data(), out.RESPOUT.data(), deriv, err);

    // The text up to the first NUL (all 256 bytes when there is none), trimmed.
    std::string text(err, strnlen(err, kErrLength));
    const auto first = text.find_first_not_of(" \t\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    out.ERR = text;

    if (ntout < 0 || ntout > kMaxTimes) {
        throw ValueError(located(where, cat("the forward library returned ", ntout, " output times (at most ",
                                            kMaxTimes, ")")));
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

// Gate integration through `gate_func`; `serial` selects the texts of
// Gate_Integration, else those of GateIntegration_ThreadSafe.
Array gate_integration(std::span<const double> GT_raw, std::span<const double> dbdt_raw,
                       std::span<const double> GT_open_int, std::span<const double> GT_close_int,
                       const std::string& IntType, std::optional<double> TapAlfa, GATEINT_Fn gate_func,
                       bool serial) {
    const char* prefix = serial ? "Error in Gate_Integration. " : "Error in Gate_Integratio_ThreadSafe. ";
    if (GT_open_int.size() > static_cast<std::size_t>(Max_gate)) {
        throw ValueError(cat(prefix, "More than ", Max_gate, " gates (", static_cast<long long>(GT_open_int.size()),
                             ")"));
    }
    if (GT_close_int.empty() || GT_raw.empty()) throw IndexError(cat(prefix, "No gates or no raw times"));
    if (GT_close_int.back() > GT_raw.back()) {
        throw ValueError(cat(prefix, "Gate Close time > latest Raw gate time  (", GT_close_int.back(), " > ",
                             GT_raw.back(), ")"));
    }
    if (GT_raw.size() > static_cast<std::size_t>(kMaxRawSamples)) {
        throw ValueError(cat(prefix, "More than ", kMaxRawSamples, " raw samples (",
                             static_cast<long long>(GT_raw.size()), ")"));
    }
    try {
        if (dbdt_raw.size() != GT_raw.size()) {
            throw ValueError(cat("raw values (", static_cast<long long>(dbdt_raw.size()), ") and raw times (",
                                 static_cast<long long>(GT_raw.size()), ") differ in number"));
        }
        if (GT_close_int.size() != GT_open_int.size()) {
            throw ValueError(cat("close times (", static_cast<long long>(GT_close_int.size()), ") and open times (",
                                 static_cast<long long>(GT_open_int.size()), ") differ in number"));
        }
        if (!gate_func) throw ValueError("no GATEINT routine to call");
        const int32_t Ngate_raw = static_cast<int32_t>(dbdt_raw.size());
        const int32_t Ngate_int = static_cast<int32_t>(GT_open_int.size());
        const std::vector<double> TF(GT_raw.begin(), GT_raw.end());
        const std::vector<double> FF(dbdt_raw.begin(), dbdt_raw.end());
        const std::vector<double> GOPEN(GT_open_int.begin(), GT_open_int.end());
        const std::vector<double> GCLOSE(GT_close_int.begin(), GT_close_int.end());
        char window[4] = {};  // the three letters and a NUL
        std::strncpy(window, IntType.c_str(), 3);
        const double WFRAC = 1.0 - TapAlfa.value_or(0.5);
        double GINT[Max_gate] = {};
        gate_func(&Ngate_raw, TF.data(), FF.data(), &Ngate_int, GOPEN.data(), GCLOSE.data(), window, &WFRAC, GINT);
        return Array(GINT, GINT + Ngate_int);
    } catch (const std::exception& e) {
        if (serial) {
            forward_log().error(cat("Error in Gate integration routine in lib: ", e.what()));
        } else {
            forward_log().error(cat("Error in GateIntegration_ThreadSafe: ", e.what()));
        }
        throw;
    }
}

ZELQOPROG_Function serial_forward_routine() {
    ForwardLibraryBinding& binding = Forward_Library();
    if (!binding.library_bound()) Initialize_Forward_lib();
    if (!binding.library_bound() || !binding.routine()) {
        forward_log().error("Tried to call Forward_lib before it was initialized, and Failed to initialize with default path");
        throw ValueError("Forward_lib was not initialized");
    }
    return binding.routine();
}

GATEINT_Fn serial_gate_routine() {
    GateLibraryBinding& binding = Gate_Library();
    if (!binding.library_bound()) Initialize_GateIntegration_lib();
    return binding.routine();
}

// The per-data-set road both engines share: one library call (and one more for
// the RxTxDist difference), the library's rows in model-vector order, the
// response and every derivative row gated on the library's time axis.
DataSetForward forward_one_dataset(const ForwardRequest& request, const TEMData& dataset,
                                   const DataSetLocation* where) {
    const ModelIteration_1D& model = request.model;
    const int n_model_parameter = request.n_model_parameter;
    const int layers = static_cast<int>(required_array(model.Res, "Res").size());
    const int expected = parameter_count(request.types, layers);
    if (n_model_parameter != expected) {
        throw ValueError(located(where, cat("n_model_parameter ", n_model_parameter, " does not match the ", expected,
                                            " parameters of a model of ", layers, " layers")));
    }
    const int n_gates = dataset.N_Gates();
    if (dataset.Time_Open.size() != static_cast<std::size_t>(n_gates) ||
        dataset.Time_Close.size() != static_cast<std::size_t>(n_gates)) {
        throw ValueError(located(where, cat("Time_Open and Time_Close need one value per gate (", n_gates, ")")));
    }

    const ForwardCallResult call = engine::call_library(request, model, dataset, request.Calc_Deriv, where);
    const int nt = call.NTOUT;

    DataSetForward out;
    // Raw times on the library's axis until the gates are integrated.
    out.Time_CenRaw = Array(call.TIMESOUT.begin(), call.TIMESOUT.begin() + nt);
    out.dBdt_FwrRaw = Array(call.RESPOUT.begin(), call.RESPOUT.begin() + nt);

    DerivRows deriv;
    if (request.Calc_Deriv) {
        deriv = library_rows_in_model_order(call, n_model_parameter, nt, request.types, layers, [&] {
            const engine::RxTxDistStep step =
                engine::rxtxdist_step(model, single_value(model.RxTxDist, "RxTxDist"));
            return SS_Deriv_One_Par(out.dBdt_FwrRaw, *step.model, step.Par_diff, dataset, request.types,
                                    request.settings, request.routines.forward, where);
        });
    }

    const std::string IntType = GetGateshape(dataset.GateShape);
    if (nt > kMaxRawSamples) {
        throw ValueError(
            located(where, cat(nt, " raw samples; the gate library takes at most ", kMaxRawSamples)));
    }
    // The gates move with the waveform onto the library's axis.
    const Array open = shifted(dataset.Time_Open, call.time_shift);
    const Array close = shifted(dataset.Time_Close, call.time_shift);
    auto gate = [&](std::span<const double> values) {
        return engine::gate_series(out.Time_CenRaw, values, dataset, open, close, IntType, request.routines.gate);
    };
    out.dBdt_Fwr = gate(out.dBdt_FwrRaw);
    if (request.Calc_Deriv) {
        Eigen::MatrixXd gated = Eigen::MatrixXd::Zero(n_gates, n_model_parameter);
        for (int i = 0; i < n_model_parameter; ++i) {
            const Array column = gate(std::span<const double>(deriv.row(i).data(), nt));
            gated.col(i) = Eigen::Map<const Eigen::VectorXd>(column.data(), n_gates);
        }
        out.Deriv_gated = std::move(gated);
    }
    out.Time_CenRaw = shifted(out.Time_CenRaw, -call.time_shift);
    return out;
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

DerivRows library_rows_in_model_order(const ForwardCallResult& call, int n_model_parameter, int nt,
                                      const std::vector<ParameterType>& ParTypes_InUse, int layers,
                                      const std::function<Array()>& rxtxdist_row) {
    DerivRows deriv = DerivRows::Zero(n_model_parameter, nt);
    const int kept = std::min<int>(n_model_parameter, static_cast<int>(call.DRESPOUT.rows()));
    deriv.topRows(kept) = call.DRESPOUT.topRows(kept);
    // The library has no RxTxDist row, and its height row stands where the
    // model vector puts RxTxDist: the distance takes that place and the
    // height row moves one on.
    if (!in_use(ParTypes_InUse, ParameterType::RxTxDist)) return deriv;
    const int h = (in_use(ParTypes_InUse, ParameterType::Res) ? count_of(ParameterType::Res, layers) : 0) +
                  (in_use(ParTypes_InUse, ParameterType::Thk) ? count_of(ParameterType::Thk, layers) : 0);
    const Eigen::RowVectorXd height_row =
        h < call.DRESPOUT.rows() ? Eigen::RowVectorXd(call.DRESPOUT.row(h)) : Eigen::RowVectorXd::Zero(nt);
    int pp = 0;
    for (ParameterType t : ParTypes_InUse) {
        if (t == ParameterType::TxHeight) deriv.row(pp) = height_row;
        if (t == ParameterType::RxTxDist) {
            const Array row = rxtxdist_row();
            deriv.row(pp) = Eigen::Map<const Eigen::RowVectorXd>(row.data(), nt);
        }
        pp += count_of(t, layers);
    }
    return deriv;
}

// ---------------------------------------------------------------- bindings

template <class Routine>
void LibraryBinding<Routine>::bind(const std::filesystem::path& path) {
    const std::string where = path.string();
    try {
        // Always by full path: a bare file name would make the loader search
        // the system's library folders.
        const std::string full = std::filesystem::absolute(path).string();
        library_ = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library_) {
            const char* reason = dlerror();
            throw OSError(reason ? std::string(reason) : cat("cannot load ", where));
        }
        void* symbol = dlsym(library_, names_.symbol);
        if (!symbol) symbol = dlsym(library_, names_.fallback);
        if (!symbol) {
            forward_log().error(cat("Error linking to ", names_.library, ": ", where, ", neither ", names_.symbol,
                                    " or ", names_.fallback, " symbols where present"));
            throw AttributeError(cat("Symbols ", names_.symbol, " or ", names_.fallback, " where not present in ", where));
        }
        // The exported routine has exactly the declared C prototype.
        routine_ = reinterpret_cast<Routine>(symbol);
    } catch (const std::exception& e) {
        forward_log().error(cat("Error linking to ", names_.library, ": ", where, ", ", e.what()));
        library_ = nullptr;
        throw;
    }
}

template <class Routine>
void LibraryBinding<Routine>::use_routine(Routine routine) {
    library_ = &stand_in_library;
    routine_ = routine;
}

template class LibraryBinding<ZELQOPROG_Function>;
template class LibraryBinding<GATEINT_Fn>;

ForwardLibraryBinding& Forward_Library() {
    static ForwardLibraryBinding binding({"forward library", "ZELQOPROG", "zelqoprog_"});
    return binding;
}

GateLibraryBinding& Gate_Library() {
    static GateLibraryBinding binding({"Gate-integration library", "GATEINT", "gateint_"});
    return binding;
}

void Initialize_Forward_lib(const std::optional<std::filesystem::path>& forward_lib_path) {
    Forward_Library().bind(forward_lib_path ? *forward_lib_path : get_dll_paths().first);
}

void Initialize_GateIntegration_lib(const std::optional<std::filesystem::path>& gate_lib_path) {
    Gate_Library().bind(gate_lib_path ? *gate_lib_path : get_dll_paths().second);
}

// ---------------------------------------------------------------- forward call

ForwardCallResult Call_Forward_dll_Serial(const ModelIteration_1D& model_iteration, const TEMData& dataset,
                                          const std::vector<ParameterType>& ParTypes_InUse,
                                          const InversionSettings& settings, bool calculate_derivatives,
                                          const DataSetLocation* where) {
    const ZELQOPROG_Function routine = serial_forward_routine();
    const ForwardArguments args = marshal(model_iteration, dataset, ParTypes_InUse, settings, calculate_derivatives,
                                          kSerialLoopMargin, where);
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

// ---------------------------------------------------------------- gate integration

std::string GetGateshape(int GateShape) {
    switch (GateShape) {
        case -1:
            forward_log().warning("Gate shape as point, not yet suppoted");
            throw ValueError("Gate shape as a point not supported");
        case 0: return "SQU";
        case 1: return "TUK";
        case 2: return "WEX";
        default:
            forward_log().critical("Unexpected value of GateShape");
            throw ValueError("Unexpected value of GateShape");
    }
}

Array Gate_Integration(std::span<const double> GT_raw, std::span<const double> dbdt_raw,
                       std::span<const double> GT_open_int, std::span<const double> GT_close_int,
                       const std::string& IntType, std::optional<double> TapAlfa) {
    const GATEINT_Fn routine = serial_gate_routine();
    return gate_integration(GT_raw, dbdt_raw, GT_open_int, GT_close_int, IntType, TapAlfa, routine, true);
}

Array GateIntegration_ThreadSafe(std::span<const double> GT_raw, std::span<const double> dbdt_raw,
                                 std::span<const double> GT_open_int, std::span<const double> GT_close_int,
                                 const std::string& IntType, std::optional<double> TapAlfa, GATEINT_Fn gate_func) {
    return gate_integration(GT_raw, dbdt_raw, GT_open_int, GT_close_int, IntType, TapAlfa, gate_func, false);
}

// ---------------------------------------------------------------- derivatives

Array SS_Deriv_One_Par(const Array& resp_base, const ModelIteration_1D& Model_Pertu, double Par_diff,
                       const TEMData& dataset, const std::vector<ParameterType>& ParTypes_InUse,
                       const InversionSettings& settings, ZELQOPROG_Function forward_func,
                       const DataSetLocation* where) {
    const ForwardRequest request{Model_Pertu, ParTypes_InUse, settings, false, 0, {forward_func, nullptr}};
    const ForwardCallResult call = engine::call_library(request, Model_Pertu, dataset, false, where);
    const std::size_t n = resp_base.size();
    if (static_cast<std::size_t>(call.NTOUT) < n) {
        throw ValueError(located(where, cat("the perturbed forward call returned ", call.NTOUT,
                                            " times, fewer than the base response's ", static_cast<long long>(n))));
    }
    Array deriv(n);
    for (std::size_t i = 0; i < n; ++i) deriv[i] = (call.RESPOUT[i] - resp_base[i]) / Par_diff;
    return deriv;
}

void DerivTransform(const ModelIteration_1D& model_iteration, const TEMData& dataset, const Array& dBdt_Fwr,
                    const std::vector<ParameterType>& ParTypes_InUse, bool logData, Eigen::MatrixXd& Deriv) {
    using T = ParameterType;
    if (!dataset.dBdt_Fwr) throw ValueError("dataset.dBdt_Fwr is None");
    const Array& Res = required_array(model_iteration.Res, "Res");
    const int N = static_cast<int>(Res.size());
    const int columns = parameter_count(ParTypes_InUse, N);
    if (Deriv.rows() != static_cast<Eigen::Index>(dBdt_Fwr.size()) || Deriv.cols() != columns) {
        throw ValueError(cat("Derivative block of ", static_cast<long long>(Deriv.rows()), " x ",
                             static_cast<long long>(Deriv.cols()), " does not fit ",
                             static_cast<long long>(dBdt_Fwr.size()), " gates and ", columns, " parameters"));
    }
    const Eigen::Map<const Eigen::VectorXd> response(dBdt_Fwr.data(), static_cast<Eigen::Index>(dBdt_Fwr.size()));

    // d ln d = dd / d; d / d ln p = p d / dp.
    auto finish = [&](int column, ParameterType type, double value) {
        if (logData) Deriv.col(column).array() /= response.array();
        if (PARAMETER_INFO(type).Log_space) Deriv.col(column) *= value;
    };
    int c = 0;
    for (ParameterType t : ParTypes_InUse) {
        switch (t) {
            case T::Res:
                // d/drho = -1/rho^2 d/dsigma.
                for (int j = 0; j < N; ++j) {
                    Deriv.col(c + j) *= -1.0 / (Res[j] * Res[j]);
                    finish(c + j, t, Res[j]);
                }
                c += N;
                break;
            case T::Thk: {
                const Array& Thk = required_array(model_iteration.Thk, "Thk");
                if (static_cast<int>(Thk.size()) < N - 1)
                    throw TypeError(cat("ModelIteration_1D.Thk holds fewer than ", N - 1, " values"));
                for (int j = 0; j < N - 1; ++j) finish(c + j, t, Thk[j]);
                c += N - 1;
                break;
            }
            case T::TxHeight:
                finish(c, t, single_value(model_iteration.TxHeight, "TxHeight"));
                c += 1;
                break;
            case T::RxTxDist:
                finish(c, t, single_value(model_iteration.RxTxDist, "RxTxDist"));
                c += 1;
                break;
            case T::IP_Cha:
            case T::IP_Tau:
            case T::IP_Pow:
                forward_log().error("IP parameters not supported");
                throw ValueError("IP parameters not supported");
        }
    }
}

// ---------------------------------------------------------------- per-data-set kernel

DataSetForward Forward_Deriv_OneDataset(const ModelIteration_1D& model_iteration, const TEMData& dataset,
                                        const std::vector<ParameterType>& ParTypes_InUse,
                                        const InversionSettings& settings, bool Calc_Deriv, int n_model_parameter,
                                        const DataSetLocation* where) {
    return forward_one_dataset({model_iteration, ParTypes_InUse, settings, Calc_Deriv, n_model_parameter, {}}, dataset,
                               where);
}

DataSetForward Forward_Deriv_OneDataset_ThreadSafe(const ModelIteration_1D& model_iteration, const TEMData& dataset,
                                                   const std::vector<ParameterType>& ParTypes_InUse,
                                                   const InversionSettings& settings, bool Calc_Deriv,
                                                   int n_model_parameter, ZELQOPROG_Function forward_func,
                                                   GATEINT_Fn gate_func, const DataSetLocation* where) {
    if (!forward_func || !gate_func) throw ValueError("Forward_Deriv_OneDataset_ThreadSafe needs both routines");
    return forward_one_dataset(
        {model_iteration, ParTypes_InUse, settings, Calc_Deriv, n_model_parameter, {forward_func, gate_func}}, dataset,
        where);
}

void Check_Forward_Finite(const Array& dBdt_Fwr, const Eigen::MatrixXd* Deriv,
                          const std::vector<ParameterType>& ParTypes_InUse, int layers,
                          const DataSetLocation& where) {
    for (std::size_t g = 0; g < dBdt_Fwr.size(); ++g) {
        if (!std::isfinite(dBdt_Fwr[g])) {
            throw ValueError(cat("Position ", where.position, ", data set ", where.dataset, ", gate ",
                                 static_cast<long long>(g), ": forward response is not finite (", dBdt_Fwr[g], ")"));
        }
    }
    if (!Deriv) return;
    for (Eigen::Index g = 0; g < Deriv->rows(); ++g) {
        for (Eigen::Index c = 0; c < Deriv->cols(); ++c) {
            const double v = (*Deriv)(g, c);
            if (!std::isfinite(v)) {
                throw ValueError(cat("Position ", where.position, ", data set ", where.dataset, ", gate ",
                                     static_cast<long long>(g), ": derivative with respect to ",
                                     engine::column_name(ParTypes_InUse, layers, static_cast<int>(c)), " is not finite (",
                                     v, ")"));
            }
        }
    }
}

// ---------------------------------------------------------------- serial engine

const ModelIteration_1D& model_of_iteration(const ModelPosition_1D& position, int iteration) {
    if (!position.Mod_ite || iteration < 0 || static_cast<std::size_t>(iteration) >= position.Mod_ite->size())
        throw IndexError(cat("Model iteration ", iteration, " does not exist"));
    const ModelPtr& model = (*position.Mod_ite)[static_cast<std::size_t>(iteration)];
    if (!model) throw TypeError(cat("Model iteration ", iteration, " is None"));
    return *model;
}

void check_forward_slot(const TEMData& dataset, int iteration) {
    if (!dataset.dBdt_Fwr || iteration < 0 || static_cast<std::size_t>(iteration) >= dataset.dBdt_Fwr->slots.size())
        throw IndexError(cat("Forward-response slot ", iteration, " is not reserved"));
}

std::optional<SparseMatrixCRS> Calc_Forward_G_AllModels_Serial(ModelCollection& Models, int iteration,
                                                        const InversionSettings& settings, bool Calc_G) {
    const std::vector<ParameterType>& ParTypes_InUse = Models.ParTypes_InUse;
    // One library road per data set: each slot is checked and written, and its
    // block placed, as the loop reaches the data set.
    auto per_dataset = [&](engine::PositionPass& pass) {
        const int n_datasets = static_cast<int>(pass.position.DataSet->size());
        for (pass.d = 0; pass.d < n_datasets; ++pass.d) {
            const DataSetPtr& dataset = (*pass.position.DataSet)[static_cast<std::size_t>(pass.d)];
            if (!dataset) throw TypeError("TEMData is None");
            const int N_gates = dataset->N_Gates();
            pass.DCount += N_gates;
            check_forward_slot(*dataset, iteration);
            const DataSetLocation where{pass.p, pass.d};

            DataSetForward result = Forward_Deriv_OneDataset(pass.model, *dataset, ParTypes_InUse, settings, Calc_G,
                                                             pass.n_par, &where);
            const int layers = pass.model.get_number_of_layers();
            Check_Forward_Finite(result.dBdt_Fwr, nullptr, ParTypes_InUse, layers, where);

            dataset->dBdt_Fwr->slots[static_cast<std::size_t>(iteration)] = result.dBdt_Fwr;
            dataset->dBdt_FwrRaw = result.dBdt_FwrRaw;
            dataset->Time_CenRaw = result.Time_CenRaw;

            if (result.Deriv_gated && pass.jacobian) {
                Eigen::MatrixXd& block = *result.Deriv_gated;
                DerivTransform(pass.model, *dataset, result.dBdt_Fwr, ParTypes_InUse, settings.LogData, block);
                Check_Forward_Finite(result.dBdt_Fwr, &block, ParTypes_InUse, layers, where);
                pass.check_counts();
                pass.jacobian->place(pass.DCount - N_gates, pass.col0, block);
            }
        }
    };
    return engine::run_serial_engine("Calc_Forward_G_AllModels", Models, iteration, Calc_G, per_dataset);
}

}  // namespace Corvane

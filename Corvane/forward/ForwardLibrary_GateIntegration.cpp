// Gate integration: a raw series averaged over the gates through GATEINT,
// by the process-wide binding or a routine handed in.
#include "Corvane/forward/ForwardLibrary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "Corvane/forward/engine_support.h"
#include "Corvane/support/Errors.h"
#include "Corvane/support/Logging.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

namespace {

using engine::forward_log;

// Checks a raw series and its gates, copies them into the pointer form a GATEINT routine takes,
// and returns one averaged value per gate. Gate_Integration, which binds the process-wide library
// on first use, and GateIntegration_ThreadSafe, which takes its routine from the caller, share one
// worker and differ there only in their error texts. gate_series sits above both and picks between
// them by whether it was given a routine. Max_gate both limits the gates and sizes the worker's
// output buffer.
constexpr int Max_gate = PELLMOR_MAX_GATES;
constexpr int kMaxRawSamples = PELLMOR_MAX_RAW_SAMPLES;

// Gate integration through `gate_func`; `serial` selects the texts of
// Gate_Integration, else those of GateIntegration_ThreadSafe.
Array gate_integration(std::span<const double> GT_raw, std::span<const double> dbdt_raw,
                       std::span<const double> GT_open_int, std::span<const double> GT_close_int,
                       const std::string& IntType, std::optional<double> TapAlfa, GATEINT_Fn gate_func, bool serial) {
    // The checks before the try throw with this prefix and are not logged here; those inside it
    // are logged and rethrown.
    const char* prefix = serial ? "Error in Gate_Integration. " : "Error in Gate_Integratio_ThreadSafe. ";
    if (GT_open_int.size() > static_cast<std::size_t>(Max_gate)) {
        throw ValueError(
            cat(prefix, "More than ", Max_gate, " gates (", static_cast<long long>(GT_open_int.size()), ")"));
    }
    // back() on an empty span is undefined, so this test has to come before the comparison of the
    // last times.
    if (GT_close_int.empty() || GT_raw.empty()) throw IndexError(cat(prefix, "No gates or no raw times"));
    // Only the last entries are compared, which covers the earlier gates as long as both series
    // ascend.
    if (GT_close_int.back() > GT_raw.back()) {
        throw ValueError(
            cat(prefix, "Gate Close time > latest Raw gate time  (", GT_close_int.back(), " > ", GT_raw.back(), ")"));
    }
    if (GT_raw.size() > static_cast<std::size_t>(kMaxRawSamples)) {
        throw ValueError(
            cat(prefix, "More than ", kMaxRawSamples, " raw samples (", static_cast<long long>(GT_raw.size()), ")"));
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
        // A null pointer from either source, binding or caller, ends here instead of being called.
        if (!gate_func) throw ValueError("no GATEINT routine to call");
        // The narrowing casts cannot overflow: GT_raw and GT_open_int passed their size limits,
        // and dbdt_raw has the length of GT_raw by now.
        const int32_t Ngate_raw = static_cast<int32_t>(dbdt_raw.size());
        const int32_t Ngate_int = static_cast<int32_t>(GT_open_int.size());
        const std::vector<double> TF(GT_raw.begin(), GT_raw.end());
        const std::vector<double> FF(dbdt_raw.begin(), dbdt_raw.end());
        const std::vector<double> GOPEN(GT_open_int.begin(), GT_open_int.end());
        const std::vector<double> GCLOSE(GT_close_int.begin(), GT_close_int.end());
        char window[4] = {};  // the three letters and a NUL
        std::strncpy(window, IntType.c_str(), 3);
        // The routine gets the complement of TapAlfa: 0.2 gives 0.8, and an absent value gives
        // 0.5.
        const double WFRAC = 1.0 - TapAlfa.value_or(0.5);
        double GINT[Max_gate] = {};
        gate_func(&Ngate_raw, TF.data(), FF.data(), &Ngate_int, GOPEN.data(), GCLOSE.data(), window, &WFRAC, GINT);
        // Only the first Ngate_int elements are results; the gate limit above keeps that count
        // within GINT.
        return Array(GINT, GINT + Ngate_int);
    } catch (const std::exception& e) {
        if (serial) {
            forward_log().error(cat("Error in Gate integration routine in lib: ", e.what()));
        } else {
            forward_log().error(cat("Error in GateIntegration_ThreadSafe: ", e.what()));
        }
        // A bare throw keeps the exception's own type, so a ValueError from the checks still
        // reaches the caller as one.
        throw;
    }
}

// Initialisation runs only while no library is bound, and the routine is read after it.
GATEINT_Fn serial_gate_routine() {
    GateLibraryBinding& binding = Gate_Library();
    if (!binding.library_bound()) Initialize_GateIntegration_lib();
    return binding.routine();
}

}  // namespace

// Turns a shape code into the three-letter text that gate_integration copies into its window
// argument. Code -1 is refused with a logged warning, other unknown codes with a critical entry;
// both throw ValueError.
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
    // The binding is settled before the input checks, so a failure to bind surfaces first, even
    // when the gates are empty.
    const GATEINT_Fn routine = serial_gate_routine();
    return gate_integration(GT_raw, dbdt_raw, GT_open_int, GT_close_int, IntType, TapAlfa, routine, true);
}

// Does not consult Gate_Library: a null gate_func is refused with a ValueError and does not fall
// back to the process-wide binding.
Array GateIntegration_ThreadSafe(std::span<const double> GT_raw, std::span<const double> dbdt_raw,
                                 std::span<const double> GT_open_int, std::span<const double> GT_close_int,
                                 const std::string& IntType, std::optional<double> TapAlfa, GATEINT_Fn gate_func) {
    return gate_integration(GT_raw, dbdt_raw, GT_open_int, GT_close_int, IntType, TapAlfa, gate_func, false);
}

namespace engine {

// A single NaN or infinity in values turns the whole result into N_Gates NaNs, and the size checks
// are not reached either. An empty series passes the finiteness test and is left to those checks.
Array gate_series(std::span<const double> times, std::span<const double> values, const TEMData& dataset,
                  const Array& open, const Array& close, const std::string& IntType, GATEINT_Fn gate) {
    if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); }))
        return Array(static_cast<std::size_t>(dataset.N_Gates()), std::numeric_limits<double>::quiet_NaN());
    // Here a null gate selects the process-wide binding and is not an error.
    return gate ? GateIntegration_ThreadSafe(times, values, open, close, IntType, dataset.GateShapePar1, gate)
                : Gate_Integration(times, values, open, close, IntType, dataset.GateShapePar1);
}

}  // namespace engine

}  // namespace Corvane

#pragma once
// The forward engine's road to the two libraries: binding Murvik (ZELQOPROG)
// and Pellmor (GATEINT), marshalling one model and one data set into a
// ZELQOPROG call, gate integration, the transform of library derivatives into
// inversion units, the per-data-set kernel, and the serial engine that fills
// the forward-response slots of a whole collection and builds its Jacobian.
//
// Units: Murvik takes resistivities (ohm m) and layer-top depths (m) and
// differentiates with respect to layer conductivity (S/m), layer thickness (m)
// and the common height of loops and coils (m). The Jacobian holds
// derivatives of ln(d) (LogData) or d with respect to ln(p) for the log-space
// parameter types, else p.
//
// Neither library is re-entrant: the engine calls them from one thread, one
// call at a time. Nothing here starts a thread.
#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Corvane/records/ArrayTypes.h"
#include "Corvane/records/Dataclasses.h"
#include "Corvane/records/ParameterTypes.h"
#include "forward_response/Murvik.h"
#include "gate_integration/Pellmor.h"

namespace Corvane {

// ---------------------------------------------------------------- bindings

// One shared library loaded by path and one routine bound from it by name,
// else by a fallback name. The process keeps one per library (Forward_Library,
// Gate_Library); code that calls a library reads the routine from there, and
// a test may install a stand-in routine in its place.
template <class Routine>
class LibraryBinding {
public:
    struct Names {
        const char* library;   // as the log lines name it: "forward library"
        const char* symbol;    // "ZELQOPROG"
        const char* fallback;  // "zelqoprog_"
    };
    explicit LibraryBinding(Names names) : names_(names) {}
    LibraryBinding(const LibraryBinding&) = delete;
    LibraryBinding& operator=(const LibraryBinding&) = delete;

    // Loads the library at `path` (the handle is kept at once) and binds the
    // routine. Any failure is logged on "ForwardLibrary", leaves the library
    // handle unset (the routine as it was) and is raised again: the loader's
    // failure as an OSError, a library without either name as an AttributeError.
    void bind(const std::filesystem::path& path);

    // The library handle is set: the next call needs no new binding.
    bool library_bound() const { return library_ != nullptr; }
    void* library() const { return library_; }
    Routine routine() const { return routine_; }

    // A routine taken from no library (a test's stand-in); counts as bound.
    void use_routine(Routine routine);
    // The unbound state a failed binding leaves: handle unset, routine kept.
    void unset_library() { library_ = nullptr; }

private:
    Names names_;
    void* library_ = nullptr;
    Routine routine_ = nullptr;
};

using ForwardLibraryBinding = LibraryBinding<ZELQOPROG_Function>;
using GateLibraryBinding = LibraryBinding<GATEINT_Fn>;

// The process-wide bindings (Forward_Lib / Forward_Func, Gate_Lib / Gate_Func).
ForwardLibraryBinding& Forward_Library();
GateLibraryBinding& Gate_Library();

// Bind Murvik / Pellmor from a path, or from the program's folder when none is given.
void Initialize_Forward_lib(const std::optional<std::filesystem::path>& forward_lib_path = std::nullopt);
void Initialize_GateIntegration_lib(const std::optional<std::filesystem::path>& gate_lib_path = std::nullopt);

// ---------------------------------------------------------------- forward call

// Where a data set sits in its collection. Refusals of the engine's own
// checks begin with "Position <p>, data set <d>: " when a location is given.
struct DataSetLocation {
    int position = 0;
    int dataset = 0;
};

// The routines a road calls; null ones select the process-wide bindings (and
// the serial engines' segmented-loop margin).
struct Routines {
    ZELQOPROG_Function forward = nullptr;
    GATEINT_Fn gate = nullptr;
};

// What every road of the forward engines is asked: which model,
// which parameters (and how many values they hold), with which settings,
// with or without derivatives, through which routines.
struct ForwardRequest {
    const ModelIteration_1D& model;
    const std::vector<ParameterType>& types;
    const InversionSettings& settings;
    bool Calc_Deriv = false;
    int n_model_parameter = 0;
    Routines routines;
};

// Library derivative rows: row = library parameter, column = raw time.
using DerivRows = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// What one ZELQOPROG call returns.
struct ForwardCallResult {
    int NTOUT = 0;   // valid raw times, 1 .. 512
    Array TIMESOUT;  // 512 values, the first NTOUT valid (s)
    Array RESPOUT;   // 512 values, the first NTOUT valid
    // With derivatives, the library's parameter rows (conductivities, for a
    // layered model thicknesses, then the height) over the NTOUT valid times;
    // 0 x 0 without derivatives. Only these rows and columns of the
    // process's one 512 x 512 derivative buffer are read.
    DerivRows DRESPOUT;
    std::string ERR;  // the library's text, trimmed
    // The library ran with the waveform moved earlier by this many seconds
    // (waveform_end_shift), so TIMESOUT(i) + time_shift is the time on the
    // data set's own axis; 0 when the waveform was passed as it stands.
    double time_shift = 0.0;
};

// How far a data set's waveform and gates move earlier for the forward
// computation: the last waveform node's time when it lies after 0 and every
// gate opens after it, else 0. The library's time grid (1e-8 s upward, ten
// times per decade) and the engine's convolution read the step response
// after the waveform's last node; anchored at 0 instead, a ramp ending at
// 50 us left some 10 us between nodes at 60 us, where the response falls
// by orders of magnitude, and the first gates after the ramp came out up to
// 270 % wrong.
double waveform_end_shift(const TEMData& dataset);

// A call's derivative rows in model-vector order, the library's height row
// moved behind the RxTxDist row that `rxtxdist_row` forms (a one-sided
// difference, one value per raw time).
DerivRows library_rows_in_model_order(const ForwardCallResult& call, int n_model_parameter, int nt,
                                      const std::vector<ParameterType>& ParTypes_InUse, int layers,
                                      const std::function<Array()>& rxtxdist_row);

// One ZELQOPROG call for `model_iteration` and `dataset` through the
// process-wide binding (bound from the program's folder first when unbound).
// Refuses, before the library is entered: the geometry failures of the
// receiver (height, distance to a segmented loop with a 0.6 m margin, missing
// corners), any input beyond the library's capacities (layers, derivative
// columns, corners, waveform nodes, filters, gates), corner lists of unequal
// length, a polygon of fewer than 3 corners and a waveform longer than half a
// period (ValueError); a source array longer than its argument (IndexError);
// a value the call needs that the records lack (TypeError). A call that
// returns no output times is a ValueError with the library's text.
ForwardCallResult Call_Forward_dll_Serial(const ModelIteration_1D& model_iteration, const TEMData& dataset,
                                          const std::vector<ParameterType>& ParTypes_InUse,
                                          const InversionSettings& settings, bool calculate_derivatives,
                                          const DataSetLocation* where = nullptr);

// The same through the routine handed in (a worker process's own binding),
// reading no binding state; its segmented-loop margin is 0.1 m.
ForwardCallResult Call_Forward_dll_ThreadSafe(const ModelIteration_1D& model_iteration, const TEMData& dataset,
                                              const std::vector<ParameterType>& ParTypes_InUse,
                                              const InversionSettings& settings, bool calculate_derivatives,
                                              ZELQOPROG_Function forward_func, const DataSetLocation* where = nullptr);

// ---------------------------------------------------------------- gate integration

// Window name of a data set's GateShape: 0 "SQU", 1 "TUK", 2 "WEX"; -1 (a
// gate as a point) and anything else are refused with a ValueError.
std::string GetGateshape(int GateShape);

// Averages one raw series (times GT_raw in s, values dbdt_raw) over the gates
// [GT_open_int, GT_close_int] with the window IntType through GATEINT; one
// value per gate. TapAlfa is the tapered fraction of a "TUK" gate (none:
// 0.5); the library receives 1 - TapAlfa. Refuses more than 128 gates, more
// than 128 raw samples and a last close time after the last raw time. Binds
// Pellmor from the program's folder first when it is unbound.
Array Gate_Integration(std::span<const double> GT_raw, std::span<const double> dbdt_raw,
                       std::span<const double> GT_open_int, std::span<const double> GT_close_int,
                       const std::string& IntType, std::optional<double> TapAlfa);

// The same through the routine handed in, reading no binding state.
Array GateIntegration_ThreadSafe(std::span<const double> GT_raw, std::span<const double> dbdt_raw,
                                 std::span<const double> GT_open_int, std::span<const double> GT_close_int,
                                 const std::string& IntType, std::optional<double> TapAlfa, GATEINT_Fn gate_func);

// ---------------------------------------------------------------- derivatives

// One-sided difference (perturbed response - resp_base) / Par_diff on the raw
// time axis, from one call without derivatives for Model_Pertu (through
// forward_func when given, else the process-wide binding).
Array SS_Deriv_One_Par(const Array& resp_base, const ModelIteration_1D& Model_Pertu, double Par_diff,
                       const TEMData& dataset, const std::vector<ParameterType>& ParTypes_InUse,
                       const InversionSettings& settings, ZELQOPROG_Function forward_func = nullptr,
                       const DataSetLocation* where = nullptr);

// Brings a gated block of library derivatives (rows = gates, columns = the
// position's parameters in ParTypes_InUse layout) into inversion units, in
// place: Res columns times -1/rho^2 (conductivity to resistivity), with
// logData every column divided by the gated response dBdt_Fwr, the columns of
// log-space types times the parameter's value. IP types are refused.
void DerivTransform(const ModelIteration_1D& model_iteration, const TEMData& dataset, const Array& dBdt_Fwr,
                    const std::vector<ParameterType>& ParTypes_InUse, bool logData, Eigen::MatrixXd& Deriv);

// ---------------------------------------------------------------- per-data-set kernel

// What the kernel gives for one model and one data set.
struct DataSetForward {
    Array dBdt_Fwr;     // gated response, one value per gate
    Array dBdt_FwrRaw;  // raw response, NTOUT values
    Array Time_CenRaw;  // raw times (s), NTOUT values
    // With derivatives: N_Gates x n_model_parameter, columns in model-vector
    // order, in the library's units (before DerivTransform).
    std::optional<Eigen::MatrixXd> Deriv_gated;
};

// One library call (and one more for the RxTxDist difference), the library's
// rows arranged into model-vector order, the response and every derivative row
// gated. Serial engines call the first form, worker processes the second with
// their own routines; both run the same kernel.
DataSetForward Forward_Deriv_OneDataset(const ModelIteration_1D& model_iteration, const TEMData& dataset,
                                        const std::vector<ParameterType>& ParTypes_InUse,
                                        const InversionSettings& settings, bool Calc_Deriv, int n_model_parameter,
                                        const DataSetLocation* where = nullptr);
DataSetForward Forward_Deriv_OneDataset_ThreadSafe(const ModelIteration_1D& model_iteration, const TEMData& dataset,
                                                   const std::vector<ParameterType>& ParTypes_InUse,
                                                   const InversionSettings& settings, bool Calc_Deriv,
                                                   int n_model_parameter, ZELQOPROG_Function forward_func,
                                                   GATEINT_Fn gate_func, const DataSetLocation* where = nullptr);

// Refuses a gated response or a derivative block (in inversion units) with a
// value that is not finite, naming position, data set, gate and, for a block,
// the parameter column (gates counted from 1, as the gate library counts
// them). Deriv may be null.
void Check_Forward_Finite(const Array& dBdt_Fwr, const Eigen::MatrixXd* Deriv,
                          const std::vector<ParameterType>& ParTypes_InUse, int layers, const DataSetLocation& where);

// ---------------------------------------------------------------- serial engine

// The position's model of slot `iteration`: IndexError when that iteration
// does not exist, TypeError when it is None. Every engine reads models so.
const ModelIteration_1D& model_of_iteration(const ModelPosition_1D& position, int iteration);
// IndexError unless the data set has forward-response slot `iteration`.
void check_forward_slot(const TEMData& dataset, int iteration);

// Forward response of model `iteration` of every position, with library
// derivatives: each data set's dBdt_Fwr slot `iteration`, dBdt_FwrRaw and
// Time_CenRaw are written as the loop reaches it; with Calc_G the Jacobian is
// returned. Any failure is logged once at the critical level, naming
// position, data set and iteration, and raised again.
std::optional<SparseMatrixCRS> Calc_Forward_G_AllModels_Serial(ModelCollection& Models, int iteration,
                                                               const InversionSettings& settings, bool Calc_G);

// ---------------------------------------------------------------- engine-side convolution

// What a per-position kernel gives for one model and all data sets of its
// position, from the step response of the reference data set (the first one
// with the longest PeriodTime, whose library time axis reaches furthest).
struct PositionForward {
    std::vector<Array> dBdt_Fwr_List;  // gated response per data set, in data-set order
    Array dBdt_FwrRaw;                 // the reference data set's raw step response, NTOUT values
    Array Time_CenRaw;                 // its raw times (s), NTOUT values
    // Forward_Deriv_WavConv_ThreadSafe: one entry per data set, a block of
    // N_Gates x n_model_parameter in the library's units (before DerivTransform)
    // with derivatives, none without. Forward_Numerical_Deriv_ThreadSafe: with
    // derivatives one block per data set in inversion units, else empty.
    std::vector<std::optional<Eigen::MatrixXd>> Deriv_gated_List;
};

// With Waveform_Convolve 2: one library call for the reference data set gives
// the step response (and derivative rows, arranged into model-vector order as
// the per-data-set kernel arranges them; the RxTxDist row is a one-sided
// difference of two step responses of the reference data set). The receiver's
// low-pass filters act inside the library, so a data set whose filters differ
// from the reference's takes its step response from a call of its own (the
// first data set with the longest PeriodTime among those with its filters). Every data set
// then repeats it over four periods with its own PeriodTime (Waveform_Rep),
// convolves it with its own waveform (entry WaveFormId of
// waveforms_time_deriv2) and gates it with its own gates and window; the
// derivative rows take the same road as one stack. Runs through the request's
// routines (a worker process's own bindings; both must be set). `position` (when not negative)
// is named in refusals. Throws ValueError for a position without data sets, a
// RxTxDist step of zero, or a gated response that is not finite; IndexError for
// a WaveFormId that does not index waveforms_time_deriv2. Logs nothing.
PositionForward Forward_Deriv_WavConv_ThreadSafe(const ForwardRequest& request, const std::vector<DataSetPtr>& datasets,
                                                 const std::optional<WaveformWeights>& waveforms_time_deriv2,
                                                 int position = -1);

// The responses as Forward_Deriv_WavConv_ThreadSafe, and with derivatives one
// Jacobian block per data set by one-sided differences: each parameter value
// of ParTypes_InUse in turn is stepped by its type's perturbation_deriv
// (times 1 + p in log space, plus p in linear space), the perturbed model's
// step response comes from the same library set-up as the unperturbed one
// (the data set's filter group, as above), and takes each data set's road (repetition, convolution,
// gating). Entry = (ln|d'/d| with LogData, else d' - d) / (ln(1 + p) or p):
// inversion units, no transform follows. 1 + n_model_parameter library calls
// per position. Refuses (ValueError naming position, data set, gate and
// parameter) a gated base value of 0 with LogData, a step that leaves the
// parameter unchanged, and any entry that is not finite. Any failure is
// logged at the critical level on "ForwardLibrary" and raised again.
PositionForward Forward_Numerical_Deriv_ThreadSafe(const ForwardRequest& request,
                                                   const std::vector<DataSetPtr>& datasets,
                                                   const std::optional<WaveformWeights>& waveforms_time_deriv2,
                                                   int position = -1);

// The serial engines of Waveform_Convolve 2, with the contract of
// Calc_Forward_G_AllModels_Serial, writing only each data set's dBdt_Fwr slot
// `iteration` (as the loop reaches it): one library call per position (two
// with RxTxDist and Calc_G), library derivatives brought into inversion units
// by DerivTransform (no IP types) ...
std::optional<SparseMatrixCRS> Calc_Forward_G_AllModels_Serial_WavConv(ModelCollection& Models, int iteration,
                                                                       const InversionSettings& settings, bool Calc_G);
// ... or numerical derivatives (1 + N_ModelParameters library calls per
// position with Calc_G), which serve IP models.
std::optional<SparseMatrixCRS> Calc_Forward_G_AllModels_Serial_NumDeriv(ModelCollection& Models, int iteration,
                                                                        const InversionSettings& settings, bool Calc_G);

}  // namespace Corvane

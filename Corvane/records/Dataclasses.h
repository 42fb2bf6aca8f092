#pragma once
// The file records: settings, data sets with their filter, waveform and
// geometry, models, positions, the collection and the result file.
//
// The bookkeeping of an inversion (per-position vectors, forward-response
// slots, data fit, counts and offsets, ordering, storing a step) is defined in
// Dataclasses_Sounding.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "Corvane/records/ConstraintTypes.h"
#include "Corvane/records/JsonRecord.h"
#include "Corvane/support/Logging.h"
#include "Corvane/support/LinearAlgebra.h"

namespace Corvane {

// ---------------------------------------------------------------- settings

inline constexpr int LATEST_SETTINGS_VERSION = 10;

// Per-type arrays are indexed by ParameterType: Res, Thk, TxHeight, RxTxDist, IP_Cha, IP_Tau, IP_Pow.
inline std::vector<std::string> default_ParTypes() {
    return {"Res", "Thk", "TxHeight", "RxTxDist", "IP_Cha", "IP_Tau", "IP_Pow"};
}

// clang-format off
#define CORVANE_INVERSION_SETTINGS_FIELDS(F)                                                    \
    F(Version,                 int,                      LATEST_SETTINGS_VERSION)               \
    F(PriorModel,              bool,                     false)                                 \
    F(ParTypes,                std::vector<std::string>, default_ParTypes())                    \
    F(ParMin,                  Array, arr(0.1, 0.1, 0.1, 0.1, 0.0, 1e-6, 0.0), NDArray)         \
    F(ParMax,                  Array, arr(10000.0, 1000.0, 100.0, 100.0, 1.0, 10.0, 1.0), NDArray) \
    F(LC_RefDistance,          double,                   50.0)                                  \
    F(LC_AutoScale,            bool,                     false)                                 \
    F(LC_AutoScalePower,       double,                   0.75)                                  \
    F(LC_ElevationRef,         bool,                     false)                                 \
    F(SCI_Contraints,          bool,                     false)                                 \
    F(SCI_MaxDistance,         double,                   300.0)                                 \
    F(NormType_VerticalCon,    int,                      2, one_of(1, 2))                       \
    F(NormType_LateralCon,     int,                      2, one_of(1, 2))                       \
    F(Segmented_loop,          bool,                     true)                                  \
    F(Zero_Coupled,            bool,                     false)                                 \
    F(Numerical_Derivatives,   bool,                     false)                                 \
    F(Waveform_Convolve,       int,                      0, one_of(0, 1, 2))                    \
    F(Waveform_Rep,            bool,                     false)                                 \
    F(IteMax,                  int,                      30)                                    \
    F(LogData,                 bool,                     true)                                  \
    F(StepMax,                 Array, arr(3.0, 3.0, 1.5, 1.5, 0.05, 3.0, 0.05), NDArray)        \
    F(StepMaxUp,               Array, arr(1.2, 1.2, 1.1, 1.1, 1.1, 1.1, 1.1), NDArray)          \
    F(StepMaxDown,             Array, arr(1.8, 1.8, 1.8, 1.8, 1.8, 1.8, 1.8), NDArray)          \
    F(StepMaxNfixed,           int,                      1)                                     \
    F(StepMin,                 Array, arr(1.1, 1.1, 1.05, 1.05, 0.001, 1.1, 0.01), NDArray)     \
    F(NormRelChange,           double,                   0.009)                                 \
    F(NormAbsMin,              double,                   0.2)                                   \
    F(Damp_MaxDiag_Scaling,    Array, arr(4000.0, 4000.0, 50.0, 50.0, 4000.0, 4000.0, 4000.0), NDArray) \
    F(Damp_MaxDiag_ScalingMax, Array, arr(1e6, 1e6, 1e6, 1e6, 1e6, 1e6, 1e6), NDArray)          \
    F(Damp_MaxDiag_ScalingUp,  Array, arr(3.0, 3.0, 6.0, 6.0, 3.0, 3.0, 3.0), NDArray)          \
    F(Damp_FactorUp,           Array, arr(3.0, 3.0, 6.0, 6.0, 3.0, 3.0, 3.0), NDArray)          \
    F(Damp_NtryMax,            int,                      20)                                    \
    F(DOIcalc,                 bool,                     true)                                  \
    F(DOIreUseG,               bool,                     true)                                  \
    F(DOINlayer,               int,                      24, ge(2), le(510))                    \
    F(DOIdepthMax,             double,                   500.0, gt(0))                          \
    F(DOIthreshold,            double,                   14.0, ge(0))                           \
    F(DOIthreshold_IP,         double,                   0.05, ge(0), le(1))                    \
    F(ModelAnalysis,           bool,                     false)                                 \
    F(FwrKeepAll,              bool,                     false)                                 \
    F(N_Threads,               int,                      1)                                     \
    F(IPC_RequestTimeout,      double,                   30.0, gt(0))                           \
    F(IPC_MaxRequestBytes,     std::int64_t,             209715200, gt(0))
// clang-format on

// Every tunable of an inversion and of the server mode; the whole content of
// the settings file. IPC_RequestTimeout (s) bounds how long the server waits
// for the rest of a request that has begun and for a client to take its
// replies; IPC_MaxRequestBytes caps one request's size, the unfinished
// requests of all connections together and the replies they have not taken
// (default 200 MiB: reading a request takes up to about eight times its size,
// so the largest admitted one stays within about 2 GB).
// DOINlayer is bounded by the forward library's capacity: 512 layers and 512
// derivative columns, of which the DOI model's resistivities and up to two
// geometry parameters take DOINlayer + 2.
struct InversionSettings : JSONRecord<InversionSettings> {
    CORVANE_RECORD_FIELDS(InversionSettings, CORVANE_INVERSION_SETTINGS_FIELDS)

    // The values as a plain map, arrays as lists: the reading context of an input file.
    json as_context() const { return to_map(); }
    // A copy with some fields replaced, unchecked.
    std::shared_ptr<InversionSettings> copy_with(const json& replaced) const;
};

// The entry of a per-type settings array for `type`; a clear error when the
// array has no entry for it (arrays need only one value to be read).
double per_type_value(const Array& values, ParameterType type, const char* field_name);

// The start-up message for a settings file older than LATEST_SETTINGS_VERSION,
// or nothing when its version is current.
std::optional<std::string> settings_version_error(const InversionSettings& settings, const std::string& path);

// ---------------------------------------------------------------- filter, waveform, geometry

// clang-format off
#define CORVANE_LPFILTER_FIELDS(F)                                             \
    F(N_Filt, int,   required, one_of(0, 1, 2, 3, 4, 5, 6, 7, 8))              \
    F(CutOff, Array, required, NDArrayCutOff)
// clang-format on

// The receiver's low-pass filters.
struct LPFilter : JSONRecord<LPFilter> {
    CORVANE_RECORD_FIELDS(LPFilter, CORVANE_LPFILTER_FIELDS)
    void validate_after(const json* context);
};

// clang-format off
#define CORVANE_TXWAVEFORM_FIELDS(F)                     \
    F(Time,       Array,  required, NDArrayTimes)        \
    F(Amplitude,  Array,  required, NDArrayAmplitudes)   \
    F(PeriodTime, double, required, gt(0))
// clang-format on

// The transmitter current waveform (piecewise linear, normalised) and its repetition time.
struct TxWaveform : JSONRecord<TxWaveform> {
    CORVANE_RECORD_FIELDS(TxWaveform, CORVANE_TXWAVEFORM_FIELDS)
    void validate_after(const json* context);
};

// clang-format off
#define CORVANE_RXTXGEOMETRY_FIELDS(F)                                       \
    F(RxCoil_Polarity,  int,                  1)                              \
    F(RxCoil_XYZPos,    Array,                required, NDArrayLength3)       \
    F(TxLoop_Polarity,  int,                  1)                              \
    F(TxLoop_Area,      double,               required, gt(0))                \
    F(TxLoop_XYZPos,    Array,                required, NDArrayLength3)       \
    F(TxLoop_CornersX,  std::optional<Array>, none,     NDArrayMinLength4)    \
    F(TxLoop_CornersY,  std::optional<Array>, none,     NDArrayMinLength4)    \
    F(RxCoil2_Polarity, int,                  0)                              \
    F(RxCoil2_ZPos,     double,               1.0,      ge(0))                \
    F(TxLoop2_Polarity, int,                  0)                              \
    F(TxLoop2_ZPos,     double,               1.0,      ge(0))
// clang-format on

// Transmitter loops and receiver coils: positions (z above ground), area, corners, polarities.
struct RxTxGeometry : JSONRecord<RxTxGeometry> {
    CORVANE_RECORD_FIELDS(RxTxGeometry, CORVANE_RXTXGEOMETRY_FIELDS)
    void validate_after(const json* context);
};

// ---------------------------------------------------------------- data set

// Gated forward responses, one per forward-response slot; read back from a
// result file it may be one array (the last slot), written back the same way.
struct ForwardResponses {
    std::vector<Array> slots;
    bool single = false;  // held one flat array
    bool operator==(const ForwardResponses&) const = default;
};

template <>
struct Codec<ForwardResponses> {
    static bool read(json& v, ForwardResponses& out, ReadContext& ctx, const FieldOpts& o);
    static std::optional<json> write(const ForwardResponses& v, const WriteContext& w, const FieldOpts& o);
    static void walk(ForwardResponses&, SerializeContext&) {}
    static void copy(ForwardResponses&, CopyMemo&) {}
};

// clang-format off
#define CORVANE_TEMDATA_FIELDS(F)                                                                    \
    F(dBdt_Inp,      Array,                            required, NDArrayData)                        \
    F(Std_Inp,       Array,                            required, NDArrayPositive, bounds_by_record)  \
    F(Time_Open,     Array,                            required, NDArrayPositive)                    \
    F(Time_Close,    Array,                            required, NDArrayPositive)                    \
    F(Time_Cen,      std::optional<Array>,             none,     NDArrayPositive)                    \
    F(dBdt_Fwr,      std::optional<ForwardResponses>,  none,     NDArray)                            \
    F(dBdt_FwrRaw,   std::optional<Array>,             none,     NDArray)                            \
    F(Time_CenRaw,   std::optional<Array>,             none,     NDArray)                            \
    F(ResponseType,  int,                              required, one_of(0, 1, 2))                    \
    F(GateShape,     int,                              required, one_of(-1, 0, 1, 2))                \
    F(GateShapePar1, std::optional<double>,            none)                                         \
    F(LP_Filter,     std::shared_ptr<LPFilter>,        required)                                     \
    F(Waveform,      std::shared_ptr<TxWaveform>,      required)                                     \
    F(WaveFormId,    std::optional<int>,               none,     not_null)                           \
    F(RxTxGeo,       std::shared_ptr<RxTxGeometry>,    required)
// clang-format on

// One TEM data set: gates, observed dB/dt with relative uncertainties, how the
// response is computed and gated, the system records and the forward results.
struct TEMData : JSONRecord<TEMData> {
    CORVANE_RECORD_FIELDS(TEMData, CORVANE_TEMDATA_FIELDS)

    // Std_Inp: every uncertainty above 0, each one that is not named by its
    // position, data set, gate and value.
    void validate_fields(ReadContext& ctx) const;
    void validate_after(const json* context);
    void serialize(SerializeContext& ctx) override;

    int N_Gates() const { return static_cast<int>(dBdt_Inp.size()); }
    // dBdt_Fwr becomes `max_iterations` empty slots.
    void initialzie_dBdtFwr(int max_iterations);
    // Keeps the gates whose selection entry is true; every length is checked before anything is cut.
    void mask(const std::vector<bool>& selection);
};

// ---------------------------------------------------------------- model

// clang-format off
#define CORVANE_MODELITERATION_FIELDS(F)                                  \
    F(Res,          std::optional<Array>, required, NDArrayPositive)      \
    F(Thk,          std::optional<Array>, required, NDArrayPositive)      \
    F(TxHeight,     std::optional<Array>, none,     PositiveFloat1D)      \
    F(RxTxDist,     std::optional<Array>, none,     PositiveFloat1D)      \
    F(IP_Cha,       std::optional<Array>, none,     NDArrayPositive)      \
    F(IP_Tau,       std::optional<Array>, none,     NDArrayPositive)      \
    F(IP_Pow,       std::optional<Array>, none,     NDArrayPositive)      \
    F(std_Res,      std::optional<Array>, none,     NDArray)              \
    F(std_Thk,      std::optional<Array>, none,     NDArray)              \
    F(std_Dep,      std::optional<Array>, none,     NDArray)              \
    F(std_TxHeight, std::optional<Array>, none,     PositiveFloat1D)      \
    F(std_RxTxDist, std::optional<Array>, none,     PositiveFloat1D)      \
    F(std_IP_Cha,   std::optional<Array>, none,     NDArray)              \
    F(std_IP_Tau,   std::optional<Array>, none,     NDArray)              \
    F(std_IP_Pow,   std::optional<Array>, none,     NDArray)
// clang-format on

// One layered-earth model, layers counted from the top; the last layer is the half-space.
struct ModelIteration_1D : JSONRecord<ModelIteration_1D> {
    CORVANE_RECORD_FIELDS(ModelIteration_1D, CORVANE_MODELITERATION_FIELDS)
    static void computed_fields(SchemaBuilder<ModelIteration_1D>& s);
    void serialize(SerializeContext& ctx) override;

    // The field holding the values of `type` (not a copy).
    std::optional<Array>& get_par_by_type(ParameterType type);
    const std::optional<Array>& get_par_by_type(ParameterType type) const;
    void insert_par_by_type(ParameterType type, Array values);
    int get_number_of_layers() const;
    bool is_empty() const;
    // Layer-bottom depths: running sums of Thk rounded to 3 decimals; empty without Thk.
    Array Dep() const;
    // None when the model has `layers` resistivities and layers - 1 thicknesses, else the finding.
    std::optional<std::string> validate_layers(int layers) const;
};

// ---------------------------------------------------------------- position

using ModelPtr = std::shared_ptr<ModelIteration_1D>;
using DataSetPtr = std::shared_ptr<TEMData>;

// clang-format off
#define CORVANE_MODELPOSITION_FIELDS(F)                                                  \
    F(XYZ,           Array,                   required, NDArrayLength3, alias("LocationXYZ")) \
    F(LineNum,       int,                     0,        alias("LineNumber"))             \
    F(StaNum,        int,                     0,        alias("StationNumber"))          \
    F(Mod_ite,       std::optional<std::vector<ModelPtr>>, required, not_null)           \
    F(LCon_Res,      std::optional<Array>,    none,     NDArrayConstraints)              \
    F(LCon_Thk,      std::optional<Array>,    none,     NDArrayConstraints)              \
    F(LCon_IP_Cha,   std::optional<Array>,    none,     NDArrayConstraints)              \
    F(LCon_IP_Tau,   std::optional<Array>,    none,     NDArrayConstraints)              \
    F(LCon_IP_Pow,   std::optional<Array>,    none,     NDArrayConstraints)              \
    F(LCon_TxHeight, std::optional<Array>,    none,     PositiveFloat1D)                 \
    F(LCon_RxTxDist, std::optional<Array>,    none,     PositiveFloat1D)                 \
    F(VCon_Res,      std::optional<Array>,    none,     NDArrayConstraints)              \
    F(VCon_IP_Cha,   std::optional<Array>,    none,     NDArrayConstraints)              \
    F(VCon_IP_Tau,   std::optional<Array>,    none,     NDArrayConstraints)              \
    F(VCon_IP_Pow,   std::optional<Array>,    none,     NDArrayConstraints)              \
    F(Model_prior,   ModelPtr,                none,     nullable)                        \
    F(PCon_Res,      std::optional<Array>,    none,     NDArrayConstraints)              \
    F(PCon_Thk,      std::optional<Array>,    none,     NDArrayConstraints)              \
    F(PCon_IP_Cha,   std::optional<Array>,    none,     NDArrayConstraints)              \
    F(PCon_IP_Tau,   std::optional<Array>,    none,     NDArrayConstraints)              \
    F(PCon_IP_Pow,   std::optional<Array>,    none,     NDArrayConstraints)              \
    F(PCon_TxHeight, std::optional<Array>,    none,     PositiveFloat1D)                 \
    F(PCon_RxTxDist, std::optional<Array>,    none,     PositiveFloat1D)                 \
    F(DataSet,       std::optional<std::vector<DataSetPtr>>, required, not_null)         \
    F(DataFit,       std::optional<double>,   0.0)                                       \
    F(DOI,           std::optional<int>,      none)                                      \
    F(DOIcha,        std::optional<int>,      none)                                      \
    F(DOItau,        std::optional<int>,      none)                                      \
    F(DOIpow,        std::optional<int>,      none)                                      \
    F(Model_result,  ModelPtr,                none,     nullable)
// clang-format on

// One sounding place: coordinates, data sets, start model and iterations,
// prior model, constraint factors and the inversion's results.
struct ModelPosition_1D : JSONRecord<ModelPosition_1D> {
    CORVANE_RECORD_FIELDS(ModelPosition_1D, CORVANE_MODELPOSITION_FIELDS)

    static logging::Logger& logger();

    // Input-only keys: "Utm_XYZ", "N_DataSet(s)", "Model_start" (a file never gives "Mod_ite").
    static void validate_before(json& value, const json* context);
    // check_start_model: a start model is required; an empty prior model becomes none.
    void validate_after(const json* context);
    void serialize(SerializeContext& ctx) override;

    int get_number_of_layers() const;
    const ModelPtr& last_model_ite() const;
    // Checks the models and constraint arrays against the collection's layer count.
    void validate_layers(int layers, bool validate_lateral_constraints, const std::vector<ParameterType>& types) const;
    // Rounds DataFit and Res, Thk, TxHeight, RxTxDist of the result model to 2 decimals.
    void RoundModelValues();
    // The prior model becomes the start model itself (the same record).
    void SetPriorModelToStartModel();

    // The constraint-factor field of a kind ('L', 'V', 'P') and parameter type; nullptr where none is declared.
    std::optional<Array>* constraint_field(char kind, ParameterType type);
    const std::optional<Array>* constraint_field(char kind, ParameterType type) const;

    // -------- this position's blocks of the inversion's vectors (nothing is cached or changed)

    int N_DataSet() const;
    // Model `iteration` of Mod_ite (-1: the prior model), one block per type of
    // `types` (the types in use) in that order, each in layer order; log-space types as ln(value).
    Eigen::VectorXd GetModelPar_OneModel(int iteration, const std::vector<ParameterType>& types) const;
    // Prior standard deviations in the space of each model value (ln f, or
    // (f - 1)(ParMax - ParMin)/2 for a linear type); NO_PRIOR_CONSTRAINT where none.
    Eigen::VectorXd GetPriorCon_OneModel(const std::vector<ParameterType>& types,
                                         const InversionSettings& settings) const;
    // (data, uncertainty) of all gates in DataSet order: (ln d, ln(1 + s)) in
    // log space, else (d, s d).
    std::pair<Eigen::VectorXd, Eigen::VectorXd> GetDataAndUncertainty(bool log_space_data) const;
    // Forward-response slot `iteration` of every data set, joined; ln f with log_data.
    Eigen::VectorXd GetForwardVector(int iteration, bool log_data) const;

    // -------- forward-response slots, data fit, prior model

    // Every data set gets `max_iterations` empty slots.
    void update_datasets(int max_iterations);
    // Empties slot `iteration` of every data set (all are checked first).
    void RemoveForward(int iteration);
    // RMS of the data residuals weighted by their uncertainties, for slot `iteration`.
    double data_fit(int iteration, bool log_data) const;
    // Sets DataFit from slot `iteration` and keeps Mod_ite up to that entry.
    void CalculateDataFit(int iteration, bool log_data);
    // Model_prior becomes `model`, or the model that the JSON text reads as (with its checks).
    void SetPriorModel(ModelPtr model);
    void SetPriorModel(std::string_view model_json);
    // Inserts at `iteration` a checked model from plain values m (resistivities,
    // then for a layered model thicknesses), clipped in place to the bounds.
    void AddNewIteration(Eigen::VectorXd& m, int iteration, const Array& ParameterMin, const Array& ParameterMax,
                         ModelType model_type);
};

// A gate in a message: "position 2 (LineNum 100101, StaNum 7), data set 1,
// gate 4 (centre time 2.5e-05 s)"; "the position (...)" when its place in the
// collection is not known, the gate alone for a data set read by itself (p
// nullptr). Gates count from 1, as the gate library's lines do.
std::string gate_place(const ModelPosition_1D* p, std::optional<std::size_t> index, std::size_t set,
                       const TEMData& data, std::size_t gate);
// `text` (kept as the message's start), then every offending gate of `gates`.
std::string located_message(const char* text, const std::vector<std::string>& gates);

// ---------------------------------------------------------------- collection

// The vertical constraints of a smooth collection, one entry per row of the
// vertical roughness matrix (geometry types hold a 999 placeholder row), the
// model vector they are weighed against, and the rows that carry ties.
struct VerticalConstraints {
    Eigen::VectorXd Vcon_B;     // standard deviations per row of Rv; 999: no constraint
    Eigen::VectorXd mPar_B;     // model vector of the iteration (columns of Rv)
    Eigen::VectorXd Vcon_slim;  // Vcon_B without the TxHeight and RxTxDist placeholders
};

// The lateral ties of one model state over the model vector.
struct LateralRoughness {
    SparseMatrixCRS Rl;          // pattern: 1 at the constrained parameter, -1 at each tied one
    SparseMatrixCRS Roughnes_L;  // weights: the sum of the row's ties on the diagonal, -w at each tied one
};

using PositionPtr = std::shared_ptr<ModelPosition_1D>;
using SettingsPtr = std::shared_ptr<InversionSettings>;
// Per distinct waveform: [node times, second-derivative weights].
using WaveformWeights = std::vector<std::vector<Array>>;

// Where each data set's gates sit in the data vector (and the Jacobian's rows):
// per position, per data set, the end row (exclusive, counted over the whole
// collection) and the gate count. Rows of data set d of position m:
// [ends[m][d] - counts[m][d], ends[m][d]).
struct DataRowOffsets {
    std::vector<std::vector<std::int64_t>> Ndata_Mpos_Dpos_cumsum;
    std::vector<std::vector<std::int64_t>> Ndata_Mpos_Dpos;
    bool operator==(const DataRowOffsets&) const = default;
};

// clang-format off
#define CORVANE_MODELCOLLECTION_FIELDS(F)                                                   \
    F(Model_position,        std::vector<PositionPtr>,               required)               \
    F(N_Layer,               int,                                    0)                      \
    F(EPSG,                  int,                                    0)                      \
    F(Smooth_model,          bool,                                   required)               \
    F(IP_model,              bool,                                   false)                  \
    F(RxTxDist_inv,          bool,                                   false)                  \
    F(TxHeight_inv,          bool,                                   false)                  \
    F(Corvane_Settings,      SettingsPtr,                            required)               \
    F(Norm_Data,             double,                                 0.0)                    \
    F(Norm_PriorCon,         double,                                 0.0)                    \
    F(Norm_VerticalCon,      double,                                 0.0)                    \
    F(Norm_LateralCon,       double,                                 0.0)                    \
    F(Norm_Total,            double,                                 0.0)                    \
    F(ParTypes_InUse,        std::vector<ParameterType>,             required)               \
    F(waveforms_time_deriv2, std::optional<WaveformWeights>,         none)
// clang-format on

// All positions of one survey, inverted together, with the survey's model
// type, layer count, coordinate system and its own settings record.
struct ModelCollection : JSONRecord<ModelCollection> {
    CORVANE_RECORD_FIELDS(ModelCollection, CORVANE_MODELCOLLECTION_FIELDS)

    static logging::Logger& logger();

    // Settings overlay (with a reading context), legacy keys, ParTypes_InUse.
    static void validate_before(json& value, const json* context);
    void validate_after(const json* context);
    // Every position against N_Layer and ParTypes_InUse; lateral lengths only with more than one position.
    void validate_layers() const;

    int N_Model_position() const { return static_cast<int>(Model_position.size()); }
    // Every data set gets `max_iterations` empty forward-response slots.
    void initialzie_dBdtFwr(int max_iterations);
    // The slots every inversion needs before it starts, whatever its IteMax:
    // slot 0 (the start model) and slot 1 (the first iteration, or the DOI pass
    // of a forward response only). Earlier slots and responses go. The
    // iterations add their own slots as they run (reserve_iteration_slots), so
    // the slots follow the iterations run, not the largest number allowed.
    void reserve_forward_slots(const InversionSettings& settings);
    // Every data set holds at least slots 0 to iteration + 1: the iteration's
    // own and the one after it, where the DOI pass writes when the iterations
    // end there. Slots already held keep their responses.
    void reserve_iteration_slots(int iteration);

    // -------- counts (recomputed at every read)

    // Parameters of one position's model for N_Layer layers.
    int N_ModelParameters() const;
    // Length of the model vector.
    int TotalModelParameters() const;
    // Gates of all data sets: length of the data vector.
    int TotalDataPoints() const;

    // -------- index maps and offsets (computed at the first read, then kept
    // with this record; copies carry them; an assignment replaces them)

    const DataRowOffsets& DatId_Fill_G() const;
    void set_DatId_Fill_G(DataRowOffsets offsets);
    // Per type of ParTypes_InUse, the model-vector indices of its values,
    // position after position. A std::map orders its keys by type number, not
    // in the in-use order (RxTxDist precedes TxHeight there): walk ParTypes_InUse.
    const ParameterIndecies& model_ParType_idx() const;
    void set_model_ParType_idx(ParameterIndecies idx);
    // The same map built afresh from the present N_Layer, ParTypes_InUse and positions; nothing kept.
    ParameterIndecies DOI_model_ParType_idx() const;
    // The map over the lateral-constraint vector (all positions but the last); empty for one position.
    const ParameterIndecies& Lcon_ModType_idx() const;
    // The vertical counterpart: an empty array, whatever the collection holds
    // (nothing reads it; the vertical constraints follow Make_Vertical_Roughness's rows).
    const Eigen::VectorXd& Vcon_ModType_idx() const;

    // -------- ordering and waveform numbering

    // New place k takes the position at place sort_index[k]; sort_index must be a permutation.
    void Sort_by_index(const std::vector<std::int64_t>& sort_index);
    // Restores the order from before Sort_by_index(sort_index).
    void Undo_Sort_by_index(const std::vector<std::int64_t>& sort_index);
    // Numbers the distinct waveforms (Time and Amplitude values; PeriodTime not
    // counted) 0, 1, ... in order of first appearance, sets WaveFormId on every
    // data set, and returns the distinct [times, amplitudes] in that order.
    std::vector<std::vector<Array>> add_waveformId_to_all_datasets();

    // -------- forward slots, data fit, prior models

    void RemoveForward(int iteration);
    void CalculateDataFitPerModel(int ite, bool log_data);
    // The check before logarithms of data are taken: a ValueError naming every
    // gate of every position whose observed datum or uncertainty (slot -1) or
    // forward response of slot `slot` is not above 0.
    void check_log_data(int slot) const;
    void CopyStartModelToPriorModel();
    // dBdt_Inp of every data set becomes its forward response of slot 0.
    void Copy_Ite0_FwrResponse_to_inputData();

    // -------- storing an inversion step

    // Model vector -> model `iteration` of every position: exp for log-space
    // types, clipped to ParMin/ParMax, receiver kept above ground, receiver kept
    // outside a segmented loop. Replaces the last model when it has index
    // `iteration`, else inserts there.
    void AddNewModel(const InversionSettings& settings, const Eigen::VectorXd& Model_vec, int iteration);
    // Standard-deviation factors (model-vector layout; depths N_Layer - 1 per
    // position) into model `iteration` (-1: the last), capped at 99, 3 decimals.
    void AddModelStd(const Eigen::VectorXd& std_PrimaryPar, const Eigen::VectorXd& std_dep = Eigen::VectorXd(),
                     int iteration = -1);

    // -------- vectors and matrices of the inversion (constraints/;
    // rebuilt from the positions in their current order at every call)

    // Model vector of iteration `iteration` of every position (-1: the prior models).
    Eigen::VectorXd GetModelParameterVector(int iteration) const;
    // Prior standard deviations in the model vector's layout; 999 where none.
    Eigen::VectorXd GetPriorConstraintsVector() const;
    // Diagonal 1 / Pcon^2, 0 where Pcon >= 99; Modprior takes no part.
    SparseMatrix MakeCm_inv(const Eigen::VectorXd& Pcon, const Eigen::VectorXd& Modprior) const;
    // (Cd_inv, d_obs, u_obs) of all gates: (ln d, ln(1 + s)) in log space, else (d, s d).
    // A collection without any gate (no positions, no data sets, every gate
    // filtered away) is a ValueError: there is nothing to invert.
    std::tuple<SparseMatrixCRS, Eigen::VectorXd, Eigen::VectorXd> MakeCd_dObs(bool log_space_data) const;
    // Forward-response slot `iteration` of every data set in data-vector order.
    Eigen::VectorXd GetForwardDataVector(int iteration, bool log_data) const;
    // Vertical constraints of every position (smooth collections only).
    VerticalConstraints GetVerticalConstraintsVector(int iteration) const;
    // Lateral constraints of every position but the last, in the model vector's layout.
    Eigen::VectorXd GetLateralConstraintsVector(int iteration) const;

    // Each position tied to the next one.
    LCConnections Get_LCI_connections_idx() const;
    // Delaunay neighbours within SCI_MaxDistance; re-sorts Model_position by the
    // returned order (place k takes the position that stood at sort_idx[k]).
    std::pair<std::vector<std::int64_t>, LCConnections> Do_Delaunay_triangulation_xyPos();

    // Vertical roughness Rv: per position and layer type, +1/-1 on adjacent
    // layers; one empty row per geometry type. Smooth collections only.
    SparseMatrixCRS Make_Vertical_Roughness() const;
    // The older vertical roughness: per position, row r ties column r (+1) to
    // column r + 1 (-1), one row per adjacent-layer pair and one per geometry
    // type. That pairing holds only for resistivities alone: with any further
    // type the rows would tie the last value of one type to the first of the
    // next, so such a collection is refused (ValueError). Nothing calls it.
    SparseMatrixCRS OLD_Make_Vertical_Roughness() const;
    // Lateral pattern and weighted roughness of model state `iteration`.
    LateralRoughness Make_Lateral_Roughness(const LCConnections& LC_connections, int iteration) const;
    // The older lateral roughness: the distance power fixed at 1.0 (no
    // LC_AutoScalePower) and fixed blocks in place of the types in use:
    // resistivities, thicknesses, TxHeight, RxTxDist; IP types are not tied.
    // Nothing calls it.
    LateralRoughness Old_Make_Lateral_Roughness(const LCConnections& LC_connections, int iteration) const;
    // B = Rv'(Cv^-1 Rv) + the sum over the lateral ties (r, c, w) of Roughnes_L
    // of w (e_r - e_c)(e_r - e_c)', with the vectors and matrices the norms read.
    ConstraintMatrices MakeB(int iteration, const LCConnections& LC_connections) const;

private:
    mutable std::optional<DataRowOffsets> DatId_Fill_G_;
    mutable std::optional<ParameterIndecies> model_ParType_idx_;
    mutable std::optional<ParameterIndecies> Lcon_ModType_idx_;
    mutable std::optional<Eigen::VectorXd> Vcon_ModType_idx_;
};

// L1 re-weighting of the vertical ties: per stored tie of each row (after the
// row's smallest column) 1 / sqrt((m[c0] - m[cj])^2 + Gamma^2), 1 for a row
// without entries. NormType 2: one weight 1 per row, the matrix not examined.
Eigen::VectorXd Vcon_norm_weights(const SparseMatrixCRS& Roughness_Vcon, const Eigen::VectorXd& mod_par, int NormType,
                                  double Gamma = 0.001);

// The older vertical weights on model parameters in linear units: with
// NormType 1 their logarithms are weighed as Vcon_norm_weights does, but a row
// without entries gives no weight; every value a weight reads must be above
// 0 (ValueError). NormType 2: a weight 1 in the place of every weight of
// NormType 1. Nothing calls it.
Eigen::VectorXd OLD_Vcon_norm_weights(const SparseMatrixCRS& Roughness_Vcon, const Eigen::VectorXd& model_parameters,
                                      int NormType, double Gamma = 0.001);
// L1 weights of a lateral roughness matrix (model vector in inversion units):
// one per stored entry after the row's smallest column, none for an empty
// row; NormType 2 as OLD_Vcon_norm_weights. Nothing calls it.
Eigen::VectorXd OLD_Lcon_norm_weights(const SparseMatrixCRS& Roughness_Lcon, const Eigen::VectorXd& mod_par,
                                      int NormType, double Gamma = 1e-06);
// The lateral constraint factor of `Model` for one type, as given (not
// transformed): entry Layer_id of LCon_Res, LCon_Thk or an IP type's array,
// or the single value of LCon_TxHeight or LCon_RxTxDist (Layer_id unused).
// An array the position does not give counts as 999 (none). IndexError for a
// Layer_id outside the type's values of the position's start model. Nothing
// calls it.
double XXX_Distace_lateral_constaints(const ModelPosition_1D& Model, int Layer_id, ParameterType ParType);

// The root of the result file in mode "result".
#define CORVANE_INVERSIONRESULT_FIELDS(F) F(Inversion_Result, std::shared_ptr<ModelCollection>, required)
struct InversionResult : JSONRecord<InversionResult> {
    CORVANE_RECORD_FIELDS(InversionResult, CORVANE_INVERSIONRESULT_FIELDS)
};

// True when the code is a UTM zone of WGS84 (north or south), NAD83 or ETRS89.
bool is_utm_epsg(double epsg_code);

namespace Dataclasses {

// A file record of norm series; the inversion's own per-iteration norms are another record.
// clang-format off
#define CORVANE_NORMS_FIELDS(F)                                  \
    F(Data,       Array, Array(50, 0.0), NDArray)                \
    F(PriorCon,   Array, Array(50, 0.0), NDArray)                \
    F(VertCon,    Array, Array(50, 0.0), NDArray)                \
    F(LatCon,     Array, Array(50, 0.0), NDArray)                \
    F(DepthCon,   Array, Array(50, 0.0), NDArray)                \
    F(Total,      Array, Array(50, 0.0), NDArray)                \
    F(RelChange,  Array, Array(50, 0.0), NDArray)                \
    F(NData,      int,   0)                                      \
    F(NPriorCon,  int,   0)                                      \
    F(NVertCon,   int,   0)                                      \
    F(NLatCon,    int,   0)                                      \
    F(NDepthCon,  int,   0)                                      \
    F(NTotal,     int,   0)
// clang-format on
struct Norms : JSONRecord<Norms> {
    CORVANE_RECORD_FIELDS(Norms, CORVANE_NORMS_FIELDS)
};

// Loads a settings file and an input file together (no reading context) and
// reserves IteMax forward-response slots; read failures are logged on the
// logger "Inversion", not raised.
class Inversion {
public:
    Inversion(const std::filesystem::path& settings_file, const std::filesystem::path& input_file);
    std::shared_ptr<InversionSettings> Settings;
    std::shared_ptr<ModelCollection> Models;
};

}  // namespace Dataclasses

}  // namespace Corvane

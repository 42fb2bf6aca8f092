/*
 * Applies the rules that span several fields of the inversion's records and shapes those records
 * for each output mode. The before-hooks rewrite raw JSON, renaming old keys and deriving the
 * parameter types in use; the after-hooks then check the finished fields against each other. The
 * collection passes its layer count and types down to each position, which checks its models and
 * constraints. Serializing works by resetting or replacing members of the record itself before the
 * base class writes it. The stand-alone loader at the end reads settings and models and prepares
 * room for the forward responses.
 */
#include "Corvane/records/Dataclasses.h"

#include <algorithm>
#include <cmath>

#include "Corvane/support/NumberText.h"

namespace Corvane {

CORVANE_DEFINE_RECORD_SCHEMA(InversionSettings, CORVANE_INVERSION_SETTINGS_FIELDS)
CORVANE_DEFINE_RECORD_SCHEMA(LPFilter, CORVANE_LPFILTER_FIELDS)
CORVANE_DEFINE_RECORD_SCHEMA(TxWaveform, CORVANE_TXWAVEFORM_FIELDS)
CORVANE_DEFINE_RECORD_SCHEMA(RxTxGeometry, CORVANE_RXTXGEOMETRY_FIELDS)
CORVANE_DEFINE_RECORD_SCHEMA(TEMData, CORVANE_TEMDATA_FIELDS)
CORVANE_DEFINE_RECORD_SCHEMA(ModelIteration_1D, CORVANE_MODELITERATION_FIELDS)
CORVANE_DEFINE_RECORD_SCHEMA(ModelPosition_1D, CORVANE_MODELPOSITION_FIELDS)
CORVANE_DEFINE_RECORD_SCHEMA(ModelCollection, CORVANE_MODELCOLLECTION_FIELDS)
CORVANE_DEFINE_RECORD_SCHEMA(InversionResult, CORVANE_INVERSIONRESULT_FIELDS)

namespace {
// An absent array and an empty one both count as 0, so the size checks below treat them alike.
std::size_t count(const std::optional<Array>& a) { return a ? a->size() : 0; }
}  // namespace

// ---------------------------------------------------------------- settings

std::shared_ptr<InversionSettings> InversionSettings::copy_with(const json& replaced) const {
    // The merge is shallow: each key in replaced takes over the whole value, and a key not yet in
    // the map is added. This object is left as it was.
    json values = to_map();
    for (auto it = replaced.begin(); it != replaced.end(); ++it) values[it.key()] = it.value();
    return construct_unchecked(std::move(values));
}

double per_type_value(const Array& values, ParameterType type, const char* field_name) {
    // A negative index turns into a huge unsigned number and fails the same test as one past the
    // end. An array of three values thus serves types with index 0 to 2.
    const auto i = static_cast<std::size_t>(index(type));
    if (i >= values.size()) {
        throw ValueError(cat(field_name, " has no entry for parameter type ", to_string(type), " (", values.size(),
                             " value(s) given)"));
    }
    return values[i];
}

namespace {
// Every per-type array that the inversion indexes must hold an entry for each type in use.
void check_per_type_settings(const InversionSettings& s, const std::vector<ParameterType>& types) {
    // Each name is paired with its array so that the error can say which setting is too short.
    const std::pair<const char*, const Array*> arrays[] = {
        {"ParMin", &s.ParMin},
        {"ParMax", &s.ParMax},
        {"StepMax", &s.StepMax},
        {"StepMaxUp", &s.StepMaxUp},
        {"StepMaxDown", &s.StepMaxDown},
        {"StepMin", &s.StepMin},
        {"Damp_MaxDiag_Scaling", &s.Damp_MaxDiag_Scaling},
        {"Damp_MaxDiag_ScalingMax", &s.Damp_MaxDiag_ScalingMax},
        {"Damp_MaxDiag_ScalingUp", &s.Damp_MaxDiag_ScalingUp},
        {"Damp_FactorUp", &s.Damp_FactorUp},
    };
    // The returned value is dropped; the call is made for the ValueError it throws when an entry
    // is missing.
    for (ParameterType t : types)
        for (const auto& [name, values] : arrays) per_type_value(*values, t, name);
    for (ParameterType t : types) {
        if (static_cast<std::size_t>(index(t)) >= s.ParTypes.size())
            throw ValueError(cat("ParTypes has no entry for parameter type ", to_string(t), " (", s.ParTypes.size(),
                                 " value(s) given)"));
    }
}
}  // namespace

std::optional<std::string> settings_version_error(const InversionSettings& settings, const std::string& path) {
    // Newer versions than the required one are accepted too. The message is returned, not thrown,
    // so the caller decides how to report it.
    if (settings.Version >= LATEST_SETTINGS_VERSION) return std::nullopt;
    return cat("Version of the Corvane settings file need to be ", LATEST_SETTINGS_VERSION,
               ".\nCurrent version: ", settings.Version, ", in file: ", path);
}

// ---------------------------------------------------------------- filter, waveform, geometry

void LPFilter::validate_after(const json*) {
    if (static_cast<long long>(CutOff.size()) != N_Filt) throw ValueError("CutOff must be length of N_Filt");
}

void TxWaveform::validate_after(const json*) {
    // The sizes must match because each time is paired with the amplitude at the same index.
    if (Time.size() != Amplitude.size()) throw ValueError("Not same number of elements in time and amplitude");
    // Needs at least one time, since front() and back() are undefined on an empty array. Times
    // from -0.5 to 0.25 give a span of 0.75, so a PeriodTime of 0.75 passes and 0.5 throws.
    const double span = Time.back() - Time.front();
    // A period equal to the span passes.
    if (span > PeriodTime)
        throw ValueError(cat("PeriodTime(", PeriodTime, ") must be larger than the time interval(", span, ")"));
}

void RxTxGeometry::validate_after(const json*) {
    if (RxCoil_XYZPos[2] < 0) throw ValueError("z-value (RxCoil height above ground) must be >= 0 m");
    if (TxLoop_XYZPos[2] < 0) throw ValueError("z-value (TxLoop height above ground) must be >= 0 m");
    // The corners are the polygon's vertices: x and y must pair up.
    if (TxLoop_CornersX.has_value() != TxLoop_CornersY.has_value())
        throw ValueError("TxLoop_CornersX and TxLoop_CornersY must be given together");
    // Once the presence test has passed, having X implies having Y, so Y can be dereferenced here.
    if (TxLoop_CornersX && TxLoop_CornersX->size() != TxLoop_CornersY->size())
        throw ValueError(cat("TxLoop_CornersX and TxLoop_CornersY must have the same number of values (",
                             TxLoop_CornersX->size(), " and ", TxLoop_CornersY->size(), ")"));
}

// ---------------------------------------------------------------- data set

bool Codec<ForwardResponses>::read(json& v, ForwardResponses& out, ReadContext& ctx, const FieldOpts& o) {
    if (!v.is_array()) {
        ctx.fail("wrong_type", "Input should be a list of arrays or one array", v);
        return false;
    }
    // A list with at least one inner array is read as a list of slots, even if other elements are
    // plain numbers; the list reader then judges those. [1, 2, 3] becomes one slot with single
    // set, [[1, 2], [3]] becomes two slots, and [] becomes none.
    const bool nested = std::any_of(v.begin(), v.end(), [](const json& e) { return e.is_array(); });
    const bool flat = std::none_of(v.begin(), v.end(), [](const json& e) { return e.is_array(); });
    ForwardResponses result;
    if (nested && !flat) {
        if (!Codec<std::vector<Array>>::read(v, result.slots, ctx, o)) return false;
    } else if (!v.empty()) {
        Array a;
        if (!Codec<Array>::read(v, a, ctx, o)) return false;
        result.slots.push_back(std::move(a));
        result.single = true;
    }
    // The output is assigned only after a successful read, so a failed one leaves it untouched.
    out = std::move(result);
    return true;
}

std::optional<json> Codec<ForwardResponses>::write(const ForwardResponses& v, const WriteContext& w,
                                                   const FieldOpts& o) {
    // The single flag lets a response that was read as one flat array be written back as one, not
    // as a list holding one array.
    if (v.single && !v.slots.empty()) return ArrayToSerializable(v.slots.front());
    return Codec<std::vector<Array>>::write(v.slots, w, o);
}

// The bound of Std_Inp's array type (each > 0), checked here so that the field
// error names each offending gate as the inversion's data checks do: a
// relative uncertainty of 0 or below would give its datum an infinite weight,
// or no logarithm. The gates are named with the position that holds the data
// set (its LineNum and StaNum are read before its data sets).
void TEMData::validate_fields(ReadContext& ctx) const {
    std::vector<std::size_t> offending;
    for (std::size_t k = 0; k < Std_Inp.size(); ++k)
        if (Std_Inp[k] <= 0.0) offending.push_back(k);  // a NaN is the finiteness rule's, after this one
    if (offending.empty()) return;
    // depth counts the location parts up to and including the position. For the location
    // ["Model_position", 3, "DataSet", 1] it is 2, so part 0 is the key, part 1 gives the index 3
    // and the last part gives the set 1.
    const auto [position, depth] = ctx.enclosing<ModelPosition_1D>();
    // Places in the document: [..., "Model_position", index] for the position, [..., "DataSet", set] for this.
    auto number_at = [&ctx](std::size_t at) -> std::optional<std::size_t> {
        // Returns nothing for a place past the end or for a part that is a key and not a number,
        // so unusual locations lose detail in the message instead of failing.
        if (at >= ctx.loc.size()) return std::nullopt;
        const auto* n = std::get_if<std::size_t>(&ctx.loc[at]);
        return n ? std::optional<std::size_t>(*n) : std::nullopt;
    };
    std::optional<std::size_t> index;
    // The test for depth >= 2 must come first, because depth - 2 would wrap around for smaller
    // values. Without a match the index stays empty and the message does without it.
    if (position && depth >= 2 && ctx.loc[depth - 2] == LocPart(std::string("Model_position")))
        index = number_at(depth - 1);
    // A data set read on its own has no number in its location and is named as set 0.
    const std::size_t set = ctx.loc.empty() ? 0 : number_at(ctx.loc.size() - 1).value_or(0);
    std::vector<std::string> gates;
    gates.reserve(offending.size());
    for (std::size_t k : offending)
        gates.push_back(cat(gate_place(position, index, set, *this, k), ": Std_Inp ", Std_Inp[k]));
    // The field name is pushed for this one report and popped afterwards; left in place, it would
    // falsify the location of later errors.
    ctx.loc.emplace_back(std::string("Std_Inp"));
    ctx.fail(
        "value_error",
        detail::value_error_text(located_message("Array contains value(s) less than or equal to 0", gates).c_str()),
        ArrayToSerializable(Std_Inp));
    ctx.loc.pop_back();
}

void TEMData::validate_after(const json*) {
    const std::size_t n = dBdt_Inp.size();
    // Entry i of each array describes the same gate, so one shorter array would shift or lose
    // gates.
    if (Std_Inp.size() != n || Time_Open.size() != n || Time_Close.size() != n)
        throw ValueError("Not same number of elements in: dBdt_Inp, Std_Inp, Time_Open, Time_Close");
}

void TEMData::serialize(SerializeContext& ctx) {
    // An input document carries no computed responses or centre times, so they are cleared from
    // this object before it is written.
    if (ctx.mode == MODE_INPUT) {
        dBdt_Fwr.reset();
        dBdt_FwrRaw.reset();
        Time_Cen.reset();
        Time_CenRaw.reset();
    } else if (ctx.mode == MODE_RESULT && dBdt_Fwr) {
        if (dBdt_Fwr->slots.empty()) {
            dBdt_Fwr.reset();  // no slot to write; the rest of the result is still written
        } else {
            // A result keeps the last slot only. With slots for three iterations, the third is
            // moved out and written as one flat array, because single is set to true.
            Array last = std::move(dBdt_Fwr->slots.back());
            dBdt_Fwr = ForwardResponses{{std::move(last)}, true};
        }
    }
    JSONModel::serialize(ctx);
}

void TEMData::initialzie_dBdtFwr(int max_iterations) {
    // Creates one empty array per iteration. The clamp matters because a negative count cast to an
    // unsigned size would ask for a huge allocation.
    dBdt_Fwr = ForwardResponses{std::vector<Array>(static_cast<std::size_t>(std::max(max_iterations, 0))), false};
}

void TEMData::mask(const std::vector<bool>& selection) {
    // Collects pointers to the arrays that run per gate, so one loop can check them and another
    // can cut them. Time_Cen takes part only when it is present.
    std::vector<std::pair<const char*, Array*>> cut = {{"dBdt_Inp", &dBdt_Inp}, {"Std_Inp", &Std_Inp}};
    if (Time_Cen) cut.emplace_back("Time_Cen", &*Time_Cen);
    cut.emplace_back("Time_Open", &Time_Open);
    cut.emplace_back("Time_Close", &Time_Close);
    // Every length first, so a bad selection leaves the data set whole.
    for (const auto& [name, values] : cut) {
        if (values->size() != selection.size())
            throw ValueError(
                cat("mask has ", selection.size(), " entries but ", name, " has ", values->size(), " values"));
    }
    for (auto& entry : cut) {
        Array& values = *entry.second;
        Array kept;
        // Kept values stay in order: the selection true, false, true turns 5, 6, 7 into 5, 7.
        for (std::size_t i = 0; i < values.size(); ++i)
            if (selection[i]) kept.push_back(values[i]);
        values = std::move(kept);
    }
}

// ---------------------------------------------------------------- model

void ModelIteration_1D::computed_fields(SchemaBuilder<ModelIteration_1D>& s) {
    // Dep is worked out from Thk at each write and is never stored, so it cannot disagree with the
    // thicknesses.
    s.add_computed("Dep", [](const ModelIteration_1D& m) { return ArrayToSerializable(m.Dep()); });
}

void ModelIteration_1D::serialize(SerializeContext& ctx) {
    if (ctx.mode == MODE_INPUT) {
        // "Dep" is derived: an input document does not carry it (for this write only).
        ctx.computed_off.insert(&record_schema());
        // IP parameters are left out of an input document on this path; a position's start model
        // is written by another route that keeps them.
        IP_Cha.reset();
        IP_Tau.reset();
        IP_Pow.reset();
    }
    JSONModel::serialize(ctx);
}

// Returns a reference to the optional itself, so callers can test, fill or clear it. The throw is
// reached only by a number cast to the enum that matches no enumerator.
std::optional<Array>& ModelIteration_1D::get_par_by_type(ParameterType type) {
    switch (type) {
        case ParameterType::Res: return Res;
        case ParameterType::Thk: return Thk;
        case ParameterType::TxHeight: return TxHeight;
        case ParameterType::RxTxDist: return RxTxDist;
        case ParameterType::IP_Cha: return IP_Cha;
        case ParameterType::IP_Tau: return IP_Tau;
        case ParameterType::IP_Pow: return IP_Pow;
    }
    throw ValueError(cat("No parameter type with value ", index(type)));
}

const std::optional<Array>& ModelIteration_1D::get_par_by_type(ParameterType type) const {
    // Casting const away is harmless here because the lookup changes nothing and the result is
    // const again.
    return const_cast<ModelIteration_1D*>(this)->get_par_by_type(type);
}

void ModelIteration_1D::insert_par_by_type(ParameterType type, Array values) {
    // A type outside the known range is dropped silently, whereas get_par_by_type would throw for
    // it.
    if (index(type) < 0 || index(type) >= N_PARAMETER_TYPES) return;
    get_par_by_type(type) = std::move(values);
}

int ModelIteration_1D::get_number_of_layers() const { return static_cast<int>(count(Res)); }

bool ModelIteration_1D::is_empty() const { return count(Res) == 0; }

// The running sum stays unrounded and only the stored depths are rounded, so errors do not add up.
// Thicknesses 1.0004 and 1.0004 give depths 1.0 and 2.001; rounding each thickness first would
// give 2.0. Without Thk the result is empty.
Array ModelIteration_1D::Dep() const {
    Array dep;
    if (!Thk) return dep;
    dep.reserve(Thk->size());
    double sum = 0.0;
    for (double t : *Thk) {
        sum += t;
        dep.push_back(round_to(sum, 3));
    }
    return dep;
}

// Returns the text instead of throwing, so the caller can say whether the start or the prior model
// is wrong. Three layers need three resistivities and two thicknesses, the last layer having no
// lower boundary. A missing Thk is accepted, a missing Res is not.
std::optional<std::string> ModelIteration_1D::validate_layers(int layers) const {
    if (static_cast<int>(count(Res)) != layers)
        return cat("number of restivities should be equal to number of layers(", layers, ") but was ", count(Res));
    if (!Thk) return std::nullopt;
    if (static_cast<int>(Thk->size()) != layers - 1)
        return cat("number of thicknesses should be equal to number of layers-1(", layers - 1, ") but was ",
                   Thk->size());
    return std::nullopt;
}

// ---------------------------------------------------------------- position

logging::Logger& ModelPosition_1D::logger() { return logging::get_logger("ModelPosition1D"); }

void ModelPosition_1D::validate_before(json& v, const json*) {
    if (!v.is_object()) return;
    if (auto it = v.find("Utm_XYZ"); it != v.end()) {
        // The value is moved out before the erase, which invalidates the iterator. If XYZ is also
        // present, the value from Utm_XYZ replaces it.
        json xyz = std::move(*it);
        v.erase("Utm_XYZ");
        v["XYZ"] = std::move(xyz);
    }
    v.erase("N_DataSet");
    v.erase("N_DataSets");
    // Must come before the Model_start step, which creates Mod_ite itself; in the other order each
    // document with a start model would be refused.
    if (v.contains("Mod_ite")) throw ValueError("Mod_ite should not be present in modelPosition");
    if (auto it = v.find("Model_start"); it != v.end()) {
        json start = std::move(*it);
        v.erase("Model_start");
        // The start model becomes element 0 of the iteration list, which is why front() means the
        // start model and back() the latest one throughout this class.
        v["Mod_ite"] = json::array({std::move(start)});
    }
}

void ModelPosition_1D::validate_after(const json*) {
    if (!Mod_ite || Mod_ite->empty()) throw ValueError("No start model specified");
    // An empty prior is dropped here; kept, it would fail the layer check with 0 resistivities.
    if (Model_prior && Model_prior->is_empty()) Model_prior.reset();
}

void ModelPosition_1D::serialize(SerializeContext& ctx) {
    // Each branch below relies on front() or back() of this list, so the test comes before the
    // modes are told apart.
    if (!Mod_ite || Mod_ite->empty()) throw ValueError("No start model specified");
    if (ctx.mode == MODE_INPUT) {
        // The start model goes out under its input key, as it stands (IP values kept, no "Dep").
        ctx.computed_off.insert(&ModelIteration_1D::record_schema());
        const WriteContext w{false, false, &ctx};
        // Written into extra while the model still exists; the reset of Mod_ite on the next line
        // would lose it.
        extra["Model_start"] = Mod_ite->front()->to_json_value(w);
        Mod_ite.reset();
        DOI.reset();
        DataFit.reset();
        LCon_IP_Cha.reset(), LCon_IP_Tau.reset(), LCon_IP_Pow.reset();
        VCon_IP_Cha.reset(), VCon_IP_Tau.reset(), VCon_IP_Pow.reset();
        PCon_IP_Cha.reset(), PCon_IP_Tau.reset(), PCon_IP_Pow.reset();
    } else if (ctx.mode == MODE_RESULT || ctx.mode == MODE_MINIMAL) {
        // The latest iteration is saved as the result before the list is dropped.
        Model_result = Mod_ite->back();
        Mod_ite.reset();
        Model_prior.reset();
        // Minimal output differs from the full result in leaving out the data sets.
        if (ctx.mode == MODE_MINIMAL) DataSet.reset();
        // The key is set to null only where it already exists, so no new key appears in the
        // output.
        if (extra.contains("Model_type")) extra["Model_type"] = nullptr;
        LCon_Res.reset(), LCon_Thk.reset(), LCon_IP_Cha.reset(), LCon_IP_Tau.reset(), LCon_IP_Pow.reset();
        VCon_Res.reset(), VCon_IP_Cha.reset(), VCon_IP_Tau.reset(), VCon_IP_Pow.reset();
        PCon_Res.reset(), PCon_Thk.reset(), PCon_IP_Cha.reset(), PCon_IP_Tau.reset(), PCon_IP_Pow.reset();
        // Has to follow the assignment of Model_result, because rounding works on that member.
        RoundModelValues();
    }
    JSONModel::serialize(ctx);
}

void ModelPosition_1D::RoundModelValues() {
    // A position without a data fit is written without one rather than failing the whole result.
    if (DataFit) DataFit = round_to(*DataFit, 2);
    if (!Model_result) return;
    // Covers these four parameters; IP values keep their full precision.
    for (std::optional<Array>* values :
         {&Model_result->Res, &Model_result->Thk, &Model_result->TxHeight, &Model_result->RxTxDist}) {
        if (!*values) continue;
        for (double& v : **values) v = round_to(v, 2);
    }
}

namespace {
// Mod_ite of a record built in memory may be none or empty.
const std::vector<ModelPtr>& models_of(const ModelPosition_1D& p) {
    // Turns a missing, empty or null start model into a ValueError, so the accessors below never
    // dereference nothing.
    if (!p.Mod_ite || p.Mod_ite->empty() || !p.Mod_ite->front()) throw ValueError("No start model specified");
    return *p.Mod_ite;
}
}  // namespace

int ModelPosition_1D::get_number_of_layers() const { return models_of(*this).front()->get_number_of_layers(); }

// The reference points into Mod_ite and is no longer valid once that list grows or is reset.
const ModelPtr& ModelPosition_1D::last_model_ite() const { return models_of(*this).back(); }

void ModelPosition_1D::SetPriorModelToStartModel() { Model_prior = models_of(*this).front(); }

// There are two kinds of absence: a null pointer means that this kind of constraint has no field
// for the type, while a pointer to an empty optional means that the field exists but was not
// given. Kind is 'L' for lateral, 'V' for vertical or 'P' for prior; any other letter gives null.
std::optional<Array>* ModelPosition_1D::constraint_field(char kind, ParameterType type) {
    using T = ParameterType;
    switch (kind) {
        case 'L':
            switch (type) {
                case T::Res: return &LCon_Res;
                case T::Thk: return &LCon_Thk;
                case T::TxHeight: return &LCon_TxHeight;
                case T::RxTxDist: return &LCon_RxTxDist;
                case T::IP_Cha: return &LCon_IP_Cha;
                case T::IP_Tau: return &LCon_IP_Tau;
                case T::IP_Pow: return &LCon_IP_Pow;
            }
            break;
        case 'V':
            switch (type) {
                case T::Res: return &VCon_Res;
                case T::IP_Cha: return &VCon_IP_Cha;
                case T::IP_Tau: return &VCon_IP_Tau;
                case T::IP_Pow: return &VCon_IP_Pow;
                // Thicknesses, heights and distances have no vertical constraint field, so callers
                // must not dereference the result for them.
                default: return nullptr;
            }
        case 'P':
            switch (type) {
                case T::Res: return &PCon_Res;
                case T::Thk: return &PCon_Thk;
                case T::TxHeight: return &PCon_TxHeight;
                case T::RxTxDist: return &PCon_RxTxDist;
                case T::IP_Cha: return &PCon_IP_Cha;
                case T::IP_Tau: return &PCon_IP_Tau;
                case T::IP_Pow: return &PCon_IP_Pow;
            }
            break;
        default: break;
    }
    return nullptr;
}

const std::optional<Array>* ModelPosition_1D::constraint_field(char kind, ParameterType type) const {
    return const_cast<ModelPosition_1D*>(this)->constraint_field(kind, type);
}

namespace {

// Values a model must hold for each type in use, so the model vector is not shifted.
void check_model_values(const ModelIteration_1D& model, int layers, const std::vector<ParameterType>& types,
                        const std::string& prefix) {
    for (ParameterType t : types) {
        if (t == ParameterType::Res || t == ParameterType::Thk) continue;  // checked by the layer test
        // The expected count depends on the type: some have one value per position, others follow
        // the layers. An absent array counts as 0, so a type in use cannot be left out of the
        // model.
        const int expected = PARAMETER_INFO(t).GetN_Par_ParType(layers);
        const std::size_t n = count(model.get_par_by_type(t));
        if (static_cast<int>(n) == expected) continue;
        if (PARAMETER_INFO(t).par_count_type == ParCountType::One)
            throw ValueError(cat(prefix, "number of ", to_string(t), " values should be equal to 1 but was ", n));
        throw ValueError(cat(prefix, "number of ", to_string(t), " values should be equal to number of layers(", layers,
                             ") but was ", n));
    }
}

}  // namespace

void ModelPosition_1D::validate_layers(int layers, bool validate_lateral_constraints,
                                       const std::vector<ParameterType>& types) const {
    using T = ParameterType;
    // Dereferences the start model directly, so validate_after must already have established that
    // there is one.
    if (auto text = Mod_ite->front()->validate_layers(layers))
        throw ValueError("Model_start validation failed: " + *text);
    if (Model_prior) {
        if (auto text = Model_prior->validate_layers(layers))
            throw ValueError("Model_prior validation failed: " + *text);
    }
    // A model is smooth when its thicknesses are not inverted, that is, when Thk is not among the
    // types in use. Vertical constraints tie neighbouring layers and are checked for such models
    // alone; a single layer has no neighbour, hence layers > 1.
    const bool smooth = std::find(types.begin(), types.end(), T::Thk) == types.end();
    if (smooth && layers > 1) {
        for (T t : types) {
            const char* text = nullptr;
            switch (t) {
                case T::Res:
                    text = "number of vertcal resisitvity constraints should be equal to number of layers-1 (";
                    break;
                case T::IP_Cha:
                    text = "number of vertcal IP_Cha constraints should be equal to number of layers-1 (";
                    break;
                case T::IP_Tau:
                    text = "number of vertcal IP_Thu constraints should be equal to number of layers-1 (";
                    break;
                case T::IP_Pow:
                    text = "number of vertcal IP_Pow constraints should be equal to number of layers-1 (";
                    break;
                // Skipping the other types also keeps the null result of constraint_field('V',
                // ...) from being dereferenced below.
                default: continue;
            }
            const auto& field = *constraint_field('V', t);
            // A constraint that was not given passes. With 20 layers there are 19 boundaries, so a
            // given one must hold 19 values.
            if (field && static_cast<int>(field->size()) != layers - 1)
                throw ValueError(cat(text, layers - 1, ") but was ", field->size()));
        }
    }
    if (validate_lateral_constraints) {
        for (T t : types) {
            const char* text = nullptr;
            switch (t) {
                case T::Res:
                    text = "number of lateral constraints for resisitvity should be equal to number of layers (";
                    break;
                case T::Thk:
                    text = "number of lateral constraints for thickness should be equal to number of layers-1 (";
                    break;
                case T::IP_Cha:
                    text = "number of lateral constraints for IP_Cha should be equal to number of layers (";
                    break;
                case T::IP_Tau:
                    text = "number of lateral constraints for IP_Tau should be equal to number of layers (";
                    break;
                case T::IP_Pow:
                    text = "number of lateral constraints for IP_Pow should be equal to number of layers (";
                    break;
                default: continue;
            }
            // The count follows the type, so resistivity constraints match the layers while
            // thickness constraints match layers-1.
            const int expected = PARAMETER_INFO(t).GetN_Par_ParType(layers);
            const auto& field = *constraint_field('L', t);
            if (field && static_cast<int>(field->size()) != expected)
                throw ValueError(cat(text, expected, ") but was ", field->size()));
        }
    }
    // The values of every type in use, and the prior-constraint factors, must fit the layer count.
    check_model_values(*Mod_ite->front(), layers, types, "Model_start validation failed: ");
    if (Model_prior) check_model_values(*Model_prior, layers, types, "Model_prior validation failed: ");
    for (T t : types) {
        const auto& field = *constraint_field('P', t);
        // Prior constraints are optional, and for types with one value per position their length
        // is not checked here.
        if (!field || PARAMETER_INFO(t).par_count_type == ParCountType::One) continue;
        const int expected = PARAMETER_INFO(t).GetN_Par_ParType(layers);
        if (static_cast<int>(field->size()) != expected) {
            throw ValueError(cat("number of prior constraints for ", to_string(t), " should be equal to number of ",
                                 t == T::Thk ? "layers-1 (" : "layers (", expected, ") but was ", field->size()));
        }
    }
}

// ---------------------------------------------------------------- collection

logging::Logger& ModelCollection::logger() { return logging::get_logger("ModelCollection"); }

namespace {
// Truth of a raw JSON value as a flag test on raw input reads it: false, null,
// zero and empty texts, lists and objects are false.
bool raw_falsy(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return true;
        case json::value_t::boolean: return !v.get<bool>();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return v.get<double>() == 0.0;
        case json::value_t::string:
        case json::value_t::array:
        case json::value_t::object: return v.empty();
        default: return false;
    }
}
// A raw value that equals true: JSON true or a number equal to 1 (a text never).
bool raw_equals_true(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    // Only 1 counts as true among numbers, so a flag given as 2 is treated as not set.
    if (v.is_number()) return v.get<double>() == 1.0;
    return false;
}
// A raw value that equals 0: a number equal to 0 or JSON false.
bool raw_equals_zero(const json& v) {
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0.0;
    return false;
}
bool flag_set(const json& data, const char* key) {
    // A missing key reads as not set.
    auto it = data.find(key);
    return it != data.end() && raw_equals_true(*it);
}
}  // namespace

void ModelCollection::validate_before(json& v, const json* context) {
    if (!v.is_object()) return;
    if (context) {
        if (auto it = v.find("Corvane_Settings"); it != v.end()) {
            if (!it->is_object()) throw ValueError("Corvane_Settings must be an object");
            // Starts from the context's settings and lets the document override single keys. With
            // {"IteMax": 50, "StepMin": [1]} as context and {"IteMax": 10} in the document, the
            // result has IteMax 10 and keeps StepMin.
            json merged = *context;
            for (auto kv = it->begin(); kv != it->end(); ++kv) merged[kv.key()] = kv.value();
            *it = std::move(merged);
        } else {
            v["Corvane_Settings"] = *context;
        }
    }
    v.erase("N_Model_position");
    // Run-time state of an inversion; never taken from a document.
    v.erase("waveforms_time_deriv2");
    if (auto it = v.find("Model_type"); it != v.end()) {
        // Translates the older key: 0 or false means not smooth, anything else smooth. The result
        // is taken before the erase, which invalidates the iterator. This has to happen before the
        // types are collected, because they depend on Smooth_model and IP_model.
        const bool smooth = !raw_equals_zero(*it);
        v.erase("Model_type");
        v["Smooth_model"] = smooth;
        // IP is renamed only in documents that also carry Model_type; elsewhere the key is left
        // alone.
        if (auto ip = v.find("IP"); ip != v.end()) {
            json value = std::move(*ip);
            v.erase("IP");
            v["IP_model"] = std::move(value);
        }
    }
    using T = ParameterType;
    // Resistivity is always inverted. Thicknesses join when Smooth_model is present and false; if
    // the key is absent they are not added. The order in this list is fixed: Res, Thk, RxTxDist,
    // TxHeight, then the IP parameters.
    std::vector<int> types = {index(T::Res)};
    if (auto it = v.find("Smooth_model"); it != v.end() && raw_falsy(*it)) types.push_back(index(T::Thk));
    if (flag_set(v, "RxTxDist_inv")) types.push_back(index(T::RxTxDist));
    if (flag_set(v, "TxHeight_inv")) types.push_back(index(T::TxHeight));
    if (flag_set(v, "IP_model"))
        for (T t : IP_PARAMETERS) types.push_back(index(t));
    // Overwrites any list from the document, so the types in use always follow from the flags.
    v["ParTypes_InUse"] = types;
}

void ModelCollection::validate_after(const json*) {
    // Runs before the settings check, so a document with both kinds of mistake reports the layer
    // mismatch first.
    validate_layers();
    check_per_type_settings(*Corvane_Settings, ParTypes_InUse);
}

void ModelCollection::validate_layers() const {
    // Lateral constraints tie positions to each other, so their lengths matter only when there is
    // more than one.
    for (const auto& position : Model_position)
        position->validate_layers(N_Layer, N_Model_position() > 1, ParTypes_InUse);
}

// Gives each data set one empty response slot per iteration and passes over positions that have no
// data sets.
void ModelCollection::initialzie_dBdtFwr(int max_iterations) {
    for (const auto& position : Model_position)
        if (position->DataSet)
            for (const auto& data : *position->DataSet) data->initialzie_dBdtFwr(max_iterations);
}

// ---------------------------------------------------------------- UTM test

bool is_utm_epsg(double epsg_code) {
    // Both ends of each range belong to it: 32601 and 32660 pass, 32661 does not. NaN fails every
    // comparison and gives false.
    static constexpr double ranges[][2] = {{32601, 32660}, {32701, 32760}, {26901, 26923}, {25828, 25838}};
    for (const auto& r : ranges)
        if (r[0] <= epsg_code && epsg_code <= r[1]) return true;
    return false;
}

// ---------------------------------------------------------------- stand-alone loader

namespace Dataclasses {

CORVANE_DEFINE_RECORD_SCHEMA(Norms, CORVANE_NORMS_FIELDS)

namespace {
template <class R>
std::shared_ptr<R> load_logged(const std::filesystem::path& path, const char* open_text, const char* read_text) {
    // Failures to read and failures to parse or validate are logged with different texts, and both
    // end in a null pointer, so the caller has to test the result.
    logging::Logger& log = logging::get_logger("Inversion");
    std::string text;
    try {
        text = read_text_file(path);
    } catch (const std::exception& e) {
        log.error(cat(open_text, path.string(), ": ", e.what()));
        return nullptr;
    }
    try {
        return R::from_json_text(text);
    } catch (const std::exception& e) {
        log.error(cat(read_text, path.string(), ": ", e.what()));
        return nullptr;
    }
}
}  // namespace

Inversion::Inversion(const std::filesystem::path& settings_file, const std::filesystem::path& input_file) {
    // Both files are loaded before either result is tested, so mistakes in both reach the log in
    // one run.
    Settings = load_logged<InversionSettings>(settings_file, "Error opening settings file ",
                                              "Error validating settings from ");
    Models = load_logged<ModelCollection>(input_file, "Error opening input file ", "Error validating input data from ");
    // Missing models stop the construction at once, because the loop below starts from them.
    if (!Models) throw AttributeError("No model collection was loaded from " + input_file.string());
    for (const auto& position : Models->Model_position) {
        for (const auto& data : *position->DataSet) {
            // Settings are needed only for IteMax, so their absence is raised on reaching the
            // first data set; until then Settings may be null.
            if (!Settings) throw AttributeError("No settings were loaded from " + settings_file.string());
            data->initialzie_dBdtFwr(Settings->IteMax);
        }
    }
}

}  // namespace Dataclasses

}  // namespace Corvane

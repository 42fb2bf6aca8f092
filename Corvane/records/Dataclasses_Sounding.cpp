// The sounding bookkeeping of the records: each position's blocks of the
// model, prior-constraint, data and forward vectors; the forward-response
// slots and the data fit; the collection's counts, index maps and row offsets;
// the ordering of the positions; the numbering of the waveforms; and the
// storing of an inversion step back into the positions.
//
// Layout shared by every vector here: position after position in the current
// order of Model_position; inside a position one block per type of
// ParTypes_InUse, in that order (RxTxDist before TxHeight), each block in
// layer order from the top. Types with Log_space are carried as ln(value).
#include "Corvane/records/Dataclasses.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <unordered_map>

#include "Corvane/support/NumberText.h"
#include "Corvane/records/VectorLayout.h"

namespace Corvane {

namespace {

using T = ParameterType;

using vector_layout::info_of;
using vector_layout::to_vector;
using vector_layout::valid_type;
using vector_layout::value_count;
using vector_layout::view;

// The member's name, or its number when it names no member.
std::string type_name(ParameterType t) { return valid_type(t) ? std::string(to_string(t)) : num_text(index(t)); }

// Slot `iteration` of a data set's forward responses.
const Array& forward_slot(const TEMData& data, int iteration) {
    // Says that the slot exists, not that it is filled: an emptied slot passes and comes back as
    // an empty array, so a caller that needs one value per gate has to compare the sizes itself.
    if (!data.dBdt_Fwr) throw ValueError("dBdt_Fwr is None");
    const auto& slots = data.dBdt_Fwr->slots;
    // The sign is tested before the cast to an unsigned type. With 2 reserved slots, iterations 0
    // and 1 pass and 2 throws.
    if (iteration < 0 || static_cast<std::size_t>(iteration) >= slots.size())
        throw IndexError(cat("dBdt_Fwr has no slot ", iteration, " (", slots.size(), " slot(s) reserved)"));
    // The reference points into the data set's own slots, so it must not be held across a call
    // that resizes them, such as reserve_iteration_slots.
    return slots[static_cast<std::size_t>(iteration)];
}

// Lets the loops below run over a position without DataSet as if it had an empty list. The
// fallback is static because the function returns a reference, which has to outlive the call.
const std::vector<DataSetPtr>& datasets_of(const ModelPosition_1D& p) {
    static const std::vector<DataSetPtr> none;
    return p.DataSet ? *p.DataSet : none;
}

// Both texts are shared by the check of one position and the check of the whole collection, so the
// two report a failure in the same words.
const char* const LOG_DATA_TEXT = "Can not take log of negative data";
const char* const NEGATIVE_FORWARD_TEXT =
    "forward data is negative and LogData is set to true, Taking log of negative data not possible";

// The gates of `p` whose values have no logarithm: observed datum or
// uncertainty not above 0 (slot -1), or forward response of `slot`.
void gates_without_log(const ModelPosition_1D& p, std::optional<std::size_t> index, int slot,
                       std::vector<std::string>& out) {
    // Appends to `out` and does not throw, so a caller can collect the gates of several positions
    // into one message.
    const std::vector<DataSetPtr>& sets = datasets_of(p);
    for (std::size_t j = 0; j < sets.size(); ++j) {
        const TEMData& data = *sets[j];
        if (slot < 0) {
            for (std::size_t k = 0; k < data.dBdt_Inp.size(); ++k) {
                // The negated comparison also catches NaN, which `<= 0.0` would let through. The
                // uncertainty test below is written the same way.
                const bool datum = !(data.dBdt_Inp[k] > 0.0);
                // A Std_Inp shorter than dBdt_Inp is not reported here; the bound just keeps the
                // read inside the array. The length mismatch is refused in join_observed.
                const bool uncertainty = k < data.Std_Inp.size() && !(data.Std_Inp[k] > 0.0);
                if (!datum && !uncertainty) continue;
                std::string values = datum ? cat("dBdt_Inp ", data.dBdt_Inp[k]) : std::string();
                if (uncertainty) values += cat(datum ? ", " : "", "Std_Inp ", data.Std_Inp[k]);
                out.push_back(cat(gate_place(&p, index, j, data, k), ": ", values));
            }
        } else {
            // Throws when the slot does not exist. An emptied slot has no values and so adds no
            // gate to the list.
            const Array& values = forward_slot(data, slot);
            for (std::size_t k = 0; k < values.size(); ++k)
                if (!(values[k] > 0.0)) out.push_back(cat(gate_place(&p, index, j, data, k), ": dBdt_Fwr ", values[k]));
        }
    }
}

[[noreturn]] void throw_located(const char* text, const std::vector<std::string>& gates) {
    throw ValueError(located_message(text, gates));
}

// Checks one position on its own: without a collection there is no index to give, so the message
// says "the position" and identifies it by line and station number. Returns quietly when each gate
// has a logarithm.
void check_position_log_data(const ModelPosition_1D& p, int slot) {
    std::vector<std::string> gates;
    gates_without_log(p, std::nullopt, slot, gates);
    if (!gates.empty()) throw_located(slot < 0 ? LOG_DATA_TEXT : NEGATIVE_FORWARD_TEXT, gates);
}

// Observed data d with relative uncertainties s of the position `p` as the
// inversion carries them. Log space: (ln d, ln(1 + s)); a datum or uncertainty
// that is not above 0 has no logarithm (or would give a zero or negative
// standard deviation). Linear space: (d, s d), signed (only its square is
// used); a zero product would give an infinite weight.
std::pair<Eigen::VectorXd, Eigen::VectorXd> observed_in_space(const ModelPosition_1D& p, Eigen::VectorXd d,
                                                              const Eigen::VectorXd& s, bool log_space) {
    // `d` is taken by value because the log branch overwrites it; `u` gets its own vector, since
    // the linear branch still needs the unchanged `d` to form the product.
    Eigen::VectorXd u(d.size());
    if (log_space) {
        check_position_log_data(p, -1);
        // A relative uncertainty of 0.05 becomes ln(1.05) = 0.0488, a deviation in the same log
        // units as ln(d). The check above has to run first, as neither logarithm is tested here.
        u = s.array().log1p();
        d = d.array().log();
    } else {
        // For d = -2e-9 and s = 0.05 this gives -1e-10; the sign drops out when data_fit squares
        // the weighted residual.
        u = s.cwiseProduct(d);
        if ((u.array() == 0.0).any()) {
            std::vector<std::string> gates;
            // The joined vectors no longer tell which data set a value came from, so the data sets
            // are walked again to name the gates. This happens just on the failure path.
            const std::vector<DataSetPtr>& sets = datasets_of(p);
            for (std::size_t j = 0; j < sets.size(); ++j) {
                const TEMData& data = *sets[j];
                for (std::size_t k = 0; k < data.dBdt_Inp.size() && k < data.Std_Inp.size(); ++k)
                    if (data.dBdt_Inp[k] * data.Std_Inp[k] == 0.0)
                        gates.push_back(cat(gate_place(&p, std::nullopt, j, data, k), ": dBdt_Inp ", data.dBdt_Inp[k],
                                            ", Std_Inp ", data.Std_Inp[k]));
            }
            throw_located("Uncertainty is 0, its data weight would be infinite", gates);
        }
    }
    return {std::move(d), std::move(u)};
}

// True for an empty vector and false when a value is NaN, which matches the per-gate test in
// gates_without_log.
bool all_above_zero(const Eigen::VectorXd& v) {
    for (double x : view(v))
        if (!(x > 0.0)) return false;
    return true;
}

// Joins a position's observed values and relative uncertainties, data set by data set.
void join_observed(const ModelPosition_1D& p, std::vector<double>& d, std::vector<double>& s) {
    for (const auto& data : datasets_of(p)) {
        // Compared per data set, before joining: a datum and its uncertainty must have the same
        // index in `d` and `s`, and two mismatches that cancel out in the totals would otherwise
        // go unnoticed.
        if (data->Std_Inp.size() != data->dBdt_Inp.size())
            throw ValueError(
                cat("Std_Inp has ", data->Std_Inp.size(), " values but dBdt_Inp has ", data->dBdt_Inp.size()));
        d.insert(d.end(), data->dBdt_Inp.begin(), data->dBdt_Inp.end());
        s.insert(s.end(), data->Std_Inp.begin(), data->Std_Inp.end());
    }
}

// The z value (height above ground) of a 3-value position.
double z_of(const Array& xyz, const char* name) {
    if (xyz.size() < 3) throw ValueError(cat(name, " must hold x, y and z, has ", xyz.size(), " value(s)"));
    return xyz[2];
}

// Turns an absent geometry into an error at the point of use; AddNewModel relies on this when it
// reads loop and coil positions.
const RxTxGeometry& geometry_of(const TEMData& data) {
    if (!data.RxTxGeo) throw ValueError("Data set has no RxTxGeo");
    return *data.RxTxGeo;
}

}  // namespace

// Builds the text that locates one gate in an error message. Without a position the text starts at
// the gate; without an index the position is named by line and station number alone.
std::string gate_place(const ModelPosition_1D* p, std::optional<std::size_t> index, std::size_t set,
                       const TEMData& data, std::size_t gate) {
    std::string out;
    if (p) {
        out = index ? cat("position ", *index, " ") : std::string("the position ");
        out += cat("(LineNum ", p->LineNum, ", StaNum ", p->StaNum, "), data set ", set, ", ");
    }
    // `gate` is an array index from 0, whereas the message counts gates from 1: index 0 is printed
    // as "gate 1".
    out += cat("gate ", gate + 1);
    // The centre time is preferred; without one for this gate the open and close times are
    // printed, and if those are too short as well the gate number stands alone.
    if (data.Time_Cen && gate < data.Time_Cen->size())
        out += cat(" (centre time ", (*data.Time_Cen)[gate], " s)");
    else if (gate < data.Time_Open.size() && gate < data.Time_Close.size())
        out += cat(" (", data.Time_Open[gate], " to ", data.Time_Close[gate], " s)");
    return out;
}

// Joins the places with "; ", so two gates give "text: a; b" followed by the note on counting.
// That note has to stay in step with the numbering used in gate_place.
std::string located_message(const char* text, const std::vector<std::string>& gates) {
    std::string message = cat(text, ": ");
    for (std::size_t i = 0; i < gates.size(); ++i) message += cat(i ? "; " : "", gates[i]);
    return message + " (positions and data sets counted from 0, gates from 1)";
}

// ================================================================ position: vectors

int ModelPosition_1D::N_DataSet() const { return static_cast<int>(datasets_of(*this).size()); }

// Concatenates one block per entry of `types`, in the order given, so the caller's order decides
// the layout. Iteration -1 selects the prior model, 0 the start model, and higher numbers the
// later entries of Mod_ite.
Eigen::VectorXd ModelPosition_1D::GetModelPar_OneModel(int iteration, const std::vector<ParameterType>& types) const {
    const ModelIteration_1D* model = nullptr;
    if (iteration == -1) {
        if (!Model_prior) throw ValueError("No prior model set");
        model = Model_prior.get();
    } else {
        // A missing Mod_ite counts as zero models, so the range test below refuses the index
        // before Mod_ite is dereferenced. A null entry inside the list is refused the same way.
        const std::size_t n = Mod_ite ? Mod_ite->size() : 0;
        if (iteration < 0 || static_cast<std::size_t>(iteration) >= n ||
            !(*Mod_ite)[static_cast<std::size_t>(iteration)])
            throw IndexError(cat("Mod_ite has no model ", iteration, " (", n, " model(s))"));
        model = (*Mod_ite)[static_cast<std::size_t>(iteration)].get();
    }
    // The model's own layer count fixes its block lengths, so a block never shifts the next one.
    const int layers = model->get_number_of_layers();
    std::vector<double> out;
    for (ParameterType t : types) {
        const ParameterInfo& info = info_of(t);
        const std::optional<Array>& values = model->get_par_by_type(t);
        const int n = value_count(t, layers);
        const std::size_t given = values ? values->size() : 0;
        if (static_cast<int>(given) != n)
            throw ValueError(cat("Model has ", given, " ", type_name(t), " value(s), expected ", n));
        for (double v : *values) {
            if (!info.Log_space) {
                out.push_back(v);
                continue;
            }
            // The negated test also stops NaN. A log-space value of 100 is carried as ln(100) =
            // 4.605, which AddNewModel turns back with exp.
            if (!(v > 0.0)) throw ValueError(cat(type_name(t), " value ", v, " is not above 0 and has no logarithm"));
            out.push_back(std::log(v));
        }
    }
    Eigen::VectorXd vec = to_vector(out);
    logger().debug_cat("Model parameter vector: ", view(vec));
    return vec;
}

// Returns one standard deviation per model parameter, with the same block lengths and type order
// as the model vector, so that entry k of both refers to the same parameter.
Eigen::VectorXd ModelPosition_1D::GetPriorCon_OneModel(const std::vector<ParameterType>& types,
                                                       const InversionSettings& settings) const {
    const int layers = get_number_of_layers();
    std::vector<double> out;
    for (ParameterType t : types) {
        const ParameterInfo& info = info_of(t);
        const int n = value_count(t, layers);
        const std::optional<Array>& factors = *constraint_field('P', t);
        if (!factors) {
            // A type without factors still takes up its n entries; leaving them out would shift
            // the blocks of the types that follow.
            out.insert(out.end(), static_cast<std::size_t>(n), NO_PRIOR_CONSTRAINT);
            continue;
        }
        if (static_cast<int>(factors->size()) != n)
            throw ValueError(cat("number of prior constraints for ", type_name(t), " should be equal to ", n,
                                 " but was ", factors->size()));
        // Linear types: a factor f spreads (f - 1) half-ranges of the type's bounds.
        const double half_range =
            info.Log_space
                ? 0.0
                : (per_type_value(settings.ParMax, t, "ParMax") - per_type_value(settings.ParMin, t, "ParMin")) / 2.0;
        for (double f : *factors) {
            // Tested before the deviation is computed, so a factor at or above the limit is
            // accepted as "no constraint" and is not measured against the bounds.
            if (f >= NO_CONSTRAINT_FACTOR) {
                out.push_back(NO_PRIOR_CONSTRAINT);
                continue;
            }
            // In log space a factor of 1.1 gives ln(1.1) = 0.0953. For a linear type with bounds 0
            // and 10 the half-range is 5, and the same factor gives 0.1 * 5 = 0.5. A factor of
            // exactly 1 gives 0 in both cases and is refused below.
            const double sd = info.Log_space ? std::log(f) : (f - 1.0) * half_range;
            // Its inverse square is the prior weight: a zero or negative deviation has none.
            if (!(sd > 0.0) || !std::isfinite(sd))
                throw ValueError(cat(
                    "Prior constraint factor ", f, " of ", type_name(t), " gives the standard deviation ", sd,
                    "; a prior constraint needs a factor above 1", info.Log_space ? "" : " and ParMax above ParMin"));
            out.push_back(sd);
        }
    }
    return to_vector(out);
}

// Returns data and deviations in matching order, data set after data set. GetForwardVector joins
// its slots in the same order, so the vectors can be subtracted entry by entry once the slots are
// filled.
std::pair<Eigen::VectorXd, Eigen::VectorXd> ModelPosition_1D::GetDataAndUncertainty(bool log_space_data) const {
    std::vector<double> d, s;
    join_observed(*this, d, s);
    auto result = observed_in_space(*this, to_vector(d), to_vector(s), log_space_data);
    logger().debug_cat("Observed-Data: ", view(result.first));
    logger().debug_cat("Observed-Uncertainty: ", view(result.second));
    return result;
}

Eigen::VectorXd ModelPosition_1D::GetForwardVector(int iteration, bool log_data) const {
    std::vector<double> f;
    for (const auto& data : datasets_of(*this)) {
        const Array& slot = forward_slot(*data, iteration);  // an emptied slot adds nothing
        f.insert(f.end(), slot.begin(), slot.end());
    }
    Eigen::VectorXd vec = to_vector(f);
    if (log_data) {
        // The quick test runs on the joined vector; just when it fails are the gates walked again
        // to name them. Both use the same "not above 0" rule, so a failure here leads to the throw
        // below and the logarithm is reached with positive values alone.
        if (!all_above_zero(vec)) {
            logger().error(
                "Error in routine GetForwardVector, taking log of forward data not possible due to negative data");
            check_position_log_data(*this, iteration);
        }
        vec = vec.array().log();
    }
    logger().debug_cat("Forward vector: ", view(vec));
    return vec;
}

// ================================================================ position: slots, data fit, prior

void ModelPosition_1D::update_datasets(int max_iterations) {
    for (const auto& data : datasets_of(*this)) data->initialzie_dBdtFwr(max_iterations);
}

void ModelPosition_1D::RemoveForward(int iteration) {
    // Every data set is checked before any slot is emptied.
    for (const auto& data : datasets_of(*this)) forward_slot(*data, iteration);
    // The slot is emptied but kept in place. Erasing it would renumber the later slots, whose
    // index is their iteration number.
    for (const auto& data : datasets_of(*this)) data->dBdt_Fwr->slots[static_cast<std::size_t>(iteration)] = Array{};
}

double ModelPosition_1D::data_fit(int iteration, bool log_data) const {
    std::vector<double> f, d, s;
    for (const auto& data : datasets_of(*this)) {
        const Array& slot = forward_slot(*data, iteration);
        // Checked per data set, because equal totals would not be enough: slots of 10 and 12
        // values against sets of 12 and 10 gates would pair values of different gates.
        if (slot.size() != data->dBdt_Inp.size())
            throw ValueError(cat("Forward response of slot ", iteration, " has ", slot.size(),
                                 " value(s) but the data set has ", data->dBdt_Inp.size(), " gate(s)"));
        f.insert(f.end(), slot.begin(), slot.end());
    }
    join_observed(*this, d, s);
    // The mean below divides by the number of values, so at least one is needed.
    if (d.empty()) throw ValueError("No data to compute the data fit from");
    const auto [obs, e] = observed_in_space(*this, to_vector(d), to_vector(s), log_data);
    Eigen::VectorXd fwr = to_vector(f);
    if (log_data) {
        // The observed values were already checked inside observed_in_space; this covers the
        // forward values, so the logarithm on the next line has positive input.
        check_position_log_data(*this, iteration);
        fwr = fwr.array().log();
    }
    return std::sqrt(((obs - fwr).array() / e.array()).square().mean());
}

void ModelPosition_1D::CalculateDataFit(int iteration, bool log_data) {
    // The fit first: a failure leaves the models as they were.
    const double fit = data_fit(iteration, log_data);
    // Keeps models 0 to `iteration` and drops the later ones: with iteration 2 and 5 stored
    // models, 3 remain. A shorter list is left alone.
    if (Mod_ite && Mod_ite->size() > static_cast<std::size_t>(iteration) + 1)
        Mod_ite->resize(static_cast<std::size_t>(iteration) + 1);
    DataFit = fit;
}

void ModelPosition_1D::SetPriorModel(ModelPtr model) { Model_prior = std::move(model); }

void ModelPosition_1D::SetPriorModel(std::string_view model_json) {
    Model_prior = ModelIteration_1D::from_json_text(model_json);
}

// Takes linear values, with no exp applied, unlike AddNewModel. `m` holds the resistivities first
// and, for a layered model, the thicknesses after them. The caller's vector is clipped in place,
// so it afterwards holds the values that went into the model.
void ModelPosition_1D::AddNewIteration(Eigen::VectorXd& m, int iteration, const Array& ParameterMin,
                                       const Array& ParameterMax, ModelType model_type) {
    const int N = get_number_of_layers();
    // With 4 layers a layered model needs 4 + 3 = 7 values, as the lowest layer has no thickness.
    // A smooth model needs 4, and values beyond the needed count are ignored.
    const int needed = model_type == MODEL_TYPE_LAYERED ? 2 * N - 1 : N;
    if (m.size() < needed)
        throw IndexError(
            cat("Model vector has ", static_cast<long long>(m.size()), " value(s), expected at least ", needed));
    if (iteration < 0) throw IndexError(cat("Iteration index must not be negative, was ", iteration));

    // One warning per bound and call, however many values it clips.
    auto clip = [&](Eigen::Index first, Eigen::Index count, ParameterType t, const char* name) {
        const double lo = per_type_value(ParameterMin, t, "ParameterMin");
        const double hi = per_type_value(ParameterMax, t, "ParameterMax");
        // `block` is a view into `m`, not a copy; that is how the assignments below reach the
        // caller's vector.
        auto block = m.segment(first, count);
        if ((block.array() < lo).any()) {
            logger().warning_cat(type_name(t), " parameter(s) in model, truncated to min ", name, "-value of ", lo);
            block = block.cwiseMax(lo);
        }
        if ((block.array() > hi).any()) {
            logger().warning_cat(type_name(t), " parameter(s) in model, truncated to max ", name, "-value of ", hi);
            block = block.cwiseMin(hi);
        }
    };
    clip(0, N, T::Res, "res");
    json thk = nullptr;
    if (model_type == MODEL_TYPE_SMOOTH) {
        // A smooth model keeps the layer boundaries of the start model. If the start model has no
        // Thk, the value stays null.
        const auto& start_thk = Mod_ite->front()->Thk;  // Mod_ite checked by get_number_of_layers
        if (start_thk) thk = ArrayToSerializable(*start_thk);
    } else if (model_type == MODEL_TYPE_LAYERED) {
        clip(N, N - 1, T::Thk, "thk");
        // The end pointer is exclusive: with N = 4 this takes entries 4, 5 and 6.
        thk = ArrayToSerializable(Array(m.data() + N, m.data() + 2 * N - 1));
    } else {
        thk = json::array();  // refused by the model's own checks below
    }
    json values = {{"Res", ArrayToSerializable(Array(m.data(), m.data() + N))}, {"Thk", std::move(thk)}};
    ModelPtr model = ModelIteration_1D::from_json_value(std::move(values));
    auto& models = *Mod_ite;
    // An iteration beyond the end is appended. One inside the list is inserted before the model
    // already there, which moves back by one instead of being replaced.
    const auto at = std::min(static_cast<std::size_t>(iteration), models.size());
    models.insert(models.begin() + static_cast<std::ptrdiff_t>(at), std::move(model));
}

// ================================================================ collection: slots, data fit, prior

// Slot k is iteration k (0 the start model); the DOI pass writes the slot
// after the final iteration. An IteMax of 1e8 reserved up front would cost
// gigabytes of empty slots for a run that ends after a few iterations.
void ModelCollection::reserve_forward_slots(const InversionSettings&) { initialzie_dBdtFwr(2); }

// Grows the slots as the run proceeds. Iteration 3 asks for 5 slots, 0 to 4: slot 3 for the
// iteration itself and slot 4 for a DOI pass, should this be the last one.
void ModelCollection::reserve_iteration_slots(int iteration) {
    if (iteration < 0) throw IndexError(cat("No forward-response slot for iteration ", iteration));
    const auto slots = static_cast<std::size_t>(iteration) + 2;
    for (const auto& p : Model_position) {
        for (const auto& data : datasets_of(*p)) {
            // Creates dBdt_Fwr where it is absent, as the next line dereferences it.
            if (!data->dBdt_Fwr) data->initialzie_dBdtFwr(0);
            // The slots are enlarged but not shrunk, so a call with a smaller iteration leaves the
            // stored responses in place.
            if (data->dBdt_Fwr->slots.size() < slots) data->dBdt_Fwr->slots.resize(slots);
        }
    }
}

void ModelCollection::RemoveForward(int iteration) {
    // The check in the position's own RemoveForward covers just that position. Going through the
    // whole collection first means a missing slot in a late position leaves the earlier ones
    // untouched.
    for (const auto& p : Model_position)
        for (const auto& data : datasets_of(*p)) forward_slot(*data, iteration);
    for (const auto& p : Model_position) p->RemoveForward(iteration);
}

// A negative `slot` checks the observed data and uncertainties, otherwise the forward responses of
// that slot. The gates of all positions are gathered before throwing, so one message lists them
// together with their position index.
void ModelCollection::check_log_data(int slot) const {
    std::vector<std::string> gates;
    for (std::size_t i = 0; i < Model_position.size(); ++i) gates_without_log(*Model_position[i], i, slot, gates);
    if (!gates.empty()) throw_located(slot < 0 ? LOG_DATA_TEXT : NEGATIVE_FORWARD_TEXT, gates);
}

void ModelCollection::CalculateDataFitPerModel(int ite, bool log_data) {
    if (log_data) {
        // data_fit repeats these checks, but it would stop at the first bad position; running them
        // here first reports the bad gates of the whole collection at once.
        check_log_data(-1);
        check_log_data(ite);
    }
    std::vector<double> fits;
    fits.reserve(Model_position.size());
    // The fits are all computed before the loop below shortens any model list or sets a DataFit,
    // so a failing position leaves the collection as it was.
    for (const auto& p : Model_position) fits.push_back(p->data_fit(ite, log_data));
    for (std::size_t i = 0; i < Model_position.size(); ++i) {
        ModelPosition_1D& p = *Model_position[i];
        // The same cut as in ModelPosition_1D::CalculateDataFit: models after `ite` are dropped,
        // which leaves `ite` as the last one in a list that was longer.
        if (p.Mod_ite && p.Mod_ite->size() > static_cast<std::size_t>(ite) + 1)
            p.Mod_ite->resize(static_cast<std::size_t>(ite) + 1);
        p.DataFit = fits[i];
    }
}

// The first position that fails ends the loop with an error; the positions before it have their
// new prior model by then.
void ModelCollection::CopyStartModelToPriorModel() {
    for (const auto& p : Model_position) {
        try {
            p->SetPriorModelToStartModel();
        } catch (const std::exception&) {
            logging::rethrow_logged(logger(), logging::ERROR, "Failed to set prior model to start model: ");
        }
    }
}

void ModelCollection::Copy_Ite0_FwrResponse_to_inputData() {
    // Every slot 0 must fit its gates, or dBdt_Inp would no longer match the
    // data set's times and uncertainties; nothing is copied before all fit.
    for (const auto& p : Model_position) {
        for (const auto& data : datasets_of(*p)) {
            const Array& slot = forward_slot(*data, 0);
            if (slot.size() != data->dBdt_Inp.size())
                throw ValueError(cat("Forward response of slot 0 has ", slot.size(), " value(s) but the data set has ",
                                     data->dBdt_Inp.size(), " gate(s)"));
        }
    }
    // Slot 0 is known to exist from the first pass, so front() is valid. Std_Inp is not touched:
    // being relative, the uncertainties then apply to the copied values.
    for (const auto& p : Model_position)
        for (const auto& data : datasets_of(*p)) data->dBdt_Inp = data->dBdt_Fwr->slots.front();
}

// ================================================================ collection: counts

int ModelCollection::N_ModelParameters() const {
    try {
        int n = 0;
        // The count for one position, summed over the types in use: types with 5, 4 and 1 values
        // give 10. This is also the stride from one position's block to the next in
        // model_ParType_idx.
        for (ParameterType t : ParTypes_InUse) n += value_count(t, N_Layer);
        return n;
    } catch (const std::exception&) {
        logging::rethrow_logged(logger(), logging::ERROR, "Error when calculating N_ModelParameters: ");
    }
}

// A plain product suffices because the collection describes its positions with one N_Layer and one
// list of types.
int ModelCollection::TotalModelParameters() const { return N_ModelParameters() * N_Model_position(); }

int ModelCollection::TotalDataPoints() const {
    int n = 0;
    for (const auto& p : Model_position)
        for (const auto& data : datasets_of(*p)) n += data->N_Gates();
    return n;
}

// ================================================================ collection: offsets and index maps

const DataRowOffsets& ModelCollection::DatId_Fill_G() const {
    // Built at the first call and then kept, so later calls return the stored offsets without
    // walking the data sets again.
    if (!DatId_Fill_G_) {
        DataRowOffsets offsets;
        std::int64_t total = 0;  // runs on over the positions
        for (const auto& p : Model_position) {
            // `ends` holds running totals over the whole collection, `counts` the sizes alone. Two
            // positions with data sets of 10 and 12 gates give ends {10, 22} and {32, 44}, with
            // counts {10, 12} for both. A data set's first row is its end minus its count.
            std::vector<std::int64_t> ends, counts;
            for (const auto& data : datasets_of(*p)) {
                counts.push_back(data->N_Gates());
                total += data->N_Gates();
                ends.push_back(total);
            }
            offsets.Ndata_Mpos_Dpos_cumsum.push_back(std::move(ends));
            offsets.Ndata_Mpos_Dpos.push_back(std::move(counts));
        }
        DatId_Fill_G_ = std::move(offsets);
    }
    return *DatId_Fill_G_;
}

// Stored as given; DatId_Fill_G then returns these offsets instead of building its own.
void ModelCollection::set_DatId_Fill_G(DataRowOffsets offsets) { DatId_Fill_G_ = std::move(offsets); }

namespace {

// Indices of each type's values in a vector of `blocks` consecutive blocks of
// length `stride`, one block per position, types in the order of `types`.
ParameterIndecies build_index_map(const std::vector<ParameterType>& types, int layers, int blocks, int stride,
                                  bool name_in_error) {
    // Example with 2 blocks, stride 5 and types of 3 and 2 values: the first type gets {0, 1, 2,
    // 5, 6, 7}, the second {3, 4, 8, 9}.
    ParameterIndecies map;
    std::int64_t offset = 0;
    for (ParameterType t : types) {
        if (!valid_type(t)) {
            throw ValueError(name_in_error ? cat("Parameter type, ", type_name(t), ", is not implemened")
                                           : std::string("Parameter type is not implemened"));
        }
        const int n = value_count(t, layers);
        std::vector<std::int64_t> indices;
        indices.reserve(static_cast<std::size_t>(blocks) * static_cast<std::size_t>(n));
        // The block is the outer loop, so the n indices of block i start at i * n in the list.
        // gather depends on this order to find the values of one position.
        for (int i = 0; i < blocks; ++i)
            for (int k = 0; k < n; ++k) indices.push_back(static_cast<std::int64_t>(i) * stride + offset + k);
        map[t] = std::move(indices);
        // Moves on to where the next type starts inside a block; over the types it should add up
        // to `stride`, or the blocks would overlap or leave gaps.
        offset += n;
    }
    return map;
}

ParameterIndecies model_index_map(const ModelCollection& c, const char* log_prefix) {
    try {
        // Refused explicitly, as zero blocks would otherwise give a map whose types have empty
        // index lists.
        if (c.N_Model_position() == 0) throw ValueError("The collection has no model positions");
        return build_index_map(c.ParTypes_InUse, c.N_Layer, c.N_Model_position(), c.N_ModelParameters(), true);
    } catch (const std::exception&) {
        logging::rethrow_logged(ModelCollection::logger(), logging::ERROR, log_prefix);
    }
}

}  // namespace

const ParameterIndecies& ModelCollection::model_ParType_idx() const {
    // Built at the first call and kept, unless a map was set from outside before; type_slices
    // therefore checks what it reads from it.
    if (!model_ParType_idx_) model_ParType_idx_ = model_index_map(*this, "Error in model_ParType_idx: ");
    return *model_ParType_idx_;
}

void ModelCollection::set_model_ParType_idx(ParameterIndecies idx) { model_ParType_idx_ = std::move(idx); }

ParameterIndecies ModelCollection::DOI_model_ParType_idx() const {
    // Builds a new map at each call and returns it by value, so a map stored through
    // set_model_ParType_idx has no influence on it.
    return model_index_map(*this, "Error in DOI_model_ParType_idx: ");
}

const ParameterIndecies& ModelCollection::Lcon_ModType_idx() const {
    if (!Lcon_ModType_idx_) {
        // Without a neighbour pair there is nothing to index. The map is then wholly empty,
        // without entries for the types, so a lookup by type has to allow for a missing key.
        if (N_Model_position() <= 1) {
            Lcon_ModType_idx_ = ParameterIndecies{};
        } else {
            try {
                // One block per neighbour pair (i, i + 1), as long as a model block.
                int per_model = 0;
                // Invalid types are passed over in the sum and not accepted: build_index_map below
                // meets them again and throws with its own message.
                for (ParameterType t : ParTypes_InUse)
                    if (valid_type(t)) per_model += value_count(t, N_Layer);
                // 4 positions give 3 blocks, one for each of the pairs (0, 1), (1, 2) and (2, 3).
                Lcon_ModType_idx_ = build_index_map(ParTypes_InUse, N_Layer, N_Model_position() - 1, per_model, false);
            } catch (const std::exception&) {
                logging::rethrow_logged(logger(), logging::ERROR, "Error in lat_con_idx: ");
            }
        }
    }
    return *Lcon_ModType_idx_;
}

const Eigen::VectorXd& ModelCollection::Vcon_ModType_idx() const {
    // Nothing is computed here: when no vector is stored, an empty one is put in its place so that
    // a reference can be returned.
    if (!Vcon_ModType_idx_) Vcon_ModType_idx_ = Eigen::VectorXd();
    return *Vcon_ModType_idx_;
}

// ================================================================ collection: ordering

namespace {
// A sort_index must name every position once; anything else would drop or
// duplicate positions.
void check_permutation(const std::vector<std::int64_t>& sort_index, std::size_t positions) {
    // Equal length, entries in range and no repeats together prove that each position is named
    // once, so no separate search for missing ones is needed.
    if (sort_index.size() != positions)
        throw ValueError(
            cat("sort_index has ", sort_index.size(), " entries but the collection has ", positions, " positions"));
    std::vector<bool> seen(positions, false);
    for (std::int64_t i : sort_index) {
        // Has to come before the lookup in `seen`, which does no range check of its own.
        if (i < 0 || static_cast<std::size_t>(i) >= positions)
            throw IndexError(cat("sort_index entry ", static_cast<long long>(i), " is no position index (", positions,
                                 " positions)"));
        if (seen[static_cast<std::size_t>(i)])
            throw ValueError(cat("sort_index names position ", static_cast<long long>(i), " more than once"));
        seen[static_cast<std::size_t>(i)] = true;
    }
}
}  // namespace

// Entry k of sort_index names the old place of the position that moves to place k: {2, 0, 1} turns
// A, B, C into C, A, B. The pointers are rearranged, while the position objects stay where they
// are.
void ModelCollection::Sort_by_index(const std::vector<std::int64_t>& sort_index) {
    check_permutation(sort_index, Model_position.size());
    std::vector<PositionPtr> sorted;
    sorted.reserve(sort_index.size());
    for (std::int64_t i : sort_index) sorted.push_back(Model_position[static_cast<std::size_t>(i)]);
    Model_position = std::move(sorted);
}

// Takes the same sort_index that was given to Sort_by_index, not its inverse. For {2, 0, 1} the
// inverse is {1, 2, 0}, which turns C, A, B back into A, B, C.
void ModelCollection::Undo_Sort_by_index(const std::vector<std::int64_t>& sort_index) {
    // Sort_by_index checks the inverse again, but the entries are used as subscripts for writing
    // before that, so they must be checked here.
    check_permutation(sort_index, Model_position.size());
    std::vector<std::int64_t> inverse(sort_index.size());
    for (std::size_t k = 0; k < sort_index.size(); ++k)
        inverse[static_cast<std::size_t>(sort_index[k])] = static_cast<std::int64_t>(k);
    Sort_by_index(inverse);
}

// ================================================================ collection: waveform numbering

namespace {
// A waveform's Time and Amplitude values, compared as numbers (0 equals -0).
struct WaveformKey {
    // The key borrows the arrays instead of copying them; they have to stay alive and unchanged
    // for as long as the key is in the map.
    const Array* time;
    const Array* amplitude;
    bool operator==(const WaveformKey& o) const { return *time == *o.time && *amplitude == *o.amplitude; }
};
struct WaveformKeyHash {
    std::size_t operator()(const WaveformKey& k) const {
        // Equal keys must give equal hashes, so the hash is built from the same values that
        // operator== compares. The length of Time is the seed, and each mixing step depends on the
        // result so far, which makes the order of the values count.
        std::size_t h = k.time->size();
        auto mix = [&h](double x) {
            if (x == 0.0) x = 0.0;  // -0 hashes as 0
            h ^= std::hash<double>{}(x) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        };
        for (double x : *k.time) mix(x);
        for (double x : *k.amplitude) mix(x);
        return h;
    }
};
}  // namespace

// Numbers the waveforms from 0 in the order in which they first appear, so a WaveFormId is the
// index into the returned list. Waveforms A, B, A get the ids 0, 1, 0, and the list holds two
// entries of {Time, Amplitude}.
std::vector<std::vector<Array>> ModelCollection::add_waveformId_to_all_datasets() {
    std::vector<std::vector<Array>> waveforms_unique;
    std::unordered_map<WaveformKey, int, WaveformKeyHash> ids;
    for (const auto& p : Model_position) {
        for (const auto& data : datasets_of(*p)) {
            if (!data->Waveform) throw ValueError("Data set has no Waveform");
            const TxWaveform& w = *data->Waveform;
            // Exact comparison needs comparable numbers: a NaN equals nothing, itself included.
            for (const Array* values : {&w.Time, &w.Amplitude})
                for (double x : *values)
                    if (!std::isfinite(x)) throw ValueError("Waveform Time and Amplitude values must be finite");
            // Points at the data set's own arrays and not at waveforms_unique, whose elements move
            // when it grows.
            const WaveformKey key{&w.Time, &w.Amplitude};
            auto it = ids.find(key);
            if (it == ids.end()) {
                // The id is the list's size before the new waveform is added, so this line has to
                // come before the push_back.
                it = ids.emplace(key, static_cast<int>(waveforms_unique.size())).first;
                waveforms_unique.push_back({w.Time, w.Amplitude});
            }
            data->WaveFormId = it->second;
        }
    }
    return waveforms_unique;
}

// ================================================================ collection: storing a step

namespace {

// The std field of a type in a model.
std::optional<Array>& std_field(ModelIteration_1D& m, ParameterType t) {
    // The switch has no default; a value that names no member falls through to the throw below.
    switch (t) {
        case T::Res: return m.std_Res;
        case T::Thk: return m.std_Thk;
        case T::TxHeight: return m.std_TxHeight;
        case T::RxTxDist: return m.std_RxTxDist;
        case T::IP_Cha: return m.std_IP_Cha;
        case T::IP_Tau: return m.std_IP_Tau;
        case T::IP_Pow: return m.std_IP_Pow;
    }
    throw ValueError(cat("No parameter type with value ", index(t)));
}

// One type's slice of the index map, checked against the vector it indexes.
struct TypeSlice {
    // A slice points at the index list inside the collection's map and does not own it, so it must
    // not be used after that map has been replaced.
    ParameterType type;
    int n_par;
    const std::vector<std::int64_t>* indices;
};

// Does the checks for gather in advance: with the index list long enough and each index used
// inside the vector, gather can read without further tests.
std::vector<TypeSlice> type_slices(const ModelCollection& c, Eigen::Index vector_size, const char* vector_name) {
    const ParameterIndecies& map = c.model_ParType_idx();
    const auto positions = static_cast<std::size_t>(c.N_Model_position());
    std::vector<TypeSlice> slices;
    for (ParameterType t : c.ParTypes_InUse) {
        auto it = map.find(t);
        // Possible when the map was set from outside or the types in use changed after it was
        // built.
        if (it == map.end()) throw ValueError(cat("model_ParType_idx has no entry for ", type_name(t)));
        const int n_par = value_count(t, c.N_Layer);
        const auto& indices = it->second;
        if (indices.size() < positions * static_cast<std::size_t>(n_par))
            throw IndexError(cat("model_ParType_idx holds ", indices.size(), " indices of ", type_name(t),
                                 ", expected ", positions * static_cast<std::size_t>(n_par)));
        // Extra indices at the end of a list are tolerated, so the range check covers just the
        // ones gather will read.
        for (std::size_t k = 0; k < positions * static_cast<std::size_t>(n_par); ++k) {
            if (indices[k] < 0 || indices[k] >= vector_size)
                throw IndexError(cat("Index ", static_cast<long long>(indices[k]), " of ", type_name(t),
                                     " lies outside ", vector_name, " (", static_cast<long long>(vector_size),
                                     " values)"));
        }
        slices.push_back({t, n_par, &indices});
    }
    return slices;
}

Array gather(const Eigen::VectorXd& v, const TypeSlice& s, std::size_t position) {
    Array m(static_cast<std::size_t>(s.n_par));
    // With 3 values per position, position 2 starts at entry 6 of the index list and uses entries
    // 6 to 8.
    const std::size_t first = position * static_cast<std::size_t>(s.n_par);
    for (std::size_t k = 0; k < m.size(); ++k) m[k] = v[static_cast<Eigen::Index>((*s.indices)[first + k])];
    return m;
}

}  // namespace

// Splits one vector over the whole collection into a new model per position: values are taken back
// from log space, clipped to the bounds, adjusted to the geometry and then stored.
void ModelCollection::AddNewModel(const InversionSettings& settings, const Eigen::VectorXd& Model_vec, int iteration) {
    if (iteration < 0) throw IndexError(cat("Iteration index must not be negative, was ", iteration));
    const int total = TotalModelParameters();
    if (Model_vec.size() != total)
        throw IndexError(cat("Model vector has ", static_cast<long long>(Model_vec.size()),
                             " values but the collection has ", total, " model parameters"));
    // A NaN fails both the "below" and the "above" comparison further down, so it would slip
    // through the bounds into the models.
    if (Model_vec.array().isNaN().any()) throw ValueError("Model vector holds NaN value(s)");
    const std::vector<TypeSlice> slices = type_slices(*this, Model_vec.size(), "the model vector");

    // Every position's model first, stored only when all are made: a failure changes no position.
    std::vector<ModelPtr> fresh;
    fresh.reserve(Model_position.size());
    for (std::size_t i = 0; i < Model_position.size(); ++i) {
        const ModelPosition_1D& pos = *Model_position[i];
        // The start model is needed for its thicknesses. The check also lets the storing loop at
        // the end dereference Mod_ite without a test of its own.
        if (!pos.Mod_ite || pos.Mod_ite->empty() || !pos.Mod_ite->front()) throw ValueError("No start model specified");
        // A smooth model keeps the start model's thicknesses; a layered one overwrites them below.
        ModelPtr model = ModelIteration_1D::construct_unchecked();
        model->Res = Array{};
        model->Thk = pos.Mod_ite->front()->Thk;

        for (const TypeSlice& s : slices) {
            const ParameterType t = s.type;
            const std::string name = type_name(t);
            // The exp that follows comes before the bounds because ParMin and ParMax are in linear
            // units. A value that overflows to infinity there is then cut to ParMax.
            Array m = gather(Model_vec, s, i);
            if (info_of(t).Log_space)
                for (double& v : m) v = std::exp(v);

            // Both sets are taken before either bound is applied.
            const double lo = per_type_value(settings.ParMin, t, "ParMin");
            const double hi = per_type_value(settings.ParMax, t, "ParMax");
            std::vector<bool> below(m.size()), above(m.size());
            for (std::size_t k = 0; k < m.size(); ++k) {
                below[k] = m[k] < lo;
                above[k] = m[k] > hi;
            }
            if (std::find(below.begin(), below.end(), true) != below.end()) {
                logger().warning_cat(name, " parameter(s) in model ", i, ", truncated to min ", name, "-value of ", lo);
                for (std::size_t k = 0; k < m.size(); ++k)
                    if (below[k]) m[k] = lo;
            }
            if (std::find(above.begin(), above.end(), true) != above.end()) {
                logger().warning_cat(name, " parameter(s) in model ", i, ", truncated to max ", name, "-value of ", hi);
                for (std::size_t k = 0; k < m.size(); ++k)
                    if (above[k]) m[k] = hi;
            }

            // The receivers move with the loop from its recorded height to the
            // model height; the lowest of them is kept 0.05 m above ground.
            if (t == T::TxHeight && !datasets_of(pos).empty()) {
                // Example: the loop was recorded at 30 m, the coil at 28 m, and the model height
                // is 1.5 m. The shift is -28.5 m, which puts the coil at -0.5 m; the height
                // becomes 1.5 + 0.5 + 0.05 = 2.05 m and the coil ends at 0.05 m.
                double z_Rx_min = std::numeric_limits<double>::infinity();
                for (const auto& data : datasets_of(pos)) {
                    const RxTxGeometry& g = geometry_of(*data);
                    const double delta_TxH = m[0] - z_of(g.TxLoop_XYZPos, "TxLoop_XYZPos");
                    z_Rx_min = std::min(z_Rx_min, z_of(g.RxCoil_XYZPos, "RxCoil_XYZPos") + delta_TxH);
                }
                // Runs after the clipping, so the geometry has the last word over ParMin and
                // ParMax. A lowest coil between 0 and 0.05 m is left as it is; the 0.05 m applies
                // once a correction is made.
                if (z_Rx_min <= 0.0) {
                    m[0] = m[0] - z_Rx_min + 0.05;
                    logger().warning_cat(name, " parameter in model ", i, ", set to min. possible Hight (",
                                         std::span<const double>(m), "), to insure Rx coil above surface");
                }
            }
            // 0.6 m outside the loop's largest corner x: the margin of the forward
            // call's own segmented-loop check, so the next forward run accepts it.
            if (t == T::RxTxDist && settings.Segmented_loop) {
                // The distance can rise from one data set to the next and is not lowered, so it
                // ends outside the largest loop: corner maxima of 10 and 12 m lift a distance of 9
                // m first to 10.6 and then to 12.6 m.
                for (const auto& data : datasets_of(pos)) {
                    const auto& corners = geometry_of(*data).TxLoop_CornersX;
                    if (!corners || corners->empty()) throw ValueError("No Tx corners specfied");
                    const double limit = 0.6 + *std::max_element(corners->begin(), corners->end());
                    if (m[0] < limit) {
                        m[0] = limit;
                        logger().warning_cat(name, " RxCoil is to close to/inside segmented Tx-loop. RxTxDist set to: ",
                                             limit, " (Model:", i, ") for next iteration");
                    }
                }
            }
            model->insert_par_by_type(t, std::move(m));
        }
        fresh.push_back(std::move(model));
    }

    for (std::size_t i = 0; i < Model_position.size(); ++i) {
        auto& models = *Model_position[i]->Mod_ite;
        const auto k = static_cast<std::size_t>(iteration);
        // With 3 stored models, iteration 2 replaces the last one, 3 or more appends, and 1
        // inserts before model 1 and moves the later ones back. The test for replacement has to
        // come first, or a repeated trial would be inserted as an extra model.
        if (models.size() == k + 1)
            models.back() = std::move(fresh[i]);  // a further trial of this iteration
        else if (k >= models.size())
            models.push_back(std::move(fresh[i]));
        else
            models.insert(models.begin() + static_cast<std::ptrdiff_t>(k), std::move(fresh[i]));
    }
}

// Writes the uncertainty factors into models that already exist. std_PrimaryPar has the layout of
// the model vector and is split with the same index map; std_dep holds the depth values, position
// after position.
void ModelCollection::AddModelStd(const Eigen::VectorXd& std_PrimaryPar, const Eigen::VectorXd& std_dep,
                                  int iteration) {
    // Factors above 99 say "undetermined"; three decimals are what the result shows.
    auto cap_round = [](const Eigen::VectorXd& v) {
        Eigen::VectorXd out(v.size());
        // 250 is stored as 99 and 1.2344 as 1.234. The inputs stay unchanged, as the result goes
        // into a new vector.
        for (Eigen::Index k = 0; k < v.size(); ++k) out[k] = round_to(v[k] > 99.0 ? 99.0 : v[k], 3);
        return out;
    };
    const Eigen::VectorXd primary = cap_round(std_PrimaryPar);
    const std::vector<TypeSlice> slices = type_slices(*this, primary.size(), "std_PrimaryPar");
    const bool layered = model_ParType_idx().count(T::Thk) > 0;
    const auto positions = Model_position.size();
    // max keeps a layer count of 0 from turning into a huge unsigned number in the cast.
    const std::size_t N_depth = static_cast<std::size_t>(std::max(N_Layer - 1, 0));
    Eigen::VectorXd depth;
    if (layered && std_dep.size() > 0) {
        // 3 positions with 5 layers need 3 * 4 = 12 values. An empty std_dep is accepted and
        // leaves std_Dep in the models untouched.
        if (static_cast<std::size_t>(std_dep.size()) != positions * N_depth)
            throw ValueError(
                cat("std_dep has ", static_cast<long long>(std_dep.size()), " values, expected ", positions * N_depth));
        depth = cap_round(std_dep);
    }

    // The target models are all looked up before the first one is written, so a position without
    // the requested model leaves the others unchanged.
    std::vector<ModelIteration_1D*> targets;
    for (const auto& p : Model_position) {
        const std::size_t n = p->Mod_ite ? p->Mod_ite->size() : 0;
        // Negative iterations count from the end of each position's own list: with 4 models, -1
        // means model 3, and -5 gives -1 and is refused.
        const long long k = iteration < 0 ? static_cast<long long>(n) + iteration : iteration;
        if (k < 0 || static_cast<std::size_t>(k) >= n || !(*p->Mod_ite)[static_cast<std::size_t>(k)])
            throw IndexError(cat("Mod_ite has no model ", iteration, " (", n, " model(s))"));
        targets.push_back((*p->Mod_ite)[static_cast<std::size_t>(k)].get());
    }

    for (std::size_t i = 0; i < positions; ++i) {
        for (const TypeSlice& s : slices) {
            // The depth factors are stored along with the thicknesses, as both exist for layered
            // models alone. With 4 depths per position, position 1 takes entries 4 to 7.
            std_field(*targets[i], s.type) = gather(primary, s, i);
            if (s.type == T::Thk && depth.size() > 0)
                targets[i]->std_Dep = Array(depth.data() + i * N_depth, depth.data() + (i + 1) * N_depth);
        }
    }
}

}  // namespace Corvane

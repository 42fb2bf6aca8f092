// The records of the parallel forward engine and the two ends that use them:
// the work items built from a collection and the worker's answer to one item
// (computed with the same kernels as the serial engines), then the placement of
// the answers into the collection with the Jacobian's assembly; the compact
// road's records, the worker's keeping of its set-up and the engine's compact
// batch; the pool singleton with its exit hooks, and the engine's entry point.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "Corvane/parallel/ForwardLibrary_Parallel.h"
#include "Corvane/forward/engine_support.h"
#include "Corvane/records/JsonRecord.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

namespace {

using engine::forward_log;

// A record as plain named values, without its derived keys ("Dep"), which
// the worker's copy computes itself, and without the none of a field that may
// be absent but not null (WaveFormId before the waveforms are numbered).
json record_map(const JSONModel& record) {
    json values = record.to_map();
    for (const auto& computed : record.schema().computed) values.erase(computed.name);
    for (const auto& f : record.schema().fields) {
        const auto it = values.find(f->name);
        // Only a null in a field marked not_null is dropped. A null in a field that may be null
        // stays, so the reader can tell it from an absent key.
        if (f->opts.not_null && it != values.end() && it->is_null()) values.erase(it);
    }
    return values;
}

// The values stay binary doubles inside the json object, so a NaN or an infinity survives the trip
// through CBOR; written as JSON text it would become null.
json array_json(const Array& values) {
    json out = json::array();
    for (double v : values) out.push_back(v);
    return out;
}

// Strict inverse of array_json: a null, a missing value or a single entry that is no number
// throws, and `key` names the culprit in the message. Integers are accepted and widened to double.
// An empty list gives an empty array.
Array array_from(const json& v, const char* key) {
    if (!v.is_array()) throw ValueError(cat("'", key, "' of a worker record is not a list of numbers"));
    Array out;
    out.reserve(v.size());
    for (const json& e : v) {
        if (!e.is_number()) throw ValueError(cat("'", key, "' of a worker record is not a list of numbers"));
        out.push_back(e.get<double>());
    }
    return out;
}

// A dense block as its rows.
json matrix_json(const Eigen::MatrixXd& m) {
    // The column count is held only by the rows themselves: a block without rows becomes an empty
    // list and comes back from matrix_from as 0 x 0.
    json rows = json::array();
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
        json row = json::array();
        for (Eigen::Index c = 0; c < m.cols(); ++c) row.push_back(m(r, c));
        rows.push_back(std::move(row));
    }
    return rows;
}

Eigen::MatrixXd matrix_from(const json& v) {
    if (!v.is_array()) throw ValueError("A derivative block of a worker record is not a list of rows");
    const auto rows = static_cast<Eigen::Index>(v.size());
    // The first row sets the width that the others must match. If that row is no list the width is
    // 0 for the moment, and the loop below throws on it.
    const Eigen::Index cols = rows ? static_cast<Eigen::Index>(v[0].is_array() ? v[0].size() : 0) : 0;
    Eigen::MatrixXd m(rows, cols);
    for (Eigen::Index r = 0; r < rows; ++r) {
        const json& row = v[static_cast<std::size_t>(r)];
        if (!row.is_array() || static_cast<Eigen::Index>(row.size()) != cols)
            throw ValueError("The rows of a derivative block of a worker record differ in length");
        for (Eigen::Index c = 0; c < cols; ++c) {
            const json& e = row[static_cast<std::size_t>(c)];
            if (!e.is_number())
                throw ValueError("A derivative block of a worker record holds a value that is no number");
            m(r, c) = e.get<double>();
        }
    }
    return m;
}

// Types travel as their integer index; parameter_types_from turns them back and refuses an integer
// that names no type. The order is kept.
json parameter_types_json(const std::vector<ParameterType>& types) {
    json out = json::array();
    for (ParameterType t : types) out.push_back(index(t));
    return out;
}

// The integer test comes first, so get is not called on a value of another kind, such as 1.5 or a
// string. One bad entry rejects the whole list.
std::vector<ParameterType> parameter_types_from(const json& v) {
    if (!v.is_array()) throw ValueError("'ParTypes_InUse' of a work item is not a list");
    std::vector<ParameterType> out;
    for (const json& e : v) {
        ParameterType t;
        if (!e.is_number_integer() || !parameter_type_from_int(e.get<long long>(), t))
            throw ValueError(cat("'ParTypes_InUse' of a work item holds ", e.dump(), ", no parameter type"));
        out.push_back(t);
    }
    return out;
}

// An absent table becomes null and an empty table an empty list, so waveforms_from can restore
// either one. The nesting is table, entry, array, number.
json waveforms_json(const std::optional<WaveformWeights>& table) {
    if (!table) return nullptr;
    json out = json::array();
    for (const auto& entry : *table) {
        json e = json::array();
        for (const Array& a : entry) e.push_back(array_json(a));
        out.push_back(std::move(e));
    }
    return out;
}

// Null is a valid answer here and means no table; a wrong shape at one of the nesting levels
// throws.
std::optional<WaveformWeights> waveforms_from(const json& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_array()) throw ValueError("'waveforms_time_deriv2' of a work item is not a list");
    WaveformWeights table;
    for (const json& entry : v) {
        if (!entry.is_array())
            throw ValueError("'waveforms_time_deriv2' of a work item holds an entry that is no list");
        std::vector<Array> arrays;
        for (const json& a : entry) arrays.push_back(array_from(a, "waveforms_time_deriv2"));
        table.push_back(std::move(arrays));
    }
    return table;
}

// The value under `key`, or a null when the record has none.
const json& at_or_null(const json& record, const char* key) {
    // The function returns a reference, so the null it hands out must outlive the call; one static
    // value serves all callers.
    static const json null_value = nullptr;
    if (!record.is_object()) return null_value;
    const auto it = record.find(key);
    return it == record.end() ? null_value : *it;
}

// For keys that must be present. A key that holds null passes, so the callers test the value's
// type themselves. The contains test has to precede the const operator[], which may not be used on
// a missing key.
const json& field(const json& item, const char* key) {
    if (!item.is_object() || !item.contains(key)) throw ValueError(cat("A work item has no '", key, "'"));
    return item[key];
}

// "None" for an absent index, the number otherwise.
std::string index_text(const json& v) {
    if (v.is_null()) return "None";
    // dump would put quotes round a string. place_forward_results also sends the error text
    // through here, where quotes would show in the log.
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// Accepts 0 to 2147483647. A value of another kind is a ValueError, an integer outside that range
// an IndexError, so the cast to int at the end cannot lose digits.
int index_from(const json& v, const char* key) {
    if (!(v.is_number_integer() || v.is_number_unsigned()))
        throw ValueError(cat("'", key, "' of a worker result is not an integer"));
    const long long i = v.get<long long>();
    if (i < 0 || i > INT32_MAX) throw IndexError(cat("'", key, "' ", i, " of a worker result is out of range"));
    return static_cast<int>(i);
}

// Tests the upper end and the pointer but not the sign, so m must not be negative. The callers
// pass loop counters, values from index_from, or an index they have tested themselves.
const ModelPosition_1D& position_at(const ModelCollection& Models, int m) {
    if (m >= Models.N_Model_position() || !Models.Model_position[static_cast<std::size_t>(m)])
        throw IndexError(cat("Model position ", m, " does not exist"));
    return *Models.Model_position[static_cast<std::size_t>(m)];
}

// Hands out a writable data set from a const collection, because constness does not reach through
// the stored pointers. This is how answers get written. As with position_at, d must not be
// negative.
TEMData& dataset_at(const ModelCollection& Models, int m, int d) {
    const ModelPosition_1D& position = position_at(Models, m);
    if (!position.DataSet || d >= static_cast<int>(position.DataSet->size()) ||
        !(*position.DataSet)[static_cast<std::size_t>(d)])
        throw IndexError(cat("Data set ", d, " of model position ", m, " does not exist"));
    return *(*position.DataSet)[static_cast<std::size_t>(d)];
}

// Besides fetching the model for an iteration, this is called for its checks alone before a batch
// is sent, with the result ignored.
const ModelIteration_1D& model_at(const ModelCollection& Models, int m, int iteration) {
    return model_of_iteration(position_at(Models, m), iteration);
}

// Stores one answer of the CBOR road. The slot check must come first, because the slot is then
// indexed directly. The gated response is kept per iteration, while the raw response and its times
// have one place per data set, so a later iteration overwrites them.
void write_slot(TEMData& dataset, int iteration, Array gated, const Array& raw, const Array& times) {
    check_forward_slot(dataset, iteration);
    dataset.dBdt_Fwr->slots[static_cast<std::size_t>(iteration)] = std::move(gated);
    dataset.dBdt_FwrRaw = raw;
    dataset.Time_CenRaw = times;
}

// Checks a derivative block of data set d of position m against its place,
// brings it into inversion units (unless numerical derivatives already are)
// and places it.
// The Jacobian's shape and row offsets, taken once per batch.
struct JacobianShape {
    // Reads the sizes and offsets once, so that placing a block does not ask the collection again
    // for each answer of a batch.
    explicit JacobianShape(const ModelCollection& Models)
        : rows(Models.TotalDataPoints()),
          cols(Models.TotalModelParameters()),
          n_par(Models.N_ModelParameters()),
          offsets(Models.DatId_Fill_G()) {}
    Eigen::Index rows, cols;
    int n_par;
    // A reference, not a copy: the offsets must stay in place for as long as the shape is used,
    // which is one batch.
    const DataRowOffsets& offsets;
};

// Both roads end here for their derivatives. The order is: find the block's place, compare its
// size with that place, convert its units, check the numbers, then place it, so a block that fails
// a step adds nothing to the Jacobian. `block` is taken by value because the conversion changes
// it. `response` must be the gated response that belongs to the same data set.
void place_block(ModelCollection& Models, int iteration, const InversionSettings& settings, const JacobianShape& shape,
                 engine::JacobianAssembler& jacobian, int m, int d, Eigen::MatrixXd block, const Array& response) {
    const Eigen::Index rows = shape.rows, cols = shape.cols;
    const int n_par = shape.n_par;
    const DataRowOffsets& offsets = shape.offsets;
    // False only for numerical derivatives with engine-side convolution; those blocks are already
    // in inversion units and a second conversion would spoil them.
    const bool transform = !(settings.Waveform_Convolve == 2 && settings.Numerical_Derivatives);
    if (static_cast<std::size_t>(m) >= offsets.Ndata_Mpos_Dpos_cumsum.size() ||
        static_cast<std::size_t>(d) >= offsets.Ndata_Mpos_Dpos_cumsum[static_cast<std::size_t>(m)].size())
        throw IndexError(cat("No rows of the Jacobian for model ", m, ", dataset ", d));
    // The cumulative count is the row after the data set's last one. With end = 30 and count = 12
    // the block covers rows 18 to 29; with 5 parameters per model and m = 2 it covers columns 10
    // to 14.
    const std::int64_t end = offsets.Ndata_Mpos_Dpos_cumsum[static_cast<std::size_t>(m)][static_cast<std::size_t>(d)];
    const std::int64_t count = offsets.Ndata_Mpos_Dpos[static_cast<std::size_t>(m)][static_cast<std::size_t>(d)];
    const std::int64_t col0 = static_cast<std::int64_t>(n_par) * m;
    // Tests the block's own size and then the matrix bounds, so a wrong answer from a worker is
    // reported with its model and data set instead of landing on other entries.
    if (block.rows() != count || block.cols() != n_par || end > rows || end - count < 0 || col0 + n_par > cols) {
        throw ValueError(cat("Derivative block of ", static_cast<long long>(block.rows()), " x ",
                             static_cast<long long>(block.cols()), " for model ", m, ", dataset ", d,
                             " does not fit its ", static_cast<long long>(count), " rows and ", n_par, " columns"));
    }
    const ModelIteration_1D& model = model_at(Models, m, iteration);
    if (transform)
        DerivTransform(model, dataset_at(Models, m, d), response, Models.ParTypes_InUse, settings.LogData, block);
    // Comes after the conversion, so it sees the derivatives in the form in which they enter the
    // Jacobian.
    Check_Forward_Finite(response, &block, Models.ParTypes_InUse, model.get_number_of_layers(), DataSetLocation{m, d});
    jacobian.place(end - count, col0, block);
}

// Shared by both roads so a failed item reads the same in the log. The indices come as text
// because they may be absent and then show as "None".
void log_failed_item(const std::string& m, const std::string& d, const std::string& error) {
    forward_log().error(cat("Error in threading: Thread failed to calculate forward response/derivaties for model: ", m,
                            ", dataset ", d, "  (", error, ")"));
}

}  // namespace

// ---------------------------------------------------------------- work items

std::vector<json> make_work_items(const ModelCollection& models, int iteration, const InversionSettings& settings,
                                  bool calculate_derivatives) {
    // Everything the items read is checked before the first one is sent.
    for (int m = 0; m < models.N_Model_position(); ++m) {
        // Called only for the exception it may throw; the model itself is fetched again when the
        // items are built.
        model_at(models, m, iteration);
        const ModelPosition_1D& position = position_at(models, m);
        if (!position.DataSet) throw TypeError("ModelPosition_1D without data sets");
        for (int d = 0; d < static_cast<int>(position.DataSet->size()); ++d) {
            check_forward_slot(dataset_at(models, m, d), iteration);
        }
    }
    // Settings and types are converted once and copied into the items, so each item can be
    // computed by a worker that knows nothing else.
    const json settings_map = record_map(settings);
    const json types = parameter_types_json(models.ParTypes_InUse);
    const int n_par = models.N_ModelParameters();
    const bool per_position = settings.Waveform_Convolve == 2;
    // Only a per-position item has the waveforms key. compute_work_item asks for it there even
    // when the table is null, and does not look for it in a per-data-set item.
    const json waveforms = per_position ? waveforms_json(models.waveforms_time_deriv2) : json(nullptr);

    std::vector<json> items;
    for (int m = 0; m < models.N_Model_position(); ++m) {
        const ModelPosition_1D& position = position_at(models, m);
        // Converted once per position; with several data sets, their items carry copies of the
        // same model record.
        const json model = record_map(model_at(models, m, iteration));
        if (per_position) {
            json datasets = json::array();
            for (const DataSetPtr& dataset : *position.DataSet) datasets.push_back(record_map(*dataset));
            // One item covers the whole position, so its data set index is null and its work_id is
            // the position alone. Two positions with two and one data sets give the items "0" and
            // "1" here, but "0_0", "0_1" and "1_0" on the per-data-set path.
            items.push_back(json{{"type", settings.Numerical_Derivatives ? "Numerical_Deriv" : "Waveform_Conv_Py"},
                                 {"model_iteration", model},
                                 {"dataset", std::move(datasets)},
                                 {"settings", settings_map},
                                 {"ParTypes_InUse", types},
                                 {"waveforms_time_deriv2", waveforms},
                                 {"calculate_derivatives", calculate_derivatives},
                                 {"n_model_parameters", n_par},
                                 {"model_idx", m},
                                 {"dataset_idx", nullptr},
                                 {"work_id", num_text(m)}});
            continue;
        }
        for (int d = 0; d < static_cast<int>(position.DataSet->size()); ++d) {
            items.push_back(json{{"type", "Waveform_Conv_ZELQO"},
                                 {"model_iteration", model},
                                 {"dataset", record_map(dataset_at(models, m, d))},
                                 {"settings", settings_map},
                                 {"ParTypes_InUse", types},
                                 {"calculate_derivatives", calculate_derivatives},
                                 {"n_model_parameters", n_par},
                                 {"model_idx", m},
                                 {"dataset_idx", d},
                                 {"work_id", cat(m, "_", d)}});
        }
    }
    return items;
}

// ---------------------------------------------------------------- the worker's answer

json compute_work_item(const json& item, int worker_id, ZELQOPROG_Function forward_func, GATEINT_Fn gate_func) {
    // Copied before the try block, with lookups that do not throw on a missing key, so the failure
    // answer can name its item even if the rest of the record is unreadable.
    const json work_id = at_or_null(item, "work_id"), model_idx = at_or_null(item, "model_idx"),
               dataset_idx = at_or_null(item, "dataset_idx");
    try {
        const json& type = field(item, "type");
        const auto model = ModelIteration_1D::construct_unchecked(field(item, "model_iteration"));
        const auto settings = InversionSettings::construct_unchecked(field(item, "settings"));
        const std::vector<ParameterType> types = parameter_types_from(field(item, "ParTypes_InUse"));
        const json& derivs = field(item, "calculate_derivatives");
        const json& n_par_json = field(item, "n_model_parameters");
        // The flag and the count are tested before get, so a wrong kind yields a message that
        // names the key.
        if (!derivs.is_boolean()) throw ValueError("'calculate_derivatives' of a work item is not a boolean");
        if (!n_par_json.is_number_integer()) throw ValueError("'n_model_parameters' of a work item is not an integer");
        const bool Calc_Deriv = derivs.get<bool>();
        const int n_par = n_par_json.get<int>();
        // The number serves the kernels and their messages; the answer itself returns model_idx
        // exactly as it came, even if it is no integer.
        const int m = model_idx.is_number_integer() ? model_idx.get<int>() : -1;

        // These keys are common to the successful answers of both item types; the branches below
        // add the numbers.
        json out = {{"type", "calculation_result"},
                    {"worker_id", worker_id},
                    {"work_id", work_id},
                    {"model_idx", model_idx},
                    {"dataset_idx", dataset_idx}};
        if (type == "Waveform_Conv_ZELQO") {
            const auto dataset = TEMData::construct_unchecked(field(item, "dataset"));
            const DataSetLocation where{m, dataset_idx.is_number_integer() ? dataset_idx.get<int>() : -1};
            // `where` is passed by address and lives in this scope, beyond the end of the call.
            DataSetForward r = Forward_Deriv_OneDataset_ThreadSafe(*model, *dataset, types, *settings, Calc_Deriv,
                                                                   n_par, forward_func, gate_func, &where);
            // As the serial engine: a response that is not finite never reaches a slot.
            Check_Forward_Finite(r.dBdt_Fwr, nullptr, types, model->get_number_of_layers(), where);
            out["dBdt_Fwr"] = array_json(r.dBdt_Fwr);
            out["dBdt_FwrRaw"] = array_json(r.dBdt_FwrRaw);
            out["Time_CenRaw"] = array_json(r.Time_CenRaw);
            // Null when no derivatives were computed. place_forward_results refuses a null block
            // only if it was asked for the Jacobian.
            out["Deriv_gated"] = r.Deriv_gated ? matrix_json(*r.Deriv_gated) : json(nullptr);
        } else if (type == "Waveform_Conv_Py" || type == "Numerical_Deriv") {
            const json& list = field(item, "dataset");
            if (!list.is_array()) throw ValueError("'dataset' of a per-position work item is not a list");
            std::vector<DataSetPtr> datasets;
            // The order of the list is the order of the responses and blocks in the answer, and
            // the engine uses that position as the data set index.
            for (const json& d : list) datasets.push_back(TEMData::construct_unchecked(d));
            const std::optional<WaveformWeights> waveforms = waveforms_from(field(item, "waveforms_time_deriv2"));
            // Both kernels share one signature, so the item type only picks the function; the
            // arguments and the packing of the result are the same.
            const auto kernel =
                type == "Numerical_Deriv" ? Forward_Numerical_Deriv_ThreadSafe : Forward_Deriv_WavConv_ThreadSafe;
            PositionForward r = kernel({*model, types, *settings, Calc_Deriv, n_par, {forward_func, gate_func}},
                                       datasets, waveforms, m);
            // Here dBdt_Fwr and Deriv_gated are lists with one entry per data set, whereas a
            // per-data-set answer holds the bare array and block under the same keys. The reader
            // must know the mode from the settings.
            json responses = json::array(), blocks = json::array();
            for (const Array& a : r.dBdt_Fwr_List) responses.push_back(array_json(a));
            for (const auto& b : r.Deriv_gated_List) blocks.push_back(b ? matrix_json(*b) : json(nullptr));
            out["dBdt_Fwr"] = std::move(responses);
            out["dBdt_FwrRaw"] = array_json(r.dBdt_FwrRaw);
            out["Time_CenRaw"] = array_json(r.Time_CenRaw);
            out["Deriv_gated"] = std::move(blocks);
        } else {
            throw ValueError(cat("Unknown work item type ", type.dump()));
        }
        // Reached only when the kernel and the packing went through; an exception on the way
        // discards `out` and returns the short failure record instead.
        out["success"] = true;
        out["error"] = nullptr;
        return out;
    } catch (const std::exception& e) {
        // The failure is logged on the worker's side and also returned as text, so the engine can
        // count it and report it with the item's indices.
        logging::get_logger(cat("PersistentWorker-", worker_id))
            .error(cat("Worker ", worker_id, " calculation error: ", e.what()));
        return json{
            {"type", "calculation_result"}, {"worker_id", worker_id}, {"work_id", work_id}, {"model_idx", model_idx},
            {"dataset_idx", dataset_idx},   {"success", false},       {"error", e.what()}};
    }
}

// ---------------------------------------------------------------- placement and Jacobian

std::optional<SparseMatrixCRS> place_forward_results(ModelCollection& Models, int iteration,
                                                     const InversionSettings& settings, bool calculate_derivatives,
                                                     const std::vector<json>& results) {
    // Works in two passes. The first writes the responses into their slots and counts failures;
    // the second, reached only if nothing failed, builds the Jacobian. Responses of successful
    // items therefore stay in their slots even when the call ends with an exception.
    const bool per_position = settings.Waveform_Convolve == 2;
    int failed_count = 0;
    for (const json& r : results) {
        const json& success = at_or_null(r, "success");
        // A missing or non-boolean flag counts as a failure, so a malformed record is not read as
        // an answer.
        if (!(success.is_boolean() && success.get<bool>())) {
            ++failed_count;
            log_failed_item(index_text(at_or_null(r, "model_idx")), index_text(at_or_null(r, "dataset_idx")),
                            index_text(at_or_null(r, "error")));
            // Goes on with the next record, so one call logs all the failed items before it
            // throws. A failure record holds no numbers to read.
            continue;
        }
        const int m = index_from(at_or_null(r, "model_idx"), "model_idx");
        const Array raw = array_from(at_or_null(r, "dBdt_FwrRaw"), "dBdt_FwrRaw");
        const Array times = array_from(at_or_null(r, "Time_CenRaw"), "Time_CenRaw");
        const json& gated = at_or_null(r, "dBdt_Fwr");
        if (per_position) {
            // Tested here once; the second pass relies on it when it takes gated.size() as the
            // number of data sets.
            if (!gated.is_array()) throw ValueError("'dBdt_Fwr' of a per-position result is not a list");
            for (std::size_t d = 0; d < gated.size(); ++d)
                write_slot(dataset_at(Models, m, static_cast<int>(d)), iteration, array_from(gated[d], "dBdt_Fwr"), raw,
                           times);
        } else {
            const int d = index_from(at_or_null(r, "dataset_idx"), "dataset_idx");
            write_slot(dataset_at(Models, m, d), iteration, array_from(gated, "dBdt_Fwr"), raw, times);
        }
    }
    // Thrown after the loop so the message has the full count, for example "3 out of 40
    // calculations failed".
    if (failed_count > 0)
        throw RuntimeError(
            cat(failed_count, " out of ", static_cast<long long>(results.size()), " calculations failed"));
    // With no results there is no Jacobian to build, so the answer is none, the same as when
    // derivatives were not asked for.
    if (!calculate_derivatives || results.empty()) return std::nullopt;

    const JacobianShape shape(Models);
    engine::JacobianAssembler jacobian(shape.rows, shape.cols);
    // Turns one block and its response back from json and passes them on. The response is read a
    // second time because the first pass moved its copy into the slot.
    auto place = [&](int m, int d, const json& block_json, const json& response_json) {
        if (block_json.is_null())
            throw ValueError(cat("The result for model ", m, ", dataset ", d, " holds no derivatives"));
        place_block(Models, iteration, settings, shape, jacobian, m, d, matrix_from(block_json),
                    array_from(response_json, "dBdt_Fwr"));
    };
    // All records are successful at this point, so the indices and responses read in the first
    // pass are known to be readable.
    for (const json& r : results) {
        const int m = index_from(at_or_null(r, "model_idx"), "model_idx");
        const json& blocks = at_or_null(r, "Deriv_gated");
        const json& gated = at_or_null(r, "dBdt_Fwr");
        if (per_position) {
            // Blocks and responses are matched by position, so their numbers must agree before the
            // loop indexes both lists.
            if (!blocks.is_array() || blocks.size() != gated.size())
                throw ValueError(cat("The result for model ", m, " does not hold one derivative block per data set"));
            for (std::size_t d = 0; d < gated.size(); ++d) place(m, static_cast<int>(d), blocks[d], gated[d]);
        } else {
            place(m, index_from(at_or_null(r, "dataset_idx"), "dataset_idx"), blocks, gated);
        }
    }
    return jacobian.assemble();
}

// ---------------------------------------------------------------- the compact road's records

namespace {

// Bounds on what a compact body may announce beyond its own size.
constexpr std::uint32_t kMaxCompactSets = 1u << 16;
// Used on both ends: the encoder cuts an error text to 65536 bytes, and the decoder takes the same
// number as its limit, so a long message arrives shortened instead of being refused.
constexpr std::size_t kMaxErrorBytes = 1u << 16;

// Writes a marker byte, then rows, columns and the values in the matrix's own memory order.
// take_block fills a matrix of the same type straight from that order, so changing the storage
// order or a field here means changing it there.
void put_block(channel::ByteWriter& w, const std::optional<Eigen::MatrixXd>& block) {
    w.u8(block ? 1 : 0);
    if (!block) return;
    w.u32(static_cast<std::uint32_t>(block->rows()));
    w.u32(static_cast<std::uint32_t>(block->cols()));
    w.doubles(block->data(), static_cast<std::size_t>(block->size()));
}

std::optional<Eigen::MatrixXd> take_block(channel::ByteReader& r) {
    const std::uint8_t present = r.u8();
    // A third value would mean that reader and writer disagree on the position in the body, so it
    // is refused instead of being taken as true.
    if (present > 1) throw ValueError("A compact answer's block marker is neither 0 nor 1");
    if (!present) return std::nullopt;
    const std::uint64_t rows = r.u32(), cols = r.u32();
    // Tested before the matrix is allocated, so a damaged size cannot ask for a huge block. Both
    // factors are below 2^32, so their product fits in 64 bits, and dividing the remaining bytes
    // avoids a second multiplication that might not fit.
    if (rows * cols > r.left() / sizeof(double))
        throw ValueError("A compact answer's block is larger than the answer holds");
    Eigen::MatrixXd block(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    r.doubles(block.data(), static_cast<std::size_t>(rows * cols));
    return block;
}

// -1 is the one negative value with a meaning, "no index", and passes only where the caller allows
// it.
int index_of(std::int32_t v, bool may_be_absent, const char* what) {
    if (v < (may_be_absent ? -1 : 0)) throw ValueError(cat("A compact record's ", what, " is ", v));
    return v;
}

}  // namespace

// The order of the writes is the format: decode_compact_item reads the same fields in the same
// order and widths, with no names between them. `item.model` must be set, as it is dereferenced
// without a test.
std::vector<std::uint8_t> encode_compact_item(const CompactItem& item) {
    std::vector<std::uint8_t> out;
    channel::ByteWriter w(out);
    w.u8(item.kind);
    w.u8(item.derivatives ? 1 : 0);
    w.u64(item.context);
    w.u64(item.generation);
    w.i32(item.model_idx);
    w.i32(item.dataset_idx);
    w.i32(item.datasets);
    const ModelIteration_1D& model = *item.model;
// The field list macro expands to one write per model field. The decoder expands the same list, so
// a field added to the list enters both ends together and in the same place.
#define CORVANE_PUT_MODEL_FIELD(name, ...) w.optional_array(model.name);
    CORVANE_MODELITERATION_FIELDS(CORVANE_PUT_MODEL_FIELD)
#undef CORVANE_PUT_MODEL_FIELD
    return out;
}

CompactItem decode_compact_item(const std::uint8_t* body, std::size_t n) {
    channel::ByteReader r(body, n);
    CompactItem item;
    item.kind = r.u8();
    // A range test is enough because the three kinds are the consecutive numbers 1 to 3; a kind
    // added outside that run needs a change here.
    if (item.kind < kCompactDataSet || item.kind > kCompactNumerical)
        throw ValueError(cat("Unknown compact work item kind ", static_cast<int>(item.kind)));
    const std::uint8_t derivs = r.u8();
    if (derivs > 1) throw ValueError("A compact work item's derivative flag is neither 0 nor 1");
    item.derivatives = derivs == 1;
    item.context = r.u64();
    item.generation = r.u64();
    item.model_idx = index_of(r.i32(), false, "model index");
    item.dataset_idx = index_of(r.i32(), true, "data set index");
    item.datasets = index_of(r.i32(), false, "data set count");
    // The worker reserves room for this many data sets, so the count is bounded before it gets
    // there.
    if (static_cast<std::uint32_t>(item.datasets) > kMaxCompactSets)
        throw ValueError(cat("A compact work item names ", item.datasets, " data sets"));
    // Compares two booleans: a data set item must name its data set and the two position kinds
    // must not. Kind 1 with index -1 fails, and so does kind 2 with index 0.
    if ((item.kind == kCompactDataSet) != (item.dataset_idx >= 0))
        throw ValueError("A compact work item's data set index does not fit its kind");
    // Starts from a model built without values; the expanded list below then fills its fields from
    // the body.
    item.model = ModelIteration_1D::construct_unchecked();
    ModelIteration_1D& model = *item.model;
#define CORVANE_TAKE_MODEL_FIELD(name, ...) r.optional_array(model.name);
    CORVANE_MODELITERATION_FIELDS(CORVANE_TAKE_MODEL_FIELD)
#undef CORVANE_TAKE_MODEL_FIELD
    r.finish();
    return item;
}

// A failed answer ends after its error text and a successful one goes on with the numbers.
// decode_compact_result branches on the same flag, so the two layouts must change together.
std::vector<std::uint8_t> encode_compact_result(const CompactResult& result) {
    std::vector<std::uint8_t> out;
    channel::ByteWriter w(out);
    w.i32(result.model_idx);
    w.i32(result.dataset_idx);
    w.u8(result.success ? 1 : 0);
    if (!result.success) {
        std::string error = result.error.substr(0, kMaxErrorBytes);
        w.text(error);
        return out;
    }
    w.u32(static_cast<std::uint32_t>(result.gated.size()));
    for (const Array& a : result.gated) w.array(a);
    w.array(result.raw);
    w.array(result.times);
    // Blocks have a count of their own. Whether it agrees with the number of responses is tested
    // by the engine when it needs derivatives, not by the decoder.
    w.u32(static_cast<std::uint32_t>(result.blocks.size()));
    for (const auto& b : result.blocks) put_block(w, b);
    return out;
}

CompactResult decode_compact_result(const std::uint8_t* body, std::size_t n) {
    channel::ByteReader r(body, n);
    CompactResult result;
    // Both indices may be -1: a worker that could not decode its item has no indices to return,
    // and a position's answer has no data set index.
    result.model_idx = index_of(r.i32(), true, "model index");
    result.dataset_idx = index_of(r.i32(), true, "data set index");
    const std::uint8_t success = r.u8();
    if (success > 1) throw ValueError("A compact answer's success flag is neither 0 nor 1");
    result.success = success == 1;
    if (!result.success) {
        result.error = r.text(kMaxErrorBytes);
        r.finish();
        return result;
    }
    // Every entry takes at least 4 bytes: no count beyond what the body holds.
    const std::uint32_t sets = r.u32();
    if (sets > kMaxCompactSets || sets > r.left() / 4) throw ValueError("A compact answer counts too many data sets");
    result.gated.resize(sets);
    for (Array& a : result.gated) r.array(a);
    r.array(result.raw);
    r.array(result.times);
    const std::uint32_t blocks = r.u32();
    // A block takes at least its marker byte, so the bytes left are the upper bound here, without
    // the division used for the arrays.
    if (blocks > kMaxCompactSets || blocks > r.left()) throw ValueError("A compact answer counts too many blocks");
    result.blocks.reserve(blocks);
    for (std::uint32_t b = 0; b < blocks; ++b) result.blocks.push_back(take_block(r));
    r.finish();
    return result;
}

// ---------------------------------------------------------------- the compact road in the worker

namespace {

// A data set's record as the worker needs it: without the forward slots,
// which the worker neither reads nor gives back.
json dataset_setup_map(const TEMData& dataset) {
    json values = record_map(dataset);
    // These three are results that change from one iteration to the next, while this record goes
    // to a worker once per generation.
    for (const char* output : {"dBdt_Fwr", "dBdt_FwrRaw", "Time_CenRaw"}) values.erase(output);
    return values;
}

std::uint64_t u64_field(const json& record, const char* key) {
    const json& v = field(record, key);
    if (!v.is_number_unsigned() && !v.is_number_integer())
        throw ValueError(cat("'", key, "' of a set-up record is not an integer"));
    return v.get<std::uint64_t>();
}

}  // namespace

// Reads a set-up record fully before changing the state, so a record that throws leaves the worker
// with what it had. A context replaces the settings, types and waveforms together; a data set
// record adds one entry to the current generation.
bool keep_setup_record(const json& record, WorkerState& state) {
    const json& type = at_or_null(record, "type");
    if (type == "work_context") {
        // The new parts are gathered here first, so settings from one record are not mixed with
        // types from another if a later field is unreadable.
        WorkerState next;
        next.settings = InversionSettings::construct_unchecked(field(record, "settings"));
        next.types = parameter_types_from(field(record, "ParTypes_InUse"));
        const json& n_par = field(record, "n_model_parameters");
        if (!n_par.is_number_integer()) throw ValueError("'n_model_parameters' of a set-up record is not an integer");
        next.waveforms = waveforms_from(field(record, "waveforms_time_deriv2"));
        // The last read that can throw, and it does so before the assignment. From here on the
        // state is replaced.
        state.context = u64_field(record, "context");
        state.settings = std::move(next.settings);
        state.types = std::move(next.types);
        state.n_model_parameters = n_par.get<int>();
        state.waveforms = std::move(next.waveforms);
        return true;
    }
    if (type == "work_dataset") {
        const std::uint64_t generation = u64_field(record, "generation");
        const int m = index_from(field(record, "model_idx"), "model_idx");
        const int d = index_from(field(record, "dataset_idx"), "dataset_idx");
        // Built before the old generation is dropped, so an unreadable record does not empty the
        // map.
        DataSetPtr dataset = TEMData::construct_unchecked(field(record, "dataset"));
        // The first record of another generation clears the records of the one before. A worker
        // holding twelve sets of generation 4 that gets a record of generation 7 keeps only that
        // new one. The test is for a difference, not for a larger number.
        if (generation != state.generation) {
            state.datasets.clear();
            state.generation = generation;
        }
        // A second record for the same pair replaces the first.
        state.datasets[{m, d}] = std::move(dataset);
        return true;
    }
    return false;
}

std::vector<std::uint8_t> compute_compact_item(const std::uint8_t* body, std::size_t n, const WorkerState& state,
                                               int worker_id, ZELQOPROG_Function forward_func, GATEINT_Fn gate_func) {
    // Declared outside the try block with both indices at -1. They are filled right after
    // decoding, so a later failure names its item, while an undecodable body is answered without
    // indices.
    CompactResult out;
    try {
        const CompactItem item = decode_compact_item(body, n);
        out.model_idx = item.model_idx;
        out.dataset_idx = item.dataset_idx;
        // An item carries only ids, so they must match what this worker keeps; otherwise it would
        // be computed with the settings of another run. The null test covers a worker that has had
        // no context yet.
        if (item.context != state.context || !state.settings)
            throw ValueError("The work item's settings record has not reached the worker");
        // Matching generations do not prove that a particular data set has arrived, so the lookup
        // below tests for that separately.
        if (item.generation != state.generation)
            throw ValueError("The work item's data set records have not reached the worker");
        // Finds a data set of this item's position in the worker's map and returns a reference to
        // the stored pointer, which stays valid because the state is const here.
        auto dataset = [&](int d) -> const DataSetPtr& {
            const auto it = state.datasets.find({item.model_idx, d});
            if (it == state.datasets.end())
                throw ValueError(
                    cat("Data set ", d, " of model position ", item.model_idx, " has not reached the worker"));
            return it->second;
        };
        const ModelIteration_1D& model = *item.model;
        const InversionSettings& settings = *state.settings;
        if (item.kind == kCompactDataSet) {
            const DataSetLocation where{item.model_idx, item.dataset_idx};
            DataSetForward r = Forward_Deriv_OneDataset_ThreadSafe(model, *dataset(item.dataset_idx), state.types,
                                                                   settings, item.derivatives, state.n_model_parameters,
                                                                   forward_func, gate_func, &where);
            // Also keeps the compact road in step with compute_work_item, which makes the same
            // check at the same point.
            Check_Forward_Finite(r.dBdt_Fwr, nullptr, state.types, model.get_number_of_layers(), where);
            out.gated.push_back(std::move(r.dBdt_Fwr));
            out.raw = std::move(r.dBdt_FwrRaw);
            out.times = std::move(r.Time_CenRaw);
            // One entry is pushed even without derivatives; it is then an empty optional, which
            // travels as a single marker byte.
            out.blocks.push_back(std::move(r.Deriv_gated));
        } else {
            std::vector<DataSetPtr> datasets;
            datasets.reserve(static_cast<std::size_t>(item.datasets));
            // The item names a count and not a list, so the position's data sets are taken as 0 to
            // datasets - 1, the order in which the engine reads the responses.
            for (int d = 0; d < item.datasets; ++d) datasets.push_back(dataset(d));
            const auto kernel =
                item.kind == kCompactNumerical ? Forward_Numerical_Deriv_ThreadSafe : Forward_Deriv_WavConv_ThreadSafe;
            PositionForward r = kernel(
                {model, state.types, settings, item.derivatives, state.n_model_parameters, {forward_func, gate_func}},
                datasets, state.waveforms, item.model_idx);
            out.gated = std::move(r.dBdt_Fwr_List);
            out.raw = std::move(r.dBdt_FwrRaw);
            out.times = std::move(r.Time_CenRaw);
            out.blocks = std::move(r.Deriv_gated_List);
        }
        out.success = true;
    } catch (const std::exception& e) {
        logging::get_logger(cat("PersistentWorker-", worker_id))
            .error(cat("Worker ", worker_id, " calculation error: ", e.what()));
        out.success = false;
        out.error = e.what();
        // A failure may come after some numbers were moved in; they are dropped because a failed
        // answer carries only its indices and the reason.
        out.gated.clear();
        out.blocks.clear();
    }
    // Stands outside the try block: success and failure are both encoded here, so each handled
    // item yields one answer.
    return encode_compact_result(out);
}

// ---------------------------------------------------------------- the compact road in the engine

bool& compact_channel() {
    // Returned by reference, so a caller switches the road by assigning to the result. The value
    // holds for the whole process until it is changed again.
    static bool on = true;
    return on;
}

namespace {

// What the engine has made of the compact road's set-up: the settings
// record's id and frame, and the data sets' generation with the frames of
// their records, made once per generation and sent to every worker that
// needs them.
struct EngineSetUp {
    // One counter serves contexts and generations and is raised before use, so 0 means "none made
    // yet". On a first call the context gets 1 and the generation 2; a new iteration 0 with the
    // same settings keeps context 1 and takes generation 3.
    std::uint64_t next_id = 0;
    std::uint64_t context = 0;
    // Kept to compare the next call's set-up with, byte for byte.
    std::vector<std::uint8_t> context_body;  // the record without its id
    std::vector<std::uint8_t> context_frame;
    // This pointer and those in `datasets` serve as identities: they are compared with the current
    // ones and not followed.
    const ModelCollection* models = nullptr;
    std::vector<const TEMData*> datasets;
    std::uint64_t generation = 0;
    // Filled on demand by position and data set, and emptied when a new generation starts.
    std::map<std::pair<int, int>, std::vector<std::uint8_t>> frames;
};

EngineSetUp& engine_set_up() {
    // Lives as long as the process, so the ids go on counting across calls and an unchanged set-up
    // keeps its id.
    static EngineSetUp s;
    return s;
}

// Decides whether workers need new set-up records, by giving a new id to whatever changed. It
// follows the positions' DataSet pointers untested, so compact_forward must have made its checks
// first.
void refresh_set_up(EngineSetUp& s, const ModelCollection& models, int iteration, const InversionSettings& settings) {
    json context = {{"type", "work_context"},
                    {"settings", record_map(settings)},
                    {"ParTypes_InUse", parameter_types_json(models.ParTypes_InUse)},
                    {"n_model_parameters", models.N_ModelParameters()},
                    {"waveforms_time_deriv2",
                     settings.Waveform_Convolve == 2 ? waveforms_json(models.waveforms_time_deriv2) : json(nullptr)}};
    // Serialised before the id goes in. With the id inside, the comparison below would differ on
    // every call and the settings would be sent again each time.
    std::vector<std::uint8_t> body = json::to_cbor(context);
    if (s.context == 0 || body != s.context_body) {
        s.context = ++s.next_id;
        s.context_body = std::move(body);
        // Added after the comparison, so the frame sent has the id and the stored body does not.
        context["context"] = s.context;
        s.context_frame = channel::record_frame(context);
    }
    // The flat list of addresses reveals an added, removed, replaced or reordered data set.
    std::vector<const TEMData*> datasets;
    for (const auto& position : models.Model_position)
        for (const DataSetPtr& d : *position->DataSet) datasets.push_back(d.get());
    // Iteration 0 starts a new generation even if nothing else differs, which picks up data sets
    // edited in place since the last run. At later iterations only another collection or other
    // data set objects do so; an edit inside a data set is not noticed.
    if (iteration == 0 || s.generation == 0 || s.models != &models || datasets != s.datasets) {
        s.generation = ++s.next_id;
        s.models = &models;
        s.datasets = std::move(datasets);
        // The old frames carry the old generation number and so cannot be sent again.
        s.frames.clear();
    }
}

// Checks the collection, refreshes the set-up, builds one small item per data set or position, and
// lets the pool call back for data set frames and with each answer body. Answers are placed inside
// that callback, so results need not be collected first, and the callback finds the place by the
// indices in the answer, not by the order of arrival.
std::optional<SparseMatrixCRS> compact_forward(PersistentWorkerPool& pool, ModelCollection& Models, int iteration,
                                               const InversionSettings& settings, bool calculate_derivatives) {
    // Everything the items read is checked before the first one is sent.
    for (int m = 0; m < Models.N_Model_position(); ++m) {
        model_at(Models, m, iteration);
        const ModelPosition_1D& position = position_at(Models, m);
        if (!position.DataSet) throw TypeError("ModelPosition_1D without data sets");
        for (int d = 0; d < static_cast<int>(position.DataSet->size()); ++d)
            check_forward_slot(dataset_at(Models, m, d), iteration);
    }
    EngineSetUp& s = engine_set_up();
    refresh_set_up(s, Models, iteration, settings);

    CompactBatch batch;
    batch.context = s.context;
    batch.context_frame = s.context_frame;
    batch.generation = s.generation;
    // Makes a data set's frame when it is first asked for and returns the stored one after that.
    // The reference points into a std::map, where later insertions do not move existing entries.
    batch.dataset_frame = [&](int m, int d) -> const std::vector<std::uint8_t>& {
        auto [it, made] = s.frames.try_emplace({m, d});
        if (made) {
            it->second = channel::record_frame(json{{"type", "work_dataset"},
                                                    {"generation", s.generation},
                                                    {"model_idx", m},
                                                    {"dataset_idx", d},
                                                    {"dataset", dataset_setup_map(dataset_at(Models, m, d))}});
        }
        return it->second;
    };
    const bool per_position = settings.Waveform_Convolve == 2;
    // One item is reused for the whole batch; it is encoded into its own frame at once, so
    // changing it for the next round does not affect those already queued.
    CompactItem item;
    // Numerical derivatives matter only with engine-side convolution; without it the kind is a
    // data set item whatever that setting says.
    item.kind = !per_position ? kCompactDataSet : settings.Numerical_Derivatives ? kCompactNumerical : kCompactPosition;
    item.derivatives = calculate_derivatives;
    item.context = s.context;
    item.generation = s.generation;
    for (int m = 0; m < Models.N_Model_position(); ++m) {
        const ModelPosition_1D& position = position_at(Models, m);
        item.model_idx = m;
        item.model =
            Models.Model_position[static_cast<std::size_t>(m)]->Mod_ite->at(static_cast<std::size_t>(iteration));
        const int n_sets = static_cast<int>(position.DataSet->size());
        if (per_position) {
            // Must be -1 for both position kinds, as decode_compact_item rejects a position item
            // that names a data set.
            item.dataset_idx = -1;
            item.datasets = n_sets;
            batch.items.push_back({channel::compact_frame(encode_compact_item(item)), true, m, -1, n_sets});
            continue;
        }
        item.datasets = 0;
        for (int d = 0; d < n_sets; ++d) {
            item.dataset_idx = d;
            batch.items.push_back({channel::compact_frame(encode_compact_item(item)), true, m, d, 0});
        }
    }
    const std::size_t n = batch.items.size();

    // Taken before the batch starts, since blocks are placed while answers are still coming in.
    const JacobianShape shape(Models);
    engine::JacobianAssembler jacobian(shape.rows, shape.cols);
    int failed_count = 0;
    // Captures locals of this function by reference, so it may run only while compact_forward is
    // active. It decodes one answer, then places its blocks and responses.
    batch.take = [&](const std::vector<std::uint8_t>& body) {
        CompactResult r = decode_compact_result(body.data(), body.size());
        if (!r.success) {
            ++failed_count;
            log_failed_item(r.model_idx < 0 ? "None" : num_text(r.model_idx),
                            r.dataset_idx < 0 ? "None" : num_text(r.dataset_idx), r.error);
            // Returns instead of throwing, so the remaining answers are still taken; the exception
            // follows after the batch, with the total.
            return;
        }
        const int m = r.model_idx;
        // A position's answer starts at data set 0 and runs through its list; a data set's answer
        // holds one entry, which belongs at its own index.
        const int first = per_position ? 0 : r.dataset_idx;
        // The decoder lets -1 pass for failed answers, so a successful one is tested here before
        // its indices are used.
        if (m < 0 || first < 0 || r.gated.empty() || (!per_position && r.gated.size() != 1))
            throw ValueError(cat("A compact answer for model ", m, " names no data set of its item"));
        for (std::size_t k = 0; k < r.gated.size(); ++k) {
            TEMData& dataset = dataset_at(Models, m, first + static_cast<int>(k));
            check_forward_slot(dataset, iteration);
            if (calculate_derivatives) {
                // Tested only when derivatives were asked for; otherwise the blocks in the answer
                // are ignored.
                if (r.blocks.size() != r.gated.size() || !r.blocks[k])
                    throw ValueError(cat("The result for model ", m, ", dataset ", first + static_cast<int>(k),
                                         " holds no derivatives"));
                // Must precede the move of r.gated[k] below, because the conversion and the check
                // read that response. It also means that a block that does not fit throws before
                // this data set's slot is written.
                place_block(Models, iteration, settings, shape, jacobian, m, first + static_cast<int>(k),
                            std::move(*r.blocks[k]), r.gated[k]);
            }
            dataset.dBdt_Fwr->slots[static_cast<std::size_t>(iteration)] = std::move(r.gated[k]);
            // Copied, not moved: in a position's answer the same raw response and times go to
            // several data sets.
            dataset.dBdt_FwrRaw = r.raw;
            dataset.Time_CenRaw = r.times;
        }
    };
    pool.run_compact_batch(batch);
    // As on the CBOR road, the responses of the successful items are already in their slots when
    // this is thrown.
    if (failed_count > 0)
        throw RuntimeError(cat(failed_count, " out of ", static_cast<long long>(n), " calculations failed"));
    if (!calculate_derivatives || n == 0) return std::nullopt;
    return jacobian.assemble();
}

}  // namespace

// ---------------------------------------------------------------- the process's pool

namespace {

// A function's static, made on first use. It holds null until a pool is asked for.
std::unique_ptr<PersistentWorkerPool>& _persistent_pool() {
    static std::unique_ptr<PersistentWorkerPool> pool;
    return pool;
}

// Writes to standard error instead of throwing, since an exception that leaves an exit handler
// ends the process through std::terminate.
void report_hook_failure(const char* hook, const char* what) {
    std::cerr << "Error in exit hook " << hook << ": " << what << std::endl;
}

// Runs at normal end of the engine process after a pool started: shuts down
// whatever pool is held then.
void pool_exit_hook() {
    try {
        // Looks up the pool when it runs instead of remembering one, so it acts on the pool held
        // at exit even if the one it was registered for has been replaced.
        if (auto& pool = _persistent_pool()) pool->shutdown();
    } catch (const std::exception& e) {
        report_hook_failure("of the worker pool", e.what());
    } catch (...) {
        report_hook_failure("of the worker pool", "unknown error");
    }
}

void cleanup_hook() {
    try {
        // Runs after the pool hooks, and then has work to do only if a pool is still active.
        cleanup_persistent_workers_on_exit();
    } catch (const std::exception& e) {
        report_hook_failure("cleanup_persistent_workers_on_exit", e.what());
    } catch (...) {
        report_hook_failure("cleanup_persistent_workers_on_exit", "unknown error");
    }
}

// "12.0", "7.5", "3.14": seconds to two decimals, at least one after the point.
std::string seconds_text(double seconds) {
    // Rounding to whole hundredths first keeps the digits exact: 0.046 becomes 5 and prints as
    // "0.05", where the extra "0" fills the tens place. Expects a value that is not negative, as
    // an elapsed time is.
    const long long hundredths = std::llround(seconds * 100.0);
    std::string text = cat(hundredths / 100, ".", hundredths % 100 < 10 ? "0" : "", hundredths % 100);
    // Drops a second decimal of 0 but keeps the first: 7.5 goes from "7.50" to "7.5", and 12 from
    // "12.00" to "12.0".
    if (text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
    return text;
}

}  // namespace

// Null before the first request for a pool. The pool stays owned by the static, so the caller must
// not delete it, and the pointer ends when the pool is replaced.
PersistentWorkerPool* persistent_pool() { return _persistent_pool().get(); }

PersistentWorkerPool& get_persistent_worker_pool(std::optional<double> num_workers) {
    // Comes before the atexit call below, so the static is complete by then and its destructor
    // runs after the exit hooks, which still use it.
    auto& pool = _persistent_pool();
    // The clean-up hook is registered once, in the engine process only (workers
    // never ask for a pool), and before any pool hook, so it runs after them.
    static const bool cleanup_registered = [] {
        std::atexit(cleanup_hook);
        return true;
    }();
    (void)cleanup_registered;
    // Both tests are needed: a pool can be marked active although one of its workers has ended.
    // num_workers is not compared, so it has an effect only when a new pool is made.
    if (pool && pool->active && !pool->_ended_worker()) return *pool;
    // The old pool is shut down before its replacement is made, so the two do not run side by
    // side.
    if (pool) pool->shutdown();
    pool = std::make_unique<PersistentWorkerPool>(num_workers);
    const auto t0 = std::chrono::steady_clock::now();
    pool->start();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "Total Time for \"_persistent_pool.start\": " << seconds_text(elapsed) << " s" << std::endl;
    // Registered after start has returned, so a start that throws adds no hook. Each new pool
    // registers it again.
    std::atexit(pool_exit_hook);
    return *pool;
}

void cleanup_persistent_workers_on_exit() {
    auto& pool = _persistent_pool();
    // An inactive pool is passed over without a message, so nothing is printed when a pool hook
    // has already shut it down.
    if (pool && pool->active) {
        std::cout << "Cleaning up persistent workers..." << std::endl;
        pool->shutdown();
    }
}

// ---------------------------------------------------------------- the engine

std::optional<SparseMatrixCRS> Calc_Forward_G_AllModels_Persistent(ModelCollection& Models, int iteration,
                                                                   const InversionSettings& settings,
                                                                   bool calculate_derivatives,
                                                                   std::optional<int> num_workers) {
    try {
        // Logged at iteration 0 only, so a run of many iterations does not repeat it.
        if (iteration == 0) forward_log().info("Multiple threads with persistent workers for forward and calculations");
        PersistentWorkerPool& pool =
            get_persistent_worker_pool(num_workers ? std::optional<double>(*num_workers) : std::nullopt);
        // Both roads use the same pool and the same return contract; they differ in what travels
        // to the workers and in when the answers are placed.
        if (compact_channel()) return compact_forward(pool, Models, iteration, settings, calculate_derivatives);
        const std::vector<json> results =
            pool.calculate_forward_batch(Models, iteration, settings, calculate_derivatives);
        return place_forward_results(Models, iteration, settings, calculate_derivatives, results);
    } catch (const std::exception& e) {
        // The package's own exceptions carry a kind, which gives text such as "ValueError: ...";
        // others are reported as "Exception: ...".
        const auto* ce = dynamic_cast<const CorvaneError*>(&e);
        forward_log().log_with_error(
            logging::ERROR,
            cat("Error in threading (persistent workers) for forward/derivatives calculation: ", e.what()),
            cat(ce ? ce->kind() : "Exception", ": ", e.what()));
        // A bare throw passes on the original object, so callers can still catch its real type;
        // throwing `e` would cut it down to std::exception.
        throw;
    }
}

}  // namespace Corvane

// The inversion service behind the server's methods: Reset, AddModelPosition,
// ModelInversion (with its data filters), Status and Stop, and the binding of
// their JSON-RPC parameters.
#include "Corvane/server/IPCInversion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Corvane/inversion/Inversion.h"
#include "Corvane/processing/Processing.h"

namespace Corvane {

CORVANE_DEFINE_RECORD_SCHEMA(IPCError, CORVANE_IPCERROR_FIELDS)

namespace {

// JSON truth, as the parameters "taken by their truth" are read.
bool truth(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

const std::string& text_argument(const json& v, const char* name) {
    if (!v.is_string())
        throw jsonrpc::InvalidParams(cat("Parameter '", name, "' must be a text, got ", json_type_name(v)));
    return v.get_ref<const std::string&>();
}

double number_argument(const json& v, const char* name) {
    if (!v.is_number())
        throw jsonrpc::InvalidParams(cat("Parameter '", name, "' must be a number, got ", json_type_name(v)));
    return v.get<double>();
}

std::int64_t integer_argument(const json& v, const char* name) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_float()) {
        const double x = v.get<double>();
        if (std::isfinite(x) && x == std::trunc(x) && std::abs(x) < 9.0e15) return static_cast<std::int64_t>(x);
    }
    throw jsonrpc::InvalidParams(cat("Parameter '", name, "' must be an integer, got ", v.dump()));
}

int int_argument(const json& v, const char* name) {
    const std::int64_t x = integer_argument(v, name);
    if (x < INT32_MIN || x > INT32_MAX)
        throw jsonrpc::InvalidParams(cat("Parameter '", name, "' is out of range: ", x));
    return static_cast<int>(x);
}

// Sets `inverting` for the time of one inversion, and clears it again also
// when the inversion fails, so Status never reports a run that has ended.
class InvertingFlag {
public:
    explicit InvertingFlag(bool& flag) : flag_(flag) { flag_ = true; }
    ~InvertingFlag() { flag_ = false; }
    InvertingFlag(const InvertingFlag&) = delete;
    InvertingFlag& operator=(const InvertingFlag&) = delete;

private:
    bool& flag_;
};

void and_with(std::vector<bool>& keep, const BoolArray& filter) {
    if (filter.size() != keep.size())
        throw ValueError(cat("A data filter returned ", filter.size(), " flags for ", keep.size(), " gates"));
    for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = keep[i] && filter[i];
}

std::size_t kept(const std::vector<bool>& keep) {
    return static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true));
}

// The data filters of a ModelInversion request; -1 switches a level filter off.
struct DataFilters {
    bool sign_filter;
    double std_max, min_dBdt, smoothness_threshold;
    std::int64_t smoothness_n_skip, smoothness_n_back_step;
};

// Masks every data set of the position with the filters in turn; returns the
// number of gates kept.
std::size_t filter_data_sets(ModelPosition_1D& position, logging::Logger& log, const DataFilters& f) {
    std::size_t total = 0;
    for (const auto& data : *position.DataSet) {
        std::vector<bool> keep(data->dBdt_Inp.size(), true);
        CORVANE_LOG(log, logging::DEBUG, "Number of data points before any filters: ", kept(keep));
        if (f.sign_filter) {
            and_with(keep, Processing::Sign_filter(data->dBdt_Inp));
            CORVANE_LOG(log, logging::DEBUG, "Number of data points after sign filter: ", kept(keep));
        }
        if (f.std_max != -1) {
            and_with(keep, Processing::Std_filter(data->Std_Inp, f.std_max));
            CORVANE_LOG(log, logging::DEBUG, "Number of data points after std_max filter: ", kept(keep));
        }
        if (f.min_dBdt != -1) {
            and_with(keep, Processing::dBdt_level_filter(data->dBdt_Inp, f.min_dBdt));
            CORVANE_LOG(log, logging::DEBUG, "Number of data points after min dBdt filter: ", kept(keep));
        }
        if (f.smoothness_threshold != -1) {
            const Array no_times;
            and_with(keep, Processing::Smoothness_Filter(data->dBdt_Inp, data->Time_Cen ? *data->Time_Cen : no_times,
                                                         f.smoothness_threshold, f.smoothness_n_skip,
                                                         f.smoothness_n_back_step));
            CORVANE_LOG(log, logging::DEBUG, "Number of data points after smoothness filter: ", kept(keep));
        }
        total += kept(keep);
        data->mask(keep);
    }
    return total;
}

// A one-position collection around the server's settings record (the record
// itself, not a copy), made by the reading procedure so that ParTypes_InUse
// and every record check follow the same rules as for a file.
std::shared_ptr<ModelCollection> single_position_collection(PositionPtr position, int layers, bool smooth,
                                                            InversionSettings& settings) {
    json values = json::object();
    values["Model_position"] = json::array();
    values["N_Layer"] = layers;
    values["Smooth_model"] = smooth;
    values["Corvane_Settings"] = settings.to_map();
    auto collection = ModelCollection::from_json_value(std::move(values));
    collection->Model_position = {std::move(position)};
    collection->Corvane_Settings = SettingsPtr(&settings, [](InversionSettings*) {});
    try {
        collection->validate_after(nullptr);
    } catch (const ValueError& e) {
        throw ValidationError("ModelCollection",
                              {ValidationEntry{{}, "value_error", std::string("Value error, ") + e.what(), json()}});
    }
    return collection;
}

// Longest piece of a request parameter that a log line quotes.
constexpr std::size_t QUOTED_PARAMETER_BYTES = 120;
// Field errors of one request logged as lines of their own; the rest are
// counted in one more line (the reply still lists every one).
constexpr std::size_t LOGGED_FIELD_ERRORS = 100;

// One line per field error of a parameter's text, for the first
// LOGGED_FIELD_ERRORS of them, the text quoted only up to
// QUOTED_PARAMETER_BYTES: so what one request writes to the log is bounded,
// however many field errors its text holds.
void log_field_errors(logging::Logger& log, const ValidationError& e, const char* parameter, const std::string& text) {
    const std::string quoted = text_excerpt(text, QUOTED_PARAMETER_BYTES);
    const std::vector<ValidationEntry>& entries = e.entries();
    const std::size_t lines = std::min(entries.size(), LOGGED_FIELD_ERRORS);
    for (std::size_t i = 0; i < lines; ++i) {
        const std::string where = entries[i].location();
        log.error(cat("Validation error ", entries[i].kind, " in ", parameter, ": ", quoted, "\n",
                      where.empty() ? "" : " at " + where + " ", " with message: ", entries[i].message));
    }
    if (entries.size() > lines)
        log.error(cat("Validation errors in ", parameter, ": ", entries.size() - lines, " more not logged (",
                      entries.size(), " in all, each in the reply)"));
}

// The record that a parameter's text reads as; its field errors are logged.
template <class R>
std::shared_ptr<R> read_parameter(logging::Logger& log, const char* parameter, const std::string& text) {
    try {
        return R::from_json_text(text);
    } catch (const ValidationError& e) {
        log_field_errors(log, e, parameter, text);
        throw;
    }
}

// Runs `request` on the server's settings; when it fails, the settings are put
// back as they were before it, so that a refused request leaves no trace in
// later ones. What a request that ran has forced stays.
template <class Request>
auto restoring_settings_on_error(InversionSettings& settings, Request&& request) {
    InversionSettings before = settings;
    try {
        return request();
    } catch (...) {
        settings = std::move(before);
        throw;
    }
}

}  // namespace

void IPCInversion::register_methods() {
    using jsonrpc::Parameter;
    auto p = [](const char* name) { return Parameter{name, std::nullopt}; };
    dispatcher_.add_method("Reset", {{p("Model")}, [this](const std::vector<json>& a) {
                                         ResetInversion(text_argument(a[0], "Model"));
                                         return json(nullptr);
                                     }});
    dispatcher_.add_method("AddModelPosition",
                           {{p("Model_position")}, [this](const std::vector<json>& a) {
                                return json(AddModelPosition(text_argument(a[0], "Model_position")));
                            }});
    dispatcher_.add_method("ModelInversion",
                           {{p("model_position"), p("layers"), p("model_type"), p("std_max"), p("min_dBdt"),
                             p("smoothness_threshold"), p("smoothness_n_skip"), p("smoothness_n_back_step"),
                             p("min_number_of_datapoints"), Parameter{"sign_filter", json(false)}},
                            [this](const std::vector<json>& a) {
                                return json(ModelInversion(
                                    text_argument(a[0], "model_position"), int_argument(a[1], "layers"), truth(a[2]),
                                    number_argument(a[3], "std_max"), number_argument(a[4], "min_dBdt"),
                                    number_argument(a[5], "smoothness_threshold"),
                                    integer_argument(a[6], "smoothness_n_skip"),
                                    integer_argument(a[7], "smoothness_n_back_step"),
                                    integer_argument(a[8], "min_number_of_datapoints"), truth(a[9])));
                            }});
    dispatcher_.add_method("Stop", {{}, [this](const std::vector<json>&) {
                                        Stop();
                                        return json(nullptr);
                                    }});
    dispatcher_.add_method("Status", {{}, [this](const std::vector<json>&) { return json(Status()); }});
}

void IPCInversion::Stop() {
    log.info("Stopping");
    Running = false;
}
// ---------------------------------------------------------------- inversion requests

void IPCInversion::ResetInversion(const std::string& Model) {
    log.info("Reseting Inversion");
    Models = read_parameter<ModelCollection>(log, "Model", Model);
}

std::string IPCInversion::ModelInversion(const std::string& model_position, int layers, bool model_type, double std_max,
                                         double min_dBdt, double smoothness_threshold, std::int64_t smoothness_n_skip,
                                         std::int64_t smoothness_n_back_step, std::int64_t min_number_of_datapoints,
                                         bool sign_filter) {
    return restoring_settings_on_error(Settings, [&] {
        return invert_position(model_position, layers, model_type, std_max, min_dBdt, smoothness_threshold,
                               smoothness_n_skip, smoothness_n_back_step, min_number_of_datapoints, sign_filter);
    });
}

std::string IPCInversion::invert_position(const std::string& model_position, int layers, bool model_type,
                                          double std_max, double min_dBdt, double smoothness_threshold,
                                          std::int64_t smoothness_n_skip, std::int64_t smoothness_n_back_step,
                                          std::int64_t min_number_of_datapoints, bool sign_filter) {
    try {
        std::shared_ptr<ModelCollection> collection;
        try {
            auto position = ModelPosition_1D::from_json_text(model_position);
            collection = single_position_collection(std::move(position), layers, model_type, Settings);
        } catch (const ValidationError& e) {
            log_field_errors(log, e, "model_position", model_position);
            throw;
        }

        const std::size_t total = filter_data_sets(*collection->Model_position.front(), log,
                                                   {sign_filter, std_max, min_dBdt, smoothness_threshold,
                                                    smoothness_n_skip, smoothness_n_back_step});
        if (static_cast<long long>(total) < min_number_of_datapoints)
            throw ValueError(cat("Not enough data point, has ", static_cast<long long>(total), ", expect atleast ",
                                 static_cast<long long>(min_number_of_datapoints)));

        collection->validate_layers();
        collection->reserve_forward_slots(Settings);
        ModelCollection* inverted = nullptr;
        {
            InvertingFlag flag(inverting);
            inverted = &run_inversion(Settings, *collection, log);
        }
        std::string text = inverted->Model_position.back()->to_json(MODE_MINIMAL);
        CORVANE_LOG(log, logging::DEBUG, "Returning model Result: ", text);
        return text;
    } catch (const ConfigurationError&) {
        throw;  // the inversion has logged it as CRITICAL; the dispatcher answers it
    } catch (const std::exception& e) {
        log.log_with_error(logging::ERROR, "Exception occoured", logged_error_description(e));
        throw;
    }
}

std::string IPCInversion::AddModelPosition(const std::string& Model_position) {
    log.info("Adding model position Inversion");
    if (!Models) throw AttributeError("No model collection stored: a Reset request must come first");
    auto position = read_parameter<ModelPosition_1D>(log, "Model_position", Model_position);
    Models->Model_position.push_back(std::move(position));
    try {
        return restoring_settings_on_error(Settings, [&] {
            Models->validate_layers();
            Models->reserve_forward_slots(Settings);
            auto copy = Models->deep_copy();
            ModelCollection* inverted = nullptr;
            {
                InvertingFlag flag(inverting);
                inverted = &run_inversion(Settings, *copy, log);
            }
            return inverted->to_json(MODE_MINIMAL);
        });
    } catch (...) {
        // A position whose request failed is not kept: it could fail every later request.
        Models->Model_position.pop_back();
        throw;
    }
}

}  // namespace Corvane

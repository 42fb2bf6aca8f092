// The forward road with engine-side waveform convolution (Waveform_Convolve 2):
// one ZELQOPROG step response per position, taken for the reference data set
// (the first with the longest PeriodTime, whose library time grid reaches
// furthest), then per data set the bipolar four-period repetition with its own
// PeriodTime, the convolution with its own waveform and the gating with its own
// gates. The receiver's low-pass filters act inside the library, on the step
// response itself, so a data set whose filters differ from the reference's
// (a low moment recorded through another filter chain than the high moment)
// takes its step response from a call of its own: the first data set with the
// longest PeriodTime among those with its filters. Derivatives come either
// from the library (rows arranged as the per-data-set kernel arranges them,
// transformed by DerivTransform in the engine) or from one-sided differences
// of perturbed step responses, formed directly in inversion units.
//
// Both per-position kernels run one core, which a serial engine drives with
// the process-wide bindings (null routines) and a worker with its own; the
// core reports each data set's response and block as it finishes them, so a
// serial engine writes its slots and Jacobian blocks as the loop reaches them.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "Corvane/support/Errors.h"
#include "Corvane/forward/ForwardLibrary.h"
#include "Corvane/support/Logging.h"
#include "Corvane/records/NumberText.h"
#include "Corvane/forward/Waveform_convolution.h"

namespace Corvane {

namespace {

using T = ParameterType;

logging::Logger& forward_log() { return logging::get_logger("ForwardLibrary"); }

// Null routines select the process-wide bindings (and the serial marshalling).
struct Routines {
    ZELQOPROG_Function forward = nullptr;
    GATEINT_Fn gate = nullptr;
};

// What an engine does with each data set's results as the core finishes them.
struct PositionSink {
    std::function<void(int dataset, const Array& dBdt_Fwr)> response;
    std::function<void(int dataset, Eigen::MatrixXd& block)> block;
};

int count_of(ParameterType type, int layers) { return PARAMETER_INFO(type).GetN_Par_ParType(layers); }

int parameter_count(const std::vector<ParameterType>& types, int layers) {
    int n = 0;
    for (ParameterType t : types) n += count_of(t, layers);
    return n;
}

// "Position p, data set d, gate g: reason"; a negative index is left out.
std::string located(int position, int dataset, const std::string& reason, long long gate = -1) {
    std::string where;
    auto add = [&where](const char* what, long long i) {
        if (i >= 0) where += where.empty() ? cat(what, " ", i) : cat(", ", what, " ", i);
    };
    add("Position", position);
    add(where.empty() ? "Data set" : "data set", dataset);
    add(where.empty() ? "Gate" : "gate", gate);
    return where.empty() ? reason : cat(where, ": ", reason);
}

// "Res 2": the type and value index owning column `column` of a position's block.
std::string column_name(const std::vector<ParameterType>& types, int layers, int column) {
    int start = 0;
    for (ParameterType t : types) {
        const int n = count_of(t, layers);
        if (column < start + n) return cat(to_string(t), " ", column - start);
        start += n;
    }
    return cat("column ", column);
}

const TEMData& dataset_at(const std::vector<DataSetPtr>& datasets, int d) {
    if (!datasets[static_cast<std::size_t>(d)]) throw TypeError("TEMData is None");
    return *datasets[static_cast<std::size_t>(d)];
}

double period_of(const TEMData& dataset) {
    if (!dataset.Waveform) throw TypeError("TEMData.Waveform is None");
    return dataset.Waveform->PeriodTime;
}

// The first data set with the largest PeriodTime. `current` ends on the last
// data set, the one the scan ended on.
int reference_dataset(const std::vector<DataSetPtr>& datasets, int position, int& current) {
    if (datasets.empty()) {
        throw ValueError(located(position, -1, "no data sets, so no reference data set (longest PeriodTime) exists"));
    }
    int Dpos = 0;
    double longest = -std::numeric_limits<double>::infinity();
    for (int d = 0; d < static_cast<int>(datasets.size()); ++d) {
        current = d;
        const double period = period_of(dataset_at(datasets, d));
        if (period > longest) {
            longest = period;
            Dpos = d;
        }
    }
    return Dpos;
}

bool same_filters(const TEMData& a, const TEMData& b) {
    if (!a.LP_Filter || !b.LP_Filter) return a.LP_Filter == b.LP_Filter;
    return a.LP_Filter->N_Filt == b.LP_Filter->N_Filt && a.LP_Filter->CutOff == b.LP_Filter->CutOff;
}

// For every data set, the data set whose library call gives its step
// response: the first with the longest PeriodTime among the data sets with
// the same low-pass filters. The position's reference data set is its own
// source, so a position whose data sets share one filter chain makes one
// call. Periods were read by reference_dataset.
std::vector<int> step_sources(const std::vector<DataSetPtr>& datasets) {
    const int n = static_cast<int>(datasets.size());
    std::vector<int> source(static_cast<std::size_t>(n));
    for (int d = 0; d < n; ++d) {
        const TEMData& own = dataset_at(datasets, d);
        int best = -1;
        for (int e = 0; e < n; ++e) {
            const TEMData& other = dataset_at(datasets, e);
            if (!same_filters(own, other)) continue;
            if (best < 0 || period_of(other) > period_of(dataset_at(datasets, best))) best = e;
        }
        source[static_cast<std::size_t>(d)] = best;
    }
    return source;
}

ForwardCallResult forward_call(const ModelIteration_1D& model, const TEMData& dataset,
                               const std::vector<ParameterType>& types, const InversionSettings& settings,
                               bool derivatives, const Routines& r, const DataSetLocation& where) {
    return r.forward ? Call_Forward_dll_ThreadSafe(model, dataset, types, settings, derivatives, r.forward, &where)
                     : Call_Forward_dll_Serial(model, dataset, types, settings, derivatives, &where);
}

// The node times and slope changes of the data set's waveform.
struct WaveformNodes {
    Eigen::VectorXd times, d2;
};

WaveformNodes waveform_nodes(const std::optional<WaveformWeights>& table, const TEMData& dataset) {
    if (!table) throw IndexError("waveforms_time_deriv2 is None: the distinct waveforms were never numbered");
    if (!dataset.WaveFormId) throw IndexError("WaveFormId is None: the distinct waveforms were never numbered");
    const int id = *dataset.WaveFormId;
    if (id < 0 || static_cast<std::size_t>(id) >= table->size()) {
        throw IndexError(cat("WaveFormId ", id, " does not index waveforms_time_deriv2 (",
                             static_cast<long long>(table->size()), " waveforms)"));
    }
    const std::vector<Array>& entry = (*table)[static_cast<std::size_t>(id)];
    if (entry.size() != 2) {
        throw ValueError(cat("waveforms_time_deriv2 entry ", id, " is not the pair [node times, slope changes]"));
    }
    return {to_VectorXd(entry[0]), to_VectorXd(entry[1])};
}

// Step response (one row, or a stack of rows) on the raw times -> the response
// to the data set's repeated waveform: the four-period repetition with the
// data set's own PeriodTime (Waveform_Rep), then the convolution. The
// convolved times count from the waveform's last node when it lies after 0
// (waveform_end_shift), so that the step response's dense early times follow
// the ramp's end. Returns (convolved times, convolved rows).
std::pair<Eigen::VectorXd, Eigen::MatrixXd> to_waveform(const Eigen::VectorXd& times, const Eigen::MatrixXd& rows,
                                                        const TEMData& dataset, const WaveformNodes& wave,
                                                        const InversionSettings& settings) {
    const Eigen::VectorXd nodes = wave.times.array() - waveform_end_shift(dataset);
    if (settings.Waveform_Rep) {
        auto [repeated, repeated_times] = Waveform_x4_SciPy_interp(times, rows, period_of(dataset));
        return convolve_waveform_Scipy_interp(repeated_times, repeated, nodes, wave.d2);
    }
    return convolve_waveform_Scipy_interp(times, rows, nodes, wave.d2);
}

// One convolved series averaged over the data set's gates, moved onto the
// convolution's axis. A series holding a value that is not finite gates to
// NaN without a library call (its integration could not converge); the
// engine refuses such a gate.
Array gate(const Eigen::VectorXd& times, const double* values, const TEMData& dataset, const std::string& IntType,
           const Routines& r) {
    const std::span<const double> t(times.data(), static_cast<std::size_t>(times.size()));
    const std::span<const double> v(values, t.size());
    if (!std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); }))
        return Array(static_cast<std::size_t>(dataset.N_Gates()), std::numeric_limits<double>::quiet_NaN());
    const double shift = waveform_end_shift(dataset);
    Array open = dataset.Time_Open, close = dataset.Time_Close;
    for (double& x : open) x -= shift;
    for (double& x : close) x -= shift;
    return r.gate ? GateIntegration_ThreadSafe(t, v, open, close, IntType, dataset.GateShapePar1, r.gate)
                  : Gate_Integration(t, v, open, close, IntType, dataset.GateShapePar1);
}

// Every row of a stack gated: column i of the result is row i gated.
Eigen::MatrixXd gate_rows(const Eigen::VectorXd& times, const Eigen::MatrixXd& rows, const TEMData& dataset,
                          const std::string& IntType, const Routines& r) {
    const int n_gates = dataset.N_Gates();
    Eigen::MatrixXd gated = Eigen::MatrixXd::Zero(n_gates, rows.rows());
    const Eigen::MatrixXd by_row = rows.transpose();  // a row's samples contiguous
    for (Eigen::Index i = 0; i < rows.rows(); ++i) {
        const Array column = gate(times, by_row.col(i).data(), dataset, IntType, r);
        gated.col(i) = Eigen::Map<const Eigen::VectorXd>(column.data(), n_gates);
    }
    return gated;
}

void check_gates(const TEMData& dataset, int position, int d) {
    const auto n = static_cast<std::size_t>(dataset.N_Gates());
    if (dataset.Time_Open.size() != n || dataset.Time_Close.size() != n) {
        throw ValueError(located(position, d, cat("Time_Open and Time_Close need one value per gate (",
                                                  static_cast<long long>(n), ")")));
    }
}

void check_parameter_count(const ModelIteration_1D& model, const std::vector<ParameterType>& types,
                           int n_model_parameter, int position) {
    if (!model.Res) throw TypeError("ModelIteration_1D.Res is None");
    const int layers = static_cast<int>(model.Res->size());
    const int expected = parameter_count(types, layers);
    if (n_model_parameter != expected) {
        throw ValueError(located(position, -1, cat("n_model_parameter ", n_model_parameter, " does not match the ",
                                                   expected, " parameters of a model of ", layers, " layers")));
    }
}

// The reference data set's step response, cut to NTOUT samples.
struct StepResponse {
    Array times, resp;
    Eigen::VectorXd times_vec() const { return to_VectorXd(times); }
};

StepResponse cut(const ForwardCallResult& call) {
    const auto nt = static_cast<std::ptrdiff_t>(call.NTOUT);
    return {Array(call.TIMESOUT.begin(), call.TIMESOUT.begin() + nt),
            Array(call.RESPOUT.begin(), call.RESPOUT.begin() + nt)};
}

// The per-data-set forward response of the engine-side road, checked finite.
Array dataset_response(const StepResponse& step, const TEMData& dataset, const WaveformNodes& wave,
                       const std::string& IntType, const InversionSettings& settings, const Routines& r,
                       const std::vector<ParameterType>& types, int layers, int position, int d) {
    const Eigen::MatrixXd row = to_VectorXd(step.resp).transpose();
    const auto [times_conv, resp_conv] = to_waveform(step.times_vec(), row, dataset, wave, settings);
    const Eigen::VectorXd by_time = resp_conv.row(0).transpose();
    Array gated = gate(times_conv, by_time.data(), dataset, IntType, r);
    Check_Forward_Finite(gated, nullptr, types, layers, DataSetLocation{position, d});
    return gated;
}

// ---------------------------------------------------------------- library derivatives

PositionForward wavconv_core(const ModelIteration_1D& model, const std::vector<DataSetPtr>& datasets,
                             const std::vector<ParameterType>& types, const std::optional<WaveformWeights>& waveforms,
                             const InversionSettings& settings, bool Calc_Deriv, int n_model_parameter,
                             const Routines& r, int position, int& current, const PositionSink& sink) {
    check_parameter_count(model, types, n_model_parameter, position);
    const int layers = model.get_number_of_layers();
    const int Dpos = reference_dataset(datasets, position, current);
    const std::vector<int> source = step_sources(datasets);

    // The step response of a source data set and its library rows in
    // model-vector order; the RxTxDist row is a one-sided difference of two
    // step responses of that data set.
    struct SourceStep {
        StepResponse step;
        Eigen::MatrixXd deriv;
    };
    std::vector<std::optional<SourceStep>> steps(datasets.size());
    auto step_of = [&](int s) -> const SourceStep& {
        std::optional<SourceStep>& cached = steps[static_cast<std::size_t>(s)];
        if (cached) return *cached;
        const TEMData& active = dataset_at(datasets, s);
        const DataSetLocation where{position, s};
        const ForwardCallResult call = forward_call(model, active, types, settings, Calc_Deriv, r, where);
        SourceStep result{cut(call), {}};
        if (Calc_Deriv) {
            result.deriv = library_rows_in_model_order(call, n_model_parameter, call.NTOUT, types, layers, [&] {
                if (!model.RxTxDist || model.RxTxDist->empty()) throw TypeError("ModelIteration_1D.RxTxDist is None");
                auto Model_Pertu = model.deep_copy();
                const double base = (*model.RxTxDist)[0];
                (*Model_Pertu->RxTxDist)[0] = base * (1.0 + PARAMETER_INFO(T::RxTxDist).perturbation_deriv);
                const double Par_diff = (*Model_Pertu->RxTxDist)[0] - base;
                if (!(std::isfinite(Par_diff) && Par_diff != 0.0)) {
                    throw ValueError(located(position, s,
                                             cat("parameter RxTxDist 0: a distance of ", base, " m gives a step of ",
                                                 Par_diff, " m, so its one-sided derivative cannot be formed")));
                }
                return SS_Deriv_One_Par(result.step.resp, *Model_Pertu, Par_diff, active, types, settings, r.forward,
                                        &where);
            });
        }
        cached = std::move(result);
        return *cached;
    };

    PositionForward out;
    {
        const StepResponse& reference = step_of(Dpos).step;
        out.dBdt_FwrRaw = reference.resp;
        out.Time_CenRaw = reference.times;
    }
    for (int d = 0; d < static_cast<int>(datasets.size()); ++d) {
        current = d;
        const TEMData& dataset = dataset_at(datasets, d);
        check_gates(dataset, position, d);
        const WaveformNodes wave = waveform_nodes(waveforms, dataset);
        const std::string IntType = GetGateshape(dataset.GateShape);
        const SourceStep& from = step_of(source[static_cast<std::size_t>(d)]);
        Array gated = dataset_response(from.step, dataset, wave, IntType, settings, r, types, layers, position, d);
        if (sink.response) sink.response(d, gated);
        out.dBdt_Fwr_List.push_back(std::move(gated));

        if (!Calc_Deriv) {
            out.Deriv_gated_List.emplace_back(std::nullopt);
            continue;
        }
        const auto [times_conv, deriv_conv] = to_waveform(from.step.times_vec(), from.deriv, dataset, wave, settings);
        Eigen::MatrixXd block = gate_rows(times_conv, deriv_conv, dataset, IntType, r);
        if (sink.block) sink.block(d, block);
        out.Deriv_gated_List.emplace_back(std::move(block));
    }
    return out;
}

// ---------------------------------------------------------------- numerical derivatives

PositionForward numerical_core(const ModelIteration_1D& model, const std::vector<DataSetPtr>& datasets,
                               const std::vector<ParameterType>& types,
                               const std::optional<WaveformWeights>& waveforms, const InversionSettings& settings,
                               bool Calc_Deriv, int n_model_parameter, const Routines& r, int position, int& current,
                               const PositionSink& sink) {
    check_parameter_count(model, types, n_model_parameter, position);
    const int layers = model.get_number_of_layers();
    const int Dpos = reference_dataset(datasets, position, current);
    const std::vector<int> source = step_sources(datasets);

    // Unperturbed step response of each source data set, called when first needed.
    std::vector<std::optional<StepResponse>> steps(datasets.size());
    auto step_of = [&](int s) -> const StepResponse& {
        std::optional<StepResponse>& cached = steps[static_cast<std::size_t>(s)];
        if (!cached) cached = cut(forward_call(model, dataset_at(datasets, s), types, settings, false, r,
                                               DataSetLocation{position, s}));
        return *cached;
    };

    PositionForward out;
    {
        const StepResponse& reference = step_of(Dpos);
        out.dBdt_FwrRaw = reference.resp;
        out.Time_CenRaw = reference.times;
    }
    const auto n_datasets = static_cast<int>(datasets.size());
    std::vector<WaveformNodes> waves;
    std::vector<std::string> windows;
    for (int d = 0; d < n_datasets; ++d) {
        current = d;
        const TEMData& dataset = dataset_at(datasets, d);
        check_gates(dataset, position, d);
        waves.push_back(waveform_nodes(waveforms, dataset));
        windows.push_back(GetGateshape(dataset.GateShape));
        Array gated = dataset_response(step_of(source[static_cast<std::size_t>(d)]), dataset, waves.back(),
                                       windows.back(), settings, r, types, layers, position, d);
        if (sink.response) sink.response(d, gated);
        out.dBdt_Fwr_List.push_back(std::move(gated));
    }
    if (!Calc_Deriv) return out;

    // The perturbed models, one per parameter value in model-vector order.
    std::vector<std::shared_ptr<ModelIteration_1D>> moved_models;
    Eigen::VectorXd par_diff(n_model_parameter);
    int j = 0;
    for (ParameterType t : types) {
        const ParameterInfo& info = PARAMETER_INFO(t);
        const double p = info.perturbation_deriv;
        const std::optional<Array>& values = model.get_par_by_type(t);
        const int n = count_of(t, layers);
        if (!values || static_cast<int>(values->size()) < n) {
            throw TypeError(cat("ModelIteration_1D.", to_string(t), " holds fewer than ", n, " values"));
        }
        for (int i = 0; i < n; ++i, ++j) {
            auto Model_Pertu = model.deep_copy();
            const double v = (*values)[static_cast<std::size_t>(i)];
            double& moved = (*Model_Pertu->get_par_by_type(t))[static_cast<std::size_t>(i)];
            moved = info.Log_space ? v * (1.0 + p) : v + p;
            par_diff[j] = info.Log_space ? std::log1p(p) : p;
            if (!(std::isfinite(moved) && moved != v)) {
                throw ValueError(located(position, Dpos,
                                         cat("parameter ", column_name(types, layers, j), ": its value ", v,
                                             " stepped to ", moved,
                                             " does not change (or is not finite), so its derivative cannot be formed")));
            }
            if (!(std::isfinite(par_diff[j]) && par_diff[j] != 0.0)) {
                throw ValueError(located(position, Dpos,
                                         cat("parameter ", column_name(types, layers, j), ": a Par_diff of ",
                                             par_diff[j], " cannot divide its difference")));
            }
            moved_models.push_back(std::move(Model_Pertu));
        }
    }

    // Perturbed step responses of a source data set, one row per parameter
    // value. Every one comes from that data set's library set-up, as its
    // unperturbed response does, so a column differences two responses of the
    // same geometry and filters and holds only the parameter's effect.
    std::vector<std::optional<Eigen::MatrixXd>> perturbed(datasets.size());
    auto perturbed_of = [&](int s) -> const Eigen::MatrixXd& {
        std::optional<Eigen::MatrixXd>& cached = perturbed[static_cast<std::size_t>(s)];
        if (cached) return *cached;
        const StepResponse& step = step_of(s);
        const DataSetLocation where{position, s};
        Eigen::MatrixXd rows(n_model_parameter, static_cast<Eigen::Index>(step.times.size()));
        for (int c = 0; c < n_model_parameter; ++c) {
            const StepResponse moved_step = cut(forward_call(*moved_models[static_cast<std::size_t>(c)],
                                                             dataset_at(datasets, s), types, settings, false, r, where));
            if (moved_step.times != step.times) {
                throw ValueError(located(position, s,
                                         cat("the forward library returned another time axis for the model with ",
                                             column_name(types, layers, c), " perturbed")));
            }
            rows.row(c) = to_VectorXd(moved_step.resp).transpose();
        }
        cached = std::move(rows);
        return *cached;
    };

    for (int d = 0; d < n_datasets; ++d) {
        current = d;
        const TEMData& dataset = dataset_at(datasets, d);
        const Array& base = out.dBdt_Fwr_List[static_cast<std::size_t>(d)];
        const int s = source[static_cast<std::size_t>(d)];
        const auto [times_conv, pert_conv] =
            to_waveform(step_of(s).times_vec(), perturbed_of(s), dataset, waves[d], settings);
        const Eigen::MatrixXd gated = gate_rows(times_conv, pert_conv, dataset, windows[d], r);

        Eigen::MatrixXd Deriv_ss(dataset.N_Gates(), n_model_parameter);
        for (Eigen::Index g = 0; g < Deriv_ss.rows(); ++g) {
            const double b = base[static_cast<std::size_t>(g)];
            if (settings.LogData && b == 0.0) {
                throw ValueError(located(position, d,
                                         cat("the gated base response is 0, so ln|perturbed / base| with respect to ",
                                             column_name(types, layers, 0), " (and every other parameter) is not finite"),
                                         static_cast<long long>(g)));
            }
            for (Eigen::Index c = 0; c < n_model_parameter; ++c) {
                const double diff = settings.LogData ? std::log(std::fabs(gated(g, c) / b)) : gated(g, c) - b;
                Deriv_ss(g, c) = diff / par_diff[c];
            }
        }
        Check_Forward_Finite(base, &Deriv_ss, types, layers, DataSetLocation{position, d});
        if (sink.block) sink.block(d, Deriv_ss);
        out.Deriv_gated_List.emplace_back(std::move(Deriv_ss));
    }
    return out;
}

using Core = PositionForward (*)(const ModelIteration_1D&, const std::vector<DataSetPtr>&,
                                 const std::vector<ParameterType>&, const std::optional<WaveformWeights>&,
                                 const InversionSettings&, bool, int, const Routines&, int, int&, const PositionSink&);

// ---------------------------------------------------------------- serial engines

// The serial engine around a core: positions in order, each data set's slot
// written and its block placed (rows after the gates of every data set before
// it, columns of its position) as the core finishes it. With library
// derivatives the block is brought into inversion units first.
std::optional<SparseMatrixCRS> serial_engine(const char* routine, Core core, bool library_derivatives, ModelCollection& Models,
                                      int iteration, const InversionSettings& settings, bool Calc_G) {
    const std::optional<WaveformWeights>& waveforms = Models.waveforms_time_deriv2;
    // Indices of the position and data set being worked on; -1 before the first.
    int p = -1, d = -1;
    try {
        const std::vector<ParameterType>& types = Models.ParTypes_InUse;
        const int n_par = Models.N_ModelParameters();
        Eigen::Index rows = 0, cols = 0;
        std::vector<Eigen::Triplet<double>> entries;
        if (Calc_G) {
            rows = Models.TotalDataPoints();
            cols = Models.TotalModelParameters();
        }
        Eigen::Index MCount = 0, DCount = 0;
        for (p = 0; p < Models.N_Model_position(); ++p) {
            d = -1;
            const PositionPtr& position = Models.Model_position[static_cast<std::size_t>(p)];
            if (!position || !position->Mod_ite || !position->DataSet)
                throw TypeError("ModelPosition_1D without models or data sets");
            MCount += n_par;
            const ModelIteration_1D& model = model_of_iteration(*position, iteration);
            const std::vector<DataSetPtr>& datasets = *position->DataSet;

            // Row where each data set's block starts; every slot checked before any library call.
            std::vector<Eigen::Index> first_row;
            for (d = 0; d < static_cast<int>(datasets.size()); ++d) {
                const TEMData& dataset = dataset_at(datasets, d);
                check_forward_slot(dataset, iteration);
                first_row.push_back(DCount);
                DCount += dataset.N_Gates();
            }
            d = -1;
            if (Calc_G && (DCount > rows || MCount > cols))
                throw ValueError("The collection's counts do not cover its data sets and models");
            const int layers = model.get_number_of_layers();

            PositionSink sink;
            sink.response = [&](int k, const Array& gated) {
                datasets[static_cast<std::size_t>(k)]->dBdt_Fwr->slots[static_cast<std::size_t>(iteration)] = gated;
            };
            sink.block = [&](int k, Eigen::MatrixXd& block) {
                TEMData& dataset = *datasets[static_cast<std::size_t>(k)];
                const Array& gated = dataset.dBdt_Fwr->slots[static_cast<std::size_t>(iteration)];
                if (library_derivatives) {
                    DerivTransform(model, dataset, gated, types, settings.LogData, block);
                    Check_Forward_Finite(gated, &block, types, layers, DataSetLocation{p, k});
                }
                const Eigen::Index row0 = first_row[static_cast<std::size_t>(k)], col0 = MCount - n_par;
                for (Eigen::Index g = 0; g < block.rows(); ++g) {
                    for (Eigen::Index c = 0; c < block.cols(); ++c) {
                        if (block(g, c) != 0.0) entries.emplace_back(row0 + g, col0 + c, block(g, c));
                    }
                }
            };
            core(model, datasets, types, waveforms, settings, Calc_G, n_par, Routines{}, p, d, sink);
        }
        if (!Calc_G) return std::nullopt;
        SparseMatrixCRS G(rows, cols);
        G.setFromTriplets(entries.begin(), entries.end());
        G.makeCompressed();
        return G;
    } catch (const std::exception&) {
        logging::rethrow_logged(forward_log(), logging::CRITICAL,
                                cat("Error in routine: ", routine, ", for model(", p, "), datset(", d,
                                    "), iteration(", iteration, "):\n"));
    }
}

}  // namespace

PositionForward Forward_Deriv_WavConv_ThreadSafe(const ModelIteration_1D& model_iteration,
                                                 const std::vector<DataSetPtr>& datasets,
                                                 const std::vector<ParameterType>& ParTypes_InUse,
                                                 const std::optional<WaveformWeights>& waveforms_time_deriv2,
                                                 const InversionSettings& settings, bool Calc_Deriv,
                                                 int n_model_parameter, ZELQOPROG_Function forward_func,
                                                 GATEINT_Fn gate_func, int position) {
    if (!forward_func || !gate_func) throw ValueError("Forward_Deriv_WavConv_ThreadSafe needs both routines");
    int current = -1;
    return wavconv_core(model_iteration, datasets, ParTypes_InUse, waveforms_time_deriv2, settings, Calc_Deriv,
                        n_model_parameter, Routines{forward_func, gate_func}, position, current, PositionSink{});
}

PositionForward Forward_Numerical_Deriv_ThreadSafe(const ModelIteration_1D& model_iteration,
                                                   const std::vector<DataSetPtr>& datasets,
                                                   const std::vector<ParameterType>& ParTypes_InUse,
                                                   const std::optional<WaveformWeights>& waveforms_time_deriv2,
                                                   const InversionSettings& settings, bool Calc_Deriv,
                                                   int n_model_parameter, ZELQOPROG_Function forward_func,
                                                   GATEINT_Fn gate_func, int position) {
    try {
        if (!forward_func || !gate_func) throw ValueError("Forward_Numerical_Deriv_ThreadSafe needs both routines");
        int current = -1;
        return numerical_core(model_iteration, datasets, ParTypes_InUse, waveforms_time_deriv2, settings, Calc_Deriv,
                              n_model_parameter, Routines{forward_func, gate_func}, position, current,
                              PositionSink{});
    } catch (const std::exception&) {
        logging::rethrow_logged(forward_log(), logging::CRITICAL, "Error in routine: Forward_Numerical_Deriv_ThreadSafe:\n");
    }
}

std::optional<SparseMatrixCRS> Calc_Forward_G_AllModels_Serial_WavConv(ModelCollection& Models, int iteration,
                                                                const InversionSettings& settings, bool Calc_G) {
    return serial_engine("Calc_Forward_G_AllModels_Serial_WavConv", wavconv_core, true, Models, iteration, settings,
                         Calc_G);
}

std::optional<SparseMatrixCRS> Calc_Forward_G_AllModels_Serial_NumDeriv(ModelCollection& Models, int iteration,
                                                                 const InversionSettings& settings, bool Calc_G) {
    return serial_engine("Calc_Forward_G_AllModels_Serial_NumDeriv", numerical_core, false, Models, iteration,
                         settings, Calc_G);
}

}  // namespace Corvane

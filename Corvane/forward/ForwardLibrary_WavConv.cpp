// The forward road with engine-side waveform convolution (Waveform_Convolve 2):
// one ZELQOPROG step response per position, taken for the reference data set
// (the first with the longest PeriodTime, whose library time grid reaches
// furthest), then per data set the bipolar four-period repetition with its own
// PeriodTime, the convolution with its own waveform and the gating with its own
// gates. The step response is read between its nodes on its exact slopes:
// each step call is followed by a call for its rate (the library's impulse
// table of the same model, which reuses the spectrum of the call before).
// The receiver's low-pass filters act inside the library, on the step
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
#include "Corvane/forward/engine_support.h"
#include "Corvane/support/Logging.h"
#include "Corvane/support/NumberText.h"
#include "Corvane/forward/Waveform_convolution.h"

namespace Corvane {

namespace {

using T = ParameterType;

using engine::forward_log;

using engine::column_name;
using engine::count_of;
using engine::located;

// What an engine does with each data set's results as the core finishes them.
struct PositionSink {
    std::function<void(int dataset, const Array& dBdt_Fwr)> response;
    std::function<void(int dataset, Eigen::MatrixXd& block)> block;
};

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

// The same for one response with its rate (-dR/dt at the same times), read
// on the exact node slopes.
std::pair<Eigen::VectorXd, Eigen::VectorXd> to_waveform(const Eigen::VectorXd& times, const Eigen::VectorXd& resp,
                                                        const Eigen::VectorXd& rate, const TEMData& dataset,
                                                        const WaveformNodes& wave, const InversionSettings& settings) {
    const Eigen::VectorXd nodes = wave.times.array() - waveform_end_shift(dataset);
    if (settings.Waveform_Rep) {
        const RepeatedWithRate repeated = Waveform_x4_SciPy_interp(times, resp, rate, period_of(dataset));
        return convolve_waveform_Scipy_interp(repeated.times, repeated.resp, repeated.rate, nodes, wave.d2);
    }
    return convolve_waveform_Scipy_interp(times, resp, rate, nodes, wave.d2);
}

// One convolved series averaged over the data set's gates, moved onto the
// convolution's axis. A series holding a value that is not finite gates to
// NaN without a library call (its integration could not converge); the
// engine refuses such a gate.
Array gate(const Eigen::VectorXd& times, const double* values, const TEMData& dataset, const std::string& IntType,
           const Routines& r) {
    const std::span<const double> t(times.data(), static_cast<std::size_t>(times.size()));
    const double shift = waveform_end_shift(dataset);
    return engine::gate_series(t, std::span<const double>(values, t.size()), dataset,
                               engine::shifted(dataset.Time_Open, shift), engine::shifted(dataset.Time_Close, shift),
                               IntType, r.gate);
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
        throw ValueError(located(
            position, d, cat("Time_Open and Time_Close need one value per gate (", static_cast<long long>(n), ")")));
    }
}

void check_parameter_count(const ModelIteration_1D& model, const std::vector<ParameterType>& types,
                           int n_model_parameter, int position) {
    if (!model.Res) throw TypeError("ModelIteration_1D.Res is None");
    const int layers = static_cast<int>(model.Res->size());
    const int expected = engine::parameter_count(types, layers);
    if (n_model_parameter != expected) {
        throw ValueError(located(position, -1,
                                 cat("n_model_parameter ", n_model_parameter, " does not match the ", expected,
                                     " parameters of a model of ", layers, " layers")));
    }
}

// The reference data set's step response, cut to NTOUT samples, with its
// rate (-dR/dt, the library's impulse table on the same times).
struct StepResponse {
    Array times, resp, rate;
    Eigen::VectorXd times_vec() const { return to_VectorXd(times); }
};

StepResponse cut(const ForwardCallResult& call) {
    const auto nt = static_cast<std::ptrdiff_t>(call.NTOUT);
    return {Array(call.TIMESOUT.begin(), call.TIMESOUT.begin() + nt),
            Array(call.RESPOUT.begin(), call.RESPOUT.begin() + nt), Array()};
}

// The rate of a step response of `model`: a second library call on the same
// time axis.
void add_rate(StepResponse& step, const ForwardRequest& request, const ModelIteration_1D& model, const TEMData& dataset,
              const DataSetLocation& where) {
    const StepResponse rate = cut(engine::call_library_rate(request, model, dataset, &where));
    if (rate.times != step.times) {
        throw ValueError(located(where.position, where.dataset,
                                 "the forward library returned another time axis for the step response's rate"));
    }
    step.rate = rate.resp;
}

// One library call of a source data set, cut to its NTOUT samples, and its rate.
StepResponse step_call(const ForwardRequest& request, const ModelIteration_1D& model, const TEMData& dataset,
                       int position, int s) {
    const DataSetLocation where{position, s};
    StepResponse step = cut(engine::call_library(request, model, dataset, false, &where));
    add_rate(step, request, model, dataset, where);
    return step;
}

// The per-data-set forward response of the engine-side road, checked finite.
Array dataset_response(const ForwardRequest& request, const StepResponse& step, const TEMData& dataset,
                       const WaveformNodes& wave, const std::string& IntType, int layers, int position, int d) {
    const auto [times_conv, by_time] =
        to_waveform(step.times_vec(), to_VectorXd(step.resp), to_VectorXd(step.rate), dataset, wave, request.settings);
    Array gated = gate(times_conv, by_time.data(), dataset, IntType, request.routines);
    Check_Forward_Finite(gated, nullptr, request.types, layers, DataSetLocation{position, d});
    return gated;
}

// What both per-position cores settle before their first library call.
struct PositionSetup {
    int layers = 0;
    int Dpos = 0;             // the reference data set
    std::vector<int> source;  // the data set giving each data set's step response
};

PositionSetup set_up_position(const ForwardRequest& request, const std::vector<DataSetPtr>& datasets, int position,
                              int& current) {
    check_parameter_count(request.model, request.types, request.n_model_parameter, position);
    const int layers = request.model.get_number_of_layers();
    const int Dpos = reference_dataset(datasets, position, current);
    return {layers, Dpos, step_sources(datasets)};
}

// A data set's own part of the road: its gates checked, its waveform nodes
// and its gate window.
struct DataSetRoad {
    WaveformNodes wave;
    std::string IntType;
};

DataSetRoad dataset_road(const TEMData& dataset, const std::optional<WaveformWeights>& waveforms, int position, int d) {
    check_gates(dataset, position, d);
    WaveformNodes wave = waveform_nodes(waveforms, dataset);
    return {std::move(wave), GetGateshape(dataset.GateShape)};
}

// ---------------------------------------------------------------- library derivatives

// The step response of a source data set and its library rows in model-vector
// order; the RxTxDist row is a one-sided difference of two step responses of
// that data set.
struct SourceStep {
    StepResponse step;
    Eigen::MatrixXd deriv;
};

SourceStep library_step(const ForwardRequest& request, const TEMData& active, int layers, int position, int s) {
    const ModelIteration_1D& model = request.model;
    const DataSetLocation where{position, s};
    const ForwardCallResult call = engine::call_library(request, model, active, request.Calc_Deriv, &where);
    SourceStep result{cut(call), {}};
    add_rate(result.step, request, model, active, where);
    if (!request.Calc_Deriv) return result;
    result.deriv = library_rows_in_model_order(call, request.n_model_parameter, call.NTOUT, request.types, layers, [&] {
        if (!model.RxTxDist || model.RxTxDist->empty()) throw TypeError("ModelIteration_1D.RxTxDist is None");
        const double base = (*model.RxTxDist)[0];
        const engine::RxTxDistStep step = engine::rxtxdist_step(model, base);
        if (!(std::isfinite(step.Par_diff) && step.Par_diff != 0.0)) {
            throw ValueError(located(position, s,
                                     cat("parameter RxTxDist 0: a distance of ", base, " m gives a step of ",
                                         step.Par_diff, " m, so its one-sided derivative cannot be formed")));
        }
        return SS_Deriv_One_Par(result.step.resp, *step.model, step.Par_diff, active, request.types, request.settings,
                                request.routines.forward, &where);
    });
    return result;
}

PositionForward wavconv_core(const ForwardRequest& request, const std::vector<DataSetPtr>& datasets,
                             const std::optional<WaveformWeights>& waveforms, int position, int& current,
                             const PositionSink& sink) {
    const PositionSetup setup = set_up_position(request, datasets, position, current);
    std::vector<std::optional<SourceStep>> steps(datasets.size());
    auto step_of = [&](int s) -> const SourceStep& {
        std::optional<SourceStep>& cached = steps[static_cast<std::size_t>(s)];
        if (!cached) cached = library_step(request, dataset_at(datasets, s), setup.layers, position, s);
        return *cached;
    };

    PositionForward out;
    {
        const StepResponse& reference = step_of(setup.Dpos).step;
        out.dBdt_FwrRaw = reference.resp;
        out.Time_CenRaw = reference.times;
    }
    for (int d = 0; d < static_cast<int>(datasets.size()); ++d) {
        current = d;
        const TEMData& dataset = dataset_at(datasets, d);
        const DataSetRoad road = dataset_road(dataset, waveforms, position, d);
        const SourceStep& from = step_of(setup.source[static_cast<std::size_t>(d)]);
        Array gated = dataset_response(request, from.step, dataset, road.wave, road.IntType, setup.layers, position, d);
        if (sink.response) sink.response(d, gated);
        out.dBdt_Fwr_List.push_back(std::move(gated));

        if (!request.Calc_Deriv) {
            out.Deriv_gated_List.emplace_back(std::nullopt);
            continue;
        }
        const auto [times_conv, deriv_conv] =
            to_waveform(from.step.times_vec(), from.deriv, dataset, road.wave, request.settings);
        Eigen::MatrixXd block = gate_rows(times_conv, deriv_conv, dataset, road.IntType, request.routines);
        if (sink.block) sink.block(d, block);
        out.Deriv_gated_List.emplace_back(std::move(block));
    }
    return out;
}

// ---------------------------------------------------------------- numerical derivatives

// The perturbed models, one per parameter value in model-vector order, and
// the step of each in inversion units: ln(1 + p) in log space, p in linear.
struct PerturbedModels {
    std::vector<std::shared_ptr<ModelIteration_1D>> models;
    Eigen::VectorXd par_diff;
};

PerturbedModels perturbed_models(const ForwardRequest& request, int layers, int position, int Dpos) {
    const ModelIteration_1D& model = request.model;
    const std::vector<ParameterType>& types = request.types;
    PerturbedModels out{{}, Eigen::VectorXd(request.n_model_parameter)};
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
            out.par_diff[j] = info.Log_space ? std::log1p(p) : p;
            if (!(std::isfinite(moved) && moved != v)) {
                throw ValueError(
                    located(position, Dpos,
                            cat("parameter ", column_name(types, layers, j), ": its value ", v, " stepped to ", moved,
                                " does not change (or is not finite), so its derivative cannot be formed")));
            }
            if (!(std::isfinite(out.par_diff[j]) && out.par_diff[j] != 0.0)) {
                throw ValueError(located(position, Dpos,
                                         cat("parameter ", column_name(types, layers, j), ": a Par_diff of ",
                                             out.par_diff[j], " cannot divide its difference")));
            }
            out.models.push_back(std::move(Model_Pertu));
        }
    }
    return out;
}

// Perturbed step responses of a source data set and their rates, one row per
// parameter value. Every one comes from that data set's library set-up, as its
// unperturbed response does, so a column differences two responses of the
// same geometry, filters and reading and holds only the parameter's effect.
struct PerturbedSteps {
    Eigen::MatrixXd resp, rate;
};

PerturbedSteps perturbed_steps(const ForwardRequest& request, const TEMData& source, const StepResponse& step,
                               const PerturbedModels& moved, int layers, int position, int s) {
    const auto nt = static_cast<Eigen::Index>(step.times.size());
    PerturbedSteps rows{Eigen::MatrixXd(request.n_model_parameter, nt), Eigen::MatrixXd(request.n_model_parameter, nt)};
    for (int c = 0; c < request.n_model_parameter; ++c) {
        const StepResponse moved_step =
            step_call(request, *moved.models[static_cast<std::size_t>(c)], source, position, s);
        if (moved_step.times != step.times) {
            throw ValueError(located(position, s,
                                     cat("the forward library returned another time axis for the model with ",
                                         column_name(request.types, layers, c), " perturbed")));
        }
        rows.resp.row(c) = to_VectorXd(moved_step.resp).transpose();
        rows.rate.row(c) = to_VectorXd(moved_step.rate).transpose();
    }
    return rows;
}

// One data set's Jacobian block from its gated base response and its gated
// perturbed responses (gate x parameter): (ln|d'/d| with LogData, else
// d' - d) / step, checked finite.
Eigen::MatrixXd difference_block(const ForwardRequest& request, const Array& base, const Eigen::MatrixXd& gated,
                                 const Eigen::VectorXd& par_diff, int layers, int position, int d) {
    const bool LogData = request.settings.LogData;
    Eigen::MatrixXd Deriv_ss(gated.rows(), request.n_model_parameter);
    for (Eigen::Index g = 0; g < Deriv_ss.rows(); ++g) {
        const double b = base[static_cast<std::size_t>(g)];
        if (LogData && b == 0.0) {
            throw ValueError(
                located(position, d,
                        cat("the gated base response is 0, so ln|perturbed / base| with respect to ",
                            column_name(request.types, layers, 0), " (and every other parameter) is not finite"),
                        static_cast<long long>(g)));
        }
        for (Eigen::Index c = 0; c < request.n_model_parameter; ++c) {
            const double diff = LogData ? std::log(std::fabs(gated(g, c) / b)) : gated(g, c) - b;
            Deriv_ss(g, c) = diff / par_diff[c];
        }
    }
    Check_Forward_Finite(base, &Deriv_ss, request.types, layers, DataSetLocation{position, d});
    return Deriv_ss;
}

PositionForward numerical_core(const ForwardRequest& request, const std::vector<DataSetPtr>& datasets,
                               const std::optional<WaveformWeights>& waveforms, int position, int& current,
                               const PositionSink& sink) {
    const PositionSetup setup = set_up_position(request, datasets, position, current);
    const int layers = setup.layers;

    // Unperturbed step response of each source data set, called when first needed.
    std::vector<std::optional<StepResponse>> steps(datasets.size());
    auto step_of = [&](int s) -> const StepResponse& {
        std::optional<StepResponse>& cached = steps[static_cast<std::size_t>(s)];
        if (!cached) cached = step_call(request, request.model, dataset_at(datasets, s), position, s);
        return *cached;
    };

    PositionForward out;
    {
        const StepResponse& reference = step_of(setup.Dpos);
        out.dBdt_FwrRaw = reference.resp;
        out.Time_CenRaw = reference.times;
    }
    const auto n_datasets = static_cast<int>(datasets.size());
    std::vector<DataSetRoad> roads;
    for (int d = 0; d < n_datasets; ++d) {
        current = d;
        const TEMData& dataset = dataset_at(datasets, d);
        roads.push_back(dataset_road(dataset, waveforms, position, d));
        Array gated = dataset_response(request, step_of(setup.source[static_cast<std::size_t>(d)]), dataset,
                                       roads.back().wave, roads.back().IntType, layers, position, d);
        if (sink.response) sink.response(d, gated);
        out.dBdt_Fwr_List.push_back(std::move(gated));
    }
    if (!request.Calc_Deriv) return out;

    const PerturbedModels moved = perturbed_models(request, layers, position, setup.Dpos);
    std::vector<std::optional<PerturbedSteps>> perturbed(datasets.size());
    auto perturbed_of = [&](int s) -> const PerturbedSteps& {
        std::optional<PerturbedSteps>& cached = perturbed[static_cast<std::size_t>(s)];
        if (!cached) cached = perturbed_steps(request, dataset_at(datasets, s), step_of(s), moved, layers, position, s);
        return *cached;
    };

    for (int d = 0; d < n_datasets; ++d) {
        current = d;
        const TEMData& dataset = dataset_at(datasets, d);
        const DataSetRoad& road = roads[static_cast<std::size_t>(d)];
        const int s = setup.source[static_cast<std::size_t>(d)];
        // Row by row on the exact slopes, as the base response.
        const PerturbedSteps& rows = perturbed_of(s);
        const Eigen::VectorXd times = step_of(s).times_vec();
        Eigen::VectorXd times_conv;
        Eigen::MatrixXd pert_conv;
        for (Eigen::Index c = 0; c < rows.resp.rows(); ++c) {
            auto [t, conv] =
                to_waveform(times, Eigen::VectorXd(rows.resp.row(c).transpose()),
                            Eigen::VectorXd(rows.rate.row(c).transpose()), dataset, road.wave, request.settings);
            if (c == 0) {
                times_conv = std::move(t);
                pert_conv.resize(rows.resp.rows(), conv.size());
            }
            pert_conv.row(c) = conv.transpose();
        }
        const Eigen::MatrixXd gated = gate_rows(times_conv, pert_conv, dataset, road.IntType, request.routines);
        Eigen::MatrixXd Deriv_ss = difference_block(request, out.dBdt_Fwr_List[static_cast<std::size_t>(d)], gated,
                                                    moved.par_diff, layers, position, d);
        if (sink.block) sink.block(d, Deriv_ss);
        out.Deriv_gated_List.emplace_back(std::move(Deriv_ss));
    }
    return out;
}

using Core = PositionForward (*)(const ForwardRequest&, const std::vector<DataSetPtr>&,
                                 const std::optional<WaveformWeights>&, int, int&, const PositionSink&);

// ---------------------------------------------------------------- serial engines

// A core as the serial skeleton's per-position pass: every slot of the
// position checked before any library call, each data set's slot written and
// its block placed (rows after the gates of every data set before it, columns
// of its position) as the core finishes it. With library derivatives the
// block is brought into inversion units first.
std::optional<SparseMatrixCRS> serial_engine(const char* routine, Core core, bool library_derivatives,
                                             ModelCollection& Models, int iteration, const InversionSettings& settings,
                                             bool Calc_G) {
    const std::vector<ParameterType>& types = Models.ParTypes_InUse;
    auto per_position = [&](engine::PositionPass& pass) {
        const std::vector<DataSetPtr>& datasets = *pass.position.DataSet;
        std::vector<Eigen::Index> first_row;
        for (pass.d = 0; pass.d < static_cast<int>(datasets.size()); ++pass.d) {
            const TEMData& dataset = dataset_at(datasets, pass.d);
            check_forward_slot(dataset, iteration);
            first_row.push_back(pass.DCount);
            pass.DCount += dataset.N_Gates();
        }
        pass.d = -1;
        if (pass.jacobian) pass.check_counts();
        const int layers = pass.model.get_number_of_layers();

        PositionSink sink;
        sink.response = [&](int k, const Array& gated) {
            datasets[static_cast<std::size_t>(k)]->dBdt_Fwr->slots[static_cast<std::size_t>(iteration)] = gated;
        };
        sink.block = [&](int k, Eigen::MatrixXd& block) {
            TEMData& dataset = *datasets[static_cast<std::size_t>(k)];
            const Array& gated = dataset.dBdt_Fwr->slots[static_cast<std::size_t>(iteration)];
            if (library_derivatives) {
                DerivTransform(pass.model, dataset, gated, types, settings.LogData, block);
                Check_Forward_Finite(gated, &block, types, layers, DataSetLocation{pass.p, k});
            }
            pass.jacobian->place(first_row[static_cast<std::size_t>(k)], pass.col0, block);
        };
        core({pass.model, types, settings, Calc_G, pass.n_par, {}}, datasets, Models.waveforms_time_deriv2, pass.p,
             pass.d, sink);
    };
    return engine::run_serial_engine(routine, Models, iteration, Calc_G, per_position);
}

}  // namespace

PositionForward Forward_Deriv_WavConv_ThreadSafe(const ForwardRequest& request, const std::vector<DataSetPtr>& datasets,
                                                 const std::optional<WaveformWeights>& waveforms_time_deriv2,
                                                 int position) {
    if (!request.routines.forward || !request.routines.gate)
        throw ValueError("Forward_Deriv_WavConv_ThreadSafe needs both routines");
    int current = -1;
    return wavconv_core(request, datasets, waveforms_time_deriv2, position, current, PositionSink{});
}

PositionForward Forward_Numerical_Deriv_ThreadSafe(const ForwardRequest& request,
                                                   const std::vector<DataSetPtr>& datasets,
                                                   const std::optional<WaveformWeights>& waveforms_time_deriv2,
                                                   int position) {
    try {
        if (!request.routines.forward || !request.routines.gate)
            throw ValueError("Forward_Numerical_Deriv_ThreadSafe needs both routines");
        int current = -1;
        return numerical_core(request, datasets, waveforms_time_deriv2, position, current, PositionSink{});
    } catch (const std::exception&) {
        logging::rethrow_logged(forward_log(), logging::CRITICAL,
                                "Error in routine: Forward_Numerical_Deriv_ThreadSafe:\n");
    }
}

std::optional<SparseMatrixCRS> Calc_Forward_G_AllModels_Serial_WavConv(ModelCollection& Models, int iteration,
                                                                       const InversionSettings& settings, bool Calc_G) {
    return serial_engine("Calc_Forward_G_AllModels_Serial_WavConv", wavconv_core, true, Models, iteration, settings,
                         Calc_G);
}

std::optional<SparseMatrixCRS> Calc_Forward_G_AllModels_Serial_NumDeriv(ModelCollection& Models, int iteration,
                                                                        const InversionSettings& settings,
                                                                        bool Calc_G) {
    return serial_engine("Calc_Forward_G_AllModels_Serial_NumDeriv", numerical_core, false, Models, iteration, settings,
                         Calc_G);
}

}  // namespace Corvane

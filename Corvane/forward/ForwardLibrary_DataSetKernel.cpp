// The per-data-set kernel: one model and one data set through one library
// call (and one more for the RxTxDist difference), the library's rows in
// model-vector order, the response and every derivative row gated; and the
// check that what reaches a slot or a Jacobian block is finite.
#include "Corvane/forward/ForwardLibrary.h"

#include <cmath>
#include <span>
#include <utility>

#include "Corvane/forward/engine_support.h"
#include "Corvane/support/Errors.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

namespace {

// The largest number of raw samples the gate routine may be handed. A response with exactly this
// many samples still passes; one more raises ValueError before any gating.
constexpr int kMaxRawSamples = PELLMOR_MAX_RAW_SAMPLES;

using engine::located;
using engine::parameter_count;
using engine::required_array;
using engine::shifted;
using engine::single_value;

// The per-data-set road both engines share: one library call (and one more for
// the RxTxDist difference), the library's rows in model-vector order, the
// response and every derivative row gated on the library's time axis.
DataSetForward forward_one_dataset(const ForwardRequest& request, const TEMData& dataset,
                                   const DataSetLocation* where) {
    const ModelIteration_1D& model = request.model;
    const int n_model_parameter = request.n_model_parameter;
    const int layers = static_cast<int>(required_array(model.Res, "Res").size());
    const int expected = parameter_count(request.types, layers);
    // The count is compared before the library is called because it later sizes the derivative
    // rows and the gated matrix. With Res and Thk in use and 3 layers, the expected count is 3 + 2
    // = 5.
    if (n_model_parameter != expected) {
        throw ValueError(located(where, cat("n_model_parameter ", n_model_parameter, " does not match the ", expected,
                                            " parameters of a model of ", layers, " layers")));
    }
    const int n_gates = dataset.N_Gates();
    // Both edge arrays must match the gate count, since each gated series is later read as n_gates
    // values.
    if (dataset.Time_Open.size() != static_cast<std::size_t>(n_gates) ||
        dataset.Time_Close.size() != static_cast<std::size_t>(n_gates)) {
        throw ValueError(located(where, cat("Time_Open and Time_Close need one value per gate (", n_gates, ")")));
    }

    const ForwardCallResult call = engine::call_library(request, model, dataset, request.Calc_Deriv, where);
    const int nt = call.NTOUT;

    DataSetForward out;
    // Raw times on the library's axis until the gates are integrated.
    out.Time_CenRaw = Array(call.TIMESOUT.begin(), call.TIMESOUT.begin() + nt);
    // Only the first nt entries of the library's output are taken. This copy must exist before the
    // derivatives are formed, because the RxTxDist difference below subtracts it as the base
    // response.
    out.dBdt_FwrRaw = Array(call.RESPOUT.begin(), call.RESPOUT.begin() + nt);

    DerivRows deriv;
    if (request.Calc_Deriv) {
        // The lambda runs inside library_rows_in_model_order, and only if RxTxDist is among the
        // types in use, so the second library call is not spent otherwise. It captures by
        // reference, which is fine because it is not kept after that call returns.
        deriv = library_rows_in_model_order(call, n_model_parameter, nt, request.types, layers, [&] {
            const engine::RxTxDistStep step = engine::rxtxdist_step(model, single_value(model.RxTxDist, "RxTxDist"));
            return SS_Deriv_One_Par(out.dBdt_FwrRaw, *step.model, step.Par_diff, dataset, request.types,
                                    request.settings, request.routines.forward, where);
        });
    }

    const std::string IntType = GetGateshape(dataset.GateShape);
    if (nt > kMaxRawSamples) {
        throw ValueError(located(where, cat(nt, " raw samples; the gate library takes at most ", kMaxRawSamples)));
    }
    // The gates move with the waveform onto the library's axis.
    const Array open = shifted(dataset.Time_Open, call.time_shift);
    const Array close = shifted(dataset.Time_Close, call.time_shift);
    // The time axis is captured by reference, so out.Time_CenRaw must stay on the library's axis,
    // the one the shifted gate edges use, until the last derivative row has been gated.
    auto gate = [&](std::span<const double> values) {
        return engine::gate_series(out.Time_CenRaw, values, dataset, open, close, IntType, request.routines.gate);
    };
    out.dBdt_Fwr = gate(out.dBdt_FwrRaw);
    if (request.Calc_Deriv) {
        // The layout turns here: deriv has one row per parameter and one column per raw time,
        // while the gated matrix has one row per gate and one column per parameter.
        Eigen::MatrixXd gated = Eigen::MatrixXd::Zero(n_gates, n_model_parameter);
        for (int i = 0; i < n_model_parameter; ++i) {
            // The span reads nt consecutive doubles from the start of row i, which relies on
            // DerivRows being stored row by row. With column-major storage it would mix values of
            // different parameters.
            const Array column = gate(std::span<const double>(deriv.row(i).data(), nt));
            gated.col(i) = Eigen::Map<const Eigen::VectorXd>(column.data(), n_gates);
        }
        out.Deriv_gated = std::move(gated);
    }
    // Undoes the shift so the returned times are on the data set's own axis. Moving this above the
    // gating would put samples and gate edges on different axes.
    out.Time_CenRaw = shifted(out.Time_CenRaw, -call.time_shift);
    return out;
}

}  // namespace

// Leaves the routine pair in the request empty, where the ThreadSafe form passes the caller's own
// two routines.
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
    // A null routine is refused here, because the request would otherwise resemble the one
    // Forward_Deriv_OneDataset builds with no routines. The forward routine given is also the one
    // used for the perturbed RxTxDist call.
    if (!forward_func || !gate_func) throw ValueError("Forward_Deriv_OneDataset_ThreadSafe needs both routines");
    return forward_one_dataset(
        {model_iteration, ParTypes_InUse, settings, Calc_Deriv, n_model_parameter, {forward_func, gate_func}}, dataset,
        where);
}

// Throws at the first NaN or infinity, looking through the whole response before the derivatives.
// ParTypes_InUse and layers serve only to name the offending column, so they must be those the
// matrix was built with. Gates are reported counting from one: index 0 is gate 1.
void Check_Forward_Finite(const Array& dBdt_Fwr, const Eigen::MatrixXd* Deriv,
                          const std::vector<ParameterType>& ParTypes_InUse, int layers, const DataSetLocation& where) {
    for (std::size_t g = 0; g < dBdt_Fwr.size(); ++g) {
        if (!std::isfinite(dBdt_Fwr[g])) {
            throw ValueError(cat("Position ", where.position, ", data set ", where.dataset, ", gate ",
                                 static_cast<long long>(g) + 1, ": forward response is not finite (", dBdt_Fwr[g],
                                 ")"));
        }
    }
    // A null Deriv means no derivatives were computed, and the response check alone decides.
    if (!Deriv) return;
    for (Eigen::Index g = 0; g < Deriv->rows(); ++g) {
        for (Eigen::Index c = 0; c < Deriv->cols(); ++c) {
            const double v = (*Deriv)(g, c);
            if (!std::isfinite(v)) {
                throw ValueError(cat("Position ", where.position, ", data set ", where.dataset, ", gate ",
                                     static_cast<long long>(g) + 1, ": derivative with respect to ",
                                     engine::column_name(ParTypes_InUse, layers, static_cast<int>(c)),
                                     " is not finite (", v, ")"));
            }
        }
    }
}

}  // namespace Corvane

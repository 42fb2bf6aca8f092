#include "Corvane/forward/engine_support.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Corvane/support/NumberText.h"
#include "Corvane/support/Errors.h"
#include "Corvane/support/Logging.h"

namespace Corvane::engine {

logging::Logger& forward_log() { return logging::get_logger("ForwardLibrary"); }

std::string column_name(const std::vector<ParameterType>& types, int layers, int column) {
    int start = 0;
    for (ParameterType t : types) {
        const int n = count_of(t, layers);
        if (column < start + n) return cat(to_string(t), " ", column - start);
        start += n;
    }
    return cat("column ", column);
}

std::string located(const DataSetLocation* where, const std::string& reason) {
    if (!where) return reason;
    return cat("Position ", where->position, ", data set ", where->dataset, ": ", reason);
}

std::string located(int position, int dataset, const std::string& reason, long long gate) {
    std::string where;
    auto add = [&where](const char* what, long long i) {
        if (i >= 0) where += where.empty() ? cat(what, " ", i) : cat(", ", what, " ", i);
    };
    add("Position", position);
    add(where.empty() ? "Data set" : "data set", dataset);
    add(where.empty() ? "Gate" : "gate", gate);
    return where.empty() ? reason : cat(where, ": ", reason);
}

ForwardCallResult call_library(const ForwardRequest& request, const ModelIteration_1D& model, const TEMData& dataset,
                               bool derivatives, const DataSetLocation* where) {
    const ZELQOPROG_Function routine = request.routines.forward;
    return routine ? Call_Forward_dll_ThreadSafe(model, dataset, request.types, request.settings, derivatives, routine,
                                                 where)
                   : Call_Forward_dll_Serial(model, dataset, request.types, request.settings, derivatives, where);
}

RxTxDistStep rxtxdist_step(const ModelIteration_1D& model, double base) {
    RxTxDistStep step{model.deep_copy(), 0.0};
    (*step.model->RxTxDist)[0] = base * (1.0 + PARAMETER_INFO(ParameterType::RxTxDist).perturbation_deriv);
    step.Par_diff = (*step.model->RxTxDist)[0] - base;
    return step;
}

Array shifted(const Array& times, double shift) {
    Array out = times;
    if (shift != 0.0) {
        for (double& t : out) t -= shift;
    }
    return out;
}

Array gate_series(std::span<const double> times, std::span<const double> values, const TEMData& dataset,
                  const Array& open, const Array& close, const std::string& IntType, GATEINT_Fn gate) {
    if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); }))
        return Array(static_cast<std::size_t>(dataset.N_Gates()), std::numeric_limits<double>::quiet_NaN());
    return gate ? GateIntegration_ThreadSafe(times, values, open, close, IntType, dataset.GateShapePar1, gate)
                : Gate_Integration(times, values, open, close, IntType, dataset.GateShapePar1);
}

void JacobianAssembler::place(Eigen::Index row0, Eigen::Index col0, const Eigen::MatrixXd& block) {
    for (Eigen::Index g = 0; g < block.rows(); ++g) {
        for (Eigen::Index c = 0; c < block.cols(); ++c) {
            if (block(g, c) != 0.0) entries_.emplace_back(row0 + g, col0 + c, block(g, c));
        }
    }
}

SparseMatrixCRS JacobianAssembler::assemble() {
    SparseMatrixCRS G(rows_, cols_);
    G.setFromTriplets(entries_.begin(), entries_.end());
    G.makeCompressed();
    return G;
}

void PositionPass::check_counts() const {
    if (DCount > rows || MCount > cols) throw ValueError("The collection's counts do not cover its data sets and models");
}

std::optional<SparseMatrixCRS> run_serial_engine(const char* routine, ModelCollection& Models, int iteration,
                                                 bool Calc_G, const PositionCore& core) {
    // Indices of the position and data set being worked on; -1 before the first.
    int p = -1, d = -1;
    try {
        const int n_par = Models.N_ModelParameters();
        Eigen::Index rows = 0, cols = 0;
        std::optional<JacobianAssembler> jacobian;
        if (Calc_G) {
            rows = Models.TotalDataPoints();
            cols = Models.TotalModelParameters();
            jacobian.emplace(rows, cols);
        }
        Eigen::Index MCount = 0, DCount = 0;
        for (p = 0; p < Models.N_Model_position(); ++p) {
            d = -1;
            const PositionPtr& position = Models.Model_position[static_cast<std::size_t>(p)];
            if (!position || !position->Mod_ite || !position->DataSet)
                throw TypeError("ModelPosition_1D without models or data sets");
            MCount += n_par;
            const ModelIteration_1D& model = model_of_iteration(*position, iteration);
            PositionPass pass{p,    d,    *position, model, n_par, MCount - n_par, MCount, DCount,
                              rows, cols, jacobian ? &*jacobian : nullptr};
            core(pass);
        }
        if (!jacobian) return std::nullopt;
        return jacobian->assemble();
    } catch (const std::exception&) {
        logging::rethrow_logged(forward_log(), logging::CRITICAL,
                                cat("Error in routine: ", routine, ", for model(", p, "), datset(", d,
                                    "), iteration(", iteration, "):\n"));
    }
}

}  // namespace Corvane::engine

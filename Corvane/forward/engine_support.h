#pragma once
// What the forward engines share among themselves and with no one else: the
// serial engine of the per-data-set road, the serial engines of engine-side
// convolution, the worker's kernels and the parallel driver. The public names
// of the forward road stay in ForwardLibrary.h; nothing outside forward/ and
// parallel/ includes this header.
//
// engine_support.cpp is the layer below the forward road: it calls nothing of
// it. The three entries here that do call into the road (call_library,
// gate_series, run_serial_engine) are defined beside the road they serve.
#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Corvane/forward/ForwardLibrary.h"
#include "Corvane/support/Logging.h"

namespace Corvane::engine {

// The "ForwardLibrary" logger every forward engine writes to.
logging::Logger& forward_log();

// ---------------------------------------------------------------- parameters

// Values of one parameter type in a model of `layers` layers.
inline int count_of(ParameterType type, int layers) { return PARAMETER_INFO(type).GetN_Par_ParType(layers); }

// Values of all the types in use: the columns of one position's Jacobian block.
inline int parameter_count(const std::vector<ParameterType>& types, int layers) {
    int n = 0;
    for (ParameterType t : types) n += count_of(t, layers);
    return n;
}

// "Res 2": the type and value index owning column `column` of a position's block.
std::string column_name(const std::vector<ParameterType>& types, int layers, int column);

// ---------------------------------------------------------------- model fields

// The field; TypeError "ModelIteration_1D.<name> is None" without it.
const Array& required_array(const std::optional<Array>& field, const char* name);
// The single value of TxHeight or RxTxDist; TypeError without one.
double single_value(const std::optional<Array>& field, const char* name);

// ---------------------------------------------------------------- refusal texts

// "Position p, data set d: reason" when a location is given, else the reason.
std::string located(const DataSetLocation* where, const std::string& reason);
// "Position p, data set d, gate g: reason"; a negative index is left out.
// Positions and data sets count from 0, the gate from 1 (gate index 0 is
// "gate 1"), as the gate library's lines count gates.
std::string located(int position, int dataset, const std::string& reason, long long gate = -1);

// ---------------------------------------------------------------- one forward call

// One ZELQOPROG call of `model` for `dataset` with the request's parameters,
// settings and forward routine; `derivatives` overrides the request's.
// Defined in ForwardLibrary.cpp.
ForwardCallResult call_library(const ForwardRequest& request, const ModelIteration_1D& model, const TEMData& dataset,
                               bool derivatives, const DataSetLocation* where);

// The same call for the step response's rate, -dB/dt of the step-off
// response (IRESPTYPE 1, no derivatives), on the same time axis: the exact
// node slopes of the step table for the engine-side convolution. Made right
// after the step call of the same model, it reuses the library's spectrum.
ForwardCallResult call_library_rate(const ForwardRequest& request, const ModelIteration_1D& model,
                                    const TEMData& dataset, const DataSetLocation* where);

// The model with its RxTxDist value `base` moved by the type's relative
// perturbation, and the step taken (m). Forms the RxTxDist row of a library
// derivative block, which the library does not differentiate.
struct RxTxDistStep {
    std::shared_ptr<ModelIteration_1D> model;
    double Par_diff = 0.0;
};
RxTxDistStep rxtxdist_step(const ModelIteration_1D& model, double base);

// ---------------------------------------------------------------- gating

// The times moved earlier by `shift` seconds.
Array shifted(const Array& times, double shift);

// One raw series averaged over gates [open, close] with the data set's window
// parameter, through the request's gate routine. A series holding a value that
// is not finite gates to NaN without a library call (its integration could not
// converge); the engines refuse such a gate. Defined in
// ForwardLibrary_GateIntegration.cpp.
Array gate_series(std::span<const double> times, std::span<const double> values, const TEMData& dataset,
                  const Array& open, const Array& close, const std::string& IntType, GATEINT_Fn gate);

// ---------------------------------------------------------------- Jacobian

// The sparse Jacobian of a collection, gathered block by block: each data
// set's gated block at its first row and its position's first column. Zero
// entries are left out.
class JacobianAssembler {
public:
    JacobianAssembler(Eigen::Index rows, Eigen::Index cols) : rows_(rows), cols_(cols) {}
    void place(Eigen::Index row0, Eigen::Index col0, const Eigen::MatrixXd& block);
    SparseMatrixCRS assemble();

private:
    Eigen::Index rows_, cols_;
    std::vector<Eigen::Triplet<double>> entries_;
};

// ---------------------------------------------------------------- the serial engine skeleton

// One position of a serial engine's pass, as the skeleton hands it to a core.
struct PositionPass {
    int p = 0;                         // position index
    int& d;                            // data set being worked on, -1 between data sets (named on failure)
    const ModelPosition_1D& position;  // with models and data sets
    const ModelIteration_1D& model;    // of the iteration
    int n_par = 0;                     // the position's parameter values (Jacobian columns)
    Eigen::Index col0 = 0;             // its first Jacobian column
    Eigen::Index MCount = 0;           // columns of every position up to this one
    Eigen::Index& DCount;              // rows of every data set reached so far
    Eigen::Index rows = 0, cols = 0;   // the Jacobian's size; 0 x 0 without Calc_G
    JacobianAssembler* jacobian;       // null without Calc_G

    // ValueError when the rows and columns reached pass the collection's counts.
    void check_counts() const;
};

using PositionCore = std::function<void(PositionPass&)>;

// Positions in order, each one's model of slot `iteration` handed to `core`,
// which writes the slots and places the blocks; with Calc_G the Jacobian is
// returned. Any failure is logged once at the critical level on
// "ForwardLibrary", naming `routine`, position, data set and iteration, and
// raised again. Defined in ForwardLibrary_SerialEngine.cpp.
std::optional<SparseMatrixCRS> run_serial_engine(const char* routine, ModelCollection& Models, int iteration,
                                                 bool Calc_G, const PositionCore& core);

}  // namespace Corvane::engine

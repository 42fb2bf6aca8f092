/*
 * Turns model fields, error locations and matrix blocks into the forms a forward and Jacobian
 * calculation needs. Field readers throw when a value is absent, while the text helpers fall back
 * to a plainer string. Jacobian blocks are first gathered by place at their offsets, and assemble
 * then builds one sparse matrix from them.
 */
#include "Corvane/forward/engine_support.h"

#include "Corvane/support/NumberText.h"
#include "Corvane/support/Errors.h"
#include "Corvane/support/Logging.h"

namespace Corvane::engine {

logging::Logger& forward_log() { return logging::get_logger("ForwardLibrary"); }

// The result refers into the optional itself, so it is valid only while that field lives
// unchanged.
const Array& required_array(const std::optional<Array>& field, const char* name) {
    if (!field) throw TypeError(cat("ModelIteration_1D.", name, " is None"));
    return *field;
}

// The single value of TxHeight or RxTxDist.
double single_value(const std::optional<Array>& field, const char* name) {
    const Array& a = required_array(field, name);
    if (a.empty()) throw TypeError(cat("ModelIteration_1D.", name, " holds no value"));
    return a[0];
}

// Walks the types in order, with start as the first column of the current one. With counts 3 and
// 2, column 4 passes the first type, start becomes 3, and the name is the second type with index
// 1.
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
        // A negative index means unknown and is left out.
        if (i >= 0) where += where.empty() ? cat(what, " ", i) : cat(", ", what, " ", i);
    };
    add("Position", position);
    add(where.empty() ? "Data set" : "data set", dataset);
    // A negative gate stays negative here; adding 1 to -1 would print it as gate 0.
    add(where.empty() ? "Gate" : "gate", gate < 0 ? gate : gate + 1);  // gates from 1, as the gate library counts them
    return where.empty() ? reason : cat(where, ": ", reason);
}

// Works on a deep copy, so the caller's model keeps its distance. RxTxDist must already hold a
// value.
RxTxDistStep rxtxdist_step(const ModelIteration_1D& model, double base) {
    RxTxDistStep step{model.deep_copy(), 0.0};
    (*step.model->RxTxDist)[0] = base * (1.0 + PARAMETER_INFO(ParameterType::RxTxDist).perturbation_deriv);
    // Taken from the stored value, so it is the step after rounding.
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

void JacobianAssembler::place(Eigen::Index row0, Eigen::Index col0, const Eigen::MatrixXd& block) {
    for (Eigen::Index g = 0; g < block.rows(); ++g) {
        for (Eigen::Index c = 0; c < block.cols(); ++c) {
            // Exact zeros are not stored, but a NaN compares unequal to zero and is kept.
            if (block(g, c) != 0.0) entries_.emplace_back(row0 + g, col0 + c, block(g, c));
        }
    }
}

SparseMatrixCRS JacobianAssembler::assemble() {
    SparseMatrixCRS G(rows_, cols_);
    // Triplets at the same row and column are summed, so overlapping blocks add up.
    G.setFromTriplets(entries_.begin(), entries_.end());
    G.makeCompressed();
    return G;
}

void PositionPass::check_counts() const {
    // Counts below the matrix size are rejected; larger ones pass.
    if (DCount > rows || MCount > cols)
        throw ValueError("The collection's counts do not cover its data sets and models");
}

}  // namespace Corvane::engine

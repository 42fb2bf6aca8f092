#pragma once
// The constraint algebra that the collection builds and the inversion uses.
#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include "Corvane/support/LinearAlgebra.h"

namespace Corvane {

// A constraint factor (prior, vertical or lateral) from this value on means
// "no constraint" ...
inline constexpr double NO_CONSTRAINT_FACTOR = 99.0;
// ... and a prior constraint's standard deviation is then this sentinel
// (weight 0 in Cm^-1).
inline constexpr double NO_PRIOR_CONSTRAINT = 999.0;

// Per position, ascending and without repeats, the indices of the later
// positions it is tied to laterally; the last entry is always empty.
using LCConnections = std::vector<std::vector<std::int64_t>>;

// The constraint matrix B of one model state and what it is built from.
struct ConstraintMatrices {
    SparseMatrixCRS B;                            // square over the model vector
    Eigen::VectorXd con_vert;                     // empty for layered models
    Eigen::VectorXd con_lateral;                  // empty for one position
    std::optional<SparseMatrixCRS> Roughness_VC;  // weighted vertical roughness; none for layered models
    std::optional<SparseMatrixCRS> Roughness_LC;  // weighted lateral roughness; none for one position
};

}  // namespace Corvane

#pragma once
// The inverse data covariance of independent data errors.
#include "Corvane/support/LinearAlgebra.h"

#include <Eigen/Core>

namespace Corvane::Functions {

using VectorRef = Eigen::Ref<const Eigen::VectorXd>;

// Diagonal matrix 1 / u_obs[i]^2: the inverse data covariance of independent
// errors with standard deviations u_obs. A zero or non-finite entry is a
// ValueError (it would give an infinite or undefined weight).
SparseMatrixCRS MakeCd_inv(VectorRef u_obs);

}  // namespace Corvane::Functions

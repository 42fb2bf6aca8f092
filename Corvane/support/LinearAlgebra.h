#pragma once
// The engine's sparse matrix types, shared by the records, the constraints,
// the forward engines and the inversion.
#include <Eigen/Sparse>

namespace Corvane {

using SparseMatrix = Eigen::SparseMatrix<double>;                      // compressed columns
using SparseMatrixCRS = Eigen::SparseMatrix<double, Eigen::RowMajor>;  // compressed rows: the Jacobian,
                                                                       // the roughness and covariance matrices

}  // namespace Corvane

#pragma once
// The model analysis that follows the iterations: standard-deviation factors of
// the parameters and of the layer-bottom depths, from the undamped normal
// matrix. Keeps no state and logs nothing.
#include <vector>

#include <Eigen/Dense>

#include "Corvane/records/ParameterTypes.h"
#include "Corvane/inversion/SparseSolver.h"

namespace Corvane {

struct ModelUncertainty {
    Eigen::VectorXd std_PrimaryParameters;  // model-vector order
    Eigen::VectorXd std_Depth;              // position-major, N_layers - 1 per position; empty for smooth models
};

// Standard-deviation factors exp(min(sqrt(max(var, 0)), 10)) of every model
// parameter, var being the diagonal of the inverse of the undamped normal
// matrix G^T Cd_inv G + B + Cm_inv; for a layered collection (Thk in use) also
// of every layer-bottom depth, linearised about the thicknesses of model_vec
// (the model vector the Jacobian G belongs to; not read for a smooth
// collection). One sparse LU factorisation serves both.
ModelUncertainty Calc_Model_Uncertainty(const SparseMatrixCRS& G, const SparseMatrixCRS& Cd_inv,
                                        const SparseMatrixCRS& B, const SparseMatrix& Cm_inv,
                                        const std::vector<ParameterType>& ParTypes_InUse, int N_layers, int M_models,
                                        const Eigen::VectorXd& model_vec);

// M_model x (N_layer - 1) depth variances: row m, column k is the variance of
// ln(t_0 + ... + t_k), the log-depth of boundary k of position m, linearised
// about the thicknesses t_i = exp(model_vec) of that position, from the
// thickness block of GCG^-1, the covariance of the ln t_i (thicknesses of
// position m at m P + N .. m P + 2N - 2, P = GCG.rows() / M_model). Negative
// values (rounding only) become 0.
Eigen::MatrixXd Calc_Model_Variances_Depth(const SparseMatrix& GCG, int N_layer, int M_model,
                                           const Eigen::VectorXd& model_vec);

// The older depth rule: row m, column k is the sum of the entries of the
// thickness block of GCG^-1 over thicknesses 0 .. k, the variance of
// ln t_0 + ... + ln t_k (not linearised about the thicknesses, which it is not
// given). Every position is taken to hold its N_layer resistivities and
// N_layer - 1 thicknesses only, so a normal matrix of any other order than
// M_model (2 N_layer - 1) is refused (ValueError): with TxHeight, RxTxDist or
// IP parameters inverted it would read other parameters' columns. Negative
// values (rounding only) become 0. Nothing calls it.
Eigen::MatrixXd OLD_Calc_Model_Variances_Depth(const SparseMatrix& GCG, int N_layer, int M_model);

}  // namespace Corvane

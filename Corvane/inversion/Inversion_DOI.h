#pragma once
// The numerical routines that follow the iterations: resampling a profile onto
// the DOI layering, the depth of investigation from column sensitivities, the
// model analysis (standard-deviation factors of the parameters and of the
// layer-bottom depths) and padding a model below its DOI.
//
// None of them keeps state; only DOICalc writes to the log (the root logger).
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "Corvane/records/ArrayTypes.h"
#include "Corvane/records/Dataclasses.h"
#include "Corvane/records/ParameterTypes.h"
#include "Corvane/inversion/SparseSolver.h"

namespace Corvane {

// Resamples a profile onto new layer bottoms (conductivity-weighted for resistivities, plain weighted mean for IP
// values).
//
// resA: one value per source layer, the source half-space last; depA: the
// source layer bottoms (m, non-decreasing, resA.size() - 1 values); depB: the
// target layer bottoms (m, increasing, at least one). Returns depB.size() + 1
// values; the target half-space gets the mean over the band from the deepest
// target bottom z down to 1.5 z. The source half-space counts as a layer that
// ends at 1e9 m. Inputs that do not fit these rules are a ValueError.
Array MeanRes(const Array& resA, const Array& depA, const Array& depB, bool IPpar = false);

struct DOIResults {
    std::vector<int> DOIres_all;                               // one per position
    std::optional<std::array<std::vector<int>, 3>> DOIip_all;  // IP_Cha, IP_Tau, IP_Pow; none without IP
};

// Depth of investigation (whole metres, halves to even) of every position:
// for resistivity the depth at which the data-weighted column sensitivity,
// summed from the bottom upwards, reaches settings.DOIthreshold; for each IP
// type the depth below which the fraction settings.DOIthreshold_IP of that
// type's total sensitivity lies. Gmat holds derivatives of ln(data) when
// settings.LogData is set (cObs then in ln-data space); otherwise derivatives
// of the data, and dObs and dfwr must be given to turn them into ln-data terms.
DOIResults DOICalc(const SparseMatrixCRS& Gmat, int N_model_pos, const Array& thk_model,
                   const ParameterIndecies& idx_ModPar, const InversionSettings& settings, const Eigen::VectorXd& cObs,
                   const Eigen::VectorXd* dObs = nullptr, const Eigen::VectorXd* dfwr = nullptr);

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

// Replaces the resistivity some metres below each model's DOI by a low value
// derived from the resistivity at the DOI (see the constants in the source).
// Every model and DOI is checked before any model is changed.
void Pad_Model_belowDOI(std::vector<std::shared_ptr<ModelIteration_1D>>& models, const std::vector<double>& DOI_init);

}  // namespace Corvane

#pragma once
// Norms of a model state and their logs.
//
// Every vector handed to the norms is already in the inversion's own space
// (data in the space chosen by LogData, model values as ln(value) or value by
// parameter type), so nothing here tells logarithmic from linear quantities.
#include "Corvane/support/Logging.h"
#include "Corvane/records/ConstraintTypes.h"
#include "Corvane/records/ParameterTypes.h"
#include "Corvane/support/LinearAlgebra.h"

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Corvane::Functions {

using VectorRef = Eigen::Ref<const Eigen::VectorXd>;

// The inversion's record of one measured model state. Not the file record of
// the same name: this one holds no counts and is never read from JSON.
struct Norms {
    double Data;
    double Prior;
    double Vertical;
    double Lateral;
    double Total;
    double RelativeChange = 0.0;
    double IterationTime = 0.0;  // s; written by the inversion after the record is made
};

// One norm component: root mean square of its weighted squared differences,
// and the number of terms. (0.0, 0) is a component without any term.
struct PartialNorm {
    double value = 0.0;
    std::int64_t count = 0;
};

struct TotalNorm {
    double total = 0.0;
    std::int64_t count = 0;
    // (previous - total) / previous, positive when the total went down; none
    // without a previous total.
    std::optional<double> relative_change;
};

// sqrt(mean((observed - model)^2 / uncertainty^2)), one term per element.
PartialNorm CalculateDataNorm(VectorRef data_observed, VectorRef data_uncertainty, VectorRef data_model);

// sqrt(mean((prior - model)^2 / constraint^2)) over the entries whose
// constraint (a standard deviation in model space) is below 99.
PartialNorm CalcPrioNorm(VectorRef prior_constraints, VectorRef model_prior, VectorRef model_parameters);

// Roughness norms. Each row of the matrix ties the parameter of its smallest
// stored column to the parameters of its other stored columns, with weight
// |entry|; each tie adds (m[c0] - m[cj])^2 * |w_j|. An empty constraint vector
// means no such constraint (the matrix may then be absent, nullptr); with
// constraints, an absent matrix is a ValueError. NormType (1 or 2) does not
// change the computation: L1 re-weighting is already in the tie weights.
PartialNorm CalcVertNorm(VectorRef vertical_con_vec, VectorRef model_parameters, const SparseMatrixCRS* Roughness_Vcon,
                         int NormType);
PartialNorm CalcLatNorm(VectorRef lateral_con_vec, VectorRef model_parameters, const SparseMatrixCRS* Roughness_Lcon,
                        int NormType);

// Total norm weighted by the components' term counts:
// sqrt(sum(n_i * v_i^2) / sum(n_i)). Without any term the total is 0.0.
TotalNorm CalcTotalNorm(const PartialNorm& data_norm, const PartialNorm& prior_norm, const PartialNorm& vertical_norm,
                        const PartialNorm& lateral_norm, std::optional<double> previous_norm = std::nullopt);

// All norms of one model state as a new record; with a logger, the record is
// also reported through Norms2Logfile. The index maps and norm types are
// accepted for the caller's convenience and take no part.
Norms CalculateAllNorms(VectorRef dObs, VectorRef cObs, VectorRef con_prior, VectorRef dMod, VectorRef con_vert,
                        VectorRef con_lateral, const SparseMatrixCRS* Roughness_Vcon,
                        const SparseMatrixCRS* Roughness_Lcon, VectorRef mod_prior,
                        const ParameterIndecies& model_par_idx, const ParameterIndecies& lat_con_idx,
                        VectorRef model_vec, int NormType_Vcon, int NormType_Lcon,
                        std::optional<double> prev_norm = std::nullopt, logging::Logger* logger = nullptr);

// CalculateAllNorms with the fixed inputs of one inversion run bound: the
// observed data, their uncertainties, the prior constraints and prior model
// (held as copies, so the caller's vectors may go away), the collection's
// index maps and norm types.
class BoundNorm {
public:
    BoundNorm(Eigen::VectorXd data_obs, Eigen::VectorXd uncertainty_obs, Eigen::VectorXd prior_con,
              Eigen::VectorXd model_prior, ParameterIndecies model_par_idx, ParameterIndecies lat_con_idx,
              int NormType_Vcon, int NormType_Lcon);

    Norms operator()(VectorRef dMod, VectorRef con_vert, VectorRef con_lateral, const SparseMatrixCRS* Roughness_Vcon,
                     const SparseMatrixCRS* Roughness_Lcon, VectorRef model_vec,
                     std::optional<double> prev_norm = std::nullopt, logging::Logger* logger = nullptr) const;

    const Eigen::VectorXd& data_obs() const { return dObs_; }
    const Eigen::VectorXd& uncertainty_obs() const { return cObs_; }
    const Eigen::VectorXd& prior_con() const { return con_prior_; }
    const Eigen::VectorXd& model_prior() const { return mod_prior_; }
    const ParameterIndecies& model_par_idx() const { return model_par_idx_; }
    const ParameterIndecies& lat_con_idx() const { return lat_con_idx_; }
    int NormType_Vcon() const { return NormType_Vcon_; }
    int NormType_Lcon() const { return NormType_Lcon_; }

private:
    Eigen::VectorXd dObs_, cObs_, con_prior_, mod_prior_;
    ParameterIndecies model_par_idx_, lat_con_idx_;
    int NormType_Vcon_, NormType_Lcon_;
};

// Binds a run's fixed inputs. The collection's index maps (computed now if
// not yet) and its settings' NormType_VerticalCon / NormType_LateralCon are
// read once, here. A template so this header needs no record declarations;
// `models` is a ModelCollection.
template <class Collection>
BoundNorm PartialCalculateNorm(VectorRef data_obs, VectorRef uncertainty_obs, VectorRef prior_con,
                               VectorRef model_prior, Collection& models) {
    return BoundNorm(data_obs, uncertainty_obs, prior_con, model_prior, models.model_ParType_idx(),
                     models.Lcon_ModType_idx(), models.Corvane_Settings->NormType_VerticalCon,
                     models.Corvane_Settings->NormType_LateralCon);
}

// Older per-type prior norm taking untransformed constraint factors f: sigma
// is ln f for a log-space type, (f - 1) * prior otherwise. Res and Thk only;
// an IP type in par_idx is a ValueError "Ip parameters not supported".
PartialNorm OLD_CalcPrioNorm(VectorRef prior_constraints, VectorRef model_prior, const ParameterIndecies& par_idx,
                             VectorRef model_parameters, const std::vector<bool>& model_in_log);

// --- Norm table and iteration log ---------------------------------------

// The eight column titles, each left-aligned in 11 characters (88 in all).
std::string NormTitleLine();
// One row: the iteration number and the record's values, each cell
// left-aligned in at least 11 characters; fixed point, never exponent form.
std::string NormRow(std::int64_t iteration, const Norms& norms);
// "Norms:", then the title line and one row per record, each on its own line
// after a tab; no final line end.
std::string NormTable(std::span<const Norms> norms);
// The iteration log beside a log file: same folder, the file's stem followed
// by "_ite.log".
std::filesystem::path IterationLogPath(const std::filesystem::path& log_file);

// Logs the table of all records at INFO through `log`, then appends the row
// of the last record to the iteration log beside the file of the first
// handler of `log`'s parent. Fails (after the table is logged, appending
// nothing) when that parent, its first handler or the handler's file is
// missing, when the list is empty, or when the file cannot be opened.
void Norms2Logfile(logging::Logger& log, std::span<const Norms> norms);
void Norms2Logfile(logging::Logger& log, const Norms& norms);

// Appends iteText and a line end to the file, creating it when missing.
void Norm2iteFile(const std::filesystem::path& file_ite, const std::string& iteText);

}  // namespace Corvane::Functions

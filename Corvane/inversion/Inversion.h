#pragma once
// The inversion engine: worker count, per-type damping and step tests of the
// damped Gauss-Newton update.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "Corvane/records/ConstraintTypes.h"
#include "Corvane/records/Dataclasses.h"
#include "Corvane/inversion/Norms.h"
#include "Corvane/inversion/Inversion_DOI.h"
#include "Corvane/inversion/SparseSolver.h"

namespace Corvane {

// Per-type working arrays are indexed by the ParameterType value.
using PerType = std::array<double, N_PARAMETER_TYPES>;
using PerTypeInt = std::array<int, N_PARAMETER_TYPES>;
using PerTypeBool = std::array<bool, N_PARAMETER_TYPES>;

// The processors this process may use: those of its affinity mask, at most
// a container's CPU limit rounded up; 1 when the system reports none.
int usable_processor_count();
// The CPU limit (processors, fractional) of the cgroup named by the text of
// /proc/self/cgroup under `cgroup_root`, its parents' included: the
// tightest of cgroup v2's cpu.max and v1's cfs quota over period; none when
// no limit is set.
std::optional<double> cgroup_cpu_limit(const std::filesystem::path& cgroup_root, const std::string& self_cgroup);
// The processor count worker counts are based on (usable_processor_count);
// replaceable for tests.
extern std::function<int()> logical_processor_count;

// A safe worker count: never more than the work items, always `reserved_cpus`
// processors left; a request of 0 or less means all but the reserved ones.
// The text is the remark of the last limit that applied, or "".
std::pair<int, std::string> Safe_number_of_Threads(int N_max_needed, std::optional<int> requested_thread,
                                                   int reserved_cpus = 2);

// Largest diagonal element of the normal matrix over each type's parameters,
// limited to [0.001, 100000]; 1.0 for types not in the map.
PerType MaxDiagParType(const SparseMatrix& GCG, const ParameterIndecies& model_ParType_idx,
                       int ParTypeMax = N_PARAMETER_TYPES);

// Diagonal matrix of the model vector's size with each parameter's damping value of its type.
SparseMatrix MakeDampMatrix(const PerType& damp, const Eigen::VectorXd& mod_ite,
                            const ParameterIndecies& model_ParType_idx);

// Per type: every entry of the step within its limit (ln(limit) for log-space types).
// A step that is not a number fails its type.
PerTypeBool Check_StepSizeMax(const Eigen::VectorXd& Mod_new, const Eigen::VectorXd& model_iteration,
                              const ParameterIndecies& model_ParType_idx, const PerType& max_step);

// True when every type in use has come down to at most 1.001 x its StepMin.
bool Check_StepMin(const std::vector<ParameterType>& ParTypes_InUse, const InversionSettings& settings,
                   const PerType& max_step);

// The damping table of one iteration: its header and one row per trial.
std::string DampingHeader(const std::vector<ParameterType>& parameter_types);
std::string DampingDataString(const std::vector<ParameterType>& ParTypes_InUse, const PerTypeInt& N_damp,
                              const PerType& DampVal, const PerType& stepMax, const std::string& status);

// A per-type settings array as a fixed working array. Entries a short array
// lacks are NaN: they belong to types not in use (reading a collection checks
// that every type in use has its entry).
PerType per_type_array(const Array& values);

// A forward engine: computes the model in slot `iteration` of every position,
// writes the gated responses into that slot and returns the Jacobian when asked.
using ForwardEngine = std::function<std::optional<SparseMatrixCRS>(ModelCollection&, int iteration,
                                                                   const InversionSettings&, bool Calc_G)>;

struct ModelUpdateResult {
    bool stop_iteration = false;
    SparseMatrix GCG;         // the damped matrix of the accepted trial
    Eigen::VectorXd Mod_new;  // the accepted trial model vector
    PerTypeInt N_Damp{};
    Functions::Norms norms{};
    std::optional<SparseMatrixCRS> B_new;  // with an L1 norm type, the constraint matrix of the trial
};

// The damped model update of one iteration: a search over per-type damping
// levels for a step within the step limits that lowers the total norm enough.
// Every trial model is stored as model `iteration` and forwarded; `max_step`
// is changed in place. `constraints` holds the vertical and lateral
// constraint vectors and roughness matrices of the norms (its B is not used).
ModelUpdateResult ModelUpdate(ModelCollection& models, const InversionSettings& settings, int iteration,
                              const PerTypeInt& N_Damp, PerType& max_step, const SparseMatrix& GCG,
                              const Eigen::VectorXd& Mod_new, const Eigen::VectorXd& Mod_old,
                              const ConstraintMatrices& constraints, const LCConnections& LC_connections_idx,
                              double previous_norm, const Functions::BoundNorm& norm_func,
                              const ForwardEngine& forward);

// EPSG codes taken as not UTM (geographic systems, and 0 for "not given").
inline constexpr int GEO_EPSG[] = {4326, 4979, 4269, 4267, 4258, 4301, 4210, 4229, 4230, 4314, 4201, 4322, 4807, 0};

// The single entry of every forward request of an inversion: prepares the
// waveform weights for engine-side convolution, then runs the engine the
// settings select.
std::optional<SparseMatrixCRS> Wrapper_Cal_Forward_G_AllModels(ModelCollection& Models, int iteration,
                                                               const InversionSettings& Settings, bool Calc_G = false);

// What an inversion leaves for the steps after its iterations.
struct InversionState {
    int ite_final = 0;
    std::vector<Functions::Norms> allNorms;
    std::optional<SparseMatrixCRS> G;  // of the model before the last pass's new model
    Eigen::VectorXd dMod;              // forward data of the same model
    SparseMatrixCRS Cd_inv;
    Eigen::VectorXd dObs, cObs;
    SparseMatrixCRS B;  // iteration 0's, or the last rebuilt one with an L1 norm
    SparseMatrix Cm_inv;
    std::vector<std::int64_t> SCI_model_sort_idx;  // empty without SCI
    LCConnections LC_connections_idx;
    double t_start = 0.0;  // seconds of the run timer at entry
};

// Inverts every position of the collection at once by damped least squares,
// changing the collection and `Settings` in place. `forward` replaces the
// engine choice (tests drive the inversion with a stand-in forward model).
InversionState RunInversionIterations(InversionSettings& Settings, ModelCollection& Models, logging::Logger& log,
                                      const ForwardEngine& forward);
// The steps after the iterations: final norms, model analysis, depth of
// investigation, trimmed forward slots, the input order restored after SCI,
// the run time, waveform weights cleared.
void finish_inversion(const InversionSettings& Settings, ModelCollection& Models, logging::Logger& log,
                      InversionState& state, const ForwardEngine& forward);

// The closing line of a run: seconds below 180 s, minutes from then on.
std::string RunTimeLine(double runTime);

// Layer thicknesses (m) of the DOI layering: N values summing to Dep_Max, the
// first Dep_Max / N / 4, each from the third on 10^(1/(N-1)) times the one
// above. (Processing::Log_Thk_Mod is the start-model layering, another rule.)
Array Log_Thk_Mod(std::int64_t N, double Dep_Max);

// One DOI model per position: the position's last model resampled onto
// DOINlayer - 1 thicknesses down to DOIdepthMax and a half-space; geometry
// values taken over unchanged, IP values resampled in IP collections (empty
// arrays otherwise). Reads only.
std::vector<ModelPtr> RediscretizeModels(const ModelCollection& models, const InversionSettings& settings);

// The Jacobian of the DOI models and the index map of their layout. The models
// go into every position as iteration `ite_DOI` for one forward run with the
// collection switched to the smooth DOI layout; the collection is restored
// afterwards, also when the forward run fails.
std::pair<std::optional<SparseMatrixCRS>, ParameterIndecies> CalcG_ReDiscModels(
    ModelCollection& Models, const std::vector<ModelPtr>& ReDisc_models, const InversionSettings& settings, int ite_DOI,
    const ForwardEngine& forward = Wrapper_Cal_Forward_G_AllModels);
ModelCollection& RunInversion(InversionSettings& Settings, ModelCollection& Models,
                              logging::Logger& log = logging::get_logger("Corvane Inversion"));

// The Gauss-Newton normal equations of the current model m:
// (G^T Cd^-1 G + B + Cm^-1) dm = G^T Cd^-1 (dObs - dMod) - B m + Cm^-1 (m_prior - m).
struct NormalEquations {
    SparseMatrix GCG;
    Eigen::VectorXd rhs;
};
NormalEquations assemble_normal_equations(const SparseMatrix& G, const SparseMatrix& Cd_inv, const SparseMatrix& B,
                                          const SparseMatrix& Cm_inv, const Eigen::VectorXd& dObs,
                                          const Eigen::VectorXd& dMod, const Eigen::VectorXd& Mod_old,
                                          const Eigen::VectorXd& Mod_prior);

// True when the run's settings ask for an L1 norm of either constraint kind: B
// is then rebuilt for every new model.
bool rebuilds_constraints(const InversionSettings& settings);

}  // namespace Corvane

#pragma once
// The inversion engine: worker count, per-type damping and step tests of the
// damped Gauss-Newton update.
#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "Corvane/Dataclasses.h"
#include "Corvane/SparseSolver.h"

namespace Corvane {

// Per-type working arrays are indexed by the ParameterType value.
using PerType = std::array<double, N_PARAMETER_TYPES>;
using PerTypeInt = std::array<int, N_PARAMETER_TYPES>;
using PerTypeBool = std::array<bool, N_PARAMETER_TYPES>;

// The number of logical processors, 1 when the system reports none; replaceable for tests.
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

}  // namespace Corvane

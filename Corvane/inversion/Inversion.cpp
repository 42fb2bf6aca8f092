/*
 * Runs a regularised least-squares inversion of layered earth models and writes the results back
 * into the model collection. RunInversion calls RunInversionIterations, which fixes the settings,
 * measures the start models and then repeats a cycle of Jacobian, normal equations and damped
 * step; ModelUpdate does the damping search inside each cycle. InversionState carries matrices,
 * norms and the final iteration number on to finish_inversion, which stores norms, uncertainties
 * and DOI values. The ModelCollection is shared and changed throughout: iteration k of a position
 * is model slot k, and slot 0 is the start model. The forward engine is passed in as a callable,
 * so the iteration logic depends just on its call signature.
 */
#include "Corvane/inversion/Inversion.h"
#include "Corvane/inversion/ModelAnalysis.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <tuple>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Corvane/forward/ForwardLibrary.h"
#include "Corvane/parallel/ForwardLibrary_Parallel.h"
#include "Corvane/support/Logging.h"
#include "Corvane/forward/Waveform_convolution.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

namespace {

// The first number of a file, none when it has none (or says "max").
std::optional<double> number_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    double v = 0.0;
    // The extraction fails on a missing file, an empty one and a word such as "max" alike, so
    // callers can't tell these cases apart and needn't.
    if (in >> v) return v;
    return std::nullopt;
}

// Quota over period of one cgroup folder, none without a limit there.
std::optional<double> folder_cpu_limit(const std::filesystem::path& dir) {
    std::ifstream v2(dir / "cpu.max");
    std::string quota;
    double period = 0.0;
    // A readable v2 file decides alone: "150000 100000" gives 1.5 processors, and "max 100000"
    // gives no limit without looking at the v1 files. The quota is read as text because it may be
    // that word.
    if (v2 >> quota >> period) {
        if (quota == "max" || !(period > 0.0)) return std::nullopt;
        try {
            const double q = std::stod(quota);
            return q > 0.0 ? std::optional<double>(q / period) : std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // The v1 files are reached when cpu.max can't be read. An unlimited v1 group holds a quota of
    // -1, which the test for positive values turns into no limit.
    const auto q = number_in(dir / "cpu.cfs_quota_us"), p = number_in(dir / "cpu.cfs_period_us");
    if (q && p && *q > 0.0 && *p > 0.0) return *q / *p;
    return std::nullopt;
}

}  // namespace

// Parses the text of /proc/self/cgroup line by line, collects the folders to look in and returns
// the smallest limit found. The root and the text are parameters, so the lookup can run on a
// made-up folder tree. For "4:cpu,cpuacct:/a/b" it tries a/b, then a, then the top, under both
// "cpu,cpuacct" and "cpu" below the root.
std::optional<double> cgroup_cpu_limit(const std::filesystem::path& cgroup_root, const std::string& self_cgroup) {
    // Folders of the process's own cgroup under each hierarchy that may hold
    // the cpu controller: v2 ("0::/path") and v1 ("n:cpu,cpuacct:/path").
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> leaves;  // (hierarchy, own folder)
    std::istringstream lines(self_cgroup);
    for (std::string line; std::getline(lines, line);) {
        // Lines without two colons are skipped. Only the first two colons split the line, so a
        // path that itself contains a colon stays whole.
        const auto a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        // The leading slash has to go: joining a hierarchy with an absolute path would discard the
        // hierarchy and look in the file system's root instead.
        const std::filesystem::path own = std::filesystem::path(line.substr(b + 1)).relative_path();
        if (controllers.empty()) leaves.emplace_back(cgroup_root, own);
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');) {
            if (name != "cpu") continue;
            // The controller list may be mounted under its full name or under plain "cpu", so both
            // folders are tried. A folder that doesn't exist yields no limit and so does no harm.
            leaves.emplace_back(cgroup_root / controllers, own);
            if (controllers != "cpu") leaves.emplace_back(cgroup_root / "cpu", own);
        }
    }
    // The tightest limit of the folder and its parents up to the hierarchy's
    // top (a container sees its own cgroup as the top).
    std::optional<double> limit;
    for (const auto& [hierarchy, own] : leaves) {
        // The empty path is tried before the loop ends, because joined with the hierarchy it names
        // the top folder. For a/b the order is a/b, a, empty. Parents count because a cgroup can't
        // use more than its ancestors allow.
        for (std::filesystem::path dir = own;; dir = dir.parent_path()) {
            if (const auto l = folder_cpu_limit(hierarchy / dir)) limit = limit ? std::min(*limit, *l) : *l;
            if (dir.empty()) break;
        }
    }
    return limit;
}

// Starts from the online processors, replaces that count by the affinity mask's when it can be
// read, and then caps it by the cgroup limit. Each failing source leaves the earlier value in
// place, and the result is at least 1.
int usable_processor_count() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    int n = online > 0 ? static_cast<int>(online) : 1;
    // The processors of the affinity mask (taskset, a cpuset).
    const long configured = std::max(::sysconf(_SC_NPROCESSORS_CONF), online);
    // The mask is sized by configured processors, not just online ones, since sched_getaffinity
    // fails when the buffer is smaller than the kernel's mask. A failure here isn't fatal; the
    // online count then stands.
    const int slots = static_cast<int>(std::clamp(configured, 1L, 1L << 16));
    if (cpu_set_t* set = CPU_ALLOC(slots)) {
        const std::size_t size = CPU_ALLOC_SIZE(slots);
        if (::sched_getaffinity(0, size, set) == 0) {
            const int in_mask = CPU_COUNT_S(size, set);
            if (in_mask > 0) n = in_mask;
        }
        CPU_FREE(set);
    }
    // A container's CPU limit, rounded up to whole processors.
    std::ifstream self("/proc/self/cgroup");
    const std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    // A limit of 1.5 gives 2 processors and 0.5 gives 1. The tiny subtraction keeps rounding noise
    // from adding one: 2.0000000001 stays 2 instead of becoming 3.
    if (const auto limit = cgroup_cpu_limit("/sys/fs/cgroup", text))
        n = std::min(n, std::max(1, static_cast<int>(std::ceil(*limit - 1e-9))));
    return n;
}

// A replaceable function object rather than a direct call, so another processor count can be put
// in its place. Safe_number_of_Threads reads it on each call and treats a result of zero or less
// as 1.
std::function<int()> logical_processor_count = [] { return usable_processor_count(); };

// Picks the thread count and a text that explains a reduction, empty when there was none. A
// missing, zero or negative request means as many threads as the machine allows after the reserved
// processors. With 8 processors, 1 reserved, 10 threads needed and 12 requested, the count goes
// from 12 to 10 and then to 7.
std::pair<int, std::string> Safe_number_of_Threads(int N_max_needed, std::optional<int> requested_thread,
                                                   int reserved_cpus) {
    std::string text;
    int total_cpus = logical_processor_count();
    if (total_cpus <= 0) total_cpus = 1;
    const int max_safe_threads = std::max(1, total_cpus - reserved_cpus);
    int safe = (!requested_thread || *requested_thread <= 0) ? max_safe_threads : *requested_thread;
    if (safe > N_max_needed) {
        safe = N_max_needed;
        text = cat(", N-threads set to ", N_max_needed, " (only ", N_max_needed, " threads are needed)");
    }
    // Tested after the limit on needed threads, so when both apply the processor limit decides and
    // its text replaces the earlier one.
    if (safe > max_safe_threads) {
        safe = max_safe_threads;
        text =
            cat(", N-threads redued to ", max_safe_threads, " for system stability (total PC-CPUs: ", total_cpus, ")");
    }
    return {safe, text};
}

// Gives the scale that the damping of each type starts from. Results are held between 0.001 and
// 100000, so a type with zero sensitivity still gets some damping. NaN entries lose every
// comparison in std::max; if a type has nothing else, its value stays at minus infinity and is
// raised to 0.001. Types without positions keep 1.0.
PerType MaxDiagParType(const SparseMatrix& GCG, const ParameterIndecies& model_ParType_idx, int ParTypeMax) {
    PerType out;
    out.fill(1.0);
    (void)ParTypeMax;  // the working arrays always hold one entry per parameter type
    const Eigen::VectorXd diagonal = GCG.diagonal();
    for (const auto& [type, positions] : model_ParType_idx) {
        if (positions.empty()) continue;
        double largest = -std::numeric_limits<double>::infinity();
        for (auto p : positions) largest = std::max(largest, diagonal[static_cast<Eigen::Index>(p)]);
        if (largest > 100000.0) largest = 100000.0;
        if (!(largest >= 0.001)) largest = 0.001;
        out[static_cast<std::size_t>(index(type))] = largest;
    }
    return out;
}

// Builds a diagonal matrix with the damping of its type at each parameter's position. The model
// vector serves for its length alone. ModelUpdate adds the result to the GCG matrix, so a larger
// value shortens the step of that type.
SparseMatrix MakeDampMatrix(const PerType& damp, const Eigen::VectorXd& mod_ite,
                            const ParameterIndecies& model_ParType_idx) {
    const auto n = mod_ite.size();
    SparseMatrix D(n, n);
    std::vector<Eigen::Triplet<double>> entries;
    for (const auto& [type, positions] : model_ParType_idx)
        for (auto p : positions)
            entries.emplace_back(static_cast<int>(p), static_cast<int>(p), damp[static_cast<std::size_t>(index(type))]);
    // By default Eigen sums entries for the same cell. The functor keeps the last one instead, so
    // a position listed twice isn't damped twice.
    D.setFromTriplets(entries.begin(), entries.end(), [](double, double b) { return b; });
    return D;
}

// Judges each type as a whole: one parameter with too large a step makes the type invalid, and
// ModelUpdate then raises the damping of that type alone. The vector Mod_new holds a step, not a
// model.
PerTypeBool Check_StepSizeMax(const Eigen::VectorXd& Mod_new, const Eigen::VectorXd&,
                              const ParameterIndecies& model_ParType_idx, const PerType& max_step) {
    PerTypeBool valid;
    valid.fill(true);
    for (const auto& [type, positions] : model_ParType_idx) {
        const auto t = static_cast<std::size_t>(index(type));
        // For a type in log space the limit is a factor. A max_step of 2 gives a bound of ln 2 =
        // 0.693, so the value may at most double or halve. Other types compare the step in their
        // own unit.
        const double bound = PARAMETER_INFO(type).Log_space ? std::log(max_step[t]) : max_step[t];
        for (auto p : positions) {
            // Written as "within" so that a NaN step fails.
            if (!(std::abs(Mod_new[static_cast<Eigen::Index>(p)]) <= bound)) {
                valid[t] = false;
                break;
            }
        }
    }
    return valid;
}

// Tells whether no further shrinking of the step limits is possible; a single type in use that is
// still above its minimum makes it false. ModelUpdate passes the answer to judge_trial, where it
// turns a small norm change from a reason to retry into a reason to stop.
bool Check_StepMin(const std::vector<ParameterType>& ParTypes_InUse, const InversionSettings& settings,
                   const PerType& max_step) {
    for (ParameterType t : ParTypes_InUse) {
        const double minimum = per_type_value(settings.StepMin, t, "StepMin");
        // The 0.1 percent margin absorbs rounding from repeated division and multiplication. With
        // a minimum of 1.05, limits up to 1.05105 count as reached.
        if (max_step[static_cast<std::size_t>(index(t))] > 1.001 * minimum) return false;
    }
    return true;
}

namespace {
std::string label_of(ParameterType t) {
    if (t == ParameterType::TxHeight) return "TxH";
    if (t == ParameterType::RxTxDist) return "Rx-Tx";
    return std::string(to_string(t));
}
// Pads but never cuts, so a text longer than its column shifts the rest of the row instead of
// losing characters.
std::string left(std::string text, std::size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text;
}
std::string fixed(double value, int decimals) {
    char buf[64];
    // The buffer bounds the output: a number that needs more than 63 characters is cut, not
    // written past the end.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}
}  // namespace

std::string DampingHeader(const std::vector<ParameterType>& parameter_types) {
    std::string out = "Damping GCG-matrix:\n";
    for (ParameterType t : parameter_types) {
        const std::string label = label_of(t);
        out += left(label + "#", 9) + left(label + "_Val", 14) + left(label + "_StepMax", 15);
    }
    return out + left("    Status", 14) + "\n";
}

std::string DampingDataString(const std::vector<ParameterType>& ParTypes_InUse, const PerTypeInt& N_damp,
                              const PerType& DampVal, const PerType& stepMax, const std::string& status) {
    std::string out;
    for (ParameterType t : ParTypes_InUse) {
        const auto i = static_cast<std::size_t>(index(t));
        out +=
            " " + left(std::to_string(N_damp[i]), 9) + left(fixed(DampVal[i], 3), 14) + left(fixed(stepMax[i], 3), 15);
    }
    return out + left(status, 14) + "\n";
}

// Turns a settings list into one entry per parameter type. Surplus entries are dropped and missing
// ones become NaN, not zero. A NaN step limit makes Check_StepSizeMax reject the type, because its
// comparison is written to fail on NaN.
PerType per_type_array(const Array& values) {
    PerType out;
    out.fill(std::numeric_limits<double>::quiet_NaN());
    std::copy_n(values.begin(), std::min(values.size(), out.size()), out.begin());
    return out;
}

// Forms the Gauss-Newton system before damping. Its unknown is the step from Mod_old, not the new
// model, which is why the right-hand side holds three residuals: the data misfit, the roughness of
// the present model and its distance from the prior.
NormalEquations assemble_normal_equations(const SparseMatrix& G, const SparseMatrix& Cd_inv, const SparseMatrix& B,
                                          const SparseMatrix& Cm_inv, const Eigen::VectorXd& dObs,
                                          const Eigen::VectorXd& dMod, const Eigen::VectorXd& Mod_old,
                                          const Eigen::VectorXd& Mod_prior) {
    // G^T Cd^-1 is formed once and serves the matrix and the right-hand side.
    const SparseMatrix GC = SparseMatrix(G.transpose()) * Cd_inv;
    NormalEquations ne;
    // A stored zero diagonal keeps every diagonal entry in the pattern, so all
    // damping trials share one pattern (and one column ordering).
    SparseMatrix zero_diagonal(G.cols(), G.cols());
    std::vector<Eigen::Triplet<double>> diagonal;
    diagonal.reserve(static_cast<std::size_t>(G.cols()));
    for (Eigen::Index i = 0; i < G.cols(); ++i) diagonal.emplace_back(i, i, 0.0);
    zero_diagonal.setFromTriplets(diagonal.begin(), diagonal.end());
    ne.GCG = SparseMatrix(GC * G) + B + Cm_inv + zero_diagonal;
    ne.GCG.makeCompressed();
    // B enters with a minus sign because the constraints pull the present model's roughness
    // towards zero, whereas the prior term pulls towards Mod_prior. At a model that fits the data,
    // has no roughness and equals the prior, the right-hand side is zero and so is the step.
    ne.rhs = GC * (dObs - dMod) - B * Mod_old + Cm_inv * (Mod_prior - Mod_old);
    return ne;
}

// With a norm type of 1 the constraint matrices depend on the model. They are then rebuilt for
// each measured trial, and an accepted trial's B goes into the next iteration.
bool rebuilds_constraints(const InversionSettings& settings) {
    return settings.NormType_VerticalCon == 1 || settings.NormType_LateralCon == 1;
}

namespace {

int largest_level(const PerTypeInt& levels) { return *std::max_element(levels.begin(), levels.end()); }

// The pointer refers into the optional, so it's valid only while that optional lives and keeps its
// value.
const SparseMatrixCRS* optional_ptr(const std::optional<SparseMatrixCRS>& m) { return m ? &*m : nullptr; }

std::string fixed4(double v) { return fixed(v, 4); }

// The per-type settings of the damping search.
struct DampingSchedule {
    PerType scaling, scaling_up, scaling_max, factor_up, step_up, step_down, step_min;

    explicit DampingSchedule(const InversionSettings& s)
        : scaling(per_type_array(s.Damp_MaxDiag_Scaling)),
          scaling_up(per_type_array(s.Damp_MaxDiag_ScalingUp)),
          scaling_max(per_type_array(s.Damp_MaxDiag_ScalingMax)),
          factor_up(per_type_array(s.Damp_FactorUp)),
          step_up(per_type_array(s.StepMaxUp)),
          step_down(per_type_array(s.StepMaxDown)),
          step_min(per_type_array(s.StepMin)) {}
};

// Start values: the largest diagonal element per type over a divisor that
// grows with the iteration, so later iterations start with less damping.
PerType damping_start_values(const SparseMatrix& GCG, const ParameterIndecies& idx, const DampingSchedule& d,
                             int iteration) {
    PerType damp_start{};
    const PerType max_diag = MaxDiagParType(GCG, idx);
    for (std::size_t t = 0; t < damp_start.size(); ++t) {
        // With scaling 10, scaling_up 2 and scaling_max 100, the divisor is 10 in iteration 1, 40
        // in iteration 3, and 100 in iteration 5, where 160 would exceed the cap. A largest
        // diagonal of 500 thus starts at a damping of 50, 12.5 and 5.
        const double divisor = std::min(d.scaling[t] * std::pow(d.scaling_up[t], iteration - 1), d.scaling_max[t]);
        damp_start[t] = max_diag[t] / divisor;
    }
    return damp_start;
}

// The damping of each type at its level: the start value times Damp_FactorUp per level above the first.
PerType damping_values(const PerType& damp_start, const DampingSchedule& d, const PerTypeInt& levels) {
    PerType damp_val{};
    // Level 1 leaves the start value unchanged. With a factor of 3, level 3 multiplies it by 9.
    for (std::size_t t = 0; t < damp_val.size(); ++t)
        damp_val[t] = damp_start[t] * std::pow(d.factor_up[t], levels[t] - 1);
    return damp_val;
}

// The step of the damped system; none when the matrix is singular.
std::optional<Eigen::VectorXd> solve_trial(SuperLUSolver& lu, const SparseMatrix& damped, const Eigen::VectorXd& rhs) {
    try {
        // Only a LinAlgError counts as a singular matrix; other exceptions pass through to the
        // caller. The solver object belongs to ModelUpdate and is reused from trial to trial.
        lu.factorize(damped);
        return lu.solve(rhs);
    } catch (const LinAlgError&) {
        return std::nullopt;
    }
}

struct TrialNorms {
    Functions::Norms norms;
    std::optional<SparseMatrixCRS> B_new;  // rebuilt for the trial with an L1 norm type
};

// Stores the trial as model `iteration`, forwards it and measures it: with
// an L1 norm type against the constraints rebuilt for the trial model.
TrialNorms measure_trial(ModelCollection& models, const InversionSettings& settings, int iteration,
                         const Eigen::VectorXd& trial, const ConstraintMatrices& constraints,
                         const LCConnections& LC_connections_idx, double previous_norm,
                         const Functions::BoundNorm& norm_func, const ForwardEngine& forward) {
    // The order matters: the forward engine gets the collection and an iteration number, so the
    // trial must be stored first, and its response can be read back only after the run. No
    // Jacobian is requested, since a rejected trial would waste it.
    models.AddNewModel(settings, trial, iteration);
    forward(models, iteration, settings, false);
    const Eigen::VectorXd dMod = models.GetForwardDataVector(iteration, settings.LogData);

    TrialNorms out;
    ConstraintMatrices trial_constraints;
    const ConstraintMatrices* used = &constraints;
    // The rebuilt matrices live in a local variable that outlasts the norm call, which takes
    // pointers into it. Just B is handed on, as a copy in B_new.
    if (rebuilds_constraints(settings)) {
        trial_constraints = models.MakeB(iteration, LC_connections_idx);
        out.B_new = trial_constraints.B;
        used = &trial_constraints;
    }
    out.norms = norm_func(dMod, used->con_vert, used->con_lateral, optional_ptr(used->Roughness_VC),
                          optional_ptr(used->Roughness_LC), trial, previous_norm);
    if (previous_norm == 0.0) out.norms.RelativeChange = 0.0;  // no relative change from a zero norm
    return out;
}

// What a measured trial leads to: the end of the iterations, a smaller step
// limit and more damping (too small a change of the norm), or the accepted step.
enum class Verdict { StopIterations, ShrinkStep, Accept };

struct Judgement {
    Verdict verdict;
    std::string status;  // the trial's row in the damping table
};

// Turns the norms into one of three verdicts, with the stop rules tested first. With a threshold
// of 0.01, a change of 0.004 asks for a smaller step while limits and damping leave room, and ends
// the run once either is exhausted. A change of 0.05 is accepted unless the norm or iteration
// limit ends the run.
Judgement judge_trial(const Functions::Norms& norms, const InversionSettings& settings, int iteration,
                      bool step_min_reached, bool max_damping) {
    const bool small_change = norms.RelativeChange <= settings.NormRelChange;
    const bool stop = ((step_min_reached || max_damping) && small_change) || norms.Total <= settings.NormAbsMin ||
                      iteration >= settings.IteMax;
    // The text names the step minimum or the damping ceiling whenever one holds, even if the total
    // norm or the iteration count also ends the run. The rules that were met are logged one by one
    // in log_end_reasons.
    if (stop)
        return {Verdict::StopIterations, step_min_reached ? "MinStep reached  -> Stop damping"
                                         : max_damping    ? "Reached max damping level -> Stop damping"
                                                          : "OK - damping     -> Stop damping"};
    if (small_change)
        return {Verdict::ShrinkStep, "RelNorm Change(" + fixed4(norms.RelativeChange) + ") < Threshold(" +
                                         fixed4(settings.NormRelChange) +
                                         ") -> Decreasing StepMax -> Continue damping"};
    return {Verdict::Accept, "OK Step/damping  -> Stop damping"};
}

}  // namespace

// Searches for a damped step that respects the step limits and changes the norm enough. Mod_new is
// the right-hand side of the normal equations; solving turns it into a step. max_step is changed
// in place and carries over to the next iteration, while the damping levels travel through the
// result. Each forward run is costly, so a trial is forwarded only after its step has passed the
// size check, except at the top level.
ModelUpdateResult ModelUpdate(ModelCollection& models, const InversionSettings& settings, int iteration,
                              const PerTypeInt& N_Damp_in, PerType& max_step, const SparseMatrix& GCG,
                              const Eigen::VectorXd& Mod_new, const Eigen::VectorXd& Mod_old,
                              const ConstraintMatrices& constraints, const LCConnections& LC_connections_idx,
                              double previous_norm, const Functions::BoundNorm& norm_func,
                              const ForwardEngine& forward) {
    auto& log = logging::get_logger("ModelUpdate");
    const auto& types = models.ParTypes_InUse;
    const ParameterIndecies& idx = models.model_ParType_idx();
    const DampingSchedule schedule(settings);
    const int ntry_max = settings.Damp_NtryMax;
    const PerType damp_start = damping_start_values(GCG, idx, schedule, iteration);
    // Each iteration starts three levels below where the previous one ended.
    PerTypeInt levels = N_Damp_in;
    // The levels from the last iteration were at most ntry_max, so the loop below starts within
    // its bound. A level of 6 restarts at 3, and levels 1 to 4 restart at 1.
    for (int& n : levels) n = std::max(n - 3, 1);

    std::string table = DampingHeader(types);
    SuperLUSolver lu;
    // Each retry happens below the top level and raises at least one level by one, so the loop
    // can't pass ntry_max or run forever. At the top level a trial is measured, and judge_trial
    // never answers ShrinkStep there, so the loop returns.
    while (largest_level(levels) <= ntry_max) {
        const bool top_level = largest_level(levels) >= ntry_max;
        const PerType damp_val = damping_values(damp_start, schedule, levels);
        const SparseMatrix damped = GCG + MakeDampMatrix(damp_val, Mod_old, idx);
        // The lambda reads levels and max_step by reference. A row must therefore be written
        // before either is changed, or the table would show the values of the next trial.
        auto row = [&](const std::string& status) {
            table += DampingDataString(types, levels, damp_val, max_step, status);
        };

        std::optional<Eigen::VectorXd> step = solve_trial(lu, damped, Mod_new);
        if (!step) {
            row("Singular Matrix -> Continue damping");
            // A singular matrix says nothing about which type is to blame, so all levels rise
            // together, unlike after the step check.
            if (!top_level) {
                for (int& n : levels) ++n;
                continue;
            }
            // No level is left: keep the current model (a zero step), which the stop rules then end.
            step = Eigen::VectorXd::Zero(Mod_old.size());
        }
        // At the top level the limits aren't applied, since no stronger damping is left to try.
        // The step is measured as it is, and the verdict decides.
        if (!top_level) {
            const PerTypeBool valid = Check_StepSizeMax(*step, Mod_old, idx, max_step);
            if (std::find(valid.begin(), valid.end(), false) != valid.end()) {
                row("StepMax exceeded -> Continue damping");
                for (std::size_t t = 0; t < levels.size(); ++t)
                    if (!valid[t]) ++levels[t];
                continue;
            }
        }

        const Eigen::VectorXd trial = Mod_old + *step;
        TrialNorms measured = measure_trial(models, settings, iteration, trial, constraints, LC_connections_idx,
                                            previous_norm, norm_func, forward);
        const Judgement j = judge_trial(measured.norms, settings, iteration, Check_StepMin(types, settings, max_step),
                                        largest_level(levels) >= ntry_max);
        row(j.status);
        if (j.verdict == Verdict::ShrinkStep) {
            // The limits are divided first and then raised to their minimum, so they never end
            // below it. With a limit of 4, a divisor of 2 and a minimum of 1.5, the sequence is 4,
            // 2, 1.5. At that point Check_StepMin holds and a further small change stops the
            // search.
            for (std::size_t t = 0; t < max_step.size(); ++t) max_step[t] /= schedule.step_down[t];
            for (int& n : levels) ++n;
            for (std::size_t t = 0; t < max_step.size(); ++t)
                if (max_step[t] < schedule.step_min[t]) max_step[t] = schedule.step_min[t];
            continue;
        }
        log.info(table);
        const bool stop = j.verdict == Verdict::StopIterations;
        // After an accepted step the limits grow for the next iteration, and the response before
        // it can go. On a stop that response stays, because RunInversionIterations may return to
        // the previous iteration when the last step raised the norm.
        if (!stop) {
            for (std::size_t t = 0; t < max_step.size(); ++t) max_step[t] *= schedule.step_up[t];
            if (!settings.FwrKeepAll) models.RemoveForward(iteration - 1);
        }
        return {stop, damped, trial, levels, measured.norms, std::move(measured.B_new)};
    }
    // Unreachable with Damp_NtryMax of 1 or more (refused otherwise at start-up).
    throw ValueError(cat("Damp_NtryMax must be at least 1, was ", ntry_max));
}

namespace {

double seconds_now() {
    // A steady clock has no meaningful zero but never jumps, so these values are good for
    // differences only.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string type_names(const std::vector<ParameterType>& types) {
    std::string out;
    for (ParameterType t : types) out += (out.empty() ? "" : ", ") + std::string(to_string(t));
    return out;
}

// Converts to a dense matrix first, which for a Jacobian costs rows times columns in memory.
// Callers therefore check that DEBUG is enabled before they build the text.
template <class Matrix>
std::string matrix_text(const Matrix& m) {
    std::ostringstream out;
    out << Eigen::MatrixXd(m).format(Eigen::IOFormat(6, 0, ", ", "\n", "[", "]"));
    return out.str();
}

std::string vector_text(const Eigen::VectorXd& v) {
    std::ostringstream out;
    out << v.transpose().format(
        Eigen::IOFormat(Eigen::FullPrecision, Eigen::DontAlignCols, ", ", ", ", "", "", "[", "]"));
    return out.str();
}

// Forced settings and the start-up lines (the set-up's checks in their order).
void configure_run(InversionSettings& Settings, ModelCollection& Models, logging::Logger& log, int N_Dataset) {
    // Refused before any work is done, because ModelUpdate relies on at least one damping level to
    // return a result.
    if (Settings.Damp_NtryMax < 1)
        throw ValueError(cat("Damp_NtryMax must be at least 1, was ", Settings.Damp_NtryMax));
    // These two lines form a chain: an IP model forces numerical derivatives, and those force
    // convolution mode 2. Both must come before the thread count, which depends on that mode.
    if (Models.IP_model) Settings.Numerical_Derivatives = true;
    if (Settings.Numerical_Derivatives) Settings.Waveform_Convolve = 2;
    // Mode 2 divides the work by model position and the other modes by data set, so more threads
    // than that would stand idle. Ten positions with two data sets each need at most 10 or 20
    // threads.
    const int Threads_max_needed = Settings.Waveform_Convolve == 2 ? Models.N_Model_position() : N_Dataset;
    // A negative EPSG or one listed in GEO_EPSG is not UTM. Every other code is taken as UTM
    // without a further check.
    const bool isUtm =
        Models.EPSG >= 0 && std::find(std::begin(GEO_EPSG), std::end(GEO_EPSG), Models.EPSG) == std::end(GEO_EPSG);
    std::string info_text;
    if (Settings.IteMax <= 0) {
        log.info_cat("Forward response only      : 'IteMax = ", Settings.IteMax, "'");
        // With no iterations there is nothing to constrain laterally, so both settings are cleared
        // and the coordinate checks of the other branch don't apply. Threads are kept only if
        // model analysis or DOI will need a Jacobian later.
        Settings.SCI_Contraints = false;
        Settings.LC_AutoScale = false;
        if (!Settings.DOIcalc && !Settings.ModelAnalysis) {
            Settings.N_Threads = 1;
            info_text = ", (forward response only, multi threaded off)";
        } else {
            std::tie(Settings.N_Threads, info_text) = Safe_number_of_Threads(Threads_max_needed, Settings.N_Threads);
        }
    } else {
        std::tie(Settings.N_Threads, info_text) = Safe_number_of_Threads(Threads_max_needed, Settings.N_Threads);
        // A triangulation needs at least three points. With fewer positions the run goes on with
        // LCI constraints instead of failing.
        if (Settings.SCI_Contraints && Models.N_Model_position() < 3) Settings.SCI_Contraints = false;
        auto refuse = [&](const char* setup) {
            const std::string text = cat("\nInput coordinate system EPSG (", Models.EPSG,
                                         ") is not a UTM-coordinate system. ", setup, " - inversion terminated.");
            log.critical(text);
            throw ConfigurationError(text);
        };
        if (Settings.SCI_Contraints) {
            log.info("Laretal constaint mode     : SCI");
            Settings.LC_AutoScale = true;
            if (!isUtm) refuse("SCI-setup not possible");
        } else if (Models.N_Model_position() > 1) {
            log.info("Laretal constaint mode     : LCI");
            if (Settings.LC_AutoScale && !isUtm) refuse("LCI-setup, with LC_AutoScale not possible");
        }
    }
    log.info_cat("Number of Threads          : ", Settings.N_Threads, info_text, "\n");
    if (Settings.LC_AutoScale && Models.N_Model_position() > 1)
        log.info_cat("\nAsuming input \"Model_position\" X,Y are UTM-coordinates (EPSG: ", Models.EPSG, ")");
    const bool layered = in_use(Models.ParTypes_InUse, ParameterType::Thk);
    if (layered && Settings.LC_ElevationRef) {
        Settings.LC_ElevationRef = false;
        log.info(
            "\nSettings-file, 'ElevationRef = True', this is not valid for layred model, ElevationRef automatic "
            "changed to 'False'\n");
    }
    if (Settings.DOIcalc && Settings.DOIreUseG) {
        if (layered) {
            Settings.DOIreUseG = false;
            log.info("\n'DOIreUseG = True' not supported for Layred model. 'DOIreUseG' set to False");
        } else if (Settings.IteMax < 1 && !Settings.ModelAnalysis) {
            // A forward-only run never asks for a Jacobian, so there is none to reuse. Model
            // analysis is the exception: finish_inversion runs it before the DOI, and it leaves
            // its G in the state.
            Settings.DOIreUseG = false;
            log.info("\n'DOIreUseG = True' not supported for 'IteMax = 0' (forward only). 'DOIreUseG' set to False");
        }
    }
}

// The run's summary lines; returns the number of data sets.
int log_run_summary(const ModelCollection& Models, logging::Logger& log) {
    int N_Dataset = 0;
    for (const auto& p : Models.Model_position) N_Dataset += p->N_DataSet();
    log.info("Model inv. parameter(s)    : " + type_names(Models.ParTypes_InUse));
    log.info_cat("Number of models           : ", Models.N_Model_position());
    log.info_cat("Number of layers/model     : ", Models.N_Layer);
    log.info_cat("Number of data sets        : ", N_Dataset);
    log.info_cat("Total number of data points: ", Models.TotalDataPoints());
    return N_Dataset;
}

// The terms of the normal equations that stay fixed over the iterations:
// the prior model with its covariance, the observed data with theirs.
struct FixedTerms {
    Eigen::VectorXd Mod_prior, con_prior;
    SparseMatrixCRS Cd_inv;
    Eigen::VectorXd dObs, cObs;
    SparseMatrix Cm_inv;
};

FixedTerms fixed_terms(const ModelCollection& Models, const InversionSettings& Settings, logging::Logger& log) {
    FixedTerms f;
    const bool debug = log.isEnabledFor(logging::DEBUG);
    // Index -1 asks for the prior model, where 0 and above are iterations. The caller must have
    // set up the prior first.
    f.Mod_prior = Models.GetModelParameterVector(-1);
    if (debug) log.debug("Mod_prior: " + vector_text(f.Mod_prior));
    f.con_prior = Models.GetPriorConstraintsVector();
    if (debug) log.debug("con_prior:" + vector_text(f.con_prior));
    std::tie(f.Cd_inv, f.dObs, f.cObs) = Models.MakeCd_dObs(Settings.LogData);
    if (debug)
        log.debug("Cd_inv: " + matrix_text(f.Cd_inv) + "\ndObs: " + vector_text(f.dObs) +
                  "\ncObs: " + vector_text(f.cObs));
    f.Cm_inv = Models.MakeCm_inv(f.con_prior, f.Mod_prior);
    if (debug) log.debug("Cm_inv: " + matrix_text(f.Cm_inv));
    return f;
}

// Why the iterations end, one line per rule met.
void log_end_reasons(logging::Logger& log, const Functions::Norms& norms, const InversionSettings& Settings,
                     int iteration) {
    // Several lines can appear for one stop. At least one does, since each stop rule in
    // judge_trial includes one of these three conditions.
    if (norms.RelativeChange <= Settings.NormRelChange)
        log.info("End Inversion: RelNorm Change(" + fixed4(norms.RelativeChange) + ") < Threshold value(" +
                 fixed4(Settings.NormRelChange) + ")");
    if (norms.Total <= Settings.NormAbsMin) log.info("End Inversion: Total Norm < " + fixed(Settings.NormAbsMin, 2));
    if (iteration >= Settings.IteMax)
        log.info_cat("End Inversion: Number of iterations reached max. number of ite: ", Settings.IteMax);
}

}  // namespace

// Measures the start models as iteration 0, then lets each iteration linearise at the model before
// it and take one damped step. Settings and Models are both changed. The returned state holds the
// fixed terms, the last B and G, the norms of all iterations and the iteration that counts as
// final, which can be one before the last.
InversionState RunInversionIterations(InversionSettings& Settings, ModelCollection& Models, logging::Logger& log,
                                      const ForwardEngine& forward) {
    const double t_start = seconds_now();
    if (!Settings.PriorModel) Models.CopyStartModelToPriorModel();
    // The summary runs first because its result is an argument of configure_run, so its log lines
    // precede the messages about forced settings. Everything after this line must see the adjusted
    // settings.
    configure_run(Settings, Models, log, log_run_summary(Models, log));

    InversionState state;
    if (Settings.SCI_Contraints) {
        // The index returned here belongs to the positions' sorted order. It is kept in the state
        // so that finish_inversion can undo the sorting at the end.
        std::tie(state.SCI_model_sort_idx, state.LC_connections_idx) = Models.Do_Delaunay_triangulation_xyPos();
    } else {
        state.LC_connections_idx = Models.Get_LCI_connections_idx();
    }
    const FixedTerms f = fixed_terms(Models, Settings, log);
    const bool ReCalcB = rebuilds_constraints(Settings);

    // Iteration 0: the start models' response and norms.
    int iteration = 0;
    log.info_cat("\nIteration: ", iteration, " ", std::string(80, '-'));
    Eigen::VectorXd Mod_old = Models.GetModelParameterVector(0);
    Models.reserve_iteration_slots(0);
    state.G = forward(Models, 0, Settings, false);
    state.dMod = Models.GetForwardDataVector(0, Settings.LogData);
    ConstraintMatrices constraints = Models.MakeB(0, state.LC_connections_idx);
    SparseMatrix B = constraints.B;
    // The observed data, prior and their uncertainties are the same for every norm of the run, so
    // they are bound once. Later calls supply only what depends on the model.
    const Functions::BoundNorm CalcNormFunc =
        Functions::PartialCalculateNorm(f.dObs, f.cObs, f.con_prior, f.Mod_prior, Models);
    Functions::Norms norms =
        CalcNormFunc(state.dMod, constraints.con_vert, constraints.con_lateral, optional_ptr(constraints.Roughness_VC),
                     optional_ptr(constraints.Roughness_LC), Mod_old);
    norms.IterationTime = seconds_now() - t_start;
    Functions::Norms2Logfile(log, norms);
    state.allNorms = {norms};
    PerTypeInt N_Damp;
    N_Damp.fill(1);
    PerType maxStep = per_type_array(Settings.StepMax);
    Functions::Norms prev_norms = norms;

    // Despite its name it holds the inverse covariance. It is a copy in the matrix type that
    // assemble_normal_equations takes, made once so that no iteration repeats the conversion.
    const SparseMatrix Cd = f.Cd_inv;
    for (iteration = 1; iteration <= Settings.IteMax; ++iteration) {
        const double time_ite_start = seconds_now();
        prev_norms = norms;
        log.info_cat("\nIteration: ", iteration, " ", std::string(80, '-'));
        Models.reserve_iteration_slots(iteration);
        Mod_old = Models.GetModelParameterVector(iteration - 1);
        // The Jacobian is taken at the previous model, the point the new step starts from. The
        // data vector is read again afterwards, so residuals and derivatives belong to the same
        // model.
        state.G = forward(Models, iteration - 1, Settings, true);
        if (log.isEnabledFor(logging::DEBUG)) log.debug("G Matrix: " + (state.G ? matrix_text(*state.G) : "None"));
        state.dMod = Models.GetForwardDataVector(iteration - 1, Settings.LogData);
        if (!state.G) throw ValueError("G matrix is non, calculate derivatives might be set to False");
        const NormalEquations ne = assemble_normal_equations(SparseMatrix(*state.G), Cd, B, f.Cm_inv, f.dObs,
                                                             state.dMod, Mod_old, f.Mod_prior);
        if (log.isEnabledFor(logging::DEBUG)) log.debug("Mod_new: " + vector_text(ne.rhs));
        ModelUpdateResult update =
            ModelUpdate(Models, Settings, iteration, N_Damp, maxStep, ne.GCG, ne.rhs, Mod_old, constraints,
                        state.LC_connections_idx, prev_norms.Total, CalcNormFunc, forward);
        N_Damp = update.N_Damp;
        norms = update.norms;
        norms.IterationTime = seconds_now() - time_ite_start;
        state.allNorms.push_back(norms);
        Functions::Norms2Logfile(log, state.allNorms);
        if (update.stop_iteration) {
            log_end_reasons(log, norms, Settings, iteration);
            break;
        }
        log.info("Continue to next iteration -->");
        // Reached only when the iterations go on, so after a stop B is still the matrix that the
        // last normal equations used. That is the one stored in the state.
        if (ReCalcB && update.B_new) B = *update.B_new;
    }
    // A loop that ends by its own condition leaves the counter one too high. With IteMax 0 or
    // negative, the counter is 1 after the loop and becomes 0 here; a break in iteration 3 of 10
    // leaves it at 3.
    iteration = std::min(iteration, std::max(Settings.IteMax, 0));
    state.Cd_inv = f.Cd_inv;
    state.dObs = f.dObs;
    state.cObs = f.cObs;
    state.B = SparseMatrixCRS(B);
    state.Cm_inv = f.Cm_inv;

    // A last step that raised the total norm is not kept.
    if (norms.Total > prev_norms.Total) {
        log.info_cat("Total Norm increased for iteration: ", iteration,
                     " -> Final model from iteration: ", iteration - 1);
        Models.RemoveForward(iteration);
        --iteration;
    }
    if (iteration > 0 && !Settings.FwrKeepAll) Models.RemoveForward(iteration - 1);
    state.ite_final = iteration;
    Models.CalculateDataFitPerModel(state.ite_final, Settings.LogData);
    state.t_start = t_start;
    return state;
}

// Chooses the forward routine from thread count, convolution mode and derivative mode. More than
// one thread takes precedence over the rest, and the parallel routine gets the full settings.
// Numerical derivatives are looked at only in mode 2, which configure_run guarantees for them.
std::optional<SparseMatrixCRS> Wrapper_Cal_Forward_G_AllModels(ModelCollection& Models, int iteration,
                                                               const InversionSettings& Settings, bool Calc_G) {
    // The second derivatives of the waveforms are computed on the first call and kept in the
    // collection for all later ones. finish_inversion clears them, so a later run on the same
    // collection computes them anew.
    if (Settings.Waveform_Convolve == 2 && !Models.waveforms_time_deriv2) {
        const auto unique = Models.add_waveformId_to_all_datasets();
        Models.waveforms_time_deriv2 = get_waveforms_deriv2_unique(unique);
    }
    if (Settings.N_Threads > 1)
        return Calc_Forward_G_AllModels_Persistent(Models, iteration, Settings, Calc_G, Settings.N_Threads);
    if (Settings.Waveform_Convolve == 2) {
        if (Settings.Numerical_Derivatives)
            return Calc_Forward_G_AllModels_Serial_NumDeriv(Models, iteration, Settings, Calc_G);
        return Calc_Forward_G_AllModels_Serial_WavConv(Models, iteration, Settings, Calc_G);
    }
    return Calc_Forward_G_AllModels_Serial(Models, iteration, Settings, Calc_G);
}

ModelCollection& RunInversion(InversionSettings& Settings, ModelCollection& Models, logging::Logger& log) {
    InversionState state = RunInversionIterations(Settings, Models, log, Wrapper_Cal_Forward_G_AllModels);
    finish_inversion(Settings, Models, log, state, Wrapper_Cal_Forward_G_AllModels);
    return Models;
}

// Gives N thicknesses that sum to Dep_Max and grow with depth along a logarithmic scale. For N = 4
// and a depth of 100 the raw values are 6.25, 11.35, 24.45 and 52.68, together 94.73; scaling by
// 1.0556 gives about 6.60, 11.98, 25.81 and 55.61.
Array Log_Thk_Mod(std::int64_t N, double Dep_Max) {
    if (N < 1) throw ValueError(cat("Log_Thk_Mod needs at least one thickness, got ", static_cast<long long>(N)));
    // Written as a negated comparison so that NaN is refused along with zero and negative depths.
    if (!(Dep_Max > 0.0) || !std::isfinite(Dep_Max))
        throw ValueError(cat("Log_Thk_Mod needs a positive finite depth, got ", Dep_Max));
    const auto n = static_cast<std::size_t>(N);
    const double thk_start = Dep_Max / static_cast<double>(N) / 4.0;
    const double remaining_depth = Dep_Max - thk_start;
    std::vector<double> log_ratios(n, 1.0);
    // For a single thickness this loop doesn't run, which also avoids dividing by n - 1 = 0. The
    // one value, a quarter of the depth, is then scaled up to the full depth.
    for (std::size_t k = 1; k < n; ++k)
        log_ratios[k] = std::pow(10.0, static_cast<double>(k) / static_cast<double>(n - 1));
    double log_sum = 0.0;
    for (double r : log_ratios) log_sum += r;
    // The first ratio's share of the remaining depth goes to no layer; the
    // final scaling gives it back to all of them.
    Array thk(n, thk_start);
    for (std::size_t i = 1; i < n; ++i) thk[i] = log_ratios[i] / log_sum * remaining_depth;
    double sum = 0.0;
    for (double t : thk) sum += t;
    const double scale = Dep_Max / sum;
    for (double& t : thk) t *= scale;
    return thk;
}

// Makes one model per position on a common, finer-controlled layer grid and averages the last
// model's values onto it. Transmitter height and Rx-Tx distance are carried over, so only the
// layering differs. The collection itself isn't changed; CalcG_ReDiscModels inserts the models
// later.
std::vector<ModelPtr> RediscretizeModels(const ModelCollection& models, const InversionSettings& settings) {
    // The lowest layer has no thickness because it reaches down without end, so DOINlayer layers
    // need one thickness less. Log_Thk_Mod throws when DOINlayer is below 2.
    const Array thk_DOI_model = Log_Thk_Mod(settings.DOINlayer - 1, settings.DOIdepthMax);
    std::vector<ModelPtr> ReDisc_models;
    ReDisc_models.reserve(models.Model_position.size());
    for (const auto& position : models.Model_position) {
        const ModelIteration_1D& last = *position->last_model_ite();
        auto DOI_model = ModelIteration_1D::construct_unchecked();
        DOI_model->Thk = thk_DOI_model;
        DOI_model->TxHeight = last.TxHeight;
        DOI_model->RxTxDist = last.RxTxDist;
        const Array last_dep = last.Dep();
        const Array doi_dep = DOI_model->Dep();
        auto resample = [&](const std::optional<Array>& values, ParameterType type, bool IPpar) {
            if (!values) throw ValueError(cat("The last model has no ", to_string(type), " values to resample"));
            return MeanRes(*values, last_dep, doi_dep, IPpar);
        };
        DOI_model->Res = resample(last.Res, ParameterType::Res, false);
        if (models.IP_model) {
            DOI_model->IP_Cha = resample(last.IP_Cha, ParameterType::IP_Cha, true);
            DOI_model->IP_Tau = resample(last.IP_Tau, ParameterType::IP_Tau, true);
            DOI_model->IP_Pow = resample(last.IP_Pow, ParameterType::IP_Pow, true);
        } else {
            // Without IP the three arrays are set to empty rather than left unset, so readers of
            // the model find a value of length zero.
            DOI_model->IP_Cha = Array{};
            DOI_model->IP_Tau = Array{};
            DOI_model->IP_Pow = Array{};
        }
        ReDisc_models.push_back(std::move(DOI_model));
    }
    return ReDisc_models;
}

// Computes the Jacobian of the re-discretised models by slipping them into the collection as
// iteration ite_DOI. For the forward run the collection takes on the DOI layout, and afterwards it
// is put back. The parameter positions of that layout are returned with G, because the collection
// no longer has them.
std::pair<std::optional<SparseMatrixCRS>, ParameterIndecies> CalcG_ReDiscModels(
    ModelCollection& Models, const std::vector<ModelPtr>& ReDisc_models, const InversionSettings& settings, int ite_DOI,
    const ForwardEngine& forward) {
    const std::size_t positions = Models.Model_position.size();
    if (ReDisc_models.size() != positions || positions == 0)
        throw ValueError(cat("CalcG_ReDiscModels needs one DOI model per position: ", ReDisc_models.size(),
                             " model(s) for ", positions, " position(s)"));
    const auto slot = static_cast<std::size_t>(ite_DOI);
    // A slot equal to the number of stored iterations is allowed, since inserting at the end is
    // valid. All positions are checked before the first change, so these errors leave the
    // collection untouched.
    for (const auto& p : Models.Model_position)
        if (ite_DOI < 0 || !p->Mod_ite || p->Mod_ite->size() < slot)
            throw IndexError(cat("DOI iteration ", ite_DOI, " lies beyond the position's model iterations"));

    const int Org_N_Layer = Models.N_Layer;
    const ParameterIndecies Org_model_ParType_idx = Models.model_ParType_idx();
    const std::vector<ParameterType> Org_ParTypes_InUse = Models.ParTypes_InUse;
    const bool Org_smooth = Models.Smooth_model;
    // Counts completed insertions. If one throws halfway, the destructor erases just the models
    // that were really added and no iteration of a later position.
    std::size_t inserted = 0;
    // Puts the collection back as it was, whether the forward run returns or throws.
    struct Restore {
        ModelCollection& m;
        std::size_t& inserted;
        std::size_t slot;
        const int& N_Layer;
        const ParameterIndecies& idx;
        const std::vector<ParameterType>& types;
        bool smooth;
        // The struct holds references to the saved values, which are declared before it and so
        // destroyed after it. Moving those declarations below the struct would leave the
        // destructor with dangling references.
        ~Restore() {
            for (std::size_t i = 0; i < inserted; ++i) {
                auto& ite = *m.Model_position[i]->Mod_ite;
                ite.erase(ite.begin() + static_cast<std::ptrdiff_t>(slot));
            }
            m.ParTypes_InUse = types;
            m.Smooth_model = smooth;
            m.N_Layer = N_Layer;
            m.set_model_ParType_idx(idx);
        }
    } restore{Models, inserted, slot, Org_N_Layer, Org_model_ParType_idx, Org_ParTypes_InUse, Org_smooth};

    // The DOI layers have fixed thicknesses, so Thk can't be a parameter here. Types, smoothness
    // and layer count are set before the collection is asked for its DOI positions.
    std::erase(Models.ParTypes_InUse, ParameterType::Thk);
    Models.Smooth_model = true;
    Models.N_Layer = static_cast<int>(ReDisc_models[0]->Res ? ReDisc_models[0]->Res->size() : 0);
    ParameterIndecies DOI_model_ParType_idx = Models.DOI_model_ParType_idx();
    Models.set_model_ParType_idx(DOI_model_ParType_idx);
    for (std::size_t i = 0; i < positions; ++i) {
        auto& ite = *Models.Model_position[i]->Mod_ite;
        // Insertion moves later slots back by one instead of overwriting them, so erasing the same
        // slot afterwards restores their numbering.
        ite.insert(ite.begin() + static_cast<std::ptrdiff_t>(slot), ReDisc_models[i]);
        ++inserted;
    }
    std::optional<SparseMatrixCRS> Gmat = forward(Models, ite_DOI, settings, true);
    return {std::move(Gmat), std::move(DOI_model_ParType_idx)};
}

namespace {
// Durations: seconds rounded to 1 decimal, in the shortest form (12.3, 4.0).
std::string duration_text(double seconds) { return num_text(round_to(seconds, 1)); }

const char* const NO_JACOBIAN = "G matrix is non, calculate derivatives might be set to False";

void model_analysis(const InversionSettings& Settings, ModelCollection& Models, logging::Logger& log,
                    InversionState& state, const ForwardEngine& forward) {
    const double t_Ana = seconds_now();
    if (!Settings.LogData && Settings.IteMax == 0) {
        // A forward run with linear data is analysed against the start model's
        // own response. That response is taken from a copy, so the collection's
        // observed data (and the result file) keep what was measured.
        const auto copy = Models.deep_copy();
        // This must precede MakeCd_dObs, which would otherwise build the data vectors from the
        // measured data. The replaced vectors stay in the state, and a DOI calculation that
        // follows uses them too.
        copy->Copy_Ite0_FwrResponse_to_inputData();
        std::tie(state.Cd_inv, state.dObs, state.cObs) = copy->MakeCd_dObs(Settings.LogData);
    }
    // The Jacobian left by the iterations belongs to the model before the last step, unless that
    // step was dropped. It is computed again here for the final model, with which the
    // uncertainties are reported.
    state.G = forward(Models, state.ite_final, Settings, true);
    if (!state.G) throw ValueError(NO_JACOBIAN);
    const ModelUncertainty u =
        Calc_Model_Uncertainty(*state.G, state.Cd_inv, state.B, state.Cm_inv, Models.ParTypes_InUse, Models.N_Layer,
                               Models.N_Model_position(), Models.GetModelParameterVector(state.ite_final));
    Models.AddModelStd(u.std_PrimaryParameters, u.std_Depth);
    log.info("\nModel Analysis calculation time : " + duration_text(seconds_now() - t_Ana) + " s");
}

void depth_of_investigation(const InversionSettings& Settings, ModelCollection& Models, logging::Logger& log,
                            InversionState& state, const ForwardEngine& forward) {
    const double t_DOI_start = seconds_now();
    DOIResults doi;
    if (Settings.DOIreUseG) {
        log.info("\nCalculating DOI based on: G-matrix and model discretizition from laste iteration");
        const ModelPtr& start = Models.Model_position.at(0)->Mod_ite->at(0);
        if (!start || !start->Thk) throw ValueError("The start model has no layer thicknesses for the DOI");
        // The thicknesses of the first position's start model stand for all positions and
        // iterations. They don't change during the run, because configure_run switches this path
        // off when Thk is inverted.
        const Array thk_tmp = *start->Thk;
        if (!state.G) throw ValueError(NO_JACOBIAN);
        doi = DOICalc(*state.G, Models.N_Model_position(), thk_tmp, Models.model_ParType_idx(), Settings, state.cObs,
                      &state.dObs, &state.dMod);
    } else {
        log.info("\nDOI calculation based on: Re-discretize models, Discretization depth: " +
                 num_text(Settings.DOIdepthMax) + ", Nlayer: " + num_text(Settings.DOINlayer));
        const json update_settings_values = {{"LogData", true}, {"Segmented_loop", false}, {"Waveform_Rep", false}};
        // An uncertainty of 5 on a value of 100 becomes ln(1.05) = 0.0488. The state is changed in
        // place, and DOICalc receives it together with settings that have LogData switched on.
        if (!Settings.LogData) {
            // Linear uncertainties as log-space ones; data and forward vectors stay linear.
            for (Eigen::Index k = 0; k < state.cObs.size(); ++k)
                state.cObs[k] = std::log(state.cObs[k] / state.dObs[k] + 1.0);
        }
        // The overrides go into a copy, so the caller's settings keep their data mode and waveform
        // options.
        const auto Settings_ReDicsMod = Settings.copy_with(update_settings_values);
        const std::vector<ModelPtr> ReDisc_models = RediscretizeModels(Models, *Settings_ReDicsMod);
        // The slot right after the final iteration is used, so no kept model is renumbered. The
        // response computed for it is removed when finish_inversion trims the slots.
        auto [G, DOI_model_ParType_idx] =
            CalcG_ReDiscModels(Models, ReDisc_models, *Settings_ReDicsMod, state.ite_final + 1, forward);
        if (!G) throw ValueError(NO_JACOBIAN);
        if (log.isEnabledFor(logging::DEBUG)) log.debug("G Matrix for DOI, ReDisc. models: " + matrix_text(*G));
        doi = DOICalc(*G, Models.N_Model_position(), *ReDisc_models.at(0)->Thk, DOI_model_ParType_idx,
                      *Settings_ReDicsMod, state.cObs, &state.dObs, &state.dMod);
        state.G = std::move(G);
    }
    for (std::size_t i = 0; i < Models.Model_position.size(); ++i) {
        ModelPosition_1D& p = *Models.Model_position[i];
        p.DOI = doi.DOIres_all.at(i);
        // The three result arrays come in the fixed order Cha, Tau, Pow. Access through at()
        // throws if there are fewer results than positions.
        if (doi.DOIip_all) {
            p.DOIcha = (*doi.DOIip_all)[0].at(i);
            p.DOItau = (*doi.DOIip_all)[1].at(i);
            p.DOIpow = (*doi.DOIip_all)[2].at(i);
        }
    }
    log.info("DOI calculation time    : " + duration_text(seconds_now() - t_DOI_start) + " s");
}
}  // namespace

std::string RunTimeLine(double runTime) {
    // The unit is chosen before rounding: 179.96 s reads 180.0 s.
    if (runTime < 180) return "\nTotal run time          : " + duration_text(runTime) + " s\n";
    return "\nTotal run time          : " + duration_text(runTime / 60) + " minutes\n";
}

// Completes the run in a fixed order: final norms, model analysis, DOI, trimming, and last the
// return to the input order of the positions. Analysis comes before DOI because it can replace G
// and the data vectors in the state, which the DOI then uses.
void finish_inversion(const InversionSettings& Settings, ModelCollection& Models, logging::Logger& log,
                      InversionState& state, const ForwardEngine& forward) {
    // Entry k of allNorms belongs to iteration k, with the start model at 0, so this finds the
    // right norms even when the last step was dropped.
    const Functions::Norms& final_norms = state.allNorms.at(static_cast<std::size_t>(state.ite_final));
    Models.Norm_Data = round_to(final_norms.Data, 3);
    Models.Norm_PriorCon = round_to(final_norms.Prior, 3);
    Models.Norm_VerticalCon = round_to(final_norms.Vertical, 3);
    Models.Norm_LateralCon = round_to(final_norms.Lateral, 3);
    Models.Norm_Total = round_to(final_norms.Total, 3);
    if (Settings.ModelAnalysis) model_analysis(Settings, Models, log, state, forward);
    if (Settings.DOIcalc) depth_of_investigation(Settings, Models, log, state, forward);
    // Slots 0 to ite_final stay; the DOI slot and unused reserved slots go.
    const auto keep = static_cast<std::size_t>(state.ite_final + 1);
    for (const auto& p : Models.Model_position)
        for (const auto& d : *p->DataSet)
            if (d->dBdt_Fwr && d->dBdt_Fwr->slots.size() > keep) d->dBdt_Fwr->slots.resize(keep);
    // Done after analysis and DOI, because G and the other matrices are arranged in the sorted
    // order and their results are assigned by position number. Sorting back earlier would give
    // results to the wrong positions.
    if (Settings.SCI_Contraints && !state.SCI_model_sort_idx.empty())
        Models.Undo_Sort_by_index(state.SCI_model_sort_idx);
    log.info(RunTimeLine(seconds_now() - state.t_start));
    Models.waveforms_time_deriv2.reset();
}

}  // namespace Corvane

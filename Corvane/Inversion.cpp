/*
 * Works out a worker count for parallel work and supplies the per-type numbers of a damped update:
 * damping scales, the damping matrix, step tests and table text. The per-type arrays are indexed
 * by the parameter type's value, while model_ParType_idx lists the places each type occupies in
 * the model vector; that map ties the scales, the matrix and the step test together. Its positions
 * are used as they come, so they must lie inside the vector or matrix passed with them. Apart from
 * the replaceable processor counter, the functions keep no state between calls.
 */
#include "Corvane/Inversion.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Corvane/NumberText.h"

namespace Corvane {

std::function<int()> logical_processor_count = [] {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
};

// The limit by work items comes first and the limit by processors second, so the second remark
// replaces the first when both apply. With 8 processors, 2 reserved, a request of 10 and 7 items,
// the count goes 10, 7, 6 and the text names the 6. With no work items the result is 0 threads.
std::pair<int, std::string> Safe_number_of_Threads(int N_max_needed, std::optional<int> requested_thread,
                                                   int reserved_cpus) {
    std::string text;
    int total_cpus = logical_processor_count();
    if (total_cpus <= 0) total_cpus = 1;
    // Reserving as many processors as exist, or more, still leaves one worker.
    const int max_safe_threads = std::max(1, total_cpus - reserved_cpus);
    int safe = (!requested_thread || *requested_thread <= 0) ? max_safe_threads : *requested_thread;
    if (safe > N_max_needed) {
        safe = N_max_needed;
        text = cat(", N-threads set to ", N_max_needed, " (only ", N_max_needed, " threads are needed)");
    }
    if (safe > max_safe_threads) {
        safe = max_safe_threads;
        text = cat(", N-threads redued to ", max_safe_threads, " for system stability (total PC-CPUs: ", total_cpus,
                   ")");
    }
    return {safe, text};
}

PerType MaxDiagParType(const SparseMatrix& GCG, const ParameterIndecies& model_ParType_idx, int ParTypeMax) {
    PerType out;
    out.fill(1.0);
    (void)ParTypeMax;  // the working arrays always hold one entry per parameter type
    const Eigen::VectorXd diagonal = GCG.diagonal();
    for (const auto& [type, positions] : model_ParType_idx) {
        // Without this skip an empty type would keep minus infinity and be raised to 0.001 instead
        // of holding its default of 1.0.
        if (positions.empty()) continue;
        double largest = -std::numeric_limits<double>::infinity();
        for (auto p : positions) largest = std::max(largest, diagonal[static_cast<Eigen::Index>(p)]);
        if (largest > 100000.0) largest = 100000.0;
        // The negated test also catches a type whose diagonal entries are all NaN: std::max keeps
        // its first argument against a NaN, so largest is still minus infinity here.
        if (!(largest >= 0.001)) largest = 0.001;
        out[static_cast<std::size_t>(index(type))] = largest;
    }
    return out;
}

SparseMatrix MakeDampMatrix(const PerType& damp, const Eigen::VectorXd& mod_ite,
                            const ParameterIndecies& model_ParType_idx) {
    const auto n = mod_ite.size();
    SparseMatrix D(n, n);
    std::vector<Eigen::Triplet<double>> entries;
    for (const auto& [type, positions] : model_ParType_idx)
        for (auto p : positions)
            entries.emplace_back(static_cast<int>(p), static_cast<int>(p), damp[static_cast<std::size_t>(index(type))]);
    // The combiner keeps the later value, so a position listed twice gets one damping value, not
    // the sum that setFromTriplets forms by default.
    D.setFromTriplets(entries.begin(), entries.end(), [](double, double b) { return b; });
    return D;
}

PerTypeBool Check_StepSizeMax(const Eigen::VectorXd& Mod_new, const Eigen::VectorXd&,
                              const ParameterIndecies& model_ParType_idx, const PerType& max_step) {
    PerTypeBool valid;
    valid.fill(true);
    for (const auto& [type, positions] : model_ParType_idx) {
        const auto t = static_cast<std::size_t>(index(type));
        // In log space a limit is a factor: 1.5 allows a change of ln 1.5, about 0.405, up or
        // down. A NaN limit stays NaN and fails every parameter it is compared with.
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

bool Check_StepMin(const std::vector<ParameterType>& ParTypes_InUse, const InversionSettings& settings,
                   const PerType& max_step) {
    for (ParameterType t : ParTypes_InUse) {
        const double minimum = per_type_value(settings.StepMin, t, "StepMin");
        // The 0.1 % margin absorbs rounding: with a minimum of 0.01, a limit of 0.010005 counts as
        // reached and 0.0102 does not.
        if (max_step[static_cast<std::size_t>(index(t))] > 1.001 * minimum) return false;
    }
    return true;
}

namespace {
// The short labels keep headings inside their columns: "TxHeight_StepMax" would need 16 characters
// where the column has 15.
std::string label_of(ParameterType t) {
    if (t == ParameterType::TxHeight) return "TxH";
    if (t == ParameterType::RxTxDist) return "Rx-Tx";
    return std::string(to_string(t));
}
// Pads but does not cut, so a longer text pushes the rest of its row to the right.
std::string left(std::string text, std::size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text;
}
std::string fixed(double value, int decimals) {
    char buf[64];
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
        out += " " + left(std::to_string(N_damp[i]), 9) + left(fixed(DampVal[i], 3), 14) + left(fixed(stepMax[i], 3), 15);
    }
    return out + left(status, 14) + "\n";
}

PerType per_type_array(const Array& values) {
    PerType out;
    out.fill(std::numeric_limits<double>::quiet_NaN());
    // Entries beyond the number of parameter types are ignored.
    std::copy_n(values.begin(), std::min(values.size(), out.size()), out.begin());
    return out;
}

}  // namespace Corvane

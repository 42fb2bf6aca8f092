/*
 * Checks how a run's worker count is bounded and how the inversion's damping helpers treat each
 * parameter type. The worker tests go from the count rule down to its inputs, the process's
 * affinity mask and the CPU quota in cgroup files. The damping tests build small matrices and step
 * vectors whose index map says which entries belong to which type. Two tests change process-wide
 * state, a replaceable processor-count function and the affinity mask, and put it back before they
 * end.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "Corvane/inversion/Inversion.h"

using namespace Corvane;
using T = ParameterType;

TEST(WorkerCount, LimitsAndRemarks) {
    // The rows fit a ceiling of two below the processor count but at least 1: 12 gives 10, 16
    // gives 14, 2 and 0 give 1. The result is the smallest of ceiling, need and request, and a
    // request that is missing, zero or negative means the ceiling. A remark appears only when a
    // positive request is cut, and the need is named when it is no larger than the ceiling.
    const struct {
        int cpus, needed;
        std::optional<int> requested;
        int count;
        const char* text;
    } cases[] = {
        {12, 40, 16, 10, ", N-threads redued to 10 for system stability (total PC-CPUs: 12)"},
        {12, 3, 8, 3, ", N-threads set to 3 (only 3 threads are needed)"},
        {12, 40, 4, 4, ""},
        {16, 100, 0, 14, ""},
        {16, 100, -3, 14, ""},
        {16, 100, std::nullopt, 14, ""},
        {2, 5, 4, 1, ", N-threads redued to 1 for system stability (total PC-CPUs: 2)"},
        {2, 1, 4, 1, ", N-threads set to 1 (only 1 threads are needed)"},
        {2, 5, 1, 1, ""},
        {0, 5, 1, 1, ""},  // no processor count reported counts as one
        {12, 0, 4, 0, ", N-threads set to 0 (only 0 threads are needed)"},
    };
    const auto saved = logical_processor_count;
    for (const auto& c : cases) {
        // The lambda refers to this iteration's row, so it must not outlive the loop.
        logical_processor_count = [&] { return c.cpus; };
        const auto [count, text] = Safe_number_of_Threads(c.needed, c.requested);
        EXPECT_EQ(count, c.count) << c.cpus << " " << c.needed;
        EXPECT_EQ(text, c.text) << c.cpus << " " << c.needed;
    }
    logical_processor_count = saved;
}

// The processor count follows the affinity mask: restricted to one of its
// processors the process counts one.
TEST(WorkerCount, ProcessorsOfTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    // Processor 0 may lie outside the mask, so the first permitted one is looked up.
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usable_processor_count(), 1);
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    // Only an upper bound: the count may be lower than the mask allows.
    EXPECT_LE(usable_processor_count(), CPU_COUNT(&saved));
}

// A container's CPU limit, in either cgroup layout, is the tightest quota of
// the process's cgroup and its parents.
TEST(WorkerCount, ContainerCpuLimitFromTheCgroupFiles) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("corvane_cgroup_" + std::to_string(::getpid()));
    // The temporary stream closes at the end of its statement, so the text is on disk before the
    // next read; a second call for a file replaces its content.
    auto put = [&](const fs::path& file, const char* text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    put(root / "v2/cpu.max", "max 100000\n");
    put(root / "v2/box/cpu.max", "400000 100000\n");
    put(root / "v2/box/job/cpu.max", "250000 100000\n");
    // The job's own 250000 / 100000 = 2.5 is tighter than its parent's 4.
    EXPECT_EQ(cgroup_cpu_limit(root / "v2", "0::/box/job\n"), 2.5);
    put(root / "v2/box/cpu.max", "150000 100000\n");  // a parent's tighter limit holds
    EXPECT_EQ(cgroup_cpu_limit(root / "v2", "0::/box/job\n"), 1.5);
    EXPECT_EQ(cgroup_cpu_limit(root / "v2", "0::/\n"), std::nullopt);  // "max": no limit

    put(root / "v1/cpu,cpuacct/docker/c1/cpu.cfs_quota_us", "300000\n");
    put(root / "v1/cpu,cpuacct/docker/c1/cpu.cfs_period_us", "100000\n");
    // The memory line comes first and has to be passed over; the cpu line leads to 300000 / 100000
    // = 3.
    EXPECT_EQ(cgroup_cpu_limit(root / "v1", "4:memory:/docker/c1\n2:cpu,cpuacct:/docker/c1\n"), 3.0);
    put(root / "v1/cpu,cpuacct/docker/c1/cpu.cfs_quota_us", "-1\n");  // no quota
    EXPECT_EQ(cgroup_cpu_limit(root / "v1", "2:cpu,cpuacct:/docker/c1\n"), std::nullopt);
    EXPECT_EQ(cgroup_cpu_limit(root / "none", "0::/x\ngarbage\n"), std::nullopt);
    fs::remove_all(root);
}

TEST(Damping, DiagonalStartValuesAndDampingMatrix) {
    // One position, three layers: Res at 0..2, Thk at 3..4.
    const ParameterIndecies idx = {{T::Res, {0, 1, 2}}, {T::Thk, {3, 4}}};
    SparseMatrix GCG(5, 5);
    const double diag[] = {-1.0, 0.0, 0.0005, 250000.0, 3.0};
    for (int i = 0; i < 5; ++i) GCG.insert(i, i) = diag[i];
    // Each type gets the largest diagonal entry among its own indices, held within 0.001 to
    // 100000; types without parameters get 1.
    PerType m = MaxDiagParType(GCG, idx);
    EXPECT_EQ(m[0], 0.001);     // largest of -1, 0, 0.0005 raised to the minimum
    EXPECT_EQ(m[1], 100000.0);  // capped
    for (int t = 2; t < 7; ++t) EXPECT_EQ(m[t], 1.0);
    // Maxima lying exactly on either bound come back unchanged.
    GCG.coeffRef(4, 4) = 100000.0;
    GCG.coeffRef(3, 3) = 0.5;
    GCG.coeffRef(0, 0) = 0.001;
    m = MaxDiagParType(GCG, idx);
    EXPECT_EQ(m[0], 0.001);
    EXPECT_EQ(m[1], 100000.0);

    PerType damp{};
    damp[0] = 2.0, damp[1] = 5.0;
    // Each type's damping value is spread over all its diagonal places.
    const Eigen::VectorXd diagonal = Eigen::MatrixXd(MakeDampMatrix(damp, Eigen::VectorXd::Zero(5), idx)).diagonal();
    EXPECT_EQ(diagonal, (Eigen::VectorXd(5) << 2.0, 2.0, 2.0, 5.0, 5.0).finished());
}

TEST(Damping, StepTests) {
    const ParameterIndecies idx = {{T::Res, {0, 1}}, {T::IP_Cha, {2}}};
    PerType limits;
    limits.fill(3.0);
    // Slot 4 is IP_Cha, limited by plain difference, while the Res limit is a factor compared as a
    // logarithm: 3 allows steps up to ln 3, about 1.0986, either way.
    limits[4] = 0.05;
    auto step = [](double a, double b, double c) { return (Eigen::VectorXd(3) << a, b, c).finished(); };
    PerTypeBool ok = Check_StepSizeMax(step(std::log(3.0), -std::log(3.0), 0.05), step(0, 0, 0), idx, limits);
    EXPECT_TRUE(ok[0]);  // exactly at the bound passes
    EXPECT_TRUE(ok[4]);
    ok = Check_StepSizeMax(step(std::log(3.0) * 1.0001, 0, 0.0501), step(0, 0, 0), idx, limits);
    EXPECT_FALSE(ok[0]);
    EXPECT_FALSE(ok[4]);
    ok = Check_StepSizeMax(step(std::nan(""), 0, 0), step(0, 0, 0), idx, limits);
    EXPECT_FALSE(ok[0]);  // a non-finite step fails its type
    EXPECT_TRUE(ok[4]);
    limits[0] = 1.0;  // a log-space limit of 1 lets only a zero step pass
    EXPECT_TRUE(Check_StepSizeMax(step(0, 0, 0), step(0, 0, 0), idx, limits)[0]);
    EXPECT_FALSE(Check_StepSizeMax(step(1e-12, 0, 0), step(0, 0, 0), idx, limits)[0]);

    auto settings = InversionSettings::from_json_text("{}");  // StepMin of Res 1.1, of Thk 1.1
    // Starting every type at its own minimum leaves slot 0 alone to decide the result.
    PerType max_step = per_type_array(settings->StepMin);
    // The test has a small tolerance: against a minimum of 1.1, 1.1011 still passes and 1.1012
    // does not.
    max_step[0] = 1.1011;
    EXPECT_TRUE(Check_StepMin({T::Res, T::Thk}, *settings, max_step));
    max_step[0] = 1.1012;
    EXPECT_FALSE(Check_StepMin({T::Res, T::Thk}, *settings, max_step));
    EXPECT_TRUE(Check_StepMin({T::Thk}, *settings, max_step));  // types not in use do not count
}

TEST(Damping, TableTexts) {
    PerTypeInt levels{};
    levels[0] = 1, levels[1] = 2;
    PerType values{}, steps{};
    values[0] = 12.3456, values[1] = 0.5;
    steps[0] = 3.0, steps[1] = 3.0;
    EXPECT_EQ(DampingHeader({T::Res, T::Thk}),
              "Damping GCG-matrix:\nRes#     Res_Val       Res_StepMax    Thk#     Thk_Val       Thk_StepMax        "
              "Status    \n");
    EXPECT_EQ(DampingDataString({T::Res, T::Thk}, levels, values, steps, "StepMax exceeded -> Continue damping"),
              " 1        12.346        3.000           2        0.500         3.000          StepMax exceeded -> "
              "Continue damping\n");
    // The first 20 characters are the title line with its newline, so the comparison starts at the
    // first column name.
    EXPECT_EQ(DampingHeader({T::RxTxDist, T::TxHeight}).substr(20, 14), "Rx-Tx#   Rx-Tx");
}

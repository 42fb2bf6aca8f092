// The solve part of one Gauss-Newton iteration: normal-equation assembly,
// factorisation and damping trials, for long lines of smooth soundings.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "Corvane/forward/ForwardLibrary.h"
#include "Corvane/inversion/Inversion.h"
#include "call_state.h"

using namespace Corvane;

namespace {

// LCI line of `positions` smooth models of `layers` layers, `gates` gates each.
struct Line {
    // G has one row per gate and one column per layer parameter, Cd is square in the gates, and B
    // and Cm are square in the parameters.
    SparseMatrix G, Cd, B, Cm;
    Eigen::VectorXd dObs, dMod, m, prior;
    ParameterIndecies idx;
};

// Parameter k of position p is column p * layers + k, and gate r of it is row p * gates + r, so G
// couples a position only to its own layers. The fixed seed gives G the same values for the same
// sizes.
Line make_line(int positions, int layers, int gates) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.1, 1.0);
    const int n = positions * layers, rows = positions * gates;
    std::vector<Eigen::Triplet<double>> g, b, cm, cd;
    for (int p = 0; p < positions; ++p) {
        for (int r = 0; r < gates; ++r)
            for (int k = 0; k < layers; ++k)
                g.emplace_back(p * gates + r, p * layers + k, u(rng) / (1 + std::abs(r - k)));
        for (int k = 0; k < layers; ++k) {
            const int i = p * layers + k;
            // Vertical ties to the next layer and lateral ties to the next position.
            if (k + 1 < layers) {
                // Repeated entries are summed by setFromTriplets, so each tie adds its share to
                // the diagonal. A layer with neighbours on all four sides gets 1 + 1 + 4 + 4 = 10
                // there against -1, -1, -4 and -4 beside it, and every row of B sums to zero.
                b.emplace_back(i, i, 1.0), b.emplace_back(i + 1, i + 1, 1.0);
                b.emplace_back(i, i + 1, -1.0), b.emplace_back(i + 1, i, -1.0);
            }
            if (p + 1 < positions) {
                // The same layer one position on: with 20 layers, i = 3 is tied to j = 23.
                const int j = i + layers;
                b.emplace_back(i, i, 4.0), b.emplace_back(j, j, 4.0);
                b.emplace_back(i, j, -4.0), b.emplace_back(j, i, -4.0);
            }
            cm.emplace_back(i, i, 0.5);
        }
    }
    for (int r = 0; r < rows; ++r) cd.emplace_back(r, r, 400.0);
    Line line;
    // The sizes must be set first, as setFromTriplets does not work them out from the entries.
    line.G.resize(rows, n), line.B.resize(n, n), line.Cm.resize(n, n), line.Cd.resize(rows, rows);
    line.G.setFromTriplets(g.begin(), g.end());
    line.B.setFromTriplets(b.begin(), b.end());
    line.Cm.setFromTriplets(cm.begin(), cm.end());
    line.Cd.setFromTriplets(cd.begin(), cd.end());
    // Eigen draws these from std::rand, in -1 to 1, so the seed of rng does not govern them.
    line.dObs = Eigen::VectorXd::Random(rows);
    line.dMod = Eigen::VectorXd::Zero(rows);
    line.m = Eigen::VectorXd::Constant(n, std::log(50.0));
    // The model starts on its prior, so their difference is zero.
    line.prior = line.m;
    for (int i = 0; i < n; ++i) line.idx[ParameterType::Res].push_back(i);
    return line;
}

void BM_SolvePartOfOneIteration(benchmark::State& state) {
    // Built outside the timed loop; 1000 positions give 20000 parameters and as many data rows.
    const Line line = make_line(static_cast<int>(state.range(0)), 20, 20);
    PerType damping;
    // Only entry 0 is set in the trials; the other types stay undamped.
    damping.fill(0.0);
    for (auto _ : state) {
        const NormalEquations ne =
            assemble_normal_equations(line.G, line.Cd, line.B, line.Cm, line.dObs, line.dMod, line.m, line.prior);
        const PerType start = MaxDiagParType(ne.GCG, line.idx);
        // Made anew in each iteration, so no factors carry over from the one before, while the
        // three trials share it.
        SuperLUSolver lu;
        // Three damping trials, as a typical iteration makes.
        for (double level : {1.0, 3.0, 9.0}) {
            // Each level scales the same start value, not the previous trial's: a start of 8000
            // gives 2, 6 and 18.
            damping[0] = start[0] / 4000.0 * level;
            // The damping goes into a temporary sum, so ne.GCG stays undamped for the next trial.
            lu.factorize(ne.GCG + MakeDampMatrix(damping, line.m, line.idx));
            benchmark::DoNotOptimize(lu.solve(ne.rhs));
        }
    }
    state.SetLabel(std::to_string(state.range(0)) + " positions x 20 layers");
}
BENCHMARK(BM_SolvePartOfOneIteration)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// One whole Gauss-Newton iteration with Murvik: the bundled survey's first
// sounding repeated along a line of 20 positions, inverted with IteMax 1.
// Murvik is called in-process, its derivative tables by the one-pass road
// (range(0) 0) or the column-by-column road (1).
void BM_OneIterationWithMurvik(benchmark::State& state) {
    Forward_Library().use_routine(ZELQOPROG);
    murvik::call_state().column_by_column = state.range(0) == 1;
    // The process id keeps the directories of simultaneous runs apart.
    const auto dir = std::filesystem::temp_directory_path() / ("corvane_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    logging::root_logger().set_handlers({std::make_shared<logging::FileHandler>(dir / "bench.log")});
    std::ofstream(dir / "bench_ite.log") << Functions::NormTitleLine() << "\n";
    json doc = json::parse(read_text_file(std::filesystem::path(CORVANE_EXAMPLES_DIR) / "survey_line100101.json"));
    // A copy, since the array it comes from is emptied next.
    const json first = doc["Model_position"][0];
    doc["Model_position"] = json::array();
    for (int p = 0; p < 20; ++p) {
        json position = first;
        position["Utm_XYZ"][0] = first["Utm_XYZ"][0].get<double>() + 25.0 * p;
        doc["Model_position"].push_back(position);
    }
    doc["Corvane_Settings"]["IteMax"] = 1;
    doc["Corvane_Settings"]["DOIcalc"] = false;
    const std::string text = doc.dump();
    for (auto _ : state) {
        state.PauseTiming();
        // The inversion works on the models themselves, so each pass parses its own, with the
        // clock stopped.
        auto models = ModelCollection::from_json_text(text, nullptr);
        models->reserve_forward_slots(*models->Corvane_Settings);
        state.ResumeTiming();
        RunInversion(*models->Corvane_Settings, *models);
    }
    // The file handler writes inside dir, so it is dropped before the directory is removed.
    logging::root_logger().clear_handlers();
    std::filesystem::remove_all(dir);
    // The call state and the chosen library outlive this function, so both are put back for later
    // benchmarks.
    murvik::call_state().column_by_column = false;
    Forward_Library().unset_library();
    state.SetLabel(std::string("20 positions x 2 data sets, 12 layers, iteration 0 and 1, ") +
                   (state.range(0) == 1 ? "column by column" : "one pass"));
}
BENCHMARK(BM_OneIterationWithMurvik)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

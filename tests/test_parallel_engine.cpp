// The parallel forward engine: worker processes started from the program
// beside this test runner, their handshake, their answers to work items, the
// responses and Jacobian they give compared with the serial engines, and
// their shutdown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "Corvane/forward/DLLPaths.h"
#include "Corvane/forward/ForwardLibrary.h"
#include "Corvane/parallel/ForwardLibrary_Parallel.h"
#include "Corvane/inversion/Inversion.h"
#include "Corvane/forward/Waveform_convolution.h"
#include "forward_test_records.h"
#include "root_log_capture.h"

using namespace Corvane;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- collections

json low_moment_json() {
    return test::gated_dataset_json(
        1e-5, 8, std::pow(10.0, 0.25),
        test::waveform_json(0.005, {-0.0008, -0.00079, -0.0004, 0.0, 2.5e-6}, {0.0, 0.7, 0.95, 1.0, 0.0}), 20.0, 30.0);
}
json high_moment_json() {
    return test::gated_dataset_json(
        1e-4, 8, std::pow(10.0, 0.16),
        test::waveform_json(0.02, {-0.004, -0.0039, -0.002, 0.0, 4e-6}, {0.0, 0.8, 0.95, 1.0, 0.0}), 20.0, 30.0);
}

// The roads of the forward engines, each with the model kind it serves.
struct Road {
    const char* name;
    int Waveform_Convolve;
    bool numerical;  // numerical derivatives, for a model with Cole-Cole IP
};
const Road kRoads[] = {
    {"library convolution", 1, false},
    {"engine convolution", 2, false},
    {"numerical derivatives with IP", 2, true},
};

// Five positions of two data sets each, three forward slots; slot 1 holds the
// model that is computed.
std::shared_ptr<ModelCollection> collection(const Road& road) {
    std::vector<json> positions;
    for (int p = 0; p < 5; ++p) {
        json model = {{"Res", {100.0 + 30 * p, 20.0 + 5 * p, 300.0 - 40 * p}}, {"Thk", {20.0 + p, 15.0}}};
        if (road.numerical) {
            model["IP_Cha"] = {0.3, 0.2 + 0.02 * p, 0.3};
            model["IP_Tau"] = {3e-4, 1e-3, 2e-3};
            model["IP_Pow"] = {0.5, 0.5, 0.4};
        } else {
            model["TxHeight"] = {30.0 + p};
            model["RxTxDist"] = {20.0 - p};
        }
        std::vector<json> data = {low_moment_json(), high_moment_json()};
        if (p % 2) std::swap(data[0], data[1]);
        positions.push_back({{"XYZ", {10.0 * p, 0.0, 0.0}}, {"Model_start", model}, {"DataSet", data}});
    }
    json kind = road.numerical ? json{{"Smooth_model", false}, {"IP_model", true}}
                               : json{{"Smooth_model", false}, {"TxHeight_inv", true}, {"RxTxDist_inv", true}};
    json doc = {{"Model_position", positions},
                {"N_Layer", 3},
                {"Corvane_Settings",
                 {{"Waveform_Convolve", road.Waveform_Convolve},
                  {"Waveform_Rep", true},
                  {"Numerical_Derivatives", road.numerical},
                  {"Segmented_loop", false}}}};
    doc.update(kind);
    auto c = ModelCollection::from_json_text(doc.dump());
    for (const auto& position : c->Model_position)
        for (int k = 0; k < 2; ++k) position->Mod_ite->push_back(position->Mod_ite->front()->deep_copy());
    c->initialzie_dBdtFwr(3);
    if (road.Waveform_Convolve == 2)
        c->waveforms_time_deriv2 = get_waveforms_deriv2_unique(c->add_waveformId_to_all_datasets());
    return c;
}

std::optional<SparseMatrixCRS> serial_engine(const Road& road, ModelCollection& c, int iteration) {
    const InversionSettings& s = *c.Corvane_Settings;
    if (road.Waveform_Convolve != 2) return Calc_Forward_G_AllModels_Serial(c, iteration, s, true);
    if (road.numerical) return Calc_Forward_G_AllModels_Serial_NumDeriv(c, iteration, s, true);
    return Calc_Forward_G_AllModels_Serial_WavConv(c, iteration, s, true);
}

void bind_real_libraries() {
    Initialize_Forward_lib();
    Initialize_GateIntegration_lib();
}

std::vector<DataSetPtr> datasets_of(const ModelCollection& c) {
    std::vector<DataSetPtr> out;
    for (const auto& position : c.Model_position)
        for (const auto& d : *position->DataSet) out.push_back(d);
    return out;
}

double relative_difference(const Array& a, const Array& b) {
    double worst = a.size() == b.size() ? 0.0 : INFINITY;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]) / std::max(std::abs(b[i]), 1e-300));
    return worst;
}

// Ended and reaped: no process of that id exists any more.
bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The folder of this test process's worker scripts, removed when the process ends.
struct ScriptFolder {
    fs::path path = fs::temp_directory_path() / ("corvane_pool_" + std::to_string(::getpid()));
    ~ScriptFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};
const ScriptFolder script_folder;

// A worker program of the test's own making: a shell script.
fs::path script(const std::string& name, const std::string& body) {
    const fs::path& dir = script_folder.path;
    fs::create_directories(dir);
    fs::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

fs::path real_worker() { return get_default_base_dir() / "CorvaneInversion"; }

class PoolLog : public RootLogCapture {
protected:
    bool logged(const std::string& text) const {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // Position 1's item (its receiver coil below ground) failed alone: logged
    // with the library's reason, its two data sets without slot 1, the others
    // with it.
    void expect_only_position_1_failed(const ModelCollection& c) const {
        EXPECT_TRUE(
            logged("Error in threading: Thread failed to calculate forward response/derivaties for model: 1, "
                   "dataset 0  (RxCoil hight become negativ"));
        const auto all = datasets_of(c);
        for (std::size_t k = 0; k < all.size(); ++k)
            EXPECT_EQ(all[k]->dBdt_Fwr->slots[1].empty(), k == 2 || k == 3) << k;
    }
};

}  // namespace

// ---------------------------------------------------------------- same answers as the serial engines

// For every road, two and four workers give the serial engine's gated
// responses, raw responses and Jacobian: the same kernels on the same
// libraries, the records crossing the pipes bit-exact (the engine-side road
// keeps one raw step response per position). Only slot 1 is
// written; the other slots stay empty.
TEST(ParallelEngine, WorkersGiveTheSerialEnginesAnswers) {
    bind_real_libraries();
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        auto serial = collection(road);
        const auto G_serial = serial_engine(road, *serial, 1);
        ASSERT_TRUE(G_serial);
        for (int n : {2, 4}) {
            SCOPED_TRACE(n);
            auto parallel = collection(road);
            PersistentWorkerPool pool(n);
            pool.start();
            ASSERT_EQ(pool.active_worker_count, n);
            const InversionSettings& settings = *parallel->Corvane_Settings;
            const std::vector<json> results = pool.calculate_forward_batch(*parallel, 1, settings, true);
            EXPECT_EQ(results.size(), road.Waveform_Convolve == 2 ? 5u : 10u);
            std::set<int> answered_by;
            for (const json& r : results) answered_by.insert(r["worker_id"].get<int>());
            EXPECT_GT(answered_by.size(), 1u) << "the items are spread over the workers";
            const auto G = place_forward_results(*parallel, 1, settings, true, results);
            pool.shutdown();
            ASSERT_TRUE(G);

            const auto a = datasets_of(*parallel), b = datasets_of(*serial);
            for (std::size_t k = 0; k < a.size(); ++k) {
                EXPECT_LE(relative_difference(a[k]->dBdt_Fwr->slots[1], b[k]->dBdt_Fwr->slots[1]), 1e-12) << k;
                if (road.Waveform_Convolve != 2) {
                    EXPECT_LE(relative_difference(*a[k]->dBdt_FwrRaw, *b[k]->dBdt_FwrRaw), 1e-12) << k;
                    EXPECT_EQ(*a[k]->Time_CenRaw, *b[k]->Time_CenRaw) << k;
                } else if (k % 2) {
                    // Both data sets of a position hold its one step response.
                    EXPECT_FALSE(a[k]->dBdt_FwrRaw->empty());
                    EXPECT_EQ(*a[k]->dBdt_FwrRaw, *a[k - 1]->dBdt_FwrRaw) << k;
                    EXPECT_EQ(*a[k]->Time_CenRaw, *a[k - 1]->Time_CenRaw) << k;
                }
                EXPECT_TRUE(a[k]->dBdt_Fwr->slots[0].empty() && a[k]->dBdt_Fwr->slots[2].empty());
            }
            const Eigen::MatrixXd J(*G), J_serial(*G_serial);
            ASSERT_EQ(J.rows(), 80);
            ASSERT_EQ(J.cols(), road.numerical ? 5 * 14 : 5 * 7);
            EXPECT_LE((J - J_serial).cwiseAbs().maxCoeff(), 1e-12 * J_serial.cwiseAbs().maxCoeff());
            EXPECT_EQ(G->nonZeros(), G_serial->nonZeros());
        }
    }
}

// The compact road (the engine's default) gives the record road's answers
// bit for bit on every road: the set-up records reach each worker once, for
// iteration 0, and serve the call of iteration 1 as well, with more than
// one item in flight per worker.
TEST(ParallelEngine, CompactRoadGivesTheRecordRoadsAnswers) {
    bind_real_libraries();
    ASSERT_TRUE(compact_channel());
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        auto by_records = collection(road), compact = collection(road);
        const InversionSettings& settings = *by_records->Corvane_Settings;
        std::optional<SparseMatrixCRS> G_records;
        {
            PersistentWorkerPool pool(2);
            pool.start();
            G_records = place_forward_results(*by_records, 1, settings, true,
                                              pool.calculate_forward_batch(*by_records, 1, settings, true));
            pool.shutdown();
        }
        EXPECT_FALSE(Calc_Forward_G_AllModels_Persistent(*compact, 0, settings, false, 3));
        const auto G = Calc_Forward_G_AllModels_Persistent(*compact, 1, settings, true, 3);
        ASSERT_TRUE(G && G_records);
        EXPECT_EQ(Eigen::MatrixXd(*G), Eigen::MatrixXd(*G_records));
        const auto a = datasets_of(*compact), b = datasets_of(*by_records);
        for (std::size_t k = 0; k < a.size(); ++k) {
            EXPECT_EQ(a[k]->dBdt_Fwr->slots[1], b[k]->dBdt_Fwr->slots[1]) << k;
            EXPECT_EQ(a[k]->dBdt_Fwr->slots[0], a[k]->dBdt_Fwr->slots[1]) << k;  // the same models
            EXPECT_EQ(*a[k]->dBdt_FwrRaw, *b[k]->dBdt_FwrRaw) << k;
            EXPECT_EQ(*a[k]->Time_CenRaw, *b[k]->Time_CenRaw) << k;
        }
    }
    persistent_pool()->shutdown();
}

// On the compact road a failed item fails alone, logged as on the record
// road, and the count is raised; the workers serve on.
TEST_F(PoolLog, CompactRoadReportsFailedItemsAndServesOn) {
    bind_real_libraries();
    auto c = collection(kRoads[0]);
    (*(*c->Model_position[1]->Mod_ite)[1]->TxHeight)[0] = -5.0;
    try {
        Calc_Forward_G_AllModels_Persistent(*c, 1, *c->Corvane_Settings, true, 2);
        ADD_FAILURE() << "the batch must fail";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "2 out of 10 calculations failed");
    }
    expect_only_position_1_failed(*c);
    (*(*c->Model_position[1]->Mod_ite)[1]->TxHeight)[0] = 31.0;
    EXPECT_TRUE(Calc_Forward_G_AllModels_Persistent(*c, 1, *c->Corvane_Settings, true, 2));
    for (const auto& d : datasets_of(*c)) EXPECT_EQ(d->dBdt_Fwr->slots[1].size(), 8u);
    persistent_pool()->shutdown();
}

// The compact records: what is written is read back; a body cut short,
// with a byte too many, or announcing more than it holds is refused.
TEST(ParallelEngine, CompactRecordsRoundTripAndRefuseDamage) {
    CompactItem item;
    item.kind = kCompactDataSet;
    item.derivatives = true;
    item.context = 7;
    item.generation = 9;
    item.model_idx = 3;
    item.dataset_idx = 1;
    item.model = ModelIteration_1D::construct_unchecked();
    item.model->Res = Array{10.0, 20.0, 1e-300};
    item.model->Thk = Array{5.0, 6.0};
    item.model->TxHeight = Array{};
    const std::vector<std::uint8_t> body = encode_compact_item(item);
    const CompactItem back = decode_compact_item(body.data(), body.size());
    EXPECT_EQ(back.model_idx, 3);
    EXPECT_EQ(back.dataset_idx, 1);
    EXPECT_EQ(back.generation, 9u);
    EXPECT_EQ(back.model->Res, item.model->Res);
    EXPECT_EQ(back.model->TxHeight, Array{});
    EXPECT_FALSE(back.model->RxTxDist);
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, body.size() - 1})
        EXPECT_THROW(decode_compact_item(body.data(), cut), ValueError) << cut;
    std::vector<std::uint8_t> longer = body;
    longer.push_back(0);
    EXPECT_THROW(decode_compact_item(longer.data(), longer.size()), ValueError);

    CompactResult r;
    r.model_idx = 2;
    r.success = true;
    r.gated = {Array{1.0, 2.0}, Array{3.0}};
    r.raw = Array{4.0};
    r.blocks.emplace_back(Eigen::MatrixXd::Constant(2, 3, 0.5));
    r.blocks.emplace_back(std::nullopt);
    std::vector<std::uint8_t> answer = encode_compact_result(r);
    const CompactResult got = decode_compact_result(answer.data(), answer.size());
    EXPECT_EQ(got.gated, r.gated);
    EXPECT_EQ(got.raw, r.raw);
    ASSERT_EQ(got.blocks.size(), 2u);
    EXPECT_EQ(*got.blocks[0], *r.blocks[0]);
    EXPECT_FALSE(got.blocks[1]);
    // The first gated response announcing a billion values.
    answer[13] = 0xFF, answer[14] = 0xFF, answer[15] = 0xFF, answer[16] = 0x3F;
    EXPECT_THROW(decode_compact_result(answer.data(), answer.size()), ValueError);
}

// Without derivatives the responses are written and no Jacobian is made; the
// answers of a per-position item carry one none per data set.
TEST(ParallelEngine, ForwardOnlyWritesResponsesAndNoJacobian) {
    const Road& road = kRoads[1];
    auto c = collection(road);
    PersistentWorkerPool pool(2);
    pool.start();
    const std::vector<json> results = pool.calculate_forward_batch(*c, 0, *c->Corvane_Settings, false);
    pool.shutdown();
    ASSERT_EQ(results.size(), 5u);
    for (const json& r : results) {
        EXPECT_EQ(r["Deriv_gated"], json::array({nullptr, nullptr}));
        EXPECT_TRUE(r["dataset_idx"].is_null());
        EXPECT_EQ(r["work_id"], num_text(r["model_idx"].get<int>()));
    }
    EXPECT_FALSE(place_forward_results(*c, 0, *c->Corvane_Settings, false, results));
    for (const auto& d : datasets_of(*c)) EXPECT_EQ(d->dBdt_Fwr->slots[0].size(), 8u);
}

// The engine choice: more than one worker takes the pool (through its
// singleton, started once and kept), after the waveform preparation of
// engine-side convolution; the pool is reused whatever count is asked later.
TEST(ParallelEngine, WrapperChoosesThePoolForMoreThanOneWorker) {
    bind_real_libraries();
    auto serial = collection(kRoads[1]);
    auto parallel = serial->deep_copy();
    parallel->waveforms_time_deriv2.reset();
    auto settings = parallel->Corvane_Settings->deep_copy();
    settings->N_Threads = 3;
    const auto G = Wrapper_Cal_Forward_G_AllModels(*parallel, 1, *settings, true);
    ASSERT_TRUE(parallel->waveforms_time_deriv2);
    ASSERT_NE(persistent_pool(), nullptr);
    PersistentWorkerPool* pool = persistent_pool();
    EXPECT_TRUE(pool->active);
    EXPECT_EQ(pool->active_worker_count, 3);
    const auto G_serial = Calc_Forward_G_AllModels_Serial_WavConv(*serial, 1, *serial->Corvane_Settings, true);
    ASSERT_TRUE(G && G_serial);
    EXPECT_LE((Eigen::MatrixXd(*G) - Eigen::MatrixXd(*G_serial)).cwiseAbs().maxCoeff(),
              1e-12 * Eigen::MatrixXd(*G_serial).cwiseAbs().maxCoeff());

    settings->N_Threads = 8;
    EXPECT_FALSE(Wrapper_Cal_Forward_G_AllModels(*parallel, 2, *settings, false));
    EXPECT_EQ(persistent_pool(), pool);
    EXPECT_EQ(pool->active_worker_count, 3);
}

// ---------------------------------------------------------------- failures

// A model the kernel refuses (the receiver driven below ground) fails its
// item alone: the record names the item and the reason, the same worker
// answers the next items, and the driver writes every other response, logs
// the failed one and raises the count.
TEST_F(PoolLog, FailedItemIsReportedAndTheWorkerServesOn) {
    auto c = collection(kRoads[0]);
    (*(*c->Model_position[1]->Mod_ite)[1]->TxHeight)[0] = -5.0;
    PersistentWorkerPool pool(1);
    pool.start();
    const std::vector<json> results = pool.calculate_forward_batch(*c, 1, *c->Corvane_Settings, true);
    ASSERT_EQ(results.size(), 10u);
    int failed = 0;
    for (const json& r : results) {
        EXPECT_EQ(r["worker_id"], 0);
        if (r["success"] == true) continue;
        ++failed;
        EXPECT_EQ(r.size(), 7u);
        EXPECT_EQ(r["model_idx"], 1);
        EXPECT_EQ(r["work_id"], cat("1_", r["dataset_idx"].get<int>()));
        EXPECT_NE(r["error"].get<std::string>().find("RxCoil hight become negativ"), std::string::npos) << r["error"];
    }
    EXPECT_EQ(failed, 2);  // both data sets of position 1
    EXPECT_THROW(
        {
            try {
                place_forward_results(*c, 1, *c->Corvane_Settings, true, results);
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), "2 out of 10 calculations failed");
                throw;
            }
        },
        RuntimeError);
    expect_only_position_1_failed(*c);

    // The worker lives on and serves the next batch.
    (*(*c->Model_position[1]->Mod_ite)[1]->TxHeight)[0] = 31.0;
    const std::vector<json> again = pool.calculate_forward_batch(*c, 1, *c->Corvane_Settings, false);
    for (const json& r : again) EXPECT_EQ(r["success"], true);
    pool.shutdown();
}

// Workers that end before their ready record are reported with their exit
// status; the pool runs with the others, and with none it fails and resets.
TEST_F(PoolLog, WorkerEndingBeforeReadyIsReportedWithItsExitCode) {
    {
        PersistentWorkerPool pool(1);
        pool.worker_executable = script("exit3.sh", "exit 3");
        try {
            pool.start();
            FAIL() << "a pool without a live worker must not start";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(),
                         "Persistent worker initialization failed: requested=1, ready=0, failed=1, timeout=33s. "
                         "Try reducing Settings.N_Threads (for example 12) and retry.");
        }
        EXPECT_FALSE(pool.active);
        EXPECT_EQ(pool.requested_workers, 0);
        EXPECT_EQ(pool.init_timeout_total, 0.0);
        EXPECT_TRUE(pool.worker_process_by_id.empty());
        EXPECT_THROW(pool.calculate_forward_batch(*collection(kRoads[0]), 0, InversionSettings{}, false), RuntimeError);
    }
    {
        // Worker 1 ends with status 3, worker 0 is the real program.
        PersistentWorkerPool pool(2);
        pool.worker_executable = script("second_fails.sh", "if [ \"$2\" = 1 ]; then exit 3; fi\nexec \"" +
                                                               real_worker().string() + "\" \"$@\"");
        pool.start();
        EXPECT_TRUE(pool.active);
        EXPECT_EQ(pool.active_worker_count, 1);
        EXPECT_EQ(pool.failed_workers, (std::map<int, std::string>{{1, "Exited before ready signal (exit code 3)"}}));
        EXPECT_TRUE(
            logged("Persistent worker startup partial success: requested=2, ready=1, failed=1, timeout=36s. "
                   "Failed workers: 1: Exited before ready signal (exit code 3)"));
        auto c = collection(kRoads[0]);
        const auto results = pool.calculate_forward_batch(*c, 0, *c->Corvane_Settings, false);
        EXPECT_EQ(results.size(), 10u);
        pool.shutdown();
    }
}

// A worker that cannot bind its libraries (a copy of the program without
// them beside it) sends one error record and no ready record.
TEST_F(PoolLog, WorkerWithoutLibrariesReportsItsBindingFailure) {
    const fs::path copy = script("placeholder", "").parent_path() / "lonely" / "CorvaneInversion";
    fs::create_directories(copy.parent_path());
    fs::copy_file(real_worker(), copy, fs::copy_options::overwrite_existing);
    PersistentWorkerPool pool(2);
    pool.worker_executable = copy;
    EXPECT_THROW(pool.start(), RuntimeError);
    EXPECT_TRUE(logged("Persistent worker initialization failed: requested=2, ready=0, failed=2, timeout=36s."));
    EXPECT_TRUE(logged("Worker 0 init traceback:"));
    fs::remove_all(copy.parent_path());
}

// A worker's per-process binding of a library that exports neither name of
// a routine: logged and raised, nothing kept, so the next request tries again.
TEST_F(PoolLog, WorkerBindingOfALibraryWithoutEitherNameIsLoggedAndRaised) {
    const fs::path path = fs::path(CORVANE_TEST_BIN_DIR) / "fixtures" / "NoSymbols.dll";
    ThreadSafeDLLManager manager;
    manager.forward_dll_path = path;
    manager.gate_dll_path = path;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(manager.get_forward_dll(), AttributeError);
        EXPECT_THROW(manager.get_gate_dll(), AttributeError);
    }
    const std::string forward_line =
        "Error initializing forward DLL in thread: Neither ZELQOPROG nor zelqoprog_ found in " + path.string();
    const std::string gate_line =
        "Error initializing gate DLL in thread: Neither GATEINT nor gateint_ found in " + path.string();
    int forward = 0, gate = 0;
    for (const auto& line : lines()) {
        forward += line == forward_line;
        gate += line == gate_line;
    }
    EXPECT_EQ(forward, 2);
    EXPECT_EQ(gate, 2);
}

namespace {

// Stand-in workers that play one start-up role each (tests/fixtures/scripted_worker.cpp).
struct ScriptedRoles {
    explicit ScriptedRoles(const char* roles) { ::setenv("CORVANE_TEST_WORKER_ROLES", roles, 1); }
    ~ScriptedRoles() { ::unsetenv("CORVANE_TEST_WORKER_ROLES"); }
};
fs::path scripted_worker() { return fs::path(CORVANE_TEST_BIN_DIR) / "fixtures" / "scripted_worker"; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// A worker that neither announces itself nor ends within the start-up budget
// fails with the time-out and is ended; the pool starts with the others, and a
// pool of silent workers only is refused.
TEST_F(PoolLog, WorkerSilentThroughTheStartUpBudgetIsEnded) {
    {
        const ScriptedRoles roles("ready,silent");
        PersistentWorkerPool pool(2);
        pool.worker_executable = scripted_worker();
        pool.init_timeout = 1.0;
        const auto t0 = std::chrono::steady_clock::now();
        pool.start();
        const double elapsed = seconds_since(t0);
        EXPECT_GE(elapsed, 1.0);
        EXPECT_LT(elapsed, 5.0);
        EXPECT_EQ(pool.active_worker_count, 1);
        EXPECT_EQ(pool.failed_workers, (std::map<int, std::string>{{1, "Initialization timeout after 1s"}}));
        EXPECT_EQ(pool.worker_process_by_id.at(1)->exitcode(), -SIGTERM);
        EXPECT_TRUE(
            logged("Persistent worker startup partial success: requested=2, ready=1, failed=1, timeout=1s. "
                   "Failed workers: 1: Initialization timeout after 1s"));
        pool.shutdown();
        EXPECT_FALSE(logged("Force terminating worker"));
    }
    const ScriptedRoles roles("silent");
    PersistentWorkerPool pool(1);
    pool.worker_executable = scripted_worker();
    pool.init_timeout = 1.0;
    EXPECT_THROW(pool.start(), RuntimeError);
    EXPECT_TRUE(logged("Persistent worker initialization failed: requested=1, ready=0, failed=1, timeout=1s."));
    EXPECT_FALSE(pool.active);
}

// A worker that ends after its ready record, before the start is over, fails
// as exited after ready with its exit status; the pool starts with the others.
TEST_F(PoolLog, WorkerEndingAfterItsReadyRecordIsReportedWithItsExitCode) {
    const ScriptedRoles roles("ready_then_exit,ready_after_exit");
    PersistentWorkerPool pool(2);
    pool.worker_executable = scripted_worker();
    pool.start();
    EXPECT_EQ(pool.failed_workers, (std::map<int, std::string>{{0, "Exited after ready signal (exit code 4)"}}));
    EXPECT_EQ(pool.active_worker_count, 1);
    ASSERT_EQ(pool.workers.size(), 1u);
    EXPECT_EQ(pool.workers[0]->worker_id(), 1);
    EXPECT_TRUE(
        logged("Persistent worker startup partial success: requested=2, ready=1, failed=1, timeout=36s. "
               "Failed workers: 0: Exited after ready signal (exit code 4)"));
    pool.shutdown();
    EXPECT_FALSE(logged("Force terminating worker"));
}

// A worker that ends in the middle of a batch fails the batch at once, with a
// message that says how it ended (no wait ran out), instead of after the 300 s
// wait for a record; the pool is then not reused, and the next forward request
// runs on a new pool. Worker 1 here announces itself like a real worker and
// ends as its first item arrives.
TEST_F(PoolLog, AWorkerEndingMidBatchFailsItAtOnceSayingHow) {
    // The ready record: length 30, then the CBOR map {"type": "worker_ready", "worker_id": 1}.
    const std::string ready = R"(\036\000\000\000\242dtypelworker_readyiworker_id\001)";
    const struct {
        const char* end;  // what worker 1 does on its first item
        const char* message;
    } cases[] = {
        {"kill -KILL $$", "Worker 1 ended (signal 9)"},
        {"exit 3", "Worker 1 ended (exit code 3)"},
    };
    auto c = collection(kRoads[0]);
    for (const auto& k : cases) {
        const fs::path executable =
            script("second_ends.sh", "if [ \"$2\" = 1 ]; then printf '" + ready + "' >&5; head -c 1 <&3 >/dev/null; " +
                                         k.end + "; fi\nexec \"" + real_worker().string() + "\" \"$@\"");
        set_worker_executable(executable);
        PersistentWorkerPool& pool = get_persistent_worker_pool(2);
        ASSERT_EQ(pool.active_worker_count, 2);
        const pid_t ending = pool.worker_process_by_id.at(1)->pid();
        const auto t0 = std::chrono::steady_clock::now();
        try {
            Calc_Forward_G_AllModels_Persistent(*c, 0, *c->Corvane_Settings, false, 2);
            ADD_FAILURE() << "the batch must fail";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), k.message);
        }
        EXPECT_LT(seconds_since(t0), 5.0) << "noticed by the channel's end, not by the 300 s wait";
        EXPECT_FALSE(pool.active);
        EXPECT_TRUE(logged(std::string(k.message) + " during the batch. Completed: "));
        // The run's last word on it, as the inversion passes it on.
        EXPECT_TRUE(logged(
            std::string("Error in threading (persistent workers) for forward/derivatives calculation: ") + k.message));
        EXPECT_FALSE(logged("Timeout"));

        // The next request: a new pool of real workers answers every item.
        set_worker_executable(std::nullopt);
        EXPECT_FALSE(Calc_Forward_G_AllModels_Persistent(*c, 0, *c->Corvane_Settings, false, 2));
        EXPECT_TRUE(persistent_pool()->active);
        EXPECT_NE(persistent_pool()->worker_process_by_id.at(1)->pid(), ending);
        for (const auto& d : datasets_of(*c)) EXPECT_EQ(d->dBdt_Fwr->slots[0].size(), 8u);
        persistent_pool()->shutdown();
        capture_->clear();
    }
}

// ---------------------------------------------------------------- start-up texts

// Reasons are kept on one line with single blanks, cut at 220 characters,
// and the first reason of a worker stays.
TEST(ParallelEngine, FailureReasonsAreOneLineAndBounded) {
    PersistentWorkerPool pool(3);
    pool._reset_worker_state();
    EXPECT_EQ(pool.init_timeout_total, 39.0);
    pool._record_failed_worker(0, "  Initialization failed:\n\tno\r\n  library  ");
    pool._record_failed_worker(0, "a second reason");
    pool._record_failed_worker(1, std::string(300, 'x'));
    pool._record_failed_worker(2, std::string(220, 'y'));
    EXPECT_EQ(pool.failed_workers[0], "Initialization failed: no library");
    EXPECT_EQ(pool.failed_workers[1], std::string(217, 'x') + "...");
    EXPECT_EQ(pool.failed_workers[2], std::string(220, 'y'));
    // Characters, not bytes: 230 two-byte letters are cut to 217 of them.
    PersistentWorkerPool wide(1);
    std::string umlauts;
    for (int i = 0; i < 230; ++i) umlauts += "\xc3\xa4";
    wide._record_failed_worker(0, umlauts);
    EXPECT_EQ(wide.failed_workers[0], umlauts.substr(0, 2 * 217) + "...");
    // Worker counts: none and below 1 give one worker, a fraction is cut.
    EXPECT_EQ(PersistentWorkerPool().num_workers, 1);
    EXPECT_EQ(PersistentWorkerPool(0).num_workers, 1);
    EXPECT_EQ(PersistentWorkerPool(-3).num_workers, 1);
    EXPECT_EQ(PersistentWorkerPool(2.9).num_workers, 2);
}

// ---------------------------------------------------------------- the worker loop and shutdown

// One worker spoken to directly: a control record other than shutdown is
// dropped, an item is answered, an item of an unknown type fails alone, and a
// shutdown record ends the worker with status 0.
TEST(ParallelEngine, WorkerLoopAnswersItemsAndEndsOnShutdown) {
    WorkerProcess w(real_worker(), 7);
    auto next = [&] {
        EXPECT_TRUE(channel::wait_readable(w.result_fd, 20000));
        ::fcntl(w.result_fd, F_SETFL, ::fcntl(w.result_fd, F_GETFL) & ~O_NONBLOCK);
        return channel::take_record(w.result_fd);
    };
    EXPECT_EQ(next(), (json{{"type", "worker_ready"}, {"worker_id", 7}}));
    channel::put_record(w.control_fd, json{{"command", "pause"}});
    auto c = collection(kRoads[0]);
    json item = make_work_items(*c, 0, *c->Corvane_Settings, true)[3];
    channel::put_record(w.work_fd, item);
    const auto answer = next();
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["success"], true) << (*answer)["error"];
    EXPECT_EQ((*answer)["work_id"], "1_1");
    EXPECT_EQ((*answer).size(), 11u);
    EXPECT_EQ((*answer)["Deriv_gated"].size(), 8u);     // gates
    EXPECT_EQ((*answer)["Deriv_gated"][0].size(), 7u);  // parameters of a position
    item["type"] = "Something_Else";
    channel::put_record(w.work_fd, item);
    const auto refused = next();
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["success"], false);
    EXPECT_EQ((*refused)["work_id"], "1_1");

    channel::put_record(w.control_fd, json{{"command", "shutdown"}});
    w.join(5.0);
    EXPECT_EQ(w.exitcode(), 0);
    EXPECT_TRUE(process_gone(w.pid()));
}

// Shutdown stops every worker within its grace period (no forced end), reaps
// them all, and resets the pool; a second shutdown does nothing.
TEST_F(PoolLog, ShutdownLeavesNoProcessBehind) {
    PersistentWorkerPool pool(4);
    pool.start();
    EXPECT_TRUE(logged("All 4 persistent workers initialized and ready (timeout=42s)"));
    std::vector<pid_t> pids;
    for (const auto& w : pool.workers) pids.push_back(w->pid());
    ASSERT_EQ(pids.size(), 4u);
    for (pid_t pid : pids) EXPECT_FALSE(process_gone(pid));
    std::vector<WorkerHandle> handles = pool.workers;
    pool.shutdown();
    for (const auto& w : handles) EXPECT_EQ(w->exitcode(), 0);
    for (pid_t pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
    EXPECT_FALSE(logged("Force terminating worker"));
    EXPECT_FALSE(pool.active);
    EXPECT_EQ(pool.active_worker_count, 0);
    capture_->clear();
    pool.shutdown();
    EXPECT_TRUE(lines().empty());
}

// A worker dies with its engine: the engine here is a shell that starts one
// worker in the background (as the pool does, with the engine's pid) and ends.
TEST(ParallelEngine, WorkerEndsWhenItsEngineIsGone) {
    // The worker is started with a parent pid that is not its parent: it ends at once.
    const std::string cmd =
        "\"" + real_worker().string() + "\" --corvane-worker 0 3 4 5 1 3</dev/null 4</dev/null 5>/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 1);
    // A malformed worker command line is refused with the usage.
    const std::string bad = "\"" + real_worker().string() + "\" --corvane-worker zero 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(bad.c_str())), 2);
}

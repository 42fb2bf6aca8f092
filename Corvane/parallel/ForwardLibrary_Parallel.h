#pragma once
// The parallel forward engine: a persistent pool of worker processes, each a
// copy of the program started with WORKER_SWITCH, each with its own instance
// of Murvik and Pellmor bound once at its start. The engine process sends work
// items (one per data set, or one per position with engine-side convolution),
// collects one result record per item, writes the responses into the
// collection and assembles the Jacobian from the returned derivative blocks.
//
// Transport: every worker has three pipes of its own (work and control from
// the engine, results to the engine); a record travels as a 4-byte
// little-endian length followed by its CBOR encoding, so doubles arrive
// bit-exact. The engine keeps the queue of work items itself and hands the
// next item to whichever worker is idle, which gives the first-come,
// first-served order of one shared queue. The engine process starts no
// threads; workers are ended with the engine (parent-death signal, end of
// file on their work pipe).
#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Corvane/records/ArrayTypes.h"
#include "Corvane/records/Dataclasses.h"
#include "Corvane/support/Errors.h"
#include "Corvane/forward/ForwardLibrary.h"
#include "Corvane/support/Logging.h"

namespace Corvane {

// First argument of a worker's command line:
//   CorvaneInversion --corvane-worker <id> <work fd> <control fd> <result fd> <engine pid>
inline constexpr const char* WORKER_SWITCH = "--corvane-worker";

// ---------------------------------------------------------------- channels

namespace channel {

// Frames larger than this are refused on reading: a corrupt length never
// makes a reader allocate without bound.
inline constexpr std::uint32_t MAX_FRAME_BYTES = 1u << 30;

// Length + CBOR of `record`. Fails with OSError when the pipe is closed or broken.
void put_record(int fd, const json& record);
// Blocks for one whole frame; none at end of file before a frame starts.
// OSError on a read failure, a frame cut short or a refused length; a frame
// that is not CBOR is a ValueError.
std::optional<json> take_record(int fd);
// Waits up to `timeout_ms` (0: never waits) for `fd` to have data or end of file.
bool wait_readable(int fd, int timeout_ms);

}  // namespace channel

// ---------------------------------------------------------------- per-process library binding

// Binds Murvik and Pellmor from the program's folder, once per thread (in a
// worker: once per process), and hands the same binding out on every later
// request. Making a manager loads nothing.
class ThreadSafeDLLManager {
public:
    ThreadSafeDLLManager();

    std::filesystem::path forward_dll_path;
    std::filesystem::path gate_dll_path;

    // (library handle, routine). A failure is logged on "ForwardLibrary"
    // ("Error initializing forward DLL in thread: ...") and raised; nothing is
    // stored, so the next request loads again.
    std::pair<void*, ZELQOPROG_Function> get_forward_dll();
    std::pair<void*, GATEINT_Fn> get_gate_dll();

private:
    std::pair<void*, ZELQOPROG_Function> _initialize_forward_dll();
    std::pair<void*, GATEINT_Fn> _initialize_gate_dll();
};

// ---------------------------------------------------------------- worker processes

// The program file every new pool starts its workers from: the program's
// folder joined with "CorvaneInversion" unless set otherwise (a test runner
// sits beside the program and finds it the same way).
std::filesystem::path default_worker_executable();
void set_worker_executable(std::optional<std::filesystem::path> path);

// One started worker process and the engine's ends of its three pipes.
class WorkerProcess {
public:
    // Spawns `executable` in worker mode with its own pipes; OSError when the
    // pipes cannot be made or the program cannot be started.
    WorkerProcess(const std::filesystem::path& executable, int worker_id);
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    pid_t pid() const { return pid_; }
    int worker_id() const { return worker_id_; }
    // Exit status once the process has ended (a signal's death as minus the
    // signal number), none while it runs. Reaps the process.
    std::optional<int> exitcode();
    bool is_alive() { return !exitcode().has_value(); }
    // Waits until the process has ended or `seconds` have passed.
    void join(double seconds);
    // SIGTERM.
    void terminate();

    // Engine ends of the pipes; -1 once closed.
    int work_fd = -1;
    int control_fd = -1;
    int result_fd = -1;
    // Bytes read from the result pipe that do not yet make a whole frame.
    std::string result_buffer;
    // Work items sent and not yet answered, and answers still owed to a batch
    // that gave up waiting for them (they are dropped when they come).
    int outstanding = 0;
    int stale = 0;

    void close_result();
    void close_sending();

private:
    int worker_id_;
    pid_t pid_ = -1;
    std::optional<int> exitcode_;
};

using WorkerHandle = std::shared_ptr<WorkerProcess>;

// ---------------------------------------------------------------- the pool

class PersistentWorkerPool {
public:
    // A count of none gives 1 worker, any other its integer part, at least 1.
    explicit PersistentWorkerPool(std::optional<double> count = std::nullopt);
    ~PersistentWorkerPool();
    PersistentWorkerPool(const PersistentWorkerPool&) = delete;
    PersistentWorkerPool& operator=(const PersistentWorkerPool&) = delete;

    logging::Logger& _logger;
    int num_workers;
    std::vector<WorkerHandle> workers;                 // live ready workers, ascending id
    std::map<int, WorkerHandle> worker_process_by_id;  // every process of the last start
    // The work queue: items not yet handed to a worker, first in first out.
    std::deque<json> work_queue;
    bool active = false;
    int requested_workers;
    std::set<int> ready_worker_ids;
    std::map<int, std::string> failed_workers;
    int active_worker_count = 0;
    double init_timeout_total = 0.0;
    // The start-up budget in seconds; none gives 30 s and 3 s per worker.
    std::optional<double> init_timeout;
    // The program the workers run (default_worker_executable() at construction).
    std::filesystem::path worker_executable;

    // Starts the workers and waits for each one's ready or error record.
    // RuntimeError when no worker is live afterwards.
    void start();
    // One shutdown record per live worker, 5 s for each to end, then SIGTERM.
    void shutdown();

    // One "calculation_result" record per work item of slot `iteration`, in
    // the order of their arrival. A worker that ends meanwhile fails the batch
    // at once (RuntimeError naming it) and leaves the pool inactive.
    std::vector<json> calculate_forward_batch(const ModelCollection& models, int iteration,
                                              const InversionSettings& settings, bool calculate_derivatives);

    // The whole life of a worker process on its three pipes.
    static void _worker_main(int worker_id, int work_fd, int result_fd, int control_fd);

    void _reset_worker_state();
    void _record_failed_worker(int worker_id, const std::string& reason);
    void _collect_exited_workers();

    // The next (worker, record) from any result pipe, waiting up to
    // `timeout_s`; none when nothing whole arrived in time. Records not maps
    // are passed on as they are.
    // Also none, at once, when a ready worker has ended (see _ended_worker).
    std::optional<std::pair<WorkerHandle, json>> _take_result(double timeout_s);
    // The first ready worker whose process or result channel has ended, if any.
    WorkerHandle _ended_worker();

private:
    // The phases of start().
    void _await_start_records(long long budget);
    void _take_start_record(const json& record);
    void _settle_unanswered_workers(long long budget);
    void _keep_live_ready_workers();
    void _report_start(long long budget);
    void _send_pending();
    std::deque<std::pair<WorkerHandle, json>> arrived_;
};

// The engine process's one pool: made and started on first use and reused
// while active and whole, whatever count later requests ask for; a pool one of
// whose workers has ended is shut down and replaced.
PersistentWorkerPool& get_persistent_worker_pool(std::optional<double> num_workers = std::nullopt);
// The pool now held, if any (for the exit hooks and tests).
PersistentWorkerPool* persistent_pool();
// Exit hook: shuts an active pool down, saying so on standard output.
void cleanup_persistent_workers_on_exit();

// A worker's answer to one work item: the "calculation_result" record,
// successful or failed (a failed item never raises).
json compute_work_item(const json& item, int worker_id, ZELQOPROG_Function forward_func, GATEINT_Fn gate_func);

// The work items of one batch (per data set, or per position with
// Waveform_Convolve 2), in the order they are queued.
std::vector<json> make_work_items(const ModelCollection& models, int iteration, const InversionSettings& settings,
                                  bool calculate_derivatives);

// Writes the responses of the results into slot `iteration`, logs and counts
// the failed ones (RuntimeError "k out of n calculations failed") and, with
// derivatives, assembles the Jacobian from their blocks.
std::optional<SparseMatrixCRS> place_forward_results(ModelCollection& Models, int iteration,
                                                     const InversionSettings& settings, bool calculate_derivatives,
                                                     const std::vector<json>& results);

// The forward engine on the worker pool, with the contract of the serial engines.
std::optional<SparseMatrixCRS> Calc_Forward_G_AllModels_Persistent(ModelCollection& Models, int iteration,
                                                                   const InversionSettings& settings,
                                                                   bool calculate_derivatives,
                                                                   std::optional<int> num_workers = std::nullopt);

// The program's entry in worker mode (argv[1] is WORKER_SWITCH); its exit status.
int run_worker_process(int argc, char** argv);

}  // namespace Corvane

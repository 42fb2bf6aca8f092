#pragma once
// The worker processes and their pool: each worker a copy of the program
// started with WORKER_SWITCH, with three pipes of its own (work and control
// from the engine, results to the engine; frames as in WorkerChannel.h). The
// engine keeps the queue of work items itself and hands the next item to
// whichever worker has room, which gives the first-come, first-served order
// of one shared queue. The engine process starts no threads; workers are
// ended with the engine (parent-death signal, end of file on their work pipe).
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Corvane/forward/ForwardLibrary.h"
#include "Corvane/parallel/WorkerChannel.h"
#include "Corvane/records/Dataclasses.h"
#include "Corvane/support/Logging.h"

namespace Corvane {

// First argument of a worker's command line:
//   CorvaneInversion --corvane-worker <id> <work fd> <control fd> <result fd> <engine pid>
inline constexpr const char* WORKER_SWITCH = "--corvane-worker";

// One work item waiting in the queue: its whole frame and, on the compact
// road, which data sets' records its worker must hold first.
struct QueuedItem {
    std::vector<std::uint8_t> frame;
    bool compact = false;
    int model_idx = -1;
    int dataset_idx = -1;  // -1: the first `datasets` data sets of the position
    int datasets = 0;
};

// One frame as it arrived from a worker: a record, or a compact body. The
// implicit move of the json member is noexcept; the check sees the assertion
// inside it as a throw.
struct Arrival {  // NOLINT(bugprone-exception-escape)
    json record;
    bool compact = false;
    std::vector<std::uint8_t> body;
};

// A compact-road batch: the set-up records it needs and its items.
struct CompactBatch {
    std::uint64_t context = 0;                // id of the settings record
    std::vector<std::uint8_t> context_frame;  // its frame
    std::uint64_t generation = 0;             // of the data sets' records
    // The frame of the record of data set d of position m.
    std::function<const std::vector<std::uint8_t>&(int m, int d)> dataset_frame;
    std::vector<QueuedItem> items;
    std::function<void(const std::vector<std::uint8_t>&)> take;  // one answer's body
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
    // How the process ended, as a message says it: "exit code 4", "signal 9"
    // or "status unknown"; "running" while it runs.
    std::string end_text();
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
    // The compact road's set-up this worker holds: the settings record's id,
    // and the data sets' records (model index << 32 | data set index) of
    // their generation.
    std::uint64_t context_held = 0;
    std::uint64_t generation_held = 0;
    std::unordered_set<std::uint64_t> datasets_held;
    // Seconds this worker has held work (an item sent and not yet answered),
    // and since when it holds work now.
    double seconds_fed = 0.0;
    channel::Clock::time_point fed_since{};

    void close_result();
    void close_sending();

private:
    int worker_id_;
    pid_t pid_ = -1;
    std::optional<int> exitcode_;
    bool end_unknown_ = false;  // ended, but its status could not be taken (exitcode_ -1, no signal)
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
    std::deque<QueuedItem> work_queue;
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

    // The CBOR road: one "calculation_result" record per work item of slot
    // `iteration`, in the order of their arrival, each item a whole record
    // and one item at a time per worker. A worker that ends meanwhile fails
    // the batch at once (RuntimeError naming it) and leaves the pool inactive.
    std::vector<json> calculate_forward_batch(const ModelCollection& models, int iteration,
                                              const InversionSettings& settings, bool calculate_derivatives);
    // The compact road: the batch's items, `items_in_flight` per worker, each
    // preceded by the set-up records its worker does not hold yet; every
    // answer goes to batch.take as it arrives, while the workers go on. The
    // failures of calculate_forward_batch; an exception of batch.take
    // abandons the batch as a time-out does.
    void run_compact_batch(CompactBatch& batch);
    // Answers a worker may owe at once on the compact road.
    int items_in_flight = 2;
    // The seconds the live workers have held work, summed (for measuring
    // how well the engine keeps them fed).
    double seconds_fed() const;

    // The whole life of a worker process on its three pipes.
    static void _worker_main(int worker_id, int work_fd, int result_fd, int control_fd);

    void _reset_worker_state();
    void _record_failed_worker(int worker_id, const std::string& reason);
    void _collect_exited_workers();

    // The next (worker, record) from any result pipe, waiting up to
    // `timeout_s`; none when nothing whole arrived in time. Records not maps
    // are passed on as they are.
    // Also none, at once, when a ready worker has ended (see _ended_worker).
    std::optional<std::pair<WorkerHandle, Arrival>> _take_result(double timeout_s);
    // The first ready worker whose process or result channel has ended, if any.
    WorkerHandle _ended_worker();

private:
    // The phases of start().
    void _await_start_records(long long budget);
    void _take_start_record(const json& record);
    void _settle_unanswered_workers(long long budget);
    void _keep_live_ready_workers();
    void _report_start(long long budget);
    // Hands queued items to workers with fewer than `depth` answers owed.
    void _send_pending(int depth, const CompactBatch* batch);
    // Sends and takes until `n` answers have gone to `take`.
    void _run_batch(std::size_t n, int depth, const CompactBatch* batch, const std::function<void(Arrival&)>& take);
    void _abandon_batch();
    std::deque<std::pair<WorkerHandle, Arrival>> arrived_;
};

// The whole life of a worker process; its exit status (argv[1] is WORKER_SWITCH).
int run_worker_process(int argc, char** argv);

}  // namespace Corvane

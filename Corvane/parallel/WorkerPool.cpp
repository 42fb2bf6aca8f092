// The worker pool: starting and ending worker processes with their start-up
// handshake, the forward batch, and the worker loop that runs in every worker
// process. The channels are in WorkerChannel.cpp, the workers' library
// binding in ThreadSafeDLLManager.cpp.
#include "Corvane/parallel/WorkerPool.h"

#include "Corvane/parallel/ForwardLibrary_Parallel.h"
#include "Corvane/parallel/ThreadSafeDLLManager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>

#include "Corvane/forward/DLLPaths.h"
#include "Corvane/records/JsonRecord.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

namespace {

using channel::Clock;
using channel::errno_text;
using channel::seconds_until;

// poll with no descriptors serves as a sleep; a signal may end it early, so callers recheck their
// own deadline or state.
void sleep_ms(int ms) { ::poll(nullptr, 0, ms); }

// The -1 left behind makes a second close harmless and is what other code tests to see that a
// channel is closed.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

using channel::decode_body;
using channel::kHeader;
using channel::prefix_of;

// A larger pipe lets a worker put a big result without waiting for the engine.
void widen_pipe(int fd) { ::fcntl(fd, F_SETPIPE_SZ, 1 << 20); }

// Moves a descriptor to a number of at least 10 (close-on-exec kept).
int moved_high(int fd) {
    // Takes the lowest free number from 10 up. On failure the old descriptor stays open and in the
    // caller's array, where the constructor's close_all finds it.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (high < 0) throw OSError(cat("Cannot duplicate a worker pipe: ", errno_text(errno)));
    ::close(fd);
    return high;
}

// The engine pid a worker checks its parent against; 0 outside a worker.
pid_t worker_parent_pid = 0;

// Folds each run of whitespace into one space and drops it at both ends, so a reason fits on one
// log line: "  a \n b " becomes "a b".
std::string one_line(const std::string& text) {
    std::string out;
    bool blank = false;
    for (unsigned char c : text) {
        if (std::isspace(c)) {
            // The space is only remembered here and written when another character follows; a
            // leading or trailing run therefore leaves nothing.
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += static_cast<char>(c);
    }
    return out;
}

// Characters of UTF-8 text: bytes that do not continue a character.
std::size_t character_count(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Cuts just before the character after the n-th, so no multi-byte character is split. For "aéb"
// and n = 2 the third character starts at byte 3, and the first 3 bytes are returned.
std::string first_characters(const std::string& text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == n) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

// Exceptions from outside the program's own hierarchy, such as those of the standard library, are
// reported under one general name.
std::string error_kind(const std::exception& e) {
    const auto* ce = dynamic_cast<const CorvaneError*>(&e);
    return ce ? ce->kind() : "Exception";
}

// The worker's report of a failure: where it happened and, last, its kind and message.
std::string traceback_text(int worker_id, const char* stage, const std::exception& e) {
    return cat("Traceback (worker ", worker_id, "):\n  PersistentWorkerPool._worker_main, ", stage, "\n", error_kind(e),
               ": ", e.what());
}

bool is_integer(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

}  // namespace

// ---------------------------------------------------------------- worker processes

namespace {
// Returns the stored path by reference, so the setter and the default lookup share one object that
// is built on first use.
std::optional<std::filesystem::path>& worker_executable_setting() {
    static std::optional<std::filesystem::path> path;
    return path;
}
}  // namespace

std::filesystem::path default_worker_executable() {
    if (const auto& set = worker_executable_setting()) return *set;
    return get_default_base_dir() / "CorvaneInversion";
}

// A pool copies the path when it is constructed, so a change made here reaches pools made later
// and not existing ones. An empty optional brings back the default in the program's folder.
void set_worker_executable(std::optional<std::filesystem::path> path) { worker_executable_setting() = std::move(path); }

// Makes three pipes, starts the executable with its ends on descriptors 3, 4 and 5, and keeps the
// opposite ends here. If a step fails, the pipe ends opened so far are closed and the exception
// goes on to the caller.
WorkerProcess::WorkerProcess(const std::filesystem::path& executable, int worker_id) : worker_id_(worker_id) {
    // [0] read end, [1] write end of each pipe; every end close-on-exec.
    int work[2] = {-1, -1}, control[2] = {-1, -1}, result[2] = {-1, -1};
    // Usable at any stage of the set-up: ends not opened yet hold -1, which close_fd skips.
    auto close_all = [&] {
        for (int* p : {work, control, result}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    try {
        for (int* p : {work, control, result}) {
            if (::pipe2(p, O_CLOEXEC) != 0) throw OSError(cat("Cannot make a worker pipe: ", errno_text(errno)));
            // The result is not checked; if the system refuses the size, the pipe keeps its usual
            // capacity and still works.
            widen_pipe(p[1]);
        }
        // The worker's ends become its descriptors 3, 4 and 5; moved above
        // those numbers first, so no dup2 of the child overwrites another.
        work[0] = moved_high(work[0]);
        control[0] = moved_high(control[0]);
        result[1] = moved_high(result[1]);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // A descriptor made by dup2 does not carry the close-on-exec flag, so these three survive
        // the exec while the originals do not.
        posix_spawn_file_actions_adddup2(&actions, work[0], 3);
        posix_spawn_file_actions_adddup2(&actions, control[0], 4);
        posix_spawn_file_actions_adddup2(&actions, result[1], 5);
        // Everything above the three channels is closed in the child. If a worker held a copy of
        // another channel's write end, that channel's reader would not see end of file.
        posix_spawn_file_actions_addclosefrom_np(&actions, 6);

        // The worker starts with the default handling of every signal it may get.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        // A signal ignored in the engine would stay ignored across exec, so these are put back to
        // their default action explicitly.
        for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        const std::string program = executable.string();
        const std::string id = std::to_string(worker_id);
        const std::string parent = std::to_string(::getpid());
        // Seven arguments in the order run_worker_process expects: work, control and result
        // descriptors, then the engine's pid for the worker's parent check.
        std::vector<std::string> args = {program, WORKER_SWITCH, id, "3", "4", "5", parent};
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        // argv points into the strings of args, so args must stay unchanged until posix_spawn has
        // returned.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // posix_spawn returns the error number itself instead of setting errno. Resetting pid_
        // keeps the other methods from waiting for or signalling a process that was not started.
        if (rc != 0) {
            pid_ = -1;
            throw OSError(cat("Cannot start worker process ", program, ": ", errno_text(rc)));
        }
    } catch (...) {
        close_all();
        throw;
    }
    // The engine must drop its copies of the worker's ends. With its own copy of the result write
    // end open, it would not see end of file when the worker dies, and with the work read end
    // open, writing to a dead worker would not fail.
    close_fd(work[0]);
    close_fd(control[0]);
    close_fd(result[1]);
    work_fd = work[1];
    control_fd = control[1];
    result_fd = result[0];
    ::fcntl(result_fd, F_SETFL, ::fcntl(result_fd, F_GETFL) | O_NONBLOCK);
}

WorkerProcess::~WorkerProcess() {
    // The destructor does not wait for the process: a worker still running finds its channels at
    // end of file and leaves its loop by itself.
    close_sending();
    close_result();
    // Closing the work pipe ends an idle worker; reap it if it already has.
    if (pid_ > 0 && !exitcode_) exitcode();
}

void WorkerProcess::close_result() { close_fd(result_fd); }

void WorkerProcess::close_sending() {
    close_fd(work_fd);
    close_fd(control_fd);
}

// Asks without blocking and keeps the answer, because the system hands out a child's status once;
// a later waitpid would fail with ECHILD. Empty means still running, or not started.
std::optional<int> WorkerProcess::exitcode() {
    if (exitcode_ || pid_ <= 0) return exitcode_;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        if (WIFEXITED(status)) {
            exitcode_ = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            // Signals are stored as negative numbers to tell them from exit statuses: a worker
            // killed by signal 9 gets -9, which end_text turns into "signal 9".
            exitcode_ = -WTERMSIG(status);
        } else {
            exitcode_ = -1;
            end_unknown_ = true;
        }
    } else if (r < 0 && errno == ECHILD) {
        exitcode_ = -1;  // reaped elsewhere: ended, status unknown
        end_unknown_ = true;
    }
    return exitcode_;
}

std::string WorkerProcess::end_text() {
    const std::optional<int> code = exitcode();
    if (!code) return "running";
    // Tested before the sign, because the -1 stored for an unknown end would otherwise be reported
    // as signal 1.
    if (end_unknown_) return "status unknown";
    if (*code < 0) return cat("signal ", -*code);  // an exit status is never below 0
    return cat("exit code ", *code);
}

// Polls every 5 ms until the process has ended or the time is up. Running out of time is not an
// error, so callers ask is_alive afterwards; with 0 seconds the state is checked once.
void WorkerProcess::join(double seconds) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!exitcode()) {
        if (Clock::now() >= deadline) return;
        sleep_ms(5);
    }
}

void WorkerProcess::terminate() {
    // Calling exitcode first matters: once the child has been reaped its pid may belong to another
    // process, which must not get the signal.
    if (pid_ > 0 && !exitcode()) ::kill(pid_, SIGTERM);
}

// ---------------------------------------------------------------- the pool

PersistentWorkerPool::PersistentWorkerPool(std::optional<double> count)
    : _logger(logging::get_logger("PersistentWorkerPool")),
      num_workers(!count || !std::isfinite(*count) ? 1
                                                   : static_cast<int>(std::clamp(std::trunc(*count), 1.0, 65536.0))),
      requested_workers(num_workers),
      worker_executable(default_worker_executable()) {}

// Sends no shutdown record. Releasing the last handle of a worker closes its pipes, and an idle
// worker ends on that end of file.
PersistentWorkerPool::~PersistentWorkerPool() = default;

// Prepares the counters and sets for a new start. The default budget grows with the pool: 4
// workers get 30 + 3 * 4 = 42 seconds unless init_timeout is set.
void PersistentWorkerPool::_reset_worker_state() {
    requested_workers = num_workers;
    ready_worker_ids.clear();
    failed_workers.clear();
    active_worker_count = 0;
    init_timeout_total = init_timeout.value_or(30.0 + 3.0 * requested_workers);
}

void PersistentWorkerPool::_record_failed_worker(int worker_id, const std::string& reason) {
    // The first verdict stands. A ready worker is not turned into a failed one here; a caller that
    // wants this must take its id out of ready_worker_ids first.
    if (ready_worker_ids.contains(worker_id) || failed_workers.contains(worker_id)) return;
    std::string text = one_line(reason);
    // A longer reason is cut to 217 characters plus three dots, which is exactly the 220 allowed.
    if (character_count(text) > 220) text = first_characters(text, 217) + "...";
    failed_workers[worker_id] = text;
}

// Finds workers that died without a word, for example because the executable could not run, so the
// start need not wait out its budget for them.
void PersistentWorkerPool::_collect_exited_workers() {
    for (auto& [id, process] : worker_process_by_id) {
        if (ready_worker_ids.contains(id) || failed_workers.contains(id)) continue;
        if (const auto code = process->exitcode())
            _record_failed_worker(id, cat("Exited before ready signal (exit code ", *code, ")"));
    }
}

// Hands out one arrival at a time, in the order frames were taken from the pipes, and keeps the
// others in arrived_. An empty result means either that the time ran out or that a worker has
// ended; the batch loop tells the two apart with _ended_worker.
std::optional<std::pair<WorkerHandle, Arrival>> PersistentWorkerPool::_take_result(double timeout_s) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
    for (;;) {
        // Arrivals already decoded come before the check for ended workers, so answers received
        // ahead of a worker's death are still delivered.
        if (!arrived_.empty()) {
            auto next = std::move(arrived_.front());
            arrived_.pop_front();
            return next;
        }
        // A ready worker that has ended will answer nothing more: the caller decides at once.
        if (_ended_worker()) return std::nullopt;
        std::vector<pollfd> fds;
        // Runs parallel to fds: owners[i] is the worker behind fds[i]. Closed channels are skipped
        // above, so the index cannot be taken from the map.
        std::vector<WorkerHandle> owners;
        for (auto& [id, process] : worker_process_by_id) {
            if (process->result_fd < 0) continue;
            fds.push_back({process->result_fd, POLLIN, 0});
            owners.push_back(process);
        }
        const double left = seconds_until(deadline);
        if (fds.empty()) {
            // Nothing can arrive any more; a short pause keeps a caller's loop from spinning.
            if (left > 0) sleep_ms(std::min(10, static_cast<int>(std::ceil(left * 1000.0))));
            return std::nullopt;
        }
        // In slices of at most 1 s, so that a worker's exit is seen even while
        // its channel stays open.
        const int wait_ms = std::clamp(static_cast<int>(std::ceil(left * 1000.0)), 0, 1000);
        // An interruption by a signal gives a negative r, skips the reading loop and goes round
        // again if time is left.
        const int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait_ms);
        if (r < 0 && errno != EINTR) throw OSError(cat("Waiting for worker results failed: ", errno_text(errno)));
        for (std::size_t i = 0; r > 0 && i < fds.size(); ++i) {
            // Any reported event leads to a read, including a hang-up, because the read is what
            // reveals the end of file.
            if (!fds[i].revents) continue;
            WorkerProcess& w = *owners[i];
            char buffer[65536];
            // Empties the pipe until it would block. This relies on result_fd being non-blocking;
            // otherwise the last read would hold up the engine while other workers wait.
            for (;;) {
                const ssize_t n = ::read(w.result_fd, buffer, sizeof buffer);
                if (n > 0) {
                    // Reads do not respect frame borders, so bytes are collected per worker and an
                    // incomplete frame waits here for its rest.
                    w.result_buffer.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                w.close_result();  // end of file: the worker has ended
                break;
            }
            // Every whole frame in arrival order.
            std::size_t used = 0;
            // Suppose the buffer holds a frame of 4 + 10 bytes and 6 bytes of a second one with
            // the same length. The first is taken and used becomes 14; the second has 2 of its 10
            // body bytes, so the loop stops and those 6 bytes remain.
            while (w.result_buffer.size() - used >= kHeader) {
                const auto* p = reinterpret_cast<const std::uint8_t*>(w.result_buffer.data()) + used;
                const std::uint32_t announced = channel::raw_length(p);
                // Checked ahead of prefix_of, which would throw without closing the channel. The
                // position of the next frame is lost after such a length, so the channel and its
                // buffer are given up first.
                if (announced > channel::MAX_FRAME_BYTES) {
                    w.close_result();
                    w.result_buffer.clear();
                    throw OSError(cat("Worker ", w.worker_id(), " announced a record of ", announced, " bytes"));
                }
                const channel::Prefix prefix = prefix_of(p);
                const std::uint32_t len = prefix.length;
                if (w.result_buffer.size() - used - kHeader < len) break;
                Arrival arrival;
                arrival.compact = prefix.compact;
                if (prefix.compact)
                    arrival.body.assign(p + kHeader, p + kHeader + len);
                else
                    arrival.record = decode_body(p + kHeader, len);
                // The handle travels with the arrival, which keeps the worker's bookkeeping
                // reachable when the batch loop takes it.
                arrived_.emplace_back(owners[i], std::move(arrival));
                used += kHeader + len;
            }
            // Removes the consumed frames in one step instead of shifting the buffer after each of
            // them.
            w.result_buffer.erase(0, used);
        }
        // The time is checked after the poll, so even a timeout of 0 picks up data that is already
        // waiting.
        if (arrived_.empty() && seconds_until(deadline) <= 0) return std::nullopt;
    }
}

// Looks at workers, which stays empty until the start-up has sorted out the live ones. During
// start-up one dead process therefore does not cut short the wait for the others.
WorkerHandle PersistentWorkerPool::_ended_worker() {
    for (auto& w : workers)
        if (w->result_fd < 0 || w->exitcode()) return w;
    return nullptr;
}

// Does nothing when the pool is already running. Otherwise it clears away what an earlier start or
// a broken batch left, starts the processes and returns once at least one is ready; with none it
// throws a RuntimeError.
void PersistentWorkerPool::start() {
    if (active && active_worker_count > 0) return;
    if (!workers.empty() || !worker_process_by_id.empty()) shutdown();
    // Must follow shutdown, which sets requested_workers and the time budget to zero.
    _reset_worker_state();
    workers.clear();
    worker_process_by_id.clear();
    // Records of processes that no longer exist would name the new workers' ids.
    arrived_.clear();
    active = false;

    // If a process cannot be started the exception leaves this method with the earlier ones still
    // in the map; the next call finds them there and shuts them down first.
    for (int id = 0; id < requested_workers; ++id)
        worker_process_by_id[id] = std::make_shared<WorkerProcess>(worker_executable, id);

    // Fractions of a second are cut off: a budget of 37.5 becomes 37.
    const auto budget = static_cast<long long>(init_timeout_total);
    // The order matters: the first two steps put each requested worker among the ready or the
    // failed, the third moves those that died since, and the report relies on the final counts.
    _await_start_records(budget);
    _settle_unanswered_workers(budget);
    _keep_live_ready_workers();
    _report_start(budget);
}

// Ready and error records until every worker has answered or ended, or the
// start-up budget is spent.
void PersistentWorkerPool::_await_start_records(long long budget) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(budget);
    while (Clock::now() < deadline) {
        _collect_exited_workers();
        // An id is in one of the two sets at most, so the sum of their sizes is the number of
        // workers with a verdict.
        if (static_cast<int>(ready_worker_ids.size() + failed_workers.size()) >= requested_workers) break;
        // Waits in pieces of at most 1 s so that silent exits are collected in between, and at
        // least 10 ms to avoid spinning near the deadline.
        const double wait = std::min(1.0, std::max(0.01, seconds_until(deadline)));
        auto taken = _take_result(wait);
        if (taken && !taken->second.compact) _take_start_record(taken->second.record);
    }
    // A last look after the wait, so a worker that has just ended is recorded with its exit code
    // and not as a timeout.
    _collect_exited_workers();
}

// One record of the start-up: a worker ready, a worker's failure, or anything else ignored.
void PersistentWorkerPool::_take_start_record(const json& record) {
    if (!record.is_object()) {
        _logger.warning(cat("Ignoring unexpected init message type: ", json_type_name(record)));
        return;
    }
    // A missing key is read as null, which matches neither type below and fails the integer test,
    // so incomplete records are logged and dropped.
    const json type = record.contains("type") ? record["type"] : json(nullptr);
    const json worker_id = record.contains("worker_id") ? record["worker_id"] : json(nullptr);
    if (type == "worker_ready") {
        if (!is_integer(worker_id)) {
            _logger.warning(cat("worker_ready without valid worker_id: ", record.dump()));
            return;
        }
        const int id = worker_id.get<int>();
        // A worker's exit can be noticed before its ready record is read; it stays failed then,
        // and the late record changes nothing.
        if (failed_workers.contains(id)) return;
        ready_worker_ids.insert(id);
        _logger.debug(cat("Worker ", id, " initialized and ready"));
    } else if (type == "worker_error") {
        if (!is_integer(worker_id)) {
            _logger.warning(cat("worker_error without valid worker_id: ", record.dump()));
            return;
        }
        const int id = worker_id.get<int>();
        const json error = record.contains("error") ? record["error"] : json(nullptr);
        // An error that is not text is written out as JSON, and a missing one gives an empty
        // reason, replaced below by a general message.
        std::string reason = error.is_string() ? error.get<std::string>() : (error.is_null() ? "" : error.dump());
        _record_failed_worker(id, reason.empty() ? "Unknown worker initialization error" : reason);
        const json tb = record.contains("traceback") ? record["traceback"] : json(nullptr);
        if (tb.is_string() && !tb.get<std::string>().empty())
            _logger.debug(cat("Worker ", id, " init traceback:\n", tb.get<std::string>()));
    } else {
        _logger.warning(cat("Ignoring unexpected message during worker initialization: ",
                            type.is_string() ? type.get<std::string>() : (type.is_null() ? "None" : type.dump())));
    }
}

// A worker that neither answered nor ended within the budget fails (and is ended).
void PersistentWorkerPool::_settle_unanswered_workers(long long budget) {
    // After this loop each requested id is either ready or failed, which the counts in the report
    // depend on.
    for (int id = 0; id < requested_workers; ++id) {
        if (ready_worker_ids.contains(id) || failed_workers.contains(id)) continue;
        const auto it = worker_process_by_id.find(id);
        if (it == worker_process_by_id.end()) {
            _record_failed_worker(id, "Worker process missing during initialization");
        } else if (const auto code = it->second->exitcode()) {
            _record_failed_worker(id, cat("Exited before ready signal (exit code ", *code, ")"));
        } else {
            _record_failed_worker(id, cat("Initialization timeout after ", budget, "s"));
            if (it->second->is_alive()) {
                // SIGTERM and up to a second to act on it. A process that still lives stays in
                // worker_process_by_id, so shutdown deals with it later.
                it->second->terminate();
                it->second->join(1.0);
            }
        }
    }
}

// The ready workers still alive become the pool's workers; one that ended after its ready record fails.
void PersistentWorkerPool::_keep_live_ready_workers() {
    std::vector<int> live;
    // Walks over a copy, because the loop erases ids from ready_worker_ids.
    for (int id : std::vector<int>(ready_worker_ids.begin(), ready_worker_ids.end())) {
        const auto it = worker_process_by_id.find(id);
        if (it != worker_process_by_id.end() && it->second->is_alive()) {
            live.push_back(id);
            continue;
        }
        // Erased first, since _record_failed_worker ignores an id that still counts as ready.
        ready_worker_ids.erase(id);
        std::string code = "unknown";
        if (it != worker_process_by_id.end()) {
            if (const auto c = it->second->exitcode()) code = num_text(*c);
        }
        _record_failed_worker(id, cat("Exited after ready signal (exit code ", code, ")"));
    }
    ready_worker_ids = std::set<int>(live.begin(), live.end());
    workers.clear();
    // From here on _ended_worker watches these processes. The ids come in ascending order, which
    // is also the order in which _send_pending offers work.
    for (int id : live) workers.push_back(worker_process_by_id[id]);
    active_worker_count = static_cast<int>(workers.size());
}

// A pool without a live worker is shut down and refused; else the start is
// logged, with the failed workers when some are missing.
void PersistentWorkerPool::_report_start(long long budget) {
    const auto failed = static_cast<long long>(failed_workers.size());
    if (active_worker_count == 0) {
        // The message is put together before shutdown is called, because shutdown resets
        // requested_workers.
        const std::string text =
            cat("Persistent worker initialization failed: requested=", requested_workers, ", ready=0, failed=", failed,
                ", timeout=", budget, "s. Try reducing Settings.N_Threads (for example 12) and retry.");
        _logger.error(text);
        shutdown();
        throw RuntimeError(text);
    }
    active = true;
    if (failed > 0) {
        std::string summary;
        int shown = 0;
        for (const auto& [id, reason] : failed_workers) {
            // Names at most 8 workers to keep the line short; with 11 failures the text ends in
            // "(+3 more)".
            if (shown == 8) break;
            summary += cat(shown ? "; " : "", id, ": ", reason);
            ++shown;
        }
        if (failed > 8) summary += cat("; ... (+", failed - 8, " more)");
        _logger.warning(cat("Persistent worker startup partial success: requested=", requested_workers,
                            ", ready=", active_worker_count, ", failed=", failed, ", timeout=", budget,
                            "s. Failed workers: ", summary));
    } else {
        _logger.info(
            cat("All ", active_worker_count, " persistent workers initialized and ready (timeout=", budget, "s)"));
    }
}

// Stops the started processes and returns the pool to its unstarted state, so start can be called
// again. A second call finds nothing to stop and returns at once.
void PersistentWorkerPool::shutdown() {
    if (!active && workers.empty() && worker_process_by_id.empty()) return;
    _logger.info("Shutting down persistent threads (worker pool)");
    std::vector<WorkerHandle> to_stop;
    if (!worker_process_by_id.empty()) {
        // The map also holds processes that failed during start-up and may still be running;
        // workers has just the ready ones.
        for (auto& [id, process] : worker_process_by_id) to_stop.push_back(process);
    } else {
        to_stop = workers;
    }
    std::vector<WorkerHandle> alive;
    for (auto& process : to_stop)
        if (process->is_alive()) alive.push_back(process);
    // Every shutdown record goes out before any wait, so the workers stop side by side.
    for (auto& process : alive) {
        try {
            channel::put_record(process->control_fd, json{{"command", "shutdown"}});
        } catch (const OSError&) {
            // The worker has closed its end: it is ending already.
        }
    }
    for (auto& process : to_stop) {
        // An idle worker is woken by the control record, a busy one reads it after its current
        // item. As they stop side by side, time spent waiting for one also counts for the next.
        process->join(5.0);
        if (process->is_alive()) {
            _logger.warning(cat("Force terminating worker ", static_cast<long long>(process->pid())));
            process->terminate();
            process->join(1.0);
        }
    }
    // to_stop still holds the handles, so the pipes stay open until this method returns.
    workers.clear();
    worker_process_by_id.clear();
    work_queue.clear();
    arrived_.clear();
    active = false;
    requested_workers = 0;
    ready_worker_ids.clear();
    failed_workers.clear();
    active_worker_count = 0;
    init_timeout_total = 0.0;
}

// Hands queued items to workers that have room, one per worker in each pass, until the queue is
// empty or a pass places nothing. With 5 items, 3 idle workers and depth 2, the first pass places
// three and the second gives one each to the first two workers.
void PersistentWorkerPool::_send_pending(int depth, const CompactBatch* batch) {
    for (bool progress = true; progress && !work_queue.empty();) {
        progress = false;
        for (auto& w : workers) {
            if (work_queue.empty()) return;
            // A worker that still owes answers to an abandoned batch gets nothing new until they
            // have come in; otherwise its old and new answers could not be told apart by counting.
            if (w->outstanding >= depth || w->stale > 0 || w->work_fd < 0) continue;
            const QueuedItem& item = work_queue.front();
            // The set-up records the worker does not hold yet go first, in the same write.
            std::vector<std::uint8_t> setup;
            std::vector<std::uint64_t> sent;
            // Datasets sent for an earlier generation are outdated, so a change of generation
            // makes the worker's whole list of held datasets void.
            const bool new_generation = batch && item.compact && w->generation_held != batch->generation;
            if (batch && item.compact) {
                if (w->context_held != batch->context)
                    setup.insert(setup.end(), batch->context_frame.begin(), batch->context_frame.end());
                // A negative dataset_idx marks an item that covers its model's datasets from 0 to
                // datasets - 1; otherwise the range is the single dataset named.
                const int first = item.dataset_idx < 0 ? 0 : item.dataset_idx;
                const int last = item.dataset_idx < 0 ? item.datasets : item.dataset_idx + 1;
                for (int d = first; d < last; ++d) {
                    // Model in the upper 32 bits, dataset in the lower: model 2 with dataset 3
                    // gives 0x0000000200000003. The cast to 32 bits keeps d from spilling into the
                    // model's half.
                    const std::uint64_t key =
                        static_cast<std::uint64_t>(item.model_idx) << 32 | static_cast<std::uint32_t>(d);
                    if (!new_generation && w->datasets_held.contains(key)) continue;
                    const std::vector<std::uint8_t>& frame = batch->dataset_frame(item.model_idx, d);
                    setup.insert(setup.end(), frame.begin(), frame.end());
                    sent.push_back(key);
                }
            }
            try {
                // The pipe keeps order, so the worker has stored the set-up records by the time it
                // reads the item that needs them.
                if (!setup.empty()) channel::put_frames(w->work_fd, setup.data(), setup.size());
                channel::put_frames(w->work_fd, item.frame.data(), item.frame.size());
            } catch (const OSError&) {
                // Closing sets work_fd to -1, so this worker is skipped from now on and the item
                // goes to another one. If no worker can take it, the pass makes no progress and
                // the loop ends.
                w->close_sending();  // the worker has ended; its item stays first in the queue
                continue;
            }
            // Recorded after both writes succeeded; noting it earlier would make a later item skip
            // set-up records the worker did not receive.
            if (batch && item.compact) {
                w->context_held = batch->context;
                if (new_generation) {
                    w->datasets_held.clear();
                    w->generation_held = batch->generation;
                }
                w->datasets_held.insert(sent.begin(), sent.end());
            }
            // item refers to the front of the queue, so it must not be used after this line.
            work_queue.pop_front();
            // The clock starts when a worker goes from idle to fed and keeps running while further
            // items overlap.
            if (w->outstanding++ == 0) w->fed_since = Clock::now();
            progress = true;
        }
    }
}

void PersistentWorkerPool::_abandon_batch() {
    // The batch is abandoned: its unsent items are dropped, and the answers
    // still owed by the workers are dropped when they come, so a later batch
    // receives only its own records.
    work_queue.clear();
    for (auto& w : workers) {
        // Closes the running interval before outstanding is cleared, so the time worked for the
        // abandoned batch still counts.
        if (w->outstanding > 0) w->seconds_fed += std::chrono::duration<double>(Clock::now() - w->fed_since).count();
        // Added and not assigned: a worker that has been owing 2 answers since an earlier batch
        // was not fed in this one, and must go on owing 2.
        w->stale += w->outstanding;
        w->outstanding = 0;
    }
}

// Adds up the finished intervals in which workers had items. An interval still running is not
// included, and because workers run in parallel the sum can exceed the elapsed time.
double PersistentWorkerPool::seconds_fed() const {
    double sum = 0.0;
    for (const auto& w : workers) sum += w->seconds_fed;
    return sum;
}

// Feeds the queue and passes answers to take until n have been counted. The caller must have
// queued exactly n items, and answers come in the order of arrival, not of the items.
void PersistentWorkerPool::_run_batch(std::size_t n, int depth, const CompactBatch* batch,
                                      const std::function<void(Arrival&)>& take) {
    // The limit applies to the wait for one answer, not to the batch: 100 items give 300 s, 400
    // items give 800 s.
    const double wait = std::max(300.0, 2.0 * static_cast<double>(n));
    std::size_t done = 0;
    while (done < n) {
        _send_pending(depth, batch);
        auto taken = _take_result(wait);
        if (!taken) {
            // Done before either error is thrown, so no unsent item is left for the next batch.
            _abandon_batch();
            const std::string completed =
                cat("Completed: ", static_cast<long long>(done), "/", static_cast<long long>(n));
            if (const WorkerHandle ended = _ended_worker()) {
                // Its end of file comes with its death; the exit status follows within moments.
                ended->join(1.0);
                // No wait ran out: the message says how the worker ended.
                const std::string what = ended->is_alive()
                                             ? cat("Worker ", ended->worker_id(), " closed its result channel")
                                             : cat("Worker ", ended->worker_id(), " ended (", ended->end_text(), ")");
                _logger.error(cat(what, " during the batch. ", completed));
                // A pool short of a worker is not reused: the next request starts a new one.
                active = false;
                throw RuntimeError(what);
            }
            _logger.error("Timeout waiting for results. " + completed);
            throw RuntimeError("Timeout in persistent worker calculation");
        }
        auto& [worker, arrival] = *taken;
        const bool calculation = arrival.compact || (arrival.record.is_object() && arrival.record.contains("type") &&
                                                     arrival.record["type"] == "calculation_result");
        // Does not count towards done, since it answers no item.
        if (!calculation) continue;  // a late ready record or a worker's error record
        // Answers left from an abandoned batch are counted off and dropped. The worker has had no
        // new items meanwhile, so its next answers are certain to be the old ones.
        if (worker->stale > 0) {
            --worker->stale;
            continue;
        }
        if (worker->outstanding > 0 && --worker->outstanding == 0)
            worker->seconds_fed += std::chrono::duration<double>(Clock::now() - worker->fed_since).count();
        ++done;
        // The workers get their next items before the engine works on this answer.
        _send_pending(depth, batch);
        // If the caller rejects an answer the rest of the batch is given up, but the pool stays
        // active and can serve another batch once the owed answers have been dropped.
        try {
            take(arrival);
        } catch (...) {
            _abandon_batch();
            throw;
        }
    }
}

// Sends one record per work item and returns the answers in order of arrival, so callers match
// them by the ids inside. An item that failed in a worker comes back as a result with success
// false, not as an exception.
std::vector<json> PersistentWorkerPool::calculate_forward_batch(const ModelCollection& models, int iteration,
                                                                const InversionSettings& settings,
                                                                bool calculate_derivatives) {
    if (!active || active_worker_count <= 0) throw RuntimeError("No active persistent workers available");
    std::vector<json> items = make_work_items(models, iteration, settings, calculate_derivatives);
    const std::size_t n = items.size();
    for (json& item : items) work_queue.push_back(QueuedItem{channel::record_frame(item)});
    std::vector<json> results;
    // Depth 1: a worker gets its next item after its answer has been read. No batch is passed, so
    // no set-up records are sent.
    _run_batch(n, 1, nullptr, [&](Arrival& a) {
        if (!a.compact) results.push_back(std::move(a.record));
    });
    return results;
}

// Moves the items out of the batch, which is left without any, while its context and dataset
// frames must stay valid until the call returns. Answers go to batch.take one by one, in order of
// arrival.
void PersistentWorkerPool::run_compact_batch(CompactBatch& batch) {
    if (!active || active_worker_count <= 0) throw RuntimeError("No active persistent workers available");
    const std::size_t n = batch.items.size();
    for (QueuedItem& item : batch.items) work_queue.push_back(std::move(item));
    batch.items.clear();
    // At least one item must be allowed per worker, or nothing would be sent. A larger
    // items_in_flight lets a worker begin its next item without waiting for the engine.
    _run_batch(n, std::max(1, items_in_flight), &batch, [&](Arrival& a) {
        // Thrown inside the batch loop, which then abandons the remaining items and passes the
        // error on.
        if (!a.compact) throw ValueError("A worker answered a compact work item with a record");
        batch.take(a.body);
    });
}

// ---------------------------------------------------------------- the worker loop

void PersistentWorkerPool::_worker_main(int worker_id, int work_fd, int result_fd, int control_fd) {
    logging::Logger& log = logging::get_logger(cat("PersistentWorker-", worker_id));
    ZELQOPROG_Function forward_func = nullptr;
    GATEINT_Fn gate_func = nullptr;
    try {
        log.debug(cat("Worker ", worker_id, " initializing DLLs"));
        // The manager goes away with this block but the routines stay usable: the bindings are
        // kept per thread and the libraries are not closed.
        ThreadSafeDLLManager manager;
        forward_func = manager.get_forward_dll().second;
        gate_func = manager.get_gate_dll().second;
        log.debug(cat("Worker ", worker_id, " DLL initialization complete"));
    } catch (const std::exception& e) {
        log.error(cat("Worker ", worker_id, " init error: ", e.what()));
        // The engine turns this record into the worker's failure reason. Returning at once ends
        // the process, as it could not compute anything.
        channel::put_record(result_fd, json{{"type", "worker_error"},
                                            {"worker_id", worker_id},
                                            {"error", cat("Initialization failed: ", e.what())},
                                            {"traceback", traceback_text(worker_id, "binding the libraries", e)}});
        return;
    }
    // Sent after both libraries are bound, so a worker that counts as ready can take items
    // immediately.
    channel::put_record(result_fd, json{{"type", "worker_ready"}, {"worker_id", worker_id}});

    // Lives as long as the loop: set-up records stored by keep_setup_record serve the later
    // compact items.
    WorkerState state;
    for (;;) {
        try {
            // Control comes before work on each pass, so a shutdown takes effect ahead of items
            // still waiting in the work pipe.
            if (channel::wait_readable(control_fd, 0)) {
                const std::optional<json> control = channel::take_record(control_fd);
                if (!control) break;  // the engine has closed the channel: it is gone
                if (control->is_object() && control->contains("command") && (*control)["command"] == "shutdown") {
                    log.debug(cat("Worker ", worker_id, " received shutdown command"));
                    break;
                }
                continue;  // any other control record is dropped
            }
            // When the parent dies the system gives the process a new one, so a changed parent pid
            // means the engine is gone.
            if (worker_parent_pid != 0 && ::getppid() != worker_parent_pid) break;  // the engine has ended
            // Up to 1 s for an item; a control record ends the wait early and
            // is read by the next pass's control check.
            pollfd fds[2] = {{work_fd, POLLIN, 0}, {control_fd, POLLIN, 0}};
            // The 1 s limit makes an idle worker repeat the parent check about once a second.
            const int r = ::poll(fds, 2, 1000);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw OSError(cat("Waiting for work failed: ", errno_text(errno)));
            if (r == 0 || !fds[0].revents) continue;
            const std::optional<channel::Frame> frame = channel::take_frame(work_fd);
            if (!frame) break;  // the engine has closed the channel
            if (frame->compact) {
                // An exception here is caught by the outer handler and ends the worker, unlike a
                // failed answer on the record path below, which can be replaced.
                channel::put_compact(result_fd, compute_compact_item(frame->body.data(), frame->body.size(), state,
                                                                     worker_id, forward_func, gate_func));
                continue;
            }
            const json item = decode_body(frame->body.data(), frame->body.size());
            try {
                // A set-up record is stored and gets no answer; the engine does not count it as an
                // item either.
                if (keep_setup_record(item, state)) continue;
            } catch (const std::exception& e) {
                // The items that need it fail, each with its own answer.
                log.error(cat("Worker ", worker_id, " set-up record refused: ", e.what()));
                continue;
            }
            json result = compute_work_item(item, worker_id, forward_func, gate_func);
            try {
                // A result too large for a frame is refused before a byte is written, so the
                // channel is still in order and a short failure answer can go in its place.
                channel::put_record(result_fd, result);
            } catch (const std::exception& e) {
                log.error(cat("Worker ", worker_id, " calculation error: ", e.what()));
                // Carries the ids of the item and the type calculation_result, so the engine
                // counts it as that item's answer instead of waiting for one until its time limit.
                json failed = {{"type", "calculation_result"},
                               {"worker_id", worker_id},
                               {"work_id", result.value("work_id", json(nullptr))},
                               {"model_idx", result.value("model_idx", json(nullptr))},
                               {"dataset_idx", result.value("dataset_idx", json(nullptr))},
                               {"success", false},
                               {"error", e.what()}};
                // If the pipe itself is broken this throws as well, and the outer handler ends the
                // loop.
                channel::put_record(result_fd, failed);
            }
        } catch (const std::exception& e) {
            log.error(cat("Worker ", worker_id, " fatal error: ", e.what()));
            try {
                channel::put_record(result_fd, json{{"type", "worker_error"},
                                                    {"worker_id", worker_id},
                                                    {"error", e.what()},
                                                    {"traceback", traceback_text(worker_id, "serving work items", e)}});
            } catch (const std::exception&) {
                // The result channel itself is broken; nothing more can be told.
            }
            // Leaving the loop ends the process; the engine then sees end of file on the result
            // channel and reports how the worker ended.
            break;
        }
    }
    log.debug(cat("Worker ", worker_id, " shutting down"));
}

namespace {
// Accepts a text only if the number fills it completely: "12" passes, while "12x" and an empty
// text fail.
bool parse_int(const char* text, long long& out) {
    const char* end = text + std::strlen(text);
    const auto [p, ec] = std::from_chars(text, end, out);
    return ec == std::errc() && p == end;
}
}  // namespace

int run_worker_process(int argc, char** argv) {
    long long id = 0, work = 0, control = 0, result = 0, parent = 0;
    // The values are narrowed to int below, hence the upper bounds; they are read as long long so
    // that a too large number is refused here and not cut off.
    if (argc != 7 || std::strcmp(argv[1], WORKER_SWITCH) != 0 || !parse_int(argv[2], id) || !parse_int(argv[3], work) ||
        !parse_int(argv[4], control) || !parse_int(argv[5], result) || !parse_int(argv[6], parent) || id < 0 ||
        id > INT_MAX || work < 0 || control < 0 || result < 0 || work > INT_MAX || control > INT_MAX ||
        result > INT_MAX || parent <= 0) {
        std::cerr << "Usage: CorvaneInversion " << WORKER_SWITCH
                  << " <worker id> <work fd> <control fd> <result fd> <engine pid>\n";
        return 2;
    }
    // A worker never outlives its engine: the kernel kills it when the engine
    // ends, and an engine that ended before this line is noticed here.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Has to come after the prctl call. In the opposite order an engine ending between the two
    // steps would go unnoticed by both.
    if (::getppid() != static_cast<pid_t>(parent)) return 1;
    // Must be set before the loop starts, because 0 switches off its parent check.
    worker_parent_pid = static_cast<pid_t>(parent);
    try {
        // The result descriptor goes before the control one here, while the command line has
        // control first.
        PersistentWorkerPool::_worker_main(static_cast<int>(id), static_cast<int>(work), static_cast<int>(result),
                                           static_cast<int>(control));
    } catch (const std::exception& e) {
        std::cerr << "Worker " << id << " ended: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace Corvane

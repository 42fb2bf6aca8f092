#include "CorvaneInversion/Program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <iostream>
#include <random>

#include "Corvane/forward/DLLPaths.h"
#include "Corvane/forward/ForwardLibrary.h"
#include "Corvane/inversion/Norms.h"
#include "Corvane/server/IPCInversion.h"
#include "Corvane/inversion/Inversion.h"
#include "Corvane/support/Logging.h"

namespace fs = std::filesystem;

namespace Corvane {

namespace {

void write_iteration_log_header(const fs::path& path) {
    std::string reason;
    std::FILE* file = logging::open_log_file(path, logging::LogFileMode::truncate, reason);
    if (!file) throw OSError("Could not write the iteration log: '" + path.string() + "': " + reason);
    const std::string header = Functions::NormTitleLine() + '\n';
    const bool written = std::fwrite(header.data(), 1, header.size(), file) == header.size();
    if (std::fclose(file) != 0 || !written)
        throw OSError("Could not write the iteration log: '" + path.string() + "': " + std::strerror(errno));
}

std::string labelled(std::string label, const std::string& value) {
    label.resize(27, ' ');
    return label + ": " + value;
}

std::string local_date_time() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// One log line per entry of a validation failure, naming the file it came from.
void report_validation(logging::Logger& log, const ValidationError& e, const std::string& file) {
    for (const auto& entry : e.entries()) {
        const std::string where = entry.location();
        log.error(cat("Error reading ", file, ": ", entry.kind, where.empty() ? "" : " at " + where + " ",
                      " with message: ", entry.message));
    }
}

void report_error(logging::Logger& log, const std::exception& e) {
    const auto* ce = dynamic_cast<const CorvaneError*>(&e);
    const std::string description = cat(ce ? ce->kind() : "Error", ": ", e.what());
    log.error("Error in Inversion!\n\n" + std::string(58, '-') + "\n\n" + description);
}

// The batch road: read the survey with the settings as context, invert it
// with its own (merged) settings record and write the result file.
void run_batch(const InversionSettings& settings, logging::Logger& log, const std::string& input_file,
               const fs::path& result_path, bool minimal) {
    const json context = settings.as_context();
    auto models = ModelCollection::from_json_file(input_file, &context);
    models->reserve_forward_slots(*models->Corvane_Settings);
    RunInversion(*models->Corvane_Settings, *models, log);
    write_result_file(*models, result_path, minimal);
}

}  // namespace

OutputPaths output_paths(const CommandLine& cl) {
    OutputPaths p;
    if (cl.interprocess) {
        p.base = "Corvane_IPC";
    } else if (!cl.input_file) {
        throw ValueError("Input file is required unless running in -ipc/--interprocess mode");
    } else if (!cl.output) {
        p.base = *cl.input_file;
        p.result = p.base.parent_path() / (p.base.stem().string() + "_output.json");
    } else {
        p.base = *cl.output;
        p.result = p.base;
    }
    p.log = fs::path(p.base).replace_extension(".log");
    p.err = fs::path(p.base).replace_extension(".err");
    p.iteration_log = p.base.parent_path() / (p.base.stem().string() + "_ite.log");
    return p;
}

fs::path program_folder() { return get_default_base_dir(); }

namespace {

[[noreturn]] void throw_os_error(const std::string& what, const fs::path& path, int error) {
    throw OSError(cat(what, ": '", path.string(), "': ", std::strerror(error)));
}

// SIGTERM, SIGINT and SIGHUP while a temporary result file exists remove it,
// then end the process as the signal would have. The handler only unlinks the
// path recorded here beforehand and raises the signal again with its default
// action, both safe in a signal handler. The path is set and cleared with the
// signals held back, so the handler never sees half a path or one that is not
// ours.
char temporary_to_remove[4096] = "";

extern "C" void remove_temporary_and_end(int signal_number) {
    if (temporary_to_remove[0] != '\0') ::unlink(temporary_to_remove);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    ::raise(signal_number);  // held back until the handler returns, then ends the process
}

constexpr int TERMINATING_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Takes the terminating signals whose action is the default one (one that is
// ignored, as under nohup, stays ignored) for its lifetime.
class RemovalAtTermination {
public:
    RemovalAtTermination() {
        sigemptyset(&signals_);
        for (int s : TERMINATING_SIGNALS) sigaddset(&signals_, s);
        struct sigaction action {};
        action.sa_handler = remove_temporary_and_end;
        action.sa_mask = signals_;
        for (std::size_t i = 0; i < std::size(TERMINATING_SIGNALS); ++i) {
            struct sigaction current {};
            ::sigaction(TERMINATING_SIGNALS[i], nullptr, &current);
            installed_[i] = current.sa_handler == SIG_DFL && !(current.sa_flags & SA_SIGINFO);
            if (installed_[i]) ::sigaction(TERMINATING_SIGNALS[i], &action, &previous_[i]);
        }
    }
    ~RemovalAtTermination() {
        forget();
        for (std::size_t i = 0; i < std::size(TERMINATING_SIGNALS); ++i)
            if (installed_[i]) ::sigaction(TERMINATING_SIGNALS[i], &previous_[i], nullptr);
    }
    RemovalAtTermination(const RemovalAtTermination&) = delete;
    RemovalAtTermination& operator=(const RemovalAtTermination&) = delete;

    // Creates `candidate` exclusively (never through a link); the file made is
    // removed at a terminating signal until forget().
    int create(const fs::path& candidate) {
        const std::string& name = candidate.native();
        if (name.size() >= sizeof temporary_to_remove) {
            errno = ENAMETOOLONG;
            return -1;
        }
        sigset_t before;
        ::sigprocmask(SIG_BLOCK, &signals_, &before);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        const int error = errno;
        if (fd >= 0) std::memcpy(temporary_to_remove, name.c_str(), name.size() + 1);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        errno = error;
        return fd;
    }
    void forget() {
        sigset_t before;
        ::sigprocmask(SIG_BLOCK, &signals_, &before);
        temporary_to_remove[0] = '\0';
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
    }

private:
    sigset_t signals_{};
    struct sigaction previous_[std::size(TERMINATING_SIGNALS)]{};
    bool installed_[std::size(TERMINATING_SIGNALS)] = {};
};

// A file of its own beside the result: created exclusively (an existing file or
// a planted link of that name makes the next name be tried, never followed),
// its name not guessable in advance. Permissions as for any new file (0666
// less the umask).
std::pair<int, fs::path> create_temporary_beside(const fs::path& result, RemovalAtTermination& removal) {
    std::random_device entropy;
    std::mt19937_64 names(static_cast<std::uint64_t>(entropy()) << 32 ^ entropy());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%016llx.part", static_cast<unsigned long long>(names()));
        const fs::path candidate = fs::path(result).concat(suffix);
        const int fd = removal.create(candidate);
        if (fd >= 0) return {fd, candidate};
        if (errno != EEXIST) throw_os_error("Cannot create the temporary result file", candidate, errno);
    }
    throw OSError("Cannot create a temporary result file beside '" + result.string() + "'");
}

void write_all(int fd, const std::string& text, const fs::path& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw_os_error("Could not write the result file", path, n < 0 ? errno : ENOSPC);
        done += static_cast<std::size_t>(n);
    }
}

// The file itself is durable; the folder's entry of the new name is made
// durable too where the file system allows it (failure here loses nothing written).
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void write_result_file(ModelCollection& models, const fs::path& path, bool minimal) {
    logging::get_logger("Corvane Inversion")
        .info(cat(minimal ? "Writing minimal output to file: " : "Writing output to file: ", path.string()));
    std::string text;
    if (minimal) {
        text = models.to_json(MODE_MINIMAL);
    } else {
        auto wrapper = std::make_shared<InversionResult>();
        wrapper->Inversion_Result = std::shared_ptr<ModelCollection>(&models, [](ModelCollection*) {});
        text = wrapper->to_json(MODE_RESULT);
    }
    replace_file_contents(path, text);
}

void replace_file_contents(const fs::path& path, const std::string& text, const std::function<void()>& before_rename) {
    RemovalAtTermination removal;
    auto [fd, temporary] = create_temporary_beside(path, removal);
    try {
        write_all(fd, text, temporary);
        if (::fsync(fd) != 0) throw_os_error("Could not write the result file", temporary, errno);
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) throw_os_error("Could not write the result file", temporary, errno);
        if (before_rename) before_rename();
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            throw_os_error("Could not replace the result file", path, errno);
        removal.forget();
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    sync_folder(path.parent_path());
}

void refuse_overwriting_inputs(const OutputPaths& outputs, const std::optional<fs::path>& input_file,
                               const fs::path& settings_file) {
    const std::pair<const char*, std::optional<fs::path>> written[] = {{"result file", outputs.result},
                                                                       {"log file", outputs.log},
                                                                       {"error log", outputs.err},
                                                                       {"iteration log", outputs.iteration_log}};
    const std::pair<const char*, std::optional<fs::path>> read[] = {{"input file", input_file},
                                                                    {"settings file", settings_file}};
    for (const auto& [output_name, output] : written) {
        for (const auto& [input_name, input] : read) {
            std::error_code ec;  // a file that does not exist is no other file
            if (output && input && fs::equivalent(*output, *input, ec))
                throw ValueError(cat("The ", output_name, " '", output->string(), "' would overwrite the ", input_name,
                                     " '", input->string(), "': choose another output path"));
        }
    }
}

int run_program(const std::vector<std::string>& args) {
    CommandLine cl;
    try {
        cl = parse_command_line(args);
    } catch (const CommandLineExit& exit) {
        (exit.status == 0 ? std::cout : std::cerr) << exit.text;
        return exit.status;
    }

    auto& root = logging::root_logger();
    auto& log = logging::get_logger("Corvane Inversion");
    OutputPaths paths;
    const fs::path settings_path =
        cl.settings_file ? fs::absolute(*cl.settings_file) : program_folder() / "Corvane_settings.json";
    try {
        paths = output_paths(cl);
        std::optional<fs::path> input;
        if (!cl.interprocess && cl.input_file) input = *cl.input_file;
        refuse_overwriting_inputs(paths, input, settings_path);
        // A link, FIFO or the like planted at any log's name stops the run before any log is written.
        for (const fs::path& log_path : {paths.log, paths.err, paths.iteration_log})
            logging::refuse_unsafe_log_path(log_path);
        auto log_file = std::make_shared<logging::FileHandler>(paths.log);
        auto err_file = std::make_shared<logging::ErrorFileHandler>(paths.err);
        write_iteration_log_header(paths.iteration_log);
        std::vector<std::shared_ptr<logging::Handler>> handlers = {log_file, err_file};
        if (!cl.noconsole) handlers.push_back(std::make_shared<logging::StreamHandler>());
        auto formatter = std::make_shared<const logging::Formatter>(cl.log_format);
        const int level = logging::level_from_name(cl.log_level);
        for (auto& h : handlers) h->set_formatter(formatter);
        root.set_handlers(handlers);
        root.set_level(level);
        log.set_level(level);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }

    log.info(cat("Corvane TEM inversion program by Orvinta  - Version: ", CORVANE_VERSION));
    log.info(labelled("Run date, time", local_date_time()));
    log.info(labelled("Corvane settings file", settings_path.string()));
    log.info(cl.interprocess ? "Running in inter process communication mode."
                             : labelled("Input file", fs::path(*cl.input_file).make_preferred().string()));

    bool settings_file_read = false;
    try {
        auto settings = InversionSettings::from_json_file(settings_path);
        if (auto error = settings_version_error(*settings, settings_path.string())) {
            log.critical(*error);
            return 1;
        }
        settings_file_read = true;
        const DLLPaths libraries = get_dll_paths();
        Initialize_Forward_lib(libraries.first);
        Initialize_GateIntegration_lib(libraries.second);
        if (cl.interprocess) {
            IPCInversion server(*settings, log, cl.ipc_timeout);
            server.Run();
        } else {
            run_batch(*settings, log, *cl.input_file, *paths.result, cl.minimaloutput);
        }
    } catch (const ConfigurationError&) {
        return 1;  // already logged as the run's critical line
    } catch (const ValidationError& e) {
        report_validation(log, e, settings_file_read ? *cl.input_file : settings_path.string());
        return 1;
    } catch (const std::exception& e) {
        report_error(log, e);
        return 1;
    }
    return 0;
}

}  // namespace Corvane

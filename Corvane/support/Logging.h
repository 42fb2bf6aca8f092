#pragma once
// The engine's logging facility: named loggers whose records all reach the
// handlers of the root logger, levels by name, and record formats in the
// "%(field)s" placeholder notation of the -lf option.
//
// The engine is single-threaded, so nothing here locks. Worker processes fetch
// loggers like any other process but install no handlers, so their records go
// nowhere.
#include "Corvane/support/NumberText.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Corvane::logging {

// Levels. A logger or handler without a level of its own passes every record
// (NOTSET); custom levels between these are plain integers.
inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

// "DEBUG" .. "CRITICAL" for the five levels, "Level 25" for any other value.
std::string level_name(int level);

// The level of one of the five names DEBUG, INFO, WARNING, ERROR, CRITICAL,
// in capitals, as the -l option takes it. Anything else (lower case, numbers,
// blanks) fails with a ValueError "Unknown level: '<text>'".
int level_from_name(std::string_view text);

// As level_from_name, and also a plain non-negative decimal number ("25").
int parse_level(std::string_view text);

// One log record, built once per call and shown to every handler.
struct Record {
    std::string name;  // logger name, "root" for the root logger
    int levelno = NOTSET;
    std::string message;
    std::chrono::system_clock::time_point time;  // when the record was made
    // Description of an error attached to the record (its kind and message);
    // written on the lines after the formatted record. Empty when none.
    std::string error_text;
};

// A record format such as "%(asctime)s %(levelname)-8s %(name)s: %(message)s".
// Fields: message, asctime (local time "YYYY-MM-DD HH:MM:SS,mmm"), levelname,
// name, levelno, created (seconds since the epoch), msecs (millisecond part of
// created), process (process id); "%%" is a percent sign. Each field takes
// printf flags (- + blank # 0), a width, a precision and a conversion letter:
// s for any field, d i u for the numeric ones, x X o for the integer ones,
// f F e E g G for the numeric ones. The format is checked completely when it is
// constructed: a syntax error, an unknown field, a conversion that does not
// suit its field, or a format that names no field at all is a ValueError, so
// formatting a record never fails.
class Formatter {
public:
    explicit Formatter(std::string_view format = "%(message)s");

    std::string format(const Record& record) const;
    const std::string& pattern() const { return pattern_; }

    // Literal text, or one field with its printf flags.
    struct Piece {
        enum class Field { none, message, asctime, levelname, name, levelno, created, msecs, process };
        Field field = Field::none;  // none: `text` is literal
        std::string text;
        bool left = false, plus = false, blank = false, alternate = false, zero = false;
        int width = 0;
        int precision = -1;  // -1: none given
        char conversion = 's';
    };

private:
    std::string pattern_;
    std::vector<Piece> pieces_;
};

class Handler {
public:
    Handler();
    virtual ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // Records below this level are skipped by this handler; NOTSET passes all.
    void set_level(int level) { level_ = level; }
    int level() const { return level_; }

    void set_formatter(std::shared_ptr<const Formatter> formatter);
    // Parses `format` now; a bad format is a ValueError and keeps the old one.
    void set_format(std::string_view format);
    const Formatter& formatter() const { return *formatter_; }

    // Level test, formatting, then the output of one line.
    void handle(const Record& record);

    // The file this handler writes, for handlers that write a file.
    virtual std::optional<std::filesystem::path> file_path() const { return std::nullopt; }

protected:
    // `line` is the formatted record without its line end.
    virtual void emit(const Record& record, const std::string& line) = 0;

private:
    int level_ = NOTSET;
    std::shared_ptr<const Formatter> formatter_;
};

// How a log file is opened: emptied (created when missing) or appended to.
enum class LogFileMode { truncate, append };

// Opens a log file for writing (close-on-exec) only when it is, or is created
// as, a regular file of no other name: a symbolic link in its place is not
// followed, and a link, a FIFO (without waiting for a reader), a device, a
// folder or a file with further hard links is refused before anything is
// written or emptied. New files get 0666 less the umask. Returns null with
// `reason` saying why on failure (errno as the failing call left it, EINVAL
// for a file of the wrong kind).
std::FILE* open_log_file(const std::filesystem::path& path, LogFileMode mode, std::string& reason);

// ValueError "Cannot create log file <path>: <reason>" when something that
// open_log_file refuses is in the place of `path` (looked at without following
// a link); a missing file passes. Lets a program refuse all its log files
// before it writes any.
void refuse_unsafe_log_path(const std::filesystem::path& path);

// Writes each record as its line and "\n" to a file and flushes it at once, so
// nothing is lost when the process dies. The file is opened by open_log_file.
// With Opening::now the file is created or emptied in the constructor
// (failure: ValueError naming the path); with Opening::at_first_record the
// constructor only refuses an unsafe path, and the file is created or emptied
// at the first record that passes the handler's level, later records being
// appended. A record that cannot be written (or a file that cannot be created
// at the first record) goes to standard error with the reason instead.
class FileHandler : public Handler {
public:
    enum class Opening { now, at_first_record };

    explicit FileHandler(const std::filesystem::path& path, Opening opening = Opening::now);
    ~FileHandler() override;

    // Absolute path, fixed at construction: later changes of the working
    // directory do not move the file.
    std::optional<std::filesystem::path> file_path() const override { return path_; }

protected:
    void emit(const Record& record, const std::string& line) override;

private:
    bool open(std::string& reason);

    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
};

// The error log: a file handler with level ERROR whose file exists only once
// a record of level ERROR or higher has been written.
class ErrorFileHandler : public FileHandler {
public:
    explicit ErrorFileHandler(const std::filesystem::path& path);
};

// Writes each record as its line and "\n" to a stream (standard output unless
// told otherwise) and flushes it.
class StreamHandler : public Handler {
public:
    StreamHandler();
    explicit StreamHandler(std::ostream& stream);

protected:
    void emit(const Record& record, const std::string& line) override;

private:
    std::ostream* stream_;
};

// Keeps every formatted line with its level and logger name (for tests).
class CaptureHandler : public Handler {
public:
    struct Entry {
        int levelno;
        std::string name;
        std::string line;
    };

    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<std::string> lines() const;
    void clear() { entries_.clear(); }

protected:
    void emit(const Record& record, const std::string& line) override;

private:
    std::vector<Entry> entries_;
};

class Logger {
public:
    Logger(std::string name, Logger* parent);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const { return name_; }
    // The root logger for a named logger, none for the root itself.
    Logger* parent() const { return parent_; }

    // Own level; a logger without one follows its parent's (the root's).
    std::optional<int> level() const { return level_; }
    void set_level(int level) { level_ = level; }
    void reset_level() { level_.reset(); }
    int effective_level() const;

    // True when a record of `level` would be made: test this before building
    // a costly message.
    bool isEnabledFor(int level) const { return level >= effective_level(); }

    // Handlers in the order records reach them.
    void add_handler(std::shared_ptr<Handler> handler);
    void set_handlers(std::vector<std::shared_ptr<Handler>> handlers);
    void clear_handlers() { handlers_.clear(); }
    const std::vector<std::shared_ptr<Handler>>& handlers() const { return handlers_; }
    // The file of the first handler, when that handler writes a file.
    std::optional<std::filesystem::path> first_handler_path() const;

    // A record of `level` goes to this logger's handlers, then to its
    // parent's, unless the level test fails.
    void log(int level, std::string_view message);
    // The same with an error's description written after the record.
    void log_with_error(int level, std::string_view message, std::string_view error_text);

    void debug(std::string_view message) { log(DEBUG, message); }
    void info(std::string_view message) { log(INFO, message); }
    void warning(std::string_view message) { log(WARNING, message); }
    void error(std::string_view message) { log(ERROR, message); }
    void critical(std::string_view message) { log(CRITICAL, message); }

    // Level test first; only then are the arguments joined (texts as they
    // are, numbers through num_text) into the message.
    template <class... Args>
    void log_cat(int level, const Args&... args) {
        if (isEnabledFor(level)) log(level, Corvane::cat(args...));
    }
    template <class... Args>
    void debug_cat(const Args&... args) {
        log_cat(DEBUG, args...);
    }
    template <class... Args>
    void info_cat(const Args&... args) {
        log_cat(INFO, args...);
    }
    template <class... Args>
    void warning_cat(const Args&... args) {
        log_cat(WARNING, args...);
    }
    template <class... Args>
    void error_cat(const Args&... args) {
        log_cat(ERROR, args...);
    }
    template <class... Args>
    void critical_cat(const Args&... args) {
        log_cat(CRITICAL, args...);
    }

private:
    void call_handlers(const Record& record) const;

    std::string name_;
    Logger* parent_;
    std::optional<int> level_;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// For a catch block: logs `prefix` followed by the text of the exception being
// handled on `log` at `level`, then raises that exception again unchanged.
[[noreturn]] void rethrow_logged(Logger& log, int level, std::string_view prefix);

// The root logger: level WARNING and no handlers until the program sets it up.
Logger& root_logger();
// The logger of that name, created at the first call and the same object for
// the life of the process; an empty name gives the root logger.
Logger& get_logger(std::string_view name = {});

}  // namespace Corvane::logging

// Logs the concatenation of the arguments (as Corvane::cat joins them) when the
// logger takes records of `level`; otherwise the arguments are not even
// evaluated.
#define CORVANE_LOG(logger, level, ...)                                               \
    do {                                                                              \
        ::Corvane::logging::Logger& corvane_log_logger_ = (logger);                   \
        const int corvane_log_level_ = (level);                                       \
        if (corvane_log_logger_.isEnabledFor(corvane_log_level_))                     \
            corvane_log_logger_.log(corvane_log_level_, ::Corvane::cat(__VA_ARGS__)); \
    } while (false)

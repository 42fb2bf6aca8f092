/*
 * Carries log records from named loggers to files, streams and memory. A Logger drops a record
 * below its effective level, then passes it to its own handlers and up to those of its parent.
 * Each Handler applies its own level, lets its Formatter make the line and gives that line to
 * emit. A format is parsed once into pieces when the Formatter is built, so a bad format fails
 * there and not while logging. The loggers live in one registry that lasts until the process ends.
 */
#include "Corvane/support/Logging.h"

#include "Corvane/support/Errors.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <iostream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvane::logging {

namespace {

constexpr std::array<std::pair<std::string_view, int>, 5> kLevelNames{{
    {"DEBUG", DEBUG},
    {"INFO", INFO},
    {"WARNING", WARNING},
    {"ERROR", ERROR},
    {"CRITICAL", CRITICAL},
}};

}  // namespace

std::string level_name(int level) {
    for (const auto& [name, value] : kLevelNames)
        if (value == level) return std::string(name);
    return "Level " + num_text(static_cast<long long>(level));
}

// The match is exact, including case: "info" is refused where "INFO" is found.
int level_from_name(std::string_view text) {
    for (const auto& [name, value] : kLevelNames)
        if (text == name) return value;
    throw ValueError("Unknown level: '" + std::string(text) + "'");
}

// Takes a number or a name: "35" gives 35, while "" and "-5" are looked up as names and throw.
int parse_level(std::string_view text) {
    // At most 9 digits, so the value always fits an int.
    const bool numeric = !text.empty() && text.size() <= 9 &&
                         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!numeric) return level_from_name(text);
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

// ---------------------------------------------------------------- Formatter

namespace {

using Piece = Formatter::Piece;
using Field = Piece::Field;

// Widths and precisions beyond this are refused: no log line needs them, and
// they keep every formatted field to a bounded size.
constexpr int kMaxWidth = 1000;

// The kind of a field's value decides which conversion letters it accepts and how format()
// converts it.
enum class Kind { text, integer, floating };

struct FieldInfo {
    std::string_view key;
    Field field;
    Kind kind;
};

constexpr std::array<FieldInfo, 8> kFields{{
    {"message", Field::message, Kind::text},
    {"asctime", Field::asctime, Kind::text},
    {"levelname", Field::levelname, Kind::text},
    {"name", Field::name, Kind::text},
    {"levelno", Field::levelno, Kind::integer},
    {"created", Field::created, Kind::floating},
    {"msecs", Field::msecs, Kind::floating},
    {"process", Field::process, Kind::integer},
}};

const FieldInfo& field_info(Field field) {
    for (const auto& info : kFields)
        if (info.field == field) return info;
    return kFields[0];  // not reached: every field has a row
}

// Callers rely on this not returning: the parser uses its position and its table entry without a
// further check after calling it.
[[noreturn]] void bad_format(std::string_view format, const std::string& why) {
    throw ValueError("Invalid log format \"" + std::string(format) + "\": " + why);
}

std::string position_text(std::size_t pos) { return num_text(static_cast<long long>(pos)); }

// Reads a width or precision; `pos` is left on the first non-digit.
int read_count(std::string_view format, std::size_t& pos, const char* what) {
    // Without digits the result is 0, so "%(message).s" has precision 0 and prints nothing of the
    // message. Testing the bound after each digit keeps the value small however many digits
    // follow.
    long long value = 0;
    while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') {
        value = value * 10 + (format[pos] - '0');
        if (value > kMaxWidth)
            bad_format(format, std::string(what) + " larger than " + num_text(static_cast<long long>(kMaxWidth)) +
                                   " at position " + position_text(pos));
        ++pos;
    }
    return static_cast<int>(value);
}

// Every kind can be written as text, numbers can also be converted to each other, and hexadecimal
// and octal need an integer field.
bool suits(Kind kind, char conversion) {
    switch (conversion) {
        case 's': return true;
        case 'd':
        case 'i':
        case 'u':
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': return kind != Kind::text;
        case 'x':
        case 'X':
        case 'o': return kind == Kind::integer;
        default: return false;
    }
}

bool known_conversion(char c) { return std::string_view("sdiufFeEgGxXo").find(c) != std::string_view::npos; }

// Code points of UTF-8 text: widths and precisions count characters, not bytes.
std::size_t char_count(std::string_view s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts as
    // one.
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view char_prefix(std::string_view s, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Cuts only where a new character begins, so no multi-byte character is split. For
            // "héllo" and 2, the cut falls at byte 3, after the two bytes of "é".
            if (seen == chars) return s.substr(0, i);
            ++seen;
        }
    }
    return s;
}

void append_padded(std::string& out, std::string_view body, const Piece& p) {
    const std::size_t n = char_count(body);
    const std::size_t width = static_cast<std::size_t>(p.width);
    // The comparison guards the unsigned subtraction. A body longer than the width is written
    // whole, not cut.
    const std::size_t pad = n < width ? width - n : 0;
    if (!p.left) out.append(pad, ' ');
    out += body;
    if (p.left) out.append(pad, ' ');
}

void append_text(std::string& out, std::string_view text, const Piece& p) {
    // For text the precision is the largest number of characters kept; a negative one means no
    // limit.
    append_padded(out, p.precision >= 0 ? char_prefix(text, static_cast<std::size_t>(p.precision)) : text, p);
}

void append_integer(std::string& out, long long value, const Piece& p) {
    const bool negative = value < 0;
    // Magnitude as unsigned, valid for the most negative value too.
    unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    const unsigned base = p.conversion == 'o' ? 8 : (p.conversion == 'x' || p.conversion == 'X') ? 16 : 10;
    const char* digit_chars = p.conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string digits;
    // Runs at least once, so that 0 yields the digit "0" and not an empty text.
    do {
        digits.insert(digits.begin(), digit_chars[magnitude % base]);
        magnitude /= base;
    } while (magnitude != 0);
    // For integers the precision is the least number of digits: 7 with precision 3 becomes 007.
    if (p.precision > 0 && digits.size() < static_cast<std::size_t>(p.precision))
        digits.insert(0, static_cast<std::size_t>(p.precision) - digits.size(), '0');

    std::string head = negative ? "-" : p.plus ? "+" : p.blank ? " " : "";
    if (p.alternate && base == 16) head += p.conversion == 'X' ? "0X" : "0x";
    if (p.alternate && base == 8) head += "0o";

    const std::size_t len = head.size() + digits.size();
    const std::size_t width = static_cast<std::size_t>(p.width);
    // The zeros go between the sign or prefix and the digits: -42 with "05d" has length 3, gets
    // two zeros and becomes -0042. Left alignment overrides zero filling, and append_padded then
    // finds nothing more to fill.
    if (p.zero && !p.left && len < width) digits.insert(0, width - len, '0');
    append_padded(out, head + digits, p);
}

void append_floating(std::string& out, double value, const Piece& p) {
    // Rebuilds a printf format from the parsed flags. Only the letters f, e and g in either case
    // arrive here, as format() handles the others before, so passing a double is right.
    std::string printf_format = "%";
    if (p.left) printf_format += '-';
    if (p.plus) printf_format += '+';
    if (p.blank) printf_format += ' ';
    if (p.alternate) printf_format += '#';
    if (p.zero) printf_format += '0';
    if (p.width > 0) printf_format += std::to_string(p.width);
    if (p.precision >= 0) printf_format += '.' + std::to_string(p.precision);
    printf_format += p.conversion;
    // Width and precision are bounded, so the text is too; sized exactly anyway.
    const int n = std::snprintf(nullptr, 0, printf_format.c_str(), value);
    if (n <= 0) return;
    // The measured length leaves out the terminating null, which snprintf still writes; hence one
    // byte more here and the resize afterwards.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), printf_format.c_str(), value);
    text.resize(static_cast<std::size_t>(n));
    out += text;
}

long long truncated(double value) {
    // Only NaN differs from itself; it becomes 0. The clamp below covers infinities and large
    // values, since converting a double outside the range of long long is undefined. The limit
    // lies just under the largest long long, about 9.223e18.
    if (!(value == value)) return 0;
    constexpr double limit = 9.2e18;
    return static_cast<long long>(std::clamp(std::trunc(value), -limit, limit));
}

double created_seconds(const Record& r) { return std::chrono::duration<double>(r.time.time_since_epoch()).count(); }

double msecs_of(const Record& r) {
    // floor rounds to the earlier second even for times before 1970, so the remainder stays from 0
    // to below 1000.
    const auto whole = std::chrono::floor<std::chrono::seconds>(r.time);
    return std::chrono::duration<double, std::milli>(r.time - whole).count();
}

// Local time "YYYY-MM-DD HH:MM:SS,mmm".
std::string asctime_of(const Record& r) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(r.time);
    const std::time_t t = static_cast<std::time_t>(whole.time_since_epoch().count());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.time - whole).count();
    std::tm tm{};
    // The reentrant form fills the local tm instead of a buffer shared by the process.
    localtime_r(&t, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // Continues at the terminator strftime left; 7 milliseconds are written as ",007".
    std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(ms));
    return buf;
}

}  // namespace

// Reads the format once from left to right, collecting plain text until a field interrupts it.
// "%(levelname)-8s: %(message)s" gives three pieces: a left-aligned field of width 8, the text ":
// " and a field without a width. Each deviation throws through bad_format, so a constructed
// Formatter holds only pieces that format() can print.
Formatter::Formatter(std::string_view format) : pattern_(format) {
    std::string literal;
    bool any_field = false;
    std::size_t i = 0;
    const std::size_t n = format.size();
    auto flush_literal = [&] {
        if (literal.empty()) return;
        Piece lit;
        lit.text = std::move(literal);
        pieces_.push_back(std::move(lit));
        // A moved-from string has unspecified content, so it is emptied explicitly before it
        // collects the next text.
        literal.clear();
    };
    while (i < n) {
        if (format[i] != '%') {
            literal += format[i++];
            continue;
        }
        // Keeps the position of the '%' for the error message, as i moves on.
        const std::size_t start = i++;
        if (i == n) bad_format(format, "incomplete format: '%' at the end");
        if (format[i] == '%') {
            literal += '%';
            ++i;
            continue;
        }
        if (format[i] != '(')
            bad_format(format, "the conversion at position " + position_text(start) +
                                   " names no field; write a field name in parentheses, as in %(message)s");
        const std::size_t close = format.find(')', i + 1);
        if (close == std::string_view::npos) bad_format(format, "unclosed '(' at position " + position_text(i));
        const std::string_view key = format.substr(i + 1, close - i - 1);
        const auto info =
            std::find_if(kFields.begin(), kFields.end(), [&](const FieldInfo& f) { return f.key == key; });
        if (info == kFields.end()) bad_format(format, "unknown field '" + std::string(key) + "'");
        i = close + 1;

        Piece p;
        p.field = info->field;
        // Flags may come in any order and may repeat. Leading zeros are consumed here, so "05d"
        // means zero filling with width 5.
        for (; i < n; ++i) {
            const char c = format[i];
            if (c == '-')
                p.left = true;
            else if (c == '+')
                p.plus = true;
            else if (c == ' ')
                p.blank = true;
            else if (c == '#')
                p.alternate = true;
            else if (c == '0')
                p.zero = true;
            else
                break;
        }
        if (i < n && format[i] == '*') bad_format(format, "'*' widths are not supported");
        p.width = read_count(format, i, "width");
        if (i < n && format[i] == '.') {
            ++i;
            if (i < n && format[i] == '*') bad_format(format, "'*' precisions are not supported");
            p.precision = read_count(format, i, "precision");
        }
        if (i < n && (format[i] == 'h' || format[i] == 'l' || format[i] == 'L')) ++i;  // length modifier: no effect
        if (i == n) bad_format(format, "incomplete format: field '" + std::string(key) + "' has no conversion letter");
        p.conversion = format[i++];
        if (!known_conversion(p.conversion))
            bad_format(format, "unsupported conversion '" + std::string(1, p.conversion) + "' for field '" +
                                   std::string(key) + "'");
        if (!suits(info->kind, p.conversion))
            bad_format(format, "conversion '" + std::string(1, p.conversion) + "' does not suit the " +
                                   (info->kind == Kind::text ? "text" : "decimal") + " field '" + std::string(key) +
                                   "'");
        // The text before the field is stored first to keep the order of the pieces.
        flush_literal();
        pieces_.push_back(std::move(p));
        any_field = true;
    }
    flush_literal();
    // Such a format would print the same line for every record; an empty format is refused here
    // too.
    if (!any_field) bad_format(format, "it names no field, such as %(message)s");
}

std::string Formatter::format(const Record& r) const {
    std::string out;
    for (const Piece& p : pieces_) {
        if (p.field == Field::none) {
            out += p.text;
            continue;
        }
        const Kind kind = field_info(p.field).kind;
        std::string text;
        long long integer = 0;
        double floating = 0.0;
        // Fills just one of the three variables, the one that matches the field's kind; the
        // branches below convert it when the letter asks for another.
        switch (p.field) {
            case Field::message: text = r.message; break;
            case Field::asctime: text = asctime_of(r); break;
            case Field::levelname: text = level_name(r.levelno); break;
            case Field::name: text = r.name; break;
            case Field::levelno: integer = r.levelno; break;
            case Field::process: integer = static_cast<long long>(::getpid()); break;
            case Field::created: floating = created_seconds(r); break;
            case Field::msecs: floating = msecs_of(r); break;
            case Field::none: break;
        }
        if (p.conversion == 's') {
            if (kind == Kind::integer) text = num_text(integer);
            if (kind == Kind::floating) text = num_text(floating);
            append_text(out, text, p);
        } else if (std::string_view("diuxXo").find(p.conversion) != std::string_view::npos) {
            // Decimal fields lose their fraction here and are not rounded: 123.9 milliseconds
            // print as 123 with "d".
            append_integer(out, kind == Kind::floating ? truncated(floating) : integer, p);
        } else {
            append_floating(out, kind == Kind::integer ? static_cast<double>(integer) : floating, p);
        }
    }
    // The error text starts on a line of its own; a message that already ends in a newline gets no
    // second one.
    if (!r.error_text.empty()) {
        if (out.empty() || out.back() != '\n') out += '\n';
        out += r.error_text;
    }
    return out;
}

// ---------------------------------------------------------------- Handlers

namespace {

const std::shared_ptr<const Formatter>& default_formatter() {
    // Built at first use and shared by all handlers without a format of their own, which is
    // possible because it is const.
    static const std::shared_ptr<const Formatter> f = std::make_shared<const Formatter>();
    return f;
}

}  // namespace

Handler::Handler() : formatter_(default_formatter()) {}
Handler::~Handler() = default;

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter) {
    // Null restores the default, so formatter_ is never null and handle can use it unchecked.
    if (!formatter) formatter = default_formatter();
    formatter_ = std::move(formatter);
}

// If the format is bad, the constructor throws before the assignment and the handler keeps its
// former formatter.
void Handler::set_format(std::string_view format) { formatter_ = std::make_shared<const Formatter>(format); }

void Handler::handle(const Record& record) {
    if (record.levelno < level_) return;
    emit(record, formatter_->format(record));
}

namespace {

// A record that its file cannot take goes to standard error, so it is not lost.
void report_lost_record(const std::filesystem::path& path, const std::string& reason, const std::string& line) {
    std::cerr << "Logging error (" << path.string() << ": " << reason << "): " << line << '\n';
    std::cerr.flush();
}

}  // namespace

namespace {

// Why a file of this kind and link count is no log file; empty when it is one.
std::string unsafe_log_file(const struct stat& st) {
    // A symbolic link can show up only in the results of lstat; fstat describes the opened file
    // itself.
    const char* kind = S_ISLNK(st.st_mode)    ? "a symbolic link (not followed)"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISDIR(st.st_mode)  ? "a folder"
                       : S_ISREG(st.st_mode)  ? nullptr
                                              : "a device";
    if (kind) return std::string("it is ") + kind + ", not a regular file";
    // Emptying or writing the file under one name would change it under its other names too.
    if (st.st_nlink > 1)
        return "it has " + num_text(static_cast<long long>(st.st_nlink)) + " hard links, so it is also another file";
    return {};
}

[[noreturn]] void cannot_create(const std::filesystem::path& path, const std::string& reason) {
    throw ValueError("Cannot create log file " + path.string() + ": " + reason);
}

}  // namespace

// Returns a stream the caller must close, or null with the reason and errno set. The file is
// opened without being emptied, then checked through its descriptor, and only then truncated. The
// check thus applies to the very file that will be written, and a refused file keeps its content.
std::FILE* open_log_file(const std::filesystem::path& path, LogFileMode mode, std::string& reason) {
    const bool append = mode == LogFileMode::append;
    // O_NONBLOCK: opening a FIFO must not wait for a reader; it is refused below.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0), 0666);
    if (fd < 0) {
        // Saved at once, because lstat may overwrite errno.
        const int error = errno;
        struct stat st {};
        // A link (ELOOP) or a FIFO without reader (ENXIO) is named as what it is.
        reason = ::lstat(path.c_str(), &st) == 0 ? unsafe_log_file(st) : std::string();
        // The path is unreachable or names a regular file, so the cause is the system's own, such
        // as a missing permission.
        if (reason.empty()) reason = std::strerror(error);
        errno = error;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        reason = std::strerror(error);
        errno = error;
        return nullptr;
    }
    reason = unsafe_log_file(st);
    // Reported when the kind of file was refused, as no system call failed then.
    int error = EINVAL;
    if (reason.empty()) {
        // Waiting writes are restored now that the file is known to be regular. In append mode the
        // truncation is skipped.
        const bool ready =
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 && (append || ::ftruncate(fd, 0) == 0);
        if (ready) {
            // From here the stream owns the descriptor and fclose closes it; if fdopen fails, the
            // close below does.
            if (std::FILE* file = ::fdopen(fd, append ? "a" : "w")) return file;
        }
        error = errno;
        reason = std::strerror(error);
    }
    ::close(fd);
    // Set again because close may have changed it.
    errno = error;
    return nullptr;
}

// Lets a handler that opens its file later refuse a bad path at construction. open_log_file checks
// again, since the path may change in between.
void refuse_unsafe_log_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;  // missing, or unreachable: the opening will tell
    const std::string reason = unsafe_log_file(st);
    if (!reason.empty()) cannot_create(path, reason);
}

FileHandler::FileHandler(const std::filesystem::path& path, Opening opening) {
    if (path.empty()) throw ValueError("Cannot create log file: the path is empty");
    // Made absolute now, so a later change of the working directory does not move a file that is
    // opened at its first record.
    path_ = std::filesystem::absolute(path);
    if (opening == Opening::now) {
        std::string reason;
        if (!open(reason)) cannot_create(path_, reason);
    } else {
        refuse_unsafe_log_path(path_);
    }
}

FileHandler::~FileHandler() {
    if (file_) std::fclose(file_);
}

bool FileHandler::open(std::string& reason) {
    // Created, or emptied when it exists; close-on-exec keeps the file out of
    // the worker processes the engine starts.
    file_ = open_log_file(path_, LogFileMode::truncate, reason);
    return file_ != nullptr;
}

void FileHandler::emit(const Record&, const std::string& line) {
    std::string reason;
    // As long as the file is not open, each record tries again, so logging starts once the path
    // becomes usable. The file is emptied only by the successful opening, not between records.
    if (!file_ && !open(reason)) {
        report_lost_record(path_, "cannot create the file: " + reason, line);
        return;
    }
    // Cleared so that a failure below does not report the code of some earlier call.
    errno = 0;
    const bool ok = std::fwrite(line.data(), 1, line.size(), file_) == line.size() && std::fputc('\n', file_) != EOF &&
                    std::fflush(file_) == 0;
    if (!ok) {
        report_lost_record(path_, errno ? std::strerror(errno) : "write failed", line);
        // Resets the stream's error state so that the next record is tried afresh.
        std::clearerr(file_);
    }
}

ErrorFileHandler::ErrorFileHandler(const std::filesystem::path& path) : FileHandler(path, Opening::at_first_record) {
    // Lower records are dropped before emit, so the file is not created until an error is logged.
    set_level(ERROR);
}

StreamHandler::StreamHandler() : stream_(&std::cout) {}
// Only the address is kept: the stream must outlive the handler.
StreamHandler::StreamHandler(std::ostream& stream) : stream_(&stream) {}

void StreamHandler::emit(const Record&, const std::string& line) {
    *stream_ << line << '\n';
    stream_->flush();
}

std::vector<std::string> CaptureHandler::lines() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.line);
    return out;
}

void CaptureHandler::emit(const Record& record, const std::string& line) {
    entries_.push_back({record.levelno, record.name, line});
}

// ---------------------------------------------------------------- Loggers

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

int Logger::effective_level() const {
    // A level set here wins; otherwise the nearest ancestor with one decides. A named logger
    // without a level therefore follows the root.
    if (level_) return *level_;
    return parent_ ? parent_->effective_level() : NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
    if (!handler) throw ValueError("Logger " + name_ + ": cannot add an empty handler");
    handlers_.push_back(std::move(handler));
}

void Logger::set_handlers(std::vector<std::shared_ptr<Handler>> handlers) {
    // Tested before the assignment, so a refused list leaves the current handlers in place.
    // call_handlers relies on there being no null entries.
    if (std::any_of(handlers.begin(), handlers.end(), [](const auto& h) { return !h; }))
        throw ValueError("Logger " + name_ + ": cannot add an empty handler");
    handlers_ = std::move(handlers);
}

std::optional<std::filesystem::path> Logger::first_handler_path() const {
    if (handlers_.empty()) return std::nullopt;
    return handlers_.front()->file_path();
}

void Logger::log(int level, std::string_view message) {
    // Tested first, so a disabled level costs no text copy and no clock reading.
    if (!isEnabledFor(level)) return;
    call_handlers(Record{name_, level, std::string(message), std::chrono::system_clock::now(), {}});
}

void Logger::log_with_error(int level, std::string_view message, std::string_view error_text) {
    if (!isEnabledFor(level)) return;
    call_handlers(
        Record{name_, level, std::string(message), std::chrono::system_clock::now(), std::string(error_text)});
}

void Logger::call_handlers(const Record& record) const {
    for (const auto& h : handlers_) h->handle(record);
    // The parent's level is not asked again: a DEBUG record accepted by a named logger reaches the
    // root's handlers even with the root at WARNING. A handler attached to both receives the
    // record twice.
    if (parent_) parent_->call_handlers(record);
}

namespace {

struct Registry {
    Logger root{"root", nullptr};
    // The transparent comparison lets get_logger search with a string_view without building a
    // string.
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> named;
    Registry() { root.set_level(WARNING); }
};

// Never destroyed: exit hooks and static destructors of other components may
// still log while the process ends. Every record is flushed when written, and
// the C library closes the files at exit.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

// Must be called from within a catch block, as a bare throw without a current exception ends the
// program. The exception goes on with its original type. One not derived from std::exception
// passes through unlogged.
void rethrow_logged(Logger& log, int level, std::string_view prefix) {
    try {
        throw;
    } catch (const std::exception& e) {
        log.log(level, std::string(prefix) + e.what());
        throw;
    }
}

Logger& root_logger() { return registry().root; }

Logger& get_logger(std::string_view name) {
    Registry& reg = registry();
    // Dots in a name build no hierarchy: "a.b" hangs directly under the root, as every named
    // logger does. The same name yields the same logger, and the reference stays valid because
    // entries are not removed.
    if (name.empty()) return reg.root;
    auto it = reg.named.find(name);
    if (it == reg.named.end())
        it = reg.named.emplace(std::string(name), std::make_unique<Logger>(std::string(name), &reg.root)).first;
    return *it->second;
}

}  // namespace Corvane::logging

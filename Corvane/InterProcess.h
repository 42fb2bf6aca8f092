#pragma once
// The local JSON-RPC server through which the front-end Tessal stores
// collections and asks for inversions: a TCP socket on 127.0.0.1, unframed
// JSON text, one brace-balanced request object taken at a time, everything on
// the program's one thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Corvane/Dataclasses.h"
#include "Corvane/Errors.h"
#include "Corvane/JsonRecord.h"
#include "Corvane/Logging.h"

namespace Corvane {

// ---------------------------------------------------------------- errors

// A failed socket operation, with the errno value that decides how the server
// goes on (peer gone, time-out, anything else).
class SocketError : public CorvaneError {
public:
    SocketError(const std::string& what, int error_number);
    const char* kind() const noexcept override { return "OSError"; }
    int error_number() const noexcept { return errno_; }

private:
    int errno_;
};

// Bytes received that are not UTF-8.
class UnicodeDecodeError : public CorvaneError {
public:
    using CorvaneError::CorvaneError;
    const char* kind() const noexcept override { return "UnicodeDecodeError"; }
};

// ---------------------------------------------------------------- framing

// Decodes a byte stream as strict UTF-8 block by block. A multi-byte character
// cut by the end of a block is held back (at most 3 bytes) and completed by the
// next block; only a sequence that can never become valid (a stray continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF) fails.
class Utf8StreamDecoder {
public:
    // The text of all complete characters of the held-back bytes and `bytes`.
    // On failure nothing is changed and UnicodeDecodeError is raised.
    std::string decode(std::string_view bytes);
    // Bytes of an unfinished character held for the next block.
    const std::string& pending() const { return pending_; }
    void reset() { pending_.clear(); }

private:
    std::string pending_;
};

// The scan for the first brace-balanced object of a text. Every "{" and "}"
// counts, also inside JSON strings; a "}" before any "{" drops everything up
// to and including it. Feeding appended text continues where the last feed
// stopped, so a request arriving in many blocks is scanned once.
struct BraceScan {
    std::size_t dropped = 0;  // length of the prefix discarded by stray "}"
    std::size_t next = 0;     // first character not yet scanned
    int depth = 0;
    std::optional<std::size_t> start, end;  // of the first object, both braces included

    // Scans text[next ..] until an object is complete or the text ends.
    // Returns true when complete; `stop_at_stray` makes a stray "}" end the scan
    // (result false) instead of dropping the prefix and going on.
    bool feed(std::string_view text, bool stop_at_stray = false);
    bool stray = false;  // set when stop_at_stray ended the scan
};

// The first complete object of `json_str`: (true, its text) as soon as one is
// complete; (false, "") at a "}" met before any "{"; (false, the whole input)
// when the text ends first.
std::pair<bool, std::string> GetValidJSONObject(std::string_view json_str);

// ---------------------------------------------------------------- JSON-RPC

namespace jsonrpc {

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int SERVER_ERROR = -32000;

// A parameter that does not fit the operation (missing, unknown, too many, or
// of the wrong kind): answered with -32602 "Invalid params".
class InvalidParams : public CorvaneError {
public:
    using CorvaneError::CorvaneError;
    const char* kind() const noexcept override { return "TypeError"; }
};

struct Parameter {
    std::string name;
    std::optional<json> default_value;  // none: the parameter is required
};

// An operation takes the arguments in the order of its parameter list and
// returns the result value (null for none).
using Operation = std::function<json(const std::vector<json>& arguments)>;

struct Method {
    std::vector<Parameter> parameters;
    Operation operation;
};

// Answers JSON-RPC 2.0 requests (and 1.0 objects, those without "jsonrpc")
// from a method table. A failing operation is answered with -32000 and logged
// at ERROR on the logger "jsonrpc" ("API Exception: " and the error data). The
// inversion's ConfigurationError is no answerable failure: it passes out.
class Dispatcher {
public:
    // A name already present is replaced.
    void add_method(const std::string& name, Method method);
    bool has_method(const std::string& name) const { return methods_.count(name) > 0; }

    // The response text, or none for a notification.
    std::optional<std::string> handle(std::string_view request_text) const;

    // The arguments in parameter order from "params" (absent, a list or a map).
    static std::vector<json> bind_arguments(const std::string& method_name, const Method& method,
                                            const json* params);

private:
    std::map<std::string, Method> methods_;
};

// {"type", "args", "message"} of an error, as the error responses carry it.
json error_data(const std::exception& e);

}  // namespace jsonrpc

// ---------------------------------------------------------------- records

// clang-format off
#define CORVANE_IPCERROR_FIELDS(F) F(Error, std::string, required)
// clang-format on

// An error text as a record.
struct IPCError : JSONRecord<IPCError> {
    CORVANE_RECORD_FIELDS(IPCError, CORVANE_IPCERROR_FIELDS)
};

// ---------------------------------------------------------------- server

inline constexpr std::uint16_t IPC_PORT = 65432;
inline constexpr std::size_t IPC_RECEIVE_BLOCK = 65536;

// The server object. The settings record is held, not copied: the inversion
// engine changes it in place, and every later request sees those changes.
class IPCInversion {
public:
    // Binds and listens on 127.0.0.1:`port` (0: a free port chosen by the
    // system, see bound_port()). A bind failure raises SocketError.
    IPCInversion(InversionSettings& settings, logging::Logger& log, double timeout,
                 std::uint16_t port = IPC_PORT);
    ~IPCInversion();
    IPCInversion(const IPCInversion&) = delete;
    IPCInversion& operator=(const IPCInversion&) = delete;

    // Serves one client at a time until Stop, a console interrupt (SIGINT) or
    // a socket time-out.
    void Run();

    // The first complete object of `message`, or "" when there is none yet;
    // json_str becomes the text that follows it (or the scanned remainder).
    std::string ExtractJSON(const std::string& message);

    bool Status() const { return inverting; }
    void Stop();

    void ResetInversion(const std::string& Model);
    // The filters: -1 for std_max, min_dBdt or smoothness_threshold switches
    // that filter off. Returns the inverted position in "minimal" form.
    std::string ModelInversion(const std::string& model_position, int layers, bool model_type, double std_max,
                               double min_dBdt, double smoothness_threshold, std::int64_t smoothness_n_skip,
                               std::int64_t smoothness_n_back_step, std::int64_t min_number_of_datapoints,
                               bool sign_filter = false);
    // Appends the position to the stored collection and inverts a copy of all
    // stored positions; returns that collection in "minimal" form.
    std::string AddModelPosition(const std::string& Model_position);

    std::uint16_t bound_port() const { return port_; }
    const jsonrpc::Dispatcher& dispatcher() const { return dispatcher_; }

    InversionSettings& Settings;
    logging::Logger& log;
    double timeout;  // stored; bounds no wait
    std::string json_str;
    bool Running = false;
    bool inverting = false;
    std::shared_ptr<ModelCollection> Models;

private:
    void register_methods();
    void serve_connection(int connection);
    // Appends received text and takes the first complete object, scanning
    // only what arrived since the last call.
    std::optional<std::string> take_request(const std::string& text);
    void end_connection();

    int server_ = -1;
    std::uint16_t port_ = 0;
    jsonrpc::Dispatcher dispatcher_;
    Utf8StreamDecoder decoder_;
    BraceScan scan_;
};

}  // namespace Corvane

#pragma once
// The local JSON-RPC server through which the front-end Tessal stores
// collections and asks for inversions: a TCP socket on 127.0.0.1, unframed
// JSON text cut into brace-balanced request objects, everything on the
// program's one thread. Only processes of the server's own user are served;
// several connections may be open, watched with poll(), and their requests are
// answered one at a time.
#include <sys/types.h>

#include <chrono>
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

#include "Corvane/records/Dataclasses.h"
#include "Corvane/support/Errors.h"
#include "Corvane/records/JsonRecord.h"
#include "Corvane/support/Logging.h"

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

// The scan for the first brace-balanced object of a text. Braces inside the
// JSON strings of an object do not count (quotes and backslash escapes are
// followed from the object's first "{" on); a "}" before any "{" drops
// everything up to and including it. Feeding appended text continues where
// the last feed stopped, so a request arriving in many blocks is scanned once.
struct BraceScan {
    std::size_t dropped = 0;  // length of the prefix discarded by stray "}"
    std::size_t next = 0;     // first character not yet scanned
    int depth = 0;
    bool in_string = false, escaped = false;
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

// A request object longer than the server's cap (or the unfinished text of
// one that has grown past it): answered with -32600 "Request too large".
class RequestTooLarge : public CorvaneError {
public:
    using CorvaneError::CorvaneError;
    const char* kind() const noexcept override { return "ValueError"; }
};

// The received text of one connection: strict UTF-8 decoding across blocks,
// then the request objects in the order they arrived. Text outside objects
// is dropped as it is scanned, so what is held is at most the unfinished
// object (bounded by the cap) and one receive block.
class RequestStream {
public:
    using Clock = std::chrono::steady_clock;
    explicit RequestStream(std::size_t max_request_bytes) : max_request_bytes_(max_request_bytes) {}

    // Decodes one received block and appends its text. On UnicodeDecodeError
    // the block is lost and the text held stays as it was.
    void append(std::string_view bytes);
    // The next complete object, or none when the text held ends first.
    // RequestTooLarge when the object, finished or not, exceeds the cap.
    std::optional<std::string> next();
    // Bytes held of a request not yet complete (its text from the first "{",
    // and an unfinished UTF-8 character).
    std::size_t held() const { return text_.size() - taken_ + decoder_.pending().size(); }
    // Since when the unfinished request has been held; none while none is.
    std::optional<Clock::time_point> unfinished_since() const { return since_; }
    std::size_t capacity() const { return text_.capacity(); }

private:
    std::size_t max_request_bytes_;
    Utf8StreamDecoder decoder_;
    std::string text_;
    std::size_t taken_ = 0;  // text_ before this has been handed out by next()
    BraceScan scan_;         // over text_ from taken_
    std::optional<Clock::time_point> since_;
};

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

// A 2.0 error response with "id" null, for a request that could not be read.
std::string error_response_text(int code, const char* message);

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
// Connections served at once; further clients wait in the listen queue.
inline constexpr std::size_t IPC_MAX_CONNECTIONS = 256;

// The user id of the process that owns the other end of a TCP connection on
// this machine (from the kernel's socket table); none when it cannot be told.
std::optional<uid_t> peer_user_id(int connection);
// Only the server's own user is served; root is no exception unless the
// server itself runs as root. An unknown peer is refused.
bool peer_allowed(std::optional<uid_t> peer, uid_t server_user);

// The inversion engine as the requests call it (RunInversion unless replaced).
using InversionRunner = std::function<ModelCollection&(InversionSettings&, ModelCollection&, logging::Logger&)>;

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

    // Serves until Stop, a console interrupt (SIGINT) or a socket time-out.
    // Requests are answered one at a time; a connection whose request stays
    // unfinished for longer than IPC_RequestTimeout seconds is dropped, one
    // whose request exceeds IPC_MaxRequestBytes is answered -32600 and closed.
    void Run();

    // Answers every complete request of `stream` in order through `reply`;
    // false when the connection is to close (Stop, or a request too large).
    bool answer_requests(RequestStream& stream, const std::function<void(const std::string&)>& reply);

    // The first complete object of `message`, or "" when there is none yet;
    // json_str becomes the text that follows it (or the scanned remainder).
    // The serving loop itself keeps one RequestStream per connection.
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
    InversionRunner run_inversion;

private:
    struct Client;
    void register_methods();
    void accept_client();
    // Receives and answers one block; false when the connection ends.
    bool serve_client(Client& client, std::string& block);
    void close_client(std::size_t index);
    void drop_stalled_clients();
    int poll_wait_ms() const;

    int server_ = -1;
    std::uint16_t port_ = 0;
    jsonrpc::Dispatcher dispatcher_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::optional<RequestStream::Clock::time_point> accept_paused_until_;
};

}  // namespace Corvane

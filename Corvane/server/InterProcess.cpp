/*
 * Serves JSON-RPC requests on a loopback TCP port from a single poll loop, one request at a time,
 * and runs the inversions they ask for. Run waits on the listening socket and the open
 * connections; received bytes pass through a UTF-8 decoder and a brace scan that cuts out one
 * object at a time, which the dispatcher checks, binds to a registered method and answers on the
 * same connection. The requests share the caller's settings record, the stored model collection
 * and the Running flag, which ends the loop when cleared. AddModelPosition needs a collection
 * stored by an earlier Reset, while ModelInversion builds its own. The constructor already
 * listens, so clients may connect before Run, but they are accepted only there. A
 * ConfigurationError passes out through the dispatcher and Run to the caller.
 */
#include "Corvane/server/InterProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Corvane/inversion/Inversion.h"
#include "Corvane/records/Processing.h"

namespace Corvane {

CORVANE_DEFINE_RECORD_SCHEMA(IPCError, CORVANE_IPCERROR_FIELDS)

namespace {

std::string errno_text(int error_number) { return cat("[Errno ", error_number, "] ", std::strerror(error_number)); }

// ---------------------------------------------------------------- console interrupt

// Set by the SIGINT handler; the blocking socket calls return EINTR (the
// handler is installed without SA_RESTART) and the serving loop sees the flag.
volatile std::sig_atomic_t interrupt_requested = 0;

// Only sets a flag, because a signal handler may not log, allocate or throw; check_interrupt turns
// the flag into an exception at a point where the stack can unwind.
extern "C" void on_console_interrupt(int) { interrupt_requested = 1; }

// Takes SIGINT for the time the server serves and puts the earlier action back.
class InterruptHandler {
public:
    InterruptHandler() {
        // A flag left set by an earlier run would end this one at its first check_interrupt.
        interrupt_requested = 0;
        struct sigaction action {};
        action.sa_handler = on_console_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGINT, &action, &previous_);
    }
    ~InterruptHandler() { ::sigaction(SIGINT, &previous_, nullptr); }
    // A copy would put the earlier action back at its own end, while the original object still
    // relies on the handler.
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

private:
    struct sigaction previous_ {};
};

// Raised inside the serving loop when the user has interrupted the program.
struct ConsoleInterrupt {};

// ConsoleInterrupt is not derived from std::exception, so the general handlers in serve_client and
// the dispatcher let it pass and it ends up in Run. The flag stays set after the throw, so each
// later check throws again until a new InterruptHandler clears it.
void check_interrupt() {
    if (interrupt_requested) throw ConsoleInterrupt{};
}

// Receives up to `capacity` bytes; 0 when the peer has closed its side.
std::size_t receive_block(int fd, char* buffer, std::size_t capacity) {
    for (;;) {
        check_interrupt();
        const ssize_t n = ::recv(fd, buffer, capacity, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        // EINTR goes back to the top of the loop: after a SIGINT check_interrupt throws, after
        // another signal the recv is simply repeated. errno is read before any other call can
        // change it.
        if (errno != EINTR) throw SocketError("recv failed: " + errno_text(errno), errno);
    }
}

// Raised when a client has not taken its reply within the request time-out
// (its receive buffer stays full): that client is dropped, the server goes on.
struct ReplyNotTaken {};

// Sends every byte, resuming after partial sends and interrupted calls.
// MSG_NOSIGNAL: a peer that has gone is an EPIPE error here, never a SIGPIPE
// that would end the engine. The connection's send time-out ends the wait for
// a client that does not read.
void send_all(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes: if it takes 4 of 10, sent becomes 4 and the next
        // call offers the remaining 6 from offset 4.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The socket is a blocking one, so EAGAIN here means that the time-out set in
            // accept_client has run out. Part of the reply may already be out, so the connection
            // cannot be used for another one and the caller must close it.
            throw ReplyNotTaken{};
        } else if (errno != EINTR) {
            // An interrupted send is repeated without looking at the interrupt flag, so a console
            // interrupt does not cut a reply in half; the serving loop sees the flag afterwards.
            throw SocketError("send failed: " + errno_text(errno), errno);
        }
    }
}

// Rounds up, so that a short wait does not become 0 and make poll spin: 0.0004 s gives 1 ms. The
// clamp comes before the cast because converting a double outside the range of int is undefined; a
// negative time gives 0.
int milliseconds_of(double seconds) {
    return static_cast<int>(std::clamp(std::ceil(seconds * 1000.0), 0.0, static_cast<double>(INT32_MAX)));
}

// Errors that only mean that the other side has ended the connection. serve_client logs them as an
// ordinary close, and still carries out the complete requests that had arrived.
bool peer_gone(int error_number) {
    return error_number == ECONNABORTED || error_number == ECONNRESET || error_number == EPIPE;
}

// A send that times out does not get here, since send_all turns EAGAIN into ReplyNotTaken; what
// serve_client tests with this comes from receiving.
bool timed_out(int error_number) {
    return error_number == ETIMEDOUT || error_number == EAGAIN || error_number == EWOULDBLOCK;
}

// Length of the UTF-8 sequence a lead byte starts, and the range its second
// byte must lie in (the narrower ranges exclude overlong forms, surrogates
// and code points above U+10FFFF); 0 for a byte that cannot start one.
struct LeadByte {
    // For length 1 the second-byte range is 0 to 0 and is not used, as there is no second byte to
    // check.
    int length;
    unsigned char second_min, second_max;
};

// Bytes that match no line give length 0: 0x80 to 0xBF can only continue a sequence, 0xC0 and 0xC1
// would start overlong forms of ASCII, and 0xF5 and above would lie beyond U+10FFFF.
LeadByte lead_byte(unsigned char b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    // Must stand before the 0xE1 to 0xEF line, which covers 0xED too. With the wider range ED A0
    // 80 would pass as U+D800, a surrogate.
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    // F4 8F BF BF is U+10FFFF, the last code point, so a second byte of 0x90 or more is refused.
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// JSON truth, as the parameters "taken by their truth" are read.
bool truth(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    // A text counts by its length, not by its content, so the texts "false" and "0" are both true.
    // Arrays and objects below follow the same rule: empty is false.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

// Returns a reference into the JSON value and no copy, so the argument list must live as long as
// the text is used; the dispatcher holds it until the method has returned.
const std::string& text_argument(const json& v, const char* name) {
    if (!v.is_string()) throw jsonrpc::InvalidParams(cat("Parameter '", name, "' must be a text, got ", json_type_name(v)));
    return v.get_ref<const std::string&>();
}

// Integers are accepted and converted, so -1 and -1.0 both arrive as the value that switches a
// level filter off. A boolean is not a number here and is refused.
double number_argument(const json& v, const char* name) {
    if (!v.is_number()) throw jsonrpc::InvalidParams(cat("Parameter '", name, "' must be a number, got ", json_type_name(v)));
    return v.get<double>();
}

std::int64_t integer_argument(const json& v, const char* name) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_float()) {
        const double x = v.get<double>();
        // Accepts a floating-point value that is whole: 3.0 gives 3, while 2.5 is refused. The
        // bound lies just below 2^53 (about 9.007e15), up to which a double holds every integer
        // exactly, and it also keeps the cast in range.
        if (std::isfinite(x) && x == std::trunc(x) && std::abs(x) < 9.0e15) return static_cast<std::int64_t>(x);
    }
    throw jsonrpc::InvalidParams(cat("Parameter '", name, "' must be an integer, got ", v.dump()));
}

// Checks the range before narrowing, because the cast would otherwise change the value without
// notice: 2147483647 passes, 2147483648 is refused.
int int_argument(const json& v, const char* name) {
    const std::int64_t x = integer_argument(v, name);
    if (x < INT32_MIN || x > INT32_MAX) throw jsonrpc::InvalidParams(cat("Parameter '", name, "' is out of range: ", x));
    return static_cast<int>(x);
}

// Sets `inverting` for the time of one inversion, and clears it again also
// when the inversion fails, so Status never reports a run that has ended.
class InvertingFlag {
public:
    explicit InvertingFlag(bool& flag) : flag_(flag) { flag_ = true; }
    ~InvertingFlag() { flag_ = false; }
    // A copy would clear the flag at its own end, while the inversion is still running.
    InvertingFlag(const InvertingFlag&) = delete;
    InvertingFlag& operator=(const InvertingFlag&) = delete;

private:
    bool& flag_;
};

void and_with(std::vector<bool>& keep, const BoolArray& filter) {
    // The loop below indexes the filter by the length of keep, so a shorter filter would be read
    // past its end.
    if (filter.size() != keep.size())
        throw ValueError(cat("A data filter returned ", filter.size(), " flags for ", keep.size(), " gates"));
    // A gate once dropped stays dropped, so the order of the filters does not change the result:
    // keep 1,1,0 with filter 1,0,1 leaves 1,0,0.
    for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = keep[i] && filter[i];
}

std::size_t kept(const std::vector<bool>& keep) {
    return static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true));
}

// A one-position collection around the server's settings record (the record
// itself, not a copy), made by the reading procedure so that ParTypes_InUse
// and every record check follow the same rules as for a file.
std::shared_ptr<ModelCollection> single_position_collection(PositionPtr position, int layers, bool smooth,
                                                            InversionSettings& settings) {
    json values = json::object();
    // The list is empty while the collection is read, because the position exists as a record
    // already; it is put in afterwards without being turned into JSON and parsed again.
    values["Model_position"] = json::array();
    values["N_Layer"] = layers;
    values["Smooth_model"] = smooth;
    // This copy only takes the settings through the reading procedure; the collection is pointed
    // at the server's own record further down.
    values["Corvane_Settings"] = settings.to_map();
    auto collection = ModelCollection::from_json_value(std::move(values));
    collection->Model_position = {std::move(position)};
    // The deleter does nothing because the record belongs to the caller. The collection must
    // therefore not outlive the settings, and whatever an inversion changes in them through this
    // pointer is changed for later requests too.
    collection->Corvane_Settings = SettingsPtr(&settings, [](InversionSettings*) {});
    // The reading saw an empty position list and a copy of the settings, so the checks run again
    // now that the real position and record are in place.
    try {
        collection->validate_after(nullptr);
    } catch (const ValueError& e) {
        // Gives the failure the form of a reading error, with one entry and an empty location, so
        // that ModelInversion logs it through the same handler as a malformed position.
        throw ValidationError("ModelCollection",
                              {ValidationEntry{{}, "value_error", std::string("Value error, ") + e.what(), json()}});
    }
    return collection;
}

}  // namespace

// The number is kept apart from the text so that a handler can sort the error with peer_gone and
// timed_out instead of searching the message.
SocketError::SocketError(const std::string& what, int error_number) : CorvaneError(what), errno_(error_number) {}

// ---------------------------------------------------------------- UTF-8

std::string Utf8StreamDecoder::decode(std::string_view bytes) {
    // Joins the bytes held back from the last block with the new ones. If one block ends in E2 82,
    // these two bytes wait in pending_, and a next block starting with AC completes the euro sign.
    // Only a sequence that lacks a byte is held, so at most three bytes wait.
    std::string data = pending_;
    data.append(bytes);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    std::size_t i = 0;
    // Takes the index of the sequence's lead byte, even when a later byte is the wrong one. The
    // position is negative when the sequence began in an earlier block: with two bytes held back,
    // index 0 gives -2. It uses the size of pending_, so pending_ must not change before the last
    // possible throw.
    auto invalid = [&](std::size_t at) {
        // Position within this block's bytes (held-back bytes come before it).
        const long long position = static_cast<long long>(at) - static_cast<long long>(pending_.size());
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", p[at]);
        return UnicodeDecodeError(cat("'utf-8' codec can't decode byte ", hex, " in position ", position,
                                      " of the received block: invalid UTF-8 sequence"));
    };
    while (i < n) {
        const LeadByte lead = lead_byte(p[i]);
        if (lead.length == 0) throw invalid(i);
        if (lead.length == 1) {
            ++i;
            continue;
        }
        // Check the bytes present; a valid but unfinished tail waits for the next block.
        for (int k = 1; k < lead.length; ++k) {
            // Comes before the check of byte k but after those of the earlier bytes, so a held
            // tail is always a valid beginning; E2 followed by 41 is refused at once and does not
            // wait for a third byte.
            if (i + k >= n) {
                std::string text = data.substr(0, i);
                pending_ = data.substr(i);
                return text;
            }
            // Only the second byte has a range that depends on the lead byte; the later ones may
            // be anything from 0x80 to 0xBF.
            const unsigned char lo = k == 1 ? lead.second_min : 0x80, hi = k == 1 ? lead.second_max : 0xBF;
            if (p[i + k] < lo || p[i + k] > hi) throw invalid(i);
        }
        i += static_cast<std::size_t>(lead.length);
    }
    // The held bytes are part of data now; if they stayed, the next call would deliver them a
    // second time.
    pending_.clear();
    return data;
}

// ---------------------------------------------------------------- object scan

bool BraceScan::feed(std::string_view text, bool stop_at_stray) {
    // The scan can be resumed: next, depth and the string state outlast the call, so the caller
    // must pass the same text again with more appended, or move the positions along with it. In
    // x{"a":"}"} the brace at index 7 lies in a string and is passed over, so start is 1 and end
    // is 9.
    for (; next < text.size(); ++next) {
        const char c = text[next];
        if (in_string) {
            // The escape is tested first: in \" the quote then does not close the string, and in
            // \\" the second backslash is used up, so that the quote does close it.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        // Strings are followed only inside an object: text between objects is
        // dropped, and a quote there must not hide the next object.
        if (c == '"' && depth > 0) {
            in_string = true;
        } else if (c == '{') {
            // Only the outermost brace marks the start; inner ones just raise the depth, so nested
            // objects are returned as part of the whole.
            if (depth == 0) start = next;
            ++depth;
        } else if (c == '}') {
            // Without a start the depth is 0, and counting down would take it below zero and spoil
            // the match of every later object.
            if (!start) {
                if (stop_at_stray) {
                    stray = true;
                    return false;
                }
                dropped = next + 1;  // the text up to here goes; a new scan of the rest decides
                continue;
            }
            if (--depth == 0) {
                end = next;
                // Moves past the closing brace before returning, so that next already points at
                // the text behind the object.
                ++next;
                return true;
            }
        }
    }
    // If start is set, an object has begun and waits for more text; if not, the text holds no
    // object.
    return false;
}

std::pair<bool, std::string> GetValidJSONObject(std::string_view json_str) {
    BraceScan scan;
    // Three outcomes: ab{"x":1}cd gives true with {"x":1}; a closing brace before any opening one
    // gives false with an empty text; an unfinished {"x": gives false with the text unchanged, so
    // that more can be added. True means only that the braces match, not that the object parses as
    // JSON.
    if (scan.feed(json_str, /*stop_at_stray=*/true))
        return {true, std::string(json_str.substr(*scan.start, *scan.end - *scan.start + 1))};
    if (scan.stray) return {false, std::string()};
    return {false, std::string(json_str)};
}

// ---------------------------------------------------------------- request stream

namespace {
// Above this a request buffer that is no longer needed is handed back at once.
constexpr std::size_t LARGE_BUFFER_BYTES = std::size_t{1} << 20;
}  // namespace

// The decoder throws before text_ is touched, so a block with an invalid byte adds nothing, not
// even its valid beginning.
void RequestStream::append(std::string_view bytes) { text_ += decoder_.decode(bytes); }

std::optional<std::string> RequestStream::next() {
    // The positions in scan_ count from taken_, not from the start of text_. With {"a":1}{"b"
    // received, the first call returns the first object and sets taken_ to 7, without moving the
    // text; the second finds no complete object, and only then are the 7 used bytes erased.
    // Several requests in one block thus cost one erase.
    const std::string_view rest = std::string_view(text_).substr(taken_);
    if (scan_.feed(rest)) {
        const std::size_t length = *scan_.end - *scan_.start + 1;
        // Checked before the object is copied out. The text is UTF-8, so the length is in bytes,
        // like the limit.
        if (length > max_request_bytes_)
            throw RequestTooLarge(cat("Request of ", length, " bytes exceeds the limit of ", max_request_bytes_,
                                      " bytes (IPC_MaxRequestBytes)"));
        std::string object(rest.substr(*scan_.start, length));
        taken_ += *scan_.end + 1;
        // The rest of the text is a new text to the scan; the old positions and depth do not apply
        // to it.
        scan_ = BraceScan{};
        since_.reset();
        return object;
    }
    // Keep only the unfinished object, from its "{"; the text before it is dropped.
    const std::size_t keep_from = taken_ + (scan_.start ? *scan_.start : rest.size());
    const std::size_t shift = keep_from - taken_;
    text_.erase(0, keep_from);
    taken_ = 0;
    // Moves the scan along with the erased text, so that what was read is not read again. With
    // ab{"c the start is 2, next is 5 and the shift is 2: the text becomes {"c with start 0 and
    // next 3, and the open string is still remembered.
    scan_.next -= shift;
    if (scan_.start) scan_.start = 0;
    scan_.dropped = 0;
    if (text_.empty() && text_.capacity() > LARGE_BUFFER_BYTES) {
        // The buffer of a large request goes back to the system, not only to the heap.
        std::string().swap(text_);
        ::malloc_trim(0);
    }
    // Also limits an object that has not closed yet; without this a request with no closing brace
    // would make the buffer grow for as long as bytes arrive.
    if (text_.size() > max_request_bytes_)
        throw RequestTooLarge(cat("Unfinished request of more than ", max_request_bytes_,
                                  " bytes (IPC_MaxRequestBytes)"));
    // since_ is set once and not renewed by further bytes, so the time-out covers the whole wait
    // for a request and not the gap between two blocks: a client that sends one byte a second is
    // dropped too.
    if (held() == 0) since_.reset();
    else if (!since_) since_ = Clock::now();
    return std::nullopt;
}

// ---------------------------------------------------------------- JSON-RPC

namespace jsonrpc {

namespace {

logging::Logger& rpc_logger() { return logging::get_logger("jsonrpc"); }

json error_object(int code, const char* message, const json* data = nullptr) {
    json e = json::object();
    e["code"] = code;
    e["message"] = message;
    // A null pointer leaves the member out altogether, which differs from sending it as null.
    if (data) e["data"] = *data;
    return e;
}

// Invalid UTF-8, for instance in an exception's text, is replaced by U+FFFD; the default handler
// would throw while the reply is being built.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The default values serve the replies to text that could not be read: 2.0 form with a null id.
struct Request {
    bool v2 = true;
    bool notification = false;
    json id;
};

std::string error_response(const Request& r, const json& error) {
    json out = json::object();
    // A 2.0 reply holds either a result or an error, a 1.0 reply holds both with one of them null;
    // result_response follows the same rule.
    if (r.v2) {
        out["jsonrpc"] = "2.0";
        out["error"] = error;
    } else {
        out["result"] = nullptr;
        out["error"] = error;
    }
    out["id"] = r.id;
    return dump(out);
}

std::string result_response(const Request& r, const json& result) {
    json out = json::object();
    if (r.v2) out["jsonrpc"] = "2.0";
    out["result"] = result;
    if (!r.v2) out["error"] = nullptr;
    out["id"] = r.id;
    return dump(out);
}

// The request's form is checked before anything runs; a 2.0 object may hold
// only its four members, a 1.0 object exactly "method", "params" and "id".
bool valid_request(const json& doc, Request& r) {
    // The mere presence of "jsonrpc" selects the 2.0 rules. The fields of r are filled in while
    // checking, so after a false return they may be half set, and the caller must not build its
    // reply from them.
    r.v2 = doc.contains("jsonrpc");
    if (r.v2) {
        const json& version = doc["jsonrpc"];
        // The version must be the text "2.0"; the number 2.0 is refused.
        if (!version.is_string() || version.get_ref<const std::string&>() != "2.0") return false;
        for (auto it = doc.begin(); it != doc.end(); ++it)
            if (it.key() != "jsonrpc" && it.key() != "method" && it.key() != "params" && it.key() != "id") return false;
        if (auto id = doc.find("id"); id != doc.end()) {
            if (!id->is_null() && !id->is_string() && !id->is_number()) return false;
            r.id = *id;
        } else {
            // In 2.0 only a missing id makes a notification; an id given as null is still
            // answered. In the 1.0 branch below it is the null id that makes one.
            r.notification = true;
        }
        if (auto params = doc.find("params"); params != doc.end() && !params->is_array() && !params->is_object())
            return false;
    } else {
        // Three members in all and these three present means that there is no other.
        if (doc.size() != 3 || !doc.contains("method") || !doc.contains("params") || !doc.contains("id")) return false;
        if (!doc["params"].is_array()) return false;
        r.id = doc["id"];
        r.notification = r.id.is_null();
    }
    auto method = doc.find("method");
    return method != doc.end() && method->is_string();
}

}  // namespace

json error_data(const std::exception& e) {
    const auto* ce = dynamic_cast<const CorvaneError*>(&e);
    json data = json::object();
    // An exception from outside this program's own classes, such as std::bad_alloc, has no kind()
    // and is reported as "Exception".
    data["type"] = ce ? ce->kind() : "Exception";
    data["args"] = json::array({e.what()});
    data["message"] = e.what();
    return data;
}

std::string error_response_text(int code, const char* message) {
    return error_response(Request{}, error_object(code, message));
}

// A second method under the same name replaces the first.
void Dispatcher::add_method(const std::string& name, Method method) { methods_[name] = std::move(method); }

// The result has one entry for each declared parameter, in the declared order, whether the request
// named them or listed them, so an operation may index its arguments without checking their
// number. A request without params counts as one that gives none.
std::vector<json> Dispatcher::bind_arguments(const std::string& method_name, const Method& method, const json* params) {
    const auto& parameters = method.parameters;
    // The optional tells a parameter that was not given from one given as JSON null: only the
    // first gets the default or the error about a missing parameter.
    std::vector<std::optional<json>> given(parameters.size());
    if (params && params->is_array()) {
        if (params->size() > parameters.size())
            throw InvalidParams(cat(method_name, "() takes ", parameters.size(), " parameters but ", params->size(),
                                    " were given"));
        for (std::size_t i = 0; i < params->size(); ++i) given[i] = (*params)[i];
    } else if (params && params->is_object()) {
        for (auto it = params->begin(); it != params->end(); ++it) {
            auto p = std::find_if(parameters.begin(), parameters.end(),
                                  [&](const Parameter& x) { return x.name == it.key(); });
            if (p == parameters.end())
                throw InvalidParams(cat(method_name, "() got an unexpected parameter '", it.key(), "'"));
            given[static_cast<std::size_t>(p - parameters.begin())] = it.value();
        }
    }
    std::vector<json> arguments;
    arguments.reserve(parameters.size());
    // Nine listed values for ModelInversion are enough: the tenth parameter, sign_filter, then
    // takes its default false. A parameter without a default must be given.
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (given[i]) arguments.push_back(std::move(*given[i]));
        else if (parameters[i].default_value) arguments.push_back(*parameters[i].default_value);
        else throw InvalidParams(cat(method_name, "() is missing the parameter '", parameters[i].name, "'"));
    }
    return arguments;
}

std::optional<std::string> Dispatcher::handle(std::string_view request_text) const {
    // Still holds the default values if the parsing fails, which gives the parse error its 2.0
    // form and null id.
    Request r;
    json doc;
    try {
        doc = parse_json_text(request_text, "JSON-RPC request");
    } catch (const ValidationError&) {
        return error_response(r, error_object(PARSE_ERROR, "Parse error"));
    } catch (const json::exception&) {
        // A number beyond the range of a double (1e999) fails outside the syntax check.
        return error_response(r, error_object(PARSE_ERROR, "Parse error"));
    }
    if (!doc.is_object() || !valid_request(doc, r)) {
        // A fresh request, because valid_request may have filled r only in part. The reply is sent
        // even if the id is missing, and it has the 1.0 form only for an object without "jsonrpc".
        Request invalid;
        invalid.v2 = !doc.is_object() || doc.contains("jsonrpc");
        return error_response(invalid, error_object(INVALID_REQUEST, "Invalid Request"));
    }
    // Only the reply of a notification is dropped; its method runs all the same, and its errors
    // are logged.
    auto reply = [&](std::string text) -> std::optional<std::string> {
        if (r.notification) return std::nullopt;
        return text;
    };
    const std::string& name = doc["method"].get_ref<const std::string&>();
    auto found = methods_.find(name);
    if (found == methods_.end()) return reply(error_response(r, error_object(METHOD_NOT_FOUND, "Method not found")));
    const json* params = doc.contains("params") ? &doc["params"] : nullptr;
    json result;
    try {
        // The binding and the call share one try block, because the converters such as
        // text_argument raise InvalidParams from inside the operation. The arguments are a named
        // variable since the method may hold references into them until it returns.
        const std::vector<json> arguments = bind_arguments(name, found->second, params);
        result = found->second.operation(arguments);
    } catch (const InvalidParams& e) {
        const json data = error_data(e);
        return reply(error_response(r, error_object(INVALID_PARAMS, "Invalid params", &data)));
    } catch (const ConfigurationError&) {
        // Caught only to keep it from the next handler, which would turn it into an ordinary error
        // reply.
        throw;  // ends the process without a reply
    } catch (const std::exception& e) {
        const json data = error_data(e);
        rpc_logger().log_with_error(logging::ERROR, "API Exception: " + dump(data), error_description(e));
        return reply(error_response(r, error_object(SERVER_ERROR, "Server error", &data)));
    }
    return reply(result_response(r, result));
}

}  // namespace jsonrpc

// ---------------------------------------------------------------- server

std::optional<uid_t> peer_user_id(int connection) {
    // SO_PEERCRED tells nothing on a TCP socket; the kernel's socket table
    // (sock_diag) knows the owner of the peer's socket, which on loopback is
    // on this machine: the socket whose own address is our connection's peer.
    sockaddr_in peer{}, local{};
    socklen_t length = sizeof peer;
    // No value means that the owner is unknown, here for a peer that has gone or is not IPv4;
    // peer_allowed then refuses the connection.
    if (::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET)
        return std::nullopt;
    length = sizeof local;
    if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;

    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up exactly
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The lookup is for the client's socket, so its own address is the source and the server's is
    // the destination, the reverse of our view. For a client on port 50000 and a server on port
    // 4000 the source is 50000. The ports are in network byte order in both structures, so they
    // are not converted.
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    // No cookie is known, so the kernel is told to match by the addresses alone.
    message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> uid;
    if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        // Aligned for nlmsghdr, because the buffer is read through a pointer to that type.
        alignas(nlmsghdr) char answer[8192];
        ssize_t n;
        do {
            n = ::recv(diag, answer, sizeof answer, 0);
        } while (n < 0 && errno == EINTR);
        for (auto* h = reinterpret_cast<nlmsghdr*>(answer); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            // An answer of another type, such as the kernel's error message when it finds no such
            // socket, leaves uid empty. Each path through the loop ends in a break, so only the
            // first message is looked at.
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                break;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The owner is taken only if the socket in the answer has the peer's own port and
            // address; otherwise uid stays empty and the client is refused.
            if (found->id.idiag_sport == peer.sin_port && found->id.idiag_src[0] == peer.sin_addr.s_addr)
                uid = found->idiag_uid;
            break;
        }
    }
    ::close(diag);
    return uid;
}

// An equal id is required, with no exception for root: a client with user id 0 is refused unless
// the server runs as root too.
bool peer_allowed(std::optional<uid_t> peer, uid_t server_user) { return peer && *peer == server_user; }

IPCInversion::IPCInversion(InversionSettings& settings, logging::Logger& log_, double timeout_, std::uint16_t port)
    : Settings(settings), log(log_) {
    log.info("Log level is set to " + (log.level() ? logging::level_name(*log.level()) : std::string("NOTSET")));
    timeout = timeout_;
    json_str.clear();
    register_methods();

    server_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server_ < 0) throw SocketError("socket failed: " + errno_text(errno), errno);
    // Only so that a restart does not wait for the connections of the last run
    // in TIME_WAIT; a port on which another engine listens still fails to bind.
    const int on = 1;
    ::setsockopt(server_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(server_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server_, SOMAXCONN) != 0) {
        // Saved first, since close may change errno. The socket is closed here because a
        // constructor that throws does not have its destructor run.
        const int error_number = errno;
        ::close(server_);
        server_ = -1;
        throw SocketError(cat("Could not listen on 127.0.0.1:", port, ": ", errno_text(error_number)), error_number);
    }
    socklen_t length = sizeof address;
    ::getsockname(server_, reinterpret_cast<sockaddr*>(&address), &length);
    // Port 0 lets the kernel choose a free port, so the number is read back from the socket and
    // not taken from the argument.
    port_ = ntohs(address.sin_port);
    // poll() says when to accept; a client gone again in between must not block the accept.
    ::fcntl(server_, F_SETFL, ::fcntl(server_, F_GETFL) | O_NONBLOCK);
    // Both request methods start the inversion through this member, so replacing it changes both.
    // It returns a reference, which means that the collection passed in must stay alive until the
    // result has been written out as text.
    run_inversion = [](InversionSettings& s, ModelCollection& m, logging::Logger& l) -> ModelCollection& {
        return RunInversion(s, m, l);
    };
    Running = false;
    inverting = false;
}

IPCInversion::~IPCInversion() {
    clients_.clear();
    if (server_ >= 0) ::close(server_);
}

void IPCInversion::register_methods() {
    using jsonrpc::Parameter;
    // Makes a required parameter, one without a default. The names and their order are what
    // clients depend on: a call with listed values is matched by order, one with an object by
    // name.
    auto p = [](const char* name) { return Parameter{name, std::nullopt}; };
    dispatcher_.add_method("Reset", {{p("Model")}, [this](const std::vector<json>& a) {
                                         ResetInversion(text_argument(a[0], "Model"));
                                         return json(nullptr);
                                     }});
    dispatcher_.add_method("AddModelPosition", {{p("Model_position")}, [this](const std::vector<json>& a) {
                                                    return json(AddModelPosition(text_argument(a[0], "Model_position")));
                                                }});
    dispatcher_.add_method(
        "ModelInversion",
        {{p("model_position"), p("layers"), p("model_type"), p("std_max"), p("min_dBdt"), p("smoothness_threshold"),
          p("smoothness_n_skip"), p("smoothness_n_back_step"), p("min_number_of_datapoints"),
          Parameter{"sign_filter", json(false)}},
         [this](const std::vector<json>& a) {
             // The indices 0 to 9 follow the order of the names above; a parameter put in the
             // middle shifts every index behind it.
             return json(ModelInversion(
                 text_argument(a[0], "model_position"), int_argument(a[1], "layers"), truth(a[2]),
                 number_argument(a[3], "std_max"), number_argument(a[4], "min_dBdt"),
                 number_argument(a[5], "smoothness_threshold"), integer_argument(a[6], "smoothness_n_skip"),
                 integer_argument(a[7], "smoothness_n_back_step"), integer_argument(a[8], "min_number_of_datapoints"),
                 truth(a[9])));
         }});
    dispatcher_.add_method("Stop", {{}, [this](const std::vector<json>&) {
                                        Stop();
                                        return json(nullptr);
                                    }});
    dispatcher_.add_method("Status", {{}, [this](const std::vector<json>&) { return json(Status()); }});
}

// Clears the flag and does nothing else, so the reply to Stop still goes out before Run leaves its
// loop. Requests run one after another in that loop, so a Stop sent during an inversion takes
// effect only once the inversion is done.
void IPCInversion::Stop() {
    log.info("Stopping");
    Running = false;
}

std::string IPCInversion::ExtractJSON(const std::string& message) {
    // Returns the first complete object and leaves the rest in json_str: ab{"x":1}{"y" returns
    // {"x":1} and keeps {"y". Without a complete object the result is empty, and json_str keeps
    // what follows the last stray closing brace, so a}b keeps b.
    BraceScan scan;
    if (scan.feed(message)) {
        std::string object = message.substr(*scan.start, *scan.end - *scan.start + 1);
        json_str = message.substr(*scan.end + 1);
        return object;
    }
    json_str = message.substr(scan.dropped);
    return std::string();
}

// ---------------------------------------------------------------- serving

// One open connection and its received text.
struct IPCInversion::Client {
    Client(int fd_, std::size_t max_request_bytes) : fd(fd_), stream(max_request_bytes) {}
    ~Client() { ::close(fd); }
    // The destructor closes the descriptor. A copy would close the number a second time, when it
    // may already belong to another connection.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    int fd;
    RequestStream stream;
};

bool IPCInversion::answer_requests(RequestStream& stream, const std::function<void(const std::string&)>& reply) {
    // Carries out every complete request that the stream holds. True means wait for more bytes,
    // false means close the connection. Running is tested again after each request, because the
    // request just handled may have been a Stop.
    while (Running) {
        std::optional<std::string> request;
        try {
            request = stream.next();
        } catch (const RequestTooLarge& e) {
            log.warning(cat("Closing the connection: ", e.what()));
            // The oversized request has not been read, so the reply carries a null id.
            reply(jsonrpc::error_response_text(jsonrpc::INVALID_REQUEST, "Request too large"));
            return false;
        }
        if (!request) return true;
        CORVANE_LOG(log, logging::DEBUG, "Recieved message: ", *request);
        const std::optional<std::string> response = dispatcher_.handle(*request);
        if (response) reply(*response);
    }
    return false;  // Stop: its reply is sent, what follows it is not served
}

void IPCInversion::accept_client() {
    // SOCK_NONBLOCK is not given, so the new socket blocks although the listening one does not;
    // the send time-out set below has an effect only on a blocking socket.
    const int fd = ::accept4(server_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // The client that poll announced may be gone again by now, which is no error of the
        // server.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return;
        const int error_number = errno;
        // Out of descriptors or the like: try again in a second rather than spin.
        accept_paused_until_ = RequestStream::Clock::now() + std::chrono::seconds(1);
        throw SocketError("accept failed: " + errno_text(error_number), error_number);
    }
    // The owner is determined before a byte is read, so a refused client cannot get a request
    // carried out.
    const std::optional<uid_t> peer = peer_user_id(fd);
    const uid_t own = ::geteuid();
    if (!peer_allowed(peer, own)) {
        ::close(fd);
        log.warning(peer ? cat("Refused a connection of user id ", static_cast<long long>(*peer),
                               ": the server serves only its own user (id ", static_cast<long long>(own), ")")
                         : std::string("Refused a connection whose user could not be determined"));
        return;
    }
    // A reply that the client does not take within the request time-out drops
    // that client instead of holding up every other one.
    const double limit = Settings.IPC_RequestTimeout;
    timeval send_timeout{};
    // Splits the limit into whole seconds and microseconds: 2.5 gives 2 and 500000. The bound of
    // 1e9 keeps the cast in range for a very large setting.
    send_timeout.tv_sec = static_cast<time_t>(std::min(limit, 1e9));
    send_timeout.tv_usec = static_cast<suseconds_t>((limit - std::floor(limit)) * 1e6);
    // A time of zero means "no time-out" to the kernel, so a limit below one microsecond is raised
    // to one.
    if (send_timeout.tv_sec == 0 && send_timeout.tv_usec == 0) send_timeout.tv_usec = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    // Held by pointer, so that a Client keeps its address when the vector grows or shrinks; Run
    // holds plain pointers to clients across such changes.
    clients_.push_back(std::make_unique<Client>(fd, static_cast<std::size_t>(Settings.IPC_MaxRequestBytes)));
    log.info("Tessal connected");
}

// Returns whether the connection stays open; closing it is left to Run. One call does a single
// recv, and poll has reported the socket before it, so a client that sends a lot does not keep the
// others from their turn.
bool IPCInversion::serve_client(Client& client, std::string& block) {
    try {
        const std::size_t n = receive_block(client.fd, block.data(), block.size());
        // Zero bytes is the peer's orderly end. Any unfinished request is reported and dropped by
        // close_client.
        if (n == 0) {
            log.info("Empty message, disconnecting");
            return false;
        }
        client.stream.append(std::string_view(block.data(), n));
        // A client that has gone still has every complete request it sent
        // carried out (a Stop among them); only the replies are lost.
        std::optional<SocketError> gone;
        const bool open = answer_requests(client.stream, [&](const std::string& text) {
            if (gone) return;
            try {
                send_all(client.fd, text);
            } catch (const SocketError& e) {
                // A gone peer is noted and not thrown, because an exception would leave
                // answer_requests and skip the requests still waiting in the stream. Other send
                // errors do leave at once.
                if (!peer_gone(e.error_number())) throw;
                gone = e;
            }
        });
        // Thrown inside the try block, so the SocketError handler below logs it like any other
        // closed connection.
        if (gone) throw *gone;
        return open;
    } catch (const ReplyNotTaken&) {
        // In contrast to a client that has gone, this one's remaining requests are not carried
        // out, since the exception has already left answer_requests.
        log.warning(cat("Dropped a client that did not take its reply within ", Settings.IPC_RequestTimeout,
                        " s (IPC_RequestTimeout)"));
    } catch (const SocketError& e) {
        if (peer_gone(e.error_number())) {
            log.info("Host closed connection");
        } else if (timed_out(e.error_number())) {
            log.info("Timeout occoured, stopping");
            Running = false;
        } else {
            log.log_with_error(logging::ERROR, cat("Exception occoured while trying to recieve: ", e.what()),
                               error_description(e));
        }
    } catch (const ConfigurationError&) {
        throw;  // the process ends with status 1, no reply sent
    } catch (const std::exception& e) {
        log.log_with_error(logging::ERROR, cat("Exception occoured while trying to recieve: ", e.what()),
                           error_description(e));
    }
    // Every error handled above ends here and costs the client its connection.
    return false;
}

void IPCInversion::close_client(std::size_t index) {
    const RequestStream& stream = clients_[index]->stream;
    if (stream.held() > 0) log.info_cat("Dropped incomplete request text at disconnect (", stream.held(), " bytes)");
    // Read before the erase, which destroys the stream that the reference points to.
    const bool large = stream.capacity() > LARGE_BUFFER_BYTES;
    // Destroys the Client and with it closes the socket. The clients behind it move down by one,
    // so an index taken earlier no longer fits.
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
    // Comes after the erase, because only then has the large buffer been freed.
    if (large) ::malloc_trim(0);
}

void IPCInversion::drop_stalled_clients() {
    const double limit = Settings.IPC_RequestTimeout;
    const auto now = RequestStream::Clock::now();
    // Runs from the back, so that closing client i does not shift the ones still to be looked at.
    for (std::size_t i = clients_.size(); i-- > 0;) {
        const auto since = clients_[i]->stream.unfinished_since();
        if (!since || std::chrono::duration<double>(now - *since).count() <= limit) continue;
        // Bytes that arrived while another request ran are read first.
        pollfd waiting{clients_[i]->fd, POLLIN, 0};
        // Something is waiting on the socket, bytes or a hang-up, so the client keeps its place
        // until the next round has read it.
        if (::poll(&waiting, 1, 0) > 0) continue;
        log.warning(cat("Dropped a connection whose request stayed incomplete for more than ", limit,
                        " s (IPC_RequestTimeout)"));
        close_client(i);
    }
}

// Returns the time to the nearest deadline, or -1, which lets poll wait without end when no
// request is unfinished and accepting is not paused.
int IPCInversion::poll_wait_ms() const {
    std::optional<double> wait;
    const auto now = RequestStream::Clock::now();
    // Keeps the smallest wait so far and turns a deadline already passed into 0. With 18 s left
    // for one request and 0.5 s of pause in accepting, the result is 501 ms.
    auto shorten = [&](double seconds) { wait = std::min(wait.value_or(seconds), std::max(0.0, seconds)); };
    for (const auto& c : clients_)
        if (const auto since = c->stream.unfinished_since())
            shorten(Settings.IPC_RequestTimeout - std::chrono::duration<double>(now - *since).count());
    if (accept_paused_until_) shorten(std::chrono::duration<double>(*accept_paused_until_ - now).count());
    // A millisecond past the limit, so that the wake-up finds it passed.
    return wait ? milliseconds_of(*wait) + 1 : -1;
}

void IPCInversion::Run() {
    log.info("Interprocess running");
    // Set before the loop, whose condition it is. Run returns after a Stop, a console interrupt, a
    // receive time-out or a failed poll, with all connections closed.
    Running = true;
    InterruptHandler interrupt_handler;
    // One buffer serves all clients, because the decoder copies the bytes into the client's own
    // stream before the next receive.
    std::string block(IPC_RECEIVE_BLOCK, '\0');
    try {
        while (Running) {
            check_interrupt();
            if (accept_paused_until_ && RequestStream::Clock::now() >= *accept_paused_until_)
                accept_paused_until_.reset();
            std::vector<pollfd> fds;
            // At the connection limit, or during the pause after a failed accept, the listening
            // socket is left out: it would stay readable and make poll return at once each time.
            // New clients wait in the kernel's queue meanwhile.
            const bool listening = clients_.size() < IPC_MAX_CONNECTIONS && !accept_paused_until_;
            if (listening) fds.push_back({server_, POLLIN, 0});
            for (const auto& c : clients_) fds.push_back({c->fd, POLLIN, 0});
            const int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), poll_wait_ms());
            // After EINTR the round goes on with r at -1, so the tests for r > 0 below skip the
            // poll results and only the time-outs are judged.
            if (r < 0 && errno != EINTR) {
                log.log_with_error(logging::ERROR, cat("Exception occoured while trying to recieve: poll failed: ",
                                                       errno_text(errno)), "OSError");
                Running = false;
                break;
            }
            check_interrupt();
            // The readable connections first, in the order they were accepted;
            // then new clients; then the time-outs, judged after every byte
            // that waited during a long request has been read.
            std::vector<Client*> ready;
            // With the listening socket in slot 0 client k sits in slot k + 1, otherwise in slot
            // k. Pointers are collected and not indices, because closing one client shifts the
            // others. Any event counts, also a hang-up or error, which the following recv then
            // reports.
            for (std::size_t k = listening ? 1 : 0; r > 0 && k < fds.size(); ++k)
                if (fds[k].revents) ready.push_back(clients_[k - (listening ? 1 : 0)].get());
            for (Client* c : ready) {
                if (!Running) break;
                if (!serve_client(*c, block)) {
                    // The index is looked up only now, as clients closed earlier in this round may
                    // have moved this one.
                    for (std::size_t i = 0; i < clients_.size(); ++i)
                        if (clients_[i].get() == c) close_client(i);
                }
            }
            if (!Running) break;
            // Slot 0 is the listening socket only when listening was true at the poll; otherwise
            // it belongs to a client.
            if (listening && r > 0 && fds[0].revents) {
                try {
                    accept_client();
                } catch (const SocketError& e) {
                    log.log_with_error(logging::ERROR, cat("Exception occoured while trying to recieve: ", e.what()),
                                       error_description(e));
                }
            }
            drop_stalled_clients();
        }
    } catch (const ConsoleInterrupt&) {
        Running = false;
    } catch (const ConfigurationError&) {
        while (!clients_.empty()) close_client(clients_.size() - 1);
        // Leaves only after the connections are closed, as the lines after the try block are not
        // reached this way.
        throw;
    }
    while (!clients_.empty()) close_client(clients_.size() - 1);
}

// ---------------------------------------------------------------- inversion requests

void IPCInversion::ResetInversion(const std::string& Model) {
    log.info("Reseting Inversion");
    // A text that cannot be read throws before the assignment, so a failed Reset keeps the
    // collection stored before it.
    Models = ModelCollection::from_json_text(Model);
}

std::string IPCInversion::ModelInversion(const std::string& model_position, int layers, bool model_type,
                                         double std_max, double min_dBdt, double smoothness_threshold,
                                         std::int64_t smoothness_n_skip, std::int64_t smoothness_n_back_step,
                                         std::int64_t min_number_of_datapoints, bool sign_filter) {
    try {
        CORVANE_LOG(log, logging::DEBUG, "Recieved model_position: ", model_position);
        std::shared_ptr<ModelCollection> collection;
        try {
            auto position = ModelPosition_1D::from_json_text(model_position);
            collection = single_position_collection(std::move(position), layers, model_type, Settings);
        } catch (const ValidationError& e) {
            // One line for each field error; the exception then goes on to the handler below,
            // which logs the failure as a whole.
            for (const auto& entry : e.entries()) {
                const std::string where = entry.location();
                log.error(cat("Validation error ", entry.kind, " in model_position: ", model_position, "\n",
                              where.empty() ? "" : " at " + where + " ", " with message: ", entry.message));
            }
            throw;
        }

        // Counts over all data sets together: 8 gates kept in one and 4 in another make 12, which
        // is enough for a minimum of 12, even if a single set has few.
        std::size_t total = 0;
        for (const auto& data : *collection->Model_position.front()->DataSet) {
            // Starts with every gate kept. Each filter gets the full, unmasked arrays, and the
            // results are combined in keep.
            std::vector<bool> keep(data->dBdt_Inp.size(), true);
            CORVANE_LOG(log, logging::DEBUG, "Number of data points before any filters: ", kept(keep));
            if (sign_filter) {
                and_with(keep, Processing::Sign_filter(data->dBdt_Inp));
                CORVANE_LOG(log, logging::DEBUG, "Number of data points after sign filter: ", kept(keep));
            }
            if (std_max != -1) {
                and_with(keep, Processing::Std_filter(data->Std_Inp, std_max));
                CORVANE_LOG(log, logging::DEBUG, "Number of data points after std_max filter: ", kept(keep));
            }
            if (min_dBdt != -1) {
                and_with(keep, Processing::dBdt_level_filter(data->dBdt_Inp, min_dBdt));
                CORVANE_LOG(log, logging::DEBUG, "Number of data points after min dBdt filter: ", kept(keep));
            }
            if (smoothness_threshold != -1) {
                // Stands in for the times when the data set has none, and has to live until the
                // filter has returned.
                const Array no_times;
                and_with(keep, Processing::Smoothness_Filter(data->dBdt_Inp, data->Time_Cen ? *data->Time_Cen : no_times,
                                                             smoothness_threshold, smoothness_n_skip,
                                                             smoothness_n_back_step));
                CORVANE_LOG(log, logging::DEBUG, "Number of data points after smoothness filter: ", kept(keep));
            }
            total += kept(keep);
            // Masked last, since every filter must return as many flags as the data set had gates
            // when keep was made.
            data->mask(keep);
        }
        if (static_cast<long long>(total) < min_number_of_datapoints)
            throw ValueError(cat("Not enough data point, has ", static_cast<long long>(total), ", expect atleast ",
                                 static_cast<long long>(min_number_of_datapoints)));

        collection->validate_layers();
        collection->reserve_forward_slots(Settings);
        ModelCollection* inverted = nullptr;
        {
            // The braces end the flag's life as soon as the run returns or throws, before the
            // result is written out.
            InvertingFlag flag(inverting);
            inverted = &run_inversion(Settings, *collection, log);
        }
        const std::string text = inverted->Model_position.back()->to_json(MODE_MINIMAL);
        CORVANE_LOG(log, logging::DEBUG, "Returning model Result: ", text);
        return text;
    } catch (const ConfigurationError&) {
        throw;
    } catch (const std::exception& e) {
        // Logged and thrown on, so that the dispatcher still answers the client with the error.
        log.log_with_error(logging::ERROR, "Exception occoured", error_description(e));
        throw;
    }
}

std::string IPCInversion::AddModelPosition(const std::string& Model_position) {
    log.info("Adding model position Inversion");
    if (!Models) throw AttributeError("No model collection stored: a Reset request must come first");
    // Read before the stored collection is touched, so a malformed position changes nothing in it.
    auto position = ModelPosition_1D::from_json_text(Model_position);
    Models->Model_position.push_back(std::move(position));
    try {
        Models->validate_layers();
    } catch (...) {
        // A position that does not fit is not kept: it would fail every later request.
        Models->Model_position.pop_back();
        throw;
    }
    Models->reserve_forward_slots(Settings);
    // The run works on a copy, so the stored collection keeps its positions as they were sent. It
    // grows by one with each accepted request, and each run and its reply cover all the positions
    // stored so far, not just the new one.
    auto copy = Models->deep_copy();
    ModelCollection* inverted = nullptr;
    {
        InvertingFlag flag(inverting);
        inverted = &run_inversion(Settings, *copy, log);
    }
    return inverted->to_json(MODE_MINIMAL);
}

}  // namespace Corvane

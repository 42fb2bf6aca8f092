#pragma once
// The local JSON-RPC server through which the front-end Tessal stores
// collections and asks for inversions: a TCP socket on 127.0.0.1, unframed
// JSON text cut into brace-balanced request objects, everything on the
// program's one thread. Only processes of the server's own user are served;
// several connections may be open, watched with poll(), and their requests are
// answered one at a time.
//
// The server object IPCInversion, its error record and the peer check. Its
// sockets and serving loop are defined in IPCInversion_Connections.cpp, the
// inversion requests behind its methods in IPCInversion_Requests.cpp; the
// byte framing is in Framing.h, the JSON-RPC dispatch in JsonRpc.h.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Corvane/records/Dataclasses.h"
#include "Corvane/server/Framing.h"
#include "Corvane/server/JsonRpc.h"
#include "Corvane/support/Errors.h"
#include "Corvane/records/JsonRecord.h"
#include "Corvane/support/Logging.h"

namespace Corvane {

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
// Connections served at once; when all are in use, further clients wait in the listen queue.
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
// engine changes it in place, and every later request sees those changes. A
// request answered with an error leaves the settings (and the stored
// collection) as they were before it.
class IPCInversion {
public:
    // Binds and listens on 127.0.0.1:`port` (0: a free port chosen by the
    // system, see bound_port()). A bind failure raises SocketError.
    IPCInversion(InversionSettings& settings, logging::Logger& log, double timeout, std::uint16_t port = IPC_PORT);
    ~IPCInversion();
    IPCInversion(const IPCInversion&) = delete;
    IPCInversion& operator=(const IPCInversion&) = delete;

    // Serves until Stop, a console interrupt (SIGINT) or a socket time-out.
    // Requests are answered one at a time, in rounds over the connections:
    // at most one request of each connection per round, in the order each
    // sent them, so no client waits behind another's pipelined requests; no
    // client waits for another to take its replies. A connection whose
    // request stays unfinished for longer than IPC_RequestTimeout seconds is
    // dropped, and so is one that does not take the replies to what it sent
    // within that time of waiting.
    // One whose request exceeds IPC_MaxRequestBytes, or whose unfinished
    // request would take the bytes held for unfinished requests of all
    // connections past it, is answered -32600 and closed. With every
    // connection slot taken, a new client takes the slot of the connection
    // idle longest; a connection with a request in progress keeps its slot.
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
    // Refused connections of one user are logged once per this many seconds.
    double refusal_log_period = 60.0;
    std::shared_ptr<ModelCollection> Models;
    InversionRunner run_inversion;

private:
    struct Client;
    // Complete requests taken from a connection's text and not yet answered,
    // oldest first, and after them the refusal of a request too large.
    struct Received {
        std::deque<std::string> requests;
        std::optional<std::string> refusal;
        bool empty() const { return requests.empty() && !refusal; }
    };
    void register_methods();
    // Moves every complete request of `stream` to `received`; a request too
    // large ends them as the refusal.
    static void take_requests(RequestStream& stream, Received& received);
    // Answers the oldest of `received` (a request, or the refusal); false when
    // the connection is to close (Stop, a request too large).
    bool answer_next(Received& received, const std::function<void(const std::string&)>& reply);
    // ModelInversion on the settings as they stand (ModelInversion puts them back when it fails).
    std::string invert_position(const std::string& model_position, int layers, bool model_type, double std_max,
                                double min_dBdt, double smoothness_threshold, std::int64_t smoothness_n_skip,
                                std::int64_t smoothness_n_back_step, std::int64_t min_number_of_datapoints,
                                bool sign_filter);
    void accept_client();
    // One turn of a connection: answers the oldest request it sent, receiving
    // a block into `block` first when none is waiting. False when the
    // connection ends.
    bool serve_client(Client& client, std::string& block);
    // Queues a reply and sends what the connection takes at once.
    void queue_reply(Client& client, const std::string& text);
    void send_queued(Client& client);
    // A client with replies queued, after the server waited `waited` seconds
    // in poll: sends what it now takes; false when it is to close (gone, done
    // with its last replies, or not taking them within IPC_RequestTimeout).
    bool send_waiting(Client& client, bool writable, double waited);
    // After Stop: the replies still queued go out, each with what is left of its wait.
    void deliver_pending_replies();
    void close_client(std::size_t index);
    void close_client(const Client* client);
    void drop_stalled_clients();
    // The connection idle longest (no request in progress), if any.
    std::optional<std::size_t> longest_idle() const;
    void note_refusal(std::optional<uid_t> peer, uid_t own);
    // Logs the refusals counted over a whole period (`all`: every count).
    void log_refusals(bool all);
    int poll_wait_ms() const;

    // Refusals of one peer user (-1: unknown) since the last line about them.
    struct Refusals {
        RequestStream::Clock::time_point since;
        std::size_t count;
        std::optional<uid_t> peer;
    };

    int server_ = -1;
    std::uint16_t port_ = 0;
    jsonrpc::Dispatcher dispatcher_;
    std::size_t held_by_all_ = 0;  // bytes of unfinished requests over all connections
    std::size_t out_by_all_ = 0;   // bytes of replies not yet taken over all connections
    std::vector<std::unique_ptr<Client>> clients_;
    std::map<long long, Refusals> refusals_;
    std::optional<RequestStream::Clock::time_point> accept_paused_until_;
};

}  // namespace Corvane

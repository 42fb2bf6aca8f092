// The server's sockets: the listening socket on 127.0.0.1, the peer check,
// the console interrupt, sending and receiving, and the one-thread poll loop
// over the open connections with their request time-outs.
#include "Corvane/server/IPCInversion.h"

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
#include <cstring>

#include "Corvane/inversion/Inversion.h"

namespace Corvane {

namespace {

std::string errno_text(int error_number) { return cat("[Errno ", error_number, "] ", std::strerror(error_number)); }

// ---------------------------------------------------------------- console interrupt

// Set by the SIGINT handler; the blocking socket calls return EINTR (the
// handler is installed without SA_RESTART) and the serving loop sees the flag.
volatile std::sig_atomic_t interrupt_requested = 0;

extern "C" void on_console_interrupt(int) { interrupt_requested = 1; }

// Takes SIGINT for the time the server serves and puts the earlier action back.
class InterruptHandler {
public:
    InterruptHandler() {
        interrupt_requested = 0;
        struct sigaction action {};
        action.sa_handler = on_console_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGINT, &action, &previous_);
    }
    ~InterruptHandler() { ::sigaction(SIGINT, &previous_, nullptr); }
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

private:
    struct sigaction previous_ {};
};

// Raised inside the serving loop when the user has interrupted the program.
struct ConsoleInterrupt {};

void check_interrupt() {
    if (interrupt_requested) throw ConsoleInterrupt{};
}

// Receives up to `capacity` bytes; 0 when the peer has closed its side.
std::size_t receive_block(int fd, char* buffer, std::size_t capacity) {
    for (;;) {
        check_interrupt();
        const ssize_t n = ::recv(fd, buffer, capacity, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw SocketError("recv failed: " + errno_text(errno), errno);
    }
}

// Sends as much of `bytes` as the connection takes now, without waiting; the
// number of bytes sent. MSG_NOSIGNAL: a peer that has gone is an EPIPE error
// here, never a SIGPIPE that would end the engine.
std::size_t send_ready(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        throw SocketError("send failed: " + errno_text(errno), errno);
    }
    return sent;
}

// A failure of a connection that the server survives, logged with its kind.
void log_receive_error(logging::Logger& log, const std::exception& e) {
    log.log_with_error(logging::ERROR, cat("Exception occoured while trying to recieve: ", e.what()),
                       error_description(e));
}

int milliseconds_of(double seconds) {
    return static_cast<int>(std::clamp(std::ceil(seconds * 1000.0), 0.0, static_cast<double>(INT32_MAX)));
}

bool peer_gone(int error_number) {
    return error_number == ECONNABORTED || error_number == ECONNRESET || error_number == EPIPE;
}

bool timed_out(int error_number) {
    return error_number == ETIMEDOUT || error_number == EAGAIN || error_number == EWOULDBLOCK;
}

}  // namespace

// ---------------------------------------------------------------- server

std::optional<uid_t> peer_user_id(int connection) {
    // SO_PEERCRED tells nothing on a TCP socket; the kernel's socket table
    // (sock_diag) knows the owner of the peer's socket, which on loopback is
    // on this machine: the socket whose own address is our connection's peer.
    sockaddr_in peer{}, local{};
    socklen_t length = sizeof peer;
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
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> uid;
    if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char answer[8192];
        ssize_t n;
        do {
            n = ::recv(diag, answer, sizeof answer, 0);
        } while (n < 0 && errno == EINTR);
        for (auto* h = reinterpret_cast<nlmsghdr*>(answer); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // A peer that has closed its socket already may be left as a
            // time-wait entry, which the kernel reports with user id 0 and no
            // inode: its owner can no longer be told, and a root server must
            // not take it for root.
            if (found->id.idiag_sport == peer.sin_port && found->id.idiag_src[0] == peer.sin_addr.s_addr &&
                found->idiag_inode != 0)
                uid = found->idiag_uid;
            break;
        }
    }
    ::close(diag);
    return uid;
}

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
        const int error_number = errno;
        ::close(server_);
        server_ = -1;
        throw SocketError(cat("Could not listen on 127.0.0.1:", port, ": ", errno_text(error_number)), error_number);
    }
    socklen_t length = sizeof address;
    ::getsockname(server_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // poll() says when to accept; a client gone again in between must not block the accept.
    ::fcntl(server_, F_SETFL, ::fcntl(server_, F_GETFL) | O_NONBLOCK);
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

std::string IPCInversion::ExtractJSON(const std::string& message) {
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

// One open connection, its received text and the reply bytes it has not taken yet.
struct IPCInversion::Client {
    Client(int fd_, std::size_t max_request_bytes, std::size_t* held_by_all)
        : fd(fd_), stream(max_request_bytes, held_by_all) {}
    ~Client() { ::close(fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    int fd;
    RequestStream stream;
    // The last time bytes came in or the replies to them went out.
    RequestStream::Clock::time_point last_active = RequestStream::Clock::now();
    std::string out;           // replies queued; out[0 .. out_sent) has gone
    std::size_t out_sent = 0;  //
    // Seconds the server may still wait for room for the replies queued; only
    // time spent waiting counts, not the time other requests take to run.
    double wait_left = 0;
    bool closing = false;  // closed once its replies are taken (Stop, a request too large)
    // Requests read and not yet answered: one is answered per round, and the
    // connection is received from again only when none is left, so what it
    // holds besides an unfinished request is at most one receive block.
    Received received;
    // The peer has gone: the requests it sent are still carried out, their replies dropped.
    bool gone = false;
    std::size_t pending() const { return out.size() - out_sent; }
};

void IPCInversion::take_requests(RequestStream& stream, Received& received) {
    try {
        while (std::optional<std::string> request = stream.next()) received.requests.push_back(std::move(*request));
    } catch (const RequestTooLarge& e) {
        received.refusal = e.what();
    }
}

bool IPCInversion::answer_next(Received& received, const std::function<void(const std::string&)>& reply) {
    if (received.requests.empty()) {
        if (!received.refusal) return true;
        log.warning(cat("Closing the connection: ", *received.refusal));
        received.refusal.reset();
        reply(jsonrpc::error_response_text(jsonrpc::INVALID_REQUEST, "Request too large"));
        return false;
    }
    const std::string request = std::move(received.requests.front());
    received.requests.pop_front();
    // The one line that quotes a request whole (a position's text among its parameters).
    CORVANE_LOG(log, logging::DEBUG, "Recieved message: ", request);
    const std::optional<std::string> response = dispatcher_.handle(request);
    if (response) reply(*response);
    return Running;  // after Stop its reply is sent, what follows it is not served
}

bool IPCInversion::answer_requests(RequestStream& stream, const std::function<void(const std::string&)>& reply) {
    Received received;
    take_requests(stream, received);
    while (Running && !received.empty())
        if (!answer_next(received, reply)) return false;
    return Running;
}

void IPCInversion::accept_client() {
    const int fd = ::accept4(server_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return;
        const int error_number = errno;
        // Out of descriptors or the like: try again in a second rather than spin.
        accept_paused_until_ = RequestStream::Clock::now() + std::chrono::seconds(1);
        throw SocketError("accept failed: " + errno_text(error_number), error_number);
    }
    const std::optional<uid_t> peer = peer_user_id(fd);
    const uid_t own = ::geteuid();
    if (!peer_allowed(peer, own)) {
        ::close(fd);
        note_refusal(peer, own);
        return;
    }
    // Every slot taken: the connection idle longest makes room (one in use never does).
    if (clients_.size() >= IPC_MAX_CONNECTIONS) {
        if (const auto idle = longest_idle()) {
            const double seconds =
                std::chrono::duration<double>(RequestStream::Clock::now() - clients_[*idle]->last_active).count();
            log.warning(cat("Closed the connection idle longest (", round_to(seconds, 1), " s) to make room: all ",
                            IPC_MAX_CONNECTIONS, " connections were taken"));
            close_client(*idle);
        }
    }
    clients_.push_back(
        std::make_unique<Client>(fd, static_cast<std::size_t>(Settings.IPC_MaxRequestBytes), &held_by_all_));
    log.info("Tessal connected");
}

std::optional<std::size_t> IPCInversion::longest_idle() const {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < clients_.size(); ++i)
        if (clients_[i]->stream.held() == 0 && clients_[i]->pending() == 0 && clients_[i]->received.empty() &&
            (!found || clients_[i]->last_active < clients_[*found]->last_active))
            found = i;
    return found;
}

// ---------------------------------------------------------------- refused peers

namespace {

std::string refused_user(std::optional<uid_t> peer) {
    return peer ? cat("of user id ", static_cast<long long>(*peer)) : std::string("whose user could not be determined");
}

}  // namespace

// The first refusal of a user is logged at once; later ones within the period
// are counted and logged as one line when it has passed, so a flood of
// refused connections writes a line a minute per user, not a line each.
void IPCInversion::note_refusal(std::optional<uid_t> peer, uid_t own) {
    const auto now = RequestStream::Clock::now();
    const long long key = peer ? static_cast<long long>(*peer) : -1;
    auto it = refusals_.find(key);
    // A count not yet logged goes on: the line about it is due in this round.
    if (it != refusals_.end() &&
        (it->second.count > 0 || std::chrono::duration<double>(now - it->second.since).count() < refusal_log_period)) {
        ++it->second.count;
        return;
    }
    refusals_[key] = Refusals{now, 0, peer};
    log.warning(peer ? cat("Refused a connection of user id ", static_cast<long long>(*peer),
                           ": the server serves only its own user (id ", static_cast<long long>(own), ")")
                     : std::string("Refused a connection whose user could not be determined"));
}

void IPCInversion::log_refusals(bool all) {
    const auto now = RequestStream::Clock::now();
    for (auto it = refusals_.begin(); it != refusals_.end();) {
        const double seconds = std::chrono::duration<double>(now - it->second.since).count();
        if (!all && seconds < refusal_log_period) {
            ++it;
            continue;
        }
        if (it->second.count > 0) {
            log.warning(cat("Refused ", it->second.count, " more connection", it->second.count == 1 ? "" : "s", " ",
                            refused_user(it->second.peer), " in the last ", round_to(seconds, 1),
                            " s: the server serves only its own user (id ", static_cast<long long>(::geteuid()), ")"));
            it->second = Refusals{now, 0, it->second.peer};
            ++it;
        } else {
            it = refusals_.erase(it);  // quiet for a whole period: the next refusal is logged at once
        }
    }
}

void IPCInversion::queue_reply(Client& client, const std::string& text) {
    if (client.pending() == 0) {
        client.out.clear();
        client.out_sent = 0;
        client.wait_left = Settings.IPC_RequestTimeout;
    } else if (client.out_sent > 0) {
        client.out.erase(0, client.out_sent);
        client.out_sent = 0;
    }
    client.out += text;
    out_by_all_ += text.size();
    send_queued(client);
}

void IPCInversion::send_queued(Client& client) {
    const std::size_t sent = send_ready(client.fd, std::string_view(client.out).substr(client.out_sent));
    client.out_sent += sent;
    out_by_all_ -= sent;
    if (client.pending() > 0) return;
    client.last_active = RequestStream::Clock::now();
    const bool large = client.out.capacity() > LARGE_REQUEST_BUFFER_BYTES;
    std::string().swap(client.out);
    client.out_sent = 0;
    if (large) ::malloc_trim(0);
}

bool IPCInversion::serve_client(Client& client, std::string& block) {
    try {
        if (client.received.empty()) {
            const std::size_t n = receive_block(client.fd, block.data(), block.size());
            if (n == 0) {
                log.info("Empty message, disconnecting");
                return false;
            }
            client.last_active = RequestStream::Clock::now();
            client.stream.append(std::string_view(block.data(), n));
            take_requests(client.stream, client.received);
        }
        // A client that has gone still has every complete request it sent
        // carried out (a Stop among them), one per round like any other
        // connection's; only the replies are lost.
        const bool open = answer_next(client.received, [&](const std::string& text) {
            if (client.gone) return;
            try {
                queue_reply(client, text);
            } catch (const SocketError& e) {
                if (!peer_gone(e.error_number())) throw;
                client.gone = true;
                out_by_all_ -= client.pending();
                std::string().swap(client.out);
                client.out_sent = 0;
            }
        });
        if (client.gone && (!open || client.received.empty())) {
            log.info("Host closed connection");
            return false;
        }
        if (client.pending() == 0) client.last_active = RequestStream::Clock::now();
        client.closing = !open;
        return open || client.pending() > 0;
    } catch (const SocketError& e) {
        if (peer_gone(e.error_number())) {
            log.info("Host closed connection");
        } else if (timed_out(e.error_number())) {
            log.info("Timeout occoured, stopping");
            Running = false;
        } else {
            log_receive_error(log, e);
        }
    } catch (const std::exception& e) {
        log_receive_error(log, e);
    }
    return false;
}

bool IPCInversion::send_waiting(Client& client, bool writable, double waited) {
    client.wait_left -= waited;
    if (writable) {
        try {
            send_queued(client);
        } catch (const SocketError& e) {
            if (peer_gone(e.error_number()))
                log.info("Host closed connection");
            else
                log_receive_error(log, e);
            return false;
        }
    }
    if (client.pending() == 0) return !client.closing;
    if (client.wait_left > 0) return true;
    log.warning(cat("Dropped a client that did not take its reply within ", Settings.IPC_RequestTimeout,
                    " s (IPC_RequestTimeout)"));
    return false;
}

void IPCInversion::close_client(const Client* client) {
    for (std::size_t i = 0; i < clients_.size(); ++i)
        if (clients_[i].get() == client) return close_client(i);
}

void IPCInversion::close_client(std::size_t index) {
    out_by_all_ -= clients_[index]->pending();
    const RequestStream& stream = clients_[index]->stream;
    if (stream.held() > 0) log.info_cat("Dropped incomplete request text at disconnect (", stream.held(), " bytes)");
    const bool large = stream.capacity() > LARGE_REQUEST_BUFFER_BYTES;
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
    if (large) ::malloc_trim(0);
}

void IPCInversion::drop_stalled_clients() {
    const double limit = Settings.IPC_RequestTimeout;
    const auto now = RequestStream::Clock::now();
    for (std::size_t i = clients_.size(); i-- > 0;) {
        // A connection with requests still to answer is not received from
        // until they are done; its unfinished one is judged after that.
        if (!clients_[i]->received.empty()) continue;
        const auto since = clients_[i]->stream.unfinished_since();
        if (!since || std::chrono::duration<double>(now - *since).count() <= limit) continue;
        // Bytes that arrived while another request ran are read first.
        pollfd waiting{clients_[i]->fd, POLLIN, 0};
        if (::poll(&waiting, 1, 0) > 0) continue;
        log.warning(cat("Dropped a connection whose request stayed incomplete for more than ", limit,
                        " s (IPC_RequestTimeout)"));
        close_client(i);
    }
}

int IPCInversion::poll_wait_ms() const {
    std::optional<double> wait;
    const auto now = RequestStream::Clock::now();
    auto shorten = [&](double seconds) { wait = std::min(wait.value_or(seconds), std::max(0.0, seconds)); };
    for (const auto& c : clients_) {
        if (const auto since = c->stream.unfinished_since())
            shorten(Settings.IPC_RequestTimeout - std::chrono::duration<double>(now - *since).count());
        if (c->pending() > 0) shorten(c->wait_left);
    }
    if (accept_paused_until_) shorten(std::chrono::duration<double>(*accept_paused_until_ - now).count());
    for (const auto& [user, refused] : refusals_)
        if (refused.count > 0) shorten(refusal_log_period - std::chrono::duration<double>(now - refused.since).count());
    // A millisecond past the limit, so that the wake-up finds it passed.
    return wait ? milliseconds_of(*wait) + 1 : -1;
}

void IPCInversion::Run() {
    log.info("Interprocess running");
    Running = true;
    InterruptHandler interrupt_handler;
    std::string block(IPC_RECEIVE_BLOCK, '\0');
    try {
        while (Running) {
            check_interrupt();
            if (accept_paused_until_ && RequestStream::Clock::now() >= *accept_paused_until_)
                accept_paused_until_.reset();
            // No connection blocks the loop: replies a client does not take at
            // once wait in the server, and that client is not read until it has
            // taken them. While the replies waiting for all clients together
            // pass IPC_MaxRequestBytes, no connection is read. A connection
            // with requests read and not yet answered is not read either; it
            // has its turn without waiting.
            const bool reading = out_by_all_ <= static_cast<std::size_t>(Settings.IPC_MaxRequestBytes);
            std::vector<pollfd> fds;
            const bool listening = !accept_paused_until_ && (clients_.size() < IPC_MAX_CONNECTIONS || longest_idle());
            if (listening) fds.push_back({server_, POLLIN, 0});
            std::vector<Client*> polled;
            bool turns_waiting = false;
            for (const auto& c : clients_) {
                const bool sending = c->pending() > 0;
                const bool queued = !c->received.empty() && !c->closing;
                turns_waiting = turns_waiting || queued;
                // A negative descriptor is skipped by poll: an unread peer's hang-up must not wake it.
                const bool watched = sending || (reading && !queued);
                fds.push_back({watched ? c->fd : -1, static_cast<short>(sending ? POLLOUT : POLLIN), 0});
                polled.push_back(c.get());
            }
            const auto before = RequestStream::Clock::now();
            const int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), turns_waiting ? 0 : poll_wait_ms());
            const int error_number = errno;
            const double waited = std::chrono::duration<double>(RequestStream::Clock::now() - before).count();
            if (r < 0 && error_number != EINTR) {
                log.log_with_error(logging::ERROR,
                                   cat("Exception occoured while trying to recieve: poll failed: ",
                                       errno_text(error_number)),
                                   "OSError");
                Running = false;
                break;
            }
            check_interrupt();
            // The connections in the order they were accepted, each sent what
            // it now takes, then given its turn: the oldest request it sent
            // answered, one block read first when none is waiting; then new
            // clients; then the time-outs, judged after every byte that waited
            // during a long request has been read.
            const std::size_t first = listening ? 1 : 0;
            for (std::size_t k = first; k < fds.size() && Running; ++k) {
                Client* c = polled[k - first];
                const short events = r > 0 && fds[k].fd >= 0 ? fds[k].revents : 0;
                bool keep = true;
                if (fds[k].fd >= 0 && (fds[k].events & POLLOUT)) keep = send_waiting(*c, events != 0, waited);
                const bool readable = (fds[k].events & POLLIN) && events &&
                                      out_by_all_ <= static_cast<std::size_t>(Settings.IPC_MaxRequestBytes);
                if (keep && !c->closing && (!c->received.empty() || readable)) keep = serve_client(*c, block);
                if (!keep) close_client(c);
            }
            if (!Running) break;
            if (listening && r > 0 && fds[0].revents) {
                try {
                    accept_client();
                } catch (const SocketError& e) {
                    log_receive_error(log, e);
                }
            }
            drop_stalled_clients();
            log_refusals(false);
        }
        deliver_pending_replies();
    } catch (const ConsoleInterrupt&) {
        Running = false;
    }
    log_refusals(true);
    while (!clients_.empty()) close_client(clients_.size() - 1);
}

void IPCInversion::deliver_pending_replies() {
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Client*> waiting;
        double wait = 0;
        for (const auto& c : clients_) {
            if (c->pending() == 0) continue;
            fds.push_back({c->fd, POLLOUT, 0});
            waiting.push_back(c.get());
            wait = waiting.size() == 1 ? c->wait_left : std::min(wait, c->wait_left);
        }
        if (waiting.empty()) return;
        const auto before = RequestStream::Clock::now();
        const int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), milliseconds_of(wait) + 1);
        if (r < 0 && errno != EINTR) {
            const int error_number = errno;
            log.log_with_error(logging::ERROR,
                               cat("The last replies were not sent: poll failed: ", errno_text(error_number)),
                               "OSError");
            return;
        }
        const double waited = std::chrono::duration<double>(RequestStream::Clock::now() - before).count();
        check_interrupt();
        for (std::size_t k = 0; k < fds.size(); ++k) {
            Client* c = waiting[k];
            if (!send_waiting(*c, r > 0 && fds[k].revents != 0, waited) || c->pending() == 0) close_client(c);
        }
    }
}

}  // namespace Corvane

#pragma once

// What the libngtcp2 peer programs (ngpeer, orbel_peer) share around their poll loops: the
// turn's transmit and timer service, the PROXY v2 headers a client puts before its datagrams,
// the server's credentials, the server's table of connections by client address, one client
// connection's socket with its Retry, Version Negotiation and rebinding, and the texts both
// programs print the same way.

#include <poll.h>

#include <csignal>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/ngtcp2_peer/ngtcp2_peer.hpp"
#include "udp_socket.hpp"

namespace kestrune::tools {

using testing::Ngtcp2Peer;
using testing::Ngtcp2PeerConfig;

inline constexpr std::uint64_t kMillisecond = 1'000'000;
inline constexpr std::uint64_t kSecond = 1'000'000'000;
// Datagrams a connection may write per turn of the loop before others get theirs.
inline constexpr std::size_t kTransmitsPerTurn = 256;

// Writes what the peer has to send (at most a turn's worth) through `socket`. With a PROXY v2
// prefix, each datagram gets its own header first.
void transmit(Ngtcp2Peer& peer, UdpSocket& socket, TransmitBatcher& batcher, std::uint64_t now,
              const std::function<void(std::vector<std::uint8_t>&)>& prefix = {});
// Handles the peer's deadline when it is due.
void serve_timeout(Ngtcp2Peer& peer, std::uint64_t now);
// Waits for readable sockets or `deadline` (nanoseconds, monotonic).
void wait(std::vector<pollfd>& fds, std::uint64_t deadline);

[[nodiscard]] double seconds(std::uint64_t ns);
[[nodiscard]] double mib_per_s(std::uint64_t bytes, std::uint64_t ns);
// Lower-case hex without separators.
[[nodiscard]] std::string hex(std::span<const std::uint8_t> bytes);
// "0x00000001".
[[nodiscard]] std::string version_text(std::uint32_t version);
[[nodiscard]] std::optional<std::string> read_file(const std::string& path);
// "closed by peer: 11 reason" as "closed by peer: 11 (0xb) reason": error codes are written
// in hex where they are defined.
[[nodiscard]] std::string with_hex_code(const std::string& ended);
// "stream 4: fin after N bytes, sent M" (with the peer's reset code first when it reset it).
[[nodiscard]] std::string stream_line(std::int64_t id, const testing::PeerStream& s);

// ---- PROXY v2 before a client's datagrams ----------------------------------------------------

enum class PpMode { None, Proxy, Local, Garbage, Rotate };

struct Ppv2Option {
    PpMode mode = PpMode::None;
    std::optional<PeerAddress> source;
};

// `--ppv2` values: none, proxy:IP:PORT, local, garbage, rotate[:IP:PORT] (from
// 203.0.113.9:555 by default); none for anything else.
[[nodiscard]] std::optional<Ppv2Option> parse_ppv2(std::string_view value);
// The header a client puts before its `index`th datagram towards `server` (empty for none).
[[nodiscard]] std::vector<std::uint8_t> ppv2_prefix(const Ppv2Option& option, const PeerAddress& server,
                                                    std::uint64_t index);

// ---- Command lines ---------------------------------------------------------------------------

// The options ngpeer and orbel_peer share, with the same flags, meanings and defaults; each
// program's options extend them.
struct PeerOptions {
    bool server = false;
    std::optional<PeerAddress> listen;   // --listen (server; default 127.0.0.1:0)
    std::optional<PeerAddress> connect;  // --connect (client; needed)
    std::optional<PeerAddress> bind;     // --bind ADDR[:PORT]
    std::uint64_t idle_timeout_ms = 30'000;
    std::size_t max_udp_payload = 1452;
    double duration_s = 0;
    double time_limit_s = 60;
    bool library_log = false;  // --log
    bool quiet = false;
    // server
    bool retry = false;
    std::string cert_file;
    std::string key_file;
    // client
    std::string server_name = "localhost";
    std::uint64_t echo = 0;
    std::uint64_t streams = 0;
    std::optional<std::uint64_t> datagrams;
    std::size_t dgram_size = 1200;
    std::uint64_t in_flight = 64;
    std::uint64_t parallel = 0;
    Ppv2Option ppv2;
    bool rebind_after_retry = false;
};

enum class FlagResult { NotShared, Taken, Bad };

// Reads argv[i], and its value (moving `i` past it), when it is one of the shared flags; Bad
// after printing why ("<program>: bad value for --x: y").
[[nodiscard]] FlagResult parse_shared_flag(int argc, char** argv, int& i, PeerOptions& o, std::string_view program);
// The checks and defaults of the shared options once the command line is read; false after
// printing why.
[[nodiscard]] bool finish_shared_options(PeerOptions& o, std::string_view program);

// ---- Server ---------------------------------------------------------------------------------

// The server's certificate and key: read from the two PEM files when given, else a fresh
// ECDSA P-256 certificate for localhost, 127.0.0.1 and ::1. False, with the reason on
// standard error, when the files cannot be read.
bool load_server_credentials(Ngtcp2PeerConfig& config, const std::string& cert_file, const std::string& key_file,
                             std::string_view program);

struct ServerConnection {
    std::unique_ptr<Ngtcp2Peer> peer;
    PeerAddress remote;
    std::uint64_t created = 0;
    bool announced = false;
    bool reported = false;
    bool forgotten = false;
    bool header_printed = false;
    // What the program keeps beside the connection.
    std::shared_ptr<void> state;
};

// What a server program does with its connections; the loop owns the socket's traffic.
class ServerApp {
public:
    virtual ~ServerApp() = default;
    // A connection's configuration (called for each new client address).
    virtual Ngtcp2PeerConfig config_for(const PeerAddress& remote) = 0;
    // Once per turn for each connection, after its datagrams and deadlines, before its transmit.
    virtual void on_turn(ServerConnection& c, std::uint64_t now) = 0;
    // Once, after the connection ended and its close went out.
    virtual void on_closed(ServerConnection& c) = 0;
};

struct ServerLoopOptions {
    double duration_s = 0;  // 0: until SIGTERM or SIGINT
    bool quiet = false;     // no line per connection
    // A short-header packet from an unknown address goes to the connection it names, which
    // moves to that address: a client behind a NAT that rebound keeps its connection.
    bool follow_rebinding = false;
};

struct ServerLoopResult {
    std::uint64_t handshakes = 0;
    std::size_t open = 0;
};

// Serves `socket` until `stop` is set or the duration ends: one connection per client
// address, a PROXY v2 header cut off each datagram (the first of each address printed),
// "ADDR: handshake done, ALPN A, version V" once per connection; a closed connection lingers
// 3 s to repeat its close, one that never opened is dropped after 20 s.
ServerLoopResult run_server_loop(UdpSocket& socket, ServerApp& app, const ServerLoopOptions& options,
                                 const volatile sig_atomic_t& stop);

// ---- Client ---------------------------------------------------------------------------------

// The address a client binds: `bind` when given, else the wildcard of the server's family.
[[nodiscard]] PeerAddress client_local(const std::optional<PeerAddress>& bind, const PeerAddress& server);

// One client connection's socket and peer, with what the loop learns of the packets it
// receives: whether a Retry came, a Version Negotiation's list.
struct ClientLink {
    UdpSocket socket;
    std::unique_ptr<Ngtcp2Peer> peer;
    std::uint64_t packets_sent = 0;  // for PROXY v2 headers
    bool retry = false;
    bool rebound = false;
    std::vector<std::uint32_t> vn_versions;

    // A new socket bound to `local`, and a peer that starts its handshake towards `server`;
    // none, with the reason on standard error, when either fails.
    [[nodiscard]] static std::optional<ClientLink> open(const Ngtcp2PeerConfig& config, const PeerAddress& local,
                                                        const PeerAddress& server, std::uint64_t now,
                                                        std::string_view program);
    // Hands what waits on the socket to the peer; prints "VN: ..." for a Version Negotiation.
    // With `rebind_after_retry`, moves to a new local port after a Retry.
    void receive(ReceiveBatch& batch, std::uint64_t now, bool rebind_after_retry);
    // Sends what the peer has, each datagram behind its PROXY v2 header when one is set.
    void send(TransmitBatcher& batcher, std::uint64_t now, const Ppv2Option& ppv2, const PeerAddress& server);
    // Moves to a new socket on another local port of the same address: the server sees the
    // client's address change as behind a NAT that rebound, the client's own path stays.
    bool rebind(std::string_view why);
};

// ---- Datagram echo runs ----------------------------------------------------------------------

// Datagram `seq` of a run of `size`-byte datagrams: its number (8 bytes, big-endian, when it
// fits), then pattern bytes.
[[nodiscard]] std::vector<std::uint8_t> datagram_payload(std::uint64_t seq, std::size_t size);
// The number of a run's datagram, none for one of another size; `intact` when every byte is
// what `datagram_payload` made for that number.
[[nodiscard]] std::optional<std::uint64_t> datagram_sequence(std::span<const std::uint8_t> d, std::size_t size);
[[nodiscard]] bool datagram_intact(std::span<const std::uint8_t> d, std::size_t size);

// Datagrams sent for the peer to echo, at most `in_flight` unanswered at a time: a window
// stalled for 200 ms writes its datagrams off as lost, and a run whose last datagram went out
// gives up after 1 s without an echo.
class DatagramWindow {
public:
    // `now`: the start, from which the first stall is counted.
    explicit DatagramWindow(std::uint64_t now) : last_answer_at_(now) {}
    // Sends what the window allows towards `target` (UINT64_MAX: no end), `received` echoes
    // having come back so far; true once all came back or the run gave up.
    bool pump(Ngtcp2Peer& peer, std::uint64_t received, std::uint64_t target, std::uint64_t in_flight, std::size_t size,
              std::uint64_t now);
    [[nodiscard]] std::uint64_t sent() const noexcept { return sent_; }
    // When the last echo came (or the window was last written off).
    [[nodiscard]] std::uint64_t last_answer_at() const noexcept { return last_answer_at_; }

private:
    std::uint64_t sent_ = 0;
    std::uint64_t written_off_ = 0;
    std::uint64_t last_received_ = 0;
    std::uint64_t last_answer_at_;
};

// One turn of a client program's loop over its connections (ClientLinks, or records that
// extend one, held by unique_ptr): waits until a socket is readable, a peer's deadline or
// `deadline`, hands what arrived to the peers, then for each connection serves its deadline,
// calls `progress(connection, now)` and sends what it has. Returns the time after the wait.
template <class Connection, class Progress>
std::uint64_t client_turn(std::vector<std::unique_ptr<Connection>>& connections, std::uint64_t deadline,
                          ReceiveBatch& batch, TransmitBatcher& batcher, bool rebind_after_retry,
                          const Ppv2Option& ppv2, const PeerAddress& server, Progress&& progress) {
    std::vector<pollfd> fds;
    fds.reserve(connections.size());
    for (const auto& c : connections) {
        fds.push_back(pollfd{c->socket.fd(), POLLIN, 0});
        if (const auto due = c->peer->next_timeout()) deadline = std::min(deadline, *due);
    }
    wait(fds, deadline);
    const std::uint64_t now = monotonic_ns();
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) != 0) connections[i]->receive(batch, now, rebind_after_retry);
    }
    for (auto& c : connections) {
        serve_timeout(*c->peer, now);
        progress(*c, now);
        c->send(batcher, now, ppv2, server);
    }
    return now;
}

}  // namespace kestrune::tools

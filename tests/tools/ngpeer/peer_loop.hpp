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

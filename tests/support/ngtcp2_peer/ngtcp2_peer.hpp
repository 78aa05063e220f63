#pragma once

// An independent QUIC peer for interoperability tests and benchmarks: one libngtcp2
// connection, client or server, with GnuTLS for the handshake. Like the QUIC core it reads no
// clock and owns no socket: the caller hands in datagrams and nanosecond timestamps and asks
// for datagrams to send and for the next deadline, so a simulator (or later a UDP loop) can
// drive it. The server side is the smallest router that works: it makes its connection from
// the first acceptable Initial, answers unknown versions with Version Negotiation, can ask
// for a Retry first, and once told to forget its connection answers with stateless resets.
//
// Applications are raw streams: whatever arrives is counted and hashed (SHA-256), and an
// echoing server sends it back on the same stream; datagrams likewise.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrune::testing {

// What a client keeps from one connection to resume the next and send 0-RTT data: the TLS
// session ticket and the server's transport parameters, both opaque.
struct PeerResumption {
    std::vector<std::uint8_t> session;
    std::vector<std::uint8_t> transport_parameters;
};

struct Ngtcp2PeerConfig {
    bool server = false;
    // The client offers this version; the server accepts the versions in `server_versions`
    // (empty: every version the library knows).
    std::uint32_t version = 1;
    std::vector<std::uint32_t> server_versions;
    std::string alpn = "zuk/1.0";
    // Server: further protocols it accepts beside `alpn` (the client's first offer that any of
    // them matches wins).
    std::vector<std::string> more_alpns;
    std::string server_name = "localhost";
    std::string certificate_pem;  // server: its chain, leaf first
    std::string private_key_pem;  // server
    std::string trusted_pem;      // client: verifies the server's chain against it when not empty
    // GnuTLS priorities: the cipher suites and groups on offer.
    std::string priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
    std::uint64_t max_data = std::uint64_t{1} << 30;
    std::uint64_t stream_window = std::uint64_t{1} << 26;
    std::uint64_t max_streams_bidi = 100;
    std::uint64_t max_streams_uni = 100;
    std::uint64_t max_datagram_frame_size = 65535;
    std::size_t max_tx_udp_payload_size = 1452;
    std::uint64_t idle_timeout_ns = 30'000'000'000;
    // A PING after this long without sending (0: none), so an idle connection outlives the idle timeout.
    std::uint64_t keep_alive_ns = 0;
    // Keeps every received datagram for `datagrams()`; a long run that only counts them
    // (`datagrams_received`) turns it off to keep its memory flat.
    bool keep_datagrams = true;
    bool retry = false;  // server: answers an Initial without a token with a Retry
    bool echo = false;   // server: sends every stream's data and every datagram back
    bool hash = true;    // keeps SHA-256 of each stream's bytes (a benchmark leaves it to the pair it measures)
    // Keeps each stream's received bytes until `take_stream_data` takes them: for an
    // application that reads what arrives rather than only counting it.
    bool keep_stream_data = false;
    // Server: the key its session tickets are sealed with (64 bytes, see `new_ticket_key`);
    // none issues no tickets. With one, `accept_early_data` decides about 0-RTT.
    std::vector<std::uint8_t> ticket_key;
    bool accept_early_data = true;
    // Client: resumes the session it came from and may send 0-RTT data.
    std::optional<PeerResumption> resumption;
    std::uint64_t seed = 1;  // the library's random choices (connection ids, challenges)
    bool log = false;        // the library's own log on stderr
};

// A socket address as the library takes it.
struct PeerAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    [[nodiscard]] static PeerAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
    [[nodiscard]] static PeerAddress v6(std::array<std::uint8_t, 16> ip, std::uint16_t port);
    [[nodiscard]] const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
    friend bool operator==(const PeerAddress& a, const PeerAddress& b) noexcept;
};

struct PeerDatagram {
    PeerAddress remote;
    std::vector<std::uint8_t> payload;
    std::uint8_t ecn = 0;
};

// What one stream carried, as this side saw it.
struct PeerStream {
    std::uint64_t received = 0;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;         // the peer reset it with this code
    std::uint64_t queued = 0;                        // bytes the application gave to send
    std::uint64_t acked = 0;                         // of those, acknowledged by the peer
    std::array<std::uint8_t, 32> received_sha256{};  // of everything received so far
    std::array<std::uint8_t, 32> sent_sha256{};      // of everything queued so far
};

struct PeerStats {
    std::uint64_t packets_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t ptos = 0;
    std::uint64_t key_updates = 0;
    std::uint64_t cwnd = 0;
    std::uint64_t max_udp_payload = 0;
    std::uint64_t smoothed_rtt_ns = 0;
    std::uint32_t version = 0;
};

class Ngtcp2Peer {
public:
    // A client starts its handshake at once towards `remote`; a server waits for one.
    [[nodiscard]] static std::unique_ptr<Ngtcp2Peer> make(const Ngtcp2PeerConfig& config, const PeerAddress& local,
                                                          const PeerAddress& remote, std::uint64_t now);
    ~Ngtcp2Peer();
    Ngtcp2Peer(const Ngtcp2Peer&) = delete;
    Ngtcp2Peer& operator=(const Ngtcp2Peer&) = delete;

    void handle_datagram(std::uint64_t now, const PeerAddress& remote, std::span<const std::uint8_t> payload,
                         std::uint8_t ecn);
    // The next deadline; none while nothing is armed.
    [[nodiscard]] std::optional<std::uint64_t> next_timeout() const;
    void handle_timeout(std::uint64_t now);
    // One datagram to send now, or none.
    [[nodiscard]] std::optional<PeerDatagram> poll_transmit(std::uint64_t now);

    // The application's side. Stream operations before the handshake fails return -1.
    [[nodiscard]] std::int64_t open_bidi_stream();
    [[nodiscard]] std::int64_t open_uni_stream();
    void send(std::int64_t stream, std::span<const std::uint8_t> data, bool fin);
    // Queues `bytes` of a fixed pattern, made as the library takes them (no copy held).
    void send_pattern(std::int64_t stream, std::uint64_t bytes, bool fin);
    void send_datagram(std::span<const std::uint8_t> data);
    // RESET_STREAM and STOP_SENDING with an application error code (the library answers a
    // STOP_SENDING with a RESET_STREAM of the same code, which is how the asking side sees it).
    void reset_stream(std::int64_t stream, std::uint64_t app_error_code);
    void stop_sending(std::int64_t stream, std::uint64_t app_error_code);
    // Starts a key update; false when the library refuses (too early, or one under way).
    bool initiate_key_update(std::uint64_t now);
    void close(std::uint64_t app_error_code, std::string reason);
    // Server: drops the connection and answers what follows with stateless resets.
    void forget();

    [[nodiscard]] std::optional<std::uint64_t> handshake_completed_at() const noexcept;
    [[nodiscard]] bool handshake_completed() const noexcept { return handshake_completed_at().has_value(); }
    // How the connection ended ("idle timeout", "closed by peer: …", "reset by peer", …); empty while open.
    [[nodiscard]] const std::string& ended() const noexcept;
    [[nodiscard]] bool closed() const noexcept { return !ended().empty(); }
    // When it ended (the timestamp of the call that ended it).
    [[nodiscard]] std::optional<std::uint64_t> ended_at() const noexcept;
    // The stream's record (hashes brought up to date), none for a stream never seen.
    [[nodiscard]] std::optional<PeerStream> stream(std::int64_t id) const;
    [[nodiscard]] std::vector<std::int64_t> stream_ids() const;
    // Whether the stream's FIN arrived (cheaper than `stream`, which brings the hashes up to date).
    [[nodiscard]] bool stream_finished(std::int64_t id) const;
    [[nodiscard]] const std::vector<std::vector<std::uint8_t>>& datagrams() const noexcept;
    // The kept datagrams, handed over: `datagrams()` is empty afterwards.
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> take_datagrams();
    // With `keep_stream_data`: the stream's bytes received since the last call, in order.
    [[nodiscard]] std::vector<std::uint8_t> take_stream_data(std::int64_t id);
    // The protocol the handshake settled on; empty before.
    [[nodiscard]] std::string alpn() const;
    // How many datagrams arrived, kept or not.
    [[nodiscard]] std::uint64_t datagrams_received() const noexcept;
    [[nodiscard]] PeerStats stats() const;
    // Client: what resumes this session, once the server's ticket has arrived.
    [[nodiscard]] std::optional<PeerResumption> resumption() const;
    // Whether 0-RTT data was accepted (server: received and taken; client: the server took it).
    [[nodiscard]] bool early_data_accepted() const;
    // A ticket key for servers that should resume each other's sessions.
    [[nodiscard]] static std::vector<std::uint8_t> new_ticket_key();
    // Whether a short-header packet starting with `packet` is addressed to this connection (its
    // destination id is one this side issued): how a server finds a connection whose client
    // now sends from another address.
    [[nodiscard]] bool addressed_to(std::span<const std::uint8_t> packet) const;
    // The peer's address on the current path (after a migration, the new one).
    [[nodiscard]] std::optional<PeerAddress> current_remote() const;

    // The pattern `send_pattern` sends: byte i of a stream is pattern_byte(i).
    [[nodiscard]] static std::uint8_t pattern_byte(std::uint64_t offset) noexcept;

private:
    struct Impl;
    explicit Ngtcp2Peer(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::testing

#pragma once

// Our `Connection` as a simulator node. A client node owns one connection from the start; a
// server node is the smallest router that works: it makes a connection from the first
// Initial it can open with the Initial keys, answers an unknown version with Version
// Negotiation, and once told to forget its connection answers short-header packets with
// stateless resets. Everything else the real endpoint does (many connections, Retry,
// connection-id routing tables) is left out.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app_node.hpp"
#include "common/quic_tls_settings/quic_tls_settings.hpp"
#include "hallet_proto/cid_generator.hpp"
#include "hallet_proto/config.hpp"
#include "hallet_proto/connection/connection.hpp"
#include "hallet_proto/transport_parameters.hpp"
#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"
#include "hallet_proto_tls/crypto/tls/quic_server_config.hpp"
#include "simulator.hpp"

namespace hallet_proto::sim {

struct ConnectionNodeSettings {
    bool server = false;
    std::uint32_t version = 1;                                 // client: the version it offers
    std::shared_ptr<const config::TransportConfig> transport;  // none: the defaults, with datagrams on
    std::vector<std::string> alpn = {"zuk/1.0"};
    std::string server_name = "localhost";
    // Server: its chain (leaf first) and key. Client: the anchors it verifies the server
    // against (none: no verification).
    kestrune::common::tls::DerList certificate_chain_der;
    std::vector<std::uint8_t> private_key_pkcs8_der;
    kestrune::common::tls::DerList trust_anchors_der;
    std::vector<std::uint16_t> cipher_suites = {0x1301, 0x1302, 0x1303};
    std::vector<std::uint16_t> key_exchange_groups;  // empty: the TLS library's defaults
    std::uint64_t seed = 1;
    std::optional<std::vector<std::uint8_t>> ppv2_header;  // server: handed to the connection with the first Initial
    bool echo = false;                    // server: sends every bidirectional stream's data and every datagram back
    bool retry = false;                   // server: answers an Initial without a token with a Retry
    std::vector<std::uint32_t> versions;  // the versions the endpoint accepts; empty: the defaults
    bool hash = true;                     // hashes what streams carry (off where only speed is measured)
    // Benchmarks: the thread's heap allocations so far, read around each call into the
    // connection so that its allocations are told apart from the node's own.
    std::uint64_t (*allocations_now)() = nullptr;
    // TLS configurations to share, so that a later node resumes (and sends 0-RTT on) a session
    // an earlier one was given a ticket in; none: the node makes its own (see `client_crypto`).
    std::shared_ptr<const hallet_proto_tls::crypto::tls::QuicClientConfig> client_crypto;
    std::shared_ptr<const hallet_proto_tls::crypto::tls::QuicServerConfig> server_crypto;
    std::uint32_t max_early_data = 0xFFFFFFFF;                // server making its own: 0 refuses 0-RTT
    std::optional<std::uint64_t> active_connection_id_limit;  // announced; none: what the id queue holds
    bool ignore_cc_on_dgram_egress = false;
    // Client: its ClientHello goes out with the transport parameters extension renamed to an
    // unknown one, so that the server finds none.
    bool hide_transport_parameters = false;
    bool record_transmits = false;  // keeps a `TransmitRecord` of every `poll_transmit` of the connection
};

// One `Connection::poll_transmit` result: its datagrams and what the call wrote.
struct TransmitRecord {
    Instant at;
    std::size_t datagrams;
    std::size_t segment_size;
    std::size_t bytes;
    std::size_t last_size;  // of the last datagram, which alone may be shorter
    std::uint64_t stream_frames;
    std::uint64_t datagram_frames;
    std::uint64_t path_challenges;
    Address destination;
};

// Heap allocations made inside the connection's calls, by the kind of call (counted only when
// the settings give `allocations_now`).
struct ConnectionAllocations {
    std::uint64_t receive = 0;   // handle_event with a datagram
    std::uint64_t transmit = 0;  // poll_transmit
    std::uint64_t timeout = 0;   // handle_timeout
    std::uint64_t events = 0;    // poll and poll_endpoint_events
    std::uint64_t app = 0;       // stream reads and writes
};

// The transport parameters a connection with these settings announces (the endpoint's job in
// production): limits from the transport settings, ids from the handshake.
[[nodiscard]] transport_parameters::TransportParameters local_parameters(
    const config::TransportConfig& transport, const config::EndpointConfig& endpoint, Side side,
    const shared::ConnectionId& initial_source, std::optional<shared::ConnectionId> original_destination,
    std::optional<frame::ResetTokenBytes> reset_token, std::optional<shared::ConnectionId> retry_source = std::nullopt,
    std::optional<std::uint64_t> active_connection_id_limit = std::nullopt);

// `session` with its ClientHello's transport parameters extension renamed to an unknown type.
[[nodiscard]] std::unique_ptr<crypto::Session> hide_transport_parameters(std::unique_ptr<crypto::Session> session);

class ConnectionNode final : public AppNode {
public:
    ConnectionNode(ConnectionNodeSettings settings, const Address& local, const Address& remote, Instant now);
    ~ConnectionNode() override;

    void handle_datagram(Instant now, Datagram datagram) override;
    void handle_timeout(Instant now) override;
    [[nodiscard]] std::optional<Instant> poll_timeout() override;
    [[nodiscard]] std::optional<Datagram> poll_transmit(Instant now) override;

    // None on a server before its first Initial, and after `forget`.
    [[nodiscard]] connection::Connection* connection() noexcept { return connection_.get(); }
    // Server: drops the connection; what follows for it draws stateless resets.
    void forget();

    // The application: a fixed pattern of bytes queued on a stream and written as the
    // connection takes it; whatever arrives is counted and hashed, and an echoing server
    // writes it back on the same stream. Datagrams are kept (and echoed) the same way.
    [[nodiscard]] std::optional<StreamId> open_stream(Dir dir);
    void send_pattern(StreamId id, std::uint64_t bytes, bool fin);
    void send_datagram(std::span<const std::uint8_t> payload) override;
    [[nodiscard]] std::optional<StreamRecord> stream(StreamId id) const;
    [[nodiscard]] const std::vector<std::vector<std::uint8_t>>& datagrams() const noexcept { return datagrams_; }

    // The scenarios' view (AppNode).
    [[nodiscard]] const char* implementation() const override { return "ours"; }
    [[nodiscard]] bool handshake_completed() const override { return connected_at_.has_value(); }
    [[nodiscard]] std::optional<Instant> handshake_completed_at() const override { return connected_at_; }
    [[nodiscard]] std::optional<std::uint64_t> open_bidi_stream() override;
    void send_pattern(std::uint64_t stream, std::uint64_t bytes, bool fin) override {
        send_pattern(StreamId(stream), bytes, fin);
    }
    [[nodiscard]] std::optional<StreamRecord> stream(std::uint64_t id) const override { return stream(StreamId(id)); }
    [[nodiscard]] bool stream_finished(std::uint64_t id) const override;
    [[nodiscard]] std::size_t datagrams_received() const override { return datagrams_.size(); }
    void close(Instant now, std::uint64_t app_error_code, const std::string& reason) override;
    [[nodiscard]] std::string ended() const override;
    [[nodiscard]] std::uint32_t version() const override;
    [[nodiscard]] SideFigures figures(const Link& outgoing) const override;
    // Every application event so far, in order, and the reason the connection ended.
    [[nodiscard]] const std::vector<connection::Event>& events() const noexcept { return events_; }
    [[nodiscard]] const std::optional<connection::ConnectionError>& lost() const noexcept { return lost_; }
    [[nodiscard]] bool drained() const noexcept { return drained_events_ > 0; }
    // How many times the connection said it was drained (once, when it ends).
    [[nodiscard]] std::uint64_t drained_events() const noexcept { return drained_events_; }
    // Server: why the first Initial did not make a connection, when it did not.
    [[nodiscard]] const std::optional<connection::ConnectionError>& first_packet_error() const noexcept {
        return first_packet_error_;
    }
    // Server: Retry packets sent, and Initials whose token did not open.
    [[nodiscard]] std::uint64_t retries_sent() const noexcept { return retries_sent_; }
    [[nodiscard]] std::uint64_t bad_tokens() const noexcept { return bad_tokens_; }
    [[nodiscard]] const ConnectionAllocations& allocations() const noexcept { return allocations_; }
    void reset_allocations() noexcept { allocations_ = {}; }
    // The TLS configuration in use, to hand to a later node (see the settings).
    [[nodiscard]] const std::shared_ptr<const hallet_proto_tls::crypto::tls::QuicClientConfig>& client_crypto()
        const noexcept {
        return client_crypto_;
    }
    [[nodiscard]] const std::shared_ptr<const hallet_proto_tls::crypto::tls::QuicServerConfig>& server_crypto()
        const noexcept {
        return server_crypto_;
    }
    [[nodiscard]] const std::vector<TransmitRecord>& transmits() const noexcept { return transmits_; }

private:
    void start_connection(Instant now, const Address& remote, const shared::ConnectionId& initial_cid,
                          const shared::ConnectionId& local_cid, const shared::ConnectionId& remote_cid,
                          std::unique_ptr<crypto::Session> session, std::uint32_t version, bool path_validated);
    void accept(Instant now, const Datagram& datagram, packet::PartialDecode::Split split);
    void answer_retry(const Datagram& datagram, const packet::PartialDecode& first);
    void answer_stateless_reset(const Datagram& datagram, const packet::PartialDecode& first);
    struct AppStream;
    // Takes the connection's events: application events are kept, connection ids issued;
    // then the application reads and writes what it can.
    void drain(Instant now);
    // Notes a stream event on the application's stream it names.
    void mark(const connection::streams::state::StreamEvent& event);
    void serve();
    // Puts the stream on the list the next pass serves, once.
    void wake(std::uint64_t id, AppStream& stream);
    // Client whose 0-RTT was refused: its streams start over in 1-RTT.
    void restart_rejected_streams();
    void read_stream(StreamId id, AppStream& stream);
    void write_stream(StreamId id, AppStream& stream);

    ConnectionNodeSettings settings_;
    Address local_;
    Address remote_;
    std::shared_ptr<const config::EndpointConfig> endpoint_;
    std::shared_ptr<const config::TransportConfig> transport_;
    std::shared_ptr<const config::ServerConfig> server_config_;
    std::shared_ptr<const hallet_proto_tls::crypto::tls::QuicClientConfig> client_crypto_;
    std::shared_ptr<const hallet_proto_tls::crypto::tls::QuicServerConfig> server_crypto_;
    std::vector<TransmitRecord> transmits_;
    std::unique_ptr<cid_generator::ConnectionIdGenerator> cid_generator_;
    std::unique_ptr<connection::Connection> connection_;
    std::uint64_t next_cid_sequence_ = 1;
    bool forgotten_ = false;
    std::uint64_t drained_events_ = 0;
    std::deque<Datagram> outgoing_;
    util::BytesMut transmit_buffer_;
    std::vector<connection::Event> events_;
    std::optional<connection::ConnectionError> lost_;
    std::optional<connection::ConnectionError> first_packet_error_;
    std::optional<Instant> connected_at_;
    bool closed_locally_ = false;
    std::uint64_t retries_sent_ = 0;
    std::uint64_t bad_tokens_ = 0;
    util::ConnectionRng rng_;
    std::map<std::uint64_t, std::unique_ptr<AppStream>> app_streams_;
    std::vector<std::uint64_t> due_;      // streams marked readable or writable since the last pass
    std::vector<std::uint64_t> serving_;  // the pass's list (kept for its capacity)
    std::vector<std::vector<std::uint8_t>> datagrams_;
    ConnectionAllocations allocations_;
};

}  // namespace hallet_proto::sim

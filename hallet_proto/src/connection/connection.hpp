#pragma once

// The complete protocol state of one QUIC connection, client or server side, and the
// operations that drive it. It does no I/O, reads no clock and owns no task: the endpoint
// feeds it datagrams and new connection ids (`handle_event`), tells it when its earliest
// deadline has passed (`handle_timeout`), and drains what it produced (`poll_transmit`,
// `poll_timeout`, `poll`, `poll_endpoint_events`). After each call that feeds it, the caller
// drains all four again.
//
// The record's fields are public: the modules of the connection (receive, transmit, loss
// detection, frame processing, key update, ...) each work on all of it, and tests and the
// simulator inspect it. Each module's operations are declared below in a section of their
// own and defined in that module's .cpp file.

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/thread_stock/thread_stock.hpp"
#include "hallet_proto/cid_generator.hpp"
#include "hallet_proto/cid_queue.hpp"
#include "hallet_proto/config.hpp"
#include "hallet_proto/connection/ack_frequency.hpp"
#include "hallet_proto/connection/cid_state.hpp"
#include "hallet_proto/connection/datagrams.hpp"
#include "hallet_proto/connection/events.hpp"
#include "hallet_proto/connection/packet_crypto.hpp"
#include "hallet_proto/connection/packet_space.hpp"
#include "hallet_proto/connection/path_responses.hpp"
#include "hallet_proto/connection/paths.hpp"
#include "hallet_proto/connection/stats.hpp"
#include "hallet_proto/connection/streams/state.hpp"
#include "hallet_proto/connection/streams/streams.hpp"
#include "hallet_proto/connection/timer.hpp"
#include "hallet_proto/connection/transmit.hpp"
#include "hallet_proto/crypto/session.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/packet.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/token.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto/transport_parameters.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto/util/heap_optional.hpp"
#include "hallet_proto/util/ring.hpp"
#include "hallet_proto/util/rng.hpp"
#include "hallet_proto/util/time.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::connection {

// Defined by the transmit modules (packet_builder.hpp, frame_writer.hpp).
namespace frame_writer {
struct SentFrames;
}  // namespace frame_writer

using events::ConnectionError;
using events::ConnectionEvent;
using events::EndpointEvent;
using events::Event;
using packet::SpaceId;
using stats::ConnectionStats;
using timer::Timer;
using timer::TimerTable;

// The connection's phase (RFC 9000 section 10 names).
namespace state {
struct Handshake {
    // The peer's source id has been adopted as our destination id (the client replaces its
    // first guess once, with the server's first Initial).
    bool remote_cid_fixed = false;
    // The token every later client Initial must carry (server).
    util::Bytes required_token{};
    // The client's first CRYPTO data, kept to resend after a Retry.
    std::optional<util::Bytes> first_client_hello{};
};
struct Established {};
struct Closing {
    frame::Close reason;  // the close this side sent, repeated while the peer keeps sending
};
struct Draining {};
struct Drained {};
}  // namespace state

struct State {
    std::variant<state::Handshake, state::Established, state::Closing, state::Draining, state::Drained> value;

    [[nodiscard]] bool is_handshake() const noexcept { return std::holds_alternative<state::Handshake>(value); }
    [[nodiscard]] bool is_established() const noexcept { return std::holds_alternative<state::Established>(value); }
    [[nodiscard]] bool is_closing() const noexcept { return std::holds_alternative<state::Closing>(value); }
    [[nodiscard]] bool is_draining() const noexcept { return std::holds_alternative<state::Draining>(value); }
    // Closing, Draining or Drained.
    [[nodiscard]] bool is_closed() const noexcept { return value.index() >= 2; }
    [[nodiscard]] bool is_drained() const noexcept { return std::holds_alternative<state::Drained>(value); }
    [[nodiscard]] state::Handshake* handshake() noexcept { return std::get_if<state::Handshake>(&value); }
    [[nodiscard]] const state::Handshake* handshake() const noexcept { return std::get_if<state::Handshake>(&value); }
};

// The flat creation arguments (the endpoint's connect and accept operations fill them).
struct ConnectionParams {
    std::shared_ptr<const config::EndpointConfig> endpoint_config{};
    std::shared_ptr<const config::ServerConfig> server_config{};  // present exactly on a server
    std::shared_ptr<const config::TransportConfig> transport{};
    shared::ConnectionId init_cid{};  // the client's first destination id: Initial keys come from it
    shared::ConnectionId loc_cid{};
    shared::ConnectionId rem_cid{};
    std::optional<shared::ConnectionId> pref_addr_cid{};
    token::SocketAddress remote{};
    std::optional<IpAddress> local_ip{};
    std::unique_ptr<crypto::Session> tls{};
    const cid_generator::ConnectionIdGenerator* cid_gen = nullptr;  // borrowed for the call
    util::Instant now{};
    std::uint32_t version = 1;
    bool allow_mtud = true;
    util::ConnectionRng::Seed rng_seed{};
    bool path_validated = false;
};

// The connection's event queues. Both are drained by every driver run, so their buffers go
// to the thread's spares whenever they are emptied: an idle connection holds none.
inline constexpr std::size_t kSpareEventBuffers = 8;  // a thread's spares of each queue type
struct AppEventBuffersTag {};
struct EndpointEventBuffersTag {};
using AppEventQueue = util::Ring<
    Event, kestrune::common::thread_stock::ThreadStock<AppEventBuffersTag, std::vector<Event>, kSpareEventBuffers>>;
using EndpointEventQueue =
    util::Ring<EndpointEvent, kestrune::common::thread_stock::ThreadStock<
                                  EndpointEventBuffersTag, std::vector<EndpointEvent>, kSpareEventBuffers>>;

// A max_idle_timeout in milliseconds as the timeout in force: 0 means none, and values are
// clamped to 2^32 ms so that no deadline arithmetic meets a peer's 2^62.
[[nodiscard]] std::optional<util::Duration> idle_timeout_of(std::optional<VarInt> millis) noexcept;

class Connection {
public:
    // ---- connection (connection.cpp): creation, driving, timers, events, close, stats ----

    // A new connection; on a client the first flight is queued (sent by the first
    // `poll_transmit`), on a server the endpoint goes on with `handle_first_packet`.
    explicit Connection(ConnectionParams params);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&&) = delete;
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    void handle_event(ConnectionEvent event);
    // Fires every timer whose deadline is not later than `now`; earlier calls change nothing.
    void handle_timeout(util::Instant now);
    [[nodiscard]] std::optional<util::Instant> poll_timeout() const noexcept { return timers.next_timeout(); }
    [[nodiscard]] std::optional<Event> poll();
    [[nodiscard]] std::optional<EndpointEvent> poll_endpoint_events();
    // Application close: CONNECTION_CLOSE with this code and reason, then Closing.
    void close(util::Instant now, VarInt error_code, util::Bytes reason);
    [[nodiscard]] ConnectionStats stats() const;
    // The local socket was rebound: switch to a fresh peer id and make a packet go out.
    void local_address_changed();

    // Handles for the application; each borrows the record for one call.
    [[nodiscard]] streams::Streams streams_handle() noexcept;
    // Precondition: `id` is bidirectional or was opened by the peer (else the process stops).
    [[nodiscard]] streams::RecvStream recv_stream(StreamId id);
    // Precondition: `id` is bidirectional or was opened locally (else the process stops).
    [[nodiscard]] streams::SendStream send_stream(StreamId id);
    [[nodiscard]] datagrams::Datagrams datagrams_handle();

    // Accessors the endpoint and the asynchronous layer read.
    [[nodiscard]] std::uint16_t max_datagram_size() const noexcept { return path.current_mtu(); }
    [[nodiscard]] Side side() const noexcept { return side_; }
    [[nodiscard]] bool is_handshaking() const noexcept { return state.is_handshake(); }
    [[nodiscard]] bool accepted_0rtt() const noexcept { return early_data_accepted; }
    [[nodiscard]] bool is_closed() const noexcept { return state.is_closed(); }
    [[nodiscard]] bool is_drained() const noexcept { return state.is_drained(); }
    [[nodiscard]] const token::SocketAddress& remote_address() const noexcept { return path.remote; }
    // The TLS session's handshake data (the binding's `HandshakeData`), none before it is ready.
    [[nodiscard]] std::optional<std::any> handshake_data() const { return tls->handshake_data(); }
    void set_ignore_cc_on_dgram_egress(bool value) noexcept { ignore_cc_on_dgram_egress = value; }

    // Used by the other modules.
    // Enters Closing with `reason` unless already closed.
    void close_inner(util::Instant now, frame::Close reason);
    // Unarms every timer.
    void close_common();
    // Close = now + 3 x PTO of `top_space`.
    void set_close_timer(util::Instant now);
    // Ends the connection at once (Drained) with `reason`.
    void kill(ConnectionError reason);
    void reset_idle_timeout(util::Instant now, SpaceId space);
    // The probe timeout of `space`, without backoff.
    [[nodiscard]] util::Duration pto(SpaceId space) const noexcept;
    // Asks the endpoint for the first batch of own connection ids.
    void issue_first_cids(util::Instant now);
    [[nodiscard]] packet_space::PacketSpace& space(SpaceId id) noexcept { return spaces[id]; }
    [[nodiscard]] const packet_space::PacketSpace& space(SpaceId id) const noexcept { return spaces[id]; }
    [[nodiscard]] bool is_server() const noexcept { return side_ == Side::Server; }
    // The largest DATAGRAM payload the peer takes on the current path; none when it takes none.
    [[nodiscard]] std::optional<std::uint64_t> datagram_max_size() const;

    // ---- receive (receive.cpp): datagram to authenticated packets ----

    // The rest of a datagram after its first packet: decoded packet by packet. A packet for
    // another destination id than the first one (`first_dcid`) is not ours to take.
    void handle_coalesced(util::Instant now, const token::SocketAddress& remote, std::optional<EcnCodepoint> ecn,
                          util::BytesMut data, const shared::ConnectionId& first_dcid);
    void handle_decode(util::Instant now, const token::SocketAddress& remote, std::optional<EcnCodepoint> ecn,
                       packet::PartialDecode partial);
    void handle_packet(util::Instant now, const token::SocketAddress& remote, std::optional<EcnCodepoint> ecn,
                       std::optional<packet::Packet> packet, bool stateless_reset);
    // Opens the payload in place and applies the key-update effects it shows.
    [[nodiscard]] std::expected<std::optional<packet_crypto::Decrypted>, packet_crypto::DecryptError> decrypt_packet(
        util::Instant now, packet::Packet& packet);
    void on_packet_authenticated(util::Instant now, SpaceId space, std::optional<EcnCodepoint> ecn,
                                 std::optional<std::uint64_t> number, bool spin, bool is_1rtt);

    // ---- crypto_stream (crypto_stream.cpp): handshake bytes and peer parameters ----

    [[nodiscard]] std::expected<void, transport_error::Error> read_crypto(SpaceId space, const frame::Crypto& frame,
                                                                          std::size_t payload_len);
    void write_crypto();
    [[nodiscard]] std::expected<void, transport_error::Error> handle_peer_params(
        transport_parameters::TransportParameters params);
    void set_peer_params(transport_parameters::TransportParameters params);

    // ---- handshake_processing (handshake_processing.cpp): packets by connection state ----

    [[nodiscard]] std::expected<void, ConnectionError> process_decrypted_packet(util::Instant now,
                                                                                const token::SocketAddress& remote,
                                                                                std::optional<std::uint64_t> number,
                                                                                packet::Packet packet);
    [[nodiscard]] std::expected<void, transport_error::Error> process_early_payload(util::Instant now,
                                                                                    packet::Packet packet);
    // Server only, once, right after creation: the first Initial, already decrypted by the
    // endpoint. Its PROXY v2 header moves into `ppv2_header` even when processing then fails.
    [[nodiscard]] std::expected<void, ConnectionError> handle_first_packet(
        util::Instant now, const token::SocketAddress& remote, std::optional<EcnCodepoint> ecn, std::uint64_t number,
        packet::InitialPacket packet, std::optional<util::BytesMut> remaining);
    [[nodiscard]] std::expected<void, ConnectionError> handle_retry(util::Instant now, packet::Packet packet);
    [[nodiscard]] std::expected<void, ConnectionError> handle_handshake_packet(util::Instant now,
                                                                               packet::Packet packet);
    // Takes every sent packet of `space` out of flight; with `requeue` their control data is
    // queued again.
    void take_all_sent(SpaceId space, bool requeue);

    // ---- key_update (key_update.cpp): key phases, 0-RTT keys, space discard ----

    // Starts a local key update when it is safe (Established, handshake confirmed, 1-RTT keys,
    // the previous update answered); otherwise it is deferred and the threshold kept.
    void initiate_key_update();
    [[nodiscard]] bool local_key_update_allowed() const noexcept;
    void update_keys(std::optional<std::pair<std::uint64_t, util::Instant>> end_packet, bool remote);
    // Makes the next key phase's packet keys unless they are made; the 1-RTT keys exist.
    void make_next_keys();
    void set_key_discard_timer(util::Instant now, SpaceId space);
    void init_0rtt();
    void discard_space(util::Instant now, SpaceId space);

    // ---- frame_processing (frame_processing.cpp): frames of Data-space packets ----

    [[nodiscard]] std::expected<void, transport_error::Error> process_payload(util::Instant now,
                                                                              const token::SocketAddress& remote,
                                                                              std::uint64_t number,
                                                                              packet::Packet packet);
    // Moves to the next peer connection id, if one is known: the ids it passes are queued for
    // retirement and the endpoint learns the new reset token.
    void switch_to_next_peer_cid();
    // The peer's reset token now in force: the endpoint watches for it on the current address.
    void set_peer_reset_token(const frame::ResetTokenBytes& reset_token);
    // Makes `remote` the current path (the old one kept to fall back on while it validates).
    void migrate(util::Instant now, const token::SocketAddress& remote);

    // ---- loss_detection (loss_detection.cpp): RFC 9002 recovery ----

    [[nodiscard]] std::expected<void, transport_error::Error> on_ack_received(util::Instant now, SpaceId space,
                                                                              const frame::Ack& ack);
    void process_ecn(util::Instant now, SpaceId space, std::uint64_t newly_acked, const frame::EcnCounts& ecn,
                     util::Instant largest_sent_time);
    void on_packet_acked(util::Instant now, std::uint64_t number, packet_space::SentPacket packet);
    void detect_lost_packets(util::Instant now, SpaceId space, bool due_to_ack);
    [[nodiscard]] std::optional<std::pair<util::Instant, SpaceId>> pto_time_and_space(util::Instant now) const;
    void set_loss_detection_timer(util::Instant now);
    void on_loss_timer(util::Instant now);
    void remove_in_flight(std::uint64_t number, const packet_space::SentPacket& packet);
    [[nodiscard]] std::optional<std::pair<util::Instant, SpaceId>> earliest_loss_time() const noexcept;
    [[nodiscard]] bool peer_validated_address() const noexcept;

    // ---- transmit (transmit.cpp) and send_admission: datagrams out ----

    // Writes the next datagram, or a batch of at most `max_datagrams` equal-size datagrams,
    // into `buf` (empty on entry). Call until it yields none.
    [[nodiscard]] std::optional<Transmit> poll_transmit(util::Instant now, std::size_t max_datagrams,
                                                        util::BytesMut& buf);
    [[nodiscard]] transmit::SendReadiness space_can_send(SpaceId space, std::size_t frame_room_1rtt) const;
    [[nodiscard]] std::size_t predict_1rtt_overhead(std::optional<std::uint64_t> number) const;
    [[nodiscard]] bool has_1rtt_work(std::size_t frame_room_1rtt) const;

    // ---- packet_builder, pacer (packet_builder.cpp, pacer.cpp): no members here ----

    // ---- frame_writer (frame_writer.cpp): frames of one packet ----

    [[nodiscard]] frame_writer::SentFrames fill_packet(util::Instant now, SpaceId space, util::BytesMut& buf,
                                                       std::size_t max_end, std::uint64_t number);
    static void populate_acks(util::Instant now, bool ecn_in_use, frame_writer::SentFrames& sent,
                              packet_space::PacketSpace& space, util::BytesMut& buf, ConnectionStats& stats);

    // ======== The record ========
    //
    // Every connection is one allocation of this record, and an idle relayed session holds
    // two, so the fields are placed to leave no padding: the one-byte and four-byte fields sit
    // together in one stretch, and what a connection seldom holds (a close reason not yet
    // reported, a PROXY v2 header, the path before a migration) lives behind a pointer. The
    // fields drawn from `random` are declared, and so drawn, in the order noted at each.

    // Configuration and identity.
    std::shared_ptr<const config::EndpointConfig> endpoint_config;
    std::shared_ptr<const config::ServerConfig> server_config;
    std::shared_ptr<const config::TransportConfig> transport;
    util::ConnectionRng random;
    // The first draw from `random`.
    std::uint64_t key_update_threshold = 0;
    std::optional<IpAddress> local_ip;

    // Handshake identities.
    shared::ConnectionId local_handshake_cid;
    shared::ConnectionId remote_handshake_cid;
    shared::ConnectionId first_remote_cid;
    shared::ConnectionId initial_keys_cid;
    std::optional<shared::ConnectionId> retry_source_cid;

    // The one-byte and four-byte fields of every part.
    std::uint32_t quic_version;
    std::uint32_t pto_count = 0;
    bool mtu_discovery_allowed;
    bool early_data_enabled = false;
    bool early_data_accepted = false;
    bool key_phase = false;
    SpaceId top_space = SpaceId::Initial;
    bool peer_sends_ecn = false;
    bool spin_bit_enabled = false;  // drawn from `random` right after `key_update_threshold`
    bool spin_bit = false;
    bool idle_restart_armed = true;
    bool close_pending = false;
    bool app_limited = false;
    // Read once per `poll_transmit`: with datagrams queued, that call's datagrams skip the
    // congestion window and the pacer.
    bool ignore_cc_on_dgram_egress = false;

    // Handshake and keys.
    std::unique_ptr<crypto::Session> tls;
    util::Bytes initial_token;
    transport_parameters::TransportParameters peer_parameters;
    std::optional<crypto::EarlyKeys> early_keys;
    std::optional<packet_crypto::PrevCrypto> previous_keys;
    // The next key phase's packet keys, made when first needed: a packet in the other key
    // phase, or an update of our own. An idle connection holds only its current phase's.
    std::optional<packet_crypto::PacketKeys> next_keys;

    // Paths, spaces and recovery.
    paths::PathData path;
    // The path before the last migration, with the peer id that was in use on it.
    util::HeapOptional<std::pair<shared::ConnectionId, paths::PathData>> previous_path;
    path_responses::PathResponses path_responses;
    packet_crypto::Spaces spaces;
    std::uint64_t auth_failure_count = 0;
    std::uint64_t authenticated_packet_count = 0;
    ack_frequency::AckFrequencyState ack_frequency;
    // Drawn from `random` after the key-update threshold and the spin-bit choice.
    packet_space::PacketNumberFilter pn_filter;
    std::optional<util::Duration> effective_idle_timeout;
    TimerTable timers;

    // Connection ids, streams, datagrams.
    cid_state::CidState local_cids;
    cid_queue::CidQueue remote_cids;
    streams::state::StreamsState streams;
    datagrams::DatagramState datagrams;

    // Output queues, closing and statistics.
    State state;
    AppEventQueue app_events;
    EndpointEventQueue endpoint_events;
    // The reason the connection was lost, until `poll` reports it.
    util::HeapOptional<ConnectionError> error;
    // Counters; `stats()` copies them with the path's current figures filled in.
    ConnectionStats counters;
    // The PROXY v2 header that came before the first datagram (server); only
    // `handle_first_packet` writes it, and nothing in the protocol layer reads it.
    util::HeapOptional<util::Bytes> ppv2_header;

private:
    Side side_;
};

}  // namespace hallet_proto::connection

#pragma once

// The protocol endpoint: one per UDP socket, no I/O, no clock, no lock. The asynchronous
// endpoint hands it every received datagram (`handle`) and every event a connection produces
// (`handle_event`); it decides for each datagram whether it belongs to a live connection, a
// pending attempt, a new attempt or nobody, and answers the last with a stateless response
// (Version Negotiation, stateless reset, an Initial carrying only CONNECTION_CLOSE, a Retry)
// or with silence. Responses are written into a buffer the caller supplies and reuses.
//
// The operations are defined by module: routing and events in endpoint.cpp, incoming
// attempts and their decisions in incoming.cpp, outgoing connections, stateless resets and
// new connection ids in outgoing.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "hallet_proto/cid_generator.hpp"
#include "hallet_proto/coding.hpp"
#include "hallet_proto/config.hpp"
#include "hallet_proto/connection/connection.hpp"
#include "hallet_proto/connection/events.hpp"
#include "hallet_proto/connection/transmit.hpp"
#include "hallet_proto/crypto/session.hpp"
#include "hallet_proto/packet.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/token.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto/util/rng.hpp"
#include "hallet_proto/util/siphash.hpp"
#include "hallet_proto/util/sorted_table.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::endpoint {

using connection::Connection;
using connection::ConnectionError;
using connection::ConnectionEvent;
using connection::EndpointEvent;
using shared::ConnectionId;
using shared::DatagramConnectionEvent;
using token::SocketAddress;

// A connection's slot in the endpoint.
struct ConnectionHandle {
    std::size_t value = 0;
    friend constexpr auto operator<=>(ConnectionHandle, ConnectionHandle) noexcept = default;
};

// A pending attempt's slot among the incoming buffers.
struct IncomingIdx {
    std::size_t value = 0;
    friend constexpr auto operator<=>(IncomingIdx, IncomingIdx) noexcept = default;
};

// Where the datagrams of a client's first destination id go: the attempt while it waits,
// the connection once accepted.
using RouteDatagramTo = std::variant<IncomingIdx, ConnectionHandle>;

struct FourTuple {
    SocketAddress remote;
    std::optional<IpAddress> local_ip;  // where the datagram arrived, when the socket tells
    friend bool operator==(const FourTuple&, const FourTuple&) = default;
};

// A table of values addressed by slot number. A freed slot is reused before the table
// grows, the most recently freed first, so the slot of the next insertion is known ahead.
template <class T>
class SlotTable {
public:
    [[nodiscard]] std::size_t next_slot() const noexcept { return free_.empty() ? slots_.size() : free_.back(); }
    std::size_t insert(T value) {
        const std::size_t slot = next_slot();
        if (free_.empty()) {
            slots_.emplace_back(std::move(value));
        } else {
            free_.pop_back();
            slots_[slot].emplace(std::move(value));
        }
        ++len_;
        return slot;
    }
    [[nodiscard]] T* get(std::size_t slot) noexcept {
        return slot < slots_.size() && slots_[slot] ? &*slots_[slot] : nullptr;
    }
    [[nodiscard]] const T* get(std::size_t slot) const noexcept {
        return slot < slots_.size() && slots_[slot] ? &*slots_[slot] : nullptr;
    }
    // The value of an occupied slot; none for a free one.
    std::optional<T> remove(std::size_t slot) {
        if (get(slot) == nullptr) return std::nullopt;
        std::optional<T> out = std::move(slots_[slot]);
        slots_[slot].reset();
        free_.push_back(slot);
        --len_;
        return out;
    }
    [[nodiscard]] std::size_t len() const noexcept { return len_; }

private:
    std::vector<std::optional<T>> slots_;
    std::vector<std::size_t> free_;
    std::size_t len_ = 0;
};

// SipHash-2-4 under a key of its own: the hash of a table whose keys a peer chooses.
class KeyedHash {
public:
    KeyedHash() = default;
    explicit KeyedHash(util::SipKey key) noexcept : key_(key) {}

    [[nodiscard]] std::size_t operator()(const ConnectionId& id) const noexcept;
    [[nodiscard]] std::size_t operator()(const SocketAddress& address) const noexcept;
    [[nodiscard]] std::size_t operator()(const FourTuple& addresses) const noexcept;
    [[nodiscard]] std::size_t operator()(const token::ResetToken& token) const noexcept;

private:
    util::SipKey key_{};
};

// The peers' stateless-reset tokens by the remote address they are expected from.
class ResetTokenTable {
public:
    explicit ResetTokenTable(util::ConnectionRng& rng);

    // True when this exact pair was registered already (its mapping is replaced).
    bool insert(const SocketAddress& remote, const token::ResetToken& token, ConnectionHandle ch);
    // Removes the pair when it still leads to `ch`.
    void remove(const SocketAddress& remote, const token::ResetToken& token, ConnectionHandle ch);
    // The connection whose token `token` is for `remote`; tokens compare in constant time.
    [[nodiscard]] std::optional<ConnectionHandle> get(const SocketAddress& remote,
                                                      std::span<const std::uint8_t, 16> token) const;
    [[nodiscard]] std::size_t remotes() const noexcept { return by_remote_.size(); }

private:
    using Tokens = std::unordered_map<token::ResetToken, ConnectionHandle, KeyedHash>;
    util::SipKey inner_key_;
    std::unordered_map<SocketAddress, Tokens, KeyedHash> by_remote_;
};

// The routing maps.
struct ConnectionIndex {
    explicit ConnectionIndex(util::ConnectionRng& rng);

    std::unordered_map<ConnectionId, RouteDatagramTo, KeyedHash> connection_ids_initial;
    // Our own ids: a fast unkeyed hash, since the generator chose them, not the peer.
    std::unordered_map<ConnectionId, ConnectionHandle, shared::ConnectionIdHash> connection_ids;
    std::unordered_map<FourTuple, ConnectionHandle, KeyedHash> incoming_connection_remotes;
    std::unordered_map<SocketAddress, ConnectionHandle, KeyedHash> outgoing_connection_remotes;
    ResetTokenTable connection_reset_tokens;
};

// A connection's live local ids by sequence number, ascending: the few a connection holds (at
// most the peer's active_connection_id_limit, capped by the core).
using LocalCids = util::SortedTable<std::uint64_t, ConnectionId>;

struct ConnectionMeta {
    ConnectionId init_cid;
    std::uint64_t cids_issued = 0;  // also the next sequence number
    LocalCids loc_cids;             // the live local ids by sequence number
    FourTuple addresses;
    Side side = Side::Server;
    std::optional<std::pair<SocketAddress, token::ResetToken>> reset_token;
};

// What a pending attempt received while it waited, in arrival order.
struct IncomingBuffer {
    std::vector<DatagramConnectionEvent> datagrams;
    std::uint64_t total_bytes = 0;
};

// Warns when an attempt is destroyed without a decision: its buffer and route would stay
// behind. Each decision dismisses it.
class IncomingImproperDropWarner {
public:
    IncomingImproperDropWarner() = default;
    IncomingImproperDropWarner(IncomingImproperDropWarner&& other) noexcept
        : armed_(std::exchange(other.armed_, false)) {}
    IncomingImproperDropWarner& operator=(IncomingImproperDropWarner&& other) noexcept;
    ~IncomingImproperDropWarner();
    void dismiss() noexcept { armed_ = false; }

private:
    bool armed_ = true;
};

// A server-side connection attempt awaiting `accept`, `refuse`, `retry` or `ignore`;
// each consumes it.
class Incoming {
public:
    Incoming(Incoming&&) noexcept = default;
    Incoming& operator=(Incoming&&) noexcept = default;

    [[nodiscard]] util::Instant received_at() const noexcept { return received_at_; }
    [[nodiscard]] const FourTuple& addresses() const noexcept { return addresses_; }
    [[nodiscard]] const SocketAddress& remote_address() const noexcept { return addresses_.remote; }
    [[nodiscard]] const std::optional<IpAddress>& local_ip() const noexcept { return addresses_.local_ip; }
    [[nodiscard]] std::optional<EcnCodepoint> ecn() const noexcept { return ecn_; }
    // True when the Initial carried a valid Retry token.
    [[nodiscard]] bool remote_address_validated() const noexcept { return retry_src_cid_.has_value(); }
    [[nodiscard]] const std::optional<ConnectionId>& retry_src_cid() const noexcept { return retry_src_cid_; }
    [[nodiscard]] const ConnectionId& orig_dst_cid() const noexcept { return orig_dst_cid_; }
    [[nodiscard]] IncomingIdx incoming_idx() const noexcept { return incoming_idx_; }
    [[nodiscard]] const packet::InitialPacket& packet() const noexcept { return packet_; }

private:
    friend class Endpoint;
    Incoming() = default;

    util::Instant received_at_;
    FourTuple addresses_;
    std::optional<EcnCodepoint> ecn_;
    packet::InitialPacket packet_;
    std::optional<util::BytesMut> rest_;
    crypto::Keys crypto_;
    std::optional<ConnectionId> retry_src_cid_;
    ConnectionId orig_dst_cid_;
    IncomingIdx incoming_idx_;
    IncomingImproperDropWarner warner_;
};

// The result of `handle`.
namespace datagram_event {
struct ToConnection {
    ConnectionHandle handle;
    ConnectionEvent event;
};
struct NewIncoming {
    Incoming incoming;
};
struct Response {
    Transmit transmit;  // the datagram is in the caller's buffer
};
}  // namespace datagram_event
using DatagramEvent = std::variant<datagram_event::ToConnection, datagram_event::NewIncoming, datagram_event::Response>;

// Why `accept` failed, and the datagram (in the caller's buffer) that tells the client.
struct AcceptFailure {
    ConnectionError cause;
    std::optional<Transmit> response;
};

namespace connect_error {
struct EndpointStopping {
    friend bool operator==(const EndpointStopping&, const EndpointStopping&) = default;
};
struct CidsExhausted {
    friend bool operator==(const CidsExhausted&, const CidsExhausted&) = default;
};
struct InvalidServerName {
    std::string name;
    friend bool operator==(const InvalidServerName&, const InvalidServerName&) = default;
};
struct InvalidRemoteAddress {
    SocketAddress address;
    friend bool operator==(const InvalidRemoteAddress&, const InvalidRemoteAddress&) = default;
};
struct NoDefaultClientConfig {
    friend bool operator==(const NoDefaultClientConfig&, const NoDefaultClientConfig&) = default;
};
struct UnsupportedVersion {
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
};
}  // namespace connect_error

struct ConnectError {
    std::variant<connect_error::EndpointStopping, connect_error::CidsExhausted, connect_error::InvalidServerName,
                 connect_error::InvalidRemoteAddress, connect_error::NoDefaultClientConfig,
                 connect_error::UnsupportedVersion>
        value;
    friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

// One newly issued local id with its reset token.
using IssuedConnectionId = connection::cid_state::IssuedCid;

class Endpoint {
public:
    using Seed = util::ConnectionRng::Seed;
    // The wall clock that dates Retry tokens (seconds since the Unix epoch).
    using WallClock = std::function<std::chrono::sys_seconds()>;

    // ---- routing and events (endpoint.cpp) ----

    // `server_config` absent: a client-only endpoint. The generator is seeded from `seed`,
    // else from the configuration's seed, else from the system.
    Endpoint(std::shared_ptr<const config::EndpointConfig> config,
             std::shared_ptr<const config::ServerConfig> server_config, bool mtu_discovery_allowed,
             std::optional<Seed> seed = std::nullopt);
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Applies to every datagram handled afterwards; connections keep what they were made with.
    void set_server_config(std::shared_ptr<const config::ServerConfig> server_config);
    // Replaces the system clock that dates and checks Retry tokens (tests).
    void set_wall_clock(WallClock clock);

    // One received datagram. `buf` comes in empty; a response is written into it and its
    // `Transmit` says how long it is.
    [[nodiscard]] std::optional<DatagramEvent> handle(util::Instant now, const SocketAddress& remote,
                                                      std::optional<IpAddress> local_ip,
                                                      std::optional<EcnCodepoint> ecn, util::BytesMut data,
                                                      util::BytesMut& buf);
    // The connection that `handle` would give a short-header datagram to, read off the bytes
    // (after a PROXY v2 header where the server takes one) without copying or decoding them:
    // so that a caller whose queue for that connection is full can drop the datagram before
    // it pays for either. None for any other datagram.
    [[nodiscard]] std::optional<ConnectionHandle> short_header_connection(std::span<const std::uint8_t> datagram) const;
    // Bookkeeping for one event of connection `ch`; a returned event (new local ids) goes to
    // that connection.
    [[nodiscard]] std::optional<ConnectionEvent> handle_event(ConnectionHandle ch, EndpointEvent event);

    [[nodiscard]] std::size_t open_connections() const noexcept { return connections_.len(); }
    [[nodiscard]] std::size_t pending_incoming() const noexcept { return incoming_buffers_.len(); }
    [[nodiscard]] std::uint64_t incoming_buffered_bytes() const noexcept { return all_incoming_buffers_total_bytes_; }
    [[nodiscard]] const config::EndpointConfig& config() const noexcept { return *config_; }
    [[nodiscard]] const std::shared_ptr<const config::ServerConfig>& server_config() const noexcept {
        return server_config_;
    }
    [[nodiscard]] const ConnectionIndex& index() const noexcept { return index_; }
    [[nodiscard]] const ConnectionMeta* connection_meta(ConnectionHandle ch) const noexcept {
        return connections_.get(ch.value);
    }

    // Cuts a PROXY v2 header off `data` (left whole, with a rate-limited warning, when the
    // header is not valid).
    [[nodiscard]] std::optional<util::Bytes> parse_ppv2_header(util::Instant now, util::BytesMut& data);
    // A fresh local id routed to `ch`, never one in use; an empty one (zero-length ids) at once.
    [[nodiscard]] ConnectionId allocate_local_cid(ConnectionHandle ch);
    // With ids of 1 to 4 bytes: fewer than a quarter of the id space is left.
    [[nodiscard]] bool cid_space_exhausted() const noexcept;

    // ---- incoming attempts (incoming.cpp) ----

    [[nodiscard]] std::expected<std::pair<ConnectionHandle, std::unique_ptr<Connection>>, AcceptFailure> accept(
        Incoming incoming, util::Instant now, util::BytesMut& buf,
        std::shared_ptr<const config::ServerConfig> server_config = nullptr);
    // A CONNECTION_REFUSED close.
    [[nodiscard]] Transmit refuse(Incoming incoming, util::BytesMut& buf);
    // A Retry; fails, handing the attempt back, when its address is validated already.
    [[nodiscard]] std::expected<Transmit, Incoming> retry(Incoming incoming, util::BytesMut& buf);
    void ignore(Incoming incoming);

    // Screening of a first Initial before its header protection is removed.
    [[nodiscard]] std::optional<transport_error::Error> early_validate_first_packet(
        const packet::PartialDecode& initial) const;
    [[nodiscard]] std::optional<DatagramEvent> handle_first_packet(util::Instant now, const FourTuple& addresses,
                                                                   std::optional<EcnCodepoint> ecn,
                                                                   std::optional<util::Bytes> ppv2_header,
                                                                   packet::Packet packet,
                                                                   std::optional<util::BytesMut> rest,
                                                                   crypto::Keys keys, util::BytesMut& buf);
    // An Initial packet carrying only a CONNECTION_CLOSE for `error`, at most 1200 bytes.
    [[nodiscard]] Transmit initial_close(std::uint32_t version, const FourTuple& addresses, const crypto::Keys& keys,
                                         const ConnectionId& remote_cid, const transport_error::Error& error,
                                         util::BytesMut& buf);

    // ---- outgoing connections, stateless resets, new ids (outgoing.cpp) ----

    [[nodiscard]] std::expected<std::pair<ConnectionHandle, std::unique_ptr<Connection>>, ConnectError> connect(
        util::Instant now, const config::ClientConfig& config, const SocketAddress& remote,
        std::string_view server_name);
    // The answer to a datagram of `len` bytes for an unknown connection, rate-limited and
    // always shorter than that datagram.
    [[nodiscard]] std::optional<Transmit> stateless_reset(util::Instant now, std::size_t len,
                                                          const FourTuple& addresses, const ConnectionId& dst_cid,
                                                          util::BytesMut& buf);
    [[nodiscard]] ConnectionEvent send_new_identifiers(util::Instant now, ConnectionHandle ch, std::uint64_t n);

private:
    struct AddConnection {
        ConnectionHandle handle;
        std::uint32_t version = 1;
        ConnectionId init_cid;
        ConnectionId loc_cid;
        ConnectionId rem_cid;
        FourTuple addresses;
        util::Instant now;
        std::unique_ptr<crypto::Session> tls;
        std::shared_ptr<const config::TransportConfig> transport;
        std::shared_ptr<const config::ServerConfig> server_config;  // none: a client connection
        std::optional<ConnectionId> pref_addr_cid;
        bool path_validated = false;
    };
    // The parameters both sides announce; the server adds its own.
    [[nodiscard]] transport_parameters::TransportParameters local_parameters(const config::TransportConfig& transport,
                                                                             const ConnectionId& loc_cid) const;
    [[nodiscard]] frame::ResetTokenBytes reset_token_bytes(const ConnectionId& cid) const;
    void clean_up_incoming(const Incoming& incoming);
    [[nodiscard]] std::unique_ptr<Connection> add_connection(AddConnection args);
    [[nodiscard]] Transmit version_negotiation(const packet::UnsupportedVersion& packet, const FourTuple& addresses,
                                               util::BytesMut& buf);
    [[nodiscard]] std::chrono::sys_seconds wall_now() const;

    util::ConnectionRng rng_;
    ConnectionIndex index_;
    SlotTable<ConnectionMeta> connections_;
    std::unique_ptr<cid_generator::ConnectionIdGenerator> cid_generator_;
    std::shared_ptr<const config::EndpointConfig> config_;
    std::shared_ptr<const config::ServerConfig> server_config_;
    bool mtu_discovery_allowed_;
    std::optional<util::Instant> last_reset_at_;
    SlotTable<IncomingBuffer> incoming_buffers_;
    std::uint64_t all_incoming_buffers_total_bytes_ = 0;

    WallClock wall_clock_;
    // Datagrams without a valid PROXY v2 header: the first warning, then one per 10 s
    // telling how many were left out.
    std::optional<util::Instant> ppv2_warned_at_;
    std::uint64_t ppv2_warnings_suppressed_ = 0;
};

}  // namespace hallet_proto::endpoint

// "FourTuple { remote: 192.0.2.1:443, local_ip: None }".
template <>
struct fmt::formatter<hallet_proto::endpoint::FourTuple> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::endpoint::FourTuple& t, fmt::format_context& ctx) const -> decltype(ctx.out());
};

// "ConnectionIndex { connection_ids_initial: 1, connection_ids: 5, … }": each map by its
// number of entries (the reset tokens by remote address).
template <>
struct fmt::formatter<hallet_proto::endpoint::ConnectionIndex> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::endpoint::ConnectionIndex& index, fmt::format_context& ctx) const
        -> decltype(ctx.out());
};

// "Endpoint { rng: .., index: ConnectionIndex { … }, connections: 2, config: EndpointConfig { … },
// server_config: Some(…), incoming_buffers.len: 0, all_incoming_buffers_total_bytes: 0 }".
template <>
struct fmt::formatter<hallet_proto::endpoint::Endpoint> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::endpoint::Endpoint& endpoint, fmt::format_context& ctx) const
        -> decltype(ctx.out());
};

// "Incoming { addresses: FourTuple { … }, ecn: None, retry_src_cid: None, orig_dst_cid: …, incoming_idx: 0, .. }".
template <>
struct fmt::formatter<hallet_proto::endpoint::Incoming> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::endpoint::Incoming& incoming, fmt::format_context& ctx) const
        -> decltype(ctx.out());
};

// "endpoint stopping", "invalid remote address: 0.0.0.0:443", …; debug the variant name,
// with its value in parentheses where it has one.
template <>
struct fmt::formatter<hallet_proto::endpoint::ConnectError> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::endpoint::ConnectError& e, fmt::format_context& ctx) const -> decltype(ctx.out());
};

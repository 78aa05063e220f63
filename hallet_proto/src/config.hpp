#pragma once

// The records that configure the QUIC core: per-connection transport settings, the
// settings of one endpoint (one UDP socket), and what an endpoint needs to accept or to
// open connections. Plain data with defaults and chaining setters. Once a record is shared
// (`std::shared_ptr<const …>`) it is never changed: a connection reads the settings it was
// created with for its whole life, and new settings mean a new record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "hallet_proto/cid_generator.hpp"
#include "hallet_proto/coding.hpp"
#include "hallet_proto/congestion/controller.hpp"
#include "hallet_proto/crypto/session.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/transport_parameters.hpp"
#include "hallet_proto/util/time.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::config {

// Path MTU discovery (RFC 8899).
struct MtuDiscoveryConfig {
    // After a finished search, the wait before searching for a larger MTU again.
    util::Duration interval = util::Duration::from_secs(600);
    // The largest UDP payload probed.
    std::uint16_t upper_bound = 1452;
    // A search stops when the next probe would gain less than this over the last success.
    std::uint16_t minimum_change = 20;
    // After a black hole, the wait before probing again.
    util::Duration black_hole_cooldown = util::Duration::from_secs(60);

    friend bool operator==(const MtuDiscoveryConfig&, const MtuDiscoveryConfig&) = default;
};

// What the connection asks of the peer's acknowledgements when the extension is on. No
// defaults: whoever turns the extension on chooses every value.
struct AckFrequencyConfig {
    VarInt ack_eliciting_threshold;
    std::optional<util::Duration> max_ack_delay;  // none: the connection's own max_ack_delay
    VarInt reordering_threshold;

    friend bool operator==(const AckFrequencyConfig&, const AckFrequencyConfig&) = default;
};

class TransportConfig {
public:
    // Every default; the congestion controller is CUBIC with its default initial window.
    TransportConfig();

    // Streams the peer may have open at once, per direction.
    [[nodiscard]] VarInt max_concurrent_bidi_streams() const noexcept { return max_concurrent_bidi_streams_; }
    TransportConfig& max_concurrent_bidi_streams(VarInt value) noexcept;
    [[nodiscard]] VarInt max_concurrent_uni_streams() const noexcept { return max_concurrent_uni_streams_; }
    TransportConfig& max_concurrent_uni_streams(VarInt value) noexcept;
    // Milliseconds; none means no idle timeout from this side (advertised as 0).
    [[nodiscard]] std::optional<VarInt> max_idle_timeout() const noexcept { return max_idle_timeout_; }
    TransportConfig& max_idle_timeout(std::optional<VarInt> milliseconds) noexcept;
    [[nodiscard]] VarInt stream_receive_window() const noexcept { return stream_receive_window_; }
    TransportConfig& stream_receive_window(VarInt bytes) noexcept;
    // The connection-level receive window (initial MAX_DATA). Twice the stream window by
    // default, so that one peer cannot park every stream's window behind gaps.
    [[nodiscard]] VarInt receive_window() const noexcept { return receive_window_; }
    TransportConfig& receive_window(VarInt bytes) noexcept;
    // Stream data buffered for sending and not yet acknowledged, over all streams.
    [[nodiscard]] std::uint64_t send_window() const noexcept { return send_window_; }
    TransportConfig& send_window(std::uint64_t bytes) noexcept;
    [[nodiscard]] std::uint32_t packet_threshold() const noexcept { return packet_threshold_; }
    TransportConfig& packet_threshold(std::uint32_t packets) noexcept;
    // A multiple of the RTT.
    [[nodiscard]] float time_threshold() const noexcept { return time_threshold_; }
    TransportConfig& time_threshold(float rtts) noexcept;
    [[nodiscard]] util::Duration initial_rtt() const noexcept { return initial_rtt_; }
    TransportConfig& initial_rtt(util::Duration rtt) noexcept;
    [[nodiscard]] std::uint16_t initial_mtu() const noexcept { return initial_mtu_; }
    TransportConfig& initial_mtu(std::uint16_t bytes) noexcept;
    [[nodiscard]] std::uint16_t min_mtu() const noexcept { return min_mtu_; }
    TransportConfig& min_mtu(std::uint16_t bytes) noexcept;
    // None turns MTU discovery off.
    [[nodiscard]] const std::optional<MtuDiscoveryConfig>& mtu_discovery_config() const noexcept {
        return mtu_discovery_config_;
    }
    TransportConfig& mtu_discovery_config(std::optional<MtuDiscoveryConfig> config) noexcept;
    [[nodiscard]] const std::optional<AckFrequencyConfig>& ack_frequency_config() const noexcept {
        return ack_frequency_config_;
    }
    TransportConfig& ack_frequency_config(std::optional<AckFrequencyConfig> config) noexcept;
    [[nodiscard]] std::uint32_t persistent_congestion_threshold() const noexcept {
        return persistent_congestion_threshold_;
    }
    TransportConfig& persistent_congestion_threshold(std::uint32_t value) noexcept;
    [[nodiscard]] std::optional<util::Duration> keep_alive_interval() const noexcept { return keep_alive_interval_; }
    TransportConfig& keep_alive_interval(std::optional<util::Duration> interval) noexcept;
    [[nodiscard]] std::size_t crypto_buffer_size() const noexcept { return crypto_buffer_size_; }
    TransportConfig& crypto_buffer_size(std::size_t bytes) noexcept;
    [[nodiscard]] bool allow_spin() const noexcept { return allow_spin_; }
    TransportConfig& allow_spin(bool value) noexcept;
    // None refuses unreliable datagrams.
    [[nodiscard]] std::optional<std::size_t> datagram_receive_buffer_size() const noexcept {
        return datagram_receive_buffer_size_;
    }
    TransportConfig& datagram_receive_buffer_size(std::optional<std::size_t> bytes) noexcept;
    [[nodiscard]] std::size_t datagram_send_buffer_size() const noexcept { return datagram_send_buffer_size_; }
    TransportConfig& datagram_send_buffer_size(std::size_t bytes) noexcept;
    [[nodiscard]] const std::shared_ptr<const congestion::ControllerFactory>& congestion_controller_factory()
        const noexcept {
        return congestion_controller_factory_;
    }
    // Replaces the shared factory (and releases the previous one); an empty one stops the process.
    // The core's own are `cubic::CubicConfig`, `new_reno::NewRenoConfig` and `bbr::BbrConfig`.
    TransportConfig& congestion_controller_factory(std::shared_ptr<const congestion::ControllerFactory> factory);
    [[nodiscard]] bool enable_segmentation_offload() const noexcept { return enable_segmentation_offload_; }
    TransportConfig& enable_segmentation_offload(bool value) noexcept;

private:
    VarInt max_concurrent_bidi_streams_{100};
    VarInt max_concurrent_uni_streams_{100};
    std::optional<VarInt> max_idle_timeout_{VarInt(30'000)};
    VarInt stream_receive_window_{1'250'000};
    VarInt receive_window_{2'500'000};
    std::uint64_t send_window_ = 10'000'000;
    std::uint32_t packet_threshold_ = 3;
    float time_threshold_ = 9.0F / 8.0F;
    util::Duration initial_rtt_ = util::Duration::from_millis(333);
    std::uint16_t initial_mtu_ = 1200;
    std::uint16_t min_mtu_ = 1200;
    std::optional<MtuDiscoveryConfig> mtu_discovery_config_{MtuDiscoveryConfig{}};
    std::optional<AckFrequencyConfig> ack_frequency_config_;
    std::uint32_t persistent_congestion_threshold_ = 3;
    std::optional<util::Duration> keep_alive_interval_;
    std::size_t crypto_buffer_size_ = 16 * 1024;
    bool allow_spin_ = true;
    std::optional<std::size_t> datagram_receive_buffer_size_{1'250'000};
    std::size_t datagram_send_buffer_size_ = 1024 * 1024;
    std::shared_ptr<const congestion::ControllerFactory> congestion_controller_factory_;
    bool enable_segmentation_offload_ = true;
};

class EndpointConfig {
public:
    // `reset_key` derives the stateless-reset tokens; an empty one stops the process.
    explicit EndpointConfig(std::shared_ptr<const crypto::HmacKey> reset_key);

    [[nodiscard]] const std::shared_ptr<const crypto::HmacKey>& reset_key() const noexcept { return reset_key_; }
    EndpointConfig& reset_key(std::shared_ptr<const crypto::HmacKey> key);
    [[nodiscard]] VarInt max_udp_payload_size() const noexcept { return max_udp_payload_size_; }
    EndpointConfig& max_udp_payload_size(VarInt bytes) noexcept;
    // Called once per endpoint for its connection-id generator.
    [[nodiscard]] const cid_generator::ConnectionIdGeneratorFactory& cid_generator_factory() const noexcept {
        return cid_generator_factory_;
    }
    EndpointConfig& cid_generator_factory(cid_generator::ConnectionIdGeneratorFactory factory);
    // Versions accepted from clients, in preference order; others get version negotiation.
    [[nodiscard]] const std::vector<std::uint32_t>& supported_versions() const noexcept { return supported_versions_; }
    EndpointConfig& supported_versions(std::vector<std::uint32_t> versions);
    [[nodiscard]] bool grease_quic_bit() const noexcept { return grease_quic_bit_; }
    EndpointConfig& grease_quic_bit(bool value) noexcept;
    // The least time between two stateless resets this endpoint sends.
    [[nodiscard]] util::Duration min_stateless_reset_interval() const noexcept { return min_stateless_reset_interval_; }
    EndpointConfig& min_stateless_reset_interval(util::Duration interval) noexcept;
    // A fixed seed for the endpoint's generator (reproducible tests); none draws one.
    [[nodiscard]] const std::optional<std::array<std::uint8_t, 32>>& rng_seed() const noexcept { return rng_seed_; }
    EndpointConfig& rng_seed(std::optional<std::array<std::uint8_t, 32>> seed) noexcept;

private:
    std::shared_ptr<const crypto::HmacKey> reset_key_;
    VarInt max_udp_payload_size_{1472};
    cid_generator::ConnectionIdGeneratorFactory cid_generator_factory_;
    std::vector<std::uint32_t> supported_versions_;
    bool grease_quic_bit_ = true;
    util::Duration min_stateless_reset_interval_ = util::Duration::from_millis(20);
    std::optional<std::array<std::uint8_t, 32>> rng_seed_;
};

class ServerConfig {
public:
    // Fresh default transport settings; empty `crypto` or `token_key` stops the process.
    ServerConfig(std::shared_ptr<const crypto::ServerConfig> crypto,
                 std::shared_ptr<const crypto::HandshakeTokenKey> token_key);

    [[nodiscard]] const std::shared_ptr<const TransportConfig>& transport() const noexcept { return transport_; }
    ServerConfig& transport(std::shared_ptr<const TransportConfig> transport);
    [[nodiscard]] const std::shared_ptr<const crypto::ServerConfig>& crypto() const noexcept { return crypto_; }
    ServerConfig& crypto(std::shared_ptr<const crypto::ServerConfig> crypto);
    [[nodiscard]] const std::shared_ptr<const crypto::HandshakeTokenKey>& token_key() const noexcept {
        return token_key_;
    }
    ServerConfig& token_key(std::shared_ptr<const crypto::HandshakeTokenKey> key);
    [[nodiscard]] util::Duration retry_token_lifetime() const noexcept { return retry_token_lifetime_; }
    ServerConfig& retry_token_lifetime(util::Duration lifetime) noexcept;
    // Whether a client may change its address; off also advertises disable_active_migration.
    [[nodiscard]] bool migration() const noexcept { return migration_; }
    ServerConfig& migration(bool value) noexcept;
    // The endpoint strips a PROXY protocol v2 header from the front of each received datagram.
    [[nodiscard]] bool ppv2_enabled() const noexcept { return ppv2_enabled_; }
    ServerConfig& ppv2_enabled(bool value) noexcept;
    [[nodiscard]] const std::optional<transport_parameters::SocketAddressV4>& preferred_address_v4() const noexcept {
        return preferred_address_v4_;
    }
    ServerConfig& preferred_address_v4(std::optional<transport_parameters::SocketAddressV4> address) noexcept;
    [[nodiscard]] const std::optional<transport_parameters::SocketAddressV6>& preferred_address_v6() const noexcept {
        return preferred_address_v6_;
    }
    ServerConfig& preferred_address_v6(std::optional<transport_parameters::SocketAddressV6> address) noexcept;
    // Connection attempts held undecided at once.
    [[nodiscard]] std::size_t max_incoming() const noexcept { return max_incoming_; }
    ServerConfig& max_incoming(std::size_t count) noexcept;
    // Bytes of further datagrams buffered for one undecided attempt, and over all of them.
    [[nodiscard]] std::uint64_t incoming_buffer_size() const noexcept { return incoming_buffer_size_; }
    ServerConfig& incoming_buffer_size(std::uint64_t bytes) noexcept;
    [[nodiscard]] std::uint64_t incoming_buffer_size_total() const noexcept { return incoming_buffer_size_total_; }
    ServerConfig& incoming_buffer_size_total(std::uint64_t bytes) noexcept;

private:
    std::shared_ptr<const TransportConfig> transport_;
    std::shared_ptr<const crypto::ServerConfig> crypto_;
    std::shared_ptr<const crypto::HandshakeTokenKey> token_key_;
    util::Duration retry_token_lifetime_ = util::Duration::from_secs(15);
    bool migration_ = true;
    bool ppv2_enabled_ = false;
    std::optional<transport_parameters::SocketAddressV4> preferred_address_v4_;
    std::optional<transport_parameters::SocketAddressV6> preferred_address_v6_;
    std::size_t max_incoming_ = 1 << 16;
    std::uint64_t incoming_buffer_size_ = 10 << 20;
    std::uint64_t incoming_buffer_size_total_ = 100 << 20;
};

class ClientConfig {
public:
    // Makes the destination id of a client's first Initial packet, once per connection.
    using FirstDcidGenerator = std::function<shared::ConnectionId()>;

    // Fresh default transport settings, 20 random bytes as the first destination id, version 1.
    // An empty `crypto` stops the process.
    explicit ClientConfig(std::shared_ptr<const crypto::ClientConfig> crypto);

    [[nodiscard]] const std::shared_ptr<const TransportConfig>& transport() const noexcept { return transport_; }
    // Replaces the shared transport settings (and releases the previous record).
    ClientConfig& transport_config(std::shared_ptr<const TransportConfig> transport);
    [[nodiscard]] const std::shared_ptr<const crypto::ClientConfig>& crypto() const noexcept { return crypto_; }
    ClientConfig& crypto(std::shared_ptr<const crypto::ClientConfig> crypto);
    [[nodiscard]] const FirstDcidGenerator& first_dcid_generator() const noexcept { return first_dcid_generator_; }
    ClientConfig& first_dcid_generator(FirstDcidGenerator generator);
    [[nodiscard]] std::uint32_t quic_version() const noexcept { return quic_version_; }
    ClientConfig& quic_version(std::uint32_t version) noexcept;

private:
    std::shared_ptr<const TransportConfig> transport_;
    std::shared_ptr<const crypto::ClientConfig> crypto_;
    FirstDcidGenerator first_dcid_generator_;
    std::uint32_t quic_version_ = 1;
};

// The transport parameters that follow from the settings alone: idle timeout, UDP payload
// size, flow-control windows, stream limits, datagram frame size and the grease bit. The
// endpoint adds what depends on the connection (connection ids, reset token, migration,
// preferred address, connection-id limit).
[[nodiscard]] transport_parameters::TransportParameters advertised_parameters(const TransportConfig& transport,
                                                                              const EndpointConfig& endpoint);

}  // namespace hallet_proto::config

// Debug texts for logs: fields by name in declaration order; keys, crypto and factories elided.
template <>
struct fmt::formatter<hallet_proto::config::TransportConfig> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::config::TransportConfig& config, fmt::format_context& ctx) const
        -> decltype(ctx.out());
};
template <>
struct fmt::formatter<hallet_proto::config::EndpointConfig> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::config::EndpointConfig& config, fmt::format_context& ctx) const
        -> decltype(ctx.out());
};
template <>
struct fmt::formatter<hallet_proto::config::ServerConfig> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::config::ServerConfig& config, fmt::format_context& ctx) const
        -> decltype(ctx.out());
};

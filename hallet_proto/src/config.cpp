/*
 * Builds and changes the configuration records, derives the advertised transport parameters from
 * them and writes them as log text. Setters go through set, which assigns one field and returns
 * the same record; shared pointers pass through required first, so constructors and setters do not
 * store an empty one. advertised_parameters and the formatters read the records through their
 * getters and change nothing.
 */
#include "hallet_proto/config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/logging/log.hpp"
#include "hallet_proto/congestion/cubic.hpp"

namespace hallet_proto::config {

namespace {

constexpr std::string_view kLogTarget = "hallet_proto::config";

// The records hold their keys, factories and TLS sides by shared reference; an empty
// one would only fail later, far from the caller that forgot it.
template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> value, std::string_view what) {
    // The check runs before any assignment, so a record is not left holding an empty pointer. The
    // text in what is the only hint to which setting was missing.
    if (!value) KLOG_FATAL("configuration record given no {}", what);
    return value;
}

// Version 1, then drafts 29 to 34.
std::vector<std::uint32_t> default_supported_versions() {
    // The order matters, since the list is read as a preference order: version 1 stands first. The
    // loop includes both ends, 0x1d being 29 and 0x22 being 34, so the list has seven entries.
    std::vector<std::uint32_t> versions{1};
    for (std::uint32_t draft = 0xff00001d; draft <= 0xff000022; ++draft) versions.push_back(draft);
    return versions;
}

// Setters that replace one field and hand the record back for the next call.
template <class Record, class Field, class Value>
Record& set(Record& record, Field& field, Value&& value) {
    // Forwarding lets vectors and function objects be moved in instead of copied. The returned
    // reference is to the caller's own record, so a chain begun on a temporary has to be copied or
    // moved out before the full expression ends.
    field = std::forward<Value>(value);
    return record;
}

}  // namespace

// The other fields take their defaults from their declarations. The factory is made here, so that
// only this source file needs the CUBIC header. Copies of a record share one factory until a
// setter replaces it.
TransportConfig::TransportConfig()
    : congestion_controller_factory_(std::make_shared<congestion::cubic::CubicConfig>()) {}

// The setters for plain values store what they are given. Ranges and relations between fields,
// such as min_mtu against initial_mtu, are not checked here and are left to the caller.
TransportConfig& TransportConfig::max_concurrent_bidi_streams(VarInt value) noexcept {
    return set(*this, max_concurrent_bidi_streams_, value);
}
TransportConfig& TransportConfig::max_concurrent_uni_streams(VarInt value) noexcept {
    return set(*this, max_concurrent_uni_streams_, value);
}
// Both none and zero end up as 0 in the advertised parameters, so the peer cannot tell them apart.
TransportConfig& TransportConfig::max_idle_timeout(std::optional<VarInt> milliseconds) noexcept {
    return set(*this, max_idle_timeout_, milliseconds);
}
TransportConfig& TransportConfig::stream_receive_window(VarInt bytes) noexcept {
    return set(*this, stream_receive_window_, bytes);
}
// Setting the stream window does not adjust this one. The default ratio of two (2,500,000 to
// 1,250,000 bytes) holds only until one of them is changed, so a caller who raises the stream
// window normally raises this as well.
TransportConfig& TransportConfig::receive_window(VarInt bytes) noexcept { return set(*this, receive_window_, bytes); }
TransportConfig& TransportConfig::send_window(std::uint64_t bytes) noexcept { return set(*this, send_window_, bytes); }
TransportConfig& TransportConfig::packet_threshold(std::uint32_t packets) noexcept {
    return set(*this, packet_threshold_, packets);
}
// With the default of 9/8, an RTT of 80 ms gives 90 ms.
TransportConfig& TransportConfig::time_threshold(float rtts) noexcept { return set(*this, time_threshold_, rtts); }
TransportConfig& TransportConfig::initial_rtt(util::Duration rtt) noexcept { return set(*this, initial_rtt_, rtt); }
TransportConfig& TransportConfig::initial_mtu(std::uint16_t bytes) noexcept { return set(*this, initial_mtu_, bytes); }
TransportConfig& TransportConfig::min_mtu(std::uint16_t bytes) noexcept { return set(*this, min_mtu_, bytes); }
// The whole record is replaced. To change one value and keep the others, copy the current
// settings, edit the copy and pass it back; a newly made MtuDiscoveryConfig brings its own
// defaults for the rest.
TransportConfig& TransportConfig::mtu_discovery_config(std::optional<MtuDiscoveryConfig> config) noexcept {
    return set(*this, mtu_discovery_config_, config);
}
// The field starts out empty, so the extension has to be asked for here.
TransportConfig& TransportConfig::ack_frequency_config(std::optional<AckFrequencyConfig> config) noexcept {
    return set(*this, ack_frequency_config_, config);
}
TransportConfig& TransportConfig::persistent_congestion_threshold(std::uint32_t value) noexcept {
    return set(*this, persistent_congestion_threshold_, value);
}
TransportConfig& TransportConfig::keep_alive_interval(std::optional<util::Duration> interval) noexcept {
    return set(*this, keep_alive_interval_, interval);
}
TransportConfig& TransportConfig::crypto_buffer_size(std::size_t bytes) noexcept {
    return set(*this, crypto_buffer_size_, bytes);
}
TransportConfig& TransportConfig::allow_spin(bool value) noexcept { return set(*this, allow_spin_, value); }
TransportConfig& TransportConfig::datagram_receive_buffer_size(std::optional<std::size_t> bytes) noexcept {
    return set(*this, datagram_receive_buffer_size_, bytes);
}
TransportConfig& TransportConfig::datagram_send_buffer_size(std::size_t bytes) noexcept {
    return set(*this, datagram_send_buffer_size_, bytes);
}
// The pointer is checked before set assigns it, so the current factory is not released in favour
// of an empty one.
TransportConfig& TransportConfig::congestion_controller_factory(
    std::shared_ptr<const congestion::ControllerFactory> factory) {
    return set(*this, congestion_controller_factory_, required(std::move(factory), "congestion controller factory"));
}
TransportConfig& TransportConfig::enable_segmentation_offload(bool value) noexcept {
    return set(*this, enable_segmentation_offload_, value);
}

// The default factory is a function that makes a new generator on each call, so endpoints that
// share this record do not share generator state. Only the reset key has no default and must come
// from the caller.
EndpointConfig::EndpointConfig(std::shared_ptr<const crypto::HmacKey> reset_key)
    : reset_key_(required(std::move(reset_key), "reset key")),
      cid_generator_factory_([] { return std::make_unique<cid_generator::HashedConnectionIdGenerator>(); }),
      supported_versions_(default_supported_versions()) {}

// Reset tokens derived under different keys do not match. Endpoints that must produce the same
// token for the same connection id therefore need the same key.
EndpointConfig& EndpointConfig::reset_key(std::shared_ptr<const crypto::HmacKey> key) {
    return set(*this, reset_key_, required(std::move(key), "reset key"));
}
EndpointConfig& EndpointConfig::max_udp_payload_size(VarInt bytes) noexcept {
    return set(*this, max_udp_payload_size_, bytes);
}
EndpointConfig& EndpointConfig::cid_generator_factory(cid_generator::ConnectionIdGeneratorFactory factory) {
    // required takes shared pointers only, so the function object is tested here. Calling an empty
    // std::function would throw later, at the point where an endpoint wants its generator.
    if (!factory) KLOG_FATAL("configuration record given no connection id generator factory");
    return set(*this, cid_generator_factory_, std::move(factory));
}
// The new list replaces the defaults and is not merged with them, so version 1 must be in it if it
// is still wanted. Its order is kept.
EndpointConfig& EndpointConfig::supported_versions(std::vector<std::uint32_t> versions) {
    return set(*this, supported_versions_, std::move(versions));
}
EndpointConfig& EndpointConfig::grease_quic_bit(bool value) noexcept { return set(*this, grease_quic_bit_, value); }
EndpointConfig& EndpointConfig::min_stateless_reset_interval(util::Duration interval) noexcept {
    return set(*this, min_stateless_reset_interval_, interval);
}
EndpointConfig& EndpointConfig::rng_seed(std::optional<std::array<std::uint8_t, 32>> seed) noexcept {
    return set(*this, rng_seed_, seed);
}

// The default transport settings are const from the start and cannot be edited through this
// record. To change them, fill in a separate TransportConfig and hand it to transport().
ServerConfig::ServerConfig(std::shared_ptr<const crypto::ServerConfig> crypto,
                           std::shared_ptr<const crypto::HandshakeTokenKey> token_key)
    : transport_(std::make_shared<const TransportConfig>()),
      crypto_(required(std::move(crypto), "TLS server configuration")),
      token_key_(required(std::move(token_key), "token key")) {}

// Only this record is pointed at the new settings. Copies of it, and whoever else holds the old
// pointer, keep the settings they had.
ServerConfig& ServerConfig::transport(std::shared_ptr<const TransportConfig> transport) {
    return set(*this, transport_, required(std::move(transport), "transport settings"));
}
ServerConfig& ServerConfig::crypto(std::shared_ptr<const crypto::ServerConfig> crypto) {
    return set(*this, crypto_, required(std::move(crypto), "TLS server configuration"));
}
ServerConfig& ServerConfig::token_key(std::shared_ptr<const crypto::HandshakeTokenKey> key) {
    return set(*this, token_key_, required(std::move(key), "token key"));
}
ServerConfig& ServerConfig::retry_token_lifetime(util::Duration lifetime) noexcept {
    return set(*this, retry_token_lifetime_, lifetime);
}
ServerConfig& ServerConfig::migration(bool value) noexcept { return set(*this, migration_, value); }
ServerConfig& ServerConfig::ppv2_enabled(bool value) noexcept { return set(*this, ppv2_enabled_, value); }
ServerConfig& ServerConfig::preferred_address_v4(
    std::optional<transport_parameters::SocketAddressV4> address) noexcept {
    return set(*this, preferred_address_v4_, address);
}
ServerConfig& ServerConfig::preferred_address_v6(
    std::optional<transport_parameters::SocketAddressV6> address) noexcept {
    return set(*this, preferred_address_v6_, address);
}
ServerConfig& ServerConfig::max_incoming(std::size_t count) noexcept { return set(*this, max_incoming_, count); }
ServerConfig& ServerConfig::incoming_buffer_size(std::uint64_t bytes) noexcept {
    return set(*this, incoming_buffer_size_, bytes);
}
// This limit is independent of the one for a single attempt. With the defaults, 10 MiB each and
// 100 MiB in all, ten attempts with full buffers use up the total.
ServerConfig& ServerConfig::incoming_buffer_size_total(std::uint64_t bytes) noexcept {
    return set(*this, incoming_buffer_size_total_, bytes);
}

// Each call of the default generator draws a fresh id. Its 20 bytes are the longest connection id
// QUIC version 1 allows, and well above the 8 bytes it demands of a client's first destination id.
ClientConfig::ClientConfig(std::shared_ptr<const crypto::ClientConfig> crypto)
    : transport_(std::make_shared<const TransportConfig>()),
      crypto_(required(std::move(crypto), "TLS client configuration")),
      first_dcid_generator_([] { return cid_generator::RandomConnectionIdGenerator(20).generate_cid(); }) {}

ClientConfig& ClientConfig::transport_config(std::shared_ptr<const TransportConfig> transport) {
    return set(*this, transport_, required(std::move(transport), "transport settings"));
}
ClientConfig& ClientConfig::crypto(std::shared_ptr<const crypto::ClientConfig> crypto) {
    return set(*this, crypto_, required(std::move(crypto), "TLS client configuration"));
}
ClientConfig& ClientConfig::first_dcid_generator(FirstDcidGenerator generator) {
    // As with the generator factory of an endpoint, an empty function is caught here and not at
    // the first connection attempt.
    if (!generator) KLOG_FATAL("configuration record given no first destination id generator");
    return set(*this, first_dcid_generator_, std::move(generator));
}
// The number is stored without comparing it to an endpoint's supported_versions, which is a
// separate record.
ClientConfig& ClientConfig::quic_version(std::uint32_t version) noexcept { return set(*this, quic_version_, version); }

transport_parameters::TransportParameters advertised_parameters(const TransportConfig& transport,
                                                                const EndpointConfig& endpoint) {
    // A datagram frame cannot carry more than 65535 bytes, however large the buffer.
    constexpr std::size_t kMaxDatagramFrameSize = 65535;

    transport_parameters::TransportParameters params;
    // Zero is how QUIC says that this side sets no idle timeout, so none needs no case of its own.
    params.max_idle_timeout = transport.max_idle_timeout().value_or(VarInt(0));
    params.max_udp_payload_size = endpoint.max_udp_payload_size();
    params.initial_max_data = transport.receive_window();
    // QUIC has three initial stream limits: for bidirectional streams we open, for those the peer
    // opens, and for the peer's unidirectional streams. The settings have one stream window, so
    // all three get the same value.
    params.initial_max_stream_data_bidi_local = transport.stream_receive_window();
    params.initial_max_stream_data_bidi_remote = transport.stream_receive_window();
    params.initial_max_stream_data_uni = transport.stream_receive_window();
    params.initial_max_streams_bidi = transport.max_concurrent_bidi_streams();
    params.initial_max_streams_uni = transport.max_concurrent_uni_streams();
    // Without a receive buffer the parameter keeps its default, and the peer is not told of any
    // datagram support.
    if (const auto size = transport.datagram_receive_buffer_size()) {
        // The cap has to come before the cast, or a buffer size beyond 32 bits would be cut to its
        // low bits. The default buffer of 1,250,000 bytes is advertised as 65535, one of 1000
        // bytes as 1000.
        params.max_datagram_frame_size = VarInt(static_cast<std::uint32_t>(std::min(*size, kMaxDatagramFrameSize)));
    }
    params.grease_quic_bit = endpoint.grease_quic_bit();
    return params;
}

}  // namespace hallet_proto::config

namespace {

using fmt::format_to;
using hallet_proto::transport_parameters::SocketAddressV4;
using hallet_proto::transport_parameters::SocketAddressV6;

// Writes None, or the value wrapped as Some(30000). The value's own text comes from write, which
// must return the iterator where it stopped, because the closing bracket is written from there.
template <class T, class Write>
auto format_optional(fmt::format_context::iterator out, const std::optional<T>& value, Write write) {
    if (!value) return format_to(out, "None");
    out = format_to(out, "Some(");
    out = write(out, *value);
    return format_to(out, ")");
}

// Being generic, this one writer serves any optional whose value has a formatter of its own, such
// as VarInt, Duration and sizes.
auto plain = [](fmt::format_context::iterator out, const auto& value) { return format_to(out, "{}", value); };

auto write_v4 = [](fmt::format_context::iterator out, const SocketAddressV4& a) {
    return format_to(out, "{}.{}.{}.{}:{}", a.ip[0], a.ip[1], a.ip[2], a.ip[3], a.port);
};

auto write_v6 = [](fmt::format_context::iterator out, const SocketAddressV6& a) {
    // INET6_ADDRSTRLEN has room for the longest text and its terminator. The zero fill leaves an
    // empty string if the conversion writes nothing.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, a.ip.data(), text, sizeof(text));
    // The brackets keep the port's colon apart from those in the address.
    return format_to(out, "[{}]:{}", text, a.port);
};

// Doubled braces in these format strings print as single ones.
auto write_mtu_discovery = [](fmt::format_context::iterator out, const hallet_proto::config::MtuDiscoveryConfig& c) {
    return format_to(
        out, "MtuDiscoveryConfig {{ interval: {}, upper_bound: {}, minimum_change: {}, black_hole_cooldown: {} }}",
        c.interval, c.upper_bound, c.minimum_change, c.black_hole_cooldown);
};

auto write_ack_frequency = [](fmt::format_context::iterator out, const hallet_proto::config::AckFrequencyConfig& c) {
    out = format_to(out,
                    "AckFrequencyConfig {{ ack_eliciting_threshold: {}, max_ack_delay: ", c.ack_eliciting_threshold);
    // The optional delay sits between two plain fields, so the text is written in three steps,
    // each going on from the iterator that the step before returned.
    out = format_optional(out, c.max_ack_delay, plain);
    return format_to(out, ", reordering_threshold: {} }}", c.reordering_threshold);
};

}  // namespace

// The text is cut into pieces wherever an optional field occurs, and the fields are named by hand,
// so a new setting appears in logs only once it is added here. The debug flag is not consulted: {}
// and {:?} give the same text.
auto fmt::formatter<hallet_proto::config::TransportConfig>::format(const hallet_proto::config::TransportConfig& c,
                                                                   fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
    auto out = format_to(ctx.out(),
                         "TransportConfig {{ max_concurrent_bidi_streams: {}, max_concurrent_uni_streams: {}, "
                         "max_idle_timeout: ",
                         c.max_concurrent_bidi_streams(), c.max_concurrent_uni_streams());
    out = format_optional(out, c.max_idle_timeout(), plain);
    out = format_to(out,
                    ", stream_receive_window: {}, receive_window: {}, send_window: {}, packet_threshold: {}, "
                    "time_threshold: {}, initial_rtt: {}, initial_mtu: {}, min_mtu: {}, mtu_discovery_config: ",
                    c.stream_receive_window(), c.receive_window(), c.send_window(), c.packet_threshold(),
                    c.time_threshold(), c.initial_rtt(), c.initial_mtu(), c.min_mtu());
    out = format_optional(out, c.mtu_discovery_config(), write_mtu_discovery);
    out = format_to(out, ", ack_frequency_config: ");
    out = format_optional(out, c.ack_frequency_config(), write_ack_frequency);
    out = format_to(
        out, ", persistent_congestion_threshold: {}, keep_alive_interval: ", c.persistent_congestion_threshold());
    out = format_optional(out, c.keep_alive_interval(), plain);
    out = format_to(out,
                    ", crypto_buffer_size: {}, allow_spin: {}, datagram_receive_buffer_size: ", c.crypto_buffer_size(),
                    c.allow_spin());
    out = format_optional(out, c.datagram_receive_buffer_size(), plain);
    // The factory is reached through an interface pointer and is printed as a fixed word.
    return format_to(out,
                     ", datagram_send_buffer_size: {}, congestion_controller_factory: [ opaque ], "
                     "enable_segmentation_offload: {} }}",
                     c.datagram_send_buffer_size(), c.enable_segmentation_offload());
}

auto fmt::formatter<hallet_proto::config::EndpointConfig>::format(const hallet_proto::config::EndpointConfig& c,
                                                                  fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
    // The key is replaced by a fixed word so that it stays out of logs. Versions are joined in
    // decimal, so draft 29 (0xff00001d) reads 4278190109.
    auto out = format_to(ctx.out(),
                         "EndpointConfig {{ reset_key: [ elided ], max_udp_payload_size: {}, cid_generator_factory: "
                         "[ elided ], supported_versions: [{}], grease_quic_bit: {}, rng_seed: ",
                         c.max_udp_payload_size(), fmt::join(c.supported_versions(), ", "), c.grease_quic_bit());
    // A seed is an array of bytes, so it needs a writer that joins them; it prints as Some([...])
    // with decimal numbers.
    out = format_optional(out, c.rng_seed(),
                          [](auto o, const auto& seed) { return format_to(o, "[{}]", fmt::join(seed, ", ")); });
    return format_to(out, " }}");
}

auto fmt::formatter<hallet_proto::config::ServerConfig>::format(const hallet_proto::config::ServerConfig& c,
                                                                fmt::format_context& ctx) const -> decltype(ctx.out()) {
    // The transport pointer can be dereferenced without a test because the constructor and the
    // setter refuse an empty one. Its text comes from the TransportConfig formatter above and is
    // nested whole; the TLS settings and the token key are printed as fixed words.
    auto out = format_to(
        ctx.out(),
        "ServerConfig<T> {{ transport: {:?}, crypto: ServerConfig {{ elided }}, token_key: [ elided ], "
        "retry_token_lifetime: {}, migration: {}, preferred_address_v4: ",
        *c.transport(), c.retry_token_lifetime(), c.migration());
    out = format_optional(out, c.preferred_address_v4(), write_v4);
    out = format_to(out, ", preferred_address_v6: ");
    out = format_optional(out, c.preferred_address_v6(), write_v6);
    return format_to(out, ", max_incoming: {}, incoming_buffer_size: {}, incoming_buffer_size_total: {} }}",
                     c.max_incoming(), c.incoming_buffer_size(), c.incoming_buffer_size_total());
}

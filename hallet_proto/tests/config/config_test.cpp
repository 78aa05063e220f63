/*
 * Pins down the QUIC configuration records: their defaults, their setters, their debug text and
 * the transport parameters derived from them. Tests build their own records and share only the
 * server TLS config, which server_crypto() makes once; the two crypto helpers exist because
 * ServerConfig and ClientConfig are constructed from a TLS config. Expected values are literals,
 * so a changed default has to be changed here too, often in several tests: the 2500000-byte
 * receive window appears in four of them.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "hallet_proto/config.hpp"
#include "hallet_proto/congestion/cubic.hpp"
#include "hallet_proto/congestion/new_reno.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"
#include "hallet_proto_tls/crypto/tls/quic_server_config.hpp"
#include "support/test_pki.hpp"

namespace hallet_proto::config {
namespace {

using hallet_proto_tls::crypto::primitives::HkdfTokenKey;
using hallet_proto_tls::crypto::primitives::HmacSha256Key;
using hallet_proto_tls::crypto::tls::QuicClientConfig;
using hallet_proto_tls::crypto::tls::QuicServerConfig;
using util::Duration;

// Borrows the characters without copying them, so they must outlive the span; the callers pass
// string literals, which do. The terminating zero is not part of the view.
std::span<const std::uint8_t> text(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The static is initialised on the first call and each later call returns the same pointer. The
// ServerConfig defaults test relies on that: it compares a.crypto() with a second call, and
// shared_ptr equality compares addresses, not contents.
std::shared_ptr<const QuicServerConfig> server_crypto() {
    static const auto made = [] {
        const auto leaf = kestrune::testing::make_cert({.common_name = "localhost", .dns_names = {"localhost"}});
        kestrune::common::tls::QuicTlsServerSettings settings;
        settings.certificate_chain_der = {leaf.der()};
        settings.private_key_pkcs8_der = kestrune::common::tls::WipedBytes(
            kestrune::testing::pkcs8_der(leaf.key.get()));
        settings.cipher_suites = {0x1301};
        settings.tls_versions = {0x0304};
        settings.alpn_protocols = {"h3"};
        return QuicServerConfig::try_from(settings).value();
    }();
    return made;
}

// Builds a new config on each call, unlike server_crypto(), so two results never compare equal as
// pointers while both are held. The suite, version and protocol lists match the server's.
std::shared_ptr<const QuicClientConfig> client_crypto() {
    kestrune::common::tls::QuicTlsClientSettings settings;
    settings.cipher_suites = {0x1301};
    settings.tls_versions = {0x0304};
    settings.alpn_protocols = {"h3"};
    // These settings are given no trust anchors, and the test that uses them only reads and
    // changes the record; it opens no connection.
    settings.verify_server = false;
    return QuicClientConfig::try_from(settings).value();
}

// Reads an untouched record through its getters. The advertised-parameter and debug-text tests
// build on the same defaults, so a change here usually shows there as well.
TEST(TransportConfig, Defaults) {
    const TransportConfig c;
    EXPECT_EQ(c.max_concurrent_bidi_streams(), VarInt(100));
    EXPECT_EQ(c.max_concurrent_uni_streams(), VarInt(100));
    EXPECT_EQ(c.max_idle_timeout(), VarInt(30000));
    EXPECT_EQ(c.stream_receive_window(), VarInt(1250000));
    // Twice the stream window, not the largest varint: one connection cannot hold every
    // stream's window open behind gaps.
    EXPECT_EQ(c.receive_window(), VarInt(2500000));
    EXPECT_EQ(c.send_window(), 10000000U);
    EXPECT_EQ(c.packet_threshold(), 3U);
    // 1.125 is 9/8 and has an exact binary form, so comparing floats for equality is sound here.
    EXPECT_EQ(c.time_threshold(), 1.125F);
    EXPECT_EQ(c.initial_rtt(), Duration::from_millis(333));
    EXPECT_EQ(c.initial_mtu(), 1200);
    EXPECT_EQ(c.min_mtu(), 1200);
    // The values follow the member order: probe interval, upper bound, minimum change, black hole
    // cooldown. The debug-text test shows the same four with their names.
    EXPECT_EQ(c.mtu_discovery_config(),
              (MtuDiscoveryConfig{Duration::from_secs(600), 1452, 20, Duration::from_secs(60)}));
    EXPECT_EQ(c.ack_frequency_config(), std::nullopt);
    EXPECT_EQ(c.persistent_congestion_threshold(), 3U);
    EXPECT_EQ(c.keep_alive_interval(), std::nullopt);
    EXPECT_EQ(c.crypto_buffer_size(), 16384U);
    EXPECT_TRUE(c.allow_spin());
    EXPECT_EQ(c.datagram_receive_buffer_size(), 1250000U);
    EXPECT_EQ(c.datagram_send_buffer_size(), 1048576U);
    EXPECT_TRUE(c.enable_segmentation_offload());

    // CUBIC with a 12000-byte initial window.
    const auto* cubic = dynamic_cast<const congestion::cubic::CubicConfig*>(c.congestion_controller_factory().get());
    // The getter returns a pointer to the factory's base class, so the cast is what proves the
    // concrete type; it gives null for any other factory.
    ASSERT_NE(cubic, nullptr);
    // The window is read from a controller, so one is built from the factory with a default start
    // instant and an MTU of 1200; 12000 bytes are ten such packets.
    const auto controller = congestion::build_controller(c.congestion_controller_factory(), {}, 1200);
    EXPECT_EQ(controller->window(), 12000U);
}

TEST(TransportConfig, SettersChainAndTheFactoryIsReleasedWhenReplaced) {
    TransportConfig c;
    // A weak pointer watches the default factory without owning it. A shared_ptr here would keep
    // the factory alive and the expiry check below could not succeed.
    std::weak_ptr<const congestion::ControllerFactory> previous = c.congestion_controller_factory();
    c.max_idle_timeout(VarInt::from_u64(5000).value())
        .max_concurrent_uni_streams(VarInt(0))
        .keep_alive_interval(Duration::from_secs(1))
        .packet_threshold(5)
        .congestion_controller_factory(std::make_shared<congestion::new_reno::NewRenoConfig>());
    // Expiry shows that the record was the sole owner of its default factory: neither a global nor
    // a cache holds on to it once the setter replaces it.
    EXPECT_TRUE(previous.expired());

    // Copies the changed record into a const one, so the checks below cover both the setters and
    // the copy, read through const getters.
    const auto shared = std::make_shared<const TransportConfig>(c);
    EXPECT_EQ(shared->max_idle_timeout(), VarInt(5000));
    // Zero is kept as a real limit, not taken as "unset" and turned back into the default of 100.
    EXPECT_EQ(shared->max_concurrent_uni_streams(), VarInt(0));
    EXPECT_EQ(shared->keep_alive_interval(), Duration::from_secs(1));
    EXPECT_EQ(shared->packet_threshold(), 5U);
    EXPECT_NE(dynamic_cast<const congestion::new_reno::NewRenoConfig*>(shared->congestion_controller_factory().get()),
              nullptr);
    // A copy of the record shares the factory rather than copying it.
    EXPECT_EQ(shared->congestion_controller_factory(), c.congestion_controller_factory());
}

TEST(TransportConfig, AdvertisedParameters) {
    struct Row {
        const char* what;
        TransportConfig transport;
        // Holds 0 when the record has no idle timeout, because the parameter is a plain integer;
        // the datagram size below is optional instead, and nullopt means the parameter is absent.
        std::uint64_t max_idle_timeout;
        std::optional<std::uint64_t> max_datagram_frame_size;
    };
    // The setters return the temporary they were called on, and each row copies it before the
    // temporary dies at the end of the initialiser. A buffer of 1000 is below the 65535 cap and is
    // advertised unchanged.
    const Row rows[] = {
        {"defaults", TransportConfig(), 30000, 65535},  // the 1250000-byte buffer capped to a frame's size
        {"no idle timeout", TransportConfig().max_idle_timeout(std::nullopt), 0, 65535},
        {"small datagram buffer", TransportConfig().datagram_receive_buffer_size(1000), 30000, 1000},
        {"datagrams refused", TransportConfig().datagram_receive_buffer_size(std::nullopt), 30000, std::nullopt},
    };
    // One endpoint serves all rows: the UDP payload size and the grease bit checked below are its
    // defaults, and the random key affects none of the checked parameters.
    const EndpointConfig endpoint(HmacSha256Key::random());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto params = advertised_parameters(row.transport, endpoint);
        EXPECT_EQ(params.max_idle_timeout.into_inner(), row.max_idle_timeout);
        // The rows vary only the idle timeout and the datagram buffer, so the flow-control values
        // from here on are the same for each. The single stream window supplies all three
        // per-stream limits.
        EXPECT_EQ(params.initial_max_data.into_inner(), 2500000U);
        EXPECT_EQ(params.initial_max_stream_data_bidi_local.into_inner(), 1250000U);
        EXPECT_EQ(params.initial_max_stream_data_bidi_remote.into_inner(), 1250000U);
        EXPECT_EQ(params.initial_max_stream_data_uni.into_inner(), 1250000U);
        EXPECT_EQ(params.initial_max_streams_bidi.into_inner(), 100U);
        EXPECT_EQ(params.initial_max_streams_uni.into_inner(), 100U);
        EXPECT_EQ(params.max_udp_payload_size.into_inner(), 1472U);
        EXPECT_TRUE(params.grease_quic_bit);
        // Compares presence before value and leaves the test on a mismatch; otherwise the
        // dereference below could reach an empty optional.
        ASSERT_EQ(params.max_datagram_frame_size.has_value(), row.max_datagram_frame_size.has_value());
        if (row.max_datagram_frame_size) {
            EXPECT_EQ(params.max_datagram_frame_size->into_inner(), *row.max_datagram_frame_size);
        }
    }
}

TEST(TransportConfig, DebugTextListsEveryFieldInOrder) {
    TransportConfig c;
    // Sets the one nested record that is None by default, so that the text shows its members too,
    // including a None inside a Some.
    c.ack_frequency_config(AckFrequencyConfig{VarInt(10), std::nullopt, VarInt(2)});
    // The adjacent literals join into one string and the whole text is compared, so adding,
    // renaming or reordering a printed field means editing it here.
    EXPECT_EQ(fmt::format("{:?}", c),
              "TransportConfig { max_concurrent_bidi_streams: 100, max_concurrent_uni_streams: 100, "
              "max_idle_timeout: Some(30000), stream_receive_window: 1250000, receive_window: 2500000, "
              "send_window: 10000000, packet_threshold: 3, time_threshold: 1.125, initial_rtt: 333.000ms, "
              "initial_mtu: 1200, min_mtu: 1200, mtu_discovery_config: Some(MtuDiscoveryConfig { interval: "
              "600.000s, upper_bound: 1452, minimum_change: 20, black_hole_cooldown: 60.000s }), "
              "ack_frequency_config: Some(AckFrequencyConfig { ack_eliciting_threshold: 10, max_ack_delay: None, "
              "reordering_threshold: 2 }), persistent_congestion_threshold: 3, keep_alive_interval: None, "
              "crypto_buffer_size: 16384, allow_spin: true, datagram_receive_buffer_size: Some(1250000), "
              "datagram_send_buffer_size: 1048576, congestion_controller_factory: [ opaque ], "
              "enable_segmentation_offload: true }");
}

TEST(EndpointConfig, DefaultsAndFreshResetKeys) {
    const EndpointConfig a(HmacSha256Key::random());
    const EndpointConfig b(HmacSha256Key::random());
    EXPECT_EQ(a.max_udp_payload_size(), VarInt(1472));
    // Vector equality also checks the order, with version 1 first.
    EXPECT_EQ(a.supported_versions(), (std::vector<std::uint32_t>{0x00000001, 0xff00001d, 0xff00001e, 0xff00001f,
                                                                  0xff000020, 0xff000021, 0xff000022}));
    EXPECT_TRUE(a.grease_quic_bit());
    EXPECT_EQ(a.min_stateless_reset_interval(), Duration::from_millis(20));
    EXPECT_EQ(a.rng_seed(), std::nullopt);

    std::array<std::uint8_t, 32> mac_a{};
    std::array<std::uint8_t, 32> mac_b{};
    // Both keys sign the same message, so different MACs can only come from different keys. The
    // buffers start out equal, so a sign() that wrote nothing would fail the check too.
    a.reset_key()->sign(text("cid"), mac_a);
    b.reset_key()->sign(text("cid"), mac_b);
    EXPECT_NE(mac_a, mac_b);

    // Each call makes a generator of its own, issuing 8-byte ids.
    const auto first = a.cid_generator_factory()();
    const auto second = a.cid_generator_factory()();
    // Both generators are still held here, so equal addresses would mean one shared object, not
    // memory reused after a release.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->cid_len(), 8U);
    // The length a generator announces and the length of an id it really issues are checked
    // separately, since they could disagree.
    EXPECT_EQ(first->generate_cid().size(), 8U);
}

TEST(EndpointConfig, DebugTextElidesKeysAndLeavesOutTheResetInterval) {
    EndpointConfig c(std::make_shared<HmacSha256Key>(text("key")));
    // The array initialiser sets the first seed byte to 7 and zeroes the other 31, as the text
    // below shows. The reset interval is changed from its default and still must not appear.
    c.supported_versions({1}).rng_seed(std::array<std::uint8_t, 32>{7}).min_stateless_reset_interval(Duration::zero());
    EXPECT_EQ(fmt::format("{:?}", c),
              "EndpointConfig { reset_key: [ elided ], max_udp_payload_size: 1472, cid_generator_factory: "
              "[ elided ], supported_versions: [1], grease_quic_bit: true, rng_seed: Some([7, 0, 0, 0, 0, 0, 0, 0, "
              "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]) }");
}

TEST(ServerConfig, DefaultsAndFreshTokenKeys) {
    const auto a = ServerConfig(server_crypto(), HkdfTokenKey::random());
    const auto b = ServerConfig(server_crypto(), HkdfTokenKey::random());
    EXPECT_FALSE(a.ppv2_enabled());
    EXPECT_TRUE(a.migration());
    EXPECT_EQ(a.retry_token_lifetime(), Duration::from_secs(15));
    EXPECT_EQ(a.preferred_address_v4(), std::nullopt);
    EXPECT_EQ(a.preferred_address_v6(), std::nullopt);
    EXPECT_EQ(a.max_incoming(), 65536U);
    EXPECT_EQ(a.incoming_buffer_size(), 10485760U);
    EXPECT_EQ(a.incoming_buffer_size_total(), 104857600U);
    EXPECT_EQ(a.crypto(), server_crypto());
    // Each record starts with transport settings of its own, all defaults.
    EXPECT_NE(a.transport(), b.transport());
    EXPECT_EQ(a.transport()->receive_window(), VarInt(2500000));

    // A token sealed under one record's key does not open under the other's.
    util::BytesMut token;
    token.put(text("token plaintext"));
    // Everything after this depends on a sealed token, so a failure ends the test here.
    ASSERT_TRUE(a.token_key()->aead_from_hkdf(text("scid"))->seal(token, {}).has_value());
    std::vector<std::uint8_t> copy(token.data(), token.data() + token.size());
    // Both sides derive from the same "scid" input, which leaves the token key as the only
    // difference that can make open() fail.
    EXPECT_FALSE(b.token_key()->aead_from_hkdf(text("scid"))->open(copy, {}).has_value());
    // The sealed bytes are copied again, so whatever the failed open() did to its buffer cannot
    // affect the next attempt.
    copy.assign(token.data(), token.data() + token.size());
    // The counterpart to the failure above: a second derivation from the same key and input opens
    // the token, so the token itself was well formed.
    EXPECT_TRUE(a.token_key()->aead_from_hkdf(text("scid"))->open(copy, {}).has_value());
}

TEST(ServerConfig, DebugTextNamesTheRecordAndHidesTheProxySwitch) {
    auto c = ServerConfig(server_crypto(), HkdfTokenKey::random());
    // The switch is turned on because its absence from the text should hold for a non-default
    // value as well; both preferred addresses are set so that they print as Some.
    c.ppv2_enabled(true)
        .preferred_address_v4(transport_parameters::SocketAddressV4{{192, 0, 2, 1}, 4433})
        .preferred_address_v6(
            transport_parameters::SocketAddressV6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443})
        .transport(std::make_shared<const TransportConfig>());
    const std::string debug = fmt::format("{:?}", c);
    EXPECT_TRUE(debug.starts_with("ServerConfig<T> { transport: TransportConfig { max_concurrent_bidi_streams: 100,"))
        << debug;
    // Only the two ends of the text are compared; the transport fields between them are covered by
    // the TransportConfig debug test.
    EXPECT_TRUE(
        debug.ends_with("enable_segmentation_offload: true }, crypto: ServerConfig { elided }, token_key: "
                        "[ elided ], retry_token_lifetime: 15.000s, migration: true, preferred_address_v4: "
                        "Some(192.0.2.1:4433), preferred_address_v6: Some([2001:db8::1]:443), max_incoming: "
                        "65536, incoming_buffer_size: 10485760, incoming_buffer_size_total: 104857600 }"))
        << debug;
    // Searches the whole string, including the middle part that the two checks above leave out.
    EXPECT_EQ(debug.find("ppv2"), std::string::npos);
}

TEST(ClientConfig, FreshTwentyByteDestinationIdPerConnection) {
    ClientConfig c(client_crypto());
    EXPECT_EQ(c.quic_version(), 1U);
    std::set<shared::ConnectionId> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = c.first_dcid_generator()();
        EXPECT_EQ(id.size(), 20U);
        seen.insert(id);
    }
    // A set drops duplicates, so 100 entries mean that no id came twice. With 20 random bytes an
    // accidental repeat is out of the question in practice.
    EXPECT_EQ(seen.size(), 100U);

    // The same weak-pointer check as for the congestion factory: the default transport record must
    // die when the setter replaces it.
    std::weak_ptr<const TransportConfig> previous = c.transport();
    auto transport = std::make_shared<const TransportConfig>(TransportConfig().max_concurrent_bidi_streams(VarInt(7)));
    c.transport_config(transport).quic_version(0xff00001d);
    EXPECT_TRUE(previous.expired());
    // Pointer equality: the config holds the very record it was given, not a copy of it.
    EXPECT_EQ(c.transport(), transport);
    EXPECT_EQ(c.quic_version(), 0xff00001dU);
}

}  // namespace
}  // namespace hallet_proto::config

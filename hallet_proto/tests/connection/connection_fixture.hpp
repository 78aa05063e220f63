/*
 * Builds one side of a real connection around a scripted TLS session, with helpers to feed it
 * packets and read what comes out. A test creates a harness, makes a payload with frames(), seals
 * it under a header from one of the header builders, and passes the datagram to deliver(). Results
 * are read from the connection's own fields or by draining its event queues, which empties them.
 * The session stays reachable through the harness after the connection has taken ownership, so a
 * test can change its answers while the connection runs.
 */
#pragma once

// A connection driven packet by packet without a TLS handshake: a scripted session whose
// keys seal with a visible tag (16 copies of the key's id, no header protection), so a test
// writes exactly the packets it wants and a packet opens only under the key that made it.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/quic_tls_settings/quic_tls_settings.hpp"
#include "hallet_proto/cid_generator.hpp"
#include "hallet_proto/config.hpp"
#include "hallet_proto/connection/connection.hpp"
#include "hallet_proto/crypto/session.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/packet.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/quic_server_config.hpp"
#include "support/test_pki.hpp"

namespace hallet_proto::connection::testing {

// seal() reserves this many bytes, the fake key's encrypt fills them, and decrypt checks and
// strips them; all three must agree on the size.
inline constexpr std::size_t kTag = 16;
inline constexpr std::uint32_t kVersion = 1;
// Key ids must stay distinct, since the id is all that tells one key's packets from another's.
// Next-phase ids count up from 20 to keep clear of these.
inline constexpr std::uint8_t kInitialKey = 1;
inline constexpr std::uint8_t kHandshakeKey = 2;
inline constexpr std::uint8_t kOneRttKey = 3;
// The id of the first next-phase packet keys the fake TLS session makes.
inline constexpr std::uint8_t kFirstNextGeneration = 20;
inline constexpr std::uint8_t kEarlyKey = 9;
inline constexpr std::uint64_t kPrimedBytes = 1000;

// Leaves the header bytes untouched, so packet numbers and flags stay readable. The sample size is
// still 16, which keeps the length requirements of header protection in force.
class FakeHeaderKey final : public crypto::HeaderKey {
public:
    void decrypt(std::size_t, std::span<std::uint8_t>) const override {}
    void encrypt(std::size_t, std::span<std::uint8_t>) const override {}
    [[nodiscard]] std::size_t sample_size() const override { return 16; }
};

class FakePacketKey final : public crypto::PacketKey {
public:
    // A test can pass a small integrity limit to reach the cap on failed decryptions after a few
    // packets.
    explicit FakePacketKey(std::uint8_t id, std::uint64_t integrity_limit = 1'000'000)
        : id_(id), integrity_limit_(integrity_limit) {}
    // Overwrites only the last 16 bytes and leaves the payload in plain form. The buffer must
    // already end with room for the tag, or the final payload bytes would be lost.
    void encrypt(std::uint64_t, std::span<std::uint8_t> buf, std::size_t) const override {
        std::fill(buf.end() - kTag, buf.end(), id_);
    }
    [[nodiscard]] std::expected<void, crypto::CryptoError> decrypt(std::uint64_t, std::span<const std::uint8_t>,
                                                                   util::BytesMut& payload) const override {
        // The length must be checked first: taking the last 16 bytes of a shorter span is
        // undefined. On success the tag is cut off, so 20 bytes become 4; on failure the payload
        // is left as it was.
        if (payload.size() < kTag) return std::unexpected(crypto::CryptoError{});
        const auto tag = payload.span().last(kTag);
        if (!std::ranges::all_of(tag, [&](std::uint8_t b) { return b == id_; })) {
            return std::unexpected(crypto::CryptoError{});
        }
        payload.truncate(payload.size() - kTag);
        return {};
    }
    [[nodiscard]] std::size_t tag_len() const override { return kTag; }
    [[nodiscard]] std::uint64_t confidentiality_limit() const override { return 1 << 23; }
    [[nodiscard]] std::uint64_t integrity_limit() const override { return integrity_limit_; }
    [[nodiscard]] std::uint8_t id() const { return id_; }

private:
    std::uint8_t id_;
    std::uint64_t integrity_limit_;
};

// Both directions share one id, so a test can seal for the connection and recognise what the
// connection seals with the same constant.
inline packet_crypto::PacketKeys fake_packet_keys(std::uint8_t id, std::uint64_t integrity_limit = 1'000'000) {
    return {std::make_unique<FakePacketKey>(id, integrity_limit), std::make_unique<FakePacketKey>(id, integrity_limit)};
}

inline crypto::Keys fake_keys(std::uint8_t id, std::uint64_t integrity_limit = 1'000'000) {
    return crypto::Keys{{std::make_unique<FakeHeaderKey>(), std::make_unique<FakeHeaderKey>()},
                        fake_packet_keys(id, integrity_limit)};
}

// The id a packet key seals with (fake keys only).
inline std::uint8_t key_id(const std::unique_ptr<crypto::PacketKey>& key) {
    // The cast is unchecked: the pointer must be non-null and hold a FakePacketKey.
    return static_cast<const FakePacketKey&>(*key).id();
}

// A TLS session played by the test: what it yields is set in its public fields.
class FakeSession final : public crypto::Session {
public:
    // One scripted result of write_handshake. Without a next-level key the bytes are handed out
    // and the current keys stay in use.
    struct Write {
        std::vector<std::uint8_t> bytes;
        std::optional<std::uint8_t> next_level_key;  // keys of the next level, by id
    };

    // The connection id and side are ignored, so a test can seal an Initial packet for any
    // destination without deriving keys.
    [[nodiscard]] crypto::Keys initial_keys(std::span<const std::uint8_t>, Side) const override {
        return fake_keys(kInitialKey);
    }
    [[nodiscard]] std::optional<std::any> handshake_data() const override { return handshake; }
    [[nodiscard]] std::optional<std::any> peer_identity() const override { return std::nullopt; }
    [[nodiscard]] std::optional<crypto::EarlyKeys> early_crypto() const override {
        if (!offers_early_keys) return std::nullopt;
        return crypto::EarlyKeys{std::make_unique<FakeHeaderKey>(), std::make_unique<FakePacketKey>(kEarlyKey)};
    }
    [[nodiscard]] std::optional<bool> early_data_accepted() const override { return early_accepted; }
    [[nodiscard]] bool is_handshaking() const override { return handshaking; }
    [[nodiscard]] bool leaves_key_updates_to_peer() const override { return false; }
    // Records the bytes and never advances anything by itself. Progress such as the end of the
    // handshake happens only when the test changes the public fields.
    [[nodiscard]] std::expected<bool, transport_error::Error> read_handshake(
        std::span<const std::uint8_t> data) override {
        received.insert(received.end(), data.begin(), data.end());
        return false;
    }
    [[nodiscard]] std::expected<std::optional<transport_parameters::TransportParameters>, transport_error::Error>
    transport_parameters() const override {
        return params;
    }
    // Each call hands out at most one scripted entry, in order. An empty script leaves the output
    // untouched and returns no keys, so two entries need two calls.
    [[nodiscard]] std::optional<crypto::Keys> write_handshake(util::BytesMut& out) override {
        if (writes.empty()) return std::nullopt;
        Write w = std::move(writes.front());
        writes.pop_front();
        out.put(w.bytes);
        if (!w.next_level_key) return std::nullopt;
        return fake_keys(*w.next_level_key);
    }
    // Each call yields a new id, 20 and then 21, so a test can tell which generation of keys is in
    // use.
    [[nodiscard]] std::optional<crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>> next_1rtt_keys() override {
        return fake_packet_keys(next_generation++);
    }
    [[nodiscard]] bool is_valid_retry(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                      std::span<const std::uint8_t>) const override {
        return valid_retry;
    }
    [[nodiscard]] std::expected<void, crypto::ExportKeyingMaterialError> export_keying_material(
        std::span<std::uint8_t>, std::span<const std::uint8_t>, std::span<const std::uint8_t>) const override {
        return std::unexpected(crypto::ExportKeyingMaterialError{});
    }
    void end_ticket_wait() override { ++ticket_waits_ended; }

    bool handshaking = true;
    bool valid_retry = false;
    bool offers_early_keys = false;
    std::optional<bool> early_accepted;
    std::optional<std::any> handshake;
    // Starts as a value holding no parameters, not as an error; storing an error here makes
    // transport_parameters() fail.
    std::expected<std::optional<transport_parameters::TransportParameters>, transport_error::Error> params;
    std::deque<Write> writes;
    std::vector<std::uint8_t> received;
    std::uint8_t next_generation = kFirstNextGeneration;
    int ticket_waits_ended = 0;
};

// A server configuration needs real TLS settings, though a connection never uses them.
inline std::shared_ptr<const config::ServerConfig> server_config(bool migration = true) {
    // Built once per process and shared by every configuration, so the certificate and key are
    // generated only for the first caller.
    static const std::shared_ptr<const hallet_proto_tls::crypto::tls::QuicServerConfig> crypto = [] {
        auto cert = kestrune::testing::make_cert(kestrune::testing::CertOptions{.common_name = "localhost"});
        kestrune::common::tls::QuicTlsServerSettings s;
        s.certificate_chain_der = {cert.der()};
        s.private_key_pkcs8_der = kestrune::common::tls::WipedBytes(kestrune::testing::pkcs8_der(cert.key.get()));
        s.cipher_suites = {0x1301};
        s.tls_versions = {0x0304};
        s.alpn_protocols = {"zuk/1.0"};
        return *hallet_proto_tls::crypto::tls::QuicServerConfig::try_from(s);
    }();
    // A new object for each call, because the migration setting differs between tests and must not
    // leak from one to another through the shared TLS part.
    auto config = std::make_shared<config::ServerConfig>(crypto,
                                                         hallet_proto_tls::crypto::primitives::HkdfTokenKey::random());
    config->migration(migration);
    return config;
}

inline const token::SocketAddress kClientAddr = token::SocketAddress::v4({127, 0, 0, 1}, 4433);
inline const token::SocketAddress kServerAddr = token::SocketAddress::v4({127, 0, 0, 2}, 443);
// Same IP address as kClientAddr with a different port, so a datagram from here looks like a peer
// whose port mapping changed.
inline const token::SocketAddress kOtherAddr = token::SocketAddress::v4({127, 0, 0, 1}, 5555);
// These ids are 8 bytes long to match the local id length deliver() passes to the decoder. A short
// header carries no length for its destination id, so another size would be split in the wrong
// place.
inline const shared::ConnectionId kServerCid(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
inline const shared::ConnectionId kClientCid(std::vector<std::uint8_t>{9, 9, 9, 9, 9, 9, 9, 9});
inline const shared::ConnectionId kInitialCid(std::vector<std::uint8_t>{7, 7, 7, 7, 7, 7, 7, 7});

// Each Options gets its own transport configuration, which a test may alter before building the
// harness. A copy shares the same one, as only the pointer is copied.
struct Options {
    Side side = Side::Server;
    std::shared_ptr<config::TransportConfig> transport = std::make_shared<config::TransportConfig>();
    bool migration = true;
    std::uint8_t seed = 1;
    // Client: the first flight the session writes at creation.
    std::vector<std::uint8_t> client_hello = {0x01, 0x02, 0x03};
    bool offers_early_keys = false;
    // What the session remembers with its resumption ticket (a client offering 0-RTT).
    std::expected<std::optional<transport_parameters::TransportParameters>, transport_error::Error> remembered =
        std::optional<transport_parameters::TransportParameters>();
};

// One side of a connection under test, with its scripted session.
struct Harness {
    // The raw pointer is taken before the session moves into the connection and stays valid only
    // while that connection lives. The scripted fields and the client's first write must be set
    // before the Connection is built, since creation already asks the session for its first
    // flight.
    explicit Harness(Options o = {}) {
        auto session = std::make_unique<FakeSession>();
        tls = session.get();
        tls->offers_early_keys = o.offers_early_keys;
        tls->params = o.remembered;
        const bool server = o.side == Side::Server;
        if (!server) tls->writes.push_back({o.client_hello, std::nullopt});
        util::ConnectionRng::Seed seed{};
        // Only the first byte varies and the rest stay zero. A test that replays the random draws
        // must build its seed the same way.
        seed[0] = o.seed;
        // A client starts out addressing kInitialCid, because the server's chosen id is not known
        // before its first reply. A server has already seen the client's id. Only the server side
        // gets a server configuration, and only the client starts with a validated path.
        conn = std::make_unique<Connection>(ConnectionParams{
            .endpoint_config = std::make_shared<config::EndpointConfig>(
                hallet_proto_tls::crypto::primitives::HmacSha256Key::random()),
            .server_config = server ? server_config(o.migration) : nullptr,
            .transport = o.transport,
            .init_cid = kInitialCid,
            .loc_cid = server ? kServerCid : kClientCid,
            .rem_cid = server ? kClientCid : kInitialCid,
            .pref_addr_cid = std::nullopt,
            .remote = server ? kClientAddr : kServerAddr,
            .local_ip = std::nullopt,
            .tls = std::move(session),
            .cid_gen = &cid_gen,
            .now = t0,
            .version = kVersion,
            .allow_mtud = true,
            .rng_seed = seed,
            .path_validated = !server,
        });
        // A server path that has received something is not anti-amplification blocked, so a
        // datagram does not re-arm loss detection (not what these tests look at).
        if (server) conn->path.bytes_received = kPrimedBytes;
    }

    // The local id our peer addresses us with.
    [[nodiscard]] const shared::ConnectionId& our_cid() const {
        return conn->side() == Side::Server ? kServerCid : kClientCid;
    }
    // For a client this is the source id the server's packets carry, not the id the client
    // initially sends to.
    [[nodiscard]] const shared::ConnectionId& peer_cid() const {
        return conn->side() == Side::Server ? kClientCid : kServerCid;
    }

    // Moves the connection to an established 1-RTT state with fake keys, as if the handshake
    // had completed and been confirmed.
    void establish() {
        // Only the keys, the top space and the state are assigned. Peer parameters, the path and
        // the remote ids stay as they were at creation, so a test that needs others must set them
        // itself.
        Connection& c = *conn;
        c.space(SpaceId::Initial).keys.reset();
        c.space(SpaceId::Handshake).keys.reset();
        c.space(SpaceId::Data).keys = fake_keys(kOneRttKey);
        c.top_space = SpaceId::Data;
        c.state = State{state::Established{}};
    }

    // Declared before conn so that it is destroyed after it, since the connection is given its
    // address. For the same reason a Harness must stay where it was built and not be moved.
    cid_generator::HashedConnectionIdGenerator cid_gen{1, 1024};
    util::Instant t0 = util::Instant::from_nanos(1'000'000'000);
    FakeSession* tls = nullptr;
    std::unique_ptr<Connection> conn;
};

// The frames of a payload, padded to the 4 bytes header protection needs for its sample.
inline std::vector<std::uint8_t> frames(std::initializer_list<frame::Frame> list) {
    // Frames are written in list order. A kind not handled below writes nothing, so a test using a
    // new kind must add it here. A lone Ping becomes 01 00 00 00, as zero bytes are PADDING
    // frames.
    util::BytesMut out;
    for (const frame::Frame& f : list) {
        if (f.get<frame::Ping>() != nullptr) out.put_u8(0x01);
        if (const auto* c = f.get<frame::Crypto>()) c->encode(out);
        if (const auto* c = f.get<frame::Close>()) c->encode(out, 1000);
        if (const auto* s = f.get<frame::Stream>()) {  // with a length; small ids and data only
            // Type 0x0a is a STREAM frame with an explicit length and no offset. The id and the
            // length are written as single bytes, which are valid variable-length integers only
            // below 64.
            out.put_u8(0x0a);
            out.put_u8(static_cast<std::uint8_t>(s->id.value()));
            out.put_u8(static_cast<std::uint8_t>(s->data.size()));
            out.put(s->data.span());
        }
    }
    while (out.size() < 4) out.put_u8(0x00);
    return {out.begin(), out.end()};
}

// A packet sealed with the fake key `key`.
inline util::BytesMut seal(const packet::Header& header, std::span<const std::uint8_t> payload, std::uint8_t key,
                           std::uint64_t number) {
    // The order matters: the header comes first, then the payload, then 16 zero bytes for the tag,
    // because finish() seals in place and the fake key overwrites the end of the buffer. The
    // number passed here must match the one in the header.
    util::BytesMut buf;
    const packet::PartialEncode encoding = header.encode(buf);
    buf.put(payload);
    buf.put_zeros(kTag);
    const FakeHeaderKey header_key;
    const FakePacketKey packet_key(key);
    encoding.finish(buf, &header_key, &packet_key, number);
    return buf;
}

inline packet::Header initial_header(const shared::ConnectionId& dst, const shared::ConnectionId& src,
                                     std::uint64_t number, std::vector<std::uint8_t> token = {}) {
    // The packet number always takes four bytes, so the header's size does not change with the
    // number.
    return {packet::InitialHeader{dst, src, util::Bytes::from_vector(std::move(token)), packet::PacketNumber(4, number),
                                  kVersion}};
}
inline packet::Header handshake_header(const shared::ConnectionId& dst, const shared::ConnectionId& src,
                                       std::uint64_t number) {
    return {packet::LongHeader{packet::LongType::Handshake, dst, src, packet::PacketNumber(4, number), kVersion}};
}
// key_phase sets the header's phase bit only; the key that seals the packet is chosen separately
// in seal(), so a test can pair them freely.
inline packet::Header short_header(const shared::ConnectionId& dst, std::uint64_t number, bool key_phase = false) {
    return {packet::ShortHeader{false, key_phase, dst, packet::PacketNumber(4, number)}};
}

// Hands one datagram to the connection the way the endpoint does.
inline void deliver(Connection& c, util::Instant now, const token::SocketAddress& from, util::BytesMut datagram,
                    std::optional<EcnCodepoint> ecn = std::nullopt) {
    const std::uint32_t versions[] = {kVersion};
    // The first packet is split off and whatever follows in the datagram travels along as rest, so
    // coalesced packets reach the connection in one event.
    auto split = packet::PartialDecode::make(std::move(datagram), 8, versions, true);
    // A failed assertion leaves only this helper, not the calling test, which goes on without the
    // datagram having been delivered.
    ASSERT_TRUE(split.has_value());
    c.handle_event(ConnectionEvent{
        events::DatagramConnectionEvent{now, from, ecn, std::move(split->first), std::move(split->rest)}});
}

// Empties the queue, so a second call returns just what was added in between.
inline std::vector<EndpointEvent> endpoint_events(Connection& c) {
    std::vector<EndpointEvent> out;
    while (auto e = c.poll_endpoint_events()) out.push_back(std::move(*e));
    return out;
}

inline std::vector<Event> app_events(Connection& c) {
    std::vector<Event> out;
    while (auto e = c.poll()) out.push_back(std::move(*e));
    return out;
}

// Drains the whole endpoint queue and throws away the events of other kinds. A test that also
// wants those must collect them itself instead.
inline std::size_t drained_events(Connection& c) {
    const auto events = endpoint_events(c);
    return static_cast<std::size_t>(
        std::ranges::count_if(events, [](const EndpointEvent& e) { return e.is_drained(); }));
}

}  // namespace hallet_proto::connection::testing

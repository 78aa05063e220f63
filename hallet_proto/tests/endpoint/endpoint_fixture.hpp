/*
 * Keys real QUIC packets through the same TLS configurations the endpoints use, so hand-built
 * datagrams pass or fail genuine packet protection. Sealing takes the server's receiving Initial
 * keys, opening takes its sending ones, and both sets derive from the version and the client's
 * first destination id, so a caller must keep that id to read an answer. In the two-endpoint loop
 * nothing is lost or delayed: datagrams arrive at the instant they are sent, and time moves only
 * when neither side has anything left to send.
 */
#pragma once

// Endpoints with real TLS on a fake clock: a server endpoint, our client's first Initial
// made through a client endpoint, hand-made packets, and a loop that carries datagrams
// between two endpoints and their connections.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../connection/connection_fixture.hpp"
#include "common/quic_tls_settings/quic_tls_settings.hpp"
#include "hallet_proto/config.hpp"
#include "hallet_proto/endpoint/endpoint.hpp"
#include "hallet_proto/packet.hpp"
#include "hallet_proto/varint.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"
#include "hallet_proto_tls/crypto/tls/quic_server_config.hpp"

namespace hallet_proto::endpoint::testing {

inline const SocketAddress kClientAddr = SocketAddress::v4({127, 0, 0, 1}, 40000);
inline const SocketAddress kServerAddr = SocketAddress::v4({127, 0, 0, 2}, 443);
inline constexpr std::uint32_t kV1 = 1;
inline const util::Instant kStart = util::Instant::from_nanos(1'000'000'000);

// The connection tests' server configuration, for its TLS side.
inline std::shared_ptr<const crypto::ServerConfig> server_crypto() {
    return connection::testing::server_config()->crypto();
}

// Built on the first call and shared from then on, so each client connection uses the same
// settings. Certificate checks are off, and the ALPN name has to be one that the connection tests'
// server also offers, or handshakes fail.
inline std::shared_ptr<const hallet_proto_tls::crypto::tls::QuicClientConfig> client_crypto() {
    static const std::shared_ptr<const hallet_proto_tls::crypto::tls::QuicClientConfig> crypto = [] {
        kestrune::common::tls::QuicTlsClientSettings s;
        s.cipher_suites = {0x1301};
        s.tls_versions = {0x0304};
        s.alpn_protocols = {"zuk/1.0"};
        s.verify_server = false;
        return *hallet_proto_tls::crypto::tls::QuicClientConfig::try_from(s);
    }();
    return crypto;
}

// Each call draws a new random token key, so a Retry token is meant to come back to an endpoint
// holding the same config object. The result is not const, which lets a test change limits before
// it hands the config to an endpoint.
inline std::shared_ptr<config::ServerConfig> make_server_config() {
    auto config = std::make_shared<config::ServerConfig>(server_crypto(),
                                                         hallet_proto_tls::crypto::primitives::HkdfTokenKey::random());
    auto transport = std::make_shared<config::TransportConfig>();
    transport->datagram_receive_buffer_size(std::size_t{1} << 20);
    config->transport(std::move(transport));
    return config;
}

// `cid_len` sets the length of the ids this endpoint issues for itself. The factory captures it by
// value because the config keeps the lambda after this function has returned.
inline std::shared_ptr<config::EndpointConfig> make_endpoint_config(std::size_t cid_len = 8) {
    auto config = std::make_shared<config::EndpointConfig>(
        hallet_proto_tls::crypto::primitives::HmacSha256Key::random());
    config->cid_generator_factory(
        [cid_len] { return std::make_unique<cid_generator::RandomConnectionIdGenerator>(cid_len); });
    return config;
}

// Endpoints given the same byte get the same seed, so tests pass a different byte to each endpoint
// of a pair. Runs still differ in their bytes, because the config builders draw random keys.
inline Endpoint::Seed seed_of(std::uint8_t b) {
    Endpoint::Seed seed{};
    seed.fill(b);
    return seed;
}

// Our client's first datagram (a padded Initial) for a first destination id of `dcid`.
struct ClientInitial {
    // `dcid` is what the Initial keys derive from, so it is needed to open the server's answer;
    // `scid` is the id that the answer is addressed to.
    std::vector<std::uint8_t> bytes;
    ConnectionId dcid;
    ConnectionId scid;
};

// The client endpoint and its connection are gone when this returns, so the datagram can start an
// attempt but nobody is left to continue the handshake.
inline ClientInitial client_initial(ConnectionId dcid, std::uint32_t version = kV1) {
    Endpoint client(make_endpoint_config(), nullptr, false, seed_of(9));
    config::ClientConfig config(client_crypto());
    config.quic_version(version);
    // Fixing the first destination id, which a client normally picks at random, lets the caller
    // derive the same Initial keys later.
    config.first_dcid_generator([dcid] { return dcid; });
    auto connected = client.connect(kStart, config, kServerAddr, "localhost");
    EXPECT_TRUE(connected.has_value());
    util::BytesMut buf;
    const auto transmit = connected->second->poll_transmit(kStart, 1, buf);
    EXPECT_TRUE(transmit.has_value());
    return ClientInitial{{buf.begin(), buf.end()}, dcid, client.connection_meta(connected->first)->loc_cids.at(0)};
}

// A client Initial of exactly `len` bytes sealed under the Initial keys of `dcid`: `payload`
// (frames) padded with PADDING.
inline std::vector<std::uint8_t> sealed_initial(const ConnectionId& dcid, const ConnectionId& scid, std::size_t len,
                                                std::span<const std::uint8_t> token = {},
                                                std::span<const std::uint8_t> payload = {}, std::uint64_t number = 0,
                                                std::uint32_t version = kV1) {
    // Initial keys come from the version and the destination id alone, with no handshake secret,
    // which is why a test can seal a packet that the server will open.
    auto keys = server_crypto()->initial_keys(version, dcid.bytes());
    EXPECT_TRUE(keys.has_value());
    util::BytesMut out;
    const auto partial = packet::Header{
        packet::InitialHeader{
            dcid, scid, util::Bytes::copy_from(token), packet::PacketNumber(4, number),
            version}}.encode(out);
    out.put(payload);
    // The tag counts towards `len`. For 1200 bytes and a 16-byte tag, zeros fill the packet up to
    // 1184 and the tag space brings it to 1200. PADDING frames are single zero bytes, so the
    // filler is valid frame data. When header, payload and tag already reach `len`, no padding is
    // added and the packet may be longer.
    const std::size_t tag = keys->packet.remote->tag_len();
    if (out.size() + tag < len) out.put_zeros(len - out.size() - tag);
    // Reserves the space that sealing overwrites with the tag. Sealing has to come last, since it
    // covers the header and the padded payload, and it needs the same number as the header because
    // the nonce is built from it.
    out.put_zeros(tag);
    // The client's sending keys are the server's receiving ones.
    partial.finish(out, keys->header.remote.get(), keys->packet.remote.get(), number);
    return {out.begin(), out.end()};
}

inline ConnectionId cid_of(std::uint8_t fill, std::size_t len = 8) { return ConnectionId(std::vector(len, fill)); }

// A short-header datagram of `len` bytes for `dcid`.
inline std::vector<std::uint8_t> short_datagram(const ConnectionId& dcid, std::size_t len, std::uint8_t fill = 0x5a) {
    std::vector<std::uint8_t> out(len, fill);
    // Clears the long-form bit and sets the fixed bit, whatever `fill` was.
    out[0] = 0x40;
    std::copy(dcid.bytes().begin(), dcid.bytes().end(), out.begin() + 1);
    return out;
}

// A long header of `version` with the given ids, padded to `len` bytes.
inline std::vector<std::uint8_t> long_datagram(std::uint32_t version, const ConnectionId& dcid,
                                               const ConnectionId& scid, std::size_t len) {
    std::vector<std::uint8_t> out{0xc0, static_cast<std::uint8_t>(version >> 24),
                                  static_cast<std::uint8_t>(version >> 16), static_cast<std::uint8_t>(version >> 8),
                                  static_cast<std::uint8_t>(version)};
    out.push_back(static_cast<std::uint8_t>(dcid.size()));
    out.insert(out.end(), dcid.bytes().begin(), dcid.bytes().end());
    out.push_back(static_cast<std::uint8_t>(scid.size()));
    out.insert(out.end(), scid.bytes().begin(), scid.bytes().end());
    // Taking the larger size keeps the ids from being cut off. With two 8-byte ids the header is 5
    // + 1 + 8 + 1 + 8 = 23 bytes, so a `len` of 10 still yields 23.
    out.resize(std::max(len, out.size()), 0);
    return out;
}

// Fourteen fixed bytes, a two-byte big-endian length, then `address_len` bytes of `fill`. A length
// of 12 is written as 0x00 0x0c and gives 28 bytes in all. The length has to fit in 16 bits.
inline std::vector<std::uint8_t> ppv2_header(std::size_t address_len, std::uint8_t fill = 0x11) {
    std::vector<std::uint8_t> out{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x12};
    out.push_back(static_cast<std::uint8_t>(address_len >> 8));
    out.push_back(static_cast<std::uint8_t>(address_len));
    out.resize(16 + address_len, fill);
    return out;
}

inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, std::span<const std::uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A CONNECTION_CLOSE carried by an Initial that the server sealed for the client whose first
// destination id was `client_dcid`.
struct OpenedClose {
    std::uint64_t code = 0;
    std::string reason;
    ConnectionId dst_cid;
};

// Returns nothing as soon as one step fails: wrong keys, a packet that is not an Initial, a failed
// tag check, another frame in front, or a truncated close.
inline std::optional<OpenedClose> open_initial_close(std::span<const std::uint8_t> datagram,
                                                     const ConnectionId& client_dcid, std::uint32_t version = kV1) {
    auto keys = server_crypto()->initial_keys(version, client_dcid.bytes());
    if (!keys) return std::nullopt;
    const std::vector<std::uint32_t> versions{version};
    auto split = packet::PartialDecode::make(util::BytesMut::copy_from(datagram), 0, versions, false);
    if (!split || !split->first.is_initial()) return std::nullopt;
    // Copied now because `finish` consumes the partially decoded packet.
    const ConnectionId dst = split->first.dst_cid();
    // The server's sending keys open what the server sealed.
    auto packet = std::move(split->first).finish(keys->header.local.get());
    if (!packet) return std::nullopt;
    // Expanding against 0 suits the first packet a server sends, which is what an Initial close is
    // here. The header bytes go in as associated data, so a changed header fails as well.
    if (!keys->packet.local->decrypt(packet->header.number()->expand(0), packet->header_data.span(), packet->payload)) {
        return std::nullopt;
    }
    coding::Reader r(packet->payload.span());
    const auto type = varint::read(r);
    // Only the first frame is looked at, and it must be the transport form of the close, whose
    // fields are the code, the offending frame type, the reason length and the reason.
    if (!type || *type != 0x1c) return std::nullopt;
    OpenedClose close;
    close.dst_cid = dst;
    const auto code = varint::read(r);
    const auto frame_type = varint::read(r);
    const auto reason_len = varint::read(r);
    if (!code || !frame_type || !reason_len) return std::nullopt;
    close.code = *code;
    const auto reason = r.take(static_cast<std::size_t>(*reason_len));
    if (!reason) return std::nullopt;
    close.reason.assign(reason->begin(), reason->end());
    return close;
}

// One endpoint with its connections, for the loop below.
struct Side {
    // A null `server` makes a side that only connects out. Connections made with `connect` have to
    // be put into `connections` by the test, under their handle's value.
    Side(std::shared_ptr<config::EndpointConfig> config, std::shared_ptr<const config::ServerConfig> server,
         SocketAddress local, std::uint8_t seed)
        : endpoint(std::move(config), std::move(server), false, seed_of(seed)), address(local) {}

    Endpoint endpoint;
    SocketAddress address;
    std::map<std::size_t, std::unique_ptr<Connection>> connections;
    // Counts events that neither reach a connection nor open an attempt. The loop does not carry
    // the bytes of such answers back to the sender.
    std::size_t responses = 0;
};

// Carries datagrams both ways until `done` or `limit` of fake time has passed; each side
// accepts every new attempt. True when `done` held.
inline bool exchange(Side& a, Side& b, util::Instant& now, const std::function<bool()>& done,
                     util::Duration limit = util::Duration::from_secs(10)) {
    const util::Instant end = now + limit;
    util::BytesMut out, response;
    auto deliver = [&](Side& to, const Side& from, std::span<const std::uint8_t> bytes) {
        response.clear();
        auto event = to.endpoint.handle(now, from.address, std::nullopt, std::nullopt, util::BytesMut::copy_from(bytes),
                                        response);
        if (!event) return;
        if (auto* routed = std::get_if<datagram_event::ToConnection>(&*event)) {
            // The handle must already be a key in the map; `at` throws for an unknown one, so a
            // misrouted datagram shows up instead of being lost.
            to.connections.at(routed->handle.value)->handle_event(std::move(routed->event));
        } else if (auto* incoming = std::get_if<datagram_event::NewIncoming>(&*event)) {
            response.clear();
            auto accepted = to.endpoint.accept(std::move(incoming->incoming), now, response);
            // A failed accept stores nothing, and its close is not passed back.
            if (accepted) to.connections.emplace(accepted->first.value, std::move(accepted->second));
        } else {
            ++to.responses;
        }
    };
    auto pump = [&](Side& from, Side& to) {
        bool sent = false;
        for (auto& [handle, conn] : from.connections) {
            // Endpoint events are drained before sending, and any reply goes straight back to the
            // connection, so both agree on their state before the next packet is built.
            while (auto ev = conn->poll_endpoint_events()) {
                if (auto reply = from.endpoint.handle_event(ConnectionHandle{handle}, *ev)) {
                    conn->handle_event(std::move(*reply));
                }
            }
            out.clear();
            while (auto t = conn->poll_transmit(now, 10, out)) {
                // One transmit can hold several datagrams of equal size with a shorter last one. A
                // size of 3000 with segments of 1200 is delivered as 1200, 1200 and 600 bytes.
                const std::size_t seg = t->segment_size.value_or(t->size);
                for (std::size_t at = 0; at < t->size; at += seg) {
                    deliver(to, from, std::span(out.data() + at, std::min(seg, t->size - at)));
                }
                sent = true;
                out.clear();
            }
        }
        return sent;
    };
    while (now < end) {
        if (done()) return true;
        const bool sent_a = pump(a, b);
        const bool sent_b = pump(b, a);
        if (sent_a || sent_b) continue;
        std::optional<util::Instant> next;
        for (Side* s : {&a, &b}) {
            for (auto& [h, c] : s->connections) {
                if (const auto t = c->poll_timeout(); t && (!next || *t < *next)) next = *t;
            }
        }
        // With no timer set and nothing sent, no further round could change anything.
        if (!next) return done();
        // A timer that is already overdue must not turn the clock back.
        now = std::max(now, *next);
        for (Side* s : {&a, &b}) {
            for (auto& [h, c] : s->connections) c->handle_timeout(now);
        }
    }
    return done();
}

}  // namespace hallet_proto::endpoint::testing

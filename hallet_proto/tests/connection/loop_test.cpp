// Two real connections, client and server, wired back to back in memory with real TLS: every
// datagram one side transmits is handed to the other, and timers fire on a virtual clock. The
// handshake must complete on both sides and a stream must carry its bytes across.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection_fixture.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"

namespace hallet_proto::connection {
namespace {

using hallet_proto_tls::crypto::primitives::HmacSha256Key;
using hallet_proto_tls::crypto::tls::QuicClientConfig;

using namespace hallet_proto::connection::testing;

constexpr std::size_t kCidLen = 8;

struct Wire {
    token::SocketAddress from;
    std::vector<std::uint8_t> bytes;
};

class Loop {
public:
    Loop() {
        auto transport = std::make_shared<config::TransportConfig>();
        transport_ = transport;
        kestrune::common::tls::QuicTlsClientSettings tls;
        tls.cipher_suites = {0x1301};
        tls.tls_versions = {0x0304};
        tls.alpn_protocols = {"zuk/1.0"};
        tls.verify_server = false;
        client_crypto_ = *QuicClientConfig::try_from(tls);

        const shared::ConnectionId local = gen_.generate_cid();
        const shared::ConnectionId initial(std::vector<std::uint8_t>{7, 7, 7, 7, 7, 7, 7, 7});
        auto params = config::advertised_parameters(*transport_, *endpoint_);
        params.initial_source_connection_id = local;
        auto session = client_crypto_->start_session(kVersion, "localhost", params);
        EXPECT_TRUE(session.has_value());
        client = std::make_unique<Connection>(ConnectionParams{.endpoint_config = endpoint_,
                                                               .transport = transport_,
                                                               .init_cid = initial,
                                                               .loc_cid = local,
                                                               .rem_cid = initial,
                                                               .remote = kServerAddr,
                                                               .tls = std::move(*session),
                                                               .cid_gen = &gen_,
                                                               .now = now,
                                                               .version = kVersion,
                                                               .rng_seed = {1},
                                                               .path_validated = true});
    }

    // Moves every queued datagram across, once, and fires due timers; false when nothing moved.
    bool step() {
        const bool moved = exchange();
        if (!moved) {
            std::optional<util::Instant> next = client->poll_timeout();
            if (server) {
                if (const auto s = server->poll_timeout(); s && (!next || *s < *next)) next = s;
            }
            if (!next) return false;
            now = std::max(now, *next);
            client->handle_timeout(now);
            if (server) server->handle_timeout(now);
        }
        return true;
    }

    // Moves every queued datagram across, once, with the clock standing still: what a driver
    // sends in the run that received, before the application has read anything.
    bool exchange() {
        bool moved = false;
        moved = flush(*client, kClientAddr, to_server_) || moved;
        if (server) moved = flush(*server, kServerAddr, to_client_) || moved;
        for (Wire& w : to_server_) deliver_to_server(std::move(w));
        to_server_.clear();
        for (Wire& w : to_client_) deliver(*client, now, w.from, util::BytesMut::copy_from(w.bytes));
        to_client_.clear();
        return moved;
    }

    // Exchanges until neither side sends any more, the clock standing still.
    void settle() {
        for (int i = 0; i < 20 && exchange(); ++i) {
        }
    }

    // Steps until both sides are through the handshake.
    void establish() {
        for (int i = 0; i < 200 && (!server || client->is_handshaking() || server->is_handshaking()); ++i) {
            if (!step()) break;
        }
        ASSERT_TRUE(server);
        ASSERT_FALSE(client->is_handshaking());
        ASSERT_FALSE(server->is_handshaking());
    }

    util::Instant now = util::Instant::from_nanos(1'000'000'000);
    std::unique_ptr<Connection> client;
    std::unique_ptr<Connection> server;
    std::size_t datagrams = 0;

private:
    bool flush(Connection& c, const token::SocketAddress& from, std::vector<Wire>& out) {
        bool any = false;
        while (true) {
            util::BytesMut buf;
            const auto t = c.poll_transmit(now, 10, buf);
            if (!t) return any;
            const std::size_t segment = t->segment_size.value_or(t->size);
            for (std::size_t at = 0; at < t->size; at += segment) {
                const std::size_t len = std::min(segment, t->size - at);
                out.push_back(Wire{from, std::vector<std::uint8_t>(buf.data() + at, buf.data() + at + len)});
                ++datagrams;
            }
            any = true;
        }
    }

    void deliver_to_server(Wire w) {
        if (server) return deliver(*server, now, w.from, util::BytesMut::copy_from(w.bytes));
        const std::uint32_t versions[] = {kVersion};
        auto split = packet::PartialDecode::make(util::BytesMut::copy_from(w.bytes), kCidLen, versions, false);
        ASSERT_TRUE(split.has_value());
        ASSERT_TRUE(split->first.is_initial());
        const shared::ConnectionId client_cid = split->first.src_cid();
        const shared::ConnectionId original = split->first.dst_cid();
        auto keys = server_config_->crypto()->initial_keys(kVersion, original.bytes());
        ASSERT_TRUE(keys.has_value());
        auto decoded = std::move(split->first).finish(keys->header.remote.get());
        ASSERT_TRUE(decoded.has_value());
        const std::uint64_t number = decoded->header.number()->expand(0);
        ASSERT_TRUE(keys->packet.remote->decrypt(number, decoded->header_data.span(), decoded->payload).has_value());

        const shared::ConnectionId local = gen_.generate_cid();
        const token::ResetToken reset(*endpoint_->reset_key(), local);
        auto params = config::advertised_parameters(*transport_, *endpoint_);
        params.initial_source_connection_id = local;
        params.original_destination_connection_id = original;
        std::copy(reset.bytes().begin(), reset.bytes().end(), params.stateless_reset_token.emplace().begin());
        server = std::make_unique<Connection>(
            ConnectionParams{.endpoint_config = endpoint_,
                             .server_config = server_config_,
                             .transport = transport_,
                             .init_cid = original,
                             .loc_cid = local,
                             .rem_cid = client_cid,
                             .remote = w.from,
                             .tls = server_config_->crypto()->start_session(kVersion, params),
                             .cid_gen = &gen_,
                             .now = now,
                             .version = kVersion,
                             .rng_seed = {2},
                             .path_validated = false});
        auto& header = std::get<packet::InitialHeader>(decoded->header.value);
        packet::InitialPacket initial{std::move(header), std::move(decoded->header_data), std::move(decoded->payload),
                                      std::nullopt};
        ASSERT_TRUE(
            server->handle_first_packet(now, w.from, std::nullopt, number, std::move(initial), std::move(split->rest))
                .has_value());
    }

    std::shared_ptr<const config::TransportConfig> transport_;
    std::shared_ptr<const config::EndpointConfig> endpoint_ = std::make_shared<config::EndpointConfig>(
        HmacSha256Key::random());
    std::shared_ptr<const config::ServerConfig> server_config_ = server_config();
    std::shared_ptr<const QuicClientConfig> client_crypto_;
    cid_generator::HashedConnectionIdGenerator gen_{1, 1024};
    std::vector<Wire> to_server_;
    std::vector<Wire> to_client_;
};

// Reads what `id` holds now; true when its end was read.
bool read_stream(Connection& c, StreamId id, std::string& into) {
    auto chunks = c.recv_stream(id).read(true);
    if (!chunks) return false;
    bool finished = false;
    while (true) {
        auto next = chunks->next(65536);
        if (!next || !*next) {
            finished = next.has_value();
            break;
        }
        into.append((**next).bytes.begin(), (**next).bytes.end());
    }
    (void)chunks->finalize();
    return finished;
}

void write_stream(Connection& c, StreamId id, const std::string& bytes) {
    const auto written = c.send_stream(id).write(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(*written, bytes.size());
}

TEST(ConnectionLoop, HandshakeCompletesAndAStreamCarriesData) {
    Loop loop;
    loop.establish();
    EXPECT_FALSE(loop.client->is_closed());
    EXPECT_FALSE(loop.server->is_closed());

    const std::string message(5000, 'q');
    const auto id = loop.client->streams_handle().open(Dir::Bi);
    ASSERT_TRUE(id.has_value());
    write_stream(*loop.client, *id, message);
    ASSERT_TRUE(loop.client->send_stream(*id).finish().has_value());

    std::string received;
    bool finished = false;
    for (int i = 0; i < 200 && !finished; ++i) {
        if (!loop.step()) break;
        if (const auto accepted = loop.server->streams_handle().accept(Dir::Bi)) {
            EXPECT_EQ(*accepted, *id);
        }
        finished = read_stream(*loop.server, *id, received);
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(received, message);
}

// In a request-reply exchange each side's data packet carries the ACK of what it answers:
// with the ACK held back until it is due, every other request or reply was acknowledged by a
// packet of its own, sent before the application could answer.
TEST(ConnectionLoop, RepliesCarryTheAckOfWhatTheyAnswer) {
    Loop loop;
    loop.establish();
    const auto id = loop.client->streams_handle().open(Dir::Bi);
    ASSERT_TRUE(id.has_value());
    const std::string message(1024, 'e');
    // The first exchange opens the stream on the server; then both sides are quiet.
    write_stream(*loop.client, *id, message);
    loop.settle();
    ASSERT_EQ(loop.server->streams_handle().accept(Dir::Bi), id);
    std::string got;
    (void)read_stream(*loop.server, *id, got);
    ASSERT_EQ(got, message);
    write_stream(*loop.server, *id, message);
    loop.settle();
    got.clear();
    (void)read_stream(*loop.client, *id, got);
    ASSERT_EQ(got, message);

    // Each side, handed a request or a reply, sends nothing before it has read it, and what it
    // sends next carries the one ACK frame; the first echoes acknowledge what the opening left.
    const auto acks_sent = [](const Connection& c) { return c.stats().frame_tx.acks; };
    // One way of an echo: `what` ("request" or "reply") goes from `from` to `to`, which reads it.
    const auto one_way = [&](Connection& from, Connection& to, const char* what, bool checked, int echo) {
        const std::uint64_t from_acks = acks_sent(from);
        write_stream(from, *id, message);
        ASSERT_TRUE(loop.exchange());  // it reaches `to`
        if (checked) {
            EXPECT_EQ(acks_sent(from), from_acks + 1) << "the " << what << " carries no ACK, echo " << echo;
        }
        const std::uint64_t to_acks = acks_sent(to);
        (void)loop.exchange();  // what `to` sends before it reads
        if (checked) {
            EXPECT_EQ(acks_sent(to), to_acks) << "the " << what << " acknowledged alone, echo " << echo;
        }
        got.clear();
        (void)read_stream(to, *id, got);
        ASSERT_EQ(got, message) << "echo " << echo;
    };
    constexpr int kSettling = 2;
    for (int echo = 0; echo < kSettling + 10; ++echo) {
        const bool checked = echo >= kSettling;
        one_way(*loop.client, *loop.server, "request", checked, echo);
        one_way(*loop.server, *loop.client, "reply", checked, echo);
    }
}

}  // namespace
}  // namespace hallet_proto::connection

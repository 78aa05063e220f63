// Outgoing connections: `connect`'s refusals, and our client against our server endpoint,
// handshake, parameters and an echoed stream, datagrams carried by hand.

#include <gtest/gtest.h>

#include "endpoint_fixture.hpp"
#include "support/test_pki.hpp"  // the fixture's certificates

namespace hallet_proto::endpoint::testing {
namespace {

// Each row is one `connect` call that must fail, and it pins the exact text of the error. The call
// returns before a connection exists, so the index must be as empty afterwards as in a new
// endpoint.
TEST(HalletEndpointConnect, Refusals) {
    struct Case {
        SocketAddress remote;
        std::uint32_t version;
        std::string text;
    };
    // One thing is wrong per row: port 0 on a usable address, then the unspecified IPv4 and IPv6
    // addresses with a valid port. The last row uses the good server address, so the version alone
    // can cause that refusal.
    const std::vector<Case> cases{
        {SocketAddress::v4({127, 0, 0, 1}, 0), kV1, "invalid remote address: 127.0.0.1:0"},
        {SocketAddress::v4({0, 0, 0, 0}, 443), kV1, "invalid remote address: 0.0.0.0:443"},
        {SocketAddress::v6({}, 443), kV1, "invalid remote address: [0:0:0:0:0:0:0:0]:443"},
        {kServerAddr, 0x1a2a3a4a, "unsupported QUIC version"},
    };
    for (const auto& c : cases) {
        // A fresh endpoint per row, so the emptiness checks below speak of this one call and not
        // of leftovers from an earlier row.
        Endpoint endpoint(make_endpoint_config(), nullptr, false, seed_of(1));
        config::ClientConfig config(client_crypto());
        config.quic_version(c.version);
        const auto connected = endpoint.connect(kStart, config, c.remote, "localhost");
        ASSERT_FALSE(connected.has_value()) << c.text;
        EXPECT_EQ(fmt::format("{}", connected.error()), c.text);
        // Nothing was kept.
        EXPECT_EQ(endpoint.open_connections(), 0u);
        EXPECT_TRUE(endpoint.index().connection_ids.empty());
    }
}

// Takes what is readable now and returns those bytes alone, so callers append the result round
// after round. `finished` becomes true when the stream's end is reached. If `read` itself is
// refused the flag keeps its old value, and a stream that merely has no more data for now leaves
// it false.
std::vector<std::uint8_t> read_all(Connection& conn, StreamId id, bool& finished) {
    std::vector<std::uint8_t> out;
    auto chunks = conn.recv_stream(id).read(true);
    if (!chunks) return out;
    while (true) {
        auto chunk = chunks->next(1 << 20);
        if (!chunk || !*chunk) {
            // `chunk` has two layers: an error outside, an empty optional inside. The empty
            // optional alone means the end of the stream, while an error just means stop for this
            // round.
            finished = chunk && !*chunk;
            break;
        }
        out.insert(out.end(), (*chunk)->bytes.begin(), (*chunk)->bytes.end());
    }
    (void)chunks->finalize();
    return out;
}

TEST(HalletEndpointEndToEnd, OurClientAndServerHandshakeAndEchoAStream) {
    auto server_config = make_server_config();
    // Set against the `disable_active_migration` check further down: with migration off the server
    // has to announce true, while the client's own parameter stays false.
    server_config->migration(false);
    Side server(make_endpoint_config(), server_config, kServerAddr, 2);
    Side client(make_endpoint_config(), nullptr, kClientAddr, 3);
    util::Instant now = kStart;

    config::ClientConfig config(client_crypto());
    auto connected = client.endpoint.connect(now, config, kServerAddr, "localhost");
    ASSERT_TRUE(connected.has_value());
    // The reference is taken before the `unique_ptr` moves into the map. The move hands over the
    // pointer and leaves the object where it is, so `ours` remains valid while the map holds the
    // connection.
    Connection& ours = *connected->second;
    client.connections.emplace(connected->first.value, std::move(connected->second));

    // The server's connection appears during the exchange, so its map must be seen to hold one
    // entry before `begin()` is dereferenced. Both ends must be done, since one side completes the
    // handshake before the other.
    ASSERT_TRUE(exchange(client, server, now, [&] {
        return !ours.is_handshaking() && server.connections.size() == 1 &&
               !server.connections.begin()->second->is_handshaking();
    }));
    Connection& theirs = *server.connections.begin()->second;

    // What each side announced, as the other received it.
    const auto& from_server = ours.peer_parameters;
    const auto& transport = *server_config->transport();
    // Handle 0 is the first connection of an endpoint, and local id 0 is the one used in the
    // handshake. The transport parameters below have to name that id, not one issued later.
    const ConnectionId server_cid = server.endpoint.connection_meta(ConnectionHandle{0})->loc_cids.at(0);
    // The server repeats the destination id that the client invented for its first Initial. This
    // ties the parameters to the ids seen on the wire, and no Retry took place, so the retry id
    // must be absent.
    EXPECT_EQ(from_server.original_destination_connection_id,
              client.endpoint.connection_meta(ConnectionHandle{0})->init_cid);
    EXPECT_EQ(from_server.initial_source_connection_id, server_cid);
    EXPECT_FALSE(from_server.retry_source_connection_id.has_value());
    // The token is a function of the endpoint's reset key and the connection id, so it can be
    // computed again here and compared with what the client received.
    const token::ResetToken reset(*server.endpoint.config().reset_key(), server_cid);
    ASSERT_TRUE(from_server.stateless_reset_token.has_value());
    EXPECT_TRUE(std::equal(reset.bytes().begin(), reset.bytes().end(), from_server.stateless_reset_token->begin()));
    // An unset idle timeout is expected as 0, which in QUIC means that no timeout is applied.
    EXPECT_EQ(from_server.max_idle_timeout, transport.max_idle_timeout().value_or(VarInt(0)));
    EXPECT_EQ(from_server.max_udp_payload_size, VarInt(1472));
    EXPECT_EQ(from_server.initial_max_data, transport.receive_window());
    // The one configured stream window is announced three times: for bidirectional streams opened
    // by either side and for unidirectional ones.
    EXPECT_EQ(from_server.initial_max_stream_data_bidi_local, transport.stream_receive_window());
    EXPECT_EQ(from_server.initial_max_stream_data_bidi_remote, transport.stream_receive_window());
    EXPECT_EQ(from_server.initial_max_stream_data_uni, transport.stream_receive_window());
    EXPECT_EQ(from_server.initial_max_streams_bidi, transport.max_concurrent_bidi_streams());
    EXPECT_EQ(from_server.initial_max_streams_uni, transport.max_concurrent_uni_streams());
    EXPECT_EQ(from_server.ack_delay_exponent, VarInt(3));
    EXPECT_EQ(from_server.max_ack_delay, VarInt(25));
    EXPECT_EQ(from_server.active_connection_id_limit, VarInt(5));
    EXPECT_TRUE(from_server.disable_active_migration);
    EXPECT_EQ(from_server.max_datagram_frame_size, VarInt(65535));
    EXPECT_TRUE(from_server.grease_quic_bit);
    EXPECT_EQ(from_server.min_ack_delay, VarInt(1000));
    EXPECT_FALSE(from_server.preferred_address.has_value());
    // The client sends none of the server-only ones.
    const auto& from_client = theirs.peer_parameters;
    EXPECT_FALSE(from_client.original_destination_connection_id.has_value());
    EXPECT_FALSE(from_client.disable_active_migration);
    EXPECT_EQ(from_client.initial_source_connection_id,
              client.endpoint.connection_meta(ConnectionHandle{0})->loc_cids.at(0));
    EXPECT_EQ(from_client.active_connection_id_limit, VarInt(5));

    // Both sides asked for more ids and got them, each routed to its connection.
    EXPECT_GT(server.endpoint.index().connection_ids.size(), 1u);
    EXPECT_GT(client.endpoint.index().connection_ids.size(), 1u);

    // A stream echoed.
    std::vector<std::uint8_t> message(100'000);
    // The bytes run through all 256 values before they repeat, since 7 is odd: index 37 gives 259,
    // stored as 3. A piece that is lost or moved therefore shows in the final comparison, unless
    // the shift is a multiple of 256.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    const auto id = ours.streams_handle().open(Dir::Bi);
    ASSERT_TRUE(id.has_value());
    std::size_t written = 0;
    std::vector<std::uint8_t> echoed, received;
    bool client_finished = false, server_finished = false, server_fin_sent = false;
    std::optional<StreamId> accepted;
    std::size_t echo_written = 0;
    // The condition does the application's work as well: whenever `exchange` evaluates it, both
    // ends write and read what they can. It must therefore bear being run many times, and the
    // counters and flags outside the lambda carry the progress.
    ASSERT_TRUE(exchange(client, server, now, [&] {
        if (written < message.size()) {
            // A write may take part of the span or be refused. `written` grows by what was taken,
            // so the next round goes on from there. `finish` is called once, because the outer
            // condition is false as soon as everything is written.
            if (auto n = ours.send_stream(*id).write(std::span(message).subspan(written))) written += *n;
            if (written == message.size()) (void)ours.send_stream(*id).finish();
        }
        if (!accepted) accepted = theirs.streams_handle().accept(Dir::Bi);
        if (accepted && !server_finished) {
            const auto part = read_all(theirs, *accepted, server_finished);
            received.insert(received.end(), part.begin(), part.end());
        }
        // The echo starts before the whole message is in. The span is built anew in each round
        // because `received` may have moved its storage while growing.
        if (accepted && echo_written < received.size()) {
            if (auto n = theirs.send_stream(*accepted).write(std::span(received).subspan(echo_written))) {
                echo_written += *n;
            }
        }
        // The end is sent after the client's end was seen and all received bytes were written
        // back; sooner would cut the echo short. A failed `finish` leaves the flag false and is
        // tried again in the next round.
        if (server_finished && echo_written == received.size() && !server_fin_sent) {
            server_fin_sent = theirs.send_stream(*accepted).finish().has_value();
        }
        if (!client_finished) {
            const auto part = read_all(ours, *id, client_finished);
            echoed.insert(echoed.end(), part.begin(), part.end());
        }
        return client_finished;
    }));
    EXPECT_EQ(echoed, message);

    // A close drains both sides; the endpoints forget them and every route.
    ours.close(now, VarInt(0), util::Bytes());
    // A closed connection lingers until a timer ends its draining, so time has to pass even when
    // no datagrams do. That is why this exchange gets its own span of 60 seconds.
    ASSERT_TRUE(exchange(
        client, server, now,
        [&] { return client.endpoint.open_connections() == 0 && server.endpoint.open_connections() == 0; },
        util::Duration::from_secs(60)));
    for (Side* side : {&client, &server}) {
        EXPECT_TRUE(side->endpoint.index().connection_ids.empty());
        EXPECT_TRUE(side->endpoint.index().connection_ids_initial.empty());
        EXPECT_EQ(side->endpoint.index().connection_reset_tokens.remotes(), 0u);
    }
}

}  // namespace
}  // namespace hallet_proto::endpoint::testing

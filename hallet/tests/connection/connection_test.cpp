#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "../endpoint/loopback.hpp"
#include "common/quic_tls_settings/quic_tls_settings.hpp"
#include "hallet/connection/connection.hpp"
#include "hallet/connection/shared.hpp"
#include "hallet/endpoint/endpoint.hpp"
#include "hallet/recv_stream/recv_stream.hpp"
#include "hallet/send_stream/send_stream.hpp"
#include "hallet_proto/packet.hpp"
#include "support/log_capture.hpp"
#include "support/test_pki.hpp"

namespace hallet::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace events = hallet_proto::connection::events;
using hallet_proto::VarInt;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// `success` when the operation succeeded, else its error as the peer's code or the library words it.
template <class Outcome>
std::string outcome_text(const Outcome& outcome, std::string_view success) {
    return outcome ? std::string(success) : fmt::format("{}", outcome.error());
}

asio::awaitable<std::string> read_to_end(recv_stream::RecvStream& stream) {
    std::string out;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
        auto n = co_await stream.read(buf);
        if (!n) co_return out + "<" + fmt::format("{}", n.error()) + ">";
        if (!*n) co_return out;
        out += text_of(std::span(buf).first(**n));
    }
}

// The peer's view of an application close with code 0 and no reason.
bool closed_with_code_zero(const std::optional<events::ConnectionError>& error) {
    if (!error) return false;
    const auto* closed = error->get<events::error::ApplicationClosed>();
    return closed != nullptr && closed->frame.error_code == VarInt(0) && closed->frame.reason.size() == 0;
}

// Our client opens a stream and sends `first`, so that the server knows of it.
asio::awaitable<std::pair<connection::BiStream, connection::BiStream>> open_stream(Pair& pair, std::string first) {
    auto client = co_await pair.client.open_bi();
    EXPECT_TRUE(client.has_value());
    auto first_bytes = bytes_of(first);
    auto written = co_await client->first.write_all(first_bytes);
    EXPECT_TRUE(written.has_value());
    auto server = co_await pair.server.accept_bi();
    EXPECT_TRUE(server.has_value());
    std::vector<std::uint8_t> got(first.size());
    auto read = co_await server->second.read_exact(got);
    EXPECT_TRUE(read.has_value());
    co_return std::pair{std::move(*client), std::move(*server)};
}

struct Facts {
    bool no_ppv2_header = false;
    bool addresses_agree = false;
    std::string too_large;
    std::uint64_t datagrams_sent = 0;
};

asio::awaitable<Facts> facts(Loopback& net) {
    auto pair = co_await net.connect_pair();
    Facts out;
    // Neither an attempt without a PROXY v2 prefix nor an outgoing connection keeps a header.
    out.no_ppv2_header = !pair.server.copy_ppv2_header() && !pair.client.copy_ppv2_header();
    out.addresses_agree = pair.client.remote_address() == net.server_addr;
    std::vector<std::uint8_t> big(4000, 1);
    auto sent = pair.client.send_datagram(hallet_proto::util::Bytes::copy_from(big));
    out.too_large = outcome_text(sent, "sent");
    pair.client.set_ignore_cc_on_dgram_egress(true);
    auto small = pair.client.send_datagram(hallet_proto::util::Bytes::copy_from(bytes_of("small")));
    EXPECT_TRUE(small.has_value());
    auto got = co_await pair.server.read_datagram();
    EXPECT_TRUE(got.has_value());
    out.datagrams_sent = pair.client.stats().frame_tx.datagram;
    co_return out;
}

TEST(HalletConnection, AccessorsAndDatagramLimits) {
    Loopback net;
    const auto seen = net.run(facts(net));
    EXPECT_TRUE(seen.no_ppv2_header);
    EXPECT_TRUE(seen.addresses_agree);
    EXPECT_EQ(seen.too_large, "datagram too large");
    EXPECT_EQ(seen.datagrams_sent, 1u);
}

struct SendFailure {
    std::string waiting_accept;  // what a waiting accept_bi on the server got
    bool endpoint_forgot = false;
};

asio::awaitable<SendFailure> fail_the_server_send(Loopback& net, FailingSocket& socket) {
    auto pair = co_await net.connect_pair();
    auto executor = co_await asio::this_coro::executor;
    auto waiting = asio::co_spawn(executor, pair.server.accept_bi(), asio::use_awaitable);
    socket.fail_send = true;
    // The server must answer this, and its send fails.
    auto sent = pair.client.send_datagram(hallet_proto::util::Bytes::copy_from(bytes_of("ping")));
    EXPECT_TRUE(sent.has_value());
    SendFailure out;
    auto accepted = co_await std::move(waiting);
    out.waiting_accept = outcome_text(accepted, "a stream");
    out.endpoint_forgot = co_await eventually([&] { return net.server.open_connections() == 0; });
    pair.client.close(VarInt(0), {});
    co_return out;
}

// A driver ended by an I/O error ends its connection as closed: every waiter wakes with that,
// and the endpoint forgets the connection.
TEST(HalletConnection, ASendErrorEndsTheConnection) {
    kestrune::testing::LogCapture logs;
    FailingSocket* socket = nullptr;  // the endpoint's, gone with the fixture
    Loopback net(failing_server(socket));
    const auto seen = net.run(fail_the_server_send(net, *socket));
    EXPECT_EQ(seen.waiting_accept, "closed");
    EXPECT_TRUE(seen.endpoint_forgot);
    EXPECT_EQ(logs.count("I/O error: " + std::error_code(EIO, std::generic_category()).message()), 1u);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> accept_through_relay(Loopback& net,
                                                                               asio::ip::udp::socket& relay) {
    const auto relay_port = relay.local_endpoint().port();
    auto connecting = net.client.connect(SocketAddress::v4({127, 0, 0, 1}, relay_port), "localhost");
    EXPECT_TRUE(connecting.has_value());
    auto incoming = co_await net.server.accept();
    auto accepted = std::move(*incoming).accept();
    auto server = co_await accepted->established();
    auto client = co_await connecting->established();
    EXPECT_TRUE(server.has_value() && client.has_value());
    // Later datagrams carry another header: it is cut off and never replaces the first.
    Pair pair{*client, *server};
    auto streams = co_await open_stream(pair, "after the handshake");
    auto header = server->copy_ppv2_header();
    relay.close();
    co_return header;
}

TEST(HalletConnection, KeepsThePrefixOfTheFirstDatagramOnly) {
    auto config = server_config();
    config->ppv2_enabled(true);
    Loopback net({}, 0, config);
    asio::ip::udp::socket relay(net.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto first = ppv2_header({203, 0, 113, 9}, 555);
    asio::co_spawn(
        net.io,
        prefixing_relay(relay, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), net.server_addr.port),
                        first, ppv2_header({198, 51, 100, 7}, 777)),
        asio::detached);
    const auto kept = net.run(accept_through_relay(net, relay));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, first);
}

// ---- release rules ----

asio::awaitable<bool> last_handle_closes(Loopback& net) {
    auto pair = co_await net.connect_pair();
    pair.server = connection::Connection();  // the only server handle
    auto next = co_await pair.client.accept_bi();
    co_return !next && closed_with_code_zero(next.error());
}

TEST(HalletConnection, ReleasingTheLastHandleClosesWithCodeZero) {
    Loopback net;
    EXPECT_TRUE(net.run(last_handle_closes(net)));
}

struct CloseDeparture {
    std::uint64_t closes_built_when_sent = 0;
    std::uint64_t closes_built_after_second_close = 0;
    std::string peer_saw;
};

asio::awaitable<CloseDeparture> await_the_close(Loopback& net) {
    auto pair = co_await net.connect_pair();
    CloseDeparture out;
    pair.server.close(VarInt(42), bytes_of("bye"));
    co_await pair.server.close_sent();
    // Read before anything else runs: the driver built and sent it already.
    out.closes_built_when_sent = pair.server.stats().frame_tx.connection_close;
    // A close of a closed connection sends nothing more, and its wait ends at once.
    pair.server.close(VarInt(7), {});
    co_await pair.server.close_sent();
    out.closes_built_after_second_close = pair.server.stats().frame_tx.connection_close;
    auto next = co_await pair.client.accept_bi();
    out.peer_saw = outcome_text(next, "a stream");
    // The peer's own close after it heard ours has nothing to send either.
    pair.client.close(VarInt(0), {});
    co_await pair.client.close_sent();
    co_return out;
}

// The driver sends a close on a later run: a caller that stops its threads right after a
// close waits for it, or the peer never hears of the close.
TEST(HalletConnection, ACloseCanBeAwaitedUntilItsPacketLeft) {
    Loopback net;
    const auto seen = net.run(await_the_close(net));
    EXPECT_EQ(seen.closes_built_when_sent, 1u);
    EXPECT_EQ(seen.closes_built_after_second_close, 1u);
    EXPECT_EQ(seen.peer_saw, "closed by peer: bye (code 42)");
}

// What an empty handle answers to each operation, in order, "-" for one that has no answer.
asio::awaitable<std::vector<std::string>> answers_of(const connection::Connection& empty) {
    const events::ConnectionError closed_here{events::error::LocallyClosed{}};
    auto failed_so = [&closed_here](const auto& outcome) {
        return outcome                          ? "succeeded"
               : outcome.error() == closed_here ? "closed here"
                                                : fmt::format("{}", outcome.error());
    };
    std::vector<std::string> out;
    out.push_back(failed_so(co_await empty.open_bi()));
    out.push_back(failed_so(co_await empty.accept_bi()));
    out.push_back(failed_so(co_await empty.open_uni()));
    out.push_back(failed_so(co_await empty.accept_uni()));
    out.push_back(failed_so(co_await empty.read_datagram()));
    const auto sent = empty.send_datagram(hallet_proto::util::Bytes::copy_from(bytes_of("ping")));
    out.push_back(!sent && sent.error().connection == closed_here ? fmt::format("{}", sent.error()) : "sent");
    empty.close(VarInt(42), bytes_of("bye"));
    co_await empty.close_sent();  // nothing to send: at once
    empty.set_ignore_cc_on_dgram_egress(true);
    out.push_back(empty.force_key_update() ? "key updated" : "no key update");
    out.push_back(empty.close_reason() == closed_here ? "closed here" : "open");
    out.push_back(empty.remote_address() == SocketAddress{} ? "0.0.0.0:0" : "an address");
    out.push_back(empty.stats().udp_tx.datagrams + empty.stats().path.sent_packets == 0 ? "no traffic" : "traffic");
    out.push_back(empty.copy_ppv2_header() ? "a header" : "no header");
    out.push_back(empty.handle() ? "a handle" : "no handle");
    co_return out;
}

struct EmptyHandles {
    std::vector<std::string> moved_from;
    std::vector<std::string> made_empty;
    bool the_connection_lives_on = false;
};

asio::awaitable<EmptyHandles> query_empty_handles(Loopback& net) {
    auto pair = co_await net.connect_pair();
    const connection::Connection server = std::move(pair.server);
    EmptyHandles out;
    out.moved_from = co_await answers_of(pair.server);
    const connection::Connection made_empty;
    out.made_empty = co_await answers_of(made_empty);
    out.the_connection_lives_on = !server.close_reason() && !pair.client.close_reason() && server.handle();
    co_return out;
}

// An empty handle, moved from or made empty, answers as a connection closed here, and its
// queries touch nothing: the connection it came from goes on under its new handle.
TEST(HalletConnection, AnEmptyHandleAnswersAsAConnectionClosedHere) {
    Loopback net;
    const auto seen = net.run(query_empty_handles(net));
    const std::vector<std::string> closed_here = {"closed here", "closed here",     "closed here",   "closed here",
                                                  "closed here", "connection lost", "no key update", "closed here",
                                                  "0.0.0.0:0",   "no traffic",      "no header",     "no handle"};
    EXPECT_EQ(seen.moved_from, closed_here);
    EXPECT_EQ(seen.made_empty, closed_here);
    EXPECT_TRUE(seen.the_connection_lives_on);
}

struct KeptOpen {
    std::string echoed_after_release;
    bool closed_after_stream_release = false;
};

asio::awaitable<KeptOpen> recv_stream_keeps_connection(Loopback& net) {
    auto pair = co_await net.connect_pair();
    auto [client, server] = co_await open_stream(pair, "a");
    KeptOpen out;
    {
        auto server_send = std::move(server.first);  // finished as it goes
    }
    pair.server = connection::Connection();
    // The connection still carries the stream the server kept.
    auto more = bytes_of("bc");
    auto written = co_await client.first.write_all(more);
    EXPECT_TRUE(written.has_value());
    (void)client.first.finish();
    out.echoed_after_release = co_await read_to_end(server.second);
    EXPECT_EQ(co_await read_to_end(client.second), "");
    server.second = recv_stream::RecvStream();  // the last handle
    auto next = co_await pair.client.accept_bi();
    out.closed_after_stream_release = !next && closed_with_code_zero(next.error());
    co_return out;
}

TEST(HalletConnection, AHeldRecvStreamKeepsTheConnectionUntilItIsReleased) {
    Loopback net;
    const auto kept = net.run(recv_stream_keeps_connection(net));
    EXPECT_EQ(kept.echoed_after_release, "bc");
    EXPECT_TRUE(kept.closed_after_stream_release);
}

struct HalfReleases {
    std::string unfinished_send_dropped;  // what the client reads
    std::string recv_dropped;             // the client's acknowledged() after the server dropped its receive half
    std::string stopped_then_dropped;  // the server's write after the client stopped, and the client's count of resets
};

asio::awaitable<HalfReleases> release_halves(Loopback& net) {
    auto pair = co_await net.connect_pair();
    HalfReleases out;
    {
        // An unfinished send half that goes away is finished: the peer reads to the end.
        auto [client, server] = co_await open_stream(pair, "x");
        auto data = bytes_of("tail");
        auto written = co_await server.first.write_all(data);
        EXPECT_TRUE(written.has_value());
        server.first = send_stream::SendStream();
        out.unfinished_send_dropped = co_await read_to_end(client.second);
    }
    {
        // A receive half that goes away before the end sends STOP_SENDING 0.
        auto [client, server] = co_await open_stream(pair, "x");
        server.second = recv_stream::RecvStream();
        auto acknowledged = co_await client.first.acknowledged();
        out.recv_dropped = outcome_text(acknowledged, "acknowledged");
    }
    {
        // A send half stopped by the peer answers with RESET_STREAM of the peer's code.
        auto [client, server] = co_await open_stream(pair, "x");
        EXPECT_TRUE(client.second.stop(VarInt(5)).has_value());
        std::vector<std::uint8_t> chunk(1024);
        for (;;) {
            auto written = co_await server.first.write(chunk);
            if (!written) {
                out.stopped_then_dropped = fmt::format("{}", written.error());
                break;
            }
        }
        const auto resets_before = pair.client.stats().frame_rx.reset_stream;
        server.first = send_stream::SendStream();
        auto client_conn = pair.client;
        const bool reset_arrived = co_await eventually(
            [&] { return client_conn.stats().frame_rx.reset_stream == resets_before + 1; });
        EXPECT_TRUE(reset_arrived);
    }
    co_return out;
}

TEST(HalletConnection, ReleasedHalvesTellThePeer) {
    Loopback net;
    const auto seen = net.run(release_halves(net));
    EXPECT_EQ(seen.unfinished_send_dropped, "tail");
    EXPECT_EQ(seen.recv_dropped, "sending stopped by peer: error 0");
    EXPECT_EQ(seen.stopped_then_dropped, "sending stopped by peer: error 5");
}

// ---- reads, reset, stop, acknowledged ----

struct Reads {
    std::string first, second, third;
    std::string exact;
};

asio::awaitable<Reads> reads(Loopback& net) {
    auto pair = co_await net.connect_pair();
    Reads out;
    {
        // Ten bytes, read, then a reset with code 7. (The core drops bytes that were still
        // unread when a reset arrives, so a reset always comes after what was read.)
        auto [client, server] = co_await open_stream(pair, "x");
        auto ten = bytes_of("0123456789");
        auto written = co_await client.first.write_all(ten);
        EXPECT_TRUE(written.has_value());
        std::vector<std::uint8_t> buf(100);
        auto describe = [&](const std::expected<std::optional<std::size_t>, recv_stream::ReadError>& r) {
            if (!r) return fmt::format("{}", r.error());
            if (!*r) return std::string("end");
            return text_of(std::span(buf).first(**r));
        };
        std::vector<std::uint8_t> first(10);
        auto exact = co_await server.second.read_exact(first);
        out.first = exact ? text_of(first) : fmt::format("{}", exact.error());
        EXPECT_TRUE(client.first.reset(VarInt(7)).has_value());
        out.second = describe(co_await server.second.read(buf));
        out.third = describe(co_await server.second.read(buf));
    }
    {
        auto [client, server] = co_await open_stream(pair, "x");
        auto five = bytes_of("12345");
        auto written = co_await client.first.write_all(five);
        EXPECT_TRUE(written.has_value());
        (void)client.first.finish();
        std::vector<std::uint8_t> sixteen(16);
        auto exact = co_await server.second.read_exact(sixteen);
        out.exact = outcome_text(exact, "full");
    }
    co_return out;
}

TEST(HalletStreams, ReadsDeliverDataBeforeTheResetAndTellAShortStream) {
    Loopback net;
    const auto seen = net.run(reads(net));
    EXPECT_EQ(seen.first, "0123456789");
    EXPECT_EQ(seen.second, "stream reset by peer: error 7");
    EXPECT_EQ(seen.third, "end");
    EXPECT_EQ(seen.exact, "stream finished early (5 bytes read)");
}

struct PeerSees {
    std::string after_reset;         // the server's read after the client's reset(9)
    std::string write_after_stop;    // the client's write after the server's stop(11)
    std::string ack_after_stop;      // the client's acknowledged() after that stop
    std::string ack_after_delivery;  // acknowledged() once the server read 100 KiB and the FIN
    // What the client had still to see acknowledged: right after it finished the 100 KiB,
    // once they were, and after the server's stop.
    std::optional<std::uint64_t> unacked_at_finish, unacked_after_delivery, unacked_after_stop;
};

asio::awaitable<PeerSees> reset_stop_acknowledged(Loopback& net) {
    auto pair = co_await net.connect_pair();
    PeerSees out;
    {
        auto [client, server] = co_await open_stream(pair, "x");
        EXPECT_TRUE(client.first.reset(VarInt(9)).has_value());
        out.after_reset = co_await read_to_end(server.second);
    }
    {
        auto [client, server] = co_await open_stream(pair, "x");
        EXPECT_TRUE(server.second.stop(VarInt(11)).has_value());
        auto acknowledged = co_await client.first.acknowledged();
        out.ack_after_stop = outcome_text(acknowledged, "acknowledged");
        out.unacked_after_stop = client.first.unacknowledged();
        auto more = bytes_of("more");
        auto written = co_await client.first.write(more);
        out.write_after_stop = outcome_text(written, "written");
    }
    {
        auto [client, server] = co_await open_stream(pair, "x");
        auto data = pattern(100 * 1024);
        auto written = co_await client.first.write_all(data);
        EXPECT_TRUE(written.has_value());
        EXPECT_TRUE(client.first.finish().has_value());
        out.unacked_at_finish = client.first.unacknowledged();
        const auto read = co_await read_to_end(server.second);
        EXPECT_EQ(read.size(), data.size());
        auto acknowledged = co_await client.first.acknowledged();
        out.ack_after_delivery = outcome_text(acknowledged, "acknowledged");
        out.unacked_after_delivery = client.first.unacknowledged();
    }
    co_return out;
}

TEST(HalletStreams, ResetStopAndAcknowledgedAsThePeerSeesThem) {
    Loopback net;
    const auto seen = net.run(reset_stop_acknowledged(net));
    EXPECT_EQ(seen.after_reset, "<stream reset by peer: error 9>");
    EXPECT_EQ(seen.ack_after_stop, "sending stopped by peer: error 11");
    EXPECT_EQ(seen.write_after_stop, "sending stopped by peer: error 11");
    EXPECT_EQ(seen.ack_after_delivery, "acknowledged");
    // The FIN at least is still outstanding when it was just queued; at most the stream's
    // first byte, the 100 KiB and the FIN are.
    ASSERT_TRUE(seen.unacked_at_finish.has_value());
    EXPECT_GE(*seen.unacked_at_finish, 1U);
    EXPECT_LE(*seen.unacked_at_finish, 100U * 1024U + 2U);
    EXPECT_EQ(seen.unacked_after_delivery, std::optional<std::uint64_t>(0));
    EXPECT_EQ(seen.unacked_after_stop, std::nullopt);
}

// ---- unidirectional streams ----

struct OneWay {
    std::string server_read;          // what the server read of the client's first stream
    bool second_open_waited = false;  // the client's second open waited for the first to be done
    std::string dropped_stream;       // the client's acknowledged() on a stream the server dropped unread
    std::string client_read;          // what the client read of the server's stream
};

// The server allows the client one unidirectional stream at a time.
asio::awaitable<OneWay> one_way_streams(Loopback& net) {
    auto pair = co_await net.connect_pair();
    OneWay out;
    auto executor = co_await asio::this_coro::executor;
    auto first = co_await pair.client.open_uni();
    EXPECT_TRUE(first.has_value());
    auto hello = bytes_of("hello");
    EXPECT_TRUE((co_await first->write_all(hello)).has_value());
    EXPECT_TRUE(first->finish().has_value());
    bool first_done = false;
    std::optional<send_stream::SendStream> second;
    auto open_second = [&]() -> asio::awaitable<void> {
        auto opened = co_await pair.client.open_uni();
        EXPECT_TRUE(opened.has_value());
        out.second_open_waited = first_done;
        if (opened) second = std::move(*opened);
    };
    asio::co_spawn(executor, open_second(), asio::detached);
    {
        auto accepted = co_await pair.server.accept_uni();
        EXPECT_TRUE(accepted.has_value());
        out.server_read = co_await read_to_end(*accepted);
        first_done = true;
    }
    EXPECT_TRUE(co_await eventually([&] { return second.has_value(); }));
    if (!second) co_return out;
    auto x = bytes_of("x");
    EXPECT_TRUE((co_await second->write_all(x)).has_value());
    {
        auto accepted = co_await pair.server.accept_uni();  // released unread
        EXPECT_TRUE(accepted.has_value());
    }
    auto acknowledged = co_await second->acknowledged();
    out.dropped_stream = outcome_text(acknowledged, "acknowledged");

    auto back = co_await pair.server.open_uni();
    EXPECT_TRUE(back.has_value());
    auto reply = bytes_of("back");
    EXPECT_TRUE((co_await back->write_all(reply)).has_value());
    *back = send_stream::SendStream();  // released: finished
    auto incoming = co_await pair.client.accept_uni();
    EXPECT_TRUE(incoming.has_value());
    out.client_read = co_await read_to_end(*incoming);
    co_return out;
}

TEST(HalletStreams, UnidirectionalStreamsCarryBytesOneWayWithinThePeersLimit) {
    auto config = server_config();
    auto limited = transport();
    limited->max_concurrent_uni_streams(VarInt(1));
    config->transport(limited);
    Loopback net({}, 0, config);
    const auto seen = net.run(one_way_streams(net));
    EXPECT_EQ(seen.server_read, "hello");
    EXPECT_TRUE(seen.second_open_waited);
    EXPECT_EQ(seen.dropped_stream, "sending stopped by peer: error 0");
    EXPECT_EQ(seen.client_read, "back");
}

// ---- key update ----

struct KeyUpdates {
    bool first = false;            // force_key_update() once the handshake is confirmed
    bool again_at_once = false;    // right after, before the peer answered
    bool server_followed = false;  // the server moved to the new phase
    std::string echoed;            // a stream across the update
    bool later = false;            // once the update was answered and settled
};

asio::awaitable<KeyUpdates> key_updates(Loopback& net) {
    auto pair = co_await net.connect_pair();
    KeyUpdates out;
    auto [client, server] = co_await open_stream(pair, "a");
    // The client is confirmed once it has taken the server's HANDSHAKE_DONE, which the server's
    // read of "a" does not wait for: the server's receipt may run through to this task before
    // the loop reads the client's socket, where the HANDSHAKE_DONE waits.
    auto client_conn = pair.client;
    if (!co_await eventually([&] { return client_conn.stats().frame_rx.handshake_done > 0; })) co_return out;
    out.first = pair.client.force_key_update();
    // Refused, there is no update for the server to follow: fail now, not at the time-out.
    if (!out.first) co_return out;
    out.again_at_once = pair.client.force_key_update();
    auto data = bytes_of("across the update");
    EXPECT_TRUE((co_await client.first.write_all(data)).has_value());
    EXPECT_TRUE(client.first.finish().has_value());
    out.echoed = co_await read_to_end(server.second);
    auto server_conn = pair.server;
    out.server_followed = co_await eventually([&] {
        std::lock_guard lock(server_conn.shared()->mutex);
        return server_conn.shared()->inner->key_phase;
    });
    out.later = co_await eventually([&] { return client_conn.force_key_update(); });
    co_return out;
}

TEST(HalletConnection, AForcedKeyUpdateWaitsForTheLastOneToBeAnswered) {
    Loopback net;
    const auto seen = net.run(key_updates(net));
    EXPECT_TRUE(seen.first);
    EXPECT_FALSE(seen.again_at_once);
    EXPECT_EQ(seen.echoed, "across the update");
    EXPECT_TRUE(seen.server_followed);
    EXPECT_TRUE(seen.later);
}

// ---- abandoned operations ----

// Races `operation` with a timer that expires first; true when the timer won.
template <class T>
asio::awaitable<bool> loses_to_timer(asio::awaitable<T> operation) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto outcome = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
    co_return outcome.index() == 1;
}

enum class Op { Accept, Established, AcceptBi, Read, ReadDatagram, Write, Acknowledged };

std::string_view name_of(Op op) {
    switch (op) {
        case Op::Accept: return "accept";
        case Op::Established: return "established";
        case Op::AcceptBi: return "accept_bi";
        case Op::Read: return "read";
        case Op::ReadDatagram: return "read_datagram";
        case Op::Write: return "write";
        case Op::Acknowledged: return "acknowledged";
    }
    return "?";
}

asio::awaitable<std::string> abandoned_then_retried(Loopback& net, Op op) {
    auto pair = co_await net.connect_pair();
    auto [client, server] = co_await open_stream(pair, "x");
    switch (op) {
        case Op::Accept: {
            const bool lost = co_await loses_to_timer(net.server.accept());
            if (!lost) co_return "the accept completed";
            auto connecting = net.client.connect(net.server_addr, "localhost");
            auto incoming = co_await net.server.accept();
            if (!incoming) co_return "no attempt";
            auto accepted = std::move(*incoming).accept();
            auto established = co_await connecting->established();
            co_return outcome_text(established, "ok");
        }
        case Op::Established: {
            // Nobody accepts yet: the handshake cannot finish before the timer.
            auto connecting = net.client.connect(net.server_addr, "localhost");
            const bool lost = co_await loses_to_timer(connecting->established());
            if (!lost) co_return "the handshake completed";
            auto incoming = co_await net.server.accept();
            auto accepted = std::move(*incoming).accept();
            auto established = co_await connecting->established();
            co_return outcome_text(established, "ok");
        }
        case Op::AcceptBi: {
            const bool lost = co_await loses_to_timer(pair.server.accept_bi());
            if (!lost) co_return "the accept_bi completed";
            auto opened = co_await pair.client.open_bi();
            auto hello = bytes_of("hello");
            auto written = co_await opened->first.write_all(hello);
            (void)opened->first.finish();
            auto accepted = co_await pair.server.accept_bi();
            if (!accepted) co_return fmt::format("{}", accepted.error());
            co_return co_await read_to_end(accepted->second);
        }
        case Op::Read: {
            std::vector<std::uint8_t> buf(16);
            const bool lost = co_await loses_to_timer(server.second.read(buf));
            if (!lost) co_return "the read completed";
            auto world = bytes_of("world");
            auto written = co_await client.first.write_all(world);
            (void)client.first.finish();
            co_return co_await read_to_end(server.second);
        }
        case Op::ReadDatagram: {
            const bool lost = co_await loses_to_timer(pair.server.read_datagram());
            if (!lost) co_return "the read_datagram completed";
            auto sent = pair.client.send_datagram(hallet_proto::util::Bytes::copy_from(bytes_of("datagram")));
            if (!sent) co_return fmt::format("{}", sent.error());
            auto got = co_await pair.server.read_datagram();
            if (!got) co_return fmt::format("{}", got.error());
            co_return text_of(got->span());
        }
        case Op::Write: {
            // Write until the peer's window is full and a write has to wait; the one that
            // lost to the timer must have taken nothing.
            auto chunk = pattern(64 * 1024);
            std::size_t accepted = 0;
            for (;;) {
                std::optional<std::size_t> written;
                auto write = [](send_stream::SendStream& stream, std::span<const std::uint8_t> data,
                                std::optional<std::size_t>& out) -> asio::awaitable<void> {
                    auto n = co_await stream.write(data);
                    if (n) out = *n;
                };
                const bool lost = co_await loses_to_timer(write(client.first, chunk, written));
                if (lost) break;
                if (!written) co_return "write failed";
                accepted += *written;
            }
            (void)client.first.finish();
            const auto read = co_await read_to_end(server.second);
            co_return read.size() == accepted ? "ok" : fmt::format("{} read of {} accepted", read.size(), accepted);
        }
        case Op::Acknowledged: {
            auto data = bytes_of("acked");
            auto written = co_await client.first.write_all(data);
            (void)client.first.finish();
            // The server has not read: nothing is acknowledged until it does... or the
            // transport acknowledges at once; either way the retry must complete.
            (void)co_await loses_to_timer(client.first.acknowledged());
            (void)co_await read_to_end(server.second);
            auto acknowledged = co_await client.first.acknowledged();
            co_return outcome_text(acknowledged, "ok");
        }
    }
    co_return "?";
}

TEST(HalletStreams, AnOperationThatLosesToATimerLosesNothing) {
    const std::vector<std::pair<Op, std::string>> cases{
        {Op::Accept, "ok"},       {Op::Established, "ok"},        {Op::AcceptBi, "hello"},
        {Op::Read, "world"},      {Op::ReadDatagram, "datagram"}, {Op::Write, "ok"},
        {Op::Acknowledged, "ok"},
    };
    for (const auto& [op, expected] : cases) {
        SCOPED_TRACE(name_of(op));
        Loopback net;
        EXPECT_EQ(net.run(abandoned_then_retried(net, op)), expected);
    }
}

// Lends one buffer of `size` bytes and counts how often it was asked for it.
class CountingLender final : public recv_stream::BufferLender {
public:
    explicit CountingLender(std::size_t size) : storage_(size) {}
    [[nodiscard]] std::size_t size() const override { return storage_.size(); }
    [[nodiscard]] std::span<std::uint8_t> lend() override {
        ++lent;
        return storage_;
    }
    [[nodiscard]] std::string text(std::size_t n) const { return text_of(std::span(storage_).first(n)); }
    int lent = 0;

private:
    std::vector<std::uint8_t> storage_;
};

struct LentReads {
    int lent_while_waiting = -1;
    std::vector<std::string> reads;  // each read's bytes; "<end>" for the end of the stream
    int lent = 0;
};

asio::awaitable<LentReads> lent_reads(Loopback& net) {
    auto pair = co_await net.connect_pair();
    auto [client, server] = co_await open_stream(pair, "x");
    LentReads out;
    CountingLender lender(3);
    const bool lost = co_await loses_to_timer(server.second.read_lent(lender));
    EXPECT_TRUE(lost);
    out.lent_while_waiting = lender.lent;
    auto hello = bytes_of("hello");
    auto written = co_await client.first.write_all(hello);
    EXPECT_TRUE(written.has_value());
    (void)client.first.finish();
    for (;;) {
        auto n = co_await server.second.read_lent(lender);
        if (!n) {
            out.reads.push_back(fmt::format("<{}>", n.error()));
            break;
        }
        if (!*n) {
            out.reads.emplace_back("<end>");
            break;
        }
        out.reads.push_back(lender.text(**n));
    }
    out.lent = lender.lent;
    co_return out;
}

// A relay parks a lent read on every quiet stream: it must hold no buffer while it waits.
TEST(HalletStreams, ALentReadBorrowsOnlyForTheBytesItCopies) {
    Loopback net;
    const auto seen = net.run(lent_reads(net));
    EXPECT_EQ(seen.lent_while_waiting, 0);
    EXPECT_EQ(seen.reads, (std::vector<std::string>{"hel", "lo", "<end>"}));
    EXPECT_EQ(seen.lent, 2);
}

// ---- floods ----

TEST(HalletConnection, AFullInboxDropsDatagramsButNeverNewIds) {
    connection::ConnectionInbox inbox;
    std::vector<std::uint8_t> datagram(1200, 0x5a);
    datagram[0] = 0x40;
    const std::vector<std::uint32_t> versions{1};
    auto make_datagram = [&] {
        auto split = hallet_proto::packet::PartialDecode::make(hallet_proto::util::BytesMut::copy_from(datagram), 8,
                                                               versions, false);
        EXPECT_TRUE(split.has_value());
        return connection::ConnectionEvent{hallet_proto::connection::events::DatagramConnectionEvent{
            {}, {}, std::nullopt, std::move(split->first), std::nullopt}};
    };
    std::size_t taken = 0;
    for (std::size_t i = 0; i < connection::kInboxDatagrams + 6; ++i) taken += inbox.send(make_datagram()) ? 1u : 0u;
    EXPECT_EQ(taken, connection::kInboxDatagrams);
    // The endpoint asks before it copies a datagram, and hears what `send` would do.
    EXPECT_FALSE(inbox.admits_datagram());
    EXPECT_TRUE(inbox.send(connection::ConnectionEvent{hallet_proto::connection::events::NewCidsEvent{}}));
    EXPECT_EQ(inbox.size(), connection::kInboxDatagrams + 1);
    // Taking one makes room for one.
    EXPECT_TRUE(inbox.try_recv().event.has_value());
    EXPECT_TRUE(inbox.admits_datagram());
    EXPECT_TRUE(inbox.send(make_datagram()));
    EXPECT_FALSE(inbox.send(make_datagram()));
}

// Bursts of short-header datagrams for `cid` that never authenticate, until `done`; the
// flooded connection's inbox is measured after each burst. A burst of 100 every 20 ms is more
// than the inbox holds within a quarter of a second, at a pace that the endpoint's thread,
// which also sends the bursts, keeps up with in the sanitizer build: bursts that outpaced it
// would pile up in the socket's 4 MiB buffer ahead of the echo and measure that queue's depth,
// not the cap (a remote flooder spends its own processor, not the endpoint's).
struct Flooded {
    bool done = false;
    bool echoed_intact = false;
    std::size_t largest_inbox = 0;
    std::size_t flood_sent = 0;
};

asio::awaitable<void> flood(SocketAddress to, hallet_proto::shared::ConnectionId cid,
                            std::shared_ptr<connection::ConnectionInbox> inbox, std::shared_ptr<Flooded> state) {
    std::vector<std::uint8_t> datagram(1200, 0x5a);
    datagram[0] = 0x40;
    std::copy(cid.bytes().begin(), cid.bytes().end(), datagram.begin() + 1);
    const int fd = bound_udp();
    ::sockaddr_storage address{};
    const auto len = runtime::to_sockaddr(to, false, address);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!state->done) {
        for (int i = 0; i < 100; ++i) {
            if (::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                         reinterpret_cast<const ::sockaddr*>(&address), len) > 0) {
                ++state->flood_sent;
            }
        }
        state->largest_inbox = std::max(state->largest_inbox, inbox->size());
        pause.expires_after(std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::use_awaitable);
        state->largest_inbox = std::max(state->largest_inbox, inbox->size());
    }
    ::close(fd);
}

asio::awaitable<Flooded> flood_one_while_another_echoes(Loopback& net) {
    auto flooded = co_await net.connect_pair();
    auto other = co_await net.connect_pair();
    hallet_proto::shared::ConnectionId cid;
    {
        auto& endpoint = *net.server.shared();
        std::lock_guard lock(endpoint.mutex);
        cid = endpoint.inner->connection_meta(*flooded.server.handle())->loc_cids.begin()->value;
    }
    auto state = std::make_shared<Flooded>();
    asio::co_spawn(net.io, flood(net.server_addr, cid, flooded.server.shared()->inbox, state), asio::detached);
    asio::co_spawn(net.io, echo_one_stream(other.server), asio::detached);
    auto data = pattern(std::size_t{1} << 20);
    auto sent = data;
    auto echoed = co_await echo_through(other.client, std::move(sent));
    // A quick echo does not end the flood before it sent more than the inbox holds.
    (void)co_await eventually([&state] { return state->flood_sent > connection::kInboxDatagrams; });
    state->done = true;
    state->echoed_intact = echoed == data;
    co_return *state;
}

TEST(HalletConnection, AFloodToOneConnectionIsCappedWhileAnotherStillEchoes) {
    Loopback net;
    const auto flooded = net.run(flood_one_while_another_echoes(net));
    EXPECT_TRUE(flooded.echoed_intact);
    EXPECT_GT(flooded.flood_sent, connection::kInboxDatagrams);
    EXPECT_LE(flooded.largest_inbox, connection::kInboxDatagrams);
}

}  // namespace
}  // namespace hallet::testing

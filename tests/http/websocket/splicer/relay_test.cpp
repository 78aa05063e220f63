#include "http/websocket/splicer/relay.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "common/lifecycle/timeout_stream/timeout_stream.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/sync/notify.hpp"
#include "http/websocket_protocol/frame.hpp"
#include "http/websocket_protocol/websocket_stream.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/socket_pair.hpp"

namespace kestrune::http::splicer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::metrics::Metric;
using testing::ManualClock;
using testing::ManualTimer;
using websocket_protocol::CloseFrame;
using websocket_protocol::MessageKind;
using websocket_protocol::Role;
using websocket_protocol::WebSocketStream;
using namespace std::chrono_literals;

// The remote client and the remote-display server are our own layer in the other role.
using ClientPeer = WebSocketStream<Role::Client, tcp::socket>;
using ServerConnection = WebSocketStream<Role::Client, tcp::socket>;
using ServerPeer = WebSocketStream<Role::Server, tcp::socket>;

Message data(MessageKind kind, std::string payload) {
    return {Side::ClientSide, kind, std::move(payload), std::nullopt};
}
Message close_message(std::uint16_t code, std::string reason) {
    return {Side::ClientSide, MessageKind::Close, "", CloseFrame{code, std::move(reason)}};
}

// What a peer read: its pings counted apart, everything else in order.
struct Received {
    int pings = 0;
    std::vector<Message> messages;
    bool ended = false;
};

// Reads until `count` messages other than pings have come, or the stream ends.
template <class Stream>
asio::awaitable<void> read_messages(Stream& stream, Received& into, std::size_t count) {
    while (into.messages.size() < count) {
        auto item = co_await stream.read();
        if (!item || !*item) {
            into.ended = true;
            co_return;
        }
        if ((*item)->kind == MessageKind::Ping) {
            EXPECT_EQ((*item)->payload, std::string(3, '\0'));
            ++into.pings;
        } else {
            into.messages.push_back(std::move(**item));
        }
    }
}

template <class Stream>
asio::awaitable<void> send_message(Stream& stream, Message message, std::error_code& sent) {
    sent = co_await stream.send(std::move(message));
}

// A client peer, the gateway's two connections and a server peer on loopback, the relay
// between the connections on the manual clock.
template <class ClientConnection = WebSocketStream<Role::Server, tcp::socket>,
          class ServerConnectionType = ServerConnection>
class RelayRig {
    // First, so that it goes last: the streams' waits belong to it.
    asio::io_context io_;

public:
    // `wrap` makes the client connection's transport of a socket.
    template <class Wrap>
    explicit RelayRig(Wrap wrap) {
        ManualClock::reset();
        auto [client_near, client_far] = testing::socket_pair(io_);
        auto [server_near, server_far] = testing::socket_pair(io_);
        client.emplace(std::move(client_near), websocket_protocol::kMessageLimit);
        client_connection.emplace(wrap(std::move(client_far)), websocket_protocol::kMessageLimit);
        server_connection.emplace(std::move(server_near), websocket_protocol::kMessageLimit);
        server.emplace(std::move(server_far), websocket_protocol::kMessageLimit);
    }
    RelayRig() : RelayRig([](tcp::socket socket) { return socket; }) {}

    // `outside`, when given, must outlive the relay.
    void start(RelaySettings settings, OutsideEnds* outside = nullptr) {
        started_ = true;
        settings.clock = testing::manual_clock();
        asio::co_spawn(
            io_, relay(span_, *client_connection, *server_connection, settings, outside),
            asio::bind_cancellation_slot(stop_.slot(), [this](const std::exception_ptr& thrown, RelayResult result) {
                stopped_ = true;
                if (!thrown) result_.emplace(std::move(result));
            }));
        settle();
    }

    RelayRig(const RelayRig&) = delete;
    RelayRig& operator=(const RelayRig&) = delete;

    // A relay still running is stopped: its waits on the manual clock belong to no runtime.
    ~RelayRig() {
        if (!started_ || stopped_) return;
        stop_.emit(asio::cancellation_type::terminal);
        EXPECT_TRUE(run_until([this] { return stopped_; }));
        EXPECT_FALSE(result_) << "a relay that was stopped has no result";
    }

    // Runs the work that is ready now, the loopback sockets' included.
    void settle() {
        for (int idle_rounds = 0; idle_rounds < 3;) idle_rounds = io_.poll() == 0 ? idle_rounds + 1 : 0;
    }

    // Runs until `done` holds; fails the test instead of hanging.
    template <class Done>
    bool run_until(Done done) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            io_.run_one_for(10ms);
        }
        return true;
    }

    // Runs one peer action to its end.
    bool complete(asio::awaitable<void> action) {
        bool done = false;
        asio::co_spawn(io_, std::move(action), [&done](const std::exception_ptr&) { done = true; });
        return run_until([&done] { return done; });
    }

    void advance(ManualClock::duration by) {
        ManualClock::advance(by);
        settle();
    }

    bool finished() {
        return run_until([this] { return result_.has_value(); });
    }
    RelayResult& result() { return *result_; }
    [[nodiscard]] bool ended() const { return result_.has_value(); }
    asio::io_context& io() { return io_; }
    const common::logging::Span& span() const { return span_; }

    std::optional<ClientPeer> client;
    std::optional<ClientConnection> client_connection;
    std::optional<ServerConnectionType> server_connection;
    std::optional<ServerPeer> server;

private:
    common::logging::Span span_;
    asio::cancellation_signal stop_;
    bool started_ = false;
    bool stopped_ = false;
    std::optional<RelayResult> result_;
};

RelaySettings quiet_settings() {
    // Pings far apart unless a test moves the clock.
    return RelaySettings{10s, 10s, std::nullopt, std::nullopt};
}

std::vector<double> histogram_samples(const testing::FakeMetricsRecorder& metrics, Metric metric) {
    std::vector<double> samples;
    for (const auto& record : metrics.records())
        if (record.op == testing::RecordedMetric::Op::RecordHistogram && record.metric == metric)
            samples.push_back(record.value);
    return samples;
}

std::vector<std::string> close_reports(const testing::LogCapture& logs) {
    std::vector<std::string> reports;
    for (const auto& line : logs.lines()) {
        if (line.message.find("closed connection with code") == std::string::npos) continue;
        std::string side = "(none)";
        for (const auto& [name, value] : line.fields)
            if (name == "closing_side") side = value;
        reports.push_back(line.message + " / " + side);
    }
    return reports;
}

TEST(Relay, RelaysDataBothWaysKeepingKindsAndCountsTheClientsBytes) {
    testing::FakeMetricsRecorder metrics;
    RelayRig rig;
    rig.start(quiet_settings());

    std::error_code sent;
    ASSERT_TRUE(rig.complete(send_message(*rig.client, data(MessageKind::Text, "hi"), sent)));
    Received at_server;
    ASSERT_TRUE(rig.complete(read_messages(*rig.server, at_server, 1)));
    const std::string big(102400, 'b');
    ASSERT_TRUE(rig.complete(send_message(*rig.server, data(MessageKind::Binary, big), sent)));
    Received at_client;
    ASSERT_TRUE(rig.complete(read_messages(*rig.client, at_client, 1)));

    // Each peer got the relay's first ping at once, before any interval passed; the pongs
    // their layers sent back went no further.
    EXPECT_EQ(at_server.pings, 1);
    EXPECT_EQ(at_client.pings, 1);
    ASSERT_EQ(at_server.messages.size(), 1U);
    EXPECT_EQ(at_server.messages[0].kind, MessageKind::Text);
    EXPECT_EQ(at_server.messages[0].payload, "hi");
    ASSERT_EQ(at_client.messages.size(), 1U);
    EXPECT_EQ(at_client.messages[0].kind, MessageKind::Binary);
    EXPECT_EQ(at_client.messages[0].payload, big);

    // The client ends with a close; its stream's end then ends the relay.
    ASSERT_TRUE(rig.complete(send_message(*rig.client, close_message(1000, ""), sent)));
    ASSERT_TRUE(rig.complete(read_messages(*rig.client, at_client, 2)));
    rig.client->next_layer().shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(rig.finished());
    ASSERT_TRUE(rig.result());

    // In: "hi", the 3-byte pong of the client's layer, the close (0). Out: what the server
    // sent; the echoed close and the relay's pings count nowhere.
    EXPECT_EQ(metrics.counter(Metric::ClientNetworkIn), 2U + 3U);
    EXPECT_EQ(metrics.counter(Metric::ClientNetworkOut), 102400U);
    // One latency sample per forwarded message: "hi", the binary, the client's close.
    EXPECT_EQ(histogram_samples(metrics, Metric::LatencyOverhead).size(), 3U);
}

// An end from outside the peers that the test raises by hand.
class ManualOutsideEnd final : public OutsideEnds {
public:
    void start(const asio::any_io_executor& /*executor*/, RelayStopper& stopper) override {
        stopper.wait_started();
        stopper_ = &stopper;
    }
    void withdraw() override {
        ++withdrawals;
        complete();
    }
    [[nodiscard]] bool ended_relay() const override { return ended; }
    [[nodiscard]] GatewayError ending() override {
        return GatewayError(common::gateway_errors::ConnectionTerminated{common::gateway_errors::Shutdown{}},
                            std::nullopt, false, common::errors::Error("ended from outside"));
    }

    // The event comes now, if the wait is still pending.
    void raise() {
        if (stopper_ == nullptr) return;
        ended = stopper_->end();
        complete();
    }

    int withdrawals = 0;
    bool ended = false;

private:
    void complete() {
        if (stopper_ == nullptr) return;
        std::exchange(stopper_, nullptr)->wait_completed();
    }

    RelayStopper* stopper_ = nullptr;
};

TEST(Relay, AnOutsideEndStopsBothDirectionsUnlessThePeersEndedFirst) {
    struct Case {
        const char* name;
        bool peer_ends_first;
    };
    for (const Case& c : {Case{"outside end while idle", false}, Case{"client's stream ends first", true}}) {
        SCOPED_TRACE(c.name);
        RelayRig rig;
        ManualOutsideEnd outside;
        rig.start(quiet_settings(), &outside);
        if (c.peer_ends_first) {
            rig.client->next_layer().shutdown(tcp::socket::shutdown_send);
            ASSERT_TRUE(rig.finished());
        }
        outside.raise();
        ASSERT_TRUE(rig.finished());
        // The wait was withdrawn once both loops had ended, whatever ended them.
        EXPECT_EQ(outside.withdrawals, 1);
        EXPECT_EQ(outside.ended, !c.peer_ends_first);
        if (c.peer_ends_first) {
            EXPECT_TRUE(rig.result());
        } else {
            ASSERT_FALSE(rig.result());
            EXPECT_EQ(rig.result().error().display(), "[ConnectionTerminated(Shutdown)] ended from outside");
        }
    }
}

// Who ends the connection, and how: a closing handshake from either peer, or a bare end.
struct Ending {
    const char* name;
    bool client_ends;
    std::optional<CloseFrame> close;  // none: the peer's TCP stream just ends
    std::optional<Side> closing_side;
    std::vector<std::string> logs;
};

class RelayEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(RelayEnding, EchoesTheCloseFrameAndReportsTheClosingSide) {
    const Ending& ending = GetParam();
    testing::LogCapture logs;
    RelayRig rig;
    rig.start(quiet_settings());
    // The first pings out of the way.
    Received at_client;
    Received at_server;
    std::error_code sent;

    const auto run_ending = [&](auto& closer, Received& at_closer, auto& other, Received& at_other) {
        if (ending.close) {
            Message close{Side::ClientSide, MessageKind::Close, "", ending.close};
            ASSERT_TRUE(rig.complete(send_message(closer, close, sent)));
            // The other peer gets the frame, and the closer the same frame back.
            ASSERT_TRUE(rig.complete(read_messages(other, at_other, 1)));
            ASSERT_TRUE(rig.complete(read_messages(closer, at_closer, 1)));
            ASSERT_EQ(at_other.messages.size(), 1U);
            EXPECT_EQ(at_other.messages[0].close, ending.close);
            ASSERT_EQ(at_closer.messages.size(), 1U);
            EXPECT_EQ(at_closer.messages[0].close, ending.close);
            // After closes both ways the server role ends the transport: the gateway towards
            // a closing client, a closing server itself. The closer reads a clean end.
            ASSERT_TRUE(rig.complete(read_messages(closer, at_closer, 2)));
            EXPECT_TRUE(at_closer.ended);
        } else {
            closer.next_layer().shutdown(tcp::socket::shutdown_send);
        }
    };
    if (ending.client_ends) {
        run_ending(*rig.client, at_client, *rig.server, at_server);
    } else {
        run_ending(*rig.server, at_server, *rig.client, at_client);
    }
    ASSERT_TRUE(rig.finished());
    ASSERT_TRUE(rig.result()) << rig.result().error().log_form();
    EXPECT_EQ(*rig.result(), ending.closing_side);

    std::vector<std::string> seen;
    for (const auto& message : logs.messages())
        if (message.find("close") != std::string::npos) seen.push_back(message);
    EXPECT_EQ(seen, ending.logs) << ending.name;
    const std::string side = !ending.closing_side                       ? "Unknown"
                             : *ending.closing_side == Side::ClientSide ? "client"
                                                                        : "server";
    for (const auto& report : close_reports(logs)) EXPECT_TRUE(report.ends_with("/ " + side)) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RelayEnding,
    ::testing::Values(Ending{"client handshake",
                             true,
                             CloseFrame{4000, "bye"},
                             Side::ClientSide,
                             {"Client sent close frame", "Client closed connection with code: 4000",
                              "Server closed connection with code: 4000"}},
                      Ending{"server handshake",
                             false,
                             CloseFrame{4001, "done"},
                             Side::ServerSide,
                             {"Server sent close frame", "Client closed connection with code: 4001",
                              "Server closed connection with code: 4001"}},
                      Ending{"client disconnects",
                             true,
                             std::nullopt,
                             std::nullopt,
                             {"Client closed connection with code: N/A", "Server closed connection with code: N/A"}},
                      Ending{"server disconnects",
                             false,
                             std::nullopt,
                             std::nullopt,
                             {"Client closed connection with code: N/A", "Server closed connection with code: N/A"}}),
    [](const auto& row) {
        std::string name = row.param.name;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

// One of the gateway's connections, whose send of a close frame, while `hold_close` is set,
// puts the frame on the wire but completes only on release(): the loop that forwarded the
// close stays between that send and its closing handshake, as a loaded machine may keep it,
// while the other loop runs on. It notes when its peer's stream has ended.
template <class Connection>
class CloseHolding {
public:
    CloseHolding(tcp::socket socket, std::size_t max_message_size)
        : released_(socket.get_executor()), connection_(std::move(socket), max_message_size) {}

    asio::awaitable<websocket_protocol::ReadResult> read() {
        auto item = co_await connection_.read();
        if (item && !*item) peer_ended = true;
        co_return item;
    }
    asio::awaitable<websocket_protocol::ReadIntoResult> read_into(Message& message) {
        auto item = co_await connection_.read_into(message);
        if (item && !*item) peer_ended = true;
        co_return item;
    }
    asio::awaitable<std::error_code> send(Message message) { return connection_.send(std::move(message)); }
    asio::awaitable<std::error_code> send_in_place(Message& message) {
        const bool held = hold_close && message.kind == MessageKind::Close;
        const std::error_code sent = co_await connection_.send_in_place(message);
        while (held && !released_once_) co_await released_.wait();
        co_return sent;
    }
    void release() {
        released_once_ = true;
        released_.notify();
    }

    bool hold_close = false;
    bool peer_ended = false;

private:
    common::sync::Notify released_;
    bool released_once_ = false;
    Connection connection_;
};

// A peer answers the other's close while the loop that forwarded that close is held between
// its send and its closing handshake: the answer goes on, the answering peer's stream ends and
// its loop ends, all before the held loop hands its close over and finds nobody to take it.
// Closes went both ways, so the relay ends well, with the first closer's side.
class RelayCloseAnsweredFirst : public ::testing::TestWithParam<Side> {};

TEST_P(RelayCloseAnsweredFirst, EndsWellWhenTheAnsweringLoopEndsBeforeTheClosingLoopHandsItsCloseOver) {
    const Side closer = GetParam();
    testing::LogCapture logs;
    RelayRig<CloseHolding<WebSocketStream<Role::Server, tcp::socket>>, CloseHolding<ServerConnection>> rig;
    std::error_code sent;

    const auto run = [&](auto& closing_peer, auto& answering_peer, auto& answering_connection) {
        // The closer's close is forwarded to the answering peer, and that send is held.
        answering_connection.hold_close = true;
        rig.start(quiet_settings());
        const Message close = close_message(1000, "");
        ASSERT_TRUE(rig.complete(send_message(closing_peer, close, sent)));
        Received at_answerer;
        ASSERT_TRUE(rig.complete(read_messages(answering_peer, at_answerer, 1)));
        ASSERT_EQ(at_answerer.messages.size(), 1U);
        EXPECT_EQ(at_answerer.messages[0].close_code(), 1000);
        ASSERT_TRUE(rig.complete(send_message(answering_peer, close, sent)));
        // The closer gets the answer, and the answering loop reads its peer's end and ends.
        Received at_closer;
        ASSERT_TRUE(rig.complete(read_messages(closing_peer, at_closer, 1)));
        ASSERT_EQ(at_closer.messages.size(), 1U);
        EXPECT_EQ(at_closer.messages[0].close_code(), 1000);
        ASSERT_TRUE(rig.run_until([&] { return answering_connection.peer_ended; }));
        rig.settle();
        EXPECT_FALSE(rig.ended()) << "the closing loop is still held";
        answering_connection.release();
    };
    if (closer == Side::ClientSide) {
        run(*rig.client, *rig.server, *rig.server_connection);
    } else {
        run(*rig.server, *rig.client, *rig.client_connection);
    }
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rig.finished());
    ASSERT_TRUE(rig.result()) << rig.result().error().log_form();
    EXPECT_EQ(*rig.result(), closer);

    std::vector<std::string> seen;
    for (const auto& message : logs.messages())
        if (message.find("close") != std::string::npos) seen.push_back(message);
    const char* first_sent = closer == Side::ClientSide ? "Server sent close frame" : "Client sent close frame";
    const char* held_sent = closer == Side::ClientSide ? "Client sent close frame" : "Server sent close frame";
    EXPECT_EQ(seen, (std::vector<std::string>{first_sent, held_sent, "Client closed connection with code: 1000",
                                              "Server closed connection with code: 1000"}));
    const std::string side = closer == Side::ClientSide ? "client" : "server";
    for (const auto& report : close_reports(logs)) EXPECT_TRUE(report.ends_with("/ " + side)) << report;
}

INSTANTIATE_TEST_SUITE_P(Closers, RelayCloseAnsweredFirst, ::testing::Values(Side::ClientSide, Side::ServerSide),
                         [](const auto& row) {
                             return std::string(row.param == Side::ClientSide ? "client" : "server");
                         });

// The gateway is the server towards the client: once it has echoed the client's close it
// ends TLS and TCP itself, so the relay's bounded wait for the client to go ends at once.
TEST(Relay, AClientsClosingHandshakeEndsTheRelayWithoutWaiting) {
    RelayRig rig;
    rig.start(quiet_settings());
    std::error_code sent;
    ASSERT_TRUE(rig.complete(send_message(*rig.client, close_message(4000, "bye"), sent)));
    Received at_client;
    ASSERT_TRUE(rig.complete(read_messages(*rig.client, at_client, 2)));
    ASSERT_EQ(at_client.messages.size(), 1U);
    EXPECT_EQ(at_client.messages[0].close_code(), 4000);
    EXPECT_TRUE(at_client.ended) << "the gateway closed the client's connection";
    // The relay's clock never moved.
    ASSERT_TRUE(rig.finished());
    ASSERT_TRUE(rig.result());
    EXPECT_EQ(*rig.result(), Side::ClientSide);
}

// A silent peer ends the relay after its reception time-out; a peer that only answers the
// pings is alive.
struct Silence {
    const char* name;
    Side silent;
    Metric counter;
    const char* log_form;
};

class RelaySilence : public ::testing::TestWithParam<Silence> {};

TEST_P(RelaySilence, EndsWithNoAnswerToPingOnTheSilentSideOnly) {
    const Silence& silence = GetParam();
    testing::FakeMetricsRecorder metrics;
    RelayRig rig;
    // Pings every second both ways; both peers may stay silent for 3 s.
    rig.start(RelaySettings{1s, 1s, 3s, 3s});
    // The peer that is not silent reads, so its layer answers every ping.
    Received answered;
    const auto answer_pings = [&](auto& peer) -> asio::awaitable<void> { co_await read_messages(peer, answered, 1); };
    auto answering = silence.silent == Side::ClientSide ? answer_pings(*rig.server) : answer_pings(*rig.client);
    asio::co_spawn(rig.io(), std::move(answering), asio::detached);

    for (int second = 1; second <= 2; ++second) {
        rig.advance(1s);
        ASSERT_TRUE(rig.run_until([&] { return answered.pings == second + 1; }));
        rig.settle();
    }
    rig.advance(999ms);
    EXPECT_FALSE(rig.ended());
    rig.advance(1ms);
    ASSERT_TRUE(rig.finished());
    ASSERT_FALSE(rig.result());
    EXPECT_EQ(rig.result().error().log_form(), silence.log_form);
    EXPECT_EQ(metrics.counter(silence.counter), 1U);
    EXPECT_EQ(metrics.counter(Metric::ClientMessageReceptionTimeoutCount) +
                  metrics.counter(Metric::TargetMessageReceptionTimeoutCount),
              1U);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, RelaySilence,
    ::testing::Values(Silence{"client", Side::ClientSide, Metric::ClientMessageReceptionTimeoutCount,
                              "[ConnectionClosed(Closed) - ClientSide] No answer to PING"},
                      Silence{"server", Side::ServerSide, Metric::TargetMessageReceptionTimeoutCount,
                              "[ConnectionClosed(Closed) - ServerSide] No answer to PING"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Relay, OnlyAWholeMessageRestartsTheReceptionTimer) {
    // The client's first frame, masked: a whole one, or all of it but its last byte.
    std::string frame;
    websocket_protocol::append_message_frames(frame, data(MessageKind::Text, "still here"), Role::Client);
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole frame" : "partial frame");
        RelayRig rig;
        rig.start(RelaySettings{10s, 10s, 3s, std::nullopt});
        rig.advance(2s);
        const std::string bytes = whole ? frame : frame.substr(0, frame.size() - 1);
        asio::write(rig.client->next_layer(), asio::buffer(bytes));
        rig.settle();
        rig.advance(1s);
        // A partial frame is no sign of life: the time-out counts from the start.
        EXPECT_EQ(rig.ended(), !whole);
        if (whole) {
            rig.advance(2s);
            EXPECT_TRUE(rig.ended());
        }
    }
}

TEST(Relay, MissedPingTicksAreCaughtUp) {
    RelayRig rig;
    rig.start(RelaySettings{1s, 1s, std::nullopt, std::nullopt});
    // Three intervals pass while nothing runs: three more pings, not one.
    rig.advance(3s);
    Received at_client;
    Received at_server;
    const auto read_pings = [](auto& peer, Received& into) -> asio::awaitable<void> {
        while (into.pings < 4) {
            auto item = co_await peer.read();
            if (!item || !*item) co_return;
            if ((*item)->kind == MessageKind::Ping) ++into.pings;
        }
    };
    ASSERT_TRUE(rig.complete(read_pings(*rig.client, at_client)));
    ASSERT_TRUE(rig.complete(read_pings(*rig.server, at_server)));
    EXPECT_EQ(at_client.pings, 4);
    EXPECT_EQ(at_server.pings, 4);
}

TEST(Relay, APeerThatNeverReadsEndsTheRelayAtTheIdleTimeout) {
    testing::FakeMetricsRecorder metrics;
    testing::LogCapture logs;
    using Idle = common::timeout_stream::TimeoutStream<tcp::socket>;
    RelayRig<WebSocketStream<Role::Server, Idle>> rig(
        [](tcp::socket socket) { return Idle(std::move(socket), 200ms, true); });
    rig.start(quiet_settings());
    // The server sends without end; the client neither reads nor sends, so the relay's
    // writes towards it stall once the sockets are full, and nothing else moves on its
    // connection: the idle time-out ends it.
    const auto flood = [](ServerPeer& peer) -> asio::awaitable<void> {
        for (;;) {
            Message message = data(MessageKind::Binary, std::string(1 << 20, 'x'));
            if (co_await peer.send(std::move(message))) co_return;
        }
    };
    asio::co_spawn(rig.io(), flood(*rig.server), asio::detached);
    ASSERT_TRUE(rig.finished());
    ASSERT_FALSE(rig.result());
    EXPECT_EQ(rig.result().error().side(), Side::ClientSide);
    EXPECT_EQ(rig.result().error().kind(), common::gateway_errors::ErrorKind(common::gateway_errors::ConnectionClosed{
                                               common::gateway_errors::CloseReason::ErrorIO}));
    EXPECT_GE(metrics.counter(Metric::ClientConnectionTimeoutCount), 1U);
    // An error ends the relay at once, without close reports.
    EXPECT_TRUE(close_reports(logs).empty());
}

// The server's close frame reaches a loop whose partner has already ended: when the
// client's close went on first, the server's is its answer and the handshake is complete;
// otherwise the close has nobody to hear it.
struct LateClose {
    const char* name;
    relay_detail::SharedState before;
    bool refused;
};

class RelayLateClose : public ::testing::TestWithParam<LateClose> {};

TEST_P(RelayLateClose, ARefusedNotificationFailsOnlyWhenNoCloseCameFirst) {
    const LateClose& row = GetParam();
    testing::LogCapture logs;
    RelayRig rig;
    // The partner loop has ended without a word to this one: nothing handed to it is echoed.
    relay_detail::Loop partner;
    partner.mark_closed();
    relay_detail::SharedState shared = row.before;
    relay_detail::Tasks tasks(rig.io().get_executor());
    relay_detail::Forwarder<ServerConnection, WebSocketStream<Role::Server, tcp::socket>> downstream(
        rig.io().get_executor(), rig.span(), relay_detail::kServerToClient, *rig.server_connection,
        *rig.client_connection, 10s, std::nullopt, shared, tasks, testing::manual_clock());
    downstream.pair_with(partner);
    bool ended = false;
    downstream.start([&ended](const std::exception_ptr&, const relay_detail::ForwardResult&) { ended = true; });
    std::error_code sent;
    ASSERT_TRUE(rig.complete(send_message(*rig.server, close_message(4001, "done"), sent)));
    ASSERT_TRUE(rig.run_until([&ended] { return ended; }));
    const relay_detail::ForwardResult& result = downstream.result();

    const bool logged_refusal = std::ranges::count(
                                    logs.messages(),
                                    "An error occurred while notifying the close frame channel closed") == 1;
    EXPECT_EQ(logged_refusal, row.refused);
    if (row.refused) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().side(), Side::ServerSide);
        EXPECT_EQ(result.error().kind(), common::gateway_errors::ErrorKind(common::gateway_errors::ConnectionClosed{
                                             common::gateway_errors::CloseReason::Closed}));
    } else {
        ASSERT_TRUE(result) << result.error().log_form();
        EXPECT_EQ(result->close_code, 4001);
        EXPECT_EQ(result->closing_side, Side::ClientSide);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RelayLateClose,
    ::testing::Values(LateClose{"answer_to_the_clients_close", {Side::ClientSide, true, false}, false},
                      LateClose{"no_close_before", {}, true}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrune::http::splicer

/*
 * Drives a real Gateway over loopback sockets while its server side is faked, and checks
 * separately which connection trackers build_trackers() shares. start() binds the listeners,
 * subscribes the control stream and spawns the gateway on the fixture's io_context, where nothing
 * moves until run_until() or run_ready() turns it. FakeServer writes what it gets into the shared
 * FakeServers, and the tests read that record together with the captured log lines and counters.
 * The gateway's timeouts follow the manual clock, so a test first lets pending handlers run and
 * then advances the time.
 */
#include "http/listener/tcp_listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "common/metric_catalogue/metric.hpp"
#include "http/listener/listener.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"

namespace kestrune::http::listener {
namespace {

using common::metrics::ProtocolType;

// Admits connections from distinct ports until the tracker refuses; the refusal names
// the limit of the throttler behind it.
std::string first_refusal(common::connection_tracker::ConnectionTracker& tracker,
                          std::vector<std::shared_ptr<common::connection_tracker::ConnectionGuard>>& held) {
    // There is no other exit: the loop ends when the tracker refuses, so callers need a limit far
    // below the number of ports left from 1000 up. The guards are collected because a dropped
    // guard would free its slot again.
    for (std::uint16_t port = 1000;; ++port) {
        auto guard = tracker.allocate_connection(boost::asio::ip::make_address("192.0.2.7"), port);
        if (!guard) return guard.error().display();
        held.push_back(std::move(*guard));
    }
}

TEST(BuildTrackers, SharedOrSeparateByTheThrottlerTables) {
    const testing::LogCapture logs;  // the trackers' repeat-peer lines
    struct Case {
        bool http_table;
        bool websocket_table;
    };
    // 100 tokens are more than the largest limit here, 30, so the connection limit is what
    // refuses, not the rate.
    const common::config::TokenBucketLimiterConfig bucket{.token_generation_rate = 1, .token_bucket_size = 100};
    for (const auto c : std::vector<Case>{{false, false}, {true, false}, {false, true}, {true, true}}) {
        common::config::Config config;
        config.gateway.tcp_max_connections = 10;
        config.gateway.tcp_throttler_limiter_config = bucket;
        config.experimentals.enable_ip_heavy_hitters = true;
        // Three limits tell the throttlers apart by number: 10 for the gateway, 20 for HTTP, 30
        // for WebSocket. With only the HTTP table set, HTTP refuses at 20 and WebSocket falls back
        // to 10.
        common::config::ThrottlerConfig table;
        table.throttler_limiter_config = bucket;
        table.max_connections = 20;
        if (c.http_table) config.gateway.http_throttler = table;
        table.max_connections = 30;
        if (c.websocket_table) config.gateway.websocket_throttler = table;
        const auto trackers = build_trackers(config);
        ASSERT_TRUE(trackers.has_value());
        auto& http = *trackers->http;
        auto& websocket = *trackers->websocket;
        EXPECT_EQ(trackers->http == trackers->websocket, !c.http_table && !c.websocket_table);
        EXPECT_EQ(http.protocol(), c.http_table ? std::optional(ProtocolType::Http) : std::nullopt);
        EXPECT_EQ(websocket.protocol(), c.websocket_table ? std::optional(ProtocolType::WebSocket) : std::nullopt);
        EXPECT_TRUE(http.enable_ip_heavy_hitters() && websocket.enable_ip_heavy_hitters());

        std::vector<std::shared_ptr<common::connection_tracker::ConnectionGuard>> held;
        EXPECT_EQ(first_refusal(http, held),
                  fmt::format("Throttling Error: Maximum number of connections ({}) reached", c.http_table ? 20 : 10));
        // Without tables both names mean one tracker, and it must be empty again before it is
        // filled a second time.
        held.clear();
        EXPECT_EQ(
            first_refusal(websocket, held),
            fmt::format("Throttling Error: Maximum number of connections ({}) reached", c.websocket_table ? 30 : 10));
    }
}

namespace asio = boost::asio;
using asio::ip::tcp;
using common::connection_peer::ConnectionPeer;
using common::errors::Result;
using common::metrics::Metric;
using Bytes = std::vector<std::uint8_t>;

// What a fake server saw of one connection.
struct Served {
    int server;  // which server built by the factory (1, 2, ...)
    ConnectionPeer peer;
    std::vector<std::pair<std::string, common::logging::OwnedFieldValue>> span_fields;
    bool close_on_exec;
    bool no_delay;
    // The trackers handed over with this connection. The reload test asks them again later to see
    // whether new settings reached them.
    Trackers trackers;
    bool stopped = false;  // the task saw the gateway go and finished
};

// Shared by the fixture, the servers built for one gateway and their tasks, so the record stays
// readable when the gateway is gone.
struct FakeServers {
    int created = 0;
    bool fail_next = false;
    std::vector<Served> served;
    std::vector<int> rejected;  // the servers told to refuse WebSocket upgrades
    bool tasks_stop = true;     // false: the tasks ignore the gateway's end and keep their watches here
    // A watch kept here keeps its connection counted as alive, which is how a test makes the
    // shutdown wait.
    std::vector<common::lifeguard::LifeSpanWatch> stuck;
};

// The rest of a served connection's task: it finishes once the gateway is gone.
asio::awaitable<void> stop_on_shutdown(std::shared_ptr<FakeServers> all, std::size_t index,
                                       common::lifeguard::LifeSpanWatch watch) {
    co_await watch.dead();
    // An index, not a reference: later connections push to `served` and may move its elements
    // while this task waits.
    all->served.at(index).stopped = true;
}

class FakeServer final : public ConnectionServer {
public:
    FakeServer(std::shared_ptr<FakeServers> all, int number) : all_(std::move(all)), number_(number) {}
    // Records the connection and returns soon. Unless the tasks are meant to be stuck, the watch
    // moves on into a detached task, and that task's end, not this return, tells the gateway that
    // the connection is done.
    asio::awaitable<void> connection_task(Connection connection) override {
        const int fd = connection.socket.native_handle();
        int no_delay = 0;
        socklen_t size = sizeof no_delay;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size);
        all_->served.push_back(Served{number_, connection.peer.clone(), connection.span.data()->recorded_fields(),
                                      (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, no_delay != 0, connection.trackers});
        if (!all_->tasks_stop) {
            all_->stuck.push_back(std::move(connection.watch));
            co_return;
        }
        auto watch = std::move(connection.watch);
        auto all = all_;
        // The index is that of the entry just pushed, since nothing else runs on the way here. It
        // is read through the member all_, because the local `all` is moved in the same call.
        asio::co_spawn(co_await asio::this_coro::executor,
                       stop_on_shutdown(std::move(all), all_->served.size() - 1, std::move(watch)), asio::detached);
    }
    void reject_websocket_connections() override { all_->rejected.push_back(number_); }

private:
    std::shared_ptr<FakeServers> all_;
    int number_;
};

asio::awaitable<Result<std::shared_ptr<ConnectionServer>>> make_fake(std::shared_ptr<FakeServers> all) {
    if (std::exchange(all->fail_next, false)) {
        co_return std::unexpected(
            common::errors::Error("no PEM in the file").context("TLS acceptor configuration failed"));
    }
    // The first server is number 1. A failed build does not get here, so the numbers have no gaps.
    co_return std::make_shared<FakeServer>(all, ++all->created);
}

// Takes its arguments by value because the coroutine runs on after start() has returned. create()
// yields the running gateway, and run() consumes it and gives its final result.
asio::awaitable<Result<void>> create_and_run(std::shared_ptr<const common::config::Config> config,
                                             std::vector<tcp::acceptor> listeners,
                                             common::signals::CtrlMessageStream ctrl, GatewayOptions options) {
    common::bus::NamedBus<std::string> bus;
    auto span = common::logging::Span::create(common::logging::Level::Info, "kestrune_lib", "HTTP");
    auto gateway = co_await Gateway<Running>::create(std::move(config), std::move(listeners), std::move(ctrl),
                                                     std::move(bus), std::move(span), std::move(options));
    KESTRUNE_CO_TRY(gateway);
    co_return co_await Gateway<Running>::run(std::move(*gateway));
}

// A PROXY v2 header: command byte 0x21 (PROXY) with a TCP/IPv4 address block for
// 192.0.2.1:1000 -> 192.0.2.2:443, or 0x20 (LOCAL) with none.
Bytes ppv2_header(bool local) {
    Bytes bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    if (local) {
        bytes.insert(bytes.end(), {0x20, 0x00, 0x00, 0x00});
    } else {
        // The length 0x000C = 12 covers two addresses of 4 bytes and two ports of 2; 0x03E8 is
        // 1000 and 0x01BB is 443. With the 12-byte signature and 4 fixed bytes this header is 28
        // bytes long, the local one 16.
        bytes.insert(bytes.end(), {0x21, 0x11, 0x00, 0x0C, 192, 0, 2, 1, 192, 0, 2, 2, 0x03, 0xE8, 0x01, 0xBB});
    }
    return bytes;
}

const std::string kStillShuttingDown = "Connections still shutting down after 5 seconds: 1 left";

class GatewayLoopTest : public ::testing::Test {
protected:
    // The manual clock is static, so time left over from an earlier test is cleared first. The
    // bucket of 100 tokens keeps the rate limit out of these tests.
    GatewayLoopTest() {
        testing::ManualClock::reset();
        config.gateway.tcp_max_connections = 10;
        config.gateway.tcp_throttler_limiter_config = {.token_generation_rate = 1, .token_bucket_size = 100};
    }

    asio::io_context io;
    testing::LogCapture logs;
    testing::FakeMetricsRecorder metrics;
    common::config::Config config;
    std::optional<common::broadcast::Sender<common::signals::CtrlMessage>> sender =
        common::signals::make_ctrl_message_channel();
    std::shared_ptr<FakeServers> servers = std::make_shared<FakeServers>();
    // In the order of the listener() calls, which is what connect(i) indexes. A test that starts
    // another gateway clears it first, or index 0 would name the old, closed listener.
    std::vector<tcp::endpoint> endpoints;
    // Empty while the gateway runs, then holds its result. It must be reset before the next
    // gateway, or waiting for that one's end would succeed at once.
    std::optional<Result<void>> ended;

    tcp::acceptor listener() {
        auto built = build_tcp_listner(config, {asio::ip::make_address("127.0.0.1"), 0}, io.get_executor());
        EXPECT_TRUE(built.has_value());
        endpoints.push_back(built->local_endpoint());
        return std::move(*built);
    }

    void start(std::size_t listeners = 1) {
        std::vector<tcp::acceptor> bound;
        for (std::size_t i = 0; i < listeners; ++i) bound.push_back(listener());
        // Subscribed here, not in the coroutine, so a message sent right after start() is not lost
        // although the gateway has not run yet.
        auto stream = common::signals::CtrlMessageStream::subscribe(*sender);
        GatewayOptions options{.make_server = [all = servers](auto) { return make_fake(all); },
                               .clock = testing::manual_clock(),
                               .connection_executor = std::nullopt};
        auto shared = std::make_shared<const common::config::Config>(config);
        asio::co_spawn(io, create_and_run(std::move(shared), std::move(bound), std::move(stream), std::move(options)),
                       [this](std::exception_ptr failure, Result<void> result) {
                           if (failure) std::rethrow_exception(failure);
                           ended = std::move(result);
                       });
    }

    void send(common::signals::CtrlMessage message) { (void)sender->send(std::move(message)); }

    void reload(const std::function<void(common::config::Config&)>& change) {
        // A changed copy; the fixture's config stays as it was, so a later reload with no change
        // takes earlier changes back.
        auto next = std::make_shared<common::config::Config>(config);
        change(*next);
        send(common::signals::ConfigReload{std::move(next)});
    }

    // Runs handlers until `done` holds (bounded: fails instead of hanging).
    void run_until(const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            // An io_context that ran out of work is stopped and would run nothing more without
            // this. The loop gives up after about 500 * 10 ms = 5 s of idling.
            io.restart();
            io.run_one_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(done()) << ::testing::PrintToString(logs.messages());
    }

    // A blocking client on the i-th listener (the kernel completes the handshake before
    // the gateway accepts).
    tcp::socket connect(std::size_t i = 0, const Bytes& first = {}) {
        tcp::socket client(io);
        boost::system::error_code error;
        client.connect(endpoints.at(i), error);
        EXPECT_FALSE(error) << error.message() << ::testing::PrintToString(logs.messages());
        if (!first.empty()) asio::write(client, asio::buffer(first));
        return client;
    }

    std::size_t count(const std::string& message) const { return logs.count(message); }

    std::vector<std::pair<std::string, std::string>> fields_of(const std::string& message) const {
        for (const auto& line : logs.lines()) {
            if (line.message == message) return line.fields;
        }
        return {};
    }
};

TEST_F(GatewayLoopTest, PeerOutcomesGiveTheirLineCounterAndSpan) {
    struct Case {
        const char* name;
        bool ppv2;
        Bytes sent;
        // Closes only the sending side, so the gateway reads an end of input while the client's
        // socket stays open.
        bool close_after;
        std::string line;  // the outcome line
        std::optional<Metric> counter;
        bool served;
    };
    const Bytes client_hello{0x16, 0x03, 0x01, 0x00, 0xA5, 0x01, 0x00, 0x00, 0xA1, 0x03, 0x03, 0x00, 0x00, 0x00};
    const std::string v1 = "PROXY TCP4 192.0.2.1 192.0.2.2 1000 443\r\n";
    const std::string missing =
        "Incoming connection discarded: Unable to parse PPv2 header lenght: header signature is missing";
    const Bytes proxied = ppv2_header(false);
    // 20 of 28 bytes: the 16 leading bytes are whole, but only 4 of the 12 announced address bytes
    // follow.
    const Bytes cut(proxied.begin(), proxied.begin() + 20);
    Bytes bad_command = proxied;
    // Byte 12 holds version and command; version 2 stays and the command becomes 0xF, which the
    // protocol does not define.
    bad_command[12] = 0x2F;
    // A connection is either served or discarded with the reason in its line. The last case sends
    // a header with PPv2 switched off, and the connection is served as direct, without a forwarded
    // address.
    const std::vector<Case> cases{
        {"proxied", true, ppv2_header(false), false, "PPv2 Proxy Connection", Metric::ProxyProtocolv2ParseSuccessCount,
         true},
        {"local", true, ppv2_header(true), false, "Unexpected local PPv2 connection from proxy, connection discarder",
         std::nullopt, false},
        {"v1 line", true, Bytes(v1.begin(), v1.end()), false, missing, Metric::ProxyProtocolv2ParseErrorCount, false},
        {"client hello", true, client_hello, false, missing, Metric::ProxyProtocolv2ParseErrorCount, false},
        {"closed at once", true, {}, true, missing, Metric::ProxyProtocolv2ParseErrorCount, false},
        {"cut header", true, cut, true,
         "Incoming connection discarded: Unable to parse PPv2 header lenght: the buffer end was encountered while "
         "parsing",
         Metric::ProxyProtocolv2ParseErrorCount, false},
        {"bad command", true, bad_command, false,
         "Incoming connection discarded: PPv2 Parse Error: Failed to parse header: unsupported version or command "
         "value (0x2F)",
         Metric::ProxyProtocolv2ParseErrorCount, false},
        {"direct", false, ppv2_header(false), false, "Direct Connection", Metric::ProxyProtocolv2DisabledCount, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the logs, counters, records and endpoints of the last
        // gateway are cleared first; otherwise the exact counts below would add up.
        logs.clear();
        metrics.clear();
        servers->served.clear();
        endpoints.clear();
        config.gateway.tcp_enable_ppv2 = c.ppv2;
        // With no grace period, the shutdown at the end of the case finishes without moving the
        // clock.
        config.gateway.graceful_shutdown_timeout = std::chrono::seconds(0);
        start();
        auto client = connect(0, c.sent);
        if (c.close_after) client.shutdown(tcp::socket::shutdown_send);
        run_until([&] { return count(c.line) == 1; });
        run_until([&] { return !c.served || servers->served.size() == 1; });
        for (const auto metric : {Metric::ProxyProtocolv2ParseSuccessCount, Metric::ProxyProtocolv2ParseErrorCount,
                                  Metric::ProxyProtocolv2DisabledCount}) {
            EXPECT_EQ(metrics.counter(metric), c.counter == metric ? 1U : 0U);
        }
        const auto client_text = client.local_endpoint().address().to_string() + ":" +
                                 std::to_string(client.local_endpoint().port());
        EXPECT_EQ(count("New incoming connection from " + client_text + " | Splicer Connection ID: 1"), 1U);
        if (c.served) {
            const auto& served = servers->served.at(0);
            using Fields = std::vector<std::pair<std::string, common::logging::OwnedFieldValue>>;
            Fields expected{{"id", std::uint64_t{1}}, {"client_address", client_text}};
            if (c.ppv2) expected.emplace_back("forwarded_address", "192.0.2.1:1000");
            EXPECT_EQ(served.span_fields, expected);
            EXPECT_EQ(served.peer.is_ppv2_remote(), c.ppv2);
            EXPECT_TRUE(served.close_on_exec);
            EXPECT_TRUE(served.no_delay);
            using LineFields = std::vector<std::pair<std::string, std::string>>;
            const LineFields fields = c.ppv2 ? LineFields{{"proxy_address", client_text},
                                                          {"remote_client_address", "192.0.2.1:1000"}}
                                             : LineFields{{"client_address", client_text}};
            EXPECT_EQ(fields_of(c.line), fields);
        }
        send(common::signals::Shutdown{});
        run_until([&] { return ended.has_value(); });
        EXPECT_TRUE(ended->has_value());
        ended.reset();
    }
}

TEST_F(GatewayLoopTest, ASilentClientWaitsOutItsDeadlineWhileOthersAreServedAndATrickledHeaderArrives) {
    config.gateway.tcp_enable_ppv2 = true;
    start();
    auto silent = connect();
    run_until([&] {
        return count("New incoming connection from 127.0.0.1:" + std::to_string(silent.local_endpoint().port()) +
                     " | Splicer Connection ID: 1") == 1;
    });
    auto prompt = connect(0, ppv2_header(false));
    run_until([&] { return servers->served.size() == 1; });

    // One piece a second: complete after 6 s, within its 7 s.
    auto trickled = connect();
    const Bytes header = ppv2_header(false);
    // The pieces end after 5, 12, 15, 25 and 28 bytes, so the cuts fall inside the signature, at
    // its end, inside the fixed part and inside the addresses.
    const std::size_t pieces[] = {5, 7, 3, 10, 3};
    std::size_t sent = 0;
    for (const auto piece : pieces) {
        asio::write(trickled, asio::buffer(header.data() + sent, piece));
        sent += piece;
        // Lets the gateway read the piece before time moves; the second run lets timers due by
        // then fire. The last piece goes in at 4 s, and the loop leaves the clock at 5 s.
        testing::run_ready(io);
        testing::ManualClock::advance(std::chrono::seconds(1));
        testing::run_ready(io);
    }
    ASSERT_EQ(sent, header.size() - 0U);
    run_until([&] { return servers->served.size() == 2; });
    EXPECT_EQ(count("Incoming connection discarded: Timeout expired while extracting ppv2 header"), 0U);

    testing::ManualClock::advance(std::chrono::seconds(2));  // 7 s for the silent client
    run_until(
        [&] { return count("Incoming connection discarded: Timeout expired while extracting ppv2 header") == 1; });
    EXPECT_EQ(metrics.counter(Metric::ProxyProtocolv2ParseErrorCount), 1U);
    EXPECT_EQ(metrics.counter(Metric::ProxyProtocolv2ParseSuccessCount), 2U);
    EXPECT_EQ(servers->served.size(), 2U);
}

TEST_F(GatewayLoopTest, ControlComesFirstAndTwoReadyListenersLoseNoSocket) {
    start(2);
    // Everything is ready before the loop first looks: a reload and one client per listener.
    auto first = connect(0);
    auto second = connect(1);
    reload([](common::config::Config&) {});
    run_until([&] { return servers->served.size() == 2; });
    EXPECT_EQ(count("New configuration reload"), 1U);
    // Server 2 exists only after the reload. Had a client been accepted first, it would have gone
    // to server 1.
    for (const auto& served : servers->served) EXPECT_EQ(served.server, 2);
    // Which listener is accepted first is left open: one of the two clients has ID 1, and below
    // just one line has ID 2, so no socket was lost or taken twice.
    EXPECT_EQ(count("New incoming connection from 127.0.0.1:" + std::to_string(first.local_endpoint().port()) +
                    " | Splicer Connection ID: 1") +
                  count("New incoming connection from 127.0.0.1:" + std::to_string(second.local_endpoint().port()) +
                        " | Splicer Connection ID: 1"),
              1U);
    const auto messages = logs.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const auto& m) { return m.ends_with(" | Splicer Connection ID: 2"); }),
              1);
}

TEST_F(GatewayLoopTest, AReloadHandsTheTrackersTheirSettingsFirstAndKeepsTheOldServerWhenTheNewOneFails) {
    start();
    auto before = connect();
    run_until([&] { return servers->served.size() == 1; });

    servers->fail_next = true;
    // This reload changes a tracker setting and fails to build its server, which shows that the
    // two take effect independently.
    reload([](common::config::Config& next) { next.gateway.tcp_always_throttle = true; });
    run_until([&] {
        return count("Error while reinitializing server from new config: TLS acceptor configuration failed") == 1;
    });
    // Served although throttling is on, because the fake server asks no tracker.
    auto during = connect();
    run_until([&] { return servers->served.size() == 2; });
    EXPECT_EQ(servers->served.at(1).server, 1);  // the old server stays
    // These trackers came with the connection served before the reload, yet they refuse now: the
    // settings were put into the existing trackers, and the failed server did not undo that.
    EXPECT_FALSE(servers->served.at(0).trackers.http->allocate_connection(asio::ip::make_address("192.0.2.9"), 1));

    reload([](common::config::Config&) {});
    // Connects without waiting for the reload to be handled; control messages come before accepts,
    // so this client still meets the new server.
    auto after = connect();
    run_until([&] { return servers->served.size() == 3; });
    EXPECT_EQ(servers->served.at(2).server, 2);
    EXPECT_EQ(count("New configuration reload"), 2U);
}

TEST_F(GatewayLoopTest, TheDrainRefusesUpgradesIgnoresReloadsAndEndsAtItsDeadline) {
    for (const int seconds : {3, 0}) {
        SCOPED_TRACE(seconds);
        logs.clear();
        servers = std::make_shared<FakeServers>();
        endpoints.clear();
        testing::ManualClock::reset();
        config.gateway.graceful_shutdown_timeout = std::chrono::seconds(seconds);
        start();
        auto live = connect();
        run_until([&] { return servers->served.size() == 1; });
        send(common::signals::Shutdown{});
        const auto scheduled = fmt::format("Received shutdown signal, scheduling shutdown timer ({} seconds)", seconds);
        const std::string expired = "Connection drain timer expired, initiating shutdown";
        run_until([&] { return count(scheduled) == 1; });
        EXPECT_EQ(servers->rejected, std::vector<int>{1});
        if (seconds > 0) {
            reload([](common::config::Config&) {});
            // A second shutdown during the drain neither restarts the timer nor logs again: the
            // timer still expires 3 s after the first.
            send(common::signals::Shutdown{});
            auto during = connect();  // still accepted and served
            run_until([&] { return servers->served.size() == 2; });
            EXPECT_FALSE(servers->served.at(0).stopped);
            // At 1 ms short of the 3 s nothing expires; the last millisecond ends the drain.
            testing::ManualClock::advance(std::chrono::seconds(seconds) - std::chrono::milliseconds(1));
            testing::run_ready(io);
            EXPECT_EQ(count(expired), 0U);
            testing::ManualClock::advance(std::chrono::milliseconds(1));
        }
        run_until([&] { return ended.has_value(); });
        EXPECT_TRUE(ended->has_value());
        ended.reset();
        EXPECT_EQ(count(expired), 1U);
        EXPECT_EQ(count(scheduled), 1U);
        EXPECT_EQ(count("New configuration reload"), 0U);
        EXPECT_EQ(servers->created, 1);
        // The gateway ended only once its connection tasks had finished.
        for (const auto& served : servers->served) EXPECT_TRUE(served.stopped);
        EXPECT_EQ(count(kStillShuttingDown), 0U);
        tcp::socket refused(io);
        boost::system::error_code error;
        refused.connect(endpoints.at(0), error);
        EXPECT_EQ(error, asio::error::connection_refused);
    }
}

TEST_F(GatewayLoopTest, TheShutdownWaitsForConnectionTasksWithinItsBound) {
    config.gateway.graceful_shutdown_timeout = std::chrono::seconds(0);
    servers->tasks_stop = false;
    start();
    auto live = connect();
    run_until([&] { return servers->served.size() == 1; });
    send(common::signals::Shutdown{});
    run_until([&] { return count("Connection drain timer expired, initiating shutdown") == 1; });
    // The loop's control watcher is stopped and joined first; the bound starts after it.
    testing::run_ready(io);
    // The wait is checked from both sides: still going 1 ms before the bound, over at the bound.
    // The gateway then ends with success and logs the one connection that is left.
    testing::ManualClock::advance(kConnectionsShutdownBound - std::chrono::milliseconds(1));
    testing::run_ready(io);
    EXPECT_FALSE(ended.has_value());
    testing::ManualClock::advance(std::chrono::milliseconds(1));
    run_until([&] { return ended.has_value(); });
    EXPECT_TRUE(ended->has_value());
    EXPECT_EQ(count(kStillShuttingDown), 1U);
}

// Uses up every descriptor under a lowered soft limit; gives them back, and the limit,
// when released or destroyed.
class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        // min() keeps a soft limit that is already lower. 256 keeps the number of descriptors to
        // use up small.
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        // dup() gives -1 once the limit is reached. This relies on descriptor 0 being open.
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) held_.push_back(fd);
    }
    ~DescriptorExhaustion() { release(); }
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

    // May run twice, by the test and by the destructor. Clearing the list matters: closing a
    // number again could close a descriptor opened since.
    void release() {
        for (const int fd : held_) ::close(fd);
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

TEST_F(GatewayLoopTest, RunningOutOfDescriptorsPausesAcceptingWithOneErrorASecondAndTheLoopGoesOn) {
    start();
    auto first = connect();
    run_until([&] { return servers->served.size() == 1; });
    const std::string shortage = "Cannot accept a new incoming connection: Too many open files";
    {
        auto waiting = connect();  // queued; its accept finds no descriptor
        // Comes after connect(), whose client socket needs a descriptor of its own.
        DescriptorExhaustion exhaustion;
        run_until([&] { return count(shortage) == 1; });
        testing::run_ready(io);
        EXPECT_EQ(count(shortage), 1U);  // paused, not spinning
        // The accept is retried after a second and fails again, which gives the second line.
        testing::ManualClock::advance(std::chrono::seconds(1));
        run_until([&] { return count(shortage) == 2; });
        exhaustion.release();
        testing::ManualClock::advance(std::chrono::seconds(1));
        // The client that queued during the shortage is served after all; the failed accepts left
        // it in the kernel's queue.
        run_until([&] { return servers->served.size() == 2; });
    }
    EXPECT_FALSE(ended.has_value());
    EXPECT_EQ(count(shortage), 2U);
    auto later = connect();
    run_until([&] { return servers->served.size() == 3; });
}

}  // namespace
}  // namespace kestrune::http::listener

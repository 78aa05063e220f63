// The congestion controller each leg runs: what the configuration's choice becomes, and a
// fixed window that holds through real losses (the listener's socket drops every tenth send)
// with one TRACE line per congestion event and one factory line per connection and leg.

#include "quic/hallet_binding/congestion.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "quic/hallet_binding/connector.hpp"
#include "quic_net.hpp"
#include "support/log_capture.hpp"

namespace kestrune::quic::hallet_binding {
namespace {

namespace asio = boost::asio;
using common::config::Config;
using common::config::QuicCongestionControl;
using common::config::QuicZukAlpn;

// Each case is checked at three points: whether a factory exists at all, how its configuration
// prints, and what the controller built from it logs. The default choice must give a null factory.
// For the fixed window, 14720 passes through unchanged, while 1200 and 0 both come out as 2400.
TEST(QuicCongestion, FollowsTheConfiguredChoiceAndRaisesATinyFixedWindow) {
    struct Case {
        QuicCongestionControl choice;
        std::uint64_t fixed_window;
        std::optional<std::string> debug;  // none: no factory
    };
    const std::vector<Case> cases = {
        {QuicCongestionControl::ImplementationDefault, 14720, std::nullopt},
        {QuicCongestionControl::Bbr, 14720, "Bbr"},
        {QuicCongestionControl::Cubic, 14720, "Cubic"},
        {QuicCongestionControl::NewReno, 14720, "NewReno"},
        {QuicCongestionControl::FixedCwnd, 14720, "FixedCwnd(14720)"},
        {QuicCongestionControl::FixedCwnd, 1200, "FixedCwnd(2400)"},
        {QuicCongestionControl::FixedCwnd, 0, "FixedCwnd(2400)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", common::config::debug_name(c.choice), c.fixed_window));
        const auto factory = make_controller_factory(c.choice, c.fixed_window);
        // Ties a null factory to a case without expected text, so c.debug is dereferenced further
        // down only when it holds a value.
        ASSERT_EQ(factory != nullptr, c.debug.has_value());
        if (!factory) continue;
        EXPECT_EQ(debug_string(factory->config()), *c.debug);
        // What the factory builds runs with the window it names.
        kestrune::testing::LogCapture logs;
        // The capture has to exist before this call, because the factory line is written while the
        // controller is built, not when the factory is made.
        auto controller = hallet_proto::congestion::build_controller(factory, {}, 1200);
        EXPECT_EQ(logs.count("Congestion Control Factory: " + *c.debug), 1U);
        if (c.choice == QuicCongestionControl::FixedCwnd) {
            // The window is read first because the next check moves the controller away. A
            // non-null result there shows that the concrete type is the fixed-window one.
            EXPECT_EQ(controller->window(), factory->config().window);
            EXPECT_NE(hallet_proto::congestion::into_any<FixedWindowsController>(std::move(controller)), nullptr);
        }
    }
}

// Filled step by step by the coroutine below. If connecting, accepting or a handshake fails,
// echoed stays 0 and both snapshots stay empty, which the test's assertion on them catches.
struct Relayed {
    std::size_t echoed = 0;
    std::optional<transport::ConnectionStatistics> before;  // the listener's side, right after the handshake
    std::optional<transport::ConnectionStatistics> after;
};

asio::awaitable<Relayed> echo_through_the_lossy_leg(HalletConnector& connector, HalletAcceptor& acceptor,
                                                    std::size_t bytes) {
    Relayed out;
    const auto target = acceptor.local_addresses()->front();
    std::string name = "localhost";
    std::optional<QuicZukAlpn> alpn;
    auto attempt = co_await connector.connect(target, name, alpn);
    auto accepted = co_await acceptor.accept();
    if (!attempt || !accepted) co_return out;
    // Both handshake() calls consume their object, so neither the accepted connection nor the
    // attempt may be used afterwards.
    auto server = co_await std::move(*accepted).handshake();
    auto client = co_await std::move(*attempt).handshake();
    if (!server || !client) co_return out;
    // Taken before any payload flows, so it shows the starting window; the second snapshot follows
    // the whole echo and with it the losses.
    out.before = server->stats();
    // The echo side runs detached beside this coroutine and has to be started first: echo_through
    // waits for bytes that only this task sends back.
    asio::co_spawn(co_await asio::this_coro::executor, ::hallet::testing::echo_one_stream(server->connection()),
                   asio::detached);
    const auto echoed = co_await ::hallet::testing::echo_through(client->connection(),
                                                                 ::hallet::testing::pattern(bytes));
    out.echoed = echoed.size();
    out.after = server->stats();
    co_return out;
}

// The two legs get different controllers so that their factory lines can be told apart. Only the
// listener uses the dropping runtime, so the losses hit the data it echoes back and show up in its
// own statistics.
TEST(QuicCongestion, AFixedWindowHoldsThroughLossesAndLogsEachEvent) {
    const fixture::TestIdentity identity;
    fixture::QuicNet net;
    kestrune::testing::LogCapture logs;
    const auto config = fixture::make_config(identity, [](Config& c) {
        c.gateway.quic_congestion_control = QuicCongestionControl::FixedCwnd;
        c.gateway.quic_use_retry = false;
        c.orbel.quic_congestion_control = QuicCongestionControl::NewReno;
    });
    auto lossy = std::make_shared<::hallet::runtime::TaskRuntime>(net.io.get_executor(),
                                                                  std::make_shared<fixture::DropEveryNthSend>(10));
    auto acceptor = fixture::make_acceptor(net, *config, 1, lossy);
    HalletConnector connector(config, QuicZukAlpn::Zuk10);
    // Large enough to force losses: 300,000 / 14,720 is about 20.4, so even sends that each
    // carried a whole window would number more than 20, and at least two of them would be dropped.
    constexpr std::size_t kBytes = 300'000;
    const auto relayed = net.run(echo_through_the_lossy_leg(connector, acceptor, kBytes));

    EXPECT_EQ(relayed.echoed, kBytes);
    ASSERT_TRUE(relayed.before && relayed.after);
    EXPECT_EQ(relayed.before->cwnd, 14720U);
    EXPECT_EQ(relayed.after->cwnd, 14720U);
    EXPECT_GT(relayed.after->congestion_events, 0U);
    std::uint64_t traced = 0;
    for (const auto& message : logs.messages(common::logging::Level::Trace)) {
        if (message.starts_with("Congestion event detected: ")) ++traced;
    }
    // The capture holds trace lines from both ends, so equality also means that the connector's
    // NewReno controller adds no line with this prefix.
    EXPECT_EQ(traced, relayed.after->congestion_events);
    // One line per connection and leg: the listener's connection and the connector's.
    EXPECT_EQ(logs.count("Congestion Control Factory: FixedCwnd(14720)"), 1U);
    EXPECT_EQ(logs.count("Congestion Control Factory: NewReno"), 1U);
}

}  // namespace
}  // namespace kestrune::quic::hallet_binding

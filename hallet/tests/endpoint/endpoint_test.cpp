#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>

#include "common/quic_tls_settings/quic_tls_settings.hpp"
#include "hallet/connection/connection.hpp"
#include "hallet/endpoint/endpoint.hpp"
#include "hallet/incoming/incoming.hpp"
#include "hallet/runtime/drivers.hpp"
#include "hallet/runtime/runtime.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "loopback.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/test_pki.hpp"

namespace hallet::testing {
namespace {

using hallet_proto_tls::crypto::primitives::HmacSha256Key;

namespace events = hallet_proto::connection::events;

asio::awaitable<bool> handshake_then_echo(Loopback& net) {
    auto pair = co_await net.connect_pair();
    asio::co_spawn(net.io, echo_one_stream(pair.server), asio::detached);
    auto data = pattern(std::size_t{1} << 20);
    auto sent = data;
    auto echoed = co_await echo_through(pair.client, std::move(sent));
    co_return echoed == data;
}

// On the test's thread alone, and on four threads at once.
TEST(HalletEndpoint, HandshakeThenOneMebibyteEchoedOnOneStream) {
    for (const std::size_t threads : {std::size_t{0}, std::size_t{4}}) {
        SCOPED_TRACE(threads);
        Loopback net({}, threads);
        EXPECT_TRUE(net.run(handshake_then_echo(net)));
        EXPECT_EQ(net.server.stats().accepted_handshakes, 1u);
        EXPECT_EQ(net.client.stats().outgoing_handshakes, 1u);
    }
}

// `made` keeps track of the endpoint, which outlives the call until its connection is gone.
asio::awaitable<std::string> connect_from_client_endpoint(Loopback& net, SocketAddress local,
                                                          std::vector<std::weak_ptr<endpoint::EndpointInner>>& made) {
    auto endpoint = endpoint::Endpoint::client(local);
    if (!endpoint) co_return endpoint.error().message();
    made.push_back(endpoint->shared());
    endpoint->set_default_client_config(client_config());
    auto connecting = endpoint->connect(net.server_addr, "localhost");
    if (!connecting) co_return fmt::format("{}", connecting.error());
    auto incoming = co_await net.server.accept();
    auto accepted = std::move(*incoming).accept();
    auto established = co_await connecting->established();
    if (!established) co_return fmt::format("{}", established.error());
    co_return fmt::format("connected to {}", established->remote_address().family == SocketAddress::Family::V6
                                                 ? "an IPv4-mapped address"
                                                 : "an IPv4 address");
}

// A client endpoint takes the registered runtime; a dual-stack one reaches an IPv4 server
// through its IPv4-mapped address; an IPv4 one refuses an IPv6 peer.
TEST(HalletEndpoint, ClientEndpointsOnTheRegisteredRuntime) {
    Loopback net;
    std::vector<std::weak_ptr<endpoint::EndpointInner>> made;
    runtime::clear_default();
    EXPECT_EQ(net.run(connect_from_client_endpoint(net, SocketAddress::v4({127, 0, 0, 1}, 0), made)),
              "no async runtime found");
    runtime::set_default(net.io.get_executor());
    EXPECT_EQ(net.run(connect_from_client_endpoint(net, SocketAddress::v4({127, 0, 0, 1}, 0), made)),
              "connected to an IPv4 address");
    EXPECT_EQ(net.run(connect_from_client_endpoint(net, SocketAddress::v6({}, 0), made)),
              "connected to an IPv4-mapped address");
    runtime::clear_default();
    // The fixture waits for its own endpoints only; these end once their connection is gone.
    EXPECT_TRUE(kestrune::testing::run_until(net.io, [&made] {
        return std::all_of(made.begin(), made.end(), [](const auto& inner) { return inner.expired(); });
    }));
    std::array<std::uint8_t, 16> loopback6{};
    loopback6[15] = 1;
    auto refused = net.client.connect(SocketAddress::v6(loopback6, 443), "localhost");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(
        std::holds_alternative<hallet_proto::endpoint::connect_error::InvalidRemoteAddress>(refused.error().value));
}

// Three waiting accepts, one attempt: one of them takes it, the other two keep waiting until
// they are cancelled.
TEST(HalletEndpoint, OneAttemptGoesToOneOfThreeWaitingAccepts) {
    Loopback net;
    struct Waiter {
        asio::cancellation_signal cancel;
        bool done = false;
        bool aborted = false;
        std::optional<incoming::Incoming> got;
    };
    std::array<Waiter, 3> waiters;
    for (auto& w : waiters) {
        asio::co_spawn(net.io, net.server.accept(),
                       asio::bind_cancellation_slot(
                           w.cancel.slot(), [&w](std::exception_ptr thrown, std::optional<incoming::Incoming> got) {
                               w.done = true;
                               w.aborted = thrown != nullptr;
                               w.got = std::move(got);
                           }));
    }
    auto connecting = net.client.connect(net.server_addr, "localhost");
    ASSERT_TRUE(connecting.has_value());
    auto count_done = [&] {
        return std::count_if(waiters.begin(), waiters.end(), [](const Waiter& w) { return w.done; });
    };
    ASSERT_TRUE(kestrune::testing::run_until(net.io, [&] { return count_done() == 1; }));
    auto winner = std::find_if(waiters.begin(), waiters.end(), [](const Waiter& w) { return w.done; });
    ASSERT_TRUE(winner->got.has_value());
    auto accepted = std::move(*winner->got).accept();
    ASSERT_TRUE(accepted.has_value());
    auto established = net.run(accepted->established());
    ASSERT_TRUE(established.has_value());
    auto client = net.run(connecting->established());
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(count_done(), 1);

    for (auto& w : waiters) {
        if (!w.done) w.cancel.emit(asio::cancellation_type::terminal);
    }
    ASSERT_TRUE(kestrune::testing::run_until(net.io, [&] { return count_done() == 3; }));
    for (auto& w : waiters) {
        if (&w != &*winner) {
            EXPECT_TRUE(w.aborted);
            EXPECT_FALSE(w.got.has_value());
        }
    }
}

asio::awaitable<std::optional<events::ConnectionError>> connect_and_drop_the_attempt(Loopback& net) {
    auto connecting = net.client.connect(net.server_addr, "localhost");
    {
        auto dropped = co_await net.server.accept();
        EXPECT_TRUE(dropped.has_value());
    }
    auto result = co_await connecting->established();
    if (result) co_return std::nullopt;
    co_return result.error();
}

TEST(HalletEndpoint, DroppedIncomingIsRefused) {
    Loopback net;
    const auto error = net.run(connect_and_drop_the_attempt(net));
    ASSERT_TRUE(error.has_value());
    const auto* closed = error->get<events::error::ConnectionClosed>();
    ASSERT_NE(closed, nullptr) << fmt::format("{}", *error);
    EXPECT_EQ(closed->frame.error_code, hallet_proto::transport_error::Code::CONNECTION_REFUSED);
    EXPECT_EQ(net.server.stats().refused_handshakes, 1u);
}

// True once `endpoint` holds an attempt nobody has taken yet.
bool has_queued_attempt(const endpoint::Endpoint& endpoint) {
    std::lock_guard lock(endpoint.shared()->mutex);
    return !endpoint.shared()->incoming.empty();
}

// A server endpoint of its own gets an attempt that nobody takes, then loses its last handle,
// with or without a live connection of its own; what the client then sees.
asio::awaitable<std::optional<events::ConnectionError>> release_with_a_queued_attempt(Loopback& net,
                                                                                      bool keep_a_connection) {
    std::optional<endpoint::Endpoint> server(
        *endpoint::Endpoint::create(std::make_shared<hallet_proto::config::EndpointConfig>(HmacSha256Key::random()),
                                    server_config(), bound_udp(), net.runtime()));
    const auto address = *server->local_addr();
    std::optional<connection::Connection> live;
    if (keep_a_connection) {
        auto connecting = net.client.connect(address, "localhost");
        auto incoming = co_await server->accept();
        auto accepted = std::move(*incoming).accept();
        auto established = co_await accepted->established();
        auto client_side = co_await connecting->established();
        EXPECT_TRUE(established.has_value() && client_side.has_value());
        if (established) live = std::move(*established);
    }
    auto waiting = net.client.connect(address, "localhost");
    const bool queued = co_await eventually([&server] { return has_queued_attempt(*server); });
    EXPECT_TRUE(queued);
    server.reset();
    auto result = co_await waiting->established();
    if (live) live->close(hallet_proto::VarInt(0), {});
    if (result) co_return std::nullopt;
    co_return result.error();
}

TEST(HalletEndpoint, AQueuedAttemptIsRefusedWhenTheLastHandleGoes) {
    for (const bool keep_a_connection : {false, true}) {
        SCOPED_TRACE(keep_a_connection ? "a connection still open" : "no connection");
        Loopback net;
        const auto error = net.run(release_with_a_queued_attempt(net, keep_a_connection));
        ASSERT_TRUE(error.has_value());
        const auto* closed = error->get<events::error::ConnectionClosed>();
        ASSERT_NE(closed, nullptr) << fmt::format("{}", *error);
        EXPECT_EQ(closed->frame.error_code, hallet_proto::transport_error::Code::CONNECTION_REFUSED);
    }
}

struct Stopped {
    std::optional<incoming::Incoming> accepted;  // what a waiting accept got
    std::string stream_error;                    // a waiting accept_bi on the server's connection
    std::string connect_error;                   // a connect through the stopped endpoint
};

asio::awaitable<Stopped> stop_the_server_driver(Loopback& net, FailingSocket& socket) {
    auto pair = co_await net.connect_pair();
    auto executor = co_await asio::this_coro::executor;
    auto accept = asio::co_spawn(executor, net.server.accept(), asio::use_awaitable);
    socket.fail_receive = true;
    net.server.shared()->kick();
    Stopped out;
    out.accepted = co_await std::move(accept);
    auto stream = co_await pair.server.accept_bi();
    if (!stream) out.stream_error = fmt::format("{}", stream.error());
    auto connected = net.server.connect_with(client_config(), net.server_addr, "localhost");
    if (!connected) out.connect_error = fmt::format("{}", connected.error());
    pair.client.close(hallet_proto::VarInt(0), {});
    co_return out;
}

TEST(HalletEndpoint, AFailedReceiveStopsTheEndpoint) {
    kestrune::testing::LogCapture logs;
    FailingSocket* socket = nullptr;  // the endpoint's, gone with the fixture
    Loopback net(failing_server(socket));
    const auto stopped = net.run(stop_the_server_driver(net, *socket));
    EXPECT_FALSE(stopped.accepted.has_value());
    EXPECT_NE(stopped.stream_error.find("endpoint driver future was dropped"), std::string::npos)
        << stopped.stream_error;
    EXPECT_EQ(stopped.connect_error, "endpoint stopping");
    EXPECT_EQ(logs.count("I/O error: " + std::error_code(EIO, std::generic_category()).message()), 1u);
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// True once a datagram waits on `fd`.
bool has_datagram(int fd) {
    ::pollfd probe{fd, POLLIN, 0};
    return ::poll(&probe, 1, 0) == 1;
}

// A connect to `silent_fd`, which takes datagrams and never answers, from an endpoint of its
// own (`made`): left to its idle time-out, or, like an attempt that ran out of time,
// abandoned (every handle released) once its first Initial is out.
asio::awaitable<std::string> connect_to_silence(Loopback& net, int silent_fd, bool abandon,
                                                std::weak_ptr<endpoint::EndpointInner>& made) {
    auto endpoint = *endpoint::Endpoint::create(
        std::make_shared<hallet_proto::config::EndpointConfig>(HmacSha256Key::random()), nullptr, bound_udp(),
        net.runtime());
    made = endpoint.shared();
    auto config = client_config();
    auto quick = transport();
    quick->max_idle_timeout(hallet_proto::VarInt(300));
    quick->initial_rtt(hallet_proto::util::Duration::from_millis(10));
    config.transport_config(quick);
    auto connecting = endpoint.connect_with(config, *runtime::local_address_of(silent_fd), "localhost");
    if (!connecting) co_return fmt::format("{}", connecting.error());
    if (abandon) {
        const bool sent = co_await eventually([silent_fd] { return has_datagram(silent_fd); });
        co_return sent ? "abandoned" : "no Initial";
    }
    auto established = co_await connecting->established();
    co_return established ? "established" : fmt::format("{}", established.error());
}

// Either way the endpoint and its socket go while the loop runs, once the connection's
// closing period is over.
TEST(HalletEndpoint, AnUnansweredConnectLeavesNothingWhetherItTimesOutOrIsAbandoned) {
    for (const auto& [abandon, outcome] : {std::pair{false, "timed out"}, std::pair{true, "abandoned"}}) {
        SCOPED_TRACE(outcome);
        Loopback net;
        const int silent_fd = bound_udp();
        const std::size_t baseline = open_descriptors();
        std::weak_ptr<endpoint::EndpointInner> made;
        EXPECT_EQ(net.run(connect_to_silence(net, silent_fd, abandon, made)), outcome);
        const bool gone = kestrune::testing::run_until(
            net.io, [&] { return made.expired() && open_descriptors() == baseline; });
        EXPECT_TRUE(gone) << open_descriptors() << " descriptors, " << baseline << " before";
        ::close(silent_fd);
    }
}

asio::awaitable<void> wait_for_a_stream(connection::Connection connection) { (void)co_await connection.accept_bi(); }

asio::awaitable<void> wait_for_an_attempt(endpoint::Endpoint endpoint) { (void)co_await endpoint.accept(); }

// The loop is destroyed while drivers still run with no handle of the application left to
// end them: an abandoned attempt in its closing period (its CONNECTION_CLOSE sent) and its
// endpoint; a server whose accept waits; a connection pair whose two sides each wait for a
// stream the other never opens, and the client's endpoint. Every driver gives itself up with
// the loop, what waited goes with it, and every socket is closed.
TEST(HalletEndpoint, DestroyingTheLoopEndsTheDriversStillRunning) {
    const int silent_fd = bound_udp();
    const std::size_t baseline = open_descriptors();
    std::optional<asio::io_context> io(std::in_place);
    std::vector<std::weak_ptr<void>> drivers;
    {
        auto rt = std::make_shared<runtime::TaskRuntime>(io->get_executor());
        auto make = [&rt](std::shared_ptr<const hallet_proto::config::ServerConfig> config) {
            return *endpoint::Endpoint::create(
                std::make_shared<hallet_proto::config::EndpointConfig>(HmacSha256Key::random()), std::move(config),
                bound_udp(), rt);
        };
        auto server = make(server_config());
        auto client = make(nullptr);
        client.set_default_client_config(client_config());
        auto pair = run_bounded(*io, connect_pair(server, client));
        auto attempt = make(nullptr);
        auto connecting = attempt.connect_with(client_config(), *runtime::local_address_of(silent_fd), "localhost");
        ASSERT_TRUE(connecting.has_value());
        ASSERT_TRUE(kestrune::testing::run_until(*io, [&] { return has_datagram(silent_fd); }));
        std::array<char, 2048> initial{};
        ASSERT_GT(::recv(silent_fd, initial.data(), initial.size(), 0), 0);
        drivers = {server.shared(),      client.shared(),  pair.client.shared(),
                   pair.server.shared(), attempt.shared(), connecting->shared()};
        asio::co_spawn(*io, wait_for_a_stream(std::move(pair.client)), asio::detached);
        asio::co_spawn(*io, wait_for_a_stream(std::move(pair.server)), asio::detached);
        asio::co_spawn(*io, wait_for_an_attempt(std::move(server)), asio::detached);
    }
    // No answer ever came to the attempt, so its closing period lasts three PTOs of the
    // initial RTT: seconds.
    ASSERT_TRUE(kestrune::testing::run_until(*io, [&] { return has_datagram(silent_fd); }));
    EXPECT_EQ(runtime::DriverRegistry::of(io->get_executor()).size(), drivers.size());
    EXPECT_TRUE(std::none_of(drivers.begin(), drivers.end(), [](const auto& d) { return d.expired(); }));
    io.reset();
    EXPECT_TRUE(std::all_of(drivers.begin(), drivers.end(), [](const auto& d) { return d.expired(); }));
    EXPECT_EQ(open_descriptors(), baseline);
    ::close(silent_fd);
}

TEST(HalletEndpoint, AppliesAtMost160EventsPerRunThenRunsAgain) {
    kestrune::testing::LogCapture logs;  // each event is for a connection the endpoint never had
    asio::io_context io;
    auto rt = std::make_shared<runtime::TaskRuntime>(io.get_executor());
    std::weak_ptr<endpoint::EndpointInner> weak;
    {
        auto ep = *endpoint::Endpoint::create(
            std::make_shared<hallet_proto::config::EndpointConfig>(HmacSha256Key::random()), nullptr, bound_udp(), rt);
        auto& inner = *ep.shared();
        weak = ep.shared();
        ASSERT_EQ(io.run_one_for(std::chrono::seconds(1)), 1u);  // the first run, at creation
        {
            // Under the endpoint lock, so that no run sees only some of them.
            std::lock_guard lock(inner.mutex);
            for (int i = 0; i < 161; ++i) {
                inner.events()->send(endpoint::ConnectionHandle{7},
                                     endpoint::EndpointEvent{events::endpoint_event::Drained{}});
            }
        }
        ASSERT_EQ(io.run_one_for(std::chrono::seconds(1)), 1u);
        EXPECT_EQ(inner.events()->size(), 1u);
        // Nothing arrives on the socket: only the run's own kick brings the next one.
        ASSERT_EQ(io.run_one_for(std::chrono::seconds(1)), 1u);
        EXPECT_EQ(inner.events()->size(), 0u);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!weak.expired() && std::chrono::steady_clock::now() < give_up) io.run_one_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace hallet::testing

// The client phase over the QUIC layer on loopback: a hallet client reaches the gateway's
// own acceptor, the gateway's connector reaches a second acceptor standing in for the
// remote-display server, and the fake resolver names it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "../transport/hallet/quic_net.hpp"
#include "common/connection_tracker/connection_tracker.hpp"
#include "common/lifeguard/lifeguard.hpp"
#include "common/message/orbel_message.hpp"
#include "common/proto/setup.hpp"
#include "common/throttler/throttler.hpp"
#include "common/tls/quic_tls_settings.hpp"
#include "hallet/endpoint/endpoint.hpp"
#include "hallet_proto/config.hpp"
#include "hallet_proto/crypto/tls/quic_client_config.hpp"
#include "quic/splicer/client_phase.hpp"
#include "quic/splicer/hallet_transport.hpp"
#include "quic/transport/hallet/acceptor.hpp"
#include "quic/transport/hallet/connector.hpp"
#include "support/fake_resolver.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_files.hpp"
#include "support/test_pki.hpp"

namespace kestrune::quic::splicer {
namespace {

namespace asio = boost::asio;
namespace fixture = transport::hallet::fixture;
using common::config::QuicZukAlpn;
using transport::hallet::HalletAcceptor;
using transport::hallet::HalletConnection;
using transport::hallet::HalletConnector;
using namespace std::chrono_literals;

std::vector<std::uint8_t> main_request(const std::string& session_id) {
    common::proto::setup::ClientMessage message;
    auto* main = message.mutable_connection_request();
    main->set_session_id(session_id);
    main->set_intermediate_counter(41);
    main->add_intermediate_features(2);
    return common::message::OrbelMessage::try_from(message)->buffer();
}

std::unique_ptr<common::throttler::IpThrottler> open_throttler() {
    common::config::ThrottlerConfig settings;
    settings.max_connections = 100;
    settings.throttler_limiter_config = {.token_generation_rate = 1, .token_bucket_size = 100};
    return std::move(*common::throttler::ThrottlerBuilder::build(settings));
}

asio::awaitable<common::utils::HostAddresses> loopback_names(std::string) {
    co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
}

// What the client saw of its main channel and of its connection's end.
struct ClientView {
    std::vector<std::uint8_t> received;
    bool stream_ended = false;
    std::optional<std::uint64_t> application_close;
};

struct ServerView {
    std::optional<QuicZukAlpn> alpn;
    std::optional<HalletConnection> connection;
};

class QuicClientPhaseOverHallet : public ::testing::Test {
protected:
    QuicClientPhaseOverHallet() {
        route_.session_id = "srv-session";
        route_.hosts = {"localhost"};
        route_.port = server_acceptor_.local_addresses()->front().port();
        route_.transport = "QUIC";
    }

    std::shared_ptr<const common::config::Config> config(bool force_basic, bool quic_cc = true) {
        return fixture::make_config(identity_, [force_basic, quic_cc](common::config::Config& c) {
            c.gateway.quic_use_retry = false;
            c.gateway.enable_quic_cc = quic_cc;
            if (force_basic) c.gateway.force_basic_alpn = {"*"};
        });
    }

    // Whether datagrams of `connection` skip congestion control.
    static bool bypasses_congestion(const HalletConnection& connection) {
        const auto& shared = connection.connection().shared();
        const std::lock_guard lock(shared->mutex);
        return shared->inner->ignore_cc_on_dgram_egress;
    }

    // The server side: one accepted attempt, its ALPN and its connection.
    // Results live on the heap: a task that outlives a failed assertion writes nowhere harmful.
    asio::awaitable<void> serve_one(std::shared_ptr<ServerView> out) {
        auto accepted = co_await server_acceptor_.accept();
        if (!accepted) co_return;
        auto alpn = co_await accepted->zuk_alpn();
        if (alpn && *alpn) out->alpn = **alpn;
        auto connection = co_await std::move(*accepted).handshake();
        if (connection) out->connection = std::move(*connection);
    }

    // The gateway side: accept the client, handshake it, run the client phase.
    using GatewayOutcome = std::optional<transport::Outcome<Splicer<SplicerConnectedFully, HalletTransport>>>;

    asio::awaitable<void> gateway_one(std::shared_ptr<const common::config::Config> shared,
                                      std::shared_ptr<GatewayOutcome> out) {
        auto accepted = co_await gateway_acceptor_.accept();
        if (!accepted) co_return;
        auto alpn = co_await accepted->zuk_alpn();
        if (!alpn || !*alpn) co_return;
        HostLookup lookup = [](std::string host) { return loopback_names(std::move(host)); };
        ClientPhaseParts<HalletTransport> parts{
            HalletConnector(shared, **alpn), resolver_.resolver(), common::bus::NamedBus<std::string>(),
            std::make_shared<common::connection_tracker::ConnectionTracker>(open_throttler(), false, false,
                                                                            common::metrics::ProtocolType::Quic),
            std::move(lookup)};
        Splicer<SplicerConnecting, HalletTransport> attempt{std::move(*accepted), shared, guard_.watch(), false};
        auto client = co_await Splicer<SplicerConnecting, HalletTransport>::handshake(
            std::move(attempt), common::logging::Span(), std::move(parts));
        if (!client) co_return;
        out->emplace(co_await Splicer<SplicerConnectedClient, HalletTransport>::connect_server(
            std::move(*client), common::logging::Span()));
    }

    // The client side: a request on its main channel, everything that comes back, the close.
    static asio::awaitable<ClientView> client_one(::hallet::endpoint::Endpoint& endpoint,
                                                  ::hallet::endpoint::SocketAddress gateway, bool wait_for_close) {
        ClientView view;
        auto connecting = endpoint.connect(gateway, "localhost");
        if (!connecting) co_return view;
        auto connection = co_await connecting->established();
        if (!connection) co_return view;
        auto stream = co_await connection->open_bi();
        if (!stream) co_return view;
        const auto request = main_request("abc");
        if (!co_await stream->first.write_all(std::span<const std::uint8_t>(request))) co_return view;
        if (!wait_for_close) co_return view;
        std::vector<std::uint8_t> buffer(64);
        for (;;) {
            auto read = co_await stream->second.read(std::span<std::uint8_t>(buffer));
            if (!read) break;
            if (!*read) {
                view.stream_ended = true;
                break;
            }
            view.received.insert(view.received.end(), buffer.begin(), buffer.begin() + static_cast<long>(**read));
        }
        (void)co_await connection->accept_bi();  // ends with the connection
        if (const auto reason = connection->close_reason()) {
            namespace events = hallet_proto::connection::events;
            if (const auto* closed = reason->get<events::error::ApplicationClosed>()) {
                view.application_close = closed->frame.error_code.into_inner();
            }
        }
        co_return view;
    }

    const fixture::TestIdentity identity_;
    fixture::QuicNet net_;
    testing::LogCapture logs_;
    testing::FakeResolver resolver_;
    testing::FakeRoute route_;
    common::lifeguard::LifeSpanGuard guard_;
    HalletAcceptor gateway_acceptor_ = fixture::make_acceptor(net_, *config(false));
    HalletAcceptor server_acceptor_ = fixture::make_acceptor(net_, *config(false));
};

TEST_F(QuicClientPhaseOverHallet, ServerLegGetsTheClientsAlpnOrTheBasicProtocolAndTheCongestionChoice) {
    const struct {
        bool forced;
        bool quic_cc;
        QuicZukAlpn server_sees;
        std::vector<std::uint32_t> features;
    } cases[] = {{false, true, QuicZukAlpn::Zuk10, {2}}, {true, false, QuicZukAlpn::Orbel20Basic, {1, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forced);
        resolver_.route(route_);
        auto client_endpoint = net_.client({"zuk/1.0"});
        auto server = std::make_shared<ServerView>();
        auto gateway = std::make_shared<GatewayOutcome>();
        asio::co_spawn(net_.io, serve_one(server), asio::detached);
        asio::co_spawn(net_.io, gateway_one(config(c.forced, c.quic_cc), gateway), asio::detached);
        (void)net_.run(client_one(client_endpoint, fixture::listen_address(gateway_acceptor_), false));
        ASSERT_TRUE(kestrune::testing::run_until(net_.io, [&] { return gateway->has_value() && server->connection; }));
        ASSERT_TRUE(**gateway) << (*gateway)->error().log_form();
        EXPECT_EQ(server->alpn, c.server_sees);
        EXPECT_EQ((**gateway)->request.intermediate_features()->codes(), c.features);
        EXPECT_EQ((**gateway)->request.session_id(), "srv-session");
        EXPECT_EQ((**gateway)->client_address.address(), asio::ip::make_address("127.0.0.1"));
        // Datagrams bypass congestion control on both legs, or on neither.
        EXPECT_EQ(bypasses_congestion((**gateway)->client_connection), !c.quic_cc);
        EXPECT_EQ(bypasses_congestion((**gateway)->server_connection), !c.quic_cc);
    }
}

TEST_F(QuicClientPhaseOverHallet, UnknownSessionIsReadByTheClientBeforeTheConnectionCloses) {
    resolver_.fail_with("HTTP/1.1 404 Not Found");
    auto client_endpoint = net_.client({"zuk/1.0"});
    auto gateway = std::make_shared<GatewayOutcome>();
    asio::co_spawn(net_.io, gateway_one(config(false), gateway), asio::detached);
    const auto view = net_.run(client_one(client_endpoint, fixture::listen_address(gateway_acceptor_), true));
    const std::vector<std::uint8_t> abort{0x05, 0, 0, 0, 0, 0, 0, 0, 0xA2, 0x01, 0x02, 0x08, 0x0A, 0, 0, 0};
    EXPECT_EQ(view.received, abort);
    EXPECT_TRUE(view.stream_ended);
    EXPECT_EQ(view.application_close, 0U);
    ASSERT_TRUE(gateway->has_value());
    EXPECT_FALSE(**gateway);
}

}  // namespace
}  // namespace kestrune::quic::splicer

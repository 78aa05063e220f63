// The connector towards remote-display servers, against the gateway's own acceptor on
// loopback: the one ALPN it offers, the endpoint it makes per attempt and its fallback to
// IPv4, the transport parameters the server sees, and the attempts it cannot start.

#include "quic/hallet_binding/connector.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quic_net.hpp"
#include "support/log_capture.hpp"

namespace kestrune::quic::hallet_binding {
namespace {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using boost::asio::ip::udp;
using common::config::QuicZukAlpn;

// The outer optionals tell whether a step was reached, the outcomes inside them how it went.
// connect_one fills them in order and stops early if the attempt does not start or nothing can be
// accepted.
struct Connected {
    std::optional<transport::Outcome<HalletConnecting>> attempt;  // the connector's
    std::optional<udp::endpoint> local;
    std::optional<transport::Outcome<std::optional<QuicZukAlpn>>> alpn;  // as the server saw it
    std::optional<transport::Outcome<HalletConnection>> server;
    std::optional<transport::Outcome<HalletConnection>> client;

    // Needs both handshakes to have been reached and to have succeeded; a step that was never
    // reached counts as a failure.
    [[nodiscard]] bool established() const { return server && server->has_value() && client && client->has_value(); }
};

// One connect to the acceptor's first endpoint with the handshakes of both ends.
asio::awaitable<Connected> connect_one(HalletConnector& connector, HalletAcceptor& acceptor,
                                       std::optional<QuicZukAlpn> alpn) {
    Connected out;
    const auto target = acceptor.local_addresses()->front();
    std::string name = "localhost";
    auto attempt = co_await connector.connect(target, name, alpn);
    if (!attempt) {
        // Kept only on failure. A started attempt is consumed by its handshake below, so this
        // field is empty after a successful run.
        out.attempt = std::move(attempt);
        co_return out;
    }
    // Has to be read before handshake() moves the attempt away.
    out.local = attempt->local_address();
    auto accepted = co_await acceptor.accept();
    if (!accepted) co_return out;
    // Asked of the accepted connection before its handshake() consumes it, so the choice is known
    // even if the handshake then fails.
    out.alpn = co_await accepted->zuk_alpn();
    out.server = co_await std::move(*accepted).handshake();
    out.client = co_await std::move(*attempt).handshake();
    co_return out;
}

TEST(QuicConnector, OffersExactlyOneAlpnTheCallersOrItsOwn) {
    struct Case {
        std::string name;
        std::optional<QuicZukAlpn> given;
        QuicZukAlpn expected;
    };
    // The server's default list puts zuk/1.0 first: had the client offered it besides
    // orbel/20.0, the server would have chosen it.
    const std::vector<Case> cases = {
        {"the connector's own", std::nullopt, QuicZukAlpn::Zuk10},
        {"the caller's", QuicZukAlpn::Orbel20Basic, QuicZukAlpn::Orbel20Basic},
    };
    // Each case gets its own identity, network and acceptor, so no connection from one case can
    // reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fixture::TestIdentity identity;
        fixture::QuicNet net;
        const auto config = fixture::make_config(identity);
        auto acceptor = fixture::make_acceptor(net, *config);
        HalletConnector connector(config, QuicZukAlpn::Zuk10);
        const auto seen = net.run(connect_one(connector, acceptor, c.given));
        ASSERT_TRUE(seen.alpn && seen.alpn->has_value());
        // Two dereferences leave the inner optional. If the server saw no known ALPN it is empty
        // and compares unequal to the expected value.
        EXPECT_EQ(**seen.alpn, c.expected);
        EXPECT_TRUE(seen.established());
    }
}

TEST(QuicConnector, UsesANewDualStackEndpointPerAttemptWithTheGatewaysTransportParameters) {
    const fixture::TestIdentity identity;
    fixture::QuicNet net;
    kestrune::testing::LogCapture logs;
    const auto config = fixture::make_config(identity);
    auto acceptor = fixture::make_acceptor(net, *config);
    HalletConnector connector(config, QuicZukAlpn::Zuk10);
    // One connector serves both attempts, so the differing ports below show that the endpoint
    // belongs to the attempt and not to the connector.
    auto first = net.run(connect_one(connector, acceptor, std::nullopt));
    auto second = net.run(connect_one(connector, acceptor, std::nullopt));
    ASSERT_TRUE(first.established() && second.established());

    // An IPv4 server reached from [::]:0, each attempt on a port of its own.
    ASSERT_TRUE(first.local && second.local);
    EXPECT_TRUE(first.local->address().is_v6() && first.local->address().is_unspecified());
    EXPECT_NE(first.local->port(), second.local->port());

    // Each end sees the other's: both legs announce the same limits.
    for (const auto* end : {&*first.server, &*first.client}) {
        const auto parameters = fixture::peer_parameters((*end)->connection());
        // The idle limit is in milliseconds, so 10000 is ten seconds. The zero on the next line
        // means that neither end lets the other open unidirectional streams.
        EXPECT_EQ(parameters.max_idle_timeout.into_inner(), 10000U);
        EXPECT_EQ(parameters.initial_max_streams_uni.into_inner(), 0U);
        EXPECT_EQ(parameters.initial_max_data.into_inner(), 2500000U);
    }
    // Neither section chose a controller: no factory was installed on either leg.
    for (const auto& message : logs.messages()) EXPECT_FALSE(message.starts_with("Congestion Control Factory: "));
}

// The injected endpoint maker records every local address it is asked for, so the test can check
// the number of tries as well as the result.
TEST(QuicConnector, FallsBackToAnIpv4EndpointOnlyForAnIpv4Server) {
    struct Case {
        std::string name;
        std::string server;
        std::optional<std::string> failure;  // none: the attempt starts
    };
    const std::vector<Case> cases = {
        {"IPv4 server", "127.0.0.1", std::nullopt},
        {"IPv6 server", "::1", "Failure on connector-endpoint creation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fixture::TestIdentity identity;
        fixture::QuicNet net;
        const auto config = fixture::make_config(identity);
        // A host without IPv6: only IPv4 sockets can be made.
        std::vector<::hallet::endpoint::SocketAddress> tried;
        // Stands in for the connector's own way of making endpoints. It uses `tried` and `net` by
        // reference, so both are declared before the connector and outlive it.
        HalletConnector connector(config, QuicZukAlpn::Zuk10, [&](const ::hallet::endpoint::SocketAddress& local) {
            tried.push_back(local);
            using Made = std::expected<::hallet::endpoint::Endpoint, ::hallet::endpoint::IoError>;
            // Every IPv6 request is refused as on a host without that address family; an IPv4
            // request goes on to make a real socket.
            if (local.family == ::hallet::endpoint::SocketAddress::Family::V6) {
                return Made(std::unexpected(
                    ::hallet::endpoint::IoError{std::make_error_code(std::errc::address_family_not_supported), {}}));
            }
            auto made = ::hallet::endpoint::Endpoint::client(local);
            if (made) net.watch(*made);
            return made;
        });
        // No acceptor runs in this test. connect() returns once the attempt has started, without
        // waiting for a handshake, so nothing has to listen on this port.
        const udp::endpoint target(asio::ip::make_address(c.server), 4433);
        auto attempt = net.run(
            [](HalletConnector& connecting, udp::endpoint to) -> asio::awaitable<transport::Outcome<bool>> {
                std::string name = "localhost";
                std::optional<QuicZukAlpn> alpn;
                auto made = co_await connecting.connect(to, name, alpn);
                if (!made) co_return std::unexpected(std::move(made.error()));
                // The attempt is reduced to one fact, whether its local socket is IPv4, before it
                // is dropped at the end of the coroutine.
                co_return made->local_address().address().is_v4();
            }(connector, target));
        if (!c.failure) {
            ASSERT_TRUE(attempt.has_value()) << attempt.error().log_form();
            EXPECT_TRUE(*attempt);
            // First the refused IPv6 address, then the IPv4 one that worked.
            EXPECT_EQ(tried.size(), 2U);
            continue;
        }
        ASSERT_FALSE(attempt.has_value());
        EXPECT_EQ(attempt.error().kind(), gw::ErrorKind(gw::Internal{}));
        EXPECT_EQ(attempt.error().error().outermost().text, *c.failure);
        // An IPv4 socket cannot reach ::1, so the first failure is final and no second address is
        // tried.
        EXPECT_EQ(tried.size(), 1U);
    }
}

// build_config is called directly, without a connector or a network, so these failures come from
// the settings alone. The outermost context text tells the failing steps apart, as the error kind
// is the same for all of them.
TEST(QuicConnector, ReportsSettingsItCannotConnectWithTheFailingStep) {
    struct Case {
        std::string name;
        // Receives the identity too, because the CA case needs a path from it that does not exist.
        std::function<void(common::config::Config&, const fixture::TestIdentity&)> change;
        std::string context;
    };
    const std::vector<Case> cases = {
        {"an unreadable CA file",
         [](common::config::Config& c, const fixture::TestIdentity& identity) {
             c.orbel.ca_file = identity.missing_path();
         },
         "Cannot create TLS configuration for connector"},
        {"no TLS_AES_128_GCM_SHA256",
         [](common::config::Config& c, const fixture::TestIdentity&) {
             // Leaves only the AES-256 suite. QUIC protects its Initial packets with AES-128-GCM
             // and SHA-256 whatever is negotiated later, so a list without that suite cannot serve
             // a QUIC connection.
             c.orbel.ciphers_tls = {common::config::CipherSuite::Tls13Aes256GcmSha384};
         },
         "cannot build QUIC connector"},
        {"an idle time-out beyond the QUIC range",
         [](common::config::Config& c, const fixture::TestIdentity&) {
             // Half of the 64-bit maximum is 2^62 - 1, which is already the largest integer QUIC
             // can encode. As this counts seconds and the parameter is in milliseconds, the value
             // is a thousand times too large.
             c.orbel.quic_idle_timeout = common::config::Seconds(std::numeric_limits<std::int64_t>::max() / 2);
         },
         "Cannot set the idle timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fixture::TestIdentity identity;
        // The change is applied while the configuration is being made, so build_config sees the
        // altered settings from the start.
        const auto config = fixture::make_config(identity,
                                                 [&](common::config::Config& changed) { c.change(changed, identity); });
        const auto built = HalletConnector::build_config(*config, QuicZukAlpn::Zuk10);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().kind(), gw::ErrorKind(gw::Internal{}));
        EXPECT_FALSE(built.error().side().has_value());
        EXPECT_EQ(built.error().error().outermost().text, c.context);
    }
}

// Here the settings are valid and the endpoint can be made; it is the start of the connection that
// fails, before any packet needs an answer.
TEST(QuicConnector, AnEmptyServerNameFailsToStartTheConnection) {
    const fixture::TestIdentity identity;
    fixture::QuicNet net;
    const auto config = fixture::make_config(identity);
    HalletConnector connector(config, QuicZukAlpn::Zuk10);
    // The failure, if the attempt did not start.
    const auto failure = net.run([](HalletConnector& connecting) -> asio::awaitable<std::optional<gw::GatewayError>> {
        const udp::endpoint to(asio::ip::make_address("127.0.0.1"), 4433);
        std::string name;
        std::optional<QuicZukAlpn> alpn;
        auto attempt = co_await connecting.connect(to, name, alpn);
        // An attempt that starts after all yields no value, which the assertion after the run
        // reports as a failure.
        if (attempt) co_return std::nullopt;
        co_return std::move(attempt.error());
    }(connector));
    ASSERT_TRUE(failure.has_value());
    // Reported as a closed connection with an I/O reason, unlike the Internal kind that unusable
    // settings and a failed endpoint give in the tests above.
    EXPECT_EQ(failure->kind(), gw::ErrorKind(gw::ConnectionClosed{gw::CloseReason::ErrorIO}));
    EXPECT_FALSE(failure->side().has_value());
    EXPECT_EQ(failure->error().outermost().text, "Connection failed");
}

}  // namespace
}  // namespace kestrune::quic::hallet_binding

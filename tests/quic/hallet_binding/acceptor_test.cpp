// The QUIC listener with real hallet clients on loopback: its accept policy (the per-endpoint
// connection limit before Retry), the ALPN it settles on, what a failed handshake becomes,
// the configurations it refuses to build, and reloads.

#include "quic/hallet_binding/acceptor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/sync/race.hpp"
#include "quic_net.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace kestrune::quic::hallet_binding {
namespace {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using boost::asio::ip::udp;
using common::config::Config;
using common::config::QuicZukAlpn;
using fixture::listen_address;

// Counted in the captured log to tell which way the acceptor decided, so rewording either message
// in the acceptor breaks these tests.
constexpr std::string_view kRetryLine = "Requiring connection to validate its address";
constexpr std::string_view kRefuseLine = "Refusing due to open connection limit";

// One attempt of `client` at the acceptor's first endpoint, as the gateway takes it: accept,
// the ALPN, the handshake; and the client's end of it.
struct Attempt {
    // The outer optional is empty when the attempt never got this far, the outcome holds a failure
    // of the step, and the inner optional is empty when the handshake settled on no ALPN.
    std::optional<transport::Outcome<std::optional<QuicZukAlpn>>> alpn;
    std::optional<transport::Outcome<HalletConnection>> server;
    std::optional<std::expected<::hallet::connection::Connection, ::hallet::connection::ConnectionError>> client;

    // Both ends must have succeeded; one side can finish its handshake while the other reports an
    // error.
    [[nodiscard]] bool established() const { return server && server->has_value() && client && client->has_value(); }
};

// An accept whose attempt, should one pass, is dropped.
asio::awaitable<bool> accepts(HalletAcceptor& acceptor) {
    // The attempt is a local of this coroutine, so it is destroyed on return and only the yes or
    // no survives.
    auto accepted = co_await acceptor.accept();
    co_return accepted.has_value();
}

// The code of the transport close that ends `client`'s attempt while an accept is pending;
// none when the acceptor hands out an attempt or the client gets through.
asio::awaitable<std::optional<std::uint64_t>> refused_one(HalletAcceptor& acceptor,
                                                          ::hallet::endpoint::Endpoint& client) {
    auto connecting = client.connect(listen_address(acceptor), "localhost");
    if (!connecting) co_return std::nullopt;
    // The accept has to be running while the client waits, because the acceptor refuses attempts
    // inside accept. Index 0 of the result is the accept, index 1 the client's end.
    auto ended = co_await common::sync::race(accepts(acceptor), connecting->established());
    const auto* outcome = std::get_if<1>(&ended);
    // A null pointer means that the accept finished first, a value that the client got through;
    // neither is a refusal.
    if (outcome == nullptr || outcome->has_value()) co_return std::nullopt;
    co_return fixture::transport_close_code(outcome->error());
}

// Takes the steps in the order the types demand: the ALPN is read while the attempt still exists,
// then the handshake consumes it. A failed handshake does not return early, so the client's own
// error is recorded as well.
asio::awaitable<Attempt> attempt_one(HalletAcceptor& acceptor, ::hallet::endpoint::Endpoint& client) {
    Attempt out;
    auto connecting = client.connect(listen_address(acceptor), "localhost");
    auto accepted = co_await acceptor.accept();
    // All three fields stay empty here, which established() reports as false.
    if (!connecting || !accepted) co_return out;
    out.alpn = co_await accepted->zuk_alpn();
    out.server = co_await std::move(*accepted).handshake();
    out.client = co_await connecting->established();
    co_return out;
}

// Three clients meet two endpoints with room for one connection each. The first fills endpoint 0,
// the second is turned away there, and the third gets through on endpoint 1, which shows that the
// limit is counted per endpoint and not for the whole acceptor.
TEST(QuicAcceptor, RefusesOverTheLimitBeforeAskingForRetryWhileAnotherEndpointStillAccepts) {
    const fixture::TestIdentity identity;
    fixture::QuicNet net;
    kestrune::testing::LogCapture logs;
    const auto config = fixture::make_config(identity, [](Config& c) {
        c.gateway.quic_max_connections = 1;
        // Retry is on so that the log reveals the order of the two checks: an attempt refused by
        // the limit must leave no Retry line.
        c.gateway.quic_use_retry = true;
    });
    auto acceptor = fixture::make_acceptor(net, *config, 2);
    std::vector<::hallet::endpoint::Endpoint> clients{net.client({"zuk/1.0"}), net.client({"zuk/1.0"}),
                                                      net.client({"zuk/1.0"})};

    struct Seen {
        bool first_established = false;
        std::optional<std::uint64_t> refused_code;  // the second client's, on the full endpoint
        std::optional<boost::asio::ip::udp::endpoint> other_local;
        bool other_established = false;
    };
    const auto seen = net.run(
        [](HalletAcceptor& listener, std::vector<::hallet::endpoint::Endpoint>& peers) -> asio::awaitable<Seen> {
            Seen out;
            const auto full = listen_address(listener, 0);
            auto first = peers[0].connect(full, "localhost");
            // With Retry on, this one accept covers the whole exchange: it hands out the attempt
            // only after the client has come back with a validated address.
            auto accepted = co_await listener.accept();
            // Held to the end of the run: the full endpoint's one connection.
            auto held = co_await std::move(*accepted).handshake();
            auto first_client = co_await first->established();
            out.first_established = held.has_value() && first_client.has_value();

            // An accept stays pending throughout: the refusal happens inside it.
            auto second = peers[1].connect(full, "localhost");
            auto refused = co_await common::sync::race(accepts(listener), second->established());
            // Filled only if the client's end finished first and with an error. In any other
            // outcome refused_code stays empty and fails the comparison below.
            if (auto* outcome = std::get_if<1>(&refused); outcome != nullptr && !outcome->has_value()) {
                out.refused_code = fixture::transport_close_code(outcome->error());
            }

            // Endpoint 0 is still full at this point, since the first connection is held until the
            // coroutine ends.
            auto third = peers[2].connect(listen_address(listener, 1), "localhost");
            auto other = co_await listener.accept();
            if (!other) co_return out;
            // Read before the handshake, which consumes the attempt.
            out.other_local = other->local_address();
            auto other_connection = co_await std::move(*other).handshake();
            auto third_client = co_await third->established();
            out.other_established = other_connection.has_value() && third_client.has_value();
            co_return out;
        }(acceptor, clients));

    EXPECT_TRUE(seen.first_established);
    // Compares an optional with a plain value, so a client that was not refused fails here too.
    EXPECT_EQ(seen.refused_code, hallet_proto::transport_error::Code::CONNECTION_REFUSED.value);
    EXPECT_EQ(seen.other_local, acceptor.local_addresses()->at(1));
    EXPECT_TRUE(seen.other_established);
    // The first and the third client were asked to retry; the refused one never was.
    EXPECT_EQ(logs.count(std::string(kRefuseLine)), 1U);
    // Two of the three attempts: the count would be 3 if Retry were asked before the limit is
    // checked.
    EXPECT_EQ(logs.count(std::string(kRetryLine)), 2U);
}

// True once `endpoint` holds an undecided attempt nobody has taken yet.
bool has_waiting_attempt(const HalletServerEndpoint& endpoint) {
    // Looks into the endpoint's shared state, because asking through accept would take the attempt
    // away. The mutex guards the list.
    const auto& inner = endpoint.endpoint().shared();
    std::lock_guard lock(inner->mutex);
    return !inner->incoming.empty();
}

TEST(QuicAcceptor, HandsOutTheFirstEndpointsAttemptFirstWhenBothAreReadyAndLosesNeither) {
    const fixture::TestIdentity identity;
    fixture::QuicNet net;
    // With Retry on, an attempt would first be sent back to the client, and the order of the
    // accepts would depend on when each one returned.
    const auto config = fixture::make_config(identity, [](Config& c) { c.gateway.quic_use_retry = false; });
    auto acceptor = fixture::make_acceptor(net, *config, 2);
    auto client = net.client({"zuk/1.0"});
    using Locals = std::vector<udp::endpoint>;
    const auto locals = net.run(
        [](HalletAcceptor& listener, ::hallet::endpoint::Endpoint& peer) -> asio::awaitable<Locals> {
            Locals out;
            // The second endpoint's attempt is made first: the order of the list decides.
            auto to_second = peer.connect(listen_address(listener, 1), "localhost");
            auto to_first = peer.connect(listen_address(listener, 0), "localhost");
            // Both attempts must be queued before the first accept. Otherwise the result could
            // reflect which packet arrived first instead of the order of the endpoints.
            const bool both_waiting = co_await ::hallet::testing::eventually([&listener] {
                return has_waiting_attempt(listener.endpoints()[0]) && has_waiting_attempt(listener.endpoints()[1]);
            });
            if (!both_waiting || !to_first || !to_second) co_return out;
            // Keeps the server's connections alive until both clients have reported; dropping one
            // early could end it under its client.
            std::vector<HalletConnection> established;
            for (int i = 0; i < 2; ++i) {
                auto accepted = co_await listener.accept();
                if (!accepted) co_return out;
                // Taken before the handshake moves the attempt away.
                out.push_back(accepted->local_address());
                auto connection = co_await std::move(*accepted).handshake();
                if (connection) established.push_back(std::move(*connection));
            }
            auto first = co_await to_first->established();
            auto second = co_await to_second->established();
            // An empty list cannot equal the two expected addresses, so an attempt that was handed
            // out but did not complete fails the test as well.
            if (established.size() != 2 || !first || !second) out.clear();
            co_return out;
        }(acceptor, client));
    // Endpoint 0's address first, then endpoint 1's, although the client connected to them the
    // other way round.
    EXPECT_EQ(locals, *acceptor.local_addresses());
}

// Attempts that wait when the acceptor goes, undecided, are refused: one still queued in its
// endpoint, and one the acceptor took in the same wake-up as the attempt it handed out.
struct GoneCase {
    std::string name;
    std::size_t endpoints;
    std::size_t accepts;  // made before the acceptor goes
};

// Takes the optional itself by reference, so that it can destroy the acceptor in the middle of the
// run while the client is still waiting. Gives the close code seen by the last client attempt, or
// nothing if a step before that failed or the attempt got through.
asio::awaitable<std::optional<std::uint64_t>> refused_when_the_acceptor_goes(std::optional<HalletAcceptor>& listener,
                                                                             ::hallet::endpoint::Endpoint& peer,
                                                                             std::size_t accepts) {
    // One attempt per endpoint, the last one's watched; all wait before any accept.
    const std::size_t count = listener->endpoints().size();
    std::vector<::hallet::connection::Connecting> attempts;
    for (std::size_t i = 0; i < count; ++i) {
        auto connecting = peer.connect(listen_address(*listener, i), "localhost");
        if (!connecting) co_return std::nullopt;
        attempts.push_back(std::move(*connecting));
    }
    // Without this wait the acceptor could go before the packets arrive, and the client would find
    // nobody to refuse it.
    const bool all_waiting = co_await ::hallet::testing::eventually([&listener] {
        for (const auto& endpoint : listener->endpoints()) {
            if (!has_waiting_attempt(endpoint)) return false;
        }
        return true;
    });
    if (!all_waiting) co_return std::nullopt;
    // Keeps the attempts already handed out undecided and alive, so that the watched refusal comes
    // from the acceptor going and not from one of these being dropped.
    std::vector<HalletConnecting> handed_out;
    for (std::size_t i = 0; i < accepts; ++i) {
        auto accepted = co_await listener->accept();
        if (!accepted) co_return std::nullopt;
        handed_out.push_back(std::move(*accepted));
    }
    // Destroys the acceptor with the last endpoint's attempt still waiting.
    listener.reset();
    auto last = co_await attempts.back().established();
    if (last) co_return std::nullopt;
    co_return fixture::transport_close_code(last.error());
}

TEST(QuicAcceptor, RefusesTheAttemptsStillWaitingWhenItGoes) {
    // With one endpoint and no accept, the attempt is still in the endpoint's queue. With two
    // endpoints and one accept, endpoint 0's attempt is handed out, and the watched one from
    // endpoint 1 was ready at the same moment and must not be lost.
    const std::vector<GoneCase> cases = {
        {"queued in the endpoint", 1, 0},
        {"held back by the acceptor", 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fixture::TestIdentity identity;
        fixture::QuicNet net;
        // Without Retry a waiting attempt can be handed out by the first accept, which the second
        // case relies on.
        const auto config = fixture::make_config(identity, [](Config& cfg) { cfg.gateway.quic_use_retry = false; });
        std::optional<HalletAcceptor> acceptor(fixture::make_acceptor(net, *config, c.endpoints));
        auto client = net.client({"zuk/1.0"});
        const auto code = net.run(refused_when_the_acceptor_goes(acceptor, client, c.accepts));
        EXPECT_EQ(code, hallet_proto::transport_error::Code::CONNECTION_REFUSED.value);
    }
}

// An accept still waiting when the acceptor goes wakes once the endpoints end, and ends with
// an error without touching the acceptor: with one endpoint and with several.
TEST(QuicAcceptor, AnAcceptWaitingWhenItGoesEndsWithAnError) {
    for (const std::size_t endpoints : {std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(endpoints);
        const fixture::TestIdentity identity;
        fixture::QuicNet net;
        const auto config = fixture::make_config(identity);
        auto acceptor = std::make_unique<HalletAcceptor>(fixture::make_acceptor(net, *config, endpoints));
        // Empty while the accept is pending, then true for an attempt or false for an error.
        // Shared, because the detached coroutine holds it independently of this scope.
        auto accepted = std::make_shared<std::optional<bool>>();
        // The coroutine goes on after this statement, so its state comes in as parameters, which
        // are stored in its frame. Captures would live in the lambda object, which is gone by
        // then.
        asio::co_spawn(
            net.io,
            [](HalletAcceptor& listener, std::shared_ptr<std::optional<bool>> out) -> asio::awaitable<void> {
                auto attempt = co_await listener.accept();
                *out = attempt.has_value();
            }(*acceptor, accepted),
            asio::detached);
        // Lets the coroutine run up to its suspension inside accept; the check that follows proves
        // that it is really waiting before the acceptor is destroyed.
        kestrune::testing::run_ready(net.io);
        ASSERT_FALSE(accepted->has_value());
        // From here on the coroutine's listener reference dangles, so the resumed accept must
        // finish without using it.
        acceptor.reset();
        ASSERT_TRUE(kestrune::testing::run_until(net.io, [&] { return accepted->has_value(); }));
        EXPECT_FALSE(**accepted);
    }
}

// The attempt must succeed with either setting; only the log line tells the two runs apart.
TEST(QuicAcceptor, AsksForRetryOnlyWhenConfiguredTo) {
    for (const bool use_retry : {true, false}) {
        SCOPED_TRACE(use_retry ? "retry on" : "retry off");
        const fixture::TestIdentity identity;
        fixture::QuicNet net;
        kestrune::testing::LogCapture logs;
        const auto config = fixture::make_config(identity,
                                                 [use_retry](Config& c) { c.gateway.quic_use_retry = use_retry; });
        auto acceptor = fixture::make_acceptor(net, *config);
        auto client = net.client({"zuk/1.0"});
        const auto attempt = net.run(attempt_one(acceptor, client));
        EXPECT_TRUE(attempt.established());
        EXPECT_EQ(logs.count(std::string(kRetryLine)), use_retry ? 1U : 0U);
    }
}

struct AlpnCase {
    std::string name;
    std::optional<std::vector<QuicZukAlpn>> server;  // none: the default list
    std::vector<std::string> client;
    // Empty when the connection is made without any ALPN.
    std::optional<QuicZukAlpn> expected;
    // Set when the lists are both present but share nothing, which ends the attempt inside accept
    // instead of handing it out.
    bool no_common_alpn = false;
};

TEST(QuicAcceptor, SettlesOnTheFirstAlpnOfItsOwnListThatTheClientOffers) {
    // In the second case the client names orbel/20.0 first and still gets zuk/1.0, because the
    // server's list is the one walked in order. A client that offers no ALPN at all is let
    // through, unlike one whose offer does not overlap.
    const std::vector<AlpnCase> cases = {
        {"default list, zuk/1.0 offered", std::nullopt, {"zuk/1.0"}, QuicZukAlpn::Zuk10},
        {"the server's order decides", std::nullopt, {"orbel/20.0", "zuk/1.0"}, QuicZukAlpn::Zuk10},
        {"a draft id", std::nullopt, {"zuk/0.1"}, QuicZukAlpn::Zuk01Draft},
        {"orbel/20.0 alone", std::vector{QuicZukAlpn::Orbel20Basic}, {"orbel/20.0"}, QuicZukAlpn::Orbel20Basic},
        {"the client offers none", std::nullopt, {}, std::nullopt},
        {"no overlap", std::vector{QuicZukAlpn::Orbel20Basic}, {"zuk/1.0"}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fixture::TestIdentity identity;
        fixture::QuicNet net;
        const auto config = fixture::make_config(identity, [&c](Config& changed) {
            if (c.server) changed.gateway.quic_zuk_alpn = *c.server;
        });
        auto acceptor = fixture::make_acceptor(net, *config);
        auto client = net.client(c.client);
        if (c.no_common_alpn) {
            // The TLS layer closes with no_application_protocol (alert 120) as a crypto
            // error while reading the first flight: the acceptor hands nothing out.
            const auto refused = net.run(refused_one(acceptor, client));
            // QUIC carries a TLS alert as 0x100 plus the alert number, here 0x100 + 120 = 0x178.
            EXPECT_EQ(refused, hallet_proto::transport_error::Code::crypto(120).value);
            continue;
        }
        const auto seen = net.run(attempt_one(acceptor, client));
        // Guards the dereferences that follow: the fields are empty if the attempt was not handed
        // out.
        ASSERT_TRUE(seen.alpn && seen.server && seen.client);
        ASSERT_TRUE(seen.alpn->has_value()) << seen.alpn->error().log_form();
        // Two dereferences pass the "step reached" optional and the outcome, leaving the optional
        // ALPN, so an expected none compares equal to a connection without one.
        EXPECT_EQ(**seen.alpn, c.expected);
        EXPECT_TRUE(seen.established());
    }
}

// A client that does not trust the certificate ends the handshake with a TLS alert, after
// the attempt was handed out and its ALPN read.
TEST(QuicAcceptor, MarksAHandshakeEndedByATlsAlertAsDuringHandshake) {
    const fixture::TestIdentity identity;
    fixture::QuicNet net;
    const auto config = fixture::make_config(identity);
    auto acceptor = fixture::make_acceptor(net, *config);
    // The failure comes from the client, so the server has already handed out the attempt when the
    // alert reaches it.
    auto client = net.client({"zuk/1.0"}, fixture::Trust::Nothing);
    const auto seen = net.run(attempt_one(acceptor, client));
    ASSERT_TRUE(seen.alpn && seen.server && seen.client);
    ASSERT_FALSE(seen.client->has_value());
    const auto alert = fixture::transport_close_code(seen.client->error());
    ASSERT_TRUE(alert.has_value());
    // The range of QUIC's crypto errors, whose low byte is the TLS alert. Which alert the client
    // picks is left open.
    EXPECT_GE(*alert, 0x100U);
    EXPECT_LE(*alert, 0x1ffU);
    ASSERT_FALSE(seen.server->has_value());
    const auto& failure = seen.server->error();
    // The flag separates a close during the handshake from one on an established connection; the
    // kind alone says only that the connection was closed.
    EXPECT_TRUE(failure.during_handshake());
    EXPECT_EQ(failure.error().outermost().text, "Cannot complete handshake");
    EXPECT_EQ(failure.kind(), gw::ErrorKind(gw::ConnectionClosed{gw::CloseReason::Closed}));
    EXPECT_FALSE(failure.side().has_value());
}

TEST(QuicAcceptor, ReportsConfigurationsItCannotServeWithTheFailingStep) {
    struct Case {
        std::string name;
        // Also receives the identity, since the certificate case needs its path to a file that
        // does not exist.
        std::function<void(Config&, const fixture::TestIdentity&)> change;
        std::string context;  // empty: builds
    };
    const std::vector<Case> cases = {
        {"a usable configuration", [](Config&, const fixture::TestIdentity&) {}, ""},
        {"no TLS_AES_128_GCM_SHA256",
         [](Config& c, const fixture::TestIdentity&) {
             // QUIC protects its Initial packets with AES-128-GCM and SHA-256, so a list without
             // that suite cannot serve QUIC even though the two that remain are valid for TLS 1.3.
             c.gateway.ciphers_tls = {common::config::CipherSuite::Tls13Aes256GcmSha384,
                                      common::config::CipherSuite::Tls13Chacha20Poly1305Sha256};
         },
         "cannot build QUIC acceptor"},
        {"an unreadable certificate",
         [](Config& c, const fixture::TestIdentity& identity) {
             c.gateway.identity_certificate_path.cert_path = identity.missing_path();
         },
         "Cannot create TLS configuration for acceptor"},
        {"an idle time-out beyond the QUIC range",
         [](Config& c, const fixture::TestIdentity&) {
             // QUIC sends the time-out in milliseconds as an integer of at most 2^62 - 1; this
             // value, 2^63 - 1, is too large even before seconds are converted.
             c.gateway.quic_idle_timeout = common::config::Seconds(std::numeric_limits<std::int64_t>::max());
         },
         "Cannot set the idle timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fixture::TestIdentity identity;
        fixture::QuicNet net;
        const auto config = fixture::make_config(identity, [&](Config& changed) { c.change(changed, identity); });
        // Without sockets the configuration is still built and checked.
        const auto created = HalletAcceptor::create(*config, {});
        if (c.context.empty()) {
            ASSERT_TRUE(created.has_value()) << created.error().log_form();
            // Success with an empty optional: the configuration passed, but without sockets there
            // is nothing to accept on.
            EXPECT_FALSE(created->has_value());
            continue;
        }
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error().kind(), gw::ErrorKind(gw::Internal{}));
        // The kind is the same for all the failures, so the outermost context is what identifies
        // the step.
        EXPECT_EQ(created.error().error().outermost().text, c.context);
    }
}

// Connects three times with the same client: before any reload, after one that fails and after one
// that succeeds. The idle time-out announced to the client shows which configuration was in force
// each time.
TEST(QuicAcceptor, ReloadAppliesToLaterAttemptsOnlyAndKeepsTheOldConfigurationOnFailure) {
    const fixture::TestIdentity identity;
    fixture::QuicNet net;
    const auto config = fixture::make_config(identity);
    // Only the key path is broken, so the reload fails while building the TLS configuration.
    const auto unreadable = fixture::make_config(
        identity, [&](Config& c) { c.gateway.identity_certificate_path.key_path = identity.missing_path(); });
    const auto shorter = fixture::make_config(identity,
                                              [](Config& c) { c.gateway.quic_idle_timeout = std::chrono::seconds(3); });
    auto acceptor = fixture::make_acceptor(net, *config);
    auto client = net.client({"zuk/1.0"});

    // The idle time-out the server announced to each client.
    std::vector<std::uint64_t> announced;
    // Keeps the connections open across the reloads; the first one is examined again at the end.
    std::vector<Attempt> held;
    // A failed ASSERT leaves only this lambda, not the test. The time-out is then missing from the
    // list, and the comparison at the end fails as well.
    const auto connect = [&] {
        held.push_back(net.run(attempt_one(acceptor, client)));
        ASSERT_TRUE(held.back().established());
        announced.push_back(fixture::peer_parameters(**held.back().client).max_idle_timeout.into_inner());
    };
    connect();
    // The result is checked after the run, so the connection that follows is made whatever the
    // reload returned.
    const auto failed_reload = acceptor.reload_config(*unreadable);
    connect();
    const auto good_reload = acceptor.reload_config(*shorter);
    connect();
    // The first connection's server side still runs with the settings it started with.
    std::optional<std::uint64_t> first_kept;
    {
        // Reads the live transport state of the oldest connection, under the lock that guards it.
        const auto& first = (*held.front().server)->connection();
        std::lock_guard lock(first.shared()->mutex);
        if (const auto idle = first.shared()->inner->transport->max_idle_timeout()) first_kept = idle->into_inner();
    }

    ASSERT_FALSE(failed_reload.has_value());
    EXPECT_EQ(failed_reload.error().error().outermost().text, "Cannot create TLS configuration for acceptor");
    EXPECT_TRUE(good_reload.has_value());
    // In milliseconds: 10 s at the start, the same after the failed reload, and 3 s once the
    // shorter configuration is in force.
    EXPECT_EQ(announced, (std::vector<std::uint64_t>{10000, 10000, 3000}));
    EXPECT_EQ(first_kept, 10000U);
}

}  // namespace
}  // namespace kestrune::quic::hallet_binding

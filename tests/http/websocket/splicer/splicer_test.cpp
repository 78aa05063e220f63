/*
 * Runs whole splice initiations with the real connector against a fake display server and a fake
 * resolver, and checks what the server, the client and the resolver each received. A test first
 * gives the resolver a route or a failure, then calls initiate(), which sets up TLS, the connector
 * and the services and runs the coroutine to its end on the fixture's io_context. The client end
 * is a RecordingClient that writes into the fixture, because the splicer takes ownership of the
 * stream. Frames are unpacked with decode(), and login notifications must be awaited through the
 * splice's state before they are counted, unless initiation failed and has already waited for
 * them.
 */
#include "http/websocket/splicer/splicer.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/config/config.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/orbel/message/orbel_header.hpp"
#include "common/orbel/proto/setup.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "common/tls/tls_builders.hpp"
#include "http/websocket/splicer/abort_messages.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_remote_display_server.hpp"
#include "support/fake_resolver.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace kestrune::http::splicer {
namespace {

namespace asio = boost::asio;
namespace gateway_errors = common::gateway_errors;
namespace setup = common::proto::setup;
using namespace std::chrono_literals;
using common::connection_peer::ConnectionPeer;
using common::metrics::Metric;
using testing::FakeRemoteDisplayServer;
using testing::FakeServerStep;
using websocket_protocol::Message;

// The client connection as initiation sees it: what it was sent and its message limit.
struct RecordingClient final : message::MessageStream {
    // Points into the fixture, since the client object moves into the splicer and is out of the
    // test's reach afterwards. What both pointers refer to must outlive the splice.
    std::vector<Message>* sent;
    std::size_t* limit;
    RecordingClient(std::vector<Message>* s, std::size_t* l) : sent(s), limit(l) {}
    // Gives an empty optional at once. The client's request does not come through here: the tests
    // hand it to initiate() already parsed.
    asio::awaitable<message::ReadResult> read() override { co_return std::optional<Message>{}; }
    asio::awaitable<std::error_code> send(Message m) override {
        sent->push_back(std::move(m));
        co_return std::error_code{};
    }
    asio::awaitable<std::error_code> close() override { co_return std::error_code{}; }
    // The value is written only when the limit is set, so a 0 left in the fixture shows that it
    // never was.
    void set_max_message_size(std::size_t bytes) override { *limit = bytes; }
    [[nodiscard]] message::Side side() const override { return message::Side::ClientSide; }
};

// The setup message inside one Orbel frame.
template <class Proto>
Proto decode(const std::string& frame) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
    // The length of the protobuf body comes from the frame header, which is why the header has to
    // be parsed first.
    const auto header = common::message::OrbelHeader::from_buffer({bytes, frame.size()});
    Proto out;
    // Without a valid header the message stays at its defaults, and the mistake shows up in the
    // field checks of the calling test.
    if (header) out.ParseFromArray(bytes + common::message::kFrameHeaderLength, static_cast<int>(header->body_length));
    return out;
}

// Builds a main-channel request. Session, extension data and counter are the fields a route may
// replace or the gateway raises; the token is there to show that the rest passes through
// unchanged.
common::orbel_proto::ConnectionRequest main_request(std::string session, std::uint64_t counter) {
    setup::ClientMessage message;
    auto* request = message.mutable_connection_request();
    request->set_session_id(std::move(session));
    request->set_extension_data("from-client");
    request->set_intermediate_counter(counter);
    request->set_authentication_token("token");
    // The dereference relies on from_message() accepting the message, which has exactly one
    // request set.
    return *common::orbel_proto::ConnectionRequest::from_message(std::move(message));
}

// Builds a request for a side channel. It carries no counter, so the log later shows None as the
// one to forward.
common::orbel_proto::ConnectionRequest channel_request(std::string session) {
    setup::ClientMessage message;
    auto* request = message.mutable_channel_connection_request();
    request->set_session_id(std::move(session));
    request->set_channel_name("clipboard");
    return *common::orbel_proto::ConnectionRequest::from_message(std::move(message));
}

using Outcome = std::expected<Splicer<ServerConnected>, GatewayError>;

// Asio hands a coroutine's result over default-constructed first; a splice is not.
asio::awaitable<std::optional<Outcome>> awaited(asio::awaitable<Outcome> operation) {
    // The conversion to optional gives Asio an empty value to start from; the result itself is
    // always present at the end.
    co_return co_await std::move(operation);
}

struct SplicerTest : ::testing::Test {
    // Runs once, before the first test of the suite, because the certificate store is a single
    // process-wide object.
    static void SetUpTestSuite() { (void)common::tls_root_certs::SystemRootTlsCertificates::process().init(); }

    // One initiation against the fake resolver and `server`, with the real connector.
    Outcome initiate(FakeRemoteDisplayServer& server, common::orbel_proto::ConnectionRequest request,
                     std::optional<std::string> throttled = std::nullopt) {
        using enum common::config::CipherSuite;
        common::config::OrbelConfig orbel;
        // Makes the connector accept the certificate that this particular fake server presents.
        orbel.ca_file = server.ca_file();
        // One suite for each protocol version enabled below. TLS 1.3 and TLS 1.2 do not share
        // suites, so with either one removed its version could not be negotiated.
        orbel.ciphers_tls = {Tls13Aes128GcmSha256, EcdheEcdsaWithAes128GcmSha256};
        orbel.supported_tls_versions = {common::config::TlsVersion::Tls12, common::config::TlsVersion::Tls13};
        auto tls = common::tls::ClientTlsConfigBuilder(common::config::tls_client_config(orbel)).build();
        EXPECT_TRUE(tls);
        // Kept in the fixture and not in a local, so that it is still there while the test works
        // with the returned splice. A further call to initiate() replaces it.
        connector = std::make_unique<connector::Connector>(connector::Connector::Settings{
            .tls = *tls, .establish_timeout = 5s, .idle_timeout = 10s, .blocking_pool = pool.get_executor()});
        InitiationServices services{.resolver = fake.resolver(), .attempt = attempt_with(*connector), .clock = {}};
        Splicer<ClientConnected> splicer(std::make_unique<RecordingClient>(&to_client, &client_limit), peer(),
                                         RelaySettings{}, -1);
        common::logging::Span span;
        std::string path = "ws";
        // An empty optional means that the connection is not throttled; a text is the reason, and
        // it ends up in the error message.
        common::connection_tracker::ConnectionThrottleResult throttle{std::move(throttled)};
        auto operation = Splicer<ClientConnected>::initiate_connection(
            std::move(span), std::move(splicer), std::move(request), std::move(path), std::move(services),
            std::move(throttle), std::nullopt);
        // The dereference removes the optional that awaited() added, which is always filled once
        // the coroutine has returned.
        return std::move(*testing::run_async(io, awaited(std::move(operation))));
    }

    static ConnectionPeer peer() {
        // A fixed direct peer, whose address is expected again in the login notification.
        return ConnectionPeer(ConnectionPeer::Direct{{asio::ip::make_address("10.1.2.3"), 40000}});
    }

    // The session differs from the "S" that the client names, so a test can tell a rewritten
    // request from a forwarded one. The path "/x/" and the "ws" from initiate() join to "/x/ws".
    testing::FakeRoute route_to(const FakeRemoteDisplayServer& server) {
        testing::FakeRoute route;
        route.session_id = "srv-S";
        route.port = server.port();
        route.web_url_path = "/x/";
        return route;
    }

    // Reads several counters in the order given, so that one comparison shows all of them when it
    // fails.
    std::vector<std::uint64_t> counters(std::initializer_list<Metric> metrics_of_interest) const {
        std::vector<std::uint64_t> out;
        for (const auto metric : metrics_of_interest) out.push_back(metrics.counter(metric));
        return out;
    }

    testing::LogCapture logs;
    testing::FakeMetricsRecorder metrics;
    testing::FakeResolver fake;
    asio::io_context io;
    asio::thread_pool pool{1};
    // Declared after the pool whose executor it holds: members are destroyed in reverse order, so
    // the connector goes first.
    std::unique_ptr<connector::Connector> connector;
    std::vector<Message> to_client;
    std::size_t client_limit = 0;
};

TEST_F(SplicerTest, MainChannelIsRewrittenForwardedAndConfirmed) {
    FakeRemoteDisplayServer server;
    auto route = route_to(server);
    // Differs from the "from-client" in the request, so the check below can tell which of the two
    // reached the server.
    route.extension_data = "from-route";
    // Marks the session as new, which is what makes the NewConn login counter rise along with the
    // ordinary one.
    route.first_time = true;
    fake.route(route);

    auto spliced = initiate(server, main_request("S", 4));
    ASSERT_TRUE(spliced) << spliced.error().log_form();

    // The server got the request with the resolved session, the route's extension data and
    // the counter one up; the rest as the client sent it.
    ASSERT_TRUE(server.wait_for_messages(1));
    const auto forwarded = decode<setup::ClientMessage>(server.messages().at(0).payload);
    EXPECT_EQ(forwarded.connection_request().session_id(), "srv-S");
    EXPECT_EQ(forwarded.connection_request().extension_data(), "from-route");
    // The client sent 4, and the gateway adds one for itself.
    EXPECT_EQ(forwarded.connection_request().intermediate_counter(), 5u);
    EXPECT_EQ(forwarded.connection_request().authentication_token(), "token");
    ASSERT_EQ(server.upgrade_requests().size(), 1u);
    EXPECT_TRUE(server.upgrade_requests()[0].starts_with("GET /x/ws HTTP/1.1")) << server.upgrade_requests()[0];
    // The splice keeps the session id as the client named it, although the server was sent the
    // resolved one.
    EXPECT_EQ(spliced->state().forwarded.requested_session_id(), "S");

    // The client got the confirmation, and may now send large messages.
    ASSERT_EQ(to_client.size(), 1u);
    EXPECT_EQ(decode<setup::ServerMessage>(to_client[0].payload).connection_confirm().connection_id(), 7u);
    // The limit is raised with the confirmation; after an abort it stays untouched, as a later
    // test checks.
    EXPECT_EQ(client_limit, websocket_protocol::kMessageLimit);
    EXPECT_EQ(logs.count("ORBEL Connection ID: 7"), 1u);
    EXPECT_EQ(logs.count("Intermediate counter to forward: Some(5)"), 1u);
    EXPECT_EQ(counters({Metric::ClientConnectionRequestCount, Metric::ClientSuccessfulLoginCount,
                        Metric::NewConnClientSuccessfulLoginCount, Metric::ChannelSuccessfulLoginCount}),
              (std::vector<std::uint64_t>{1, 1, 1, 1}));

    // The resolver heard the session as the client named it, and of the successful login.
    ASSERT_EQ(fake.lookups().size(), 1u);
    // The ampersand closes the value, so a longer id that merely begins with S would not match.
    EXPECT_NE(fake.lookups()[0].find("sessionId=S&"), std::string::npos) << fake.lookups()[0];
    ASSERT_TRUE(spliced->state().notification);
    // The notification is sent alongside the splice, so its result must be awaited before the
    // resolver's list is read.
    const auto notified = testing::run_async(io, spliced->state().notification->recv());
    // The outer check asks whether a result arrived, the inner one whether the notification
    // succeeded.
    ASSERT_TRUE(notified && *notified);
    ASSERT_EQ(fake.notifications().size(), 1u);
    EXPECT_NE(fake.notifications()[0].find(R"("EventType":"successfulLogin","ClientIpAddress":"10.1.2.3")"),
              std::string::npos);
}

TEST_F(SplicerTest, ChannelRequestKeepsItsCounterAndSendsNoNotification) {
    FakeRemoteDisplayServer server;
    fake.route(route_to(server));
    auto spliced = initiate(server, channel_request("S"));
    ASSERT_TRUE(spliced) << spliced.error().log_form();
    ASSERT_TRUE(server.wait_for_messages(1));
    const auto forwarded = decode<setup::ClientMessage>(server.messages().at(0).payload);
    EXPECT_EQ(forwarded.channel_connection_request().session_id(), "srv-S");
    EXPECT_EQ(logs.count("Intermediate counter to forward: None"), 1u);
    // Notification and client gauges belong to the main channel, so a side channel leaves both
    // empty.
    EXPECT_FALSE(spliced->state().notification);
    EXPECT_FALSE(spliced->state().client_gauges);
    // The request counter covers main-channel requests only, while the channel login counter rises
    // for both kinds.
    EXPECT_EQ(counters({Metric::ClientConnectionRequestCount, Metric::ChannelSuccessfulLoginCount}),
              (std::vector<std::uint64_t>{0, 1}));
}

TEST_F(SplicerTest, ServerAbortIsForwardedAndCountedAndTheSpliceGoesOn) {
    // The server answers the request with an abort and then goes on echoing, so the connection
    // stays open after the refusal.
    FakeRemoteDisplayServer server({.script = {FakeServerStep::abort(20), FakeServerStep::echo()}});
    fake.route(route_to(server));
    auto spliced = initiate(server, main_request("S", 0));
    // A refusal by the server is still an answer: initiation succeeds, and the abort travels to
    // the client like a confirmation would.
    ASSERT_TRUE(spliced) << spliced.error().log_form();
    ASSERT_EQ(to_client.size(), 1u);
    EXPECT_EQ(decode<setup::ServerMessage>(to_client[0].payload).connection_abort().reason(), 20);
    // No confirmation came, so the client's message limit was never raised.
    EXPECT_EQ(client_limit, 0u);
    EXPECT_EQ(logs.count("Server denied connection request: AuthenticationFailed (code: 20)"), 1u);
    EXPECT_EQ(counters({Metric::ClientSuccessfulLoginCount, Metric::ChannelSuccessfulLoginCount}),
              (std::vector<std::uint64_t>{0, 0}));
    (void)testing::run_async(io, spliced->state().notification->recv());
    ASSERT_EQ(fake.notifications().size(), 1u);
    EXPECT_NE(fake.notifications()[0].find("failedLogin"), std::string::npos);
}

TEST_F(SplicerTest, RoutingFailuresEndInitiationWithTheirAbortAndAFailedLogin) {
    struct Case {
        std::string name;
        std::optional<std::string> status;  // none: a route without web path
        // The reason code the client is sent; empty where initiation ends without a message to the
        // client.
        std::optional<std::int32_t> abort;
        gateway_errors::ErrorKind kind;
        std::string message;
    };
    using gateway_errors::ConnectionTerminated;
    // The two resolver failures map to different abort reasons. The route without a web path is a
    // fault in the resolver's answer, and the client is told nothing.
    const std::vector<Case> cases = {
        {"not found", "HTTP/1.1 404 Not Found", kInvalidSessionId,
         ConnectionTerminated{gateway_errors::RouteNotFound{}}, "Session 'S' not found"},
        {"forbidden", "HTTP/1.1 403 Forbidden", kServerUnreachable,
         ConnectionTerminated{gateway_errors::ClientForbidden{}}, "Client is not allowed by resolver"},
        {"no web path", std::nullopt, std::nullopt,
         ConnectionTerminated{gateway_errors::BadInput{gateway_errors::BadInputKind::ResolverWebUrlPath}},
         "Missing web-url-path in Route"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRemoteDisplayServer server;
        if (c.status) {
            fake.fail_with(*c.status);
        } else {
            auto route = route_to(server);
            route.web_url_path.reset();
            fake.route(route);
        }
        to_client.clear();
        // The fake resolver keeps its notifications from case to case, so each case measures the
        // increase and not the total.
        const std::size_t notified_before = fake.notifications().size();
        auto spliced = initiate(server, main_request("S", 0));
        ASSERT_FALSE(spliced);
        EXPECT_EQ(spliced.error().kind(), c.kind);
        // The failure arose on neither the client's nor the server's connection, so no side is
        // recorded.
        EXPECT_FALSE(spliced.error().side());
        EXPECT_EQ(spliced.error().error().display(), c.message);
        if (c.abort) {
            ASSERT_EQ(to_client.size(), 1u);
            EXPECT_EQ(decode<setup::ServerMessage>(to_client[0].payload).connection_abort().reason(), *c.abort);
        } else {
            EXPECT_TRUE(to_client.empty());
        }
        // Each of these failures is found before a connection to the display server is opened.
        EXPECT_EQ(server.connections(), 0u);
        // Initiation waited for the failed-login notification before it returned.
        ASSERT_EQ(fake.notifications().size(), notified_before + 1);
        // The newest entry is the one from this case; older ones are still in the list.
        EXPECT_NE(fake.notifications().back().find("failedLogin"), std::string::npos);
    }
}

TEST_F(SplicerTest, ThrottledAfterConnectTheClientStillGetsTheAnswer) {
    FakeRemoteDisplayServer server;
    fake.route(route_to(server));
    // The third argument marks the connection as throttled, with the reason that must turn up at
    // the end of the error text.
    auto spliced = initiate(server, channel_request("S"), "too many");
    ASSERT_FALSE(spliced);
    EXPECT_EQ(spliced.error().kind(),
              gateway_errors::ErrorKind(gateway_errors::ConnectionClosed{gateway_errors::CloseReason::Throttling}));
    EXPECT_EQ(spliced.error().error().display(), "Connection throttled after connect: too many");
    ASSERT_EQ(to_client.size(), 1u);
    // The server was reached and its confirmation passed on before the throttling ended the
    // initiation.
    EXPECT_EQ(decode<setup::ServerMessage>(to_client[0].payload).connection_confirm().connection_id(), 7u);
    EXPECT_EQ(metrics.counter(Metric::ConnectionThrottledCount), 1u);
}

}  // namespace
}  // namespace kestrune::http::splicer

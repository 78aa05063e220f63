/*
 * Tests outgoing WebSocket connections through all their stages: name lookup, TCP, TLS, the
 * upgrade request, and the message stream that results. The fixture runs each attempt to its end
 * on one io_context, while blocking work goes to a pool with a single thread; a fake server plays
 * the peer and keeps what it received for later checks. Failures are told apart by kind, side and
 * log text, and a refused certificate also by a metric. The last tests connect to nothing and
 * check the handshake request and the rule for DNS names as plain functions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/config/config.hpp"
#include "common/tls/tls_builders.hpp"
#include "http/websocket/connector/connector.hpp"
#include "support/closed_port.hpp"
#include "support/co_assert.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_remote_display_server.hpp"
#include "support/hex_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_files.hpp"
#include "support/test_pki.hpp"

namespace kestrune::http::connector {
namespace {

namespace asio = boost::asio;
namespace gateway_errors = common::gateway_errors;
using namespace std::chrono_literals;
using testing::FakeRemoteDisplayServer;
using testing::FakeUpgrade;

// The pool is declared after the io_context, so it stops (finishing its lookups) first.
struct ConnectorFixture : ::testing::Test {
    asio::io_context io;
    asio::thread_pool pool{1};
    // The system roots hold one CA that signed nothing here.
    testing::TempDir dir;
    // Only the path is given here; the file is written in SetUp, and init() must come after that.
    common::tls_root_certs::SystemRootTlsCertificates roots{dir / "roots.pem"};

    // The setup is not in a constructor because ASSERT_TRUE returns from the function it stands
    // in, which a constructor does not permit. A failure here also keeps the test body from
    // running.
    void SetUp() override {
        testing::write_file(dir / "roots.pem",
                            testing::make_cert({.common_name = "unrelated", .is_ca = true}).cert_pem());
        ASSERT_TRUE(roots.init());
    }

    // Builds a connector that trusts ca_file besides the system roots. With nullopt only the
    // unrelated CA is left, so a strict connector has to refuse the fake server's certificate.
    // Tests of the time-out pass a short establish time.
    Connector make(std::optional<std::filesystem::path> ca_file, bool strict = true,
                   std::chrono::steady_clock::duration establish = 5s) {
        using enum common::config::CipherSuite;
        common::config::OrbelConfig orbel;
        orbel.ca_file = std::move(ca_file);
        orbel.tls_strict = strict;
        // The first two suites belong to TLS 1.3 and the last to TLS 1.2, so each version enabled
        // below has at least one suite to offer.
        orbel.ciphers_tls = {Tls13Aes256GcmSha384, Tls13Aes128GcmSha256, EcdheEcdsaWithAes128GcmSha256};
        orbel.supported_tls_versions = {common::config::TlsVersion::Tls12, common::config::TlsVersion::Tls13};
        auto tls =
            common::tls::ClientTlsConfigBuilder(common::config::tls_client_config(orbel), std::nullopt, roots).build();
        EXPECT_TRUE(tls) << tls.error().alternate();
        return Connector(Connector::Settings{
            .tls = *tls, .establish_timeout = establish, .idle_timeout = 10s, .blocking_pool = pool.get_executor()});
    }

    // The attempt is finished when this returns, so a caller may pass a temporary Connector.
    ConnectResult connect(const Connector& connector, std::string host, std::uint16_t port, std::string path = "/ws") {
        return testing::run_async(io, connector.connect(std::move(host), port, std::move(path)));
    }
};

TEST_F(ConnectorFixture, UpgradesWithOurHeadersAndCarriesMessagesBothWays) {
    FakeRemoteDisplayServer server;
    const Connector connector = make(server.ca_file());
    // One connector serves both attempts. The order matters below: the first recorded request is
    // the one to the IP address, the second the one to the name.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto connected = connect(connector, host, server.port(), "/web/ws?x=1");
        ASSERT_TRUE(connected) << connected.error().log_form();
        EXPECT_GT(connected->descriptor, 0);
        // The coroutine uses its captures through the lambda object, which is a temporary here.
        // That works because run_async finishes the coroutine before the full expression ends and
        // the object is destroyed.
        testing::run_async(io, [&]() -> asio::awaitable<void> {
            websocket_protocol::Message hello{websocket_protocol::Side::ClientSide,
                                              websocket_protocol::MessageKind::Binary, "request", std::nullopt};
            // send() gives back something that is true on an error, so false means that the
            // message was sent.
            EXPECT_FALSE(co_await connected->stream->send(std::move(hello)));
            auto answer = co_await connected->stream->read();  // the scripted confirmation
            // The outer check covers a failed read, the inner one a connection that ended without
            // a message. CO_ASSERT is used since the plain ASSERT macros contain a return
            // statement, which a coroutine cannot have.
            CO_ASSERT(answer && *answer);
            EXPECT_EQ((*answer)->kind, websocket_protocol::MessageKind::Binary);
        }());
    }
    const auto requests = server.upgrade_requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string port = std::to_string(server.port());
    EXPECT_TRUE(requests[0].starts_with("GET /web/ws?x=1 HTTP/1.1\r\n")) << requests[0];
    // The port is written out because it is not the default of https; the table in the
    // HandshakeRequest test shows the other case.
    EXPECT_NE(requests[0].find("Host: 127.0.0.1:" + port + "\r\n"), std::string::npos) << requests[0];
    EXPECT_NE(requests[1].find("Origin: https://localhost:" + port + "\r\n"), std::string::npos) << requests[1];
    EXPECT_NE(requests[1].find("User-Agent: ORBEL-gw/0.1.0\r\n"), std::string::npos) << requests[1];
    // No subprotocol is offered, so the header must be absent and not merely empty.
    EXPECT_EQ(requests[1].find("Sec-WebSocket-Protocol"), std::string::npos) << requests[1];
}

// What the server does after the first message reaches the connection as it was sent:
// an abort frame, a close frame with its code and reason, or the end of the connection.
TEST_F(ConnectorFixture, TheServersAnswersReachTheConnection) {
    using testing::FakeServerStep;
    using websocket_protocol::MessageKind;
    struct Case {
        std::string name;
        FakeServerStep step;
        std::optional<websocket_protocol::Message> then_send;  // after the first message
        std::optional<websocket_protocol::Message> expected;   // none: the connection ends
    };
    // Each step is what the server does once it has the first message. For "echo" a second message
    // is therefore needed, and it returns with the same text but marked as coming from the server
    // side. For "close" the code 4000 and the reason "bye" must both arrive unchanged.
    const std::vector<Case> cases = {
        {"abort", FakeServerStep::abort(20), std::nullopt,
         websocket_protocol::Message{gateway_errors::Side::ServerSide, MessageKind::Binary,
                                     testing::hex_text("0500000000000000 a201020814 000000"), std::nullopt}},
        {"close", FakeServerStep::close_with(4000, "bye"), std::nullopt,
         websocket_protocol::Message{gateway_errors::Side::ServerSide, MessageKind::Close, "",
                                     websocket_protocol::CloseFrame{4000, "bye"}}},
        {"drop", FakeServerStep::drop(), std::nullopt, std::nullopt},
        {"echo", FakeServerStep::echo(),
         websocket_protocol::Message{gateway_errors::Side::ClientSide, MessageKind::Text, "hi", std::nullopt},
         websocket_protocol::Message{gateway_errors::Side::ServerSide, MessageKind::Text, "hi", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRemoteDisplayServer server({.script = {c.step}});
        auto connected = connect(make(server.ca_file()), "localhost", server.port());
        ASSERT_TRUE(connected) << connected.error().log_form();
        testing::run_async(io, [&]() -> asio::awaitable<void> {
            websocket_protocol::Message request{gateway_errors::Side::ClientSide, MessageKind::Binary, "request",
                                                std::nullopt};
            EXPECT_FALSE(co_await connected->stream->send(std::move(request)));
            if (c.then_send) {
                // The case is const, so the message is copied before it is moved into send().
                auto next = *c.then_send;
                EXPECT_FALSE(co_await connected->stream->send(std::move(next)));
            }
            const auto got = co_await connected->stream->read();
            if (c.expected) {
                CO_ASSERT(got && *got);
                EXPECT_EQ(**got, *c.expected);
            } else {
                // A connection that is dropped may show up as a read error or as a plain end;
                // either is accepted.
                EXPECT_TRUE(!got || !*got);
            }
        }());
        // Waits until the server has recorded the message, since reading the first entry of an
        // empty list would throw.
        EXPECT_TRUE(server.wait_for_messages(1));
        EXPECT_EQ(server.messages().at(0).payload, "request");
    }
}

// Each failure has its kind, its side and its message; none logs or counts but a refused
// certificate.
TEST_F(ConnectorFixture, FailuresAreClassifiedBySide) {
    // A side of nullopt means that the failure is not put down to either peer, as with a host name
    // that cannot be used for TLS.
    struct Case {
        std::string name;
        std::string host;
        FakeUpgrade upgrade;
        bool use_closed_port;
        gateway_errors::ErrorKind kind;
        std::optional<gateway_errors::Side> side;
        bool reaches_tcp = true;  // the server sees a TCP connection
    };
    const gateway_errors::ErrorKind io_error = gateway_errors::ConnectionClosed{gateway_errors::CloseReason::ErrorIO};
    const gateway_errors::ErrorKind server_protocol = gateway_errors::ConnectionTerminated{
        gateway_errors::BadInput{gateway_errors::BadInputKind::ServerProtocol}};
    const gateway_errors::ErrorKind bad_name = gateway_errors::ConnectionTerminated{
        gateway_errors::BadInput{gateway_errors::BadInputKind::InvalidDnsName}};
    const auto server_side = gateway_errors::Side::ServerSide;
    // The rows with reaches_tcp set to false must fail before a connection to the fake server
    // exists. The string with a NUL is given its length, 9 + 1 + 1 = 11, because a lookup that
    // stopped at the NUL would find "localhost" and connect. The 300-byte name is longer than the
    // 253 characters a DNS name may have.
    const std::vector<Case> cases = {
        {"closed port", "127.0.0.1", FakeUpgrade::Accept, true, io_error, server_side, false},
        {"wrong accept key", "127.0.0.1", FakeUpgrade::WrongKey, false, server_protocol, server_side},
        {"extension", "127.0.0.1", FakeUpgrade::Extension, false, server_protocol, server_side},
        {"403", "127.0.0.1", FakeUpgrade::Refuse, false, gateway_errors::Internal{}, server_side},
        // Looked up and connected, but no DNS name (last label all digits) and no literal.
        {"numeric name", "127.1", FakeUpgrade::Accept, false, bad_name, std::nullopt},
        {"space in host", "local host", FakeUpgrade::Accept, false, io_error, server_side, false},
        {"control character", "local\x01host", FakeUpgrade::Accept, false, io_error, server_side, false},
        {"NUL in host", std::string("localhost\0x", 11), FakeUpgrade::Accept, false, io_error, server_side, false},
        {"300-byte name", std::string(300, 'a'), FakeUpgrade::Accept, false, io_error, server_side, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder and the log capture live for one case, so the zero counts below speak of
        // this attempt alone.
        testing::FakeMetricsRecorder metrics;
        testing::LogCapture logs;
        FakeRemoteDisplayServer server({.upgrade = c.upgrade});
        const Connector connector = make(server.ca_file());
        // The server is running even when the closed port is used, so the check for zero
        // connections means something in that row as well.
        const auto result = connect(connector, c.host, c.use_closed_port ? testing::closed_port() : server.port());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind) << result.error().log_form();
        EXPECT_EQ(result.error().side(), c.side) << result.error().log_form();
        EXPECT_EQ(metrics.counter(common::metrics::Metric::TargetTlsNegotiationErrorCount), 0u);
        EXPECT_EQ(logs.count("Error in TLS negotiation"), 0u);
        if (c.reaches_tcp) {
            // A server may notice a connection a little later than the client, so the positive
            // case waits. The negative case can be checked at once, as the attempt is already
            // over.
            EXPECT_TRUE(server.wait_for_connections(1));
        } else {
            EXPECT_EQ(server.connections(), 0u);
        }
    }
}

TEST_F(ConnectorFixture, PortZeroFailsAsIo) {
    FakeRemoteDisplayServer server;
    // Nothing can listen on port 0. The attempt must end in the same kind of error as a refused
    // connection, not in one of its own.
    const auto result = connect(make(server.ca_file()), "127.0.0.1", 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(),
              gateway_errors::ErrorKind(gateway_errors::ConnectionClosed{gateway_errors::CloseReason::ErrorIO}));
}

TEST_F(ConnectorFixture, RefusedCertificateIsCountedOnlyWhenStrict) {
    FakeRemoteDisplayServer server;
    {
        testing::FakeMetricsRecorder metrics;
        testing::LogCapture logs;
        // Without a CA file the server's certificate has no trusted issuer. The peer is seen as
        // having closed the connection, and this is the one failure that also adds to the metric.
        const auto refused = connect(make(std::nullopt, true), "localhost", server.port());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(),
                  gateway_errors::ErrorKind(gateway_errors::ConnectionClosed{gateway_errors::CloseReason::ErrorIO}));
        EXPECT_EQ(refused.error().side(), gateway_errors::Side::ServerSide);
        EXPECT_EQ(metrics.counter(common::metrics::Metric::TargetTlsNegotiationErrorCount), 1u);
        bool logged = false;
        for (const auto& line : logs.lines()) {
            // Only the start of the message is compared, so the test does not depend on the
            // wording of the reason that follows it.
            logged = logged || (line.target == "kestrune_lib::http::connector" &&
                                line.message.starts_with("Error in TLS negotiation: "));
        }
        EXPECT_TRUE(logged);
    }
    // The server and the roots are the same as before; only tls_strict differs, and the
    // certificate that was refused is now accepted.
    const auto accepted = connect(make(std::nullopt, false), "localhost", server.port());
    EXPECT_TRUE(accepted) << accepted.error().log_form();
}

TEST_F(ConnectorFixture, SilentServerEndsAtTheEstablishTimeout) {
    FakeRemoteDisplayServer server({.upgrade = FakeUpgrade::Silent});
    // The 300 ms replace the default of 5 s to keep the test short. The time-out is reported as
    // the server's side, and its text names the host and port that were asked for.
    const auto result = connect(make(server.ca_file(), true, 300ms), "127.0.0.1", server.port());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().log_form(),
              fmt::format("[ConnectionClosed(Timeout) - ServerSide] Timeout reached when connecting to target "
                          "'127.0.0.1:{}'",
                          server.port()));
}

// The lookup waits for a pool thread that another job holds: the establish time-out
// still ends the attempt, before the pool is let go.
TEST_F(ConnectorFixture, ALookupStuckOnThePoolEndsAtTheEstablishTimeout) {
    // A promise may be fulfilled once only; a second set_value() throws. The flag lets both the
    // test and the backstop timer call let_go, and only the first call has an effect.
    std::promise<void> release;
    std::atomic<bool> released{false};
    auto let_go = [&] {
        if (!released.exchange(true)) release.set_value();
    };
    // Takes the pool's only thread until the promise is fulfilled, so the lookup of "localhost"
    // stays queued behind it.
    asio::post(pool, [held = release.get_future()] { held.wait(); });
    // Should the attempt wait for the pool after all, the pool is let go after 10 s.
    asio::steady_timer backstop(io, 10s);
    // A cancelled timer also calls its handler, but with an error; only a timer that really ran
    // out may let the pool go.
    backstop.async_wait([&](boost::system::error_code ec) {
        if (!ec) let_go();
    });
    // The port does not matter, since the attempt never gets past the lookup.
    const auto result = connect(make(std::nullopt, true, 200ms), "localhost", 443);
    // Has to be checked before let_go below, which sets the flag itself. If it is already set
    // here, the 10 s backstop fired while the attempt was still waiting.
    EXPECT_FALSE(released.load()) << "the attempt waited for the pool";
    // Comes before the ASSERT, which may leave the test early: the pool joins its thread when it
    // is destroyed and would otherwise wait for this promise.
    let_go();
    backstop.cancel();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().log_form(),
              "[ConnectionClosed(Timeout) - ServerSide] Timeout reached when connecting to target 'localhost:443'");
}

TEST_F(ConnectorFixture, AnUnusableTlsSettingIsAConfigurationFailure) {
    common::config::Config config;
    // The file is never written, so creating the connector must fail by itself, before there is a
    // host to connect to.
    config.orbel.ca_file = dir / "missing.pem";
    const auto created = Connector::create(config, pool.get_executor());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().display(), "TLS connector configuration failed");
}

TEST(HandshakeRequest, UrlHostOriginAndHeaderOrder) {
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string path;
        std::string target, host_header, origin;
    };
    // Port 443 is the default of https and is left out of Host and Origin, while 8443 is kept. An
    // IPv6 address gets brackets, so that its colons cannot be mistaken for the one before the
    // port. The host is put in lower case, an empty path becomes "/", and a query stays in the
    // target.
    const std::vector<Case> cases = {
        {"gw.example", 443, "/w", "/w", "gw.example", "https://gw.example"},
        {"2001:db8::1", 8443, "/web/ws", "/web/ws", "[2001:db8::1]:8443", "https://[2001:db8::1]:8443"},
        {"Srv.Example", 8443, "/a/ws?q=1", "/a/ws?q=1", "srv.example:8443", "https://srv.example:8443"},
        {"10.0.0.5", 8443, "", "/", "10.0.0.5:8443", "https://10.0.0.5:8443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto made = create_handshake_request(c.host, c.port, c.path);
        ASSERT_TRUE(made) << made.error().log_form();
        EXPECT_EQ(made->request.target(), c.target);
        // The fields are collected into a vector so that one comparison covers names, values and
        // order, and also catches an extra header.
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& field : made->request) headers.emplace_back(field.name_string(), field.value());
        // The key is taken from the result because it differs from request to request; the test
        // checks that the header and the returned key agree.
        const std::vector<std::pair<std::string, std::string>> expected = {{"Host", c.host_header},
                                                                           {"Connection", "Upgrade"},
                                                                           {"Upgrade", "websocket"},
                                                                           {"Sec-WebSocket-Version", "13"},
                                                                           {"Sec-WebSocket-Key", made->key},
                                                                           {"User-Agent", "ORBEL-gw/0.1.0"},
                                                                           {"Origin", c.origin}};
        EXPECT_EQ(headers, expected);
    }
}

TEST(HandshakeRequest, UnparsableUrlsAreBadUrl) {
    // "web" has no leading slash, so in the URL it would run into the port as "8443web"; "/a b"
    // holds a bare space. The failure happens before there is a peer, hence no side below.
    for (const std::string path : {"web", "/a b"}) {
        const auto made = create_handshake_request("srv.example", 8443, path);
        ASSERT_FALSE(made) << path;
        EXPECT_EQ(made.error().kind(), gateway_errors::ErrorKind(gateway_errors::ConnectionTerminated{
                                           gateway_errors::BadInput{gateway_errors::BadInputKind::BadUrl}}));
        EXPECT_FALSE(made.error().side());
        EXPECT_TRUE(made.error().log_form().find("Unable to parse URL ") != std::string::npos);
    }
    // The host goes through the same parsing as the path, so a space in it is refused as well.
    EXPECT_FALSE(create_handshake_request("bad host", 8443, "/ws"));
}

TEST(DnsName, LabelsLengthsAndTheLastLabel) {
    const std::string label63(63, 'a');
    // Three labels of 63 and three dots make 192 characters, and the last 61 bring the total to
    // 253, the longest name allowed.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // A final dot is not counted, so the 253-character name may carry one. Adding "c" makes 254
    // characters while the last label has only 62, so the total length alone is what refuses it. A
    // last label made of digits is refused, which keeps IPv4 addresses and "127.1" out, but "1b"
    // passes. The literal after \x01 is split because "b" would be read as another hexadecimal
    // digit.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"localhost", true},
        {"srv-1.example.com", true},
        {"under_score.example", true},
        {"example.com.", true},
        {name253, true},
        {name253 + ".", true},
        {name253 + "c", false},
        {label63 + "a.example", false},
        {"", false},
        {".", false},
        {"a..b", false},
        {"-a.example", false},
        {"a-.example", false},
        {"127.0.0.1", false},
        {"127.1", false},
        {"a.123", false},
        {"a.1b", true},
        {"a b", false},
        {"a\x01"
         "b",
         false},
        {"[::1]", false},
        {"é.example", false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_dns_name(name), valid) << name;
}

}  // namespace
}  // namespace kestrune::http::connector

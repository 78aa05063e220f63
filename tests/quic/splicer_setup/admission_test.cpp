/*
 * Checks three decisions made while a QUIC connection is being set up: which kinds of peer the
 * proxy-protocol policy admits, what remains when an abort message cannot be delivered, and how
 * the establish time-out turns into a deadline. The policy and deadline tests call the functions
 * directly with hand-built values and need no event loop. The abort test joins a client and a
 * gateway in memory and drives both through an io_context. Logs and counters are read from capture
 * objects that have to exist before the call they observe.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/logging/log.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"
#include "quic/splicer_setup/abort_message.hpp"
#include "quic/splicer_setup/client_phase.hpp"
#include "quic/splicer_setup/server_phase.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_quic.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace kestrune::quic::splicer {
namespace {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using common::connection_peer::ConnectionPeer;
using common::connection_peer::SocketAddress;
using common::logging::Level;
using common::metrics::Metric;

SocketAddress address(const char* ip, std::uint16_t port) { return SocketAddress{asio::ip::make_address(ip), port}; }

ConnectionPeer proxied() {
    ppv2_parser::Ppv2ProxiedConnection metadata;
    metadata.source = address("203.0.113.9", 555);
    metadata.dest = address("10.1.1.1", 443);
    return ConnectionPeer(ConnectionPeer::PPv2Remote{address("10.0.0.5", 40000), std::move(metadata)});
}

// Each row sets exactly one of `client` and `refusal`. The test branches on `client` and
// dereferences `refusal` without a check in the other branch, so a new row must keep to this.
struct PolicyCase {
    const char* name;
    bool enabled;
    ConnectionPeer peer;
    std::optional<std::string> client;  // the admitted client, or none
    std::optional<gw::BadInputKind> refusal;
    std::string text;  // the refusal's message, or the line of an admission
};

// Crosses the three kinds of peer with the policy on and off. On admits the proxied peer alone and
// off admits the direct one alone; a local proxy connection is refused both ways, but with a
// different error kind.
TEST(QuicAdmission, ProxyV2PolicyAdmitsOnlyTheExpectedPeer) {
    const PolicyCase cases[] = {
        {"proxied while on", true, proxied(), "203.0.113.9:555", std::nullopt, "PPv2 Proxy Connection"},
        {"direct while on", true, ConnectionPeer(ConnectionPeer::Direct{address("192.0.2.1", 7)}), std::nullopt,
         gw::BadInputKind::ExpectedPPv2,
         "PPv2 Header Missing: Connection terminated - Expected Proxy Protocol v2 header"},
        {"local while on", true, ConnectionPeer(ConnectionPeer::PPv2Local{address("10.0.0.5", 40000)}), std::nullopt,
         gw::BadInputKind::UnexpectedPPv2LocalConnection,
         "Unexpected PPv2 Local Connection from proxy - Expected Remote PPv2 connection"},
        {"direct while off", false, ConnectionPeer(ConnectionPeer::Direct{address("192.0.2.1", 7)}), "192.0.2.1:7",
         std::nullopt, "Direct Connection"},
        {"proxied while off", false, proxied(), std::nullopt, gw::BadInputKind::ExpectedDirectConnection,
         "PPv2 Header Found While Expecting Direct Connection: Connection terminated"},
        {"local while off", false, ConnectionPeer(ConnectionPeer::PPv2Local{address("10.0.0.5", 40000)}), std::nullopt,
         gw::BadInputKind::ExpectedDirectConnection,
         "PPv2 Header Found While Expecting Direct Connection: Connection terminated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so that the count of one line and the check for no lines see
        // nothing from earlier rows.
        testing::LogCapture logs;
        const auto span = common::logging::Span::create(Level::Info, "test", "Splicer Connection",
                                                        {{"forwarded_address", std::nullopt}});
        const auto admitted = client_phase_detail::apply_ppv2_policy(span, c.enabled, c.peer);
        if (c.client) {
            ASSERT_TRUE(admitted);
            EXPECT_EQ(SocketAddress::from_endpoint(*admitted).to_string(), *c.client);
            EXPECT_EQ(logs.count(c.text), 1U);
            continue;
        }
        ASSERT_FALSE(admitted);
        EXPECT_EQ(admitted.error().kind(), gw::ErrorKind(gw::ConnectionTerminated{gw::BadInput{*c.refusal}}));
        // The refusal blames neither the client nor the server side.
        EXPECT_FALSE(admitted.error().side());
        EXPECT_EQ(admitted.error().error().display(), c.text);
        // The policy logs nothing on a refusal: the text travels in the error, and reporting it is
        // left to the caller.
        EXPECT_TRUE(logs.messages().empty());
    }
}

TEST(QuicAdmission, ProxiedClientIsNamedWithItsProxyAndRecordedOnTheSpan) {
    testing::LogCapture logs;
    // The field is declared without a value so that the policy has a place to record the client's
    // address.
    const auto span = common::logging::Span::create(Level::Info, "test", "Splicer Connection",
                                                    {{"forwarded_address", std::nullopt}});
    ASSERT_TRUE(client_phase_detail::apply_ppv2_policy(span, true, proxied()));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1U);
    const std::vector<std::pair<std::string, std::string>> fields{{"proxy_address", "10.0.0.5:40000"},
                                                                  {"remote_client_address", "203.0.113.9:555"}};
    // The whole list is compared, so an extra field or another order fails. The forwarded address
    // is therefore not a field of the line itself and is looked for in the JSON form below.
    EXPECT_EQ(lines[0].fields, fields);
    EXPECT_NE(lines[0].json.find("\"forwarded_address\":\"203.0.113.9:555\""), std::string::npos) << lines[0].json;
}

// The abort towards a client that already stopped reading: the counters stand, the
// failure is a WARN line, the caller goes on.
TEST(QuicAdmission, AbortToAStoppedStreamIsCountedAndLogged) {
    asio::io_context io;
    testing::FakeMetricsRecorder metrics;
    testing::LogCapture logs;
    auto [client, gateway] = testing::fake_quic::connected_pair(io.get_executor());
    auto opened = testing::run_async(io, client.connect_stream());
    auto accepted = testing::run_async(io, gateway.accept_stream());
    ASSERT_TRUE(opened && accepted);
    // The client gives up its reading half before the gateway writes, which is what makes the
    // delivery of the abort fail.
    opened->first.stop(transport::StreamCode{0});
    testing::run_async(io, send_abort_message(common::logging::Span(), accepted->second, kServerUnreachable, false));
    // The count rises although the message was not delivered. With false as the last argument the
    // counter for new connections stays at 0.
    EXPECT_EQ(metrics.counter(Metric::TargetUnreachableErrorCount), 1U);
    EXPECT_EQ(metrics.counter(Metric::NewConnTargetUnreachableErrorCount), 0U);
    const auto warnings = logs.messages(Level::Warn);
    ASSERT_EQ(warnings.size(), 1U);
    // rfind with position 0 is a prefix test: it returns 0 on a match at the start and npos
    // otherwise. The transport's own error text follows the prefix and is left open.
    EXPECT_EQ(warnings[0].rfind("An error occurred while forwarding ConnectionAbort.ServerUnreachable to client: ", 0),
              0U)
        << warnings[0];
    EXPECT_EQ(logs.count("ConnectionAbort.ServerUnreachable message sent with success to client."), 0U);
}

TEST(QuicServerPhase, EstablishTimeOutTooLargeForTheClockMeansNoDeadline) {
    common::config::Config config;
    config.orbel.quic_establish_timeout = common::config::Seconds(5);
    EXPECT_EQ(establish_deadline(config), std::chrono::steady_clock::duration(std::chrono::seconds(5)));
    // The largest count of seconds cannot be expressed in the clock's finer ticks. The result is
    // then no deadline at all, where a plain conversion would overflow.
    config.orbel.quic_establish_timeout = common::config::Seconds::max();
    EXPECT_FALSE(establish_deadline(config));
}

}  // namespace
}  // namespace kestrune::quic::splicer

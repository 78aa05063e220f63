/*
 * Tests the login notification sent to a resolver, from its JSON body to its behaviour over HTTPS
 * against a local fake server. The fixture builds resolvers pointing at that server and runs the
 * coroutine on its own io_context, then the tests inspect the received requests, error lines and
 * counters. Failures are reported once and leave the caller without an error to handle, while a
 * silent resolver is cut off by a time bound. That bound runs on a manual clock, so five seconds
 * pass without real waiting.
 */
#include "http/websocket/splicer/login_notification.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/config/config.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/sync/race.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "support/closed_port.hpp"
#include "support/fake_https_server.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"

namespace kestrune::http::splicer {
namespace {

namespace asio = boost::asio;
using common::connection_peer::ConnectionPeer;
using common::logging::Level;
using common::metrics::Metric;
using common::resolver::Resolver;
using testing::FakeReply;

// Expects a valid literal address: make_address throws on text it cannot parse.
ppv2_parser::SocketAddress at(const char* ip, std::uint16_t port) {
    return ppv2_parser::SocketAddress{asio::ip::make_address(ip), port};
}

ConnectionPeer direct_peer() { return ConnectionPeer(ConnectionPeer::Direct{at("10.1.2.3", 40000)}); }

TEST(LoginAttempt, NamesTheClientAndTheOutcome) {
    ppv2_parser::Ppv2ProxiedConnection proxied;
    proxied.source = at("203.0.113.7", 555);
    proxied.dest = at("10.0.0.1", 443);
    struct Case {
        const char* name;
        ConnectionPeer peer;
        bool success;
        std::string body;
    };
    const std::vector<Case> cases{
        {"direct", direct_peer(), true,
         R"({"SessionId":"abc-0-1","EventType":"successfulLogin","ClientIpAddress":"10.1.2.3"})"},
        // Behind a load balancer the client is the header's source, not the balancer.
        {"proxied", ConnectionPeer(ConnectionPeer::PPv2Remote{at("10.0.0.9", 1), proxied}), false,
         R"({"SessionId":"abc-0-1","EventType":"failedLogin","ClientIpAddress":"203.0.113.7"})"},
        {"local", ConnectionPeer(ConnectionPeer::PPv2Local{at("10.0.0.9", 1)}), true,
         R"({"SessionId":"abc-0-1","EventType":"successfulLogin","ClientIpAddress":"10.0.0.9"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(login_attempt("abc-0-1", c.peer, c.success).to_json_text(), c.body) << c.name;
    }
}

// The members are created anew for each test, but a test that loops over cases shares them between
// its cases and has to clear them itself.
class LoginNotificationTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the process-wide root certificates are
    // loaded before a resolver is created.
    static void SetUpTestSuite() { (void)common::tls_root_certs::SystemRootTlsCertificates::process().init(); }
    // The manual clock is static state, so time advanced by one test would otherwise carry over
    // into the next.
    void SetUp() override { testing::ManualClock::reset(); }

    std::shared_ptr<const Resolver> resolver(bool notifications, const std::string& url) {
        common::config::ResolverConfig s;
        // Lets the client verify the certificate presented by the fake server, which the system
        // roots would not cover.
        s.ca_file = fake_.ca_file();
        s.supported_tls_versions = {common::config::TlsVersion::Tls12, common::config::TlsVersion::Tls13};
        s.ciphers_tls = {common::config::CipherSuite::Tls13Aes128GcmSha256,
                         common::config::CipherSuite::EcdheRsaWithAes128GcmSha256,
                         common::config::CipherSuite::EcdheEcdsaWithAes128GcmSha256};
        s.http_establish_timeout = std::chrono::seconds(5);
        // Longer than the five-second bound and than the ten-second limit of the silent test, so
        // this setting is not what ends the request there.
        s.max_request_duration = std::chrono::seconds(30);
        s.url = boost::urls::url(url);
        s.send_login_notifications = notifications;
        auto created = Resolver::create(s);
        EXPECT_TRUE(created.has_value());
        // EXPECT_TRUE records a failure but does not return, so a failed creation has to be
        // handled here; the caller then gets a null pointer.
        return created ? *created : nullptr;
    }

    // Arguments are named locals moved into the coroutine instead of temporaries, and the test can
    // look at the results as soon as this returns.
    void notify(std::shared_ptr<const Resolver> resolver, bool success) {
        common::logging::Span parent;
        std::string session = "abc-0-1";
        ConnectionPeer peer = direct_peer();
        testing::run_async(io_, send_task_resolver_notification(std::move(parent), std::move(resolver),
                                                                std::move(session), std::move(peer), success));
    }

    [[nodiscard]] std::vector<std::string> errors() const { return capture_.messages(Level::Error); }

    asio::io_context io_;
    testing::FakeHttpsServer fake_;
    testing::LogCapture capture_;
    testing::FakeMetricsRecorder recorder_;
};

// Runs four situations through one fixture. A notification counts as failed when the server
// answers 503 or cannot be reached; when notifications are disabled, the 503 reply is never
// requested and nothing is reported.
TEST_F(LoginNotificationTest, AFailedCallIsCountedAndLoggedOnce) {
    struct Case {
        const char* name;
        bool notifications;
        std::optional<std::string> status_line;  // none: nobody listens
        bool success;
        std::size_t requests;
        std::string error;  // empty: nothing logged or counted
    };
    const std::vector<Case> cases{
        {"disabled", false, "HTTP/1.1 503 Service Unavailable", true, 0, ""},
        {"accepted", true, "HTTP/1.1 204 No Content", true, 1, ""},
        {"refused", true, "HTTP/1.1 503 Service Unavailable", true, 1,
         "Cannot send notification for event 'successfulLogin': General Error: Notification event failure with code: "
         "503 Service Unavailable"},
        {"unreachable", true, std::nullopt, false, 0,
         "Cannot send notification for event 'failedLogin': General Error: Cannot reach notification event service"},
    };
    for (const auto& c : cases) {
        capture_.clear();
        recorder_.clear();
        // The fake server's request list grows over the whole loop, so the number for one case is
        // the difference: 2 after minus 1 before gives 1 for the refused case.
        const auto before = fake_.requests().size();
        FakeReply reply;
        if (c.status_line) reply.status_line = *c.status_line;
        fake_.answer(reply);
        // Without a status line the URL points at a port nobody listens on, so the connection
        // itself fails and the fake server sees no request.
        const std::string url = c.status_line ? fake_.url("/api/")
                                              : "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/api/";
        notify(resolver(c.notifications, url), c.success);

        EXPECT_EQ(fake_.requests().size() - before, c.requests) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(errors().empty()) << c.name;
            EXPECT_EQ(recorder_.counter(Metric::LoginNotificationErrorCount), 0U) << c.name;
            // Skips the failure checks, which expect exactly one error line and one record.
            continue;
        }
        EXPECT_EQ(errors(), std::vector<std::string>{c.error}) << c.name;
        const auto records = recorder_.records();
        // The whole record list is checked, not just one counter, so any other metric raised by
        // the failure would show up here.
        ASSERT_EQ(records.size(), 1U) << c.name;
        EXPECT_EQ(records[0].metric, Metric::LoginNotificationErrorCount);
        EXPECT_EQ(records[0].labels, (testing::RecordedLabels{{"ProtocolType", "WebSocket"}}));
    }
    const auto requests = fake_.requests();
    ASSERT_FALSE(requests.empty());
    // The last request received comes from the refused case, because the unreachable one never got
    // to the server. That is why the body names successfulLogin and not failedLogin.
    EXPECT_NE(
        requests.back().find(R"({"SessionId":"abc-0-1","EventType":"successfulLogin","ClientIpAddress":"10.1.2.3"})"),
        std::string::npos)
        << requests.back();
}

// The request is accepted but never answered, so the bound alone ends it. The timeout goes back to
// the caller as an error, with no error line and no counter.
TEST_F(LoginNotificationTest, AResolverSilentForFiveSecondsIsAbandonedWithoutALine) {
    FakeReply silent;
    silent.then = FakeReply::Then::Silence;
    fake_.answer(silent);
    auto notifying = resolver(true, fake_.url("/api/"));

    // Two layers: the optional stays empty while the coroutine runs, and the result inside it
    // tells success from failure.
    std::optional<common::errors::Result<void>> outcome;
    common::logging::Span parent;
    std::string session = "abc-0-1";
    ConnectionPeer peer = direct_peer();
    // Starts the coroutine without waiting for it, unlike notify, so the test can move the clock
    // while the request is pending. Nothing progresses until io_ is run below.
    asio::co_spawn(io_,
                   bounded_resolver_notification(std::move(parent), std::move(notifying), std::move(session),
                                                 std::move(peer), true, testing::manual_clock()),
                   [&](const std::exception_ptr& thrown, common::errors::Result<void> result) {
                       // An assertion in a lambda leaves just the lambda. After an exception
                       // outcome stays empty, and the second wait loop then fails at its deadline.
                       ASSERT_FALSE(thrown);
                       outcome = std::move(result);
                   });
    // The request reaches the resolver, which never answers.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fake_.requests().empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the notification was never sent";
        // Short slices bring control back to the loop condition even when no handler is ready.
        io_.run_one_for(std::chrono::milliseconds(10));
    }
    testing::run_ready(io_);
    // One millisecond short of the bound: at 4999 the notification must still be pending, and the
    // next step to 5000 must end it. Ready handlers are run after the advance so that an early
    // expiry would be noticed.
    testing::ManualClock::advance(std::chrono::milliseconds(4999));
    testing::run_ready(io_);
    EXPECT_FALSE(outcome);
    testing::ManualClock::advance(std::chrono::milliseconds(1));
    // Real network handlers may still have to finish after the timer fires, so this waits in a
    // loop instead of running the ready handlers once.
    while (!outcome) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the bound did not end the notification";
        io_.run_one_for(std::chrono::milliseconds(10));
    }
    // The dereference reaches the result inside the optional; false here means it holds an error,
    // which the next line reads.
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(common::sync::is_timeout(outcome->error()));
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(recorder_.counter(Metric::LoginNotificationErrorCount), 0U);
}

}  // namespace
}  // namespace kestrune::http::splicer

#include "quic/relay/login_notification.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/config/config.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "support/fake_https_server.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"

namespace kestrune::quic::relay {
namespace {

namespace asio = boost::asio;
using common::logging::Level;
using common::metrics::Metric;
using common::resolver::Resolver;
using common::resolver::notification_events::LoginAttempt;
using common::resolver::notification_events::LoginEventType;
using testing::FakeReply;

class QuicLoginNotificationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)common::tls_root_certs::SystemRootTlsCertificates::process().init(); }
    void SetUp() override { testing::ManualClock::reset(); }

    std::shared_ptr<const Resolver> resolver(bool notifications) {
        common::config::ResolverConfig s;
        s.ca_file = fake_.ca_file();
        s.supported_tls_versions = {common::config::TlsVersion::Tls13};
        s.ciphers_tls = {common::config::CipherSuite::Tls13Aes128GcmSha256};
        s.http_establish_timeout = std::chrono::seconds(5);
        s.max_request_duration = std::chrono::seconds(30);
        s.url = boost::urls::url(fake_.url("/api/"));
        s.send_login_notifications = notifications;
        auto created = Resolver::create(s);
        EXPECT_TRUE(created.has_value());
        return created ? *created : nullptr;
    }

    // Coroutines take named values (a prvalue argument is destroyed twice by this compiler).
    void notify(bool notifications, bool success) {
        common::logging::Span span;
        auto notifying = resolver(notifications);
        LoginAttempt login = attempt(success);
        testing::run_async(io_,
                           send_task_resolver_notification(std::move(span), std::move(notifying), std::move(login)));
    }

    static LoginAttempt attempt(bool success) {
        return LoginAttempt{"abc-0-1", success ? LoginEventType::SuccessfulLogin : LoginEventType::FailedLogin,
                            asio::ip::make_address("10.1.2.3")};
    }

    asio::io_context io_;
    testing::FakeHttpsServer fake_;
    testing::LogCapture capture_;
    testing::FakeMetricsRecorder recorder_;
};

TEST_F(QuicLoginNotificationTest, OnlyAFailedCallIsCountedAndLogged) {
    FakeReply refused;
    refused.status_line = "HTTP/1.1 500 Internal Server Error";
    fake_.answer(refused);

    notify(false, true);
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_TRUE(capture_.messages(Level::Error).empty());
    EXPECT_EQ(capture_.count("Sending notification is disabled"), 1U);
    EXPECT_TRUE(recorder_.records().empty());

    notify(true, false);
    EXPECT_EQ(fake_.requests().size(), 1U);
    const auto errors = capture_.messages(Level::Error);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_TRUE(errors[0].starts_with("Cannot send notification for event 'failedLogin': [Internal] ")) << errors[0];
    const auto records = recorder_.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].metric, Metric::LoginNotificationErrorCount);
    EXPECT_EQ(records[0].labels, (testing::RecordedLabels{{"ProtocolType", "QUIC"}}));
}

TEST_F(QuicLoginNotificationTest, ASilentResolverIsAbandonedByTheJoinWithoutALine) {
    FakeReply silent;
    silent.then = FakeReply::Then::Silence;
    fake_.answer(silent);
    common::task_registry::TaskRegistry<void> registry(io_.get_executor(), testing::manual_clock());
    spawn_task_resolver_notification(registry, common::logging::Span(), resolver(true), attempt(true));
    ASSERT_TRUE(testing::run_until(io_, [&] { return !fake_.requests().empty(); }));

    std::optional<std::size_t> joined;
    asio::co_spawn(
        io_,
        [](common::task_registry::TaskRegistry<void>& tasks, std::optional<std::size_t>& out) -> asio::awaitable<void> {
            out = (co_await tasks.join_all_tasks_timeout(std::chrono::seconds(5))).size();
        }(registry, joined),
        asio::detached);
    testing::run_ready(io_);
    testing::ManualClock::advance(std::chrono::milliseconds(4999));
    testing::run_ready(io_);
    EXPECT_FALSE(joined.has_value());
    testing::ManualClock::advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(testing::run_until(io_, [&] { return joined.has_value(); }));
    EXPECT_EQ(*joined, 1U);
    EXPECT_TRUE(capture_.messages(Level::Error).empty());
    EXPECT_EQ(recorder_.counter(Metric::LoginNotificationErrorCount), 0U);
}

}  // namespace
}  // namespace kestrune::quic::relay

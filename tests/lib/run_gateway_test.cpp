/*
 * Runs the gateway's start-up coroutine, run_after_config, inside the test process and checks the
 * order of its steps, its reaction to signals, and the report and exit status of failed starts.
 * The fixture replaces logging, metrics and configuration reading with hooks that write to
 * `calls`, while log lines go to a LogCapture and the coroutine's result to `outcome`. A test
 * prepares configuration and hooks, calls start, and then drives the io_context through run_until
 * until a log line or the result appears. The last test stands apart and checks how a
 * configuration becomes metric switches.
 */
#include "lib/run_gateway.hpp"

#include <csignal>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/tls/system_root_tls_certificates.hpp"
#include "support/log_capture.hpp"
#include "support/test_pki.hpp"

namespace kestrune::lib {
namespace {

namespace asio = boost::asio;
using common::config::Config;
using common::errors::Error;
using common::errors::Result;
using common::logging::Level;

// The hooks and the completion handler hold a plain pointer to the fixture, so a test has to wait
// for `outcome` before it ends.
class RunAfterConfigTest : public ::testing::Test {
protected:
    // The HTTP front end's outbound clients are built from the process-wide system roots,
    // which the hooks below leave alone; they are loaded once for the program.
    static void SetUpTestSuite() { (void)common::tls_root_certs::SystemRootTlsCertificates::process().init(); }

    // Runs only while a test is inside run_until, on the test's own thread; the pool below has a
    // thread of its own.
    asio::io_context io;
    asio::thread_pool pool{1};
    testing::LogCapture logs;
    testing::TempDir dir;
    std::shared_ptr<Config> config = std::make_shared<Config>();
    std::vector<std::string> calls;
    std::optional<Result<void>> outcome;

    RunAfterConfigTest() {
        // The default action of SIGHUP ends the process, and a test below raises it in this very
        // process.
        ignore_sighup();
        // Neither file exists in the new temporary directory, so the first start has to generate
        // the certificate, which the order test looks for in the log.
        config->gateway.identity_certificate_path = {dir / "certs/cert.pem", dir / "certs/key.pem"};
        // Port 0 lets the system choose a free port, so the tests do not depend on a fixed one.
        config->gateway.web_listen_endpoints = {{asio::ip::make_address("127.0.0.1"), 0}};
        config->health_check = common::config::SocketAddress{asio::ip::make_address("127.0.0.1"), 0};
        config->gateway.tcp_max_connections = 100;
        config->log.root_tags = "tag-value";
        config->gateway.supported_tls_versions = {common::config::TlsVersion::Tls13};
        config->gateway.ciphers_tls = {common::config::CipherSuite::Tls13Aes128GcmSha256};
        // The HTTP front end builds its outbound clients from these sections.
        const auto outbound = [&](auto& section) {
            section.supported_tls_versions = config->gateway.supported_tls_versions;
            section.ciphers_tls = config->gateway.ciphers_tls;
        };
        outbound(config->orbel);
        outbound(config->web_resources);
        outbound(config->control_conduit);
        outbound(config->resolver);
    }

    // Each call gives a fresh set, which start then consumes. The two hooks for the system roots
    // do nothing, so the roots loaded in SetUpTestSuite stay in place.
    StartupHooks hooks() {
        StartupHooks h;
        h.init_logging = [this](const common::config::LogConfig&) -> Result<LogFilterUpdater> {
            calls.emplace_back("logs");
            // Handed back by init_logging and called later, on a reload, so "filter" shows up in
            // `calls` only after a SIGHUP.
            return LogFilterUpdater([this](const common::config::LogConfig&) -> Result<void> {
                calls.emplace_back("filter");
                return {};
            });
        };
        h.init_metrics = [this](const Config&, const metric_lists::MetricPlan&) -> Result<std::shared_ptr<void>> {
            calls.emplace_back("metrics");
            // The pointer is null but still has an owner count and a deleter, which runs when the
            // last owner lets go. That is how the end of the metrics handle becomes visible in
            // `calls`.
            return std::shared_ptr<void>(nullptr, [this](void*) { calls.emplace_back("metrics released"); });
        };
        h.read_config = [this](const std::string& path) -> Result<std::shared_ptr<const Config>> {
            calls.push_back("read " + path);
            return std::shared_ptr<const Config>(config);
        };
        h.flush_logs = [this] { calls.emplace_back("flush"); };
        h.init_system_roots = []() -> Result<void> { return {}; };
        h.reload_system_roots = []() -> Result<void> { return {}; };
        // Both names are missing from the directory, which is why the first test expects "OS Type:
        // 'N/A'".
        h.system_info_files = {dir / "no-ostype", dir / "no-os-release"};
        return h;
    }

    // Only queues the coroutine; nothing of it runs before run_until drives `io`. An exception
    // that escapes it is thrown again from the handler and so comes out of run_until in the test.
    // `outcome` stays empty until the coroutine has finished.
    void start(StartupHooks h) {
        auto run = run_after_config(config, "kestrune.toml", std::move(h), io.get_executor(), pool.get_executor());
        asio::co_spawn(io, std::move(run), [this](std::exception_ptr failure, Result<void> result) {
            if (failure) std::rethrow_exception(failure);
            outcome = std::move(result);
        });
    }

    // Runs one handler at a time and asks `done` between them, so a test regains control soon
    // after its condition holds. After 20 seconds the ASSERT fails, but it only leaves this
    // function; the calling test goes on with its next line.
    void run_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
            // An io_context that has run out of work is stopped, and run_one_for would then return
            // at once without running later handlers.
            io.restart();
            io.run_one_for(std::chrono::milliseconds(20));
        }
    }

    bool logged(const std::string& message) { return logs.count(message) > 0; }

    // Gives one span per matching line, in log order. An empty result means the message was never
    // logged, and a comparison with a one-element vector also shows that it was logged just once.
    std::vector<std::string> spans_of(const std::string& message) {
        std::vector<std::string> out;
        for (const auto& line : logs.lines()) {
            if (line.message == message) out.push_back(line.span);
        }
        return out;
    }
};

TEST_F(RunAfterConfigTest, StartsInOrderReloadsOnSighupAndDrainsOnSigterm) {
    start(hooks());
    run_until([&] { return logged("Starting TCP health check"); });

    const auto messages = logs.messages();
    // A text that was not logged gets the position messages.size(), which is behind every real
    // line.
    const auto position = [&](const std::string& text) {
        return std::find(messages.begin(), messages.end(), text) - messages.begin();
    };
    EXPECT_LT(position("OS Type: 'N/A'"), position("Checking for self-signed certificate"));
    EXPECT_LT(position("Generating self-signed certificate"),
              position("Creating TCP listener for health check on 127.0.0.1:0"));
    EXPECT_EQ(logs.lines().front().target, "kestrune") << "the banner comes first";
    EXPECT_EQ(spans_of("TCP health check disabled"), std::vector<std::string>{});
    EXPECT_EQ(spans_of("Starting TCP health check"), std::vector<std::string>{":Health Service"})
        << "service lines carry the root span, start-up lines do not";
    EXPECT_EQ(calls, (std::vector<std::string>{"logs", "metrics"}));

    ::raise(SIGHUP);
    // The text has to match the logged line letter for letter, or the wait runs until its
    // deadline.
    run_until([&] { return logged("Signal SigHup correcty processed and forwarded"); });
    // A reload reads the path that was given to start and then updates the log filter; logging and
    // metrics are not set up a second time.
    EXPECT_EQ(calls, (std::vector<std::string>{"logs", "metrics", "read kestrune.toml", "filter"}));

    ::raise(SIGTERM);
    run_until([&] { return outcome.has_value(); });
    ASSERT_TRUE(outcome->has_value()) << outcome->error().alternate();
    EXPECT_EQ(exit_status(*outcome), 0);
    EXPECT_TRUE(logged("Received shutdown signal, scheduling shutdown timer (0 seconds)"));
    EXPECT_TRUE(logged("Connection drain timer expired, initiating shutdown"));
    for (const char* span :
         {":HTTP", ":QUIC", ":Health Service", ":Process Load Service", ":Close Connection Service"}) {
        const auto ended = spans_of("Ended");
        EXPECT_NE(std::find(ended.begin(), ended.end(), span), ended.end()) << span;
    }
    EXPECT_EQ(logs.messages().back(), "[[[[[[[[[[[ Gateway completed ]]]]]]]]]]]");
    EXPECT_EQ(calls.back(), "flush");
    // The last two entries fix the end of the run: the metrics handle is released first, and the
    // logs are flushed after it.
    EXPECT_EQ(calls[calls.size() - 2], "metrics released");
}

TEST_F(RunAfterConfigTest, StartupFailuresGiveTheirChainAndStillFlushTheLogs) {
    // Listens for the whole test, so `busy` stays taken while the cases run.
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto busy = taken.local_endpoint().port();
    // A regular file, so no directory can be made at this path. The second case puts its
    // certificate below it to make the creation fail.
    std::ofstream(dir / "file") << "x";
    const std::string in_use = std::make_error_code(std::errc::address_in_use).message();

    // `report_start` is compared as a prefix, since more of the cause chain may follow, while
    // `calls` has to match in full and shows how far the start got. The directory case stops
    // before the metrics, and the case with its own init_logging records nothing at all, not even
    // a flush.
    struct Case {
        const char* name;
        std::function<void(Config&, StartupHooks&)> change;
        std::string report_start;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"port in use",
         [&](Config& c, StartupHooks&) {
             c.gateway.web_listen_endpoints = {{asio::ip::make_address("127.0.0.1"), busy}};
         },
         fmt::format("Error: Cannot bind address '127.0.0.1:{}'\n\nCaused by:\n    0: Failure binding\n    1: {}\n",
                     busy, in_use),
         {"logs", "metrics", "metrics released", "flush"}},
        {"uncreatable certificate directory",
         [&](Config& c, StartupHooks&) {
             c.gateway.identity_certificate_path = {dir / "file/cert.pem", dir / "file/key.pem"};
         },
         "Error: Error in self-signed certificate renewal\n\nCaused by:\n    0: Unable to create directory",
         {"logs", "flush"}},
        {"critical error of a service",
         [](Config& c, StartupHooks&) { c.gateway.supported_tls_versions.clear(); },
         "Error: TLS acceptor configuration failed\n",
         {"logs", "metrics", "metrics released", "flush"}},
        {"logs cannot open",
         [](Config&, StartupHooks& h) {
             h.init_logging = [](const common::config::LogConfig&) -> Result<LogFilterUpdater> {
                 return std::unexpected(Error("Permission denied"));
             };
         },
         "Error: Error in logs initialization\n\nCaused by:\n    Permission denied\n",
         {}},
    };
    for (const auto& c : cases) {
        calls.clear();
        outcome.reset();
        auto h = hooks();
        // The copy starts from the previous case's configuration, so changes carry over unless the
        // next two lines undo them. The emptied TLS versions of the third case do carry over; the
        // fourth fails at logging before they matter. A case added after the third has to set them
        // again.
        config = std::make_shared<Config>(*config);
        config->gateway.web_listen_endpoints = {{asio::ip::make_address("127.0.0.1"), 0}};
        config->gateway.identity_certificate_path = {dir / "certs/cert.pem", dir / "certs/key.pem"};
        // Has to follow the resets above, which would otherwise overwrite the endpoints or paths
        // that a case sets.
        c.change(*config, h);
        start(std::move(h));
        run_until([&] { return outcome.has_value(); });
        ASSERT_FALSE(outcome->has_value()) << c.name;
        ::testing::internal::CaptureStderr();
        // exit_status does more than give the number: for an error it also writes the report to
        // standard error, so the capture has to surround this call.
        EXPECT_EQ(exit_status(*outcome), 1) << c.name;
        const auto report = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(report.starts_with(c.report_start)) << c.name << ":\n" << report;
        EXPECT_EQ(calls, c.calls) << c.name;
    }
    // The captured log is not cleared between cases, so this and the checks below count over all
    // four runs.
    EXPECT_EQ(logs.count("[[[[[[[[[[[ Gateway completed ]]]]]]]]]]]"), 1U) << "only the run that started";
    EXPECT_EQ(spans_of("Ended with error: TLS acceptor configuration failed"), std::vector<std::string>{":HTTP"});
    // The gateway's TLS settings are both front doors': the QUIC service, which builds its
    // server configuration even with nothing to listen on, fails on its own as well.
    std::vector<std::string> quic_spans;
    // spans_of needs the whole message, and here only its beginning is given, so the lines are
    // searched by hand.
    for (const auto& line : logs.lines()) {
        if (line.message.starts_with("Ended with error: [Internal] Cannot create TLS configuration for acceptor")) {
            quic_spans.push_back(line.span);
        }
    }
    EXPECT_EQ(quic_spans, std::vector<std::string>{":QUIC"});
    EXPECT_TRUE(logs.messages(Level::Error).size() == 3U)
        << "the two services' lines and the critical line, nothing from the "
           "cancelled services";
}

TEST(MetricSwitches, TakeTheConfigurationsSwitchesAndPeriods) {
    Config config;
    config.resolver.send_login_notifications = true;
    config.gateway.quic_connections_stats_period = std::chrono::seconds(5);
    // A count of 64-bit nanoseconds ends at about 9.2 billion seconds. The largest count of
    // seconds is a billion times too big for it, so a plain conversion would overflow; the result
    // has to be the largest period instead.
    config.orbel.tcp_connections_stats_period = std::chrono::seconds(9223372036854775807LL);
    config.gateway.enable_detailed_metrics = true;
    config.metrics_reporter_statsd.include_tenant_dimension = true;
    const auto switches = metric_switches(config);
    EXPECT_TRUE(switches.send_login_notifications);
    // Switches that the configuration above leaves alone have to come out off, and a period that
    // is not set comes out as no value, not as zero.
    EXPECT_FALSE(switches.enable_ip_heavy_hitters);
    EXPECT_EQ(switches.gateway_quic_connections_stats_period, std::chrono::seconds(5));
    EXPECT_FALSE(switches.orbel_quic_connections_stats_period.has_value());
    EXPECT_EQ(switches.orbel_tcp_connections_stats_period, std::chrono::nanoseconds::max()) << "saturates";
    EXPECT_TRUE(switches.enable_detailed_metrics);
    EXPECT_FALSE(switches.control_conduit_enabled);
    EXPECT_TRUE(switches.include_tenant_dimension);
}

}  // namespace
}  // namespace kestrune::lib

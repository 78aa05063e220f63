// The process load service in the real gateway: it samples the real /proc once a second,
// its gauges reach the StatsD sink, and SIGTERM ends it cleanly.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <string_view>

#include "support/gateway_process.hpp"
#include "support/udp_sink.hpp"

namespace kestrune {
namespace {

using testing::count_of;
using testing::GatewayProcess;

TEST(ProcessLoadE2e, SamplesEverySecondIntoStatsdAndEndsOnSigterm) {
    const auto sink = testing::UdpSink::open(false);
    ASSERT_TRUE(sink);

    GatewayProcess gateway;
    gateway.set_env("KESTRUNE_LOG_LEVEL", "trace");
    gateway.write_config(
        gateway.default_config()
            .set("gateway", "process-stats-period", "1")
            .set("metrics-reporter-statsd", "endpoints", testing::toml_loopback_endpoints(sink->port())));
    gateway.start();
    ASSERT_TRUE(gateway.wait_for_log("Process Load Service: Could not compute stats."));
    // The second tick, a second later, has figures from the real /proc.
    ASSERT_TRUE(gateway.wait_for_log("Process Load Service: Proc stats Host CPU Load Average: one minute: "));

    gateway.send_signal(SIGTERM);
    const auto end = gateway.wait_end();
    ASSERT_TRUE(end && end->exited) << gateway.std_err();
    EXPECT_EQ(end->status, 0) << gateway.std_err();

    // The exporter's last report on the way out holds the gauges set by then.
    std::string received;
    for (const auto& datagram : sink->receive_until_quiet(std::chrono::seconds(1), std::chrono::seconds(1))) {
        received += datagram + '\n';
    }
    // Set from self/stat (the gateway runs several threads), not the registration's 0.
    const auto at = received.find("GatewayNumThreads:");
    ASSERT_NE(at, std::string::npos) << received;
    EXPECT_GT(std::stoul(received.substr(at + std::string_view("GatewayNumThreads:").size())), 1U) << received;
    const std::string log = gateway.log();
    EXPECT_EQ(count_of(log, "Process Load Service: Shutdown received\n"), 1U) << log;
    EXPECT_EQ(count_of(log, "Process Load Service: Ended\n"), 1U) << log;
    EXPECT_EQ(count_of(log, "Process Load Service: Could not retrieve proc stat"), 0U) << log;
}

}  // namespace
}  // namespace kestrune

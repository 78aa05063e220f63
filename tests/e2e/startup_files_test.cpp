// The files the real gateway makes or opens at start-up, seen from outside: the
// self-signed pair that gateways started together on one empty directory make and
// share, and the report of a log directory the gateway cannot use.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/tls/self_signed/self_signed.hpp"
#include "support/gateway_process.hpp"
#include "support/temp_files.hpp"

namespace kestrune {
namespace {

using testing::GatewayProcess;

// A configuration with one web listener on `port` and nothing else on the network.
std::string config_text(std::uint16_t port, const std::filesystem::path& log_dir) {
    return fmt::format(R"([gateway]
web-listen-endpoints = ["127.0.0.1:{}"]
graceful-shutdown-timeout = 0

[log]
directory = "{}"

[resolver]
url = "https://127.0.0.1:9443/"
)",
                       port, log_dir.string());
}

// `count` loopback ports, all different.
std::vector<std::uint16_t> distinct_ports(std::size_t count) {
    std::set<std::uint16_t> ports;
    while (ports.size() < count) ports.insert(testing::free_tcp_port());
    return {ports.begin(), ports.end()};
}

// Gateways started together on one empty certificate directory make one pair between
// them: whichever makes it, the key on disk belongs to the certificate, every gateway
// loads it into its TLS acceptor and serves.
TEST(GatewayCertificatePair, GatewaysStartedTogetherShareOneMatchingPair) {
    constexpr std::size_t kGateways = 8;
    constexpr int kRounds = 25;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const testing::TempDir shared;  // XDG_CONFIG_HOME of every gateway of the round
        const auto certificates = shared.path() / "Tarvel" / "kestrune";
        const auto ports = distinct_ports(kGateways);
        // Killed as the round ends, before `shared` goes: how they drain is not what this shows.
        std::vector<std::unique_ptr<GatewayProcess>> gateways;
        for (std::size_t i = 0; i < kGateways; ++i) {
            auto gateway = std::make_unique<GatewayProcess>();
            gateway->write_config(config_text(ports[i], gateway->log_dir()));
            gateway->set_env("XDG_CONFIG_HOME", shared.path().string());
            gateways.push_back(std::move(gateway));
        }
        for (auto& gateway : gateways) gateway->start();
        for (auto& gateway : gateways) ASSERT_TRUE(gateway->wait_for_log("HTTP: Listening on "));
        // One of them made the pair; the others found it, at once or once they held the lock.
        std::size_t made = 0;
        for (const auto& gateway : gateways) {
            const auto log = gateway->log();
            made += testing::count_of(log, "Generating self-signed certificate") -
                    testing::count_of(log, "Certificate made meanwhile by another process is valid");
        }
        EXPECT_EQ(made, 1U);

        const auto checked = common::self_signed::check_certificate_blocking(
            certificates / "cert.pem", certificates / "key.pem", std::chrono::system_clock::now());
        EXPECT_TRUE(checked) << checked.error().alternate();
        // The lock and the temporary files are gone: only the pair is left.
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(certificates)) {
            names.insert(entry.path().filename().string());
        }
        EXPECT_EQ(names, (std::set<std::string>{"cert.pem", "key.pem"}));
    }
}

// A log directory the gateway cannot use ends the start-up with a report that names
// the file it tried to open above the system's reason.
TEST(GatewayStartupFailure, AnUnusableLogDirectoryIsNamedInTheReport) {
    GatewayProcess gateway;
    const auto blocker = gateway.dir() / "not-a-directory";
    testing::write_file(blocker, "a file where the log directory should be");
    gateway.write_config(config_text(testing::free_tcp_port(), blocker));
    gateway.start();
    const auto end = gateway.wait_end();
    ASSERT_TRUE(end && end->exited);
    EXPECT_EQ(end->status, 1);
    EXPECT_EQ(gateway.std_err(), fmt::format("Error: Error in logs initialization\n\nCaused by:\n"
                                             "    0: Cannot open log file '{}'\n    1: Not a directory\n",
                                             (blocker / "gateway.log").string()));
}

}  // namespace
}  // namespace kestrune

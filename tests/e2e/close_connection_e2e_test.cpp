// The real gateway polling a disconnection service on loopback, over https and over plain
// http: the listings it makes, what it logs for a session it cannot find, its end on
// SIGTERM, and a section whose CA file cannot be read.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/fake_https_server.hpp"
#include "support/gateway_process.hpp"

namespace kestrune {
namespace {

using testing::FakeHttpsServer;
using testing::FakeReply;
using testing::GatewayProcess;
using testing::toml_string;

std::size_t listings(const FakeHttpsServer& server) {
    std::size_t n = 0;
    for (const auto& request : server.requests())
        if (request.starts_with("GET /api/listPendingCloseConnections")) ++n;
    return n;
}

TEST(CloseConnectionE2e, PollsTheServiceReportsTheMissingSessionAndEndsOnSigterm) {
    // The service over https, then over plain http (no CA file there).
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "https" : "http");
        FakeHttpsServer server({.tls = tls});
        FakeReply reply;
        reply.body = R"({"SessionIds":["s-1"]})";
        server.answer(reply);

        GatewayProcess gateway;
        auto config = gateway.default_config()
                          .set("close-connection", "url", toml_string(server.url("/api/")))
                          .set("close-connection", "polling-period", "1");
        if (tls) config.set("close-connection", "ca-file", toml_string(server.ca_file().string()));
        gateway.write_config(config);
        gateway.start();
        ASSERT_TRUE(gateway.wait_for_log("Session to disconnect not found: s-1"));
        ASSERT_TRUE(gateway.wait_for_log("Session requested for disconnect not disconnected yet, count: 1"));
        // The gateway logs the pending count just before it sends the next listing.
        ASSERT_TRUE(server.wait_for_requests(2));
        EXPECT_GE(listings(server), 2u);

        gateway.send_signal(SIGTERM);
        const auto end = gateway.wait_end();
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(end->exited);
        EXPECT_EQ(end->status, 0);
        EXPECT_TRUE(gateway.log().contains("INFO Close Connection Service: Shutdown received")) << gateway.log();
    }
}

TEST(CloseConnectionE2e, AnUnreadableCaFileEndsTheRunWithStatus1) {
    GatewayProcess gateway;
    const auto missing = gateway.dir() / "missing-ca.pem";
    gateway.write_config(gateway.default_config()
                             .set("close-connection", "url", toml_string("https://127.0.0.1:9/api/"))
                             .set("close-connection", "ca-file", toml_string(missing.string())));
    gateway.start();
    const auto end = gateway.wait_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, 1);
    EXPECT_TRUE(
        gateway.log().contains("ERROR Close Connection Service: Ended with error: Unable to build http request"))
        << gateway.log();
}

}  // namespace
}  // namespace kestrune

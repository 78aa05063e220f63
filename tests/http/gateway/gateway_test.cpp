/*
 * Checks how build_trackers turns the throttler tables of a configuration into the HTTP and
 * WebSocket connection trackers. Each of the four table combinations builds a fresh pair, compares
 * identity, protocol label and heavy-hitter flag, then fills each tracker until it refuses. The
 * limits 10, 20 and 30 differ, so the number in the refusal text shows which setting a tracker was
 * built from.
 */
#include "http/gateway/gateway.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include "support/log_capture.hpp"

namespace kestrune::http::gateway {
namespace {

using common::metrics::ProtocolType;

// Admits connections from distinct ports until the tracker refuses; the refusal names
// the limit of the throttler behind it.
std::string first_refusal(common::connection_tracker::ConnectionTracker& tracker,
                          std::vector<std::shared_ptr<common::connection_tracker::ConnectionGuard>>& held) {
    // No bound of its own: only a refusal ends the loop, so the tracker under test must have a
    // limit.
    for (std::uint16_t port = 1000;; ++port) {
        auto guard = tracker.allocate_connection(boost::asio::ip::make_address("192.0.2.7"), port);
        if (!guard) return guard.error().display();
        held.push_back(std::move(*guard));
    }
}

TEST(BuildTrackers, SharedOrSeparateByTheThrottlerTables) {
    const testing::LogCapture logs;  // the trackers' repeat-peer lines
    struct Case {
        bool http_table;
        bool websocket_table;
    };
    // The bucket of 100 exceeds the largest connection limit, 30, so the connection limit is what
    // refuses first, not the rate.
    const common::config::TokenBucketLimiterConfig bucket{.token_generation_rate = 1, .token_bucket_size = 100};
    for (const auto c : std::vector<Case>{{false, false}, {true, false}, {false, true}, {true, true}}) {
        common::config::Config config;
        config.gateway.tcp_max_connections = 10;
        config.gateway.tcp_throttler_limiter_config = bucket;
        config.experimentals.enable_ip_heavy_hitters = true;
        common::config::ThrottlerConfig table;
        table.throttler_limiter_config = bucket;
        table.max_connections = 20;
        if (c.http_table) config.gateway.http_throttler = table;
        // The same table is reused with another limit; http_throttler keeps its 20, as the HTTP
        // refusal below confirms.
        table.max_connections = 30;
        if (c.websocket_table) config.gateway.websocket_throttler = table;
        const auto trackers = build_trackers(config);
        ASSERT_TRUE(trackers.has_value());
        auto& http = *trackers->http;
        auto& websocket = *trackers->websocket;
        // One table is enough to separate the two: with only the HTTP table, HTTP is labelled and
        // limited to 20, while WebSocket has no label and keeps 10.
        EXPECT_EQ(trackers->http == trackers->websocket, !c.http_table && !c.websocket_table);
        EXPECT_EQ(http.protocol(), c.http_table ? std::optional(ProtocolType::Http) : std::nullopt);
        EXPECT_EQ(websocket.protocol(), c.websocket_table ? std::optional(ProtocolType::WebSocket) : std::nullopt);
        EXPECT_TRUE(http.enable_ip_heavy_hitters() && websocket.enable_ip_heavy_hitters());

        std::vector<std::shared_ptr<common::connection_tracker::ConnectionGuard>> held;
        EXPECT_EQ(first_refusal(http, held),
                  fmt::format("Throttling Error: Maximum number of connections ({}) reached", c.http_table ? 20 : 10));
        // Without tables both names refer to one tracker, so the first count's guards go before
        // the second count starts.
        held.clear();
        EXPECT_EQ(
            first_refusal(websocket, held),
            fmt::format("Throttling Error: Maximum number of connections ({}) reached", c.websocket_table ? 30 : 10));
    }
}

}  // namespace
}  // namespace kestrune::http::gateway

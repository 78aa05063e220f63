#include "http/gateway/gateway.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace kestrune::http::gateway {
namespace {

using common::connection_tracker::ProtocolLabel;

TEST(BuildTrackers, SharedOrSeparateByTheThrottlerTables) {
    struct Case {
        bool http_table;
        bool websocket_table;
    };
    for (const auto c : std::vector<Case>{{false, false}, {true, false}, {false, true}, {true, true}}) {
        common::config::Config config;
        config.gateway.tcp_max_connections = 10;
        config.experimentals.enable_ip_heavy_hitters = true;
        common::config::ThrottlerConfig table;
        table.max_connections = 20;
        if (c.http_table) config.gateway.http_throttler = table;
        table.max_connections = 30;
        if (c.websocket_table) config.gateway.websocket_throttler = table;
        const auto trackers = build_trackers(config);
        ASSERT_TRUE(trackers.has_value());
        const auto& http = *trackers->http;
        const auto& websocket = *trackers->websocket;
        EXPECT_EQ(trackers->http == trackers->websocket, !c.http_table && !c.websocket_table);
        EXPECT_EQ(http.settings().max_connections, c.http_table ? 20U : 10U);
        EXPECT_EQ(http.label(), c.http_table ? std::optional(ProtocolLabel::Http) : std::nullopt);
        EXPECT_EQ(websocket.settings().max_connections, c.websocket_table ? 30U : 10U);
        EXPECT_EQ(websocket.label(), c.websocket_table ? std::optional(ProtocolLabel::WebSocket) : std::nullopt);
        EXPECT_TRUE(http.enable_ip_heavy_hitters() && websocket.enable_ip_heavy_hitters());
    }
}

}  // namespace
}  // namespace kestrune::http::gateway

#pragma once

// The parts of a filter tree with no route behind it (no WebSocket route, no proxied-HTTP
// handler, no static files), for serving tests that send only requests no route takes:
// HEAD requests and refused heads.

#include <memory>
#include <tuple>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server/filter_tree.hpp"
#include "support/socket_pair.hpp"

namespace kestrune::http::server {

inline FilterTreeParts routeless_tree(boost::asio::io_context& io, const common::lifeguard::LifeSpanGuard& lifeguard) {
    return FilterTreeParts{
        .websocket = nullptr,
        .http_handler = nullptr,
        .http_tracker = nullptr,
        .lifeguard = lifeguard.watch(),
        .peer = common::connection_peer::ConnectionPeer(common::connection_peer::ConnectionPeer::Direct{{}}),
        .cors = std::make_shared<const CorsSettings>(),
        .statics = std::make_shared<const StaticSettings>(),
        .blocking_pool = io.get_executor()};
}

// A connected socket pair whose served end has a routeless tree: what serving tests run.
struct RoutelessConnection {
    RoutelessConnection() { std::tie(client, served) = testing::socket_pair(io); }
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client{io};
    boost::asio::ip::tcp::socket served{io};
    RequestReadyChannel ready{io, 1};
    common::lifeguard::LifeSpanGuard lifeguard;
    FilterTree tree{routeless_tree(io, lifeguard), ready};
};

}  // namespace kestrune::http::server

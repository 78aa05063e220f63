#pragma once

// The parts of a filter tree with no route behind it (no WebSocket route, no proxied-HTTP
// handler, no static files), for serving tests that send only requests no route takes:
// HEAD requests and refused heads.

#include <memory>

#include <boost/asio/io_context.hpp>

#include "http/server/filter_tree.hpp"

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

}  // namespace kestrune::http::server

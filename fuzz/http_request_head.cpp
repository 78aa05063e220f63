// HTTP/1.1 request heads as a client sends them, read with the serving's parser settings
// (a head of 64 KiB, a body cut at the tree's limit), then through the rules the serving
// applies before any route (the framing and target checks, the upgrade predicate, the
// reply to a refused head) and, when accepted, dispatched through a filter tree whose
// proxied-HTTP handler has a resolver nobody serves.
// - A refused head always gets 400 or 431, with a framed head text.
// - An accepted head has a target the routes take: a path that starts with "/" (or "*"
//   for OPTIONS), a body within the limit unless marked too large, and chunked framing
//   whenever it has a Transfer-Encoding.
// - Dispatch always ends, with a status.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/config/config.hpp"
#include "common/logging/log.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "http/listener/tcp_listener.hpp"
#include "http/server/filter_tree.hpp"
#include "http/server/header_list.hpp"
#include "http/server/http1_serving.hpp"

namespace {

namespace beast_http = boost::beast::http;
using namespace kestrune::http::server;

void check(bool condition) {
    if (!condition) std::abort();
}

void refuse(const boost::system::error_code& code) {
    auto reply = refusal_for(code);
    if (!reply) return;
    const unsigned status = reply->head.result_int();
    check(status == 400 || status == 431);
    check(serialise_head(*reply).ends_with("\r\n\r\n"));
}

class Quiet final : public kestrune::common::logging::LogSink {
public:
    [[nodiscard]] bool enabled(kestrune::common::logging::Level /*level*/, std::string_view /*target*/) const override {
        return false;
    }
    void write(const kestrune::common::logging::Event& /*event*/) override {}
};

// What every connection's tree is built from: one handler, trackers and lifeguard.
struct Shared {
    Shared() {
        kestrune::common::logging::set_sink(std::make_shared<Quiet>());
        (void)kestrune::common::tls_root_certs::SystemRootTlsCertificates::process().init();
        const auto config = kestrune::common::config::Config::parse_from_str(
            "[gateway]\n[resolver]\nurl = \"https://127.0.0.1:1/\"\n");
        check(config.has_value());
        auto created = kestrune::http::http_resources::HttpResourcesHandler::create(**config);
        check(created.has_value());
        handler = std::move(*created);
        auto built = kestrune::http::listener::build_trackers(**config);
        check(built.has_value());
        tracker = built->http;
        cors = std::make_shared<const CorsSettings>(CorsSettings::from_config((*config)->web_resources));
    }
    boost::asio::io_context io;
    std::shared_ptr<const kestrune::http::http_resources::HttpResourcesHandler> handler;
    std::shared_ptr<kestrune::common::connection_tracker::ConnectionTracker> tracker;
    kestrune::common::lifeguard::LifeSpanGuard lifeguard;
    std::shared_ptr<const CorsSettings> cors;
};

void dispatch(Request& request, bool too_large) {
    static Shared shared;
    RequestReadyChannel ready(shared.io, 1);
    FilterTree tree(FilterTreeParts{.websocket = nullptr,
                                    .http_handler = shared.handler,
                                    .http_tracker = shared.tracker,
                                    .lifeguard = shared.lifeguard.watch(),
                                    .peer = kestrune::common::connection_peer::ConnectionPeer(
                                        kestrune::common::connection_peer::ConnectionPeer::Direct{
                                            {boost::asio::ip::make_address("127.0.0.1"), 5555}}),
                                    .cors = shared.cors,
                                    .statics = std::make_shared<const StaticSettings>(),
                                    .blocking_pool = shared.io.get_executor()},
                    ready);
    unsigned status = 0;
    boost::asio::co_spawn(shared.io, tree.dispatch(request, too_large),
                          [&](const std::exception_ptr& thrown, Reply reply) {
                              check(thrown == nullptr);
                              status = reply.head.result_int();
                          });
    shared.io.restart();
    shared.io.run();
    check(status >= 100 && status < 600);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    detail::RequestParser parser;
    parser.header_limit(kMaxRequestHead);
    parser.eager(false);
    boost::system::error_code code;
    std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), code);
    if (code == beast_http::error::need_more) return 0;
    if (code) {
        refuse(code);
        return 0;
    }
    if (!parser.is_header_done()) return 0;
    auto& head = parser.get();
    if (const auto refused = admit_head(head, parser.chunked())) {
        refuse(refused);
        return 0;
    }
    // A body framed by a coding the parser does not read is never taken as no body.
    check(!has_field(head, beast_http::field::transfer_encoding) || parser.chunked());
    const auto target = parse_target(head.method(), head.target());
    check(target.has_value());
    check(target->path.starts_with('/') || (target->path == "*" && head.method() == beast_http::verb::options));
    check(target->path.find('?') == std::string::npos);
    (void)is_websocket_upgrade(head);

    // The body, as the serving reads it: within the limit, or marked too large.
    const auto length = parser.content_length();
    if (length && *length > kMaxRequestBody) {
        dispatch(parser.get(), true);
        return 0;
    }
    parser.body_limit(kMaxRequestBody);
    auto rest = bytes.substr(used);
    while (!parser.is_done() && !rest.empty()) {
        used = parser.put(boost::asio::buffer(rest.data(), rest.size()), code);
        if (code == beast_http::error::need_more) break;
        if (code == beast_http::error::body_limit) {
            dispatch(parser.get(), true);
            return 0;
        }
        if (code) {
            refuse(code);
            return 0;
        }
        if (used == 0) break;
        rest.remove_prefix(used);
    }
    check(parser.get().body().size() <= kMaxRequestBody);
    if (parser.is_done()) dispatch(parser.get(), false);
    return 0;
}

// The filter tree's dispatch: which branch answers, which requests reach a route (and so
// raise the request-ready signal), the WebSocket slot, the body limit.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/config/config.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "http/listener/tcp_listener.hpp"
#include "http/server/filter_tree.hpp"
#include "support/run_async.hpp"
#include "support/temp_files.hpp"

namespace kestrune::http::server {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

// Runs each request through a newly built tree and checks three things: the status, whether the
// ready signal was raised, and whether the WebSocket stub ran.
TEST(FilterTree, DispatchTable) {
    (void)common::tls_root_certs::SystemRootTlsCertificates::process().init();
    // No web resources URL is set, so a GET of "/" that reaches a route still ends in 404. The
    // status alone therefore cannot tell a reached route from a miss, which is why the table also
    // records the signal.
    const auto config = common::config::Config::parse_from_str(
        "[gateway]\n[resolver]\nurl = \"https://resolver.example/api\"\n");
    ASSERT_TRUE(config.has_value()) << config.error().alternate();
    auto handler = http_resources::HttpResourcesHandler::create(**config);
    ASSERT_TRUE(handler.has_value()) << handler.error().alternate();
    auto trackers = listener::build_trackers(**config);
    ASSERT_TRUE(trackers.has_value());

    // A file the static-file route would serve: a request whose body went over the limit
    // still gets 413 for it.
    const testing::TempDir dir;
    const auto root = dir.path();
    // The temporary stream is closed at the end of this statement, so the page is fully on disk
    // before any request asks for it.
    std::ofstream(root / "page.html") << "<p>a page</p>";
    const auto statics = std::make_shared<const StaticSettings>(StaticSettings{.root = root, .extra_headers = {}});

    // This context also serves as the tree's blocking pool, so work posted there runs on the
    // test's own thread while run_async drives it.
    asio::io_context io;
    int upgrades = 0;
    // Stands in for the real upgrade route. It raises the ready signal itself, as the upgrade row
    // expects, and counts its calls so that a 101 can be traced to it.
    const auto websocket = std::make_shared<const UpgradeRoute>(
        [&](const Request& request, const UpgradeConnection& connection) -> std::optional<Reply> {
            ++upgrades;
            notify_request_ready(connection.ready);
            return empty_reply(beast_http::status::switching_protocols, request.version());
        });
    const common::lifeguard::LifeSpanGuard lifeguard;
    // Without the WebSocket route the slot is null, and an upgrade request then falls through to
    // the ordinary GET route: 404, but signalled. The channel is passed in by reference and must
    // outlive the tree.
    const auto tree_for = [&](bool with_websocket, RequestReadyChannel& ready) {
        return FilterTree(
            FilterTreeParts{
                .websocket = with_websocket ? websocket : nullptr,
                .http_handler = *handler,
                .http_tracker = trackers->http,
                .lifeguard = lifeguard.watch(),
                .peer = common::connection_peer::ConnectionPeer(
                    common::connection_peer::ConnectionPeer::Direct{{asio::ip::make_address("127.0.0.1"), 5555}}),
                .cors = std::make_shared<const CorsSettings>(CorsSettings::from_config((*config)->web_resources)),
                .statics = statics,
                .blocking_pool = io.get_executor()},
            ready);
    };

    struct Case {
        const char* name;
        beast_http::verb method;
        std::vector<std::pair<std::string, std::string>> headers;
        // Handed straight to dispatch as the verdict on the body. No body is sent, so this flag,
        // and not the Content-Length of 10241, is what leads to 413.
        bool too_large;
        bool with_websocket;
        unsigned status;
        bool signalled;  // reached a route
        std::string target = "/";
    };
    // Connection is a token list and Upgrade is in mixed case, so the row passes only if the list
    // is searched and case is ignored.
    const std::vector<std::pair<std::string, std::string>> upgrade = {
        {"Connection", "keep-alive, Upgrade"},
        {"Upgrade", "WebSocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    // Rows that share a status are told apart by the signal. A POST with a length reaches its
    // route and one without does not, though both give 404; HEAD and PUT reach none. The preflight
    // is refused because the config allows no methods. Over the limit, 413 wins even for a file
    // that exists.
    const std::vector<Case> cases = {
        {"GET", beast_http::verb::get, {}, false, true, 404, true},
        {"HEAD", beast_http::verb::head, {}, false, true, 404, false},
        {"PUT", beast_http::verb::put, {}, false, true, 404, false},
        {"POST with a length", beast_http::verb::post, {{"Content-Length", "0"}}, false, true, 404, true},
        {"POST without a length", beast_http::verb::post, {}, false, true, 404, false},
        {"POST over the limit", beast_http::verb::post, {{"Content-Length", "10241"}}, true, true, 413, false},
        {"GET over the limit", beast_http::verb::get, {{"Transfer-Encoding", "chunked"}}, true, true, 413, false},
        {"OPTIONS without origin", beast_http::verb::options, {}, false, true, 200, true},
        {"preflight with empty lists",
         beast_http::verb::options,
         {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "POST"}},
         false,
         true,
         404,
         false},
        {"upgrade", beast_http::verb::get, upgrade, false, true, 101, true},
        {"upgrade refused", beast_http::verb::get, upgrade, false, false, 404, true},
        {"GET of a file", beast_http::verb::get, {}, false, true, 200, true, "/page.html"},
        {"GET of a file over the limit",
         beast_http::verb::get,
         {{"Transfer-Encoding", "chunked"}},
         true,
         true,
         413,
         false,
         "/page.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new channel for each row, so an earlier signal cannot be mistaken for this one. Its
        // single slot holds the signal until it is checked after dispatch, with no receiver
        // waiting.
        RequestReadyChannel ready(io, 1);
        auto tree = tree_for(c.with_websocket, ready);
        Request request(c.method, c.target, 11);
        for (const auto& [name, value] : c.headers) request.set(name, value);
        // The counter runs across all rows, so only the difference says whether this request
        // reached the stub.
        const int upgrades_before = upgrades;
        const auto reply = testing::run_async(io, tree.dispatch(request, c.too_large));
        EXPECT_EQ(reply.head.result_int(), c.status);
        EXPECT_EQ(ready.ready(), c.signalled);
        EXPECT_EQ(upgrades - upgrades_before, c.status == 101 ? 1 : 0);
    }
}

}  // namespace
}  // namespace kestrune::http::server

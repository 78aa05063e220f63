// HTTP/2 streams answered by the filter tree: an upgrade request never reaches the
// WebSocket route (the tree's predicate never holds for it), an absolute-form path reaches
// it as its origin form, and a stream reset while its proxied request waits on the target
// releases the request's gauge and its target connection.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>

#include "common/config/config.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "http/h2/h2_test_client.hpp"
#include "http/listener/tcp_listener.hpp"
#include "http/server/http_serving.hpp"
#include "support/fake_https_server.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/run_async.hpp"

namespace kestrune::http::server {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using std::chrono::seconds;

class H2Streams : public ::testing::Test {
protected:
    void SetUp() override {
        (void)common::tls_root_certs::SystemRootTlsCertificates::process().init();
        target_.answer(testing::FakeReply{.then = testing::FakeReply::Then::Silence});
        const auto config = common::config::Config::parse_from_str(
            "[gateway]\n[resolver]\nurl = \"https://127.0.0.1:9443/\"\n[web-resources]\nurl = \"" + target_.url("/") +
            "\"\nca-file = \"" + target_.ca_file().string() + "\"\n");
        ASSERT_TRUE(config.has_value()) << config.error().alternate();
        auto handler = http_resources::HttpResourcesHandler::create(**config);
        ASSERT_TRUE(handler.has_value()) << handler.error().alternate();
        auto trackers = listener::build_trackers(**config);
        ASSERT_TRUE(trackers.has_value());
        tree_.emplace(
            FilterTreeParts{
                .websocket = nullptr,
                .http_handler = *handler,
                .http_tracker = trackers->http,
                .lifeguard = lifeguard_.watch(),
                .peer = common::connection_peer::ConnectionPeer(
                    common::connection_peer::ConnectionPeer::Direct{{asio::ip::make_address("127.0.0.1"), 5555}}),
                .cors = std::make_shared<const CorsSettings>(CorsSettings::from_config((*config)->web_resources)),
                .statics = std::make_shared<const StaticSettings>(),
                .blocking_pool = io_.get_executor()},
            ready_);
    }

    // The gauge of HTTP requests in flight, as the recorder saw it move.
    double gauge() const {
        double value = 0;
        for (const auto& record : metrics_.records()) {
            if (record.metric != common::metrics::Metric::CurrentNetworkConnections) continue;
            if (record.op == testing::RecordedMetric::Op::IncrementGauge) value += record.value;
            if (record.op == testing::RecordedMetric::Op::DecrementGauge) value -= record.value;
        }
        return value;
    }

    testing::FakeMetricsRecorder metrics_;
    testing::FakeHttpsServer target_;
    asio::io_context io_;
    RequestReadyChannel ready_{io_, 1};
    common::lifeguard::LifeSpanGuard lifeguard_;
    std::optional<FilterTree> tree_;
};

TEST_F(H2Streams, AnUpgradeRequestNeverReachesTheWebSocketRoute) {
    Request request(beast_http::verb::get, "/ws", 20);
    request.set(beast_http::field::connection, "Upgrade");
    request.set(beast_http::field::upgrade, "websocket");
    request.set(beast_http::field::sec_websocket_version, "13");
    request.set(beast_http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    ASSERT_TRUE(is_websocket_upgrade(request));
    target_.answer(testing::FakeReply{});
    const auto handler = h2_stream_handler(*tree_);
    const auto reply = testing::run_async(io_, handler(request, false));
    // The tree saw no upgrade (its WebSocket branch takes only what the predicate does).
    EXPECT_FALSE(is_websocket_upgrade(request));
    EXPECT_EQ(reply.head.result_int(), 200U);  // proxied as a plain GET
}

// A ":path" in absolute form (the HTTP/2 layer lets one through under a scheme other than
// http and https) reaches the tree as its origin form, as an HTTP/1.1 target does; one the
// tree takes in no form is answered 400 without reaching it.
TEST_F(H2Streams, AnAbsoluteFormPathReachesTheTreeInItsOriginForm) {
    target_.answer(testing::FakeReply{});
    const auto handler = h2_stream_handler(*tree_);
    const struct {
        std::string_view path;
        unsigned status;
    } cases[] = {
        {"https://gw.example/page?q=1", 200},
        {"https://user@gw.example/page", 400},
        {"ftp://gw.example/page", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto before = target_.requests().size();
        Request request(beast_http::verb::get, c.path, 20);
        const auto reply = testing::run_async(io_, handler(request, false));
        EXPECT_EQ(reply.head.result_int(), c.status);
        EXPECT_EQ(target_.requests().size(), before + (c.status == 200 ? 1 : 0));
    }
    ASSERT_EQ(target_.requests().size(), 1u);
    EXPECT_TRUE(target_.requests()[0].starts_with("GET /page?q=1 HTTP/1.1\r\n")) << target_.requests()[0];
}

TEST_F(H2Streams, ResetReleasesTheProxiedRequestsGaugeAndTarget) {
    h2::ServerSession session(io_.get_executor(), h2_stream_handler(*tree_), h2_limits());
    h2::testing::TestClient client;
    const auto id = client.request("GET", "/silent");
    const auto pump_until = [&](auto done) {
        const auto give_up = std::chrono::steady_clock::now() + seconds(10);
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            const auto to_server = client.output();
            if (!to_server.empty()) (void)session.receive(to_server);
            io_.run_one_for(std::chrono::milliseconds(5));
            const auto to_client = session.take_output(1 << 20);
            if (to_client && !to_client->empty()) client.input(*to_client);
        }
        return done();
    };
    ASSERT_TRUE(pump_until([&] { return target_.requests().size() == 1; }));
    EXPECT_GT(gauge(), 0);
    client.reset(id);
    EXPECT_TRUE(pump_until([&] { return gauge() == 0 && session.running_streams() == 0; }));
    EXPECT_TRUE(target_.wait_for_closed(1, seconds(10)));
    EXPECT_FALSE(client.answer(id).status.has_value());
}

}  // namespace
}  // namespace kestrune::http::server

// What the filter tree adds to each request, against Beast's parse of the same head in the
// same run: a keep-alive GET for a path nobody serves runs the whole tree (request-ready
// signal, admission, the proxied-HTTP handler's routing, the static-file route, the 404)
// and writes its log lines, the access-log line among them, to a text log whose file
// forgets what it gets. Goal: dispatch plus access log at most 2x the parse.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/config/config.hpp"
#include "common/logging/log.hpp"
#include "common/logging/log_writer.hpp"
#include "common/observability/log_setup/gateway_sink.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "http/listener/tcp_listener.hpp"
#include "http/server/filter_tree.hpp"
#include "support/ratio.hpp"

namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using namespace kestrune;
using common::logging::LogFileSystem;

// A browser's request for a page the gateway does not have.
constexpr std::string_view kHead =
    "GET /nothing/here.html?v=3 HTTP/1.1\r\n"
    "Host: gateway.example:8443\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

http::server::Request parse(std::string_view head) {
    beast_http::request_parser<beast_http::vector_body<std::uint8_t>> parser;
    parser.header_limit(64 * 1024);
    parser.eager(true);
    boost::system::error_code error;
    parser.put(asio::buffer(head.data(), head.size()), error);
    return parser.release();
}

void BM_BeastParseHead(benchmark::State& state) {
    for (auto _ : state) {
        auto request = parse(kHead);
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_BeastParseHead);

// A file system that accepts and forgets everything.
class NullFileSystem final : public LogFileSystem {
    struct File final : common::logging::LogFile {
        std::uint64_t size() const override { return 0; }
        std::error_code write(std::string_view) override { return {}; }
        std::error_code flush() override { return {}; }
    };

public:
    std::error_code open_append(const std::string&, std::unique_ptr<common::logging::LogFile>& file) override {
        file = std::make_unique<File>();
        return {};
    }
    std::error_code rename(const std::string&, const std::string&) override { return {}; }
    std::error_code remove(const std::string&) override { return {}; }
    std::vector<std::string> list(const std::string&) override { return {}; }
};

struct DispatchSetup {
    bool signal_raised = true;  // a keep-alive connection past its first request
    common::logging::Level log_level = common::logging::Level::Info;
};

void dispatch(benchmark::State& state, DispatchSetup setup) {
    using namespace common::logging;
    auto file = std::make_unique<RollingFile>("/null", "gateway.log", RollingPolicy{},
                                              std::make_shared<NullFileSystem>(), LogClockSeam{},
                                              [](const std::string&) {});
    (void)file->open();
    const auto writer = std::make_shared<LogWriter>(std::move(file));
    set_sink(std::make_shared<GatewayLogSink>(
        GatewayLogSink::TextLog{writer, LevelFilter::program_default(setup.log_level), false}, std::nullopt));

    (void)common::tls_root_certs::SystemRootTlsCertificates::process().init();
    // Throttlers as wide as the load script's: with the defaults the bucket empties within
    // the first second and the run would measure 429s instead of the 404.
    const auto config = common::config::Config::parse_from_str(
        "[gateway]\n"
        "tcp-max-connections = 1000000\n"
        "tcp-throttler-token-bucket-size = 1000000000\n"
        "tcp-throttler-token-generation-rate = 1000000000\n"
        "tcp-default-ip-throttler-token-bucket-size = 1000000000\n"
        "tcp-default-ip-throttler-token-generation-rate = 1000000000\n"
        "[resolver]\nurl = \"https://resolver.example/api\"\n");
    auto handler = http::http_resources::HttpResourcesHandler::create(**config);
    auto trackers = http::listener::build_trackers(**config);
    if (!config || !handler || !trackers) {
        state.SkipWithError("the gateway's parts could not be built");
        return;
    }
    asio::io_context io;
    const common::lifeguard::LifeSpanGuard lifeguard;
    http::server::RequestReadyChannel ready(io, 1);
    http::server::FilterTree tree(
        http::server::FilterTreeParts{
            .websocket = nullptr,
            .http_handler = *handler,
            .http_tracker = trackers->http,
            .lifeguard = lifeguard.watch(),
            .peer = common::connection_peer::ConnectionPeer(
                common::connection_peer::ConnectionPeer::Direct{{asio::ip::make_address("127.0.0.1"), 5555}}),
            .cors = std::make_shared<const http::server::CorsSettings>(
                http::server::CorsSettings::from_config((*config)->web_resources)),
            .statics = std::make_shared<const http::server::StaticSettings>(),
            .blocking_pool = io.get_executor()},
        ready);
    // Past its first requests a keep-alive connection finds the signal raised and says so
    // in a WARN line each time.
    (void)ready.try_send(boost::system::error_code{});

    auto request = parse(kHead);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) {
                if (!setup.signal_raised) (void)ready.try_receive([](boost::system::error_code) {});
                auto reply = co_await tree.dispatch(request, false);
                benchmark::DoNotOptimize(reply);
            }
        },
        asio::detached);
    io.run();
    set_sink(nullptr);
}

void BM_DispatchAndAccessLog(benchmark::State& state) { dispatch(state, {}); }
BENCHMARK(BM_DispatchAndAccessLog);

// For the breakdown: a connection's first request (no WARN line), and the text log off.
void BM_DispatchFirstRequest(benchmark::State& state) { dispatch(state, {.signal_raised = false}); }
BENCHMARK(BM_DispatchFirstRequest);

void BM_DispatchWithoutLog(benchmark::State& state) { dispatch(state, {.log_level = common::logging::Level::Error}); }
BENCHMARK(BM_DispatchWithoutLog);

}  // namespace

int main(int argc, char** argv) {
    kestrune::bench::add_ratio("dispatch and access log / Beast parse of the head", "BM_DispatchAndAccessLog",
                               "BM_BeastParseHead", 2.0);
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& reporter) {
        for (const auto& [label, measured] :
             {std::pair{"first request of a connection / Beast parse", "BM_DispatchFirstRequest"},
              std::pair{"dispatch, text log off / Beast parse", "BM_DispatchWithoutLog"}}) {
            if (const auto ratio = reporter.ratio(measured, "BM_BeastParseHead")) {
                kestrune::bench::print_ratio(label, *ratio);
            }
        }
    });
}

// observability_demo: runs start-up's logging and metric steps on a sample configuration
// and shows what an operator gets from them.
//
//   observability_demo <work directory>
//
// Writes <work directory>/kestrune.toml (text and JSON logs in <work directory>/logs,
// rolled at a small size; StatsD endpoints on 127.0.0.1 and ::1 where this program
// listens itself), reads it as start-up does, sets up the logs and the metrics, emits
// every structured connection event and a burst of lines that rolls the logs, stops the
// exporter (its last report goes out) and prints the datagrams received, the events
// found in the JSON logs and the log files. Exit status: 0 shown, 1 a step failed, 2 usage.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "common/config/config.hpp"
#include "common/config/entry/entry.hpp"
#include "common/gateway_errors/gateway_error.hpp"
#include "common/logging/log.hpp"
#include "common/observability/json_log_utils/json_log_utils.hpp"
#include "common/observability/log_setup/setup.hpp"
#include "common/observability/log_tags/log_tags.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/observability/metrics/gauge_guard.hpp"
#include "common/observability/metrics/settings.hpp"
#include "common/observability/metrics/status_code.hpp"
#include "common/observability/metrics_setup/setup.hpp"
#include "common/observability/observability_logs/observability_logs.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"
#include "common/peer/tcp_info/tcp_info.hpp"
#include "lib/startup_logging.hpp"
#include "support/udp_sink.hpp"

namespace {

namespace fs = std::filesystem;
namespace config = kestrune::common::config;
namespace logging = kestrune::common::logging;
namespace metrics = kestrune::common::metrics;
namespace events = kestrune::common::observability_logs;
namespace json_log_utils = kestrune::common::json_log_utils;
namespace gateway_errors = kestrune::common::gateway_errors;
using kestrune::common::connection_peer::ConnectionPeer;
using logging::Level;
using metrics::Metric;
using metrics::ProtocolType;

constexpr std::string_view kLogTarget = "kestrune_lib::tools::observability_demo";
// Each burst message is at least 68 characters, so 400 of them come to more than 27,000 bytes of
// text. That exceeds the 16384-byte max-file-size in sample_config, so a lower count or a larger
// size could leave the logs unrolled.
constexpr int kBurstLines = 400;

using kestrune::testing::UdpSink;

// The directory and endpoints go into quoted TOML strings as they are, with no escaping, so they
// must hold no double quote or backslash.
std::string sample_config(const fs::path& logs, const std::vector<std::string>& endpoints) {
    std::string list;
    // The separator depends on whether anything was added yet: endpoints a and b give "a", "b"
    // with no leading or trailing comma. An empty vector would give an empty array.
    for (const auto& endpoint : endpoints) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", endpoint);
    // The text is a format string as well as TOML: each {} is a placeholder, and a literal brace
    // added to it, such as an inline table, would have to be doubled.
    return fmt::format(R"([gateway]

[resolver]
url = "https://resolver.example/api"

[log]
directory = "{}"
level = "info"
enable-json-log = true
max-file-size = 16384
rotate = 3
root-tags = "demo"

[metrics-reporter-statsd]
endpoints = [{}]
additional-dimensions = ["Region,demo"]
)",
                       logs.string(), list);
}

// Supplies the failed outcome for the session resolution event; emit_connection_events follows it
// with a SessionRoute, so that the log holds both forms.
gateway_errors::GatewayError route_not_found() {
    return {gateway_errors::ConnectionTerminated{gateway_errors::RouteNotFound{}}, std::nullopt, false,
            kestrune::common::errors::Error("Route not found")};
}

// One connection's life, as the connection paths report it.
void emit_connection_events(const logging::Span& span) {
    // run() creates the span with an empty region, so this comes ahead of the events emitted under
    // it.
    json_log_utils::set_region(span, true);
    // The address is from a range reserved for documentation, and with its port it repeats the
    // client_address text that run() puts on the span. Change the two together.
    const ppv2_parser::SocketAddress client{boost::asio::ip::make_address("192.0.2.1"), 50123};
    json_log_utils::log_connection_info(span, ConnectionPeer(ConnectionPeer::Direct{client}), "s-1");

    kestrune::common::proto::setup::SoftwareInfo software;
    software.set_name("DemoClient");
    software.set_os("linux");
    software.set_arch("x86_64");
    software.set_hostname("desk-1");
    // mutable_version() creates the nested message on first use and then returns the same one, so
    // the three calls fill a single version, 1.2.3.
    software.mutable_version()->set_major(1);
    software.mutable_version()->set_minor(2);
    software.mutable_version()->set_revision(3);
    events::connection_attempt_event(span, ProtocolType::WebSocket, "demo", &software);
    json_log_utils::log_client_info(span, software);

    events::session_resolution_event(span, ProtocolType::WebSocket, route_not_found());
    kestrune::common::log_tags::LogTags tags({{"workspaceId", "ws-1"}, {"team", "blue"}});
    events::session_resolution_event(span, ProtocolType::WebSocket,
                                     events::SessionRoute{{"10.0.0.5"}, 443, tags, true});
    // The conduit event also goes out twice, first as an error with no target type and then as a
    // route with no tags, which covers the optional parts left empty.
    events::conduit_session_resolution_event(span, ProtocolType::Http,
                                             events::HttpProxyErrorView{"Redirect error", std::nullopt});
    events::conduit_session_resolution_event(span, ProtocolType::Http, events::ConduitRoute{{"10.0.0.6"}, 9443, {}});
    json_log_utils::log_destination_address(span, "10.0.0.5", 443, "/desk", "s-1");
    events::host_unreachable_event(span, ProtocolType::WebSocket);
    events::gateway_retry_event(span, ProtocolType::WebSocket);
    events::successful_connection_event(span, ProtocolType::WebSocket);

    // The cookie and the query string in the URL below are sample values of the kind an operator
    // would look for in the logs, to see how such data is written there.
    const events::HeaderEntry request_headers[] = {{"Host", "gw.example"}, {"Cookie", "secret=1"}};
    events::http_request_event(span, metrics::HttpTargetType::Orbel,
                               events::HttpRequestView{"GET", "https://gw.example/desk?x=1", request_headers});
    const events::HeaderEntry response_headers[] = {{"Content-Type", "text/html"}};
    events::http_response_event(span, metrics::HttpTargetType::Orbel, events::HttpResponseView{200, response_headers});
    events::http_response_event(span, metrics::HttpTargetType::StaticWebServer,
                                events::HttpProxyErrorView{"Redirect error", metrics::HttpTargetType::StaticWebServer});

    kestrune::common::tcp_info::TcpInfo sample;
    sample.state = kestrune::common::tcp_info::TcpState::TcpEstablished;
    sample.rtt_ms = 1.5;
    sample.bytes_sent = 5120;
    // One third has no finite decimal form, so the logged value shows how a long fraction is
    // written.
    sample.data_segs_retrans_rate = 1.0 / 3.0;
    json_log_utils::log_tcp_info(span, sample);
    json_log_utils::log_connection_error(span, "Connection closed by the client");
    events::connection_end_event(span, ProtocolType::WebSocket, "client", nullptr);
}

void emit_metrics() {
    const metrics::Label websocket[] = {metrics::protocol_label(ProtocolType::WebSocket), {"Tenant", "t1"}};
    metrics::increment_counter(Metric::ClientNetworkIn, websocket, 5120);
    // 0.125 is exact in binary, so the value itself brings no rounding error into the report.
    metrics::record_histogram(Metric::LatencyOverhead, websocket, 0.125);
    // The guard needs a name: an unnamed temporary would be destroyed at the end of this
    // statement. As a local it lasts until the function returns, which is still before run()
    // destroys the exporter.
    const metrics::GaugeIncrementGuard connected(Metric::CurrentConnectedClients, ProtocolType::WebSocket);
    const metrics::Label http[] = {metrics::protocol_label(ProtocolType::Http),
                                   {"HttpTargetType", metrics::label_value(metrics::HttpTargetType::Orbel)}};
    metrics::emit_status_code_metric(200, true, http);
}

// The observability_event (or the message) of every line of the JSON logs, oldest file
// first.
std::vector<std::string> json_log_events(const fs::path& logs) {
    std::vector<fs::path> files;
    // The count matches rotate = 3 in sample_config, and a higher suffix is an older file: .3, .2,
    // .1, then the file without a suffix. Raising rotate without this loop would leave the oldest
    // events out.
    for (int k = 3; k >= 1; --k) files.push_back(logs / fmt::format("gateway-json.log.{}", k));
    files.push_back(logs / "gateway-json.log");
    std::vector<std::string> out;
    for (const auto& file : files) {
        // A rolled file that does not exist leaves the stream failed, so the loop below reads
        // nothing from it and goes on to the next file.
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            // The last argument turns exceptions off: a malformed line gives a discarded value,
            // which is listed as such instead of ending the program.
            const auto json = nlohmann::json::parse(line, nullptr, false);
            if (json.is_discarded()) {
                out.push_back("<not JSON>");
            } else if (json.contains("observability_event")) {
                // The conversion to std::string throws if the field holds another JSON type. Lines
                // without this field are listed only when their target is "json"; the rest are
                // skipped.
                out.push_back(json["observability_event"]);
            } else if (json.value("target", "") == "json" && json.contains("message")) {
                out.push_back(json["message"]);
            }
        }
    }
    return out;
}

int run(const fs::path& work) {
    const fs::path logs = work / "logs";
    std::error_code ignored;
    // Whatever an earlier run left in the logs directory is deleted, so the events and files
    // printed at the end belong to this run. A failure to delete does not stop the run.
    fs::remove_all(logs, ignored);
    // This also creates the work directory if it is missing, which writing the configuration file
    // relies on. Failure throws, and nothing here catches it.
    fs::create_directories(logs);

    // The listeners open before the configuration is written because their port numbers go into
    // it.
    auto listener4 = UdpSink::open(false);
    if (!listener4) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
        return 1;
    }
    // IPv6 is optional, unlike IPv4: without it the run continues with one endpoint, and the later
    // IPv6 output is skipped.
    auto listener6 = UdpSink::open(true);
    std::vector<std::string> endpoints{fmt::format("127.0.0.1:{}", listener4->port())};
    if (listener6) {
        // The brackets separate the colons of the IPv6 address from the one before the port.
        endpoints.push_back(fmt::format("[::1]:{}", listener6->port()));
    } else {
        std::printf("::1 is not available here: the IPv4 endpoint alone is used\n");
    }

    const fs::path config_path = work / "kestrune.toml";
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the next line reads it back.
    std::ofstream(config_path) << sample_config(logs, endpoints);
    auto text = config::read_config_file(config_path.string());
    if (!text) {
        std::fprintf(stderr, "%s\n", text.error().alternate().c_str());
        return 1;
    }
    const auto parsed = config::Config::parse_from_str(*text);
    if (!parsed) {
        std::fprintf(stderr, "%s\n", parsed.error().alternate().c_str());
        return 1;
    }
    // This is a reference into what parsed holds, so parsed has to stay alive for as long as
    // settings is used.
    const config::Config& settings = **parsed;

    // Start-up's logging step.
    auto filter = logging::init_logging(settings.log);
    if (!filter) {
        std::fprintf(stderr, "Error: %s\n", filter.error().alternate().c_str());
        return 1;
    }
    // The root span is set before the first line is logged, so that no line of this run precedes
    // it.
    logging::set_root_span(kestrune::lib::setup_log_span(settings.log.root_tags));
    KLOG_INFO("Observability demo: configuration {}", config_path.string());

    // Start-up's metric steps.
    const auto& statsd = settings.metrics_reporter_statsd;
    // The second call runs only if the first returned true; false from either ends the run before
    // an exporter exists.
    if (!metrics::init_blocked_metrics({}) ||
        !metrics::init_include_tenant_dimension(statsd.include_tenant_dimension)) {
        std::fprintf(stderr, "metric settings stored twice\n");
        return 1;
    }
    {
        // The exporter is confined to this block so that it is destroyed before the sockets are
        // read below. With a longer life, its final report would be missing from the printed
        // datagrams.
        auto exporter = metrics::init_metrics_reporter(statsd);
        if (!exporter) {
            std::fprintf(stderr, "Error: %s\n", exporter.error().alternate().c_str());
            return 1;
        }
        const Metric websocket_metrics[] = {Metric::ClientNetworkIn, Metric::LatencyOverhead,
                                            Metric::CurrentConnectedClients};
        // Registration has to precede the pause below, since the histogram's sampling period is
        // counted from it.
        metrics::register_metrics(websocket_metrics, ProtocolType::WebSocket);

        // The burst runs before the connection events, so the rolling it causes discards older
        // lines and not those events.
        for (int i = 0; i < kBurstLines; ++i) {
            KLOG_INFO({{"line", i}}, "Burst line {} of {}: enough text to fill the small log files quickly", i + 1,
                      kBurstLines);
        }
        const auto connection = logging::Span::create(
            Level::Info, "kestrune_lib", "Connection",
            {{"id", 7}, {"client_address", "192.0.2.1:50123"}, {"region", std::nullopt}});
        emit_connection_events(connection);
        // A histogram keeps one sample per sampling period, counted from its registration.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        emit_metrics();
        KLOG_INFO("Stopping the metrics exporter: its last report follows");
    }  // the exporter's final report goes out here

    std::printf("StatsD datagrams at 127.0.0.1:\n");
    for (const auto& datagram : listener4->receive_until_quiet(std::chrono::seconds(5), std::chrono::milliseconds(200)))
        std::printf("%s\n--\n", datagram.c_str());
    if (listener6) {
        std::printf("StatsD datagrams at [::1]:\n");
        for (const auto& datagram :
             listener6->receive_until_quiet(std::chrono::seconds(5), std::chrono::milliseconds(200)))
            std::printf("%s\n--\n", datagram.c_str());
    }

    KLOG_INFO("Observability demo done");
    // The log files are read and measured right after this, so it must follow the last log line;
    // text still buffered would be missing from both.
    logging::flush_and_stop();

    std::printf("JSON log events: ");
    for (const auto& event : json_log_events(logs)) std::printf("%s; ", event.c_str());
    std::printf("\nLog files:\n");
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(logs)) files.push_back(entry.path());
    // Directory iteration has no defined order. Sorting by path puts each log directly before its
    // numbered files.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        // The cast matches %ju, which takes a uintmax_t. The temporary from filename() lives until
        // the call ends, so its c_str() stays valid.
        std::printf("  %s (%ju bytes)\n", file.filename().c_str(), static_cast<std::uintmax_t>(fs::file_size(file)));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <work directory>\n", argv[0]);
        return 2;
    }
    return run(argv[1]);
}

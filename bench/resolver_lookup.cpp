// What a session lookup costs the gateway. Two figures, each against a baseline of the
// same run:
//   - the CPU path of one lookup without the network (the request's query and body, the
//     strict parse and binding of a 1 KiB reply, the route) against a plain nlohmann parse
//     of that reply: the strictness and the records must stay within a small factor;
//   - a lookup to a loopback resolver over a kept-alive connection against one whose
//     resolver closes after every answer, so that each lookup opens a new TLS connection:
//     the pool is what makes lookups cheap.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "common/config/config.hpp"
#include "common/logging/log.hpp"
#include "common/resolver/reply.hpp"
#include "common/resolver/requests.hpp"
#include "common/resolver/resolver.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "support/fake_https_server.hpp"
#include "support/ratio.hpp"

namespace {

namespace resolver = kestrune::common::resolver;
namespace config = kestrune::common::config;
using kestrune::common::metrics::ProtocolType;

// A reply of about 1 KiB with every member the resolver may send.
std::string one_kib_reply() {
    std::string tags;
    for (int i = 0; i < 10; ++i)
        tags += fmt::format(R"({}{{"Key":"tag-key-{}","Value":"tag-value-{}-abcdefgh"}})", i ? "," : "", i, i);
    std::string reply = fmt::format(
        R"({{"SessionId":"acme-0-0123456789abcdef","TransportProtocol":"HTTP","OrbelServerEndpoint":"server-01.example",)"
        R"("SecondaryOrbelEndpoints":["server-02.example","server-03.example"],"Port":8443,"WebUrlPath":"web/app",)"
        R"("ExtensionData":"{}","LogTags":[{}],"GatewayFeatures":{{"QuicCongestionControl":"enabled"}},)"
        R"("ProtocolFeatures":{{"QuicStreams":"disabled"}},"FirstTimeSessionResolved":false,)"
        R"("HealthCheckAddress":"10.0.0.5:22"}})",
        std::string(300, 'x'), tags);
    return reply;
}

const std::string& reply_text() {
    static const std::string text = one_kib_reply();
    return text;
}

void BM_PlainParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(reply_text()));
    state.counters["reply_bytes"] = static_cast<double>(reply_text().size());
}
BENCHMARK(BM_PlainParse);

void BM_LookupCpuPath(benchmark::State& state) {
    const boost::urls::url base("https://resolver.example/api/");
    const std::optional<std::string> extension_data = "k=v";
    for (auto _ : state) {
        const auto request = resolver::ResolveSessionRequest::make(std::nullopt, "acme-0-0123456789abcdef",
                                                                   ProtocolType::WebSocket, true, true, extension_data);
        boost::urls::url url;
        (void)boost::urls::resolve(base, *boost::urls::parse_relative_ref(request.query_reference()), url);
        benchmark::DoNotOptimize(url);
        benchmark::DoNotOptimize(request.to_json_text());
        auto reply = resolver::ResolverServiceResponse::from_json_text(reply_text());
        if (!reply) state.SkipWithError("the reply does not bind");
        benchmark::DoNotOptimize(resolver::Route::from_reply(std::move(*reply)));
    }
}
BENCHMARK(BM_LookupCpuPath);

// One loopback resolver answering 404 to every lookup, keeping its connections or not.
struct Loopback {
    explicit Loopback(bool keep_alive) {
        kestrune::testing::FakeReply answer;
        answer.status_line = "HTTP/1.1 404 Not Found";
        answer.then = keep_alive ? kestrune::testing::FakeReply::Then::KeepOpen
                                 : kestrune::testing::FakeReply::Then::Close;
        fake.answer(answer);
        (void)kestrune::common::tls_root_certs::SystemRootTlsCertificates::process().init();
        config::ResolverConfig section;
        section.ca_file = fake.ca_file();
        section.ciphers_tls = {config::CipherSuite::Tls13Aes128GcmSha256};
        section.supported_tls_versions = {config::TlsVersion::Tls13};
        section.http_establish_timeout = std::chrono::seconds(5);
        section.max_request_duration = std::chrono::seconds(5);
        section.url = boost::urls::url(fake.url("/api/"));
        auto created = resolver::Resolver::create(section);
        if (created) resolver = *created;
    }

    bool lookup_once() {
        bool ok = false;
        bool done = false;
        boost::asio::co_spawn(
            io,
            [this, &ok, &done]() -> boost::asio::awaitable<void> {
                kestrune::common::logging::Span parent;
                std::string session_id = "acme-0-1";
                std::optional<kestrune::common::connection_peer::ConnectionPeer> peer;
                std::optional<std::string> extension_data;
                const auto result = co_await resolver->lookup(std::move(parent), std::move(peer), std::move(session_id),
                                                              ProtocolType::WebSocket, std::nullopt,
                                                              std::move(extension_data));
                ok = result.has_value();
                done = true;
            },
            boost::asio::detached);
        // Until the lookup ends: the client's idle-connection timers keep the context busy.
        io.restart();
        while (!done && io.run_one() != 0) {
        }
        return ok;
    }

    kestrune::testing::FakeHttpsServer fake;
    boost::asio::io_context io;
    std::shared_ptr<resolver::Resolver> resolver;
};

void run_lookups(benchmark::State& state, bool keep_alive) {
    Loopback loopback(keep_alive);
    if (!loopback.resolver) {
        state.SkipWithError("the resolver cannot be built");
        return;
    }
    for (auto _ : state) {
        if (!loopback.lookup_once()) state.SkipWithError("a lookup failed");
    }
    state.counters["connections"] = static_cast<double>(loopback.fake.connections());
}

void BM_PooledLookup(benchmark::State& state) { run_lookups(state, true); }
void BM_NewConnectionLookup(benchmark::State& state) { run_lookups(state, false); }
BENCHMARK(BM_PooledLookup)->UseRealTime();
BENCHMARK(BM_NewConnectionLookup)->UseRealTime();

// Lookups log their responses; the figures are what this program prints.
class QuietSink final : public kestrune::common::logging::LogSink {
public:
    [[nodiscard]] bool enabled(kestrune::common::logging::Level /*level*/, std::string_view /*target*/) const override {
        return false;
    }
    void write(const kestrune::common::logging::Event& /*event*/) override {}
};

}  // namespace

int main(int argc, char** argv) {
    kestrune::common::logging::set_sink(std::make_shared<QuietSink>());
    kestrune::bench::add_ratio("lookup CPU path / plain parse", "BM_LookupCpuPath", "BM_PlainParse", 3.0);
    kestrune::bench::add_ratio("pooled lookup / new-connection lookup", "BM_PooledLookup/real_time",
                               "BM_NewConnectionLookup/real_time", 0.3);
    return kestrune::bench::run_and_report_ratios(argc, argv);
}

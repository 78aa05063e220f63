// A request over a kept-alive pooled connection, as a ratio to one that opens a new TLS
// connection each time (the server answers "connection: close"), both against the
// loopback fake server and both reading the whole small body.

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include "common/config/config.hpp"
#include "common/http_client/http_client.hpp"
#include "common/tls/tls_builders.hpp"
#include "support/fake_https_server.hpp"
#include "support/ratio.hpp"
#include "support/temp_files.hpp"
#include "support/test_pki.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestrune::common;
using kestrune::testing::FakeHttpsServer;
using kestrune::testing::FakeReply;

// The constructor's steps depend on each other: the server must exist before its CA file can be
// named, and `roots` must be initialised before the TLS builder takes it. A failed step throws, so
// a constructed Setup has a client.
struct Setup {
    FakeHttpsServer server;
    kestrune::testing::TempDir dir;
    std::unique_ptr<tls_root_certs::SystemRootTlsCertificates> roots;
    std::shared_ptr<http_client::HttpClient> client;
    asio::io_context io;  // the pooled sockets' context, for every run

    Setup() {
        server.answer([](std::size_t, const std::string& request) {
            FakeReply reply{.body = std::string(200, 'r')};
            // The space after the path makes the match exact: "GET /close HTTP/1.1" gets the
            // header, "GET /closed HTTP/1.1" would not.
            if (request.starts_with("GET /close ")) reply.headers.emplace_back("connection", "close");
            return reply;
        });
        const auto bundle = dir / "roots.pem";
        // A freshly made CA, unrelated to the server, gives the root store a bundle to load; the
        // server's own CA comes in through `ca_file` below.
        kestrune::testing::write_file(bundle, kestrune::testing::make_cert({.is_ca = true}).cert_pem(), 0644);
        roots = std::make_unique<tls_root_certs::SystemRootTlsCertificates>(bundle);
        if (!roots->init()) throw std::runtime_error("roots");
        config::ResolverConfig section;
        section.ca_file = server.ca_file();
        section.ciphers_tls = {config::CipherSuite::Tls13Aes128GcmSha256};
        section.supported_tls_versions = {config::TlsVersion::Tls13};
        auto tls = tls::ClientTlsConfigBuilder(config::tls_client_config(section), std::nullopt, *roots).build();
        if (!tls) throw std::runtime_error(tls.error().alternate());
        client = http_client::HttpClientBuilder().build(*tls);
    }
};

// Built on the first call and shared by both benchmarks and their repetitions, so setup is paid
// once and pooled connections outlive a single run.
Setup& setup() {
    static Setup s;
    return s;
}

// Takes the client by value, so the coroutine keeps it alive across its suspensions. A failed send
// and a failed body read both yield false.
asio::awaitable<bool> fetch(std::shared_ptr<http_client::HttpClient> client, http_client::ClientRequest request) {
    auto response = co_await client->send(std::move(request));
    if (!response) co_return false;
    auto body = co_await response->read_all();
    co_return body.has_value();
}

void run_requests(benchmark::State& state, const std::string& path) {
    Setup& s = setup();
    asio::io_context& io = s.io;
    // The `url` object owns its text; the parsed view alone would point into the temporary string.
    const auto url = boost::urls::url(*boost::urls::parse_uri(s.server.url(path)));
    for (auto _ : state) {
        http_client::ClientRequest request{.method = "GET", .url = url, .version = 11, .fields = {}, .body = {}};
        auto done = asio::co_spawn(io, fetch(s.client, std::move(request)), asio::use_future);
        // An io_context that has run out of work stays stopped, and `run_one` would then return at
        // once without running the new coroutine, leaving the loop below spinning.
        io.restart();
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
        if (!done.get()) state.SkipWithError("request failed");
    }
}

void BM_PooledConnection(benchmark::State& state) { run_requests(state, "/keep"); }
void BM_NewConnection(benchmark::State& state) { run_requests(state, "/close"); }

// Wall time counts the waits on the socket, which CPU time would miss. It also appends
// "/real_time" to the benchmark's name, which the ratio in `main` relies on.
BENCHMARK(BM_PooledConnection)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_NewConnection)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    kestrune::bench::add_ratio("request on a pooled connection / request on a new TLS connection",
                               "BM_PooledConnection/real_time", "BM_NewConnection/real_time",
                               kestrune::bench::Goal::at_most(0.3));
    return kestrune::bench::run_and_report_ratios(argc, argv);
}

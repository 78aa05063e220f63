// The protocol endpoint's routing of one received datagram: a short-header datagram for a
// known connection id among 10 and among 10,000 live connections (the id map must not slow
// down as it fills: at most 1.5x), and one for an unknown id, which goes through the
// reset-token table and the rate-limited stateless reset (at most 2x a known one). Each
// iteration hands the endpoint a fresh copy of the datagram, as the receive path does.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/quic_tls_settings/quic_tls_settings.hpp"
#include "hallet_proto/config.hpp"
#include "hallet_proto/endpoint/endpoint.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"
#include "support/ratio.hpp"
#include "support/smoke.hpp"

namespace {

namespace hp = hallet_proto;
using hp::endpoint::Endpoint;
using hp::token::SocketAddress;

constexpr std::size_t kDatagramSize = 100;
constexpr std::size_t kDatagrams = 10'000;
// The live connections of the large table. Connecting them is most of the program's time, so a
// smoke run, which only shows that the steps run, holds a hundred.
const std::int64_t kManyConnections = kestrune::bench::measured_or_smoke<std::int64_t>(10'000, 100);
const SocketAddress kServer = SocketAddress::v4({192, 0, 2, 1}, 443);

// A client endpoint holding `connections` outgoing connections; the endpoint keeps their
// routes, the connections themselves are not needed to route.
struct Routed {
    explicit Routed(std::size_t connections)
        : endpoint(std::make_shared<hp::config::EndpointConfig>(
                       hallet_proto_tls::crypto::primitives::HmacSha256Key::random()),
                   nullptr, false, Endpoint::Seed{}) {
        kestrune::common::tls::QuicTlsClientSettings tls;
        tls.cipher_suites = {0x1301};
        tls.tls_versions = {0x0304};
        tls.alpn_protocols = {"zuk/1.0"};
        tls.verify_server = false;
        const hp::config::ClientConfig config(*hallet_proto_tls::crypto::tls::QuicClientConfig::try_from(tls));
        std::vector<hp::shared::ConnectionId> cids;
        for (std::size_t i = 0; i < connections; ++i) {
            auto connected = endpoint.connect(hp::util::Instant{}, config, kServer, "localhost");
            if (!connected) std::abort();
            cids.push_back(endpoint.connection_meta(connected->first)->loc_cids.at(0));
        }
        // As many datagrams whatever the count of connections, so that both sizes read as much
        // input memory and only the tables differ.
        for (std::size_t i = 0; i < kDatagrams; ++i) datagrams.push_back(datagram_for(cids[i % cids.size()]));
    }

    static std::vector<std::uint8_t> datagram_for(const hp::shared::ConnectionId& cid) {
        std::vector<std::uint8_t> d(kDatagramSize, 0x5a);
        d[0] = 0x40;
        std::copy(cid.bytes().begin(), cid.bytes().end(), d.begin() + 1);
        return d;
    }

    Endpoint endpoint;
    std::vector<std::vector<std::uint8_t>> datagrams;
};

// Made once per size: Google Benchmark calls each benchmark several times, and 10,000
// connects cost far more than the runs.
Routed& routed_with(std::size_t connections) {
    static std::map<std::size_t, std::unique_ptr<Routed>> made;
    auto& routed = made[connections];
    if (!routed) routed = std::make_unique<Routed>(connections);
    return *routed;
}

void route(benchmark::State& state, Routed& routed, const std::vector<std::vector<std::uint8_t>>& datagrams,
           bool expect_connection) {
    hp::util::BytesMut buf;
    const hp::util::Instant now = hp::util::Instant::from_nanos(1'000'000'000);
    std::size_t next = 0;
    for (auto _ : state) {
        buf.clear();
        auto event = routed.endpoint.handle(now, kServer, std::nullopt, std::nullopt,
                                            hp::util::BytesMut::copy_from(datagrams[next]), buf);
        if (expect_connection && !event) {
            state.SkipWithError("a known id was not routed");
            break;
        }
        benchmark::DoNotOptimize(event);
        next = next + 1 == datagrams.size() ? 0 : next + 1;
    }
}

void BM_KnownCid(benchmark::State& state) {
    Routed& routed = routed_with(static_cast<std::size_t>(state.range(0)));
    route(state, routed, routed.datagrams, true);
}

void BM_UnknownCid(benchmark::State& state) {
    Routed& routed = routed_with(static_cast<std::size_t>(state.range(0)));
    // Ids of the same length that the endpoint never issued.
    std::vector<std::vector<std::uint8_t>> unknown;
    for (std::size_t i = 0; i < kDatagrams; ++i) {
        std::vector<std::uint8_t> id(8);
        for (std::size_t b = 0; b < id.size(); ++b) id[b] = static_cast<std::uint8_t>((i * 131 + b * 17) ^ 0xa5);
        unknown.push_back(Routed::datagram_for(hp::shared::ConnectionId(id)));
    }
    route(state, routed, unknown, false);
}

BENCHMARK(BM_KnownCid)->Arg(10)->Arg(kManyConnections);
BENCHMARK(BM_UnknownCid)->Arg(kManyConnections);

}  // namespace

int main(int argc, char** argv) {
    using kestrune::bench::Goal;
    const std::string many = fmt::format("{}", kManyConnections);
    kestrune::bench::add_ratio(fmt::format("known id among {} connections / among 10", kManyConnections),
                               "BM_KnownCid/" + many, "BM_KnownCid/10", Goal::at_most(1.5),
                               kestrune::bench::Timing::Cpu);
    kestrune::bench::add_ratio(fmt::format("unknown id / known id ({} connections)", kManyConnections),
                               "BM_UnknownCid/" + many, "BM_KnownCid/" + many, Goal::at_most(2.0),
                               kestrune::bench::Timing::Cpu);
    return kestrune::bench::run_and_report_ratios(argc, argv);
}

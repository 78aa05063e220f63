// The QUIC relay against the same traffic without it, over real QUIC on loopback in one
// process: a client peer and a server peer on one thread, joined either directly or through
// the gateway's acceptor, connector and splice running on a thread of their own (the tests'
// RelayFixture halves, without its log and metric capture). Printed as ratios measured in
// the same run:
// - stream throughput through the transport adapters against hallet's own streams, on the
//   direct connection (goal >= 0.95);
// - main-channel bulk through the relay against direct, client to server and server to
//   client (goal >= 0.8 each);
// - 1200-byte datagrams delivered per second through the relay against direct (goal >= 0.8);
// - the heap allocations the relay adds per relayed chunk (its forward buffer's size) after
//   warm-up (goal: none), from the shared allocation counter, and those the gateway's thread
//   alone makes;
// - the packets the peers declared lost and the datagrams the route's sockets dropped for a
//   full receive buffer, over 32 MiB relayed (16 MiB each way; goal: none): on loopback nothing
//   is lost but what the machine itself drops.
// The idle-session memory figure needs many sessions and processes of their own; it is not
// measured here.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "../tests/quic/splicer/relay_fixture.hpp"
#include "common/logging/log.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/race.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "quic/hallet_binding/acceptor.hpp"
#include "quic/hallet_binding/connector.hpp"
#include "quic/splicer/hallet_transport.hpp"
#include "support/allocations.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_resolver.hpp"
#include "support/log_capture.hpp"
#include "support/ratio.hpp"
#include "support/temp_files.hpp"
#include "support/test_pki.hpp"

namespace {

namespace asio = boost::asio;
namespace relay = kestrune::quic::relay_testing;
using kestrune::quic::hallet_binding::HalletConnection;
using kestrune::quic::hallet_binding::HalletDatagram;
using kestrune::quic::hallet_binding::HalletDatagramsReader;
using kestrune::quic::hallet_binding::HalletDatagramsWriter;
using kestrune::quic::splicer::RelayResult;

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer build only checks that the benchmark runs: a short transfer.
constexpr std::size_t kBulkBytes = 256 * 1024;
#else
constexpr std::size_t kBulkBytes = 16 * 1024 * 1024;
#endif
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::size_t kDatagramSize = 1200;
constexpr std::size_t kDatagramsPerRound = 200;
// What the relay reads at a time: the default forward buffer.
constexpr std::size_t kRelayChunk = 2048;

// Takes no line: the figures are about the relay, not about writing logs.
class NoLogs : public kestrune::common::logging::LogSink {
public:
    [[nodiscard]] bool enabled(kestrune::common::logging::Level /*level*/, std::string_view /*target*/) const override {
        return false;
    }
    void write(const kestrune::common::logging::Event& /*event*/) override {}
};

// Both ends of one path between the client peer and the server peer.
struct Path {
    relay::StreamPair client_main;
    relay::StreamPair server_main;
    std::pair<HalletDatagramsReader, HalletDatagramsWriter> client_datagrams;
    std::pair<HalletDatagramsReader, HalletDatagramsWriter> server_datagrams;
};

// The client peer straight to the server peer, and a raw hallet stream pair beside it.
struct Direct {
    std::optional<HalletConnection> client;
    std::optional<HalletConnection> server;
    std::optional<Path> path;
    std::optional<::hallet::connection::BiStream> raw_client;
    std::optional<::hallet::connection::BiStream> raw_server;
};

asio::awaitable<std::optional<Path>> path_over(HalletConnection& client, relay::StreamPair client_main,
                                               relay::StreamPair server_main, HalletConnection& server) {
    auto client_datagrams = co_await client.datagrams();
    auto server_datagrams = co_await server.datagrams();
    if (!client_datagrams || !server_datagrams) co_return std::nullopt;
    co_return Path{std::move(client_main), std::move(server_main), std::move(*client_datagrams),
                   std::move(*server_datagrams)};
}

asio::awaitable<bool> direct_setup(relay::RelayFixture& fixture, Direct& out) {
    using kestrune::quic::hallet_binding::Leg;
    auto connecting = fixture.client_endpoint_.connect(
        kestrune::quic::hallet_binding::fixture::listen_address(fixture.server_listener_), "localhost");
    if (!connecting) co_return false;
    auto accepted = co_await fixture.server_listener_.accept();
    if (!accepted) co_return false;
    auto server = co_await std::move(*accepted).handshake();
    auto client = co_await connecting->established();
    if (!server || !client) co_return false;
    out.client.emplace(std::move(*client), Leg::Client);
    out.server.emplace(std::move(*server));
    auto client_main = co_await out.client->connect_stream();
    if (!client_main) co_return false;
    const std::string hello = "hello";
    if (!co_await relay::write_all(client_main->second, relay::as_bytes(hello))) co_return false;
    auto server_main = co_await out.server->accept_stream();
    if (!server_main || !co_await relay::read_exactly(server_main->first, hello.size())) co_return false;
    out.path = co_await path_over(*out.client, std::move(*client_main), std::move(*server_main), *out.server);

    auto raw_client = co_await out.client->connection().open_bi();
    if (!raw_client || !(co_await raw_client->first.write_all(relay::as_bytes(hello)))) co_return false;
    auto raw_server = co_await out.server->connection().accept_bi();
    if (!raw_server) co_return false;
    std::vector<std::uint8_t> greeting(hello.size());
    if (!co_await raw_server->second.read_exact(std::span<std::uint8_t>(greeting))) co_return false;
    out.raw_client.emplace(std::move(*raw_client));
    out.raw_server.emplace(std::move(*raw_server));
    co_return out.path.has_value();
}

// The relayed session's exchange, from the peers' side (a confirm without features: no
// control datagrams).
asio::awaitable<std::optional<Path>> relayed_exchange(relay::RelayFixture& fixture) {
    auto server_main = co_await fixture.server_peer_->accept_stream();
    if (!server_main || !co_await relay::read_frame(server_main->first)) co_return std::nullopt;
    kestrune::common::proto::setup::ServerMessage confirm;
    confirm.mutable_connection_confirm()->set_connection_id(77);
    auto frame = kestrune::common::message::OrbelMessage::try_from(confirm);
    if (!frame || !co_await relay::write_frame(server_main->second, std::move(*frame))) co_return std::nullopt;
    if (!co_await relay::read_frame(fixture.client_main_->first)) co_return std::nullopt;
    co_return co_await path_over(*fixture.client_peer_, std::move(*fixture.client_main_), std::move(*server_main),
                                 *fixture.server_peer_);
}

asio::awaitable<RelayResult> run_splice(relay::FullSplicer self) {
    kestrune::common::logging::Span span;
    auto shared = std::make_shared<relay::FullSplicer>(std::move(self));
    co_return co_await relay::FullSplicer::splice(std::move(shared), std::move(span));
}

// The gateway's own thread and QUIC runtime, as the program gives it cores of its own: the
// peers then share one thread whether they talk directly or through the relay. It ends once
// everything on it has (its endpoints drained).
struct GatewayThread {
    GatewayThread()
        : work(asio::make_work_guard(io)),
          runtime(std::make_shared<::hallet::runtime::TaskRuntime>(io.get_executor())),
          thread([this] { io.run(); }) {}
    GatewayThread(const GatewayThread&) = delete;
    GatewayThread& operator=(const GatewayThread&) = delete;
    ~GatewayThread() {
        work.reset();
        thread.join();
    }

    // The allocations the gateway's thread has made so far.
    std::uint64_t allocations() {
        std::promise<std::uint64_t> made;
        asio::post(io, [&made] { made.set_value(kestrune::bench::allocations_now()); });
        return made.get_future().get();
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::shared_ptr<::hallet::runtime::Runtime> runtime;
    std::thread thread;
};

// One side's bytes to the other through the adapters: the writer in 64 KiB writes, the
// reader as the stream hands them out.
asio::awaitable<bool> send_bulk(relay::StreamPair& from, std::vector<std::uint8_t>& chunk) {
    for (std::size_t sent = 0; sent < kBulkBytes; sent += chunk.size()) {
        if (!co_await relay::write_all(from.second, chunk)) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> receive_bulk(relay::StreamPair& to, std::vector<std::uint8_t>& buffer) {
    std::size_t received = 0;
    while (received < kBulkBytes) {
        auto read = co_await to.first.read_buffer(std::span<std::uint8_t>(buffer));
        if (!read || !*read) co_return false;
        received += **read;
    }
    co_return true;
}

asio::awaitable<bool> send_raw(::hallet::send_stream::SendStream& from, std::vector<std::uint8_t>& chunk) {
    for (std::size_t sent = 0; sent < kBulkBytes; sent += chunk.size()) {
        if (!co_await from.write_all(chunk)) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> receive_raw(::hallet::recv_stream::RecvStream& to, std::vector<std::uint8_t>& buffer) {
    std::size_t received = 0;
    while (received < kBulkBytes) {
        auto read = co_await to.read(std::span<std::uint8_t>(buffer));
        if (!read || !*read) co_return false;
        received += **read;
    }
    co_return true;
}

asio::awaitable<bool> both(asio::awaitable<bool> sender, asio::awaitable<bool> receiver) {
    const auto executor = co_await asio::this_coro::executor;
    auto [order, send_failure, sent, receive_failure, received] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(sender), asio::deferred),
                                                         asio::co_spawn(executor, std::move(receiver), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    co_return !send_failure && !receive_failure && sent && received;
}

// Sends a round of datagrams, paced by a yield every 16, and counts those that arrive
// before the receiver has waited 20 ms for the next one.
asio::awaitable<bool> send_datagrams(HalletDatagramsWriter& writer, std::vector<std::uint8_t>& payload) {
    const auto executor = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < kDatagramsPerRound; ++i) {
        (void)writer.write_datagram(HalletDatagram::from_vector(payload));
        if (i % 16 == 15) co_await asio::post(executor, asio::use_awaitable);
    }
    co_return true;
}

asio::awaitable<bool> receive_datagrams(HalletDatagramsReader& reader, std::size_t& delivered) {
    while (delivered < kDatagramsPerRound) {
        auto next = co_await kestrune::common::sync::race(
            reader.read_datagram(),
            kestrune::common::sync::sleep(kestrune::common::sync::Clock{}, std::chrono::milliseconds(20)));
        if (next.index() == 1 || !std::get<0>(next)) break;
        ++delivered;
    }
    co_return true;
}

// One world per process: the sessions stay up across the benchmarks.
struct World {
    World() {
        fixture.logs_.reset();
        fixture.metrics_.reset();
        kestrune::common::logging::set_sink(std::make_shared<NoLogs>());
        ready = fixture.run(direct_setup(fixture, direct));
        if (!ready) return;

        auto side = fixture.gateway_side();
        side.acceptor = &gateway_acceptor;
        side.make_endpoint = [this](const ::hallet::endpoint::SocketAddress& /*local*/) {
            auto endpoint = ::hallet::endpoint::Endpoint::create(
                std::make_shared<hallet_proto::config::EndpointConfig>(
                    hallet_proto_tls::crypto::primitives::HmacSha256Key::random()),
                nullptr, ::hallet::testing::bound_udp(), gateway.runtime);
            if (endpoint) server_legs.push_back(*endpoint);
            return endpoint;
        };
        auto spliced = asio::co_spawn(gateway.io, relay::RelayFixture::gateway_phase(std::move(side)),
                                      asio::use_future);
        const auto address = gateway_acceptor.local_addresses()->at(0);
        ready = fixture.run(fixture.peers_phase(address, relay::RelayFixture::main_request()));
        if (spliced.wait_for(std::chrono::seconds(20)) != std::future_status::ready) ready = false;
        auto splicer = ready ? spliced.get() : std::nullopt;
        if (!splicer) {
            ready = false;
            return;
        }
        outcome = asio::co_spawn(gateway.io, run_splice(std::move(*splicer)), asio::use_future);
        relayed = fixture.run(relayed_exchange(fixture));
        ready = relayed.has_value();
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    // Ends the relayed session as the service's end would, then lets every endpoint drain.
    ~World() {
        fixture.guard_.reset();
        if (outcome.valid()) (void)outcome.wait_for(std::chrono::seconds(10));
    }

    relay::RelayFixture fixture;
    GatewayThread gateway;
    kestrune::quic::hallet_binding::HalletAcceptor gateway_acceptor =
        kestrune::quic::hallet_binding::fixture::make_acceptor(fixture.net_, *fixture.config_, 1, gateway.runtime);
    Direct direct;
    std::optional<Path> relayed;
    std::future<RelayResult> outcome;
    bool ready = false;
    // The endpoints of the gateway's legs towards the server (written on the gateway's thread
    // before the set-up completes), released before the gateway's thread ends.
    std::vector<::hallet::endpoint::Endpoint> server_legs;
};

std::unique_ptr<World>& world_slot() {
    static std::unique_ptr<World> instance;
    return instance;
}

World& world() {
    auto& slot = world_slot();
    if (!slot) slot = std::make_unique<World>();
    return *slot;
}

enum class Route { Direct, Relayed };
enum class Way { ClientToServer, ServerToClient };

Path& path(Route route) { return route == Route::Direct ? *world().direct.path : *world().relayed; }

// Packets the peers have declared lost so far on the route's connections: a datagram the
// kernel dropped (a full receive buffer) shows here as a loss the sender recovers from.
std::uint64_t peers_lost_packets(Route route) {
    World& w = world();
    const auto& client = route == Route::Direct ? *w.direct.client : *w.fixture.client_peer_;
    const auto& server = route == Route::Direct ? *w.direct.server : *w.fixture.server_peer_;
    return client.connection().stats().path.lost_packets + server.connection().stats().path.lost_packets;
}

// Datagrams the sockets on the route dropped so far for a full receive buffer: the peers'
// and, through the relay, the gateway's on both legs.
std::uint64_t sockets_dropped(Route route) {
    World& w = world();
    std::vector<const ::hallet::endpoint::Endpoint*> endpoints{&w.fixture.client_endpoint_};
    for (const auto& server : w.fixture.server_listener_.endpoints()) endpoints.push_back(&server.endpoint());
    if (route == Route::Relayed) {
        for (const auto& gateway : w.gateway_acceptor.endpoints()) endpoints.push_back(&gateway.endpoint());
        for (const auto& leg : w.server_legs) endpoints.push_back(&leg);
    }
    std::uint64_t dropped = 0;
    for (const auto* endpoint : endpoints) dropped += endpoint->stats().receive_buffer_drops;
    return dropped;
}

void BM_Bulk(benchmark::State& state, Route route, Way way) {
    World& w = world();
    if (!w.ready) {
        state.SkipWithError("the sessions could not be set up");
        return;
    }
    Path& p = path(route);
    relay::StreamPair& from = way == Way::ClientToServer ? p.client_main : p.server_main;
    relay::StreamPair& to = way == Way::ClientToServer ? p.server_main : p.client_main;
    std::vector<std::uint8_t> chunk(kWriteChunk, 0x5a);
    std::vector<std::uint8_t> buffer(kWriteChunk);
    // Warm-up: the first round grows windows and buffers.
    (void)w.fixture.run(both(send_bulk(from, chunk), receive_bulk(to, buffer)));
    // The peers' thread and, for the relay, the gateway's.
    const kestrune::bench::AllocationScope allocations;
    const std::uint64_t gateway_before = route == Route::Relayed ? w.gateway.allocations() : 0;
    const std::uint64_t lost_before = peers_lost_packets(route);
    const std::uint64_t dropped_before = sockets_dropped(route);
    for (auto _ : state) {
        if (!w.fixture.run(both(send_bulk(from, chunk), receive_bulk(to, buffer)))) {
            state.SkipWithError("the transfer failed");
            return;
        }
    }
    const std::uint64_t gateway_made = route == Route::Relayed ? w.gateway.allocations() - gateway_before : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBulkBytes));
    state.counters["peers_lost_packets"] = benchmark::Counter(
        static_cast<double>(peers_lost_packets(route) - lost_before), benchmark::Counter::kAvgIterations);
    state.counters["sockets_dropped"] = benchmark::Counter(static_cast<double>(sockets_dropped(route) - dropped_before),
                                                           benchmark::Counter::kAvgIterations);
    state.counters["allocs_per_MiB"] = benchmark::Counter(
        static_cast<double>(allocations.made() + gateway_made) * (1024.0 * 1024.0) / kBulkBytes,
        benchmark::Counter::kAvgIterations);
    if (route == Route::Relayed) {
        state.counters["gateway_allocs_per_MiB"] = benchmark::Counter(
            static_cast<double>(gateway_made) * (1024.0 * 1024.0) / kBulkBytes, benchmark::Counter::kAvgIterations);
    }
}

void BM_RawHalletStream(benchmark::State& state) {
    World& w = world();
    if (!w.ready) {
        state.SkipWithError("the sessions could not be set up");
        return;
    }
    std::vector<std::uint8_t> chunk(kWriteChunk, 0x5a);
    std::vector<std::uint8_t> buffer(kWriteChunk);
    auto& client = *w.direct.raw_client;
    auto& server = *w.direct.raw_server;
    (void)w.fixture.run(both(send_raw(client.first, chunk), receive_raw(server.second, buffer)));
    for (auto _ : state) {
        if (!w.fixture.run(both(send_raw(client.first, chunk), receive_raw(server.second, buffer)))) {
            state.SkipWithError("the transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBulkBytes));
}

void BM_Datagrams(benchmark::State& state, Route route) {
    World& w = world();
    if (!w.ready) {
        state.SkipWithError("the sessions could not be set up");
        return;
    }
    Path& p = path(route);
    std::vector<std::uint8_t> payload(kDatagramSize, 0x42);
    std::size_t delivered = 0;
    for (auto _ : state) {
        std::size_t round = 0;
        (void)w.fixture.run(both(send_datagrams(p.client_datagrams.second, payload),
                                 receive_datagrams(p.server_datagrams.first, round)));
        delivered += round;
    }
    state.counters["delivered_per_s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RawHalletStream)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bulk, direct_c2s, Route::Direct, Way::ClientToServer)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bulk, relayed_c2s, Route::Relayed, Way::ClientToServer)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bulk, direct_s2c, Route::Direct, Way::ServerToClient)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bulk, relayed_s2c, Route::Relayed, Way::ServerToClient)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Datagrams, direct, Route::Direct)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Datagrams, relayed, Route::Relayed)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    using kestrune::bench::Goal;
    // Throughput ratios: the baseline's time over the measured one.
    kestrune::bench::add_ratio("stream throughput, adapters / raw hallet streams", "BM_RawHalletStream/real_time",
                               "BM_Bulk/direct_c2s/real_time", Goal::at_least(0.95));
    kestrune::bench::add_ratio("main channel client->server, relayed / direct", "BM_Bulk/direct_c2s/real_time",
                               "BM_Bulk/relayed_c2s/real_time", Goal::at_least(0.8));
    kestrune::bench::add_ratio("main channel server->client, relayed / direct", "BM_Bulk/direct_s2c/real_time",
                               "BM_Bulk/relayed_s2c/real_time", Goal::at_least(0.8));
    const int status = kestrune::bench::run_and_report_ratios(
        argc, argv, [](const kestrune::bench::CollectingReporter& reporter) {
            const auto* direct = reporter.find("BM_Datagrams/direct/real_time");
            const auto* relayed = reporter.find("BM_Datagrams/relayed/real_time");
            if (direct != nullptr && relayed != nullptr) {
                const double base = direct->counter("delivered_per_s").value_or(0);
                const double through = relayed->counter("delivered_per_s").value_or(0);
                if (base > 0)
                    kestrune::bench::print_ratio("1200-byte datagrams/s, relayed / direct", through / base,
                                                 Goal::at_least(0.8));
            }
            // One transfer each way: 32 MiB relayed (half a MiB in the sanitizer tree).
            const std::string amount = fmt::format("{:g} MiB relayed", 2.0 * kBulkBytes / (1024.0 * 1024.0));
            const auto* relayed_c2s = reporter.find("BM_Bulk/relayed_c2s/real_time");
            const auto* relayed_s2c = reporter.find("BM_Bulk/relayed_s2c/real_time");
            if (relayed_c2s != nullptr && relayed_s2c != nullptr) {
                const auto both_ways = [&](const char* counter) {
                    return relayed_c2s->counter(counter).value_or(0) + relayed_s2c->counter(counter).value_or(0);
                };
                kestrune::bench::print_figure("packets the peers declared lost per " + amount,
                                              both_ways("peers_lost_packets"), Goal::at_most(0));
                kestrune::bench::print_figure("datagrams the sockets dropped (full receive buffer) per " + amount,
                                              both_ways("sockets_dropped"), Goal::at_most(0));
            }
            const auto* bulk_direct = reporter.find("BM_Bulk/direct_c2s/real_time");
            const auto* bulk_relayed = reporter.find("BM_Bulk/relayed_c2s/real_time");
            if (bulk_direct != nullptr && bulk_relayed != nullptr) {
                const double extra_per_mib = bulk_relayed->counter("allocs_per_MiB").value_or(0) -
                                             bulk_direct->counter("allocs_per_MiB").value_or(0);
                kestrune::bench::print_figure("heap allocations the relay adds per relayed chunk (2048 bytes)",
                                              extra_per_mib * kRelayChunk / (1024.0 * 1024.0), Goal::at_most(0.01));
            }
            if (relayed_c2s != nullptr && relayed_s2c != nullptr) {
                // The gateway's thread alone: the figure above also holds the difference between
                // the peers' own runs, whose loop (the tests' one, a handler per call) gives Asio's
                // recycled memory back to the heap after every handler.
                const double gateway_per_mib = (relayed_c2s->counter("gateway_allocs_per_MiB").value_or(0) +
                                                relayed_s2c->counter("gateway_allocs_per_MiB").value_or(0)) /
                                               2;
                kestrune::bench::print_figure("heap allocations on the gateway's thread per relayed chunk (2048 bytes)",
                                              gateway_per_mib * kRelayChunk / (1024.0 * 1024.0), Goal::at_most(0.01));
            }
        });
    world_slot().reset();
    return status;
}

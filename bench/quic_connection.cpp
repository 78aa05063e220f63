// Whole QUIC connections in the simulator, CPU-bound: a client and a server in one thread on
// a virtual clock, so the thread's CPU time (CLOCK_THREAD_CPUTIME_ID) is what both
// endpoints and the link cost together. Each pair moves 256 MiB over one stream on the same
// link (no loss, 1 ms round trip, windows that never limit, AES-128-GCM, 1452-byte
// datagrams), and completes handshakes (ECDSA P-256 certificate, X25519 key exchange). The
// libngtcp2 pair is the baseline our pair is compared with, in bytes and in handshakes per
// CPU-second; the same transfer at 1 % loss is reported beside it. Both pairs exchange keys
// on X25519 alone. Our pair's heap allocations per packet and the heap an idle connection
// holds are reported too, as figures of their own.

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hallet_proto/config.hpp"
#include "interop/ngtcp2_node.hpp"
#include "sim/app_node.hpp"
#include "sim/our_pair.hpp"
#include "sim/simulator.hpp"
#include "support/allocations.hpp"
#include "support/heap.hpp"
#include "support/ratio.hpp"
#include "support/smoke.hpp"

namespace {

namespace sim = hallet_proto::sim;
namespace interop = hallet_proto::interop;
using sim::Duration;

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer build's figures mean nothing: a shorter transfer.
constexpr std::uint64_t kMeasuredBulkBytes = std::uint64_t{16} * 1024 * 1024;
#else
constexpr std::uint64_t kMeasuredBulkBytes = std::uint64_t{256} * 1024 * 1024;
#endif
// A smoke run only checks that each benchmark runs: a short transfer, still long enough for
// the lossy row to lose and resend packets.
const std::uint64_t kBulkBytes = kestrune::bench::measured_or_smoke(kMeasuredBulkBytes, std::uint64_t{2} * 1024 * 1024);
// One suite and one group, so that every pair pays for the same cryptography.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-X25519:-SIGN-ALL:+SIGN-ECDSA-SECP256R1-"
    "SHA256";

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

sim::LinkConfig bench_link(double loss) {
    sim::LinkConfig config;
    config.delay = Duration::from_micros(500);
    config.loss = loss;
    return config;
}

// The ngtcp2 peers' settings for the benchmarks: the suite above, no hashing (the pair under
// test is what is measured, not the checks), a server certificate made once.
struct Ngtcp2Configs {
    kestrune::testing::Ngtcp2PeerConfig client = interop::ngtcp2_defaults(false, 1);
    kestrune::testing::Ngtcp2PeerConfig server = interop::ngtcp2_defaults(true, 2);
    Ngtcp2Configs() {
        for (auto* config : {&client, &server}) {
            config->priority = kPriority;
            config->hash = false;
        }
    }
};

const Ngtcp2Configs& ngtcp2_configs() {
    static const Ngtcp2Configs configs;
    return configs;
}

// Moves kBulkBytes from `client` to `server` over `streams` streams (split evenly) once the
// handshake is done; false when either step does not complete. Written against the scenario
// interface, so every pair of implementations runs the same transfer.
bool bulk_transfer(sim::Simulator& simulator, sim::AppNode& client, sim::AppNode& server, std::uint64_t streams) {
    simulator.set_capture(false);
    if (!simulator.run_until([&] { return client.handshake_completed() && server.handshake_completed(); },
                             simulator.now() + Duration::from_secs(10))) {
        return false;
    }
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < streams; ++i) {
        const std::optional<std::uint64_t> id = client.open_bidi_stream();
        if (!id) return false;
        ids.push_back(*id);
        client.send_pattern(*id, kBulkBytes / streams, true);
    }
    // Checked after every simulator step: each stream is looked at until it is complete, once.
    std::size_t complete = 0;
    return simulator.run_until(
        [&] {
            while (complete < ids.size() && server.stream_finished(ids[complete])) ++complete;
            return complete == ids.size();
        },
        simulator.now() + Duration::from_secs(600));
}

// The two implementations as pairs on one link, built the same way for every benchmark.
struct Ngtcp2 {
    static std::unique_ptr<interop::Ngtcp2Pair> make(std::uint64_t seed, const sim::LinkConfig& link) {
        return std::make_unique<interop::Ngtcp2Pair>(seed, link, link, ngtcp2_configs().client,
                                                     ngtcp2_configs().server);
    }
};

// Our settings for the same work: one suite (AES-128-GCM), an ECDSA P-256 certificate made
// once, flow-control windows as large as the libngtcp2 peers', and no hashing.
struct OurConfigs {
    sim::ConnectionNodeSettings client = sim::our_client_settings(1);
    sim::ConnectionNodeSettings server = sim::our_server_settings(2, false);
    OurConfigs() {
        auto transport = std::make_shared<hallet_proto::config::TransportConfig>();
        transport->receive_window(hallet_proto::VarInt::from_u64_checked(std::uint64_t{1} << 30));
        transport->stream_receive_window(hallet_proto::VarInt::from_u64_checked(std::uint64_t{1} << 26));
        // Our send buffer holds what the application wrote ahead: 16 MiB never limits the
        // transfer (the flight stays below it), and the buffer's blocks are reused rather than
        // the whole transfer buffered at once.
        transport->send_window(std::uint64_t{16} << 20);
        transport->datagram_receive_buffer_size(std::size_t{1} << 20);
        for (auto* settings : {&client, &server}) {
            settings->cipher_suites = {0x1301};
            settings->key_exchange_groups = {0x001d};  // X25519, as the libngtcp2 pair's priorities name
            settings->hash = false;
            settings->transport = transport;
        }
    }
};

struct Ours {
    static std::unique_ptr<sim::OurPair> make(std::uint64_t seed, const sim::LinkConfig& link) {
        static const OurConfigs configs;
        sim::ConnectionNodeSettings client = configs.client;
        client.seed = seed;
        sim::ConnectionNodeSettings server = configs.server;
        server.seed = seed + 1;
        return std::make_unique<sim::OurPair>(seed, link, link, std::move(client), std::move(server));
    }
};

// Arguments: loss in tenths of a percent, and the number of streams.
template <class Impl>
void bulk_transfer_benchmark(benchmark::State& state) {
    const double loss = static_cast<double>(state.range(0)) / 1000.0;
    const auto streams = static_cast<std::uint64_t>(state.range(1));
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        auto pair = Impl::make(7, bench_link(loss));
        if (!bulk_transfer(pair->sim, pair->client, pair->server, streams)) {
            state.SkipWithError("the transfer did not complete");
            return;
        }
        state.SetIterationTime(thread_cpu_seconds() - start);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBulkBytes));
}

template <class Impl>
void handshake_benchmark(benchmark::State& state) {
    std::uint64_t seed = 1;
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        auto pair = Impl::make(seed++, bench_link(0));
        pair->sim.set_capture(false);
        if (!pair->handshake(Duration::from_secs(10))) {
            state.SkipWithError("the handshake did not complete");
            return;
        }
        state.SetIterationTime(thread_cpu_seconds() - start);
    }
}

// Ten seconds of virtual time through a 50 Mbit/s bottleneck with a 40 ms round trip: how much
// faster than real time the simulator runs a long scenario.
template <class Impl>
void ten_simulated_seconds_benchmark(benchmark::State& state) {
    for (auto _ : state) {
        sim::LinkConfig link = bench_link(0);
        link.delay = Duration::from_millis(20);
        link.rate_bits_per_second = 50'000'000;
        link.queue_bytes = 256 * 1024;
        auto pair = Impl::make(9, link);
        pair->sim.set_capture(false);
        if (!pair->handshake(Duration::from_secs(10))) {
            state.SkipWithError("the handshake did not complete");
            return;
        }
        const std::optional<std::uint64_t> stream = pair->client.open_bidi_stream();
        if (!stream) {
            state.SkipWithError("no stream could be opened");
            return;
        }
        pair->client.send_pattern(*stream, kBulkBytes, true);
        pair->sim.run_for(Duration::from_secs(10));
    }
}

// Heap allocations per packet inside our connections' calls (the node's own work left out),
// after warm-up: through the second half of a bulk transfer, where the client sends data and
// receives ACK-only packets and the server the reverse, then through an idle second where
// keep-alive PINGs and their ACKs are all that moves.
void BM_OursAllocationsPerPacket(benchmark::State& state) {
    static const OurConfigs configs;
    for (auto _ : state) {
        auto transport = std::make_shared<hallet_proto::config::TransportConfig>(*configs.client.transport);
        transport->keep_alive_interval(hallet_proto::util::Duration::from_millis(10));
        sim::ConnectionNodeSettings client = configs.client;
        sim::ConnectionNodeSettings server = configs.server;
        for (auto* settings : {&client, &server}) {
            settings->transport = transport;
            settings->allocations_now = kestrune::bench::allocations_now;
        }
        sim::OurPair pair(11, bench_link(0), bench_link(0), std::move(client), std::move(server));
        pair.sim.set_capture(false);
        const std::optional<std::uint64_t> stream = pair.handshake(Duration::from_secs(10))
                                                        ? pair.client.open_bidi_stream()
                                                        : std::nullopt;
        if (!stream) {
            state.SkipWithError("the handshake did not complete");
            return;
        }
        pair.client.send_pattern(*stream, kBulkBytes, true);
        const auto received = [&] { return pair.server.stream(*stream).value_or(sim::StreamRecord{}).received; };
        const auto stats = [](sim::ConnectionNode& node) { return node.connection()->stats(); };
        // Reports each kind of call's allocations over `packets` as "<phase> <side> <kind>".
        const auto report = [&](const char* phase, const char* side, const sim::ConnectionAllocations& made,
                                std::uint64_t sent, std::uint64_t received_datagrams) {
            const auto per = [](std::uint64_t count, std::uint64_t packets) {
                return packets == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(packets);
            };
            state.counters[fmt::format("{} {} transmit per sent", phase, side)] = per(made.transmit, sent);
            state.counters[fmt::format("{} {} receive per received", phase, side)] = per(made.receive,
                                                                                         received_datagrams);
            state.counters[fmt::format("{} {} timeouts, events, app per packet", phase, side)] = per(
                made.timeout + made.events + made.app, sent + received_datagrams);
            state.counters[fmt::format("{} {} packets sent", phase, side)] = static_cast<double>(sent);
            state.counters[fmt::format("{} {} packets received", phase, side)] = static_cast<double>(
                received_datagrams);
        };
        const auto measure = [&](const char* phase, const auto& run) {
            const auto client_before = stats(pair.client);
            const auto server_before = stats(pair.server);
            pair.client.reset_allocations();
            pair.server.reset_allocations();
            if (!run()) return false;
            const auto client_after = stats(pair.client);
            const auto server_after = stats(pair.server);
            report(phase, "client", pair.client.allocations(),
                   client_after.udp_tx.datagrams - client_before.udp_tx.datagrams,
                   client_after.udp_rx.datagrams - client_before.udp_rx.datagrams);
            report(phase, "server", pair.server.allocations(),
                   server_after.udp_tx.datagrams - server_before.udp_tx.datagrams,
                   server_after.udp_rx.datagrams - server_before.udp_rx.datagrams);
            return true;
        };
        const Duration limit = Duration::from_secs(600);
        const bool done = pair.sim.run_until([&] { return received() >= kBulkBytes / 2; }, pair.sim.now() + limit) &&
                          measure("bulk", [&] {
                              return pair.sim.run_until([&] { return pair.server.stream_finished(*stream); },
                                                        pair.sim.now() + limit);
                          });
        if (!done) {
            state.SkipWithError("the transfer did not complete");
            return;
        }
        pair.sim.run_for(Duration::from_millis(200));
        (void)measure("idle", [&] {
            pair.sim.run_for(Duration::from_secs(1));
            return true;
        });
    }
}

// The heap an idle connection holds: kIdlePairs pairs each finish their handshake, move 1 KiB
// each way on one stream that stays open (the client writes, the echoing server answers), and
// then stay quiet for two seconds (the Handshake keys are gone, every ACK is out). The heap in
// use (glibc's mallinfo2, so the TLS library's malloc counts too) is read with every pair
// alive, then after the servers' connections are dropped, then after the clients': each step
// is what that side's connections held, per connection. The nodes, simulators and TLS
// configurations stay alive through all three readings and are not counted.
// (A sanitizer build's allocator is not glibc's: there the figures read 0.)
const std::size_t kIdlePairs = kestrune::bench::measured_or_smoke(std::size_t{200}, std::size_t{4});

void BM_OursIdleConnectionHeap(benchmark::State& state) {
    OurConfigs configs;
    configs.server.echo = true;
    for (auto* settings : {&configs.client, &configs.server}) {
        settings->transport = std::make_shared<hallet_proto::config::TransportConfig>();
    }
    for (auto _ : state) {
        std::vector<std::unique_ptr<sim::OurPair>> pairs;
        pairs.reserve(kIdlePairs);
        for (std::size_t i = 0; i < kIdlePairs; ++i) {
            sim::ConnectionNodeSettings client = configs.client;
            sim::ConnectionNodeSettings server = configs.server;
            client.seed = 2 * i + 1;
            server.seed = 2 * i + 2;
            auto pair = std::make_unique<sim::OurPair>(i + 1, bench_link(0), bench_link(0), std::move(client),
                                                       std::move(server));
            pair->sim.set_capture(false);
            const std::optional<std::uint64_t> stream = pair->handshake(Duration::from_secs(10))
                                                            ? pair->client.open_bidi_stream()
                                                            : std::nullopt;
            if (!stream) {
                state.SkipWithError("the handshake did not complete");
                return;
            }
            pair->client.send_pattern(*stream, 1024, false);
            const auto echoed = [&] { return pair->client.stream(*stream).value_or(sim::StreamRecord{}).received; };
            if (!pair->sim.run_until([&] { return echoed() >= 1024; }, pair->sim.now() + Duration::from_secs(10))) {
                state.SkipWithError("the exchange did not complete");
                return;
            }
            pair->sim.run_for(Duration::from_secs(2));
            pairs.push_back(std::move(pair));
        }
        const std::size_t all = kestrune::bench::heap_in_use();
        for (auto& pair : pairs) pair->server.forget();
        const std::size_t without_servers = kestrune::bench::heap_in_use();
        for (auto& pair : pairs) pair->client.forget();
        const std::size_t without_connections = kestrune::bench::heap_in_use();
        const auto kib_per_connection = [](std::size_t before, std::size_t after) {
            return static_cast<double>(before - std::min(before, after)) / 1024.0 / static_cast<double>(kIdlePairs);
        };
        state.counters["idle server connection heap KiB"] = kib_per_connection(all, without_servers);
        state.counters["idle client connection heap KiB"] = kib_per_connection(without_servers, without_connections);
    }
}

void BM_Ngtcp2BulkTransfer(benchmark::State& state) { bulk_transfer_benchmark<Ngtcp2>(state); }
void BM_OursBulkTransfer(benchmark::State& state) { bulk_transfer_benchmark<Ours>(state); }
void BM_Ngtcp2Handshake(benchmark::State& state) { handshake_benchmark<Ngtcp2>(state); }
void BM_OursHandshake(benchmark::State& state) { handshake_benchmark<Ours>(state); }
void BM_Ngtcp2TenSimulatedSeconds(benchmark::State& state) { ten_simulated_seconds_benchmark<Ngtcp2>(state); }
void BM_OursTenSimulatedSeconds(benchmark::State& state) { ten_simulated_seconds_benchmark<Ours>(state); }

// Clean with one stream, 1 % loss with one, clean with 100; one run each.
void bulk_runs(benchmark::internal::Benchmark* b) {
    b->Args({0, 1})->Args({10, 1})->Args({0, 100})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_Ngtcp2BulkTransfer)->Apply(bulk_runs);
BENCHMARK(BM_OursBulkTransfer)->Apply(bulk_runs);
BENCHMARK(BM_Ngtcp2Handshake)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OursHandshake)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OursAllocationsPerPacket)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OursIdleConnectionHeap)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Ngtcp2TenSimulatedSeconds)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OursTenSimulatedSeconds)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& reporter) {
        const auto bulk = [](const char* impl, const char* args) {
            return fmt::format("BM_{}BulkTransfer/{}/iterations:1/manual_time", impl, args);
        };
        for (const char* impl : {"Ngtcp2", "Ours"}) {
            for (const char* args : {"0/1", "10/1", "0/100"}) {
                const auto* m = reporter.find(bulk(impl, args));
                if (m == nullptr || m->real_time <= 0) continue;
                kestrune::bench::print_figure(fmt::format("{}: MiB per CPU-second", bulk(impl, args)),
                                              static_cast<double>(kBulkBytes) / (1024.0 * 1024.0) / m->real_time);
            }
            // 100 streams against one, in bytes per CPU-second.
            if (const auto one = reporter.ratio(bulk(impl, "0/1"), bulk(impl, "0/100"))) {
                kestrune::bench::print_ratio(fmt::format("{} pair: 100 streams / 1 stream (throughput)", impl), *one,
                                             kestrune::bench::Goal::at_least(0.8));
            }
            const std::string handshake = fmt::format("BM_{}Handshake/manual_time", impl);
            if (const auto* m = reporter.find(handshake); m != nullptr && m->real_time > 0) {
                kestrune::bench::print_figure(fmt::format("{} pair: handshakes per CPU-second", impl),
                                              1.0 / m->real_time);
            }
            const std::string ten = fmt::format("BM_{}TenSimulatedSeconds/iterations:1", impl);
            if (const auto* m = reporter.find(ten); m != nullptr && m->real_time > 0) {
                kestrune::bench::print_figure(fmt::format("{} pair: 10 simulated seconds / real time", impl),
                                              10.0 / m->real_time, kestrune::bench::Goal::at_least(20));
            }
        }
        if (const auto* m = reporter.find("BM_OursAllocationsPerPacket/iterations:1")) {
            for (const auto& [name, value] : m->counters) {
                const bool per_packet = name.find(" per ") != std::string::npos;
                kestrune::bench::print_figure(
                    fmt::format("Ours pair: {}{}", per_packet ? "allocations, " : "", name), value,
                    per_packet ? std::optional(kestrune::bench::Goal::at_most(0)) : std::nullopt);
            }
        }
        kestrune::bench::print_counters(reporter, "BM_OursIdleConnectionHeap/iterations:1", "Ours pair: ");
        // Ours against the libngtcp2 baseline, both per CPU-second: the baseline's time over ours.
        // Without loss against the goal; at 1 % loss for the record.
        if (const auto r = reporter.ratio(bulk("Ngtcp2", "0/1"), bulk("Ours", "0/1"))) {
            kestrune::bench::print_ratio("ours/ngtcp2 bytes per CPU-second", *r, kestrune::bench::Goal::at_least(1.2));
        }
        if (const auto r = reporter.ratio(bulk("Ngtcp2", "10/1"), bulk("Ours", "10/1"))) {
            kestrune::bench::print_ratio("ours/ngtcp2 bytes per CPU-second at 1 % loss", *r);
        }
        if (const auto r = reporter.ratio("BM_Ngtcp2Handshake/manual_time", "BM_OursHandshake/manual_time")) {
            kestrune::bench::print_ratio("ours/ngtcp2 handshakes per CPU-second", *r,
                                         kestrune::bench::Goal::at_least(1.2));
        }
    });
}

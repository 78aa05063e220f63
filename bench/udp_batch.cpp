// The UDP layer's batching on loopback: ten 1200-byte datagrams per round, sent in one call
// with segmentation offload and received in one call with receive offload, against the same
// ten sent and received one per call with both offloads off. Prints the datagram rate of the
// batches as a ratio of the single datagrams' (measured in the same run), the system calls
// per datagram of each and their ratio, and the heap allocations per datagram sent and
// received after warm-up. The batches also go through the runtime's socket (its readiness
// bookkeeping on top of the layer), as a ratio of the layer alone.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "hallet/runtime/runtime.hpp"
#include "hallet/runtime/udp_state.hpp"
#include "support/allocations.hpp"
#include "support/ratio.hpp"

namespace {

using hallet::runtime::RecvMeta;
using hallet::runtime::SocketAddress;
using hallet::runtime::SocketOptions;
using hallet::runtime::SystemCalls;
using hallet::runtime::UdpSocketState;
using hallet::runtime::UdpTransmit;

constexpr std::size_t kDatagram = 1200;
constexpr std::size_t kPerRound = 10;

class CountingCalls final : public SystemCalls {
public:
    long send_message(int fd, const ::msghdr& message) override {
        ++calls;
        return SystemCalls::send_message(fd, message);
    }
    int receive_messages(int fd, std::span<::mmsghdr> messages) override {
        ++calls;
        return SystemCalls::receive_messages(fd, messages);
    }
    std::uint64_t calls = 0;
};

int bound_loopback_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const ::sockaddr*>(&address), sizeof(address)) < 0) std::abort();
    return fd;
}

// How a round travels: one datagram per call through the layer, a batch per call through the
// layer, or a batch per call through the runtime's socket over the layer.
enum class Road { OnePerCall, Batched, Runtime };

// A sender and a receiver on loopback, with both offloads on for the batched roads.
class Rig {
public:
    explicit Rig(Road road) : road_(road) {
        const bool batched = road != Road::OnePerCall;
        const SocketOptions options{.receive_offload = batched, .send_offload = batched};
        std::size_t transmit_segments = 0;
        std::size_t receive_segments = 0;
        if (road == Road::Runtime) {
            sender_socket_ = runtime_.wrap_udp_socket(bound_loopback_socket(), options).value();
            receiver_socket_ = runtime_.wrap_udp_socket(bound_loopback_socket(), options).value();
            transmit_segments = sender_socket_->max_transmit_segments();
            receive_segments = receiver_socket_->max_receive_segments();
            destination_ = receiver_socket_->local_addr().value();
        } else {
            sender_fd_ = bound_loopback_socket();
            receiver_fd_ = bound_loopback_socket();
            sender_ = std::move(UdpSocketState::create(sender_fd_, options, calls_).value());
            receiver_ = std::move(UdpSocketState::create(receiver_fd_, options, calls_).value());
            transmit_segments = sender_->max_transmit_segments();
            receive_segments = receiver_->max_receive_segments();
            destination_ = receiver_->local();
        }
        offloads_ = !batched || (transmit_segments >= kPerRound && receive_segments >= kPerRound);
        if (!offloads_) return;
        const std::size_t slot = hallet::runtime::server_slot_size(1472, receive_segments);
        storage_.resize(slot * hallet::runtime::kBatchSize);
        for (std::size_t i = 0; i < hallet::runtime::kBatchSize; ++i) {
            buffers_.push_back(std::span(storage_).subspan(i * slot, slot));
        }
        meta_.resize(batched ? hallet::runtime::kBatchSize : 1);
        for (int i = 0; i < 100; ++i) round();
    }
    ~Rig() {
        if (sender_fd_ >= 0) ::close(sender_fd_);
        if (receiver_fd_ >= 0) ::close(receiver_fd_);
    }

    void round() {
        const auto before_send = kestrune::bench::allocations_now();
        if (road_ != Road::OnePerCall) {
            send({.destination = destination_, .contents = payload_, .segment_size = kDatagram});
        } else {
            for (std::size_t i = 0; i < kPerRound; ++i) {
                send({.destination = destination_, .contents = std::span(payload_).subspan(i * kDatagram, kDatagram)});
            }
        }
        const auto before_receive = kestrune::bench::allocations_now();
        send_allocations += before_receive - before_send;
        std::size_t received = 0;
        while (received < kPerRound) {
            const auto got = receive();
            for (std::size_t i = 0; i < got; ++i) received += (meta_[i].len + meta_[i].stride - 1) / meta_[i].stride;
        }
        receive_allocations += kestrune::bench::allocations_now() - before_receive;
        if (received != kPerRound) std::abort();
    }

    // False when the kernel offers no offload for a batched rig: there is nothing to compare.
    [[nodiscard]] bool offloads() const { return offloads_; }
    [[nodiscard]] std::uint64_t calls() const { return calls_->calls; }
    std::uint64_t send_allocations = 0;
    std::uint64_t receive_allocations = 0;

private:
    void send(const UdpTransmit& transmit) {
        const bool sent = road_ == Road::Runtime ? sender_socket_->try_send(transmit).has_value()
                                                 : sender_->send(transmit).has_value();
        if (!sent) std::abort();
    }

    // Messages received now; 0 on would-block (loopback delivered within the send, so the
    // data is there at the next look) or while the runtime's socket waits for readiness.
    std::size_t receive() {
        const auto buffers = std::span(buffers_).first(meta_.size());
        if (road_ != Road::Runtime) return receiver_->receive(buffers, meta_).value_or(0);
        const auto got = receiver_socket_->poll_recv(waker_, buffers, meta_);
        if (!got) {
            io_.restart();
            io_.poll();
            return 0;
        }
        return got->value();
    }

    Road road_;
    bool offloads_ = true;
    int sender_fd_ = -1;
    int receiver_fd_ = -1;
    std::shared_ptr<CountingCalls> calls_ = std::make_shared<CountingCalls>();
    boost::asio::io_context io_;
    hallet::runtime::TaskRuntime runtime_{io_.get_executor(), calls_};
    std::shared_ptr<hallet::runtime::Waker> waker_ = hallet::runtime::make_waker([] {});
    std::shared_ptr<hallet::runtime::AsyncUdpSocket> sender_socket_;
    std::shared_ptr<hallet::runtime::AsyncUdpSocket> receiver_socket_;
    std::unique_ptr<UdpSocketState> sender_;
    std::unique_ptr<UdpSocketState> receiver_;
    SocketAddress destination_;
    std::vector<std::uint8_t> payload_ = std::vector<std::uint8_t>(kDatagram * kPerRound, 0x5a);
    std::vector<std::uint8_t> storage_;
    std::vector<std::span<std::uint8_t>> buffers_;
    std::vector<RecvMeta> meta_;
};

void run_rounds(benchmark::State& state, Road road) {
    Rig rig(road);
    if (!rig.offloads()) {
        state.SkipWithError("no UDP segmentation or receive offload on this kernel");
        return;
    }
    const auto calls_before = rig.calls();
    rig.send_allocations = 0;
    rig.receive_allocations = 0;
    for (auto _ : state) rig.round();
    const auto datagrams = static_cast<double>(state.iterations()) * kPerRound;
    state.SetItemsProcessed(static_cast<std::int64_t>(datagrams));
    state.counters["syscalls_per_datagram"] = static_cast<double>(rig.calls() - calls_before) / datagrams;
    state.counters["allocs_per_sent"] = static_cast<double>(rig.send_allocations) / datagrams;
    state.counters["allocs_per_received"] = static_cast<double>(rig.receive_allocations) / datagrams;
}

void BM_OnePerCall(benchmark::State& state) { run_rounds(state, Road::OnePerCall); }
void BM_Batched(benchmark::State& state) { run_rounds(state, Road::Batched); }
void BM_BatchedThroughRuntime(benchmark::State& state) { run_rounds(state, Road::Runtime); }

BENCHMARK(BM_OnePerCall)->Repetitions(5);
BENCHMARK(BM_Batched)->Repetitions(5);
BENCHMARK(BM_BatchedThroughRuntime)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    using kestrune::bench::Goal;
    // Rounds of ten either way: the single datagrams' time over the batches' is the ratio of
    // the batches' datagram rate to the single datagrams' (higher is better).
    kestrune::bench::add_ratio("datagrams/s, GSO+GRO batches of 10 / one datagram per call", "BM_OnePerCall",
                               "BM_Batched", Goal::at_least(3), kestrune::bench::Timing::BestReal);
    // The runtime's socket is registered with the reactor, which costs the kernel a wake-up
    // callback per arriving batch on top of the layer's own work.
    kestrune::bench::add_ratio("datagrams/s, batches through the runtime's socket / through the layer alone",
                               "BM_Batched", "BM_BatchedThroughRuntime", Goal::at_least(0.85),
                               kestrune::bench::Timing::BestReal);
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& reporter) {
        const auto* single = reporter.find("BM_OnePerCall");
        const auto* batched = reporter.find("BM_Batched");
        if (single == nullptr || batched == nullptr) return;
        const auto single_calls = single->counter("syscalls_per_datagram");
        const auto batched_calls = batched->counter("syscalls_per_datagram");
        if (single_calls && batched_calls) {
            kestrune::bench::print_figure("system calls per datagram, one per call", *single_calls);
            kestrune::bench::print_figure("system calls per datagram, batches of 10", *batched_calls);
            kestrune::bench::print_ratio("system calls, batches of 10 / one per call", *batched_calls / *single_calls,
                                         Goal::at_most(0.2));
        }
        const std::pair<const char*, const char*> roads[] = {
            {"one per call", "BM_OnePerCall"},
            {"batches of 10", "BM_Batched"},
            {"batches through the runtime", "BM_BatchedThroughRuntime"}};
        for (const auto& [name, benchmark_name] : roads) {
            const auto* run = reporter.find(benchmark_name);
            if (run == nullptr) continue;
            if (const auto sent = run->peak_counter("allocs_per_sent")) {
                kestrune::bench::print_figure(fmt::format("heap allocations per datagram sent, {}", name), *sent,
                                              Goal::at_most(0));
            }
            if (const auto received = run->peak_counter("allocs_per_received")) {
                kestrune::bench::print_figure(fmt::format("heap allocations per datagram received, {}", name),
                                              *received, Goal::at_most(1));
            }
        }
    });
}

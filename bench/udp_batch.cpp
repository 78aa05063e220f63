// The UDP layer's batching on loopback: ten 1200-byte datagrams per round, sent in one call
// with segmentation offload and received in one call with receive offload, against the same
// ten sent and received one per call with both offloads off. Prints the datagram rate of the
// batches as a ratio of the single datagrams' (measured in the same run), the system calls
// per datagram of each and their ratio, and the heap allocations per datagram sent and
// received after warm-up.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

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

// A sender and a receiver on loopback, both through the layer; `batched` turns both offloads
// on and moves a round in one call each way.
class Rig {
public:
    explicit Rig(bool batched)
        : batched_(batched), sender_fd_(bound_loopback_socket()), receiver_fd_(bound_loopback_socket()) {
        const SocketOptions options{.receive_offload = batched, .send_offload = batched};
        sender_ = std::move(UdpSocketState::create(sender_fd_, options, calls_).value());
        receiver_ = std::move(UdpSocketState::create(receiver_fd_, options, calls_).value());
        offloads_ = !batched ||
                    (sender_->max_transmit_segments() >= kPerRound && receiver_->max_receive_segments() >= kPerRound);
        if (!offloads_) return;
        destination_ = receiver_->local();
        const std::size_t slot = hallet::runtime::server_slot_size(1472, receiver_->max_receive_segments());
        storage_.resize(slot * hallet::runtime::kBatchSize);
        for (std::size_t i = 0; i < hallet::runtime::kBatchSize; ++i) {
            buffers_.push_back(std::span(storage_).subspan(i * slot, slot));
        }
        meta_.resize(batched ? hallet::runtime::kBatchSize : 1);
        for (int i = 0; i < 100; ++i) round();
    }
    ~Rig() {
        ::close(sender_fd_);
        ::close(receiver_fd_);
    }

    void round() {
        const auto before_send = kestrune::bench::allocations_now();
        if (batched_) {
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
            const auto got = receiver_->receive(std::span(buffers_).first(meta_.size()), meta_);
            if (!got) continue;  // would-block: loopback delivered within the send, so not for long
            for (std::size_t i = 0; i < *got; ++i) received += (meta_[i].len + meta_[i].stride - 1) / meta_[i].stride;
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
        if (!sender_->send(transmit)) std::abort();
    }

    bool batched_;
    bool offloads_ = true;
    int sender_fd_;
    int receiver_fd_;
    std::shared_ptr<CountingCalls> calls_ = std::make_shared<CountingCalls>();
    std::unique_ptr<UdpSocketState> sender_;
    std::unique_ptr<UdpSocketState> receiver_;
    SocketAddress destination_;
    std::vector<std::uint8_t> payload_ = std::vector<std::uint8_t>(kDatagram * kPerRound, 0x5a);
    std::vector<std::uint8_t> storage_;
    std::vector<std::span<std::uint8_t>> buffers_;
    std::vector<RecvMeta> meta_;
};

void run_rounds(benchmark::State& state, bool batched) {
    Rig rig(batched);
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

void BM_OnePerCall(benchmark::State& state) { run_rounds(state, false); }
void BM_Batched(benchmark::State& state) { run_rounds(state, true); }

BENCHMARK(BM_OnePerCall)->Repetitions(5);
BENCHMARK(BM_Batched)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    using kestrune::bench::Goal;
    // Rounds of ten either way: the single datagrams' time over the batches' is the ratio of
    // the batches' datagram rate to the single datagrams' (higher is better).
    kestrune::bench::add_ratio("datagrams/s, GSO+GRO batches of 10 / one datagram per call", "BM_OnePerCall",
                               "BM_Batched", Goal::at_least(3), kestrune::bench::Timing::BestReal);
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
        for (const auto* run : {single, batched}) {
            const char* name = run == single ? "one per call" : "batches of 10";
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

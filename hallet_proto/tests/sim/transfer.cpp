#include "transfer.hpp"

#include <vector>

#include "hallet_proto/congestion/bbr/bbr.hpp"
#include "hallet_proto/congestion/cubic.hpp"
#include "hallet_proto/congestion/new_reno.hpp"

namespace hallet_proto::sim {

namespace {

StreamId uni_stream(Side side, int index) { return StreamId::make(side, Dir::Uni, static_cast<std::uint64_t>(index)); }

// Neither loss nor acknowledgement moves this window.
class FixedWindow final : public congestion::Controller {
public:
    explicit FixedWindow(std::uint64_t window) : window_(window) {}
    void on_congestion_event(Instant, Instant, bool, std::uint64_t) override {}
    void on_mtu_update(std::uint16_t) override {}
    [[nodiscard]] std::uint64_t window() const override { return window_; }
    [[nodiscard]] std::unique_ptr<congestion::Controller> clone_box() const override {
        return std::make_unique<FixedWindow>(*this);
    }
    [[nodiscard]] std::uint64_t initial_window() const override { return window_; }

private:
    std::uint64_t window_;
};

class FixedWindowConfig final : public congestion::ControllerFactory {
public:
    explicit FixedWindowConfig(std::uint64_t window) : window_(window) {}
    [[nodiscard]] std::unique_ptr<congestion::Controller> build(std::shared_ptr<const ControllerFactory>, Instant,
                                                                std::uint16_t) const override {
        return std::make_unique<FixedWindow>(window_);
    }

private:
    std::uint64_t window_;
};

}  // namespace

LinkConfig bottleneck_link(double loss, double reorder, double corrupt) {
    LinkConfig config;
    config.delay = Duration::from_millis(20);
    config.loss = loss;
    config.reorder = reorder;
    config.corrupt = corrupt;
    config.rate_bits_per_second = kBottleneckBitsPerSecond;
    config.queue_bytes = kBottleneckBitsPerSecond / 8 * 40 / 1000;
    return config;
}

std::string_view controller_name(CcKind controller) noexcept {
    switch (controller) {
        case CcKind::Cubic: return "cubic";
        case CcKind::NewReno: return "newreno";
        case CcKind::Bbr: return "bbr";
    }
    return "?";
}

std::shared_ptr<const config::TransportConfig> transport_with(CcKind controller) {
    auto transport = std::make_shared<config::TransportConfig>();
    transport->datagram_receive_buffer_size(std::size_t{1} << 20);
    switch (controller) {
        case CcKind::Cubic:
            transport->congestion_controller_factory(std::make_shared<congestion::cubic::CubicConfig>());
            break;
        case CcKind::NewReno:
            transport->congestion_controller_factory(std::make_shared<congestion::new_reno::NewRenoConfig>());
            break;
        case CcKind::Bbr:
            transport->congestion_controller_factory(std::make_shared<congestion::bbr::BbrConfig>());
            break;
    }
    return transport;
}

std::shared_ptr<const config::TransportConfig> transport_with_fixed_window(std::uint64_t window) {
    auto transport = std::make_shared<config::TransportConfig>();
    transport->datagram_receive_buffer_size(std::size_t{1} << 20);
    transport->congestion_controller_factory(std::make_shared<FixedWindowConfig>(window));
    return transport;
}

TransferOutcome run_transfer(OurPair& pair, std::uint64_t bytes_each_way, int streams, Duration limit) {
    TransferOutcome out;
    out.handshake = pair.handshake(Duration::from_secs(10));
    if (!out.handshake) return out;
    const Instant start = pair.sim.now();
    const std::uint64_t share = bytes_each_way / static_cast<std::uint64_t>(streams);
    for (ConnectionNode* node : {&pair.client, &pair.server}) {
        for (int i = 0; i < streams; ++i) {
            const std::optional<StreamId> id = node->open_stream(Dir::Uni);
            if (!id || *id != uni_stream(node->connection()->side(), i)) return out;
            // The last stream carries what the even split leaves over.
            node->send_pattern(
                *id, i + 1 == streams ? bytes_each_way - share * static_cast<std::uint64_t>(streams - 1) : share, true);
        }
    }
    // A direction is complete once its receiver has every FIN; streams are checked in order.
    struct Direction {
        ConnectionNode* sender;
        ConnectionNode* receiver;
        Side opener;
        int finished = 0;
        std::optional<Duration> elapsed;
    };
    Direction directions[] = {{&pair.client, &pair.server, Side::Client, 0, std::nullopt},
                              {&pair.server, &pair.client, Side::Server, 0, std::nullopt}};
    const auto done = [&] {
        bool all = true;
        for (Direction& d : directions) {
            while (d.finished < streams && d.receiver->stream_finished(uni_stream(d.opener, d.finished).value())) {
                ++d.finished;
            }
            if (d.finished == streams && !d.elapsed) d.elapsed = pair.sim.now() - start;
            all = all && d.finished == streams;
        }
        return all;
    };
    out.complete = pair.sim.run_until(done, start + limit);
    out.upload = directions[0].elapsed;
    out.download = directions[1].elapsed;
    out.hashes_match = true;
    for (const Direction& d : directions) {
        for (int i = 0; i < streams; ++i) {
            const StreamId id = uni_stream(d.opener, i);
            if (const std::optional<StreamRecord> received = d.receiver->stream(id)) out.bytes += received->received;
            out.hashes_match = arrived_intact(*d.sender, *d.receiver, id) && out.hashes_match;
        }
    }
    return out;
}

bool arrived_intact(const ConnectionNode& sender, const ConnectionNode& receiver, StreamId id) {
    const std::optional<StreamRecord> sent = sender.stream(id);
    const std::optional<StreamRecord> received = receiver.stream(id);
    return sent && received && received->fin_received && received->received == sent->queued &&
           received->received_sha256 == sent->sent_sha256;
}

double goodput(std::uint64_t bytes, Duration elapsed) noexcept {
    const double seconds = static_cast<double>(elapsed.as_nanos()) / 1e9;
    return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds : 0;
}

}  // namespace hallet_proto::sim

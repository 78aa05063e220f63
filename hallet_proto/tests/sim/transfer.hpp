#pragma once

// Bulk transfers between two of our connections: each side opens unidirectional streams and
// sends pattern bytes on all of them at once, so that data flows both ways through the same
// path; the run ends when every stream's FIN arrived on the other side.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "hallet_proto/config.hpp"
#include "our_pair.hpp"
#include "simulator.hpp"

namespace hallet_proto::sim {

// The transfer scenarios' path: 50 Mbit/s each way with 20 ms of one-way delay (a 40 ms
// round trip) and a drop-tail queue of one bandwidth-delay product.
inline constexpr std::uint64_t kBottleneckBitsPerSecond = 50'000'000;
[[nodiscard]] LinkConfig bottleneck_link(double loss, double reorder, double corrupt);

enum class CcKind : std::uint8_t { Cubic, NewReno, Bbr };
[[nodiscard]] std::string_view controller_name(CcKind controller) noexcept;
// Default transport settings (datagrams on) with `controller`.
[[nodiscard]] std::shared_ptr<const config::TransportConfig> transport_with(CcKind controller);

// Default transport settings (datagrams on) with a controller whose window never moves.
[[nodiscard]] std::shared_ptr<const config::TransportConfig> transport_with_fixed_window(std::uint64_t window);

struct TransferOutcome {
    bool handshake = false;
    bool complete = false;      // every stream's FIN arrived, both ways
    bool hashes_match = false;  // what each receiver hashed is what its sender hashed
    std::uint64_t bytes = 0;    // received, both ways together
    // From the first byte queued to the last FIN received, per direction.
    std::optional<Duration> upload;
    std::optional<Duration> download;
};

// Whether `receiver` got on stream `id`, FIN included, every byte `sender` queued on it, with
// the same hash.
[[nodiscard]] bool arrived_intact(const ConnectionNode& sender, const ConnectionNode& receiver, StreamId id);

// Sends `bytes_each_way` split over `streams` streams in each direction, for at most `limit`.
[[nodiscard]] TransferOutcome run_transfer(OurPair& pair, std::uint64_t bytes_each_way, int streams, Duration limit);

// Goodput in bits per second of `bytes` moved in `elapsed`.
[[nodiscard]] double goodput(std::uint64_t bytes, Duration elapsed) noexcept;

}  // namespace hallet_proto::sim

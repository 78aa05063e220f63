#pragma once

// One reading of every metric of the recorder, handed to the reporter.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/metric_catalogue/key.hpp"
#include "common/metric_catalogue/metric.hpp"

namespace kestrune::common::metrics::recorder {

struct SnapshotKey {
    MetricKey key;
    MetricType kind;
    friend bool operator==(const SnapshotKey&, const SnapshotKey&) = default;
};

struct SnapshotKeyHash {
    std::size_t operator()(const SnapshotKey& k) const noexcept {
        return k.key.hash() ^ (static_cast<std::size_t>(k.kind) * 0x9E3779B97F4A7C15ULL);
    }
};

// A counter's running total since its creation (wrapping modulo 2^64), a gauge's value,
// or the histogram samples drained since the previous snapshot (possibly none). The
// alternative always matches the key's kind.
using SnapshotValue = std::variant<std::uint64_t, double, std::vector<double>>;

using Snapshot = std::unordered_map<SnapshotKey, SnapshotValue, SnapshotKeyHash>;

}  // namespace kestrune::common::metrics::recorder

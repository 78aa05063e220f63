#pragma once

// Packs StatsD lines into datagrams: lines in order, joined by one line feed, as many as
// fit in kMaxDatagramBytes; no line end after the last. A line longer than the limit
// goes alone, unchanged.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace kestrune::common::metrics::statsd {

inline constexpr std::size_t kMaxDatagramBytes = 60000;

[[nodiscard]] std::vector<std::string> pack_datagrams(std::span<const std::string> lines,
                                                      std::size_t max_bytes = kMaxDatagramBytes);

}  // namespace kestrune::common::metrics::statsd

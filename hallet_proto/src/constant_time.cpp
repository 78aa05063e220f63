#include "hallet_proto/constant_time.hpp"

#include <string_view>

#include "common/logging/log.hpp"

namespace hallet_proto::constant_time {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::constant_time";
}  // namespace

std::uint8_t constant_time_ne(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) KLOG_FATAL("constant-time comparison of {} and {} bytes", a.size(), b.size());
    // Volatile keeps the compiler from turning the loop into an early-exit comparison.
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    return diff;
}

}  // namespace hallet_proto::constant_time

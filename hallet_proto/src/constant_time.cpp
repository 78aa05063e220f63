#include "hallet_proto/constant_time.hpp"

#include <cstring>
#include <string_view>

#include "common/logging/log.hpp"

namespace hallet_proto::constant_time {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::constant_time";
}  // namespace

std::uint8_t constant_time_ne(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) KLOG_FATAL("constant-time comparison of {} and {} bytes", a.size(), b.size());
    // Eight bytes at a time: every received short-header packet is compared with the peer's
    // reset token. Volatile keeps the compiler from turning the loop into an early-exit
    // comparison.
    volatile std::uint64_t wide = 0;
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= a.size(); i += sizeof(std::uint64_t)) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a.data() + i, sizeof x);
        std::memcpy(&y, b.data() + i, sizeof y);
        wide = wide | (x ^ y);
    }
    volatile std::uint8_t diff = 0;
    for (; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    // The OR of the wide part's eight bytes.
    std::uint64_t folded = wide;
    folded |= folded >> 32;
    folded |= folded >> 16;
    folded |= folded >> 8;
    return static_cast<std::uint8_t>(diff | static_cast<std::uint8_t>(folded));
}

}  // namespace hallet_proto::constant_time

#include "hallet_proto/util/rng.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/logging/log.hpp"

namespace hallet_proto::util {
namespace {
// A target of this source's own, named at each line: the namespace's sources write under
// targets of their own, which file-local kLogTargets would make collide in a unity batch.
constexpr std::string_view kRngLogTarget = "hallet_proto::util::rng";

std::uint32_t rotl(std::uint32_t v, int n) noexcept { return (v << n) | (v >> (32 - n)); }

void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) noexcept {
    auto& x = s;
    const auto ia = static_cast<std::size_t>(a), ib = static_cast<std::size_t>(b);
    const auto ic = static_cast<std::size_t>(c), id = static_cast<std::size_t>(d);
    x[ia] += x[ib], x[id] = rotl(x[id] ^ x[ia], 16);
    x[ic] += x[id], x[ib] = rotl(x[ib] ^ x[ic], 12);
    x[ia] += x[ib], x[id] = rotl(x[id] ^ x[ia], 8);
    x[ic] += x[id], x[ib] = rotl(x[ib] ^ x[ic], 7);
}

std::uint32_t load_le32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
}  // namespace

std::expected<void, std::string> try_csprng_fill(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // The kernel's generator, which blocks only until it is first seeded at boot; a large
        // request may come back short, or be cut short by a signal, and goes on from there.
        const ssize_t got = ::getrandom(out.data(), out.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            return std::unexpected(
                fmt::format("{} bytes not delivered: {}", out.size(), std::generic_category().message(error)));
        }
        out = out.subspan(static_cast<std::size_t>(got));
    }
    return {};
}

void csprng_fill(std::span<std::uint8_t> out) {
    if (auto filled = try_csprng_fill(out); !filled)
        KLOG_FATAL_AT(kRngLogTarget, "the secure random generator failed: {}", filled.error());
}

ConnectionRng::ConnectionRng(const Seed& seed) noexcept {
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = load_le32(seed.data() + 4 * i);
}

ConnectionRng ConnectionRng::from_os() {
    Seed seed{};
    csprng_fill(seed);
    return ConnectionRng(seed);
}

// One ChaCha20 block (RFC 8439 section 2.3) with a 64-bit block counter and a zero nonce:
// the keystream of the seed, 64 bytes at a time.
void ConnectionRng::refill() noexcept {
    std::array<std::uint32_t, 16> init{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    std::copy(key_.begin(), key_.end(), init.begin() + 4);
    init[12] = static_cast<std::uint32_t>(counter_);
    init[13] = static_cast<std::uint32_t>(counter_ >> 32);
    ++counter_;
    std::array<std::uint32_t, 16> s = init;
    for (int round = 0; round < 10; ++round) {
        quarter_round(s, 0, 4, 8, 12);
        quarter_round(s, 1, 5, 9, 13);
        quarter_round(s, 2, 6, 10, 14);
        quarter_round(s, 3, 7, 11, 15);
        quarter_round(s, 0, 5, 10, 15);
        quarter_round(s, 1, 6, 11, 12);
        quarter_round(s, 2, 7, 8, 13);
        quarter_round(s, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        const std::uint32_t word = s[i] + init[i];
        for (std::size_t b = 0; b < 4; ++b) block_[4 * i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    used_ = 0;
}

void ConnectionRng::fill(std::span<std::uint8_t> out) noexcept {
    while (!out.empty()) {
        if (used_ == block_.size()) refill();
        const std::size_t n = std::min(out.size(), block_.size() - used_);
        std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(used_), n, out.begin());
        used_ += n;
        out = out.subspan(n);
    }
}

std::uint32_t ConnectionRng::next_u32() noexcept {
    std::array<std::uint8_t, 4> b{};
    fill(b);
    return load_le32(b.data());
}

std::uint64_t ConnectionRng::next_u64() noexcept {
    const std::uint64_t low = next_u32();
    return low | std::uint64_t{next_u32()} << 32;
}

std::uint64_t ConnectionRng::below(std::uint64_t bound) noexcept {
    if (bound == 0) return 0;
    // Rejection keeps the draw uniform: values in the incomplete last stretch are redrawn.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        const std::uint64_t v = next_u64();
        if (v < limit) return v % bound;
    }
}

bool ConnectionRng::chance(double p) noexcept {
    // 53 random bits as a uniform double in [0, 1).
    const double u = static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
    return u < p;
}

}  // namespace hallet_proto::util

#pragma once

// Randomness of the QUIC core. `csprng_fill` draws from the operating system's
// cryptographically secure generator (getrandom(2)) for what a peer must not guess
// (connection ids, tokens, keys). `ConnectionRng` is a connection's own generator: the
// ChaCha20 keystream of a 32-byte seed, unpredictable to peers when the seed comes from
// `csprng_fill`, and reproducible in tests that pass a fixed seed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace hallet_proto::util {

// Fills `out` with secure random bytes. A generator that cannot deliver stops the process:
// nothing the core makes is safe without it.
void csprng_fill(std::span<std::uint8_t> out);
// The same, with the generator's failure handed back as text, for callers that stop the
// process with a message of their own.
[[nodiscard]] std::expected<void, std::string> try_csprng_fill(std::span<std::uint8_t> out);

class ConnectionRng {
public:
    using Seed = std::array<std::uint8_t, 32>;

    explicit ConnectionRng(const Seed& seed) noexcept;
    // Seeded from `csprng_fill`.
    [[nodiscard]] static ConnectionRng from_os();

    [[nodiscard]] std::uint32_t next_u32() noexcept;
    [[nodiscard]] std::uint64_t next_u64() noexcept;
    void fill(std::span<std::uint8_t> out) noexcept;
    // Uniform in [0, bound); bound 0 gives 0.
    [[nodiscard]] std::uint64_t below(std::uint64_t bound) noexcept;
    // True with probability p (p outside [0, 1] is clamped).
    [[nodiscard]] bool chance(double p) noexcept;

private:
    void refill() noexcept;

    std::array<std::uint32_t, 8> key_{};
    std::uint64_t counter_ = 0;
    std::array<std::uint8_t, 64> block_{};
    std::size_t used_ = sizeof(block_);
};

}  // namespace hallet_proto::util

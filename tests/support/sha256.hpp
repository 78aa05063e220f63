#pragma once

// SHA-256 over a stream of bytes, readable at any point: what tests use to check that data
// crossed a connection intact without keeping it. Header-only on GnuTLS, which every
// program that moves QUIC data links already.

#include <gnutls/crypto.h>

#include <array>
#include <cstdint>
#include <span>

namespace kestrune::testing {

class Sha256 {
public:
    Sha256() { gnutls_hash_init(&handle_, GNUTLS_DIG_SHA256); }
    ~Sha256() { gnutls_hash_deinit(handle_, nullptr); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> data) {
        if (!data.empty()) gnutls_hash(handle_, data.data(), data.size());
    }
    // The digest of everything so far; more can follow.
    [[nodiscard]] std::array<std::uint8_t, 32> digest() const {
        std::array<std::uint8_t, 32> out{};
        gnutls_hash_hd_t copy = gnutls_hash_copy(handle_);
        gnutls_hash_deinit(copy, out.data());
        return out;
    }

private:
    gnutls_hash_hd_t handle_ = nullptr;
};

}  // namespace kestrune::testing

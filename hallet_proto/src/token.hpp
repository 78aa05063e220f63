#pragma once

// What lets the endpoint stay stateless towards clients it has not validated: the address
// token of a Retry (RFC 9000 section 8.1.2) and the stateless-reset token of a connection
// id (section 10.3).
//
// A Retry token is sealed with AES-256-GCM under a key derived from the server's token key
// and the Retry's source CID, with a zero nonce: so every Retry must carry a source CID
// that is never used twice, which `new_retry_source_cid` gives (20 random bytes).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include <fmt/format.h>

#include "hallet_proto/coding.hpp"
#include "hallet_proto/crypto/session.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/util/bytes.hpp"

namespace hallet_proto::token {

// A UDP peer's address as the endpoint saw it.
struct SocketAddress {
    enum class Family : std::uint8_t { V4 = 0, V6 = 1 };

    Family family = Family::V4;
    std::array<std::uint8_t, 16> ip{};  // network order; an IPv4 address in the first 4 bytes
    std::uint16_t port = 0;
    std::uint32_t flow_label = 0;  // IPv6 only
    std::uint32_t scope_id = 0;    // IPv6 only

    [[nodiscard]] static SocketAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
    [[nodiscard]] static SocketAddress v6(std::array<std::uint8_t, 16> ip, std::uint16_t port,
                                          std::uint32_t flow_label = 0, std::uint32_t scope_id = 0);
    [[nodiscard]] std::span<const std::uint8_t> ip_bytes() const {
        return std::span(ip).first(family == Family::V4 ? 4 : 16);
    }

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

enum class RetryTokenError {
    Invalid,          // cannot be authenticated or decoded
    AddressMismatch,  // authentic, but issued for another client address
};

// A fresh source CID for a Retry: 20 bytes from the secure generator, so that no two
// tokens are ever sealed under the same key and nonce.
[[nodiscard]] shared::ConnectionId new_retry_source_cid();

struct RetryToken {
    shared::ConnectionId orig_dst_cid;  // the destination CID of the client's first Initial
    std::chrono::sys_seconds issued;

    // The token for `client`, sealed under the key of `retry_src_cid`: 32 + CID bytes for
    // an IPv4 client, 44 + CID bytes for IPv6.
    [[nodiscard]] util::Bytes encode(const crypto::HandshakeTokenKey& key, const SocketAddress& client,
                                     const shared::ConnectionId& retry_src_cid) const;
    // Opens a token that came back in an Initial whose destination CID is `retry_src_cid`.
    // Whether it is too old is the endpoint's decision.
    [[nodiscard]] static std::expected<RetryToken, RetryTokenError> from_bytes(
        const crypto::HandshakeTokenKey& key, const SocketAddress& client, const shared::ConnectionId& retry_src_cid,
        std::span<const std::uint8_t> token);

    friend bool operator==(const RetryToken&, const RetryToken&) = default;
};

// 16 bytes; equality takes the same time whichever byte differs.
class ResetToken {
public:
    static constexpr std::size_t kSize = 16;

    explicit ResetToken(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
    // The first 16 bytes of the MAC of the id's bytes under `key`.
    ResetToken(const crypto::HmacKey& key, const shared::ConnectionId& id);

    [[nodiscard]] std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }

    friend bool operator==(const ResetToken& a, const ResetToken& b);

private:
    std::array<std::uint8_t, kSize> bytes_{};
};

struct ResetTokenHash {
    [[nodiscard]] std::size_t operator()(const ResetToken& token) const noexcept;
};

}  // namespace hallet_proto::token

template <>
struct fmt::formatter<hallet_proto::token::RetryTokenError> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::token::RetryTokenError error, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        return fmt::format_to(ctx.out(), "{}",
                              error == hallet_proto::token::RetryTokenError::Invalid ? "Invalid" : "AddressMismatch");
    }
};

// "ResetToken([1, 2, ...])", the bytes in decimal.
template <>
struct fmt::formatter<hallet_proto::token::ResetToken> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::token::ResetToken& token, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        return fmt::format_to(ctx.out(), "ResetToken([{}])", fmt::join(token.bytes(), ", "));
    }
};

// "192.0.2.1:443" or "[2001:db8::1]:443" (IPv6 groups in hex, no zero compression).
template <>
struct fmt::formatter<hallet_proto::token::SocketAddress> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::token::SocketAddress& addr, fmt::format_context& ctx) const -> decltype(ctx.out());
};

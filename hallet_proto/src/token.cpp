/*
 * Seals and opens Retry tokens, derives reset tokens, and prints socket addresses. encode writes
 * the client address, original destination CID and issue time in a fixed order, then seals them
 * under a key derived from the Retry's source CID; from_bytes derives the same key, opens the
 * token and reads the fields back in that order. A change to the layout must therefore be made in
 * both, and in kMaxTokenLen.
 */
#include "hallet_proto/token.hpp"

#include <cstring>
#include <string_view>

#include "common/logging/log.hpp"
#include "hallet_proto/constant_time.hpp"
#include "hallet_proto/util/rng.hpp"

namespace hallet_proto::token {

namespace {

constexpr std::string_view kLogTarget = "hallet_proto::token";
constexpr std::size_t kTagLen = 16;
// family, IPv6 address, port, CID length and bytes, issue time, tag: no token this server
// made is longer, so a longer one is refused before any work.
constexpr std::size_t kMaxTokenLen = 1 + 16 + 2 + 1 + shared::ConnectionId::kMaxSize + 8 + kTagLen;

// Reads fixed-size fields from the front of a span; a missing byte makes it fail.
class FieldReader {
public:
    explicit FieldReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

    // Hands out a view of the underlying bytes, not a copy. When too few remain, both out and the
    // read position stay as they were.
    [[nodiscard]] bool take(std::span<const std::uint8_t>& out, std::size_t n) {
        if (rest_.size() < n) return false;
        out = rest_.first(n);
        rest_ = rest_.subspan(n);
        return true;
    }
    [[nodiscard]] bool take_u8(std::uint8_t& out) {
        std::span<const std::uint8_t> b;
        if (!take(b, 1)) return false;
        out = b[0];
        return true;
    }
    template <class U>
    [[nodiscard]] bool take_be(U& out) {
        std::span<const std::uint8_t> b;
        if (!take(b, sizeof(U))) return false;
        out = 0;
        // The first byte ends up highest: 0x01 then 0xbb gives 0x01bb, port 443.
        for (const std::uint8_t byte : b) out = static_cast<U>((out << 8) | byte);
        return true;
    }

private:
    std::span<const std::uint8_t> rest_;
};

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    // The default family is already V4, and the 12 unused address bytes stay zero, so the
    // defaulted comparison works on whole arrays.
    SocketAddress a;
    std::copy(ip.begin(), ip.end(), a.ip.begin());
    a.port = port;
    return a;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t flow_label,
                                std::uint32_t scope_id) {
    return SocketAddress{.family = Family::V6, .ip = ip, .port = port, .flow_label = flow_label, .scope_id = scope_id};
}

shared::ConnectionId new_retry_source_cid() {
    // The same id must reach encode as retry_src_cid and come back to from_bytes, or a different
    // key is derived and the token does not open.
    std::array<std::uint8_t, shared::ConnectionId::kMaxSize> bytes{};
    util::csprng_fill(bytes);
    return shared::ConnectionId(bytes);
}

util::Bytes RetryToken::encode(const crypto::HandshakeTokenKey& key, const SocketAddress& client,
                               const shared::ConnectionId& retry_src_cid) const {
    const auto aead = key.aead_from_hkdf(retry_src_cid.bytes());
    util::BytesMut buf(kMaxTokenLen);
    // The family byte also tells the reader how long the address is, so no address length is
    // stored. An IPv4 client with an 8-byte CID gives 1 + 4 + 2 + 1 + 8 + 8 bytes plus the 16-byte
    // tag, 40 in all.
    buf.put_u8(static_cast<std::uint8_t>(client.family));
    buf.put(client.ip_bytes());
    buf.put_u16(client.port);
    buf.put_u8(static_cast<std::uint8_t>(orig_dst_cid.size()));
    buf.put(orig_dst_cid.bytes());
    const auto seconds = issued.time_since_epoch().count();
    // A clock before the epoch is stored as 0, since a negative count cast to unsigned would
    // become a huge time that from_bytes refuses.
    buf.put_u64(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
    if (!aead->seal(buf, {})) KLOG_FATAL("sealing a Retry token failed");
    return std::move(buf).freeze();
}

std::expected<RetryToken, RetryTokenError> RetryToken::from_bytes(const crypto::HandshakeTokenKey& key,
                                                                  const SocketAddress& client,
                                                                  const shared::ConnectionId& retry_src_cid,
                                                                  std::span<const std::uint8_t> token) {
    // This also bounds the copy into the fixed buffer below, which holds 64 bytes.
    if (token.size() > kMaxTokenLen) return std::unexpected(RetryTokenError::Invalid);
    // open is given a writable span, so it works on a local copy and the caller's token stays
    // untouched.
    std::array<std::uint8_t, kMaxTokenLen> copy{};
    std::copy(token.begin(), token.end(), copy.begin());
    const auto opened = key.aead_from_hkdf(retry_src_cid.bytes())->open(std::span(copy).first(token.size()), {});
    if (!opened) return std::unexpected(RetryTokenError::Invalid);

    FieldReader r(*opened);
    std::uint8_t family = 0;
    // Only 0 and 1 may pass, because the next read treats every non-zero family as a 16-byte IPv6
    // address.
    if (!r.take_u8(family) || family > 1) return std::unexpected(RetryTokenError::Invalid);
    std::span<const std::uint8_t> ip;
    std::uint16_t port = 0;
    if (!r.take(ip, family == 0 ? 4 : 16) || !r.take_be(port)) return std::unexpected(RetryTokenError::Invalid);
    // An IPv6 client matches only when its flow label and scope are zero, as in the token.
    const bool same_address = static_cast<std::uint8_t>(client.family) == family &&
                              std::equal(ip.begin(), ip.end(), client.ip_bytes().begin()) && client.port == port &&
                              client.flow_label == 0 && client.scope_id == 0;
    // The family is compared first, so the byte comparison runs only when both addresses have the
    // same length. This error is reached only after the token has opened, which separates it from
    // Invalid.
    if (!same_address) return std::unexpected(RetryTokenError::AddressMismatch);

    std::uint8_t cid_len = 0;
    std::span<const std::uint8_t> cid;
    std::uint64_t seconds = 0;
    // The CID length is checked here because the ConnectionId constructor stops the process on an
    // oversized one, whereas a bad token should only be refused.
    if (!r.take_u8(cid_len) || cid_len > shared::ConnectionId::kMaxSize || !r.take(cid, cid_len) || !r.take_be(seconds))
        return std::unexpected(RetryTokenError::Invalid);
    // A time this far out cannot be one we sealed: refuse it rather than overflow the clock.
    if (seconds > static_cast<std::uint64_t>(std::chrono::sys_seconds::max().time_since_epoch().count()))
        return std::unexpected(RetryTokenError::Invalid);
    // The ConnectionId copies the bytes that cid views, so the result does not depend on the local
    // buffer. The range check above keeps the signed cast from changing the value.
    return RetryToken{.orig_dst_cid = shared::ConnectionId(cid),
                      .issued = std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds)))};
}

// The token depends only on the key and the id, so it can be computed again at any time instead of
// being stored.
ResetToken::ResetToken(const crypto::HmacKey& key, const shared::ConnectionId& id) {
    std::array<std::uint8_t, 64> mac{};
    const std::size_t len = key.signature_len();
    // The MAC must supply at least the 16 bytes kept and fit the 64-byte scratch array. A 32-byte
    // MAC, for instance, is cut to its first half.
    if (len < kSize || len > mac.size()) KLOG_FATAL("a reset key whose MAC has {} bytes", len);
    key.sign(id.bytes(), std::span(mac).first(len));
    std::copy_n(mac.begin(), kSize, bytes_.begin());
}

bool operator==(const ResetToken& a, const ResetToken& b) {
    // The helper's result is 0 when the arrays are equal, hence the comparison with 0.
    return constant_time::constant_time_ne(a.bytes_, b.bytes_) == 0;
}

std::size_t ResetTokenHash::operator()(const ResetToken& token) const noexcept {
    // The tokens are MAC output: any 8 of their bytes are already uniform.
    std::uint64_t h = 0;
    // memcpy avoids an unaligned read. The value depends on the machine's byte order, so it suits
    // in-memory tables but not stored data.
    std::memcpy(&h, token.bytes().data(), sizeof(h));
    return static_cast<std::size_t>(h);
}

}  // namespace hallet_proto::token

auto fmt::formatter<hallet_proto::token::SocketAddress>::format(const hallet_proto::token::SocketAddress& addr,
                                                                fmt::format_context& ctx) const -> decltype(ctx.out()) {
    // Flow label and scope id are not printed, so two IPv6 addresses that compare unequal can give
    // the same text.
    auto out = ctx.out();
    if (addr.family == hallet_proto::token::SocketAddress::Family::V4) {
        return fmt::format_to(out, "{}.{}.{}.{}:{}", addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3], addr.port);
    }
    out = fmt::format_to(out, "[");
    for (std::size_t i = 0; i < 16; i += 2) {
        if (i != 0) out = fmt::format_to(out, ":");
        // Each pair of bytes forms one group without leading zeros: 0x0d and 0xb8 print as "db8",
        // and a zero pair prints as "0".
        out = fmt::format_to(out, "{:x}", (unsigned{addr.ip[i]} << 8) | addr.ip[i + 1]);
    }
    return fmt::format_to(out, "]:{}", addr.port);
}

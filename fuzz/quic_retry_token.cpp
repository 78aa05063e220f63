// Feeds arbitrary bytes to the Retry token and Retry integrity checks. The first byte picks
// the client (bit 0: IPv4 192.0.2.1:4433 or IPv6 [2001:db8::1]:4433) and the mode
// (bit 1): the rest is either a token as it arrives from the network, or a plaintext that
// is sealed first, so that the field reader behind the AEAD is reached too. Whatever
// opens must encode back to a token that opens to the same value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "hallet_proto/shared.hpp"
#include "hallet_proto/token.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/versions.hpp"

namespace {

using hallet_proto::shared::ConnectionId;
using hallet_proto::token::RetryToken;
using hallet_proto::token::SocketAddress;

constexpr std::array<std::uint8_t, 16> kMasterKey = {0x6b, 0x65, 0x79};
constexpr std::array<std::uint8_t, 20> kRetrySourceCid = {0x52, 0x65, 0x74, 0x72, 0x79};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const hallet_proto_tls::crypto::primitives::HkdfTokenKey key(kMasterKey);
    static const ConnectionId scid(kRetrySourceCid);
    const SocketAddress client = (data[0] & 1) == 0
                                     ? SocketAddress::v4({192, 0, 2, 1}, 4433)
                                     : SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                                         4433);
    const bool seal_first = (data[0] & 2) != 0;

    // An exactly sized copy, so that a read past the end is caught.
    const std::size_t len = size - 1;
    auto bytes = std::make_unique<std::uint8_t[]>(len);
    std::copy_n(data + 1, len, bytes.get());
    const std::span<const std::uint8_t> input(bytes.get(), len);

    hallet_proto::util::BytesMut token;
    token.put(input);
    if (seal_first && !key.aead_from_hkdf(scid.bytes())->seal(token, {})) std::abort();

    const auto opened = RetryToken::from_bytes(key, client, scid, token.span());
    if (opened) {
        const auto again = RetryToken::from_bytes(key, client, scid, opened->encode(key, client, scid));
        if (!again || !(*again == *opened)) std::abort();
    }

    // The same bytes as the payload of a Retry (token, then tag) for either version.
    static constexpr std::array<std::uint8_t, 15> kHeader = {0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0xf0,
                                                             0x67, 0xa5, 0x50, 0x2a, 0x42, 0x62, 0xb5};
    static constexpr std::array<std::uint8_t, 8> kOrigDstCid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
    const auto version = seal_first ? hallet_proto_tls::crypto::TlsVersion::V1
                                    : hallet_proto_tls::crypto::TlsVersion::Draft;
    (void)hallet_proto_tls::crypto::primitives::is_valid_retry(version, kOrigDstCid, kHeader, input);
    return 0;
}

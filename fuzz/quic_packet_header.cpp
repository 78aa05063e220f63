// QUIC datagrams from an untrusted peer. The first byte picks the local connection-id
// length (its low five bits, modulo 21) and whether the fixed bit is greased (its top bit);
// the rest is the datagram. Every coalesced packet is decoded and, when its header is
// whole, protection is removed under a fixed Initial key; a decoded header encodes and
// seals again into a packet that decodes to the same header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "hallet_proto/packet.hpp"
#include "hallet_proto_tls/crypto/tls/key_schedule.hpp"

namespace {

namespace packet = hallet_proto::packet;
namespace crypto = hallet_proto::crypto;
namespace util = hallet_proto::util;

constexpr std::uint32_t kVersions[] = {0x00000001, 0xff00001d, 0xff00001e, 0xff00001f,
                                       0xff000020, 0xff000021, 0xff000022};

void check(bool condition) {
    if (!condition) std::abort();
}

const crypto::Keys& keys() {
    static const std::uint8_t dcid[] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
    static const crypto::Keys k = hallet_proto_tls::crypto::tls::initial_keys(hallet_proto_tls::crypto::TlsVersion::V1,
                                                                              dcid, hallet_proto::Side::Client);
    return k;
}

// Encodes `header`, seals it with room for the sample, and decodes it again.
void check_round_trip(const packet::Header& header, std::size_t local_cid_len) {
    util::BytesMut buf;
    const packet::PartialEncode partial = header.encode(buf);
    buf.put_zeros(24);
    const auto number = header.number();
    partial.finish(buf, keys().header.local.get(), keys().packet.local.get(), number ? number->truncated() : 0);
    auto split = packet::PartialDecode::make(std::move(buf), local_cid_len, kVersions, true);
    check(split.has_value());
    const bool keyless = split->first.is_retry() || split->first.is_version_negotiate();
    auto again = std::move(split->first).finish(keyless ? nullptr : keys().header.local.get());
    check(again.has_value());
    check(again->header == header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t local_cid_len = (data[0] & 0x1f) % 21;
    const bool grease = (data[0] & 0x80) != 0;
    std::optional<util::BytesMut> rest = util::BytesMut::copy_from(std::span(data + 1, size - 1));
    while (rest) {
        auto split = packet::PartialDecode::make(std::move(*rest), local_cid_len, kVersions, grease);
        if (!split) return 0;
        rest = std::move(split->rest);
        const bool keyless = split->first.is_retry() || split->first.is_version_negotiate();
        auto decoded = std::move(split->first).finish(keyless ? nullptr : keys().header.remote.get());
        if (!decoded) continue;
        check(decoded->header_data.size() + decoded->payload.size() > 0);
        check_round_trip(decoded->header, local_cid_len);
    }
    return 0;
}

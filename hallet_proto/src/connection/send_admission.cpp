/*
 * Checks whether an unvalidated path has received enough bytes to cover one more full segment,
 * with saturating arithmetic so that huge counters clamp instead of wrapping to a small total that
 * would pass.
 */
#include "hallet_proto/connection/send_admission.hpp"

#include "hallet_proto/connection/paths.hpp"
#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::connection::send_admission {

bool amplification_blocked(const Input& in) noexcept {
    if (in.validated) return false;
    const std::uint64_t datagrams = util::saturating_add<std::uint64_t>(in.datagram_count, 1);
    const std::uint64_t wanted = util::saturating_add(in.bytes_sent, util::saturating_mul(in.segment_size, datagrams));
    // Equality passes: 1200 bytes received allow exactly 3600, which is three 1200-byte segments
    // with nothing sent before.
    return util::saturating_mul(in.bytes_received, paths::kAmplificationFactor) < wanted;
}

}  // namespace hallet_proto::connection::send_admission

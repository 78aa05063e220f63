#pragma once

// Whether `poll_transmit` may open one more datagram: anti-amplification, the congestion
// window and the pacer, with the per-call bypass of the last two. One pure decision, so that
// every combination can be read off a table.

#include <cstdint>
#include <optional>

#include "hallet_proto/util/saturating.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::connection::send_admission {

struct Input {
    // Anti-amplification: an unvalidated path may carry three times the bytes it brought.
    bool validated = false;
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;  // before this call
    std::uint64_t segment_size = 0;
    std::uint64_t datagram_count = 0;  // datagrams this call has opened so far, each a full segment
    // What goes into the datagram: only ack-eliciting packets that are not probes meet the
    // window and the pacer.
    bool ack_eliciting = false;
    bool probe = false;
    // The congestion-control bypass decided once for the call.
    bool cc_bypass = false;
    std::uint64_t in_flight = 0;
    std::uint64_t window = 0;
};

enum class Verdict : std::uint8_t {
    Open,                  // open the datagram
    AmplificationBlocked,  // stop the call's loop
    CongestionBlocked,     // try the next space (its probes may still go)
    PacingBlocked,         // stop the call's loop; the pacing timer is due at `pacing_until`
};

struct Admission {
    Verdict verdict = Verdict::Open;
    std::optional<util::Instant> pacing_until{};
};

// `bytes_to_send` is what the window and pacer are asked about (a segment, plus an unfinished
// packet's bytes). `pace(bytes_to_send)` asks the path's pacer; it is called exactly when the
// datagram meets the pacer, also under the bypass (the bucket keeps refilling), and its answer
// is ignored under the bypass.
template <class Pace>
[[nodiscard]] Admission admit(const Input& in, std::uint64_t bytes_to_send, Pace&& pace);

// Three times the bytes received must cover what was sent plus this datagram counted as a
// whole segment: one byte short of a segment blocks.
[[nodiscard]] bool amplification_blocked(const Input& in) noexcept;

template <class Pace>
Admission admit(const Input& in, std::uint64_t bytes_to_send, Pace&& pace) {
    if (amplification_blocked(in)) return {Verdict::AmplificationBlocked};
    if (!in.ack_eliciting || in.probe) return {Verdict::Open};
    if (!in.cc_bypass && util::saturating_add(in.in_flight, bytes_to_send) >= in.window)
        return {Verdict::CongestionBlocked};
    const std::optional<util::Instant> until = pace(bytes_to_send);
    if (until && !in.cc_bypass) return {Verdict::PacingBlocked, until};
    return {Verdict::Open};
}

}  // namespace hallet_proto::connection::send_admission

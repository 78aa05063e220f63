/*
 * Names timers for text output and finds the earliest armed deadline by scanning every slot on
 * each call.
 */
#include "hallet_proto/connection/timer.hpp"

#include <algorithm>

namespace hallet_proto::connection::timer {

std::string_view timer_name(Timer timer) noexcept {
    switch (timer) {
        case Timer::LossDetection: return "LossDetection";
        case Timer::Idle: return "Idle";
        case Timer::Close: return "Close";
        case Timer::KeyDiscard: return "KeyDiscard";
        case Timer::PathValidation: return "PathValidation";
        case Timer::KeepAlive: return "KeepAlive";
        case Timer::Pacing: return "Pacing";
        case Timer::PushNewCid: return "PushNewCid";
        case Timer::MaxAckDelay: return "MaxAckDelay";
        case Timer::TicketWait: return "TicketWait";
    }
    // Reached only by a value outside the enumerators, such as a cast 10.
    return "Timer";
}

std::optional<util::Instant> TimerTable::next_timeout() const noexcept {
    // The latest instant loses every minimum to an armed slot: deadlines 30 and 20 give 20, and an
    // unchanged start means none is armed.
    util::Instant earliest = kUnarmed;
    for (const util::Instant slot : slots_) earliest = std::min(earliest, slot);
    if (earliest == kUnarmed) return std::nullopt;
    return earliest;
}

}  // namespace hallet_proto::connection::timer

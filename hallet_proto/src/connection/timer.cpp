#include "hallet_proto/connection/timer.hpp"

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
    return "Timer";
}

std::optional<util::Instant> TimerTable::next_timeout() const noexcept {
    std::optional<util::Instant> earliest;
    for (const auto& slot : slots_) {
        if (slot && (!earliest || *slot < *earliest)) earliest = slot;
    }
    return earliest;
}

}  // namespace hallet_proto::connection::timer

#pragma once

// The connection's timers and the fixed table of their deadlines. `handle_timeout` walks the
// timers in the order of `Timer`, so that order decides which expiry acts first when several
// have passed (loss detection before the idle timeout, for instance).

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "hallet_proto/coding.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::connection::timer {

enum class Timer : std::uint8_t {
    LossDetection = 0,
    Idle = 1,
    Close = 2,
    KeyDiscard = 3,
    PathValidation = 4,
    KeepAlive = 5,
    Pacing = 6,
    PushNewCid = 7,
    MaxAckDelay = 8,
    // Client: how long the library's session state waits for the server's session tickets
    // once the handshake is confirmed; a server that sends none would leave it held.
    TicketWait = 9,
};

inline constexpr std::size_t kTimerCount = 10;

// Every timer in the order `handle_timeout` examines them.
inline constexpr std::array<Timer, kTimerCount> kAllTimers{
    Timer::LossDetection, Timer::Idle,   Timer::Close,      Timer::KeyDiscard,  Timer::PathValidation,
    Timer::KeepAlive,     Timer::Pacing, Timer::PushNewCid, Timer::MaxAckDelay, Timer::TicketWait,
};

[[nodiscard]] std::string_view timer_name(Timer timer) noexcept;

// One deadline per timer; a fixed array, so arming and polling allocate nothing. An unarmed
// slot holds `kUnarmed`, the latest instant there is, rather than an empty optional: that
// halves the table, which every connection record holds. A deadline at that instant (some
// 584 years after the clock's epoch, reached only by saturating arithmetic) is kept one
// nanosecond earlier, so that it still reads as armed.
class TimerTable {
public:
    TimerTable() noexcept { stop_all(); }
    void set(Timer timer, util::Instant deadline) noexcept {
        slots_[index(timer)] = deadline == kUnarmed ? kLatestDeadline : deadline;
    }
    void stop(Timer timer) noexcept { slots_[index(timer)] = kUnarmed; }
    [[nodiscard]] std::optional<util::Instant> get(Timer timer) const noexcept {
        const util::Instant slot = slots_[index(timer)];
        if (slot == kUnarmed) return std::nullopt;
        return slot;
    }
    [[nodiscard]] bool is_armed(Timer timer) const noexcept { return slots_[index(timer)] != kUnarmed; }
    // The earliest armed deadline.
    [[nodiscard]] std::optional<util::Instant> next_timeout() const noexcept;
    void stop_all() noexcept { slots_.fill(kUnarmed); }

private:
    static constexpr util::Instant kUnarmed = util::Instant::from_nanos(std::numeric_limits<std::uint64_t>::max());
    static constexpr util::Instant kLatestDeadline = util::Instant::from_nanos(
        std::numeric_limits<std::uint64_t>::max() - 1);
    static constexpr std::size_t index(Timer timer) noexcept { return static_cast<std::size_t>(timer); }
    std::array<util::Instant, kTimerCount> slots_;
};

}  // namespace hallet_proto::connection::timer

template <>
struct fmt::formatter<hallet_proto::connection::timer::Timer> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::connection::timer::Timer timer, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        return fmt::format_to(ctx.out(), "{}", hallet_proto::connection::timer::timer_name(timer));
    }
};

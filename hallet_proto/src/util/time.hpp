#pragma once

// Time as the QUIC core sees it: the caller's monotonic instants and durations, both
// unsigned 64-bit nanoseconds. Every operation saturates (a peer's ack delay or idle
// time-out can be anything up to 2^62), and the core never reads a clock: `now` is passed in.

#include <compare>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::util {

class Duration {
public:
    constexpr Duration() noexcept = default;

    [[nodiscard]] static constexpr Duration zero() noexcept { return Duration(0); }
    [[nodiscard]] static constexpr Duration max() noexcept {
        return Duration(std::numeric_limits<std::uint64_t>::max());
    }
    [[nodiscard]] static constexpr Duration from_nanos(std::uint64_t ns) noexcept { return Duration(ns); }
    [[nodiscard]] static constexpr Duration from_micros(std::uint64_t us) noexcept {
        return Duration(saturating_mul<std::uint64_t>(us, 1'000));
    }
    [[nodiscard]] static constexpr Duration from_millis(std::uint64_t ms) noexcept {
        return Duration(saturating_mul<std::uint64_t>(ms, 1'000'000));
    }
    [[nodiscard]] static constexpr Duration from_secs(std::uint64_t s) noexcept {
        return Duration(saturating_mul<std::uint64_t>(s, 1'000'000'000));
    }
    // Seconds as a float: truncated to whole nanoseconds, negative and NaN give zero.
    [[nodiscard]] static constexpr Duration from_secs_f64(double s) noexcept {
        return Duration(saturating_cast<std::uint64_t>(s * 1e9));
    }

    [[nodiscard]] constexpr std::uint64_t as_nanos() const noexcept { return ns_; }
    [[nodiscard]] constexpr std::uint64_t as_micros() const noexcept { return ns_ / 1'000; }
    [[nodiscard]] constexpr std::uint64_t as_millis() const noexcept { return ns_ / 1'000'000; }
    [[nodiscard]] constexpr std::uint64_t as_secs() const noexcept { return ns_ / 1'000'000'000; }
    [[nodiscard]] constexpr double as_secs_f64() const noexcept { return static_cast<double>(ns_) / 1e9; }
    [[nodiscard]] constexpr bool is_zero() const noexcept { return ns_ == 0; }

    // Scaled by a float, truncated toward zero and clamped (NaN gives zero).
    [[nodiscard]] constexpr Duration mul_f64(double factor) const noexcept {
        return Duration(saturating_cast<std::uint64_t>(static_cast<double>(ns_) * factor));
    }

    friend constexpr Duration operator+(Duration a, Duration b) noexcept {
        return Duration(saturating_add(a.ns_, b.ns_));
    }
    friend constexpr Duration operator-(Duration a, Duration b) noexcept {
        return Duration(saturating_sub(a.ns_, b.ns_));
    }
    friend constexpr Duration operator*(Duration a, std::uint64_t k) noexcept {
        return Duration(saturating_mul(a.ns_, k));
    }
    friend constexpr Duration operator*(std::uint64_t k, Duration a) noexcept { return a * k; }
    // Rounds down; dividing by zero gives the largest duration rather than a trap.
    friend constexpr Duration operator/(Duration a, std::uint64_t k) noexcept {
        return k == 0 ? max() : Duration(a.ns_ / k);
    }
    constexpr Duration& operator+=(Duration other) noexcept { return *this = *this + other; }
    constexpr Duration& operator-=(Duration other) noexcept { return *this = *this - other; }

    friend constexpr auto operator<=>(Duration, Duration) noexcept = default;

private:
    constexpr explicit Duration(std::uint64_t ns) noexcept : ns_(ns) {}
    std::uint64_t ns_ = 0;
};

// A point of the caller's monotonic clock, in nanoseconds from an origin of its choosing.
class Instant {
public:
    constexpr Instant() noexcept = default;

    [[nodiscard]] static constexpr Instant from_nanos(std::uint64_t ns) noexcept { return Instant(ns); }
    [[nodiscard]] constexpr std::uint64_t as_nanos() const noexcept { return ns_; }

    // The time from `earlier` to this instant; zero when `earlier` is later.
    [[nodiscard]] constexpr Duration saturating_duration_since(Instant earlier) const noexcept {
        return Duration::from_nanos(saturating_sub(ns_, earlier.ns_));
    }

    friend constexpr Instant operator+(Instant t, Duration d) noexcept {
        return Instant(saturating_add(t.ns_, d.as_nanos()));
    }
    friend constexpr Instant operator-(Instant t, Duration d) noexcept {
        return Instant(saturating_sub(t.ns_, d.as_nanos()));
    }
    friend constexpr Duration operator-(Instant later, Instant earlier) noexcept {
        return later.saturating_duration_since(earlier);
    }
    constexpr Instant& operator+=(Duration d) noexcept { return *this = *this + d; }

    friend constexpr auto operator<=>(Instant, Instant) noexcept = default;

private:
    constexpr explicit Instant(std::uint64_t ns) noexcept : ns_(ns) {}
    std::uint64_t ns_ = 0;
};

}  // namespace hallet_proto::util

// "1.5ms"-style texts for logs: the largest unit that keeps a whole part, up to three decimals.
template <>
struct fmt::formatter<hallet_proto::util::Duration> : fmt::formatter<std::string_view> {
    auto format(hallet_proto::util::Duration d, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        const std::uint64_t ns = d.as_nanos();
        if (ns >= 1'000'000'000) return fmt::format_to(ctx.out(), "{:.3f}s", static_cast<double>(ns) / 1e9);
        if (ns >= 1'000'000) return fmt::format_to(ctx.out(), "{:.3f}ms", static_cast<double>(ns) / 1e6);
        if (ns >= 1'000) return fmt::format_to(ctx.out(), "{:.3f}µs", static_cast<double>(ns) / 1e3);
        return fmt::format_to(ctx.out(), "{}ns", ns);
    }
};

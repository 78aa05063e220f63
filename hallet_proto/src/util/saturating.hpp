#pragma once

// Arithmetic that clamps at the bounds of its type instead of wrapping. Peer-controlled
// values (delays, windows, counts) enter through these, so a hostile figure pins at the
// limit instead of wrapping round to a small one.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <utility>

namespace hallet_proto::util {

// A float to an integer: truncated toward zero, clamped to the integer's range; NaN is 0.
template <std::integral To>
[[nodiscard]] constexpr To saturating_cast(double value) noexcept {
    if (std::isnan(value)) return 0;
    // The bounds as doubles: max() of a 64-bit type rounds up to 2^64 (or 2^63), so
    // anything at or above that bound is out of range.
    constexpr double upper = static_cast<double>(std::numeric_limits<To>::max());
    constexpr double lower = static_cast<double>(std::numeric_limits<To>::min());
    if (value >= upper) return std::numeric_limits<To>::max();
    if (value <= lower) return std::numeric_limits<To>::min();
    return static_cast<To>(value);  // in range: the conversion truncates toward zero
}

// An integer to another integer type, clamped to the target's range.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr To saturating_cast(From value) noexcept {
    if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(value);
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_add(T a, T b) noexcept {
    const T sum = static_cast<T>(a + b);
    return sum < a ? std::numeric_limits<T>::max() : sum;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_sub(T a, T b) noexcept {
    return a > b ? static_cast<T>(a - b) : T{0};
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_mul(T a, T b) noexcept {
    T product{};
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<T>::max() : product;
}

}  // namespace hallet_proto::util

#pragma once

// The monotonic time of admission: token buckets, the CPU start-up grace, the
// heavy-hitter report period and the repeat-peer window all read it through one
// `Clock` value, so a test moves them all with one manual clock.

#include <chrono>

namespace kestrune::common::collections {

using Instant = std::chrono::steady_clock::time_point;

// A source of monotonic instants: the steady clock unless a test names another.
struct Clock {
    Instant (*read)() = &std::chrono::steady_clock::now;

    [[nodiscard]] Instant now() const { return read(); }
};

}  // namespace kestrune::common::collections

#pragma once

// A windowed maximum over round-trip counts, as BBR keeps its estimates: three
// samples, best first, each the best of a later part of the window, so that when the best
// one ages out the next best is already at hand. The bandwidth estimate and the ACK
// aggregation allowance of BBR each run one, ten rounds wide.

#include <array>
#include <cstdint>

namespace hallet_proto::congestion::bbr::min_max {

class MinMax {
public:
    struct Sample {
        std::uint64_t round = 0;
        std::uint64_t value = 0;
        friend bool operator==(const Sample&, const Sample&) = default;
    };

    static constexpr std::uint64_t kDefaultWindow = 10;

    explicit MinMax(std::uint64_t window = kDefaultWindow) noexcept : window_(window) {}

    // The best value within the window; 0 before the first sample.
    [[nodiscard]] std::uint64_t get() const noexcept { return samples_[0].value; }
    // Takes `value` measured in round `round` (rounds never go back).
    void update_max(std::uint64_t round, std::uint64_t value) noexcept;
    // Forgets every sample.
    void reset() noexcept { samples_ = {}; }

    [[nodiscard]] const std::array<Sample, 3>& samples() const noexcept { return samples_; }
    [[nodiscard]] std::uint64_t window() const noexcept { return window_; }

private:
    std::uint64_t window_;
    std::array<Sample, 3> samples_{};
};

}  // namespace hallet_proto::congestion::bbr::min_max

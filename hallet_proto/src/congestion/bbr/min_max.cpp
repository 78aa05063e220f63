#include "hallet_proto/congestion/bbr/min_max.hpp"

#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::congestion::bbr::min_max {

void MinMax::update_max(std::uint64_t round, std::uint64_t value) noexcept {
    const Sample sample{round, value};
    auto age = [round](const Sample& s) { return util::saturating_sub(round, s.round); };
    auto& [s0, s1, s2] = samples_;

    // A new best, or nothing left in the window: the sample stands for all three.
    if (value >= s0.value || age(s2) > window_) {
        samples_ = {sample, sample, sample};
        return;
    }
    if (value >= s1.value) {
        s1 = s2 = sample;
    } else if (value >= s2.value) {
        s2 = sample;
    }

    // The best aged out: the next best moves up (twice when it is out of the window too).
    // Otherwise, a quarter and a half into the window, a later sample takes the second and
    // third places if they still repeat an earlier one, so that they cover later stretches.
    const std::uint64_t dt = age(s0);
    if (dt > window_) {
        s0 = s1;
        s1 = s2;
        s2 = sample;
        if (age(s0) > window_) {
            s0 = s1;
            s1 = s2;
            s2 = sample;
        }
    } else if (s1.round == s0.round && dt > window_ / 4) {
        s1 = s2 = sample;
    } else if (s2.round == s1.round && dt > window_ / 2) {
        s2 = sample;
    }
}

}  // namespace hallet_proto::congestion::bbr::min_max

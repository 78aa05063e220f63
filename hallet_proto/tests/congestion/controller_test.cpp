/*
 * Checks the behaviour that CUBIC and NewReno share through the Controller interface: the two-MTU
 * floor, growth on acknowledgements, cloning and recovery of the concrete type. A table pairs each
 * algorithm with a factory builder and a type check, and the tests loop over it, building
 * controllers at time 0 with a 1200-byte MTU. Expected windows are numbers that hold for both
 * algorithms, or comparisons between two instances.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "hallet_proto/congestion/controller.hpp"
#include "hallet_proto/congestion/cubic.hpp"
#include "hallet_proto/congestion/new_reno.hpp"
#include "hallet_proto/connection/rtt.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::congestion {
namespace {

using util::Instant;

constexpr Instant at_ms(std::uint64_t n) { return Instant::from_nanos(n * 1'000'000); }

const connection::RttEstimator kRtt(util::Duration::from_millis(100));

// What every window-based controller of the package shares, run against each of them.
struct Kind {
    const char* name;
    std::function<std::shared_ptr<const ControllerFactory>(std::uint64_t initial_window)> factory;
    // Takes the pointer by rvalue reference, not by value, so a failed recovery can leave the
    // controller with the caller.
    std::function<bool(std::unique_ptr<Controller>&&)> is_own_type;
};

template <class Config, class Concrete>
Kind kind(const char* name) {
    // Neither lambda captures anything: Config and Concrete are fixed by the template arguments,
    // so one row cannot mix the types of another.
    return {name,
            [](std::uint64_t initial_window) {
                auto config = std::make_shared<Config>();
                config->initial_window(initial_window);
                return config;
            },
            [](std::unique_ptr<Controller>&& c) { return into_any<Concrete>(std::move(c)) != nullptr; }};
}

const Kind kKinds[] = {
    kind<cubic::CubicConfig, cubic::Cubic>("cubic"),
    kind<new_reno::NewRenoConfig, new_reno::NewReno>("new_reno"),
};

TEST(Controllers, MtuChangesRaiseAWindowBelowTwoMtusAndNeverLowerIt) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        auto small = build_controller(kind.factory(1000), at_ms(0), 1200);
        EXPECT_EQ(small->window(), 1000U);  // the configured window stands until an MTU change
        // 1000 is below 2 x 1452 = 2904, so the window rises to that floor; the smaller MTU that
        // follows must not take it back.
        small->on_mtu_update(1452);
        EXPECT_EQ(small->window(), 2904U);
        small->on_mtu_update(1200);
        EXPECT_EQ(small->window(), 2904U);
        // The new MTU is the one later reductions use: the floor is now 2 x 1200 again.
        small->on_congestion_event(at_ms(20), at_ms(10), true, 0);
        EXPECT_EQ(small->window(), 2400U);

        auto large = build_controller(kind.factory(12000), at_ms(0), 1200);
        large->on_mtu_update(1452);
        EXPECT_EQ(large->window(), 12000U);
        EXPECT_EQ(large->initial_window(), 12000U);
    }
}

TEST(Controllers, AppLimitedAcknowledgementsDoNotGrowTheWindow) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        auto controller = build_controller(kind.factory(12000), at_ms(0), 1200);
        controller->on_ack(at_ms(20), at_ms(10), 1200, /*app_limited=*/true, kRtt);
        EXPECT_EQ(controller->window(), 12000U);
        // The same acknowledgement with only the flag changed: slow start now adds its 1200 bytes
        // to 12000.
        controller->on_ack(at_ms(20), at_ms(10), 1200, /*app_limited=*/false, kRtt);
        EXPECT_EQ(controller->window(), 13200U);
    }
}

TEST(Controllers, CloneCarriesTheStateAndLivesOnItsOwn) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        auto original = build_controller(kind.factory(30000), at_ms(0), 1200);
        original->on_congestion_event(at_ms(20), at_ms(10), false, 1200);
        auto copy = original->clone_box();
        // Compared with the original rather than a number, since the algorithms need not reduce by
        // the same factor.
        EXPECT_EQ(copy->window(), original->window());
        EXPECT_EQ(copy->initial_window(), 30000U);

        // Same recovery period: the copy ignores a loss from the same episode too.
        copy->on_congestion_event(at_ms(30), at_ms(20), false, 1200);
        EXPECT_EQ(copy->window(), original->window());
        // Sent at 30 ms, after recovery began at 20 ms, so this counts as a new episode;
        // persistent congestion then takes the copy alone to 2 x 1200.
        copy->on_congestion_event(at_ms(40), at_ms(30), true, 1200);
        EXPECT_EQ(copy->window(), 2400U);
        EXPECT_NE(original->window(), 2400U);
    }
}

TEST(Controllers, IntoAnyRecoversOnlyTheConcreteType) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        for (const Kind& other : kKinds) {
            // Rebuilt for every pair because a successful recovery consumes the controller.
            auto controller = build_controller(kind.factory(12000), at_ms(0), 1200);
            // Both references point into kKinds, so equal addresses mean the same row.
            const bool same = &kind == &other;
            EXPECT_EQ(other.is_own_type(std::move(controller)), same) << other.name;
            // A failed recovery leaves the controller with its owner.
            EXPECT_EQ(controller == nullptr, same) << other.name;
        }
    }
}

}  // namespace
}  // namespace hallet_proto::congestion

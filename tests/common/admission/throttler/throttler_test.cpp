/*
 * Tests connection admission from the token bucket up to the throttler that the builder assembles.
 * An attempt can be refused by the always-throttle switch, the CPU load, the connection limit, the
 * global bucket or the bucket of its address, and the refusal text shows which one decided. Time
 * comes from a manual clock and CPU data from a fake /proc tree, so refills and loads are exact.
 * Most tests build a throttler, make attempts through refusal(), then read the counters through
 * parts() to see that a refusal left nothing taken.
 */
#include "common/admission/throttler/throttler.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/admission/throttler/global_key_throttler.hpp"
#include "common/admission/throttler/token_bucket.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_proc_tree.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"

namespace kestrune::common::throttler {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address;
using boost::asio::ip::make_address;
using config::ThrottlerConfig;
using config::TokenBucketLimiterConfig;
using metrics::Metric;
using testing::ManualClock;

// Four processor entries, so a load of 3.00 counts as 0.75 per processor.
constexpr const char* kFourCpus = "processor\t: 0\n\nprocessor\t: 1\n\nprocessor\t: 2\n\nprocessor\t: 3\n";

class ThrottlerTest : public ::testing::Test {
protected:
    // The manual clock is static and shared between tests, so it has to be reset here. The two
    // files give every test a valid /proc tree, which single tests then overwrite or remove.
    void SetUp() override {
        ManualClock::reset();
        proc.write("cpuinfo", kFourCpus);
        proc.write("loadavg", "0.10 0.20 0.30 1/100 1234\n");
    }

    // A throttler of `settings` on the manual clock and the test's /proc tree.
    std::unique_ptr<IpThrottler> build(const ThrottlerConfig& settings) {
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a successful build. A failed build is recorded and yields null.
        auto built = ThrottlerBuilder::build(settings, environment());
        EXPECT_TRUE(built.has_value()) << built.error().alternate();
        return built ? std::move(*built) : nullptr;
    }
    ThrottlerEnvironment environment() const { return {testing::manual_clock(), os::ProcFs(proc.root(), 100, 4096)}; }

    // Sets just the connection limit and the global bucket. Tests that need the CPU stage, address
    // buckets or always-throttle change the returned value before building.
    static ThrottlerConfig settings(std::uint32_t max_connections, TokenBucketLimiterConfig global) {
        ThrottlerConfig out;
        out.max_connections = max_connections;
        out.throttler_limiter_config = global;
        return out;
    }
    // Opens the concrete throttler to read its counters. The cast to a reference throws
    // std::bad_cast if the builder returns another type, so a mismatch fails the test at once.
    static const GlobalKeyThrottler<address>& parts(const IpThrottler& throttler) {
        return dynamic_cast<const GlobalKeyThrottler<address>&>(throttler);
    }
    // The refusal text, or "" on admission.
    static std::string refusal(IpThrottler& throttler, const char* ip) {
        const auto admitted = throttler.allocate_connection(make_address(ip));
        return admitted ? std::string() : admitted.error().display();
    }

    testing::FakeProcTree proc;
    testing::LogCapture logs;
    testing::FakeMetricsRecorder recorder;
};

TEST_F(ThrottlerTest, TokenBucketIntervalIsOneSecondOverTheRate) {
    struct Case {
        std::uint32_t rate;
        std::chrono::nanoseconds interval;
    };
    // The interval is cut to whole nanoseconds: 1000000000 / 3 gives 333333333, and 1000000000 /
    // 4294967295 is below one and becomes 0.
    for (const auto c : std::vector<Case>{{1, 1s}, {3, 333'333'333ns}, {500, 2ms}, {4294967295U, 0ns}}) {
        const TokenBucketLimiter bucket({.token_generation_rate = c.rate, .token_bucket_size = 1},
                                        testing::manual_clock());
        EXPECT_EQ(bucket.interval(), c.interval) << c.rate;
    }
}

TEST_F(ThrottlerTest, TokenBucketCreditsWholeIntervalsAndCarriesTheRest) {
    // Two tokens a second make one interval 500 ms. The bucket starts full, so five reservations
    // succeed before the first refusal.
    TokenBucketLimiter bucket({.token_generation_rate = 2, .token_bucket_size = 5}, testing::manual_clock());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(bucket.reserve_token());
    const auto empty = bucket.reserve_token();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "No token available");
    ManualClock::advance(499ms);  // less than one interval: nothing yet
    // This refusal must leave the refill point where it was. The next step then sees 499 + 751 =
    // 1250 ms, which is two intervals with 250 ms left over; counted from here, 751 ms would give
    // one token.
    EXPECT_FALSE(bucket.reserve_token());
    ManualClock::advance(751ms);  // 2.5 intervals since the refill point: two tokens
    EXPECT_TRUE(bucket.reserve_token());
    EXPECT_TRUE(bucket.reserve_token());
    EXPECT_FALSE(bucket.reserve_token());
    ManualClock::advance(250ms);  // the carried half interval completes a third token
    EXPECT_TRUE(bucket.reserve_token());
    ManualClock::advance(1000h);  // never more than the size
    bucket.reserve_token();
    // The long wait fills the bucket to its size of 5, and the reservation just made takes one.
    EXPECT_EQ(bucket.available(), 4U);
}

TEST_F(ThrottlerTest, TheLargestRateRefillsAtOnceWithoutOverflow) {
    // At this rate the interval is 0 ns, so the refill can't simply divide the elapsed time by it.
    // One nanosecond is enough to fill the bucket.
    TokenBucketLimiter bucket({.token_generation_rate = 4294967295U, .token_bucket_size = 1}, testing::manual_clock());
    ASSERT_TRUE(bucket.reserve_token());
    ManualClock::advance(1ns);
    EXPECT_TRUE(bucket.reserve_token());
    // A hundred years is about 3.15e18 ns, which still fits a signed 64-bit count. The refill must
    // cap at the size of 1 whatever the elapsed time.
    ManualClock::advance(24h * 365 * 100);
    EXPECT_TRUE(bucket.reserve_token());
    EXPECT_EQ(bucket.available(), 0U);
}

TEST_F(ThrottlerTest, KeyBucketCapacityIsTwiceTheGlobalSizeWithinBounds) {
    struct Case {
        std::uint64_t global_size;
        std::size_t capacity;
    };
    // The capacity never falls below 1, even for an empty global bucket, and stops at 2^20. A size
    // of 2^19 is where doubling reaches that bound exactly; larger sizes stay on it.
    for (const auto c : std::vector<Case>{{0, 1},
                                          {1, 2},
                                          {500, 1000},
                                          {std::uint64_t{1} << 19, std::size_t{1} << 20},
                                          {std::uint64_t{1} << 40, std::size_t{1} << 20},
                                          {UINT64_MAX, std::size_t{1} << 20}}) {
        EXPECT_EQ(key_bucket_capacity(c.global_size), c.capacity) << c.global_size;
    }
}

TEST_F(ThrottlerTest, ConnectionLimitAndGlobalBucketRefuseWithoutTakingAnything) {
    // The bucket of 500 is far larger than the number of attempts, so the limit of 2 alone decides
    // here.
    auto limited = build(settings(2, {.token_generation_rate = 500, .token_bucket_size = 500}));
    EXPECT_EQ(refusal(*limited, "192.0.2.7"), "");
    EXPECT_EQ(refusal(*limited, "192.0.2.8"), "");
    EXPECT_EQ(refusal(*limited, "192.0.2.9"), "Maximum number of connections (2) reached");
    limited->release_connection(make_address("192.0.2.7"));
    EXPECT_EQ(refusal(*limited, "192.0.2.9"), "");

    auto bucketed = build(settings(100, {.token_generation_rate = 1, .token_bucket_size = 3}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(refusal(*bucketed, "192.0.2.7"), "");
    EXPECT_EQ(refusal(*bucketed, "192.0.2.7"), "No token available");
    // The fourth attempt was refused by the bucket, and the count is still 3, so it holds no
    // connection slot.
    EXPECT_EQ(parts(*bucketed).connection_limiter().count(), 3U);
    // One second at one token a second pays for exactly one more connection.
    ManualClock::advance(1s);
    EXPECT_EQ(refusal(*bucketed, "192.0.2.7"), "");
    EXPECT_EQ(refusal(*bucketed, "192.0.2.7"), "No token available");
    EXPECT_EQ(parts(*bucketed).connection_limiter().count(), 4U);

    // An empty global bucket refuses everything.
    auto empty = build(settings(10, {.token_generation_rate = 1, .token_bucket_size = 0}));
    EXPECT_EQ(refusal(*empty, "192.0.2.7"), "No token available");
    EXPECT_EQ(parts(*empty).connection_limiter().count(), 0U);

    // Releases below zero saturate and say so.
    auto idle = build(settings(1, {.token_generation_rate = 1, .token_bucket_size = 1}));
    idle->release_connection(make_address("192.0.2.7"));
    EXPECT_EQ(logs.count("Connection counter underflowed"), 1U);
    EXPECT_EQ(parts(*idle).connection_limiter().count(), 0U);
}

TEST_F(ThrottlerTest, PerAddressRefusalGivesBackTheCountAndTheGlobalToken) {
    struct Case {
        const char* ip;
        const char* refusal;
    };
    // The second address is given in full form, while the refusal prints it compressed.
    for (const auto c : std::vector<Case>{{"192.0.2.7", "No token available for 192.0.2.7"},
                                          {"2001:db8:0:0:0:0:0:7", "No token available for 2001:db8::7"}}) {
        // The address bucket holds 1 token and the global one 10, so the second attempt gets past
        // the global bucket and fails at the address. The clock stands still, so no refill hides a
        // token that was not returned.
        auto settings_ = settings(10, {.token_generation_rate = 1, .token_bucket_size = 10});
        settings_.default_ip_throttler_limiter_config = {.token_generation_rate = 1, .token_bucket_size = 1};
        auto throttler = build(settings_);
        EXPECT_EQ(refusal(*throttler, c.ip), "");
        // A flooding address costs a refusal each time and nothing else.
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(refusal(*throttler, c.ip), c.refusal);
        // Only the first attempt leaves a trace: one connection counted, 10 - 1 = 9 global tokens
        // left and one address tracked. Without the give-back, the flood would drain the global
        // bucket and shut out other addresses.
        EXPECT_EQ(parts(*throttler).connection_limiter().count(), 1U);
        EXPECT_EQ(parts(*throttler).connection_limiter().global_bucket().available(), 9U);
        EXPECT_EQ(parts(*throttler).key_limiter()->size(), 1U);
    }
}

TEST_F(ThrottlerTest, OverridesApplyOnlyWithADefaultAndTheLastOneWins) {
    const TokenBucketLimiterConfig one{.token_generation_rate = 1, .token_bucket_size = 1};
    const TokenBucketLimiterConfig three{.token_generation_rate = 1, .token_bucket_size = 3};
    struct Case {
        const char* name;
        std::optional<TokenBucketLimiterConfig> default_config;
        std::vector<TokenBucketLimiterConfig> overrides;  // for 192.0.2.7, in list order
        int admitted;                                     // of five in a row
    };
    // The global bucket and the limit are both 100, so they never decide. With the clock still,
    // the number admitted is the size of the address bucket, up to the five attempts made. Without
    // a default there is no limit per address, and all five pass.
    const std::vector<Case> cases{
        {"default only", one, {}, 1},
        {"override", one, {three}, 3},
        {"later override wins", one, {three, one}, 1},
        {"override without default ignored", std::nullopt, {one}, 5},
        {"empty default", TokenBucketLimiterConfig{.token_generation_rate = 1, .token_bucket_size = 0}, {}, 0},
    };
    for (const auto& c : cases) {
        auto settings_ = settings(100, {.token_generation_rate = 1, .token_bucket_size = 100});
        settings_.default_ip_throttler_limiter_config = c.default_config;
        for (const auto& entry : c.overrides)
            settings_.ip_throttlers_config.push_back({make_address("192.0.2.7"), entry});
        auto throttler = build(settings_);
        int admitted = 0;
        for (int i = 0; i < 5; ++i) admitted += refusal(*throttler, "192.0.2.7").empty() ? 1 : 0;
        EXPECT_EQ(admitted, c.admitted) << c.name;
    }
}

TEST_F(ThrottlerTest, EvictedAddressesStartAgainWithAFullBucket) {
    // A global bucket of one token (a cache of two keys) that is full again after 1 ns.
    auto settings_ = settings(100, {.token_generation_rate = 4294967295U, .token_bucket_size = 1});
    // One token a second per address: the few nanoseconds that pass in this test never refill an
    // address bucket, so a second admission needs a new bucket.
    settings_.default_ip_throttler_limiter_config = {.token_generation_rate = 1, .token_bucket_size = 1};
    auto throttler = build(settings_);
    // Advancing before each attempt refills the global bucket, so that any refusal comes from the
    // address bucket.
    const auto admit_with_global_token = [&](const char* ip) {
        ManualClock::advance(1ns);
        return refusal(*throttler, ip);
    };
    EXPECT_EQ(admit_with_global_token("192.0.2.1"), "");
    EXPECT_EQ(admit_with_global_token("192.0.2.2"), "");
    EXPECT_EQ(admit_with_global_token("192.0.2.1"), "No token available for 192.0.2.1");
    EXPECT_EQ(admit_with_global_token("192.0.2.3"), "");  // evicts 192.0.2.2
    EXPECT_EQ(admit_with_global_token("192.0.2.2"), "");
    EXPECT_EQ(parts(*throttler).key_limiter()->size(), 2U);

    // Many distinct addresses keep the cache at its capacity.
    auto wide = settings(UINT32_MAX, {.token_generation_rate = 4294967295U, .token_bucket_size = 500});
    wide.default_ip_throttler_limiter_config = {.token_generation_rate = 1, .token_bucket_size = 1};
    auto many = build(wide);
    boost::asio::ip::address_v6::bytes_type bytes{0x20, 0x01, 0x0d, 0xb8};
    // Writes i into the last four bytes, high byte first, which makes every address distinct: 300
    // becomes 0, 0, 1, 44.
    for (std::uint32_t i = 0; i < 20000; ++i) {
        bytes[12] = static_cast<unsigned char>(i >> 24);
        bytes[13] = static_cast<unsigned char>(i >> 16);
        bytes[14] = static_cast<unsigned char>(i >> 8);
        bytes[15] = static_cast<unsigned char>(i);
        ManualClock::advance(1ns);
        ASSERT_TRUE(many->allocate_connection(address(boost::asio::ip::address_v6(bytes))));
    }
    EXPECT_EQ(parts(*many).key_limiter()->size(), 1000U);
}

TEST_F(ThrottlerTest, AlwaysThrottleFollowsReloadsAndNothingElseDoes) {
    const auto always = "This gateway is configured to always throttle new incoming connections";
    auto base = settings(1, {.token_generation_rate = 1, .token_bucket_size = 10});
    auto throttler = build(base);
    EXPECT_EQ(refusal(*throttler, "192.0.2.7"), "");

    // The reload changes two settings at once, to show that the switch takes effect while the new
    // limit of 100 does not.
    auto reloaded = base;
    reloaded.always_throttle = true;
    reloaded.max_connections = 100;
    throttler->reload_config(reloaded);
    EXPECT_EQ(refusal(*throttler, "192.0.2.8"), always);
    EXPECT_EQ(refusal(*throttler, "192.0.2.8"), always);
    EXPECT_EQ(recorder.counter(Metric::ConnectionThrottledAlwaysCount), 2U);
    // One release brings the count to 0, so the two always-throttle refusals were not counted as
    // connections. It also frees the single slot for the admission further down.
    throttler->release_connection(make_address("192.0.2.7"));
    EXPECT_EQ(parts(*throttler).connection_limiter().count(), 0U);

    reloaded.always_throttle = false;
    throttler->reload_config(reloaded);
    EXPECT_EQ(refusal(*throttler, "192.0.2.8"), "");
    EXPECT_EQ(refusal(*throttler, "192.0.2.9"), "Maximum number of connections (1) reached");  // limit kept

    base.always_throttle = true;
    // The switch also works when set at build time, without a reload.
    EXPECT_EQ(refusal(*build(base), "192.0.2.7"), always);
    for (const auto& record : recorder.records()) EXPECT_TRUE(record.labels.empty());
}

TEST_F(ThrottlerTest, CpuStageComparesTheLoadPerProcessorWithTheMaximum) {
    struct Case {
        const char* name;
        std::string cpuinfo;
        std::string loadavg;
        float max;
        const char* refusal;
    };
    // Only the first load figure is used, divided by the number of processors: 3.00 / 4 = 0.75,
    // 2.00 / 4 = 0.5 and 1.99 / 4 = 0.4975. Reaching the maximum is enough to refuse. With three
    // processors 1.00 / 3 prints as 0.33333334, the shortest text that gives back the same float.
    const std::vector<Case> cases{
        {"above", kFourCpus, "3.00 1.00 0.40 1/1 1\n", 0.5F,
         "Current cpu load avg (0.75) greater than max allowed (0.5)"},
        {"equal refuses", kFourCpus, "2.00 1.00 0.40 1/1 1\n", 0.5F,
         "Current cpu load avg (0.5) greater than max allowed (0.5)"},
        {"below", kFourCpus, "1.99 1.00 0.40 1/1 1\n", 0.5F, ""},
        {"shortest float text", "processor : 0\n\nprocessor : 1\n\nprocessor : 2\n", "1.00 0 0 1/1 1\n", 0.25F,
         "Current cpu load avg (0.33333334) greater than max allowed (0.25)"},
        {"no processor entries count as one", "model name : x\n", "1 0 0 1/1 1\n", 0.5F,
         "Current cpu load avg (1) greater than max allowed (0.5)"},
    };
    for (const auto& c : cases) {
        // Both files are written before the build, because the processor count is worked out while
        // building.
        proc.write("cpuinfo", c.cpuinfo);
        proc.write("loadavg", c.loadavg);
        auto settings_ = settings(10, {.token_generation_rate = 1, .token_bucket_size = 10});
        settings_.max_cpu_load_avg = c.max;
        auto throttler = build(settings_);
        // Cleared after the build, so the counter below reflects this one attempt.
        recorder.clear();
        EXPECT_EQ(refusal(*throttler, "192.0.2.7"), c.refusal) << c.name;
        // An empty expected text means admission: no CPU refusal is recorded and one connection is
        // counted. A refusal gives the reverse.
        EXPECT_EQ(recorder.counter(Metric::ConnectionThrottledCpuCount), *c.refusal != '\0' ? 1U : 0U) << c.name;
        EXPECT_EQ(parts(*throttler).connection_limiter().count(), *c.refusal != '\0' ? 0U : 1U) << c.name;
    }
}

TEST_F(ThrottlerTest, CpuStartUpGraceCountsWholeSecondsFromCreation) {
    proc.write("loadavg", "3.00 1.00 0.40 1/1 1\n");
    auto settings_ = settings(10, {.token_generation_rate = 1, .token_bucket_size = 10});
    settings_.max_cpu_load_avg = 0.5F;
    settings_.skip_cpu_throttle_startup_secs = 10;
    auto throttler = build(settings_);
    // The elapsed time is 9.999999999 s, which is 9 whole seconds and still below 10. The load is
    // checked during the grace period all the same, but an excess is only logged.
    ManualClock::advance(10s - 1ns);
    EXPECT_EQ(refusal(*throttler, "192.0.2.7"), "");
    EXPECT_EQ(
        logs.count("Request would be throttled because current cpu load avg (0.75) greater than max allowed (0.5)"),
        1U);
    // Now exactly 10 whole seconds have passed, so the same load refuses.
    ManualClock::advance(1ns);
    EXPECT_EQ(refusal(*throttler, "192.0.2.7"), "Current cpu load avg (0.75) greater than max allowed (0.5)");
}

TEST_F(ThrottlerTest, UnreadableLoadAverageAdmitsWithAWarning) {
    // The cases are an empty file, plain text, text whose first letters a C float parser would
    // accept as NaN, and, for nullptr, no file at all.
    for (const char* loadavg : std::vector<const char*>{"", "garbage\n", "nan-ish 1 2\n", nullptr}) {
        if (loadavg != nullptr) {
            proc.write("loadavg", loadavg);
        } else {
            proc.remove("loadavg");
        }
        auto settings_ = settings(10, {.token_generation_rate = 1, .token_bucket_size = 10});
        // With a maximum of 0 any load that could be read would refuse, so admission shows that
        // the check was skipped.
        settings_.max_cpu_load_avg = 0.0F;
        auto throttler = build(settings_);
        // Leaves only the messages of the attempt itself, which must give exactly one warning.
        logs.clear();
        EXPECT_EQ(refusal(*throttler, "192.0.2.7"), "");
        const auto warnings = logs.messages(logging::Level::Warn);
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_TRUE(warnings.front().starts_with("Could not retrieve cpu load avg ")) << warnings.front();
    }
}

TEST_F(ThrottlerTest, UnreadableCpuinfoFailsTheBuild) {
    proc.remove("cpuinfo");
    auto settings_ = settings(10, {.token_generation_rate = 1, .token_bucket_size = 10});
    settings_.max_cpu_load_avg = 0.5F;
    // Calls the builder directly, since build() would record the expected failure as a test
    // failure.
    const auto built = ThrottlerBuilder::build(settings_, environment());
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().display(), "Could not compute cpu_info'");
    // display() gives the outer context, while root() gives the system error beneath it.
    EXPECT_EQ(built.error().root().text, "No such file or directory");

    // With no maximum set, the build succeeds although cpuinfo is still gone.
    settings_.max_cpu_load_avg.reset();  // no CPU stage, no read
    EXPECT_TRUE(ThrottlerBuilder::build(settings_, environment()).has_value());
}

}  // namespace
}  // namespace kestrune::common::throttler

/*
 * Checks how the tracker admits peers, counts repeated ones, reports the busiest addresses and
 * gives slots back through its guards. The fixture builds trackers over an IP throttler on a
 * manual clock and captures log lines and metrics, from which the tests read much of the outcome.
 * Guards are held in a vector or a local for as long as a slot must stay taken, since dropping the
 * last owner releases it. Tests that loop over cases build a new tracker for each.
 */
#include "common/admission/connection_tracker/connection_tracker.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/admission/throttler/global_key_throttler.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"

namespace kestrune::common::connection_tracker {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using metrics::Metric;
using metrics::ProtocolType;
using testing::ManualClock;

class ConnectionTrackerTest : public ::testing::Test {
protected:
    void SetUp() override { ManualClock::reset(); }

    static std::unique_ptr<throttler::IpThrottler> throttler(std::uint32_t max_connections, bool always = false) {
        config::ThrottlerConfig settings;
        settings.max_connections = max_connections;
        // A bucket of 100 tokens is far more than the few admissions a test makes, so the
        // connection limit can be tested without the rate limit getting in the way.
        settings.throttler_limiter_config = {.token_generation_rate = 1, .token_bucket_size = 100};
        settings.always_throttle = always;
        auto built = throttler::ThrottlerBuilder::build(settings, {testing::manual_clock()});
        return std::move(*built);
    }
    static ConnectionTracker tracker(std::uint32_t max_connections, bool heavy_hitters, bool after_connect,
                                     std::optional<ProtocolType> protocol = std::nullopt) {
        return ConnectionTracker(throttler(max_connections), heavy_hitters, after_connect, protocol,
                                 testing::manual_clock());
    }
    static errors::Result<std::shared_ptr<ConnectionGuard>> admit(ConnectionTracker& tracker, const char* ip,
                                                                  std::uint16_t port = 5000) {
        return tracker.allocate_connection(make_address(ip), port);
    }

    // GoogleTest builds a new fixture for each test, so both start empty there; a loop that counts
    // per case has to clear them itself.
    testing::LogCapture logs;
    testing::FakeMetricsRecorder recorder;
};

TEST_F(ConnectionTrackerTest, RepeatPeersAreCountedUnderTheTrackersLabel) {
    struct Case {
        std::optional<ProtocolType> protocol;
        testing::RecordedLabels labels;
    };
    const std::vector<Case> cases{{std::nullopt, {}},
                                  {ProtocolType::Http, {{"ProtocolType", "HTTP"}}},
                                  {ProtocolType::WebSocket, {{"ProtocolType", "WebSocket"}}},
                                  {ProtocolType::Quic, {{"ProtocolType", "QUIC"}}}};
    for (const auto& c : cases) {
        logs.clear();
        recorder.clear();
        auto subject = tracker(100, true, false, c.protocol);
        std::vector<std::shared_ptr<ConnectionGuard>> held;
        // The clock stands still, so the three admissions form one run. The first is silent and
        // the next two log 2 and 3, which gives two repeat requests but one unique repeating peer.
        for (int i = 0; i < 3; ++i) held.push_back(*admit(subject, "192.0.2.7"));
        held.push_back(*admit(subject, "192.0.2.7", 5001));  // another port, its own run
        EXPECT_EQ(logs.messages(logging::Level::Info),
                  (std::vector<std::string>{"Multiple peer address requests: 192.0.2.7:5000 made 2 requests",
                                            "Multiple peer address requests: 192.0.2.7:5000 made 3 requests"}));
        EXPECT_EQ(recorder.counter(Metric::ClientAddressMultipleRequestCount), 2U);
        EXPECT_EQ(recorder.counter(Metric::ClientAddressUniqueMultipleRequestCount), 1U);
        for (const auto& record : recorder.records()) EXPECT_EQ(record.labels, c.labels);
    }
    // IPv6 peers are written in brackets; endpoints of either transport are accepted.
    logs.clear();
    auto subject = tracker(100, true, false);
    const boost::asio::ip::udp::endpoint peer(make_address("2001:db8::7"), 443);
    // The results are kept in locals so that both guards live on. A UDP and a TCP endpoint with
    // the same address and port count as the same peer, hence 2 requests.
    auto first = subject.allocate_connection(peer);
    auto second = subject.allocate_connection(boost::asio::ip::tcp::endpoint(peer.address(), peer.port()));
    EXPECT_EQ(logs.count("Multiple peer address requests: [2001:db8::7]:443 made 2 requests"), 1U);
}

TEST_F(ConnectionTrackerTest, WithoutHeavyHittersNothingIsCounted) {
    auto subject = tracker(100, false, false);
    std::vector<std::shared_ptr<ConnectionGuard>> held;
    for (int i = 0; i < 3; ++i) held.push_back(*admit(subject, "192.0.2.7"));
    // 61s is past the 60s reporting period, so the next admission would write a report if heavy
    // hitters were on.
    ManualClock::advance(61s);
    held.push_back(*admit(subject, "192.0.2.7"));
    EXPECT_TRUE(logs.messages(logging::Level::Info).empty());
    EXPECT_TRUE(recorder.records().empty());
}

TEST_F(ConnectionTrackerTest, ReportsTheBusiestAddressesOnlyAfterMoreThanAPeriod) {
    const std::string report =
        "Top 10 ip [ip=192.0.2.8 reqs=1 vol=33.33%, ip=192.0.2.7 reqs=2 vol=66.67%], total requests 3, "
        "over-estimate 0.01, error 0.50%";
    // At exactly 60s no report is due yet; one nanosecond later it is.
    for (const auto wait : {60s + 0ns, 60s + 1ns}) {
        ManualClock::reset();
        logs.clear();
        auto subject = tracker(100, true, false);
        std::vector<std::shared_ptr<ConnectionGuard>> held;
        held.push_back(*admit(subject, "192.0.2.7", 1));
        // Another port of the same address: the report adds requests up by address, while the
        // repeat count goes by address and port.
        held.push_back(*admit(subject, "192.0.2.7", 2));
        ManualClock::advance(wait);
        held.push_back(*admit(subject, "192.0.2.8", 1));
        EXPECT_EQ(logs.count(report), wait > 60s ? 1U : 0U) << wait.count();
        // A report starts a new period with the counts cleared.
        ManualClock::advance(wait);
        held.push_back(*admit(subject, "192.0.2.9", 1));
        // After a wait of exactly 60s no report was written and no counts were cleared, so a
        // report naming one address can be expected only in the longer case.
        if (wait > 60s) {
            EXPECT_EQ(logs.count("Top 10 ip [ip=192.0.2.9 reqs=1 vol=100.00%], total requests 1, over-estimate 0.01, "
                                 "error 0.50%"),
                      1U);
        }
    }
}

TEST_F(ConnectionTrackerTest, RefusalIsAnErrorOrUnderThrottleAfterConnectAGuardHoldingNothing) {
    // The cast to a reference throws std::bad_cast if the builder returned another kind of
    // throttler, so the test fails instead of reading a wrong count.
    const auto count = [](const ConnectionTracker&, const throttler::IpThrottler& throttler) {
        return dynamic_cast<const throttler::GlobalKeyThrottler<boost::asio::ip::address>&>(throttler)
            .connection_limiter()
            .count();
    };
    for (const bool after_connect : {false, true}) {
        auto owned = throttler(1);
        // Taken before ownership moves into the tracker. Moving a unique_ptr does not move the
        // object it points to, so the reference stays good while the tracker keeps the throttler.
        const auto& inner = *owned;
        ConnectionTracker subject(std::move(owned), false, after_connect, std::nullopt);
        auto admitted = admit(subject, "192.0.2.7");
        ASSERT_TRUE(admitted);
        EXPECT_FALSE((*admitted)->verdict().throttled());
        auto refused = admit(subject, "192.0.2.8");
        if (!after_connect) {
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().display(), "Throttling Error: Maximum number of connections (1) reached");
            // In this mode the refusal carries no guard, so there is no release to check.
            continue;
        }
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)->verdict().refusal, "Maximum number of connections (1) reached");
        // The count goes 1, 1, 0: dropping the refused guard must leave the first peer's slot
        // alone, and dropping the admitted one frees it.
        refused->reset();
        EXPECT_EQ(count(subject, inner), 1U);  // the throttled guard released nothing
        admitted->reset();
        EXPECT_EQ(count(subject, inner), 0U);
    }
}

TEST_F(ConnectionTrackerTest, AGuardSharedByTasksReleasesOnceWhenTheLastLetsGo) {
    auto subject = tracker(1, false, false);
    auto guard = admit(subject, "192.0.2.7");
    ASSERT_TRUE(guard);
    std::vector<std::thread> tasks;
    // Each task owns its own copy, so with the local one there are four owners, and whichever lets
    // go last does the release. The lambda is mutable because reset changes the captured copy.
    for (int i = 0; i < 3; ++i) tasks.emplace_back([copy = *guard]() mutable { copy.reset(); });
    guard->reset();
    // Joining first makes sure that every copy is gone before the log is read.
    for (auto& task : tasks) task.join();
    EXPECT_EQ(logs.count("ConnectionGuard dropped"), 1U);
    EXPECT_TRUE(admit(subject, "192.0.2.8"));  // the one slot is free again
    EXPECT_EQ(logs.count("Connection counter underflowed"), 0U);
}

TEST_F(ConnectionTrackerTest, AGuardHeldByValueReleasesOnceWhereverItWasMovedTo) {
    auto subject = tracker(1, false, false);
    auto admitted = subject.admit(make_address("192.0.2.7"), 5000);
    ASSERT_TRUE(admitted);
    // The optional lets the test end the guard's life with reset while the tracker lives on.
    std::optional<ConnectionGuard> moved(std::move(*admitted));
    // Assigning an error destroys the guard inside the result. If that emptied guard still
    // released, the next admission would succeed and the real release would come second.
    admitted = std::unexpected(errors::Error("gone"));  // the moved-from guard is dropped
    EXPECT_FALSE(admit(subject, "192.0.2.8"));          // the slot went with the move
    moved.reset();
    EXPECT_EQ(logs.count("ConnectionGuard dropped"), 1U);
    EXPECT_TRUE(admit(subject, "192.0.2.8"));
    EXPECT_EQ(logs.count("Connection counter underflowed"), 0U);
}

TEST_F(ConnectionTrackerTest, AReloadToAlwaysThrottleRefusesNewConnectionsWhileOldGuardsRelease) {
    // With 10 slots and one taken, the later refusal cannot come from a full tracker.
    auto subject = tracker(10, false, false);
    auto before = admit(subject, "192.0.2.7");
    config::ThrottlerConfig reloaded;
    reloaded.always_throttle = true;
    subject.reload_config(reloaded);
    const auto refused = admit(subject, "192.0.2.7");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Throttling Error: This gateway is configured to always throttle new incoming connections");
    EXPECT_EQ(recorder.counter(Metric::ConnectionThrottledAlwaysCount), 1U);
    // This guard was counted before the reload. If the reload had dropped that count, releasing it
    // now would show up as an underflow.
    before->reset();
    EXPECT_EQ(logs.count("Connection counter underflowed"), 0U);
}

}  // namespace
}  // namespace kestrune::common::connection_tracker

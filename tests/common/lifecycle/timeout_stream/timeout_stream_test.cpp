/*
 * Checks a stream wrapper that fails reads, writes and shutdowns left pending for a full timeout.
 * The fixture puts the wrapper over a MockStream on a manual clock; its helpers start an
 * operation, run the ready handlers and return a shared Outcome that the handler fills in. A test
 * then moves the time with at() or completes the inner operation by hand and looks at the Outcome.
 * Reads and writes affect each other's deadlines and count their time-outs in a metric chosen by
 * side, while shutdowns do neither. After a change made directly on the inner stream, settle()
 * must run before the result is checked.
 */
#include "common/lifecycle/timeout_stream/timeout_stream.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/observability/metrics/emit.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/manual_timer.hpp"
#include "support/metrics_fixture.hpp"
#include "support/mock_stream.hpp"

namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using kestrune::common::metrics::Metric;
using kestrune::common::metrics::MetricSet;
using kestrune::common::timeout_stream::TimeoutStream;
using kestrune::testing::FakeMetricsRecorder;
using kestrune::testing::ManualClock;
using kestrune::testing::ManualTimer;
using kestrune::testing::MockStream;
using Stream = TimeoutStream<MockStream>;
namespace asio = boost::asio;

// The times in the tests follow from this value: an operation started at 0 must still be pending
// at 59s and fail at 60s.
constexpr auto kTimeout = 60s;

// What the users build: the wrapper over a TLS stream, awaited from coroutines and closed
// by a WebSocket layer. Only compiled, so that every operation fits the real stream.
[[maybe_unused]] asio::awaitable<void> operations_over_tls(
    TimeoutStream<asio::ssl::stream<asio::ip::tcp::socket>>& stream) {
    char buffer[16];
    (void)co_await stream.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    (void)co_await stream.async_write_some(asio::buffer(buffer), asio::use_awaitable);
    co_await stream.async_shutdown(asio::use_awaitable);
    using boost::beast::websocket::async_teardown;
    // Called unqualified after the using declaration, so argument-dependent lookup can find an
    // overload for the wrapper, just as a WebSocket layer would.
    async_teardown(boost::beast::role_type::client, stream, [](error_code) {});
}

struct Outcome {
    // Empty until the handler has run. This keeps a pending operation apart from a successful one,
    // which holds an error_code without an error.
    std::optional<error_code> ec;
    std::size_t bytes = 0;
    [[nodiscard]] bool done() const { return ec.has_value(); }
    // An empty optional compares unequal, so this is false while the operation is pending and a
    // true result also implies done().
    [[nodiscard]] bool timed_out() const { return ec == asio::error::timed_out; }
};
using OutcomePtr = std::shared_ptr<Outcome>;

class TimeoutStreamTest : public kestrune::testing::MetricsTest {
protected:
    void SetUp() override {
        MetricsTest::SetUp();
        // The clock is shared between tests, so it goes back to its start; at() counts from there.
        ManualClock::reset();
    }
    void TearDown() override {
        // Destroying the stream first cancels what is pending, and settling then runs those
        // handlers while the context and the read buffer still exist and before the metrics
        // fixture is taken down.
        stream_.reset();
        settle();
        MetricsTest::TearDown();
    }

    // Replaces any earlier stream, so references obtained from stream() or inner() before the call
    // are no longer valid. The flag chooses whether time-outs count for the client or the target.
    Stream& make(bool client_side = true) {
        stream_ = std::make_unique<Stream>(MockStream(ctx_.get_executor()), kTimeout, client_side,
                                           kestrune::testing::manual_clock());
        return *stream_;
    }
    Stream& stream() { return *stream_; }
    MockStream& inner() { return stream_->next_layer(); }

    void settle() {
        // Once poll has run out of work the context counts as stopped, and a later poll would do
        // nothing without this restart. Polling runs what is ready and never waits.
        ctx_.restart();
        ctx_.poll();
    }
    // Moves the clock to `at` (from the test's start) and runs what became ready.
    void at(std::chrono::seconds when) {
        // The argument is a point in time, not a step: after at(30s), at(90s) advances by 60s.
        // Repeating the current time advances by nothing and just settles.
        ManualClock::advance(ManualClock::time_point(when) - ManualClock::now());
        settle();
    }

    OutcomePtr read() {
        auto outcome = std::make_shared<Outcome>();
        // The handler shares ownership of the outcome, so a read still pending when the test
        // returns can complete during teardown without touching a dead local.
        stream().async_read_some(asio::buffer(read_buffer_), [outcome](error_code ec, std::size_t n) {
            outcome->ec = ec;
            outcome->bytes = n;
        });
        settle();
        return outcome;
    }
    OutcomePtr write(std::string_view data = "payload") {
        auto outcome = std::make_shared<Outcome>();
        // Only a view of the data goes to the stream, so the caller must keep the bytes alive
        // until the write ends. The default is a string literal, which lives on.
        stream().async_write_some(asio::buffer(data), [outcome](error_code ec, std::size_t n) {
            outcome->ec = ec;
            outcome->bytes = n;
        });
        settle();
        return outcome;
    }
    OutcomePtr shutdown() {
        auto outcome = std::make_shared<Outcome>();
        stream().async_shutdown([outcome](error_code ec) { outcome->ec = ec; });
        settle();
        return outcome;
    }
    // What a WebSocket layer over the stream calls when it closes the connection.
    OutcomePtr close_websocket() {
        auto outcome = std::make_shared<Outcome>();
        using boost::beast::websocket::async_teardown;
        async_teardown(boost::beast::role_type::server, stream(), [outcome](error_code ec) { outcome->ec = ec; });
        settle();
        return outcome;
    }
    // A write that the inner stream completes at once.
    void completed_write() {
        auto w = write();
        // The preceding write() has already settled, so the inner stream has a pending write to
        // complete here.
        inner().complete_write();
        settle();
        // A failed assertion returns from this helper only; the calling test is marked as failed
        // but goes on.
        ASSERT_TRUE(w->done());
        ASSERT_FALSE(*w->ec);
    }

    // Declared before the stream so that it is destroyed after it, since the stream holds an
    // executor of this context.
    asio::io_context ctx_;
    std::unique_ptr<Stream> stream_;
    char read_buffer_[64] = {};
};

TEST_F(TimeoutStreamTest, ReadShorterThanTheTimeoutPassesAndStopsTheTimer) {
    FakeMetricsRecorder recorder;
    make();
    auto r = read();
    at(59s);
    EXPECT_FALSE(r->done());
    inner().push_read("hello");
    settle();
    ASSERT_TRUE(r->done());
    EXPECT_FALSE(*r->ec);
    EXPECT_EQ(r->bytes, 5u);

    // The timer stopped: the next read gets a full timeout from its own start.
    auto again = read();
    // The second read began at 59s, so its deadline is 119s and 118s is still in time. Had the
    // first read's timer kept running, it would have failed at 60s.
    at(59s + 59s);
    EXPECT_FALSE(again->done());
    at(59s + 60s);
    EXPECT_TRUE(again->timed_out());
    // Only the second read timed out, and it must be recorded exactly once.
    EXPECT_EQ(recorder.records().size(), 1u);
}

TEST_F(TimeoutStreamTest, ReadPendingForExactlyTheTimeoutFailsAndCountsOnItsSide) {
    struct Case {
        bool client_side;
        Metric counted;
        Metric untouched;
    };
    for (const Case c : {Case{true, Metric::ClientConnectionTimeoutCount, Metric::TargetConnectionTimeoutCount},
                         Case{false, Metric::TargetConnectionTimeoutCount, Metric::ClientConnectionTimeoutCount}}) {
        SCOPED_TRACE(c.client_side ? "client side" : "target side");
        // Both rounds run inside one test, so SetUp does not rewind the clock between them.
        ManualClock::reset();
        FakeMetricsRecorder recorder;
        make(c.client_side);
        auto r = read();
        at(60s - 1s);
        EXPECT_FALSE(r->done());
        EXPECT_TRUE(recorder.records().empty());
        at(60s);
        ASSERT_TRUE(r->done());
        EXPECT_TRUE(r->timed_out()) << r->ec->message();
        // Telling the caller about the time-out is not enough: an inner read left running could
        // still write into a buffer the caller believes is free.
        EXPECT_FALSE(inner().read_pending()) << "the inner read was not cancelled";

        const auto records = recorder.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].op, kestrune::testing::RecordedMetric::Op::IncrementCounter);
        EXPECT_EQ(records[0].metric, c.counted);
        EXPECT_EQ(records[0].value, 1.0);
        const kestrune::testing::RecordedLabels labels{{"ProtocolType", "WebSocket"}};
        EXPECT_EQ(records[0].labels, labels);
        EXPECT_EQ(recorder.counter(c.untouched), 0u);
        // Clears this round's stream while its recorder is still alive and before the next round
        // rewinds the clock.
        stream_.reset();
        settle();
    }
}

TEST_F(TimeoutStreamTest, SteadyWritesKeepAPendingReadAlive) {
    FakeMetricsRecorder recorder;
    make();
    auto r = read();
    // Twenty writes, 30s apart. Each moves the read's deadline to 60s after itself: the write at
    // 30s moves it from 60s to 90s, the one at 600s to 660s.
    for (auto t = 30s; t <= 600s; t += 30s) {
        at(t);
        completed_write();
    }
    EXPECT_FALSE(r->done());
    // Once the writes stop, the read fails a full timeout after the last one.
    at(600s + 59s);
    EXPECT_FALSE(r->done());
    at(600s + 60s);
    EXPECT_TRUE(r->timed_out());
    EXPECT_EQ(recorder.counter(Metric::ClientConnectionTimeoutCount), 1u);
}

TEST_F(TimeoutStreamTest, ReadTimeOutGivesAPendingWriteAFreshTimeout) {
    make();
    auto r = read();  // deadline 60
    at(30s);
    auto w = write();  // deadline 90
    at(60s);
    ASSERT_TRUE(r->timed_out());
    at(90s);
    EXPECT_FALSE(w->done()) << "the completed read should have restarted the write's timeout";
    // The read's failure at 60s counts as a completion and moves the write's deadline from 90s to
    // 60 + 60 = 120s, so at 119s the write must still be pending.
    at(119s);
    EXPECT_FALSE(w->done());
    at(120s);
    EXPECT_TRUE(w->timed_out());
}

TEST_F(TimeoutStreamTest, AfterATimeOutPendingReadsFailAtOnceUntilAWriteCompletes) {
    FakeMetricsRecorder recorder;
    make();
    auto first = read();
    at(60s);
    ASSERT_TRUE(first->timed_out());

    at(70s);
    // A time-out does not stop the timer. The deadline stays at 60s, so a read that has to wait at
    // 70s fails without being given any time.
    auto second = read();
    ASSERT_TRUE(second->timed_out()) << "the timer still runs with its passed deadline";
    EXPECT_FALSE(inner().read_pending());

    // Data the inner stream already holds still comes through, and stops the timer.
    inner().push_read("ready");
    auto third = read();
    ASSERT_TRUE(third->done());
    EXPECT_FALSE(*third->ec);
    EXPECT_EQ(third->bytes, 5u);
    auto fourth = read();
    // The third read succeeded at 70s and stopped the timer, so the fourth has until 130s; at 129s
    // it is still waiting.
    at(70s + 59s);
    EXPECT_FALSE(fourth->done());
    inner().push_read("x");
    settle();
    ASSERT_TRUE(fourth->done());

    // Time out again, then a completed write lets the next read wait a full timeout.
    auto fifth = read();
    // The fifth read started at 129s, which puts its deadline at 189s.
    at(70s + 59s + 60s);
    ASSERT_TRUE(fifth->timed_out());
    at(200s);
    completed_write();
    // The write completed at 200s clears the passed deadline, so this read starts afresh and runs
    // until 260s.
    auto sixth = read();
    at(259s);
    EXPECT_FALSE(sixth->done());
    at(260s);
    EXPECT_TRUE(sixth->timed_out());
    // The first, second, fifth and sixth reads timed out. The second counts too, although it never
    // waited.
    EXPECT_EQ(recorder.counter(Metric::ClientConnectionTimeoutCount), 4u);
}

TEST_F(TimeoutStreamTest, WriteThatThePeerNeverTakesTimesOut) {
    FakeMetricsRecorder recorder;
    make(false);
    auto w = write();
    at(60s);
    ASSERT_TRUE(w->timed_out());
    // The inner write must be cancelled along with the caller's, as with reads.
    EXPECT_FALSE(inner().write_pending());
    EXPECT_EQ(recorder.counter(Metric::TargetConnectionTimeoutCount), 1u);
}

TEST_F(TimeoutStreamTest, ShutdownAndTeardownTimeOutsAreNotCountedAndLeaveTheReadTimer) {
    for (const bool teardown : {false, true}) {
        SCOPED_TRACE(teardown ? "WebSocket teardown" : "shutdown");
        ManualClock::reset();
        FakeMetricsRecorder recorder;
        make();
        auto r = read();  // deadline 60
        at(10s);
        auto s = teardown ? close_websocket() : shutdown();
        at(20s);
        // The shutdown completes at 20s. If that restarted the read's timer as a write does, the
        // read would last until 80s instead of failing at 60s.
        inner().complete_shutdown();
        settle();
        ASSERT_TRUE(s->done());
        at(60s);
        EXPECT_TRUE(r->timed_out()) << "a completed shutdown must not restart the read timer";

        // The second shutdown starts at 60s and is never completed, so it must fail at 120s by its
        // own timeout.
        auto pending = teardown ? close_websocket() : shutdown();
        at(60s + 60s);
        ASSERT_TRUE(pending->timed_out());
        EXPECT_FALSE(inner().shutdown_pending());
        EXPECT_EQ(recorder.counter(Metric::ClientConnectionTimeoutCount), 1u) << "only the read is counted";
    }
}

TEST_F(TimeoutStreamTest, TimedOutErrorOfTheInnerStreamIsCounted) {
    FakeMetricsRecorder recorder;
    make();
    // The clock stands still in this test, so the wrapper's own timer cannot fire. Counting goes
    // by the error code, whichever side raised it, and the connection_reset below is not counted.
    inner().push_read_error(asio::error::timed_out);
    auto r = read();
    ASSERT_TRUE(r->timed_out());
    inner().push_read_error(asio::error::connection_reset);
    auto reset = read();
    ASSERT_EQ(*reset->ec, asio::error::connection_reset);
    EXPECT_EQ(recorder.counter(Metric::ClientConnectionTimeoutCount), 1u);
}

TEST_F(TimeoutStreamTest, BlockedMetricOrNoRecorderCountsNothing) {
    {
        // No recorder: the time-out still fails the read.
        make();
        auto r = read();
        at(60s);
        EXPECT_TRUE(r->timed_out());
    }
    ManualClock::reset();
    FakeMetricsRecorder recorder;
    // Blocks the client metric alone. The same recorder must then stay empty after the client read
    // and show one count after the target read.
    ASSERT_TRUE(kestrune::common::metrics::init_blocked_metrics(MetricSet{Metric::ClientConnectionTimeoutCount}));
    make(true);
    auto client = read();
    at(60s);
    EXPECT_TRUE(client->timed_out());
    EXPECT_TRUE(recorder.records().empty());

    // The other side's metric is not blocked.
    ManualClock::reset();
    make(false);
    auto target = read();
    at(60s);
    EXPECT_TRUE(target->timed_out());
    EXPECT_EQ(recorder.counter(Metric::TargetConnectionTimeoutCount), 1u);
}

TEST_F(TimeoutStreamTest, CallerCancellationReachesTheInnerOperation) {
    FakeMetricsRecorder recorder;
    make();
    asio::cancellation_signal signal;
    auto outcome = std::make_shared<Outcome>();
    stream().async_read_some(
        asio::buffer(read_buffer_),
        asio::bind_cancellation_slot(signal.slot(), [outcome](error_code ec, std::size_t) { outcome->ec = ec; }));
    settle();
    // The signal does nothing unless an operation is listening on its slot, so the read must have
    // reached the inner stream before the emission.
    ASSERT_TRUE(inner().read_pending());
    signal.emit(asio::cancellation_type::terminal);
    settle();
    ASSERT_TRUE(outcome->done());
    // The caller's own cancellation must arrive as operation_aborted and not be turned into a
    // time-out.
    EXPECT_EQ(*outcome->ec, asio::error::operation_aborted);

    // The cancelled read stopped its timer: the next one waits a full timeout, and a late
    // emission on the old slot does not touch it.
    at(30s);
    // Started at 30s, so it lasts until 90s. It is not bound to the signal, and a timer left over
    // from the cancelled read would have ended it at 60s.
    auto next = read();
    signal.emit(asio::cancellation_type::terminal);
    at(89s);
    EXPECT_FALSE(next->done());
    at(90s);
    EXPECT_TRUE(next->timed_out());
    // The one count belongs to the second read; the cancelled one adds nothing.
    EXPECT_EQ(recorder.counter(Metric::ClientConnectionTimeoutCount), 1u);
}

TEST_F(TimeoutStreamTest, DestroyedStreamLeavesNoLiveWait) {
    make();
    inner().push_read("data");
    auto r = read();
    ASSERT_TRUE(r->done());
    auto w = write();
    inner().complete_write();
    settle();
    ASSERT_TRUE(w->done());
    stream_.reset();  // the deadline watches are still armed here
    settle();
    EXPECT_EQ(ManualTimer::waits_pending(), 0u);
    // Moves far past the 60s deadlines, so a wait left behind would fire now, after its stream has
    // been destroyed.
    at(600s);
}

// An inner stream that can also write without waiting (as TLS can): it takes every byte.
class NowWritingStream : public MockStream {
public:
    using MockStream::MockStream;
    // Reports success for the full size and leaves nothing queued, so a would_block or a zero
    // count seen by the caller must come from the wrapper.
    error_code write_now(const asio::const_buffer& bytes, std::size_t& written, bool& queued) {
        ++calls;
        written = bytes.size();
        queued = false;
        return {};
    }
    // Shows whether the wrapper passed a write on or declined it by itself.
    int calls = 0;
};

// A write that needs no wait obeys the rules of one that waited: it keeps the pending read
// alive; and while a write is outstanding, or its timer still runs after a time-out, it is
// declined untouched so that the waiting write applies the rule.
TEST_F(TimeoutStreamTest, WriteWithoutWaitingKeepsAPendingReadAliveAndDeclinesBehindAWrite) {
    TimeoutStream<NowWritingStream> now_writing(NowWritingStream(ctx_.get_executor()), kTimeout, true,
                                                kestrune::testing::manual_clock());
    Outcome read;
    now_writing.async_read_some(asio::buffer(read_buffer_), [&read](error_code ec, std::size_t n) {
        read.ec = ec;
        read.bytes = n;
    });
    settle();
    std::size_t written = 0;
    // Starts as true so that the check for false below proves that the call sets it.
    bool queued = true;
    at(50s);
    // The write at 50s moves the pending read's deadline from 60s to 110s, though no write ever
    // had to wait.
    ASSERT_FALSE(now_writing.write_now(asio::buffer("payload", 7), written, queued));
    EXPECT_EQ(written, 7u);
    EXPECT_FALSE(queued);
    at(109s);
    EXPECT_FALSE(read.done()) << "the write should have given the read a fresh time-out";
    at(110s);
    EXPECT_TRUE(read.timed_out());

    Outcome waiting;
    now_writing.async_write_some(asio::buffer("x", 1), [&waiting](error_code ec, std::size_t) { waiting.ec = ec; });
    settle();
    EXPECT_EQ(now_writing.write_now(asio::buffer("y", 1), written, queued), asio::error::would_block);
    // The previous call left 7 here, so a zero shows that a declined write resets the count.
    EXPECT_EQ(written, 0u);
    at(110s + 60s);
    ASSERT_TRUE(waiting.timed_out());
    EXPECT_EQ(now_writing.write_now(asio::buffer("z", 1), written, queued), asio::error::would_block)
        << "after a time-out the next write must meet it";
    // Only the first write_now reached the inner stream; both declined ones were stopped in the
    // wrapper.
    EXPECT_EQ(now_writing.next_layer().calls, 1);
}

}  // namespace

/*
 * Joins an in-memory client and server to a splicer and checks what each peer receives, what the
 * splice returns, and what it logs, counts and reports. A Harness opens the main channel across
 * both legs, spawns the splice on its own io_context and keeps the returned value in result_. A
 * typical test starts it with a Handover, answers as the server, reads that answer as the client,
 * then acts as either peer and waits for the result. Handlers progress only inside harness calls,
 * so a check sees the state that the last call left. Protocol time limits follow the manual clock,
 * while resolver replies need real time.
 */
#include "quic/splicer/splice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/config/config.hpp"
#include "common/lifecycle/bus/bus.hpp"
#include "common/lifecycle/lifeguard/lifeguard.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/orbel_proto/connection_request.hpp"
#include "common/orbel/orbel_proto/connection_response.hpp"
#include "common/orbel/proto/setup.hpp"
#include "common/sync/cancellation.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "quic/orbelreader/quic_orbel_message_reader.hpp"
#include "quic/relay/forwarding.hpp"
#include "quic/splicer_setup/splicer.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_quic.hpp"
#include "support/fake_quic_steps.hpp"
#include "support/fake_resolver.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"

namespace kestrune::quic::splicer {
namespace {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using common::message::OrbelMessage;
using common::metrics::Metric;
using common::proto::setup::ClientMessage;
using common::proto::setup::ServerMessage;
using testing::ManualClock;
using testing::fake_quic::Connection;
using testing::fake_quic::StreamReader;
using testing::fake_quic::StreamWriter;
using namespace std::chrono_literals;

// The in-memory legs on the manual clock.
struct ManualClockTransport {
    using Connection = testing::fake_quic::Connection;
    // The splicer reads the same clock that Harness::advance moves, so its time limits run out
    // only when a test makes them.
    static common::sync::Clock clock() { return testing::manual_clock(); }
};
// Checked here so that a mismatch with the concept is reported on this line and not from inside
// the Splicer template.
static_assert(SplicerTransport<ManualClockTransport>);

using FakeSplicer = Splicer<SplicerConnectedFully, ManualClockTransport>;
using testing::fake_quic::Halves;

// What the client phase would have handed over, in the data that differs between tests.
struct Handover {
    // The splice forwards this value plus one, so the default reaches the server as 42.
    std::uint64_t counter = 41;
    // The client's accepted response lists these features, whatever list the server confirmed.
    std::vector<std::uint32_t> request_features{2};
    // When set, the server's confirm is still delivered, but the splice then ends with a
    // throttling error. Empty means no verdict.
    std::optional<std::string> throttle;
    // 2048 is used as it is; 0 becomes 2048 and 4 MiB is cut to 1 MiB.
    std::size_t forward_buffer_size = 2048;
    // Empty or 0s turns control datagrams off. A positive value is not enough alone: the server
    // must also confirm feature 2.
    std::optional<common::config::Seconds> control_interval = 3s;
    // When true, a refused login is counted in NewConnClientFailureLoginCount as well as in the
    // general failure counter.
    bool new_connection = false;
};

// Accepts the connection under id 77, which the client is expected to read back. An empty list is
// a valid confirm too and leaves control datagrams off.
ServerMessage confirm(std::vector<std::uint32_t> features) {
    ServerMessage message;
    auto* confirm = message.mutable_connection_confirm();
    confirm->set_connection_id(77);
    for (const auto feature : features) confirm->add_intermediate_features(feature);
    return message;
}

// Builds a refusal that carries nothing but its reason. The splice must pass it on byte for byte,
// so the abort test compares whole frames.
ServerMessage abort_with(common::proto::setup::ConnectionAbort::AbortingReason reason) {
    ServerMessage message;
    message.mutable_connection_abort()->set_reason(reason);
    return message;
}

// The client's request for channel "ns::display" of session "abc".
ClientMessage channel_request() {
    ClientMessage message;
    auto* request = message.mutable_channel_connection_request();
    // The server must not see this id: the splice replaces it with "xyz", the session of the
    // rewritten main request.
    request->set_session_id("abc");
    request->set_channel_name("display");
    request->set_channel_namespace("ns");
    return message;
}

// Gives the frame as it goes over a stream, the buffer first and then the payload if there is one.
// Comparing two such strings therefore compares complete frames.
std::string bytes_of(const OrbelMessage& frame) {
    std::string bytes(frame.buffer().begin(), frame.buffer().end());
    if (const auto& payload = frame.payload()) bytes.append(payload->begin(), payload->end());
    return bytes;
}

// A client and a server, each joined by its own connection to the gateway, the main channel
// open on both, and the splice of both legs started on demand. Peers act through blocking
// steps; time moves only when a test moves it.
class Harness {
public:
    // Opens the main channel before a splice exists, because the splicer is handed streams that
    // are already open. All four ends are kept: two for the peers, two for splicer() to move out.
    Harness() {
        // A static local, so the root certificates are initialised once per process, by the first
        // harness, however many are built.
        static const bool roots = common::tls_root_certs::SystemRootTlsCertificates::process().init().has_value();
        (void)roots;
        // The manual clock is shared between harnesses. Without the reset a test would begin at
        // whatever time the one before it had reached.
        ManualClock::reset();
        auto opened = testing::fake_quic::open_relayed_stream(io_, client_leg_.first, client_leg_.second,
                                                              server_leg_.first, server_leg_.second);
        client_main_ = std::move(opened.client);
        gateway_client_main_ = std::move(opened.gateway_client);
        gateway_server_main_ = std::move(opened.gateway_server);
        server_main_ = std::move(opened.server);
    }

    // The spawned coroutine holds a plain pointer to this harness, so it must stay at one address.
    // Deleting the copy operations also rules out moves.
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
    // Several tests end while the relay is still up. Cancelling it here and running the ready
    // handlers lets the coroutine unwind while the members it uses are alive, since they are
    // destroyed only after this body.
    ~Harness() {
        stop_.emit(asio::cancellation_type::terminal);
        testing::run_ready(io_);
    }

    // Builds the splicer from the setup. It moves the gateway's halves of the main stream out of
    // the harness, so it can serve only one splice per harness.
    FakeSplicer splicer(const Handover& setup) {
        ClientMessage message;
        auto* main = message.mutable_connection_request();
        main->set_session_id("abc");
        main->set_intermediate_counter(setup.counter);
        for (const auto feature : setup.request_features) main->add_intermediate_features(feature);
        auto request = *common::orbel_proto::ConnectionRequest::from_message(std::move(message));
        // Nothing else that is handed over carries "abc", yet login notifications and close
        // notices go by that id. The request therefore has to keep the client's own id beside the
        // new one.
        request.set_session_id("xyz");  // the client phase's rewrite: the target session

        auto config = std::make_shared<common::config::Config>();
        config->gateway.quic_forward_buffer_size = setup.forward_buffer_size;
        // The reporting test relies on this period for both legs: with the first report at 10 s,
        // the second falls due at 70 s.
        config->gateway.quic_connections_stats_period = 60s;
        config->orbel.quic_connections_stats_period = 60s;
        // This also limits the wait for the server's answer, as the silent server test shows.
        config->orbel.quic_idle_timeout = 10s;
        // The splicer's own ctrl_datagram_interval is left empty below, so the interval that the
        // tests vary comes from the configuration alone.
        config->orbel.zuk_ctrl_datagram_interval = setup.control_interval;
        // The splicer gets the gateway's end of each leg, the second of the client pair and the
        // first of the server pair. It sees shutdown through the guard's watch and close notices
        // through the bus.
        return FakeSplicer{
            .client_main_reader = std::move(gateway_client_main_->first),
            .client_main_writer = std::move(gateway_client_main_->second),
            .server_main_reader = std::move(gateway_server_main_->first),
            .server_main_writer = std::move(gateway_server_main_->second),
            .request = std::move(request),
            .throttle_reason = {setup.throttle},
            .ctrl_datagram_interval = std::nullopt,
            .client_connection = client_leg_.second,
            .server_connection = server_leg_.first,
            .resolver = resolver_.resolver(),
            .close_connection_bus = bus_.connections,
            .new_connection = setup.new_connection,
            .config = std::move(config),
            .lifespan_watch = guard_->watch(),
            .health_check_address = std::nullopt,
            .quic_enable_ppv2 = true,
            .client_address = asio::ip::udp::endpoint(asio::ip::make_address("203.0.113.9"), 555),
        };
    }

    // Spawns the splice and runs it as far as it gets without a peer's action or a move of the
    // clock, so a test can read the request right after this returns.
    void start(const Handover& setup) {
        FakeSplicer spliced = splicer(setup);
        // The harness and the splicer are passed as parameters because a coroutine keeps its
        // parameters in its own frame. Captures would die with the temporary lambda, before the
        // coroutine has finished.
        asio::co_spawn(
            io_,
            [](Harness* test, FakeSplicer self) -> asio::awaitable<void> {
                common::logging::Span span;
                auto shared = std::make_shared<FakeSplicer>(std::move(self));
                // Set only after splice has returned, which is why an empty result_ can be read as
                // "still running".
                test->result_.emplace(co_await FakeSplicer::splice(std::move(shared), std::move(span)));
            }(this, std::move(spliced)),
            asio::bind_cancellation_slot(stop_.slot(), asio::detached));
        testing::run_ready(io_);
    }

    // The exchange as far as the server's answer: the request it read, then `answer`.
    std::optional<common::orbel_proto::ConnectionRequest> answer_with(const ServerMessage& answer) {
        // The request is taken off the stream before the answer goes out. The answer is written
        // even if no request could be read; the caller then gets nullopt.
        auto request = read_frame(*server_main_);
        write(*server_main_, bytes_of(*OrbelMessage::try_from(answer)));
        if (!request) return std::nullopt;
        auto decoded = common::orbel_proto::ConnectionRequest::try_from(std::move(*request));
        if (!decoded) return std::nullopt;
        return std::move(*decoded);
    }

    // Runs until the splice has returned: real time for the resolver's loopback replies,
    // and, when `linger` is set, the manual clock moved on in steps of 100 ms up to it, for
    // waits on peers that do not answer.
    bool wait_for_result(std::chrono::milliseconds linger = 0ms) {
        // This limit is in real time and is not stretched by linger, so a splice that hangs fails
        // the test instead of blocking it.
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        std::chrono::milliseconds moved = 0ms;
        while (!result_) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            // An io_context that ran out of work counts as stopped, and its run calls return at
            // once until it is restarted.
            io_.restart();
            io_.run_one_for(10ms);
            testing::run_ready(io_);
            // The clock moves only after the ready handlers have run, so timers started in one
            // step are in place before the next. A linger of 2500 ms gives at most 25 steps; with
            // the default of 0 ms the clock is never touched.
            if (!result_ && moved < linger) {
                ManualClock::advance(100ms);
                moved += 100ms;
            }
        }
        return true;
    }

    // Runs handlers for `duration` of real time (the resolver's loopback replies), the manual
    // clock standing still.
    void run_for(std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until) {
            // Restarted on each pass as in wait_for_result, because the context may have run out
            // of work in between. Each pass can wait up to 5 ms, so the whole may end slightly
            // late.
            io_.restart();
            io_.run_one_for(5ms);
        }
        testing::run_ready(io_);
    }

    // A further stream opened by the client peer, and the one the gateway opened towards the
    // server peer for it.
    Halves open_further_stream() {
        // The connection is passed by value as a parameter, so the coroutine owns what it uses.
        // Running the ready handlers afterwards lets the splice react to the new stream before the
        // caller writes to it.
        auto opened = testing::run_async(io_, [](Connection client) -> asio::awaitable<std::optional<Halves>> {
            auto stream = co_await client.connect_stream();
            if (!stream) co_return std::nullopt;
            co_return std::move(*stream);
        }(client_leg_.first));
        testing::run_ready(io_);
        return std::move(*opened);
    }
    // Waits for a stream that the gateway opens on the server leg. The tests call it once the
    // client has written its channel request.
    Halves accept_further_stream() {
        auto accepted = testing::run_async(io_, [](Connection server) -> asio::awaitable<std::optional<Halves>> {
            auto stream = co_await server.accept_stream();
            if (!stream) co_return std::nullopt;
            co_return std::move(*stream);
        }(server_leg_.second));
        return std::move(*accepted);
    }

    // Moves the clock in a single jump and then runs what fell due, so the effects are visible on
    // return. wait_for_result takes small steps instead, for waits that begin only after earlier
    // ones have ended.
    void advance(std::chrono::steady_clock::duration by) {
        ManualClock::advance(by);
        testing::run_ready(io_);
    }

    void write(Halves& end, const std::string& bytes) { testing::fake_quic::write_text(io_, end, bytes); }
    void finish(Halves& end) { testing::fake_quic::finish_stream(io_, end); }
    std::string read_text(Halves& end, std::size_t n) { return testing::fake_quic::read_text(io_, end, n); }
    // How the stream towards `end` goes on: "DATA", "FIN", "RESET <code>" or "ERROR".
    std::string read_end(Halves& end) { return testing::fake_quic::read_end(io_, end); }

    // The frame reader lives for this one call, while the stream's reader stays in the Halves, so
    // the same end can be read as plain text afterwards. Gives nullopt if no frame could be read.
    std::optional<OrbelMessage> read_frame(Halves& end) {
        return testing::run_async(io_, [](StreamReader& reader) -> asio::awaitable<std::optional<OrbelMessage>> {
            orbelreader::QuicOrbelMessageReader<StreamReader> orbel(reader);
            auto frame = co_await orbel.read_next_message();
            if (!frame) co_return std::nullopt;
            co_return std::move(*frame);
        }(end.first));
    }

    // The application close each peer received: its code, or none.
    [[nodiscard]] std::optional<std::uint64_t> client_saw() const {
        const auto close = client_leg_.first.close_received();
        return close ? std::optional(close->code) : std::nullopt;
    }
    [[nodiscard]] std::optional<std::uint64_t> server_saw() const {
        const auto close = server_leg_.second.close_received();
        return close ? std::optional(close->code) : std::nullopt;
    }

    // Says "no error" both after a success and while the splice still runs, so a test has to wait
    // for the result before it relies on the text.
    [[nodiscard]] std::string error_text() const {
        if (!result_ || result_->has_value()) return "no error";
        return result_->error().log_form();
    }

    // Declared first and so destroyed last: the connections and streams below are built on its
    // executor.
    asio::io_context io_;
    // start() binds its slot to the spawned splice, and the destructor emits it.
    asio::cancellation_signal stop_;
    // Neither the recorder nor the log capture is handed to the splicer, yet both see what it
    // counts and logs. Table tests build a new harness per row, which lets them expect exact
    // counts.
    testing::FakeMetricsRecorder metrics_;
    testing::LogCapture logs_;
    testing::FakeResolver resolver_;
    // Tests use the sender both ways: notify() asks for a session to be closed, and
    // try_disconnection_notified() tells whether the splice reported one as disconnected.
    common::bus::CloseConnectionBus bus_ = common::bus::CloseConnectionBusBuilder::build();
    // Optional so that a test can destroy the guard with reset(), which the splice takes as the
    // gateway's shutdown.
    std::optional<common::lifeguard::LifeSpanGuard> guard_{std::in_place};
    testing::fake_quic::Settings settings_{.clock = testing::manual_clock()};
    // The first end is the client peer, the second the gateway.
    std::pair<Connection, Connection> client_leg_ = testing::fake_quic::connected_pair(io_.get_executor(), settings_);
    // Here the first end is the gateway and the second the server peer, so a request travels
    // through the four ends in the order they are declared.
    std::pair<Connection, Connection> server_leg_ = testing::fake_quic::connected_pair(io_.get_executor(), settings_);
    // Filled in the constructor's body, hence optional. After start() only client_main_ and
    // server_main_ are of use, because the gateway's two have been moved from.
    std::optional<Halves> client_main_, gateway_client_main_, gateway_server_main_, server_main_;
    // Holds either the side that ended the splice or an error. Reading the side takes two
    // dereferences, one for the optional and one for the result inside it.
    std::optional<RelayResult> result_;
};

// A row's setup: the defaults with the counter and the configured buffer size changed.
Handover counter_and_buffer(std::uint64_t counter, std::size_t buffer) {
    Handover setup;
    setup.counter = counter;
    setup.forward_buffer_size = buffer;
    return setup;
}

// ---- Exchange -------------------------------------------------------------------------

TEST(QuicSpliceTest, TheRequestReachesTheServerWithItsCounterOneHigher) {
    struct Case {
        std::uint64_t counter;
        std::uint64_t forwarded;
        std::size_t configured_buffer;
        std::size_t used_buffer;
    };
    // The second row covers two edges: the highest counter wraps around to 0, and a configured
    // buffer of 0 falls back to 2048. The third shows the upper bound, 4 MiB cut to 1 MiB.
    const Case cases[] = {
        {41, 42, 2048, 2048},
        {std::numeric_limits<std::uint64_t>::max(), 0, 0, 2048},
        {7, 8, 4 * 1024 * 1024, 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter);
        Harness h;
        h.start(counter_and_buffer(c.counter, c.configured_buffer));
        const auto request = h.answer_with(confirm({2}));
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->intermediate_counter(), c.forwarded);
        EXPECT_EQ(request->session_id(), "xyz");
        // In the wrapping row this expects "Some(0)": a counter that wrapped to 0 still counts as
        // present.
        EXPECT_EQ(h.logs_.count("Intermediate counter to forward: Some(" + std::to_string(c.forwarded) + ")"), 1U);
        EXPECT_EQ(h.logs_.count("Intermediate ID: " + std::to_string(c.forwarded)), 1U);
        EXPECT_EQ(h.logs_.count("Forward buffer size: " + std::to_string(c.used_buffer)), 1U);
    }
}

TEST(QuicSpliceTest, TheClientGetsTheRequestsFeaturesAndControlDatagramsFollowFeatureTwo) {
    struct Case {
        std::vector<std::uint32_t> server_features;
        std::optional<common::config::Seconds> interval;
        bool control_datagrams;
    };
    // Datagrams need both conditions at once. Feature 2 with 3 s gives them, with or without
    // further features; an interval of 0 or none stops them, and so does a server list without 2,
    // although the client asked for it.
    const Case cases[] = {
        {{2}, 3s, true},  {{2, 7}, 3s, true}, {{2}, 0s, false}, {{2}, std::nullopt, false},
        {{1}, 3s, false}, {{}, 3s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.server_features) + " " +
                     std::to_string(c.interval.value_or(99s).count()));
        Harness h;
        Handover setup;
        // Differs from every server list in the table, so the check on the response shows that the
        // client gets the request's features back and not the server's.
        setup.request_features = {1, 2};
        setup.control_interval = c.interval;
        h.start(setup);
        ASSERT_TRUE(h.answer_with(confirm(c.server_features)).has_value());
        auto delivered = h.read_frame(*h.client_main_);
        ASSERT_TRUE(delivered.has_value());
        auto response = common::orbel_proto::ConnectionResponse::try_from(std::move(*delivered));
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->intermediate_features(), (common::orbel_proto::IntermediateTransportFeatures{1, 2}));
        EXPECT_EQ(response->response_type(), common::orbel_proto::ConnectionResponseType::accepted(77));
        // The first datagram goes out as soon as the relay starts, before the clock has moved.
        // Nobody takes it from the queue, so one interval later the count is 2.
        EXPECT_EQ(h.server_leg_.second.datagrams_waiting(), c.control_datagrams ? 1U : 0U);
        h.advance(3s);
        EXPECT_EQ(h.server_leg_.second.datagrams_waiting(), c.control_datagrams ? 2U : 0U);
        EXPECT_FALSE(h.result_.has_value());
    }
}

TEST(QuicSpliceTest, AnAbortReachesTheClientUnchangedAndBeforeTheClose) {
    Harness h;
    Handover setup;
    setup.new_connection = true;
    h.start(setup);
    const ServerMessage refusal = abort_with(common::proto::setup::ConnectionAbort::AuthenticationFailed);
    ASSERT_TRUE(h.answer_with(refusal).has_value());
    // The notification depends on replies in real time, so it is awaited first. The further 50 ms
    // give a premature close the time to show itself.
    ASSERT_TRUE(testing::run_until(h.io_, [&h] { return h.resolver_.notifications().size() == 1; }));
    h.run_for(50ms);
    // The legs stay open while the answer is not acknowledged.
    EXPECT_FALSE(h.client_saw().has_value());
    EXPECT_FALSE(h.result_.has_value());

    // In the in-memory transport, reading is what acknowledges the abort. Only after this read may
    // the splice go on to close the legs.
    auto delivered = h.read_frame(*h.client_main_);
    ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(bytes_of(*delivered), bytes_of(*OrbelMessage::try_from(refusal)));
    EXPECT_EQ(h.read_end(*h.client_main_), "FIN");
    EXPECT_EQ(h.read_end(*h.server_main_), "FIN");
    ASSERT_TRUE(h.wait_for_result());
    ASSERT_TRUE(h.result_->has_value()) << h.error_text();
    // A refusal is a regular end and not an error: the result holds a value, and it names the
    // server as the side that ended the exchange.
    EXPECT_EQ(**h.result_, gw::Side::ServerSide);
    EXPECT_EQ(h.client_saw(), 42U);
    EXPECT_EQ(h.server_saw(), 42U);
    EXPECT_EQ(h.logs_.count("Server denied connection request: AuthenticationFailed (code: 20)"), 1U);
    // This line is logged for a connection that goes on to be relayed, so a refused one must not
    // produce it.
    EXPECT_EQ(h.logs_.count("Intermediate ID: 42"), 0U);
    // Both failure counters rise because the setup marks the connection as new.
    EXPECT_EQ(h.metrics_.counter(Metric::ClientFailureLoginCount), 1U);
    EXPECT_EQ(h.metrics_.counter(Metric::NewConnClientFailureLoginCount), 1U);
    EXPECT_EQ(h.metrics_.counter(Metric::ClientSuccessfulLoginCount), 0U);
    const auto notifications = h.resolver_.notifications();
    ASSERT_EQ(notifications.size(), 1U);
    // The event carries the client's own session id, not "xyz", and the address without its port.
    EXPECT_NE(notifications[0].find(R"({"SessionId":"abc","EventType":"failedLogin","ClientIpAddress":"203.0.113.9"})"),
              std::string::npos)
        << notifications[0];
}

TEST(QuicSpliceTest, AThrottleVerdictDeliversTheConfirmAndStartsNoRelay) {
    Harness h;
    Handover setup;
    setup.throttle = "too many connections from 203.0.113.9";
    h.start(setup);
    ASSERT_TRUE(h.answer_with(confirm({2})).has_value());
    ASSERT_TRUE(h.wait_for_result());
    EXPECT_EQ(
        h.error_text(),
        "[ConnectionClosed(Throttling)] Connection throttled after connect: too many connections from 203.0.113.9");
    // Read after the splice has already returned: the confirm was written before the verdict took
    // effect, and it stays readable because the leg was not closed with a code.
    auto delivered = h.read_frame(*h.client_main_);
    ASSERT_TRUE(delivered.has_value());
    EXPECT_TRUE(
        common::orbel_proto::ConnectionResponse::try_from(std::move(*delivered))->response_type().is_accepted());
    // The login counts as successful because the server accepted it, while the event sent to the
    // resolver further down says failedLogin.
    EXPECT_EQ(h.metrics_.counter(Metric::ClientSuccessfulLoginCount), 1U);
    EXPECT_EQ(h.metrics_.counter(Metric::ConnectionThrottledCount), 1U);
    EXPECT_EQ(h.logs_.count("Intermediate ID: 42"), 0U);
    // Feature 2 and the 3 s interval would bring a datagram as soon as a relay started, so an
    // empty queue shows that none did.
    EXPECT_EQ(h.server_leg_.second.datagrams_waiting(), 0U);
    EXPECT_FALSE(h.client_saw().has_value());  // released, not closed with 42
    const auto notifications = h.resolver_.notifications();
    ASSERT_EQ(notifications.size(), 1U);
    EXPECT_NE(notifications[0].find(R"("EventType":"failedLogin")"), std::string::npos);
}

TEST(QuicSpliceTest, ABadOrSilentServerEndsTheExchangeWithoutAnswer) {
    {
        SCOPED_TRACE("a response with a payload");
        Harness h;
        h.start(Handover{});
        ASSERT_TRUE(h.read_frame(*h.server_main_).has_value());
        const auto frame = *OrbelMessage::try_from(confirm({2}));
        std::string bytes = bytes_of(frame);
        bytes[4] = 3;  // the header announces a payload of 3 bytes
        // The three bytes announced in the header really follow, so the frame is complete and is
        // turned down for having a payload, not for being cut short.
        h.write(*h.server_main_, bytes + "xyz");
        ASSERT_TRUE(h.wait_for_result());
        EXPECT_TRUE(h.error_text().starts_with(
            "[ConnectionTerminated(BadInput(ConnectionResponseParse))] Failed to parse connection response"))
            << h.error_text();
        // The client gets no answer frame at all, just the end of its stream.
        EXPECT_EQ(h.read_end(*h.client_main_), "FIN");
    }
    {
        SCOPED_TRACE("a server that never answers");
        Harness h;
        h.start(Handover{});
        ASSERT_TRUE(h.read_frame(*h.server_main_).has_value());
        // One millisecond short of the configured 10 s the splice must still be waiting; the next
        // step reaches the limit exactly.
        h.advance(9999ms);
        EXPECT_FALSE(h.result_.has_value());
        h.advance(1ms);
        ASSERT_TRUE(h.wait_for_result());
        EXPECT_EQ(h.error_text(),
                  "[ConnectionClosed(Timeout) - ServerSide] Timeout (10s) elapsed waiting for Connection Response");
        // The timeout is reported to the resolver as well. That takes real time, so the
        // notification may come later than the result.
        ASSERT_TRUE(h.resolver_.wait_for_notifications(1));
    }
}

// ---- Relay ----------------------------------------------------------------------------

TEST(QuicSpliceTest, TheMainChannelRelaysBothWaysAndItsEndTearsEverythingDown) {
    Harness h;
    h.start(Handover{});
    ASSERT_TRUE(h.answer_with(confirm({2})).has_value());
    ASSERT_TRUE(h.read_frame(*h.client_main_).has_value());
    h.write(*h.client_main_, "ping");
    EXPECT_EQ(h.read_text(*h.server_main_, 4), "ping");
    // Ends only the direction from client to server. The other one has to stay open, or the tail
    // below would be lost.
    h.finish(*h.client_main_);
    EXPECT_EQ(h.read_end(*h.server_main_), "FIN");
    // The server's tail after the client's end still arrives.
    h.write(*h.server_main_, "tail");
    EXPECT_EQ(h.read_text(*h.client_main_, 4), "tail");
    EXPECT_FALSE(h.result_.has_value());
    // With this both directions are over, and that is what lets the splice finish.
    h.finish(*h.server_main_);
    EXPECT_EQ(h.read_end(*h.client_main_), "FIN");
    // The datagrams end with the main channel, though both connections live.
    ASSERT_TRUE(h.wait_for_result());
    ASSERT_TRUE(h.result_->has_value()) << h.error_text();
    // The client ended its direction first, and the result names its side.
    EXPECT_EQ(**h.result_, gw::Side::ClientSide);
    EXPECT_EQ(h.client_saw(), 42U);
    EXPECT_EQ(h.server_saw(), 42U);
    EXPECT_EQ(h.logs_.count("Mainchannel splicer task ended "), 1U);
    EXPECT_EQ(h.logs_.count("Splicer process ended. Closing resources..."), 1U);
    EXPECT_EQ(h.logs_.count("Waiting end of streams..."), 1U);
    // The peers ended this session themselves, without a close notice, so nothing is reported on
    // the bus.
    EXPECT_FALSE(h.bus_.sender.try_disconnection_notified().has_value());
    const auto notifications = h.resolver_.notifications();
    ASSERT_EQ(notifications.size(), 1U);
    EXPECT_NE(notifications[0].find(R"("EventType":"successfulLogin","ClientIpAddress":"203.0.113.9")"),
              std::string::npos);
}

// How the relay is ended from outside: a close notice for the session or the service's end,
// while everything relays, or while the relay waits for the main channel after the
// datagrams ended (a server that refuses datagrams makes the control datagram fail).
TEST(QuicSpliceTest, ACloseNoticeOrTheServicesEndTearsDownAlsoWhileWaitingForTheMainChannel) {
    enum class Event { Notice, Shutdown };
    struct Case {
        Event event;
        bool waiting;
        std::string error;
    };
    // In the waiting rows the relay already holds the datagram error when the event arrives. The
    // event then only cuts the wait short, and the earlier error is the one returned.
    const Case cases[] = {
        {Event::Notice, false, "[ConnectionTerminated(DisconnectionRequested)] Connection disconnection requested"},
        {Event::Shutdown, false, "[ConnectionTerminated(Shutdown)] Gateway Shutdown"},
        {Event::Notice, true, "Cannot send network stats"},
        {Event::Shutdown, true, "Cannot send network stats"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error + (c.waiting ? " waiting" : " running"));
        Harness h;
        // Has to come before start(): the first control datagram is sent as soon as the relay
        // begins, and it must fail.
        if (c.waiting) h.server_leg_.second.refuse_datagrams();
        h.start(Handover{});
        ASSERT_TRUE(h.answer_with(confirm({2})).has_value());
        ASSERT_TRUE(h.read_frame(*h.client_main_).has_value());
        // Makes sure the splice is in the intended state before the event is sent.
        EXPECT_EQ(h.logs_.count("Waiting mainchannel splicer completes..."), c.waiting ? 1U : 0U);
        EXPECT_FALSE(h.result_.has_value());
        if (c.event == Event::Notice) {
            ASSERT_TRUE(h.bus_.sender.notify("abc").has_value());
        } else {
            h.guard_.reset();
        }
        // The peers do not end their streams here, so the manual clock is moved on by up to 3 s to
        // let the waits on them run out.
        ASSERT_TRUE(h.wait_for_result(3000ms));
        EXPECT_NE(h.error_text().find(c.error), std::string::npos) << h.error_text();
        EXPECT_EQ(h.client_saw(), 42U);
        EXPECT_EQ(h.server_saw(), 42U);
        // A session closed by a notice is reported back exactly once, under the id from the
        // notice. After a shutdown there is no report, which the last check covers for both
        // events.
        auto reported = h.bus_.sender.try_disconnection_notified();
        if (c.event == Event::Notice) {
            // The outer optional tells whether there was a report at all; the value inside it is
            // the session id or an error.
            ASSERT_TRUE(reported.has_value());
            EXPECT_EQ(reported->value_or("error"), "abc");
        }
        EXPECT_FALSE(h.bus_.sender.try_disconnection_notified().has_value());
    }
}

TEST(QuicSpliceTest, FurtherStreamsAreNumberedAndRelayed) {
    Harness h;
    h.start(Handover{});
    ASSERT_TRUE(h.answer_with(confirm({})).has_value());
    ASSERT_TRUE(h.read_frame(*h.client_main_).has_value());
    // Numbering starts at 1 with the first further stream; the main channel is not counted. The
    // second round shows that the first stream's relay does not hold up the next one.
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        auto client_stream = h.open_further_stream();
        h.write(client_stream, bytes_of(*OrbelMessage::try_from(channel_request())));
        auto server_stream = h.accept_further_stream();
        auto forwarded = h.read_frame(server_stream);
        ASSERT_TRUE(forwarded.has_value());
        auto decoded = common::orbel_proto::ConnectionRequest::try_from(std::move(*forwarded));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->session_id(), "xyz");
        EXPECT_EQ(h.logs_.count("New incoming stream from client (Stream ID: '" + std::to_string(n) + "')"), 1U);
        h.write(server_stream, "answer");
        EXPECT_EQ(h.read_text(client_stream, 6), "answer");
    }
    EXPECT_FALSE(h.result_.has_value());
}

// A further stream whose relay is over while the client has not acknowledged its tail yet
// (in memory, bytes count as acknowledged once read), and then the main channel ends: the
// legs are closed only once that tail was acknowledged or its linger ran out, and a tail
// that the close may cut is reported so, never as a completed stream.
TEST(QuicSpliceTest, AFurtherStreamsTailIsAcknowledgedBeforeTheCloseOrReportedAsCut) {
    for (const bool client_reads : {true, false}) {
        SCOPED_TRACE(client_reads ? "the client takes the tail" : "the client never acknowledges the tail");
        Harness h;
        h.start(Handover{});
        ASSERT_TRUE(h.answer_with(confirm({})).has_value());
        ASSERT_TRUE(h.read_frame(*h.client_main_).has_value());
        auto client_stream = h.open_further_stream();
        h.write(client_stream, bytes_of(*OrbelMessage::try_from(channel_request())));
        auto server_stream = h.accept_further_stream();
        ASSERT_TRUE(h.read_frame(server_stream).has_value());
        // The further stream is finished in both directions before the main channel ends, so its
        // unread tail is the only thing left that can delay the close.
        h.finish(client_stream);
        EXPECT_EQ(h.read_end(server_stream), "FIN");
        h.write(server_stream, "tail");
        h.finish(server_stream);

        h.finish(*h.client_main_);
        EXPECT_EQ(h.read_end(*h.server_main_), "FIN");
        h.finish(*h.server_main_);
        EXPECT_EQ(h.read_end(*h.client_main_), "FIN");
        EXPECT_FALSE(h.client_saw().has_value()) << "the close did not wait for the further stream's tail";
        if (client_reads) {
            EXPECT_EQ(h.read_text(client_stream, 4), "tail");
            EXPECT_EQ(h.read_end(client_stream), "FIN");
            ASSERT_TRUE(h.wait_for_result());
        } else {
            // The client never reads, so only the clock can end this wait.
            ASSERT_TRUE(h.wait_for_result(2500ms));
            // The close overtook the unread tail, so the client must find a broken stream and not
            // a clean end that would hide the loss.
            EXPECT_EQ(h.read_end(client_stream), "ERROR");
        }
        // The splice succeeds in both runs, because its result follows the main channel. A cut
        // tail shows only in the further stream's own log line and in the error counter.
        ASSERT_TRUE(h.result_->has_value()) << h.error_text();
        EXPECT_EQ(**h.result_, gw::Side::ClientSide);
        EXPECT_EQ(h.client_saw(), 42U);
        // The main channel's verdict, and the further stream's.
        EXPECT_EQ(h.logs_.count("Splicer Result: Client Completed without errors"), client_reads ? 2U : 1U);
        EXPECT_EQ(h.logs_.count("Splicer Result Connection Closed: [ConnectionClosed(ErrorIO) - ClientSide] "
                                "Stream end not acknowledged by the peer"),
                  client_reads ? 0U : 1U);
        EXPECT_EQ(h.metrics_.counter(Metric::SplicerEndWithErrorCount), client_reads ? 0U : 1U);
    }
}

// A hundred further streams that each announce a 41,000-byte request and never send it: the
// relay goes on, and the teardown ends their tasks with the connections, without waiting
// for the join's time limit.
TEST(QuicSpliceTest, StalledFurtherStreamsEndWithTheTeardown) {
    Harness h;
    h.start(Handover{});
    ASSERT_TRUE(h.answer_with(confirm({})).has_value());
    ASSERT_TRUE(h.read_frame(*h.client_main_).has_value());
    // A body of 41,000 bytes (the largest a frame may state) and no payload; nothing follows.
    const std::string header("\x28\xa0\0\0\0\0\0\0", 8);
    // Keeps the client's ends alive, so that the streams stay open while their relays wait for the
    // rest of the request.
    std::vector<Halves> stalled;
    for (int n = 0; n < 100; ++n) {
        stalled.push_back(h.open_further_stream());
        // The first two bytes are 0xa028, which is 41,000 with the low byte first. The string is
        // built with an explicit length because it contains zero bytes.
        h.write(stalled.back(), header);
    }
    EXPECT_EQ(h.logs_.count("New incoming stream from client (Stream ID: '100')"), 1U);
    h.write(*h.client_main_, "ping");
    EXPECT_EQ(h.read_text(*h.server_main_, 4), "ping");
    EXPECT_FALSE(h.result_.has_value());
    EXPECT_EQ(h.metrics_.counter(Metric::SplicerEndWithErrorCount), 0U);  // all still waiting

    // The teardown has to come from outside, since neither the main channel nor the stalled
    // streams end by themselves.
    ASSERT_TRUE(h.bus_.sender.notify("abc").has_value());
    ASSERT_TRUE(h.wait_for_result(2500ms));  // the linger may run out; the 5 s join may not
    EXPECT_EQ(h.error_text(), "[ConnectionTerminated(DisconnectionRequested)] Connection disconnection requested");
    EXPECT_EQ(h.client_saw(), 42U);
}

// A lost leg ends the relay on its side and the other leg is closed. The client's leg is also
// lost while a further stream is relayed, when the wait for the next one reaps finished relays.
TEST(QuicSpliceTest, ALostLegEndsTheRelayAndTheOtherLegIsClosed) {
    enum class Lost { Server, Client, ClientWithAFurtherStream };
    for (const Lost lost : {Lost::Server, Lost::Client, Lost::ClientWithAFurtherStream}) {
        SCOPED_TRACE(static_cast<int>(lost));
        Harness h;
        h.start(Handover{});
        ASSERT_TRUE(h.answer_with(confirm({})).has_value());
        ASSERT_TRUE(h.read_frame(*h.client_main_).has_value());
        // Gives the splice a running relay for a further stream, so that it is waiting for
        // finished relays and for the next stream when the leg goes.
        if (lost == Lost::ClientWithAFurtherStream) {
            auto client_stream = h.open_further_stream();
            h.write(client_stream, bytes_of(*OrbelMessage::try_from(channel_request())));
            auto server_stream = h.accept_further_stream();
            ASSERT_TRUE(h.read_frame(server_stream).has_value());
        }
        if (lost == Lost::Server) {
            h.server_leg_.second.lose(gw::CloseReason::ErrorIO);
        } else {
            h.client_leg_.first.lose(gw::CloseReason::ErrorIO);
        }
        ASSERT_TRUE(h.wait_for_result(3000ms));
        const bool server_lost = lost == Lost::Server;
        // The error must name the side that was lost, not the one that was closed because of it.
        EXPECT_NE(h.error_text().find(server_lost ? "ServerSide" : "ClientSide"), std::string::npos) << h.error_text();
        // Only the surviving peer is checked for code 42, because the close cannot be delivered
        // over a lost leg.
        EXPECT_EQ(server_lost ? h.client_saw() : h.server_saw(), 42U);
    }
}

TEST(QuicSpliceTest, EachLegIsReportedTenSecondsInThenEveryMinute) {
    Harness h;
    h.start(Handover{});
    ASSERT_TRUE(h.answer_with(confirm({})).has_value());
    ASSERT_TRUE(h.read_frame(*h.client_main_).has_value());
    const auto reports = [&h](const std::string& leg) {
        const auto messages = h.logs_.messages();
        // Matches just the start of the message, since the figures after it are not what this test
        // checks.
        return std::count_if(messages.begin(), messages.end(), [&leg](const std::string& message) {
            return message.starts_with("Connection " + leg + " network report: Connection Stats {");
        });
    };
    // The jump to 65 s passes the first report, due at 10 s, but not the second.
    h.advance(65s);
    EXPECT_EQ(reports("client"), 1);
    EXPECT_EQ(reports("server"), 1);
    // At 75 s the second report must be there. It was due at 70 s, so the minute counts from the
    // 10 s mark; counted from 65 s, when the first was handled, it would come at 125 s.
    h.advance(10s);
    EXPECT_EQ(reports("client"), 2);
    EXPECT_EQ(reports("server"), 2);
    EXPECT_FALSE(h.result_.has_value());
}

}  // namespace
}  // namespace kestrune::quic::splicer

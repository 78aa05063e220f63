/*
 * Drives the client's part of session setup against fakes: admission, the first message on the
 * main channel, the resolver's answer, host lookup and the attempts to reach a server. The fixture
 * offers two ways in: start() runs connect_server alone and keeps its outcome, while start_task()
 * runs the whole splicer task, which is judged by its gauges, counters, logs and a done flag. A
 * test first sets up the route, names and servers, then starts, then sends a request and reads
 * what comes back. Time-outs follow a manual clock moved with advance(), and one cancellation
 * signal ends whatever task is still running when the fixture goes away.
 */
#include "quic/splicer_setup/client_phase.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>

#include "common/admission/connection_tracker/connection_tracker.hpp"
#include "common/admission/throttler/throttler.hpp"
#include "common/lifecycle/lifeguard/lifeguard.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/proto/setup.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "fake_setup.hpp"
#include "quic/relay/forwarding.hpp"
#include "quic/splicer/splicer_task.hpp"
#include "support/closed_port.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_quic.hpp"
#include "support/fake_quic_steps.hpp"
#include "support/fake_resolver.hpp"
#include "support/hex_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"

namespace kestrune::quic::splicer {
namespace {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using common::logging::Level;
using common::metrics::Metric;
using testing::ManualClock;
using testing::fake_quic::Connection;
using testing_setup::AttemptScript;
using testing_setup::ConnectorScript;
using testing_setup::FakeConnector;
using testing_setup::FakeTransport;
using namespace std::chrono_literals;

using Connected = Splicer<SplicerConnectedClient, FakeTransport>;
using Fully = Splicer<SplicerConnectedFully, FakeTransport>;
using testing::fake_quic::Halves;

// splicer() does not pass this address on, yet tests expect it back from connect_server, so it has
// to equal the remote address that the fake connection reports.
const asio::ip::udp::endpoint kClientAddress(asio::ip::make_address("192.0.2.10"), 50000);

// The first message of a client: a main-channel request, or a channel request when
// `channel` is set ("ns:name").
struct RequestSpec {
    std::string session_id = "abc";
    // Holds a duplicate and a code that the rewrite drops: from {2, 2, 7} the first test expects
    // {2} to reach the server.
    std::vector<std::uint32_t> features{2, 2, 7};
    std::string extension_data = {};
    std::optional<std::pair<std::string, std::string>> channel = std::nullopt;
    bool client_info = true;  // the name "peer" only, unless `full_info`
    bool full_info = false;
    std::string metadata = {};
};

// Builds the framed bytes as they go on the wire, so a test can also send just a part of them.
// With `channel` set, the session id is the one other field that is used.
std::string request_bytes(const RequestSpec& spec) {
    common::proto::setup::ClientMessage message;
    if (spec.channel) {
        auto* channel = message.mutable_channel_connection_request();
        channel->set_session_id(spec.session_id);
        channel->set_channel_namespace(spec.channel->first);
        channel->set_channel_name(spec.channel->second);
    } else {
        auto* main = message.mutable_connection_request();
        main->set_session_id(spec.session_id);
        main->set_intermediate_counter(41);
        for (const auto feature : spec.features) main->add_intermediate_features(feature);
        main->set_extension_data(spec.extension_data);
        main->set_connection_metadata(spec.metadata);
        // Calling mutable_client_info() is enough to make the submessage present, even with
        // nothing set in it. The call therefore stays inside the condition, or the case without
        // client information could not be produced.
        if (spec.client_info) {
            auto* info = main->mutable_client_info();
            info->set_name("peer");
            if (spec.full_info) {
                // The version is a submessage too and stays absent unless full information is
                // asked for. That is why the name-only case expects an empty client_os but no
                // client_version at all.
                info->mutable_version()->set_major(1);
                info->mutable_version()->set_minor(2);
                info->mutable_version()->set_revision(3);
                info->set_os("linux");
                info->set_arch("x86_64");
                info->set_hostname("host-1");
            }
        }
    }
    const auto frame = common::message::OrbelMessage::try_from(message);
    return std::string(frame->buffer().begin(), frame->buffer().end());
}

std::string hex_of(const std::string& bytes) {
    return testing::to_hex(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

using Names = std::map<std::string, std::vector<asio::ip::address>>;

// Both parameters are taken by value because the coroutine starts after the lambda that created it
// has returned. References to that lambda's copies would dangle by then.
asio::awaitable<common::target_host::HostAddresses> scripted_lookup(Names names, std::string host) {
    const auto found = names.find(host);
    // An unlisted name gives the error of a real failed lookup, whose text the first test finds in
    // the log.
    if (found == names.end()) co_return std::unexpected(asio::error::host_not_found);
    co_return found->second;
}

// The limits of 100 lie far above the few connections a test makes, so `always` alone decides
// whether a client is refused.
std::unique_ptr<common::throttler::IpThrottler> throttler(bool always) {
    common::config::ThrottlerConfig settings;
    settings.max_connections = 100;
    settings.throttler_limiter_config = {.token_generation_rate = 1, .token_bucket_size = 100};
    settings.always_throttle = always;
    auto built = common::throttler::ThrottlerBuilder::build(settings);
    return std::move(*built);
}

// A client joined to the gateway in memory, the fake resolver, a scripted name service and
// scripted servers; connect_server runs as a task the test drives.
class QuicClientPhase : public ::testing::Test {
protected:
    QuicClientPhase() {
        // A static local, so the system's root certificates are loaded once per process rather
        // than once per test.
        static const bool roots = common::tls_root_certs::SystemRootTlsCertificates::process().init().has_value();
        (void)roots;
        // The manual clock is shared by the whole process. Without the reset, time advanced by one
        // test would carry over into the next.
        ManualClock::reset();
        auto config = std::make_shared<common::config::Config>();
        // The idle limit of 10 s and the establish limit of 1 s are far enough apart to tell which
        // one fired. The steps that tests advance by, such as 9 s then 1 s or 999 ms then 1 ms,
        // are cut to these values and must change with them.
        config->gateway.quic_idle_timeout = 10s;
        config->gateway.enable_quic_cc = true;
        config->orbel.quic_establish_timeout = 1s;
        config_ = config;
        auto [client, gateway] = testing::fake_quic::connected_pair(io_.get_executor(), settings());
        client_ = client;
        gateway_ = gateway;
        route_.hosts = {"a.example"};
        route_.port = 4433;
        route_.transport = "QUIC";
    }

    // Cancels a task that is still waiting and then runs the loop, so that its coroutine unwinds
    // while the members it refers to are still alive. They are destroyed only after this body.
    ~QuicClientPhase() override {
        stop_.emit(asio::cancellation_type::terminal);
        testing::run_ready(io_);
    }

    // Puts a connection on the manual clock. Pairs made without these settings would not follow
    // advance().
    static testing::fake_quic::Settings settings() {
        testing::fake_quic::Settings settings;
        settings.clock = testing::manual_clock();
        return settings;
    }

    // A server at `address` that handshakes; its far end is kept in `servers_`.
    void serve(const asio::ip::udp::endpoint& address) {
        auto [gateway_end, server_end] = testing::fake_quic::connected_pair(io_.get_executor(), settings());
        script_->servers[address] = AttemptScript{AttemptScript::Ending::Connects, gateway_end, {}};
        // Entries follow the order of the serve() calls, so servers_[0] is the far end of the
        // first server set up.
        servers_.push_back(server_end);
    }

    // Reads the fixture's members at the moment of the call. The connection ends, names and
    // resolver settings must therefore be in place before start(); later changes to `names_` do
    // not reach a running task, since the lookup holds its own copy.
    Connected splicer(bool always_throttle = false) {
        HostLookup lookup = [names = names_](std::string host) { return scripted_lookup(names, std::move(host)); };
        return Connected{gateway_,
                         FakeConnector(script_),
                         resolver_.resolver(resolver_settings_),
                         common::bus::NamedBus<std::string>(),
                         std::make_shared<common::connection_tracker::ConnectionTracker>(
                             throttler(always_throttle), false, false, common::metrics::ProtocolType::Quic),
                         config_,
                         guard_.watch(),
                         false,
                         std::move(lookup)};
    }

    // Starts connect_server; its outcome lands in `outcome_`.
    void start(bool always_throttle = false) {
        resolver_.route(route_);
        // The lambda captures nothing and gets its state as parameters, which live in the
        // coroutine frame. Captures would belong to the local closure, which is gone once start()
        // returns while the task still runs.
        auto task = [](Connected self, std::optional<transport::Outcome<Fully>>& out) -> asio::awaitable<void> {
            out.emplace(co_await Splicer<SplicerConnectedClient, FakeTransport>::connect_server(
                std::move(self), common::logging::Span()));
        };
        auto self = splicer(always_throttle);
        // A task still running when the test ends is cancelled then (the throw that ends it is expected).
        asio::co_spawn(io_, task(std::move(self), outcome_),
                       asio::bind_cancellation_slot(stop_.slot(), [](const std::exception_ptr&) {}));
        // Runs the task up to its first real wait, so an outcome that needs no input, such as a
        // throttled client, is there as soon as start() returns.
        testing::run_ready(io_);
    }

    // Starts the whole task for an attempt that negotiated `alpn` and whose handshake ends
    // as `ending`; `task_done_` is set when it returns.
    void start_task(transport::Outcome<std::optional<common::config::QuicZukAlpn>> alpn,
                    AttemptScript::Ending ending = AttemptScript::Ending::Connects, bool json_log = false) {
        // Unlike start(), this path builds its resolver without `resolver_settings_`, so changing
        // those settings has no effect here.
        resolver_.route(route_);
        // `config_` is shared and const, so the log setting is changed on a copy made for this
        // run.
        auto config = std::make_shared<common::config::Config>(*config_);
        config->log.enable_json_log = json_log;
        // The scripted handshake hands over `gateway_`, whose other end is `client_`. Requests
        // sent with send() therefore reach the task once the handshake is done.
        testing_setup::FakeConnecting connecting(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 4433),
                                                 kClientAddress, std::move(alpn),
                                                 AttemptScript{ending, gateway_, "handshake failed"});
        // The factory keeps the shared script, so attempts made through any connector it builds
        // show up in `script_->calls`.
        auto script = script_;
        SplicerTaskServices<FakeTransport> services{
            .make_connector = [script](std::shared_ptr<const common::config::Config>,
                                       common::config::QuicZukAlpn) { return FakeConnector(script); },
            .lookup = [names = names_](std::string host) { return scripted_lookup(names, std::move(host)); }};
        auto tracker = std::make_shared<common::connection_tracker::ConnectionTracker>(
            throttler(false), false, false, common::metrics::ProtocolType::Quic);
        // The fields are declared without values so that the task can fill them in later. One that
        // stays unfilled is left out of the JSON form, which the region test relies on.
        auto span = common::logging::Span::create(Level::Info, "test", "Splicer Connection",
                                                  {{"id", std::uint64_t{1}},
                                                   {"session_id", std::nullopt},
                                                   {"tags", std::nullopt},
                                                   {"region", std::nullopt},
                                                   {"forwarded_address", std::nullopt}});
        // The flag is set only when the body returns normally. A cancellation throws through the
        // co_await and skips it, so an aborted task leaves `task_done_` false.
        auto task = [](asio::awaitable<void> body, bool& done) -> asio::awaitable<void> {
            co_await std::move(body);
            done = true;
        };
        auto body = run_splicer_task<FakeTransport>(std::move(connecting), std::move(config), resolver_.resolver(),
                                                    guard_.watch(), common::bus::NamedBus<std::string>(),
                                                    std::move(tracker), std::move(span), std::move(services));
        asio::co_spawn(io_, task(std::move(body), task_done_),
                       asio::bind_cancellation_slot(stop_.slot(), [](const std::exception_ptr&) {}));
        testing::run_ready(io_);
    }

    // The moves of gauge `metric`: +1 for a rise, -1 for a fall, in order.
    std::vector<int> gauge_moves(Metric metric) const {
        // Keeps the order of the moves instead of a final value: {1, -1} proves that the gauge
        // rose and was released, while an empty list proves it was never touched. A net value of 0
        // could not tell these apart.
        std::vector<int> moves;
        for (const auto& record : metrics_.records()) {
            if (record.metric != metric) continue;
            if (record.op == testing::RecordedMetric::Op::IncrementGauge) moves.push_back(1);
            if (record.op == testing::RecordedMetric::Op::DecrementGauge) moves.push_back(-1);
        }
        return moves;
    }
    std::size_t samples(Metric metric) const {
        std::size_t count = 0;
        for (const auto& record : metrics_.records()) {
            count += record.metric == metric && record.op == testing::RecordedMetric::Op::RecordHistogram ? 1 : 0;
        }
        return count;
    }
    // The JSON form of the task's last line.
    std::string completed_line() const {
        // Returns the first match, so logs have to be cleared between cases that share a fixture.
        // Wait for `task_done_` before calling, as the result is empty until the line has been
        // logged.
        for (const auto& line : logs_.lines()) {
            if (line.message == "Splicer process completed") return line.json;
        }
        return {};
    }

    // The client opens its main channel and sends `bytes`.
    void send(std::string bytes) {
        // The stream is kept for client_reads(), which needs a send() before it. The assertions
        // here leave only this helper when they fail; the calling test goes on.
        auto opened = testing::run_async(io_, client_.connect_stream());
        ASSERT_TRUE(opened);
        client_main_.emplace(std::move(*opened));
        ASSERT_TRUE(testing::fake_quic::write_text(io_, *client_main_, bytes));
    }

    // When the task gets stuck, each captured log line is added to the failure, which shows how
    // far it came.
    bool wait_done() {
        const bool done = testing::run_until(io_, [this] { return outcome_.has_value(); });
        if (!done) {
            for (const auto& line : logs_.lines()) ADD_FAILURE() << line.target << ": " << line.message;
        }
        return done;
    }
    // Moving the clock alone runs no handlers. The loop is run as well, so that effects of expired
    // timers can be checked right after the call.
    void advance(std::chrono::steady_clock::duration by) {
        ManualClock::advance(by);
        testing::run_ready(io_);
    }
    // The first `n` bytes the client's main channel carries, in hex, then how it goes on:
    // "<hex>|FIN" for a stream that ended after them.
    std::string client_reads(std::size_t n) {
        // With 0 the read is skipped and only the end of the stream is checked, so a stream closed
        // without an abort gives "|FIN".
        const std::string bytes = n == 0 ? std::string() : testing::fake_quic::read_text(io_, *client_main_, n);
        return hex_of(bytes) + "|" + testing::fake_quic::read_end(io_, *client_main_);
    }

    // Valid only once the outcome is present and holds an error; tests assert both before they use
    // it.
    const GatewayError& error() const { return outcome_->error(); }

    // The log and metric captures come first among the members and are thus destroyed last, after
    // everything that may still log or record.
    testing::LogCapture logs_;
    testing::FakeMetricsRecorder metrics_;
    asio::io_context io_;
    testing::FakeResolver resolver_;
    std::function<void(common::config::ResolverConfig&)> resolver_settings_;
    testing::FakeRoute route_;
    Names names_{{"a.example", {asio::ip::make_address("10.0.0.1")}},
                 {"b.example", {asio::ip::make_address("10.0.0.2"), asio::ip::make_address("10.0.0.3")}},
                 {"c.example", {asio::ip::make_address("10.0.0.4")}}};
    // Shared with each connector made from it. The list of calls grows over the whole test and is
    // not reset between the cases of a loop.
    std::shared_ptr<ConnectorScript> script_ = std::make_shared<ConnectorScript>();
    std::vector<Connection> servers_;
    std::shared_ptr<const common::config::Config> config_;
    common::lifeguard::LifeSpanGuard guard_;
    // Only a starting value, which the constructor replaces with a pair on the manual clock. The
    // initialiser uses `io_`, so `io_` has to stay declared above it.
    Connection client_ = testing::fake_quic::connected_pair(io_.get_executor()).first;
    Connection gateway_ = client_;
    std::optional<Halves> client_main_;
    std::optional<transport::Outcome<Fully>> outcome_;
    bool task_done_ = false;
    // A cancellation slot holds one handler at a time, so the signal reaches the task started
    // last. A test that starts several must let each one end first.
    asio::cancellation_signal stop_;
};

TEST_F(QuicClientPhase, RequestIsRewrittenAndTheServerReachedOverTheFirstHostThatResolves) {
    // The first name has no entry in `names_`, which shows that a failed lookup moves on to the
    // next host instead of ending the session.
    route_.hosts = {"unknown.example", "b.example"};
    // Without extension data from the route, the client's own value is the one that is kept.
    route_.extension_data = std::nullopt;
    serve(asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.2"), 4433));
    start();
    send(request_bytes({.extension_data = "client-ext"}));
    ASSERT_TRUE(wait_done());
    ASSERT_TRUE(*outcome_) << error().log_form();
    Fully& fully = **outcome_;

    // The id the client asked for is kept beside the one from the route, which replaces it in the
    // request.
    EXPECT_EQ(fully.request.requested_session_id(), "abc");
    EXPECT_EQ(fully.request.session_id(), "srv-session");
    EXPECT_EQ(fully.request.intermediate_features()->codes(), std::vector<std::uint32_t>{2});
    EXPECT_EQ(fully.request.extension_data(), "client-ext");
    EXPECT_EQ(fully.client_address, kClientAddress);
    EXPECT_FALSE(fully.throttle_reason.throttled());
    // One attempt, to the first address of the first host that resolved, named after it.
    ASSERT_EQ(script_->calls.size(), 1U);
    EXPECT_EQ(script_->calls[0].address, asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.2"), 4433));
    EXPECT_EQ(script_->calls[0].server_name, "b.example");
    EXPECT_FALSE(script_->calls[0].alpn);
    EXPECT_EQ(logs_.count("Failed to lookup host unknown.example: Host not found (authoritative)"), 1U);
    // The server's main channel is open.
    EXPECT_TRUE(testing::run_async(io_, servers_[0].accept_stream()));
    EXPECT_EQ(metrics_.counter(Metric::ClientConnectionRequestCount), 1U);
    EXPECT_EQ(logs_.count("Client requested SessionID: 'abc'"), 1U);
}

// Differs from the test above in two inputs: code 1 is among the features, and the route brings
// its own extension data. The connector is then asked for Orbel20Basic where it was given no ALPN
// before, and "route-ext" wins over "client-ext".
TEST_F(QuicClientPhase, ForcedBasicProtocolAsksTheServerForItAndTellsItSo) {
    route_.extension_data = "route-ext";
    serve(asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.1"), 4433));
    start();
    send(request_bytes({.features = {1, 2, 7}, .extension_data = "client-ext"}));
    ASSERT_TRUE(wait_done());
    ASSERT_TRUE(*outcome_) << error().log_form();
    EXPECT_EQ((*outcome_)->request.intermediate_features()->codes(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ((*outcome_)->request.extension_data(), "route-ext");
    ASSERT_EQ(script_->calls.size(), 1U);
    EXPECT_EQ(script_->calls[0].alpn, common::config::QuicZukAlpn::Orbel20Basic);
}

// What a refused session leaves with the client and the resolver.
struct RefusalCase {
    const char* name;
    std::string status;  // the resolver's answer
    // Also decides what is expected of the resolver: a row with settings counts as one whose
    // lookup does not reach the fake, a row without them as one whose lookup does.
    std::function<void(common::config::ResolverConfig&)> settings;
    gw::ErrorKind kind;
    std::optional<gw::Side> side;
    std::string message;  // the error's message, or its start
    // Two digits stand for one byte, so half the length is the number of bytes to read: 32 digits
    // give 16. An empty value means that the stream just ends.
    std::string abort;    // the abort frame in hex, or nothing
    std::uint64_t unreachable_count;
    bool notified;  // the failed login reaches the resolver
};

TEST_F(QuicClientPhase, RefusedSessionsGetTheirAbortThenTheEndOfTheStreamAndAFailedLogin) {
    const RefusalCase cases[] = {
        {"unknown session",
         "HTTP/1.1 404 Not Found",
         {},
         gw::ConnectionTerminated{gw::RouteNotFound{}},
         std::nullopt,
         "Session 'abc' not found",
         "0500000000000000a20102080a000000",
         0,
         true},
        {"forbidden client",
         "HTTP/1.1 403 Forbidden",
         {},
         gw::ConnectionTerminated{gw::ClientForbidden{}},
         std::nullopt,
         "Client is not allowed by resolver",
         "0500000000000000a201020828000000",
         1,
         true},
        {"resolver failure",
         "HTTP/1.1 500 Internal Server Error",
         {},
         gw::Internal{},
         std::nullopt,
         "Unexpected status code: 500 Internal Server Error",
         "",
         0,
         true},
        {"resolver unreachable", "HTTP/1.1 200 OK",
         [refused = testing::closed_port()](common::config::ResolverConfig& c) {
             // Nothing listens on this port. The lookup fails on the connection itself, and so
             // would the failed-login notice sent to the same address, which is why this row
             // expects none.
             c.url = boost::urls::url("https://127.0.0.1:" + std::to_string(refused) + "/api/");
         },
         gw::ConnectionTerminated{gw::ResolverUnreachable{}}, std::nullopt, "Resolver connection error: ", "", 0,
         false},
        {"extension data required", "HTTP/1.1 200 OK",
         [](common::config::ResolverConfig& c) { c.extension_data_required = true; },
         gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::ResolverExtentionDataAbsent}}, std::nullopt,
         "ORBEL extension data required but not present", "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The session before has finished its stream, so each row needs a fresh connection and an
        // empty outcome.
        auto [client, gateway] = testing::fake_quic::connected_pair(io_.get_executor(), settings());
        client_ = client;
        gateway_ = gateway;
        outcome_.reset();
        metrics_.clear();
        resolver_settings_ = c.settings;
        // The fake resolver lives through the whole loop and keeps its history, so the checks
        // below compare against the counts from before this row.
        const std::size_t notified = resolver_.notifications().size();
        const std::size_t looked_up = resolver_.lookups().size();
        resolver_.route(route_);
        start();
        // Set after start(), which registers the route again. The lookup happens only once the
        // request has been sent, so the failing answer is still in place in time.
        if (c.status != "HTTP/1.1 200 OK") resolver_.fail_with(c.status);
        send(request_bytes({}));
        // The abort, then the end of the stream: the writer was finished before the release.
        const std::string received = client_reads(c.abort.size() / 2);
        ASSERT_TRUE(wait_done());
        ASSERT_FALSE(*outcome_);
        EXPECT_EQ(error().kind(), c.kind);
        EXPECT_EQ(error().side(), c.side);
        // Compares the beginning only, because the message for an unreachable resolver continues
        // with details the row does not list.
        EXPECT_TRUE(error().error().display().starts_with(c.message)) << error().error().display();
        EXPECT_EQ(error().session_id(), "abc");
        EXPECT_EQ(received, c.abort + "|FIN");
        // Of these rows only the forbidden client counts as an unreachable target. It also
        // receives the same abort bytes as a client whose servers stay silent.
        EXPECT_EQ(metrics_.counter(Metric::TargetUnreachableErrorCount), c.unreachable_count);
        EXPECT_EQ(metrics_.counter(Metric::NewConnTargetUnreachableErrorCount), 0U);
        // Adds up both success lines, since a row with an abort logs one or the other. Rows
        // without an abort must log neither.
        EXPECT_EQ(logs_.count("ConnectionAbort.InvalidSessionId message sent with success to client.") +
                      logs_.count("ConnectionAbort.ServerUnreachable message sent with success to client."),
                  c.abort.empty() ? 0U : 1U);
        // The lookup reaches the fake only with its own settings (the others fail before or on the way).
        const bool reaches_fake = !c.settings;
        EXPECT_EQ(resolver_.lookups().size(), looked_up + (reaches_fake ? 1 : 0));
        ASSERT_EQ(resolver_.notifications().size(), notified + (c.notified ? 1 : 0));
        if (c.notified) {
            const std::string body = resolver_.notifications().back();
            EXPECT_NE(
                body.find("\"SessionId\":\"abc\",\"EventType\":\"failedLogin\",\"ClientIpAddress\":\"192.0.2.10\""),
                std::string::npos)
                << body;
        }
        // No refused session may get as far as an attempt to reach a server.
        EXPECT_TRUE(script_->calls.empty());
        logs_.clear();
    }
    resolver_settings_ = {};
}

TEST_F(QuicClientPhase, SilentServersAreEachGivenTheEstablishTimeOutThenTheClientIsTold) {
    // Neither host has a scripted server, so both attempts hang until the clock ends them.
    route_.hosts = {"a.example", "c.example"};
    // Marks the session as new, which is why the counter for new connections rises along with the
    // general one at the end of this test.
    route_.first_time = true;
    start();
    send(request_bytes({}));
    // The attempt must have begun before the clock moves, or the time would pass before its timer
    // is set.
    ASSERT_TRUE(testing::run_until(io_, [this] { return script_->calls.size() == 1; }));
    // One millisecond short of the limit of 1 s there is still a single attempt; the next
    // millisecond starts the second. That one gets a full second of its own, not what is left of a
    // shared budget.
    advance(999ms);
    EXPECT_EQ(script_->calls.size(), 1U);
    advance(1ms);
    ASSERT_TRUE(testing::run_until(io_, [this] { return script_->calls.size() == 2; }));
    advance(1s);
    const std::string received = client_reads(16);
    ASSERT_TRUE(wait_done());
    ASSERT_FALSE(*outcome_);
    // A silent server is the server's fault, as any failed attempt.
    EXPECT_EQ(error().kind(), gw::ErrorKind(gw::ConnectionClosed{gw::CloseReason::Timeout}));
    EXPECT_EQ(error().side(), gw::Side::ServerSide);
    EXPECT_TRUE(error().during_handshake());
    // The session ends with the error of the last attempt. The first one survives only as a
    // warning.
    EXPECT_EQ(error().error().display(), "Attempt 2: Connection to 10.0.0.4:4433 timed out");
    const auto warnings = logs_.messages(Level::Warn);
    ASSERT_EQ(warnings.size(), 2U);
    EXPECT_EQ(warnings[0].rfind("Attempt 1: Connection to server [address: '10.0.0.1:4433', server name: "
                                "'a.example'] failed with error: [ConnectionClosed(Timeout) - ServerSide",
                                0),
              0U)
        << warnings[0];
    EXPECT_EQ(logs_.count("ORBELServerConnState=Pre-Connect, ORBELServer=Unreachable, TargetMachine=Unreachable"), 1U);
    EXPECT_EQ(received, "0500000000000000a201020828000000|FIN");
    EXPECT_EQ(metrics_.counter(Metric::TargetUnreachableErrorCount), 1U);
    EXPECT_EQ(metrics_.counter(Metric::NewConnTargetUnreachableErrorCount), 1U);
}

TEST_F(QuicClientPhase, HandshakeAndConnectFailuresAreTheServersAndTheNextAddressIsTried) {
    route_.hosts = {"a.example", "b.example", "c.example"};
    script_->connect_failures[asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.1"), 4433)] = "no route";
    script_->servers[asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.2"), 4433)] = AttemptScript{
        AttemptScript::Ending::Fails, std::nullopt, "bad certificate"};
    serve(asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.4"), 4433));
    start();
    send(request_bytes({}));
    ASSERT_TRUE(wait_done());
    ASSERT_TRUE(*outcome_) << error().log_form();
    EXPECT_EQ(script_->calls.size(), 3U);
    const auto warnings = logs_.messages(Level::Warn);
    ASSERT_EQ(warnings.size(), 2U);
    EXPECT_NE(warnings[0].find("failed with error: [ConnectionClosed(ErrorIO) - ServerSide] no route."),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[1].find("[ConnectionClosed(ErrorIO) - ServerSide >During Handshake< ] bad certificate."),
              std::string::npos)
        << warnings[1];
}

// A first message for any channel but the main one breaks the protocol. The client sees its stream
// end without an abort, and the request is still counted.
TEST_F(QuicClientPhase, ChannelRequestFirstIsRefusedBeforeTheResolverIsAsked) {
    start();
    send(request_bytes({.channel = std::make_pair("ns", "audio")}));
    EXPECT_EQ(client_reads(0), "|FIN");
    ASSERT_TRUE(wait_done());
    ASSERT_FALSE(*outcome_);
    EXPECT_EQ(error().kind(),
              gw::ErrorKind(gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::ExpectedMainChannel}}));
    EXPECT_EQ(error().side(), gw::Side::ClientSide);
    EXPECT_EQ(error().error().display(), "'ns::audio' channel instead of main");
    EXPECT_TRUE(resolver_.lookups().empty());
    EXPECT_EQ(metrics_.counter(Metric::ClientConnectionRequestCount), 1U);
}

TEST_F(QuicClientPhase, ClientInformationIsLoggedAsTheRequestCarriesIt) {
    // `line` and `attempt` show the same information in two forms: the log text prints a missing
    // version as empty, while the event leaves that field out.
    const struct {
        const char* name;
        RequestSpec request;
        const char* line;
        // The ConnectionAttempt event's fields beyond the protocol, as name=value.
        std::vector<std::string> attempt;
    } cases[] = {
        {"full information and metadata",
         {.full_info = true, .metadata = "meta-1"},
         "Client info Client Info [name: peer, version: 1.2.3, os: linux, arch: x86_64, hostname: host-1]",
         {"client_name=peer", "client_version=1.2.3", "client_os=linux", "client_arch=x86_64", "client_hostname=host-1",
          "connection_metadata=meta-1"}},
        {"name only",
         {},
         "Client info Client Info [name: peer, version: , os: , arch: , hostname: ]",
         {"client_name=peer", "client_os=", "client_arch=", "client_hostname="}},
        {"no information", {.client_info = false}, "Client info is not available in the request", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, gateway] = testing::fake_quic::connected_pair(io_.get_executor(), settings());
        client_ = client;
        gateway_ = gateway;
        outcome_.reset();
        logs_.clear();
        start();
        // An unknown session is the shortest way to end the run: the client information has been
        // logged by then, and no server has to be set up.
        resolver_.fail_with("HTTP/1.1 404 Not Found");
        send(request_bytes(c.request));
        EXPECT_EQ(client_reads(16), "0500000000000000a20102080a000000|FIN");  // the unknown session's abort
        ASSERT_TRUE(wait_done());

        // Collects what the log holds in its original order, so the test fails when a line is
        // missing and also when two lines change places.
        std::vector<std::string> order;  // the client-information lines and events in order
        std::vector<std::string> attempt;
        std::vector<std::pair<std::string, std::string>> resolved;
        for (const auto& line : logs_.lines()) {
            std::string event;
            for (const auto& [name, value] : line.fields) {
                if (name == "observability_event") event = value;
            }
            if (event == "ConnectionAttempt") {
                // The event is noted by its name because it is recognised by a field and not by
                // its message text.
                order.push_back(event);
                for (const auto& [name, value] : line.fields) {
                    // These two fields are left out of the comparison, so the rows list only what
                    // depends on the request.
                    if (name != "observability_event" && name != "transport_protocol") {
                        attempt.push_back(name + "=" + value);
                    }
                }
            } else if (line.message.starts_with("Client info") || line.message == "Direct client connection" ||
                       line.message.starts_with("Client requested SessionID")) {
                order.push_back(line.message);
            } else if (line.message == "Resolved client info") {
                order.push_back(line.message);
                resolved = line.fields;
            }
        }
        std::vector<std::string> expected{c.line};
        // This line is expected only when the request carries client information, even if that is
        // just a name.
        if (c.request.client_info) expected.emplace_back("Resolved client info");
        expected.insert(expected.end(),
                        {"Direct client connection", "ConnectionAttempt", "Client requested SessionID: 'abc'"});
        EXPECT_EQ(order, expected);
        EXPECT_EQ(attempt, c.attempt);
        if (c.request.full_info) {
            // The resolved line has four fields and no host name, although the attempt event for
            // the same request does include it.
            const std::vector<std::pair<std::string, std::string>> fields{{"client_name", "peer"},
                                                                          {"client_version", "1.2.3"},
                                                                          {"client_os", "linux"},
                                                                          {"client_arch", "x86_64"}};
            EXPECT_EQ(resolved, fields);
        }
    }
}

// 9 s pass without effect and the tenth second reaches the idle limit. The client sent nothing, so
// the error can name no session.
TEST_F(QuicClientPhase, ClientThatOpensNoStreamIsEndedAtTheIdleTimeOut) {
    start();
    advance(9s);
    EXPECT_FALSE(outcome_);
    advance(1s);
    ASSERT_TRUE(outcome_);
    ASSERT_FALSE(*outcome_);
    EXPECT_EQ(error().log_form(),
              "[ConnectionClosed(Timeout) - ClientSide] Timeout (10s) elapsed waiting for "
              "mainchannel stream");
    EXPECT_FALSE(error().session_id());
    EXPECT_EQ(metrics_.counter(Metric::ClientConnectionRequestTimeoutCount), 1U);
}

TEST_F(QuicClientPhase, PartialRequestIsEndedFiveSecondsAfterTheStreamWasAccepted) {
    start();
    advance(8s);  // the stream opens late: its own five seconds start there
    // Four bytes are less than a whole message, so the stream is accepted but the request stays
    // incomplete.
    send(request_bytes({}).substr(0, 4));
    // At this point 8 s + 4.999 s = 12.999 s have passed since the start, more than the idle limit
    // of 10 s. That the session is still waiting proves the limit on the request has taken over
    // from the one on the stream.
    advance(4999ms);
    EXPECT_FALSE(outcome_);
    advance(1ms);
    ASSERT_TRUE(outcome_);
    ASSERT_FALSE(*outcome_);
    EXPECT_EQ(error().log_form(),
              "[ConnectionClosed(Timeout) - ClientSide] Timeout (5s) elapsed waiting for Connection Request "
              "transmission");
    EXPECT_EQ(metrics_.counter(Metric::ClientConnectionRequestTimeoutCount), 1U);
    EXPECT_TRUE(resolver_.lookups().empty());
}

// The request time is measured on the real clock, which advance() does not move, so this test has
// to let 100 ms really pass.
TEST_F(QuicClientPhase, RequestTimeCountsFromAdmissionThroughTheWaitForTheStream) {
    start();
    // Taken after start() has already run the admission, so the recorded time covers at least the
    // whole delay that follows.
    const auto admitted = std::chrono::steady_clock::now();
    // The delay this test is about: the client opens its stream 100 ms after its admission.
    ASSERT_TRUE(testing::run_until(io_, [&] { return std::chrono::steady_clock::now() - admitted >= 100ms; }));
    send(request_bytes({}));
    std::vector<double> samples;
    for (const auto& record : metrics_.records()) {
        if (record.metric == Metric::ClientConnectionRequestTime &&
            record.op == testing::RecordedMetric::Op::RecordHistogram) {
            samples.push_back(record.value);
        }
    }
    ASSERT_EQ(samples.size(), 1U);
    // Only a lower bound, since scheduling can add time. Counted from the acceptance of the stream
    // instead, the value would miss the delay.
    EXPECT_GE(samples[0], 100.0);
}

TEST_F(QuicClientPhase, ThrottledClientIsRefusedBeforeAnyStream) {
    // The client sends nothing here: the outcome must be ready as soon as start() returns, which
    // shows that the throttler decides before any stream is awaited.
    start(true);
    ASSERT_TRUE(outcome_);
    ASSERT_FALSE(*outcome_);
    EXPECT_EQ(error().kind(), gw::ErrorKind(gw::ConnectionClosed{gw::CloseReason::Throttling}));
    EXPECT_FALSE(error().side());
    EXPECT_EQ(metrics_.counter(Metric::ConnectionThrottledCount), 1U);
    const auto warnings = logs_.messages(Level::Warn);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].rfind("Incoming connection (from: 192.0.2.10:50000) discarded by throttler: ", 0), 0U)
        << warnings[0];
}

struct EarlyEnd {
    const char* name;
    // Has three states: a protocol, an empty optional for a connection without ALPN, and an error
    // for one whose ALPN could not be read.
    transport::Outcome<std::optional<common::config::QuicZukAlpn>> alpn;
    AttemptScript::Ending handshake;
    // Empty where the task ends before it counts the client as connected. That is so for both ALPN
    // failures, while a failed handshake comes after the count and must release it again.
    std::vector<int> clients_gauge;
    std::uint64_t faults;   // ConnectionInitiatedFaultCount
    const char* end_error;  // the error as the end event gives it
};

TEST_F(QuicClientPhase, SplicerTaskEndsEarlyFailuresWithTheirGaugesReleasedAndReported) {
    const EarlyEnd cases[] = {
        {"no ALPN",
         std::optional<common::config::QuicZukAlpn>{},
         AttemptScript::Ending::Connects,
         {},
         1,
         "[ConnectionTerminated(BadInput(Alpn)) - ClientSide] Incoming connection does not have ALPN information"},
        {"ALPN unreadable",
         std::unexpected(testing_setup::failure(gw::ConnectionClosed{gw::CloseReason::Timeout}, "attempt ended")),
         AttemptScript::Ending::Connects,
         {},
         0,
         "[ConnectionClosed(Timeout) - ClientSide] Cannot retrieve ZUK ALPN from incoming connection"},
        {"handshake failed",
         std::optional{common::config::QuicZukAlpn::Zuk10},
         AttemptScript::Ending::Fails,
         {1, -1},
         0,
         "[ConnectionClosed(ErrorIO) - ClientSide >During Handshake< ] handshake failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        metrics_.clear();
        logs_.clear();
        task_done_ = false;
        // The row is const, so its outcome is rebuilt for the task: a value is copied, an error is
        // made anew from its kind and message.
        start_task(transport::Outcome<std::optional<common::config::QuicZukAlpn>>(
                       c.alpn ? transport::Outcome<std::optional<common::config::QuicZukAlpn>>(*c.alpn)
                              : std::unexpected(
                                    testing_setup::failure(c.alpn.error().kind(), c.alpn.error().error().display()))),
                   c.handshake);
        ASSERT_TRUE(testing::run_until(io_, [this] { return task_done_; }));
        // The network gauge has to rise and fall in each row, however early the task ends.
        EXPECT_EQ(gauge_moves(Metric::CurrentNetworkConnections), (std::vector<int>{1, -1}));
        EXPECT_EQ(gauge_moves(Metric::CurrentConnectedClients), c.clients_gauge);
        EXPECT_EQ(metrics_.counter(Metric::ConnectionInitiatedFaultCount), c.faults);
        EXPECT_EQ(samples(Metric::ConnectionTime), 1U);
        EXPECT_EQ(logs_.count("Splicer process completed"), 1U);
        bool ended = false;
        for (const auto& line : logs_.lines()) {
            // The search text has no closing quote, so `end_error` has to match only the beginning
            // of the logged error.
            ended = ended || line.json.find(std::string("\"error\":\"") + c.end_error) != std::string::npos;
        }
        EXPECT_TRUE(ended) << c.end_error;
        EXPECT_TRUE(script_->calls.empty());
    }
}

TEST_F(QuicClientPhase, SplicerTaskRecordsTheRegionOnlyForTheJsonLog) {
    const struct {
        bool json_log;
        // The environment is shared by the whole process. It is set before the task runs and unset
        // after the loop, so that no value leaks into other tests.
        const char* environment;  // none: unset
        const char* region;       // none: not recorded
    } cases[] = {{true, "eu-west-9", "eu-west-9"}, {true, nullptr, "unavailable"}, {false, "eu-west-9", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region ? c.region : "none");
        if (c.environment) {
            ::setenv("FRELL_REGION", c.environment, 1);
        } else {
            ::unsetenv("FRELL_REGION");
        }
        logs_.clear();
        task_done_ = false;
        // A connection without ALPN ends the task at once and still logs the completion line, so
        // neither a request nor a server is needed.
        start_task(std::optional<common::config::QuicZukAlpn>{}, AttemptScript::Ending::Connects, c.json_log);
        ASSERT_TRUE(testing::run_until(io_, [this] { return task_done_; }));
        const std::string line = completed_line();
        if (c.region) {
            EXPECT_NE(line.find(std::string("\"region\":\"") + c.region + "\""), std::string::npos) << line;
        } else {
            // With the JSON log off, the key itself must be missing, even though the environment
            // names a region.
            EXPECT_EQ(line.find("\"region\""), std::string::npos) << line;
        }
    }
    ::unsetenv("FRELL_REGION");
}

TEST_F(QuicClientPhase, SplicerTaskAbortedReleasesItsGaugesAndReportsNothing) {
    const struct {
        const char* name;
        bool relaying;
        // While relaying, the gauge stands at 2: the task's rise comes first, then the relay's.
        // Both have to be taken back.
        std::vector<int> network;  // CurrentNetworkConnections: the task's, then the relay's own
        std::vector<int> tenant;
    } cases[] = {
        {"waiting for the main-channel stream", false, {1, -1}, {}},
        {"relaying", true, {1, 1, -1, -1}, {1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, gateway] = testing::fake_quic::connected_pair(io_.get_executor(), settings());
        client_ = client;
        gateway_ = gateway;
        metrics_.clear();
        logs_.clear();
        task_done_ = false;
        // Only the relaying case needs a server. The other one is stopped while it waits for a
        // stream the client does not open.
        if (c.relaying) serve(asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.1"), 4433));
        start_task(std::optional{common::config::QuicZukAlpn::Zuk10});
        if (c.relaying) {
            send(request_bytes({}));
            // The relay has begun: it waits for the server's answer.
            ASSERT_TRUE(testing::run_until(
                io_, [this] { return gauge_moves(Metric::CurrentConnectedClientsByTenant).size() == 1; }));
        }
        EXPECT_FALSE(task_done_);
        // The cancellation ends the task by an exception at its current wait. The gauges can
        // therefore fall only through unwinding, not through code that follows the wait.
        stop_.emit(asio::cancellation_type::terminal);
        testing::run_ready(io_);
        EXPECT_EQ(gauge_moves(Metric::CurrentNetworkConnections), c.network);
        EXPECT_EQ(gauge_moves(Metric::CurrentConnectedClients), (std::vector<int>{1, -1}));
        EXPECT_EQ(gauge_moves(Metric::CurrentConnectedClientsByTenant), c.tenant);
        // An aborted task records no connection time and logs no completion line, in contrast to
        // the early failures, which do both.
        EXPECT_EQ(samples(Metric::ConnectionTime), 0U);
        EXPECT_EQ(logs_.count("Splicer process completed"), 0U);
        EXPECT_FALSE(task_done_);
    }
}

TEST_F(QuicClientPhase, SplicerTaskCountsAnUnreachableServerAsTheServersTimeOut) {
    route_.hosts = {"a.example"};
    start_task(std::optional{common::config::QuicZukAlpn::Zuk10});
    send(request_bytes({}));
    ASSERT_TRUE(testing::run_until(io_, [this] { return script_->calls.size() == 1; }));
    // The full establish time-out for the single host, which has no scripted server. Waiting for
    // the call first makes sure the timer is running before the clock moves.
    advance(1s);
    EXPECT_EQ(client_reads(16), "0500000000000000a201020828000000|FIN");
    ASSERT_TRUE(testing::run_until(io_, [this] { return task_done_; }));
    EXPECT_GE(metrics_.counter(Metric::TargetConnectionTimeoutCount), 1U);
    EXPECT_GE(metrics_.counter(Metric::TargetNetworkConnectionErrorCount), 1U);
    // An unreachable server must be booked as the target's failure and not as an error inside the
    // gateway.
    EXPECT_EQ(metrics_.counter(Metric::GatewayInternalErrorCount), 0U);
    // The tenant gauge belongs to the relay, which is not reached here, so it must show no moves
    // at all.
    EXPECT_EQ(gauge_moves(Metric::CurrentConnectedClientsByTenant), std::vector<int>{});
}

}  // namespace
}  // namespace kestrune::quic::splicer

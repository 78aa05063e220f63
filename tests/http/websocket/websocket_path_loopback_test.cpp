// Whole WebSocket connections on loopback: a client of our WebSocket layer upgrades through
// the HTTP server's connection task (TLS, the filter tree, the WebSocket route, the
// handover to the session's task), which resolves through a fake resolver and reaches a
// fake remote-display server. And one
// session of a python3-websockets client through the gateway binary and the fakes' programs.
// Each scenario prints the log lines it produced.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include "common/admission/connection_tracker/connection_tracker.hpp"
#include "common/admission/throttler/throttler.hpp"
#include "common/config/config.hpp"
#include "common/lifecycle/bus/bus.hpp"
#include "common/lifecycle/lifeguard/lifeguard.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/proto/setup.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "common/tls/tls_builders.hpp"
#include "http/server/server.hpp"
#include "http/server/websocket_route.hpp"
#include "http/websocket/splicer/relay.hpp"
#include "http/websocket/websocket_forwarder.hpp"
#include "http/websocket_protocol/frame.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_remote_display_server.hpp"
#include "support/fake_resolver.hpp"
#include "support/gateway_process.hpp"
#include "support/hex_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_tls.hpp"
#include "support/manual_timer.hpp"
#include "support/run_process.hpp"
#include "support/source_tree.hpp"
#include "support/temp_files.hpp"
#include "support/test_pki.hpp"

namespace kestrune::http::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace gateway_errors = common::gateway_errors;
namespace setup = common::proto::setup;
namespace ws = websocket_protocol;
using namespace std::chrono_literals;
using asio::ip::tcp;
using common::metrics::Metric;
using TlsStream = asio::ssl::stream<tcp::socket>;
using ClientSocket = ws::WebSocketStream<ws::Role::Client, TlsStream>;
using testing::FakeRemoteDisplayServer;
using testing::FakeServerStep;
using testing::ManualClock;

// Makes an operation return its error code as a value instead of throwing, so the coroutines below
// can test it and leave quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Gives the complete frame, header included, ready to be the payload of a binary message; decode
// goes the other way. The conversion result is used unchecked, so the message has to be one that
// fits a frame.
std::string frame_bytes(const setup::ClientMessage& message) {
    auto frame = common::message::OrbelMessage::try_from(message);
    const auto& bytes = frame->buffer();
    return std::string(bytes.begin(), bytes.end());
}

// The first message of a main channel. The gateway does not pass it on as it is: the session id
// and extension data are replaced by those of the route, and the counter goes up by one.
std::string main_request_frame(std::string session, std::string extension, std::uint64_t counter) {
    setup::ClientMessage message;
    auto* request = message.mutable_connection_request();
    request->set_session_id(std::move(session));
    request->set_extension_data(std::move(extension));
    request->set_intermediate_counter(counter);
    return frame_bytes(message);
}

// The first message of a further channel of a session. It is a different request type from the
// main channel's, which is what lets W10 tell the two connections apart when one of them is
// closed.
std::string channel_request_frame(std::string session) {
    setup::ClientMessage message;
    auto* request = message.mutable_channel_connection_request();
    request->set_session_id(std::move(session));
    request->set_channel_name("clipboard");
    return frame_bytes(message);
}

// The setup message inside one Orbel frame (bodies here are shorter than 256 bytes).
template <class Proto>
Proto decode(const std::string& frame) {
    Proto out;
    // The body starts after eight header bytes and only the first of them is read as its length,
    // hence the limit of 255. A frame starting with 05 gives five body bytes, and whatever follows
    // them is ignored. A frame too short for a header yields an empty message, which then fails
    // the caller's comparison.
    if (frame.size() >= 8) out.ParseFromArray(frame.data() + 8, static_cast<int>(static_cast<unsigned char>(frame[0])));
    return out;
}

ws::Message binary(std::string payload) {
    return ws::Message{ws::Side::ClientSide, ws::MessageKind::Binary, std::move(payload), std::nullopt};
}

// The client's view of one upgrade.
struct Upgraded {
    // Stays 0 when no answer was read, because connecting, the TLS handshake, the write or the
    // read failed.
    unsigned status = 0;
    // Set only for a 101 whose answer also fits the client's key. A status of 101 with no socket
    // is therefore possible, and tests that go on to talk check both.
    std::unique_ptr<ClientSocket> socket;
};

// Holds both ends of a connection on one context that the test body turns by hand. start_gateway
// builds the forwarder and the tracker and has to come before connect, which starts one gateway
// task and one client. After that, send, read and the run functions drive both sides, so nothing
// on this context moves while the test body merely computes. The fake server keeps its own pace,
// which is why tests wait for its messages.
class WebSocketPathLoopback : public ::testing::Test {
protected:
    // Done once for the suite, since the certificates belong to the process. A failure is ignored
    // here: the connections of these tests rely on the CA files of their own fakes.
    static void SetUpTestSuite() { (void)common::tls_root_certs::SystemRootTlsCertificates::process().init(); }

    void SetUp() override {
        ManualClock::reset();
        port_ = testing::listen_with_test_ca(
            acceptor_, *gateway_tls_, dir_.path() / "gateway-ca.pem",
            {.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
        // The call above has written this file, so loading it cannot come earlier. With peer
        // verification on, a handshake succeeds only against the certificate made for this
        // fixture.
        client_tls_.load_verify_file((dir_.path() / "gateway-ca.pem").string());
        client_tls_.set_verify_mode(asio::ssl::verify_peer);
        // Needed for the HTTP resources handler alone. The forwarder gets its resolver from
        // resolver_, so the sessions do not look up this URL.
        const auto config = common::config::Config::parse_from_str(
            "[gateway]\n[resolver]\nurl = \"https://resolver.example/api\"\n");
        ASSERT_TRUE(config.has_value()) << config.error().alternate();
        auto handler = http_resources::HttpResourcesHandler::create(**config);
        ASSERT_TRUE(handler.has_value()) << handler.error().alternate();
        http_handler_ = std::move(*handler);
    }

    // Connections still served end before the context goes (their coroutines hold
    // objects of its services): the gateway shuts down, waits run out.
    void TearDown() override {
        // Ends a serve_one that is still waiting to accept: it gets an error, returns and lowers
        // serving_. Without this, the wait for zero below would run into its time limit.
        acceptor_.close();
        lifeguard_.reset();
        run_with_clock_until([&] { return serving_ == 0; });
        // Then what the connections left behind (a stream's last writes) until nothing is left.
        io_.restart();
        // Stops at the first 20 ms without a handler to run. The bound of 1000 turns keeps
        // handlers that go on scheduling one another from holding up the end of the test.
        for (int turns = 0; turns < 1000 && io_.run_one_for(20ms) > 0; ++turns) {
        }
        // A receiver of the bus that waited on this context keeps a channel of its
        // services: a fresh bus lets it go while the context is still there.
        bus_ = common::bus::CloseConnectionBusBuilder::build();
        for (const auto& line : logs_.lines()) std::cout << line.message << '\n';
    }

    // The forwarder towards `server`, and the route's inputs around it.
    void start_gateway(FakeRemoteDisplayServer& server, bool always_throttle = false) {
        // Tests that loop over cases call this again, and an earlier case may have moved the
        // clock.
        ManualClock::reset();
        using enum common::config::CipherSuite;
        common::config::OrbelConfig orbel;
        orbel.ca_file = server.ca_file();
        // One suite for each enabled version: the first belongs to TLS 1.3, the second to TLS 1.2.
        orbel.ciphers_tls = {Tls13Aes128GcmSha256, EcdheEcdsaWithAes128GcmSha256};
        orbel.supported_tls_versions = {common::config::TlsVersion::Tls12, common::config::TlsVersion::Tls13};
        auto tls = common::tls::ClientTlsConfigBuilder(common::config::tls_client_config(orbel)).build();
        ASSERT_TRUE(tls);
        auto connector = std::make_shared<connector::Connector>(connector::Connector::Settings{
            .tls = *tls, .establish_timeout = 5s, .idle_timeout = 30s, .blocking_pool = pool_.get_executor()});
        auto urls = url_processor::UrlProcessor::with_web_url_path_regex_and_allowed_paths("/", std::nullopt);
        ASSERT_TRUE(urls);
        // relay_ and relay_settings_ are copied here, so a test has to set them before
        // start_gateway; a later change would not reach this forwarder. With no statistics
        // periods, no sampling task adds its log lines or timers to the test.
        WebSocketForwarder::Parts parts{.url_processor = std::move(*urls),
                                        .resolver = resolver_.resolver(),
                                        .connector = std::move(connector),
                                        .settings = {.relay = relay_settings_,
                                                     .client_stats_period = std::nullopt,
                                                     .server_stats_period = std::nullopt},
                                        .relay = relay_,
                                        .clock = testing::manual_clock()};
        forwarder_ = std::make_shared<WebSocketForwarder>(std::move(parts));

        common::config::ThrottlerConfig throttling;
        // A hundred connections and a hundred tokens are far more than a test uses, so a refusal
        // for throttling comes from `always_throttle` alone.
        throttling.max_connections = 100;
        throttling.always_throttle = always_throttle;
        throttling.throttler_limiter_config = {.token_generation_rate = 1, .token_bucket_size = 100};
        auto throttler = common::throttler::ThrottlerBuilder::build(throttling, {});
        ASSERT_TRUE(throttler);
        tracker_ = std::make_shared<common::connection_tracker::ConnectionTracker>(
            std::move(*throttler), false, false, common::metrics::ProtocolType::WebSocket);
    }

    // The gateway's side of one connection: the HTTP server's own connection task (TLS, the
    // filter tree, the WebSocket route and, after a 101, the session in a task of its own).
    asio::awaitable<void> serve_one() {
        ++serving_;
        // Lowers the count on each way out, a failed accept or an exception included. A missed
        // decrement would leave TearDown waiting until it times out.
        struct Done {
            int& serving;
            ~Done() { --serving; }
        } done{serving_};
        auto [accept_ec, socket] = co_await acceptor_.async_accept(kTuple);
        if (accept_ec) co_return;
        // Direct means the address is taken from the socket itself. It has to be read here, before
        // the socket is moved into the connection task.
        common::connection_peer::ConnectionPeer peer(common::connection_peer::ConnectionPeer::Direct{
            ppv2_parser::SocketAddress::from_endpoint(socket.remote_endpoint())});
        const auto span = common::logging::Span::create(common::logging::Level::Info, "test", "connection");
        // Built anew for each connection, so reject_websockets_ counts as it stands when the
        // connection is accepted. The object lives in this coroutine's frame and so lasts until
        // the awaited task has ended.
        const server::Server server(server_parts());
        co_await server.connection_task(std::move(socket), lifeguard_->watch(), tracker_, tracker_, std::move(peer),
                                        bus_.connections, span);
    }

    // The server around the test's forwarder (none once it rejects WebSocket connections).
    // Its WebSocket route is watched: a session counts as served until the handover that
    // runs it is gone, and then the gateway is done with it.
    server::Server::Parts server_parts() {
        struct Session {
            WebSocketPathLoopback& test;
            ~Session() {
                --test.serving_;
                test.gateway_done_ = true;
            }
        };
        // Without a handler the route still answers, but refuses the upgrade with 503.
        auto route = server::make_upgrade_route(
            reject_websockets_ ? std::nullopt : std::optional<WebSocketHandler>(forwarder_), true);
        server::Server::Parts parts;
        parts.tls = gateway_tls_;
        parts.http_handler = http_handler_;
        parts.cors = std::make_shared<const server::CorsSettings>();
        parts.statics = std::make_shared<const server::StaticSettings>();
        parts.timeouts = {.tls_acceptor = 10s, .tcp_idle = 60s, .request_reception = 10s};
        parts.blocking_pool = pool_.get_executor();
        parts.websocket = std::make_shared<const server::UpgradeRoute>(
            [this, route](const server::Request& request,
                          const server::UpgradeConnection& connection) -> std::optional<server::Reply> {
                auto reply = (*route)(request, connection);
                // No reply at all, or one that refuses the upgrade, goes back unchanged and starts
                // no session, so there is nothing to count.
                if (reply && reply->upgrade) {
                    // Adds to the count serve_one holds: the connection task can finish while the
                    // session still runs, and TearDown has to wait for both.
                    ++serving_;
                    // The original handler is moved into the capture before the wrapper takes its
                    // place, so the wrapper calls the original and not itself. The session marker
                    // sits behind a shared pointer, so copies of the handler still lower serving_
                    // just once, when the last of them goes.
                    reply->upgrade->run =
                        [run = std::move(reply->upgrade->run), session = std::make_shared<Session>(*this)](
                            std::unique_ptr<message::MessageStream> client) { return run(std::move(client)); };
                }
                return reply;
            });
        return parts;
    }

    // `early` goes out in the same write as the request, before any answer.
    asio::awaitable<Upgraded> upgrade(std::string target, std::vector<std::pair<std::string, std::string>> extra,
                                      std::string early) {
        tcp::socket socket(io_);
        auto [connect_ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port_}, kTuple);
        if (connect_ec) co_return Upgraded{};
        TlsStream stream(std::move(socket), client_tls_);
        // The server name travels in the first handshake message, so it has to be set before the
        // handshake starts.
        SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
        auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (handshake_ec) co_return Upgraded{};
        // Kept until the answer arrives, because the accept value in the 101 is computed from it.
        const std::string key = ws::make_client_key();
        auto request = ws::make_upgrade_request("localhost", target, key);
        // insert adds a line even when the name is already there, where set would replace it. The
        // refusal test needs this to send two protocol lines.
        for (const auto& [name, value] : extra) request.insert(name, value);
        // The request is turned into text first, so that `early` can follow the blank line in one
        // buffer and one write.
        std::ostringstream head;
        head << request;
        const std::string bytes = head.str() + early;
        auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
        (void)written;
        beast::flat_buffer buffer;
        // Only the header is read. A refusal may carry a body, but its status is enough for the
        // tests.
        beast::http::response_parser<beast::http::empty_body> parser;
        auto [read_ec, read] = co_await beast::http::async_read_header(stream, buffer, parser, kTuple);
        (void)read;
        if (write_ec || read_ec) co_return Upgraded{};
        last_response_ = parser.get();
        Upgraded out{parser.get().result_int(), nullptr};
        // The check yields something only when the answer does not fit the key, hence the
        // negation.
        if (out.status == 101 && !ws::check_upgrade_response(parser.get().base(), key)) {
            // The read may have taken in bytes beyond the header. They are the start of the
            // server's frames and would be lost if the new socket did not get them.
            std::string behind(static_cast<const char*>(buffer.data().data()), buffer.size());
            out.socket = std::make_unique<ClientSocket>(std::move(stream), ws::kMessageLimit, std::move(behind));
        }
        co_return out;
    }

    // Runs the harness and an upgrade on the test's context; the client's socket when the
    // upgrade succeeded.
    Upgraded connect(std::string target = "/ws", std::vector<std::pair<std::string, std::string>> extra = {},
                     std::string early = {}) {
        // Goes on in the background after this method returns and moves only while a later call
        // runs the context. Each call accepts one connection, so two clients, as in W10, have two
        // of these tasks.
        asio::co_spawn(io_, serve_one(), asio::detached);
        std::optional<Upgraded> upgraded;
        // An exception in the coroutine is dropped and leaves a default result, so the caller sees
        // status 0 and no socket.
        asio::co_spawn(io_, upgrade(std::move(target), std::move(extra), std::move(early)),
                       [&](std::exception_ptr, Upgraded u) { upgraded = std::move(u); });
        run_until([&] { return upgraded.has_value(); });
        return std::move(*upgraded);
    }

    // Runs the context until `done`, moving the manual clock a second on whenever nothing
    // else is left to do but its waits.
    void run_with_clock_until(const std::function<bool()>& done) {
        run_until([&] {
            if (done()) return true;
            io_.restart();
            // Ready handlers go first, and time moves only when a poll found none, so the clock
            // does not overtake bytes already delivered. A wait of three seconds thus takes three
            // idle turns. The limit of run_until still applies in real time.
            if (io_.poll() == 0 && testing::ManualTimer::waits_pending() > 0) ManualClock::advance(1s);
            return false;
        });
    }

    // Runs the context until `done`, failing the test after ten seconds.
    void run_until(const std::function<bool()>& done) {
        // Real time on purpose: the manual clock may stand still or jump, and neither should
        // decide when a stuck test gives up.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("run_until: timed out");
            // Once the context has run out of work it stays stopped, and run_one_for would return
            // at once without this.
            io_.restart();
            // The short limit brings `done` round again even if no handler runs here, since some
            // conditions depend on the fake server, which does not use this context.
            io_.run_one_for(10ms);
        }
    }

    // Sends on the client and waits for it to be written.
    void send(ClientSocket& socket, ws::Message message) {
        // Set on failure too, and the error is dropped. A test notices a broken connection at its
        // next read instead.
        bool sent = false;
        asio::co_spawn(io_, socket.send(std::move(message)), [&](std::exception_ptr, std::error_code) { sent = true; });
        run_until([&] { return sent; });
    }

    // The client's next read.
    ws::ReadResult read(ClientSocket& socket) {
        // The result has two layers, an error or a message that may be missing. The helpers below
        // treat either as the end of the connection, hence their double test.
        std::optional<ws::ReadResult> result;
        asio::co_spawn(io_, socket.read(), [&](std::exception_ptr, ws::ReadResult r) { result = std::move(r); });
        run_until([&] { return result.has_value(); });
        return std::move(*result);
    }

    // The client's next text, binary or close message; the relay's pings on the way are
    // counted in `pings` (the client's layer answers each with a pong).
    ws::Message next_data(ClientSocket& socket, int& pings) {
        for (;;) {
            auto next = read(socket);
            // Throwing ends the test here, where going on would mean reading from a dead
            // connection for ever.
            if (!next || !*next) throw std::runtime_error("next_data: the connection ended");
            if ((*next)->kind != ws::MessageKind::Ping) return std::move(**next);
            ++pings;
        }
    }

    // The same as a coroutine, for a test that drives the context itself.
    static asio::awaitable<std::vector<ws::Message>> read_all(ClientSocket& socket) {
        // `socket` is held by reference across suspensions, so the caller keeps it until the
        // result is in. W8 needs this form because read_to_end runs the context without moving the
        // manual clock.
        std::vector<ws::Message> out;
        for (;;) {
            auto next = co_await socket.read();
            if (!next || !*next) co_return out;
            out.push_back(std::move(**next));
        }
    }

    // Reads until the connection ends; the messages before the end.
    std::vector<ws::Message> read_to_end(ClientSocket& socket) {
        // Pings stay in the result, unlike with next_data, so tests can check that nothing else
        // was sent.
        std::vector<ws::Message> out;
        for (;;) {
            auto next = read(socket);
            if (!next || !*next) return out;
            out.push_back(std::move(**next));
        }
    }

    // A main-channel client of session `session` that the server has confirmed.
    Upgraded confirmed_main_channel(const FakeRemoteDisplayServer& server, std::string session) {
        // The route has to be known before the request goes out. The server's id differs from the
        // client's, \"S\" becoming \"srv-S\", so a test can tell which of the two it sees.
        resolver_.route(route_to(server, "srv-" + session));
        auto client = connect();
        if (!client.socket) return client;
        send(*client.socket, binary(main_request_frame(session, "", 0)));
        // Takes the confirmation off the connection, so the caller's next read begins with relayed
        // traffic. On the server's side, message 0 is the connection request and relayed messages
        // count from 1.
        EXPECT_TRUE(read(*client.socket));
        return client;
    }

    // Sets only the id and the port; tests adjust other fields, such as the extension data or the
    // health check address, on the returned copy.
    static testing::FakeRoute route_to(const FakeRemoteDisplayServer& server, std::string session_id) {
        testing::FakeRoute route;
        route.session_id = std::move(session_id);
        route.port = server.port();
        return route;
    }

    // The relay on the manual clock: pings, reception time-outs and the closing handshake's
    // wait move only when the test moves the clock.
    static asio::awaitable<SpliceResult> manual_relay(common::logging::Span span,
                                                      splicer::Splicer<splicer::ServerConnected>& splice,
                                                      splicer::OutsideEnds* outside) {
        // Works on a copy of the settings, changing the clock alone; intervals and time-outs
        // remain those from start_gateway. A test picks this relay by assigning it to relay_
        // before that call.
        auto settings = splice.settings();
        settings.clock = testing::manual_clock();
        co_return co_await splicer::relay(span, splice.client(), *splice.state().server, settings, outside);
    }

    // Sum of the increments of `metric` under the label ProtocolType "WebSocket".
    std::uint64_t websocket_counter(Metric metric) const {
        std::uint64_t sum = 0;
        for (const auto& record : metrics_.records()) {
            const std::pair<std::string, std::string> websocket{"ProtocolType", "WebSocket"};
            // The label matters because the same metric is also counted for plain HTTP requests; a
            // sum over all records would mix the two.
            if (record.op == testing::RecordedMetric::Op::IncrementCounter && record.metric == metric &&
                std::find(record.labels.begin(), record.labels.end(), websocket) != record.labels.end()) {
                sum += static_cast<std::uint64_t>(record.value);
            }
        }
        return sum;
    }

    // The value of `field` in the first captured line whose message is `message`.
    std::optional<std::string> field_of(const std::string& message, std::string_view field) const {
        for (const auto& line : logs_.lines()) {
            // A matching line that lacks the field does not end the search, and a later one may
            // still supply it. With no match the result is empty and fails a comparison with an
            // expected value.
            if (line.message != message) continue;
            for (const auto& [key, value] : line.fields) {
                if (key == field) return value;
            }
        }
        return std::nullopt;
    }

    // Returns the whole JSON text of each matching line, so a test can check both how many events
    // there were and what they contain.
    std::vector<std::string> json_events(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& line : logs_.lines()) {
            for (const auto& [key, value] : line.fields) {
                if (key == "observability_event" && value == name) out.push_back(line.json);
            }
        }
        return out;
    }

    testing::LogCapture logs_;
    testing::FakeMetricsRecorder metrics_;
    testing::FakeResolver resolver_;
    testing::TempDir dir_;
    // One thread, shared by the connector and the server for blocking work, so that such work does
    // not hold up the context.
    asio::thread_pool pool_{1};
    std::shared_ptr<asio::ssl::context> gateway_tls_ = std::make_shared<asio::ssl::context>(
        asio::ssl::context::tls_server);
    std::shared_ptr<const http_resources::HttpResourcesHandler> http_handler_;
    asio::ssl::context client_tls_{asio::ssl::context::tls_client};
    std::uint16_t port_ = 0;
    std::shared_ptr<WebSocketForwarder> forwarder_;
    std::shared_ptr<common::connection_tracker::ConnectionTracker> tracker_;
    // Optional so that it can be destroyed early: resetting it is how a test, or TearDown, tells
    // the gateway to shut down.
    std::optional<common::lifeguard::LifeSpanGuard> lifeguard_{std::in_place};
    common::bus::CloseConnectionBus bus_ = common::bus::CloseConnectionBusBuilder::build();
    splicer::RelaySettings relay_settings_{};
    Relay relay_ = &relay_splice;
    bool reject_websockets_ = false;
    // Set when a session's handler is destroyed and not cleared by itself. Tests that run several
    // sessions reset it before the next one, or they would take the old session's end for the new
    // one's.
    bool gateway_done_ = false;
    // Running connection tasks plus running sessions; zero means that the gateway side holds
    // nothing open.
    int serving_ = 0;
    // Kept because the client's socket does not carry the response headers; the refusal test reads
    // the chosen protocol from here.
    beast::http::response<beast::http::empty_body> last_response_;
    // Declared last: coroutines still pending when a test ends are destroyed with the
    // context, while everything they refer to is still there.
    asio::io_context io_;
    // Made from io_ and so declared after it.
    tcp::acceptor acceptor_{io_};
};

TEST_F(WebSocketPathLoopback, W1_MainChannelIsSplicedToItsServer) {
    FakeRemoteDisplayServer server;
    start_gateway(server);
    auto route = route_to(server, "srv-T");
    route.extension_data = "E";
    resolver_.route(route);
    auto client = connect();
    ASSERT_EQ(client.status, 101u);
    ASSERT_TRUE(client.socket);

    // Each value differs from what the server should get: \"T\" becomes \"srv-T\", \"client-E\"
    // becomes \"E\" and 4 becomes 5. A request passed on unchanged would fail all three checks.
    send(*client.socket, binary(main_request_frame("T", "client-E", 4)));
    auto confirm = read(*client.socket);
    ASSERT_TRUE(confirm && *confirm);
    EXPECT_EQ((*confirm)->kind, ws::MessageKind::Binary);

    ASSERT_TRUE(server.wait_for_messages(1));
    const auto forwarded = decode<setup::ClientMessage>(server.messages().at(0).payload);
    EXPECT_EQ(forwarded.connection_request().session_id(), "srv-T");
    EXPECT_EQ(forwarded.connection_request().extension_data(), "E");
    EXPECT_EQ(forwarded.connection_request().intermediate_counter(), 5u);
    EXPECT_TRUE(server.upgrade_requests().at(0).starts_with("GET /ws HTTP/1.1"));

    // The client ends; the splice completes and reports.
    bool closed = false;
    asio::co_spawn(io_, client.socket->close(), [&](std::exception_ptr, std::error_code) { closed = true; });
    // Both ends are awaited because the closing handshake needs each of them, and the result line
    // and metrics are complete only when the session has gone.
    run_until([&] { return gateway_done_ && closed; });
    const auto lines = logs_.messages();
    // Gives a line's position, or the number of lines if it is missing. The first comparison would
    // therefore also hold with the success line absent, which is why the second one checks that it
    // is there.
    const auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_LT(at("ORBEL Connection ID: 7"), at("Connection initiated success: connected to server"));
    EXPECT_LT(at("Connection initiated success: connected to server"), static_cast<long>(lines.size()));
    EXPECT_EQ(metrics_.counter(Metric::ConnectionInitiatedSuccessCount), 1u);
    ASSERT_TRUE(resolver_.wait_for_notifications(1));
    EXPECT_NE(resolver_.notifications().at(0).find(R"("EventType":"successfulLogin","ClientIpAddress":"127.0.0.1")"),
              std::string::npos);
}

TEST_F(WebSocketPathLoopback, AFrameInTheUpgradeRequestsSegmentIsTheFirstMessage) {
    FakeRemoteDisplayServer server;
    start_gateway(server);
    resolver_.route(route_to(server, "srv-S"));
    std::string frame;
    // Encoded in the client's role, as the gateway expects of frames it receives. These bytes go
    // out before the 101 is read, so the gateway has to hand what it read behind the request head
    // to the session; if it lost them, no confirmation would come.
    ws::append_message_frames(frame, binary(main_request_frame("S", "", 0)), ws::Role::Client);
    auto client = connect("/ws", {}, frame);
    ASSERT_EQ(client.status, 101u);
    ASSERT_TRUE(client.socket);
    auto confirm = read(*client.socket);
    ASSERT_TRUE(confirm && *confirm);
    EXPECT_EQ(decode<setup::ServerMessage>((*confirm)->payload).connection_confirm().connection_id(), 7u);
    // Needs no wait: the confirmation read above is the server's answer to this very message.
    EXPECT_EQ(decode<setup::ClientMessage>(server.messages().at(0).payload).connection_request().session_id(), "srv-S");
}

TEST_F(WebSocketPathLoopback, W2_RelayKeepsKindsAndCountsTheClientsBytes) {
    FakeRemoteDisplayServer server;  // echoes
    start_gateway(server);
    auto client = confirmed_main_channel(server, "S");
    ASSERT_TRUE(client.socket);
    // Taken after the confirmation, so that the bytes of the connection setup do not count towards
    // the differences below.
    const auto in_before = metrics_.counter(Metric::ClientNetworkIn);
    const auto out_before = metrics_.counter(Metric::ClientNetworkOut);

    int pings = 0;
    send(*client.socket, ws::Message{ws::Side::ClientSide, ws::MessageKind::Text, "hi", std::nullopt});
    const auto text = next_data(*client.socket, pings);
    EXPECT_EQ(text.kind, ws::MessageKind::Text);
    EXPECT_EQ(text.payload, "hi");
    const std::string large(100 * 1024, 'b');
    send(*client.socket, binary(large));
    const auto echoed = next_data(*client.socket, pings);
    EXPECT_EQ(echoed.kind, ws::MessageKind::Binary);
    EXPECT_EQ(echoed.payload, large);

    // Three with the connection request, which is message 0; the relayed text and binary messages
    // are 1 and 2.
    ASSERT_TRUE(server.wait_for_messages(3));
    EXPECT_EQ(server.messages().at(1).kind, ws::MessageKind::Text);
    EXPECT_EQ(server.messages().at(2).kind, ws::MessageKind::Binary);
    // The client's bytes in, pongs to the relay's pings included; the server's bytes out.
    const auto in_expected = 2 + large.size() + 3 * static_cast<std::size_t>(pings);
    // Without pings this is 2 + 102400 = 102402 bytes, and each ping adds three for its pong. The
    // last pong may still be under way, so the test waits for the sum first; the equality check
    // afterwards catches bytes counted twice.
    run_until([&] { return metrics_.counter(Metric::ClientNetworkIn) - in_before >= in_expected; });
    EXPECT_EQ(metrics_.counter(Metric::ClientNetworkIn) - in_before, in_expected);
    // Only the echoed payloads count here; the relay's own pings to the client add nothing.
    EXPECT_EQ(metrics_.counter(Metric::ClientNetworkOut) - out_before, 2 + large.size());
}

// Whoever starts, the close frame has to reach the other side with its code and reason intact, and
// both summary lines have to name the side that started.
TEST_F(WebSocketPathLoopback, W3_ClosingHandshakeEitherWay) {
    struct Case {
        const char* name;
        bool client_closes;
        ws::CloseFrame close;
        std::vector<std::string> lines;
        std::string side;
    };
    const std::vector<Case> cases = {
        {"client closes",
         true,
         {4000, "bye"},
         {"Client sent close frame", "Client closed connection with code: 4000",
          "Server closed connection with code: 4000"},
         "client"},
        {"server closes",
         false,
         {4001, "done"},
         {"Server sent close frame", "Client closed connection with code: 4001",
          "Server closed connection with code: 4001"},
         "server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        gateway_done_ = false;
        // Set before start_gateway, which copies it. On the manual clock, the closing handshake's
        // wait ends only when the test moves time.
        relay_ = &manual_relay;
        // The echoing server leaves the closing to the client; the other script closes by itself
        // right after confirming.
        FakeRemoteDisplayServer server(
            {.script = c.client_closes
                           ? std::vector<FakeServerStep>{FakeServerStep::confirm(), FakeServerStep::echo()}
                           : std::vector<FakeServerStep>{FakeServerStep::confirm(),
                                                         FakeServerStep::close_with(c.close.code, c.close.reason)}});
        start_gateway(server);
        auto client = confirmed_main_channel(server, "S");
        ASSERT_TRUE(client.socket);
        int pings = 0;
        if (c.client_closes) {
            // Sent as an ordinary message instead of through close(), so the test chooses the code
            // and the reason and can still read the answer.
            send(*client.socket, ws::Message{ws::Side::ClientSide, ws::MessageKind::Close, "", c.close});
            // Message 0 is the connection request, so the forwarded close is message 1.
            run_until([&] { return server.messages().size() >= 2; });
            EXPECT_EQ(server.messages().at(1).close, c.close);
        }
        // The client gets the frame the closing peer sent: its own back, or the server's.
        const auto close = next_data(*client.socket, pings);
        EXPECT_EQ(close.kind, ws::MessageKind::Close);
        EXPECT_EQ(close.close, c.close);
        bool closed = false;
        asio::co_spawn(io_, client.socket->close(), [&](std::exception_ptr, std::error_code) { closed = true; });
        run_with_clock_until([&] { return gateway_done_ && closed; });

        // In this order; a server that answers the forwarded close with its own adds its
        // "sent close frame" line and changes nothing else.
        const auto lines = logs_.messages();
        auto at = lines.begin();
        for (const auto& expected : c.lines) {
            // Each search starts where the last one ended, which makes the order count. Once a
            // line is missing, the position stays at the end and the lines after it fail too.
            at = std::find(at, lines.end(), expected);
            EXPECT_NE(at, lines.end()) << expected;
        }
        // Both lines name the same side, even though one of them reports the other peer's
        // connection: with the client's 4000, both say \"client\".
        EXPECT_EQ(field_of(c.lines[1], "closing_side"), c.side);
        EXPECT_EQ(field_of(c.lines[2], "closing_side"), c.side);
        EXPECT_EQ(logs_.count("Splicer Result: Completed without errors"), 1u);
        const auto ends = json_events("ConnectionEnd");
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_NE(ends[0].find(R"("closing_side":")" + c.side + R"(")"), std::string::npos) << ends[0];
    }
}

TEST_F(WebSocketPathLoopback, W4_SilentClientIsDroppedWithoutCloseFrames) {
    FakeRemoteDisplayServer server;
    relay_ = &manual_relay;
    // A ping each second and a limit of three: run_with_clock_until moves one second at a time, so
    // several pings go unanswered before the client is given up.
    relay_settings_.client_ping_interval = 1s;
    relay_settings_.client_reception_timeout = 3s;
    start_gateway(server);
    auto client = confirmed_main_channel(server, "S");
    ASSERT_TRUE(client.socket);
    // The client reads nothing more, so it answers no ping either.
    run_with_clock_until([&] { return gateway_done_; });
    EXPECT_EQ(
        logs_.count("Splicer Result Connection Closed: [ConnectionClosed(Closed) - ClientSide] No answer to PING"), 1u);
    // What had been sent before the drop can still be read. Pings are expected there, but no close
    // frame, and the server must not have received one either.
    for (const auto& message : read_to_end(*client.socket)) EXPECT_EQ(message.kind, ws::MessageKind::Ping);
    for (const auto& message : server.messages()) EXPECT_NE(message.kind, ws::MessageKind::Close);
}

TEST_F(WebSocketPathLoopback, W5_NoRequestWithinFiveSeconds) {
    FakeRemoteDisplayServer server;
    start_gateway(server);
    auto client = connect();
    ASSERT_TRUE(client.socket);
    // The gateway must have started its timer before the clock moves. Advanced too soon, the timer
    // would start at the new time and need another five seconds.
    run_until([] { return testing::ManualTimer::waits_pending() > 0; });
    ManualClock::advance(5s);
    EXPECT_TRUE(read_to_end(*client.socket).empty());
    run_until([&] { return gateway_done_; });
    EXPECT_EQ(logs_.count("Connection initiated error: client timeout [ConnectionClosed(Timeout) - ClientSide] Gateway "
                          "aborted connection because timeout on connection request from client: 5000ms"),
              1u);
    EXPECT_EQ(metrics_.counter(Metric::ClientConnectionRequestTimeoutCount), 1u);
    // The session id comes with the first message, so without one there is nothing to look up and
    // no server to reach.
    EXPECT_TRUE(resolver_.lookups().empty());
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(WebSocketPathLoopback, W6_FirstMessageThatIsNoFrame) {
    FakeRemoteDisplayServer server;
    start_gateway(server);
    auto client = connect();
    ASSERT_TRUE(client.socket);
    // Five bytes, too few for the eight-byte header, so parsing stops before any body is looked
    // at.
    send(*client.socket, binary("hello"));
    EXPECT_TRUE(read_to_end(*client.socket).empty());  // no abort message
    run_until([&] { return gateway_done_; });
    EXPECT_EQ(logs_.count("Connection initiated error: message header parse error "
                          "[ConnectionTerminated(BadInput(MessageHeader)) - ClientSide] Unable to parse ORBEL message "
                          "header: Cannot extract length: buffer only 5 bytes long >> Cannot extract length: buffer "
                          "only 5 bytes long"),
              1u);
}

TEST_F(WebSocketPathLoopback, W7_UnknownSessionGetsInvalidSessionIdAndADrop) {
    FakeRemoteDisplayServer server;
    start_gateway(server);
    resolver_.fail_with("HTTP/1.1 404 Not Found");
    auto client = connect();
    ASSERT_TRUE(client.socket);
    // Characters that URL encoding or a query string would change, and a two-byte UTF-8 character.
    // The id has to reach the resolver and the log exactly as sent.
    const std::string session = "S&a=b#c d\xc3\xa9";
    send(*client.socket, binary(main_request_frame(session, "", 0)));
    const auto received = read_to_end(*client.socket);
    // A single message, the abort, and then the end; a close frame would show up as a second one.
    ASSERT_EQ(received.size(), 1u);
    // The first byte, 05, is the length of the body, so five bytes follow the header and three
    // zero bytes come after them.
    EXPECT_EQ(std::vector<std::uint8_t>(received[0].payload.begin(), received[0].payload.end()),
              testing::hex_bytes("0500000000000000 a20102080a 000000"));
    run_until([&] { return gateway_done_; });
    EXPECT_EQ(logs_.count("Connection initiated error: route not found"), 1u);
    EXPECT_EQ(logs_.count("Splicer Result: Aborted by the gateway: [ConnectionTerminated(RouteNotFound)] Session '" +
                          session + "' not found"),
              1u);
    const auto ends = json_events("ConnectionEnd");
    ASSERT_EQ(ends.size(), 1u);
    // Neither peer ended this connection, so the event must not blame the client or the server.
    EXPECT_NE(ends[0].find(R"("closing_side":"gateway")"), std::string::npos) << ends[0];
    ASSERT_EQ(resolver_.lookups().size(), 1u);
    EXPECT_NE(resolver_.lookups()[0].find(R"("sessionId":")" + session + R"(",)"), std::string::npos)
        << resolver_.lookups()[0];
    ASSERT_TRUE(resolver_.wait_for_notifications(1));
    EXPECT_NE(resolver_.notifications()[0].find("failedLogin"), std::string::npos);
    EXPECT_EQ(server.connections(), 0u);
}

// A port nobody listens on: bound, then closed.
std::uint16_t closed_port() {
    asio::io_context io;
    // Port 0 lets the system choose a free one. The number is read before the acceptor is
    // destroyed on return, after which a connection attempt finds no listener.
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// A refused connection alone gives the client an abort message. If the route also names a health
// check address and that does not answer, the client is dropped without a word and the log says
// that the machine is unreachable.
TEST_F(WebSocketPathLoopback, W8_UnreachableServerAndDownTargetMachine) {
    FakeRemoteDisplayServer server;
    for (const bool machine_down : {false, true}) {
        SCOPED_TRACE(machine_down ? "machine down" : "machine unknown");
        logs_.clear();
        start_gateway(server);
        // The first case left this set; without the reset, the second one would not wait for its
        // own session.
        gateway_done_ = false;
        auto route = route_to(server, "srv-S");
        route.port = closed_port();
        if (machine_down) route.health_check_address = fmt::format("127.0.0.1:{}", closed_port());
        resolver_.route(route);
        auto client = connect();
        ASSERT_TRUE(client.socket);
        send(*client.socket, binary(main_request_frame("S", "", 0)));
        std::optional<std::vector<ws::Message>> received;
        // Reading has to go on while the clock moves, because the gateway's attempts may wait on
        // the manual clock. That rules out read_to_end here.
        asio::co_spawn(io_, read_all(*client.socket),
                       [&](std::exception_ptr, std::vector<ws::Message> r) { received = std::move(r); });
        run_with_clock_until([&] { return received.has_value() && gateway_done_; });
        if (machine_down) {
            EXPECT_TRUE(received->empty());
            EXPECT_EQ(logs_.count("ORBELServerConnState=Pre-Connect, ORBELServer=Unreachable, "
                                  "TargetMachine=Unreachable"),
                      1u);
        } else {
            ASSERT_EQ(received->size(), 1u);
            EXPECT_EQ(decode<setup::ServerMessage>(received->at(0).payload).connection_abort().reason(), 40);
        }
    }
    // The metrics are not cleared between the cases, so a total of 1 means that just one of the
    // two counted as an unreachable target.
    EXPECT_EQ(metrics_.counter(Metric::TargetUnreachableErrorCount), 1u);
}

TEST_F(WebSocketPathLoopback, W9_ServerAbortIsForwardedAndTheSpliceRuns) {
    // The script goes on echoing after the abort, so the server side stays open and the test can
    // show that an abort does not end the splice by itself.
    FakeRemoteDisplayServer server({.script = {FakeServerStep::abort(20), FakeServerStep::echo()}});
    start_gateway(server);
    resolver_.route(route_to(server, "srv-S"));
    auto client = connect();
    ASSERT_TRUE(client.socket);
    send(*client.socket, binary(main_request_frame("S", "", 0)));
    auto abort = read(*client.socket);
    ASSERT_TRUE(abort && *abort);
    EXPECT_EQ(decode<setup::ServerMessage>((*abort)->payload).connection_abort().reason(), 20);
    // One abort counts in both metrics, the client's and the channel's.
    EXPECT_EQ(metrics_.counter(Metric::ClientFailureLoginAuthenticationFailedCount), 1u);
    EXPECT_EQ(metrics_.counter(Metric::ChannelFailureLoginAuthenticationFailedCount), 1u);
    // The splice goes on until the client ends it.
    EXPECT_FALSE(gateway_done_);
    bool closed = false;
    asio::co_spawn(io_, client.socket->close(), [&](std::exception_ptr, std::error_code) { closed = true; });
    run_until([&] { return gateway_done_ && closed; });
    EXPECT_EQ(logs_.count("Splicer Result: Completed without errors"), 1u);
}

TEST_F(WebSocketPathLoopback, W10_CloseRequestEndsTheMainChannelOnly) {
    FakeRemoteDisplayServer server;
    start_gateway(server);
    auto main_channel = confirmed_main_channel(server, "S");
    ASSERT_TRUE(main_channel.socket);
    auto channel = connect();
    ASSERT_TRUE(channel.socket);
    send(*channel.socket, binary(channel_request_frame("S")));
    ASSERT_TRUE(read(*channel.socket));
    // The request has to find both splices running. Two success lines show that; the first answer
    // read by each client could arrive a little earlier.
    run_until([&] { return logs_.count("Connection initiated success: connected to server") == 2; });

    // The request uses the client's id \"S\", not the server's \"srv-S\". Both connections carry
    // that id, so only the kind of their first message separates them.
    ASSERT_TRUE(bus_.sender.notify("S"));
    // The gateway drops the main channel without a close frame of its own: the relay's
    // pings are all it ever sent.
    for (const auto& message : read_to_end(*main_channel.socket)) EXPECT_EQ(message.kind, ws::MessageKind::Ping);
    run_until([&] { return logs_.count("Notified session disconnection request") == 1; });
    std::optional<std::string> reported;
    // The other direction of the bus: the sender learns which session was disconnected. An error
    // becomes the text \"error\", so that the comparison fails with a readable value.
    asio::co_spawn(io_, bus_.sender.disconnection_notified(),
                   [&](std::exception_ptr, auto r) { reported = r ? *r : std::string("error"); });
    run_until([&] { return reported.has_value(); });
    EXPECT_EQ(*reported, "S");
    run_until([&] {
        return logs_.count(
                   "Splicer Result: Aborted by the gateway: [ConnectionTerminated(DisconnectionRequested)] "
                   "Connection disconnection requested") == 1;
    });
    // The channel connection of the same session goes on: one splice ended, not two.
    EXPECT_EQ(json_events("ConnectionEnd").size(), 1u);
    // The channel's splice would log this line on a normal end, so its absence shows that the
    // channel is still running.
    EXPECT_EQ(logs_.count("Splicer Result: Completed without errors"), 0u);
    bool closed = false;
    asio::co_spawn(io_, channel.socket->close(), [&](std::exception_ptr, std::error_code) { closed = true; });
    // Waits on serving_ because gateway_done_ is already set by the end of the main channel.
    run_until([&] { return closed && serving_ == 0; });
}

TEST_F(WebSocketPathLoopback, W11_ShutdownDropsTheSpliceWithoutAnEndEvent) {
    FakeRemoteDisplayServer server;
    start_gateway(server);
    auto client = confirmed_main_channel(server, "S");
    ASSERT_TRUE(client.socket);
    // The client can read the confirmation before the gateway has logged its success; shutting
    // down in between would test the setup phase instead of a running splice.
    run_until([&] { return logs_.count("Connection initiated success: connected to server") == 1; });
    // Destroying the guard is the shutdown signal that each connection watches.
    lifeguard_.reset();
    run_until([&] { return gateway_done_; });
    EXPECT_EQ(logs_.count("Shutdown notified"), 1u);
    EXPECT_EQ(metrics_.counter(Metric::ConnectionTerminatedShutdownCount), 1u);
    // A shutdown is told by its own log line and counter; other ways of ending, such as those in
    // W3 and W7, do produce this event.
    EXPECT_TRUE(json_events("ConnectionEnd").empty());
}

TEST_F(WebSocketPathLoopback, W12_FirstMessageAboveTheInitialLimit) {
    FakeRemoteDisplayServer server;
    start_gateway(server);
    auto client = connect();
    ASSERT_TRUE(client.socket);
    // 131073 is 128 * 1024 + 1, one byte more than 128 KiB.
    send(*client.socket, binary(std::string(131073, 'x')));
    std::optional<ws::Message> close;
    // Reads up to the end and remembers a close frame if one came, passing over other messages.
    for (;;) {
        auto next = read(*client.socket);
        if (!next || !*next) break;
        if ((*next)->kind == ws::MessageKind::Close) close = std::move(**next);
    }
    // The close frame is best effort: a gateway that drops a connection with unread bytes
    // may reset it before the frame arrives.
    if (close) {
        ASSERT_TRUE(close->close);
        // The WebSocket standard's code for a message that is too big.
        EXPECT_EQ(close->close->code, 1009);
    }
    run_until([&] { return gateway_done_; });
    bool found = false;
    for (const auto& line : logs_.messages()) {
        // Looks for the classification alone, since the text around it is not what this test is
        // about.
        found = found || line.find("[ConnectionTerminated(BadInput(ClientMessage)) - ClientSide]") != std::string::npos;
    }
    EXPECT_TRUE(found);
}

// The port a fake program announced ("listening on 127.0.0.1:<port>").
std::string announced_port(const std::string& output) {
    const std::string_view marker = "listening on 127.0.0.1:";
    const auto at = output.find(marker);
    // An empty string means that the program has not announced itself yet, or not in this form.
    if (at == std::string::npos) return {};
    const auto digits = output.substr(at + marker.size());
    // Cuts at the first character that is not a digit, usually the line's end. If the output stops
    // right after the digits, nothing is found and substr keeps them all.
    return digits.substr(0, digits.find_first_not_of("0123456789"));
}

// Lets a frame, which contains zero bytes, travel as a command-line argument. The cast keeps a
// byte such as 0xc3 at two digits where char is signed.
std::string hex_text(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return out;
}

// The programs start in the order of what they need: the resolver is told the server's port, and
// the gateway needs the resolver's port and the CA files of both. Unlike the other tests, this one
// runs in real time and uses the fixture only for its directory and helpers.
TEST_F(WebSocketPathLoopback, W13_PythonWebSocketsClientThroughTheGatewayBinary) {
    const std::filesystem::path python = "/usr/bin/python3";
    // A machine without Python or the module skips the test, while a missing gateway binary below
    // makes it fail.
    if (!std::filesystem::exists(python) || testing::run_process(python, {"-c", "import websockets"}).status != 0) {
        GTEST_SKIP() << "/usr/bin/python3 lacks the websockets module";
    }
    ASSERT_FALSE(testing::kestrune_binary().empty()) << "KESTRUNE_BINARY is not set";
    const std::filesystem::path script = testing::source_path("tests/http/websocket/python_client_session.py");

    const auto server_ca = dir_.path() / "server-ca.pem";
    testing::BackgroundProcess server(testing::test_tool("fake_remote_display_server"),
                                      {"--confirm", "7", "--echo", "--ca-out", server_ca.string()},
                                      dir_.path() / "server.out");
    // The port is read from this output further down, so the program has to have written it first.
    ASSERT_TRUE(server.wait_for_output("ca-file "));
    const auto resolver_ca = dir_.path() / "resolver-ca.pem";
    testing::BackgroundProcess resolver(
        testing::test_tool("fake_resolver"),
        {"--session", "*", "--port", announced_port(server.output()), "--path", "/", "--ca-out", resolver_ca.string()},
        dir_.path() / "resolver.out");
    ASSERT_TRUE(resolver.wait_for_output("ca-file "));

    // Pings every second and a reception time-out of two on both connections: an idle
    // session lives on its pongs alone, many time-outs long.
    testing::GatewayProcess gateway;
    gateway.write_config(
        gateway.default_config()
            .set("gateway", "websocket-ping-interval", "1")
            .set("gateway", "websocket-message-reception-timeout", "2")
            .set("resolver", "url",
                 testing::toml_string(fmt::format("https://127.0.0.1:{}/", announced_port(resolver.output()))))
            .set("resolver", "ca-file", testing::toml_string(resolver_ca.string()))
            .set("orbel", "ca-file", testing::toml_string(server_ca.string()))
            .set("orbel", "websocket-ping-interval", "1")
            .set("orbel", "websocket-message-reception-timeout", "2"));
    gateway.start();
    ASSERT_TRUE(gateway.wait_for_log("Listening on"));

    const auto url = fmt::format("wss://127.0.0.1:{}/ws", gateway.web_port());
    // The client checks the gateway against the certificate passed here and sends the frame, given
    // as hex, as its first message. The limit of 60 seconds covers the whole run.
    const auto run = testing::run_process(python,
                                          {script.string(), url, (gateway.certificate_dir() / "cert.pem").string(),
                                           hex_text(main_request_frame("S-13", "", 0)), "5"},
                                          {}, std::chrono::seconds(60));
    std::cout << run.out << run.err;
    EXPECT_EQ(run.status, 0) << gateway.log();
    EXPECT_TRUE(run.out.contains("compression declined\n"));
    EXPECT_TRUE(run.out.contains("idle session survived\n"));
    EXPECT_TRUE(run.out.contains("closed 1000 done\n"));
    const auto answer_at = run.out.find("answer ");
    ASSERT_NE(answer_at, std::string::npos);
    // \"answer \" is seven characters long; the rest of that line, up to the line break, is the
    // hex of the frame.
    const auto answer_hex = run.out.substr(answer_at + 7, run.out.find('\n', answer_at) - answer_at - 7);
    const auto answer = testing::hex_bytes(answer_hex);
    EXPECT_EQ(
        decode<setup::ServerMessage>(std::string(answer.begin(), answer.end())).connection_confirm().connection_id(),
        7u);

    // The gateway writes its result after the client has gone, so the line may not be there yet
    // when the script returns.
    EXPECT_TRUE(gateway.wait_for_log("Splicer Result: Completed without errors"));
    std::cout << gateway.log();
    EXPECT_EQ(testing::count_of(gateway.log(), "Connection initiated success: connected to server"), 1u);
    EXPECT_EQ(testing::count_of(gateway.log(), "No answer to PING"), 0u);
}

// The two switches act at different times: throttling is built into the tracker by start_gateway,
// while rejection is read when the connection is accepted. Paths have to match exactly, so a
// change of case or a trailing slash gives 404.
TEST_F(WebSocketPathLoopback, RouteRefusalsAndOtherPaths) {
    FakeRemoteDisplayServer server;
    struct Case {
        std::string name;
        std::string target;
        bool throttle;
        bool reject;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"throttled", "/ws", true, false, 429},
        {"shutting down", "/ws", false, true, 503},
        {"upper case", "/WS", false, false, 404},
        {"trailing slash", "/ws/", false, false, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_gateway(server, c.throttle);
        reject_websockets_ = c.reject;
        const auto client = connect(c.target);
        EXPECT_EQ(client.status, c.status);
        EXPECT_FALSE(client.socket);
    }
    // The path is logged without its leading slash, and \"/ws/\" does not add to this count.
    EXPECT_EQ(logs_.count("Rejecting websocket request relative_path=WS."), 1u);

    // The 101 copies the first protocol line as it is (a strict client then refuses it).
    start_gateway(server);
    // Two header lines with the same name: only \"alpha, beta\" comes back, while \"c\" from the
    // second line is left out.
    const auto offered = connect("/ws", {{"Sec-WebSocket-Protocol", "alpha, beta"}, {"Sec-WebSocket-Protocol", "c"}});
    EXPECT_EQ(offered.status, 101u);
    EXPECT_EQ(last_response_[beast::http::field::sec_websocket_protocol], "alpha, beta");
    // The logs are not cleared between the cases, so the one line and the one throttled connection
    // below show that no other case was refused for these reasons.
    EXPECT_EQ(logs_.count("Rejecting incoming websocket request (gateway shutting down)"), 1u);
    EXPECT_EQ(metrics_.counter(Metric::ConnectionThrottledCount), 1u);
    // "WS", "ws/" and the 101 (the two others then count again as HTTP requests).
    EXPECT_EQ(websocket_counter(Metric::NetworkConnectionRequestCount), 3u);
}

}  // namespace
}  // namespace kestrune::http::websocket

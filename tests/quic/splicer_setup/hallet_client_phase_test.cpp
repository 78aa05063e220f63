// The client phase over the QUIC layer on loopback: a hallet client reaches the gateway's
// own acceptor, the gateway's connector reaches a second acceptor standing in for the
// remote-display server, and the fake resolver names it. Both legs run the smallest fixed
// congestion window (2400 bytes); the peers' sends go through a seam that can drop them all,
// so that nothing the gateway sends is acknowledged.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "../hallet_binding/quic_net.hpp"
#include "common/admission/connection_tracker/connection_tracker.hpp"
#include "common/admission/throttler/throttler.hpp"
#include "common/lifecycle/lifeguard/lifeguard.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/proto/setup.hpp"
#include "common/quic_tls_settings/quic_tls_settings.hpp"
#include "hallet/endpoint/endpoint.hpp"
#include "hallet/runtime/udp_state.hpp"
#include "hallet_proto/config.hpp"
#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"
#include "quic/hallet_binding/acceptor.hpp"
#include "quic/hallet_binding/connector.hpp"
#include "quic/splicer/hallet_transport.hpp"
#include "quic/splicer_setup/client_phase.hpp"
#include "support/fake_resolver.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_files.hpp"
#include "support/test_pki.hpp"

namespace kestrune::quic::splicer {
namespace {

namespace asio = boost::asio;
namespace fixture = hallet_binding::fixture;
using common::config::QuicZukAlpn;
using hallet_binding::HalletAcceptor;
using hallet_binding::HalletConnection;
using hallet_binding::HalletConnector;
using namespace std::chrono_literals;

// The session id is the client's own; the request the gateway ends up with is expected to carry
// the route's id instead.
std::vector<std::uint8_t> main_request(const std::string& session_id, const std::vector<std::uint32_t>& features) {
    common::proto::setup::ClientMessage message;
    auto* main = message.mutable_connection_request();
    main->set_session_id(session_id);
    main->set_intermediate_counter(41);
    for (const auto feature : features) main->add_intermediate_features(feature);
    return common::message::OrbelMessage::try_from(message)->buffer();
}

// The kernel's sends, or none at all while `deaf` is set: the peer then acknowledges nothing.
class DroppableSends final : public ::hallet::runtime::SystemCalls {
public:
    long send_message(int fd, const ::msghdr& message) override {
        if (!deaf) return SystemCalls::send_message(fd, message);
        // A dropped message is reported as fully sent by adding up its buffers: two of 1000 and
        // 200 bytes give 1200. An error or a short count would tell the sender about the loss.
        long bytes = 0;
        for (std::size_t i = 0; i < message.msg_iovlen; ++i) bytes += static_cast<long>(message.msg_iov[i].iov_len);
        return bytes;
    }
    // Atomic, so that the test can flip it while a send reads it, whichever thread that send runs
    // on.
    std::atomic<bool> deaf{false};
};

// Each gateway run opens its own throttler, and a bucket of 100 tokens is far above the one
// connection the run admits, so the limits do not decide a result.
std::unique_ptr<common::throttler::IpThrottler> open_throttler() {
    common::config::ThrottlerConfig settings;
    settings.max_connections = 100;
    settings.throttler_limiter_config = {.token_generation_rate = 1, .token_bucket_size = 100};
    return std::move(*common::throttler::ThrottlerBuilder::build(settings));
}

// The answer is the same for any name. The coroutine takes the name by value and so does not
// depend on the caller's string.
asio::awaitable<common::target_host::HostAddresses> loopback_names(std::string) {
    co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
}

// What the client saw of its main channel and of its connection's end.
struct ClientView {
    std::vector<std::uint8_t> received;
    // Set only by an orderly end of the stream; a read error leaves it false.
    bool stream_ended = false;
    // Stays empty when the connection ended in any way other than an application close.
    std::optional<std::uint64_t> application_close;
    // Keeps the connection open after client_one has returned, for as long as the view lives.
    std::optional<::hallet::connection::Connection> kept;
};

// The ALPN is stored before the connection, so a test that has waited for `connection` can read
// `alpn`.
struct ServerView {
    std::optional<QuicZukAlpn> alpn;
    std::optional<HalletConnection> connection;
};

// Offers one coroutine per party, and all of them share net_.io. The tests spawn the server and
// gateway sides first and then run the client, which drives the others along.
class QuicClientPhaseOverHallet : public ::testing::Test {
protected:
    QuicClientPhaseOverHallet() {
        route_.session_id = "srv-session";
        route_.hosts = {"localhost"};
        // The constructor body runs after all members are built, so the port that the server
        // acceptor was bound to is known here.
        route_.port = server_acceptor_.local_addresses()->front().port();
        route_.transport = "QUIC";
    }

    // The acceptors are made from config(false) with congestion control on, so the settings of a
    // row act only through the configuration passed to gateway_one.
    std::shared_ptr<const common::config::Config> config(bool force_basic, bool quic_cc = true) {
        return fixture::make_config(identity_, [force_basic, quic_cc](common::config::Config& c) {
            c.gateway.quic_use_retry = false;
            c.gateway.enable_quic_cc = quic_cc;
            if (force_basic) c.gateway.force_basic_alpn = {"*"};
            // Both sections get the same window, because the datagram test expects a cwnd of 2400
            // on the client leg and on the server leg.
            c.gateway.quic_congestion_control = common::config::QuicCongestionControl::FixedCwnd;
            c.gateway.quic_fixed_congestion_window_size = 2400;
            c.orbel.quic_congestion_control = common::config::QuicCongestionControl::FixedCwnd;
            c.orbel.quic_fixed_congestion_window_size = 2400;
        });
    }

    // What the congestion controller of one of the gateway's legs lets out.
    struct Sending {
        std::uint64_t in_flight = 0;
        std::uint32_t probe_timeouts = 0;
    };
    static Sending sending(const HalletConnection& connection) {
        const auto& shared = connection.connection().shared();
        // Both values are read under the connection's lock, so they belong to the same moment.
        const std::lock_guard lock(shared->mutex);
        return {shared->inner->path.in_flight.bytes, shared->inner->pto_count};
    }

    // The server side: one accepted attempt, its ALPN and its connection.
    // Results live on the heap: a task that outlives a failed assertion writes nowhere harmful.
    asio::awaitable<void> serve_one(std::shared_ptr<ServerView> out) {
        auto accepted = co_await server_acceptor_.accept();
        if (!accepted) co_return;
        auto alpn = co_await accepted->zuk_alpn();
        // The first check is for an error, the second for an attempt without an ALPN. Either
        // leaves the field empty, and the handshake still goes on.
        if (alpn && *alpn) out->alpn = **alpn;
        // The handshake consumes the attempt, so the ALPN has to be asked for before it.
        auto connection = co_await std::move(*accepted).handshake();
        if (connection) out->connection = std::move(*connection);
    }

    // The gateway side: accept the client, handshake it, run the client phase.
    using GatewayOutcome = std::optional<transport::Outcome<Splicer<SplicerConnectedFully, HalletTransport>>>;

    // `out` is filled only once the client's handshake has succeeded, with a connected splicer or
    // the error of connect_server. An earlier return leaves it empty, and a test waiting for
    // has_value() sees its wait fail.
    asio::awaitable<void> gateway_one(std::shared_ptr<const common::config::Config> shared,
                                      std::shared_ptr<GatewayOutcome> out) {
        auto accepted = co_await gateway_acceptor_.accept();
        if (!accepted) co_return;
        auto alpn = co_await accepted->zuk_alpn();
        if (!alpn || !*alpn) co_return;
        HostLookup lookup = [](std::string host) { return loopback_names(std::move(host)); };
        // The connector starts out with the client's own ALPN. In a forced run the server still
        // sees the basic one, so the downgrade takes place inside the client phase.
        ClientPhaseParts<HalletTransport> parts{
            HalletConnector(shared, **alpn), resolver_.resolver(), common::bus::NamedBus<std::string>(),
            std::make_shared<common::connection_tracker::ConnectionTracker>(open_throttler(), false, false,
                                                                            common::metrics::ProtocolType::Quic),
            std::move(lookup)};
        Splicer<SplicerConnecting, HalletTransport> attempt{std::move(*accepted), shared, guard_.watch(), false};
        auto client = co_await Splicer<SplicerConnecting, HalletTransport>::handshake(
            std::move(attempt), common::logging::Span(), std::move(parts));
        if (!client) co_return;
        out->emplace(co_await Splicer<SplicerConnectedClient, HalletTransport>::connect_server(
            std::move(*client), common::logging::Span()));
    }

    // The client side: a request on its main channel, everything that comes back, the close.
    // Without `wait_for_close` the client's connection is kept open in `view.kept`.
    static asio::awaitable<ClientView> client_one(::hallet::endpoint::Endpoint& endpoint,
                                                  ::hallet::endpoint::SocketAddress gateway, bool wait_for_close,
                                                  std::vector<std::uint32_t> features = {2}) {
        // A step that fails returns the view as it stands, so the caller notices it by an empty
        // `kept` or by missing data.
        ClientView view;
        auto connecting = endpoint.connect(gateway, "localhost");
        if (!connecting) co_return view;
        auto connection = co_await connecting->established();
        if (!connection) co_return view;
        auto stream = co_await connection->open_bi();
        if (!stream) co_return view;
        const auto request = main_request("abc", features);
        if (!co_await stream->first.write_all(std::span<const std::uint8_t>(request))) co_return view;
        if (!wait_for_close) {
            view.kept = std::move(*connection);
            co_return view;
        }
        // The size limits one read, not the answer; the loop joins the pieces.
        std::vector<std::uint8_t> buffer(64);
        for (;;) {
            auto read = co_await stream->second.read(std::span<std::uint8_t>(buffer));
            if (!read) break;
            // An empty optional is the end of the stream; a number tells how many bytes at the
            // front of the buffer are new.
            if (!*read) {
                view.stream_ended = true;
                break;
            }
            view.received.insert(view.received.end(), buffer.begin(), buffer.begin() + static_cast<long>(**read));
        }
        (void)co_await connection->accept_bi();  // ends with the connection
        if (const auto reason = connection->close_reason()) {
            namespace events = hallet_proto::connection::events;
            if (const auto* closed = reason->get<events::error::ApplicationClosed>()) {
                view.application_close = closed->frame.error_code.into_inner();
            }
        }
        co_return view;
    }

    // The order of the members matters: config() uses identity_, and the acceptors use net_ and
    // server_sends_, so these must come first. Destruction in reverse order takes the acceptors
    // down before the network they run on.
    const fixture::TestIdentity identity_;
    fixture::QuicNet net_;
    testing::LogCapture logs_;
    testing::FakeResolver resolver_;
    testing::FakeRoute route_;
    common::lifeguard::LifeSpanGuard guard_;
    // The peers' sends: the test's client endpoints' and the stand-in server's.
    std::shared_ptr<DroppableSends> client_sends_ = std::make_shared<DroppableSends>();
    std::shared_ptr<DroppableSends> server_sends_ = std::make_shared<DroppableSends>();
    // Only clients created with this runtime can be silenced; the datagram test passes it to
    // net_.client.
    std::shared_ptr<::hallet::runtime::Runtime> client_runtime_ = std::make_shared<::hallet::runtime::TaskRuntime>(
        net_.io.get_executor(), client_sends_);
    // No droppable sends here: the gateway's packets really leave and merely go unacknowledged.
    HalletAcceptor gateway_acceptor_ = fixture::make_acceptor(net_, *config(false));
    HalletAcceptor server_acceptor_ = fixture::make_acceptor(
        net_, *config(false), 1,
        std::make_shared<::hallet::runtime::TaskRuntime>(net_.io.get_executor(), server_sends_));
};

// The client offers zuk/1.0 and feature code 2 in both rows. Unforced, the server sees Zuk10 and
// the request keeps {2}. Forced, the server sees Orbel20Basic and the request gains code 1, the
// one by which a client asks for the basic protocol itself.
TEST_F(QuicClientPhaseOverHallet, ServerLegGetsTheClientsAlpnOrTheBasicProtocol) {
    const struct {
        bool forced;
        QuicZukAlpn server_sees;
        std::vector<std::uint32_t> features;
    } cases[] = {{false, QuicZukAlpn::Zuk10, {2}}, {true, QuicZukAlpn::Orbel20Basic, {1, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forced);
        resolver_.route(route_);
        auto client_endpoint = net_.client({"zuk/1.0"});
        auto server = std::make_shared<ServerView>();
        auto gateway = std::make_shared<GatewayOutcome>();
        // Spawned again for each row, because the coroutine accepts a single attempt.
        asio::co_spawn(net_.io, serve_one(server), asio::detached);
        asio::co_spawn(net_.io, gateway_one(config(c.forced), gateway), asio::detached);
        // The client's connection stays open until the gateway has its request: dropping it
        // at once would close it before the driver sent what was written.
        const auto client = net_.run(client_one(client_endpoint, fixture::listen_address(gateway_acceptor_), false));
        // The client returns as soon as its request is written, and either leg may be the last to
        // finish, so both results are awaited.
        ASSERT_TRUE(kestrune::testing::run_until(net_.io, [&] { return gateway->has_value() && server->connection; }));
        // The first star opens the shared pointer and the second the optional; the Outcome that
        // remains is true on success.
        ASSERT_TRUE(**gateway) << (*gateway)->error().log_form();
        EXPECT_EQ(server->alpn, c.server_sees);
        EXPECT_EQ((**gateway)->request.intermediate_features()->codes(), c.features);
        // The client asked for "abc"; the id from the route has replaced it.
        EXPECT_EQ((**gateway)->request.session_id(), "srv-session");
        EXPECT_EQ((**gateway)->client_address.address(), asio::ip::make_address("127.0.0.1"));
    }
}

// The congestion-control choice as the legs show it: with both peers silenced, each of the
// gateway's legs is given 16 DATAGRAMs of 1000 bytes. Under the bypass all of them leave at
// once, far past the 2400-byte window; otherwise the window holds them back until the first
// probe time-out (whose probes may carry one or two).
TEST_F(QuicClientPhaseOverHallet, DatagramsPassTheFixedWindowOnBothLegsOnlyUnderTheBypass) {
    // The batch is 16 x 1000 = 16000 bytes, while at most two such payloads fit into a window of
    // 2400, so the two behaviours are far apart.
    constexpr std::uint64_t kDatagrams = 16;
    constexpr std::size_t kSize = 1000;
    const struct {
        const char* name;
        bool client_disable;
        bool config_enable;
        std::optional<std::string> feature;  // QuicCongestionControl of the route
        bool bypass;
    } rows[] = {
        {"client disables", true, true, "enabled", true},
        {"configuration disables", false, false, "enabled", true},
        {"session disables", false, true, "disabled", true},
        {"all enable", false, true, "enabled", false},
        {"no session feature", false, true, std::nullopt, false},
        {"unusable session feature", false, true, "maybe", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The route is shared by all rows, so the feature of the previous row has to go first.
        route_.raw_members.clear();
        if (row.feature) {
            // Doubled braces are fmt's escape for single ones: "enabled" yields
            // {"QuicCongestionControl":"enabled"}.
            route_.raw_members.emplace_back("GatewayFeatures",
                                            fmt::format(R"({{"QuicCongestionControl":"{}"}})", *row.feature));
        }
        resolver_.route(route_);
        auto client_endpoint = net_.client({"zuk/1.0"}, fixture::Trust::Anything, client_runtime_);
        auto server = std::make_shared<ServerView>();
        auto gateway = std::make_shared<GatewayOutcome>();
        asio::co_spawn(net_.io, serve_one(server), asio::detached);
        asio::co_spawn(net_.io, gateway_one(config(false, row.config_enable), gateway), asio::detached);
        // Feature code 0 is how the client asks for congestion control to be disabled.
        const std::vector<std::uint32_t> features = row.client_disable ? std::vector<std::uint32_t>{0, 2}
                                                                       : std::vector<std::uint32_t>{2};
        auto client = net_.run(
            client_one(client_endpoint, fixture::listen_address(gateway_acceptor_), false, features));
        ASSERT_TRUE(client.kept);
        ASSERT_TRUE(kestrune::testing::run_until(net_.io, [&] { return gateway->has_value() && server->connection; }));
        ASSERT_TRUE(**gateway) << (*gateway)->error().log_form();
        const HalletConnection* legs[] = {&(**gateway)->client_connection, &(**gateway)->server_connection};
        // Whatever the set-up left in flight is acknowledged first.
        ASSERT_TRUE(kestrune::testing::run_until(
            net_.io, [&] { return sending(*legs[0]).in_flight == 0 && sending(*legs[1]).in_flight == 0; }));

        // This must wait until both legs are idle: an acknowledgement still due would now be lost,
        // and the bytes of the set-up would go on filling the window.
        client_sends_->deaf = true;
        server_sends_->deaf = true;
        // The counters run from the start of the connection, so only their growth from here on is
        // compared.
        std::uint64_t before[2];
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(legs[i]->stats().cwnd, 2400U);
            before[i] = legs[i]->stats().datagram_frames_tx;
            // net_.io does not run during this loop, so the whole batch is handed over before the
            // wait below drives the connections again.
            for (std::uint64_t n = 0; n < kDatagrams; ++n) {
                const std::vector<std::uint8_t> payload(kSize, static_cast<std::uint8_t>(n));
                ASSERT_TRUE(legs[i]->connection().send_datagram(hallet_proto::util::Bytes::copy_from(payload)));
            }
        }
        const auto sent = [&](std::size_t i) { return legs[i]->stats().datagram_frames_tx - before[i]; };
        // A leg under the bypass settles with all 16 sent. A leg held back cannot get there
        // without acknowledgements, so its first probe time-out ends the wait.
        const auto settled = [&](std::size_t i) {
            return sent(i) == kDatagrams || sending(*legs[i]).probe_timeouts > 0;
        };
        const bool both = kestrune::testing::run_until(net_.io, [&] { return settled(0) && settled(1); });
        // Taken before the peers are heard again, since an acknowledgement would lower the bytes
        // in flight and let further datagrams out.
        const std::uint64_t sent_by[] = {sent(0), sent(1)};
        const std::uint64_t in_flight[] = {sending(*legs[0]).in_flight, sending(*legs[1]).in_flight};
        client_sends_->deaf = false;
        server_sends_->deaf = false;
        // Checked only now because a failing ASSERT returns at once and would leave the peers
        // silenced.
        ASSERT_TRUE(both);
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "client leg" : "server leg");
            if (row.bypass) {
                EXPECT_EQ(sent_by[i], kDatagrams);
                // With nothing acknowledged, at least the 16000 payload bytes are in flight;
                // packet overhead comes on top, so the check is a lower bound.
                EXPECT_GE(in_flight[i], kDatagrams * kSize);
            } else {
                // Two payloads within the window plus a few probes stay below 8, a bound that
                // still rules out the full batch.
                EXPECT_LT(sent_by[i], kDatagrams / 2);
            }
        }
    }
}

// No server side is spawned, because the run is expected to end at the failed lookup, before there
// is a server leg.
TEST_F(QuicClientPhaseOverHallet, UnknownSessionIsReadByTheClientBeforeTheConnectionCloses) {
    resolver_.fail_with("HTTP/1.1 404 Not Found");
    auto client_endpoint = net_.client({"zuk/1.0"});
    auto gateway = std::make_shared<GatewayOutcome>();
    asio::co_spawn(net_.io, gateway_one(config(false), gateway), asio::detached);
    // With wait_for_close set, the client returns only when its connection is over, so the view
    // then holds all it read from its main channel.
    const auto view = net_.run(client_one(client_endpoint, fixture::listen_address(gateway_acceptor_), true));
    const std::vector<std::uint8_t> abort{0x05, 0, 0, 0, 0, 0, 0, 0, 0xA2, 0x01, 0x02, 0x08, 0x0A, 0, 0, 0};
    EXPECT_EQ(view.received, abort);
    // The order counts: the full 16 bytes, then an orderly end of the stream, then the application
    // close with code 0. A close that overtook the data would leave `received` short.
    EXPECT_TRUE(view.stream_ended);
    EXPECT_EQ(view.application_close, 0U);
    // There is no further wait: the outcome must be stored by the time the client has seen the
    // close. A filled optional that holds an error also shows that the client's handshake had
    // succeeded.
    ASSERT_TRUE(gateway->has_value());
    EXPECT_FALSE(**gateway);
}

}  // namespace
}  // namespace kestrune::quic::splicer

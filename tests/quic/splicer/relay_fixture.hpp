#pragma once

// One relayed QUIC session in process, on loopback: a client peer (a plain hallet client
// endpoint) reaches the gateway's real HalletAcceptor; the gateway reaches a server peer
// (an endpoint of its own behind a second acceptor) through a real HalletConnector. The
// gateway reads the client's request off its main stream as the client phase would, and
// builds the relay's SplicerConnectedFully directly; a fake resolver records the login
// notifications; logs and metrics are captured.
//
// The peers act through the same adapters the gateway uses. Everything runs on the test's
// io_context (hallet's runtime for the test), driven by `run`, which is bounded in time. A
// relay still running when the fixture goes (a test that gave up midway) is ended first, as
// the service's end would end it, while everything it uses is still there.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../hallet_binding/quic_net.hpp"
#include "common/config/config.hpp"
#include "common/lifecycle/bus/bus.hpp"
#include "common/lifecycle/lifeguard/lifeguard.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/orbel_proto/connection_request.hpp"
#include "common/orbel/proto/setup.hpp"
#include "common/quic_tls_settings/quic_tls_settings.hpp"
#include "common/resolver/resolver.hpp"
#include "hallet/endpoint/endpoint.hpp"
#include "quic/hallet_binding/acceptor.hpp"
#include "quic/hallet_binding/adapters.hpp"
#include "quic/hallet_binding/connector.hpp"
#include "quic/orbelreader/quic_orbel_message_reader.hpp"
#include "quic/relay/forwarding.hpp"
#include "quic/splicer/hallet_transport.hpp"
#include "quic/splicer_setup/splicer.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_resolver.hpp"
#include "support/log_capture.hpp"
#include "support/temp_files.hpp"
#include "support/test_pki.hpp"

namespace kestrune::quic::relay_testing {

namespace asio = boost::asio;
using hallet_binding::HalletConnection;
using hallet_binding::HalletStreamReader;
using hallet_binding::HalletStreamWriter;
using splicer::HalletTransport;
using splicer::RelayResult;

using FullSplicer = splicer::Splicer<splicer::SplicerConnectedFully, HalletTransport>;
using StreamPair = std::pair<HalletStreamReader, HalletStreamWriter>;

inline std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline asio::awaitable<bool> write_all(HalletStreamWriter& writer, std::span<const std::uint8_t> bytes) {
    co_return (co_await relay::forward_buffer(writer, bytes)).has_value();
}

inline asio::awaitable<bool> write_frame(HalletStreamWriter& writer, common::message::OrbelMessage frame) {
    co_return (co_await relay::forward_message(writer, std::move(frame))).has_value();
}

inline asio::awaitable<std::optional<common::message::OrbelMessage>> read_frame(HalletStreamReader& reader) {
    orbelreader::QuicOrbelMessageReader<HalletStreamReader> orbel(reader);
    auto frame = co_await orbel.read_next_message();
    if (!frame) co_return std::nullopt;
    co_return std::move(*frame);
}

inline asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_exactly(HalletStreamReader& reader,
                                                                              std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    auto read = co_await reader.read_exact(std::span<std::uint8_t>(bytes));
    if (!read) co_return std::nullopt;
    co_return bytes;
}

// True once the stream towards the reader has ended cleanly with nothing more in it.
inline asio::awaitable<bool> reads_end(HalletStreamReader& reader) {
    std::uint8_t byte = 0;
    auto read = co_await reader.read_buffer(std::span<std::uint8_t>(&byte, 1));
    co_return read.has_value() && !read->has_value();
}

using ::hallet::testing::eventually;

class RelayFixture {
public:
    // `client_leg` stands for the system calls of the gateway's listening socket, so that a
    // test can lose what the gateway sends on the client leg.
    explicit RelayFixture(const std::function<void(common::config::Config&)>& change = {},
                          std::shared_ptr<::hallet::runtime::SystemCalls> client_leg = nullptr)
        : config_(hallet_binding::fixture::make_config(identity_, change)),
          gateway_(hallet_binding::fixture::make_acceptor(
              net_, *config_, 1,
              client_leg
                  ? std::make_shared<::hallet::runtime::TaskRuntime>(net_.io.get_executor(), std::move(client_leg))
                  : nullptr)),
          server_listener_(hallet_binding::fixture::make_acceptor(net_, *config_)),
          client_endpoint_(net_.client({"zuk/1.0"})) {}

    RelayFixture(const RelayFixture&) = delete;
    RelayFixture& operator=(const RelayFixture&) = delete;
    ~RelayFixture() {
        if (!started_ || result_) return;
        guard_.reset();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        net_.io.restart();
        while (!result_ && std::chrono::steady_clock::now() < give_up) {
            net_.io.run_one_for(std::chrono::milliseconds(10));
            net_.io.restart();
        }
        if (!result_) ADD_FAILURE() << "the relay did not end with the service";
    }

    // The client's main-channel request for session "abc" with counter 41 and features {2}.
    static common::proto::setup::ClientMessage main_request() {
        common::proto::setup::ClientMessage message;
        auto* request = message.mutable_connection_request();
        request->set_session_id("abc");
        request->set_intermediate_counter(41);
        request->add_intermediate_features(2);
        return message;
    }

    // What the gateway's half of the set-up works with. The acceptor and the endpoints the
    // connector makes may live on another runtime than the peers (a benchmark's own thread).
    struct GatewaySide {
        hallet_binding::HalletAcceptor* acceptor;
        std::shared_ptr<const common::config::Config> config;
        asio::ip::udp::endpoint server_address;
        hallet_binding::HalletConnector::MakeEndpoint make_endpoint;
        std::shared_ptr<const common::resolver::Resolver> resolver;
        common::bus::NamedBus<std::string> close_connection_bus;
        common::lifeguard::LifeSpanWatch lifespan_watch;
    };

    // The gateway's half, as the client phase would do it: accept and handshake the client,
    // read its request off the main stream and rewrite it for session "xyz", connect to the
    // server and open the stream towards it (the server sees it once the relay writes to
    // it). The splicer the relay starts from, or none when a step failed.
    static asio::awaitable<std::optional<FullSplicer>> gateway_phase(GatewaySide side) {
        auto accepted = co_await side.acceptor->accept();
        if (!accepted) co_return std::nullopt;
        auto gateway_client = co_await std::move(*accepted).handshake();
        if (!gateway_client) co_return std::nullopt;
        auto gateway_main = co_await gateway_client->accept_stream();
        if (!gateway_main) co_return std::nullopt;
        auto frame = co_await read_frame(gateway_main->first);
        if (!frame) co_return std::nullopt;
        auto read_request = common::orbel_proto::ConnectionRequest::try_from(std::move(*frame));
        if (!read_request) co_return std::nullopt;
        read_request->set_session_id("xyz");

        hallet_binding::HalletConnector connector(side.config, common::config::QuicZukAlpn::Zuk10,
                                                  std::move(side.make_endpoint));
        std::string server_name = "localhost";
        std::optional<common::config::QuicZukAlpn> no_alpn;
        auto outgoing = co_await connector.connect(side.server_address, std::move(server_name), std::move(no_alpn));
        if (!outgoing) co_return std::nullopt;
        auto gateway_server = co_await std::move(*outgoing).handshake();
        if (!gateway_server) co_return std::nullopt;
        auto towards_server = co_await gateway_server->connect_stream();
        if (!towards_server) co_return std::nullopt;

        const auto client_address = gateway_client->remote_address();
        co_return FullSplicer{
            .client_main_reader = std::move(gateway_main->first),
            .client_main_writer = std::move(gateway_main->second),
            .server_main_reader = std::move(towards_server->first),
            .server_main_writer = std::move(towards_server->second),
            .request = std::move(*read_request),
            .throttle_reason = {},
            .ctrl_datagram_interval = std::nullopt,
            .client_connection = std::move(*gateway_client),
            .server_connection = std::move(*gateway_server),
            .resolver = std::move(side.resolver),
            .close_connection_bus = std::move(side.close_connection_bus),
            .new_connection = false,
            .config = std::move(side.config),
            .lifespan_watch = std::move(side.lifespan_watch),
            .health_check_address = std::nullopt,
            .quic_enable_ppv2 = false,
            .client_address = client_address,
        };
    }

    // The peers' half: the client connects to `gateway` and sends `request` on its main
    // stream; the server peer accepts the gateway's connection. True when both are up.
    asio::awaitable<bool> peers_phase(asio::ip::udp::endpoint gateway, common::proto::setup::ClientMessage request) {
        auto connecting = client_endpoint_.connect(hallet_binding::from_udp_endpoint(gateway), "localhost");
        if (!connecting) co_return false;
        auto client = co_await connecting->established();
        if (!client) co_return false;
        client_peer_.emplace(std::move(*client), hallet_binding::Leg::Client);
        auto main = co_await client_peer_->connect_stream();
        if (!main) co_return false;
        client_main_.emplace(std::move(*main));
        if (!co_await write_frame(client_main_->second, *common::message::OrbelMessage::try_from(request))) {
            co_return false;
        }
        auto incoming = co_await server_listener_.accept();
        if (!incoming) co_return false;
        auto server = co_await std::move(*incoming).handshake();
        if (!server) co_return false;
        server_peer_.emplace(std::move(*server));
        co_return true;
    }

    // The gateway's half on the peers' runtime, the connector's endpoints watched like the
    // others so that the end of the test waits for them to drain.
    [[nodiscard]] GatewaySide gateway_side() {
        return GatewaySide{
            .acceptor = &gateway_,
            .config = config_,
            .server_address = server_listener_.local_addresses()->at(0),
            .make_endpoint =
                [this](const ::hallet::endpoint::SocketAddress& local) {
                    auto endpoint = ::hallet::endpoint::Endpoint::client(local);
                    if (endpoint) net_.watch(*endpoint);
                    return endpoint;
                },
            .resolver = resolver_.resolver(),
            .close_connection_bus = bus_.connections,
            .lifespan_watch = guard_->watch(),
        };
    }

    // Both halves together on the test's io_context.
    asio::awaitable<std::optional<FullSplicer>> connect(common::proto::setup::ClientMessage request) {
        const auto executor = co_await asio::this_coro::executor;
        GatewaySide side = gateway_side();
        const auto gateway = gateway_.local_addresses()->at(0);
        auto [order, gateway_failure, spliced, peers_failure, peers_up] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, gateway_phase(std::move(side)), asio::deferred),
                asio::co_spawn(executor, peers_phase(gateway, std::move(request)), asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        if (gateway_failure || peers_failure || !peers_up) co_return std::nullopt;
        co_return std::move(spliced);
    }

    // Starts the relay on the test's io_context; its outcome lands in `result_`.
    void start(FullSplicer spliced) {
        started_ = true;
        asio::co_spawn(
            net_.io,
            [](RelayFixture* fixture, FullSplicer self) -> asio::awaitable<void> {
                common::logging::Span span;
                auto shared = std::make_shared<FullSplicer>(std::move(self));
                fixture->result_.emplace(co_await FullSplicer::splice(std::move(shared), std::move(span)));
            }(this, std::move(spliced)),
            asio::detached);
    }

    // Megabytes relayed over two legs take seconds in the sanitizer tree, and many more on a
    // loaded machine: the bound is there to stop a run that hangs, not to time one.
    template <class T>
    T run(asio::awaitable<T> coroutine) {
        return net_.run(std::move(coroutine), std::chrono::minutes(2));
    }

    hallet_binding::fixture::TestIdentity identity_;
    hallet_binding::fixture::QuicNet net_;
    // Optional, so that a benchmark can do without them (they take every line and update).
    std::optional<testing::LogCapture> logs_{std::in_place};
    std::optional<testing::FakeMetricsRecorder> metrics_{std::in_place};
    testing::FakeResolver resolver_;
    common::bus::CloseConnectionBus bus_ = common::bus::CloseConnectionBusBuilder::build();
    std::optional<common::lifeguard::LifeSpanGuard> guard_{std::in_place};
    std::shared_ptr<const common::config::Config> config_;
    hallet_binding::HalletAcceptor gateway_;
    hallet_binding::HalletAcceptor server_listener_;
    ::hallet::endpoint::Endpoint client_endpoint_;
    std::optional<HalletConnection> client_peer_;
    std::optional<HalletConnection> server_peer_;
    std::optional<StreamPair> client_main_;
    std::optional<RelayResult> result_;

private:
    bool started_ = false;  // by `start`, on the test's io_context
};

}  // namespace kestrune::quic::relay_testing

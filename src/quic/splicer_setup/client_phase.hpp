#pragma once

// The client phase of one QUIC connection, between the accepted attempt and the relay:
// - `handshake` completes the client's handshake and yields the connected state;
// - `connect_server` applies the PROXY v2 policy, admits the client through the tracker
//   (the guard is released at once: open connections are bounded by the acceptor's limit,
//   not by the tracker), waits for the main-channel stream within the gateway's idle
//   time-out (a handshaken client that never opens it would otherwise hold its slot for
//   ever, since keep-alives stop the idle time-out from firing), reads the connection
//   request within 5 seconds of the stream's acceptance, then runs the server half
//   (server_phase.hpp). When the server half fails, the client's stream is finished and
//   given 2 seconds to deliver any abort message before the connection goes, and the
//   resolver hears of the failed login.
// The phases never count their own outcome: the splicer task hands it to the verdicts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/admission/connection_tracker/connection_tracker.hpp"
#include "common/gateway_errors/gateway_error.hpp"
#include "common/lifecycle/task_registry/task_registry.hpp"
#include "common/logging/log.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/orbel_proto/connection_request.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"
#include "common/resolver/notification_events.hpp"
#include "common/sync/race.hpp"
#include "quic/orbelreader/quic_orbel_message_reader.hpp"
#include "quic/relay/login_notification.hpp"
#include "quic/splicer_setup/server_phase.hpp"
#include "quic/splicer_setup/splicer.hpp"

namespace kestrune::quic::splicer {

// How long a client has, from the stream's acceptance, to send its connection request.
inline constexpr std::chrono::seconds kConnectionRequestTimeout{5};
// How long a refused client's main stream may take to deliver the abort message.
inline constexpr std::chrono::seconds kAbortLinger{2};
// How long the failed login's notification may take.
inline constexpr std::chrono::seconds kNotificationJoinTimeout{5};

namespace client_phase_detail {

// The client behind the connection under the PROXY v2 policy: with `quic-enable-ppv2` only
// a proxied peer (its header's source; INFO "PPv2 Proxy Connection", forwarded_address on
// the span), without it only a direct one (INFO "Direct Connection"). Any other peer is
// BadInput (ExpectedPPv2, UnexpectedPPv2LocalConnection, ExpectedDirectConnection), no side.
[[nodiscard]] Outcome<boost::asio::ip::udp::endpoint> apply_ppv2_policy(
    const common::logging::Span& span, bool quic_enable_ppv2, const common::connection_peer::ConnectionPeer& peer);

// The tracker's verdict on `client`: its throttle result (the guard is released at once), or
// ConnectionClosed(Throttling), no side, over the refusal (WARN, ConnectionThrottledCount).
[[nodiscard]] Outcome<common::connection_tracker::ConnectionThrottleResult> admit(
    const common::logging::Span& span, common::connection_tracker::ConnectionTracker& tracker,
    const boost::asio::ip::udp::endpoint& client);

// ConnectionClosed(Timeout), ClientSide, "Timeout (<n>s) elapsed waiting for mainchannel
// stream", counted in ClientConnectionRequestTimeoutCount.
[[nodiscard]] GatewayError main_stream_timed_out(std::chrono::seconds limit);
// The accept's own failure: "Expecting a mainchannel-stream" over it, ClientSide.
[[nodiscard]] GatewayError main_stream_failed(GatewayError error);
// ConnectionClosed(Timeout), ClientSide, "Timeout (5s) elapsed waiting for Connection
// Request transmission", counted in ClientConnectionRequestTimeoutCount.
[[nodiscard]] GatewayError request_timed_out();
// ClientConnectionRequestTime: the time since admission, in fractional milliseconds.
void record_request_time(std::chrono::steady_clock::time_point admitted_at);
// The first message as a connection request (ClientConnectionRequestCount, session_id on
// the span), or BadInput(ConnectionRequestParse), ClientSide, "Failed to parse connection
// request" over the decoding error.
[[nodiscard]] Outcome<common::orbel_proto::ConnectionRequest> parse_request(const common::logging::Span& span,
                                                                            common::message::OrbelMessage frame);
// The client-information lines and events of a parsed request.
void log_client_info(const common::logging::Span& span, const common::orbel_proto::ConnectionRequest& request,
                     const common::connection_peer::ConnectionPeer& peer);
// A failure before the client phase proper: ClientSide, no session id; `during_handshake`
// when it is the handshake's own.
[[nodiscard]] GatewayError early_failure(GatewayError error, bool during_handshake);

}  // namespace client_phase_detail

// DEBUG "Performing QUIC handshake on incoming client", then the handshake.
template <SplicerTransport Transport>
boost::asio::awaitable<Outcome<Splicer<SplicerConnectedClient, Transport>>>
Splicer<SplicerConnecting, Transport>::handshake(Splicer self, common::logging::Span span,
                                                 ClientPhaseParts<Transport> parts) {
    KLOG_DEBUG(span, "Performing QUIC handshake on incoming client");
    auto connection = co_await std::move(self.connecting).handshake();
    if (!connection) co_return std::unexpected(client_phase_detail::early_failure(std::move(connection.error()), true));
    co_return Splicer<SplicerConnectedClient, Transport>{std::move(*connection),
                                                         std::move(parts.connector),
                                                         std::move(parts.resolver),
                                                         std::move(parts.close_connection_bus),
                                                         std::move(parts.connection_tracker),
                                                         std::move(self.config),
                                                         std::move(self.lifespan_watch),
                                                         self.quic_enable_ppv2,
                                                         std::move(parts.lookup)};
}

namespace client_phase_detail {

// The client's main-channel stream within `limit` on `clock`.
template <transport::QuicConnection Connection>
boost::asio::awaitable<Outcome<std::pair<typename Connection::StreamReader, typename Connection::StreamWriter>>>
accept_main_stream(common::logging::Span span, Connection& connection, std::chrono::seconds limit,
                   common::sync::Clock clock) {
    KLOG_DEBUG(span, "Accepting new stream (mainchannel) from client");
    auto accept = connection.accept_stream();
    auto raced = co_await common::sync::race(
        server_phase_detail::held(std::move(accept)),
        common::sync::sleep_unless_cancelled(clock, common::config::to_steady(limit)));
    if (raced.index() == 1) co_return std::unexpected(main_stream_timed_out(limit));
    auto& stream = *std::get<0>(raced);
    if (!stream) co_return std::unexpected(main_stream_failed(std::move(stream.error())));
    co_return std::move(*stream);
}

// The first message on the main channel within kConnectionRequestTimeout on `clock`.
template <transport::QuicStreamReader Reader>
boost::asio::awaitable<Outcome<common::message::OrbelMessage>> read_first_message(common::logging::Span span,
                                                                                  Reader& reader,
                                                                                  common::sync::Clock clock) {
    KLOG_DEBUG(span, "Waiting for connection request from client");
    orbelreader::QuicOrbelMessageReader<Reader> messages(reader);
    auto read = messages.read_next_message();
    auto raced = co_await common::sync::race(server_phase_detail::held(std::move(read)),
                                             common::sync::sleep_unless_cancelled(clock, kConnectionRequestTimeout));
    if (raced.index() == 1) co_return std::unexpected(request_timed_out());
    auto& frame = *std::get<0>(raced);
    if (!frame) {
        frame.error().set_side(common::gateway_errors::Side::ClientSide);
        frame.error().set_session_id(std::nullopt);
    }
    co_return std::move(frame);
}

}  // namespace client_phase_detail

// The client phase proper (see the top of this file).
template <SplicerTransport Transport>
boost::asio::awaitable<Outcome<Splicer<SplicerConnectedFully, Transport>>>
Splicer<SplicerConnectedClient, Transport>::connect_server(Splicer self, common::logging::Span span) {
    namespace detail = client_phase_detail;
    using Fully = Splicer<SplicerConnectedFully, Transport>;
    auto peer = self.client_connection.connection_peer();
    KESTRUNE_CO_TRY(peer);
    auto client_address = detail::apply_ppv2_policy(span, self.quic_enable_ppv2, *peer);
    KESTRUNE_CO_TRY(client_address);
    auto throttle_reason = detail::admit(span, *self.connection_tracker, *client_address);
    KESTRUNE_CO_TRY(throttle_reason);
    const auto admitted_at = std::chrono::steady_clock::now();

    const common::sync::Clock clock = Transport::clock();
    const std::chrono::seconds stream_limit = self.config->gateway.quic_idle_timeout;
    auto stream = co_await detail::accept_main_stream(span, self.client_connection, stream_limit, clock);
    KESTRUNE_CO_TRY(stream);
    auto& [client_reader, client_writer] = *stream;
    auto frame = co_await detail::read_first_message(span, client_reader, clock);
    KESTRUNE_CO_TRY(frame);
    detail::record_request_time(admitted_at);
    auto request = detail::parse_request(span, std::move(*frame));
    KESTRUNE_CO_TRY(request);
    detail::log_client_info(span, *request, *peer);

    const ServerPhaseServices services{self.config, self.resolver, self.lookup, clock};
    auto reached = co_await handle_incoming_client_request(span, self.connector, self.client_connection, client_writer,
                                                           *request, services, *peer);
    if (!reached) {
        co_await client_writer.finish_and_linger(kAbortLinger);
        const auto executor = co_await boost::asio::this_coro::executor;
        common::task_registry::TaskRegistry<void> tasks(executor, clock);
        relay::spawn_task_resolver_notification(
            tasks, span, self.resolver,
            common::resolver::notification_events::LoginAttempt{
                request->requested_session_id(), common::resolver::notification_events::LoginEventType::FailedLogin,
                client_address->address()});
        (void)co_await tasks.join_all_tasks_timeout(kNotificationJoinTimeout);
        reached.error().set_session_id(request->requested_session_id());
        co_return std::unexpected(std::move(reached.error()));
    }
    co_return Fully{.client_main_reader = std::move(client_reader),
                    .client_main_writer = std::move(client_writer),
                    .server_main_reader = std::move(reached->server_main_reader),
                    .server_main_writer = std::move(reached->server_main_writer),
                    .request = std::move(*request),
                    .throttle_reason = std::move(*throttle_reason),
                    .ctrl_datagram_interval = std::nullopt,
                    .client_connection = std::move(self.client_connection),
                    .server_connection = std::move(reached->server_connection),
                    .resolver = std::move(self.resolver),
                    .close_connection_bus = std::move(self.close_connection_bus),
                    .new_connection = reached->new_connection,
                    .config = std::move(self.config),
                    .lifespan_watch = std::move(self.lifespan_watch),
                    .health_check_address = reached->health_check_address,
                    .quic_enable_ppv2 = self.quic_enable_ppv2,
                    .client_address = *client_address};
}

}  // namespace kestrune::quic::splicer

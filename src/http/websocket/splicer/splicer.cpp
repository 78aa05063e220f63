/*
 * Takes one client WebSocket connection from its first Orbel frame to the end of the relay.
 * `read_client_connection_request` comes first, `initiate_connection` then trades the client-only
 * splicer for one that also holds a server, and `splice` relays between the two. Initiation
 * resolves the route, connects, forwards the edited request and hands the server's answer to the
 * client, collecting what it gains in a `Reached` until it can be moved into `ServerConnected`.
 * For a main channel the login outcome is also reported by a detached task, whose receiver travels
 * with the state so that `splice` can wait for it.
 */
#include "http/websocket/splicer/splicer.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/observability/json_log_utils/json_log_utils.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/observability/observability_logs/observability_logs.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/orbel_proto/connection_response.hpp"
#include "common/orbel/orbel_proto/display.hpp"
#include "common/splicer_utils/login_failure_counters.hpp"
#include "common/splicer_utils/tenant_gauge.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/race.hpp"
#include "common/target_host/host_health.hpp"
#include "http/websocket/splicer/abort_messages.hpp"
#include "http/websocket/splicer/log_target.hpp"
#include "http/websocket/splicer/login_notification.hpp"
#include "http/websocket_messages/orbelreader/websocket_orbel_message_reader.hpp"

namespace kestrune::http::splicer {

namespace {

namespace asio = boost::asio;
namespace gateway_errors = common::gateway_errors;
namespace metrics = common::metrics;
namespace orbel_proto = common::orbel_proto;

using Notification = common::sync::oneshot::Receiver<common::errors::Result<void>>;

// Leaves the side and the session id unset; callers add them where they are known, as
// `read_client_connection_request` does for the side on its shared exit.
GatewayError unsided(gateway_errors::ErrorKind kind, std::string message) {
    return GatewayError(kind, std::nullopt, false, common::errors::Error(std::move(message)));
}

GatewayError terminated(gateway_errors::TerminationReason reason, std::string message) {
    return unsided(gateway_errors::ConnectionTerminated{std::move(reason)}, std::move(message));
}

// One Orbel frame as one binary message.
common::errors::Result<websocket_protocol::Message> binary_frame(const common::message::OrbelMessage& frame,
                                                                 gateway_errors::Side from) {
    // The bytes are copied, so the message does not depend on the frame's lifetime. This always
    // yields a value, and both callers dereference the result without a test; a failing path added
    // here would need checks there.
    const auto& bytes = frame.buffer();
    return websocket_protocol::Message{from, websocket_protocol::MessageKind::Binary,
                                       std::string(bytes.begin(), bytes.end()), std::nullopt};
}

// Adds one to a counter under the WebSocket label. The events in this code are reported under HTTP
// instead, so the two must not be unified.
void count(metrics::Metric metric) {
    const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::WebSocket)};
    metrics::increment_counter(metric, labels);
}

// Starts the login notification of a main channel on the connection's executor; its
// result arrives on the returned receiver.
Notification spawn_notification(asio::any_io_executor executor, const common::logging::Span& span,
                                const InitiationServices& services, std::string session_id,
                                const common::connection_peer::ConnectionPeer& peer, bool success) {
    // The sender goes into the task and the receiver to the caller, so the two sides share nothing
    // but this channel.
    auto [sender, receiver] = common::sync::oneshot::channel<common::errors::Result<void>>(executor);
    // The lambda captures nothing and takes its state as parameters, which are kept in the
    // coroutine frame. Captures would live in the closure, which is gone once this function
    // returns, while the detached task may still be running.
    auto task = [](common::sync::oneshot::Sender<common::errors::Result<void>> out,
                   asio::awaitable<common::errors::Result<void>> work) -> asio::awaitable<void> {
        // The outcome of the send is ignored: the receiver may already be gone, for instance when
        // `splice` ends without joining, and then nobody wants the result.
        auto result = co_await std::move(work);
        (void)std::move(out).send(std::move(result));
    };
    auto work = bounded_resolver_notification(span, services.resolver, std::move(session_id), peer, success,
                                              services.clock);
    asio::co_spawn(executor, task(std::move(sender), std::move(work)), asio::detached);
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(receiver);
}

// Waits for a login notification task to end; only its own time-out or its loss is worth a
// line, since a failed notification logged itself.
asio::awaitable<void> join_notification(const common::logging::Span& span, Notification& notification) {
    // There are two layers: an empty `joined` means that the sender went away without a result,
    // while a value holds the notification's own success or error.
    auto joined = co_await notification.recv();
    if (!joined) {
        KLOG_WARN(span, "Error join inner resolver notification task: {}", "JoinError::Cancelled");
    } else if (!*joined && common::sync::is_timeout(joined->error())) {
        KLOG_WARN(span, "Timeout resolver notification task: {}ms",
                  std::chrono::milliseconds(kLoginNotificationTimeout).count());
    }
}

// The reader's next frame, in a result Asio can default-construct (a race hands results
// over that way).
asio::awaitable<std::optional<std::expected<common::message::OrbelMessage, GatewayError>>> next_frame(
    orbelreader::WebSocketOrbelMessageReader& reader) {
    // The returned optional is always engaged, which lets the reading code dereference it without
    // a test once this side has won the race.
    co_return co_await reader.read_next_message();
}

// What the route and the server gave initiation before the answer goes to the client.
struct Reached {
    // Null until the server connection succeeds; every successful return of
    // `resolve_and_ask_server` leaves it set.
    std::unique_ptr<message::MessageStream> server;
    int server_descriptor = -1;
    // Filled for a main channel only, once the server is connected. It moves into
    // `ServerConnected` on success and otherwise goes away with this struct when initiation fails.
    std::optional<ServerConnected::ClientGauges> gauges;
    std::optional<boost::asio::ip::tcp::endpoint> health_check_address;
    // Taken from the route; it decides whether the counters for new sessions are touched as well.
    bool first_time = false;
};

// Steps from the lookup to the server's parsed answer; every failure here is a failed login.
asio::awaitable<std::expected<orbel_proto::ConnectionResponse, GatewayError>> resolve_and_ask_server(
    common::logging::Span span, message::MessageStream& client, const common::connection_peer::ConnectionPeer& peer,
    orbel_proto::ConnectionRequest& request, std::string relative_path, const InitiationServices& services,
    bool main_channel, std::string sent_session_id, Reached& reached) {
    // Empty extension data in the request counts as absent, so the lookup gets no value instead of
    // an empty string.
    std::optional<std::string> extension_data;
    if (!request.extension_data().empty()) extension_data = request.extension_data();
    auto looked_up = co_await services.resolver->lookup(span, peer, sent_session_id, metrics::ProtocolType::WebSocket,
                                                        main_channel, std::move(extension_data));
    // The lookup has two ways to fail: an error in the outer result, or a good result holding no
    // route. Both end up in `failure`, so that logging and the abort message are handled once
    // below; otherwise `route` is set.
    std::optional<common::resolver::Route> route;
    std::optional<GatewayError> failure;
    if (!looked_up) {
        failure.emplace(GatewayError::from_routing_error(looked_up.error()));
    } else if (!*looked_up) {
        failure.emplace(GatewayError::route_not_found(sent_session_id));
    } else {
        route = std::move(**looked_up);
    }
    if (failure) {
        common::observability_logs::session_resolution_event(span, metrics::ProtocolType::Http, *failure);
        SendToClient send = [&client](websocket_protocol::Message message) { return client.send(std::move(message)); };
        // `kind` and `ended` point into `failure`, so it may be moved out only after the abort
        // message has been chosen and sent.
        const auto& kind = failure->kind();
        if (const auto* ended = std::get_if<gateway_errors::ConnectionTerminated>(&kind)) {
            // A forbidden client is told that the server is unreachable, so the real reason stays
            // in the returned error. Other failures send no abort message here. The last argument
            // is false because no route exists to say whether the session is new.
            if (std::holds_alternative<gateway_errors::RouteNotFound>(ended->reason)) {
                co_await send_abort_message(span, send, kInvalidSessionId, false);
            } else if (std::holds_alternative<gateway_errors::ClientForbidden>(ended->reason)) {
                co_await send_abort_message(span, send, kServerUnreachable, false);
            }
        }
        co_return std::unexpected(std::move(*failure));
    }
    reached.first_time = route->first_time_session_resolved;
    reached.health_check_address = route->health_check_address;
    common::observability_logs::session_resolution_event(
        span, metrics::ProtocolType::Http,
        common::observability_logs::SessionRoute{route->hosts, route->port, route->log_tags,
                                                 route->first_time_session_resolved});

    // `main` may be null for other channel types. A missing main part and empty metadata both give
    // "na", so the log line always has a value.
    const auto* main = request.main();
    const std::string metadata = main != nullptr && !main->connection_metadata().empty() ? main->connection_metadata()
                                                                                         : "na";
    KLOG_INFO(span, "Connection metadata {}", metadata);
    if (route->log_tags) span.record("tags", common::resolver::debug_log_tags(*route->log_tags));
    if (main_channel) {
        if (main != nullptr && main->has_client_info()) {
            KLOG_INFO(span, "Resolved client info {}", orbel_proto::OrbelClientInfo(main->client_info()).to_string());
            common::json_log_utils::log_client_info(span, main->client_info());
        } else {
            KLOG_INFO(span, "Client info is not available in the request");
        }
    }
    common::json_log_utils::log_connection_info(span, peer, route->session_id);
    // Tested before any connection is attempted, because the join below dereferences the path. No
    // separator is inserted there: "/web" and "ws" would give "/webws".
    if (!route->web_url_path) {
        co_return std::unexpected(terminated(gateway_errors::BadInput{gateway_errors::BadInputKind::ResolverWebUrlPath},
                                             "Missing web-url-path in Route"));
    }

    // The route's web path and the client's relative path are joined as they are.
    ServerTarget target = server_target(*route, *route->web_url_path + relative_path);
    // Captures `client` by reference, which holds because the connection is awaited in this
    // coroutine and `client` belongs to the caller's frame.
    SendToClient send = [&client](websocket_protocol::Message message) { return client.send(std::move(message)); };
    auto connected = co_await connect_to_server(span, services.attempt, std::move(target), services.clock,
                                                std::move(send));
    // No abort message is sent from here: `connect_to_server` has already sent one in the cases
    // that call for it.
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    reached.server = message::make_message_stream(std::move(*connected->stream));
    reached.server_descriptor = connected->descriptor;
    if (route->health_check_address) {
        co_await common::target_host::gauge_and_log_host_health_status_short_timeout(
            span, *route->health_check_address, true, common::target_host::HostConnectionState::Connected);
    }
    // Raised as soon as the server is connected, before it has answered, so a login that is then
    // denied is included. The tenant gauge goes by the session id the client sent, not the
    // resolver's.
    if (main_channel) {
        KLOG_INFO(span, "Main channel connected to the server");
        reached.gauges.emplace(ServerConnected::ClientGauges{
            metrics::GaugeIncrementGuard(metrics::Metric::CurrentConnectedClients, metrics::ProtocolType::WebSocket),
            common::splicer_utils::raise_tenant_clients_gauge(metrics::ProtocolType::WebSocket, sent_session_id)});
    }

    // From here on the request carries the resolver's session id, which is why the caller keeps
    // its own copy of the one the client sent. Extension data is replaced only if the route brings
    // some; otherwise the client's own goes through.
    request.set_session_id(route->session_id);
    if (route->extension_data) request.set_extension_data(*route->extension_data);
    // Has to happen before the request is encoded below, as do the edits above, or the server
    // would not see them.
    request.increment_intermediate_counter();
    const auto counter = request.intermediate_counter();
    KLOG_DEBUG(span, "Intermediate counter to forward: {}",
               counter ? fmt::format("Some({})", *counter) : std::string("None"));

    auto frame = common::message::OrbelMessage::try_from(request.message());
    if (!frame) {
        co_return std::unexpected(
            GatewayError(gateway_errors::Internal{}, std::nullopt, false,
                         std::move(frame.error()).context("Failed to re-encode ConnectionRequest")));
    }
    auto message = binary_frame(*frame, gateway_errors::Side::ClientSide);
    message::MessageStream& server = *reached.server;
    // The send gives back an error state that converts to true on failure, so entering this branch
    // means that the request did not go out.
    if (const auto sent = co_await server.send(std::move(*message))) {
        co_return std::unexpected(message::to_gateway_error(gateway_errors::Side::ServerSide, sent));
    }
    KLOG_INFO(span, "Waiting for connection response from server");
    orbelreader::WebSocketOrbelMessageReader reader(server);
    auto answer = co_await reader.read_next_message();
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto response = orbel_proto::ConnectionResponse::try_from(std::move(*answer));
    // An answer that arrives but cannot be parsed is charged to the server side. A parsed denial
    // is no error here; the caller tells it apart from an acceptance.
    if (!response) {
        co_return std::unexpected(GatewayError(gateway_errors::ConnectionTerminated{gateway_errors::BadInput{
                                                   gateway_errors::BadInputKind::ConnectionResponseParse}},
                                               gateway_errors::Side::ServerSide, false,
                                               std::move(response.error()).context("Error parsing ConnectionConfirm")));
    }
    co_return std::move(*response);
}

// The relay of a splice's two connections. A plain function: the copy of the settings that
// the relay takes is made here, not kept in the splice's frame, which idles with the session.
asio::awaitable<RelayResult> relay_connections(const common::logging::Span& span, Splicer<ServerConnected>& splice,
                                               OutsideEnds* outside) {
    // The server pointer is dereferenced untested; initiation builds this state only after a
    // server stream has been stored. Both streams are borrowed from `splice`, which must outlive
    // the relay.
    return relay(span, splice.client(), *splice.state().server, splice.settings(), outside);
}

}  // namespace

// Races the client's first frame against `kConnectionRequestTimeout`, then parses it. The three
// ways to fail (time-out, read error, parse error) share one exit that marks them as the client's
// side.
asio::awaitable<std::expected<orbel_proto::ConnectionRequest, GatewayError>>
Splicer<ClientConnected>::read_client_connection_request(common::logging::Span span, common::sync::Clock clock) {
    const auto start = clock.now();
    KLOG_INFO(span, "Waiting for connection request from client");
    orbelreader::WebSocketOrbelMessageReader reader(*client_);
    auto read_request = next_frame(reader);
    auto deadline = common::sync::sleep(clock, kConnectionRequestTimeout);
    auto raced = co_await common::sync::race(std::move(read_request), std::move(deadline));
    // Starts out as the time-out error and is overwritten by the other failures, so the time-out
    // branch only has to count.
    std::expected<orbel_proto::ConnectionRequest, GatewayError> out = std::unexpected(
        unsided(gateway_errors::ConnectionClosed{gateway_errors::CloseReason::Timeout},
                fmt::format("Gateway aborted connection because timeout on connection request from client: {}ms",
                            std::chrono::milliseconds(kConnectionRequestTimeout).count())));
    // The index follows the order of the arguments to the race: 0 is the frame and 1 is the
    // deadline.
    if (raced.index() == 1) {
        count(metrics::Metric::ClientConnectionRequestTimeoutCount);
    } else if (auto& read = *std::get<0>(raced); !read) {
        out = std::unexpected(std::move(read.error()));
    } else {
        // Measures the wait for the frame in fractional milliseconds, so 1500 microseconds is
        // recorded as 1.5. It is recorded before parsing, so malformed requests are included,
        // while time-outs and read errors are not.
        const std::chrono::duration<double, std::milli> took = clock.now() - start;
        const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::WebSocket)};
        metrics::record_histogram(metrics::Metric::ClientConnectionRequestTime, labels, took.count());
        auto parsed = orbel_proto::ConnectionRequest::try_from(std::move(*read));
        if (parsed) {
            co_return std::move(*parsed);
        }
        out = std::unexpected(GatewayError(
            gateway_errors::ConnectionTerminated{
                gateway_errors::BadInput{gateway_errors::BadInputKind::ConnectionRequestParse}},
            std::nullopt, false, std::move(parsed.error()).context("Failed to parse connection request")));
    }
    // Success has already returned, so `out` is sure to hold an error at this point.
    out.error().set_side(gateway_errors::Side::ClientSide);
    co_return std::unexpected(std::move(out.error()));
}

// Takes the splicer by value, so this coroutine owns the client connection: success moves it into
// the returned splicer, and on failure it goes with `self`. A server's denial does not count as
// failure here; its answer is forwarded and a connected splicer is still returned.
asio::awaitable<std::expected<Splicer<ServerConnected>, GatewayError>> Splicer<ClientConnected>::initiate_connection(
    common::logging::Span span, Splicer self, orbel_proto::ConnectionRequest request, std::string relative_path,
    InitiationServices services, common::connection_tracker::ConnectionThrottleResult throttle,
    std::optional<common::sync::oneshot::Sender<bool>> is_mainchannel) {
    const bool main_channel = request.kind() == orbel_proto::ConnectionRequestKind::Main;
    // Signalled before the lookup, so whoever waits for the channel type is not held up by the
    // resolver or the server. If nobody listens any more, that is logged and initiation carries
    // on.
    if (is_mainchannel) {
        if (!std::move(*is_mainchannel).send(main_channel)) {
            KLOG_WARN(span, "Failure when signaling is_mainchannel: {}", "channel closed");
        }
    }
    // For a main channel this pointer is used below without a test, so `kind()` and `main()` must
    // agree.
    const auto* main = request.main();
    if (main_channel) {
        count(metrics::Metric::ClientConnectionRequestCount);
        if (main->has_client_info()) {
            KLOG_INFO(span, "Client info {}", orbel_proto::OrbelClientInfo(main->client_info()).to_string());
        } else {
            KLOG_INFO(span, "Client info is not available in the request");
        }
    }
    const std::string channel_name = request.build_channel_name_with_namespace();
    span.record("session_id", request.session_id());
    span.record("channel", channel_name);
    KLOG_INFO(span, "Received ConnectionRequest - session_id: '{}', channel_name: '{}'", request.session_id(),
              channel_name);
    std::optional<std::string_view> metadata;
    if (main_channel && !main->connection_metadata().empty()) metadata = main->connection_metadata();
    common::observability_logs::connection_attempt_event(
        span, metrics::ProtocolType::Http, metadata,
        main != nullptr && main->has_client_info() ? &main->client_info() : nullptr);
    // Copied now because `resolve_and_ask_server` overwrites the id inside `request`.
    // Notifications and errors in this method use the id the client knows.
    const std::string sent_session_id = request.session_id();

    const auto executor = co_await asio::this_coro::executor;
    Reached reached;
    // `request` is passed by reference and edited in place, so what is later stored as `forwarded`
    // is the version sent to the server.
    auto response = co_await resolve_and_ask_server(span, *self.client_, self.peer_, request, std::move(relative_path),
                                                    services, main_channel, sent_session_id, reached);
    if (!response) {
        if (main_channel) {
            // The failed login is reported and joined right here, since no connected splicer will
            // exist to wait for it later.
            auto notification = spawn_notification(executor, span, services, sent_session_id, self.peer_, false);
            co_await join_notification(span, notification);
        }
        response.error().set_session_id(sent_session_id);
        co_return std::unexpected(std::move(response.error()));
    }

    const auto answer = response->response_type();
    bool login_succeeded = false;
    // An accepted first-time main channel raises three counters, a repeated main channel two, and
    // any other channel only the channel counter.
    if (answer.is_accepted()) {
        KLOG_INFO(span, "ORBEL Connection ID: {}", answer.code);
        if (main_channel) {
            count(metrics::Metric::ClientSuccessfulLoginCount);
            if (reached.first_time) count(metrics::Metric::NewConnClientSuccessfulLoginCount);
        }
        count(metrics::Metric::ChannelSuccessfulLoginCount);
        login_succeeded = true;
        // The limit is changed only after acceptance; until then, and after a denial, the client
        // stream keeps the one it came with.
        self.client_->set_max_message_size(websocket_protocol::kMessageLimit);
    } else {
        // On a denial the answer's code is the abort reason, used both for the log text and to
        // pick the failure counters.
        const auto reason = static_cast<std::int32_t>(answer.code);
        KLOG_INFO(span, "Server denied connection request: {}", orbel_proto::OrbelConnectionAbortReason(reason));
        if (main_channel) {
            common::splicer_utils::increment_login_failure_metric_counter(reason, metrics::ProtocolType::WebSocket,
                                                                          reached.first_time);
        }
        common::splicer_utils::increment_channel_login_failure_metric_counter(reason, metrics::ProtocolType::WebSocket);
    }
    // Started before the answer is sent, so the resolver is told while the client is being served
    // and neither waits for the other. If a later step fails, the receiver is dropped and the task
    // ends by itself.
    std::optional<Notification> notification;
    if (main_channel) {
        notification = spawn_notification(executor, span, services, sent_session_id, self.peer_, login_succeeded);
    }

    auto frame = common::message::OrbelMessage::try_from(response->message());
    if (!frame) {
        co_return std::unexpected(
            GatewayError(gateway_errors::Internal{}, std::nullopt, false,
                         std::move(frame.error()).context("Failed to re-encode connection response")));
    }
    auto message = binary_frame(*frame, gateway_errors::Side::ServerSide);
    // The client gets the server's answer whether it accepts or denies. A failed send is the
    // client side's error, even though the message itself came from the server.
    if (const auto sent = co_await self.client_->send(std::move(*message))) {
        auto failure = message::to_gateway_error(gateway_errors::Side::ClientSide, sent);
        failure.set_session_id(sent_session_id);
        co_return std::unexpected(std::move(failure));
    }
    // Applied only after the answer has gone out, so a throttled client still sees the server's
    // reply before the connection is given up. By then the login counters have been raised as for
    // any other connection.
    if (throttle.refusal) {
        count(metrics::Metric::ConnectionThrottledCount);
        auto failure = unsided(gateway_errors::ConnectionClosed{gateway_errors::CloseReason::Throttling},
                               fmt::format("Connection throttled after connect: {}", *throttle.refusal));
        failure.set_session_id(sent_session_id);
        co_return std::unexpected(std::move(failure));
    }
    // Everything gathered so far changes owner here, so `reached`, `request` and `notification`
    // must not be used afterwards.
    ServerConnected state{.server = std::move(reached.server),
                          .notification = std::move(notification),
                          .forwarded = std::move(request),
                          .client_gauges = std::move(reached.gauges),
                          .server_descriptor = reached.server_descriptor,
                          .health_check_address = reached.health_check_address};
    co_return Splicer<ServerConnected>(std::move(self.client_), std::move(state), self.settings_,
                                       self.client_descriptor_);
}

// Returns the relay's result unchanged; how the login notification ended affects only the log. A
// null `outside` means that nothing outside can end the relay, so a pending notification is then
// always joined.
asio::awaitable<RelayResult> Splicer<ServerConnected>::splice(common::logging::Span span, OutsideEnds* outside) {
    // The notification task runs on its own; the relay runs meanwhile and the connection
    // waits for both before it is released, unless the gateway's shutdown or a close request
    // ended the relay: those end the connection without waiting for anything more.
    auto result = co_await relay_connections(span, *this, outside);
    // Read after the relay has returned, because only then is it settled what ended it.
    const bool ended_from_outside = outside != nullptr && outside->ended_relay();
    if (state_.notification && !ended_from_outside) co_await join_notification(span, *state_.notification);
    co_return result;
}

}  // namespace kestrune::http::splicer

#pragma once

// The relay of one QUIC connection whose legs are both connected: the request and response
// exchange on the main channels, the relay of the main channel, further client streams and
// datagrams, its supervision, and the teardown.
//
// Exchange: the request (its intermediate counter one higher) goes to the server; the
// server's response, read within the orbel section's QUIC idle time-out (a server that
// keeps its connection alive and never answers would otherwise hold the client for ever),
// is judged, counted and handed to the client with the request's intermediate features in
// place of the server's. A login notification follows in every case.
//
// Relay: the main channel runs as a plain operation of its own, the datagrams as a task; a
// select watches their ends beside the further-stream loop, the session's close notice and
// the QUIC service's liveness, while the statistics reporters (timer completions, not tasks) report
// until it ends. The first of these to end decides the outcome. When a relay activity ended
// it, the gateway still waits for the main channel (close notice and liveness armed, either
// cuts the wait short); once the main channel has ended, the datagrams have nothing left to
// serve and are stopped.
//
// Teardown: both main-channel writers are finished and given their linger (spans of 2 s) to
// be acknowledged, while the further streams that linger finish theirs (a close would cut
// off a confirmation, a denial or the last bytes still in flight), then both legs are closed
// with 42, and the connection's tasks joined within 5 s.
//
// Every activity runs on the splice's executor, so nothing here takes a lock: the splice
// must run on a strand (or a one-threaded context). The splicer is shared by the splice and
// its long-lived activities: one that is stopped unwinds after the select went on and still
// finds what it uses.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/gateway_errors/gateway_error.hpp"
#include "common/lifecycle/bus/bus.hpp"
#include "common/lifecycle/lifeguard/lifeguard.hpp"
#include "common/lifecycle/task_registry/task_registry.hpp"
#include "common/logging/log.hpp"
#include "common/observability/metrics/gauge_guard.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/orbel_proto/connection_response.hpp"
#include "common/resolver/notification_events.hpp"
#include "common/sync/join.hpp"
#include "common/sync/join_handle.hpp"
#include "common/sync/race.hpp"
#include "quic/orbelreader/quic_orbel_message_reader.hpp"
#include "quic/relay/datagrams.hpp"
#include "quic/relay/forwarding.hpp"
#include "quic/relay/further_streams.hpp"
#include "quic/relay/login_notification.hpp"
#include "quic/relay/stats/connection_stats.hpp"
#include "quic/splicer_setup/splicer.hpp"

namespace kestrune::quic::splicer {

namespace splice_detail {

using common::gateway_errors::Side;
using Notified = common::bus::CloseConnectionReceiver<common::bus::Notified>;

// How long the connection's tasks (login notification, further streams) get at the end.
inline constexpr std::chrono::seconds kTaskJoinLimit{5};

[[nodiscard]] GatewayError request_encoding_failed(common::errors::Error error);
[[nodiscard]] GatewayError response_unparsable(common::errors::Error error);
[[nodiscard]] GatewayError response_encoding_failed(common::errors::Error error);
// ConnectionClosed(Timeout), ServerSide: "Timeout (10s) elapsed waiting for Connection Response".
[[nodiscard]] GatewayError response_timed_out(std::chrono::seconds limit);
[[nodiscard]] GatewayError throttled_after_connect(const std::string& reason);
[[nodiscard]] GatewayError counter_missing();
[[nodiscard]] GatewayError disconnection_requested();
[[nodiscard]] GatewayError gateway_shutdown();
[[nodiscard]] GatewayError on_side(GatewayError error, Side side);

// DEBUG "Intermediate counter to forward: Some(n)" (or None).
void log_counter_to_forward(const common::logging::Span& span, std::optional<std::uint64_t> counter);
// The server's answer: its lines and counters; true when it accepted the request.
bool judge_response(const common::logging::Span& span, common::orbel_proto::ConnectionResponseType answer,
                    bool new_connection);
// The period of the control datagrams for the features the server accepted (INFO line).
[[nodiscard]] std::optional<std::chrono::steady_clock::duration> control_interval(
    const common::logging::Span& span, const common::config::OrbelConfig& orbel,
    const std::optional<common::orbel_proto::IntermediateTransportFeatures>& accepted);
void count_throttled();
[[nodiscard]] common::resolver::notification_events::LoginAttempt login_attempt(
    std::string session_id, bool success, const boost::asio::ip::udp::endpoint& client);
[[nodiscard]] std::optional<std::chrono::steady_clock::duration> stats_period(
    std::optional<common::config::Seconds> configured);
// Sends the session id on "connection_closed" (WARN when that fails).
void report_connection_closed(const common::logging::Span& span, Notified notified);
void log_join_failure(const common::logging::Span& span, const common::errors::Error& error);
[[nodiscard]] common::logging::Span stream_span(const common::logging::Span& parent, std::uint64_t id,
                                                std::optional<std::string_view> channel);
[[nodiscard]] common::logging::Span datagrams_span(const common::logging::Span& parent);

// The branches of the relay's select, in order.
enum class Branch : std::uint8_t {
    IncomingStreams,
    MainChannel,
    Datagrams,
    CloseNotice,
    Liveness,
};

// How a branch ended; the outcome only for the branch that has one of its own here.
struct BranchEnd {
    Branch branch = Branch::IncomingStreams;
    std::optional<RelayResult> outcome;
};

template <SplicerTransport T>
using Fully = Splicer<SplicerConnectedFully, T>;
template <SplicerTransport T>
using StreamPair = std::pair<typename T::Connection::StreamReader, typename T::Connection::StreamWriter>;

// Results that Asio's spawned waits must be able to default-construct travel in an optional.
template <SplicerTransport T>
boost::asio::awaitable<std::optional<transport::Outcome<common::message::OrbelMessage>>> next_message(
    typename T::Connection::StreamReader& reader) {
    orbelreader::QuicOrbelMessageReader<typename T::Connection::StreamReader> orbel(reader);
    co_return co_await orbel.read_next_message();
}

// The server's response within `limit` (none: no limit).
template <SplicerTransport T>
boost::asio::awaitable<transport::Outcome<common::message::OrbelMessage>> read_response(
    typename T::Connection::StreamReader& reader, std::chrono::seconds limit) {
    if (limit == std::chrono::seconds::zero()) co_return std::move(*co_await next_message<T>(reader));
    auto raced = co_await common::sync::race(next_message<T>(reader), common::sync::sleep(T::clock(), limit));
    if (raced.index() == 1) co_return std::unexpected(response_timed_out(limit));
    co_return std::move(*std::get<0>(raced));
}

// The exchange on the main channels; true when the server accepted the request, false when
// it refused it.
template <SplicerTransport T>
boost::asio::awaitable<transport::Outcome<bool>> handle_incoming_splice_request(Fully<T>& self,
                                                                                const common::logging::Span& span) {
    auto& request = self.request;
    request.increment_intermediate_counter();
    log_counter_to_forward(span, request.intermediate_counter());
    auto frame = common::message::OrbelMessage::try_from(request.message());
    if (!frame) co_return std::unexpected(request_encoding_failed(std::move(frame.error())));

    KLOG_DEBUG(span, "Forwarding connection request ('mainchannel') to the server");
    auto forwarded = co_await relay::forward_message(self.server_main_writer, std::move(*frame));
    if (!forwarded) co_return std::unexpected(on_side(std::move(forwarded.error()), Side::ServerSide));

    KLOG_DEBUG(span, "Waiting for connection response from server");
    auto answer = co_await read_response<T>(self.server_main_reader, self.config->orbel.quic_idle_timeout);
    if (!answer) co_return std::unexpected(on_side(std::move(answer.error()), Side::ServerSide));
    auto response = common::orbel_proto::ConnectionResponse::try_from(std::move(*answer));
    if (!response) co_return std::unexpected(response_unparsable(std::move(response.error())));

    if (const auto accepted = response->intermediate_features()) {
        self.ctrl_datagram_interval = control_interval(span, self.config->orbel, accepted);
    }
    if (auto requested = request.intermediate_features()) response->override_intermediate_features(*requested);
    const bool accepted = judge_response(span, response->response_type(), self.new_connection);

    auto reply = common::message::OrbelMessage::try_from(response->message());
    if (!reply) co_return std::unexpected(response_encoding_failed(std::move(reply.error())));
    KLOG_DEBUG(span, "Forwarding connection response ('mainchannel') to the client");
    auto delivered = co_await relay::forward_message(self.client_main_writer, std::move(*reply));
    if (!delivered) co_return std::unexpected(on_side(std::move(delivered.error()), Side::ClientSide));

    if (const auto& reason = self.throttle_reason.refusal) {
        count_throttled();
        co_return std::unexpected(throttled_after_connect(*reason));
    }
    co_return accepted;
}

// While further streams are relayed, the wait for the next one also reaps the relays that
// have finished, so that a long session does not keep them.
template <SplicerTransport T>
boost::asio::awaitable<void> incoming_or_reaped(const common::logging::Span& span, typename T::Connection& connection,
                                                common::task_registry::TaskRegistry<void>& tasks) {
    auto next = co_await common::sync::race(tasks.select_task(),
                                            connection.async_wait_incoming_stream(boost::asio::deferred));
    if (next.index() == 0) {
        if (const auto& joined = std::get<0>(next); !joined) log_join_failure(span, joined.error());
    }
}

// A new stream towards the server, in a result a race can default-construct.
template <SplicerTransport T>
boost::asio::awaitable<std::optional<transport::Outcome<StreamPair<T>>>> connect_server_stream(
    typename T::Connection& connection) {
    co_return co_await connection.connect_stream();
}

// The main channel's relay as a plain operation; it keeps the splicer alive until it has
// ended, as the activities that are tasks do.
template <SplicerTransport T>
auto splice_mainchannel(common::logging::Span span, std::shared_ptr<Fully<T>> self, std::size_t buffer_size) {
    Fully<T>& splicer = *self;
    return relay::splice_mainchannel(std::move(span), splicer.client_main_reader, splicer.client_main_writer,
                                     splicer.server_main_reader, splicer.server_main_writer, buffer_size,
                                     boost::asio::consign(boost::asio::deferred, std::move(self)));
}

// The datagram relay as a plain operation over the channels `legs` took; it keeps the
// splicer alive until it has ended, as the main channel's does.
template <SplicerTransport T>
auto splice_datagrams(common::logging::Span span, std::shared_ptr<Fully<T>> self,
                      relay::datagrams_detail::LegsOrMissing<typename T::Connection> legs) {
    return relay::splice_datagrams<typename T::Connection>(
        std::move(span), std::move(legs), boost::asio::consign(boost::asio::deferred, std::move(self)));
}

using Subscription = common::bus::CloseConnectionReceiver<common::bus::Subscribed>;

// How the relay's select ended, from the place of the wait that won, other than by the
// further streams: the main channel's or the datagrams' end, the close notice or the
// gateway's end.
inline BranchEnd branch_end(std::size_t index) {
    switch (index) {
        case 1: return {Branch::MainChannel, std::nullopt};
        case 2: return {Branch::Datagrams, std::nullopt};
        case 3: return {Branch::CloseNotice, std::nullopt};
        default: return {Branch::Liveness, std::nullopt};
    }
}

template <SplicerTransport T>
using Reporter = relay::stats::PeriodicLegsReporter<typename T::Connection>;

// The legs a reporter of the session reports: the client's, the server's or both.
template <SplicerTransport T>
std::vector<relay::stats::ReportedLeg<typename T::Connection>> reported_legs(Fully<T>& self, bool client_leg,
                                                                             bool server_leg) {
    std::vector<relay::stats::ReportedLeg<typename T::Connection>> legs;
    if (client_leg) legs.push_back({&self.client_connection, false});
    if (server_leg) legs.push_back({&self.server_connection, true});
    return legs;
}

// Finishes both main-channel writers, each lingering for its peer, and waits as long for the
// further streams that linger: nothing relayed is left for the close to cut but what the
// lingers gave up on.
template <SplicerTransport T>
boost::asio::awaitable<void> linger_before_close(Fully<T>& self, relay::LingeringStreams& lingering) {
    (void)co_await common::sync::join(relay::finish_and_linger_both(self.client_main_writer, self.server_main_writer),
                                      lingering.none_left());
}

// Lingers, closes both legs, joins the connection's tasks, then reports the close notice
// that ended the relay, if one did (the caller keeps it: its frame outlives this one).
template <SplicerTransport T>
boost::asio::awaitable<void> teardown(const common::logging::Span& span, Fully<T>& self,
                                      common::task_registry::TaskRegistry<void>& tasks,
                                      relay::LingeringStreams& lingering, std::optional<Notified>& notified) {
    co_await linger_before_close(self, lingering);
    KLOG_INFO(span, "Splicer process ended. Closing resources...");
    co_await self.server_connection.close();
    co_await self.client_connection.close();
    KLOG_DEBUG(span, "Waiting end of streams...");
    (void)co_await tasks.join_all_tasks_timeout(kTaskJoinLimit);
    if (notified) report_connection_closed(span, std::move(*notified));
}

// Stops a long-lived activity and waits until it has unwound.
template <class V>
boost::asio::awaitable<void> stop(common::sync::JoinHandle<V>& handle) {
    handle.abort();
    co_await handle.wait();
}

// Takes the further stream the client opened once the select's wait for one has won: opens
// its stream towards the server within the select (whose other waits may end the relay
// meanwhile) and relays the pair in a task of `tasks`. False while the relay goes on, also
// when the wake found no stream; true once the select has ended, with its end in `ended`. Its
// frame is made only then, so that the streams' handles weigh on no idle relay.
template <SplicerTransport T, class Select>
boost::asio::awaitable<bool> take_further_stream(const common::logging::Span& span, Fully<T>& self,
                                                 const Select& select, common::task_registry::TaskRegistry<void>& tasks,
                                                 const std::shared_ptr<relay::LingeringStreams>& lingering,
                                                 std::size_t buffer_size, std::uint64_t& stream_number,
                                                 BranchEnd& ended) {
    auto accepted = self.client_connection.try_accept_stream();
    if (!accepted) co_return false;
    if (!*accepted) {
        KLOG_INFO(span, "Splicer incoming streams ended");
        ended = {Branch::IncomingStreams, std::unexpected(on_side(std::move(accepted->error()), Side::ClientSide))};
        co_return true;
    }
    ++stream_number;
    KLOG_INFO(span, "New incoming stream from client (Stream ID: '{}')", stream_number);
    KLOG_INFO(span, "Connecting a new stream towards the server");
    auto connected = co_await select(connect_server_stream<T>(self.server_connection));
    if (connected.index() != 0) {
        ended = branch_end(connected.index());
        co_return true;
    }
    auto& opened = *std::get<0>(connected);
    if (!opened) {
        ended = {Branch::IncomingStreams, std::unexpected(std::move(opened.error()))};
        co_return true;
    }
    std::string session_id = self.request.session_id();
    common::logging::Span stream = stream_span(span, stream_number, std::nullopt);
    tasks.spawn_task(relay::splice_new_incoming_stream(std::move(stream), std::move(**accepted), std::move(*opened),
                                                       std::move(session_id), buffer_size, lingering));
    co_return false;
}

// Takes both connections' datagram channels and starts the datagram relay over them. What the
// taking holds lives in this frame, which ends once the relay has started, and not in the
// relay's, which an idle session holds for its life.
template <SplicerTransport T>
boost::asio::awaitable<common::sync::JoinHandle<RelayResult>> start_datagrams(const common::logging::Span& span,
                                                                              const std::shared_ptr<Fully<T>>& self,
                                                                              std::uint64_t counter) {
    const auto executor = co_await boost::asio::this_coro::executor;
    common::logging::Span datagram_span = datagrams_span(span);
    auto datagram_legs = co_await relay::datagram_legs(self->ctrl_datagram_interval, self->client_connection,
                                                       self->server_connection, counter, T::clock());
    co_return common::sync::JoinHandle<RelayResult>::start(
        executor, splice_datagrams<T>(std::move(datagram_span), self, std::move(datagram_legs)));
}

// The relay's end once its select has ended with `first`: the outcome, the wait for the main
// channel when it still carries the session, the activities stopped and the teardown. A frame
// of its own, made only then, so that what the ending needs weighs on no idle relay.
template <SplicerTransport T>
boost::asio::awaitable<RelayResult> end_relay(const common::logging::Span& span, Fully<T>& self, BranchEnd& first,
                                              common::sync::JoinHandle<RelayResult>& main,
                                              common::sync::JoinHandle<RelayResult>& datagrams,
                                              common::lifeguard::LifeSpanListener& liveness,
                                              common::task_registry::TaskRegistry<void>& tasks,
                                              relay::LingeringStreams& lingering,
                                              std::optional<Subscription>& subscription) {
    namespace asio = boost::asio;
    std::optional<RelayResult> result;
    std::optional<Notified> notified;
    bool wait_for_main = false;
    switch (first.branch) {
        case Branch::IncomingStreams:
            KLOG_DEBUG(span, "Incoming streams splicer task ended");
            result = std::move(*first.outcome);
            wait_for_main = true;
            break;
        case Branch::MainChannel:
            KLOG_DEBUG(span, "Mainchannel splicer task ended ");
            result = std::move(*main.take());
            break;
        case Branch::Datagrams:
            KLOG_DEBUG(span, "Datagrams splicer task ended");
            result = std::move(*datagrams.take());
            wait_for_main = true;
            break;
        case Branch::CloseNotice:
            KLOG_INFO(span, "Notified session disconnection request");
            result = std::unexpected(disconnection_requested());
            notified = std::move(*subscription).into_notified();
            break;
        case Branch::Liveness:
            KLOG_WARN(span, "Gateway shutdown. Aborting splicer connection");
            result = std::unexpected(gateway_shutdown());
            break;
    }

    if (wait_for_main && !main.finished()) {
        // The relay's outcome is decided; the main channel still carries the session, until it
        // ends or the session is told to close or the gateway goes away.
        KLOG_DEBUG(span, "Waiting mainchannel splicer completes...");
        auto waited = co_await common::sync::race(main.async_wait(asio::deferred),
                                                  subscription->async_arrived(asio::deferred),
                                                  liveness.async_wait(asio::deferred));
        if (waited.index() == 0) {
            KLOG_DEBUG(span, "Mainchannel splicer completed");
        } else if (waited.index() == 1) {
            KLOG_INFO(span, "Notified session disconnection request");
            notified = std::move(*subscription).into_notified();
        } else {
            KLOG_WARN(span, "Gateway shutdown. Aborting splicer connection");
        }
    }
    // Whatever is left of the activities has nothing more to carry.
    co_await stop(main);
    if (!datagrams.finished()) KLOG_DEBUG(span, "Stopping datagrams splicer");
    co_await stop(datagrams);
    // The subscription goes now, as a stopped task of its own would have taken it.
    subscription.reset();

    co_await teardown(span, self, tasks, lingering, notified);
    co_return std::move(*result);
}

// The relay from the start of its activities to the end of the teardown. The subscription
// stays in the splice's frame, which outlives this one: taken by value, it would leave an
// emptied copy in the frames an idle session holds.
template <SplicerTransport T>
boost::asio::awaitable<RelayResult> relay(const common::logging::Span& span, std::shared_ptr<Fully<T>> self,
                                          common::task_registry::TaskRegistry<void>& tasks,
                                          std::shared_ptr<relay::LingeringStreams> lingering,
                                          std::optional<Subscription>& subscription, std::uint64_t counter,
                                          std::size_t buffer_size) {
    namespace asio = boost::asio;
    using common::sync::JoinHandle;
    const auto executor = co_await asio::this_coro::executor;
    common::logging::Span main_span = stream_span(span, 0, "mainchannel");
    auto main = JoinHandle<RelayResult>::start(executor,
                                               splice_mainchannel<T>(std::move(main_span), self, buffer_size));
    auto datagrams = co_await start_datagrams<T>(span, self, counter);
    // The gateway's end as a plain wait, registered once for the session.
    common::lifeguard::LifeSpanListener liveness(self->lifespan_watch, executor);

    // The statistics reporters run beside the select, until it ends. Legs of one period share
    // a reporter, and a leg without one has none.
    const auto& client_period = self->config->gateway.quic_connections_stats_period;
    const auto& server_period = self->config->orbel.quic_connections_stats_period;
    std::optional<Reporter<T>> client_reporter;
    std::optional<Reporter<T>> server_reporter;
    if (client_period && server_period && *client_period != *server_period) {
        client_reporter.emplace(executor, span, stats_period(client_period), reported_legs<T>(*self, true, false),
                                T::clock());
        server_reporter.emplace(executor, span, stats_period(server_period), reported_legs<T>(*self, false, true),
                                T::clock());
    } else if (client_period || server_period) {
        client_reporter.emplace(executor, span, stats_period(client_period ? client_period : server_period),
                                reported_legs<T>(*self, client_period.has_value(), server_period.has_value()),
                                T::clock());
    }

    // One select: the client's further streams, the activities' ends, the close notice asked
    // of the receiver (which keeps a notice that came, so a lost select loses no notice) and
    // the gateway's end take part as plain waits, with no task of their own. The wait for a
    // further stream takes nothing: the stream is taken once that wait has won, its stream
    // towards the server is opened within the same select, and the select starts again.
    const auto select = [&](auto first_wait) {
        return common::sync::race(std::move(first_wait), main.async_wait(asio::deferred),
                                  datagrams.async_wait(asio::deferred), subscription->async_arrived(asio::deferred),
                                  liveness.async_wait(asio::deferred));
    };
    BranchEnd first;
    std::uint64_t stream_number = 0;
    for (;;) {
        std::size_t won = 0;
        if (tasks.is_empty()) {
            const auto raced = co_await select(self->client_connection.async_wait_incoming_stream(asio::deferred));
            won = raced.index();
        } else {
            const auto raced = co_await select(incoming_or_reaped<T>(span, self->client_connection, tasks));
            won = raced.index();
        }
        if (won != 0) {
            first = branch_end(won);
            break;
        }
        if (co_await take_further_stream<T>(span, *self, select, tasks, lingering, buffer_size, stream_number, first))
            break;
    }
    client_reporter.reset();
    server_reporter.reset();
    co_return co_await end_relay<T>(span, *self, first, main, datagrams, liveness, tasks, *lingering, subscription);
}

}  // namespace splice_detail

template <SplicerTransport Transport>
boost::asio::awaitable<RelayResult> Splicer<SplicerConnectedFully, Transport>::splice(std::shared_ptr<Splicer> shared,
                                                                                      common::logging::Span span) {
    namespace detail = splice_detail;
    const auto executor = co_await boost::asio::this_coro::executor;
    const common::metrics::GaugeIncrementGuard relay_gauge(common::metrics::Metric::CurrentNetworkConnections,
                                                           common::metrics::ProtocolType::Quic);
    common::task_registry::TaskRegistry<void> tasks(executor, Transport::clock());
    const auto lingering = std::make_shared<relay::LingeringStreams>(executor);
    // The request's own: the splicer and its request outlive this frame.
    const std::string& requested_session_id = shared->request.requested_session_id();

    auto exchanged = co_await detail::handle_incoming_splice_request<Transport>(*shared, span);
    const bool login_succeeded = exchanged && *exchanged;
    relay::spawn_task_resolver_notification(
        tasks, span, shared->resolver,
        detail::login_attempt(requested_session_id, login_succeeded, shared->client_address));
    if (!exchanged) {
        (void)co_await tasks.join_all_tasks_timeout(detail::kTaskJoinLimit);
        co_return std::unexpected(std::move(exchanged.error()));
    }

    const std::size_t buffer_size = relay::effective_forward_buffer_size(
        shared->config->gateway.quic_forward_buffer_size);
    KLOG_DEBUG(span, "Forward buffer size: {}", buffer_size);
    std::optional<detail::Subscription> subscription(
        common::bus::CloseConnectionReceiver<common::bus::Unsubscribed>(shared->close_connection_bus)
            .subscribe(requested_session_id));
    if (!*exchanged) {
        std::optional<detail::Notified> no_notice;
        co_await detail::teardown(span, *shared, tasks, *lingering, no_notice);
        co_return common::gateway_errors::Side::ServerSide;
    }
    const auto counter = shared->request.intermediate_counter();
    if (!counter) {
        (void)co_await tasks.join_all_tasks_timeout(detail::kTaskJoinLimit);
        co_return std::unexpected(detail::counter_missing());
    }
    KLOG_INFO(span, "Intermediate ID: {}", *counter);
    co_return co_await detail::relay<Transport>(span, std::move(shared), tasks, lingering, subscription, *counter,
                                                buffer_size);
}

}  // namespace kestrune::quic::splicer

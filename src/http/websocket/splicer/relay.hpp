#pragma once

// The relay of a spliced WebSocket connection: once the connection request has been
// answered, messages go both ways until a peer ends, a peer stays silent too long or a
// connection fails.
//
// Each direction is one loop that reads one peer and writes the other. It forwards text,
// binary and close messages (pings and pongs stop here: each connection answers pings
// itself), pings the peer it writes to at that peer's interval (the first ping at once,
// missed ticks caught up), and ends the relay with "No answer to PING" when the peer it
// reads sends nothing for its reception time-out. Only whole messages count as signs of
// life: a frame that arrives in pieces restarts nothing until its message is complete.
//
// Closing handshakes: the loop that reads a peer's close frame forwards it, hands a copy to
// the other loop, which sends that same frame back to the closing peer, and then waits up
// to 10 s for its peer to end. The relay never makes a close frame of its own. Both loops
// report the side of the first close frame either of them read, so a handshake gives that
// side and a bare disconnect none.
//
// At most one message per direction is in flight: a loop reads the next message only once
// the previous one has been written out, so a slow destination slows its source down.
//
// Inside a loop two activities take turns on the writing side: the pump (read, forward)
// and the watcher (ticks, reception deadline, the other loop's notification). Whichever
// decides that the loop ends first claims the end; the other one does nothing more, and the
// claimer lets a send in progress finish first, so that no frame is cut short. Reads are
// never abandoned in the middle of a message while the loop goes on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/gateway_errors/gateway_error.hpp"
#include "common/logging/log.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/sync/cancellation.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/join.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/race.hpp"
#include "common/sync/ticker.hpp"
#include "http/websocket_messages/message/message_stream.hpp"
#include "http/websocket_protocol/message.hpp"
#include "http/websocket_protocol/websocket_stream.hpp"

namespace kestrune::http::splicer {

using common::gateway_errors::GatewayError;
using common::gateway_errors::Side;
using websocket_protocol::Message;

// The periods and time-outs of one connection, from the gateway section (client) and the
// orbel section (server). An absent reception time-out never ends the relay.
struct RelaySettings {
    std::chrono::steady_clock::duration client_ping_interval = std::chrono::seconds(10);
    std::chrono::steady_clock::duration server_ping_interval = std::chrono::seconds(10);
    std::optional<std::chrono::steady_clock::duration> client_reception_timeout;
    std::optional<std::chrono::steady_clock::duration> server_reception_timeout;
    // The clock of the pings, the reception time-outs and the close handshake's wait.
    common::sync::Clock clock{};
};

// The side whose close frame ended the relay (none for a bare end of a connection), or the
// first error of either direction.
using RelayResult = std::expected<std::optional<Side>, GatewayError>;

// How long a loop that forwarded its peer's close frame waits for that peer's stream to end.
// Normally it ends at once: the gateway, the server towards the client, ends that connection
// as soon as closes went both ways, and gives a server a second to end its own. This bounds
// a connection whose closing handshake never completes (an echo that could not be sent).
inline constexpr std::chrono::seconds kCloseHandshakeWait{10};

namespace relay_detail {

// What is fixed for one direction.
struct Direction {
    std::string_view name;  // "Client" or "Server": whose messages it reads
    Side source;            // the peer it reads; its read errors carry this side
    common::metrics::Metric timeout_counter;
};

inline constexpr Direction kClientToServer{"Client", Side::ClientSide,
                                           common::metrics::Metric::ClientMessageReceptionTimeoutCount};
inline constexpr Direction kServerToClient{"Server", Side::ServerSide,
                                           common::metrics::Metric::TargetMessageReceptionTimeoutCount};

// How one loop ended without error: the code of the close frame it delivered last, and the
// side it reports as having closed (none when its own peer's stream just ended).
struct ForwardOutcome {
    std::optional<std::uint16_t> close_code;
    std::optional<Side> closing_side;
};
using ForwardResult = std::expected<ForwardOutcome, GatewayError>;

// What both loops see: the side of the first close frame either read from its own peer, and
// whose close frames have gone on to the other peer.
struct SharedState {
    std::optional<Side> first_close;
    bool client_close_forwarded = false;
    bool server_close_forwarded = false;

    [[nodiscard]] bool& close_forwarded(Side side) noexcept {
        return side == Side::ClientSide ? client_close_forwarded : server_close_forwarded;
    }
};

// The bytes a message counts for: its payload; a close counts 0 from the client and its
// reason's length from the server.
[[nodiscard]] std::size_t payload_length(const Message& message, Side source) noexcept;
// ClientNetworkIn for every message the client sent.
void count_received(Side source, std::size_t length);
// LatencyOverhead for a forwarded message, and ClientNetworkOut for one sent to the client.
void count_forwarded(Side source, std::size_t length, std::chrono::nanoseconds latency);
void count_reception_timeout(common::metrics::Metric counter);
[[nodiscard]] GatewayError no_answer_to_ping(Side side);
[[nodiscard]] GatewayError notification_refused(const common::logging::Span& span, Side side);
[[nodiscard]] Message relay_ping();
[[nodiscard]] constexpr Side other(Side side) noexcept {
    return side == Side::ClientSide ? Side::ServerSide : Side::ClientSide;
}
void log_start(const common::logging::Span& span);
void log_close_sent(const common::logging::Span& span, std::string_view name);
// The close report of each loop, then the closing side both agree on (none otherwise).
[[nodiscard]] std::optional<Side> report_closes(const common::logging::Span& span, const ForwardOutcome& client,
                                                const ForwardOutcome& server);

// What one loop hears from the other, and the one wake-up its watch waits on: the other loop
// raises it when it hands over its peer's close frame or ends, and the timer of the ticks and
// the reception deadline raises it when either comes. Shared with that timer's callback,
// which may run after the relay has ended.
struct Inbox {
    explicit Inbox(const boost::asio::any_io_executor& executor) : wake(executor) {}
    common::sync::Notify wake;
    std::optional<Message> close;  // the other loop's peer's close frame, to echo to ours
    bool other_ended = false;      // the other loop hands nothing more
    bool closed = false;           // this loop has ended: nothing handed to it is echoed
};

// One direction: reads `source`, writes `sink`.
template <class Source, class Sink>
class Forwarder {
public:
    Forwarder(const boost::asio::any_io_executor& executor, const common::logging::Span& span, Direction direction,
              Source& source, Sink& sink, std::chrono::steady_clock::duration ping_interval,
              std::optional<std::chrono::steady_clock::duration> reception_timeout, std::shared_ptr<Inbox> inbox,
              std::shared_ptr<Inbox> other_inbox, SharedState& shared, common::sync::Clock clock)
        : executor_(executor),
          span_(span),
          direction_(direction),
          source_(source),
          sink_(sink),
          clock_(clock),
          ticker_(executor, clock, ping_interval),
          inbox_(std::move(inbox)),
          other_inbox_(std::move(other_inbox)),
          shared_(shared),
          sends_done_(executor) {
        if (reception_timeout) {
            timeout_ = *reception_timeout;
            deadline_ = clock_.now() + *timeout_;
        }
    }

    boost::asio::awaitable<ForwardResult> run() {
        auto raced = co_await common::sync::race(pump(), watch());
        ForwardResult result;
        if (raced.index() == 1) {
            result = std::move(std::get<1>(raced));
        } else if (PumpEnd& end = std::get<0>(raced); end.forwarded_close) {
            Message close = std::move(*end.forwarded_close);
            result = co_await close_handshake(std::move(close));
        } else {
            result = std::move(end.result);
        }
        // The other loop hears of the end at its next wait, and a close frame it forwards
        // from now on finds nobody to echo it.
        other_inbox_->other_ended = true;
        other_inbox_->wake.notify();
        inbox_->closed = true;
        co_return result;
    }

private:
    struct PumpEnd {
        ForwardResult result;
        std::optional<Message> forwarded_close;  // set: the close handshake follows
    };

    // Reads and forwards until the loop ends, through one message whose buffer every read
    // refills: no allocation per message once it has grown to the peer's message size.
    boost::asio::awaitable<PumpEnd> pump() {
        Message message;
        for (;;) {
            const websocket_protocol::ReadIntoResult item = co_await source_.read_into(message);
            if (ending_) co_await park();
            if (!item) {
                co_await claim_end();
                co_return PumpEnd{std::unexpected(message::to_gateway_error(direction_.source, item.error())),
                                  std::nullopt};
            }
            if (!*item) {
                co_await claim_end();
                co_return PumpEnd{ForwardOutcome{}, std::nullopt};
            }
            const auto received = clock_.now();
            if (timeout_) deadline_ = received + *timeout_;
            const std::size_t length = payload_length(message, direction_.source);
            count_received(direction_.source, length);
            if (message.kind == websocket_protocol::MessageKind::Ping ||
                message.kind == websocket_protocol::MessageKind::Pong)
                continue;
            std::optional<Message> close;
            if (message.kind == websocket_protocol::MessageKind::Close) {
                co_await claim_end();
                if (!shared_.first_close) shared_.first_close = direction_.source;
                close = message;
            }
            ++sends_;
            const std::error_code sent = co_await sink_.send_in_place(message);
            sent_one();
            if (!close && ending_) co_await park();
            if (sent) {
                if (!close) co_await claim_end();
                co_return PumpEnd{std::unexpected(message::to_gateway_error(other(direction_.source), sent)),
                                  std::nullopt};
            }
            count_forwarded(direction_.source, length, clock_.now() - received);
            if (close) {
                shared_.close_forwarded(direction_.source) = true;
                co_return PumpEnd{ForwardOutcome{}, std::move(close)};
            }
        }
    }

    // Ticks, the reception deadline and the other loop's notification.
    boost::asio::awaitable<ForwardResult> watch() {
        for (;;) {
            if (!heard_from_other()) co_await next_event();
            if (ending_) co_await park();
            if (heard_from_other()) {
                // The other loop ended: echo its peer's close frame to ours, if it sent one.
                co_await claim_end();
                ForwardOutcome outcome{std::nullopt, shared_.first_close};
                if (inbox_->close) {
                    Message close = std::move(*inbox_->close);
                    inbox_->close.reset();
                    outcome.close_code = close.close_code();
                    (void)co_await sink_.send(std::move(close));  // the relay ends either way
                }
                co_return outcome;
            }
            if (ticker_.due()) {
                ticker_.taken();
                Message ping = relay_ping();
                ++sends_;
                const std::error_code sent = co_await sink_.send(std::move(ping));
                sent_one();
                if (ending_) co_await park();
                if (sent) {
                    co_await claim_end();
                    co_return std::unexpected(message::to_gateway_error(other(direction_.source), sent));
                }
                continue;
            }
            if (clock_.now() < deadline_) continue;  // a message came meanwhile
            co_await claim_end();
            count_reception_timeout(direction_.timeout_counter);
            co_return std::unexpected(no_answer_to_ping(direction_.source));
        }
    }

    [[nodiscard]] bool heard_from_other() const noexcept { return inbox_->close || inbox_->other_ended; }

    // Until the other loop's word, the next tick or the reception deadline: one wait, which the
    // timer's callback ends too. A loop idles for hours here, and a race of the other loop's
    // word against the timer would hold the frames and spawned tasks of both meanwhile. Each
    // call moves the timer, which withdraws the callback of the one before.
    boost::asio::awaitable<void> next_event() {
        ticker_.wait_no_later_than(deadline_)([inbox = inbox_](boost::system::error_code ec) {
            if (!ec) inbox->wake.notify();
        });
        co_await inbox_->wake.wait();
    }

    // The peer's close frame went on: the other loop echoes it, and the peer's stream ends
    // once the echo has ended the connection (bounded by kCloseHandshakeWait).
    boost::asio::awaitable<ForwardResult> close_handshake(Message close) {
        log_close_sent(span_, direction_.name);
        const std::optional<std::uint16_t> code = close.close_code();
        if (other_inbox_->closed) {
            // The other loop has ended. When it forwarded its own peer's close, that close and
            // ours went both ways, whichever came first and however late this loop got here
            // (a loaded machine may run the other loop's whole handshake between our send and
            // this point): nothing is missing. Without it, our close has nobody to echo it.
            if (!shared_.close_forwarded(other(direction_.source)))
                co_return std::unexpected(notification_refused(span_, direction_.source));
            co_return ForwardOutcome{code, shared_.first_close};
        }
        other_inbox_->close = std::move(close);
        other_inbox_->other_ended = true;
        other_inbox_->wake.notify();
        common::sync::Timer wait(executor_, clock_);
        wait.expires_after(kCloseHandshakeWait);
        (void)co_await common::sync::race(source_.read(), wait.async_wait(boost::asio::deferred));
        co_return ForwardOutcome{code, shared_.first_close};
    }

    // A send to the sink has ended (each is counted in `sends_` while it runs).
    void sent_one() {
        if (--sends_ == 0) sends_done_.notify();
    }

    // This activity ends the loop: the other one does nothing more once it has finished a
    // send in progress, which is let through whole.
    boost::asio::awaitable<void> claim_end() {
        ending_ = true;
        while (sends_ > 0) co_await sends_done_.wait();
    }

    // The other activity ends the loop; this one waits to be cancelled.
    boost::asio::awaitable<void> park() { co_await common::sync::wait_until_cancelled(); }

    boost::asio::any_io_executor executor_;
    const common::logging::Span& span_;
    Direction direction_;
    Source& source_;
    Sink& sink_;
    common::sync::Clock clock_;
    common::sync::CatchingUpTicker ticker_;
    std::optional<common::sync::Duration> timeout_;
    common::sync::Instant deadline_ = common::sync::Instant::max();
    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<Inbox> other_inbox_;
    SharedState& shared_;
    bool ending_ = false;
    int sends_ = 0;
    common::sync::Notify sends_done_;
};

}  // namespace relay_detail

// Relays `client` and `server` (each with `read()` and `send(Message)`, reads and sends
// independent of each other) until both directions have ended or one has failed; the
// first failure ends the other direction at once. Cancelling the relay stops both
// directions where they wait; the connections are left to their owner. `span`, `client` and
// `server` must outlive the relay.
template <class ClientStream, class ServerStream>
boost::asio::awaitable<RelayResult> relay(const common::logging::Span& span, ClientStream& client, ServerStream& server,
                                          RelaySettings settings) {
    namespace asio = boost::asio;
    using relay_detail::ForwardResult;
    relay_detail::log_start(span);
    const auto executor = co_await asio::this_coro::executor;
    relay_detail::SharedState shared;
    auto upstream_inbox = std::make_shared<relay_detail::Inbox>(executor);
    auto downstream_inbox = std::make_shared<relay_detail::Inbox>(executor);
    relay_detail::Forwarder<ClientStream, ServerStream> upstream(
        executor, span, relay_detail::kClientToServer, client, server, settings.server_ping_interval,
        settings.client_reception_timeout, upstream_inbox, downstream_inbox, shared, settings.clock);
    relay_detail::Forwarder<ServerStream, ClientStream> downstream(
        executor, span, relay_detail::kServerToClient, server, client, settings.client_ping_interval,
        settings.server_reception_timeout, downstream_inbox, upstream_inbox, shared, settings.clock);

    // A direction that fails ends the other one at once; one that ends well lets the other
    // finish its own way.
    const auto failed = [](const ForwardResult& result) { return !result.has_value(); };
    auto joined = co_await common::sync::join(upstream.run(), downstream.run(), failed);
    if (joined.stopped_by) {
        ForwardResult& failure = *joined.stopped_by == 0 ? *joined.a : *joined.b;
        co_return std::unexpected(std::move(failure.error()));
    }
    co_return relay_detail::report_closes(span, **joined.a, **joined.b);
}

}  // namespace kestrune::http::splicer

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
// A loop idles as one read: the ticks and the reception deadline are a timer whose callback
// starts a short task for the pings that fell due, and the other loop's word comes as a call.
// What ends a loop from outside its read (the deadline, a failed ping, the other loop's end,
// the relay's stop) gives that read up, and the loop ends in its own task; a send in progress
// is let through first, so that no frame is cut short, and reads are never abandoned in the
// middle of a message while the loop goes on. The relay waits for every task and timer wait
// of its loops before it returns.
//
// Ends that come from outside the peers (the gateway's shutdown, a close request for the
// session) are waits of the relay's owner that the relay starts beside its loops and that stop
// both loops as the relay's own failure would: the relay, its loops and these waits are the
// session's one wait, with no race or task around it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "common/gateway_errors/gateway_error.hpp"
#include "common/logging/log.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/notify.hpp"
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
class Loop;
struct Tasks;
struct LoopEnds;
}  // namespace relay_detail

// How an outside wait reaches the relay that started it.
class RelayStopper {
public:
    RelayStopper(relay_detail::Tasks& tasks, relay_detail::LoopEnds& ends, relay_detail::Loop& a, relay_detail::Loop& b)
        : tasks_(tasks), ends_(ends), a_(a), b_(b) {}
    RelayStopper(const RelayStopper&) = delete;
    RelayStopper& operator=(const RelayStopper&) = delete;

    // Each wait reports its start and its completion (whether its event came or it was
    // withdrawn): the relay returns only once every one has completed.
    void wait_started();
    void wait_completed();
    // Ends both loops at once, sends in progress included, unless the relay is ending already;
    // true when this ended it.
    bool end();

private:
    relay_detail::Tasks& tasks_;
    relay_detail::LoopEnds& ends_;
    relay_detail::Loop& a_;
    relay_detail::Loop& b_;
};

// The waits of a relay's owner that end the relay from outside its peers.
class OutsideEnds {
public:
    virtual ~OutsideEnds() = default;
    // Starts the waits on `executor`; one whose event comes calls `stopper.end()`.
    virtual void start(const boost::asio::any_io_executor& executor, RelayStopper& stopper) = 0;
    // Withdraws the waits still pending: the loops have ended, or the relay was cancelled.
    virtual void withdraw() = 0;
    // Whether one of the waits ended the relay, and the relay's result then.
    [[nodiscard]] virtual bool ended_relay() const = 0;
    [[nodiscard]] virtual GatewayError ending() = 0;
};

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

// The tasks and timer waits of one relay's loops: the loops themselves, their ping tasks and
// their timers' callbacks, each of which refers to a loop. The relay returns once none is left.
struct Tasks {
    explicit Tasks(const boost::asio::any_io_executor& executor) : none_left(executor) {}
    void started() noexcept { ++live; }
    void ended() {
        if (--live == 0) none_left.notify();
    }
    int live = 0;
    common::sync::Notify none_left;
};

// Why a loop ends other than by what it read or sent itself.
enum class Interrupt : std::uint8_t {
    None,
    OtherEnded,  // the other loop ended, maybe after handing over its peer's close frame
    Silence,     // the peer sent nothing for its reception time-out
    PingFailed,  // a ping towards the sink failed
    Stop,        // the relay ends the loop: the other loop failed, or the relay was cancelled
};

// The part of a loop the other loop and the relay talk to: what it was handed, and the way its
// read is given up.
class Loop {
public:
    Loop() = default;
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // The other loop has ended; `close` is its peer's close frame, to echo to this loop's sink.
    void hear_end(std::optional<Message> close = std::nullopt);
    // Ends the loop at once, sends in progress included; its result no longer counts.
    void stop();
    // Whether the loop has ended: nothing handed to it is echoed any more.
    [[nodiscard]] bool closed() const noexcept { return closed_; }
    // For a loop that ended without running (a test's partner).
    void mark_closed() noexcept { closed_ = true; }

protected:
    // Asks the loop to end: its read is given up at once, a send is let through first.
    void interrupt(Interrupt why);
    // Ends the read of the close handshake's wait.
    void give_up_read();

    // The other loop's peer's close frame: kept apart, as the loop holds it only at its end.
    std::unique_ptr<Message> close_;
    Interrupt interrupt_ = Interrupt::None;
    bool running_ = false;  // the loop's task has run and not ended
    bool pinging_ = false;  // its ping task has run and not ended
    bool reading_ = false;  // the loop's task waits in a read of its source
    bool ending_ = false;   // the loop has claimed its end: it starts nothing more
    bool closed_ = false;
    boost::asio::cancellation_signal task_stop_;  // bound to the loop's task
    boost::asio::cancellation_signal ping_stop_;  // bound to its ping task
};

// The relay was cancelled: both loops stop and the outside waits are withdrawn.
void stop_all(Loop& a, Loop& b, OutsideEnds* outside);

// One direction: reads `source`, writes `sink`.
template <class Source, class Sink>
class Forwarder : public Loop {
public:
    Forwarder(const boost::asio::any_io_executor& executor, const common::logging::Span& span,
              const Direction& direction, Source& source, Sink& sink, std::chrono::steady_clock::duration ping_interval,
              std::optional<std::chrono::steady_clock::duration> reception_timeout, SharedState& shared, Tasks& tasks,
              common::sync::Clock clock)
        : span_(span),
          direction_(direction),
          source_(source),
          sink_(sink),
          ticker_(executor, clock, ping_interval),
          shared_(shared),
          tasks_(tasks) {
        if (reception_timeout) {
            timeout_ = *reception_timeout;
            deadline_ = clock.now() + *timeout_;
        }
    }

    // The loop that reads this one's sink.
    void pair_with(Loop& other) noexcept { other_ = &other; }

    // Runs the loop in a task of its own; `done(thrown, result())` gets its end.
    template <class Done>
    void start(Done done) {
        tasks_.started();
        boost::asio::co_spawn(ticker_.get_executor(), run(),
                              boost::asio::bind_cancellation_slot(
                                  task_stop_.slot(), [this, done = std::move(done)](std::exception_ptr thrown) {
                                      running_ = false;
                                      ending_ = true;
                                      ticker_.cancel();
                                      done(std::move(thrown), result_);
                                      tasks_.ended();
                                  }));
    }

    // How the loop ended; an outcome with nothing in it until then, or when it threw or was
    // stopped.
    [[nodiscard]] const ForwardResult& result() const noexcept { return result_; }
    [[nodiscard]] ForwardResult& result() noexcept { return result_; }

private:
    // Why the read loop stopped, for the end that follows it.
    struct LoopStop {
        enum class Why : std::uint8_t {
            Word,         // the watch or the other loop asked (interrupt_ says why)
            ReadFailed,   // `error`
            SourceEnded,  // the source's stream ended without a close frame
            Close,        // the message read is the peer's close frame
            SendFailed,   // `error`
        };
        Why why = Why::Word;
        std::error_code error;
        std::size_t length = 0;  // of the close frame
        common::sync::Instant received{};
    };

    // Reads and forwards until the loop ends, through one message whose buffer every read
    // refills: no allocation per message once it has grown to the peer's message size. An
    // idle loop is this one frame waiting in its read; what ends the loop is handled in a
    // frame of its own, made only then, so that the closing handshake's and the errors'
    // locals weigh on no idle loop. The result is kept in the loop rather than carried by
    // the task, whose frames would each hold room for it while the loop idles.
    boost::asio::awaitable<void> run() {
        // The loop's word to its own task ends a wait; what follows goes on, and says why.
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        // Only a task that has run may be cancelled (Asio 1.81 throws out of the
        // context's run for one cancelled before it first runs).
        running_ = true;
        if (!ending_) arm_watch();
        Message message;
        LoopStop stop;
        for (;;) {
            if (interrupt_ != Interrupt::None) break;
            reading_ = true;
            const websocket_protocol::ReadIntoResult item = co_await source_.read_into(message);
            reading_ = false;
            if (interrupt_ != Interrupt::None) break;  // the read was given up
            if (!item) {
                stop = {LoopStop::Why::ReadFailed, item.error()};
                break;
            }
            if (!*item) {
                stop.why = LoopStop::Why::SourceEnded;
                break;
            }
            const auto received = ticker_.clock().now();
            if (timeout_) deadline_ = received + *timeout_;
            const std::size_t length = payload_length(message, direction_.source);
            count_received(direction_.source, length);
            if (message.kind == websocket_protocol::MessageKind::Ping ||
                message.kind == websocket_protocol::MessageKind::Pong)
                continue;
            if (message.kind == websocket_protocol::MessageKind::Close) {
                stop = {LoopStop::Why::Close, {}, length, received};
                break;
            }
            ++sends_;
            const std::error_code sent = co_await sink_.send_in_place(message);
            sent_one();
            if (interrupt_ != Interrupt::None) break;
            if (sent) {
                stop = {LoopStop::Why::SendFailed, sent};
                break;
            }
            count_forwarded(direction_.source, length, ticker_.clock().now() - received);
        }
        co_await finish(stop, message);
    }

    // The loop's end after its read loop stopped, into `result_`; `message` is the last one
    // read. `stop` by reference: run's frame, which outlives the call, keeps no second copy.
    boost::asio::awaitable<void> finish(const LoopStop& stop, Message& message) {
        switch (stop.why) {
            case LoopStop::Why::Word:
                if (interrupt_ == Interrupt::Stop) co_return;
                result_ = co_await end_at_word();
                break;
            case LoopStop::Why::ReadFailed:
                co_await claim_end();
                result_ = std::unexpected(message::to_gateway_error(direction_.source, stop.error));
                break;
            case LoopStop::Why::SourceEnded: co_await claim_end(); break;
            case LoopStop::Why::Close: result_ = co_await forward_close(message, stop.length, stop.received); break;
            case LoopStop::Why::SendFailed:
                co_await claim_end();
                result_ = std::unexpected(message::to_gateway_error(other(direction_.source), stop.error));
                break;
        }
        ticker_.cancel();
        // The other loop hears of the end at once, and a close frame it forwards from now on
        // finds nobody to echo it.
        closed_ = true;
        if (other_ != nullptr) other_->hear_end();
    }

    // The peer's close frame goes on, and the closing handshake follows.
    boost::asio::awaitable<ForwardResult> forward_close(Message& message, std::size_t length,
                                                        common::sync::Instant received) {
        co_await claim_end();
        if (!shared_.first_close) shared_.first_close = direction_.source;
        Message close = message;
        ++sends_;
        const std::error_code sent = co_await sink_.send_in_place(message);
        sent_one();
        if (sent) co_return std::unexpected(message::to_gateway_error(other(direction_.source), sent));
        count_forwarded(direction_.source, length, ticker_.clock().now() - received);
        shared_.close_forwarded(direction_.source) = true;
        co_return co_await close_handshake(std::move(close));
    }

    // The end the watch or the other loop asked for.
    boost::asio::awaitable<ForwardResult> end_at_word() {
        // The given-up read cancelled this task; the waits below are the loop's own.
        co_await boost::asio::this_coro::reset_cancellation_state();
        co_await claim_end();
        switch (interrupt_) {
            case Interrupt::Silence:
                count_reception_timeout(direction_.timeout_counter);
                co_return std::unexpected(no_answer_to_ping(direction_.source));
            case Interrupt::PingFailed:
                co_return std::unexpected(message::to_gateway_error(other(direction_.source), ping_error_));
            default: break;
        }
        // The other loop ended: echo its peer's close frame to ours, if it sent one.
        ForwardOutcome outcome{std::nullopt, shared_.first_close};
        if (close_) {
            Message close = std::move(*close_);
            close_.reset();
            outcome.close_code = close.close_code();
            (void)co_await sink_.send(std::move(close));  // the relay ends either way
        }
        co_return outcome;
    }

    // The peer's close frame went on: the other loop echoes it, and the peer's stream ends
    // once the echo has ended the connection (bounded by kCloseHandshakeWait).
    boost::asio::awaitable<ForwardResult> close_handshake(Message close) {
        log_close_sent(span_, direction_.name);
        const std::optional<std::uint16_t> code = close.close_code();
        if (other_ == nullptr || other_->closed()) {
            // The other loop has ended. When it forwarded its own peer's close, that close and
            // ours went both ways, whichever came first and however late this loop got here
            // (a loaded machine may run the other loop's whole handshake between our send and
            // this point): nothing is missing. Without it, our close has nobody to echo it.
            if (!shared_.close_forwarded(other(direction_.source)))
                co_return std::unexpected(notification_refused(span_, direction_.source));
            co_return ForwardOutcome{code, shared_.first_close};
        }
        other_->hear_end(std::move(close));
        common::sync::Timer wait(ticker_.get_executor(), ticker_.clock());
        wait.expires_after(kCloseHandshakeWait);
        tasks_.started();
        wait.async_wait([this](boost::system::error_code ec) {
            if (!ec) give_up_read();
            tasks_.ended();
        });
        reading_ = true;
        (void)co_await source_.read();
        reading_ = false;
        wait.cancel();
        co_return ForwardOutcome{code, shared_.first_close};
    }

    // Until the next tick or the reception deadline. A message moves the deadline without
    // moving the timer: the callback finds the deadline ahead and waits again.
    void arm_watch() {
        tasks_.started();
        ticker_.wait_no_later_than(deadline_)([this](boost::system::error_code ec) {
            if (!ec && !ending_) watch();
            tasks_.ended();
        });
    }

    void watch() {
        if (ticker_.due()) {
            start_pings();
        } else if (ticker_.clock().now() < deadline_) {
            arm_watch();  // a message came meanwhile
        } else {
            interrupt(Interrupt::Silence);
        }
    }

    // The pings that fell due, in a task that ends with them; the watch goes on after it.
    void start_pings() {
        ++sends_;
        tasks_.started();
        boost::asio::co_spawn(ticker_.get_executor(), send_pings(),
                              boost::asio::bind_cancellation_slot(
                                  ping_stop_.slot(), [this](const std::exception_ptr& thrown, std::error_code sent) {
                                      pinging_ = false;
                                      sent_one();
                                      if (!ending_ && !thrown) {
                                          if (sent) {
                                              ping_error_ = sent;
                                              interrupt(Interrupt::PingFailed);
                                          } else {
                                              arm_watch();
                                          }
                                      }
                                      tasks_.ended();
                                  }));
    }

    boost::asio::awaitable<std::error_code> send_pings() {
        pinging_ = true;  // from now on the task may be cancelled
        while (!ending_ && ticker_.due()) {
            ticker_.taken();
            if (const std::error_code sent = co_await sink_.send(relay_ping())) co_return sent;
        }
        co_return std::error_code{};
    }

    // A send to the sink has ended (each is counted in `sends_` while it runs).
    void sent_one() {
        if (--sends_ == 0 && sends_done_) sends_done_->notify();
    }

    // This loop ends: it starts nothing more, and lets a ping in progress finish whole.
    boost::asio::awaitable<void> claim_end() {
        ending_ = true;
        ticker_.cancel();
        if (sends_ == 0) co_return;
        if (!sends_done_) sends_done_.emplace(ticker_.get_executor());
        while (sends_ > 0) co_await sends_done_->wait();
    }

    const common::logging::Span& span_;
    const Direction& direction_;  // kClientToServer or kServerToClient
    Source& source_;
    Sink& sink_;
    // Also the loop's executor and clock: the relay's frame, which holds both loops for the
    // session's life, keeps no copy of them beside the timer's.
    common::sync::CatchingUpTicker ticker_;
    std::optional<common::sync::Duration> timeout_;
    common::sync::Instant deadline_ = common::sync::Instant::max();
    Loop* other_ = nullptr;
    SharedState& shared_;
    Tasks& tasks_;
    int sends_ = 0;
    std::optional<common::sync::Notify> sends_done_;  // made by the first end that must wait
    std::error_code ping_error_;
    ForwardResult result_ = ForwardOutcome{};
};

// How the two loops of a relay ended (their results stay in the loops).
struct LoopEnds {
    std::exception_ptr thrown[2];
    std::optional<std::uint8_t> stopped_by;  // the loop (0 or 1) whose failure stopped the other
    bool stopped_from_outside = false;       // an outside wait stopped both
    int ended = 0;                           // loops whose task has ended

    [[nodiscard]] bool stopped() const noexcept { return stopped_by.has_value() || stopped_from_outside; }
};

// Starts both loops, each ending the other when it fails, then the outside waits (none:
// no outside end). A plain function: the loops' completion callbacks are made here, not
// kept in the relay's frame, which lives as long as the session.
template <class Upstream, class Downstream>
void start_loops(const boost::asio::any_io_executor& executor, Upstream& upstream, Downstream& downstream,
                 LoopEnds& ends, RelayStopper& stopper, OutsideEnds* outside) {
    // A direction that fails ends the other one at once; one that ends well lets the other
    // finish its own way.
    const auto record = [&ends, outside](std::uint8_t index, Loop& other) {
        return [&ends, &other, outside, index](std::exception_ptr thrown, const ForwardResult& result) {
            // The outside waits go once both loops have ended, whatever ended them.
            if (++ends.ended == 2 && outside != nullptr) outside->withdraw();
            if (ends.stopped()) return;  // stopped: what it gives no longer counts
            if (thrown || !result) {
                ends.stopped_by = index;
                other.stop();
            }
            ends.thrown[index] = std::move(thrown);
        };
    };
    upstream.start(record(0, downstream));
    downstream.start(record(1, upstream));
    if (outside != nullptr) outside->start(executor, stopper);
}

// The relay's result once no task or wait of its loops is left: operation_aborted thrown
// when the relay was cancelled, the outside end, the failure that stopped the loops
// (rethrown when it was thrown), or else the closes both loops report. A plain function:
// the relay's frame, which lives as long as the session, keeps no room for these results.
[[nodiscard]] RelayResult relay_result(const common::logging::Span& span, bool cancelled, LoopEnds& ends,
                                       ForwardResult& upstream, ForwardResult& downstream, OutsideEnds* outside);

}  // namespace relay_detail

// Relays `client` and `server` (each with `read()`, `read_into()`, `send(Message)` and
// `send_in_place()`, reads and sends independent of each other) until both directions have
// ended or one has failed; the first failure ends the other direction at once. An outside
// wait whose event comes ends both at once, with `outside->ending()` as the result. Cancelling
// the relay stops both directions where they wait; the connections are left to their owner.
// `span`, `client`, `server` and `outside` (none: no outside end) must outlive the relay.
template <class ClientStream, class ServerStream>
boost::asio::awaitable<RelayResult> relay(const common::logging::Span& span, ClientStream& client, ServerStream& server,
                                          RelaySettings settings, OutsideEnds* outside) {
    namespace asio = boost::asio;
    relay_detail::log_start(span);
    const auto executor = co_await asio::this_coro::executor;
    relay_detail::SharedState shared;
    relay_detail::Tasks tasks(executor);
    relay_detail::Forwarder<ClientStream, ServerStream> upstream(
        executor, span, relay_detail::kClientToServer, client, server, settings.server_ping_interval,
        settings.client_reception_timeout, shared, tasks, settings.clock);
    relay_detail::Forwarder<ServerStream, ClientStream> downstream(
        executor, span, relay_detail::kServerToClient, server, client, settings.client_ping_interval,
        settings.server_reception_timeout, shared, tasks, settings.clock);
    upstream.pair_with(downstream);
    downstream.pair_with(upstream);
    relay_detail::LoopEnds ends;
    RelayStopper stopper(tasks, ends, upstream, downstream);
    relay_detail::start_loops(executor, upstream, downstream, ends, stopper, outside);
    // The loops refer to this frame: it goes on only once no task or wait of theirs is left,
    // even when the relay is cancelled meanwhile. The wait sits in this frame, the idle
    // relay's only one, rather than in a coroutine of its own.
    bool cancelled = false;
    while (tasks.live > 0) {
        const auto [waited] = co_await tasks.none_left.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!waited) continue;
        if (waited != asio::error::operation_aborted) throw boost::system::system_error(waited);
        if (!cancelled) relay_detail::stop_all(upstream, downstream, outside);
        cancelled = true;
        co_await asio::this_coro::reset_cancellation_state();
    }
    co_return relay_detail::relay_result(span, cancelled, ends, upstream.result(), downstream.result(), outside);
}

// The relay with no outside end.
template <class ClientStream, class ServerStream>
boost::asio::awaitable<RelayResult> relay(const common::logging::Span& span, ClientStream& client, ServerStream& server,
                                          RelaySettings settings) {
    OutsideEnds* none = nullptr;
    return relay(span, client, server, std::move(settings), none);
}

}  // namespace kestrune::http::splicer

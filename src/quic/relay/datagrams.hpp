#pragma once

// The datagram relay of a QUIC connection: client and server datagrams copied both ways,
// one at a time and unchanged, and, when the server accepted network statistics, a control
// datagram towards the server at a fixed interval (the first at once) reporting the client
// leg's round-trip time.
//
// A datagram the other connection cannot carry (too large, unsupported by its peer,
// disabled) is dropped with a DEBUG line, at most one a second per connection; only a lost
// connection ends the relay, and so does a control datagram that cannot be sent. The relay
// ends with the first direction that ends, always with an error.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/logging/log.hpp"
#include "common/orbel/control/control_datagram.hpp"
#include "common/sync/first_of.hpp"
#include "common/sync/ticker.hpp"
#include "quic/relay/forwarding.hpp"
#include "quic/relay/outcomes.hpp"
#include "quic/transport/interfaces.hpp"

namespace kestrune::quic::relay {

namespace datagrams_detail {

// The drop lines of one connection: at most one a second.
struct DropLog {
    std::optional<std::chrono::steady_clock::time_point> last;
};
void log_dropped(const common::logging::Span& span, DropLog& log, std::size_t bytes, Side destination,
                 const GatewayError& error);
[[nodiscard]] GatewayError missing_datagrams(std::string_view leg);
[[nodiscard]] GatewayError network_stats_failed(GatewayError error);

// Relays one datagram read from `source`'s reader; an error when the direction ends.
template <class Datagram, class Writer>
std::optional<GatewayError> relay_one(const common::logging::Span& span, Datagram datagram, Writer& writer, Side source,
                                      DropLog& drops) {
    const Side destination = forwarding_detail::other(source);
    const std::size_t size = datagram.size();
    const auto t0 = std::chrono::steady_clock::now();
    if (source == Side::ClientSide) forwarding_detail::count_client_in(size);
    auto written = writer.write_datagram(std::move(datagram));
    if (!written) {
        if (written.error().refusal == transport::DatagramRefusal::ConnectionLost) {
            written.error().error.set_side(destination);
            return std::move(written.error().error);
        }
        log_dropped(span, drops, size, destination, written.error().error);
        return std::nullopt;
    }
    forwarding_detail::count_forwarded(destination, size, std::chrono::steady_clock::now() - t0);
    return std::nullopt;
}

// What one look at a connection did: relayed a datagram it held, or found the direction
// ended.
struct Look {
    bool relayed = false;
    std::optional<GatewayError> ended;
};

// Relays the datagram `source`'s reader holds now, if any.
template <class Reader, class Writer>
Look relay_held(const common::logging::Span& span, Reader& reader, Writer& writer, Side source, DropLog& drops) {
    auto datagram = reader.try_read_datagram();
    if (!datagram) return Look{};
    if (!*datagram) {
        datagram->error().set_side(source);
        return Look{false, std::move(datagram->error())};
    }
    return Look{true, relay_one(span, std::move(**datagram), writer, source, drops)};
}

// One control datagram towards the server; an error when it cannot be sent.
template <class Datagram, class Connection, class Writer>
std::optional<GatewayError> send_control_datagram(Connection& client, Writer& writer, std::uint64_t counter) {
    Datagram control = Datagram::from_vector(common::control::encode_control_datagram(counter, client.stats().rtt));
    auto sent = writer.write_datagram(std::move(control));
    if (!sent) return network_stats_failed(std::move(sent.error().error));
    return std::nullopt;
}

// What the relay works on for its life, in one place that does not move while its waits
// hold on to the readers and the control tick's timer.
template <class Connection>
struct Legs {
    Connection& client;
    typename Connection::DatagramsReader client_reader;
    typename Connection::DatagramsWriter client_writer;
    typename Connection::DatagramsReader server_reader;
    typename Connection::DatagramsWriter server_writer;
    std::optional<common::sync::SkippingTicker> control;
    std::uint64_t intermediate_counter;
    DropLog drops;
};

// The legs, or the Internal error of a connection without a datagram channel, in one block
// made once: the relay's operation, which an idle session holds for its life, keeps a pointer
// and no room for an error it will not have.
template <class Connection>
using LegsOrMissing = std::unique_ptr<std::expected<Legs<Connection>, GatewayError>>;

// Both directions and the control datagrams in one loop, as a plain operation: it relays what
// the connections hold, a datagram of each in turn, and only when both are empty waits for
// either (or the next control datagram) as plain operations in one group that ends with the
// first of them (common/sync/first_of.hpp). Writes never wait, so neither direction holds the
// other up, and an idle relay holds no task or frame, only this operation's state and its
// group's. Completes with the relay's verdict, or none once cancelled.
template <class Connection>
struct SpliceDatagrams {
    // Hands a missing channel's error over from outside the operation's initiation.
    struct Missing {};

    common::logging::Span span;
    LegsOrMissing<Connection> taken;

    template <class Self>
    void operator()(Self& self) {
        if (!*taken) {
            boost::asio::post(self.get_executor(), boost::asio::append(std::move(self), Missing{}));
            return;
        }
        KLOG_INFO(span, "Start splicer operation");
        // The start waits at once, so that a handler is never called from inside its
        // initiating function: whatever is held or due completes the wait at once.
        wait(self);
    }
    template <class Self>
    void operator()(Self& self, Missing) {
        self.complete(std::optional<RelayResult>(std::unexpected(std::move(taken->error()))));
    }
    // A wait's completion: which operation ended it does not matter, the loop looks at all.
    template <class Self, class Values>
    void operator()(Self& self, bool /*caller_cancelled*/, std::size_t /*winner*/, Values&& /*unused*/) {
        if (self.cancelled() != boost::asio::cancellation_type::none) {
            self.complete(std::optional<RelayResult>());
            return;
        }
        run(self);
    }

private:
    template <class Self>
    void run(Self& self) {
        Legs<Connection>& l = **taken;
        using Datagram = typename Connection::DatagramsReader::Datagram;
        for (;;) {
            auto from_client = relay_held(span, l.client_reader, l.server_writer, Side::ClientSide, l.drops);
            if (from_client.ended) return end(self, std::move(*from_client.ended));
            auto from_server = relay_held(span, l.server_reader, l.client_writer, Side::ServerSide, l.drops);
            if (from_server.ended) return end(self, std::move(*from_server.ended));
            if (l.control && l.control->due()) {
                l.control->taken();
                if (auto failed = send_control_datagram<Datagram>(l.client, l.server_writer, l.intermediate_counter))
                    return end(self, std::move(*failed));
            }
            if (!from_client.relayed && !from_server.relayed) return wait(self);
        }
    }

    template <class Self>
    void wait(Self& self) {
        namespace asio = boost::asio;
        Legs<Connection>& l = **taken;
        if (l.control) {
            common::sync::first_of(std::move(self), l.client_reader.async_wait_datagram(asio::deferred),
                                   l.server_reader.async_wait_datagram(asio::deferred), l.control->wait());
        } else {
            common::sync::first_of(std::move(self), l.client_reader.async_wait_datagram(asio::deferred),
                                   l.server_reader.async_wait_datagram(asio::deferred));
        }
    }

    template <class Self>
    void end(Self& self, GatewayError error) {
        RelayResult result = std::unexpected(std::move(error));
        log_splice_operation_result(span, result);
        self.complete(std::optional<RelayResult>(std::move(result)));
    }
};

}  // namespace datagrams_detail

// Takes the datagram channels of both connections for the relay, and makes its control tick:
// `control_interval` is set when the server accepted network statistics and the interval is
// not 0; `intermediate_counter` is the counter as forwarded to the server; the control
// datagrams keep time on `clock`. A connection without a datagram channel gives the Internal
// error the relay ends with.
template <transport::QuicConnection Connection>
boost::asio::awaitable<datagrams_detail::LegsOrMissing<Connection>> datagram_legs(
    std::optional<std::chrono::steady_clock::duration> control_interval, Connection& client, Connection& server,
    std::uint64_t intermediate_counter, common::sync::Clock clock) {
    using Taken = typename datagrams_detail::LegsOrMissing<Connection>::element_type;
    auto client_pair = co_await client.datagrams();
    if (!client_pair) co_return std::make_unique<Taken>(std::unexpect, datagrams_detail::missing_datagrams("client"));
    auto server_pair = co_await server.datagrams();
    if (!server_pair) co_return std::make_unique<Taken>(std::unexpect, datagrams_detail::missing_datagrams("server"));
    auto legs = std::make_unique<Taken>(std::in_place, client, std::move(client_pair->first),
                                        std::move(client_pair->second), std::move(server_pair->first),
                                        std::move(server_pair->second), std::nullopt, intermediate_counter,
                                        datagrams_detail::DropLog{});
    if (control_interval) {
        (*legs)->control.emplace(co_await boost::asio::this_coro::executor, clock, *control_interval);
    }
    co_return legs;
}

// Both directions of the datagram relay inside `span` ("Datagrams"), with its start line and
// its verdict, as a plain asynchronous operation over what datagram_legs took. Its completion
// is void(std::optional<RelayResult>): the result, or none once cancelled. A missing channel's
// error is the result at once, with no line logged.
template <class Connection, class Token>
auto splice_datagrams(common::logging::Span span, datagrams_detail::LegsOrMissing<Connection> legs, Token&& token) {
    return boost::asio::async_compose<Token, void(std::optional<RelayResult>)>(
        datagrams_detail::SpliceDatagrams<Connection>{std::move(span), std::move(legs)}, token);
}

}  // namespace kestrune::quic::relay

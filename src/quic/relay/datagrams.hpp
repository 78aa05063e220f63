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
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/logging/log.hpp"
#include "common/orbel/control/control_datagram.hpp"
#include "common/sync/race.hpp"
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
boost::asio::awaitable<std::optional<GatewayError>> relay_one(const common::logging::Span& span, Datagram datagram,
                                                              Writer& writer, Side source, DropLog& drops) {
    const Side destination = forwarding_detail::other(source);
    const std::size_t size = datagram.size();
    const auto t0 = std::chrono::steady_clock::now();
    if (source == Side::ClientSide) forwarding_detail::count_client_in(size);
    auto written = co_await writer.write_datagram(std::move(datagram));
    if (!written) {
        if (written.error().refusal == transport::DatagramRefusal::ConnectionLost) {
            written.error().error.set_side(destination);
            co_return std::move(written.error().error);
        }
        log_dropped(span, drops, size, destination, written.error().error);
        co_return std::nullopt;
    }
    forwarding_detail::count_forwarded(destination, size, std::chrono::steady_clock::now() - t0);
    co_return std::nullopt;
}

// What one look at a connection did: relayed a datagram it held, or found the direction
// ended.
struct Look {
    bool relayed = false;
    std::optional<GatewayError> ended;
};

// Relays the datagram `source`'s reader holds now, if any.
template <class Reader, class Writer>
boost::asio::awaitable<Look> relay_held(const common::logging::Span& span, Reader& reader, Writer& writer, Side source,
                                        DropLog& drops) {
    auto datagram = reader.try_read_datagram();
    if (!datagram) co_return Look{};
    if (!*datagram) {
        datagram->error().set_side(source);
        co_return Look{false, std::move(datagram->error())};
    }
    auto ended = co_await relay_one(span, std::move(**datagram), writer, source, drops);
    co_return Look{true, std::move(ended)};
}

// One control datagram towards the server; an error when it cannot be sent.
template <class Datagram, class Connection, class Writer>
boost::asio::awaitable<std::optional<GatewayError>> send_control_datagram(Connection& client, Writer& writer,
                                                                          std::uint64_t counter) {
    Datagram control = Datagram::from_vector(common::control::encode_control_datagram(counter, client.stats().rtt));
    auto sent = co_await writer.write_datagram(std::move(control));
    if (!sent) co_return network_stats_failed(std::move(sent.error().error));
    co_return std::nullopt;
}

}  // namespace datagrams_detail

// Both directions of the datagram relay inside `span` ("Datagrams"), with its start line and
// its verdict. `control_interval` is set when the server accepted network statistics and
// the interval is not 0; `intermediate_counter` is the counter as forwarded to the server;
// the control datagrams keep time on `clock`. A connection without a datagram channel is an
// Internal error, not reported here.
template <transport::QuicConnection Connection>
boost::asio::awaitable<RelayResult> try_splice_datagrams(
    common::logging::Span span, std::optional<std::chrono::steady_clock::duration> control_interval, Connection& client,
    Connection& server, std::uint64_t intermediate_counter, common::sync::Clock clock) {
    auto client_pair = co_await client.datagrams();
    if (!client_pair) co_return std::unexpected(datagrams_detail::missing_datagrams("client"));
    auto server_pair = co_await server.datagrams();
    if (!server_pair) co_return std::unexpected(datagrams_detail::missing_datagrams("server"));
    KLOG_INFO(span, "Start splicer operation");
    datagrams_detail::DropLog drops;
    using Datagram = typename Connection::DatagramsReader::Datagram;
    auto& [client_reader, client_writer] = *client_pair;
    auto& [server_reader, server_writer] = *server_pair;
    namespace asio = boost::asio;
    std::optional<common::sync::SkippingTicker> control;
    if (control_interval) control.emplace(co_await asio::this_coro::executor, clock, *control_interval);
    // One loop for both directions and the control datagrams: it relays what the connections
    // hold, a datagram of each in turn, and only when both are empty waits for either (or the
    // next control datagram) as plain operations in one race. Writes never wait, so neither
    // direction holds the other up, and an idle relay holds no task or frame but this one.
    std::optional<GatewayError> ended;
    while (!ended) {
        auto from_client = co_await datagrams_detail::relay_held(span, client_reader, server_writer, Side::ClientSide,
                                                                 drops);
        if (from_client.ended) {
            ended = std::move(from_client.ended);
            break;
        }
        auto from_server = co_await datagrams_detail::relay_held(span, server_reader, client_writer, Side::ServerSide,
                                                                 drops);
        if (from_server.ended) {
            ended = std::move(from_server.ended);
            break;
        }
        if (control && control->due()) {
            control->taken();
            ended = co_await datagrams_detail::send_control_datagram<Datagram>(client, server_writer,
                                                                               intermediate_counter);
            if (ended) break;
        }
        if (from_client.relayed || from_server.relayed) continue;
        if (control) {
            auto woken = co_await common::sync::race(client_reader.async_wait_datagram(asio::deferred),
                                                     server_reader.async_wait_datagram(asio::deferred),
                                                     control->wait());
            (void)woken;
        } else {
            auto woken = co_await common::sync::race(client_reader.async_wait_datagram(asio::deferred),
                                                     server_reader.async_wait_datagram(asio::deferred));
            (void)woken;
        }
    }
    RelayResult result = std::unexpected(std::move(*ended));
    log_splice_operation_result(span, result);
    co_return result;
}

}  // namespace kestrune::quic::relay

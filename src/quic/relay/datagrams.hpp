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
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

template <class Reader, class Writer>
boost::asio::awaitable<std::optional<GatewayError>> forward_datagrams(common::logging::Span span, Reader& reader,
                                                                      Writer& writer, Side source, DropLog& drops) {
    for (;;) {
        auto datagram = co_await reader.read_datagram();
        if (!datagram) {
            datagram.error().set_side(source);
            co_return std::move(datagram.error());
        }
        auto ended = co_await relay_one(span, std::move(*datagram), writer, source, drops);
        if (ended) co_return ended;
    }
}

// The control datagrams towards the server, the first at once and then one per interval,
// until one cannot be sent. The ticker runs beside the relay rather than being raced against
// each read: a race per datagram would cost two coroutine frames and a timer re-armed for
// every datagram relayed.
template <class Datagram, class Connection, class Writer>
boost::asio::awaitable<std::optional<GatewayError>> send_control_datagrams(Connection& client, Writer& writer,
                                                                           std::chrono::steady_clock::duration interval,
                                                                           std::uint64_t counter,
                                                                           common::sync::Clock clock) {
    common::sync::SkippingTicker ticker(co_await boost::asio::this_coro::executor, clock, interval);
    for (;;) {
        co_await ticker.wait();
        ticker.taken();
        Datagram control = Datagram::from_vector(common::control::encode_control_datagram(counter, client.stats().rtt));
        auto sent = co_await writer.write_datagram(std::move(control));
        if (!sent) co_return network_stats_failed(std::move(sent.error().error));
    }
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
    // The two directions and the control datagrams in one select, not nested ones: an idle
    // session holds every frame and spawned task of it for its life. The first to end
    // decides; the others are stopped.
    using Datagram = typename Connection::DatagramsReader::Datagram;
    std::vector<boost::asio::awaitable<std::optional<GatewayError>>> activities;
    activities.push_back(
        datagrams_detail::forward_datagrams(span, client_pair->first, server_pair->second, Side::ClientSide, drops));
    activities.push_back(
        datagrams_detail::forward_datagrams(span, server_pair->first, client_pair->second, Side::ServerSide, drops));
    if (control_interval) {
        activities.push_back(datagrams_detail::send_control_datagrams<Datagram>(
            client, server_pair->second, *control_interval, intermediate_counter, clock));
    }
    auto first = co_await common::sync::race_all(std::move(activities));
    RelayResult result = std::unexpected(std::move(*first.result));
    log_splice_operation_result(span, result);
    co_return result;
}

}  // namespace kestrune::quic::relay

/*
 * Turns two snapshots of one QUIC leg's transport statistics into a report. The periodic reporter
 * takes a snapshot, gets the change since the last one from delta, and passes both to
 * report_connection_stats with the peer's address. That writes a text line built by
 * display_connection_stats, then a JSON event, then the metrics. Nothing here keeps state between
 * reports: the caller holds the previous snapshot and must replace it after each report, or the
 * same losses would be added to the counters twice.
 */
#include "quic/relay/stats/connection_stats.hpp"

#include <fmt/format.h>

#include "common/observability/metrics/emit.hpp"
#include "common/text_utils/ip_text.hpp"

namespace kestrune::quic::relay::stats {

namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::quic::transport::stats";

// Stops at zero because the values are unsigned: a counter that went from 8 to 5 would otherwise
// wrap to a huge change. From 5 to 8 the result is 3.
std::uint64_t minus(std::uint64_t current, std::uint64_t previous) {
    return current > previous ? current - previous : 0;
}

// Cuts the fraction off rather than rounding: 12.9 ms becomes 12, and a round trip under one
// millisecond shows as 0.
std::uint64_t whole_milliseconds(std::chrono::nanoseconds rtt) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count());
}

}  // namespace

// Starts from a copy of the current snapshot, so a field not overwritten below keeps its current
// value, as rtt and cwnd do. A counter added to the statistics needs its own line here, or its
// total would be reported as a change. With a zeroed previous snapshot, as on the first report,
// the change equals the total.
QuicConnectionStats delta(const QuicConnectionStats& current, const QuicConnectionStats& previous) {
    QuicConnectionStats change = current;
    change.congestion_events = minus(current.congestion_events, previous.congestion_events);
    change.lost_bytes = minus(current.lost_bytes, previous.lost_bytes);
    change.lost_packets = minus(current.lost_packets, previous.lost_packets);
    change.sent_packets = minus(current.sent_packets, previous.sent_packets);
    change.udp_packets_tx = minus(current.udp_packets_tx, previous.udp_packets_tx);
    change.udp_packets_rx = minus(current.udp_packets_rx, previous.udp_packets_rx);
    change.udp_bytes_tx = minus(current.udp_bytes_tx, previous.udp_bytes_tx);
    change.udp_bytes_rx = minus(current.udp_bytes_rx, previous.udp_bytes_rx);
    change.datagram_frames_tx = minus(current.datagram_frames_tx, previous.datagram_frames_tx);
    change.datagram_frames_rx = minus(current.datagram_frames_rx, previous.datagram_frames_rx);
    change.stream_frames_tx = minus(current.stream_frames_tx, previous.stream_frames_tx);
    change.stream_frames_rx = minus(current.stream_frames_rx, previous.stream_frames_rx);
    change.ack_frames_tx = minus(current.ack_frames_tx, previous.ack_frames_tx);
    change.ack_frames_rx = minus(current.ack_frames_rx, previous.ack_frames_rx);
    return change;
}

// Each counter takes two placeholders, its total from c and then its change from d, while rtt and
// cwnd appear once. Arguments are matched by position only, so a new field must go into the text
// and the list at the same place; a swap of two numbers would still compile. Doubled braces print
// as single ones.
std::string display_connection_stats(const QuicConnectionStats& c, const QuicConnectionStats& d,
                                     const boost::asio::ip::udp::endpoint& remote) {
    return fmt::format(
        "Connection Stats {{ rtt: {} ms, cwnd: {} bytes, congestion events: {}, congestion events delta: {}, lost "
        "bytes: {}, lost bytes delta: {}, lost packets: {}, lost packets delta: {}, sent packets: {}, sent packets "
        "delta: {}, udp packets tx: {}, udp packets tx delta: {}, udp packets rx: {}, udp packets rx delta: {}, udp "
        "bytes tx: {}, udp bytes tx delta: {}, udp bytes rx: {}, udp bytes rx delta: {}, DATAGRAM frames tx: {}, "
        "DATAGRAM frames tx delta: {}, DATAGRAM frames rx: {}, DATAGRAM frames rx delta: {}, STREAM frames tx: {}, "
        "STREAM frames tx delta: {}, STREAM frames rx: {}, STREAM frames rx delta: {}, ACK frames tx: {}, ACK frames "
        "tx delta: {}, ACK frames rx: {}, ACK frames rx delta: {}, Remote address: {} }}",
        whole_milliseconds(c.rtt), c.cwnd, c.congestion_events, d.congestion_events, c.lost_bytes, d.lost_bytes,
        c.lost_packets, d.lost_packets, c.sent_packets, d.sent_packets, c.udp_packets_tx, d.udp_packets_tx,
        c.udp_packets_rx, d.udp_packets_rx, c.udp_bytes_tx, d.udp_bytes_tx, c.udp_bytes_rx, d.udp_bytes_rx,
        c.datagram_frames_tx, d.datagram_frames_tx, c.datagram_frames_rx, d.datagram_frames_rx, c.stream_frames_tx,
        d.stream_frames_tx, c.stream_frames_rx, d.stream_frames_rx, c.ack_frames_tx, d.ack_frames_tx, c.ack_frames_rx,
        d.ack_frames_rx, common::text_utils::format_socket_address(remote.address(), remote.port()));
}

void report_connection_stats(const common::logging::Span& span, bool server_leg, const QuicConnectionStats& c,
                             const QuicConnectionStats& d, const boost::asio::ip::udp::endpoint& remote) {
    using common::logging::Level;
    using common::metrics::Metric;
    // Names the leg in both log records; the metrics tell the legs apart by which metric is
    // raised.
    const std::string_view label = server_leg ? "server" : "client";
    const std::string address = common::text_utils::format_socket_address(remote.address(), remote.port());
    KLOG_INFO(span, "Connection {} network report: {}", label, display_connection_stats(c, d, remote));
    KLOG_AT(Level::Info, "json", span,
            {{"report_type", label},
             {"rtt", whole_milliseconds(c.rtt)},
             {"cwnd", c.cwnd},
             {"congestion_events", c.congestion_events},
             {"congestion_events_delta", d.congestion_events},
             {"lost_bytes", c.lost_bytes},
             {"lost_bytes_delta", d.lost_bytes},
             {"lost_packets", c.lost_packets},
             {"lost_packets_delta", d.lost_packets},
             {"sent_packets", c.sent_packets},
             {"sent_packets_delta", d.sent_packets},
             {"udp_packets_tx", c.udp_packets_tx},
             {"udp_packets_tx_delta", d.udp_packets_tx},
             {"udp_packets_rx", c.udp_packets_rx},
             {"udp_packets_rx_delta", d.udp_packets_rx},
             {"udp_bytes_tx", c.udp_bytes_tx},
             {"udp_bytes_tx_delta", d.udp_bytes_tx},
             {"udp_bytes_rx", c.udp_bytes_rx},
             {"udp_bytes_rx_delta", d.udp_bytes_rx},
             {"datagram_frames_tx", c.datagram_frames_tx},
             {"datagram_frames_tx_delta", d.datagram_frames_tx},
             {"datagram_frames_rx", c.datagram_frames_rx},
             {"datagram_frames_rx_delta", d.datagram_frames_rx},
             {"stream_frames_tx", c.stream_frames_tx},
             {"stream_frames_tx_delta", d.stream_frames_tx},
             {"stream_frames_rx", c.stream_frames_rx},
             {"stream_frames_rx_delta", d.stream_frames_rx},
             {"ack_frames_tx", c.ack_frames_tx},
             {"ack_frames_rx", c.ack_frames_rx},
             {"remote_address", address},
             {"observability_event", "NetworkStats"},
             {"network_protocol", "udp"}},
            "Connection {} network report: Connection Stats", label);
    // The protocol is the only label, so both legs can share this array.
    const common::metrics::Label labels[] = {common::metrics::protocol_label(common::metrics::ProtocolType::Quic)};
    // Keeps the fraction that the log records drop: 12.9 ms is recorded as 12.9 and not 12, and
    // round trips under a millisecond stay distinct.
    const double rtt_ms = std::chrono::duration<double, std::milli>(c.rtt).count();
    // Sampled as the total so far, not as the change since the last report.
    common::metrics::record_histogram(server_leg ? Metric::TargetCongestionEvents : Metric::ClientCongestionEvents,
                                      labels, static_cast<double>(c.congestion_events));
    common::metrics::record_histogram(server_leg ? Metric::TargetCongestionWindow : Metric::ClientCongestionWindow,
                                      labels, static_cast<double>(c.cwnd));
    // Adds the change, since the counter itself accumulates: totals of 100 and then 150 lost bytes
    // add 100 and then 50, which makes 150. Adding the totals would make 250.
    common::metrics::increment_counter(server_leg ? Metric::TargetLostBytes : Metric::ClientLostBytes, labels,
                                       d.lost_bytes);
    common::metrics::increment_counter(server_leg ? Metric::TargetLostPackets : Metric::ClientLostPackets, labels,
                                       d.lost_packets);
    common::metrics::record_histogram(server_leg ? Metric::TargetRtt : Metric::ClientRtt, labels, rtt_ms);
}

}  // namespace kestrune::quic::relay::stats

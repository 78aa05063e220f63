/*
 * Reads the kernel's TCP_INFO record of a socket and turns it into a sample of connection
 * statistics. `tcp_info` makes the system call, `from_read` rejects a failed or empty read, and
 * `sample` converts units and derives changes and rates. A kernel may fill only the front of the
 * record, so the returned length travels with it and decides which sample members get set. The
 * collector keeps the previous counter values between calls and so has to stay with one
 * connection: mixing sockets would subtract unrelated counters.
 */
#include "http/websocket/tcp_stats/linux_tcp_stats.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>

#include <fmt/format.h>

namespace kestrune::http::linux_tcp_stats {

namespace {

// Every field of the record with its kernel offset, in order.
// clang-format off
#define KESTRUNE_TCP_INFO_FIELDS(X) \
    X(tcpi_state, 0) \
    X(tcpi_ca_state, 1) \
    X(tcpi_retransmits, 2) \
    X(tcpi_probes, 3) \
    X(tcpi_backoff, 4) \
    X(tcpi_options, 5) \
    X(tcpi_snd_rcv_wscale, 6) \
    X(tcpi_delivery_rate_app_limited, 7) \
    X(tcpi_rto, 8) \
    X(tcpi_ato, 12) \
    X(tcpi_snd_mss, 16) \
    X(tcpi_rcv_mss, 20) \
    X(tcpi_unacked, 24) \
    X(tcpi_sacked, 28) \
    X(tcpi_lost, 32) \
    X(tcpi_retrans, 36) \
    X(tcpi_fackets, 40) \
    X(tcpi_last_data_sent, 44) \
    X(tcpi_last_ack_sent, 48) \
    X(tcpi_last_data_recv, 52) \
    X(tcpi_last_ack_recv, 56) \
    X(tcpi_pmtu, 60) \
    X(tcpi_rcv_ssthresh, 64) \
    X(tcpi_rtt, 68) \
    X(tcpi_rttvar, 72) \
    X(tcpi_snd_ssthresh, 76) \
    X(tcpi_snd_cwnd, 80) \
    X(tcpi_advmss, 84) \
    X(tcpi_reordering, 88) \
    X(tcpi_rcv_rtt, 92) \
    X(tcpi_rcv_space, 96) \
    X(tcpi_total_retrans, 100) \
    X(tcpi_pacing_rate, 104) \
    X(tcpi_max_pacing_rate, 112) \
    X(tcpi_bytes_acked, 120) \
    X(tcpi_bytes_received, 128) \
    X(tcpi_segs_out, 136) \
    X(tcpi_segs_in, 140) \
    X(tcpi_notsent_bytes, 144) \
    X(tcpi_min_rtt, 148) \
    X(tcpi_data_segs_in, 152) \
    X(tcpi_data_segs_out, 156) \
    X(tcpi_delivery_rate, 160) \
    X(tcpi_busy_time, 168) \
    X(tcpi_rwnd_limited, 176) \
    X(tcpi_sndbuf_limited, 184) \
    X(tcpi_delivered, 192) \
    X(tcpi_delivered_ce, 196) \
    X(tcpi_bytes_sent, 200) \
    X(tcpi_bytes_retrans, 208) \
    X(tcpi_dsack_dups, 216) \
    X(tcpi_reord_seen, 220) \
    X(tcpi_rcv_ooopack, 224) \
    X(tcpi_snd_wnd, 228) \
    X(tcpi_rcv_wnd, 232) \
    X(tcpi_rehash, 236)
// clang-format on

#define KESTRUNE_CHECK_OFFSET(name, offset) \
    static_assert(offsetof(LinuxTcpInfo, name) == (offset), "tcp_info field " #name " is not at the kernel's offset");
// The record is filled by a raw byte copy, so a member added, moved or resized in the struct would
// silently shift the values after it; these checks stop the build instead.
KESTRUNE_TCP_INFO_FIELDS(KESTRUNE_CHECK_OFFSET)
#undef KESTRUNE_CHECK_OFFSET
static_assert(sizeof(LinuxTcpInfo) == LinuxTcpInfo::kSize);
// std::memcpy into the record is only defined for a trivially copyable type.
static_assert(std::is_trivially_copyable_v<LinuxTcpInfo>);

// Whether the first `length` bytes of the record cover the field.
#define KESTRUNE_HAS(length, field) ((length) >= offsetof(LinuxTcpInfo, field) + sizeof(LinuxTcpInfo::field))

}  // namespace

LinuxTcpInfo LinuxTcpInfo::from_bytes(const Bytes& bytes) {
    LinuxTcpInfo record;
    std::memcpy(&record, bytes.data(), kSize);
    return record;
}

// Prints the whole record whatever length the kernel returned, so in a record read by `tcp_info`
// the fields past that length show as 0.
std::string LinuxTcpInfo::debug() const {
    std::string out = "LinuxTcpInfo {";
    const char* separator = " ";
#define KESTRUNE_WRITE_FIELD(name, offset)                                                                   \
    fmt::format_to(std::back_inserter(out), "{}" #name ": {}", separator, static_cast<std::uint64_t>(name)); \
    separator = ", ";
    // Expands to two statements per field; the separator changes after the first one, giving
    // "LinuxTcpInfo { tcpi_state: 1, tcpi_ca_state: 0, ...".
    KESTRUNE_TCP_INFO_FIELDS(KESTRUNE_WRITE_FIELD)
#undef KESTRUNE_WRITE_FIELD
    out += " }";
    return out;
}

// The zero check comes first, so 3 of 0 gives 0 and not 100. Counts above the denominator are
// capped: 3 of 200 gives 1.5, 5 of 4 gives 100.
double rate_percent(std::uint64_t numerator, std::uint64_t denominator) {
    if (denominator == 0) return 0.0;
    if (numerator > denominator) return 100.0;
    return static_cast<double>(numerator) / static_cast<double>(denominator) * 100.0;
}

common::errors::Result<tcp_stats::TcpInfo> LinuxTcpInfoCollector::tcp_info(int fd) {
    // Zeroed because a shorter kernel record, or a failed call, leaves bytes unwritten and the
    // whole array is still copied into the record below.
    LinuxTcpInfo::Bytes bytes{};
    // In and out: the call takes the buffer's capacity here and replaces it with the number of
    // bytes it wrote.
    socklen_t length = LinuxTcpInfo::kSize;
    const int result = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, bytes.data(), &length);
    return from_read(fd, result, length, LinuxTcpInfo::from_bytes(bytes));
}

common::errors::Result<tcp_stats::TcpInfo> LinuxTcpInfoCollector::from_read(int fd, int call_result,
                                                                            std::size_t returned_length,
                                                                            const LinuxTcpInfo& record) {
    // A failed call with a length of 0 falls through to the next check and is reported by its
    // length.
    if (call_result != 0 && returned_length != 0) {
        return common::errors::fail(fmt::format("Unexpected getsockopt result {}", call_result));
    }
    if (returned_length == 0) return common::errors::fail(fmt::format("Unexpected tcp_info len {}", returned_length));
    const std::size_t length = std::min<std::size_t>(returned_length, LinuxTcpInfo::kSize);
    KLOG_DEBUG("raw tcp_info for fd {}, len {}, {}", fd, length, record.debug());
    // Reached only after a good read, so a failed one leaves the stored counters alone and the
    // next change covers the whole time since the last good sample.
    return sample(record, length);
}

tcp_stats::TcpInfo LinuxTcpInfoCollector::sample(const LinuxTcpInfo& r, std::size_t length) {
    tcp_stats::TcpInfo s;
    // Members whose field lies beyond `length` keep their defaults. With a length of 192,
    // tcpi_data_segs_out (offset 156) is covered, but tcpi_delivered (192) and tcpi_dsack_dups
    // (216) are not.
    if (KESTRUNE_HAS(length, tcpi_state)) s.state = common::tcp_info::tcp_state_from_code(r.tcpi_state);
    if (KESTRUNE_HAS(length, tcpi_pmtu)) s.pmtu = r.tcpi_pmtu;
    // The kernel counts in microseconds; dividing by a double keeps the fraction, so 1500 becomes
    // 1.5 ms.
    if (KESTRUNE_HAS(length, tcpi_rtt)) s.rtt_ms = r.tcpi_rtt / 1000.0;
    if (KESTRUNE_HAS(length, tcpi_rttvar)) s.rttvar_ms = r.tcpi_rttvar / 1000.0;
    if (KESTRUNE_HAS(length, tcpi_snd_cwnd)) s.snd_cwnd = r.tcpi_snd_cwnd;
    if (KESTRUNE_HAS(length, tcpi_snd_mss)) s.snd_mss = r.tcpi_snd_mss;
    // Bytes per second to bits per second: 1250000 becomes 10000000.
    if (KESTRUNE_HAS(length, tcpi_delivery_rate)) s.delivery_rate_bps = r.tcpi_delivery_rate * 8;
    // The whole byte: other bits of it (the fast-open failure code) make it false.
    if (KESTRUNE_HAS(length, tcpi_delivery_rate_app_limited)) {
        s.delivery_rate_app_limited = r.tcpi_delivery_rate_app_limited == 1;
    }

    // Counters: the change since the previous sample, unsigned so that a counter that
    // wrapped around still gives its true change; the total is the current value.
    const auto counter = [](auto current, auto& previous, auto& change, auto& total) {
        // Must run before `previous` is overwritten. For a 32-bit counter, going from 4294967290
        // to 5 gives a change of 11.
        change = static_cast<std::remove_reference_t<decltype(previous)>>(current - previous);
        total = previous = current;
    };
    if (KESTRUNE_HAS(length, tcpi_bytes_sent))
        counter(r.tcpi_bytes_sent, bytes_sent_, s.bytes_sent, s.total_bytes_sent);
    if (KESTRUNE_HAS(length, tcpi_bytes_acked)) {
        counter(r.tcpi_bytes_acked, bytes_acked_, s.bytes_acked, s.total_bytes_acked);
    }
    if (KESTRUNE_HAS(length, tcpi_bytes_received)) {
        counter(r.tcpi_bytes_received, bytes_received_, s.bytes_received, s.total_bytes_received);
    }
    if (KESTRUNE_HAS(length, tcpi_delivered)) {
        counter(r.tcpi_delivered, delivered_, s.data_segs_delivered, s.total_data_segs_delivered);
    }
    const bool has_retrans = KESTRUNE_HAS(length, tcpi_total_retrans);
    const bool has_segs_out = KESTRUNE_HAS(length, tcpi_data_segs_out);
    const bool has_dsack = KESTRUNE_HAS(length, tcpi_dsack_dups);
    if (has_retrans) counter(r.tcpi_total_retrans, total_retrans_, s.data_segs_retrans, s.total_data_segs_retrans);
    if (has_segs_out) counter(r.tcpi_data_segs_out, data_segs_out_, s.data_segs_out, s.total_data_segs_out);
    // Stays 0 when the kernel does not report duplicate SACKs, which makes the losses below equal
    // to the retransmissions.
    std::uint32_t dsack_change = 0;
    if (has_dsack) {
        dsack_change = r.tcpi_dsack_dups - dsack_dups_;
        dsack_dups_ = r.tcpi_dsack_dups;
    }
    // Both counters are needed for a rate, and these flags also guarantee that the two optionals
    // dereferenced below were set by `counter`.
    if (has_retrans && has_segs_out) {
        // Duplicate SACKs were retransmissions that were not needed: no loss. Before the
        // kernel counted them, every retransmission is one.
        const std::uint32_t retrans_change = *s.data_segs_retrans;
        const std::uint32_t segs_out_change = *s.data_segs_out;
        // A duplicate SACK can arrive in a later interval than its retransmission, so the
        // difference is floored: 5 and 2 give 3, while 2 and 3 give 0 rather than a huge unsigned
        // value.
        const std::uint32_t losses = retrans_change > dsack_change ? retrans_change - dsack_change : 0;
        std::uint32_t total_losses = r.tcpi_total_retrans;
        if (has_dsack) total_losses = total_losses > r.tcpi_dsack_dups ? total_losses - r.tcpi_dsack_dups : 0;
        // With 200 segments sent, 5 retransmitted and 2 duplicate SACKs in the interval, the
        // retransmission rate is 2.5 and the loss rate 1.5.
        s.data_segs_retrans_rate = rate_percent(retrans_change, segs_out_change);
        s.data_segs_loss_rate = rate_percent(losses, segs_out_change);
        s.total_data_segs_retrans_rate = rate_percent(r.tcpi_total_retrans, r.tcpi_data_segs_out);
        s.total_data_segs_loss_rate = rate_percent(total_losses, r.tcpi_data_segs_out);
    }
    if (KESTRUNE_HAS(length, tcpi_rcv_ooopack)) s.total_rcv_out_of_order_packets = r.tcpi_rcv_ooopack;
    return s;
}

#undef KESTRUNE_HAS

}  // namespace kestrune::http::linux_tcp_stats

#pragma once

// TCP statistics from the Linux kernel: its TCP_INFO record, read into our own copy of
// the 240-byte layout (older C library headers end the record before its last fields),
// and the collector that turns successive records of one socket into samples with
// per-period changes and rates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors/error.hpp"
#include "http/websocket/tcp_stats/tcp_stats.hpp"

namespace kestrune::http::linux_tcp_stats {

inline constexpr std::string_view kLogTarget = "kestrune_lib::http::linux_tcp_stats";

// The kernel's record, host byte order, every field at the kernel's offset (checked in
// the source file). Bytes 6 and 7 hold bit fields and are kept whole.
struct LinuxTcpInfo {
    std::uint8_t tcpi_state;
    std::uint8_t tcpi_ca_state;
    std::uint8_t tcpi_retransmits;
    std::uint8_t tcpi_probes;
    std::uint8_t tcpi_backoff;
    std::uint8_t tcpi_options;
    std::uint8_t tcpi_snd_rcv_wscale;
    std::uint8_t tcpi_delivery_rate_app_limited;
    std::uint32_t tcpi_rto;
    std::uint32_t tcpi_ato;
    std::uint32_t tcpi_snd_mss;
    std::uint32_t tcpi_rcv_mss;
    std::uint32_t tcpi_unacked;
    std::uint32_t tcpi_sacked;
    std::uint32_t tcpi_lost;
    std::uint32_t tcpi_retrans;
    std::uint32_t tcpi_fackets;
    std::uint32_t tcpi_last_data_sent;
    std::uint32_t tcpi_last_ack_sent;
    std::uint32_t tcpi_last_data_recv;
    std::uint32_t tcpi_last_ack_recv;
    std::uint32_t tcpi_pmtu;
    std::uint32_t tcpi_rcv_ssthresh;
    std::uint32_t tcpi_rtt;     // microseconds
    std::uint32_t tcpi_rttvar;  // microseconds
    std::uint32_t tcpi_snd_ssthresh;
    std::uint32_t tcpi_snd_cwnd;
    std::uint32_t tcpi_advmss;
    std::uint32_t tcpi_reordering;
    std::uint32_t tcpi_rcv_rtt;
    std::uint32_t tcpi_rcv_space;
    std::uint32_t tcpi_total_retrans;
    std::uint64_t tcpi_pacing_rate;
    std::uint64_t tcpi_max_pacing_rate;
    std::uint64_t tcpi_bytes_acked;
    std::uint64_t tcpi_bytes_received;
    std::uint32_t tcpi_segs_out;
    std::uint32_t tcpi_segs_in;
    std::uint32_t tcpi_notsent_bytes;
    std::uint32_t tcpi_min_rtt;
    std::uint32_t tcpi_data_segs_in;
    std::uint32_t tcpi_data_segs_out;
    std::uint64_t tcpi_delivery_rate;  // bytes per second
    std::uint64_t tcpi_busy_time;
    std::uint64_t tcpi_rwnd_limited;
    std::uint64_t tcpi_sndbuf_limited;
    std::uint32_t tcpi_delivered;
    std::uint32_t tcpi_delivered_ce;
    std::uint64_t tcpi_bytes_sent;
    std::uint64_t tcpi_bytes_retrans;
    std::uint32_t tcpi_dsack_dups;
    std::uint32_t tcpi_reord_seen;
    std::uint32_t tcpi_rcv_ooopack;
    std::uint32_t tcpi_snd_wnd;
    std::uint32_t tcpi_rcv_wnd;
    std::uint32_t tcpi_rehash;

    static constexpr std::size_t kSize = 240;
    using Bytes = std::array<std::byte, kSize>;

    [[nodiscard]] static LinuxTcpInfo from_bytes(const Bytes& bytes);
    // "LinuxTcpInfo { tcpi_state: 1, tcpi_ca_state: 0, ..., tcpi_rehash: 0 }"
    [[nodiscard]] std::string debug() const;
};

// The samples of one socket. It keeps the counters of the last sample it made, so that
// each sample reports what changed since then (the first one: since the socket opened).
class LinuxTcpInfoCollector final : public tcp_stats::TcpInfoCollector {
public:
    // Reads TCP_INFO of `fd`: "Unexpected getsockopt result <r>" when the call failed and
    // still returned a length, "Unexpected tcp_info len 0" when it returned none; the
    // counters are then kept for the next sample.
    common::errors::Result<tcp_stats::TcpInfo> tcp_info(int fd) override;

    // What a read of TCP_INFO of `fd` gave: the call's result, the length the kernel
    // returned and the record. A sample has the fields whose sources the returned length
    // covers; it updates the counters that the record holds.
    common::errors::Result<tcp_stats::TcpInfo> from_read(int fd, int call_result, std::size_t returned_length,
                                                         const LinuxTcpInfo& record);

private:
    tcp_stats::TcpInfo sample(const LinuxTcpInfo& record, std::size_t returned_length);

    std::uint64_t bytes_sent_ = 0;
    std::uint64_t bytes_acked_ = 0;
    std::uint64_t bytes_received_ = 0;
    std::uint32_t data_segs_out_ = 0;
    std::uint32_t total_retrans_ = 0;
    std::uint32_t delivered_ = 0;
    std::uint32_t dsack_dups_ = 0;
};

// The period (or running) rate in percent: 0 for an empty denominator, exactly 100 when
// the numerator exceeds it, never rounded.
[[nodiscard]] double rate_percent(std::uint64_t numerator, std::uint64_t denominator);

}  // namespace kestrune::http::linux_tcp_stats

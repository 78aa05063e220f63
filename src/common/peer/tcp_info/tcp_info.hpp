#pragma once

// One statistics sample of one TCP socket, as the connection's statistics task builds
// it from the kernel's TCP information record. A field is absent when the record the
// kernel returned is too short to hold its source.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune::common::tcp_info {

enum class TcpState : std::uint8_t {
    TcpEstablished = 1,
    TcpSynSent,
    TcpSynRecv,
    TcpFinWait1,
    TcpFinWait2,
    TcpTimeWait,
    TcpClose,
    TcpCloseWait,
    TcpLastAck,
    TcpListen,
    TcpClosing,
    TcpNewSynRecv,
    Unknown,
};

// The kernel's state code 1..12 by name; any other code is Unknown.
TcpState tcp_state_from_code(std::uint8_t code);
std::string_view tcp_state_name(TcpState state);

struct TcpInfo {
    std::optional<TcpState> state;
    std::optional<std::uint32_t> pmtu;
    std::optional<double> rtt_ms;
    std::optional<double> rttvar_ms;
    std::optional<std::uint32_t> snd_cwnd;
    std::optional<std::uint32_t> snd_mss;
    std::optional<std::uint64_t> delivery_rate_bps;
    std::optional<bool> delivery_rate_app_limited;
    std::optional<std::uint64_t> bytes_sent;
    std::optional<std::uint64_t> bytes_acked;
    std::optional<std::uint64_t> bytes_received;
    std::optional<std::uint32_t> data_segs_out;
    std::optional<std::uint32_t> data_segs_delivered;
    std::optional<std::uint32_t> data_segs_retrans;
    std::optional<double> data_segs_retrans_rate;
    std::optional<double> data_segs_loss_rate;
    std::optional<std::uint64_t> total_bytes_sent;
    std::optional<std::uint64_t> total_bytes_acked;
    std::optional<std::uint64_t> total_bytes_received;
    std::optional<std::uint32_t> total_data_segs_out;
    std::optional<std::uint32_t> total_data_segs_delivered;
    std::optional<std::uint32_t> total_data_segs_retrans;
    std::optional<double> total_data_segs_retrans_rate;
    std::optional<double> total_data_segs_loss_rate;
    std::optional<std::uint32_t> total_rcv_out_of_order_packets;
};

// The sample's 25 values by field name, in field order, as every log writes them: "na"
// when absent, the state by name, rtt and rttvar in "ms", snd_mss in "bytes", the delivery
// rate in "bps", the rates in "%", numbers without a space before their unit and doubles
// in their shortest decimal form ("1.5ms", "100%").
using FieldTexts = std::array<std::pair<std::string_view, std::string>, 25>;
[[nodiscard]] FieldTexts field_texts(const TcpInfo& sample);

// The sample in one line: "TcpInfo state: TcpEstablished, pmtu: 1500, ...,
// total_rcv_out_of_order_packets 0" (the last label has no colon).
[[nodiscard]] std::string display(const TcpInfo& sample);

}  // namespace kestrune::common::tcp_info

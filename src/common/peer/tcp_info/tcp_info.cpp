/*
 * Turns a statistics sample into text. field_texts is the one place that fixes the names, order,
 * units and the wording for absent values, and display only joins its result into a line. A new
 * field therefore belongs in the table, together with the array size in the header. Nothing here
 * reads a socket; the only step on raw kernel data is the mapping of a state code to its
 * enumerator.
 */
#include "common/peer/tcp_info/tcp_info.hpp"

#include <iterator>

#include <fmt/format.h>

#include "common/text_forms/text_forms.hpp"

namespace kestrune::common::tcp_info {

namespace {

// The unit is added only to a present value: 1460 with "bytes" gives "1460bytes", while an absent
// value gives the bare placeholder.
template <class T>
std::string integer_text(const std::optional<T>& value, std::string_view unit = {}) {
    if (!value) return std::string(text_forms::kNotAvailable);
    return fmt::format("{}{}", *value, unit);
}

std::string float_text(const std::optional<double>& value, std::string_view unit) {
    if (!value) return std::string(text_forms::kNotAvailable);
    return text_forms::shortest_decimal(*value) + std::string(unit);
}

}  // namespace

TcpState tcp_state_from_code(std::uint8_t code) {
    // The cast relies on the enumerators running from 1 to 12 without a gap in the kernel's order,
    // so code 10 becomes TcpListen. Codes 0 and 13 and above give Unknown.
    if (code >= 1 && code <= 12) return static_cast<TcpState>(code);
    return TcpState::Unknown;
}

std::string_view tcp_state_name(TcpState state) {
    // There is no default branch, so compilers that check enum switches can point out an
    // enumerator added without a name.
    switch (state) {
        case TcpState::TcpEstablished: return "TcpEstablished";
        case TcpState::TcpSynSent: return "TcpSynSent";
        case TcpState::TcpSynRecv: return "TcpSynRecv";
        case TcpState::TcpFinWait1: return "TcpFinWait1";
        case TcpState::TcpFinWait2: return "TcpFinWait2";
        case TcpState::TcpTimeWait: return "TcpTimeWait";
        case TcpState::TcpClose: return "TcpClose";
        case TcpState::TcpCloseWait: return "TcpCloseWait";
        case TcpState::TcpLastAck: return "TcpLastAck";
        case TcpState::TcpListen: return "TcpListen";
        case TcpState::TcpClosing: return "TcpClosing";
        case TcpState::TcpNewSynRecv: return "TcpNewSynRecv";
        case TcpState::Unknown: return "Unknown";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "Unknown";
}

// The names are views of string literals and stay valid for the whole run; the texts are owned by
// the returned array, so the sample may be gone by then.
FieldTexts field_texts(const TcpInfo& s) {
    const auto na = std::string(text_forms::kNotAvailable);
    // The optional flag is tested twice, first for presence and then for its value, so a known
    // false reads "false" and not the placeholder. Fewer rows than the array size would still
    // compile and leave empty pairs at the end.
    return FieldTexts{{
        {"state", s.state ? std::string(tcp_state_name(*s.state)) : na},
        {"pmtu", integer_text(s.pmtu)},
        {"rtt", float_text(s.rtt_ms, "ms")},
        {"rttvar", float_text(s.rttvar_ms, "ms")},
        {"snd_cwnd", integer_text(s.snd_cwnd)},
        {"snd_mss", integer_text(s.snd_mss, "bytes")},
        {"delivery_rate", integer_text(s.delivery_rate_bps, "bps")},
        {"delivery_rate_app_limited",
         s.delivery_rate_app_limited ? std::string(*s.delivery_rate_app_limited ? "true" : "false") : na},
        {"bytes_sent", integer_text(s.bytes_sent)},
        {"bytes_acked", integer_text(s.bytes_acked)},
        {"bytes_received", integer_text(s.bytes_received)},
        {"data_segs_out", integer_text(s.data_segs_out)},
        {"data_segs_delivered", integer_text(s.data_segs_delivered)},
        {"data_segs_retrans", integer_text(s.data_segs_retrans)},
        {"data_segs_retrans_rate", float_text(s.data_segs_retrans_rate, "%")},
        {"data_segs_loss_rate", float_text(s.data_segs_loss_rate, "%")},
        {"total_bytes_sent", integer_text(s.total_bytes_sent)},
        {"total_bytes_acked", integer_text(s.total_bytes_acked)},
        {"total_bytes_received", integer_text(s.total_bytes_received)},
        {"total_data_segs_out", integer_text(s.total_data_segs_out)},
        {"total_data_segs_delivered", integer_text(s.total_data_segs_delivered)},
        {"total_data_segs_retrans", integer_text(s.total_data_segs_retrans)},
        {"total_data_segs_retrans_rate", float_text(s.total_data_segs_retrans_rate, "%")},
        {"total_data_segs_loss_rate", float_text(s.total_data_segs_loss_rate, "%")},
        {"total_rcv_out_of_order_packets", integer_text(s.total_rcv_out_of_order_packets)},
    }};
}

std::string display(const TcpInfo& sample) {
    const FieldTexts texts = field_texts(sample);
    std::string out = "TcpInfo";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& [name, text] = texts[i];
        // Every label but the last is followed by a colon.
        const bool last = i + 1 == texts.size();
        // The separator is written before each entry, a blank for the first and a comma with a
        // blank for the others. A sample thus begins "TcpInfo state: TcpListen, pmtu: 1500", and
        // the entry at index 24 ends the line without a trailing comma.
        fmt::format_to(std::back_inserter(out), "{}{}{} {}", i == 0 ? " " : ", ", name, last ? "" : ":", text);
    }
    return out;
}

}  // namespace kestrune::common::tcp_info

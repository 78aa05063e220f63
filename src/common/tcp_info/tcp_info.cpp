/*
 * Turns a numeric TCP state into an enumerator and an enumerator into its fixed text, with Unknown
 * for whatever is not recognised.
 */
#include "common/tcp_info/tcp_info.hpp"

namespace kestrune::common::tcp_info {

TcpState tcp_state_from_code(std::uint8_t code) {
    // The range check comes before the cast: 1 and 12 pass, while 0 and 13 become Unknown instead
    // of a value outside the range.
    if (code >= 1 && code <= 12) return static_cast<TcpState>(code);
    return TcpState::Unknown;
}

std::string_view tcp_state_name(TcpState state) {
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
    // Reached only by a value that matches none of the enumerators above.
    return "Unknown";
}

}  // namespace kestrune::common::tcp_info

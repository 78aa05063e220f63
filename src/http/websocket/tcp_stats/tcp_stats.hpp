#pragma once

// The TCP statistics of a spliced connection's sockets: a source of samples, and the
// loop that takes one sample per period and writes it to the text log, the JSON log and
// four histograms.

#include <string_view>

#include "common/errors/error.hpp"
#include "common/gateway_errors/gateway_error.hpp"
#include "common/logging/log.hpp"
#include "common/peer/tcp_info/tcp_info.hpp"

namespace kestrune::http::tcp_stats {

inline constexpr std::string_view kLogTarget = "kestrune_lib::http::tcp_stats";

using TcpInfo = common::tcp_info::TcpInfo;
using TcpState = common::tcp_info::TcpState;

// Where samples come from: one per call, for the socket descriptor given.
class TcpInfoCollector {
public:
    virtual ~TcpInfoCollector() = default;
    virtual common::errors::Result<TcpInfo> tcp_info(int fd) = 0;
};

// One tick of the sampling loop of a socket on `side`: samples it through `collector`; a
// failure is logged at ERROR and nothing else happens; a sample is logged at INFO
// ("tcp_info <text form>"), written as the JSON "tcp info" event and recorded as the
// round-trip time, the period loss and retransmission rates and the app-limited flag
// (Client* or Target* histograms by side, each only when the sample has its field).
void report_sample(TcpInfoCollector& collector, int fd, common::gateway_errors::Side side,
                   const common::logging::Span& span);

}  // namespace kestrune::http::tcp_stats

#pragma once

// The ConnectionAbort a refused QUIC client reads on its main channel: why the gateway
// gives up on it (the session is unknown, the client is forbidden, no server can be
// reached). Sending never fails the caller: the caller's own error follows either way.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "common/logging/log.hpp"
#include "common/metric_catalogue/protocol_type.hpp"
#include "common/orbel/orbel_proto/connection_abort.hpp"
#include "common/splicer_utils/abort_reports.hpp"
#include "quic/relay/forwarding.hpp"
#include "quic/transport/interfaces.hpp"

namespace kestrune::quic::splicer {

using common::orbel_proto::kInvalidSessionId;
using common::orbel_proto::kServerUnreachable;

// For ServerUnreachable first counts the unreachable target (NewConn too for a session
// resolved the first time) and writes the HostUnreachable event; then writes the frame to
// the client's main-channel writer. The stream is not finished here: the caller finishes
// it and lets it linger so that the client can read the frame before the close.
template <transport::QuicStreamWriter Writer>
boost::asio::awaitable<void> send_abort_message(common::logging::Span span, Writer& writer, std::int32_t reason,
                                                bool new_connection) {
    namespace splicer_utils = common::splicer_utils;
    using common::metrics::ProtocolType;
    if (reason == kServerUnreachable) {
        splicer_utils::count_target_unreachable(span, ProtocolType::Quic, ProtocolType::Quic, new_connection);
    }
    auto frame = common::orbel_proto::connection_abort_message(reason);
    if (!frame) {
        splicer_utils::log_abort_build_failure(span, reason, frame.error().display());
        co_return;
    }
    auto sent = co_await relay::forward_message(writer, std::move(*frame));
    if (!sent) {
        splicer_utils::log_abort_send_failure(span, reason, sent.error().error().log_form());
    } else {
        splicer_utils::log_abort_sent(span, reason);
    }
}

}  // namespace kestrune::quic::splicer

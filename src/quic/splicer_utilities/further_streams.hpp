#pragma once

// A further stream of a relayed QUIC connection: a channel the client opened after the main
// channel. Its first message, the channel's connection request, is read, checked, carried
// to the server with the session id the server knows (the resolved target's, not the one
// the client sent) and then the stream is relayed like the main channel. The server's
// answer is not looked at: it travels to the client inside the relay.
//
// The request is awaited without a time limit: the stream limit bounds how many wait, and
// the connection's end or teardown ends them. A failure ends this stream only; the outcome
// is reported through the relay operation verdict.

#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/gateway_errors/gateway_error.hpp"
#include "common/logging/log.hpp"
#include "common/message/orbel_message.hpp"
#include "common/orbel_proto/connection_request.hpp"
#include "quic/orbelreader/quic_orbel_message_reader.hpp"
#include "quic/splicer_utilities/forwarding.hpp"
#include "quic/splicer_utilities/outcomes.hpp"

namespace kestrune::quic::splicer_utilities {

namespace further_streams_detail {
// BadInput(ConnectionRequestParse) "Error parsing ConnectionRequest" over the decoding
// error, ClientSide.
[[nodiscard]] GatewayError unparsable_request(common::errors::Error error);
// BadInput(UnexpectedMainChannelRequest) "Client requested another mainchannel. Protocol
// violation.", no side.
[[nodiscard]] GatewayError second_main_request();
// Internal "Failed to re-encode ChannelConnectionRequest" over the encoding error.
[[nodiscard]] GatewayError reencoding_failed(common::errors::Error error);
// Records the channel on the span and logs INFO "Client requested a new channel-stream: '<name>'".
void log_channel(const common::logging::Span& span, const std::string& channel);
// The channel request with the target session id, framed again.
[[nodiscard]] std::expected<common::message::OrbelMessage, GatewayError> rewritten_request(
    common::message::OrbelMessage frame, const common::logging::Span& span, const std::string& target_session_id);
}  // namespace further_streams_detail

// The request's exchange and the relay of one further stream (the client's pair and the pair
// opened towards the server), inside `span` ("Stream" with its id; `channel` recorded here).
// Both writers are finished at the end of the relay, whatever its outcome.
template <transport::QuicStreamReader Reader, transport::QuicStreamWriter Writer>
boost::asio::awaitable<RelayResult> exchange_and_relay(common::logging::Span span, Reader& client_reader,
                                                       Writer& client_writer, Reader& server_reader,
                                                       Writer& server_writer, std::string target_session_id,
                                                       std::size_t buffer_size) {
    KLOG_DEBUG(span, "Waiting for channel connection request message from client");
    orbelreader::QuicOrbelMessageReader<Reader> reader(client_reader);
    auto frame = co_await reader.read_next_message();
    if (!frame) {
        frame.error().set_side(Side::ClientSide);
        co_return std::unexpected(std::move(frame.error()));
    }
    auto request = further_streams_detail::rewritten_request(std::move(*frame), span, target_session_id);
    KESTRUNE_CO_TRY(request);
    KLOG_DEBUG(span, "Forwarding channel connection request to the server");
    auto forwarded = co_await forward_message(server_writer, std::move(*request));
    if (!forwarded) {
        GatewayError error = std::move(forwarded.error());
        error.set_side(Side::ServerSide);
        co_return std::unexpected(std::move(error));
    }
    KLOG_INFO(span, "Start splicer operation");
    RelayResult result = co_await splice_stream(client_reader, client_writer, server_reader, server_writer,
                                                buffer_size);
    co_await client_writer.finish();
    co_await server_writer.finish();
    co_return result;
}

// The task of one further stream: owns both pairs, reports its outcome, then releases them
// (an unread receive half is stopped with code 0, an unfinished send half finished).
template <transport::QuicStreamReader Reader, transport::QuicStreamWriter Writer>
boost::asio::awaitable<void> splice_new_incoming_stream(common::logging::Span span, std::pair<Reader, Writer> client,
                                                        std::pair<Reader, Writer> server, std::string target_session_id,
                                                        std::size_t buffer_size) {
    const RelayResult result = co_await exchange_and_relay(span, client.first, client.second, server.first,
                                                           server.second, std::move(target_session_id), buffer_size);
    log_splice_operation_result(span, result);
}

}  // namespace kestrune::quic::splicer_utilities

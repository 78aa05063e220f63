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
//
// Once relayed, the stream's writers linger like the main channel's, and the relay closes
// the connection only once no further stream lingers: a close would cut a tail that the
// peer has not acknowledged yet (on a lossy leg, one still being retransmitted). A tail
// left unacknowledged when the linger ends is reported as a failure of the stream, never as
// a completed one.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/gateway_errors/gateway_error.hpp"
#include "common/logging/log.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/orbel_proto/connection_request.hpp"
#include "common/sync/notify.hpp"
#include "quic/orbelreader/quic_orbel_message_reader.hpp"
#include "quic/relay/forwarding.hpp"
#include "quic/relay/outcomes.hpp"

namespace kestrune::quic::relay {

// The further streams of one connection whose writers are lingering, for the relay's
// teardown to wait for before it closes the connection. Streams are counted from their
// tasks, on any thread; the teardown is the one waiter.
class LingeringStreams {
public:
    explicit LingeringStreams(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    LingeringStreams(const LingeringStreams&) = delete;
    LingeringStreams& operator=(const LingeringStreams&) = delete;

    // Counts one stream for as long as it lives.
    class Hold {
    public:
        explicit Hold(LingeringStreams& streams);
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

    private:
        LingeringStreams& streams_;
    };

    // Completes once no stream lingers (at once when none does).
    boost::asio::awaitable<void> none_left();

private:
    std::mutex mutex_;
    std::size_t lingering_ = 0;
    boost::asio::any_io_executor executor_;
    // Made by the first wait that finds a stream lingering: a relay whose streams are all
    // done by its teardown (an idle one has none) never needs it.
    std::unique_ptr<common::sync::Notify> none_left_;
};

namespace further_streams_detail {
// BadInput(ConnectionRequestParse) "Error parsing ConnectionRequest" over the decoding
// error, ClientSide.
[[nodiscard]] GatewayError unparsable_request(common::errors::Error error);
// BadInput(UnexpectedMainChannelRequest) "Client requested another mainchannel. Protocol
// violation.", no side.
[[nodiscard]] GatewayError second_main_request();
// Internal "Failed to re-encode ChannelConnectionRequest" over the encoding error.
[[nodiscard]] GatewayError reencoding_failed(common::errors::Error error);
// ConnectionClosed(ErrorIO) "Stream end not acknowledged by the peer", on the leg whose
// writer's linger ended with bytes or the FIN unacknowledged.
[[nodiscard]] GatewayError end_not_acknowledged(Side side);
// Records the channel on the span and logs INFO "Client requested a new channel-stream: '<name>'".
void log_channel(const common::logging::Span& span, const std::string& channel);
// The channel request with the target session id, framed again.
[[nodiscard]] std::expected<common::message::OrbelMessage, GatewayError> rewritten_request(
    common::message::OrbelMessage frame, const common::logging::Span& span, const std::string& target_session_id);
}  // namespace further_streams_detail

// The request's exchange and the relay of one further stream (the client's pair and the pair
// opened towards the server), inside `span` ("Stream" with its id; `channel` recorded here).
// Both writers are finished at the end of the relay, whatever its outcome, and linger
// counted among `lingering`.
template <transport::QuicStreamReader Reader, transport::QuicStreamWriter Writer>
boost::asio::awaitable<RelayResult> exchange_and_relay(common::logging::Span span, Reader& client_reader,
                                                       Writer& client_writer, Reader& server_reader,
                                                       Writer& server_writer, std::string target_session_id,
                                                       std::size_t buffer_size, LingeringStreams& lingering) {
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
    std::optional<Side> cut;
    {
        const LingeringStreams::Hold hold(lingering);
        cut = co_await finish_and_linger_both(client_writer, server_writer);
    }
    if (result && cut) result = std::unexpected(further_streams_detail::end_not_acknowledged(*cut));
    co_return result;
}

// The task of one further stream: owns both pairs, reports its outcome, then releases them
// (an unread receive half is stopped with code 0, an unfinished send half finished).
template <transport::QuicStreamReader Reader, transport::QuicStreamWriter Writer>
boost::asio::awaitable<void> splice_new_incoming_stream(common::logging::Span span, std::pair<Reader, Writer> client,
                                                        std::pair<Reader, Writer> server, std::string target_session_id,
                                                        std::size_t buffer_size,
                                                        std::shared_ptr<LingeringStreams> lingering) {
    const RelayResult result = co_await exchange_and_relay(span, client.first, client.second, server.first,
                                                           server.second, std::move(target_session_id), buffer_size,
                                                           *lingering);
    log_splice_operation_result(span, result);
}

}  // namespace kestrune::quic::relay

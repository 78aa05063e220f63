// Orbel frames from an untrusted peer: header, assembly, and both first-message
// records. Whatever decodes must re-encode to bytes that decode to the same message,
// and re-encoding those gives the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "common/orbel/message/orbel_header.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/orbel_proto/connection_request.hpp"
#include "common/orbel/orbel_proto/connection_response.hpp"
#include "common/orbel/orbel_proto/display.hpp"
#include "common/orbel/proto/codec.hpp"

namespace {

using kestrune::common::message::OrbelHeader;
using kestrune::common::message::OrbelMessage;
namespace orbel_proto = kestrune::common::orbel_proto;
namespace proto = kestrune::common::proto;

void check(bool condition) {
    if (!condition) std::abort();
}

// Re-encodes a decoded message, decodes it again and compares.
template <class Message>
void round_trip(const Message& decoded) {
    auto written = OrbelMessage::try_from(decoded);
    if (!written) {
        // Re-encoding can grow a body (a 5-byte negative enum becomes 10 bytes, a rewrite
        // adds text): past the frame limit the writer must refuse, and only then.
        const std::size_t body = decoded.ByteSizeLong();
        check(body + kestrune::common::message::padding_for(body) > kestrune::common::message::kMaxFrameContentLength);
        return;
    }
    auto header = OrbelHeader::from_buffer(written->buffer());
    check(header.has_value());
    check(header->body_length == written->body_length() && header->payload_length == 0);
    auto again = proto::decode<Message>(written->body());
    check(again.has_value());
    check(google::protobuf::util::MessageDifferencer::Equals(decoded, *again));
    auto rewritten = OrbelMessage::try_from(*again);
    check(rewritten.has_value() && rewritten->buffer() == written->buffer());
}

void exercise_request(orbel_proto::ConnectionRequest request) {
    (void)request.session_id();
    (void)request.build_channel_name_with_namespace();
    if (request.kind() == orbel_proto::ConnectionRequestKind::Main && request.main()->has_client_info()) {
        (void)orbel_proto::OrbelClientInfo(request.main()->client_info()).to_string();
    }
    round_trip(request.message());
    auto features = request.intermediate_features();
    request.set_session_id("rewritten");
    request.set_extension_data("extension");
    request.increment_intermediate_counter();
    if (features) {
        features->retain_known();
        features->insert(orbel_proto::IntermediateFeature::TransportNetworkStats);
        request.override_intermediate_features(*features);
    }
    round_trip(std::move(request).into_message());
}

void exercise_response(orbel_proto::ConnectionResponse response) {
    const auto type = response.response_type();
    if (!type.is_accepted())
        (void)orbel_proto::OrbelConnectionAbortReason(static_cast<std::int32_t>(type.code)).to_string();
    round_trip(response.message());
    if (auto features = response.intermediate_features()) {
        (void)features->debug();
        response.override_intermediate_features(*features);
    }
    round_trip(std::move(response).into_message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto header = OrbelHeader::from_buffer(bytes);
    if (!header) return 0;

    // As a reader would hand it over: the frame's own bytes (possibly cut short), then
    // the payload that follows, if the input holds any.
    const std::size_t frame_end = header->buffer_length();
    std::vector<std::uint8_t> buffer(bytes.begin(),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(std::min(frame_end, size)));
    std::optional<std::vector<std::uint8_t>> payload;
    if (header->payload_length > 0 && size > frame_end) {
        const std::size_t end = std::min(size, frame_end + header->payload_length);
        payload.emplace(bytes.begin() + static_cast<std::ptrdiff_t>(frame_end),
                        bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }
    auto message = OrbelMessage::create(*header, std::move(buffer), std::move(payload));
    if (!message) {
        check(size < frame_end);
        return 0;
    }
    check(message->body().size() == header->body_length);

    // The body alone, whatever the payload: the stricter decoder on both message types.
    if (auto client = proto::decode<proto::setup::ClientMessage>(message->body())) round_trip(*client);
    if (auto server = proto::decode<proto::setup::ServerMessage>(message->body())) round_trip(*server);

    if (auto request = orbel_proto::ConnectionRequest::try_from(*message)) {
        check(!message->payload().has_value());
        exercise_request(std::move(*request));
    }
    if (auto response = orbel_proto::ConnectionResponse::try_from(std::move(*message))) {
        exercise_response(std::move(*response));
    }
    return 0;
}

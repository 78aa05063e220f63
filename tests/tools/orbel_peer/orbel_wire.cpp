/*
 * Builds setup frames from plain structs, reads them back, and checks the payload that follows
 * them. On the way out, a protobuf message is filled in and passed through one framing helper. On
 * the way in, a collector cuts a whole frame from a stream's bytes, and that frame is rebuilt into
 * a message, tested by the shared request or response type and flattened into a struct with a
 * printable line. Input that does not parse yields an empty optional or an "undecodable" text,
 * whereas a failure to frame the tool's own message ends the process.
 */
#include "orbel_wire.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "common/orbel/message/orbel_header.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/orbel_proto/connection_request.hpp"
#include "common/orbel/orbel_proto/connection_response.hpp"
#include "common/orbel/orbel_proto/display.hpp"
#include "common/orbel/proto/setup.hpp"
#include "control_message.pb.h"
#include "support/fake_tool.hpp"
#include "support/ngtcp2_peer/ngtcp2_peer.hpp"

namespace kestrune::tools::orbel {

namespace {

namespace setup = common::proto::setup;
using common::message::OrbelMessage;

// Callers get plain bytes and have no error to handle, because a failure prints its reason and
// aborts here.
Bytes frame_of(const auto& message) {
    auto frame = OrbelMessage::try_from(message);
    // The tool's own messages are small: a frame that cannot be built is a bug here.
    if (!frame) {
        std::fprintf(stderr, "orbel_peer: cannot frame a setup message: %s\n", frame.error().alternate().c_str());
        std::abort();
    }
    return std::move(*frame).into_buffer();
}

// The frame as the gateway's reader would assemble it: header, body and padding, then the
// payload apart.
std::optional<OrbelMessage> message_of(const Bytes& frame, std::string& why) {
    const auto header = common::message::OrbelHeader::from_buffer(frame);
    if (!header) {
        why = header.error().display();
        return std::nullopt;
    }
    // This length covers header, body and padding, so it is also the offset of the payload. The
    // iterators below need the frame to hold at least that many bytes, as one cut by take_frame
    // does.
    const std::size_t length = header->buffer_length();
    std::optional<Bytes> payload;
    // With a payload length of 0 the optional stays unset instead of holding an empty vector.
    if (header->payload_length != 0) payload = Bytes(frame.begin() + static_cast<std::ptrdiff_t>(length), frame.end());
    auto message = OrbelMessage::create(
        *header, Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length)), std::move(payload));
    if (!message) {
        why = message.error().alternate();
        return std::nullopt;
    }
    return std::move(*message);
}

}  // namespace

// Waits for two sizes in turn: the fixed header, then the total which that header announces. With
// 40 bytes of header, body and padding and a payload of 4, it needs 44 bytes and leaves the 45th
// onwards in the buffer. An incomplete frame changes nothing, so the call can be repeated after
// each append.
std::optional<Bytes> FrameCollector::take_frame() {
    if (!error_.empty() || buffer_.size() < common::message::kFrameHeaderLength) return std::nullopt;
    const auto header = common::message::OrbelHeader::from_buffer(buffer_);
    if (!header) {
        error_ = header.error().display();
        return std::nullopt;
    }
    const std::size_t length = header->buffer_length() + header->payload_length;
    if (buffer_.size() < length) return std::nullopt;
    Bytes frame(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
    // The next frame, or the raw payload, now starts at index 0, where the next call looks for a
    // header.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
    return frame;
}

// The exchange leaves the buffer empty, so no byte is handed over twice.
Bytes FrameCollector::take_rest() { return std::exchange(buffer_, {}); }

std::string spaced_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (const std::uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += fmt::format("{:02X}", b);
    }
    return out;
}

// Takes one element off the front per pass: "0,2,7" gives 0 and leaves "2,7", then 2 and "7", and
// the last pass finds no comma and empties the text. Empty input skips the loop and gives an empty
// list, not none.
std::optional<std::vector<std::uint32_t>> parse_codes(std::string_view text) {
    std::vector<std::uint32_t> codes;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const auto code = testing::parse_flag_number<std::uint32_t>(text.substr(0, comma));
        if (!code) return std::nullopt;
        codes.push_back(*code);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return codes;
}

Bytes encode_main_request(const MainRequest& request) {
    setup::ClientMessage message;
    setup::ConnectionRequest& r = *message.mutable_connection_request();
    r.set_session_id(request.session_id);
    if (request.counter) r.set_intermediate_counter(*request.counter);
    for (const std::uint32_t code : request.features) r.add_intermediate_features(code);
    r.set_extension_data(request.extension_data);
    r.mutable_client_info()->set_name("orbel_peer");
    r.mutable_max_protocol_version()->set_major(1);
    return frame_of(message);
}

Bytes encode_channel_request(const std::string& session_id, std::string_view space, std::string_view name) {
    setup::ClientMessage message;
    setup::ChannelConnectionRequest& r = *message.mutable_channel_connection_request();
    r.set_session_id(session_id);
    r.set_channel_name(std::string(name));
    r.set_channel_namespace(std::string(space));
    r.mutable_max_protocol_version()->set_major(1);
    return frame_of(message);
}

// In "confirm:7:features=2,3" the first 8 characters are dropped, the colon at index 1 then ends
// the id 7, and the 9 characters of "features=" are cut before "2,3" is parsed. Without that part
// the feature list stays empty, because parsing starts from a plain Answer and not from the
// default in Options.
std::optional<Answer> parse_answer(std::string_view text) {
    Answer answer;
    if (text == "never" || text == "payload") {
        answer.kind = text == "never" ? Answer::Kind::Never : Answer::Kind::Payload;
        return answer;
    }
    if (text.starts_with("abort:")) {
        const std::string_view reason = text.substr(6);
        answer.kind = Answer::Kind::Abort;
        // A number is taken as it stands, whether or not it has a name; other text goes on to the
        // name search.
        if (const auto code = testing::parse_flag_number<std::int32_t>(reason)) {
            answer.reason = *code;
            return answer;
        }
        // Searches backwards by turning each code from 0 to 255 into its name until one equals the
        // text.
        for (std::int32_t code = 0; code < 256; ++code) {
            if (common::orbel_proto::aborting_reason_name(code) == reason) {
                answer.reason = code;
                return answer;
            }
        }
        return std::nullopt;
    }
    if (!text.starts_with("confirm:")) return std::nullopt;
    text.remove_prefix(8);
    const std::size_t colon = text.find(':');
    // Without a second colon, find returns npos and substr takes everything left as the id.
    const auto id = testing::parse_flag_number<std::uint32_t>(text.substr(0, colon));
    if (!id) return std::nullopt;
    answer.id = *id;
    if (colon == std::string_view::npos) return answer;
    const std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("features=")) return std::nullopt;
    const auto features = parse_codes(rest.substr(9));
    if (!features) return std::nullopt;
    answer.features = *features;
    return answer;
}

// None tells the server to stay silent. Confirm and Payload share one path, since Payload is the
// same confirmation altered after framing.
std::optional<Bytes> encode_answer(const Answer& answer) {
    setup::ServerMessage message;
    switch (answer.kind) {
        case Answer::Kind::Never: return std::nullopt;
        case Answer::Kind::Abort:
            message.mutable_connection_abort()->set_reason(
                static_cast<setup::ConnectionAbort::AbortingReason>(answer.reason));
            return frame_of(message);
        case Answer::Kind::Confirm:
        case Answer::Kind::Payload: break;
    }
    setup::ConnectionConfirm& confirm = *message.mutable_connection_confirm();
    confirm.set_connection_id(answer.id);
    for (const std::uint32_t code : answer.features) confirm.add_intermediate_features(code);
    Bytes frame = frame_of(message);
    // The finished bytes are patched, so the length and the tail must be changed together:
    // take_frame adds the announced 4 to the frame's size and would otherwise leave the tail
    // behind as stream data.
    if (answer.kind == Answer::Kind::Payload) {
        // Payload length 4 in the header, then four bytes after the padding.
        frame[4] = 4;
        frame.insert(frame.end(), {0xde, 0xad, 0xbe, 0xef});
    }
    return frame;
}

Bytes encode_channel_confirm(std::uint32_t id) {
    setup::ServerMessage message;
    message.mutable_channel_connection_confirm()->set_channel_connection_id(id);
    return frame_of(message);
}

// Decodes in two stages, the frame and then the request inside it; a failure in either gives ok =
// false with the reason in the text. A channel request has no main part, so its counter, features
// and extension data keep their empty defaults.
DecodedRequest describe_request(const Bytes& frame) {
    std::string why;
    std::optional<OrbelMessage> message = message_of(frame, why);
    if (!message) return {false, false, "undecodable: " + why, {}, 0, {}, {}};
    auto request = common::orbel_proto::ConnectionRequest::try_from(std::move(*message));
    if (!request) return {false, false, "undecodable: " + request.error().alternate(), {}, 0, {}, {}};
    DecodedRequest out{true, request->main() != nullptr, {}, request->session_id(), 0, {}, {}};
    if (const setup::ConnectionRequest* main = request->main()) {
        out.counter = main->intermediate_counter();
        out.features.assign(main->intermediate_features().begin(), main->intermediate_features().end());
        out.extension_data = main->extension_data();
        out.text = fmt::format("main: session '{}', counter {}, features [{}], extension data '{}'", out.session_id,
                               out.counter, fmt::join(out.features, ","), out.extension_data);
    } else {
        out.text = fmt::format("channel '{}': session '{}'", request->build_channel_name_with_namespace(),
                               out.session_id);
    }
    return out;
}

// Here ok says that the frame decoded and confirm that the answer was positive, so a well-formed
// abort gives true and false.
DecodedResponse describe_response(const Bytes& frame) {
    std::string why;
    std::optional<OrbelMessage> message = message_of(frame, why);
    if (!message) return {false, false, "undecodable: " + why};
    auto response = common::orbel_proto::ConnectionResponse::try_from(std::move(*message));
    if (!response) return {false, false, "undecodable: " + response.error().alternate()};
    const setup::ServerMessage& m = response->message();
    if (m.has_connection_confirm()) {
        return {true, true,
                fmt::format("confirm: id {}, features [{}]", m.connection_confirm().connection_id(),
                            fmt::join(m.connection_confirm().intermediate_features(), ","))};
    }
    if (m.has_channel_connection_confirm()) {
        return {true, true,
                fmt::format("channel confirm: id {}", m.channel_connection_confirm().channel_connection_id())};
    }
    return {true, false,
            "abort: " + common::orbel_proto::OrbelConnectionAbortReason(m.connection_abort().reason()).to_string()};
}

std::optional<ControlDatagram> decode_control_datagram(std::span<const std::uint8_t> datagram) {
    // Two header bytes and at most two fixed64 fields with their tags: a relayed datagram of
    // the peers' own is longer.
    constexpr std::size_t kLongest = 2 + 2 + 18;
    // The limit comes to 22 bytes: 2 for the prefix, 2 for the nested message's tag and length,
    // and twice 1 + 8 for the fields. Testing the size first keeps the two index reads in bounds.
    // The server echoes whatever is turned away here.
    if (datagram.size() < 2 || datagram.size() > kLongest || datagram[0] != 0x00 || datagram[1] != 0x03) {
        return std::nullopt;
    }
    ::orbel::control::ControlMessage message;
    if (!message.ParseFromArray(datagram.data() + 2, static_cast<int>(datagram.size() - 2))) return std::nullopt;
    return ControlDatagram{message.intermediate_network_stats().intermediate_counter(),
                           message.intermediate_network_stats().rtt_ms()};
}

// The pattern position runs on across calls: with a base of 40 and 100 bytes received, the next
// byte is compared with pattern byte 140. Comparing stops for good at the first mismatch, while
// hashing and counting go on.
void PatternCheck::add(std::span<const std::uint8_t> bytes) {
    if (verify_) {
        hash_.update(bytes);
        for (std::size_t i = 0; i < bytes.size() && intact_; ++i) {
            intact_ = bytes[i] == testing::Ngtcp2Peer::pattern_byte(base_ + received_ + i);
        }
    }
    // Must follow the loop, which uses the old count as its offset. Without verify this is the
    // only change, so intact() stays true.
    received_ += bytes.size();
}

std::string PatternCheck::sha256() const {
    if (!verify_) return "not computed";
    const std::array<std::uint8_t, 32> digest = hash_.digest();
    // The format applies to each byte, and the zero padding makes the result 64 characters long.
    return fmt::format("{:02x}", fmt::join(digest, ""));
}

}  // namespace kestrune::tools::orbel

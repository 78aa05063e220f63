/*
 * Turns received bytes into messages for one role, and can pause after any byte. parse_into
 * collects a header, check_header judges its first two bytes, the payload gathers in message_ or,
 * for a control frame, in control_, and finish_frame delivers a message or lets the loop go on to
 * the next frame. payload_room and payload_arrived are a second way in: between parse_into calls
 * they let a caller read payload straight into message_. The first fault is kept in fault_, and
 * later parse_into calls return it again.
 */
#include "http/websocket_protocol/frame_parser.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/websocket/error.hpp>

#include "common/errors/error.hpp"

namespace kestrune::http::websocket_protocol {
namespace {

namespace websocket = boost::beast::websocket;

// What is wrong with a frame, as Beast names it.
std::error_code frame_fault(websocket::error e) { return boost::system::error_code(e); }

bool is_control(Opcode opcode) noexcept { return static_cast<std::uint8_t>(opcode) >= 0x8; }

bool is_known(std::uint8_t opcode) noexcept { return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA); }

// Data frames are asked for by message_opcode_, never by Continuation, so the default stands for
// Binary alone.
MessageKind kind_of(Opcode opcode) noexcept {
    switch (opcode) {
        case Opcode::Text: return MessageKind::Text;
        case Opcode::Ping: return MessageKind::Ping;
        case Opcode::Pong: return MessageKind::Pong;
        case Opcode::Close: return MessageKind::Close;
        default: return MessageKind::Binary;
    }
}

}  // namespace

FrameParser::FrameParser(Role role, std::size_t max_message_size) : role_(role), max_message_(max_message_size) {}

std::unexpected<std::error_code> FrameParser::fail(std::error_code fault) {
    fault_ = fault;
    // Swapped out, not assigned: an assigned empty string keeps its buffer.
    std::string().swap(message_);
    // message_ is empty now, so a room still counted would make message_.size() - room_ wrap
    // around.
    room_ = 0;
    std::string().swap(control_);
    return std::unexpected(fault);
}

// The header size as far as it is known: 2 until both leading bytes are in, then the full size. A
// second byte of 0xFE (mask bit and 126) gives 2 + 2 + 4 = 8, and 0xFF gives 2 + 8 + 4 = 14, which
// is kMaxFrameHeader.
std::size_t FrameParser::header_length() const noexcept {
    std::size_t length = 2;
    if (header_size_ < 2) return length;
    const std::uint8_t short_length = header_[1] & 0x7F;
    if (short_length == 126) length += 2;
    if (short_length == 127) length += 8;
    if ((header_[1] & 0x80) != 0) length += 4;
    return length;
}

// The checks that the first two bytes allow, so that a peer sending a bad frame byte by
// byte is refused at once.
std::optional<std::error_code> FrameParser::check_header() noexcept {
    const std::uint8_t first = header_[0];
    const std::uint8_t second = header_[1];
    if ((first & 0x70) != 0) return frame_fault(websocket::error::bad_reserved_bits);
    const std::uint8_t opcode = first & 0x0F;
    if (!is_known(opcode)) return frame_fault(websocket::error::bad_opcode);
    const bool fin = (first & 0x80) != 0;
    const std::uint8_t short_length = second & 0x7F;
    if (is_control(static_cast<Opcode>(opcode))) {
        if (!fin) return frame_fault(websocket::error::bad_control_fragment);
        // 126 and 127 announce an extended length and fail here too, so a control frame never gets
        // as far as one.
        if (short_length > kControlPayloadLimit) return frame_fault(websocket::error::bad_control_size);
    }
    const bool masked = (second & 0x80) != 0;
    if (role_ == Role::Server && !masked) return frame_fault(websocket::error::bad_unmasked_frame);
    if (role_ == Role::Client && masked) return frame_fault(websocket::error::bad_masked_frame);
    // in_message_ holds from a message's first frame to its final one, and control frames in
    // between leave it alone. A continuation therefore needs it set, and a new text or binary
    // frame needs it clear.
    if (opcode == 0x0 && !in_message_) return frame_fault(websocket::error::bad_continuation);
    if ((opcode == 0x1 || opcode == 0x2) && in_message_) return frame_fault(websocket::error::bad_data_frame);
    return std::nullopt;
}

void FrameParser::append_payload(std::string& target, const std::uint8_t* bytes, std::size_t length) {
    const std::size_t old_size = target.size();
    target.resize_and_overwrite(old_size + length, [&](char* data, std::size_t) {
        auto* out = reinterpret_cast<std::uint8_t*>(data) + old_size;
        if (masked_) {
            // The offset carries the key's position over to the next piece: after 5 bytes from
            // offset 0 it is 1, so the next byte takes key_[1].
            mask_offset_ = copy_masked(out, bytes, length, key_, mask_offset_);
        } else {
            std::memcpy(out, bytes, length);
        }
        return old_size + length;
    });
}

ParseResult FrameParser::parse(std::span<const std::uint8_t>& input) {
    Message message;
    bool complete = false;
    KESTRUNE_TRY_ASSIGN(complete, parse_into(input, message));
    // Nothing is lost with the local message: the unfinished payload is in message_.
    if (!complete) return std::nullopt;
    return message;
}

// Checks only the bytes from `from` on, as utf8_ keeps its state between pieces and fragments. It
// records the fault through fail itself, so callers just pass it on.
std::optional<std::error_code> FrameParser::check_payload(std::size_t from) {
    if (message_opcode_ == Opcode::Text &&
        !utf8_.feed({reinterpret_cast<const std::uint8_t*>(message_.data()) + from, message_.size() - from})) {
        return fail(frame_fault(websocket::error::bad_frame_payload)).error();
    }
    return std::nullopt;
}

// Lengthens message_ by up to limit bytes of the current frame's payload and lends out that tail;
// room_ counts the bytes that are not payload yet. With 1000 bytes remaining and a limit of 400
// the span has 400. An empty span means the bytes have to go through parse_into. A second call
// before payload_arrived lends the same place again.
std::span<std::uint8_t> FrameParser::payload_room(std::size_t limit) {
    if (fault_ || !in_payload_ || is_control(opcode_) || remaining_ == 0) return {};
    const std::size_t from = message_.size() - room_;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, limit));
    // Left as it is: the read overwrites it, and only what arrived is kept. (The size is
    // not the operation's second argument: g++ 12's library passes the new capacity there.)
    message_.resize_and_overwrite(from + size, [wanted = from + size](char*, std::size_t) { return wanted; });
    room_ = size;
    return {reinterpret_cast<std::uint8_t*>(message_.data()) + from, size};
}

// Keeps the first n bytes of the room, unmasks them in place and checks them; n must not exceed
// the room's size. It does not finish the frame: once the last bytes are in, parse_into has to be
// called, even with empty input, to get the message.
std::optional<std::error_code> FrameParser::payload_arrived(std::size_t n) {
    if (fault_) return fault_;
    const std::size_t from = message_.size() - room_;
    message_.resize(from + n);
    room_ = 0;
    if (masked_)
        mask_offset_ = apply_mask({reinterpret_cast<std::uint8_t*>(message_.data()) + from, n}, key_, mask_offset_);
    remaining_ -= n;
    return check_payload(from);
}

// True means out holds one message, and the rest of input waits for the next call. False means
// input is used up and more is needed; the state kept in the members lets the next call go on from
// the same byte.
ParseIntoResult FrameParser::parse_into(std::span<const std::uint8_t>& input, Message& out) {
    if (fault_) return std::unexpected(fault_);
    if (room_ > 0) {  // a room given out and never filled
        message_.resize(message_.size() - room_);
        room_ = 0;
    }
    for (;;) {
        if (!in_payload_) {
            // header_length() is asked again each round, because its answer grows once the second
            // byte is in.
            while (header_size_ < header_length()) {
                if (input.empty()) return false;
                // The first two bytes alone first: they are checked before anything else.
                const std::size_t want = header_size_ < 2 ? 2 : header_length();
                const std::size_t take = std::min(want - header_size_, input.size());
                std::memcpy(header_.data() + header_size_, input.data(), take);
                header_size_ += take;
                input = input.subspan(take);
                if (header_size_ == 2) {
                    if (const auto fault = check_header()) return fail(*fault);
                }
            }
            opcode_ = static_cast<Opcode>(header_[0] & 0x0F);
            fin_ = (header_[0] & 0x80) != 0;
            masked_ = (header_[1] & 0x80) != 0;
            const std::uint8_t short_length = header_[1] & 0x7F;
            std::size_t at = 2;
            std::uint64_t length = short_length;
            if (short_length >= 126) {
                const std::size_t bytes = short_length == 126 ? 2 : 8;
                length = 0;
                // The length comes highest byte first: 0x01 0x00 gives 256.
                for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | header_[at + i];
                at += bytes;
                // The top bit must be clear, and lengths take their shortest form.
                if ((length >> 63) != 0 || (short_length == 126 && length < 126) ||
                    (short_length == 127 && length <= 0xFFFF)) {
                    return fail(frame_fault(websocket::error::bad_size));
                }
            }
            if (masked_) std::memcpy(key_.data(), header_.data() + at, key_.size());
            mask_offset_ = 0;
            if (length > kFrameLimit) return fail(frame_fault(websocket::error::message_too_big));
            // Refused on the header, before any of this payload is stored. message_ holds the
            // earlier fragments: with a limit of 131072 and 100000 bytes held, a continuation of
            // 40000 fails. The frame limit tested first keeps the sum from overflowing.
            if (!is_control(opcode_) && message_.size() + length > max_message_) {
                return fail(frame_fault(websocket::error::message_too_big));
            }
            // A continuation skips this, keeping the opcode, UTF-8 state and bytes of the message
            // it continues.
            if (opcode_ == Opcode::Text || opcode_ == Opcode::Binary) {
                in_message_ = true;
                message_opcode_ = opcode_;
                utf8_.reset();
                // The caller's buffer, to be handed back full.
                message_.swap(out.payload);
                message_.clear();
            }
            remaining_ = length;
            in_payload_ = true;
        }
        // A frame without payload, or one whose last bytes came through payload_arrived, goes
        // straight on to finish_frame.
        if (remaining_ > 0) {
            if (input.empty()) return false;
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
            // A control frame may come between two fragments, so its payload must stay out of
            // message_.
            if (is_control(opcode_)) {
                append_payload(control_, input.data(), take);
            } else {
                const std::size_t from = message_.size();
                append_payload(message_, input.data(), take);
                if (const auto fault = check_payload(from)) return std::unexpected(*fault);
            }
            input = input.subspan(take);
            remaining_ -= take;
            if (remaining_ > 0) return false;
        }
        auto finished = finish_frame(out);
        // False here is a fragment that is not the last, so the loop goes on with the next header.
        if (!finished || *finished) return finished;
    }
}

ParseIntoResult FrameParser::finish_frame(Message& out) {
    in_payload_ = false;
    header_size_ = 0;
    const Side side = peer_side(role_);
    if (is_control(opcode_)) {
        if (opcode_ == Opcode::Close) {
            // A close carries either nothing or a code of two bytes, perhaps with a reason; one
            // byte alone cannot be a code.
            if (control_.size() == 1) return fail(frame_fault(websocket::error::bad_close_size));
            if (control_.size() >= 2) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(control_.data());
                if (!is_valid_utf8({bytes + 2, control_.size() - 2})) {
                    return fail(frame_fault(websocket::error::bad_close_payload));
                }
                if (!out.close) out.close.emplace();
                // The bytes 0x03 0xE8 give the code 1000; the reason is what follows them.
                out.close->code = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
                out.close->reason.assign(control_, 2);
            } else {
                out.close.reset();
            }
            out.payload.clear();
        } else {
            out.payload.assign(control_);
            out.close.reset();
        }
        control_.clear();
        out.side = side;
        out.kind = kind_of(opcode_);
        return true;
    }
    if (!fin_) return false;
    // Only asked at the final frame, since a character may be split between fragments.
    if (message_opcode_ == Opcode::Text && !utf8_.complete())
        return fail(frame_fault(websocket::error::bad_frame_payload));
    in_message_ = false;
    out.side = side;
    out.kind = kind_of(message_opcode_);
    out.close.reset();
    out.payload.swap(message_);
    // After the swap message_ has what out.payload held, such as a ping delivered between
    // fragments. It must be emptied, or the size check on the next message's header would count
    // those bytes.
    std::string().swap(message_);
    return true;
}

}  // namespace kestrune::http::websocket_protocol

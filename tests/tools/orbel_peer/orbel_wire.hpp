#pragma once

// What orbel_peer puts on and reads from the wire besides raw payload: setup frames cut out
// of a stream's bytes, the requests a client sends, the answers a server gives, the control
// datagram a relay sends the server, and the pattern payload both sides check.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/sha256.hpp"

namespace kestrune::tools::orbel {

using Bytes = std::vector<std::uint8_t>;

// Collects a stream's bytes until one whole frame (header, body, padding, payload) is there.
class FrameCollector {
public:
    void append(std::span<const std::uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }
    // The first whole frame, taken out; none while it is incomplete. A header the frame
    // rules refuse sets `error` and gives none from then on.
    [[nodiscard]] std::optional<Bytes> take_frame();
    // What follows the frames taken so far, handed over.
    [[nodiscard]] Bytes take_rest();
    [[nodiscard]] const std::string& error() const noexcept { return error_; }

private:
    Bytes buffer_;
    std::string error_;
};

// "05 00 00 00": upper-case hex, one space between bytes.
[[nodiscard]] std::string spaced_hex(std::span<const std::uint8_t> bytes);

// "0,2,7" as codes; none when an element is not a number.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> parse_codes(std::string_view text);

struct MainRequest {
    std::string session_id;
    std::optional<std::uint64_t> counter;
    std::vector<std::uint32_t> features;  // as listed, duplicates kept
    std::string extension_data;
};

// A main-channel ConnectionRequest frame.
[[nodiscard]] Bytes encode_main_request(const MainRequest& request);
// A ChannelConnectionRequest frame for channel `name` in `space` (empty: none).
[[nodiscard]] Bytes encode_channel_request(const std::string& session_id, std::string_view space,
                                           std::string_view name);

// What a server answers a main-channel request.
struct Answer {
    enum class Kind { Confirm, Abort, Never, Payload } kind = Kind::Confirm;
    std::uint32_t id = 1;                 // Confirm: the connection id
    std::vector<std::uint32_t> features;  // Confirm: its intermediate features
    std::int32_t reason = 0;              // Abort: the reason code
};

// "confirm:ID[:features=A,B]", "abort:REASON" (name or code), "never", "payload".
[[nodiscard]] std::optional<Answer> parse_answer(std::string_view text);
// The frame of an answer (none for Never). Payload: a confirmation carrying a payload,
// which no relay may take as a response.
[[nodiscard]] std::optional<Bytes> encode_answer(const Answer& answer);
// A ChannelConnectionConfirm frame.
[[nodiscard]] Bytes encode_channel_confirm(std::uint32_t id);

// A request frame as a server prints it: "main: session 's-1', counter 42, features {2},
// extension data 'x'" or "channel 'ns::name': session 's-1'"; "undecodable: why" else.
struct DecodedRequest {
    bool ok = false;
    bool main = false;
    std::string text;
    // What a relay may rewrite: the session id (both kinds), and a main request's counter,
    // features (as listed) and extension data.
    std::string session_id;
    std::uint64_t counter = 0;
    std::vector<std::uint32_t> features;
    std::string extension_data;
};
[[nodiscard]] DecodedRequest describe_request(const Bytes& frame);
// A response frame as a client prints it: "confirm: id 7, features {2}", "channel confirm:
// id 3", "abort: InvalidSessionId (code: 10)"; "undecodable: why" else.
struct DecodedResponse {
    bool ok = false;
    bool confirm = false;
    std::string text;
};
[[nodiscard]] DecodedResponse describe_response(const Bytes& frame);

// A relay's control datagram: 00 03, then the network statistics message.
struct ControlDatagram {
    std::uint64_t counter = 0;
    std::uint64_t rtt_ms = 0;
};
[[nodiscard]] std::optional<ControlDatagram> decode_control_datagram(std::span<const std::uint8_t> datagram);

// Checks payload bytes against the pattern a peer sends (byte i of the payload is the
// pattern's byte at `base + i`, `base` being the length of the frame sent before it) and
// hashes them.
class PatternCheck {
public:
    PatternCheck(std::uint64_t base, bool verify) : base_(base), verify_(verify) {}
    void add(std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::uint64_t received() const noexcept { return received_; }
    [[nodiscard]] bool intact() const noexcept { return intact_; }
    // Lower-case hex of the SHA-256 of everything added ("not computed" without verify).
    [[nodiscard]] std::string sha256() const;

private:
    std::uint64_t base_;
    bool verify_;
    std::uint64_t received_ = 0;
    bool intact_ = true;
    testing::Sha256 hash_;
};

}  // namespace kestrune::tools::orbel

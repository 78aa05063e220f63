// WebSocket frames from an untrusted peer, read by either role under either message limit.
// The first byte picks the role, the limit and the cuts; the rest is the wire. However the
// wire is cut the parser gives the same messages and fault, never a message above the
// limit, and whatever it delivers re-encodes to frames that read back the same. Read the
// way a stream reads (one kept message, payload bytes landing in the message's room) it
// gives the same again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "http/websocket_protocol/frame.hpp"
#include "http/websocket_protocol/frame_parser.hpp"

namespace {

namespace ws = kestrune::http::websocket_protocol;

void check(bool condition) {
    if (!condition) std::abort();
}

struct Outcome {
    std::vector<ws::Message> messages;
    std::error_code fault;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Fills the parser's room for payload bytes from the front of `piece`, if it has one.
std::optional<std::error_code> fill_room(ws::FrameParser& parser, std::span<const std::uint8_t>& piece) {
    const auto room = parser.payload_room(1 + piece.size() / 2);
    if (room.empty() || piece.empty()) return std::nullopt;
    const std::size_t n = std::min(room.size(), piece.size());
    std::copy_n(piece.begin(), n, room.begin());
    piece = piece.subspan(n);
    return parser.payload_arrived(n);
}

// Feeds `wire` in pieces whose lengths come from a small generator seeded by `seed`
// (seed 0: all at once); `in_place`: into one kept message, through the room.
Outcome parse(ws::Role role, std::size_t limit, std::span<const std::uint8_t> wire, std::uint32_t seed,
              bool in_place = false) {
    ws::FrameParser parser(role, limit);
    Outcome outcome;
    ws::Message kept;
    std::uint32_t state = seed;
    while (!outcome.fault) {
        std::size_t length = wire.size();
        if (seed != 0) {
            state = state * 1664525U + 1013904223U;
            length = std::min<std::size_t>(wire.size(), 1 + (state >> 24) % 37);
        }
        std::span<const std::uint8_t> piece = wire.first(length);
        wire = wire.subspan(length);
        while (!outcome.fault) {
            ws::ParseIntoResult result = false;
            if (!in_place) {
                auto parsed = parser.parse(piece);
                if (!parsed) {
                    result = std::unexpected(parsed.error());
                } else if (*parsed) {
                    kept = std::move(**parsed);
                    result = true;
                }
            } else if (const auto fault = fill_room(parser, piece)) {
                result = std::unexpected(*fault);
            } else {
                result = parser.parse_into(piece, kept);
            }
            if (!result) {
                outcome.fault = result.error();
            } else if (*result) {
                const bool data = kept.kind == ws::MessageKind::Text || kept.kind == ws::MessageKind::Binary;
                check(kept.payload.size() <= (data ? limit : ws::kControlPayloadLimit));
                outcome.messages.push_back(kept);
                continue;
            }
            if (piece.empty()) break;
        }
        if (wire.empty()) break;
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    const ws::Role role = (control & 1) != 0 ? ws::Role::Server : ws::Role::Client;
    // The small limits let short inputs reach the over-limit paths as well.
    constexpr std::size_t kLimits[] = {ws::kInitialClientMessageLimit, ws::kMessageLimit, 16, 200};
    const std::size_t limit = kLimits[(control >> 1) & 3];
    const std::span<const std::uint8_t> wire(data + 1, size - 1);

    const Outcome whole = parse(role, limit, wire, 0);
    check(parse(role, limit, wire, 1U + (control >> 3)) == whole);
    check(parse(role, limit, wire, 0xA5A5U ^ control) == whole);
    check(parse(role, limit, wire, 1U + (control >> 3), true) == whole);

    // What the peer's role writes reads back the same.
    const ws::Role peer = role == ws::Role::Server ? ws::Role::Client : ws::Role::Server;
    std::string written;
    for (const auto& message : whole.messages) ws::append_message_frames(written, message, peer);
    const Outcome again = parse(role, ws::kMessageLimit,
                                {reinterpret_cast<const std::uint8_t*>(written.data()), written.size()}, 0);
    check(!again.fault);
    check(again.messages == whole.messages);
    return 0;
}

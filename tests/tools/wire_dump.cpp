// wire_dump: decodes a wire capture given as hex and prints what the gateway sees.
//
//   wire_dump orbel-client <frame hex>   a client's first frame as a ConnectionRequest
//   wire_dump orbel-server <frame hex>   a server's first frame as a ConnectionResponse
//   wire_dump ppv2 <header hex>          a PROXY v2 header's record, then the bytes after it
//
// Whitespace inside the hex is ignored (quote the argument). Exit status: 0 decoded,
// 1 refused (the error chain goes to stderr), 2 usage.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/errors/error.hpp"
#include "common/orbel/message/orbel_header.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/orbel_proto/connection_request.hpp"
#include "common/orbel/orbel_proto/connection_response.hpp"
#include "common/orbel/orbel_proto/display.hpp"
#include "ppv2_parser/parser.hpp"

namespace {

using kestrune::common::errors::Error;
using kestrune::common::errors::Result;
using kestrune::common::message::OrbelHeader;
using kestrune::common::message::OrbelMessage;
namespace orbel_proto = kestrune::common::orbel_proto;

// Pairs digits through high, which holds the first nibble of a byte until its partner arrives and
// is -1 when none is waiting. Separators, colons included, are skipped even between two nibbles of
// one byte. Any other character, such as the x of a 0x prefix, gives nullopt, while an empty
// string gives an empty vector.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (const char c : hex) {
        if (c == ' ' || c == '\n' || c == '\t' || c == ':') continue;
        int value = -1;
        if (c >= '0' && c <= '9') value = c - '0';
        if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
        if (value < 0) return std::nullopt;
        if (high < 0) {
            high = value;
        } else {
            // For "4f", high is 4 and value is 15, so 4 << 4 | 15 is 64 | 15 = 79, or 0x4f. The
            // shift binds tighter than the or.
            out.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    // A nibble still waiting means an odd number of digits, so the last byte is incomplete.
    if (high >= 0) return std::nullopt;
    return out;
}

// A frame as a reader would assemble it: header, body and padding, then the payload.
Result<OrbelMessage> read_frame(const std::vector<std::uint8_t>& bytes) {
    const auto header = OrbelHeader::from_buffer(bytes);
    if (!header) return std::unexpected(header.error().into_error());
    // Printed before the message is built, so a frame refused later still shows its decoded
    // lengths on stdout.
    fmt::print("OrbelHeader {{ body_length: {}, padding_length: {}, payload_length: {} }}\n", header->body_length,
               header->padding_length, header->payload_length);
    const std::size_t frame_end = header->buffer_length();
    // Clamping to the capture's size keeps the end iterator valid when the capture is cut short;
    // create then receives the shorter buffer.
    std::vector<std::uint8_t> buffer(bytes.begin(),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(std::min(frame_end, bytes.size())));
    // Stays nullopt, rather than an empty vector, when the header declares no payload or the
    // capture ends at or before frame_end.
    std::optional<std::vector<std::uint8_t>> payload;
    if (header->payload_length > 0 && bytes.size() > frame_end) {
        // With frame_end 64, a payload_length of 10 and 70 captured bytes, end is min(70, 74) = 70
        // and the payload has 6 bytes. Bytes past the declared payload are dropped without notice.
        const std::size_t end = std::min(bytes.size(), frame_end + header->payload_length);
        payload.emplace(bytes.begin() + static_cast<std::ptrdiff_t>(frame_end),
                        bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return OrbelMessage::create(*header, std::move(buffer), std::move(payload));
}

// Returns the exit status, so a dump function can report an error and leave in one statement.
int refused(const Error& error) {
    fmt::print(stderr, "refused: {}\n", error.alternate());
    return 1;
}

int dump_orbel_client(const std::vector<std::uint8_t>& bytes) {
    auto frame = read_frame(bytes);
    if (!frame) return refused(frame.error());
    const auto request = orbel_proto::ConnectionRequest::try_from(std::move(*frame));
    if (!request) return refused(request.error());
    const bool main = request->kind() == orbel_proto::ConnectionRequestKind::Main;
    fmt::print("ConnectionRequest {{ kind: {}, requested_session_id: \"{}\", channel: \"{}\"",
               main ? "Main" : "Channel", request->requested_session_id(),
               request->build_channel_name_with_namespace());
    // Both values are dereferenced unchecked, which relies on a Main request carrying them; a
    // Channel request must not reach this block.
    if (main) {
        fmt::print(", intermediate_counter: {}, intermediate_features: {}", *request->intermediate_counter(),
                   *request->intermediate_features());
    }
    fmt::print(" }}\n");
    // The kind test has to come first, because main() is dereferenced right after it.
    if (main && request->main()->has_client_info()) {
        fmt::print("{}\n", orbel_proto::OrbelClientInfo(request->main()->client_info()));
    }
    fmt::print("{}", request->message().DebugString());
    return 0;
}

int dump_orbel_server(const std::vector<std::uint8_t>& bytes) {
    auto frame = read_frame(bytes);
    if (!frame) return refused(frame.error());
    const auto response = orbel_proto::ConnectionResponse::try_from(std::move(*frame));
    if (!response) return refused(response.error());
    const auto type = response->response_type();
    if (type.is_accepted()) {
        fmt::print("ConnectionResponse {{ Accepted({})", type.code);
    } else {
        // The same code field serves both outcomes; here it is converted to a signed 32-bit value
        // to build the abort reason.
        fmt::print("ConnectionResponse {{ Aborted({})",
                   orbel_proto::OrbelConnectionAbortReason(static_cast<std::int32_t>(type.code)));
    }
    if (const auto features = response->intermediate_features()) fmt::print(", intermediate_features: {}", *features);
    fmt::print(" }}\n{}", response->message().DebugString());
    return 0;
}

// The parser's own error text, as a front door would log it.
int dump_ppv2(const std::vector<std::uint8_t>& bytes) {
    const auto parsed = ppv2_parser::parse_header(bytes);
    if (!parsed) {
        fmt::print(stderr, "refused: {} ({})\n", parsed.error().display(), parsed.error().debug());
        return 1;
    }
    // No newline yet: leftover bytes follow as hex on the same line, and the print after the block
    // ends it in either case.
    fmt::print("{}\nremaining: {} bytes", ppv2_parser::debug(parsed->header), parsed->remaining.size());
    if (!parsed->remaining.empty()) {
        fmt::print(" ");
        for (const std::uint8_t byte : parsed->remaining) fmt::print("{:02x}", byte);
    }
    fmt::print("\n");
    return 0;
}

struct Mode {
    std::string_view name;
    int (*dump)(const std::vector<std::uint8_t>&);
};

// Both the lookup in main and the list in usage walk this table, so a new mode needs only its dump
// function and an entry here.
constexpr Mode kModes[] = {
    {"orbel-client", dump_orbel_client},
    {"orbel-server", dump_orbel_server},
    {"ppv2", dump_ppv2},
};

int usage() {
    fmt::print(stderr, "usage: wire_dump <mode> <hex>\nmodes:");
    for (const auto& mode : kModes) fmt::print(stderr, " {}", mode.name);
    fmt::print(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Hex with unquoted spaces arrives as several arguments and ends here.
    if (argc != 3) return usage();
    const std::string_view mode_name = argv[1];
    for (const auto& mode : kModes) {
        if (mode.name != mode_name) continue;
        // Parsed only after the mode matches, so an unknown mode gets the usage text even if its
        // hex is bad. Malformed hex exits with 2, keeping 1 for input that a decoder refused.
        const auto bytes = parse_hex(argv[2]);
        if (!bytes) {
            fmt::print(stderr, "not hex: {}\n", argv[2]);
            return 2;
        }
        return mode.dump(*bytes);
    }
    return usage();
}

/*
 * Checks the protobuf decoding of client and server setup messages: what is refused and with which
 * error, what is tolerated, and what is logged. Bodies are given as hex without frame header or
 * padding and go straight into decode(); reencoded() turns a decoded message back into body hex,
 * so that dropped, merged or repacked fields become visible. One test watches the size of
 * allocations through sanitizer hooks and a process-wide atomic, and is skipped in builds without
 * the address sanitizer.
 */
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/proto/codec.hpp"
#include "support/hex_bytes.hpp"
#include "support/log_capture.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocation hooks (its allocator_interface.h, which g++ does not ship).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace kestrune::common::proto {
namespace {

using setup::ClientMessage;
using setup::ServerMessage;
using testing::hex_bytes;
using testing::to_hex;

// The nested types are reachable under the names of their enclosing messages.
static_assert(std::is_same_v<setup::software_info::VersionNumber, setup::SoftwareInfo::VersionNumber>);
static_assert(std::is_same_v<setup::connection_abort::AbortingReason, setup::ConnectionAbort::AbortingReason>);

// Gives the body alone, without frame header and padding, so it can be compared directly with the
// hex in the tables.
std::string reencoded(const ClientMessage& message) {
    auto frame = message::OrbelMessage::try_from(message);
    EXPECT_TRUE(frame.has_value());
    return frame ? to_hex(frame->body()) : std::string();
}

// Opens `depth` groups and closes them in turn, 4 bytes a level. Unknown groups still have to be
// walked to find their end, so they test the nesting limit without using any field of the schema.
std::vector<std::uint8_t> nested_unknown_groups(int depth) {
    std::vector<std::uint8_t> body;
    for (int i = 0; i < depth; ++i) body.insert(body.end(), {0x9b, 0x06});  // field 99, start group
    for (int i = 0; i < depth; ++i) body.insert(body.end(), {0x9c, 0x06});  // field 99, end group
    return body;
}

TEST(SetupDecode, RefusesMalformedBodiesNamingTheFieldWhereItCan) {
    struct Case {
        std::string name;
        std::string body;
        std::string root;
    };
    // Faults at the level of the encoding share this one text. Faults in a known field, such as a
    // wrong wire type or bad UTF-8, name the field instead.
    const std::string malformed = "invalid protobuf encoding (truncated, malformed or nested too deep)";
    // The low three bits of a tag are the wire type. The session id is field 1, normally tag 0a;
    // 08 is the same field as a varint and must be refused by name. A plain protobuf parser would
    // treat it as an unknown field and carry on. For the counter, e003 is field 60 as a varint and
    // e103 the same field as fixed64.
    const std::vector<Case> cases = {
        {"truncated varint", "5202e003", malformed},
        {"varint without its last byte", "5203e003ff", malformed},
        {"length prefix past the end", "520a0a0361", malformed},
        {"string length past the end", "52050a0961626364", malformed},
        {"unmatched end-group", "52010c", malformed},
        {"unmatched end-group at top level", "0c", malformed},
        {"session id sent as a varint", "52020801", "ConnectionRequest.session_id: wire type mismatch"},
        {"counter sent as fixed64",
         "520ae103"
         "0100000000000000",
         "ConnectionRequest.intermediate_counter: wire type mismatch"},
        {"features sent as fixed32", "52069d0302000000", "ConnectionRequest.intermediate_features: wire type mismatch"},
        {"request sent as a varint", "5001", "ClientMessage.connection_request: wire type mismatch"},
        {"version major sent length-delimited", "5207a2010412020a00",
         "SoftwareInfo.VersionNumber.major: wire type mismatch"},
        {"invalid UTF-8 in session_id", "52030a01ff", "ConnectionRequest.session_id: invalid UTF-8"},
        {"invalid UTF-8 in a channel name", "5a031a01c3", "ChannelConnectionRequest.channel_name: invalid UTF-8"},
    };
    for (const auto& c : cases) {
        const auto decoded = decode<ClientMessage>(hex_bytes(c.body));
        ASSERT_FALSE(decoded.has_value()) << c.name;
        // display() gives the outer message, which is the same for each of these cases; the
        // distinct cause is found at root().
        EXPECT_EQ(decoded.error().display(), "Failed to decode ClientMessage") << c.name;
        EXPECT_EQ(decoded.error().root().text, c.root) << c.name;
    }

    // 200 levels are too deep, while the test of accepted bodies passes 50. Both figures need
    // another look if the parser's limit is changed.
    const auto deep = decode<ClientMessage>(nested_unknown_groups(200));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().root().text, malformed);

    // The reason's varint is the single byte ff, whose top bit promises a byte that never comes.
    const auto server = decode<ServerMessage>(hex_bytes("a2010208ff"));
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error().display(), "Failed to decode ServerMessage");
    const auto mismatch = decode<ServerMessage>(hex_bytes("a201020d00"));  // reason as fixed32, cut short
    EXPECT_FALSE(mismatch.has_value());
    // Here the fixed32 value is complete, so the encoding itself is sound and the wrong wire type
    // is what gets reported, with the field's name.
    const auto reason_fixed32 = decode<ServerMessage>(
        hex_bytes("a20105"
                  "0d0a000000"));
    ASSERT_FALSE(reason_fixed32.has_value());
    EXPECT_EQ(reason_fixed32.error().root().text, "ConnectionAbort.reason: wire type mismatch");
}

// The largest single allocation the process made since it was last reset.
std::atomic<std::size_t> largest_allocation{0};

TEST(SetupDecode, ABodyClaimingLongFieldsItDoesNotHoldAllocatesLittle) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the allocation hooks come with the address sanitizer";
#else
    // A static, so the hooks go in once per process even if the test is repeated. They are plain
    // function pointers, so the lambdas capture nothing and report through the global atomic.
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(
                                   [](const volatile void*, std::size_t size) {
                                       // Raises the maximum without a lock, as other threads may
                                       // allocate too. A failed exchange reloads `seen`, so the
                                       // loop ends once the stored value is at least `size`.
                                       // Nothing in here may allocate, or the hook would call
                                       // itself.
                                       std::size_t seen = largest_allocation.load();
                                       while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
                                       }
                                   },
                                   [](const volatile void*) {}) != 0;
    ASSERT_TRUE(hooked);
    // Ten bytes: a ConnectionRequest claiming 64 MB, holding an unknown field claiming 40 MB.
    largest_allocation = 0;
    // The length 80808020 is 0x20 << 21 = 67108864 bytes, and 80808014 is 0x14 << 21 = 41943040. A
    // decoder that reserved memory by the claimed length would show up as an allocation of that
    // size.
    const auto decoded = decode<ClientMessage>(hex_bytes("52808080207a80808014"));
    // Read at once, before the checks below can allocate strings of their own and blur the figure.
    const std::size_t largest = largest_allocation.load();
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().display(), "Failed to decode ClientMessage");
    EXPECT_EQ(decoded.error().root().text, "invalid protobuf encoding (truncated, malformed or nested too deep)");
    // Leaves room for small allocations by the decoder and the hex helper, yet is 1024 times below
    // the 64 MB claim.
    EXPECT_LT(largest, std::size_t{64 * 1024});
#endif
}

TEST(SetupDecode, RoutesLibraryComplaintsToTheLogger) {
    // The capture must exist before decode() runs, or the lines would be missed.
    const testing::LogCapture capture;
    ASSERT_FALSE(decode<ClientMessage>(hex_bytes("52030a01ff")).has_value());
    const auto lines = capture.lines();
    // Without this check the loop would pass on an empty capture, and front() below would have no
    // element to return.
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        // A peer's bad bytes are the peer's fault: never an ERROR line of ours.
        EXPECT_EQ(line.target, "kestrune_lib::common::proto");
        EXPECT_EQ(line.level, logging::Level::Debug);
    }
    EXPECT_NE(lines.front().message.find("orbel.setup.ConnectionRequest.session_id"), std::string::npos);
}

TEST(SetupDecode, AcceptsWhatPeersMaySendAndDropsTheUnknown) {
    struct Case {
        std::string name;
        std::string body;
        std::string canonical;  // the body after a decode and re-encode
    };
    // Repeated features are appended in order, so 2, 5, 2 stays as it is; no duplicates are
    // removed at this level. The 0801 inside the unknown group looks like field 1 but belongs to
    // the group and goes with it. Client info that loses its unknown field stays present, though
    // empty (a20100). When two variants arrive the later one wins, while the same variant sent
    // twice is merged.
    const std::vector<Case> cases = {
        {"unpacked features", "5206980302980305", "52059a03020205"},
        {"packed features", "52059a03020205", "52059a03020205"},
        {"mixed packed and unpacked are appended", "520b9a0301029803059a030102", "52069a0303020502"},
        {"unknown varint field",
         "5208980601"
         "0a03616263",
         "52050a03616263"},
        {"unknown group with content",
         "520b9b060801"
         "9c06"
         "0a03616263",
         "52050a03616263"},
        {"nested unknown groups", "520b9b069b069c069c060a0161", "52030a0161"},
        {"unknown field at top level", "f8060152050a03616263", "52050a03616263"},
        {"unknown field inside client info", "5206a20103f80601", "5203a20100"},
        {"msg twice, another member wins",
         "52050a03616263"
         "5a050a0378797a",
         "5a050a0378797a"},
        {"msg twice, the same member merges",
         "52050a03616263"
         "5203e00305",
         "52080a03616263e00305"},
        {"scalar twice keeps the last", "52060a01610a0162", "52030a0162"},
        {"empty body", "", ""},
    };
    for (const auto& c : cases) {
        const auto decoded = decode<ClientMessage>(hex_bytes(c.body));
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().alternate();
        // Comparing the re-encoded body shows that unknown fields are really gone and not merely
        // ignored on reading.
        EXPECT_EQ(reencoded(*decoded), c.canonical) << c.name;
    }
    // Deep but within the parser's limit: skipped, not refused.
    EXPECT_TRUE(decode<ClientMessage>(nested_unknown_groups(50)).has_value());
}

TEST(SetupDecode, KeepsUnknownAbortReasonsAsNumbers) {
    // Reason 7 has no name and -1 is negative, yet both must survive as numbers. -1 takes ten
    // varint bytes because protobuf extends a negative enum value to 64 bits.
    for (const auto& [hex, reason] : std::vector<std::pair<std::string, std::int32_t>>{
             {"a2010208 07", 7}, {"a2010b08ffffffffffffffffff01", -1}, {"a20102081f", 31}}) {
        const auto decoded = decode<ServerMessage>(hex_bytes(hex));
        ASSERT_TRUE(decoded.has_value()) << hex;
        EXPECT_EQ(static_cast<std::int32_t>(decoded->connection_abort().reason()), reason);
        auto frame = message::OrbelMessage::try_from(*decoded);
        ASSERT_TRUE(frame.has_value());
        // The expected hex goes through hex_bytes() and back to lose the space in the first row.
        EXPECT_EQ(to_hex(frame->body()), to_hex(hex_bytes(hex)));
    }
}

}  // namespace
}  // namespace kestrune::common::proto

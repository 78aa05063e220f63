/*
 * Checks the queue of answers owed to path challenges. A push files a challenge under its sender's
 * address with packet number, token and datagram size; take_on_path hands back the answer for the
 * current address, take_off_path one for another address along with a send budget. Byte counts per
 * address outlive the queued answers, so budgets are checked even after the queue is drained.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "hallet_proto/connection/path_responses.hpp"

namespace hallet_proto::connection::path_responses {
namespace {

// One IP throughout, so entries differ by port alone and the port has to count as part of the
// address.
token::SocketAddress addr(std::uint16_t port) { return token::SocketAddress::v4({10, 0, 0, 1}, port); }

const token::SocketAddress kCurrent = addr(443);

TEST(PathResponses, SameAddressKeepsTheLatestChallenge) {
    struct Row {
        const char* what;
        std::uint64_t second_packet;
        std::uint64_t expected_token;
    };
    const Row rows[] = {
        {"a later packet replaces", 9, 2},
        {"the same packet replaces", 5, 2},
        {"an earlier packet is dropped", 4, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PathResponses responses;
        responses.push(5, 1, kCurrent, 1200);
        responses.push(row.second_packet, 2, kCurrent, 1200);
        EXPECT_EQ(responses.size(), 1U);
        // Asked before take_on_path, so this also shows that a refused off-path take leaves the
        // response queued.
        EXPECT_EQ(responses.take_off_path(kCurrent), std::nullopt) << "an on-path response is not taken off path";
        EXPECT_EQ(responses.take_on_path(kCurrent), row.expected_token);
        EXPECT_TRUE(responses.is_empty());
    }
}

TEST(PathResponses, FloodFromManyAddressesKeepsTheFirstSixteen) {
    PathResponses responses;
    for (std::uint16_t port = 1; port <= 17; ++port) responses.push(port, port, addr(port), 50);
    EXPECT_EQ(responses.size(), kMaxPathResponses);
    EXPECT_EQ(responses.off_path_budget(addr(17)), 0U) << "an ignored challenge is not counted";
    // Packet 30 is newer than packet 3, so token 99 replaces token 3, yet the entry keeps its
    // place between ports 4 and 2 in the loop below.
    responses.push(30, 99, addr(3), 50);
    EXPECT_EQ(responses.size(), kMaxPathResponses) << "a queued address still updates";

    // Taken newest first, each from its own address; nothing for the current path.
    EXPECT_EQ(responses.take_on_path(kCurrent), std::nullopt);
    for (std::uint16_t port = 16; port >= 1; --port) {
        const auto taken = responses.take_off_path(kCurrent);
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(taken->remote, addr(port));
        EXPECT_EQ(taken->token, port == 3 ? 99U : port);
    }
    EXPECT_TRUE(responses.is_empty());
}

TEST(PathResponses, OffPathResponsesStayWithinThreeTimesTheBytesReceived) {
    PathResponses responses;
    const auto spoofed = addr(9);
    responses.push(1, 7, spoofed, 50);
    const auto taken = responses.take_off_path(kCurrent);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->budget, 150U) << "a 50-byte challenge buys no 1200-byte reply";
    // Taking a response charges nothing; the budget falls only when the sent bytes are reported.
    responses.on_off_path_sent(spoofed, 150);
    EXPECT_EQ(responses.off_path_budget(spoofed), 0U);

    // A later, larger datagram from the same address adds to what it may be sent.
    responses.push(2, 8, spoofed, 1200);
    EXPECT_EQ(responses.take_off_path(kCurrent)->budget, 3U * 1250U - 150U);
}

TEST(PathResponses, CountsForAddressesLongGoneAreForgotten) {
    PathResponses responses;
    for (std::uint16_t port = 1; port <= 100; ++port) {
        responses.push(port, port, addr(port), 1200);
        // Taken at once, so the queue never fills and only byte counts pile up: ports 85 to 100
        // keep theirs, port 84 is back to 0.
        ASSERT_TRUE(responses.take_off_path(kCurrent).has_value());
    }
    EXPECT_EQ(responses.off_path_budget(addr(1)), 0U);
    EXPECT_EQ(responses.off_path_budget(addr(100 - kMaxPathResponses)), 0U);
    EXPECT_EQ(responses.off_path_budget(addr(100 - kMaxPathResponses + 1)), 3600U);
    EXPECT_EQ(responses.off_path_budget(addr(100)), 3600U);
}

}  // namespace
}  // namespace hallet_proto::connection::path_responses

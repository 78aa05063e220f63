/*
 * Checks how a connection's peer is worked out from the TCP address and optional PROXY protocol v2
 * header bytes. No header gives a direct peer, a LOCAL header stands for the balancer itself, and
 * a PROXY header separates the balancer from the client it forwards. The tests also cover the
 * private link values, ownership of the header's texts and the errors for broken headers.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/peer/connection_peer/connection_peer.hpp"
#include "support/hex_bytes.hpp"

namespace kestrune::common::connection_peer {
namespace {

using kestrune::testing::hex_bytes;

constexpr std::string_view kHeaderA = "0d0a0d0a000d0a515549540a 2111000c cb007109 0a000005 022b 01bb";
// 20 is version 2 with the LOCAL command, and the length is 0. The three bytes at the end lie
// behind the header and must not disturb the parse.
constexpr std::string_view kHeaderB = "0d0a0d0a000d0a515549540a 20000000 616263";
// Length 005d is 93 bytes: 12 for the addresses as in kHeaderA, and 81 for the extra entries,
// which hold among others the texts "vpce-123" and "LHR".
constexpr std::string_view kHeaderE =
    "0d0a0d0a000d0a515549540a2111005dcb0071090a000005022b01bb030004deadbeefea000901767063652d313233ea0004024c4852"
    "ec000903000000000000002a0400020000ec001f20000000000000000001300000000000000abc000000000000007b0000010299000178";

// make_address() throws on text that is not an IP address, so a typing error in a test fails at
// once.
SocketAddress address(std::string_view ip, std::uint16_t port) {
    return SocketAddress{boost::asio::ip::make_address(ip), port};
}

void expect_no_private_link(const ConnectionPeer& peer) {
    EXPECT_FALSE(peer.private_link_vpc_id());
    EXPECT_FALSE(peer.private_link_vpce_id());
    EXPECT_FALSE(peer.private_link_frell_account_id());
}

TEST(ConnectionPeer, WithoutHeaderBytesIsDirect) {
    auto peer = ConnectionPeer::create(address("192.0.2.7", 443), std::nullopt);
    ASSERT_TRUE(peer) << peer.error().display();
    EXPECT_TRUE(peer->is_direct());
    EXPECT_EQ(peer->tcp_peer_address(), address("192.0.2.7", 443));
    EXPECT_EQ(peer->client_address(), address("192.0.2.7", 443));
    EXPECT_FALSE(peer->forwarded_address());
    EXPECT_EQ(peer->debug(), "Direct(192.0.2.7:443)");
    expect_no_private_link(*peer);
}

TEST(ConnectionPeer, LocalHeaderIsTheBalancerItself) {
    const auto header = hex_bytes(kHeaderB);
    auto peer = ConnectionPeer::create(address("10.0.0.5", 777), header);
    ASSERT_TRUE(peer) << peer.error().display();
    EXPECT_TRUE(peer->is_ppv2_local());
    EXPECT_EQ(peer->client_address(), address("10.0.0.5", 777));
    EXPECT_FALSE(peer->forwarded_address());
    EXPECT_EQ(peer->debug(), "PPv2Local(10.0.0.5:777)");
    expect_no_private_link(*peer);
}

TEST(ConnectionPeer, ProxyHeaderSeparatesTheBalancerFromTheClient) {
    auto header = hex_bytes(kHeaderA);
    header.push_back(0x16);  // bytes after the header are ignored
    auto peer = ConnectionPeer::create(address("10.0.0.5", 777), header);
    ASSERT_TRUE(peer) << peer.error().display();
    ASSERT_TRUE(peer->is_ppv2_remote());
    EXPECT_EQ(peer->tcp_peer_address(), address("10.0.0.5", 777));
    EXPECT_EQ(peer->client_address(), address("203.0.113.9", 555));
    // Set only for a proxied client; direct and local peers report no forwarded address, though
    // client_address() still answers for them.
    EXPECT_EQ(peer->forwarded_address(), address("203.0.113.9", 555));
    EXPECT_EQ(peer->metadata()->dest, address("10.0.0.5", 443));
    EXPECT_TRUE(peer->debug().starts_with(
        "PPv2Remote { proxy: 10.0.0.5:777, metadata: Ppv2ProxiedConnection { source: 203.0.113.9:555, "));
    expect_no_private_link(*peer);
}

TEST(ConnectionPeer, OwnsTheHeaderTextsAndGivesThePrivateLinkValues) {
    // Held on the heap so that the bytes can be freed while the peer lives on. With the address
    // sanitizer, a text still pointing into them would be caught when read below.
    auto header = std::make_unique<std::vector<std::uint8_t>>(hex_bytes(kHeaderE));
    auto peer = ConnectionPeer::create(address("10.0.0.5", 777), *header);
    header.reset();  // the peer must not borrow the freed bytes
    ASSERT_TRUE(peer) << peer.error().display();
    EXPECT_EQ(peer->private_link_vpc_id(), "00000000000000abc");
    EXPECT_EQ(peer->private_link_vpce_id(), "001");
    // The account number is shown in decimal and padded to 12 digits: 0x7b is 123.
    EXPECT_EQ(peer->private_link_frell_account_id(), "000000000123");
    ASSERT_NE(peer->metadata(), nullptr);
    EXPECT_TRUE(peer->metadata()->owns_all_texts());
    EXPECT_EQ(peer->metadata()->vpc_endpoint_id, "vpce-123");

    const ConnectionPeer copy = peer->clone();
    // Assigning an error destroys the peer in place, so the clone is then read with its source
    // gone.
    peer = std::unexpected(errors::Error("dropped"));
    EXPECT_EQ(copy.metadata()->airport_code, "LHR");
}

TEST(ConnectionPeer, ParseFailureNamesTheHeaderFault) {
    struct Case {
        std::string_view hex;
        std::string_view text;
    };
    // The first header has 11 of the 12 signature bytes. The second is present but empty, which is
    // an error, unlike std::nullopt, which means a direct connection. In the third, 0x11 carries
    // version 1 in its upper half.
    const std::vector<Case> cases = {
        {"0d0a0d0a000d0a51554954", "PPv2 Parse Error: Failed to parse header: header signature is missing"},
        {"", "PPv2 Parse Error: Failed to parse header: header signature is missing"},
        {"0d0a0d0a000d0a515549540a 11110000",
         "PPv2 Parse Error: Failed to parse header: unsupported version or command value (0x11)"},
    };
    for (const auto& c : cases) {
        const auto header = hex_bytes(c.hex);
        auto peer = ConnectionPeer::create(address("10.0.0.5", 777), header);
        ASSERT_FALSE(peer) << c.hex;
        EXPECT_EQ(peer.error().display(), c.text);
    }
}

}  // namespace
}  // namespace kestrune::common::connection_peer

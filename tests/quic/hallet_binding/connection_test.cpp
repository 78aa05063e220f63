// The connection adapter over real loopback endpoints: the peer it reports from the PROXY v2
// header the listener kept (a load balancer's prefix), and how an idle connection ends.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include "../../../hallet/tests/endpoint/loopback.hpp"
#include "hallet/endpoint/endpoint.hpp"
#include "quic/hallet_binding/adapters.hpp"
#include "support/test_pki.hpp"

namespace kestrune::quic::hallet_binding {
namespace {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using common::connection_peer::ConnectionPeer;
using udp = asio::ip::udp;

// header() puts these bytes in front of everything else it is given.
const std::vector<std::uint8_t> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Nothing is computed here: the caller's `rest` must bring the address family byte and the
// two-byte, big-endian length as well as the addresses. The high half of `version_command` is the
// version and the low half the command, so 0x20 is version 2 with LOCAL.
std::vector<std::uint8_t> header(std::uint8_t version_command, std::vector<std::uint8_t> rest) {
    auto out = kSignature;
    out.push_back(version_command);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

struct Seen {
    // Holds an error when the kept header does not parse; the remote address is filled in either
    // way.
    transport::Outcome<ConnectionPeer> peer;
    udp::endpoint remote;  // the adapter's remote address: the client, or the relay in front
};

// Accepts one connection, through a relay that prefixes every client datagram with `prefix`
// when there is one (the listener then strips PROXY v2 headers), and asks for its peer.
Seen accept_one(const std::optional<std::vector<std::uint8_t>>& prefix) {
    auto config = ::hallet::testing::server_config();
    // Stripping is switched on only when a prefix will really arrive, so the run without one
    // covers a listener that expects plain QUIC datagrams.
    config->ppv2_enabled(prefix.has_value());
    ::hallet::testing::Loopback net({}, 0, config);
    // Bound even when no prefix is used, and then simply left idle. The relay coroutine works on
    // this very socket, so it has to stay alive for the whole run.
    udp::socket relay(net.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const udp::endpoint server(asio::ip::make_address("127.0.0.1"), net.server_addr.port);
    auto target = server.port();
    if (prefix) {
        asio::co_spawn(net.io, ::hallet::testing::prefixing_relay(relay, server, *prefix, *prefix), asio::detached);
        // The client now dials the relay's port instead of the server's, which makes the relay's
        // socket the remote address that the listener sees.
        target = relay.local_endpoint().port();
    }
    // In an optional: the run's future needs a default-constructible value.
    auto seen = net.run([](::hallet::testing::Loopback& loop,
                           std::uint16_t port) -> asio::awaitable<std::optional<Seen>> {
        // This only starts the attempt. The server has to accept the incoming connection before
        // either end can become established, hence the order of the awaits below.
        auto connecting = loop.client.connect(::hallet::testing::SocketAddress::v4({127, 0, 0, 1}, port), "localhost");
        EXPECT_TRUE(connecting.has_value());
        auto incoming = co_await loop.server.accept();
        EXPECT_TRUE(incoming.has_value());
        auto accepted = std::move(*incoming).accept();
        auto established = co_await accepted->established();
        auto client = co_await connecting->established();
        EXPECT_TRUE(established.has_value() && client.has_value());
        const HalletConnection adapter(*established, Leg::Client);
        // The peer is asked for inside the run, while the connection is still held, and only the
        // two results leave the coroutine.
        co_return Seen{adapter.connection_peer(), adapter.remote_address()};
    }(net, target));
    // Cancels whatever the relay is still waiting for on this socket.
    relay.close();
    return std::move(*seen);
}

// Ports are chosen by the system, so the expected peers are built from the remote address the
// adapter reported rather than from constants.
TEST(HalletConnectionPeer, FollowsTheKeptHeader) {
    const auto relayed = [](const Seen& seen) { return seen.remote.port() != 0; };
    {
        SCOPED_TRACE("no header kept");
        const auto seen = accept_one(std::nullopt);
        ASSERT_TRUE(seen.peer.has_value());
        EXPECT_EQ(
            *seen.peer,
            ConnectionPeer(ConnectionPeer::Direct{common::connection_peer::SocketAddress::from_endpoint(seen.remote)}));
    }
    {
        SCOPED_TRACE("LOCAL");
        // Version 2 with LOCAL, no address family and a length of 0: the header names no client,
        // so the peer is the sender of the datagrams itself.
        const auto seen = accept_one(header(0x20, {0x00, 0x00, 0x00}));
        ASSERT_TRUE(seen.peer.has_value() && relayed(seen));
        EXPECT_EQ(*seen.peer, ConnectionPeer(ConnectionPeer::PPv2Local{
                                  common::connection_peer::SocketAddress::from_endpoint(seen.remote)}));
    }
    {
        SCOPED_TRACE("PROXY");
        const auto seen = accept_one(::hallet::testing::ppv2_header({203, 0, 113, 9}, 555));
        ASSERT_TRUE(seen.peer.has_value());
        const auto* remote = std::get_if<ConnectionPeer::PPv2Remote>(&seen.peer->variant());
        ASSERT_NE(remote, nullptr);
        // Two addresses are kept apart here: the proxy is the relay's socket, while the client
        // address is the one written in the header.
        EXPECT_EQ(remote->proxy, common::connection_peer::SocketAddress::from_endpoint(seen.remote));
        EXPECT_EQ(seen.peer->client_address(), common::connection_peer::SocketAddress::from_endpoint(
                                                   udp::endpoint(asio::ip::make_address("203.0.113.9"), 555)));
    }
    {
        SCOPED_TRACE("unparsable: version 3");
        // Apart from the version the header is well formed: length 0x000C is 12, for two 4-byte
        // addresses and two 2-byte ports, 2 * 256 + 43 = 555 and 1 * 256 + 187 = 443. The
        // connection is still established; the failure appears only when the peer is asked for.
        const auto seen = accept_one(header(0x31, {0x12, 0x00, 0x0C, 203, 0, 113, 9, 127, 0, 0, 1, 2, 43, 1, 187}));
        ASSERT_FALSE(seen.peer.has_value());
        EXPECT_EQ(seen.peer.error().kind(),
                  gw::ErrorKind(gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::InvalidPPv2Header}}));
        EXPECT_FALSE(seen.peer.error().side().has_value());
        EXPECT_TRUE(
            seen.peer.error().error().outermost().text.starts_with("PPv2 Parse Error: Failed to parse header: "));
    }
}

// A field stays empty if its operation succeeds, so an unexpected success fails the comparison
// with the time-out too.
struct IdleEnds {
    std::optional<gw::ErrorKind> accept;    // a pending accept on the accepting end
    std::optional<gw::ErrorKind> datagram;  // a pending datagram read on the connecting end
};

TEST(HalletConnection, AnIdleTimeOutEndsPendingOperationsAsTimeouts) {
    auto transport = ::hallet::testing::transport();
    // The idle limit is counted in milliseconds. Only the server's configuration gets it, but QUIC
    // applies the lower of the two announced limits, so the connecting end times out as well.
    transport->max_idle_timeout(hallet_proto::VarInt(300));
    auto config = ::hallet::testing::server_config();
    config->transport(transport);
    ::hallet::testing::Loopback net({}, 0, config);
    const auto ends = net.run([](::hallet::testing::Loopback& loop) -> asio::awaitable<IdleEnds> {
        auto pair = co_await loop.connect_pair();
        // The leg names the side the adapter faces, so the accepting end is the client leg and the
        // connecting end the server leg.
        HalletConnection accepting(pair.server, Leg::Client);
        HalletConnection connecting(pair.client, Leg::Server);
        auto datagrams = co_await connecting.datagrams();
        IdleEnds out;
        // No stream is ever opened, so this wait can end only with the connection.
        auto accepted = co_await accepting.accept_stream();
        if (!accepted) out.accept = accepted.error().kind();
        // Starts only after the accept has ended. Whether it still has to wait or finds the
        // connection already gone, it must report the same reason.
        auto datagram = co_await datagrams->first.read_datagram();
        if (!datagram) out.datagram = datagram.error().kind();
        co_return out;
    }(net));
    const gw::ErrorKind timeout = gw::ConnectionClosed{gw::CloseReason::Timeout};
    EXPECT_EQ(ends.accept, timeout);
    EXPECT_EQ(ends.datagram, timeout);
}

}  // namespace
}  // namespace kestrune::quic::hallet_binding

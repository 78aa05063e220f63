// The end of a relay on a lossy client leg: the gateway's listening socket loses some of the
// datagrams it sends, so what the server sends reaches the client only through
// retransmissions. The client finishes its half of the main channel first; the server then
// sends its tail and its FIN. The relay closes both legs with 42, but only after the client
// leg delivered everything the gateway had taken from the server.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "relay_fixture.hpp"

namespace kestrune::quic::relay_testing {
namespace {

using common::message::OrbelMessage;
using common::proto::setup::ServerMessage;

constexpr std::size_t kTail = 4 * 1024 * 1024;

struct Seen {
    std::vector<std::uint8_t> at_client;
    bool client_read_the_end = false;
    bool server_sent_the_tail = false;
    bool relay_ended = false;
    bool client_saw_the_close = false;
};

// Everything the client reads on its main stream, until its end or a failure.
asio::awaitable<void> read_until_the_end(HalletStreamReader& reader, Seen& out) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        auto read = co_await reader.read_buffer(std::span<std::uint8_t>(buffer));
        if (!read) co_return;
        if (!*read) {
            out.client_read_the_end = true;
            co_return;
        }
        out.at_client.insert(out.at_client.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**read));
    }
}

asio::awaitable<void> send_the_tail(StreamPair& server_main, std::vector<std::uint8_t> tail, Seen& out) {
    out.server_sent_the_tail = co_await write_all(server_main.second, tail);
    co_await server_main.second.finish();
}

asio::awaitable<Seen> tail_after_the_clients_fin(RelayFixture& fixture,
                                                 transport::hallet::fixture::DropEveryNthSend& drops) {
    Seen out;
    auto spliced = co_await fixture.connect(RelayFixture::main_request());
    if (!spliced) co_return out;
    fixture.start(std::move(*spliced));

    auto server_main = co_await fixture.server_peer_->accept_stream();
    if (!server_main) co_return out;
    if (!co_await read_frame(server_main->first)) co_return out;
    ServerMessage confirm;
    confirm.mutable_connection_confirm()->set_connection_id(77);
    if (!co_await write_frame(server_main->second, *OrbelMessage::try_from(confirm))) co_return out;
    auto& client_main = *fixture.client_main_;
    if (!co_await read_frame(client_main.first)) co_return out;

    co_await client_main.second.finish();
    if (!co_await reads_end(server_main->first)) co_return out;
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, send_the_tail(*server_main, ::hallet::testing::pattern(kTail, 3), out),
                       asio::deferred),
        asio::co_spawn(executor, read_until_the_end(client_main.first, out), asio::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // The tail is in. The close that follows is sent once and repeated only when the peer
    // sends again, which a client that has read everything need not do: losing it is not
    // what this case is about.
    drops.stop();

    out.relay_ended = co_await eventually([&fixture] { return fixture.result_.has_value(); });
    const auto& client_connection = fixture.client_peer_->connection();
    out.client_saw_the_close = co_await eventually([&] { return client_connection.close_reason().has_value(); });
    co_return out;
}

TEST(QuicRelayUnderLoss, TheServersTailAfterTheClientsFinArrivesWholeBeforeTheClose) {
    const auto drops = std::make_shared<transport::hallet::fixture::DropEveryNthSend>(7);
    RelayFixture fixture({}, drops);
    const Seen seen = fixture.run(tail_after_the_clients_fin(fixture, *drops));

    ASSERT_TRUE(seen.server_sent_the_tail);
    EXPECT_EQ(seen.at_client.size(), kTail);
    EXPECT_TRUE(seen.at_client == ::hallet::testing::pattern(kTail, 3)) << "the tail arrived damaged";
    EXPECT_TRUE(seen.client_read_the_end);

    ASSERT_TRUE(seen.relay_ended);
    ASSERT_TRUE(fixture.result_->has_value());
    EXPECT_EQ(**fixture.result_, common::gateway_errors::Side::ClientSide);
    ASSERT_TRUE(seen.client_saw_the_close);
    namespace events = hallet_proto::connection::events;
    const auto close = fixture.client_peer_->connection().close_reason();
    const auto* closed = close->get<events::error::ApplicationClosed>();
    ASSERT_NE(closed, nullptr) << fmt::format("{}", *close);
    EXPECT_EQ(closed->frame.error_code.into_inner(), 42U);
}

}  // namespace
}  // namespace kestrune::quic::relay_testing

// The end of a relay on a lossy client leg: the gateway's listening socket loses some of the
// datagrams it sends, so what the server sends reaches the client only through
// retransmissions. The client finishes its half of the main channel first; the server then
// sends its tail and its FIN. The relay closes both legs with 42, but only after the client
// leg delivered everything the gateway had taken from the server. The same holds for the
// tail of a further stream when the main channel ends while that tail is still on its way,
// or else the further stream's verdict says that it was cut.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
constexpr std::size_t kFurtherTail = 1024 * 1024;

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
    server_main.second.finish();
}

// The exchange up to the client's reading of the confirm; the server's main stream.
asio::awaitable<std::optional<StreamPair>> relay_confirmed(RelayFixture& fixture) {
    auto spliced = co_await fixture.connect(RelayFixture::main_request());
    if (!spliced) co_return std::nullopt;
    fixture.start(std::move(*spliced));
    auto server_main = co_await fixture.server_peer_->accept_stream();
    if (!server_main) co_return std::nullopt;
    if (!co_await read_frame(server_main->first)) co_return std::nullopt;
    ServerMessage confirm;
    confirm.mutable_connection_confirm()->set_connection_id(77);
    if (!co_await write_frame(server_main->second, *OrbelMessage::try_from(confirm))) co_return std::nullopt;
    if (!co_await read_frame(fixture.client_main_->first)) co_return std::nullopt;
    co_return std::move(*server_main);
}

asio::awaitable<Seen> tail_after_the_clients_fin(RelayFixture& fixture,
                                                 hallet_binding::fixture::DropEveryNthSend& drops) {
    Seen out;
    auto server_main = co_await relay_confirmed(fixture);
    if (!server_main) co_return out;
    auto& client_main = *fixture.client_main_;

    client_main.second.finish();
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
    const auto drops = std::make_shared<hallet_binding::fixture::DropEveryNthSend>(7);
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

// The server sends its tail on the further stream and its FIN; once half the tail has
// reached the client, the main channel ends.
asio::awaitable<void> further_tail_then_main_end(StreamPair& server_further, StreamPair& server_main,
                                                 StreamPair& client_main, std::vector<std::uint8_t> tail, Seen& out) {
    const bool sent = co_await write_all(server_further.second, tail);
    out.server_sent_the_tail = sent;
    server_further.second.finish();
    const bool halfway = co_await eventually([&out, &tail] { return out.at_client.size() >= tail.size() / 2; });
    (void)halfway;  // the main channel ends either way
    client_main.second.finish();
    const bool ended = co_await reads_end(server_main.first);
    if (ended) server_main.second.finish();
}

asio::awaitable<Seen> further_tail_as_the_main_channel_ends(RelayFixture& fixture,
                                                            hallet_binding::fixture::DropEveryNthSend& drops) {
    Seen out;
    auto server_main = co_await relay_confirmed(fixture);
    if (!server_main) co_return out;
    auto client_further = co_await fixture.client_peer_->connect_stream();
    if (!client_further) co_return out;
    common::proto::setup::ClientMessage channel;
    channel.mutable_channel_connection_request()->set_session_id("abc");
    channel.mutable_channel_connection_request()->set_channel_name("display");
    if (!co_await write_frame(client_further->second, *OrbelMessage::try_from(channel))) co_return out;
    auto server_further = co_await fixture.server_peer_->accept_stream();
    if (!server_further) co_return out;
    if (!co_await read_frame(server_further->first)) co_return out;
    client_further->second.finish();
    if (!co_await reads_end(server_further->first)) co_return out;

    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::uint8_t> tail = ::hallet::testing::pattern(kFurtherTail, 5);
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(
            executor,
            further_tail_then_main_end(*server_further, *server_main, *fixture.client_main_, std::move(tail), out),
            asio::deferred),
        asio::co_spawn(executor, read_until_the_end(client_further->first, out), asio::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    drops.stop();
    out.relay_ended = co_await eventually([&fixture] { return fixture.result_.has_value(); });
    co_return out;
}

TEST(QuicRelayUnderLoss, AFurtherStreamsTailArrivesWholeOrItsVerdictSaysItWasCut) {
    const auto drops = std::make_shared<hallet_binding::fixture::DropEveryNthSend>(7);
    RelayFixture fixture({}, drops);
    const Seen seen = fixture.run(further_tail_as_the_main_channel_ends(fixture, *drops));

    ASSERT_TRUE(seen.server_sent_the_tail);
    ASSERT_TRUE(seen.relay_ended);
    ASSERT_TRUE(fixture.result_->has_value());
    EXPECT_EQ(**fixture.result_, common::gateway_errors::Side::ClientSide);
    const bool whole = seen.client_read_the_end && seen.at_client == ::hallet::testing::pattern(kFurtherTail, 5);
    // The main channel ended cleanly: an error verdict is the further stream's.
    const bool reported_cut = fixture.metrics_->counter(common::metrics::Metric::SplicerEndWithErrorCount) == 1;
    EXPECT_TRUE(whole || reported_cut) << "the further stream lost " << kFurtherTail - seen.at_client.size()
                                       << " bytes and was reported complete";
}

}  // namespace
}  // namespace kestrune::quic::relay_testing

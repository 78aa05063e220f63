// One relayed QUIC session end to end over real QUIC on loopback, printed step by step as
// the peers saw it: the exchange, the control datagram, 1 MiB echoed on the main channel
// and on a further stream, a datagram each way, the relay's verdict and the close each
// peer received.

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/orbel/orbel_proto/connection_request.hpp"
#include "common/orbel/orbel_proto/connection_response.hpp"
#include "quic/relay/outcomes.hpp"
#include "relay_fixture.hpp"

namespace kestrune::quic::relay_testing {
namespace {

using common::message::OrbelMessage;
using common::proto::setup::ServerMessage;

// Sent once in each direction by every echo. The echo starts reading only after its whole write is
// done, so a larger size must still fit the flow-control windows and buffers along the path, or
// the write waits for credit that no reader gives back.
constexpr std::size_t kEchoed = 1024 * 1024;

// The flush per line keeps the transcript complete up to the last step reached, even if the
// process dies right after it.
void say(const std::string& line) { std::cout << "transcript: " << line << std::endl; }

// The separator goes in front of a byte as soon as something has been written, so the bytes 0 and
// 3 give "00 03", with no blank at either end, and an empty span gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (const auto byte : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", byte);
    return out;
}

// Values run from 0 to 250 and repeat every 251 bytes: seed 1 gives 1, 32, 63 and, at index 9, 280
// % 251 = 29. As 251 is prime, a block displaced by a power of two does not match. Seeds 1 and 2
// differ at every index, so bytes that stray between the two streams show up as well.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251);
    return bytes;
}

// Sends `bytes` from one end, echoes them at the other, reads them back at the first.
asio::awaitable<bool> echo(StreamPair& near, StreamPair& far, std::vector<std::uint8_t> bytes) {
    if (!co_await write_all(near.second, bytes)) co_return false;
    auto arrived = co_await read_exactly(far.first, bytes.size());
    // What arrived is sent back, not the original, so damage on the way out is still there in the
    // final comparison and one check covers both directions.
    if (!arrived || !co_await write_all(far.second, *arrived)) co_return false;
    auto back = co_await read_exactly(near.first, bytes.size());
    // A failed read back counts as a failed echo. The streams stay open here, which lets the
    // caller use their ends as a later step.
    co_return back&&* back == bytes;
}

// The next datagram of `connection` that is not a control datagram.
asio::awaitable<std::optional<std::string>> next_payload(hallet_binding::HalletDatagramsReader& reader) {
    for (;;) {
        auto datagram = co_await reader.read_datagram();
        if (!datagram) co_return std::nullopt;
        const auto bytes = datagram->span();
        // Control datagrams can arrive between payloads and are told apart by their first two
        // bytes. The size test comes first so that a shorter datagram is never indexed past its
        // end. The test's own texts begin with 'd' (0x64) and so pass.
        if (bytes.size() >= 2 && bytes[0] == 0x00 && bytes[1] == 0x03) continue;
        co_return std::string(bytes.begin(), bytes.end());
    }
}

// Filled in order by relay_one_session, which returns what it has at the first step that cannot go
// on. A field still empty or false therefore marks where the session stopped. The checks are left
// to the test body because the ASSERT macros use a plain return, which a coroutine does not allow.
struct Transcript {
    std::optional<common::orbel_proto::ConnectionRequest> request_at_server;
    std::optional<common::orbel_proto::ConnectionResponse> confirm_at_client;
    std::vector<std::uint8_t> control_datagram;
    bool main_echoed = false;
    std::optional<common::orbel_proto::ConnectionRequest> channel_at_server;
    bool further_echoed = false;
    std::optional<std::string> datagram_at_server;
    std::optional<std::string> datagram_at_client;
    bool ended = false;
};

asio::awaitable<Transcript> relay_one_session(RelayFixture& fixture) {
    Transcript out;
    auto spliced = co_await fixture.connect(RelayFixture::main_request());
    if (!spliced) co_return out;
    // Has to come before the server's accept_stream: the stream towards the server was opened
    // during connect, but the server learns of it only when the relay writes the request to it.
    fixture.start(std::move(*spliced));

    // The exchange.
    auto server_main = co_await fixture.server_peer_->accept_stream();
    if (!server_main) co_return out;
    auto request = co_await read_frame(server_main->first);
    if (!request) co_return out;
    out.request_at_server.emplace(*common::orbel_proto::ConnectionRequest::try_from(std::move(*request)));
    ServerMessage confirm;
    confirm.mutable_connection_confirm()->set_connection_id(77);
    confirm.mutable_connection_confirm()->add_intermediate_features(2);
    if (!co_await write_frame(server_main->second, *OrbelMessage::try_from(confirm))) co_return out;
    auto answer = co_await read_frame(fixture.client_main_->first);
    if (!answer) co_return out;
    out.confirm_at_client.emplace(*common::orbel_proto::ConnectionResponse::try_from(std::move(*answer)));

    // The first control datagram goes out as the relay starts.
    auto server_datagrams = co_await fixture.server_peer_->datagrams();
    auto client_datagrams = co_await fixture.client_peer_->datagrams();
    if (!server_datagrams || !client_datagrams) co_return out;
    // Read directly, since next_payload would skip this very datagram.
    auto control = co_await server_datagrams->first.read_datagram();
    if (!control) co_return out;
    out.control_datagram.assign(control->span().begin(), control->span().end());

    out.main_echoed = co_await echo(*fixture.client_main_, *server_main, pattern(kEchoed, 1));

    // A further stream: its channel request, then 1 MiB each way.
    auto client_further = co_await fixture.client_peer_->connect_stream();
    if (!client_further) co_return out;
    common::proto::setup::ClientMessage channel;
    auto* channel_request = channel.mutable_channel_connection_request();
    channel_request->set_session_id("abc");
    channel_request->set_channel_namespace("ns");
    channel_request->set_channel_name("display");
    // A QUIC stream becomes visible to the other side with its first data, so the request has to
    // be written before the server can accept the stream.
    if (!co_await write_frame(client_further->second, *OrbelMessage::try_from(channel))) co_return out;
    auto server_further = co_await fixture.server_peer_->accept_stream();
    if (!server_further) co_return out;
    auto forwarded = co_await read_frame(server_further->first);
    if (!forwarded) co_return out;
    out.channel_at_server.emplace(*common::orbel_proto::ConnectionRequest::try_from(std::move(*forwarded)));
    out.further_echoed = co_await echo(*client_further, *server_further, pattern(kEchoed, 2));

    // A datagram each way.
    const std::string from_client = "datagram from the client";
    (void)client_datagrams->second.write_datagram(
        hallet_binding::HalletDatagram::from_vector({from_client.begin(), from_client.end()}));
    // The write's result is dropped because this read is the real check. A datagram is not
    // retransmitted, so if one were lost the wait would last until the connection closes or the
    // time limit of the fixture's run is reached.
    out.datagram_at_server = co_await next_payload(server_datagrams->first);
    const std::string from_server = "datagram from the server";
    (void)server_datagrams->second.write_datagram(
        hallet_binding::HalletDatagram::from_vector({from_server.begin(), from_server.end()}));
    out.datagram_at_client = co_await next_payload(client_datagrams->first);

    // The client ends first, then the server; the relay tears down.
    client_further->second.finish();
    fixture.client_main_->second.finish();
    const bool further_ended = co_await reads_end(server_further->first);
    server_further->second.finish();
    const bool main_ended = co_await reads_end(server_main->first);
    server_main->second.finish();
    const bool client_saw_ends = (co_await reads_end(client_further->first)) &&
                                 (co_await reads_end(fixture.client_main_->first));
    const bool relay_ended = co_await eventually([&fixture] { return fixture.result_.has_value(); });
    const auto& client_connection = fixture.client_peer_->connection();
    const auto& server_connection = fixture.server_peer_->connection();
    // Waited for separately from the relay's result, because each close still has to travel to its
    // peer after the gateway sends it.
    const bool closes_seen = co_await eventually(
        [&] { return client_connection.close_reason().has_value() && server_connection.close_reason().has_value(); });
    out.ended = further_ended && main_ended && client_saw_ends && relay_ended && closes_seen;
    co_return out;
}

TEST(QuicRelayTranscript, OneSessionRelayedEndToEnd) {
    RelayFixture fixture;
    const Transcript seen = fixture.run(relay_one_session(fixture));

    ASSERT_TRUE(seen.request_at_server.has_value());
    const auto& request = *seen.request_at_server;
    // Values are printed before they are compared, so a failing run still shows what the peer
    // received.
    say(fmt::format("server read the request: session '{}', intermediate counter {}, {}", request.session_id(),
                    request.intermediate_counter().value_or(0), request.intermediate_features()->debug()));
    // The client sent session "abc" and counter 41. The session is replaced at the gateway and the
    // counter goes up by one on the way, while the feature set {2} passes unchanged.
    EXPECT_EQ(request.session_id(), "xyz");
    EXPECT_EQ(request.intermediate_counter(), 42U);
    EXPECT_EQ(request.intermediate_features(), (common::orbel_proto::IntermediateTransportFeatures{2}));

    ASSERT_TRUE(seen.confirm_at_client.has_value());
    const auto type = seen.confirm_at_client->response_type();
    say(fmt::format("client read the confirm: connection id {}, {}", type.code,
                    seen.confirm_at_client->intermediate_features()->debug()));
    EXPECT_TRUE(type.is_accepted());
    EXPECT_EQ(seen.confirm_at_client->intermediate_features(), (common::orbel_proto::IntermediateTransportFeatures{2}));

    say("control datagram at the server: " + hex(seen.control_datagram));
    // Fatal, as the next lines index the bytes. Only the two leading bytes that next_payload
    // filters on are compared; the others are just printed.
    ASSERT_GE(seen.control_datagram.size(), 4U);
    EXPECT_EQ(seen.control_datagram[0], 0x00);
    EXPECT_EQ(seen.control_datagram[1], 0x03);

    say(fmt::format("main channel: {} bytes echoed {}", kEchoed, seen.main_echoed ? "intact" : "DAMAGED"));
    EXPECT_TRUE(seen.main_echoed);
    ASSERT_TRUE(seen.channel_at_server.has_value());
    say(fmt::format("server read the channel request: session '{}', channel '{}'", seen.channel_at_server->session_id(),
                    seen.channel_at_server->build_channel_name_with_namespace()));
    // The client named "abc" on this stream too, so the session is rewritten on further streams as
    // well as on the main one.
    EXPECT_EQ(seen.channel_at_server->session_id(), "xyz");
    say(fmt::format("further stream: {} bytes echoed {}", kEchoed, seen.further_echoed ? "intact" : "DAMAGED"));
    EXPECT_TRUE(seen.further_echoed);

    say("datagram at the server: " + seen.datagram_at_server.value_or("(none)"));
    say("datagram at the client: " + seen.datagram_at_client.value_or("(none)"));
    EXPECT_EQ(seen.datagram_at_server, "datagram from the client");
    EXPECT_EQ(seen.datagram_at_client, "datagram from the server");

    // Also guards the dereferences below: it is true only once the relay's result and both close
    // reasons are present.
    ASSERT_TRUE(seen.ended);
    ASSERT_TRUE(fixture.result_.has_value());
    // Drops what the session logged, so that the first captured line is the verdict written by the
    // next call.
    fixture.logs_->clear();
    relay::handle_splicer_result(common::logging::Span(), *fixture.result_);
    const auto lines = fixture.logs_->messages();
    ASSERT_FALSE(lines.empty());
    say(lines.front());
    EXPECT_EQ(lines.front(), "Splicer Result: Client Completed without errors");

    const auto client_close = fixture.client_peer_->connection().close_reason();
    const auto server_close = fixture.server_peer_->connection().close_reason();
    say(fmt::format("the client saw: {}", *client_close));
    say(fmt::format("the server saw: {}", *server_close));
    for (const auto& close : {client_close, server_close}) {
        namespace events = hallet_proto::connection::events;
        const auto* closed = close->get<events::error::ApplicationClosed>();
        // Null when the connection ended for another reason, such as a timeout, so this requires a
        // deliberate close by the gateway at both peers before the code is read.
        ASSERT_NE(closed, nullptr);
        EXPECT_EQ(closed->frame.error_code.into_inner(), 42U);
    }
}

}  // namespace
}  // namespace kestrune::quic::relay_testing

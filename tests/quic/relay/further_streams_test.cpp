#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/orbel_proto/connection_request.hpp"
#include "common/orbel/proto/setup.hpp"
#include "quic/orbelreader/quic_orbel_message_reader.hpp"
#include "quic/relay/further_streams.hpp"
#include "stream_relay.hpp"
#include "support/log_capture.hpp"

namespace kestrune::quic::relay {
namespace {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using common::message::OrbelMessage;
using common::metrics::Metric;
using testing_relay::Halves;
using testing_relay::StreamRelay;

common::proto::setup::ClientMessage channel_request(const std::string& ns, const std::string& name) {
    common::proto::setup::ClientMessage message;
    auto* request = message.mutable_channel_connection_request();
    request->set_session_id("abc");
    request->set_connection_id(7);
    request->set_channel_name(name);
    request->set_channel_namespace(ns);
    request->set_authentication_token("token");
    return message;
}

std::string bytes_of(const common::proto::setup::ClientMessage& message) {
    const OrbelMessage frame = *OrbelMessage::try_from(message);
    return std::string(frame.buffer().begin(), frame.buffer().end());
}

// The further-stream task over the relay's legs, with the target session "xyz".
void start_task(StreamRelay& relay) {
    relay.start_with([](StreamRelay& test) -> asio::awaitable<RelayResult> {
        common::logging::Span span;
        std::string target = "xyz";
        LingeringStreams lingering(co_await asio::this_coro::executor);
        co_return co_await exchange_and_relay(
            std::move(span), test.gateway_client_->first, test.gateway_client_->second, test.gateway_server_->first,
            test.gateway_server_->second, std::move(target), std::size_t{2048}, lingering);
    });
}

// The request as the server reads it.
std::optional<common::orbel_proto::ConnectionRequest> request_at_server(StreamRelay& relay) {
    auto frame = testing::run_async(relay.io_, [](Halves& server) -> asio::awaitable<std::optional<OrbelMessage>> {
        orbelreader::QuicOrbelMessageReader<testing::fake_quic::StreamReader> reader(server.first);
        auto read = co_await reader.read_next_message();
        if (!read) co_return std::nullopt;
        co_return std::move(*read);
    }(*relay.server_));
    if (!frame) return std::nullopt;
    auto request = common::orbel_proto::ConnectionRequest::try_from(std::move(*frame));
    if (!request) return std::nullopt;
    return std::move(*request);
}

TEST(FurtherStreamTest, ChannelRequestReachesTheServerWithTheTargetSessionThenTheStreamIsRelayed) {
    const std::pair<std::string, std::string> names[] = {{"ns", "ns::display"}, {"", "display"}};
    for (const auto& [ns, logged] : names) {
        StreamRelay relay;
        testing::LogCapture logs;
        start_task(relay);
        relay.write(*relay.client_, bytes_of(channel_request(ns, "display")));
        const auto request = request_at_server(relay);
        ASSERT_TRUE(request.has_value());
        auto expected = channel_request(ns, "display");
        expected.mutable_channel_connection_request()->set_session_id("xyz");
        EXPECT_EQ(request->message().SerializeAsString(), expected.SerializeAsString());
        EXPECT_EQ(logs.count("Client requested a new channel-stream: '" + logged + "'"), 1U);

        relay.write(*relay.server_, "confirm");
        EXPECT_EQ(relay.read_text(*relay.client_, 7), "confirm");
        relay.finish(*relay.client_);
        relay.finish(*relay.server_);
        EXPECT_EQ(relay.read_end(*relay.server_), "FIN");
        EXPECT_EQ(relay.read_end(*relay.client_), "FIN");
        // The outcome follows once both peers took their stream's end (the writers' linger).
        testing::run_ready(relay.io_);
        ASSERT_TRUE(relay.result_.has_value());
        ASSERT_TRUE(relay.result_->has_value());
        EXPECT_EQ(**relay.result_, gw::Side::ClientSide);
    }
}

TEST(FurtherStreamTest, RefusedFirstMessagesEndOnlyThisStream) {
    common::proto::setup::ClientMessage main;
    main.mutable_connection_request()->set_session_id("abc");
    struct Case {
        std::string first_bytes;
        gw::ErrorKind kind;
        std::optional<gw::Side> side;
        std::string text;
    };
    const Case cases[] = {
        {bytes_of(main), gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::UnexpectedMainChannelRequest}},
         std::nullopt, "Client requested another mainchannel. Protocol violation."},
        {std::string("\x03\0\0\0\0\0\0\0\xff\xff\xff\0\0\0\0\0", 16),
         gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::ConnectionRequestParse}}, gw::Side::ClientSide,
         "Error parsing ConnectionRequest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StreamRelay relay;
        start_task(relay);
        relay.write(*relay.client_, c.first_bytes);
        testing::run_ready(relay.io_);
        ASSERT_TRUE(relay.result_.has_value());
        ASSERT_FALSE(relay.result_->has_value());
        EXPECT_EQ(relay.result_->error().kind(), c.kind);
        EXPECT_EQ(relay.result_->error().side(), c.side);
        EXPECT_EQ(relay.result_->error().error().outermost().text, c.text);
    }
}

TEST(FurtherStreamTest, TheTaskReportsItsOutcomeAndReleasesBothPairs) {
    StreamRelay relay;
    testing::LogCapture logs;
    relay.start_with([](StreamRelay& test) -> asio::awaitable<RelayResult> {
        std::string target = "xyz";
        common::logging::Span span;
        auto lingering = std::make_shared<LingeringStreams>(co_await asio::this_coro::executor);
        co_await splice_new_incoming_stream(std::move(span), std::move(*test.gateway_client_),
                                            std::move(*test.gateway_server_), std::move(target), std::size_t{2048},
                                            std::move(lingering));
        co_return gw::Side::ClientSide;
    });
    relay.write(*relay.client_, std::string(8, '\0') + "more");  // an empty body: not a request
    EXPECT_EQ(relay.read_end(*relay.server_), "FIN");
    EXPECT_EQ(relay.write_status(*relay.client_), "STOP 0");
    EXPECT_EQ(relay.metrics_.counter(Metric::SplicerEndWithErrorCount), 1U);
    const auto messages = logs.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(
        messages.back().starts_with("Splicer Result: Aborted by the gateway: "
                                    "[ConnectionTerminated(BadInput(ConnectionRequestParse)) - ClientSide]"))
        << messages.back();
}

}  // namespace
}  // namespace kestrune::quic::relay

/*
 * Feeds hand-built bytes through a fake QUIC stream into QuicOrbelMessageReader and checks the
 * messages or errors that come out. A test joins header words, body, padding and payload into one
 * byte string, the fixture writes it on a client stream and finishes that stream, and the server's
 * end comes back wrapped in a recorder of request sizes. Each read then takes one frame from that
 * wrapped reader, so the position in the stream carries over from one call to the next. Finishing
 * the stream early turns a short frame into an error.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quic/orbelreader/quic_orbel_message_reader.hpp"
#include "support/fake_quic.hpp"
#include "support/run_async.hpp"

namespace kestrune::quic::orbelreader {
namespace {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using common::message::OrbelMessage;
using testing::fake_quic::Connection;

// Writes the two lengths as little-endian 32-bit words, body first, lowest byte first. header(5,
// 0) gives 05 00 00 00 00 00 00 00, so a header is 8 bytes long.
std::vector<std::uint8_t> header(std::uint32_t body, std::uint32_t payload) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t value : {body, payload}) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return bytes;
}

// Takes the left side by value, so a chain such as header + body + padding keeps appending to one
// temporary. Argument-dependent lookup does not search this namespace for std::vector operands, so
// the operator has to stay visible where the tests use it.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

// A stream reader that notes the largest span any read asked for.
struct RecordingReader {
    using Chunk = testing::fake_quic::Chunk;
    testing::fake_quic::StreamReader inner;
    std::size_t largest_request = 0;

    asio::awaitable<transport::StreamOutcome<std::optional<std::size_t>>> read_buffer(std::span<std::uint8_t> buffer) {
        // The size is noted before the read is awaited, so a request that fails or meets the end
        // of the stream still counts towards the maximum.
        largest_request = std::max(largest_request, buffer.size());
        co_return co_await inner.read_buffer(buffer);
    }
    std::optional<transport::StreamOutcome<std::optional<Chunk>>> try_read_chunk(std::size_t max) {
        largest_request = std::max(largest_request, max);
        return inner.try_read_chunk(max);
    }
    template <class Token>
    auto async_read_chunk(std::size_t max, Token&& token) {
        largest_request = std::max(largest_request, max);
        return inner.async_read_chunk(max, std::forward<Token>(token));
    }
    asio::awaitable<transport::StreamOutcome<void>> read_exact(std::span<std::uint8_t> buffer) {
        largest_request = std::max(largest_request, buffer.size());
        co_return co_await inner.read_exact(buffer);
    }
    void stop(transport::StreamCode code) { inner.stop(code); }
};

// Members are initialised in declaration order: io_ and settings_ must come before pair_, which
// uses both, and pair_ before the two references into it. Nothing reads while the client writes,
// so a test's whole input has to fit the stream window of 1 << 20 = 1,048,576 bytes.
class QuicOrbelReaderTest : public ::testing::Test {
protected:
    // The server's reader of a stream on which the client wrote `bytes` and finished.
    RecordingReader stream_with(const std::vector<std::uint8_t>& bytes) {
        return testing::run_async(io_, deliver(client_, server_, bytes));
    }

    // The connections and the bytes are taken by value, so the coroutine frame owns them across
    // its suspensions.
    static asio::awaitable<RecordingReader> deliver(Connection client, Connection server,
                                                    std::vector<std::uint8_t> bytes) {
        auto opened = co_await client.connect_stream();
        auto& writer = opened->second;
        std::size_t written = 0;
        // One write may take just part of the span, so the loop goes on from the count accepted so
        // far. Empty input skips it and leaves a stream that is finished at once.
        while (written < bytes.size())
            written += *co_await transport::write_buffer(writer, std::span<const std::uint8_t>(bytes).subspan(written));
        // The end of stream is what makes a truncated frame fail; without it the reader would wait
        // for the missing bytes.
        writer.finish();
        auto accepted = co_await server.accept_stream();
        co_return RecordingReader{std::move(accepted->first)};
    }

    std::expected<OrbelMessage, GatewayError> read(RecordingReader& reader) {
        // A fresh message reader is built for each call on the same stream. Consecutive frames
        // therefore parse only if the message reader takes no bytes beyond the frame it returns,
        // because anything it held back would be lost with it.
        return testing::run_async(io_,
                                  [](RecordingReader& r) -> asio::awaitable<std::expected<OrbelMessage, GatewayError>> {
                                      QuicOrbelMessageReader<RecordingReader> message_reader(r);
                                      co_return co_await message_reader.read_next_message();
                                  }(reader));
    }

    asio::io_context io_;
    testing::fake_quic::Settings settings_{.stream_window = 1 << 20};
    std::pair<Connection, Connection> pair_ = testing::fake_quic::connected_pair(io_.get_executor(), settings_);
    Connection& client_ = pair_.first;
    Connection& server_ = pair_.second;
};

// Header plus body is padded to a multiple of 8. The second frame has 8 + 5 = 13 bytes and 3 of
// padding, making 16; the third has 8 + 2 = 10 and 6 of padding. The payload follows the padding
// and has none itself.
TEST_F(QuicOrbelReaderTest, ReadsFramesBackToBackWithBodyPaddingAndPayload) {
    const auto empty = header(0, 0);
    const auto padded = header(5, 0) + filled(5, 0x11) + filled(3, 0);
    const auto with_payload = header(2, 3) + filled(2, 0x22) + filled(6, 0) + filled(3, 0x33);
    auto reader = stream_with(empty + padded + with_payload);

    auto first = read(reader);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->buffer(), empty);
    EXPECT_FALSE(first->payload().has_value());

    auto second = read(reader);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->buffer().size(), 16U);
    EXPECT_EQ(second->buffer(), padded);
    EXPECT_FALSE(second->payload().has_value());

    auto third = read(reader);
    ASSERT_TRUE(third.has_value());
    // The message buffer keeps the header, body and padding exactly as sent, while the payload is
    // handed out separately. A stated payload length of 0 gave no payload at all in the frames
    // above, rather than an empty one.
    EXPECT_EQ(third->buffer(), header(2, 3) + filled(2, 0x22) + filled(6, 0));
    EXPECT_EQ(third->payload(), filled(3, 0x33));
}

TEST_F(QuicOrbelReaderTest, StreamEndingInsideAFrameNamesThePartBeingRead) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string context;
    };
    // The frames stop after 4 of 8 header bytes, 10 of 16 body bytes and 60 of 100 payload bytes.
    // In the last one the body length is 0, so reading goes straight from the header to the
    // payload.
    const Case cases[] = {
        {filled(4, 1), "Error while reading ORBEL header"},
        {header(16, 0) + filled(10, 1), "Error while reading ORBEL message body"},
        {header(0, 100) + filled(60, 1), "Error while reading ORBEL message payload"},
    };
    for (const Case& c : cases) {
        auto reader = stream_with(c.bytes);
        auto message = read(reader);
        ASSERT_FALSE(message.has_value()) << c.context;
        EXPECT_EQ(message.error().kind(), gw::ErrorKind(gw::ConnectionClosed{gw::CloseReason::ErrorIO})) << c.context;
        EXPECT_FALSE(message.error().side().has_value());
        EXPECT_EQ(message.error().error().outermost().text, c.context);
        EXPECT_EQ(message.error().error().entries()[1].text, "Stream cannot be read") << c.context;
    }
}

// Whether the dump has been made is remembered beyond a single stream or reader, since the second
// refusal uses new ones and gets the short text. The first half thus depends on no earlier test in
// the process having met an oversized header.
TEST_F(QuicOrbelReaderTest, OversizedHeaderDumpsTheNextBytesOnceInTheProcess) {
    std::vector<std::uint8_t> next = filled(200, 'a');
    next[0] = 0xff;  // not UTF-8: replaced in the text form
    auto first = stream_with(header(41000, 1) + next);
    auto refused = read(first);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(),
              gw::ErrorKind(gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::MessageHeader}}));
    const std::string& text = refused.error().error().outermost().text;
    EXPECT_TRUE(
        text.starts_with("Unable to parse ORBEL message header: First 200 bytes of message body are [255, 97, 97"))
        << text;
    // The byte 0xff becomes U+FFFD, which is EF BF BD in UTF-8, and the other 199 bytes stay as
    // they are.
    EXPECT_TRUE(text.ends_with(", utf8 lossy conversion is \xEF\xBF\xBD" + std::string(199, 'a'))) << text;
    EXPECT_EQ(refused.error().error().root().text, "Stated length are too big: body 41000, payload 1");

    auto second = stream_with(header(41000, 1) + next);
    auto again = read(second);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().error().outermost().text, "Unable to parse ORBEL message header");
}

TEST_F(QuicOrbelReaderTest, BuffersGrowWithTheBytesThatArrive) {
    // A frame announcing the largest body, of which only a little arrives.
    auto reader = stream_with(header(40000, 0) + filled(100, 7));
    auto message = read(reader);
    ASSERT_FALSE(message.has_value());
    // Sizing the buffer straight from the header would have asked for 40000 bytes at once. The
    // bound is checked even though the read fails, as the stream ends after 100 body bytes.
    EXPECT_LE(reader.largest_request, kGrowthStep);
}

}  // namespace
}  // namespace kestrune::quic::orbelreader

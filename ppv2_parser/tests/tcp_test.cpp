/*
 * Checks over real loopback sockets that tcp_try_extract_header_length takes one whole header from
 * a stream and nothing after it. Each test builds a Loopback, queues the client's bytes with
 * send(), then calls extract(), which runs the io_context so that sender and extraction proceed
 * together on the test's own thread. send() must therefore come first, since it writes nothing by
 * itself. The outcome is a variant: index 0 holds the extraction's result, be it header or parse
 * error, and index 1 means the caller's deadline won.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "hex.hpp"
#include "ppv2_parser/parser.hpp"
#include "ppv2_parser/tcp.hpp"

namespace ppv2_parser {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::a_with_tlvs;
using testing::from_hex;
using testing::vector_a;
using Extracted = std::expected<std::vector<std::uint8_t>, Ppv2ParseError>;
using Kind = Ppv2ParseError::Kind;

// A connected pair of sockets on 127.0.0.1.
struct Loopback {
    // Declared before the sockets, which are built on it and must be destroyed before it.
    asio::io_context io;
    tcp::socket server{io};
    tcp::socket client{io};

    Loopback() {
        // Port 0 lets the system pick a free port, which local_endpoint() then reports. The
        // acceptor already listens once constructed, so the blocking connect can finish before
        // accept() is called on the same thread.
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }

    // Sends `pieces` one after another with `pause` between them, then closes the client
    // when `close` is set (otherwise it stays open until the test ends).
    void send(std::vector<std::vector<std::uint8_t>> pieces, std::chrono::milliseconds pause, bool close) {
        // This only queues the coroutine. The pieces are moved into the closure, which co_spawn
        // keeps alive while the coroutine runs, because asio::buffer merely points at their bytes.
        // With `detached`, an error from writing to a closed client is dropped.
        asio::co_spawn(
            io,
            [this, pieces = std::move(pieces), pause, close]() -> asio::awaitable<void> {
                asio::steady_timer timer(io);
                for (std::size_t i = 0; i < pieces.size(); ++i) {
                    if (i > 0) {
                        timer.expires_after(pause);
                        co_await timer.async_wait(asio::use_awaitable);
                    }
                    co_await asio::async_write(client, asio::buffer(pieces[i]), asio::use_awaitable);
                }
                if (close) client.close();
            },
            asio::detached);
    }

    // Runs the extraction against a generous deadline of the caller; the variant holds
    // the extraction's result, or monostate when the deadline came first.
    std::variant<Extracted, std::monostate> extract(std::chrono::milliseconds deadline = 10s) {
        std::optional<std::variant<Extracted, std::monostate>> result;
        asio::co_spawn(
            io,
            [this, deadline]() -> asio::awaitable<std::variant<Extracted, std::monostate>> {
                asio::steady_timer timer(io);
                timer.expires_after(deadline);
                // The || finishes with the first side that completes without throwing and cancels
                // the other. A parse error is an ordinary returned value here, so it still arrives
                // as index 0.
                co_return co_await (tcp_try_extract_header_length(server) || timer.async_wait(asio::use_awaitable));
            },
            [&](std::exception_ptr error, std::variant<Extracted, std::monostate> value) {
                // Rethrown inside the completion handler, the exception leaves through io.run()
                // and reaches the calling test.
                if (error) std::rethrow_exception(error);
                result = std::move(value);
                client.close();  // ends a sender still waiting to write
            });
        // run() returns once no work is left, so `result` is set by then and the handler's
        // references to locals stay valid.
        io.run();
        // A context that ran out of work counts as stopped, and a later run() would return at once
        // without this.
        io.restart();
        return *result;
    }
};

std::vector<std::uint8_t> concat_bytes(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies the half-open range [from, to); nothing is checked, so from <= to <= bytes.size() must
// hold.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to)};
}

TEST(TcpExtraction, TakesExactlyTheHeaderAndLeavesTheNextByte) {
    Loopback loop;
    auto bytes = vector_a();
    bytes.push_back(0x16);
    loop.send({bytes}, 0ms, false);
    auto result = loop.extract();
    ASSERT_EQ(result.index(), 0u);
    const auto& header = std::get<0>(result);
    ASSERT_TRUE(header) << header.error().display();
    EXPECT_EQ(*header, vector_a());
    auto parsed = parse_header(*header);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->remaining.empty());

    std::uint8_t next = 0;
    // The byte went out in the same piece as the header. Had the extraction consumed it, this read
    // would meet the end of the stream, as extract() has closed the client, and throw.
    asio::read(loop.server, asio::buffer(&next, 1));
    EXPECT_EQ(next, 0x16);
}

TEST(TcpExtraction, WaitsForAHeaderArrivingInPieces) {
    const auto e = testing::vector_e();
    struct Case {
        // Ascending offsets into the header, each ending one piece: {15, 16, 40} sends [0, 15),
        // [15, 16), [16, 40) and then the rest.
        std::vector<std::size_t> cuts;
        std::chrono::milliseconds pause;
    };
    const std::vector<Case> cases = {
        {{10}, 200ms},         // inside the signature
        {{13}, 20ms},          // signature complete, length not yet there
        {{15, 16, 40}, 20ms},  // one length byte short, then the block in two
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 5ms},
    };
    for (const auto& c : cases) {
        Loopback loop;
        std::vector<std::vector<std::uint8_t>> pieces;
        std::size_t from = 0;
        for (std::size_t cut : c.cuts) {
            pieces.push_back(slice(e, from, cut));
            from = cut;
        }
        pieces.push_back(slice(e, from, e.size()));
        // The extra byte travels with the last piece, so reading too far would show as a result
        // longer than `e`.
        pieces.back().push_back(0x16);
        loop.send(pieces, c.pause, false);
        auto result = loop.extract();
        ASSERT_EQ(result.index(), 0u);
        ASSERT_TRUE(std::get<0>(result)) << c.cuts.front() << ": " << std::get<0>(result).error().display();
        EXPECT_EQ(*std::get<0>(result), e) << c.cuts.front();
    }
}

TEST(TcpExtraction, ReadsTheLongestHeader) {
    Loopback loop;
    // One NOOP TLV filling the largest length.
    std::vector<std::uint8_t> noop = {0x04, 0xFF, 0xF0};
    // The three bytes of type and length stay in front of 65520 value bytes, 65523 in all. The
    // header is then 16 fixed bytes plus 65535, the most a 16-bit length can state.
    noop.resize(3 + 0xFFF0, 0xAB);
    const auto header = a_with_tlvs(noop);
    ASSERT_EQ(header.size(), 65551u);
    loop.send({header, {0x16, 0x03}}, 1ms, false);
    auto result = loop.extract();
    ASSERT_EQ(result.index(), 0u);
    ASSERT_TRUE(std::get<0>(result));
    EXPECT_EQ(*std::get<0>(result), header);
}

TEST(TcpExtraction, ReportsEndsAndForeignStreams) {
    const auto sig = from_hex(testing::kSignatureHex);
    std::vector<std::uint8_t> hundred = vector_a();
    // Offset 15 is the low byte of the length, and 16 + 84 = 100. Only 50 bytes are then sent, so
    // the close comes halfway through.
    hundred[15] = 84;  // L = 84: a 100-byte header
    hundred.resize(50, 0);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> sent;
        // When false the connection stays open, so the extraction must reject the bytes by itself
        // or the deadline comes first.
        bool close;
        // A stream ending before the 12 signature bytes are complete is MissingSignature; one
        // ending after them but inside the header is UnexpectedEnd.
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"closed without sending", {}, true, Kind::MissingSignature},
        {"closed inside the signature", slice(sig, 0, 11), true, Kind::MissingSignature},
        {"closed after the signature", concat_bytes(sig, {0x21}), true, Kind::UnexpectedEnd},
        {"closed after 50 of 100 bytes", hundred, true, Kind::UnexpectedEnd},
        // A TLS record header: five bytes, the connection left open. The first byte
        // already differs from the signature, so no more are awaited.
        {"a TLS client hello", from_hex("1603010200"), false, Kind::MissingSignature},
        {"a signature differing at its last byte", concat_bytes(slice(sig, 0, 11), {0x0B}), false,
         Kind::MissingSignature},
    };
    for (const auto& c : cases) {
        Loopback loop;
        loop.send({c.sent}, 0ms, c.close);
        auto result = loop.extract();
        ASSERT_EQ(result.index(), 0u) << c.name << ": the deadline came first";
        ASSERT_FALSE(std::get<0>(result)) << c.name;
        EXPECT_EQ(std::get<0>(result).error().kind(), c.kind) << c.name;
    }
}

TEST(TcpExtraction, SilentPeerEndsAtTheCallersDeadline) {
    Loopback loop;
    // Fourteen bytes stop just before the length field at offsets 14 and 15, so the extraction can
    // neither finish nor reject them.
    loop.send({slice(vector_a(), 0, 14)}, 0ms, false);
    auto result = loop.extract(100ms);
    EXPECT_EQ(result.index(), 1u);
}

}  // namespace
}  // namespace ppv2_parser

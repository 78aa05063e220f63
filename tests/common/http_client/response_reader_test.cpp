/*
 * Tests that an HTTP response is read the same way however the connection splits it, and that
 * malformed ones are not accepted. parse_in_pieces plays the connection: it feeds a growing buffer
 * to a ResponseReader, removes what the reader used, collects the body and signals the end of
 * input where the message needs it. The tests compare the Parsed it returns.
 */
#include "common/http_client/response_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::common::http_client {
namespace {

// ok turns true only when the reader reports a complete message. After a refused feed the status
// stays 0 and body holds what was taken before.
struct Parsed {
    bool ok = false;
    unsigned status = 0;
    std::string body;
};

// Feeds `wire` in pieces of `piece` bytes, as a connection may deliver it.
Parsed parse_in_pieces(const std::string& wire, std::size_t piece) {
    ResponseReader reader;
    Parsed parsed;
    std::string pending;
    // pending keeps the bytes the reader has not used yet, so the next piece is appended to them
    // and a line cut in two is seen whole later.
    for (std::size_t at = 0; at < wire.size() && !reader.done(); at += piece) {
        pending += wire.substr(at, piece);
        // One feed may use just part of pending, so it is repeated until it uses nothing, which
        // means more bytes are needed, or the message is done.
        for (;;) {
            auto used = reader.feed(pending);
            if (!used) return parsed;
            pending.erase(0, *used);
            parsed.body += reader.take_body();
            if (*used == 0 || reader.done()) break;
        }
    }
    // The input has run out. A body without a length, as in the HTTP/1.0 case, is completed by
    // feed_eof. Input that stops inside the head skips that call and leaves ok false.
    if (!reader.done() && reader.head_done() && !reader.feed_eof()) return parsed;
    parsed.body += reader.take_body();
    parsed.ok = reader.done();
    parsed.status = reader.status();
    return parsed;
}

TEST(ResponseReader, GivesTheSameMessageWhateverPiecesItArrivesIn) {
    struct Case {
        std::string wire;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", 200, "hello"},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", 200, ""},
        {"HTTP/1.1 201 Created\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nt: 1\r\n\r\n", 201,
         "abcde"},
        {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        {"HTTP/1.0 200 OK\r\n\r\nto the close", 200, "to the close"},
    };
    for (const auto& c : cases) {
        // Runs from single bytes up to the whole text at once, so each possible first split point
        // is tried: the 204 case, 27 bytes long, is parsed 27 times.
        for (std::size_t piece = 1; piece <= c.wire.size(); ++piece) {
            const Parsed parsed = parse_in_pieces(c.wire, piece);
            ASSERT_TRUE(parsed.ok) << c.wire << " in pieces of " << piece;
            EXPECT_EQ(parsed.status, c.status);
            EXPECT_EQ(parsed.body, c.body) << c.wire << " in pieces of " << piece;
        }
    }
}

TEST(ResponseReader, RefusesMalformedHeads) {
    // The last two have a valid head and go over kHeadLimit later, in a chunk extension and in a
    // trailer, so the limit has to hold there too.
    const std::vector<std::string> cases = {
        "HTTP/1.1 099 Low\r\n\r\n",
        "HTTP/1.1 2000 OK\r\n\r\n",
        "NOT HTTP\r\n\r\n",
        "HTTP/1.1 200 OK\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\n",
        "HTTP/1.1 200 OK\r\nx: " + std::string(kHeadLimit, 'a') + "\r\n\r\n",
        "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1;" + std::string(kHeadLimit + 1, 'e'),
        "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\nt: " + std::string(kHeadLimit + 1, 't'),
    };
    for (const auto& wire : cases) EXPECT_FALSE(parse_in_pieces(wire, 4096).ok) << wire.substr(0, 40);
}

}  // namespace
}  // namespace kestrune::common::http_client

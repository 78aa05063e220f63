// The HTTP server: its construction with the WebSocket route, the access-log text, request
// targets, head refusals, and the real gateway answering curl, a probe and a silent client
// on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <boost/asio/io_context.hpp>

#include "common/config/config.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "http/listener/tcp_listener.hpp"
#include "http/server/filter_tree.hpp"
#include "http/server/http1_serving.hpp"
#include "http/server/server.hpp"
#include "support/gateway_process.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/run_process.hpp"
#include "support/tcp_connect.hpp"
#include "support/temp_files.hpp"
#include "support/test_pki.hpp"
#include "support/tls_client.hpp"

namespace kestrune::http::server {
namespace {

namespace beast_http = boost::beast::http;
using std::chrono::milliseconds;

// A configuration with a certificate of the test's own in `dir`: without one the server
// would read the self-signed certificate from the user's configuration directory.
std::shared_ptr<const common::config::Config> minimal_config(const testing::TempDir& dir) {
    (void)common::tls_root_certs::SystemRootTlsCertificates::process().init();
    const auto cert = testing::make_cert({.common_name = "gw.example", .dns_names = {"gw.example"}});
    testing::write_file(dir / "cert.pem", cert.cert_pem());
    testing::write_file(dir / "key.pem", cert.key_pem());
    auto config = common::config::Config::parse_from_str(fmt::format(
        "[gateway]\ncert-file = \"{}\"\ncert-key-file = \"{}\"\n[resolver]\nurl = \"https://resolver.example/api\"\n",
        (dir / "cert.pem").string(), (dir / "key.pem").string()));
    EXPECT_TRUE(config.has_value()) << config.error().alternate();
    return config ? *config : nullptr;
}

// The upgrade slot of a created server: it takes an upgrade on /ws (a 101 that hands the
// connection over), and after reject_websocket_connections refuses it with 503, while a
// connection that took the slot before keeps its own.
TEST(ServerCreate, FillsTheUpgradeSlotAndRejectsLaterUpgrades) {
    const testing::TempDir dir;
    const auto config = minimal_config(dir);
    ASSERT_TRUE(config);
    boost::asio::io_context io;
    auto created = testing::run_async(io, Server::create(config, io.get_executor()));
    ASSERT_TRUE(created.has_value()) << created.error().alternate();
    auto& server = **created;
    ASSERT_TRUE(server.parts().websocket);
    const auto before = server.parts().websocket;
    server.reject_websocket_connections();
    const auto after = server.parts().websocket;

    auto trackers = listener::build_trackers(*config);
    ASSERT_TRUE(trackers.has_value());
    const common::lifeguard::LifeSpanGuard lifeguard;
    const auto watch = lifeguard.watch();
    const common::connection_peer::ConnectionPeer peer(
        common::connection_peer::ConnectionPeer::Direct{{boost::asio::ip::make_address("127.0.0.1"), 5555}});
    const common::bus::NamedBus<std::string> bus;
    const common::logging::Span span;
    Request request(beast_http::verb::get, "/ws", 11);
    request.set(beast_http::field::host, "gw.example");
    request.set(beast_http::field::connection, "Upgrade");
    request.set(beast_http::field::upgrade, "websocket");
    request.set(beast_http::field::sec_websocket_version, "13");
    request.set(beast_http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");

    testing::LogCapture logs;
    for (const auto& [route, status] : {std::pair{before, 101u}, std::pair{after, 503u}}) {
        RequestReadyChannel ready(io, 1);
        const UpgradeConnection connection{ready, span, peer, -1, watch, trackers->websocket, bus};
        const auto reply = (*route)(request, connection);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->head.result_int(), status);
        EXPECT_EQ(reply->upgrade.has_value(), status == 101);
        EXPECT_TRUE(ready.ready());
    }
    EXPECT_EQ(logs.count("Rejecting incoming websocket request (gateway shutting down)"), 1u);
}

TEST(ServedRequestText, UserAgentCutAndStatusReason) {
    const std::string long_agent(250, 'a');
    struct Case {
        std::optional<std::string_view> agent;
        unsigned status;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"curl/7.88.1", 404, "GET /x 404 Not Found took 3ms, user agent: curl/7.88.1"},
        {std::nullopt, 413, "GET /x 413 Payload Too Large took 3ms, user agent: na"},
        {long_agent, 200, "GET /x 200 OK took 3ms, user agent: " + std::string(200, 'a') + "[redact]"},
        {std::string_view(long_agent).substr(0, 200), 200,
         "GET /x 200 OK took 3ms, user agent: " + std::string(200, 'a')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(served_request_text("GET", "/x", c.status, milliseconds(3), c.agent), c.expected);
    }
    // A cut never splits a UTF-8 sequence.
    const std::string accented = std::string(199, 'a') + "\xC3\xA9" + "tail";
    EXPECT_EQ(served_request_text("GET", "/", 200, milliseconds(0), accented),
              "GET / 200 OK took 0ms, user agent: " + std::string(199, 'a') + "[redact]");
}

TEST(ParseTarget, FormsTheRoutesTake) {
    struct Case {
        beast_http::verb method;
        std::string_view target;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const std::vector<Case> cases = {
        {beast_http::verb::get, "/a/b?x=1&y", std::pair{"/a/b", "x=1&y"}},
        {beast_http::verb::get, "/", std::pair{"/", ""}},
        {beast_http::verb::get, "/p#f?g", std::pair{"/p", ""}},
        {beast_http::verb::options, "*", std::pair{"*", ""}},
        {beast_http::verb::get, "*", std::nullopt},
        {beast_http::verb::get, "x/y", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_target(c.method, c.target);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.target;
        if (parsed) {
            EXPECT_EQ(parsed->path, c.expected->first) << c.target;
            EXPECT_EQ(parsed->query, c.expected->second) << c.target;
        }
    }
}

// A head as the serving reads it: the parser's refusal, else admit_head's, and the head
// as the routes then get it.
struct ReadHead {
    boost::system::error_code refusal;
    beast_http::request_header<> head;
};
ReadHead read_head(std::string_view text) {
    detail::RequestParser parser;
    parser.header_limit(kMaxRequestHead);
    parser.eager(false);
    boost::system::error_code code;
    parser.put(boost::asio::buffer(text.data(), text.size()), code);
    EXPECT_TRUE(code || parser.is_header_done()) << text;
    if (!code) code = admit_head(parser.get(), parser.chunked());
    return {code, parser.get().base()};
}

// Every Transfer-Encoding whose codings, all its lines taken as one list, do not end in
// one "chunked" that the parser reads as chunked is refused with 400: the parser would read
// the body as none, and the body would become the connection's next request.
TEST(AdmitHead, RefusesTransferEncodingsThatDoNotEndInChunked) {
    struct Case {
        std::vector<std::string> encodings;  // one Transfer-Encoding line each
        bool accepted;
        std::string_view start = "POST /x HTTP/1.1\r\nHost: gw\r\n";
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{"chunked"}, true},
        {{"Chunked"}, true},
        {{"CHUNKED"}, true},
        {{"chunked , "}, true},
        {{" ,chunked"}, true},
        {{"gzip, chunked"}, true},
        {{"gzip", "chunked"}, true},
        {{"gzip"}, false},
        {{"identity"}, false},
        {{"xchunked"}, false},
        {{"chunked;x=1"}, false},
        {{""}, false},
        {{" , "}, false},
        {{"chunked, identity"}, false},
        {{"chunked, gzip"}, false},
        {{"chunked", "gzip"}, false},
        {{"chunked, chunked"}, false},
        {{"chunked", "chunked"}, false},
        {{"gzip, chunked", "chunked"}, false},
        {{"chunked"}, false, "POST /x HTTP/1.0\r\nHost: gw\r\n"},
        {{"gzip"}, false, "POST /x HTTP/1.0\r\nHost: gw\r\n"},
        {{"chunked"}, false, "POST /x HTTP/1.1\r\nHost: gw\r\nContent-Length: 5\r\n"},
        {{"gzip"}, false, "POST /x HTTP/1.1\r\nHost: gw\r\nContent-Length: 5\r\n"},
        {{"gzip"}, false, "GET /ws HTTP/1.1\r\nHost: gw\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"},
    };
    for (const auto& c : cases) {
        std::string text(c.start);
        for (const auto& encoding : c.encodings) text += "Transfer-Encoding: " + encoding + "\r\n";
        text += "\r\n";
        SCOPED_TRACE(text);
        const auto read = read_head(text);
        if (c.accepted) {
            EXPECT_FALSE(read.refusal) << read.refusal.message();
            continue;
        }
        const auto reply = refusal_for(read.refusal);
        EXPECT_EQ(reply ? reply->head.result_int() : 0u, 400u) << read.refusal.message();
    }
}

// An absolute-form target reaches the routes as the origin form it names, with its
// authority as the Host; a target with another scheme or no host is refused with 400.
TEST(AdmitHead, AbsoluteFormTargetsBecomeTheirOriginForm) {
    struct Case {
        std::string_view method;
        std::string_view target;
        std::optional<std::pair<std::string_view, std::string_view>> expected;  // target, Host
    };
    const std::vector<Case> cases = {
        {"GET", "/a/b?x=1", std::pair{"/a/b?x=1", "client.example"}},
        {"GET", "https://gw.example:8443/p?q", std::pair{"/p?q", "gw.example:8443"}},
        {"GET", "HTTPS://Gw.Example/p", std::pair{"/p", "Gw.Example"}},
        {"POST", "http://gw.example", std::pair{"/", "gw.example"}},
        {"GET", "http://gw.example?q=1", std::pair{"/?q=1", "gw.example"}},
        {"GET", "https://gw.example#f", std::pair{"/#f", "gw.example"}},
        {"GET", "https://[::1]:8443//x/../y", std::pair{"//x/../y", "[::1]:8443"}},
        {"GET", "https://10.0.0.1/ws", std::pair{"/ws", "10.0.0.1"}},
        {"OPTIONS", "*", std::pair{"*", "client.example"}},
        {"GET", "ftp://gw.example/x", std::nullopt},
        {"GET", "httpx://gw.example/x", std::nullopt},
        {"GET", "http:///x", std::nullopt},
        {"GET", "https:/x", std::nullopt},
        {"GET", "https://", std::nullopt},
        {"GET", "https://:443/x", std::nullopt},
        {"GET", "https://user@gw.example/x", std::nullopt},
        {"GET", "https://gw.example:44x/x", std::nullopt},
        {"GET", "https://[::1/x", std::nullopt},
        {"GET", "gw.example:443", std::nullopt},
        {"GET", "*", std::nullopt},
        {"GET", "x/y", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto read = read_head(fmt::format("{} {} HTTP/1.1\r\nHost: client.example\r\n\r\n", c.method, c.target));
        if (!c.expected) {
            EXPECT_EQ(read.refusal, beast_http::error::bad_target) << read.refusal.message();
            continue;
        }
        EXPECT_FALSE(read.refusal) << read.refusal.message();
        EXPECT_EQ(read.head.target(), c.expected->first);
        EXPECT_EQ(read.head[beast_http::field::host], c.expected->second);
        EXPECT_EQ(read.head.count(beast_http::field::host), 1u);
    }
}

TEST(RefusalFor, HeadErrorsAndTheirReplies) {
    struct Case {
        boost::system::error_code code;
        std::optional<unsigned> status;
    };
    const std::vector<Case> cases = {
        {beast_http::error::header_limit, 431},
        {beast_http::error::bad_field, 400},
        {beast_http::error::bad_content_length, 400},
        {beast_http::error::bad_chunk, 400},
        {beast_http::error::bad_target, 400},
        {beast_http::error::end_of_stream, std::nullopt},
        {beast_http::error::partial_message, std::nullopt},
        {boost::asio::error::connection_reset, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto reply = refusal_for(c.code);
        ASSERT_EQ(reply.has_value(), c.status.has_value()) << c.code.message();
        if (reply) {
            EXPECT_EQ(reply->head.result_int(), *c.status) << c.code.message();
        }
    }
}

using testing::count_of;
using testing::TlsClient;

// Sends `request` over TLS (the gateway's certificate unchecked) and returns what comes
// back until the gateway closes or 5 s pass without a byte.
std::string tls_exchange(std::uint16_t port, std::string_view request) {
    TlsClient client(port);
    if (!client.connected()) return "<connect failed>";
    if (!client.send(request)) return "";
    return client.read();
}

class ServerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        gateway_.start();
        ASSERT_TRUE(gateway_.wait_for_log("Listening on"));
    }

    // curl's status for one request; extra arguments go before the URL.
    std::string curl_status(std::vector<std::string> args, std::string_view path = "/") {
        // No configuration file (-q, first) and no proxy from the environment, whatever the machine has.
        std::vector<std::string> all = {"-q", "--noproxy",    "*",          "-sk", "-o", "/dev/null",
                                        "-w", "%{http_code}", "--max-time", "10"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("https://127.0.0.1:" + std::to_string(gateway_.web_port()) + std::string(path));
        return testing::run_process("/usr/bin/curl", all, {}, std::chrono::seconds(20)).out;
    }

    testing::GatewayProcess gateway_;
};

TEST_F(ServerProcess, RepliesWithoutRoutesAndLogsEachReply) {
    const auto big = gateway_.dir() / "big.bin";
    std::ofstream(big) << std::string(10241, 'x');
    struct Case {
        std::vector<std::string> args;
        std::string status;
        std::string log;
    };
    const std::vector<Case> cases = {
        {{"-A", "curl/7.88.1"}, "404", "Served GET / 404 Not Found took "},
        {{"-I"}, "404", "Served HEAD / 404 Not Found took "},
        {{"-X", "PUT"}, "404", "Served PUT / 404 Not Found took "},
        {{"--data-binary", "@" + big.string()}, "413", "Served POST / 413 Payload Too Large took "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(curl_status(c.args), c.status) << c.log;
        EXPECT_TRUE(gateway_.wait_for_log(c.log));
    }
    EXPECT_TRUE(gateway_.log().contains("ms, user agent: curl/7.88.1\n")) << gateway_.log();
}

TEST_F(ServerProcess, RefusesBadHeadsAndKeepsConnectionsAlive) {
    const std::string head = "GET / HTTP/1.1\r\nHost: gw\r\n";
    struct Case {
        std::string request;
        std::string reply_start;
        std::string log;
    };
    const std::vector<Case> cases = {
        {head + "X: " + std::string(65 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large\r\n",
         "Error in connection task: Beast HTTP serving error: header limit exceeded"},
        {"GET x HTTP/1.1\r\nHost: gw\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
         "Error in connection task: Beast HTTP serving error: bad target"},
        {"POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "HTTP/1.1 400 Bad Request\r\n", "Error in connection task: Beast HTTP serving error: multiple Content-Length"},
        {"POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
         "Error in connection task: Beast HTTP serving error: bad Content-Length"},
        {"POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n", "Error in connection task: Beast HTTP serving error: bad Content-Length"},
        {"POST / HTTP/1.1\r\nHost: gw\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n", "Error in connection task: Beast HTTP serving error: bad Transfer-Encoding"},
        {head + std::string("X-Nul: a\0b\r\n\r\n", 15), "HTTP/1.1 400 Bad Request\r\n",
         "Error in connection task: Beast HTTP serving error: bad value"},
        {head + "Transfer-Encoding: chunked\r\n\r\n2800\r\n" + std::string(0x2800, 'a') + "\r\n1\r\na\r\n0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n", "Served GET / 413 Payload Too Large"},
        {"POST / HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n", "Served POST / 404 Not Found"},
        {head + "\r\n" + head + "Connection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\nHTTP/1.1 404 Not Found\r\n", "Served GET / 404 Not Found"},
    };
    for (const auto& c : cases) {
        const auto reply = tls_exchange(gateway_.web_port(), c.request);
        EXPECT_TRUE(reply.starts_with(c.reply_start)) << reply;
        EXPECT_TRUE(gateway_.wait_for_log(c.log)) << c.log;
    }
}

// A request whose Transfer-Encoding does not end in one chunked coding is refused before
// any route, an upgrade's too, and its connection closed: the body it framed, a request of
// its own here, is never answered. The framings that stay read their chunked body, and the
// request behind it is served in turn.
TEST_F(ServerProcess, RefusesTransferEncodingsItCannotFrameAndAnswersNoSmuggledRequest) {
    const std::string post = "POST /x HTTP/1.1\r\nHost: gw\r\n";
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: gw\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string next = "GET /smuggled HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n";
    struct Case {
        std::vector<std::string> encodings;  // one Transfer-Encoding line each
        bool accepted;
        std::string start;
    };
    const std::vector<Case> cases = {
        {{"gzip"}, false, post},
        {{"identity"}, false, post},
        {{"xchunked"}, false, post},
        {{"chunked, identity"}, false, post},
        {{"chunked, chunked"}, false, post},
        {{"chunked", "gzip"}, false, post},
        {{""}, false, post},
        {{"chunked"}, false, "POST /x HTTP/1.0\r\nHost: gw\r\n"},
        {{"gzip"}, false, post + "Content-Length: 5\r\n"},
        {{"gzip"}, false, upgrade},
        {{"chunked"}, true, post},
        {{"CHUNKED"}, true, post},
        {{"chunked , "}, true, post},
        {{" ,chunked"}, true, post},
        {{"gzip", "chunked"}, true, post},
    };
    std::size_t refused = 0;
    for (const auto& c : cases) {
        std::string request = c.start;
        for (const auto& encoding : c.encodings) request += "Transfer-Encoding: " + encoding + "\r\n";
        // A chunked body ends before the next request; any other framing is sent with the
        // next request as its body, which a server that misreads it answers as a request.
        request += c.accepted ? "\r\n0\r\n\r\n" + next : "\r\n" + next;
        SCOPED_TRACE(request);
        TlsClient client(gateway_.web_port());
        ASSERT_TRUE(client.send(request));
        const auto reply = client.read();
        EXPECT_TRUE(client.peer_ended()) << reply;
        if (c.accepted) {
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
            EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 2u) << reply;
            continue;
        }
        ++refused;
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"))
            << reply;
        EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << reply;
    }
    EXPECT_TRUE(
        gateway_.wait_for_log("Error in connection task: Beast HTTP serving error: bad Transfer-Encoding", refused));
    EXPECT_TRUE(gateway_.wait_for_log("Served GET /smuggled 404 Not Found", 5));
    EXPECT_EQ(count_of(gateway_.log(), "Served GET /smuggled"), 5u) << gateway_.log();
    EXPECT_EQ(count_of(gateway_.log(), "Served GET /ws"), 0u) << gateway_.log();
}

// A folded header line (obs-fold) is refused like any head that does not parse: the parser
// would join it to the field before, and the request would reach the routes.
TEST_F(ServerProcess, RefusesAFoldedHeaderLine) {
    for (const std::string folded : {"X-Folded: a\r\n b\r\n", "X-Folded: a\r\n\tb\r\n", "X-Folded:\r\n b\r\n"}) {
        const auto reply = tls_exchange(gateway_.web_port(), "GET / HTTP/1.1\r\nHost: gw\r\n" + folded + "\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << folded << reply;
    }
    EXPECT_TRUE(gateway_.wait_for_log("Error in connection task: Beast HTTP serving error: bad value"));
    EXPECT_FALSE(gateway_.log().contains("Served GET / ")) << gateway_.log();
}

// A keep-alive connection idle between requests ends with the drain: the shutdown does not
// wait for its idle time-out.
TEST(ServerDrain, AnIdleKeepAliveConnectionEndsWithTheDrain) {
    testing::GatewayProcess gateway;
    gateway.write_config(gateway.default_config().set("gateway", "tcp-idle-timeout", "600"));
    gateway.start();
    ASSERT_TRUE(gateway.wait_for_log("Listening on"));
    TlsClient client(gateway.web_port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: gw\r\n\r\n"));
    const auto reply = client.read("\r\n\r\n");
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;

    gateway.send_signal(SIGTERM);
    const auto end = gateway.wait_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited && end->status == 0) << gateway.log();
    EXPECT_TRUE(gateway.log().contains("[[[[[[[[[[[ Gateway completed ]]]]]]]]]]]")) << gateway.log();
    EXPECT_FALSE(gateway.log().contains("Connections still shutting down")) << gateway.log();
    EXPECT_EQ(client.read(), "");  // the gateway closed the connection
}

TEST(ServerProcessDeadline, ProbeAndSilentClient) {
    // The production reception deadline, well before the TLS phase's own.
    testing::GatewayProcess gateway;
    gateway.write_config(gateway.default_config().set("gateway", "request-reception-timeout-ms", "1000"));
    gateway.start();
    ASSERT_TRUE(gateway.wait_for_log("Listening on"));
    const int probe = testing::connect_loopback(gateway.web_port());
    ASSERT_GE(probe, 0);
    ::close(probe);
    EXPECT_TRUE(gateway.wait_for_log("Read 0 size buf: client probe detected. Returning success."));

    const int silent = testing::connect_loopback(gateway.web_port());
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(gateway.wait_for_log("HTTP request was not received on time, aborting"));
    ::close(silent);
    EXPECT_FALSE(gateway.log().contains("Error in connection task")) << gateway.log();
}

}  // namespace
}  // namespace kestrune::http::server

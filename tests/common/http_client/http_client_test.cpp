/*
 * Tests the HTTP client end to end: requests go through it to fake servers on the loopback
 * interface, and the tests compare the bytes received, the errors returned and the connections
 * opened or left idle. The fixture holds one server and one io_context, and its send() and
 * read_all() run the client's coroutines on that context until they finish. A test sets the
 * server's reply with answer(), which holds for the requests after it until replaced, then sends,
 * and usually reads the body before it looks at the pool. That order matters, because reading a
 * response to its end is what lets its connection be used again. URL hiding and the mapping of
 * failures to text are also tested, the mapping without a server.
 */
#include "common/http_client/http_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include "common/config/config.hpp"
#include "common/sync/race.hpp"
#include "common/tls/tls_builders.hpp"
#include "support/fake_https_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_files.hpp"
#include "support/test_pki.hpp"
#include "support/tls_test_peer.hpp"

namespace kestrune::common::http_client {
namespace {

namespace asio = boost::asio;
using config::CipherSuite;
using config::TlsVersion;
using testing::FakeHttpsServer;
using testing::FakeReply;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The URL must be an absolute URI that parses, because the parse result is dereferenced unchecked.
// Version 11 is Beast's way of writing HTTP/1.1.
ClientRequest request(const std::string& url, std::string method = "GET", std::vector<HeaderField> fields = {},
                      std::string body = {}) {
    return ClientRequest{.method = std::move(method),
                         .url = boost::urls::url(*boost::urls::parse_uri(url)),
                         .version = 11,
                         .fields = std::move(fields),
                         .body = std::move(body)};
}

// A coroutine does not run until it is awaited, so client and request are taken by value: the
// frame then owns both for as long as the send lasts.
asio::awaitable<SendResult> send_one(std::shared_ptr<HttpClient> client, ClientRequest req) {
    co_return co_await client->send(std::move(req));
}

// Takes a pointer, so the response stays with the caller and must outlive the run. The tests wait
// for the result before they let go of it.
asio::awaitable<errors::Result<std::string>> read_body(ClientResponse* response, std::size_t cap) {
    co_return co_await response->read_all(cap);
}

// The display text of a failed send.
std::string failure_text(const SendResult& result) { return result ? "no failure" : result.error().display(); }

// Each test gets a new fixture, hence its own server, counters and context. Clients and responses
// are locals of the test bodies, so they are destroyed before the context and server they use.
class HttpClientTest : public ::testing::Test {
protected:
    // A client that trusts `server`'s CA.
    std::shared_ptr<HttpClient> client_of(const FakeHttpsServer& server) {
        // The CA comes from the server passed in, not from server_, so a handshake with that
        // server can fail only for reasons other than an unknown issuer.
        const auto section = testing::client_section(server.ca_file(), {CipherSuite::Tls13Aes128GcmSha256},
                                                     std::nullopt, {TlsVersion::Tls13}, true);
        auto tls = tls::ClientTlsConfigBuilder(config::tls_client_config(section), std::nullopt, roots()).build();
        EXPECT_TRUE(tls.has_value());
        return HttpClientBuilder().hide_url_in_errors(false).build(*tls);
    }

    // Clients show URLs in full unless a test asks otherwise.
    std::shared_ptr<HttpClient> client(HttpClientBuilder builder = HttpClientBuilder().hide_url_in_errors(false),
                                       bool trust_fake = true) {
        // With trust_fake false this stays empty, which leaves only roots(). That CA did not sign
        // the server's certificate, so the handshake must fail.
        std::optional<std::filesystem::path> ca;
        if (trust_fake) ca = server_.ca_file();
        const auto section = testing::client_section(ca, {CipherSuite::Tls13Aes128GcmSha256}, std::nullopt,
                                                     {TlsVersion::Tls12, TlsVersion::Tls13}, true);
        auto tls = tls::ClientTlsConfigBuilder(config::tls_client_config(section), std::nullopt, roots()).build();
        EXPECT_TRUE(tls.has_value()) << (tls ? "" : tls.error().alternate());
        return builder.build(*tls);
    }

    // A client whose pooled connections close after `idle`.
    std::shared_ptr<HttpClient> client_with_idle_timeout(std::chrono::steady_clock::duration idle) {
        const auto section = testing::client_section(server_.ca_file(), {CipherSuite::Tls13Aes128GcmSha256},
                                                     std::nullopt, {TlsVersion::Tls13}, true);
        auto tls = tls::ClientTlsConfigBuilder(config::tls_client_config(section), std::nullopt, roots()).build();
        EXPECT_TRUE(tls.has_value());
        // The settings are passed straight to the constructor to set idle_timeout. With no
        // request_timeout, a slow machine cannot turn the idle test into an overall time-out.
        return std::make_shared<HttpClient>(*tls, HttpClient::Settings{.connect_timeout = 10s,
                                                                       .request_timeout = std::nullopt,
                                                                       .hide_url_in_errors = false,
                                                                       .idle_timeout = idle});
    }

    // System roots that trust some other CA only.
    const tls_root_certs::SystemRootTlsCertificates& roots() {
        // Built at the first call and kept for the rest of the test, so several clients share one
        // bundle. The certificate is generated on the spot and its file lives in dir_.
        if (!roots_) {
            const auto bundle = dir_ / "roots.pem";
            testing::write_file(bundle, testing::make_cert({.common_name = "other", .is_ca = true}).cert_pem(), 0644);
            roots_ = std::make_unique<tls_root_certs::SystemRootTlsCertificates>(bundle);
            EXPECT_TRUE(roots_->init());
        }
        return *roots_;
    }

    // Blocks until the send is complete. Successive calls share io_, and connections are pooled
    // per context, so a later send can find the connection an earlier one left behind.
    SendResult send(const std::shared_ptr<HttpClient>& c, ClientRequest req) {
        return testing::run_async(io_, send_one(c, std::move(req)));
    }

    // Runs on the same context as send(), where the response's connection lives. A body longer
    // than the cap gives an error, not a shortened string.
    errors::Result<std::string> read_all(ClientResponse& response, std::size_t cap = kDefaultBodyCap) {
        return testing::run_async(io_, read_body(&response, cap));
    }

    // Members are destroyed in reverse order, so the server goes last, after the context whose
    // sockets may still be connected to it.
    FakeHttpsServer server_;
    testing::TempDir dir_;
    // Null until roots() is first called, and handed out by reference, so it must not be replaced
    // while a test is running.
    std::unique_ptr<tls_root_certs::SystemRootTlsCertificates> roots_;
    // Runs only inside run_async or when a test drives it by hand. Between those calls no timer or
    // socket handler of the client makes progress.
    asio::io_context io_;
};

// Compares whole requests byte by byte, so a change in field order, letter case or spacing fails
// here even if a server would accept it.
TEST_F(HttpClientTest, WritesTheCallersFieldsWithHostFirstAndLengthLast) {
    const std::string host = fmt::format("127.0.0.1:{}", server_.port());
    struct Case {
        ClientRequest request;
        std::string wire;
    };
    // The rows fix these rules: names keep the caller's spelling and duplicates stay in order; a
    // POST with no body still declares length 0, while GET and PROPFIND declare none; a caller's
    // Host replaces the derived one; the user info and the fragment are not sent; an empty path
    // becomes "/". In the PUT row the body {"k":1} is seven bytes, hence content-length: 7.
    const std::vector<Case> cases = {
        {request(server_.url("/a/b?x=1&y=%20"), "GET", {{"Accept", "*/*"}, {"x-Dup", "1"}, {"x-Dup", "2"}}),
         "GET /a/b?x=1&y=%20 HTTP/1.1\r\nhost: " + host + "\r\nAccept: */*\r\nx-Dup: 1\r\nx-Dup: 2\r\n\r\n"},
        {request(server_.url("/post"), "POST", {{"accept", "application/json"}}),
         "POST /post HTTP/1.1\r\nhost: " + host + "\r\naccept: application/json\r\ncontent-length: 0\r\n\r\n"},
        {request(server_.url("/put"), "PUT", {{"Host", "example.test"}}, "{\"k\":1}"),
         "PUT /put HTTP/1.1\r\nHost: example.test\r\ncontent-length: 7\r\n\r\n{\"k\":1}"},
        {request(fmt::format("https://user:pw@127.0.0.1:{}", server_.port()), "PROPFIND"),
         "PROPFIND / HTTP/1.1\r\nhost: " + host + "\r\n\r\n"},
        // A name: its addresses are tried in order (::1 may come first and refuse).
        {request(fmt::format("https://localhost:{}/n#frag", server_.port())),
         fmt::format("GET /n HTTP/1.1\r\nhost: localhost:{}\r\n\r\n", server_.port())},
    };
    // One client serves all the rows, so the later ones may travel on a pooled connection and must
    // look no different for it.
    auto c = client();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto response = send(c, cases[i].request);
        ASSERT_TRUE(response) << failure_text(response);
        ASSERT_TRUE(read_all(*response));
        // Waits until the server has recorded request i + 1, since indexing requests() before that
        // could read past its end.
        ASSERT_TRUE(server_.wait_for_requests(i + 1));
        EXPECT_EQ(server_.requests()[i], cases[i].wire);
    }
}

// Uses the build() overload that takes a configuration and can fail. The fixture's clients use the
// one that takes a finished TLS configuration and returns the client directly.
TEST_F(HttpClientTest, BuildFailsWithTheTlsConfigurationsCause) {
    // Nothing writes this file into the new temporary directory, so loading the CA is the step
    // that fails. The display text names the TLS configuration as a whole and not the path.
    const auto section = testing::client_section(dir_ / "missing-ca.pem", {CipherSuite::Tls13Aes128GcmSha256},
                                                 std::nullopt, {TlsVersion::Tls13}, true);
    auto built = HttpClientBuilder().build(config::tls_client_config(section));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(), "Unable to create TLS configuration");
}

// The counterpart of send_one for a Beast request, whose target has to carry the whole URL because
// the type has no separate place for one.
asio::awaitable<SendResult> send_beast(std::shared_ptr<HttpClient> client, StringRequest req) {
    co_return co_await client->send(std::move(req));
}

// Two requests are refused and one succeeds, all with the same client, so the connection count at
// the end speaks for all three.
TEST_F(HttpClientTest, RefusesRequestsThatCannotBeSentWithoutConnecting) {
    auto c = client();
    // Written out as is, the CR LF inside this value would end the field and start a second one,
    // x-injected. The client must refuse the request, not send the altered header.
    auto split = send(c, request(server_.url("/"), "GET", {{"x-a", "1\r\nx-injected: 2"}}));
    EXPECT_THAT(failure_text(split), StartsWith("General Error: cannot send request to "));

    // A relative target has no scheme or host, so no URL can be formed from it and the send fails
    // at the conversion.
    StringRequest relative;
    relative.method(boost::beast::http::verb::get);
    relative.target("/relative");
    auto unconverted = testing::run_async(io_, send_beast(c, std::move(relative)));
    EXPECT_EQ(failure_text(unconverted), "General Error: request cast is always valid");

    // An absolute target is split up: scheme and authority choose the connection and give the host
    // field, and only /beast goes into the request line.
    StringRequest beast;
    beast.method(boost::beast::http::verb::post);
    beast.target(server_.url("/beast"));
    beast.set("accept", "application/json");
    beast.body() = "{}";
    auto sent = testing::run_async(io_, send_beast(c, std::move(beast)));
    ASSERT_TRUE(sent) << failure_text(sent);
    ASSERT_TRUE(server_.wait_for_requests(1));
    // The doubled braces are fmt's escape for a literal {}, the two-byte body that content-length:
    // 2 counts.
    EXPECT_EQ(server_.requests()[0], fmt::format("POST /beast HTTP/1.1\r\nhost: 127.0.0.1:{}\r\naccept: "
                                                 "application/json\r\ncontent-length: 2\r\n\r\n{{}}",
                                                 server_.port()));
    // The one connection belongs to the last request, which shows that neither refused request
    // opened any.
    EXPECT_EQ(server_.connections(), 1U);
}

// Failures up to and including the TLS handshake are reported as Connection, and those after it as
// General. Most cases build a new client, so none can meet a pooled connection.
TEST_F(HttpClientTest, ClassifiesFailures) {
    // A port nothing listens on: bound, then closed.
    const std::uint16_t closed_port = [] {
        asio::io_context io;
        // Port 0 lets the system pick a free port. The acceptor closes when the lambda returns,
        // and a connect to that port is then refused at once.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        return acceptor.local_endpoint().port();
    }();
    const std::string closed_url = fmt::format("https://127.0.0.1:{}/x", closed_port);
    auto refused = send(client(), request(closed_url));
    EXPECT_EQ(failure_text(refused),
              fmt::format("Connection Error: cannot connect to {}: Connection refused", closed_url));

    // The false turns off trust in the fake server's CA, so the TCP connect succeeds and
    // certificate verification is what fails.
    auto untrusted = send(client(HttpClientBuilder().hide_url_in_errors(false), false), request(server_.url("/x")));
    ASSERT_FALSE(untrusted);
    // Checks the variant as well as the text, since callers can branch on the kind of error
    // without reading its message.
    EXPECT_TRUE(std::holds_alternative<errors::HttpClientError::Connection>(untrusted.error().value));
    EXPECT_THAT(failure_text(untrusted),
                StartsWith("Connection Error: TLS handshake failed with " + server_.url("/x")));

    // Here the handshake succeeds and the server closes before any response head, so the failure
    // counts as a read error, not as a connection error.
    server_.answer(FakeReply{.then = FakeReply::Then::CloseBeforeHead});
    auto closed = send(client(), request(server_.url("/x")));
    EXPECT_THAT(failure_text(closed),
                StartsWith("General Error: cannot read response from " + server_.url("/x") + ": "));

    // This certificate names only other.test, while the URL uses the server's address. client_of
    // trusts its CA, which leaves the name mismatch as the only cause of failure.
    testing::FakeHttpsServer other_name({.dns_names = {"other.test"}, .ip_addresses = {}});
    auto wrong_name = send(client_of(other_name), request(other_name.url("/x")));
    EXPECT_THAT(failure_text(wrong_name), StartsWith("Connection Error: TLS handshake failed with "));

    // A server without TLS accepts the TCP connection but cannot answer the client's handshake,
    // which must read as a handshake failure and not as a bad response.
    testing::FakeHttpsServer plain({.tls = false});
    auto not_tls = send(client(), request(fmt::format("https://127.0.0.1:{}/x", plain.port())));
    EXPECT_THAT(failure_text(not_tls), StartsWith("Connection Error: TLS handshake failed with "));
}

// Needs a connect that neither succeeds nor is refused. The test makes one locally, so no outside
// address has to be unreachable.
TEST_F(HttpClientTest, ConnectTimeOutIsATimeOutNeverBeforeItsTime) {
    // A listener whose backlog is full drops further SYNs, so a connect can only time out.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero from the initialiser, so bind() picks a free one. getsockname() then
    // writes the real port back into this struct, for the fillers and the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    // These connects fill the queue of a listener that never accepts. They are non-blocking
    // because the later ones would otherwise hang just as the client's connect is meant to.
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // The descriptors are kept open until the client has finished, since closing one early
        // could free a place in the queue.
        fillers.push_back(fd);
    }
    const std::string url = fmt::format("https://127.0.0.1:{}/slow", ntohs(address.sin_port));
    HttpClientBuilder builder;
    builder.connect_timeout(300ms).hide_url_in_errors(false);
    const auto start = std::chrono::steady_clock::now();
    auto result = send(client(builder), request(url));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failure_text(result), "Timeout Error: timed out connecting to " + url);
    // Only the lower limit is checked. An upper one would depend on how busy the machine is.
    EXPECT_GE(elapsed, 300ms);
    for (const int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST_F(HttpClientTest, OverallTimeOutCoversTheHeadAndTheBody) {
    // Long enough for the head on a loaded machine, well short of the dripped body's 5 s.
    HttpClientBuilder builder;
    builder.request_timeout(2s);
    auto c = client(builder);

    server_.answer(FakeReply{.then = FakeReply::Then::Silence});
    auto silent = send(c, request(server_.url("/s?token=t")));
    EXPECT_EQ(failure_text(silent), "Timeout Error: timed out waiting for [obfuscated] " + server_.url("/s"));

    // One hundred bytes at 50 ms each take about 5 s. The head arrives well within 2 s and the
    // send succeeds, so the time-out has to strike while the body is being read.
    server_.answer(
        FakeReply{.body = std::string(100, 'x'), .body_mode = FakeReply::Body::Dripped, .drip_interval = 50ms});
    auto dripped = send(c, request(server_.url("/d")));
    ASSERT_TRUE(dripped) << failure_text(dripped);
    auto body = read_all(*dripped);
    ASSERT_FALSE(body);
    // A body error is displayed without the "Timeout Error: " prefix that a failed send carries.
    EXPECT_EQ(body.error().display(), "timed out reading body of [obfuscated] " + server_.url("/d"));
}

// Sets only the body bound, so a failure in the test that uses it cannot come from the wait for
// the head.
asio::awaitable<SendResult> send_bounded(std::shared_ptr<HttpClient> client, ClientRequest req,
                                         std::chrono::steady_clock::duration bound) {
    co_return co_await client->send(std::move(req), WaitBounds{.head = std::nullopt, .body_read = bound});
}

// Sets only the head bound, the reverse of send_bounded.
asio::awaitable<SendResult> send_head_bounded(std::shared_ptr<HttpClient> client, ClientRequest req,
                                              std::chrono::steady_clock::duration bound) {
    co_return co_await client->send(std::move(req), WaitBounds{.head = bound, .body_read = std::nullopt});
}

// The bound must not fire early, and the connection it cuts must not go back to the pool: a late
// answer on it would be taken for the answer to the next request.
TEST_F(HttpClientTest, HeadBoundCutsASilentTargetAtItsTimeAndClosesTheConnection) {
    auto c = client();
    server_.answer(FakeReply{.then = FakeReply::Then::Silence});
    const auto start = std::chrono::steady_clock::now();
    auto silent = testing::run_async(io_, send_head_bounded(c, request(server_.url("/s")), 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    ASSERT_FALSE(silent);
    EXPECT_TRUE(std::holds_alternative<errors::HttpClientError::Timeout>(silent.error().value));
    EXPECT_EQ(failure_text(silent), "Timeout Error: no response head from " + server_.url("/s") + " within 200ms");
    EXPECT_EQ(c->idle_connections(), 0U);
    // Waits for the server to see the close, which shows that the socket itself was closed and not
    // just left out of the idle count.
    EXPECT_TRUE(server_.wait_for_closed(1));

    // A head that comes in time, on a pooled connection, is not cut by an earlier bound.
    server_.answer(FakeReply{.body = "ok", .delay = 50ms});
    // Each head takes 50 ms against a bound of 1 s. Reading each body to its end lets the next
    // round use the same connection.
    for (int i = 0; i < 3; ++i) {
        auto answered = testing::run_async(io_, send_head_bounded(c, request(server_.url("/d")), 1s));
        ASSERT_TRUE(answered) << failure_text(answered);
        EXPECT_EQ(read_all(*answered).value_or("error"), "ok");
    }
    // One connection was lost to the silent reply, and the three answered requests shared the
    // second.
    EXPECT_EQ(server_.connections(), 2U);
}

// The bound starts afresh with each wait for data, so a long body passes as long as it keeps
// moving.
TEST_F(HttpClientTest, BodyReadTimeOutBoundsEachWaitForTheBodyNotTheWhole) {
    auto c = client();
    struct Case {
        const char* name;
        std::chrono::milliseconds drip;  // between the body's bytes
        std::chrono::milliseconds bound;
        // True when the read is expected to fail at the bound.
        bool cut;
    };
    // Ten bytes 40 ms apart take longer than a 250 ms bound, but no single wait does.
    const Case cases[] = {{"steady drip", 40ms, 250ms, false}, {"stalled target", 400ms, 100ms, true}};
    // The steady body needs about 10 x 40 = 400 ms, more than its 250 ms bound, yet each wait is
    // only about 40 ms. The stalled one makes a single wait of 400 ms against 100 ms and is cut.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        server_.answer(FakeReply{.body = "0123456789", .body_mode = FakeReply::Body::Dripped, .drip_interval = k.drip});
        auto answered = testing::run_async(io_, send_bounded(c, request(server_.url("/d")), k.bound));
        ASSERT_TRUE(answered) << failure_text(answered);
        auto body = read_all(*answered);
        if (!k.cut) {
            ASSERT_TRUE(body) << body.error().display();
            EXPECT_EQ(*body, "0123456789");
            continue;
        }
        ASSERT_FALSE(body);
        EXPECT_TRUE(sync::is_timeout(body.error())) << body.error().display();
        // The 100ms is the bound of the one row that is cut, so it has to change together with
        // that row.
        EXPECT_THAT(body.error().display(),
                    StartsWith("nothing of the body of " + server_.url("/d") + " within 100ms"));
    }
}

// Calls the mapping directly with hand-made failures, so it needs neither the fixture nor a
// network.
TEST(MapClientError, HidesEveryOccurrenceOfTheUrlWhenAsked) {
    const auto url = boost::urls::url(*boost::urls::parse_uri("https://u@h:8443/p?sessionId=secret#f"));
    const std::string full(url.buffer());
    // Hiding removes the query and puts the mark in front. User info, port, path and fragment
    // stay, so ?sessionId=secret is the only part of this URL that disappears.
    const std::string hidden = "[obfuscated] https://u@h:8443/p#f";
    const auto bare = boost::urls::url(*boost::urls::parse_uri("https://h/p"));
    struct Case {
        ClientFailure failure;
        bool hide;
        std::string display;
    };
    // The rows cover the URL occurring once and twice in the text, hiding switched off, a URL
    // without a query, which still gets the mark, and a failure that carries no URL. In that last
    // row there is nothing to search for, so the text passes unchanged.
    const std::vector<Case> cases = {
        {{ClientFailure::Kind::Timeout, "timed out waiting for " + full, url},
         true,
         "Timeout Error: timed out waiting for " + hidden},
        {{ClientFailure::Kind::Connection, "cannot connect to " + full + " (" + full + ")", url},
         true,
         "Connection Error: cannot connect to " + hidden + " (" + hidden + ")"},
        {{ClientFailure::Kind::Other, "cannot read response from " + full + ": x", url},
         false,
         "General Error: cannot read response from " + full + ": x"},
        {{ClientFailure::Kind::Other, "cannot send request to https://h/p: x", bare},
         true,
         "General Error: cannot send request to [obfuscated] https://h/p: x"},
        {{ClientFailure::Kind::Other, "no request was formed for " + full, std::nullopt},
         true,
         "General Error: no request was formed for " + full},
    };
    for (const auto& c : cases) EXPECT_EQ(map_client_error(c.failure, c.hide).display(), c.display);
}

// The result has three outcomes: an error, a piece of the body, or an empty optional once the body
// has ended.
asio::awaitable<errors::Result<std::optional<std::string>>> first_chunk(ClientResponse* response) {
    co_return co_await response->next_chunk();
}

// A connection is reused exactly when the caller read its previous response to the end: a
// body dropped unread or part-way (even one that came whole with its head), or a response
// that says Connection: close, closes it.
TEST_F(HttpClientTest, PoolReusesAConnectionOnlyWhenItsResponseWasReadToItsEnd) {
    enum class Read : std::uint8_t { All, FirstPiece, Nothing };
    struct Case {
        const char* name;
        FakeReply reply;
        Read read;
        bool reused;
    };
    // At 200 KiB the body does not come in one piece, so a caller who stops after the first leaves
    // unread data on the connection.
    const std::string large(200 * 1024, 'x');
    const Case cases[] = {
        {"small body, read", FakeReply{.body = "hello"}, Read::All, true},
        {"small body, never read", FakeReply{.body = "hello"}, Read::Nothing, false},
        {"chunked body, read", FakeReply{.body = "hello", .body_mode = FakeReply::Body::Chunked}, Read::All, true},
        {"large body, read", FakeReply{.body = large}, Read::All, true},
        {"large body, dropped after its first piece", FakeReply{.body = large}, Read::FirstPiece, false},
        {"large body, never read", FakeReply{.body = large}, Read::Nothing, false},
        {"connection: close", FakeReply{.headers = {{"connection", "close"}}, .body = "bye"}, Read::All, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = client();
        server_.answer(c.reply);
        // The server and its counter are shared by all the rows while the client is new in each,
        // so the row's connections are counted as a difference from here.
        const std::size_t before = server_.connections();
        {
            // The response lives in a block of its own because an unread body closes its
            // connection when the response is destroyed. Checked any earlier, the pool would not
            // have settled.
            auto response = send(pool, request(server_.url("/r")));
            ASSERT_TRUE(response) << failure_text(response);
            if (c.read == Read::FirstPiece) {
                auto piece = testing::run_async(io_, first_chunk(&*response));
                // Tests both layers: the read did not fail, and it gave a piece and not the end of
                // the body.
                ASSERT_TRUE(piece && *piece);
            } else if (c.read == Read::All) {
                EXPECT_EQ(read_all(*response).value_or("error"), c.reply.body);
            }
        }
        EXPECT_EQ(pool->idle_connections(), c.reused ? 1U : 0U);
        server_.answer(FakeReply{.body = "next"});
        auto next = send(pool, request(server_.url("/r")));
        ASSERT_TRUE(next) << failure_text(next);
        EXPECT_EQ(read_all(*next).value_or("error"), "next");
        // The second request confirms the idle count from the server's side: one connection in
        // total if the first was reused, two if it had to be replaced.
        EXPECT_EQ(server_.connections() - before, c.reused ? 1U : 2U);
    }
}

// An http URL goes over plain TCP with the same pool; a pooled connection serves only its own
// scheme, so an https request to the same authority never rides a plain connection (it
// opens its own, whose handshake the plain server fails), nor an http one a TLS connection.
TEST_F(HttpClientTest, PlainHttpUrlsGoOverTcpAndNeverShareAConnectionWithHttps) {
    // A second server without TLS. server_ speaks TLS, so the test can cross the schemes in both
    // directions.
    testing::FakeHttpsServer plain({.tls = false});
    plain.answer(FakeReply{.body = "plain"});
    auto c = client();
    for (int i = 0; i < 2; ++i) {
        auto response = send(c, request(plain.url("/p")));
        ASSERT_TRUE(response) << failure_text(response);
        EXPECT_EQ(read_all(*response).value_or("error"), "plain");
    }
    ASSERT_TRUE(plain.wait_for_requests(2));
    EXPECT_EQ(plain.requests()[0], fmt::format("GET /p HTTP/1.1\r\nhost: 127.0.0.1:{}\r\n\r\n", plain.port()));
    // Two requests on one connection show that plain connections are pooled as TLS ones are.
    EXPECT_EQ(plain.connections(), 1U);
    EXPECT_EQ(c->idle_connections(), 1U);

    const auto other_scheme = [](const std::string& url, std::string_view scheme) {
        return std::string(scheme) + url.substr(url.find("://"));
    };
    auto tls_to_plain = send(c, request(other_scheme(plain.url("/p"), "https")));
    EXPECT_THAT(failure_text(tls_to_plain), StartsWith("Connection Error: TLS handshake failed with "));
    // Still the two requests from the loop: the failed handshake left nothing that the server took
    // for a request.
    EXPECT_EQ(plain.requests().size(), 2U);

    server_.answer(FakeReply{.body = "tls"});
    auto over_tls = send(c, request(server_.url("/t")));
    ASSERT_TRUE(over_tls) << failure_text(over_tls);
    EXPECT_EQ(read_all(*over_tls).value_or("error"), "tls");
    auto plain_to_tls = send(c, request(other_scheme(server_.url("/t"), "http")));
    EXPECT_FALSE(plain_to_tls);
    // The http request opened a second connection although an idle TLS one to the same authority
    // was at hand. The request count below shows that it never got through as HTTP.
    EXPECT_EQ(server_.connections(), 2U);
    EXPECT_EQ(server_.requests().size(), 1U);

    // Other schemes are refused with a General error that gives the reason, not treated as one of
    // the two known ones.
    auto ftp = send(c, request(other_scheme(server_.url("/t"), "ftp")));
    EXPECT_EQ(failure_text(ftp), "General Error: cannot send request to " + other_scheme(server_.url("/t"), "ftp") +
                                     ": not an http or https URL with a host");
}

// Holds `count` responses at once (so each takes a connection of its own), then reads them all.
asio::awaitable<void> hold_then_read(std::shared_ptr<HttpClient> client, std::vector<std::string> urls) {
    // While a response sits here unread its connection is busy, so each send in the loop has to
    // open another. A failed send is skipped and shows up as a lower connection count in the test.
    std::vector<ClientResponse> held;
    for (const auto& url : urls) {
        auto response = co_await client->send(request(url));
        if (response) held.push_back(std::move(*response));
    }
    for (auto& response : held) (void)co_await response.read_all();
}

TEST_F(HttpClientTest, KeepsAtMostSixteenIdleConnectionsPerAuthority) {
    // A body that follows its head after a pause, so that no connection is free before it is read.
    server_.answer(FakeReply{.body = "a", .body_mode = FakeReply::Body::Dripped, .drip_interval = 5ms});
    auto c = client();
    std::vector<std::string> urls;
    // Twenty requests for each of two authorities make 40 connections. Both names lead to the same
    // server, but the pool counts them apart because the host differs.
    for (int i = 0; i < 20; ++i) {
        urls.push_back(server_.url("/n"));
        urls.push_back(fmt::format("https://localhost:{}/n", server_.port()));
    }
    testing::run_async(io_, hold_then_read(c, urls));
    EXPECT_EQ(server_.connections(), 40U);
    // Each authority keeps its own full allowance. With sixteen each, 32 stay idle and the other
    // 40 - 32 = 8 must be closed, which the next check waits to see.
    EXPECT_EQ(c->idle_connections(), 2 * kMaxIdleConnections);
    EXPECT_TRUE(server_.wait_for_closed(40 - 2 * kMaxIdleConnections));
}

// A socket cannot be used once its io_context is destroyed, so the pool must forget a context's
// connections when the context goes, even though the client itself lives on.
TEST_F(HttpClientTest, KeepsConnectionsPerIoContextAndDropsThemWithTheirContext) {
    auto c = client();
    for (int round = 1; round <= 2; ++round) {
        {
            asio::io_context other;
            // The response is declared after the context and so is destroyed before it. Its
            // connection is already back in the pool by then, because the body was read to the
            // end.
            auto response = testing::run_async(other, send_one(c, request(server_.url("/o"))));
            ASSERT_TRUE(response);
            ASSERT_TRUE(testing::run_async(other, read_body(&*response, kDefaultBodyCap)));
            EXPECT_EQ(c->idle_connections(), 1U);
        }
        // The context is gone, and its sockets with it, though the client lives on.
        EXPECT_EQ(c->idle_connections(), 0U);
        // Each round adds one connection: the second context is new and cannot take over anything
        // from the first.
        EXPECT_EQ(server_.connections(), static_cast<std::size_t>(round));
    }
    auto here = send(c, request(server_.url("/o")));
    ASSERT_TRUE(here);
    ASSERT_TRUE(read_all(*here));
    EXPECT_EQ(c->idle_connections(), 1U);
    // Two from the rounds and one for io_, the third context this client has served.
    EXPECT_EQ(server_.connections(), 3U);
}

// The client has to notice that its pooled connection is dead and open another, without reporting
// an error to the caller.
TEST_F(HttpClientTest, ReplacesAnIdleConnectionTheServerClosedAndSendsOnce) {
    auto c = client();
    auto first = send(c, request(server_.url("/1")));
    ASSERT_TRUE(first);
    ASSERT_TRUE(read_all(*first));
    server_.close_connections();
    auto second = send(c, request(server_.url("/2")));
    ASSERT_TRUE(second) << failure_text(second);
    ASSERT_TRUE(read_all(*second));
    EXPECT_EQ(server_.connections(), 2U);
    // One record per call, so replacing the connection did not deliver /2 twice. That would matter
    // for a request that must not be repeated.
    EXPECT_EQ(server_.requests().size(), 2U);
}

TEST_F(HttpClientTest, ClosesAConnectionIdleForItsIdleTime) {
    auto c = client_with_idle_timeout(100ms);
    auto response = send(c, request(server_.url("/r")));
    ASSERT_TRUE(response);
    ASSERT_TRUE(read_all(*response));
    // Nothing runs io_ between the read and this check, so the idle timer's handler cannot have
    // fired yet, even if 100 ms have already gone by.
    EXPECT_EQ(c->idle_connections(), 1U);
    // The idle timer runs on the client's context.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (c->idle_connections() > 0 && std::chrono::steady_clock::now() < give_up) io_.run_one_for(1s);
    // The loop above also ends after 10 s, so this check is what tells a connection that expired
    // from a loop that gave up.
    EXPECT_EQ(c->idle_connections(), 0U);
    EXPECT_TRUE(server_.wait_for_closed(1));
}

// Counts a request only if both the send and the whole body succeed. The counter is a raw pointer
// to an atomic, since the coroutines run on several threads and the test's variable outlives them.
asio::awaitable<void> fetch(std::shared_ptr<HttpClient> client, ClientRequest req, std::atomic<int>* done) {
    auto response = co_await client->send(std::move(req));
    if (response && co_await response->read_all()) ++*done;
}

// Puts the pool under real contention: 32 requests on four threads share one client, and
// connections are taken and returned in parallel.
TEST_F(HttpClientTest, ManyConcurrentRequestsOnManyThreadsLeaveAtMostSixteenIdle) {
    server_.answer(FakeReply{.body = "x"});
    auto c = client();
    std::atomic<int> done = 0;
    asio::thread_pool threads(4);
    std::vector<std::future<void>> finished;
    for (int i = 0; i < 32; ++i) {
        finished.push_back(asio::co_spawn(threads, fetch(c, request(server_.url("/c")), &done), asio::use_future));
    }
    // The wait has a limit, so a deadlock fails the test instead of hanging it. The futures only
    // signal completion; success is judged by the counter below.
    for (auto& one : finished) ASSERT_EQ(one.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.load(), 32);
    // More connections than the pool may keep were opened, so the limit in the next check was put
    // to the test and not met by chance.
    EXPECT_GT(server_.connections(), 16U);
    EXPECT_LE(c->idle_connections(), kMaxIdleConnections);
    c.reset();  // its idle connections and their timers go, so the threads run out of work
    threads.join();
}

TEST_F(HttpClientTest, AnyFinalStatusIsAResponseAndInterimOnesAreSkipped) {
    // In Raw mode the status_line field holds the whole response, written as it stands, which lets
    // a row send several heads in a row.
    const auto raw = [](std::string bytes) {
        return FakeReply{.status_line = std::move(bytes), .body_mode = FakeReply::Body::Raw};
    };
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </s>\r\n\r\n";
    struct Case {
        FakeReply reply;
        unsigned status;
        std::string body;
        // Idle connections expected once the body is read. It is 0 only for the 101, after which
        // the connection no longer carries ordinary HTTP and cannot be pooled.
        std::size_t idle_after;
    };
    // A redirect, an error status and an unknown code such as 599 all come back as plain
    // responses. The interim row puts a 100 and a 103 before its 200, and only the 200 may be
    // seen.
    const std::vector<Case> cases = {
        {FakeReply{.status_line = "HTTP/1.1 302 Found", .headers = {{"location", "/elsewhere"}}}, 302, "", 1},
        {FakeReply{.status_line = "HTTP/1.1 404 Not Found", .body = "no"}, 404, "no", 1},
        {FakeReply{.status_line = "HTTP/1.1 599 Odd", .body = "x"}, 599, "x", 1},
        {raw(interim + "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"), 200, "ok", 1},
        {raw("HTTP/1.1 101 Switching Protocols\r\nupgrade: x\r\n\r\n"), 101, "", 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        server_.answer(cases[i].reply);
        auto c = client();
        auto response = send(c, request(server_.url("/r")));
        ASSERT_TRUE(response) << failure_text(response);
        EXPECT_EQ(response->status(), cases[i].status);
        EXPECT_EQ(read_all(*response).value_or("error"), cases[i].body);
        EXPECT_EQ(c->idle_connections(), cases[i].idle_after) << cases[i].status;
        // One request per row so far, so the 302 did not lead to a second request for /elsewhere.
        EXPECT_EQ(server_.requests().size(), i + 1);  // nothing followed
    }
    std::string endless;
    // Two interim heads pass in the table above, but ten exceed the client's limit. Without such a
    // limit, a server could hold a caller for ever by sending more of them.
    for (int i = 0; i < 10; ++i) endless += "HTTP/1.1 100 Continue\r\n\r\n";
    server_.answer(raw(endless));
    EXPECT_EQ(failure_text(send(client(), request(server_.url("/i")))),
              "General Error: cannot read response from " + server_.url("/i") + ": too many interim responses");
}

// One client goes through all the rows, so a bad response that spoiled its pool or its state would
// make a later row or the last request fail.
TEST_F(HttpClientTest, HostileResponsesGiveErrorsAndTheClientStaysUsable) {
    auto c = client();
    // Closes the connection after the bytes, so a response that is cut short ends at once and does
    // not leave the client waiting.
    const auto raw = [](std::string bytes) {
        return FakeReply{
            .status_line = std::move(bytes), .body_mode = FakeReply::Body::Raw, .then = FakeReply::Then::Close};
    };
    struct Case {
        FakeReply reply;
        std::string head_error;  // prefix of the send failure, or empty when the head is fine
        std::string body_error;  // the body's error when the head was fine
    };
    const std::string url = server_.url("/h");
    // The first four rows fail in the head: a status below 100, a line that is not HTTP, a 70 KiB
    // field and two lengths that disagree. The others have a good head and fail in the body,
    // either over the cap of 1048576 bytes, which a chunked body passes by a single byte, or cut
    // off after 3 of 10 declared bytes.
    const std::vector<Case> cases = {
        {raw("HTTP/1.1 099 Low\r\ncontent-length: 0\r\n\r\n"), "General Error: cannot read response from " + url, ""},
        {raw("SMTP ready\r\n\r\n"), "General Error: cannot read response from " + url, ""},
        {raw("HTTP/1.1 200 OK\r\nx: " + std::string(70 * 1024, 'a') + "\r\n\r\n"),
         "General Error: cannot read response from " + url, ""},
        {raw("HTTP/1.1 200 OK\r\ncontent-length: 3\r\ncontent-length: 4\r\n\r\nabcd"),
         "General Error: cannot read response from " + url, ""},
        {raw("HTTP/1.1 200 OK\r\ncontent-length: 1000000000000\r\n\r\nabc"), "", "body larger than 1048576 bytes"},
        // Refused from the declared length alone: no body byte is awaited.
        {FakeReply{.status_line = "HTTP/1.1 200 OK\r\ncontent-length: 1000000000000\r\n\r\n",
                   .body_mode = FakeReply::Body::Raw,
                   .then = FakeReply::Then::KeepOpen},
         "", "body larger than 1048576 bytes"},
        {FakeReply{.body = std::string(kDefaultBodyCap + 1, 'b'), .body_mode = FakeReply::Body::Chunked}, "",
         "body larger than 1048576 bytes"},
        {raw("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc"), "", "cannot read body of " + url + ": "},
        // A plaintext fatal alert under the TLS layer, mid-body.
        {FakeReply{
             .headers = {{"content-length", "10"}}, .body = "abc", .raw_tcp_after = "\x15\x03\x03\x00\x02\x02\x28"},
         "", "cannot read body of " + url + ": "},
    };
    for (const auto& c_ : cases) {
        server_.answer(c_.reply);
        auto response = send(c, request(url));
        if (!c_.head_error.empty()) {
            // Only the first 60 characters go into the failure message, which keeps the 70 KiB row
            // readable.
            EXPECT_THAT(failure_text(response), StartsWith(c_.head_error)) << c_.reply.status_line.substr(0, 60);
            continue;
        }
        ASSERT_TRUE(response) << failure_text(response);
        auto body = read_all(*response);
        ASSERT_FALSE(body);
        EXPECT_THAT(body.error().display(), StartsWith(c_.body_error));
        // A second read must repeat the first error. If it reported a normal end instead, a caller
        // could take a truncated body for a complete one.
        auto again = testing::run_async(io_, response->next_chunk());
        ASSERT_FALSE(again);  // a failed body stays failed
        EXPECT_EQ(again.error().display(), body.error().display());
    }
    // After all the failures the same client must still complete an ordinary exchange.
    server_.answer(FakeReply{.body = "fine"});
    auto after = send(c, request(url));
    ASSERT_TRUE(after);
    EXPECT_EQ(read_all(*after).value_or(""), "fine");
}

// Stops at the end of the body and at an error alike, so a failed read shows only as missing text
// in the joined result.
asio::awaitable<std::vector<std::string>> chunks_of(ClientResponse* response) {
    std::vector<std::string> chunks;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk || !*chunk) break;
        chunks.push_back(**chunk);
    }
    co_return chunks;
}

TEST_F(HttpClientTest, StreamsAChunkedBodyAndShowsCredentialsAsSensitiveInItsDebugForm) {
    server_.answer(FakeReply{.headers = {{"Content-Type", "application/json"}, {"Set-Cookie", "s=1"}},
                             .body = "{\"a\":1}",
                             .body_mode = FakeReply::Body::Chunked});
    // The client is a temporary, destroyed at the end of this statement. The body is read further
    // down, so the response must be able to finish without the caller holding the client.
    auto response = send(client(), request(server_.url("/j?q=1")));
    ASSERT_TRUE(response);
    // The debug form gives field names in lower case and replaces the cookie's value with the word
    // Sensitive. The URL keeps its query here, because this client does not hide URLs.
    EXPECT_EQ(response->debug(),
              "Response { url: \"" + server_.url("/j?q=1") +
                  "\", status: 200, version: HTTP/1.1, headers: {\"content-type\": \"application/json\", "
                  "\"set-cookie\": Sensitive, \"transfer-encoding\": \"chunked\"} }");
    const auto chunks = testing::run_async(io_, chunks_of(&*response));
    // The pieces are joined before the comparison, since where the body is split depends on how
    // the data arrives and is not part of what is tested.
    std::string joined;
    for (const auto& chunk : chunks) joined += chunk;
    EXPECT_EQ(joined, "{\"a\":1}");
}

}  // namespace
}  // namespace kestrune::common::http_client

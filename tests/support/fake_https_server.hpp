#pragma once

// A loopback HTTPS (or plain HTTP) server for the outbound client's tests and tools: it listens on
// 127.0.0.1 with a port the system chose, keeps the raw bytes of every request, counts
// connections, and answers each request from a script. It runs on its own thread, so a
// test drives its client on any io_context it likes.
//
// The certificate is issued for "localhost" and 127.0.0.1 by a CA of its own; a client
// trusts it through `ca_file()`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::testing {

// How one request is answered.
struct FakeReply {
    enum class Body : std::uint8_t {
        Whole,    // the body in one write, after a content-length unless `headers` has one
        Chunked,  // one chunk, transfer-encoding: chunked
        Dripped,  // the head, then the body one byte per `drip_interval`
        Raw,      // `status_line` is the whole answer, written as it is (no CRLF added)
    };
    enum class Then : std::uint8_t {
        KeepOpen,         // wait for the next request on the connection
        Close,            // close after the answer
        CloseBeforeHead,  // close without answering
        Silence,          // never answer, never close (until the server stops)
    };

    std::string status_line = "HTTP/1.1 200 OK";
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    Body body_mode = Body::Whole;
    Then then = Then::KeepOpen;
    std::chrono::milliseconds delay{0};          // before the answer starts
    std::chrono::milliseconds drip_interval{0};  // Dripped: between bytes; a dripped head too when `drip_head`
    bool drip_head = false;
    // Bytes written on the bare TCP connection after the answer, under the TLS layer
    // (a record the client cannot take mid-body), followed by a close.
    std::string raw_tcp_after{};
};

struct FakeHttpsServerOptions {
    bool tls = true;  // false: plain HTTP over TCP
    // The names the certificate is issued for.
    std::vector<std::string> dns_names{"localhost"};
    std::vector<std::string> ip_addresses{"127.0.0.1"};
};

class FakeHttpsServer {
public:
    // Request index (from 0, over all connections) and its raw bytes → the reply.
    using Script = std::function<FakeReply(std::size_t index, const std::string& request)>;

    explicit FakeHttpsServer(FakeHttpsServerOptions options = {});
    ~FakeHttpsServer();
    FakeHttpsServer(const FakeHttpsServer&) = delete;
    FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "https://127.0.0.1:<port>" ("http://" for plain TCP) followed by `path_and_query`.
    [[nodiscard]] std::string url(const std::string& path_and_query = "/") const;
    // The PEM file of the CA that issued the server's certificate.
    [[nodiscard]] const std::filesystem::path& ca_file() const;

    // Every request gets `reply`.
    void answer(FakeReply reply);
    // The n-th request gets replies[n]; requests past the end get the last one.
    void answer(std::vector<FakeReply> replies);
    void answer(Script script);

    // Raw bytes of each request (head and body) in arrival order.
    [[nodiscard]] std::vector<std::string> requests() const;
    [[nodiscard]] std::size_t connections() const;
    // Connections the server has seen end (closed by the client or by itself).
    [[nodiscard]] std::size_t closed_connections() const;
    // Waits until `count` requests have arrived (or `timeout` passed); true when they did.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_closed(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Closes every open connection now (the listener stays).
    void close_connections();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune::testing

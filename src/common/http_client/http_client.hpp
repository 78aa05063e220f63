#pragma once

// The gateway's own outbound HTTP client: every request the gateway originates (resolver
// lookups, login notifications, the disconnection service, the web-resource proxy) goes
// through one of these. HTTP/1.1, over TLS with the settings of one configuration section
// for an https URL and over plain TCP for an http one (no TLS setting applies there), a
// connect time-out, an optional overall time-out, keep-alive connections per scheme and
// authority, and never a redirect followed: any status that arrives is a response.
//
// A failure is an errors::HttpClientError whose text holds the request's URL, with its
// query hidden when the client was built to hide it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/url.hpp>

#include "common/config/tls_settings.hpp"
#include "common/errors/error.hpp"
#include "common/errors/runtime_errors.hpp"

namespace kestrune::common::tls {
class ClientTlsContext;
}

namespace kestrune::common::http_client {

// The cap of `ResponseBody::read_all` unless the caller gives one.
inline constexpr std::size_t kDefaultBodyCap = 1024 * 1024;

// Versions as Beast numbers them: 9 (HTTP/0.9), 10, 11, 20 (HTTP/2), 30 (HTTP/3). The
// wire is always HTTP/1.1; the value travels with the message for the caller's sake.
[[nodiscard]] std::optional<std::string_view> version_text(unsigned version);  // "HTTP/1.1"

// One header field as the caller spelled it.
struct HeaderField {
    std::string name;
    std::string value;
};

// A request as the client sends it: the fields go out in this order, with these
// spellings, repeated names kept; `host` and `content-length` are added when needed.
struct ClientRequest {
    std::string method;  // "GET", "POST", "PROPFIND", ...
    boost::urls::url url;
    unsigned version = 11;
    std::vector<HeaderField> fields;
    std::string body;
};

// Why a request failed, before the mapping to HttpClientError. `text` already names the
// URL in full ("cannot connect to https://host/p?q: Connection refused"); `url` is that
// URL when the failure belongs to a request.
struct ClientFailure {
    enum class Kind : std::uint8_t { Timeout, Connection, Other };
    Kind kind = Kind::Other;
    std::string text;
    std::optional<boost::urls::url> url;
};

// The failure as an HttpClientError: Timeout, then Connection, then General. With `hide_url`,
// every occurrence of the full URL text becomes "[obfuscated] " and the URL without its query.
[[nodiscard]] errors::HttpClientError map_client_error(const ClientFailure& failure, bool hide_url);

// The body of a response, read once, front to back. It owns the response's connection: a
// body read to its end gives the connection back to the client's pool; a body dropped
// before its end closes it. One read at a time.
class ResponseBody {
public:
    // What a body reads from: the connection, or nothing for a bodiless response.
    class Source {
    public:
        virtual ~Source() = default;
        // The next piece of the body, or none at its end.
        virtual boost::asio::awaitable<errors::Result<std::optional<std::string>>> next_chunk() = 0;
        // The length the head announced, when it did.
        [[nodiscard]] virtual std::optional<std::uint64_t> content_length() const = 0;
    };

    ResponseBody();  // empty
    explicit ResponseBody(std::unique_ptr<Source> source);
    ResponseBody(ResponseBody&&) noexcept;
    ResponseBody& operator=(ResponseBody&&) noexcept;
    ~ResponseBody();

    // The next piece of the body, none at its end. Errors: "timed out reading body of
    // {url}", "cannot read body of {url}: {cause}"; after one, every read gives it again.
    boost::asio::awaitable<errors::Result<std::optional<std::string>>> next_chunk();
    // The whole body, refused with "body larger than {cap} bytes" when it is longer (before
    // anything is read when the head announced that length).
    boost::asio::awaitable<errors::Result<std::string>> read_all(std::size_t cap);
    boost::asio::awaitable<errors::Result<std::string>> read_all();

private:
    void fail(errors::Error error);

    std::unique_ptr<Source> source_;
    std::optional<errors::Error> failure_;
};

// A response head and its body.
class ClientResponse {
public:
    ClientResponse() = default;  // status 0, no body: what an async result holds before it is set
    ClientResponse(unsigned status, unsigned version, boost::beast::http::fields headers, boost::urls::url url,
                   ResponseBody body);

    [[nodiscard]] unsigned status() const { return status_; }
    [[nodiscard]] unsigned version() const { return version_; }
    // In the order the server sent them, names as it spelled them.
    [[nodiscard]] const boost::beast::http::fields& headers() const { return headers_; }
    [[nodiscard]] const boost::urls::url& url() const { return url_; }
    [[nodiscard]] ResponseBody& body() { return body_; }
    // Moves the body out (the response keeps an empty one).
    [[nodiscard]] ResponseBody take_body();

    // Response { url: "https://h/p", status: 200, version: HTTP/1.1, headers: {"content-type": "application/json"} }
    // with credentials shown as Sensitive.
    [[nodiscard]] std::string debug() const;

    boost::asio::awaitable<errors::Result<std::optional<std::string>>> next_chunk() { return body_.next_chunk(); }
    boost::asio::awaitable<errors::Result<std::string>> read_all(std::size_t cap) { return body_.read_all(cap); }
    boost::asio::awaitable<errors::Result<std::string>> read_all() { return body_.read_all(); }

private:
    unsigned status_ = 0;
    unsigned version_ = 11;
    boost::beast::http::fields headers_;
    boost::urls::url url_;
    ResponseBody body_;
};

using SendResult = std::expected<ClientResponse, errors::HttpClientError>;

// A request body of shared bytes (the web-resource proxy hands one buffer to many).
struct SharedBytesBody {
    using value_type = std::shared_ptr<const std::vector<std::uint8_t>>;
    static std::uint64_t size(const value_type& body) { return body ? body->size() : 0; }
};
using StringRequest = boost::beast::http::request<boost::beast::http::string_body>;
using SharedBytesRequest = boost::beast::http::request<SharedBytesBody>;

// A request as the client writes it: its URL and its bytes, head and body.
struct WireRequest {
    boost::urls::url url;
    std::string bytes;
    bool head = false;  // the response to a HEAD has no body whatever its fields say
};

class HttpClient;

class HttpClientBuilder {
public:
    HttpClientBuilder& connect_timeout(std::chrono::steady_clock::duration timeout);
    HttpClientBuilder& request_timeout(std::optional<std::chrono::steady_clock::duration> timeout);
    HttpClientBuilder& hide_url_in_errors(bool hide);

    // The TLS configuration of `source` (its CA file or the system roots, identity, suites,
    // versions, strictness). Fails with "Unable to create TLS configuration" over the cause.
    [[nodiscard]] errors::Result<std::shared_ptr<HttpClient>> build(const config::TlsClientConfig& source) const;
    // Over a TLS context built already.
    [[nodiscard]] std::shared_ptr<HttpClient> build(std::shared_ptr<tls::ClientTlsContext> tls) const;

private:
    std::chrono::steady_clock::duration connect_timeout_ = std::chrono::seconds(30);
    std::optional<std::chrono::steady_clock::duration> request_timeout_;
    bool hide_url_in_errors_ = true;
};

// Connection pool limits: idle connections kept per authority (as a reverse proxy's
// upstream keep-alive budget), idle connections kept in all, and how long one may wait.
inline constexpr std::size_t kMaxIdleConnections = 16;
inline constexpr std::size_t kMaxIdleConnectionsInAll = 128;
inline constexpr std::chrono::seconds kIdleTimeout{30};

// Bounds on the waits of one request once its connection stands (none: only the overall
// time-out, if any). `head` bounds the wait from sending the request to the end of the
// response head; `body_read` bounds each wait for more of the body (bytes received already
// are never raced against it). A wait that outlasts one fails with an error that
// sync::is_timeout recognises (a head: a Timeout failure).
struct WaitBounds {
    std::optional<std::chrono::steady_clock::duration> head;
    std::optional<std::chrono::steady_clock::duration> body_read;
};

class HttpClient {
public:
    struct Settings {
        std::chrono::steady_clock::duration connect_timeout;
        std::optional<std::chrono::steady_clock::duration> request_timeout;
        bool hide_url_in_errors;
        // How long a kept-alive connection may wait in the pool.
        std::chrono::steady_clock::duration idle_timeout = kIdleTimeout;
    };
    class Pool;

    HttpClient(std::shared_ptr<tls::ClientTlsContext> tls, Settings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the response head. Runs on the caller's executor,
    // which is a strand (or a single thread) when `bounds` are given: the bounds' timer and
    // the waits it cuts short run there. Cancelling the caller abandons the request (its
    // connection is closed). A connection goes back to the pool when the caller has read its
    // response's body to the end, never before.
    boost::asio::awaitable<SendResult> send(ClientRequest request, WaitBounds bounds = {}) const;
    // The same for a server-side request whose target is an absolute URI, written straight
    // from its fields; one that http_client::request_to_client_request would refuse fails with
    // General and the same text.
    boost::asio::awaitable<SendResult> send(StringRequest request) const;
    boost::asio::awaitable<SendResult> send(SharedBytesRequest request, WaitBounds bounds = {}) const;

    [[nodiscard]] bool hide_url_in_errors() const { return settings_.hide_url_in_errors; }
    // Idle connections in the pool now (for tests and diagnostics).
    [[nodiscard]] std::size_t idle_connections() const;

private:
    boost::asio::awaitable<SendResult> send_wire(std::expected<WireRequest, ClientFailure> wire,
                                                 WaitBounds bounds) const;

    std::shared_ptr<tls::ClientTlsContext> tls_;
    Settings settings_;
    std::shared_ptr<Pool> pool_;
};

}  // namespace kestrune::common::http_client

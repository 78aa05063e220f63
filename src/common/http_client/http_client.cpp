#include "common/http_client/http_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/config/config.hpp"
#include "common/http_client/response_reader.hpp"
#include "common/observability_logs/observability_logs.hpp"
#include "common/sync/race.hpp"
#include "common/tls/tls_builders.hpp"
#include "common/utils/http_conversions.hpp"

namespace kestrune::common::http_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 16 * 1024;
constexpr int kMaxInterimResponses = 8;

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_token(std::string_view name) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || kSpecials.find(c) != std::string_view::npos;
    });
}

bool is_field_value(std::string_view value) {
    return std::ranges::none_of(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "http" ? 80 : 443; }

// The URL with its query removed, for texts that must not show it.
std::string hidden_url_text(const boost::urls::url& url) {
    boost::urls::url copy = url;
    copy.remove_query();
    return "[obfuscated] " + std::string(copy.buffer());
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The host as a socket and the TLS name check want it: IPv6 without brackets.
std::string host_of(const boost::urls::url& url) {
    if (url.host_type() == boost::urls::host_type::ipv6) return url.host_ipv6_address().to_string();
    return url.host();
}

// The `host` field: the authority without user information, the scheme's port elided.
std::string host_field(const boost::urls::url& url) {
    std::string host(url.encoded_host());  // an IPv6 literal keeps its brackets
    if (url.has_port() && !url.port().empty() && url.port_number() != default_port(url.scheme())) {
        host += ":" + std::string(url.port());
    }
    return host;
}

// Connections are kept per authority and per I/O context: a socket serves only the context
// it was opened on.
std::string pool_key(const boost::urls::url& url, const asio::any_io_executor& executor) {
    const std::uint16_t port = url.has_port() ? url.port_number() : default_port(url.scheme());
    const void* context = &asio::query(executor, asio::execution::context);
    return fmt::format("{}://{}:{} {}", url.scheme(), host_of(url), port, context);
}

}  // namespace

std::optional<std::string_view> version_text(unsigned version) {
    switch (version) {
        case 9: return "HTTP/0.9";
        case 10: return "HTTP/1.0";
        case 11: return "HTTP/1.1";
        case 20: return "HTTP/2.0";
        case 30: return "HTTP/3.0";
        default: return std::nullopt;
    }
}

errors::HttpClientError map_client_error(const ClientFailure& failure, bool hide_url) {
    std::string text = failure.text;
    if (hide_url && failure.url) replace_all(text, failure.url->buffer(), hidden_url_text(*failure.url));
    switch (failure.kind) {
        case ClientFailure::Kind::Timeout: return errors::HttpClientError::Timeout{std::move(text)};
        case ClientFailure::Kind::Connection: return errors::HttpClientError::Connection{std::move(text)};
        case ClientFailure::Kind::Other: break;
    }
    return errors::HttpClientError::General{errors::Error(std::move(text))};
}

// ---- Connections and the pool --------------------------------------------------------

struct Connection {
    Connection(tcp::socket socket, asio::ssl::context& context) : stream(std::move(socket), context) {}

    // The buffer every read of the connection goes through, made by its first read.
    asio::mutable_buffer read_buffer() {
        if (!read_space) read_space = std::make_unique_for_overwrite<char[]>(kReadSize);
        return asio::buffer(read_space.get(), kReadSize);
    }

    asio::ssl::stream<tcp::socket> stream;
    std::string key;
    std::string buffered;  // bytes read past the response before
    std::unique_ptr<char[]> read_space;
};

namespace {

// Drops the pooled connections of an I/O context when the context shuts down, so that no
// socket or timer outlives the context it was made on, whatever outlives what.
class IdleConnectionsWatch final : public asio::execution_context::service {
public:
    using key_type = IdleConnectionsWatch;
    inline static asio::execution_context::id id;  // NOLINT: the service registry's key

    explicit IdleConnectionsWatch(asio::execution_context& context) : service(context) {}

    void watch(std::weak_ptr<HttpClient::Pool> pool) {
        std::lock_guard guard(mutex_);
        std::erase_if(pools_, [](const auto& known) { return known.expired(); });
        pools_.push_back(std::move(pool));
    }

private:
    void shutdown() override;

    std::mutex mutex_;
    std::vector<std::weak_ptr<HttpClient::Pool>> pools_;
};

}  // namespace

class HttpClient::Pool : public std::enable_shared_from_this<Pool> {
public:
    explicit Pool(Clock::duration idle_timeout) : idle_timeout_(idle_timeout) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() = default;  // the idle connections close, their timers stop

    // A live idle connection to `key`, the newest first; none when there is none.
    std::unique_ptr<Connection> take(const std::string& key) {
        std::vector<Idle> dropped;  // closes outside the lock
        std::lock_guard guard(mutex_);
        for (auto it = idle_.end(); it != idle_.begin();) {
            --it;
            if (it->connection->key != key) continue;
            Idle idle = std::move(*it);
            it = idle_.erase(it);
            if (still_open(*idle.connection)) return std::move(idle.connection);
            dropped.push_back(std::move(idle));
        }
        return nullptr;
    }

    void give(std::unique_ptr<Connection> connection) {
        auto& context = asio::query(connection->stream.get_executor(), asio::execution::context);
        auto timer = std::make_unique<asio::steady_timer>(connection->stream.get_executor());
        timer->expires_after(idle_timeout_);
        std::optional<Idle> evicted;
        bool first_of_context = false;
        {
            std::lock_guard guard(mutex_);
            const std::uint64_t id = ++next_id_;
            // Taking or evicting a connection destroys its timer, which cancels the wait.
            timer->async_wait([weak = weak_from_this(), id](const boost::system::error_code& ec) {
                if (ec) return;
                if (auto pool = weak.lock()) pool->expire(id);
            });
            idle_.push_back(Idle{std::move(connection), std::move(timer), id, &context});
            if (idle_.size() > kMaxIdleConnections) {
                evicted = std::move(idle_.front());
                idle_.pop_front();
            }
            if (std::ranges::find(contexts_, &context) == contexts_.end()) {
                contexts_.push_back(&context);
                first_of_context = true;
            }
        }
        if (first_of_context) asio::use_service<IdleConnectionsWatch>(context).watch(weak_from_this());
    }

    // The context is shutting down: its connections go now.
    void drop_context(const asio::execution_context* context) {
        std::vector<Idle> dropped;
        std::lock_guard guard(mutex_);
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (it->context == context) {
                dropped.push_back(std::move(*it));
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
        std::erase(contexts_, context);
    }

    std::size_t idle_count() const {
        std::lock_guard guard(mutex_);
        return idle_.size();
    }

private:
    struct Idle {
        std::unique_ptr<Connection> connection;
        std::unique_ptr<asio::steady_timer> timer;
        std::uint64_t id;
        const asio::execution_context* context;
    };

    void expire(std::uint64_t id) {
        std::optional<Idle> expired;
        std::lock_guard guard(mutex_);
        const auto it = std::ranges::find_if(idle_, [id](const Idle& idle) { return idle.id == id; });
        if (it == idle_.end()) return;
        expired = std::move(*it);
        idle_.erase(it);
    }

    // An idle connection has nothing to read: data or an end means the server closed it
    // (or sent something no request asked for).
    static bool still_open(Connection& connection) {
        if (!connection.buffered.empty() || SSL_pending(connection.stream.native_handle()) > 0) return false;
        std::array<char, 1> byte{};
        const ssize_t n = ::recv(connection.stream.lowest_layer().native_handle(), byte.data(), byte.size(),
                                 MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    Clock::duration idle_timeout_;
    mutable std::mutex mutex_;
    std::list<Idle> idle_;                                  // oldest first
    std::vector<const asio::execution_context*> contexts_;  // those watched for their shutdown
    std::uint64_t next_id_ = 0;
};

void IdleConnectionsWatch::shutdown() {
    std::vector<std::weak_ptr<HttpClient::Pool>> pools;
    {
        std::lock_guard guard(mutex_);
        pools.swap(pools_);
    }
    for (const auto& weak : pools) {
        if (auto pool = weak.lock()) pool->drop_context(&context());
    }
}

// ---- Body ----------------------------------------------------------------------------

namespace {

// Reads a response body from its connection and gives the connection back at the end.
class ConnectionBody final : public ResponseBody::Source {
public:
    ConnectionBody(std::unique_ptr<Connection> connection, ResponseReader reader,
                   std::optional<Clock::time_point> deadline, std::optional<Clock::duration> read_bound,
                   std::string url_text, std::function<void(std::unique_ptr<Connection>)> give_back)
        : connection_(std::move(connection)),
          reader_(std::move(reader)),
          deadline_(deadline),
          read_bound_(read_bound),
          url_text_(std::move(url_text)),
          give_back_(std::move(give_back)) {}

    asio::awaitable<errors::Result<std::optional<std::string>>> next_chunk() override {
        for (;;) {
            std::string piece = reader_.take_body();
            if (!piece.empty()) co_return std::optional<std::string>(std::move(piece));
            if (reader_.done()) {
                finish();
                co_return std::optional<std::string>();
            }
            if (!connection_) co_return unreadable("connection closed");
            auto step = co_await read_more();
            if (!step) {
                connection_.reset();
                co_return std::unexpected(std::move(step.error()));
            }
        }
    }

    [[nodiscard]] std::optional<std::uint64_t> content_length() const override { return reader_.content_length(); }

private:
    std::unexpected<errors::Error> unreadable(std::string_view cause) const {
        return errors::fail(fmt::format("cannot read body of {}: {}", url_text_, cause));
    }

    // Feeds what is buffered, reading more when the reader needs it.
    asio::awaitable<errors::Result<void>> read_more() {
        std::string& buffered = connection_->buffered;
        if (!buffered.empty()) {
            auto used = reader_.feed(buffered);
            if (!used) co_return unreadable(used.error().display());
            buffered.erase(0, *used);
            if (*used > 0) co_return errors::Result<void>();
        }
        const auto chunk = connection_->read_buffer();
        boost::system::error_code ec;
        std::size_t n = 0;
        if (deadline_ || read_bound_) {
            const auto left = deadline_ ? *deadline_ - Clock::now() : Clock::duration::max();
            const bool bounded = read_bound_ && *read_bound_ < left;
            auto raced = co_await sync::with_timeout(connection_->stream.async_read_some(chunk, asio::deferred),
                                                     bounded ? *read_bound_ : left);
            if (!raced && bounded) co_return std::unexpected(std::move(raced.error()).context(stalled_text()));
            if (!raced) co_return errors::fail(fmt::format("timed out reading body of {}", url_text_));
            std::tie(ec, n) = *raced;
        } else {
            std::tie(ec, n) = co_await connection_->stream.async_read_some(chunk, kTuple);
        }
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            // The end of a body that runs to the close, or a body cut short.
            auto ended = reader_.feed_eof();
            if (!ended) co_return unreadable(ended.error().display());
            buffered.clear();
            keep_ = false;
            co_return errors::Result<void>();
        }
        if (ec) co_return unreadable(ec.message());
        buffered.append(static_cast<const char*>(chunk.data()), n);
        auto used = reader_.feed(buffered);
        if (!used) co_return unreadable(used.error().display());
        buffered.erase(0, *used);
        co_return errors::Result<void>();
    }

    void finish() {
        if (!connection_) return;
        if (keep_ && reader_.keep_alive() && connection_->buffered.empty()) {
            give_back_(std::move(connection_));
        }
        connection_.reset();
    }

    std::unique_ptr<Connection> connection_;
    ResponseReader reader_;
    [[nodiscard]] std::string stalled_text() const {
        return fmt::format("nothing of the body of {} within {}", url_text_,
                           std::chrono::duration_cast<std::chrono::milliseconds>(*read_bound_));
    }

    std::optional<Clock::time_point> deadline_;
    std::optional<Clock::duration> read_bound_;
    std::string url_text_;
    std::function<void(std::unique_ptr<Connection>)> give_back_;
    bool keep_ = true;
};

}  // namespace

ResponseBody::ResponseBody() = default;
ResponseBody::ResponseBody(std::unique_ptr<Source> source) : source_(std::move(source)) {}
ResponseBody::ResponseBody(ResponseBody&&) noexcept = default;
ResponseBody& ResponseBody::operator=(ResponseBody&&) noexcept = default;
ResponseBody::~ResponseBody() = default;

asio::awaitable<errors::Result<std::optional<std::string>>> ResponseBody::next_chunk() {
    if (failure_) co_return std::unexpected(*failure_);
    if (!source_) co_return std::optional<std::string>();
    auto piece = co_await source_->next_chunk();
    if (!piece) {
        fail(piece.error());
    } else if (!*piece) {
        source_.reset();  // the end gave the connection back already
    }
    co_return piece;
}

void ResponseBody::fail(errors::Error error) {
    source_.reset();  // closes the connection
    failure_ = std::move(error);
}

asio::awaitable<errors::Result<std::string>> ResponseBody::read_all(std::size_t cap) {
    const auto too_large = [this, cap] {
        fail(errors::Error(fmt::format("body larger than {} bytes", cap)));
        return std::unexpected(*failure_);
    };
    if (source_ && source_->content_length() && *source_->content_length() > cap) co_return too_large();
    std::string body;
    for (;;) {
        std::optional<std::string> piece;
        KESTRUNE_CO_TRY_ASSIGN(piece, co_await next_chunk());
        if (!piece) co_return body;
        if (body.size() + piece->size() > cap) co_return too_large();
        body += *piece;
    }
}

asio::awaitable<errors::Result<std::string>> ResponseBody::read_all() { return read_all(kDefaultBodyCap); }

// ---- Response ------------------------------------------------------------------------

ClientResponse::ClientResponse(unsigned status, unsigned version, boost::beast::http::fields headers,
                               boost::urls::url url, ResponseBody body)
    : status_(status), version_(version), headers_(std::move(headers)), url_(std::move(url)), body_(std::move(body)) {}

ResponseBody ClientResponse::take_body() { return std::exchange(body_, ResponseBody()); }

std::string ClientResponse::debug() const {
    std::vector<observability_logs::HeaderEntry> entries;
    for (const auto& field : headers_) {
        entries.push_back({.name = std::string_view(field.name_string().data(), field.name_string().size()),
                           .value = std::string_view(field.value().data(), field.value().size())});
    }
    return fmt::format("Response {{ url: {}, status: {}, version: {}, headers: {} }}",
                       errors::debug_quote(url_.buffer()), status_, version_text(version_).value_or("HTTP/?"),
                       observability_logs::header_map_text(entries));
}

// ---- Builder -------------------------------------------------------------------------

HttpClientBuilder& HttpClientBuilder::connect_timeout(Clock::duration timeout) {
    connect_timeout_ = timeout;
    return *this;
}

HttpClientBuilder& HttpClientBuilder::request_timeout(std::optional<Clock::duration> timeout) {
    request_timeout_ = timeout;
    return *this;
}

HttpClientBuilder& HttpClientBuilder::hide_url_in_errors(bool hide) {
    hide_url_in_errors_ = hide;
    return *this;
}

errors::Result<std::shared_ptr<HttpClient>> HttpClientBuilder::build(const config::TlsClientConfig& source) const {
    std::shared_ptr<tls::ClientTlsContext> tls;
    KESTRUNE_TRY_ASSIGN_CONTEXT(tls, tls::ClientTlsConfigBuilder(source).build(), "Unable to create TLS configuration");
    return build(std::move(tls));
}

std::shared_ptr<HttpClient> HttpClientBuilder::build(std::shared_ptr<tls::ClientTlsContext> tls) const {
    return std::make_shared<HttpClient>(std::move(tls),
                                        HttpClient::Settings{connect_timeout_, request_timeout_, hide_url_in_errors_});
}

// ---- Client --------------------------------------------------------------------------

HttpClient::HttpClient(std::shared_ptr<tls::ClientTlsContext> tls, Settings settings)
    : tls_(std::move(tls)), settings_(settings), pool_(std::make_shared<Pool>(settings.idle_timeout)) {}

HttpClient::~HttpClient() = default;

std::size_t HttpClient::idle_connections() const { return pool_->idle_count(); }

namespace {

using Failure = std::unexpected<ClientFailure>;

Failure failure(ClientFailure::Kind kind, std::string text, const boost::urls::url& url) {
    return Failure(ClientFailure{kind, std::move(text), url});
}

// The request's bytes on the wire: the caller's fields in order and spelling, `host`
// first when absent, `content-length` last for a body or a POST.
std::expected<std::string, std::string> serialize(const ClientRequest& request) {
    if (!is_token(request.method)) return std::unexpected("invalid method");
    std::string target(request.url.encoded_target());
    if (target.empty()) target = "/";
    if (target.front() != '/') target.insert(0, "/");
    std::string out = fmt::format("{} {} HTTP/1.1\r\n", request.method, target);
    bool has_host = false;
    bool has_length = false;
    for (const auto& field : request.fields) {
        if (!is_token(field.name) || !is_field_value(field.value)) {
            return std::unexpected(fmt::format("invalid header field {}", errors::debug_quote(field.name)));
        }
        const std::string name = lower(field.name);
        has_host = has_host || name == "host";
        has_length = has_length || name == "content-length" || name == "transfer-encoding";
    }
    if (!has_host) out += "host: " + host_field(request.url) + "\r\n";
    for (const auto& field : request.fields) out += field.name + ": " + field.value + "\r\n";
    if (!has_length && (!request.body.empty() || request.method == "POST")) {
        out += fmt::format("content-length: {}\r\n", request.body.size());
    }
    out += "\r\n";
    out += request.body;
    return out;
}

using ConnectResult = std::expected<std::unique_ptr<Connection>, ClientFailure>;

// Name resolution, TCP (the addresses in order) and TLS.
asio::awaitable<ConnectResult> connect(std::shared_ptr<tls::ClientTlsContext> tls, boost::urls::url url) {
    const auto executor = co_await asio::this_coro::executor;
    const std::string host = host_of(url);
    const std::uint16_t port = url.has_port() ? url.port_number() : default_port(url.scheme());
    std::vector<tcp::endpoint> endpoints;
    const auto host_type = url.host_type();
    if (host_type == boost::urls::host_type::ipv4 || host_type == boost::urls::host_type::ipv6) {
        // An address needs no lookup (the resolver would hand it to a thread of its own).
        boost::system::error_code parse_ec;
        const auto address = asio::ip::make_address(host, parse_ec);
        if (!parse_ec) endpoints.emplace_back(address, port);
    }
    if (endpoints.empty()) {
        tcp::resolver resolver(executor);
        auto [resolve_ec, resolved] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
        if (resolve_ec) {
            co_return failure(ClientFailure::Kind::Connection,
                              fmt::format("cannot resolve {}: {}", url.buffer(), resolve_ec.message()), url);
        }
        for (const auto& entry : resolved) endpoints.push_back(entry.endpoint());
    }
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(endpoint, kTuple);
        if (ec) {
            last = ec;
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_unique<Connection>(std::move(socket), tls->context());
        connection->key = pool_key(url, executor);
        if (auto prepared = tls->prepare_connection(connection->stream.native_handle(), host); !prepared) {
            co_return failure(ClientFailure::Kind::Connection,
                              fmt::format("TLS handshake failed with {}: {}", url.buffer(), prepared.error().display()),
                              url);
        }
        auto [handshake_ec] = co_await connection->stream.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (handshake_ec) {
            co_return failure(ClientFailure::Kind::Connection,
                              fmt::format("TLS handshake failed with {}: {}", url.buffer(), handshake_ec.message()),
                              url);
        }
        co_return std::move(connection);
    }
    co_return failure(ClientFailure::Kind::Connection,
                      fmt::format("cannot connect to {}: {}", url.buffer(), last.message()), url);
}

using HeadResult = std::expected<ResponseReader, ClientFailure>;

// Writes the request and reads up to the end of the response head.
asio::awaitable<HeadResult> exchange(Connection* connection, std::string bytes, boost::urls::url url, bool head) {
    auto [write_ec, written] = co_await asio::async_write(connection->stream, asio::buffer(bytes), kTuple);
    if (write_ec) {
        co_return failure(ClientFailure::Kind::Other,
                          fmt::format("cannot send request to {}: {}", url.buffer(), write_ec.message()), url);
    }
    ResponseReader reader(head);
    std::string& buffered = connection->buffered;
    const auto read_failure = [&url](std::string_view cause) {
        return failure(ClientFailure::Kind::Other, fmt::format("cannot read response from {}: {}", url.buffer(), cause),
                       url);
    };
    const auto chunk = connection->read_buffer();
    int interim = 0;
    for (;;) {
        if (!buffered.empty()) {
            auto used = reader.feed(buffered);
            if (!used) co_return read_failure(used.error().display());
            buffered.erase(0, *used);
        }
        if (reader.head_done()) {
            // An interim response (100 Continue, 103 Early Hints) precedes the real one; a
            // 101 is the last the connection carries over HTTP.
            const unsigned status = reader.status();
            if (status >= 200 || status == 101) co_return std::move(reader);
            if (++interim > kMaxInterimResponses) co_return read_failure("too many interim responses");
            reader = ResponseReader(head);
            continue;
        }
        auto [ec, n] = co_await connection->stream.async_read_some(chunk, kTuple);
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            co_return read_failure("connection closed before the response head");
        }
        if (ec) co_return read_failure(ec.message());
        buffered.append(static_cast<const char*>(chunk.data()), n);
    }
}

}  // namespace

asio::awaitable<SendResult> HttpClient::send(ClientRequest request,
                                             std::optional<Clock::duration> body_read_timeout) const {
    const bool hide = settings_.hide_url_in_errors;
    const auto mapped = [hide](ClientFailure f) { return std::unexpected(map_client_error(f, hide)); };
    const boost::urls::url url = request.url;
    const std::string url_text(url.buffer());
    if (url.scheme_id() != boost::urls::scheme::https || !url.has_authority() || url.host().empty()) {
        co_return mapped(ClientFailure{ClientFailure::Kind::Other,
                                       fmt::format("cannot send request to {}: not an https URL with a host", url_text),
                                       url});
    }
    auto bytes = serialize(request);
    if (!bytes) {
        co_return mapped(ClientFailure{ClientFailure::Kind::Other,
                                       fmt::format("cannot send request to {}: {}", url_text, bytes.error()), url});
    }
    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (settings_.request_timeout) deadline = config::deadline_after(start, *settings_.request_timeout);

    const auto executor = co_await asio::this_coro::executor;
    std::unique_ptr<Connection> connection = pool_->take(pool_key(url, executor));
    if (!connection) {
        Clock::duration limit = settings_.connect_timeout;
        if (deadline) limit = std::min(limit, *deadline - Clock::now());
        auto connected = co_await sync::with_timeout(connect(tls_, url), limit);
        if (!connected) {
            co_return mapped(
                ClientFailure{ClientFailure::Kind::Timeout, fmt::format("timed out connecting to {}", url_text), url});
        }
        if (!*connected) co_return mapped(std::move(connected->error()));
        connection = std::move(**connected);
    }

    const bool head = request.method == "HEAD";
    HeadResult exchanged = HeadResult(std::unexpect);
    if (deadline) {
        auto raced = co_await sync::with_timeout(exchange(connection.get(), std::move(*bytes), url, head),
                                                 *deadline - Clock::now());
        if (!raced) {
            co_return mapped(
                ClientFailure{ClientFailure::Kind::Timeout, fmt::format("timed out waiting for {}", url_text), url});
        }
        exchanged = std::move(*raced);
    } else {
        exchanged = co_await exchange(connection.get(), std::move(*bytes), url, head);
    }
    if (!exchanged) co_return mapped(std::move(exchanged.error()));

    ResponseReader reader = std::move(*exchanged);
    const unsigned status = reader.status();
    const unsigned version = reader.version();
    boost::beast::http::fields headers = reader.take_headers();
    std::string body_url = hide ? hidden_url_text(url) : url_text;
    auto give_back = [weak = std::weak_ptr<Pool>(pool_)](std::unique_ptr<Connection> done) {
        if (auto pool = weak.lock()) pool->give(std::move(done));
    };
    // A bodiless response (204, 304, a HEAD) gives its connection back at once.
    if (reader.done()) {
        if (status != 101 && reader.keep_alive() && connection->buffered.empty()) give_back(std::move(connection));
        co_return ClientResponse(status, version, std::move(headers), url, ResponseBody());
    }
    ResponseBody body(std::make_unique<ConnectionBody>(std::move(connection), std::move(reader), deadline,
                                                       body_read_timeout, std::move(body_url), std::move(give_back)));
    co_return ClientResponse(status, version, std::move(headers), url, std::move(body));
}

asio::awaitable<SendResult> HttpClient::send(StringRequest request) const {
    auto converted = utils::request_to_client_request(std::move(request));
    return send_converted(std::move(converted));
}

asio::awaitable<SendResult> HttpClient::send(SharedBytesRequest request,
                                             std::optional<Clock::duration> body_read_timeout) const {
    auto converted = utils::request_to_client_request(std::move(request));
    return send_converted(std::move(converted), body_read_timeout);
}

asio::awaitable<SendResult> HttpClient::send_converted(errors::Result<ClientRequest> converted,
                                                       std::optional<Clock::duration> body_read_timeout) const {
    if (!converted) {
        co_return std::unexpected(
            errors::HttpClientError(errors::HttpClientError::General{std::move(converted.error())}));
    }
    co_return co_await send(std::move(*converted), body_read_timeout);
}

}  // namespace kestrune::common::http_client

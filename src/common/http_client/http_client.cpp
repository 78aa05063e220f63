#include "common/http_client/http_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <iterator>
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
#include <boost/url/parse.hpp>

#include "common/config/config.hpp"
#include "common/http_client/http_conversions.hpp"
#include "common/http_client/response_reader.hpp"
#include "common/observability/observability_logs/observability_logs.hpp"
#include "common/sync/cancellation.hpp"
#include "common/sync/race.hpp"
#include "common/tls/tls_builders.hpp"

namespace kestrune::common::http_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 16 * 1024;
constexpr int kMaxInterimResponses = 8;

bool is_token(std::string_view name) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || kSpecials.find(c) != std::string_view::npos;
    });
}

bool is_field_value(std::string_view value) {
    return std::ranges::none_of(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// An https URL goes over TLS, an http one over plain TCP (`prepare` refuses any other scheme).
bool over_tls(const boost::urls::url& url) { return url.scheme_id() == boost::urls::scheme::https; }

std::uint16_t default_port(const boost::urls::url& url) { return over_tls(url) ? 443 : 80; }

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
    if (url.has_port() && !url.port().empty() && url.port_number() != default_port(url)) {
        host += ":" + std::string(url.port());
    }
    return host;
}

// Connections are kept per scheme, authority and I/O context: a plain connection never
// carries an https request nor a TLS one an http request, and a socket serves only the
// context it was opened on.
std::string pool_key(const boost::urls::url& url, const asio::any_io_executor& executor) {
    const std::uint16_t port = url.has_port() ? url.port_number() : default_port(url);
    const void* context = &asio::query(executor, asio::execution::context);
    return fmt::format("{}://{}:{} {}", over_tls(url) ? "https" : "http", host_of(url), port, context);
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
    explicit Connection(tcp::socket connected) : socket(std::move(connected)) {}

    // Reads and writes go through TLS when the connection has it, else straight to the socket.
    auto read_some(asio::mutable_buffer buffer) {
        return tls ? tls->async_read_some(buffer, kTuple) : socket.async_read_some(buffer, kTuple);
    }
    auto write(asio::const_buffer buffer) {
        return tls ? asio::async_write(*tls, buffer, kTuple) : asio::async_write(socket, buffer, kTuple);
    }

    // The buffer every read of the connection goes through, made by its first read.
    asio::mutable_buffer read_buffer() {
        if (!read_space) read_space = std::make_unique_for_overwrite<char[]>(kReadSize);
        return asio::buffer(read_space.get(), kReadSize);
    }

    tcp::socket socket;
    std::optional<asio::ssl::stream<tcp::socket&>> tls;  // https only; declared after the socket, so it goes first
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

// Idle connections, newest last, at most kMaxIdleConnections per authority and
// kMaxIdleConnectionsInAll in all (the oldest make room). A connection idle for the idle
// time-out is closed by one sweeping timer per I/O context, which runs only while that
// context has idle connections: giving a connection back and taking one cost no timer.
class HttpClient::Pool : public std::enable_shared_from_this<Pool> {
public:
    explicit Pool(Clock::duration idle_timeout) : idle_timeout_(idle_timeout) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() = default;  // the idle connections close, the sweepers stop

    // A live idle connection to `key`, the newest first; none when there is none.
    std::unique_ptr<Connection> take(const std::string& key) {
        std::vector<Idle> dropped;  // closes outside the lock
        std::lock_guard guard(mutex_);
        const auto now = Clock::now();
        for (std::size_t i = idle_.size(); i > 0; --i) {
            Idle& idle = idle_[i - 1];
            if (idle.connection->key != key) continue;
            Idle found = std::move(idle);
            idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i - 1));
            if (now - found.since < idle_timeout_ && still_open(*found.connection)) return std::move(found.connection);
            dropped.push_back(std::move(found));
        }
        return nullptr;
    }

    void give(std::unique_ptr<Connection> connection) {
        const auto executor = connection->socket.get_executor();
        auto* context = &asio::query(executor, asio::execution::context);
        std::vector<Idle> evicted;
        bool first_of_context = false;
        {
            std::lock_guard guard(mutex_);
            const std::size_t same_key = static_cast<std::size_t>(std::ranges::count_if(
                idle_, [&](const Idle& idle) { return idle.connection->key == connection->key; }));
            if (same_key >= kMaxIdleConnections) {
                const auto oldest = std::ranges::find_if(
                    idle_, [&](const Idle& idle) { return idle.connection->key == connection->key; });
                evicted.push_back(std::move(*oldest));
                idle_.erase(oldest);
            } else if (idle_.size() >= kMaxIdleConnectionsInAll) {
                evicted.push_back(std::move(idle_.front()));
                idle_.erase(idle_.begin());
            }
            const auto since = Clock::now();
            idle_.push_back(Idle{std::move(connection), since, context});
            auto sweeper = std::ranges::find(sweepers_, context, &Sweeper::context);
            if (sweeper == sweepers_.end()) {
                sweepers_.push_back(Sweeper{context, std::make_unique<asio::steady_timer>(executor), false});
                sweeper = std::prev(sweepers_.end());
                first_of_context = true;
            }
            if (!sweeper->armed) arm(*sweeper, since + idle_timeout_);
        }
        if (first_of_context) {
            asio::use_service<IdleConnectionsWatch>(*context).watch(weak_from_this());
        }
    }

    // The context is shutting down: its connections and its sweeper go now.
    void drop_context(const asio::execution_context* context) {
        std::vector<Idle> dropped;
        std::vector<Sweeper> stopped;
        std::lock_guard guard(mutex_);
        take_if([context](const Idle& idle) { return idle.context == context; }, dropped);
        for (auto it = sweepers_.begin(); it != sweepers_.end();) {
            if (it->context == context) {
                stopped.push_back(std::move(*it));
                it = sweepers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::size_t idle_count() const {
        std::lock_guard guard(mutex_);
        return idle_.size();
    }

private:
    struct Idle {
        std::unique_ptr<Connection> connection;
        Clock::time_point since;
        const asio::execution_context* context;
    };
    struct Sweeper {
        const asio::execution_context* context;
        std::unique_ptr<asio::steady_timer> timer;
        bool armed;
    };

    // Under the lock.
    void arm(Sweeper& sweeper, Clock::time_point at) {
        sweeper.armed = true;
        sweeper.timer->expires_at(at);
        sweeper.timer->async_wait(
            [weak = weak_from_this(), context = sweeper.context](const boost::system::error_code& ec) {
                if (ec) return;  // the sweeper went
                if (auto pool = weak.lock()) pool->sweep(context);
            });
    }

    // Closes the connections of `context` that have been idle for the idle time-out, and
    // waits for the next one's turn while any is left.
    void sweep(const asio::execution_context* context) {
        std::vector<Idle> expired;
        std::lock_guard guard(mutex_);
        const auto sweeper = std::ranges::find(sweepers_, context, &Sweeper::context);
        if (sweeper == sweepers_.end()) return;
        sweeper->armed = false;
        const auto now = Clock::now();
        take_if([&](const Idle& idle) { return idle.context == context && now - idle.since >= idle_timeout_; },
                expired);
        const auto oldest = std::ranges::find(idle_, context, &Idle::context);
        if (oldest != idle_.end()) arm(*sweeper, oldest->since + idle_timeout_);
    }

    // Under the lock: moves the idle connections that `pred` picks to `out`.
    template <class Pred>
    void take_if(Pred pred, std::vector<Idle>& out) {
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (pred(*it)) {
                out.push_back(std::move(*it));
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // An idle connection has nothing to read: data or an end means the server closed it
    // (or sent something no request asked for).
    static bool still_open(Connection& connection) {
        if (!connection.buffered.empty()) return false;
        if (connection.tls && SSL_pending(connection.tls->native_handle()) > 0) return false;
        std::array<char, 1> byte{};
        const ssize_t n = ::recv(connection.socket.native_handle(), byte.data(), byte.size(), MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    Clock::duration idle_timeout_;
    mutable std::mutex mutex_;
    std::vector<Idle> idle_;  // oldest first
    std::vector<Sweeper> sweepers_;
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

// ---- Bounded waits -------------------------------------------------------------------

namespace {

// The bound on one wait of an exchange at a time, as a deadline that moves rather than a
// timer per wait: `bound` sets the time by which the coming wait must end, and the one timer
// behind it, when it fires early, waits on for the moved deadline. When a deadline passes
// with a wait still pending, the connection's socket is cancelled, so the wait ends with
// operation_aborted and `expired` tells why. The timer runs on the executor of the waits.
class WaitDeadline {
public:
    WaitDeadline() = default;
    WaitDeadline(WaitDeadline&&) noexcept = default;
    WaitDeadline& operator=(WaitDeadline&&) noexcept = delete;
    WaitDeadline(const WaitDeadline&) = delete;
    WaitDeadline& operator=(const WaitDeadline&) = delete;
    ~WaitDeadline() { release(); }

    // The wait that follows on `socket`, from `executor`, must end by `at`.
    void bound(const asio::any_io_executor& executor, tcp::socket& socket, Clock::time_point at) {
        if (state_ && state_->timer.get_executor() != executor) release();
        if (!state_) state_ = std::make_shared<State>(executor);
        State& state = *state_;
        state.socket = &socket;
        state.at = at;
        state.expired = false;
        if (!state.waiting || at < state.timer_at) wait(state_);
    }

    // Whether the last bounded wait was cut at its deadline.
    [[nodiscard]] bool expired() const { return state_ && state_->expired; }

    // Done with the socket (it goes back to the pool or closes): the timer forgets it.
    void release() {
        if (!state_) return;
        state_->socket = nullptr;
        state_->timer.cancel();
        state_.reset();
    }

private:
    struct State {
        explicit State(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        Clock::time_point at;
        Clock::time_point timer_at;
        std::uint64_t generation = 0;
        bool waiting = false;
        bool expired = false;
        tcp::socket* socket = nullptr;
    };

    static void wait(const std::shared_ptr<State>& state) {
        state->waiting = true;
        state->timer_at = state->at;
        state->timer.expires_at(state->at);  // a wait it replaces ends with operation_aborted
        state->timer.async_wait([weak = std::weak_ptr<State>(state),
                                 generation = ++state->generation](const boost::system::error_code& ec) {
            const auto held = weak.lock();
            if (!held || held->generation != generation) return;
            held->waiting = false;
            if (ec || held->socket == nullptr) return;
            if (Clock::now() < held->at) {
                wait(held);
                return;
            }
            held->expired = true;
            boost::system::error_code ignored;
            held->socket->cancel(ignored);
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace

// ---- Body ----------------------------------------------------------------------------

namespace {

// Reads a response body from its connection and gives the connection back when the caller
// reads the body's end. Not sooner, though the whole body may have come with the head: a
// connection handed back while the caller still relays the answer would wait idle for
// that caller's next request, and a burst of such returns overflows the idle bound, so
// that the next burst of requests opens new connections (measured under a proxied load
// of 64 clients: 38% of requests on a new upstream connection against 24%).
class ConnectionBody final : public ResponseBody::Source {
public:
    struct Waits {
        std::optional<Clock::time_point> deadline;  // the request's overall one
        std::optional<Clock::duration> read_bound;  // each wait for more
        WaitDeadline timer;
    };

    ConnectionBody(std::unique_ptr<Connection> connection, ResponseReader reader, Waits waits, std::string url_text,
                   std::weak_ptr<HttpClient::Pool> pool)
        : connection_(std::move(connection)),
          reader_(std::move(reader)),
          waits_(std::move(waits)),
          url_text_(std::move(url_text)),
          pool_(std::move(pool)) {}

    asio::awaitable<errors::Result<std::optional<std::string>>> next_chunk() override {
        for (;;) {
            std::string piece = reader_.take_body();
            if (!piece.empty()) co_return std::optional<std::string>(std::move(piece));
            if (reader_.done()) {
                finish();
                co_return std::optional<std::string>();
            }
            if (failure_) co_return std::unexpected(*failure_);
            if (!connection_) co_return unreadable("connection closed");
            auto step = co_await read_more();
            if (!step) {
                close();
                failure_ = step.error();
                continue;  // what was decoded before the failure goes first
            }
        }
    }

    [[nodiscard]] std::optional<std::uint64_t> content_length() const override { return reader_.content_length(); }

private:
    std::unexpected<errors::Error> unreadable(std::string_view cause) const {
        return errors::fail(fmt::format("cannot read body of {}: {}", url_text_, cause));
    }

    // Feeds the bytes read already; true when the reader took some.
    errors::Result<bool> feed_buffered() {
        std::string& buffered = connection_->buffered;
        if (buffered.empty()) return false;
        auto used = reader_.feed(buffered);
        if (!used) return unreadable(used.error().display());
        buffered.erase(0, *used);
        return *used > 0;
    }

    // Feeds what is buffered, reading more when the reader needs it.
    asio::awaitable<errors::Result<void>> read_more() {
        bool fed = false;
        KESTRUNE_CO_TRY_ASSIGN(fed, feed_buffered());
        if (fed) co_return errors::Result<void>();
        const auto chunk = connection_->read_buffer();
        const auto now = Clock::now();
        const bool by_bound = waits_.read_bound && (!waits_.deadline || now + *waits_.read_bound < *waits_.deadline);
        if (waits_.read_bound || waits_.deadline) {
            const auto at = by_bound ? now + *waits_.read_bound : *waits_.deadline;
            const auto executor = co_await asio::this_coro::executor;
            waits_.timer.bound(executor, connection_->socket, at);
        }
        auto [ec, n] = co_await connection_->read_some(chunk);
        // A caller that gave up abandons the body, as a cancelled wait does: no failure to report.
        if (ec == asio::error::operation_aborted && !waits_.timer.expired()) co_await sync::throw_if_task_cancelled();
        if (ec && waits_.timer.expired()) {
            if (by_bound) {
                co_return std::unexpected(errors::Error(sync::detail::timed_out_code()).context(stalled_text()));
            }
            co_return errors::fail(fmt::format("timed out reading body of {}", url_text_));
        }
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            // The end of a body that runs to the close, or a body cut short.
            auto ended = reader_.feed_eof();
            if (!ended) co_return unreadable(ended.error().display());
            connection_->buffered.clear();
            keep_ = false;
            co_return errors::Result<void>();
        }
        if (ec) co_return unreadable(ec.message());
        connection_->buffered.append(static_cast<const char*>(chunk.data()), n);
        KESTRUNE_CO_TRY(feed_buffered());
        co_return errors::Result<void>();
    }

    void finish() {
        if (!connection_) return;
        waits_.timer.release();
        if (keep_ && reader_.keep_alive() && connection_->buffered.empty()) {
            if (auto pool = pool_.lock()) pool->give(std::move(connection_));
        }
        connection_.reset();
    }

    void close() {
        waits_.timer.release();
        connection_.reset();
    }

    [[nodiscard]] std::string stalled_text() const {
        return fmt::format("nothing of the body of {} within {}", url_text_,
                           std::chrono::duration_cast<std::chrono::milliseconds>(*waits_.read_bound));
    }

    std::unique_ptr<Connection> connection_;
    ResponseReader reader_;
    Waits waits_;
    std::string url_text_;
    std::weak_ptr<HttpClient::Pool> pool_;
    std::optional<errors::Error> failure_;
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

// A failure that belongs to no URL.
Failure failure(ClientFailure::Kind kind, std::string text) {
    return Failure(ClientFailure{kind, std::move(text), std::nullopt});
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::pair<std::string_view, std::string_view> name_and_value(const HeaderField& field) {
    return {field.name, field.value};
}
std::pair<std::string_view, std::string_view> name_and_value(const boost::beast::http::fields::value_type& field) {
    const auto name = field.name_string();
    const auto value = field.value();
    return {{name.data(), name.size()}, {value.data(), value.size()}};
}

using Prepared = std::expected<WireRequest, ClientFailure>;

// The request's bytes on the wire, written once into one buffer: the caller's fields in
// order and spelling, `host` first when absent, `content-length` last for a body or a POST.
template <class Fields>
Prepared prepare(std::string_view method, const boost::urls::url& url, const Fields& fields, std::string_view body) {
    const auto refused = [&url](std::string_view why) {
        return failure(ClientFailure::Kind::Other, fmt::format("cannot send request to {}: {}", url.buffer(), why),
                       url);
    };
    const auto scheme = url.scheme_id();
    if ((scheme != boost::urls::scheme::https && scheme != boost::urls::scheme::http) || !url.has_authority() ||
        url.host().empty()) {
        return refused("not an http or https URL with a host");
    }
    if (!is_token(method)) return refused("invalid method");
    std::string_view target = url.encoded_target();
    const bool slash = target.empty() || target.front() != '/';
    bool has_host = false;
    bool has_length = false;
    std::size_t size = method.size() + target.size() + body.size() + 64;
    for (const auto& field : fields) {
        const auto [name, value] = name_and_value(field);
        if (!is_token(name) || !is_field_value(value)) {
            return refused(fmt::format("invalid header field {}", errors::debug_quote(name)));
        }
        has_host = has_host || iequals(name, "host");
        has_length = has_length || iequals(name, "content-length") || iequals(name, "transfer-encoding");
        size += name.size() + value.size() + 4;
    }
    WireRequest out{.url = url, .bytes = {}, .head = method == "HEAD"};
    std::string& bytes = out.bytes;
    bytes.reserve(size + (has_host ? 0 : url.encoded_host().size() + 16));
    bytes.append(method).append(1, ' ');
    if (slash) bytes.append(1, '/');
    bytes.append(target).append(" HTTP/1.1\r\n");
    if (!has_host) bytes.append("host: ").append(host_field(url)).append("\r\n");
    for (const auto& field : fields) {
        const auto [name, value] = name_and_value(field);
        bytes.append(name).append(": ").append(value).append("\r\n");
    }
    if (!has_length && (!body.empty() || method == "POST"))
        fmt::format_to(std::back_inserter(bytes), "content-length: {}\r\n", body.size());
    bytes.append("\r\n").append(body);
    return out;
}

Prepared prepare(const ClientRequest& request) {
    return prepare(request.method, request.url, request.fields, request.body);
}

// A server-side request whose target is an absolute URI. Refused as the conversion to a
// ClientRequest refuses it (http_client::request_to_client_request), with the same texts.
template <class Body>
Prepared prepare(const boost::beast::http::request<Body>& request, std::string_view body) {
    const auto unconverted = [](std::string_view why) { return failure(ClientFailure::Kind::Other, std::string(why)); };
    if (!version_text(request.version())) return unconverted("no matching HTTP version for conversion");
    const auto method = request.method_string();
    const auto target = request.target();
    const auto url = boost::urls::parse_absolute_uri(std::string_view(target.data(), target.size()));
    if (method.empty() || !url || !url->has_authority()) return unconverted("request cast is always valid");
    return prepare(std::string_view(method.data(), method.size()), boost::urls::url(*url), request.base(), body);
}

using ConnectResult = std::expected<std::unique_ptr<Connection>, ClientFailure>;

// Name resolution, TCP (the addresses in order) and, for https, TLS.
asio::awaitable<ConnectResult> connect(std::shared_ptr<tls::ClientTlsContext> tls, boost::urls::url url) {
    const auto executor = co_await asio::this_coro::executor;
    const std::string host = host_of(url);
    const std::uint16_t port = url.has_port() ? url.port_number() : default_port(url);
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
        auto connection = std::make_unique<Connection>(std::move(socket));
        connection->key = pool_key(url, executor);
        if (!over_tls(url)) co_return std::move(connection);
        connection->tls.emplace(connection->socket, tls->context());
        if (auto prepared = tls->prepare_connection(connection->tls->native_handle(), host); !prepared) {
            co_return failure(ClientFailure::Kind::Connection,
                              fmt::format("TLS handshake failed with {}: {}", url.buffer(), prepared.error().display()),
                              url);
        }
        auto [handshake_ec] = co_await connection->tls->async_handshake(asio::ssl::stream_base::client, kTuple);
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

// Why a bounded exchange was cut, as its failure.
struct HeadLimits {
    std::optional<Clock::time_point> deadline;  // the request's overall one: "timed out waiting for"
    std::optional<Clock::time_point> head_by;   // the head's own bound, when it comes first
    std::optional<Clock::duration> head_bound;
};

// Writes the request and reads up to the end of the response head, within the limits.
asio::awaitable<HeadResult> exchange(Connection* connection, std::string bytes, boost::urls::url url, bool head,
                                     HeadLimits limits, WaitDeadline* timer, std::string_view shown_url) {
    if (limits.deadline || limits.head_by) {
        const auto at = limits.head_by ? *limits.head_by : *limits.deadline;
        const auto executor = co_await asio::this_coro::executor;
        timer->bound(executor, connection->socket, at);
    }
    const auto cut = [&]() -> std::optional<ClientFailure> {
        if (!timer->expired()) return std::nullopt;
        if (limits.head_by) {
            return ClientFailure{ClientFailure::Kind::Timeout,
                                 fmt::format("no response head from {} within {}", shown_url,
                                             std::chrono::duration_cast<std::chrono::milliseconds>(*limits.head_bound)),
                                 std::nullopt};
        }
        return ClientFailure{ClientFailure::Kind::Timeout, fmt::format("timed out waiting for {}", url.buffer()), url};
    };
    auto [write_ec, written] = co_await connection->write(asio::buffer(bytes));
    if (write_ec) {
        if (auto timed_out = cut()) co_return Failure(std::move(*timed_out));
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
        auto [ec, n] = co_await connection->read_some(chunk);
        if (ec) {
            if (auto timed_out = cut()) co_return Failure(std::move(*timed_out));
        }
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            co_return read_failure("connection closed before the response head");
        }
        if (ec) co_return read_failure(ec.message());
        buffered.append(static_cast<const char*>(chunk.data()), n);
    }
}

}  // namespace

asio::awaitable<SendResult> HttpClient::send(ClientRequest request, WaitBounds bounds) const {
    return send_wire(prepare(request), bounds);
}

asio::awaitable<SendResult> HttpClient::send(StringRequest request) const {
    const std::string_view body = request.body();
    return send_wire(prepare(request, body), WaitBounds{});
}

asio::awaitable<SendResult> HttpClient::send(SharedBytesRequest request, WaitBounds bounds) const {
    std::string_view body;
    if (const auto& bytes = request.body()) body = {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
    return send_wire(prepare(request, body), bounds);
}

asio::awaitable<SendResult> HttpClient::send_wire(std::expected<WireRequest, ClientFailure> wire,
                                                  WaitBounds bounds) const {
    const bool hide = settings_.hide_url_in_errors;
    const auto mapped = [hide](ClientFailure f) { return std::unexpected(map_client_error(f, hide)); };
    if (!wire) co_return mapped(std::move(wire.error()));
    const boost::urls::url& url = wire->url;
    const std::string url_text(url.buffer());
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

    std::string body_url = hide ? hidden_url_text(url) : url_text;
    // The head's own bound runs from here, once the connection stands.
    HeadLimits limits{.deadline = deadline, .head_by = std::nullopt, .head_bound = bounds.head};
    if (bounds.head) {
        const auto by = config::deadline_after(Clock::now(), *bounds.head);
        if (!deadline || by < *deadline) limits.head_by = by;
    }
    WaitDeadline timer;
    HeadResult exchanged = co_await exchange(connection.get(), std::move(wire->bytes), url, wire->head, limits, &timer,
                                             body_url);
    if (!exchanged) {
        // A caller that gave up abandons the request (the connection closes with it): its
        // cancellation, not the failure it caused, is what it hears.
        co_await sync::throw_if_task_cancelled();
        co_return mapped(std::move(exchanged.error()));
    }

    ResponseReader reader = std::move(*exchanged);
    const unsigned status = reader.status();
    const unsigned version = reader.version();
    boost::beast::http::fields headers = reader.take_headers();
    // A bodiless response (204, 304, a HEAD) gives its connection back at once.
    if (reader.done()) {
        timer.release();
        if (status != 101 && reader.keep_alive() && connection->buffered.empty()) pool_->give(std::move(connection));
        co_return ClientResponse(status, version, std::move(headers), url, ResponseBody());
    }
    auto source = std::make_unique<ConnectionBody>(
        std::move(connection), std::move(reader),
        ConnectionBody::Waits{.deadline = deadline, .read_bound = bounds.body_read, .timer = std::move(timer)},
        std::move(body_url), pool_);
    co_return ClientResponse(status, version, std::move(headers), url, ResponseBody(std::move(source)));
}

}  // namespace kestrune::common::http_client

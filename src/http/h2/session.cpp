/*
 * Serves HTTP/2 on one connection: nghttp2 does the framing while coroutines move the bytes and
 * run the handler for the requests. Received bytes go through `receive`, whose callbacks build up
 * the requests and queue the complete ones; `start_ready` then spawns a task for them, and the
 * answers return to nghttp2 through `submit` and `read_answer`. The writer pulls finished frames
 * with `take_output` and sleeps on `output`, so code that queues frames outside a receive must
 * notify it. Nothing here is locked, so loops and stream tasks must share an executor that runs
 * one of them at a time.
 */
#include "http/h2/session.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/system/system_error.hpp>

#include "common/logging/log.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/race.hpp"

namespace kestrune::http::h2 {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::http::h2";
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using common::errors::Error;

// The view points into nghttp2's buffer and holds only during the callback, so what is kept has to
// be copied.
std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Header fields that only HTTP/1.1 frames with; HTTP/2 must not carry them.
bool connection_specific(std::string_view name) {
    for (const std::string_view field :
         {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
        // Case is ignored because a handler may spell the name as HTTP/1.1 does: "Keep-Alive"
        // matches "keep-alive".
        if (boost::beast::iequals(name, field)) return true;
    }
    return false;
}

// HTTP/2 field names must be lowercase, so "Content-Type" goes out as "content-type". Only ASCII
// letters change, whatever the locale; other bytes pass through.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return out;
}

// A peer that went away rather than failed.
bool peer_left(const boost::system::error_code& code) {
    // stream_truncated is a TLS peer that closed without its closing alert. Both loops end with a
    // success result for these codes.
    return code == asio::error::eof || code == asio::ssl::error::stream_truncated ||
           code == asio::error::connection_reset;
}

// `io` is filled for errors of the socket and stays empty for those of the session, so a caller
// can tell the two apart.
Failure failure_of(Error error, std::optional<boost::system::error_code> io = std::nullopt) {
    return {std::move(error).context("nghttp2 error"), io};
}

}  // namespace

// nghttp2 and the completion handlers of the stream tasks hold raw pointers to this object, so it
// must stay at one address and outlive the tasks.
struct ServerSession::Impl {
    // Owned jointly by `streams`, the `ready` queue and the running task, so a task can still read
    // `closed` after the stream has left the map. nghttp2 itself holds a plain pointer, which
    // on_stream_close clears.
    struct Stream {
        explicit Stream(const asio::any_io_executor& executor) : stop(executor), drained(executor) {}
        std::int32_t id = 0;
        Request request;
        std::string cookies;
        std::size_t header_bytes = 0;
        bool headers_too_large = false;
        bool body_too_large = false;
        bool request_done = false;  // the client ended its side
        // Set once, when the request goes to `ready`. From then on further body data is dropped
        // and the request deadline no longer applies to the stream.
        bool dispatched = false;
        bool closed = false;
        std::chrono::steady_clock::time_point started;
        // The answer's piece waiting for the flow-control windows.
        std::string pending;
        // How much of `pending` nghttp2 has already taken; it goes back to 0 together with the
        // emptying of `pending`.
        std::size_t sent = 0;
        // The handler's body has ended; read_answer reports the end of the stream once `pending`
        // is empty too.
        bool body_end = false;
        common::sync::Notify stop;     // the client reset the stream, or the connection ends
        common::sync::Notify drained;  // the pending piece went out
    };

    Impl(asio::any_io_executor ex, StreamHandler stream_handler, SessionLimits session_limits)
        : executor(std::move(ex)),
          handler(std::move(stream_handler)),
          limits(std::move(session_limits)),
          output(executor),
          streams_done(executor) {
        // Starts the idle time now, so a connection that opens no stream at all also runs into the
        // deadline.
        last_stream = limits.clock.now();
    }

    ~Impl() {
        if (session != nullptr) nghttp2_session_del(session);
    }

    asio::any_io_executor executor;
    StreamHandler handler;
    SessionLimits limits;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams;
    std::vector<std::shared_ptr<Stream>> ready;  // made complete by the bytes being received
    // Times of the client's resets, oldest first, trimmed to the window by count_reset.
    std::deque<std::chrono::steady_clock::time_point> resets;
    // The first failure of the connection. Once set it stays, and `receive` refuses further bytes.
    std::optional<Error> failure;
    std::string last_library_error;
    // Counts tasks, not streams: a task may still be winding down after its stream has been erased
    // from `streams`.
    std::size_t running = 0;
    std::chrono::steady_clock::time_point last_stream;  // the last stream ended, or the session began
    common::sync::Notify output;
    common::sync::Notify streams_done;

    static Impl& of(void* user_data) { return *static_cast<Impl*>(user_data); }

    // Null for an unknown stream and for one whose close has been handled, so the callbacks have
    // to check it.
    Stream* stream(std::int32_t id) { return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id)); }

    // Keeps the first reason and queues a GOAWAY with the code. The frame leaves with the next
    // take_output, so outside of `receive` the caller must notify `output` itself.
    void fail(std::string text, std::uint32_t code) {
        if (!failure) failure = Error(std::move(text));
        nghttp2_session_terminate_session(session, code);
    }

    // --- nghttp2 callbacks ---

    static int on_begin_headers(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user_data) {
        auto& self = of(user_data);
        // Trailers are HEADERS frames too but carry another category; without this check they
        // would start a second Stream under the same id.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto created = std::make_shared<Stream>(self.executor);
        created->id = frame->hd.stream_id;
        // Beast writes versions as major times ten plus minor: 11 is HTTP/1.1, 20 is HTTP/2.
        created->request.version(20);
        created->started = self.limits.clock.now();
        // The pointer must be taken before the next line moves `created` into the map.
        nghttp2_session_set_stream_user_data(self.session, created->id, created.get());
        self.streams.emplace(created->id, std::move(created));
        return 0;
    }

    static int on_header(nghttp2_session* /*session*/, const nghttp2_frame* frame, const std::uint8_t* name_data,
                         std::size_t name_size, const std::uint8_t* value_data, std::size_t value_size,
                         std::uint8_t /*flags*/, void* user_data) {
        auto& self = of(user_data);
        Stream* target = self.stream(frame->hd.stream_id);
        // Trailers and headers of streams we do not serve are not kept.
        if (target == nullptr || frame->headers.cat != NGHTTP2_HCAT_REQUEST || target->headers_too_large) return 0;
        // HTTP/2 measures a header list with 32 bytes of overhead per field: a name of 10 and a
        // value of 20 bytes count as 62.
        target->header_bytes += name_size + value_size + 32;
        // Frees what was gathered and lets the rest of the block pass by. Returning 0 keeps the
        // connection and its other streams going; start_ready answers this one with status 431
        // once the block has ended.
        if (target->header_bytes > self.limits.max_header_list) {
            target->headers_too_large = true;
            target->request = Request();
            return 0;
        }
        const auto name = text_of(name_data, name_size);
        const auto value = text_of(value_data, value_size);
        auto& request = target->request;
        if (name == ":method") {
            request.method_string(value);
        } else if (name == ":path") {
            request.target(value);
        } else if (name == ":authority") {
            // An explicit `host` field wins in either order: this line does not replace one, while
            // the `host` branch below overwrites what `:authority` had set.
            if (request.find(beast_http::field::host) == request.end()) request.set(beast_http::field::host, value);
        } else if (name == "host") {
            request.set(beast_http::field::host, value);
        } else if (name == "cookie") {
            // HTTP/2 may split one cookie header into crumbs; HTTP/1.1 wants them joined.
            if (!target->cookies.empty()) target->cookies.append("; ");
            // The crumbs "a=1" and "b=2" end up as "a=1; b=2"; on_frame_recv stores the joined
            // text in the request when the header block is complete.
            target->cookies.append(value);
        } else if (!name.starts_with(':')) {
            // insert keeps repeated fields as separate entries, where set would leave just the
            // last. Other pseudo-headers, such as `:scheme`, are dropped.
            request.insert(name, value);
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session* /*session*/, std::uint8_t /*flags*/, std::int32_t stream_id,
                             const std::uint8_t* data, std::size_t size, void* user_data) {
        auto& self = of(user_data);
        Stream* target = self.stream(stream_id);
        if (target == nullptr || target->body_too_large || target->dispatched) return 0;
        auto& body = target->request.body();
        // A body of exactly the limit is accepted. With a limit of 10 and 8 bytes held, a chunk of
        // 3 makes 11: the body is emptied and the request dispatched at once, without waiting for
        // the client to finish sending.
        if (body.size() + size > self.limits.max_request_body) {
            target->body_too_large = true;
            body.clear();
            self.dispatch(*target);
            return 0;
        }
        body.insert(body.end(), data, data + size);
        return 0;
    }

    static int on_frame_recv(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user_data) {
        auto& self = of(user_data);
        const auto id = frame->hd.stream_id;
        switch (frame->hd.type) {
            case NGHTTP2_RST_STREAM: self.count_reset(); return 0;
            case NGHTTP2_HEADERS:
            case NGHTTP2_DATA: break;
            default: return 0;
        }
        Stream* target = self.stream(id);
        if (target == nullptr) return 0;
        // The header block is complete here, so the cookies can be written as one field and the
        // declared length looked at.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            if (!target->cookies.empty()) target->request.set(beast_http::field::cookie, target->cookies);
            const auto length = target->request.find(beast_http::field::content_length);
            if (length != target->request.end()) {
                std::uint64_t declared = 0;
                const auto text = length->value();
                const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), declared);
                // Refuses by the declared size before the body arrives: with a limit of 1000, a
                // content-length of 5000 gets the stream dispatched below. When parsing reports an
                // error nothing is decided here, and the count in on_data_chunk still applies.
                if (code == std::errc() && declared > self.limits.max_request_body) target->body_too_large = true;
            }
        }
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) target->request_done = true;
        // Reached for trailers and DATA as well, so a stream refused earlier may come by again;
        // dispatch ignores the repeat.
        if (target->request_done || target->body_too_large || target->headers_too_large) self.dispatch(*target);
        return 0;
    }

    static int on_frame_send(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user_data) {
        auto& self = of(user_data);
        // nghttp2 can answer a protocol error with a GOAWAY of its own without making the receive
        // call fail. Recording it here makes the serving end with an error; the library's last
        // message is preferred to the bare name of the code.
        if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR && !self.failure) {
            self.failure = Error(self.last_library_error.empty()
                                     ? std::string(nghttp2_http2_strerror(frame->goaway.error_code))
                                     : self.last_library_error);
        }
        // An answer sent before the request ended (its body was too large): the rest of
        // the request is not wanted.
        const bool answered = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (!answered) return 0;
        Stream* target = self.stream(frame->hd.stream_id);
        if (target != nullptr && !target->request_done) {
            // NO_ERROR asks the client to stop sending without marking the answer it has just been
            // given as failed.
            nghttp2_submit_rst_stream(self.session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        }
        return 0;
    }

    // Order matters: `closed` is set before the notifications so that a woken task sees it, and
    // nghttp2's pointer is cleared before the map lets go of the Stream. Both notifications are
    // needed, as the task may be inside the handler or waiting for its piece to drain.
    static int on_stream_close(nghttp2_session* /*session*/, std::int32_t stream_id, std::uint32_t /*error_code*/,
                               void* user_data) {
        auto& self = of(user_data);
        const auto found = self.streams.find(stream_id);
        if (found == self.streams.end()) return 0;
        found->second->closed = true;
        found->second->stop.notify();
        found->second->drained.notify();
        nghttp2_session_set_stream_user_data(self.session, stream_id, nullptr);
        self.streams.erase(found);
        // The idle time of the connection counts from the end of its latest stream.
        self.last_stream = self.limits.clock.now();
        return 0;
    }

    static int on_library_error(nghttp2_session* /*session*/, int /*code*/, const char* message, std::size_t size,
                                void* user_data) {
        of(user_data).last_library_error.assign(message, size);
        return 0;
    }

    // nghttp2 calls this when the flow-control windows have room, with `length` as the most it
    // will take. A pending piece of 100 bytes and a length of 60 go out as 60, then 40; the second
    // call empties the piece and wakes `answer` for the next one.
    static ssize_t read_answer(nghttp2_session* /*session*/, std::int32_t /*stream_id*/, std::uint8_t* buffer,
                               std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                               void* /*user_data*/) {
        auto& target = *static_cast<Stream*>(source->ptr);
        const std::size_t left = target.pending.size() - target.sent;
        if (left > 0) {
            const std::size_t taken = std::min(left, length);
            std::memcpy(buffer, target.pending.data() + target.sent, taken);
            target.sent += taken;
            if (target.sent == target.pending.size()) {
                target.pending.clear();
                target.sent = 0;
                target.drained.notify();
            }
            return static_cast<ssize_t>(taken);
        }
        // The end is reported in a call of its own that carries no bytes, after the last piece has
        // been taken.
        if (target.body_end) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        // Nothing to send yet: nghttp2 leaves the stream alone until nghttp2_session_resume_data
        // is called for it, which `answer` does after changing `pending` or `body_end`.
        return NGHTTP2_ERR_DEFERRED;
    }

    // --- streams ---

    void count_reset() {
        // A sliding window: times older than `reset_window` fall off the front, and the rest are
        // counted. With max_resets at 100, the 101st reset inside the window ends the whole
        // connection.
        const auto now = limits.clock.now();
        resets.push_back(now);
        while (!resets.empty() && now - resets.front() > limits.reset_window) resets.pop_front();
        if (resets.size() > limits.max_resets) {
            fail(fmt::format("more than {} stream resets within {}s", limits.max_resets,
                             std::chrono::duration_cast<std::chrono::seconds>(limits.reset_window).count()),
                 NGHTTP2_ENHANCE_YOUR_CALM);
        }
    }

    // Only queues the stream, and does so once. The map lookup finds it because a stream's pointer
    // in nghttp2 is cleared before its entry is erased.
    void dispatch(Stream& target) {
        if (target.dispatched) return;
        target.dispatched = true;
        ready.push_back(streams.at(target.id));
    }

    // Starts the streams that the last bytes made complete (outside nghttp2's callbacks,
    // for a task may run at once up to its first wait).
    void start_ready() {
        // The batch is moved out first, so a stream queued while tasks are starting goes to the
        // next round rather than changing the vector under the loop.
        auto starting = std::move(ready);
        ready.clear();
        for (auto& target : starting) {
            // The bytes that completed the request may also have held its reset.
            if (target->closed) continue;
            if (target->headers_too_large) {
                // Answered without the handler, since the request was thrown away when it passed
                // the limit. No task is spawned, so `running` stays as it is.
                submit(*target, beast_http::response_header<>(), beast_http::status::request_header_fields_too_large,
                       false);
                continue;
            }
            // Counted before the spawn, so stop_streams waits for the task from its start and the
            // completion handler has a count to take back.
            ++running;
            asio::co_spawn(executor, run_stream(std::move(target)), [this](const std::exception_ptr& thrown) {
                --running;
                streams_done.notify();
                if (!thrown) return;
                try {
                    std::rethrow_exception(thrown);
                } catch (const boost::system::system_error& error) {
                    // An aborted operation is how a cancelled task ends, so it is not logged as an
                    // error.
                    if (error.code() != asio::error::operation_aborted)
                        KLOG_ERROR("HTTP/2 stream task: {}", error.what());
                } catch (const std::exception& error) {
                    KLOG_ERROR("HTTP/2 stream task: {}", error.what());
                }
            });
        }
    }

    void submit(Stream& target, const beast_http::response_header<>& head, beast_http::status status, bool has_body) {
        const auto code = std::to_string(static_cast<unsigned>(status));
        std::vector<std::pair<std::string, std::string>> fields;
        fields.emplace_back(":status", code);
        for (const auto& field : head) {
            if (connection_specific(field.name_string())) continue;
            fields.emplace_back(lower(field.name_string()), std::string(field.value()));
        }
        // These entries point into the strings of `fields`, which must not change or go away
        // before nghttp2_submit_response has returned. Without the no-copy flags nghttp2 makes its
        // own copies there.
        std::vector<nghttp2_nv> nva;
        nva.reserve(fields.size());
        for (auto& [name, value] : fields) {
            nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                                     NGHTTP2_NV_FLAG_NONE});
        }
        // nghttp2 keeps the raw Stream pointer for as long as it sends the body; the entry in
        // `streams` keeps the object alive until the stream closes. With no provider the header
        // frame itself ends the stream.
        nghttp2_data_provider provider{};
        provider.source.ptr = &target;
        provider.read_callback = read_answer;
        nghttp2_submit_response(session, target.id, nva.data(), nva.size(), has_body ? &provider : nullptr);
        output.notify();
    }

    // Races the answer against `stop`, so a reset or the end of the connection does not leave a
    // handler waiting for something nobody wants. The by-value `target` keeps the Stream alive
    // once the map has dropped it.
    asio::awaitable<void> run_stream(std::shared_ptr<Stream> target) {
        auto answering = answer(target);
        auto stopping = target->stop.wait();
        co_await common::sync::race(std::move(answering), std::move(stopping));
    }

    asio::awaitable<void> answer(std::shared_ptr<Stream> target) {
        // The handler is told that the body was too large and chooses the answer itself; the
        // request then has its headers but not the whole body.
        auto response = co_await handler(target->request, target->body_too_large);
        // The stream may close during a wait, so `closed` is looked at again after the waits
        // before nghttp2 is given the id.
        if (target->closed) co_return;
        submit(*target, response.head, response.head.result(), response.body != nullptr);
        if (!response.body) co_return;
        for (;;) {
            auto piece = co_await response.body->next();
            if (target->closed) co_return;
            if (!piece) {
                KLOG_WARN("HTTP/2 stream {} aborted: {}", target->id, piece.error().alternate());
                // The status may already be out, so a reset is what tells the client that the body
                // is cut short and not complete.
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, target->id, NGHTTP2_INTERNAL_ERROR);
                output.notify();
                co_return;
            }
            if (!*piece) {
                // Set before the resume, because read_answer looks at it when nghttp2 asks for
                // data again.
                target->body_end = true;
                nghttp2_session_resume_data(session, target->id);
                output.notify();
                co_return;
            }
            // An empty piece would give read_answer nothing to send and only defer the stream
            // again.
            if ((*piece)->empty()) continue;
            // Replacing `pending` loses nothing: the loop below has waited until the previous
            // piece was taken in full.
            target->pending = std::move(**piece);
            target->sent = 0;
            nghttp2_session_resume_data(session, target->id);
            output.notify();
            // Paced by the client's windows: the next piece only once this one went out.
            while (!target->closed && !target->pending.empty()) co_await target->drained.wait();
            if (target->closed) co_return;
        }
    }
};

ServerSession::ServerSession(asio::any_io_executor executor, StreamHandler handler, SessionLimits limits)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(handler), std::move(limits))) {
    // The callback table and the options are needed just to create the session, which copies them,
    // so both are freed right after.
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Impl::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Impl::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Impl::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Impl::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Impl::on_stream_close);
    nghttp2_session_callbacks_set_error_callback2(callbacks, Impl::on_library_error);

    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // The preface was read by the caller, who chose HTTP/2 by it.
    nghttp2_option_set_no_recv_client_magic(option, 1);
    // Closed streams are not kept by the library, so a long-lived connection does not pile them
    // up.
    nghttp2_option_set_no_closed_streams(option, 1);
    // Stream resets are limited by our own count (SessionLimits), not the library's rate.
    constexpr std::uint64_t kUnlimited = std::uint64_t{1} << 40;
    nghttp2_option_set_stream_reset_rate_limit(option, kUnlimited, kUnlimited);

    nghttp2_session_server_new2(&impl_->session, callbacks, impl_.get(), option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);

    const auto& limits_set = impl_->limits;
    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_set.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(limits_set.initial_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_set.max_header_list},
    }};
    // Only queues the frame. It is the first thing submitted, as HTTP/2 wants a server to open
    // with SETTINGS, and the writer sends it with its first output.
    nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    // Stream 0 stands for the connection. The window in SETTINGS covers single streams; without
    // this call the streams together would share the protocol's default of 65535 bytes.
    nghttp2_session_set_local_window_size(impl_->session, NGHTTP2_FLAG_NONE, 0, limits_set.initial_window);
}

ServerSession::~ServerSession() = default;

common::errors::Result<void> ServerSession::receive(std::string_view bytes) {
    auto& impl = *impl_;
    // A failed connection takes no more input; repeated calls return the same first error.
    if (impl.failure) return std::unexpected(*impl.failure);
    // The library's message names a connection error only for the bytes that caused it.
    impl.last_library_error.clear();
    const auto consumed = nghttp2_session_mem_recv(impl.session, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                   bytes.size());
    if (consumed < 0) {
        // If a callback has already recorded a reason, `fail` keeps that one over this general
        // text.
        impl.fail(nghttp2_strerror(static_cast<int>(consumed)),
                  consumed == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    }
    // Also runs after an error, so requests completed before the bad bytes are still started. The
    // notification that follows lets the writer send what nghttp2 queued by itself, such as
    // acknowledgements or a GOAWAY.
    impl.start_ready();
    impl.output.notify();
    if (impl.failure) return std::unexpected(*impl.failure);
    return {};
}

// `max` is where collecting stops, not a hard cap: with 65000 bytes held and a max of 65536, one
// more frame of 16393 bytes is still added, giving 81393. An empty result means there is nothing
// to send now.
common::errors::Result<std::string> ServerSession::take_output(std::size_t max) {
    auto& impl = *impl_;
    std::string out;
    while (out.size() < max) {
        const std::uint8_t* data = nullptr;
        const auto size = nghttp2_session_mem_send(impl.session, &data);
        if (size < 0) {
            if (!impl.failure) impl.failure = Error(nghttp2_strerror(static_cast<int>(size)));
            return std::unexpected(*impl.failure);
        }
        if (size == 0) break;
        // nghttp2's buffer is valid only until the next send call, hence the copy.
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    return out;
}

bool ServerSession::wants_read() const { return nghttp2_session_want_read(impl_->session) != 0; }
bool ServerSession::wants_write() const { return nghttp2_session_want_write(impl_->session) != 0; }
const std::optional<Error>& ServerSession::failure() const { return impl_->failure; }
std::size_t ServerSession::running_streams() const { return impl_->running; }

// Returns true only on the call that finds the deadline passed; a zero deadline switches the check
// off, and a failed session is not judged again.
bool ServerSession::enforce_deadline() {
    auto& impl = *impl_;
    const auto deadline = impl.limits.request_deadline;
    if (deadline == std::chrono::steady_clock::duration::zero() || impl.failure) return false;
    const auto now = impl.limits.clock.now();
    // A connection that only pings, or trickles a request, holds its slot like a silent one.
    bool late = impl.streams.empty() && impl.running == 0 && now - impl.last_stream >= deadline;
    // A dispatched stream is exempt, so a slow handler or a long download does not count as late.
    // With a deadline of 20 s, a request opened at 0 s and still incomplete at 20 s ends the
    // connection.
    for (const auto& [id, target] : impl.streams)
        late = late || (!target->dispatched && now - target->started >= deadline);
    if (!late) return false;
    impl.fail("request timed out", NGHTTP2_CANCEL);
    impl.output.notify();
    return true;
}

asio::awaitable<void> ServerSession::output_wanted() { co_await impl_->output.wait(); }

// Streams that have left the map were told to stop when they closed, so notifying the remaining
// ones reaches the other tasks. The count is checked again after each wake, as a finished task
// announces only itself.
asio::awaitable<void> ServerSession::stop_streams() {
    for (auto& [id, target] : impl_->streams) target->stop.notify();
    while (impl_->running > 0) co_await impl_->streams_done.wait();
}

namespace {

// Nothing notifies `never`: the loop parks there until the race in `serve` ends it. Returning
// instead would win that race and could stop the writer before its GOAWAY is out. Errors from
// `receive` are dropped here because the session keeps them and the writer reports them.
asio::awaitable<ServeResult> read_loop(ReadSome& read_some, ServerSession& session, common::sync::Notify& never) {
    auto buffer = std::make_unique<std::array<char, kReadChunk>>();
    for (;;) {
        // After a GOAWAY of ours nothing more is read; the writer ends the serving.
        if (!session.wants_read()) co_await never.wait();
        auto [code, size] = co_await read_some(asio::buffer(*buffer));
        if (code) {
            if (peer_left(code)) co_return ServeResult{};
            co_return std::unexpected(failure_of(Error(std::error_code(code)), code));
        }
        (void)session.receive(std::string_view(buffer->data(), size));
    }
}

asio::awaitable<ServeResult> write_loop(WriteAll& write_all, ServerSession& session) {
    for (;;) {
        // `out` lives in the coroutine's frame until the write is over, as the buffer passed to
        // write_all refers to it.
        auto out = session.take_output(kWriteChunk);
        if (!out) co_return std::unexpected(failure_of(std::move(out.error())));
        if (!out->empty()) {
            auto [code, written] = co_await write_all(asio::buffer(*out));
            (void)written;
            if (code) {
                if (peer_left(code)) co_return ServeResult{};
                co_return std::unexpected(failure_of(Error(std::error_code(code)), code));
            }
            continue;
        }
        // Checked only when there is no output left, so a failure is returned after the frame that
        // announces it was written. nghttp2 wanting neither direction means the connection is
        // finished.
        if (!session.wants_read() && !session.wants_write()) {
            if (session.failure()) co_return std::unexpected(failure_of(*session.failure()));
            co_return ServeResult{};
        }
        co_await session.output_wanted();
    }
}

// Never ends of itself: once the deadline has passed, the writer ends the serving with the
// GOAWAY out.
asio::awaitable<ServeResult> watch_deadline(ServerSession& session, common::sync::Clock clock,
                                            std::chrono::steady_clock::duration deadline) {
    for (;;) {
        // Four checks per deadline: with 20 s it looks about every 5 s, so lateness is noticed at
        // most about 5 s after the limit.
        co_await common::sync::sleep(clock, deadline / 4);
        if (session.enforce_deadline()) break;
    }
    common::sync::Notify never(co_await asio::this_coro::executor);
    co_await never.wait();
    co_return ServeResult{};
}

}  // namespace

asio::awaitable<ServeResult> serve(ReadSome read_some, WriteAll write_all, std::string already_read,
                                   StreamHandler handler, SessionLimits limits) {
    const auto executor = co_await asio::this_coro::executor;
    // Copied out before `limits` is moved into the session below.
    const auto deadline = limits.request_deadline;
    const auto clock = limits.clock;
    ServerSession session(executor, std::move(handler), std::move(limits));
    common::sync::Notify never(executor);
    (void)session.receive(already_read);
    std::optional<ServeResult> result;
    // Kept for later because co_await is not allowed inside a catch block, and the stream tasks
    // have to be awaited first.
    std::exception_ptr cancelled;
    try {
        std::vector<asio::awaitable<ServeResult>> serving;
        serving.push_back(read_loop(read_some, session, never));
        serving.push_back(write_loop(write_all, session));
        // A zero deadline starts no watcher; besides disabling the check, it would make the sleep
        // of deadline / 4 return without a pause.
        if (deadline != std::chrono::steady_clock::duration::zero()) {
            serving.push_back(watch_deadline(session, clock, deadline));
        }
        // The first loop to finish decides the result: the reader when the peer leaves or reading
        // fails, the writer when the session is done or writing fails.
        auto first = co_await common::sync::race_all(std::move(serving));
        result = std::move(first.result);
    } catch (const boost::system::system_error& error) {
        if (error.code() != asio::error::operation_aborted) throw;
        cancelled = std::current_exception();
    }
    // The stream tasks use what the caller owns (the handler's state): they end before
    // this returns, also when the serving itself was cancelled (which is then rethrown).
    co_await asio::this_coro::throw_if_cancelled(false);
    // Needs the line above: after a cancellation this co_await would otherwise throw at once and
    // leave the tasks running on a destroyed session.
    co_await session.stop_streams();
    if (cancelled) std::rethrow_exception(cancelled);
    // `result` is set here: the try block either stored it, recorded a cancellation or threw.
    co_return std::move(*result);
}

}  // namespace kestrune::http::h2

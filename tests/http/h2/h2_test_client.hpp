/*
 * Keeps an nghttp2 client session in memory and records what it receives by stream. Requests,
 * resets and window grants are only queued; output() turns them into bytes, and input() feeds the
 * server's bytes in, running the callbacks that fill the answers before it returns. A test
 * therefore alternates the two, since input can itself queue frames, such as acknowledgements,
 * that leave with the next output().
 */
#pragma once

// An HTTP/2 client without I/O for the session's tests, over nghttp2's client session:
// requests and resets in, bytes out; bytes in, what each stream got out. Its first bytes
// leave out the connection preface, as the server session expects them.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace kestrune::http::h2::testing {

// The session holds `this` as its user data, so the object must stay where it was built; the
// deleted copy operations rule out moves as well.
class TestClient {
public:
    // What one stream has received so far. `ended` is set by the server's end-of-stream flag
    // alone, so a stream that was reset has `reset` set and may never have `ended`.
    struct Answer {
        std::optional<std::string> status;
        std::map<std::string, std::string> headers;
        std::string body;
        bool ended = false;
        std::optional<std::uint32_t> reset;
    };

    // `window`: the stream window the client grants; with `auto_window` off, the client
    // grants nothing more until consume().
    explicit TestClient(std::int32_t window = 65535, bool auto_window = true) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        // With automatic updates off, received bytes stay charged to the window until consume(),
        // which lets a test hold the server at a full window.
        nghttp2_option_set_no_auto_window_update(option, auto_window ? 0 : 1);
        // Large enough for the header lists a server must refuse.
        nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
        // The session copies the callbacks and the options, so both can be freed right after.
        nghttp2_session_client_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        // This setting governs stream windows only; the connection's window starts at 65535
        // whatever `window` is.
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(window)}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    }
    ~TestClient() { nghttp2_session_del(session_); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // With `body`, the body follows the head; with `open`, the stream stays open after
    // the head (a body that never comes).
    std::int32_t request(std::string method, std::string path,
                         std::vector<std::pair<std::string, std::string>> headers = {},
                         std::optional<std::string> body = std::nullopt, bool open = false) {
        // The pseudo-headers come first, as HTTP/2 requires them before ordinary fields.
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", std::move(method)}, {":path", std::move(path)}, {":scheme", "https"}, {":authority", "gw"}};
        fields.insert(fields.end(), headers.begin(), headers.end());
        // Built only after `fields` is complete, because the entries point into its strings and a
        // later insertion could move them. nghttp2 copies names and values on submission, so
        // `fields` may go when this returns.
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        std::int32_t id = 0;
        // `open` takes precedence: a body given with it is not sent.
        if (open) {
            nghttp2_data_provider provider{};
            // Deferring sends no data and no end of stream; nothing resumes it, so the stream
            // stays half finished until it is reset.
            provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                                        nghttp2_data_source*, void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
            id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
        } else if (body) {
            // The body is read later, from output(), so it must outlive this call. It is held by
            // pointer because growth of bodies_ would otherwise move the string the provider
            // points to.
            auto& source = bodies_.emplace_back(std::make_unique<std::string>(std::move(*body)));
            nghttp2_data_provider provider{};
            provider.source.ptr = source.get();
            provider.read_callback = read_body;
            id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
        } else {
            // Without a data provider the head itself carries the end of the stream.
            id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
        }
        // Creates an empty answer, so answer(id) works before the server has replied.
        answers_[id];
        return id;
    }

    void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
    // Grants the server `size` more bytes on the stream and the connection.
    void consume(std::int32_t id, std::size_t size) { nghttp2_session_consume(session_, id, size); }

    // Bytes for the server.
    std::string output() {
        std::string out;
        for (;;) {
            const std::uint8_t* data = nullptr;
            // The pointer refers to the session's own buffer, valid only until the next call,
            // hence the copy on each turn. Zero means nothing is left to send; an error also ends
            // the loop.
            const auto size = nghttp2_session_mem_send(session_, &data);
            if (size <= 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
        }
        // Done once, on the first output. With nothing requested yet that is 24 bytes of preface
        // plus a 15-byte SETTINGS frame, 39 in all, of which 15 are returned.
        if (!preface_dropped_ && out.size() >= NGHTTP2_CLIENT_MAGIC_LEN) {
            out.erase(0, NGHTTP2_CLIENT_MAGIC_LEN);
            preface_dropped_ = true;
        }
        return out;
    }
    // Bytes from the server.
    void input(std::string_view bytes) {
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }

    // Throws std::out_of_range for a stream neither requested nor heard of. The reference stays
    // valid over later input, as map entries do not move.
    [[nodiscard]] const Answer& answer(std::int32_t id) const { return answers_.at(id); }
    [[nodiscard]] std::optional<std::uint32_t> goaway() const { return goaway_; }

private:
    static TestClient& of(void* user_data) { return *static_cast<TestClient*>(user_data); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                         const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user_data) {
        auto& answer = of(user_data).answers_[frame->hd.stream_id];
        std::string field(reinterpret_cast<const char*>(name), name_size);
        std::string text(reinterpret_cast<const char*>(value), value_size);
        if (field == ":status") {
            answer.status = text;
        } else {
            // A repeated name keeps only its last value: "a: 1" followed by "a: 2" leaves 2.
            answer.headers[field] = text;
        }
        return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t size,
                       void* user_data) {
        of(user_data).answers_[id].body.append(reinterpret_cast<const char*>(data), size);
        return 0;
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& self = of(user_data);
        // GOAWAY concerns the whole connection, so it is kept apart from the streams' answers; a
        // later one replaces the code.
        if (frame->hd.type == NGHTTP2_GOAWAY) self.goaway_ = frame->goaway.error_code;
        if (frame->hd.type == NGHTTP2_RST_STREAM)
            self.answers_[frame->hd.stream_id].reset = frame->rst_stream.error_code;
        // The type must be checked too: the same bit means ACK on SETTINGS and PING, which would
        // otherwise mark stream 0 as ended.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
            (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
            self.answers_[frame->hd.stream_id].ended = true;
        }
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t, std::uint32_t, void*) { return 0; }
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& body = *static_cast<std::string*>(source->ptr);
        // Called as often as the body needs: with room for 16384 bytes, a body of 20000 goes out
        // as 16384 and then 3616.
        const auto taken = std::min(length, body.size());
        std::memcpy(buffer, body.data(), taken);
        body.erase(0, taken);
        // Set together with the last bytes, so no extra call is needed; an empty body ends at once
        // with zero bytes.
        if (body.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(taken);
    }

    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Answer> answers_;
    std::vector<std::unique_ptr<std::string>> bodies_;
    std::optional<std::uint32_t> goaway_;
    bool preface_dropped_ = false;
};

}  // namespace kestrune::http::h2::testing

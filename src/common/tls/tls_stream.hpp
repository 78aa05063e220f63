#pragma once

// The server side of TLS over a TCP socket, kept lean for a connection that may carry one
// request: the TLS library reads the received bytes straight out of one input buffer and
// writes its records straight to the socket. Asio's own TLS stream passes every byte through
// a pair of memory BIOs and two zero-filled 17 KiB buffers besides; at a handshake per
// connection that copying and zeroing, and the memory it drags through the caches, cost more
// than the stream's own work.
//
// It speaks as Asio's TLS stream does, so the layers above (the time-out stream, Beast's
// parser, the WebSocket layer, HTTP/2) take it unchanged: async_read_some, async_write_some
// (the first non-empty buffer of a sequence, a record or more of it), async_shutdown,
// next_layer() for the socket and native_handle() for the SSL object, and the same results:
// a TLS failure as the library's packed error in Asio's TLS category, the peer's close_notify
// as eof, the transport's end without one as stream_truncated, a transport error as itself.
//
// Input comes through the socket's own reads (Asio's reactor sees each arrival, with no
// wait that could miss one). What one call into the library writes (a handshake flight,
// session tickets, a record) goes out in one send of its own; what the socket does not take
// at once is written before the operation waits for input or completes. One read and
// one write may be outstanding at a time, on the stream's executor (a strand when threads
// share it), as with Asio's stream. A completion never runs inside the call that started it.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "common/errors/error.hpp"

namespace kestrune::common::tls {

namespace stream_detail {

// What one stream keeps at a fixed address: the SSL object's BIO refers to it.
struct Core {
    Core(boost::asio::ip::tcp::socket socket_value, SSL* ssl_value);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    boost::asio::ip::tcp::socket socket;
    SSL* ssl;
    // Received bytes the TLS library has not taken yet: [begin, end) of `input`.
    std::unique_ptr<char[]> input;
    std::size_t begin = 0;
    std::size_t end = 0;
    // Records the socket did not take at once, written before the operation completes;
    // those that come while an operation writes `sending` wait in `output`.
    std::string output;
    std::string sending;
    bool flushing = false;
};

// The input buffer's size: a whole record with its header, and more.
inline constexpr std::size_t kInputSize = 17 * 1024;

enum class Action { ReceiveFirst, Handshake, Read, Write, Shutdown };

// What the stream does after one call into the TLS library.
enum class Next {
    Done,         // complete with `error` and `transferred`
    WantInput,    // receive, then call again
    Unsupported,  // the library asked for something the stream never gives it (a write wait)
};

struct Step {
    Next next = Next::Done;
    boost::system::error_code error;
    std::size_t transferred = 0;
};

// One call of `action` on the connection, its result sorted as Asio's TLS stream does.
Step perform(Core& core, Action action, void* data, std::size_t size);

// Sends what the library wrote, as far as the socket takes it without waiting (unless an
// operation is writing already: the rest waits behind it); a failure of the transport.
boost::system::error_code send_now(Core& core);

// The result of the transport's end while the TLS library wanted more: eof after the peer's
// close_notify, else stream_truncated.
boost::system::error_code ended(const Core& core);

// Takes `got` received bytes into the input buffer (they were received at its free end).
void commit_input(Core& core, std::size_t got);
std::span<char> free_input(Core& core);

// One operation of the stream, as a composed operation: a call into the TLS library, a
// receive when it wants input, a flush of what it wrote, again until it is done. The
// handshake and the shutdown complete with an error code alone; a read, a write and the
// first receive with the size too.
template <Action kAction>
class Operation {
public:
    static constexpr bool kSized = kAction != Action::Handshake && kAction != Action::Shutdown;

    Operation(Core& core, void* data, std::size_t size) : core_(&core), data_(data), size_(size) {}

    // The start, or the posted completion of an operation that needed no wait.
    template <class Self>
    void operator()(Self& self) {
        if (state_ == State::Posted) return complete(self, result_.error, result_.transferred);
        self.reset_cancellation_state(boost::asio::enable_total_cancellation());
        if constexpr (kAction == Action::ReceiveFirst) {
            return receive(self);
        } else {
            if constexpr (kAction == Action::Write) {
                // A write of nothing sends the records that an earlier write_now left queued.
                if (size_ == 0 && !core_->output.empty() && !core_->flushing) return flush(self);
            }
            if constexpr (kAction == Action::Read || kAction == Action::Write) {
                if (size_ == 0) return finish_later(self, {}, 0);
            }
            step(self);
        }
    }

    // A receive or a flush has ended.
    template <class Self>
    void operator()(Self& self, boost::system::error_code error, std::size_t transferred) {
        switch (state_) {
            case State::Receiving:
                if constexpr (kAction == Action::ReceiveFirst) {
                    if (!error) commit_input(*core_, transferred);
                    return complete(self, error, transferred);
                } else {
                    if (!error && transferred == 0) error = boost::asio::error::eof;
                    if (error) {
                        if (error == boost::asio::error::eof) error = ended(*core_);
                        return complete(self, error, 0);
                    }
                    commit_input(*core_, transferred);
                    return step(self);
                }
            case State::Flushing:
                core_->flushing = false;
                core_->sending.clear();
                if (error) {
                    core_->output.clear();
                    return complete(self, result_.error ? result_.error : error, 0);
                }
                // Another operation's records came in behind ours meanwhile.
                if (!core_->output.empty()) return flush(self);
                if (result_.next == Next::WantInput) return receive(self);
                return complete(self, result_.error, result_.transferred);
            case State::Posted:
            case State::Calling: break;
        }
        complete(self, boost::asio::error::invalid_argument, 0);
    }

private:
    enum class State { Calling, Receiving, Flushing, Posted };

    template <class Self>
    static void complete(Self& self, boost::system::error_code error, std::size_t transferred) {
        if constexpr (kSized) {
            self.complete(error, transferred);
        } else {
            (void)transferred;
            self.complete(error);
        }
    }

    template <class Self>
    void receive(Self& self) {
        state_ = State::Receiving;
        went_async_ = true;
        const auto space = free_input(*core_);
        core_->socket.async_read_some(boost::asio::buffer(space.data(), space.size()), std::move(self));
    }

    // One call into the library; what it wrote goes out before the stream waits for input
    // or completes.
    template <class Self>
    void step(Self& self) {
        state_ = State::Calling;
        result_ = perform(*core_, kAction, data_, size_);
        const auto unsent = send_now(*core_);
        if (unsent && !result_.error) result_ = Step{Next::Done, unsent, 0};
        if (result_.next == Next::Unsupported)
            result_ = Step{Next::Done, boost::asio::ssl::error::unexpected_result, 0};
        if (!core_->output.empty() && !core_->flushing) return flush(self);
        if (result_.next == Next::WantInput) return receive(self);
        if (!went_async_) return finish_later(self, result_.error, result_.transferred);
        complete(self, result_.error, result_.transferred);
    }

    template <class Self>
    void flush(Self& self) {
        state_ = State::Flushing;
        went_async_ = true;
        core_->flushing = true;
        core_->sending.swap(core_->output);
        boost::asio::async_write(core_->socket, boost::asio::buffer(core_->sending), std::move(self));
    }

    template <class Self>
    void finish_later(Self& self, boost::system::error_code error, std::size_t transferred) {
        result_ = Step{Next::Done, error, transferred};
        state_ = State::Posted;
        went_async_ = true;
        boost::asio::post(std::move(self));
    }

    Core* core_;
    void* data_;
    std::size_t size_;
    State state_ = State::Calling;
    bool went_async_ = false;
    Step result_;
};

}  // namespace stream_detail

class TlsStream {
public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = boost::asio::ip::tcp::socket;
    using executor_type = next_layer_type::executor_type;

    // The server side of a connection on `socket` with `context`'s settings.
    [[nodiscard]] static errors::Result<TlsStream> server(boost::asio::ip::tcp::socket socket,
                                                          boost::asio::ssl::context& context);

    TlsStream(TlsStream&&) noexcept = default;
    TlsStream& operator=(TlsStream&&) noexcept = default;
    ~TlsStream() = default;

    executor_type get_executor() noexcept { return core_->socket.get_executor(); }
    next_layer_type& next_layer() noexcept { return core_->socket; }
    const next_layer_type& next_layer() const noexcept { return core_->socket; }
    lowest_layer_type& lowest_layer() noexcept { return core_->socket; }
    [[nodiscard]] SSL* native_handle() noexcept { return core_->ssl; }

    // One receive that never waits, kept as the handshake's first input: the bytes
    // received (0 at the peer's end, with eof), or would_block.
    boost::system::error_code receive_now(std::size_t& received);

    // One read that never waits: what the library gives of the records received, after one
    // receive of what the socket holds when it wants more. would_block when no whole record
    // is there yet (what was received stays for the next read); otherwise as a read.
    boost::system::error_code read_now(boost::asio::mutable_buffer into, std::size_t& read);

    // One write that never waits: the library seals `bytes` (`written` of them, all unless
    // it failed) and the socket takes what it can at once. Records it does not take stay
    // queued: `queued` tells so, and the stream's next write sends them first (a write of
    // nothing sends just them). would_block, with nothing written, while an operation is
    // writing or when the library wants input first; otherwise the library's or the
    // socket's failure.
    boost::system::error_code write_now(boost::asio::const_buffer bytes, std::size_t& written, bool& queued);

    // Waits for the first bytes and keeps them as the handshake's first input; completes
    // with the socket's own result (eof at the peer's end).
    template <class Token>
    auto async_receive_first(Token&& token) {
        return initiate<stream_detail::Action::ReceiveFirst, void(boost::system::error_code, std::size_t)>(
            std::forward<Token>(token), nullptr, 0);
    }

    template <class Token>
    auto async_handshake(Token&& token) {
        return initiate<stream_detail::Action::Handshake, void(boost::system::error_code)>(std::forward<Token>(token),
                                                                                           nullptr, 0);
    }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        const auto first =
            boost::asio::detail::buffer_sequence_adapter<boost::asio::mutable_buffer, MutableBufferSequence>::first(
                buffers);
        return initiate<stream_detail::Action::Read, void(boost::system::error_code, std::size_t)>(
            std::forward<Token>(token), first.data(), first.size());
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        const auto first =
            boost::asio::detail::buffer_sequence_adapter<boost::asio::const_buffer, ConstBufferSequence>::first(
                buffers);
        return initiate<stream_detail::Action::Write, void(boost::system::error_code, std::size_t)>(
            std::forward<Token>(token), const_cast<void*>(first.data()), first.size());
    }

    // Sends close_notify, then waits for the peer's unless it has come already.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return initiate<stream_detail::Action::Shutdown, void(boost::system::error_code)>(std::forward<Token>(token),
                                                                                          nullptr, 0);
    }

private:
    explicit TlsStream(std::unique_ptr<stream_detail::Core> core) : core_(std::move(core)) {}

    template <stream_detail::Action kAction, class Signature, class Token>
    auto initiate(Token&& token, void* data, std::size_t size) {
        return boost::asio::async_compose<Token, Signature>(stream_detail::Operation<kAction>(*core_, data, size),
                                                            token, core_->socket);
    }

    std::unique_ptr<stream_detail::Core> core_;
};

// Found by argument-dependent lookup when a WebSocket layer closes the stream: the TLS
// shutdown, as for Asio's stream.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type /*role*/, TlsStream& stream, TeardownHandler&& handler) {
    stream.async_shutdown(std::forward<TeardownHandler>(handler));
}

}  // namespace kestrune::common::tls

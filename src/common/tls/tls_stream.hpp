#pragma once

// TLS over a TCP socket, either side, kept lean for a connection that may carry one request
// and for one that idles for hours between messages: the TLS library receives straight from
// the socket into its own record buffer, and what one call of it writes goes out in one send
// from a buffer the thread keeps. Asio's own TLS stream passes every byte through a pair of
// memory BIOs and two zero-filled 17 KiB buffers besides, all held for the connection's life;
// here an idle connection holds the SSL object and the socket, nothing more (the library
// gives its record buffers back once they are empty).
//
// It speaks as Asio's TLS stream does, so the layers above (the time-out stream, Beast's
// parser, the WebSocket layer, HTTP/2) take it unchanged: async_read_some, async_write_some,
// async_shutdown, next_layer() for the socket and native_handle() for the SSL object, and
// the same results: a TLS failure as the library's packed error in Asio's TLS category, the
// peer's close_notify as eof, the transport's end without one as stream_truncated, a
// transport error as itself. A write takes the buffers of a sequence together: small ones
// are gathered into one record (a WebSocket frame's header and payload go as one record and
// one send), a large one is sealed where it lies after its head went out with what came
// before it; one write seals at most kWriteBudget bytes.
//
// Input: a receive through Asio's reactor, then the library's own receives, which never
// wait. A read receives into the reader's own buffer (held by the reader while it waits,
// so an idle connection holds no buffer of the stream's), and the library's first receive
// takes those bytes out of it before it can write plaintext there. A handshake instead
// receives into a buffer of its own, which goes once the handshake has ended and the
// library has taken what it held. A receive that finds nothing waits for the reactor's next
// report, where a wait for readability would re-arm the socket each time (a system call of
// its own); one that comes back short says the socket has run dry, and the library's own
// receives then try none that would find nothing. The first bytes are taken into the
// handshake's buffer too. What one call into the library writes (a handshake flight, session
// tickets, a message's records) goes out in one send of its own; what the socket does not
// take at once is kept by the stream and written before the operation waits for input or
// completes. One read and one write may be outstanding at a time, on the stream's executor
// (a strand when threads share it), as with Asio's stream. A completion never runs inside
// the call that started it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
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
    // What the library's receives met: the transport's end, or its failure.
    bool input_ended = false;
    int input_errno = 0;
    // Bytes received for the handshake (or as the first bytes) that the library has not yet
    // read: it reads them before it receives from the socket itself. While a handshake is
    // under way, `receiving_for_library` says that an empty buffer asks for a receive through
    // the reactor rather than the library's own.
    std::unique_ptr<char[]> inbox;
    std::size_t inbox_size = 0;
    std::size_t inbox_taken = 0;
    bool receiving_for_library = false;
    // Bytes a read's receive brought into the reader's buffer, which the library has not
    // taken yet: its next receive takes them before any other (the handshake's buffer is
    // empty by then), and moves what it has no room for into that buffer.
    const char* lent = nullptr;
    std::size_t lent_size = 0;
    // The socket was found dry (a receive through the reactor came back short, or one of the
    // library's own found nothing) and nothing has said otherwise since: the library's own
    // receives ask to be retried at once, as the reactor sees what comes next.
    bool drained = false;
    // Records the socket did not take at once, written before the operation completes;
    // those that come while an operation writes `sending` wait in `output`.
    std::string output;
    std::string sending;
    bool flushing = false;
    // Cuts the send of a flush (one at a time): the caller's terminal cancellation reaches it.
    boost::asio::cancellation_signal flush_stop;
};

// The most plain bytes one TLS record carries.
inline constexpr std::size_t kRecordPlain = 16384;
// The most plain bytes one write seals: a 64 KiB WebSocket message with its header in one
// write, and a bound on the records one call leaves in the thread's send buffer.
inline constexpr std::size_t kWriteBudget = 128 * 1024;

// The first buffers of a sequence that one write takes.
struct WriteParts {
    static constexpr std::size_t kMost = 8;
    std::array<boost::asio::const_buffer, kMost> parts{};
    std::size_t count = 0;

    template <class ConstBufferSequence>
    static WriteParts of(const ConstBufferSequence& buffers) {
        WriteParts taken;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && taken.count < kMost; ++it) {
            const boost::asio::const_buffer buffer(*it);
            if (buffer.size() > 0) taken.parts[taken.count++] = buffer;
        }
        return taken;
    }
    [[nodiscard]] bool empty() const noexcept { return count == 0; }
};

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
// Every call is followed by send_now: what the library wrote waits in the thread's buffer.
Step perform(Core& core, Action action, void* data, std::size_t size);
// A write of `parts`: small buffers gathered into one record, up to kWriteBudget bytes.
Step perform_write(Core& core, const WriteParts& parts);

// Sends what the library wrote, as far as the socket takes it without waiting (unless an
// operation is writing already: the rest waits behind it); a failure of the transport.
boost::system::error_code send_now(Core& core);

// Gives the buffer of records a flush has sent back to the thread's spares: a connection that
// once had to queue does not hold their size, and one that keeps meeting a full socket does
// not allocate for each time.
void release_sent(Core& core);

// The result of the transport's end while the TLS library wanted more: eof after the peer's
// close_notify, else stream_truncated.
boost::system::error_code ended(const Core& core);

// The room of the buffer a handshake receives into: a first flight, or a full record.
inline constexpr std::size_t kInboxSize = 16 * 1024 + 512;
// The most a read's receive brings into the reader's buffer: what the library's emptied
// record buffer takes in one receive, so that what it leaves there is rare and small.
inline constexpr std::size_t kLentReceive = kRecordPlain;

// The buffer a receive for the handshake fills, made when there is none.
boost::asio::mutable_buffer inbox_room(Core& core);
// What such a receive brought: its bytes for the library, or the transport's end or failure
// as the library's own receives record them. false for a failure that ends the operation
// (its cancellation), which the operation reports as itself.
bool take_received(Core& core, const boost::system::error_code& error, std::size_t received);
// The same for a read's receive of at most `room` bytes into the reader's buffer at `into`.
bool take_lent(Core& core, const boost::system::error_code& error, const void* into, std::size_t received,
               std::size_t room);
// Moves the bytes still in the reader's buffer into the handshake's, before the read ends.
void keep_lent(Core& core) noexcept;
// Gives the buffer back once the handshake has ended and the library has read all of it.
void release_inbox(Core& core);

// The first bytes, received into the handshake's buffer without waiting: their count, 0 at
// the transport's end (with eof), would_block when nothing has come.
boost::system::error_code receive_first(Core& core, std::size_t& received);

// Memory for the socket operations of the stream's own operations (waits, sends, the
// completion of one that needed no wait): blocks of two sizes, kept by the thread in short
// lists. Asio's own recycling keeps blocks of whatever size came last, and a block too small
// for the next operation is freed and a new one taken; here every operation fits one of the
// two, so a relay takes none per message. The small size is that of a read's receive, the
// operation an idle connection keeps for hours, so that it holds no more than it needs;
// a write's carries its buffers and takes the large one. Operations larger than a block
// (a handler that carries much) use Asio's recycling as before.
inline constexpr std::size_t kSmallOperationBlock = 320;
inline constexpr std::size_t kOperationBlock = 512;
[[nodiscard]] void* take_operation_block(bool small);
void give_back_operation_block(void* block, bool small) noexcept;

template <class T>
class OperationAllocator {
public:
    using value_type = T;

    OperationAllocator() noexcept = default;
    template <class U>
    OperationAllocator(const OperationAllocator<U>& /*other*/) noexcept {}  // NOLINT: rebinds implicitly

    [[nodiscard]] T* allocate(std::size_t n) {
        if (fits(n, kOperationBlock)) return static_cast<T*>(take_operation_block(fits(n, kSmallOperationBlock)));
        return boost::asio::recycling_allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (fits(n, kOperationBlock)) return give_back_operation_block(p, fits(n, kSmallOperationBlock));
        boost::asio::recycling_allocator<T>().deallocate(p, n);
    }

    template <class U>
    friend bool operator==(const OperationAllocator&, const OperationAllocator<U>&) noexcept {
        return true;
    }

private:
    static constexpr bool fits(std::size_t n, std::size_t block) noexcept {
        return n <= block / sizeof(T) && alignof(T) <= alignof(std::max_align_t);
    }
};

// One operation of the stream: a call into the TLS library, a wait for input when it wants
// some, a flush of what it wrote, again until it is done. The handshake and the shutdown
// complete with an error code alone; a read, a write and the first receive with the size too.
//
// It carries the caller's handler itself rather than running as a composed operation, so
// that its waits take the caller's cancellation slot as it stands: a slot the caller keeps
// for the stream's life (the time-out stream's, one per direction) then holds the socket's
// cancellation handler in memory it reuses. A composed operation makes a cancellation state
// of its own each time, and its first wait takes fresh memory for it, on every message.
template <Action kAction, class Handler>
class Operation {
public:
    static constexpr bool kSized = kAction != Action::Handshake && kAction != Action::Shutdown;

    using executor_type = boost::asio::associated_executor_t<Handler, boost::asio::ip::tcp::socket::executor_type>;
    // The handler's own allocator when it has one, else the stream's blocks.
    using allocator_type =
        std::conditional_t<std::is_same_v<boost::asio::associated_allocator_t<Handler>, std::allocator<void>>,
                           OperationAllocator<void>, boost::asio::associated_allocator_t<Handler>>;
    using cancellation_slot_type = boost::asio::cancellation_slot;

    Operation(Handler handler, Core& core, void* data, std::size_t size) : handler_(std::move(handler)), core_(&core) {
        if constexpr (kAction == Action::Read) input_ = ReadInto{data, size};
    }
    Operation(Handler handler, Core& core, const WriteParts& parts)
        : handler_(std::move(handler)), core_(&core), input_(parts) {}

    [[nodiscard]] executor_type get_executor() const noexcept {
        return boost::asio::get_associated_executor(handler_, core_->socket.get_executor());
    }
    [[nodiscard]] allocator_type get_allocator() const noexcept {
        if constexpr (std::is_same_v<allocator_type, OperationAllocator<void>>) {
            return {};
        } else {
            return boost::asio::get_associated_allocator(handler_);
        }
    }
    // A flush's sends are cut only by a terminal cancellation (a record half sent cannot be
    // taken back): they take the stream's own slot, which the caller's passes that on to.
    [[nodiscard]] cancellation_slot_type get_cancellation_slot() const noexcept {
        if (state_ == State::Flushing) return core_->flush_stop.slot();
        return boost::asio::get_associated_cancellation_slot(handler_);
    }

    // Every step after the start runs in a completion of the operation.
    friend bool asio_handler_is_continuation(Operation* op) {
        return op->steps_ > 0 || boost_asio_handler_cont_helpers::is_continuation(op->handler_);
    }

    void start() {
        if constexpr (kAction == Action::ReceiveFirst) {
            return receive();
        } else {
            if constexpr (kAction == Action::Handshake) core_->receiving_for_library = true;
            if constexpr (kAction == Action::Write) {
                // A write of nothing sends the records that an earlier write_now left queued.
                if (input_.empty() && !core_->output.empty() && !core_->flushing) return flush();
                if (input_.empty()) return finish_later({}, 0);
            }
            if constexpr (kAction == Action::Read) {
                if (input_.size == 0) return finish_later({}, 0);
            }
            step();
        }
    }

    // The socket has become readable (or the wait failed).
    void operator()(boost::system::error_code error) {
        ++steps_;
        if (error) return complete(error, 0);
        core_->drained = false;
        if constexpr (kAction == Action::ReceiveFirst) {
            std::size_t received = 0;
            error = receive_first(*core_, received);
            if (error == boost::asio::error::would_block) return receive();
            return complete(error, received);
        } else {
            step();
        }
    }

    // One send of a flush has ended; a receive into the stream's buffer has; or the
    // receive of nothing that completes an operation which needed no wait.
    void operator()(boost::system::error_code error, std::size_t transferred) {
        ++steps_;
        if (state_ == State::Finishing) return complete(result_.error, result_.transferred);
        if constexpr (kAction == Action::Handshake || kAction == Action::Read) {
            if (state_ == State::Waiting) {
                bool taken = false;
                if constexpr (kAction == Action::Read) {
                    taken = take_lent(*core_, error, input_.data, transferred, lent_room());
                } else {
                    taken = take_received(*core_, error, transferred);
                }
                if (!taken) return complete(error, 0);
                return step();
            }
        }
        flush_sent_ += transferred;
        if (!error && flush_sent_ < core_->sending.size()) return send_flushed();
        state_ = State::Calling;
        core_->flushing = false;
        release_sent(*core_);
        if (error) {
            core_->output.clear();
            return complete(result_.error ? result_.error : error, 0);
        }
        // Another operation's records came in behind ours meanwhile.
        if (!core_->output.empty()) return flush();
        if (result_.next == Next::WantInput) return receive();
        complete(result_.error, result_.transferred);
    }

private:
    enum class State { Calling, Waiting, Flushing, Finishing };

    void complete(boost::system::error_code error, std::size_t transferred) {
        if constexpr (kAction == Action::Handshake) {
            core_->receiving_for_library = false;
            release_inbox(*core_);
        }
        // A library that failed before it received keeps the bytes, not the reader's buffer.
        if constexpr (kAction == Action::Read) keep_lent(*core_);
        if constexpr (kSized) {
            std::move(handler_)(error, transferred);
        } else {
            (void)transferred;
            std::move(handler_)(error);
        }
    }

    void receive() {
        state_ = State::Waiting;
        went_async_ = true;
        // A receive completes at once when bytes are there (never inside this call), else
        // once they come, with no re-arming of the socket when the reactor has seen it run dry.
        if constexpr (kAction == Action::Handshake) {
            core_->socket.async_receive(inbox_room(*core_), std::move(*this));
        } else if constexpr (kAction == Action::Read) {
            core_->socket.async_receive(boost::asio::buffer(input_.data, lent_room()), std::move(*this));
        } else {
            core_->socket.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(*this));
        }
    }

    [[nodiscard]] std::size_t lent_room() const noexcept
        requires(kAction == Action::Read)
    {
        return std::min(input_.size, kLentReceive);
    }

    // One call into the library; what it wrote goes out before the stream waits for input
    // or completes.
    void step() {
        state_ = State::Calling;
        if constexpr (kAction == Action::Write) {
            result_ = perform_write(*core_, input_);
        } else if constexpr (kAction == Action::Read) {
            result_ = perform(*core_, kAction, input_.data, input_.size);
        } else {
            result_ = perform(*core_, kAction, nullptr, 0);
        }
        const auto unsent = send_now(*core_);
        if (unsent && !result_.error) result_ = Step{Next::Done, unsent, 0};
        if (result_.next == Next::Unsupported)
            result_ = Step{Next::Done, boost::asio::ssl::error::unexpected_result, 0};
        if (!core_->output.empty() && !core_->flushing) return flush();
        if (result_.next == Next::WantInput) return receive();
        if (!went_async_) return finish_later(result_.error, result_.transferred);
        complete(result_.error, result_.transferred);
    }

    // Sends the queued records, all of them unless the transport fails, in sends of the
    // socket's own rather than a composed write, which makes a cancellation state each time.
    void flush() {
        went_async_ = true;
        core_->flushing = true;
        core_->sending.swap(core_->output);
        flush_sent_ = 0;
        auto caller = boost::asio::get_associated_cancellation_slot(handler_);
        if (caller.is_connected()) caller.template emplace<PassTerminal>(&core_->flush_stop);
        send_flushed();
    }

    void send_flushed() {
        state_ = State::Flushing;
        core_->socket.async_write_some(boost::asio::buffer(core_->sending) + flush_sent_, std::move(*this));
    }

    // Completes through the executor's queue, as a post would: a receive of nothing on a
    // stream socket is one, and it takes the operation's block, where a post through a
    // type-erased executor takes memory of its own.
    void finish_later(boost::system::error_code error, std::size_t transferred) {
        result_ = Step{Next::Done, error, transferred};
        state_ = State::Finishing;
        went_async_ = true;
        core_->socket.async_receive(boost::asio::mutable_buffer(), std::move(*this));
    }

    // Passes the caller's terminal cancellation on to a flush's send.
    struct PassTerminal {
        boost::asio::cancellation_signal* stop;
        void operator()(boost::asio::cancellation_type_t type) const {
            if ((type & boost::asio::cancellation_type::terminal) != boost::asio::cancellation_type::none)
                stop->emit(boost::asio::cancellation_type::terminal);
        }
    };

    // What the operation reads into or writes; nothing for the others. An idle connection's
    // pending read is kept inside its socket wait, so it carries no room for a write's buffers.
    struct ReadInto {
        void* data = nullptr;
        std::size_t size = 0;
    };
    struct NoInput {};
    using Input = std::conditional_t<kAction == Action::Write, WriteParts,
                                     std::conditional_t<kAction == Action::Read, ReadInto, NoInput>>;

    Handler handler_;
    Core* core_;
    [[no_unique_address]] Input input_{};
    State state_ = State::Calling;
    bool went_async_ = false;
    unsigned steps_ = 0;
    std::size_t flush_sent_ = 0;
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
    // The client side, with `context`'s settings; the caller sets the server name and its
    // check on native_handle() before the handshake.
    [[nodiscard]] static errors::Result<TlsStream> client(boost::asio::ip::tcp::socket socket,
                                                          boost::asio::ssl::context& context);

    TlsStream(TlsStream&&) noexcept = default;
    TlsStream& operator=(TlsStream&&) noexcept = default;
    ~TlsStream() = default;

    executor_type get_executor() noexcept { return core_->socket.get_executor(); }
    next_layer_type& next_layer() noexcept { return core_->socket; }
    const next_layer_type& next_layer() const noexcept { return core_->socket; }
    lowest_layer_type& lowest_layer() noexcept { return core_->socket; }
    [[nodiscard]] SSL* native_handle() noexcept { return core_->ssl; }

    // Whether the first bytes have come, without waiting; they are kept for the handshake to
    // read: their count when they have (0 at the peer's end, with eof), or would_block.
    boost::system::error_code receive_now(std::size_t& received);

    // One read that never waits: what the library gives of the records received, taking
    // what the socket holds when it wants more. would_block when no whole record is there
    // yet (what was received stays for the next read); otherwise as a read.
    boost::system::error_code read_now(boost::asio::mutable_buffer into, std::size_t& read);

    // One write that never waits: the library seals `buffers` as a write of them would
    // (small ones gathered into one record; `written` bytes, all up to kWriteBudget unless it
    // failed) and the socket takes what it can at once. Records it does not take stay
    // queued: `queued` tells so, and the stream's next write sends them first (a write of
    // nothing sends just them). would_block, with nothing written, while an operation is
    // writing or when the library wants input first; otherwise the library's or the
    // socket's failure.
    template <class ConstBufferSequence>
    boost::system::error_code write_now(const ConstBufferSequence& buffers, std::size_t& written, bool& queued) {
        return write_parts_now(stream_detail::WriteParts::of(buffers), written, queued);
    }

    // Waits for the first bytes, which the handshake then reads; completes with their count,
    // or with the socket's own result (eof at the peer's end).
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
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [core = core_.get()](auto handler, const stream_detail::WriteParts& parts) {
                using Operation = stream_detail::Operation<stream_detail::Action::Write, decltype(handler)>;
                Operation(std::move(handler), *core, parts).start();
            },
            token, stream_detail::WriteParts::of(buffers));
    }

    // Sends close_notify, then waits for the peer's unless it has come already.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return initiate<stream_detail::Action::Shutdown, void(boost::system::error_code)>(std::forward<Token>(token),
                                                                                          nullptr, 0);
    }

private:
    explicit TlsStream(std::unique_ptr<stream_detail::Core> core) : core_(std::move(core)) {}
    [[nodiscard]] static errors::Result<TlsStream> make(boost::asio::ip::tcp::socket socket,
                                                        boost::asio::ssl::context& context, bool server);
    boost::system::error_code write_parts_now(const stream_detail::WriteParts& parts, std::size_t& written,
                                              bool& queued);

    template <stream_detail::Action kAction, class Signature, class Token>
    auto initiate(Token&& token, void* data, std::size_t size) {
        return boost::asio::async_initiate<Token, Signature>(
            [core = core_.get()](auto handler, void* into, std::size_t room) {
                using Operation = stream_detail::Operation<kAction, decltype(handler)>;
                Operation(std::move(handler), *core, into, room).start();
            },
            token, data, size);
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

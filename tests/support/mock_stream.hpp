/*
 * Turns asynchronous I/O into steps a test takes by hand. Starting an operation parks its
 * type-erased handler in the shared `State`; a later `push_read`, `complete_write` or
 * `complete_shutdown`, or the caller's cancellation, takes the handler out and posts it to the
 * executor. Pushed read data queues up and may come before the read that wants it, whereas
 * completing a write or shutdown that has not started does nothing. One operation of each kind can
 * be pending at a time.
 */
#pragma once

// A byte stream whose reads, writes and shutdown stay pending until the test completes
// them; each honours per-operation cancellation (operation_aborted). Handlers are
// only ever moved-from or swapped: this Asio's move assignment of
// any_completion_handler recurses without end.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>

namespace kestrune::testing {

class MockStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using error_code = boost::system::error_code;
    using IoHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
    using ShutdownHandler = boost::asio::any_completion_handler<void(error_code)>;

    // The state lives on the heap, because pending operations and cancellation slots hold a raw
    // pointer to it that must survive a move of the stream; the stream itself has to outlive them.
    explicit MockStream(executor_type executor) : state_(std::make_unique<State>(std::move(executor))) {}

    executor_type get_executor() const { return state_->executor; }

    // Data for reads: completes a pending read or waits for the next one.
    void push_read(std::string data) {
        // A chunk with neither data nor error, from an empty string, completes a read with 0 bytes
        // and no error.
        state_->incoming.push_back({std::move(data), {}});
        state_->serve_read();
    }
    void push_read_error(error_code ec) {
        state_->incoming.push_back({{}, ec});
        state_->serve_read();
    }
    // Completes the pending write, taking all its bytes, or with `ec`.
    void complete_write(error_code ec = {}) { state_->finish_write(ec); }
    void complete_shutdown(error_code ec = {}) {
        auto handler = std::move(state_->shutdown);
        if (handler) state_->post(std::move(handler), ec);
    }

    [[nodiscard]] bool read_pending() const { return static_cast<bool>(state_->read); }
    [[nodiscard]] bool write_pending() const { return static_cast<bool>(state_->write); }
    [[nodiscard]] bool shutdown_pending() const { return static_cast<bool>(state_->shutdown); }
    [[nodiscard]] const std::string& written() const { return state_->written; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [state = state_.get(), buffers](auto handler) {
                // Only the first buffer of the sequence is filled, so a read returns at most that
                // buffer's size.
                state->read_buffer = boost::asio::buffer(*boost::asio::buffer_sequence_begin(buffers));
                IoHandler(std::move(handler)).swap(state->read);
                hook(state->read, state, &State::read);
                // Data pushed before the read started completes it now, still through a post.
                state->serve_read();
            },
            token);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [state = state_.get(), buffers](auto handler) {
                // The bytes are copied as the write starts; they reach `written` only if the write
                // completes without error.
                state->write_data.assign(boost::asio::buffers_begin(buffers), boost::asio::buffers_end(buffers));
                IoHandler(std::move(handler)).swap(state->write);
                hook(state->write, state, &State::write);
            },
            token);
    }

    template <class Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [state = state_.get()](auto handler) {
                ShutdownHandler(std::move(handler)).swap(state->shutdown);
                // The type-erased handler carries the caller's cancellation on its own slot.
                auto slot = state->shutdown.get_cancellation_slot();
                if (slot.is_connected()) {
                    slot.assign([state](boost::asio::cancellation_type_t) {
                        auto pending = std::move(state->shutdown);
                        if (pending) state->post(std::move(pending), boost::asio::error::operation_aborted);
                    });
                }
            },
            token);
    }

private:
    // One scripted read result: either bytes, which several reads may share, or an error, which
    // ends exactly one read.
    struct Chunk {
        std::string data;
        error_code ec;
    };

    struct State {
        explicit State(executor_type ex) : executor(std::move(ex)) {}
        executor_type executor;
        std::deque<Chunk> incoming;
        boost::asio::mutable_buffer read_buffer;
        IoHandler read;
        std::string write_data;
        std::string written;
        IoHandler write;
        ShutdownHandler shutdown;

        // Pairs the waiting read with the oldest chunk, and returns at once unless both exist; it
        // is called from either side, so their order does not matter.
        void serve_read() {
            if (!read || incoming.empty()) return;
            Chunk& chunk = incoming.front();
            auto handler = take(read);
            if (chunk.ec) {
                // Copied out before `pop_front` destroys the chunk it lives in.
                const error_code ec = chunk.ec;
                incoming.pop_front();
                post(std::move(handler), ec, std::size_t{0});
                return;
            }
            const std::size_t n = boost::asio::buffer_copy(read_buffer, boost::asio::buffer(chunk.data));
            // What did not fit stays at the front: "hello" read into a 2-byte buffer delivers "he"
            // and leaves "llo" for the next read.
            chunk.data.erase(0, n);
            if (chunk.data.empty()) incoming.pop_front();
            post(std::move(handler), error_code{}, n);
        }

        // A failed write reports 0 bytes and leaves `written` unchanged.
        void finish_write(error_code ec) {
            if (!write) return;
            auto handler = take(write);
            std::size_t n = 0;
            if (!ec) {
                written += write_data;
                n = write_data.size();
            }
            post(std::move(handler), ec, n);
        }

        template <class Handler, class... Args>
        void post(Handler handler, Args... args) {
            // Handlers run from the executor and not inside the test's call or the initiating
            // function, as Asio requires of asynchronous operations.
            boost::asio::post(executor,
                              [handler = std::move(handler), args...]() mutable { std::move(handler)(args...); });
        }

        // Moving out leaves the slot empty, which is how `read_pending` and the completion paths
        // know that the operation is over.
        static IoHandler take(IoHandler& slot) {
            IoHandler handler = std::move(slot);
            return handler;
        }
    };

    // Per-operation cancellation: a cancelled operation ends with operation_aborted.
    // The type-erased handler carries the caller's cancellation on its own slot.
    static void hook(IoHandler& handler, State* state, IoHandler State::*which) {
        auto slot = handler.get_cancellation_slot();
        if (!slot.is_connected()) return;
        // Whichever of completion and cancellation takes the handler first wins; the other then
        // finds the member empty and does nothing.
        slot.assign([state, which](boost::asio::cancellation_type_t) {
            auto pending = State::take(state->*which);
            if (pending) state->post(std::move(pending), boost::asio::error::operation_aborted, std::size_t{0});
        });
    }

    std::unique_ptr<State> state_;
};

// A WebSocket layer's teardown of the mock is its shutdown.
template <class Handler>
void async_teardown(boost::beast::role_type /*role*/, MockStream& stream, Handler&& handler) {
    stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace kestrune::testing

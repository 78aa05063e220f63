// Orbel frames read off a QUIC stream whose bytes come from an untrusted peer, in pieces of
// any size. The reader must never crash, never ask the stream for more than it may buffer
// ahead of what arrived, and leave every returned buffer exactly as large as its frame.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "quic/orbelreader/quic_orbel_message_reader.hpp"

namespace {

namespace asio = boost::asio;
namespace gw = kestrune::common::gateway_errors;
using kestrune::quic::orbelreader::kGrowthStep;
using kestrune::quic::orbelreader::QuicOrbelMessageReader;
using kestrune::quic::transport::StreamCode;
using kestrune::quic::transport::StreamOutcome;

void check(bool condition) {
    if (!condition) std::abort();
}

// A stream of the input's bytes, handed out in pieces whose sizes the input's first bytes choose.
class InputStream {
public:
    // Chunk reads are part of the reader contract; the message reader itself never asks for one.
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        [[nodiscard]] std::span<const std::uint8_t> span() const { return bytes; }
    };

    InputStream(std::span<const std::uint8_t> sizes, std::span<const std::uint8_t> bytes)
        : sizes_(sizes), bytes_(bytes) {}
    InputStream(InputStream&&) noexcept = default;
    InputStream& operator=(InputStream&&) noexcept = default;

    asio::awaitable<StreamOutcome<std::optional<std::size_t>>> read_buffer(std::span<std::uint8_t> buffer) {
        co_return take(buffer);
    }

    std::optional<StreamOutcome<std::optional<Chunk>>> try_read_chunk(std::size_t max) {
        Chunk chunk{std::vector<std::uint8_t>(std::min(max, kGrowthStep))};
        auto read = take(chunk.bytes);
        if (!read) return StreamOutcome<std::optional<Chunk>>();
        chunk.bytes.resize(*read);
        return StreamOutcome<std::optional<Chunk>>(std::move(chunk));
    }
    // The input never waits: the read completes with what the try gives.
    template <class Token>
    auto async_read_chunk(std::size_t max, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, StreamOutcome<std::optional<Chunk>>)>(
            [this](auto handler, std::size_t size) {
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), read = std::move(*try_read_chunk(size))]() mutable {
                    std::move(handler)(boost::system::error_code{}, std::move(read));
                });
            },
            token, max);
    }
    asio::awaitable<StreamOutcome<void>> read_exact(std::span<std::uint8_t> buffer) {
        check(buffer.size() <= kGrowthStep);
        std::size_t filled = 0;
        while (filled < buffer.size()) {
            auto read = co_await read_buffer(buffer.subspan(filled));
            if (!*read) {
                co_return std::unexpected(gw::GatewayError(gw::ConnectionClosed{gw::CloseReason::ErrorIO}, std::nullopt,
                                                           false, kestrune::common::errors::Error("finished early")));
            }
            filled += **read;
        }
        co_return StreamOutcome<void>{};
    }

    void stop(StreamCode /*code*/) { bytes_ = {}; }

private:
    // The next piece into `buffer`; none at the end of the input.
    std::optional<std::size_t> take(std::span<std::uint8_t> buffer) {
        check(buffer.size() <= kGrowthStep);
        if (bytes_.empty()) return std::nullopt;
        std::size_t piece = sizes_.empty() ? bytes_.size() : std::size_t{sizes_[next_++ % sizes_.size()]} + 1;
        piece = std::min({piece, buffer.size(), bytes_.size()});
        std::copy_n(bytes_.begin(), piece, buffer.begin());
        bytes_ = bytes_.subspan(piece);
        return piece;
    }

    std::span<const std::uint8_t> sizes_;
    std::span<const std::uint8_t> bytes_;
    std::size_t next_ = 0;
};

asio::awaitable<void> read_all(InputStream& stream) {
    QuicOrbelMessageReader<InputStream> reader(stream);
    for (;;) {
        auto message = co_await reader.read_next_message();
        if (!message) co_return;
        check(message->buffer().capacity() == message->buffer().size());
        if (const auto& payload = message->payload()) check(payload->capacity() == payload->size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    // The first byte tells how many of the following bytes are piece sizes.
    const std::size_t sizes = input.empty() ? 0 : std::min<std::size_t>(input[0] % 16, input.size() - 1);
    InputStream stream(input.subspan(input.empty() ? 0 : 1, sizes), input.subspan(input.empty() ? 0 : 1 + sizes));
    asio::io_context io;
    asio::co_spawn(io, read_all(stream), asio::detached);
    io.run();
    return 0;
}

#include "ppv2_parser/tcp.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ppv2_parser/parser.hpp"

namespace ppv2_parser {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::vector<std::uint8_t>, Ppv2ParseError>> tcp_try_extract_header_length(
    asio::ip::tcp::socket& socket) {
    constexpr auto kSignatureSize = sizeof kSignature;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);

    // The fixed part arrives in as many pieces as the network makes of it. Reading (never
    // past its 16 bytes) rather than peeking lets each wait end only when something new
    // has arrived, and each piece is checked against the signature at once.
    std::array<std::uint8_t, kFixedHeaderSize> fixed{};
    std::size_t received = 0;
    while (received < kFixedHeaderSize) {
        auto [error, count] = co_await socket.async_read_some(
            asio::buffer(fixed.data() + received, kFixedHeaderSize - received), token);
        const std::size_t checked_to = std::min(received + count, kSignatureSize);
        if (received < checked_to &&
            !std::equal(fixed.begin() + received, fixed.begin() + checked_to, std::begin(kSignature) + received)) {
            co_return std::unexpected(Ppv2ParseError::missing_signature());
        }
        received += count;
        if (error == asio::error::eof && received < kSignatureSize) {
            co_return std::unexpected(Ppv2ParseError::missing_signature());
        }
        if (error) co_return std::unexpected(Ppv2ParseError::unexpected_end());
    }

    const std::size_t length = (std::size_t{fixed[14]} << 8) | fixed[15];
    std::vector<std::uint8_t> header(kFixedHeaderSize + length);
    std::copy(fixed.begin(), fixed.end(), header.begin());
    if (length > 0) {
        auto [error, count] = co_await asio::async_read(socket, asio::buffer(header.data() + kFixedHeaderSize, length),
                                                        token);
        if (error || count != length) co_return std::unexpected(Ppv2ParseError::unexpected_end());
    }
    co_return header;
}

}  // namespace ppv2_parser

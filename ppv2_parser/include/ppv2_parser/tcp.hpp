#pragma once

// Taking a PROXY v2 header off an accepted TCP stream before TLS starts on it.

#include <cstdint>
#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ppv2_parser/parse_error.hpp"

namespace ppv2_parser {

// Reads exactly the header's bytes off `socket` (16 + L, never more) and returns them,
// for `parse_header`. The first bytes are checked against the signature as they arrive:
// a stream that is not a PROXY v2 one fails with `MissingSignature` as soon as a byte
// differs, or when it ends before 12 bytes; an end or an I/O error later gives
// `UnexpectedEnd`. It has no deadline of its own: the caller cancels it.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Ppv2ParseError>> tcp_try_extract_header_length(
    boost::asio::ip::tcp::socket& socket);

}  // namespace ppv2_parser

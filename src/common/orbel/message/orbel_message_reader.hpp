#pragma once

// A source of Orbel frames. Transports implement it (the WebSocket reader, the QUIC
// stream reader), each with its own error type. A reader obtains the 8 header bytes,
// decodes them with OrbelHeader::from_buffer, obtains exactly B + padding further
// bytes behind them in one vector, then exactly P payload bytes when P is not 0, and
// assembles the frame with OrbelMessage::create. It is used by one task at a time.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "common/orbel/message/orbel_message.hpp"

namespace kestrune::common::message {

template <class E>
class OrbelMessageReader {
public:
    using error_type = E;

    virtual ~OrbelMessageReader() = default;

    // The next complete frame, or the transport's error.
    virtual boost::asio::awaitable<std::expected<OrbelMessage, E>> read_next_message() = 0;
};

}  // namespace kestrune::common::message

#pragma once

// One WebSocket message of either connection of a path, as our layer delivers it: the
// side it came from, its kind, its payload and, for a close, its optional close frame.
// Both roles share the type, so a message read on one connection is sent on the other
// as it is: kind, payload, code and reason pass unchanged.

#include <cstdint>
#include <optional>
#include <string>

#include "common/gateway_errors/gateway_error.hpp"

namespace kestrune::http::websocket_protocol {

using common::gateway_errors::Side;

enum class MessageKind { Text, Binary, Ping, Pong, Close };

// A close frame's content. Codes are carried as numbers, whatever range they fall in.
struct CloseFrame {
    std::uint16_t code = 0;
    std::string reason;
    friend bool operator==(const CloseFrame&, const CloseFrame&) = default;
};

struct Message {
    Side side = Side::ClientSide;
    MessageKind kind = MessageKind::Binary;
    // Text, binary, ping and pong bytes; empty for a close (its content is `close`).
    std::string payload;
    // A close that carried a code; none for a close without payload and every other kind.
    std::optional<CloseFrame> close;

    // The code of a close that carries one.
    [[nodiscard]] std::optional<std::uint16_t> close_code() const {
        if (kind != MessageKind::Close || !close) return std::nullopt;
        return close->code;
    }

    friend bool operator==(const Message&, const Message&) = default;
};

[[nodiscard]] std::string_view name(MessageKind kind);

}  // namespace kestrune::http::websocket_protocol

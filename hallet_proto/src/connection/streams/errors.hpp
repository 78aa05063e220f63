#pragma once

// What the stream operations of the application side report: each a small value the
// asynchronous layer maps to its own results.

#include <string>
#include <variant>

#include <fmt/format.h>

#include "hallet_proto/varint.hpp"

namespace hallet_proto::connection::streams::errors {

// The stream is unknown, or its half is in a state that refuses the operation.
struct ClosedStream {
    friend bool operator==(ClosedStream, ClosedStream) = default;
};
// No credit now; a `Writable` event follows when there is.
struct Blocked {
    friend bool operator==(Blocked, Blocked) = default;
};
// The peer asked us to stop sending, with this code.
struct Stopped {
    VarInt code;
    friend bool operator==(Stopped, Stopped) = default;
};

using WriteError = std::variant<Blocked, Stopped, ClosedStream>;
using FinishError = std::variant<Stopped, ClosedStream>;

[[nodiscard]] std::string describe(const WriteError& error);

}  // namespace hallet_proto::connection::streams::errors

#pragma once

// The failure to frame a message: the 8-byte header of an Orbel frame is missing or
// states lengths beyond the frame limit.

#include <string>
#include <utility>

#include "common/errors/display_format.hpp"
#include "common/errors/error.hpp"

namespace kestrune::common::errors {

class ParseError {
public:
    enum class Kind { BufferLengthTooSmall, MessageLengthTooBig };

    static ParseError buffer_length_too_small(std::string text) {
        return ParseError(Kind::BufferLengthTooSmall, std::move(text));
    }
    static ParseError message_length_too_big(std::string text) {
        return ParseError(Kind::MessageLengthTooBig, std::move(text));
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The carried text, without the case's prefix.
    [[nodiscard]] const std::string& text() const { return text_; }

    // "Buffer Length Too Small: {text}" or "Message Length Too Big: {text}".
    [[nodiscard]] std::string display() const;
    // "BufferLengthTooSmall(\"{text}\")" or "MessageLengthTooBig(\"{text}\")".
    [[nodiscard]] std::string debug() const { return std::string(case_name()) + "(" + debug_quote(text_) + ")"; }

    // The error as the root of a chain: its display text, no source.
    [[nodiscard]] Error into_error() const { return Error(display()); }

    friend bool operator==(const ParseError&, const ParseError&) = default;

private:
    ParseError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    [[nodiscard]] std::string_view case_name() const;

    Kind kind_;
    std::string text_;
};

}  // namespace kestrune::common::errors

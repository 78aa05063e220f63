/*
 * Turns the case and carried text into the prefixed display form, and supplies the bare case name
 * that debug() puts before the quoted text.
 */
#include "common/errors/parse_error.hpp"

namespace kestrune::common::errors {

std::string_view ParseError::case_name() const {
    switch (kind_) {
        case Kind::BufferLengthTooSmall: return "BufferLengthTooSmall";
        case Kind::MessageLengthTooBig: return "MessageLengthTooBig";
    }
    // Reached only if kind_ holds neither listed value.
    return "MessageLengthTooBig";
}

std::string ParseError::display() const {
    switch (kind_) {
        case Kind::BufferLengthTooSmall: return "Buffer Length Too Small: " + text_;
        case Kind::MessageLengthTooBig: return "Message Length Too Big: " + text_;
    }
    return text_;
}

}  // namespace kestrune::common::errors

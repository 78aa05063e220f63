#pragma once

// The one error chain of the program: a root cause plus the context messages added
// on the way out. Every fallible function returns std::expected<T, Error> (or a typed
// error that converts into an Error when it joins a chain).

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrune::common::errors {

// One link of a chain. Entries that came from a system or library error keep its
// code, so classification never has to parse text.
struct ErrorEntry {
    std::string text;
    std::optional<std::error_code> code;
};

class Error {
public:
    // A root cause given as a message.
    explicit Error(std::string message);
    // A root cause from a system or library error; its text is code.message().
    explicit Error(std::error_code code);
    // A root cause with its code and a text of the caller's choice.
    Error(std::error_code code, std::string text);
    // A chain given entry by entry, outermost first; an empty list gives one empty entry.
    [[nodiscard]] static Error from_entries(std::vector<ErrorEntry> entries);

    // Returns this error with `message` as the new outermost entry.
    [[nodiscard]] Error context(std::string message) &&;
    [[nodiscard]] Error context(std::string message) const&;

    // Entries from the outermost to the root; never empty.
    [[nodiscard]] std::span<const ErrorEntry> entries() const { return entries_; }
    [[nodiscard]] const ErrorEntry& outermost() const { return entries_.front(); }
    [[nodiscard]] const ErrorEntry& root() const { return entries_.back(); }

    // Display form: the outermost entry's text only.
    [[nodiscard]] const std::string& display() const { return entries_.front().text; }
    // Alternate form: every entry, outermost first, joined by ": ".
    [[nodiscard]] std::string alternate() const;
    // Debug form: the outermost text and, when there are causes, an empty line,
    // "Caused by:" and one indented line per cause (numbered from "    0: " when more than
    // one). The later lines of a multi-line cause sit under the text of its first line.
    [[nodiscard]] std::string debug() const;

    // The chain below the outermost entry; none for a single entry.
    [[nodiscard]] std::optional<Error> source() const;
    // The first code met walking from the outermost entry to the root.
    [[nodiscard]] std::optional<std::error_code> find_code() const;

private:
    explicit Error(std::vector<ErrorEntry> entries) : entries_(std::move(entries)) {}
    std::vector<ErrorEntry> entries_;  // outermost first
};

template <class T>
using Result = std::expected<T, Error>;

// A failed Result with `message` as its root.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::error_code code) { return std::unexpected(Error(code)); }

// Adds a context message to the error of a failed Result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T>&& result, std::string message) {
    if (result) return std::move(result);
    return std::unexpected(std::move(result.error()).context(std::move(message)));
}

// The start-up report: "Error: " followed by the debug form, and a final line end.
std::string format_report(const Error& error);

// Text between double quotes with `"`, `\`, `\t`, `\r`, `\n`, `\0` escaped, other control
// characters as `\u{1b}` and bytes that are not valid UTF-8 as `\x..`. The controls escaped
// are C0, DEL, C1, the line and paragraph separators and the bidirectional controls, so the
// result can stand in a log line whatever the input.
std::string debug_quote(std::string_view text);

}  // namespace kestrune::common::errors

// Propagation, the one way a function hands a failure on to its caller. Each macro
// evaluates a Result once; on failure the enclosing function returns its error, with
// `message` added outermost in the _CONTEXT forms (the message is only evaluated then, so
// it may format); on success the _ASSIGN forms move the value into `target`. The CO_ forms
// are the same for coroutines (`co_return`). The error type of the expression must convert
// to the caller's. The expression may also name a Result the caller keeps and reads after
// the check (`auto fd = open(path); KESTRUNE_TRY(fd); use(*fd);`): on failure its error is
// moved out, on success it is left untouched. Write the error path by hand only when it
// does more than pass the error on (logging, a different error, a fallback).
#define KESTRUNE_TRY(expression) KESTRUNE_TRY_CHECK_(return, KESTRUNE_TRY_NAME_, expression, )
#define KESTRUNE_TRY_CONTEXT(expression, message) \
    KESTRUNE_TRY_CHECK_(return, KESTRUNE_TRY_NAME_, expression, .context(message))
#define KESTRUNE_TRY_ASSIGN(target, expression) KESTRUNE_TRY_ASSIGN_(return, KESTRUNE_TRY_NAME_, target, expression, )
#define KESTRUNE_TRY_ASSIGN_CONTEXT(target, expression, message) \
    KESTRUNE_TRY_ASSIGN_(return, KESTRUNE_TRY_NAME_, target, expression, .context(message))

#define KESTRUNE_CO_TRY(expression) KESTRUNE_TRY_CHECK_(co_return, KESTRUNE_TRY_NAME_, expression, )
#define KESTRUNE_CO_TRY_CONTEXT(expression, message) \
    KESTRUNE_TRY_CHECK_(co_return, KESTRUNE_TRY_NAME_, expression, .context(message))
#define KESTRUNE_CO_TRY_ASSIGN(target, expression) \
    KESTRUNE_TRY_ASSIGN_(co_return, KESTRUNE_TRY_NAME_, target, expression, )
#define KESTRUNE_CO_TRY_ASSIGN_CONTEXT(target, expression, message) \
    KESTRUNE_TRY_ASSIGN_(co_return, KESTRUNE_TRY_NAME_, target, expression, .context(message))

// The machinery. Each expansion names its Result afresh, so that a propagation inside a
// lambda that is itself the expression of another one hides no outer name.
#define KESTRUNE_TRY_JOIN_(a, b) a##b
#define KESTRUNE_TRY_UNIQUE_(a, b) KESTRUNE_TRY_JOIN_(a, b)
#define KESTRUNE_TRY_NAME_ KESTRUNE_TRY_UNIQUE_(kestrune_try_result_, __COUNTER__)
#define KESTRUNE_TRY_PROPAGATE_(ret, result, expression, add_context) \
    auto&& result = (expression);                                     \
    if (!result) ret std::unexpected(std::move(result.error()) add_context)
#define KESTRUNE_TRY_CHECK_(ret, result, expression, add_context)      \
    do {                                                               \
        KESTRUNE_TRY_PROPAGATE_(ret, result, expression, add_context); \
    } while (false)
#define KESTRUNE_TRY_ASSIGN_(ret, result, target, expression, add_context) \
    do {                                                                   \
        KESTRUNE_TRY_PROPAGATE_(ret, result, expression, add_context);     \
        (target) = std::move(*result);                                     \
    } while (false)

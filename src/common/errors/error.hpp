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
// `message` added outermost in the _CONTEXT forms; on success the _ASSIGN forms move the
// value into `target`. The CO_ forms are the same for coroutines (`co_return`).
// The error type of the expression must convert to the caller's.
#define KESTRUNE_PROPAGATE_IMPL_(ret, result_, expression, on_error, on_value) \
    do {                                                                     \
        auto&& result_ = (expression);                                       \
        if (!result_) ret std::unexpected(on_error);                         \
        on_value;                                                            \
    } while (false)

#define KESTRUNE_TRY(expression) \
    KESTRUNE_PROPAGATE_IMPL_(return, try_result_, expression, std::move(try_result_.error()), (void)0)
#define KESTRUNE_TRY_CONTEXT(expression, message)                                                      \
    KESTRUNE_PROPAGATE_IMPL_(return, try_result_, expression, std::move(try_result_.error()).context(message), \
                             (void)0)
#define KESTRUNE_TRY_ASSIGN(target, expression)                                                \
    KESTRUNE_PROPAGATE_IMPL_(return, try_result_, expression, std::move(try_result_.error()), \
                             (target) = std::move(*try_result_))
#define KESTRUNE_TRY_ASSIGN_CONTEXT(target, expression, message)                                               \
    KESTRUNE_PROPAGATE_IMPL_(return, try_result_, expression, std::move(try_result_.error()).context(message), \
                             (target) = std::move(*try_result_))

#define KESTRUNE_CO_TRY(expression) \
    KESTRUNE_PROPAGATE_IMPL_(co_return, try_result_, expression, std::move(try_result_.error()), (void)0)
#define KESTRUNE_CO_TRY_CONTEXT(expression, message)                                                      \
    KESTRUNE_PROPAGATE_IMPL_(co_return, try_result_, expression, std::move(try_result_.error()).context(message), \
                             (void)0)
#define KESTRUNE_CO_TRY_ASSIGN(target, expression)                                                \
    KESTRUNE_PROPAGATE_IMPL_(co_return, try_result_, expression, std::move(try_result_.error()), \
                             (target) = std::move(*try_result_))
#define KESTRUNE_CO_TRY_ASSIGN_CONTEXT(target, expression, message)                                               \
    KESTRUNE_PROPAGATE_IMPL_(co_return, try_result_, expression, std::move(try_result_.error()).context(message), \
                             (target) = std::move(*try_result_))

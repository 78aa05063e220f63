#pragma once

// Lets fmt (and so the log front) write any error value of this program by its display
// text: `KLOG_WARN("Throttling refused: {}", error)` shows `error.display()`.

#include <concepts>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrune::common::errors {

template <class T>
concept Displayable = requires(const T& value) {
    { value.display() } -> std::convertible_to<std::string_view>;
};

}  // namespace kestrune::common::errors

template <class T>
    requires kestrune::common::errors::Displayable<T>
struct fmt::formatter<T, char> : fmt::formatter<std::string_view, char> {
    template <class FormatContext>
    auto format(const T& value, FormatContext& ctx) const -> decltype(ctx.out()) {
        const std::string text(value.display());
        return fmt::formatter<std::string_view, char>::format(text, ctx);
    }
};

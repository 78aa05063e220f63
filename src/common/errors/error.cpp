#include "common/errors/error.hpp"

#include <fmt/format.h>

namespace kestrune::common::errors {

Error::Error(std::string message) { entries_.push_back({std::move(message), std::nullopt}); }

Error::Error(std::error_code code) { entries_.push_back({code.message(), code}); }

Error::Error(std::error_code code, std::string text) { entries_.push_back({std::move(text), code}); }

Error Error::from_entries(std::vector<ErrorEntry> entries) {
    if (entries.empty()) entries.push_back({std::string(), std::nullopt});
    return Error(std::move(entries));
}

Error Error::context(std::string message) && {
    entries_.insert(entries_.begin(), ErrorEntry{std::move(message), std::nullopt});
    return std::move(*this);
}

Error Error::context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

std::string Error::alternate() const {
    std::string out;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i != 0) out += ": ";
        out += entries_[i].text;
    }
    return out;
}

namespace {

constexpr std::string_view kNumberedIndent = "       ";  // under "    0: "
constexpr std::string_view kPlainIndent = "    ";

// Writes one cause; the later lines of a multi-line text sit under its first line's text,
// and empty lines stay empty.
void append_cause(std::string& out, std::string_view prefix, std::string_view indent, std::string_view text) {
    out += prefix;
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!first && !line.empty()) out += indent;
        out += line;
        out += '\n';
        first = false;
        if (end == std::string_view::npos) break;
        start = end + 1;
        if (start == text.size()) break;  // a trailing line end adds no empty line
    }
}

}  // namespace

std::string Error::debug() const {
    std::string out = entries_.front().text;
    if (entries_.size() == 1) return out;
    out += "\n\nCaused by:\n";
    const bool numbered = entries_.size() > 2;
    for (std::size_t i = 1; i < entries_.size(); ++i) {
        // Numbers are right-aligned in five columns, so the text always starts at column 7.
        const std::string prefix = numbered ? fmt::format("{:>5}: ", i - 1) : std::string(kPlainIndent);
        append_cause(out, prefix, numbered ? kNumberedIndent : kPlainIndent, entries_[i].text);
    }
    out.pop_back();  // the final line end belongs to the report, not to the form
    return out;
}

std::optional<Error> Error::source() const {
    if (entries_.size() == 1) return std::nullopt;
    return Error(std::vector<ErrorEntry>(entries_.begin() + 1, entries_.end()));
}

std::optional<std::error_code> Error::find_code() const {
    for (const auto& entry : entries_) {
        if (entry.code) return entry.code;
    }
    return std::nullopt;
}

std::string format_report(const Error& error) { return "Error: " + error.debug() + "\n"; }

}  // namespace kestrune::common::errors

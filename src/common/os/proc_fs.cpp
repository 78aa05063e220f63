/*
 * Reads small text files below a configurable root and turns them into numbers. Each file-reading
 * method loads the text through read_proc_file and hands it to a free parser, which walks a
 * string_view over that text and returns plain values, so nothing refers to the buffer afterwards.
 * The two parsers that can fail name the missing or invalid field together with the path they were
 * given. The directory checks use error codes instead of exceptions.
 */
#include "common/os/proc_fs.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/os/file_reading.hpp"

namespace kestrune::common::os {

using errors::Error;
using errors::Result;

namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

// Text made only of blanks gives an empty view. The early return matters because the arithmetic
// below needs both searches to succeed.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The next blank-separated token of `text`, consumed; empty at the end.
std::string_view next_token(std::string_view& text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(first);
    // With no blank left the search gives npos, and min turns that into the text's size, so a last
    // token without a trailing newline is still taken whole.
    const auto end = std::min(text.find_first_of(kBlanks), text.size());
    const auto token = text.substr(0, end);
    text.remove_prefix(end);
    return token;
}

// The whole token has to be a number: "12x" stops at the x and is refused, as is an empty token.
// For an unsigned type a leading minus is refused too.
template <class T>
std::optional<T> parse_number(std::string_view token) {
    T value{};
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc{} || end != token.data() + token.size()) return std::nullopt;
    return value;
}

Error missing_field(std::string_view field, std::string_view source) {
    return Error(fmt::format("Missing field '{}' in {}", field, source));
}

Error invalid_field(std::string_view field, std::string_view source) {
    return Error(fmt::format("Invalid field '{}' in {}", field, source));
}

Result<std::string> read_proc_file(const std::filesystem::path& path, std::size_t cap) {
    auto content = read_file(path, cap);
    if (!content)
        return std::unexpected(std::move(content.error()).context(fmt::format("Cannot read {}", path.string())));
    return content;
}

// sysconf gives -1 on failure, which would become a huge number if cast, so anything not positive
// is reported as 0.
std::uint64_t system_value(int name) {
    const long value = ::sysconf(name);
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

}  // namespace

ProcFs ProcFs::system() { return ProcFs("/proc", system_value(_SC_CLK_TCK), system_value(_SC_PAGESIZE)); }

std::size_t count_processors(std::string_view cpuinfo) {
    std::size_t count = 0;
    for (std::size_t start = 0; start < cpuinfo.size();) {
        const auto end = std::min(cpuinfo.find('\n', start), cpuinfo.size());
        const auto line = cpuinfo.substr(start, end - start);
        // Steps over the newline. On a last line without one, end is the size, so start passes it
        // and the loop ends.
        start = end + 1;
        const auto colon = line.find(':');
        // The key must match as a whole once trimmed: "processor\t: 0" counts, while a line that
        // has the word only in its value does not.
        if (colon != std::string_view::npos && trim(line.substr(0, colon)) == "processor") ++count;
    }
    return count;
}

Result<LoadAverages> parse_load_averages(std::string_view text, std::string_view source) {
    static constexpr std::array<std::string_view, 3> kFields = {"one minute", "five minutes", "fifteen minutes"};
    std::array<float, 3> values{};
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        // Just three tokens are consumed, so in "0.52 0.58 0.59 1/467 12345" the last two are
        // never looked at.
        const auto token = next_token(text);
        if (token.empty()) return std::unexpected(missing_field(kFields[i], source));
        const auto value = parse_number<float>(token);
        // The kernel writes fixed-point figures: no sign, no infinity, no NaN.
        if (!value || !std::isfinite(*value) || *value < 0) return std::unexpected(invalid_field(kFields[i], source));
        values[i] = *value;
    }
    return LoadAverages{values[0], values[1], values[2]};
}

Result<ProcessStat> parse_process_stat(std::string_view text, std::string_view source) {
    // The command name (field 2) is in parentheses and may itself hold blanks and ")":
    // the fields after it start behind the last ")".
    const auto close = text.rfind(')');
    // For "7 (a) b) S 1" the last parenthesis is the one after b, which leaves " S 1" and makes S
    // the token at index 0.
    if (close == std::string_view::npos) return std::unexpected(missing_field("comm", source));
    text.remove_prefix(close + 1);

    // Positions counted from the state (field 3), the first field after the name.
    struct Field {
        std::string_view name;
        // The field number counted from 1, less 3: utime is field 14, hence index 11.
        std::size_t index;
        std::uint64_t ProcessStat::*member;
    };
    // Entries must stay in ascending index order, because the text is consumed in a single forward
    // pass. An entry placed too late would find no token to read and fail as invalid.
    static constexpr std::array<Field, 7> kFields = {{
        {"utime", 11, &ProcessStat::utime},
        {"stime", 12, &ProcessStat::stime},
        {"cutime", 13, &ProcessStat::cutime},
        {"cstime", 14, &ProcessStat::cstime},
        {"num_threads", 17, &ProcessStat::num_threads},
        {"vsize", 20, &ProcessStat::vsize},
        {"rss", 21, &ProcessStat::rss},
    }};
    ProcessStat stat;
    std::size_t index = 0;
    for (const auto& field : kFields) {
        std::string_view token;
        // Skips to the wanted field and keeps its token. For utime it takes 12 tokens, leaving
        // index at 12; stime then takes one, and num_threads takes three, at 15, 16 and 17.
        while (index <= field.index) {
            token = next_token(text);
            if (token.empty()) return std::unexpected(missing_field(field.name, source));
            ++index;
        }
        const auto value = parse_number<std::uint64_t>(token);
        if (!value) return std::unexpected(invalid_field(field.name, source));
        stat.*field.member = *value;
    }
    return stat;
}

Result<std::size_t> ProcFs::processor_count() const {
    auto content = read_proc_file(root_ / "cpuinfo", kMaxCpuinfoSize);
    KESTRUNE_TRY(content);
    return count_processors(*content);
}

Result<LoadAverages> ProcFs::load_averages() const {
    const auto path = root_ / "loadavg";
    auto content = read_proc_file(path, kMaxProcFileSize);
    KESTRUNE_TRY(content);
    return parse_load_averages(*content, path.string());
}

Result<void> ProcFs::check_self() const {
    const auto path = root_ / "self";
    std::error_code ec;
    // Constructing the iterator opens the directory, which is the whole check; the entries are not
    // walked.
    std::filesystem::directory_iterator listing(path, ec);
    if (ec) return std::unexpected(Error(ec).context(fmt::format("Cannot read {}", path.string())));
    return {};
}

Result<ProcessStat> ProcFs::self_stat() const {
    const auto path = root_ / "self" / "stat";
    auto content = read_proc_file(path, kMaxProcFileSize);
    KESTRUNE_TRY(content);
    return parse_process_stat(*content, path.string());
}

Result<std::size_t> ProcFs::self_fd_count() const {
    const auto path = root_ / "self" / "fd";
    std::error_code ec;
    std::filesystem::directory_iterator entry(path, ec);
    std::size_t count = 0;
    // The error is tested before the end, since a failed increment also yields the end iterator. A
    // listing that breaks off midway is thus reported as an error and not as a short count.
    for (; !ec && entry != std::filesystem::directory_iterator(); entry.increment(ec)) ++count;
    if (ec) return std::unexpected(Error(ec).context(fmt::format("Cannot read {}", path.string())));
    return count;
}

}  // namespace kestrune::common::os

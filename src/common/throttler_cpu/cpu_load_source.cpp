/*
 * Reads the processor count and the one-minute load from text files under a /proc root that the
 * caller names. Each function reads its file whole, up to a cap, then scans it through views into
 * that text; nothing is cached between calls.
 */
#include "common/throttler_cpu/cpu_load_source.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "common/os/file_reading.hpp"

namespace kestrune::common::throttler_cpu {

namespace {
// /proc/loadavg is one short line; cpuinfo grows with the processors.
constexpr std::size_t kLoadavgCap = std::size_t{1} << 20;
constexpr std::size_t kCpuinfoCap = std::size_t{16} << 20;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

errors::Result<std::size_t> read_cpu_count(const std::filesystem::path& proc_root) {
    const auto text = os::read_file(proc_root / "cpuinfo", kCpuinfoCap);
    KESTRUNE_TRY(text);
    std::size_t count = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline gives npos, and npos + 1 wraps to 0, which would scan the
        // same text for ever.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!line.starts_with("processor")) continue;
        line.remove_prefix(std::string_view("processor").size());
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        // Only blanks may stand between the name and the colon, so "processor : 3" counts and
        // "processors : 3" does not.
        if (line.starts_with(':')) ++count;
    }
    // A text without such lines yields 0 as a success, not an error.
    return count;
}

errors::Result<float> read_one_minute_load(const std::filesystem::path& proc_root) {
    const auto path = proc_root / "loadavg";
    const auto text = os::read_file(path, kLoadavgCap);
    KESTRUNE_TRY_CONTEXT(text, "Could not read " + path.string());
    std::string_view field = *text;
    while (!field.empty() && is_blank(field.front())) field.remove_prefix(1);
    // Without a separator find_first_of gives npos and the whole rest is the field; "0.42 0.30
    // 0.25" gives "0.42".
    field = field.substr(0, field.find_first_of(" \t\n"));
    float load = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), load);
    // from_chars stops quietly at the first character it cannot use, so the end is compared too;
    // otherwise "0.42x" would pass as 0.42.
    if (field.empty() || ec != std::errc{} || end != field.data() + field.size()) {
        return errors::fail(fmt::format("Invalid load average '{}' in {}", field, path.string()));
    }
    return load;
}

}  // namespace kestrune::common::throttler_cpu

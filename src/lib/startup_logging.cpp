/*
 * Writes the opening log lines and makes the root span. The system lines come from two small files
 * that read_text reads whole; one that cannot be read leads to a default text or a missing line,
 * not to an error. The hints arrive with the loaded configuration and are only written out here.
 */
#include "lib/startup_logging.hpp"

#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "common/logging/text_escape.hpp"
#include "common/os/file_reading.hpp"
#include "lib/log_target.hpp"
#include "lib/version.hpp"

namespace kestrune::lib {

namespace {
constexpr std::string_view kNotice = "Orbel remote-display gateway";

// Both files are a few lines long; anything larger is not what we look for.
constexpr std::size_t kMaxSystemFileSize = 64 * 1024;

// The file's text, or nothing when it cannot be read as UTF-8 text (missing, a directory,
// unreadable, too large, not UTF-8). A stream read would throw on a directory here.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto text = common::os::read_file(path, kMaxSystemFileSize);
    if (!text || !common::logging::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> pretty_name(const std::string& os_release) {
    std::istringstream lines(os_release);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        // Compares the whole text before the first '=', so `PRETTY_NAME_X=` does not match.
        if (equals == std::string::npos || line.compare(0, equals, "PRETTY_NAME") != 0) continue;
        std::string value = line.substr(equals + 1);
        // `"Some Linux 1"` loses its quotes; single quotes and escapes stay as written. The size
        // test keeps a lone `"` from counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}
}  // namespace

common::logging::Span setup_log_span(const std::optional<std::string>& root_tags) {
    // Tags that are present but empty still make a span.
    if (!root_tags) return {};
    return common::logging::Span::create(common::logging::Level::Info, kLogTarget, "",
                                         {{"tags", common::logging::FieldValue(*root_tags)}});
}

std::string banner_text() {
    return fmt::format(">>>>>>>>>>>>>>>>  {} - {} - version: {}  <<<<<<<<<<<<<<<<", kDisplayName, kNotice,
                       long_version());
}

// The target is given by hand here; the other log lines of this file name none.
void log_banner() { KLOG_AT(common::logging::Level::Info, "kestrune", "{}", banner_text()); }

void log_system_info(const SystemInfoFiles& files) {
    auto ostype = read_text(files.ostype);
    // Drops one byte, so "Linux\n" becomes "Linux". An empty file logs '' and only an unreadable
    // one gives "N/A".
    if (ostype && !ostype->empty()) ostype->pop_back();  // the line end
    KLOG_INFO("OS Type: '{}'", ostype.value_or("N/A"));
    const auto os_release = read_text(files.os_release);
    if (!os_release) return;
    // "Linux" stands in only when the key is missing; `PRETTY_NAME=` logs an empty name.
    KLOG_INFO("Linux distro: '{}'", pretty_name(*os_release).value_or("Linux"));
}

void log_config_hints(const common::config::Config& config) {
    using common::logging::Level;
    // The text is passed as an argument and not as the format, so braces in a hint are printed as
    // they are.
    for (const auto& hint : config.hints) {
        switch (hint.level) {
            case Level::Error: KLOG_ERROR("{}", hint.text); break;
            case Level::Warn: KLOG_WARN("{}", hint.text); break;
            case Level::Info: KLOG_INFO("{}", hint.text); break;
            case Level::Debug: KLOG_DEBUG("{}", hint.text); break;
            case Level::Trace: KLOG_TRACE("{}", hint.text); break;
        }
    }
}

}  // namespace kestrune::lib

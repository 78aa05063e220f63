#pragma once

// The first lines of the log once logging runs: the banner, the operating system and
// the configuration's hints; and the root span that every line of the running gateway
// is inside. None of these can fail.

#include <filesystem>
#include <optional>
#include <string>

#include "common/config/config.hpp"
#include "common/logging/log.hpp"

namespace kestrune::lib {

// The root span: info, no name, target "kestrune_lib", the field `tags` holding the
// root tags; no span at all without root tags. It is not entered here.
[[nodiscard]] common::logging::Span setup_log_span(const std::optional<std::string>& root_tags);

// ">>>>>>>>>>>>>>>>  Tarvel - Kestrune - <notice> - version: <long version>  <<<<<<<<<<<<<<<<"
[[nodiscard]] std::string banner_text();
void log_banner();

// Where the operating system describes itself.
struct SystemInfoFiles {
    std::filesystem::path ostype = "/proc/sys/kernel/ostype";
    std::filesystem::path os_release = "/etc/os-release";
};

// "OS Type: '{}'" ("N/A" when unreadable), then "Linux distro: '{}'" with PRETTY_NAME
// (or "Linux") when /etc/os-release can be read.
void log_system_info(const SystemInfoFiles& files = {});

// Each hint's text at its own level, in order.
void log_config_hints(const common::config::Config& config);

}  // namespace kestrune::lib

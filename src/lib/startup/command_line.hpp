#pragma once

// The gateway's command line: `-c`/`--config <CONFIG_FILE>` (required), `-h`/`--help`,
// `-V`/`--version`. The usage, the texts and the exit statuses are part of the program's
// interface, so the parser is our own.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::lib::startup {

inline constexpr std::string_view kUsage = "Usage: kestrune --config <CONFIG_FILE>";

struct CommandLine {
    std::string config_path;  // as written; an empty one fails when it is read
};

// What the process does instead of starting: print `out` on standard output and `err` on
// standard error, then exit with `status` (0 for help and version, 2 for a refused line).
struct CommandLineExit {
    int status = 0;
    std::string out;
    std::string err;
};

// `args` without the program name. The first `-h`, `--help`, `-V` or `--version` answers,
// whatever else the line holds; otherwise the first fault refuses the line. A value is
// taken from `-c F`, `-cF`, `--config F` or `--config=F`; a following argument that looks
// like an option is not taken as the value.
[[nodiscard]] std::expected<CommandLine, CommandLineExit> parse_command_line(std::span<const std::string_view> args);

}  // namespace kestrune::lib::startup

/*
 * Reads the arguments in one pass and decides only after the last one, keeping three things on the
 * way: the first help or version answer, the first fault and the configuration path. Because
 * nothing returns inside the loop, a later `--help` still wins over an earlier fault. The result
 * is either the path or the texts and status to exit with.
 */
#include "lib/startup/command_line.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/logging/text_escape.hpp"
#include "lib/version.hpp"

namespace kestrune::lib::startup {
namespace {

using common::logging::is_valid_utf8;

constexpr std::string_view kConfigOption = "--config <CONFIG_FILE>";

// The first line repeats kUsage, which refusals print, so the two must change together.
constexpr std::string_view kHelp =
    "Usage: kestrune --config <CONFIG_FILE>\n"
    "\n"
    "Options:\n"
    "  -c, --config <CONFIG_FILE>  Configuration file\n"
    "  -h, --help                  Print help\n"
    "  -V, --version               Print version\n";

// An argument that reads as an option, so it is not taken as an option's value.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

CommandLineExit refuse(std::string_view message) {
    return CommandLineExit{
        2, {}, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage)};
}

}  // namespace

std::expected<CommandLine, CommandLineExit> parse_command_line(std::span<const std::string_view> args) {
    std::optional<CommandLineExit> answer;  // help or version, the first one met
    std::optional<std::string> fault;       // the first refusal met
    std::optional<std::string> config;
    const auto refuse_once = [&](std::string message) {
        if (!fault) fault = std::move(message);
    };
    const auto take_config = [&](std::string_view value) {
        if (config) {
            refuse_once(fmt::format("the option '{}' cannot be given more than once", kConfigOption));
        } else {
            config = std::string(value);
        }
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Checked before anything else, because later messages quote the argument.
        if (!is_valid_utf8(arg)) {
            refuse_once("an argument is not valid UTF-8");
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            if (!answer) answer = CommandLineExit{0, std::string(kHelp), {}};
        } else if (arg == "-V" || arg == "--version") {
            if (!answer) {
                const std::string version = arg == "-V" ? short_version() : long_version();
                answer = CommandLineExit{0, fmt::format("{} {}\n", kDisplayName, version), {}};
            }
        } else if (arg == "-c" || arg == "--config") {
            // `-c -` takes "-" as the path, since a lone dash does not read as an option. With `-c
            // --help` the value counts as missing, and the next round reads `--help` as the
            // answer.
            if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
                ++i;
                if (!is_valid_utf8(args[i])) {
                    refuse_once("an argument is not valid UTF-8");
                } else {
                    take_config(args[i]);
                }
            } else {
                refuse_once(fmt::format("the option '{}' needs a value", kConfigOption));
            }
        } else if (arg.starts_with("--config=")) {
            // Nine is the length of `--config=`. A value joined to its option is not tested for a
            // leading dash, and a bare `--config=` gives an empty path.
            take_config(arg.substr(9));
        } else if (arg.starts_with("-c") && !arg.starts_with("--")) {
            take_config(arg.substr(2));
        } else if (arg == "--") {
            // After `--` nothing is read as an option, so even `-h` counts as a fault. The loop
            // moves the shared index to the end, which ends the outer loop too.
            for (++i; i < args.size(); ++i) {
                refuse_once(is_valid_utf8(args[i]) ? fmt::format("unexpected argument '{}'", args[i])
                                                   : std::string("an argument is not valid UTF-8"));
            }
        } else if (looks_like_option(arg)) {
            refuse_once(fmt::format("unknown option '{}'", arg));
        } else {
            refuse_once(fmt::format("unexpected argument '{}'", arg));
        }
    }

    // The order sets the priority: `--bogus -h` prints the help with status 0, and a missing path
    // is reported only when no other fault was met.
    if (answer) return std::unexpected(std::move(*answer));
    if (fault) return std::unexpected(refuse(*fault));
    if (!config) return std::unexpected(refuse(fmt::format("the option '{}' is required", kConfigOption)));
    return CommandLine{std::move(*config)};
}

}  // namespace kestrune::lib::startup

#pragma once

// The conventions the loopback fakes share when they run as programs of their own: they
// take SIGTERM and SIGINT as the order to stop, publish their CA where the caller asked,
// announce "listening on 127.0.0.1:<port>" and "ca-file <path>" on standard output, and
// print each request they receive there.

#include <charconv>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrune::testing {

// Blocks SIGTERM and SIGINT in the calling thread (and every thread it starts after), so
// that wait_for_stop takes them. Call first in main, before any thread starts.
sigset_t block_stop_signals();
// Returns once SIGTERM or SIGINT arrived.
void wait_for_stop(const sigset_t& stop);

// `ca_file` copied to `out` (the path returned), or `ca_file` itself when `out` is empty;
// none, with the reason on standard error, when the copy failed.
std::optional<std::filesystem::path> publish_ca(const std::filesystem::path& ca_file, const std::filesystem::path& out);

// "listening on 127.0.0.1:<port>" and "ca-file <path>", flushed.
void announce_listening(std::uint16_t port, const std::filesystem::path& ca_file);

// A flag's whole text as a number of type T; none when it is not one or out of range.
template <class T>
std::optional<T> parse_flag_number(std::string_view text) {
    T value{};
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One block of output ("<title>:\n<text>\n"), whole even when several threads print.
void print_block(std::string_view title, std::string_view text);

}  // namespace kestrune::testing

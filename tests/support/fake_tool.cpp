#include "support/fake_tool.hpp"

#include <iostream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace kestrune::testing {

sigset_t block_stop_signals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

void wait_for_stop(const sigset_t& stop) {
    int received = 0;
    sigwait(&stop, &received);
}

std::optional<std::filesystem::path> publish_ca(const std::filesystem::path& ca_file,
                                                const std::filesystem::path& out) {
    if (out.empty()) return ca_file;
    std::error_code failure;
    std::filesystem::copy_file(ca_file, out, std::filesystem::copy_options::overwrite_existing, failure);
    if (failure) {
        std::cerr << fmt::format("cannot write {}: {}\n", out.string(), failure.message());
        return std::nullopt;
    }
    return out;
}

void announce_listening(std::uint16_t port, const std::filesystem::path& ca_file) {
    std::cout << fmt::format("listening on 127.0.0.1:{}\nca-file {}\n", port, ca_file.string()) << std::flush;
}

void print_block(std::string_view title, std::string_view text) {
    static std::mutex output;
    const std::lock_guard lock(output);
    std::cout << fmt::format("{}:\n{}\n", title, text) << std::flush;
}

}  // namespace kestrune::testing

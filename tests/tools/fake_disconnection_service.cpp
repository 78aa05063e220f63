// fake_disconnection_service: a loopback disconnection service for trying the gateway's
// close-connection polling by hand.
//
//   fake_disconnection_service [--list <session id>]... [--ca-out <path>]
//
// Listens on 127.0.0.1 (HTTPS, a port the system chose), prints "listening on
// 127.0.0.1:<port>" and "ca-file <path>" (the PEM of the CA that issued its certificate,
// copied to --ca-out when given), then answers every listing with the ids given by --list
// and every confirmation with 200, printing each request as it arrives. Runs until SIGTERM
// or SIGINT. Exit status: 0 stopped, 1 a step failed, 2 usage.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_https_server.hpp"

namespace {

int usage() {
    std::cerr << "usage: fake_disconnection_service [--list <session id>]... [--ca-out <path>]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> ids;
    std::filesystem::path ca_out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--list") {
            ids.emplace_back(argv[++i]);
        } else if (arg == "--ca-out") {
            ca_out = argv[++i];
        } else {
            return usage();
        }
    }

    // The stop signals are taken by sigwait below, never by a handler.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    kestrune::testing::FakeHttpsServer server;
    std::filesystem::path ca_file = server.ca_file();
    if (!ca_out.empty()) {
        std::error_code failure;
        std::filesystem::copy_file(server.ca_file(), ca_out, std::filesystem::copy_options::overwrite_existing,
                                   failure);
        if (failure) {
            std::cerr << fmt::format("cannot write {}: {}\n", ca_out.string(), failure.message());
            return 1;
        }
        ca_file = ca_out;
    }

    const std::string listing = nlohmann::json{{"SessionIds", ids}}.dump();
    std::mutex output;
    server.answer([&](std::size_t index, const std::string& request) {
        {
            const std::lock_guard lock(output);
            std::cout << fmt::format("request {}:\n{}\n", index, request) << std::flush;
        }
        kestrune::testing::FakeReply reply;
        reply.headers.emplace_back("content-type", "application/json");
        if (request.starts_with("GET")) reply.body = listing;
        return reply;
    });

    std::cout << fmt::format("listening on 127.0.0.1:{}\nca-file {}\n", server.port(), ca_file.string()) << std::flush;
    int received = 0;
    sigwait(&stop, &received);
    return 0;
}

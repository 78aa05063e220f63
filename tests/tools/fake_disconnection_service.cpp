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

#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_https_server.hpp"
#include "support/fake_tool.hpp"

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

    const sigset_t stop = kestrune::testing::block_stop_signals();
    kestrune::testing::FakeHttpsServer server;
    const auto ca_file = kestrune::testing::publish_ca(server.ca_file(), ca_out);
    if (!ca_file) return 1;

    const std::string listing = nlohmann::json{{"SessionIds", ids}}.dump();
    server.answer([&](std::size_t index, const std::string& request) {
        kestrune::testing::print_block(fmt::format("request {}", index), request);
        kestrune::testing::FakeReply reply;
        reply.headers.emplace_back("content-type", "application/json");
        if (request.starts_with("GET")) reply.body = listing;
        return reply;
    });

    kestrune::testing::announce_listening(server.port(), *ca_file);
    kestrune::testing::wait_for_stop(stop);
    return 0;
}

// fake_remote_display_server: a loopback remote-display server for running the gateway's
// WebSocket road by hand and from whole-process scripts.
//
//   fake_remote_display_server [--upgrade accept|wrong-key|extension|refuse|silent]
//                              [--confirm <id> | --abort <reason> | --silence | --close <code> <reason>
//                               | --drop | --echo]... [--ca-out <path>]
//
// Each connection is upgraded as --upgrade says (accept by default); once its first
// message has arrived the steps run in the order given (--confirm 7 --echo when none is):
// --confirm and --abort send that Orbel frame, --silence reads and answers nothing,
// --close sends a close frame and waits for the peer's, --drop ends TCP without a close,
// --echo sends every text and binary message back. Listens on 127.0.0.1 (TLS, a port the
// system chose), prints "listening on 127.0.0.1:<port>" and "ca-file <path>" (the PEM of
// the CA that issued its certificate, copied to --ca-out when given), then each upgrade
// request, each message received (binary ones above 256 bytes cut there, marked "...") and
// each ping ("ping on connection <n> at <ms> ms", connections counted from 0, time since the
// start). Runs until SIGTERM or SIGINT. Exit status: 0
// stopped, 1 a step failed, 2 usage.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/fake_remote_display_server.hpp"
#include "support/fake_tool.hpp"
#include "support/hex_bytes.hpp"

namespace {

using kestrune::testing::FakeServerStep;
using kestrune::testing::FakeUpgrade;
using kestrune::testing::parse_flag_number;
namespace ws = kestrune::http::websocket_protocol;

int usage() {
    std::cerr << "usage: fake_remote_display_server [--upgrade accept|wrong-key|extension|refuse|silent] "
                 "[--confirm <id> | --abort <reason> | --silence | --close <code> <reason> | --drop | --echo]... "
                 "[--ca-out <path>]\n";
    return 2;
}

std::optional<FakeUpgrade> upgrade_named(std::string_view name) {
    static constexpr std::pair<std::string_view, FakeUpgrade> kNames[] = {{"accept", FakeUpgrade::Accept},
                                                                          {"wrong-key", FakeUpgrade::WrongKey},
                                                                          {"extension", FakeUpgrade::Extension},
                                                                          {"refuse", FakeUpgrade::Refuse},
                                                                          {"silent", FakeUpgrade::Silent}};
    for (const auto& [text, upgrade] : kNames) {
        if (text == name) return upgrade;
    }
    return std::nullopt;
}

constexpr std::size_t kShownBytes = 256;

std::string describe(const ws::Message& message) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.payload.data()), message.payload.size());
    switch (message.kind) {
        case ws::MessageKind::Text: return fmt::format("text ({} bytes) {}", message.payload.size(), message.payload);
        case ws::MessageKind::Binary:
            // A relay's bulk messages would flood the output: their first bytes identify them.
            if (bytes.size() > kShownBytes) {
                return fmt::format("binary ({} bytes) {}...", message.payload.size(),
                                   kestrune::testing::to_hex(bytes.first(kShownBytes)));
            }
            return fmt::format("binary ({} bytes) {}", message.payload.size(), kestrune::testing::to_hex(bytes));
        case ws::MessageKind::Close:
            if (!message.close) return "close without code";
            return fmt::format("close {} \"{}\"", message.close->code, message.close->reason);
        case ws::MessageKind::Ping: return fmt::format("ping {}", kestrune::testing::to_hex(bytes));
        case ws::MessageKind::Pong: return fmt::format("pong {}", kestrune::testing::to_hex(bytes));
    }
    return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    kestrune::testing::FakeRemoteDisplayOptions options;
    std::vector<FakeServerStep> steps;
    std::filesystem::path ca_out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The number of values each flag takes.
        const int values = arg == "--silence" || arg == "--drop" || arg == "--echo" ? 0 : arg == "--close" ? 2 : 1;
        if (i + values >= argc) return usage();
        const std::string_view value = values > 0 ? argv[i + 1] : "";
        if (arg == "--upgrade") {
            const auto upgrade = upgrade_named(value);
            if (!upgrade) return usage();
            options.upgrade = *upgrade;
        } else if (arg == "--confirm") {
            const auto id = parse_flag_number<std::uint32_t>(value);
            if (!id) return usage();
            steps.push_back(FakeServerStep::confirm(*id));
        } else if (arg == "--abort") {
            const auto reason = parse_flag_number<std::int32_t>(value);
            if (!reason) return usage();
            steps.push_back(FakeServerStep::abort(*reason));
        } else if (arg == "--close") {
            const auto code = parse_flag_number<std::uint16_t>(value);
            if (!code) return usage();
            steps.push_back(FakeServerStep::close_with(*code, argv[i + 2]));
        } else if (arg == "--silence") {
            steps.push_back(FakeServerStep::silence());
        } else if (arg == "--drop") {
            steps.push_back(FakeServerStep::drop());
        } else if (arg == "--echo") {
            steps.push_back(FakeServerStep::echo());
        } else if (arg == "--ca-out") {
            ca_out = value;
        } else {
            return usage();
        }
        i += values;
    }
    if (!steps.empty()) options.script = std::move(steps);

    const sigset_t stop = kestrune::testing::block_stop_signals();
    kestrune::testing::FakeRemoteDisplayServer server(std::move(options));
    const auto ca_file = kestrune::testing::publish_ca(server.ca_file(), ca_out);
    if (!ca_file) return 1;
    kestrune::testing::announce_listening(server.port(), *ca_file);

    // The server keeps what it received rather than telling anyone, so a reporter prints
    // what is new whenever a message arrives, and at least every tenth of a second for
    // upgrade requests that bring no message (a refused or silent upgrade).
    std::atomic<bool> stopping = false;
    std::thread reporter([&] {
        std::size_t requests = 0;
        std::size_t messages = 0;
        std::size_t pings = 0;
        const auto report = [&] {
            const auto heads = server.upgrade_requests();
            for (; requests < heads.size(); ++requests) {
                kestrune::testing::print_block(fmt::format("upgrade request {}", requests), heads[requests]);
            }
            for (const auto& message : server.messages(messages)) {
                kestrune::testing::print_block(fmt::format("message {}", messages++), describe(message));
            }
            for (const auto& ping : server.pings(pings)) {
                ++pings;
                std::cout << fmt::format("ping on connection {} at {} ms\n", ping.connection,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(ping.at).count())
                          << std::flush;
            }
        };
        while (!stopping.load()) {
            server.wait_for_messages(messages + 1, std::chrono::milliseconds(100));
            report();
        }
        report();
    });
    kestrune::testing::wait_for_stop(stop);
    stopping = true;
    reporter.join();
    return 0;
}

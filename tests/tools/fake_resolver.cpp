// fake_resolver: a loopback session resolver for running the gateway's roads by hand and
// from whole-process scripts.
//
//   fake_resolver [--session <id>|* [--host <h>]... [--port <n>] [--path <web path>]
//                  [--extension-data <text>] [--health <ip:port>]]...
//                 [--conduit <id> [--host <h>]... [--port <n>] [--path <path>]]...
//                 [--not-found <id>]... [--forbidden <id>]... [--ca-out <path>]
//
// --host, --port, --path, --extension-data and --health describe the --session or
// --conduit named last; a route's hosts default to 127.0.0.1, primary first. A session
// named "*" stands for every session named nowhere else. A lookup of a session with no
// route, or named by --not-found, is answered 404; --forbidden answers 403. A route names
// the transport the lookup asked for (HTTP when it named none). notifyEvent
// is answered 200. Listens on 127.0.0.1 (HTTPS, a port the system chose), prints
// "listening on 127.0.0.1:<port>" and "ca-file <path>" (the PEM of the CA that issued its
// certificate, copied to --ca-out when given), then each request as it arrives. Runs until
// SIGTERM or SIGINT. Exit status: 0 stopped, 1 a step failed, 2 usage.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "support/fake_https_server.hpp"
#include "support/fake_tool.hpp"

namespace {

using kestrune::testing::FakeReply;

// A session's route or a conduit's, as the flags describe it.
struct Target {
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    std::optional<std::string> path;
    std::optional<std::string> extension_data;
    std::optional<std::string> health;
};

struct Script {
    std::map<std::string, Target> sessions;
    std::map<std::string, Target> conduits;
    std::set<std::string> not_found;
    std::set<std::string> forbidden;
};

int usage() {
    std::cerr << "usage: fake_resolver [--session <id>|* [--host <h>]... [--port <n>] [--path <p>] "
                 "[--extension-data <text>] [--health <ip:port>]]... [--conduit <id> [--host <h>]... [--port <n>] "
                 "[--path <p>]]... [--not-found <id>]... [--forbidden <id>]... [--ca-out <path>]\n";
    return 2;
}

FakeReply status(std::string status_line) {
    FakeReply reply;
    reply.status_line = std::move(status_line);
    return reply;
}

FakeReply json_reply(const nlohmann::json& body) {
    FakeReply reply;
    reply.headers.emplace_back("content-type", "application/json");
    reply.body = body.dump();
    return reply;
}

std::vector<std::string> hosts_of(const Target& target) {
    if (target.hosts.empty()) return {"127.0.0.1"};
    return target.hosts;
}

FakeReply session_reply(const Script& script, const std::string& session_id, const std::string& transport) {
    if (script.forbidden.contains(session_id)) return status("HTTP/1.1 403 Forbidden");
    auto found = script.sessions.find(session_id);
    if (found == script.sessions.end() && !script.not_found.contains(session_id)) found = script.sessions.find("*");
    if (found == script.sessions.end()) return status("HTTP/1.1 404 Not Found");
    const Target& route = found->second;
    const auto hosts = hosts_of(route);
    nlohmann::json body = {{"SessionId", session_id},
                           {"TransportProtocol", transport.empty() ? "HTTP" : transport},
                           {"OrbelServerEndpoint", hosts.front()},
                           {"Port", route.port}};
    if (hosts.size() > 1) body["SecondaryOrbelEndpoints"] = std::vector<std::string>(hosts.begin() + 1, hosts.end());
    if (route.path) body["WebUrlPath"] = *route.path;
    if (route.extension_data) body["ExtensionData"] = *route.extension_data;
    if (route.health) body["HealthCheckAddress"] = *route.health;
    return json_reply(body);
}

FakeReply conduit_reply(const Script& script, const std::string& conduit_id) {
    const auto found = script.conduits.find(conduit_id);
    if (found == script.conduits.end()) return status("HTTP/1.1 404 Not Found");
    const Target& route = found->second;
    const auto hosts = hosts_of(route);
    nlohmann::json body = {{"Endpoint", hosts.front()}, {"Port", route.port}};
    if (hosts.size() > 1) body["SecondaryEndpoints"] = std::vector<std::string>(hosts.begin() + 1, hosts.end());
    if (route.path) body["Path"] = *route.path;
    return json_reply(body);
}

// The decoded value of query parameter `key` in the request line's target; empty when absent.
std::string query_value(const std::string& request, std::string_view key) {
    const auto start = request.find(' ');
    const auto end = request.find(' ', start + 1);
    if (start == std::string::npos || end == std::string::npos) return {};
    const auto target = boost::urls::parse_origin_form(std::string_view(request).substr(start + 1, end - start - 1));
    if (!target) return {};
    const auto params = target->params();
    const auto found = params.find(key);
    if (found == params.end()) return {};
    return (*found).value;
}

FakeReply answer(const Script& script, const std::string& request) {
    const std::string_view request_line = std::string_view(request).substr(0, request.find('\r'));
    if (request_line.find("/resolveSession") != std::string_view::npos) {
        return session_reply(script, query_value(request, "sessionId"), query_value(request, "transport"));
    }
    if (request_line.find("/resolveControlConduit") != std::string_view::npos) {
        return conduit_reply(script, query_value(request, "conduitId"));
    }
    if (request_line.find("/notifyEvent") != std::string_view::npos) return FakeReply{};
    return status("HTTP/1.1 404 Not Found");
}

}  // namespace

int main(int argc, char** argv) {
    Script script;
    Target* current = nullptr;
    std::filesystem::path ca_out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--session") {
            current = &script.sessions[value];
        } else if (arg == "--conduit") {
            current = &script.conduits[value];
        } else if (arg == "--not-found") {
            script.not_found.insert(value);
        } else if (arg == "--forbidden") {
            script.forbidden.insert(value);
        } else if (arg == "--ca-out") {
            ca_out = value;
        } else if (current == nullptr) {
            return usage();
        } else if (arg == "--host") {
            current->hosts.push_back(value);
        } else if (arg == "--port") {
            const auto port = kestrune::testing::parse_flag_number<std::uint16_t>(value);
            if (!port) return usage();
            current->port = *port;
        } else if (arg == "--path") {
            current->path = value;
        } else if (arg == "--extension-data") {
            current->extension_data = value;
        } else if (arg == "--health") {
            current->health = value;
        } else {
            return usage();
        }
    }

    const sigset_t stop = kestrune::testing::block_stop_signals();
    kestrune::testing::FakeHttpsServer server;
    const auto ca_file = kestrune::testing::publish_ca(server.ca_file(), ca_out);
    if (!ca_file) return 1;

    // The script is complete before the first request and only read from then on.
    server.answer([&script](std::size_t index, const std::string& request) {
        kestrune::testing::print_block(fmt::format("request {}", index), request);
        return answer(script, request);
    });

    kestrune::testing::announce_listening(server.port(), *ca_file);
    kestrune::testing::wait_for_stop(stop);
    return 0;
}

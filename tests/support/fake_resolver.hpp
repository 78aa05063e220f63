#pragma once

// A loopback session resolver for the WebSocket path's tests: a FakeHttpsServer whose
// resolveSession answers come from a script (a route, not found, forbidden, an error
// status) and whose notifyEvent calls are answered 200 and kept, with a Resolver that
// trusts it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/resolver/resolver.hpp"
#include "support/fake_https_server.hpp"

namespace kestrune::testing {

// The route a resolveSession answer names.
struct FakeRoute {
    std::string session_id = "srv-session";
    std::vector<std::string> hosts{"127.0.0.1"};  // primary first
    std::uint16_t port = 0;
    std::optional<std::string> web_url_path = "/";
    std::optional<std::string> extension_data;
    std::optional<std::string> health_check_address;  // "ip:port"
    bool first_time = false;
    std::string transport = "HTTP";  // "QUIC" for the QUIC road, whose lookups say so
    // Further members of the answer, each a key and its JSON text
    // ({"GatewayFeatures", R"({"QuicCongestionControl":"disabled"})"}).
    std::vector<std::pair<std::string, std::string>> raw_members;
};

class FakeResolver {
public:
    FakeResolver();

    // Every lookup finds `route`.
    void route(const FakeRoute& route);
    // Every lookup gets `status_line` ("HTTP/1.1 404 Not Found", "HTTP/1.1 403 Forbidden") and no body.
    void fail_with(std::string status_line);

    // A resolver of this server, notifications on; `change` adjusts its settings.
    [[nodiscard]] std::shared_ptr<const common::resolver::Resolver> resolver(
        const std::function<void(common::config::ResolverConfig&)>& change = {}) const;

    // The raw requests, split by kind, in arrival order.
    [[nodiscard]] std::vector<std::string> lookups() const;
    [[nodiscard]] std::vector<std::string> notifications() const;
    // Waits until `count` notifications have arrived; true when they did.
    bool wait_for_notifications(std::size_t count) const;

    FakeHttpsServer& server() { return server_; }

private:
    [[nodiscard]] std::vector<std::string> requests_with(std::string_view request_line_start) const;

    struct Script;
    void set_lookup_reply(FakeReply reply);

    FakeHttpsServer server_;
    std::shared_ptr<Script> script_;
};

}  // namespace kestrune::testing

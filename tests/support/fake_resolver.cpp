#include "support/fake_resolver.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "common/config/config.hpp"

namespace kestrune::testing {

namespace {

FakeReply json_reply(std::string body) {
    FakeReply reply;
    reply.body = std::move(body);
    reply.headers.emplace_back("content-type", "application/json");
    return reply;
}

}  // namespace

struct FakeResolver::Script {
    std::mutex mutex;
    FakeReply lookup;
};

FakeResolver::FakeResolver() : script_(std::make_shared<Script>()) {
    script_->lookup.status_line = "HTTP/1.1 404 Not Found";
    // The script runs on the server's thread.
    server_.answer([script = script_](std::size_t, const std::string& request) {
        if (request.starts_with("POST /api/notifyEvent")) return FakeReply{};
        const std::lock_guard lock(script->mutex);
        return script->lookup;
    });
}

void FakeResolver::set_lookup_reply(FakeReply reply) {
    const std::lock_guard lock(script_->mutex);
    script_->lookup = std::move(reply);
}

void FakeResolver::route(const FakeRoute& route) {
    nlohmann::json body = {{"SessionId", route.session_id},
                           {"TransportProtocol", route.transport},
                           {"OrbelServerEndpoint", route.hosts.at(0)},
                           {"Port", route.port},
                           {"FirstTimeSessionResolved", route.first_time}};
    if (route.hosts.size() > 1) {
        body["SecondaryOrbelEndpoints"] = std::vector<std::string>(route.hosts.begin() + 1, route.hosts.end());
    }
    if (route.web_url_path) body["WebUrlPath"] = *route.web_url_path;
    if (route.extension_data) body["ExtensionData"] = *route.extension_data;
    if (route.health_check_address) body["HealthCheckAddress"] = *route.health_check_address;
    for (const auto& [key, json] : route.raw_members) body[key] = nlohmann::json::parse(json);
    set_lookup_reply(json_reply(body.dump()));
}

void FakeResolver::fail_with(std::string status_line) {
    FakeReply reply;
    reply.status_line = std::move(status_line);
    set_lookup_reply(std::move(reply));
}

std::shared_ptr<const common::resolver::Resolver> FakeResolver::resolver(
    const std::function<void(common::config::ResolverConfig&)>& change) const {
    common::config::ResolverConfig s;
    s.ca_file = server_.ca_file();
    s.supported_tls_versions = {common::config::TlsVersion::Tls12, common::config::TlsVersion::Tls13};
    s.ciphers_tls = {common::config::CipherSuite::Tls13Aes128GcmSha256,
                     common::config::CipherSuite::EcdheRsaWithAes128GcmSha256,
                     common::config::CipherSuite::EcdheEcdsaWithAes128GcmSha256};
    s.http_establish_timeout = std::chrono::seconds(5);
    s.max_request_duration = std::chrono::seconds(5);
    s.url = boost::urls::url(server_.url("/api/"));
    s.send_login_notifications = true;
    if (change) change(s);
    auto created = common::resolver::Resolver::create(s);
    if (!created) return nullptr;
    return *created;
}

std::vector<std::string> FakeResolver::requests_with(std::string_view request_line_start) const {
    std::vector<std::string> out;
    for (auto& request : server_.requests()) {
        if (request.starts_with(request_line_start)) out.push_back(std::move(request));
    }
    return out;
}

std::vector<std::string> FakeResolver::lookups() const { return requests_with("POST /api/resolveSession"); }

std::vector<std::string> FakeResolver::notifications() const { return requests_with("POST /api/notifyEvent"); }

bool FakeResolver::wait_for_notifications(std::size_t count) const {
    // Lookups and notifications share the server's request count; wait for the total.
    const std::size_t others = server_.requests().size() - notifications().size();
    return server_.wait_for_requests(others + count);
}

}  // namespace kestrune::testing

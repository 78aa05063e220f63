// Request paths and queries as a client sends them, through every step that turns them
// into a proxied request's URL: the relative path behind the web prefix, the resource
// form with its session id, the join under a target, the query on the target URL. The
// first byte picks the prefix expression; the rest is the request target, split at its
// first "?".
// - A resource path that parses is its own text form again.
// - Every URL built for a target begins with that target's text, however the path spells
//   its dots; the request's query never lets it escape either.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "http/proxy/http_resources/http_resources_handler.hpp"
#include "http/proxy/httprouter/http_request_router.hpp"

namespace {

using kestrune::common::resolver::Route;
using kestrune::http::http_resources::HttpResourcesHandler;
using kestrune::http::http_resources::IncomingRequest;
using kestrune::http::httprouter::HttpRequestRouter;
using kestrune::http::httprouter::ParsedOrbelRelativePath;
using kestrune::http::url_processor::UrlProcessor;

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr std::string_view kStaticTarget = "https://static.example/app/";

std::shared_ptr<HttpRequestRouter> make_router(std::string_view prefix) {
    HttpRequestRouter::Parts parts{
        .resolver = nullptr,
        .url_processor = *UrlProcessor::with_web_url_path_regex_and_allowed_paths(prefix, std::nullopt),
        .web_resources_url = boost::urls::url(kStaticTarget),
        .control_conduit_enabled = false};
    return std::make_shared<HttpRequestRouter>(std::move(parts));
}

const Route& route() {
    static const Route kRoute = [] {
        Route r;
        r.hosts = {"h1", "2001:db8::1"};
        r.port = 8443;
        r.web_url_path = "/web/";
        r.session_id = "target/session+id";
        return r;
    }();
    return kRoute;
}

// The query as the handler puts it on a target URL; the URL must stay under the target.
void with_query(boost::urls::url url, std::string_view target_text, std::string_view query) {
    url.set_encoded_query(query);
    check(url.buffer().starts_with(target_text));
}

void request_target(std::uint8_t pick, std::string_view text) {
    static constexpr std::array<std::string_view, 3> kPrefixes = {"/", "/gateway", "/a|/ab"};
    static const std::array<std::shared_ptr<HttpRequestRouter>, 3> kRouters = {
        make_router(kPrefixes[0]), make_router(kPrefixes[1]), make_router(kPrefixes[2])};
    static const std::array<UrlProcessor, 3> kProcessors = {
        *UrlProcessor::with_web_url_path_regex_and_allowed_paths(kPrefixes[0], std::nullopt),
        *UrlProcessor::with_web_url_path_regex_and_allowed_paths(kPrefixes[1], std::nullopt),
        *UrlProcessor::with_web_url_path_regex_and_allowed_paths(kPrefixes[2], std::nullopt)};
    const auto& router = *kRouters[pick % kRouters.size()];
    const auto& processor = kProcessors[pick % kProcessors.size()];

    const auto query_at = text.find('?');
    const std::string_view path = text.substr(0, query_at);
    const std::string_view query = query_at == std::string_view::npos ? std::string_view() : text.substr(query_at + 1);
    IncomingRequest incoming;
    incoming.method = "GET";
    incoming.path = std::string(path);
    incoming.query = std::string(query);
    const auto request = HttpResourcesHandler::create_http_request(std::move(incoming));

    const auto relative = processor.extract_relative_path(path);
    if (!relative) return;
    std::string_view sanitised = *relative;
    while (sanitised.starts_with('/')) sanitised.remove_prefix(1);

    const auto parsed = ParsedOrbelRelativePath::from_str(sanitised);
    if (parsed && *parsed) {
        check((*parsed)->text() == sanitised);
        const auto targets = router.orbel_targets(route(), **parsed);
        if (targets) {
            check(targets->size() == 2);
            check((*targets)[0].url.buffer().starts_with("https://h1:8443/web/"));
            check((*targets)[1].url.buffer().starts_with("https://[2001:db8::1]:8443/web/"));
            if (request && !query.empty()) with_query((*targets)[0].url, "https://h1:8443/web/", query);
        }
    }

    const auto joined = router.route_to_static_web_server(sanitised);
    if (joined) {
        check(joined->buffer().starts_with(kStaticTarget));
        check(boost::urls::parse_absolute_uri(joined->buffer()).has_value());
        if (request && !query.empty()) with_query(*joined, kStaticTarget, query);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    request_target(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}

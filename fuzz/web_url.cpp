// URL texts as the gateway meets them: built from hosts, ports and paths a resolver
// returned, and request paths a client sent. The first byte picks which: a web URL, or a
// request path under one of a few prefix expressions.
// - A web URL that parses is held in its serialised form: parsing that text again gives
//   the same text; its origin and Host value carry no user information; an https copy
//   parses too.
// - A relative path is a tail of the request path.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url/web_url.hpp"
#include "http/url_processor/url_processor.hpp"

namespace {

using kestrune::common::url::WebUrl;
using kestrune::http::url_processor::UrlProcessor;

void check(bool condition) {
    if (!condition) std::abort();
}

void web_url(std::string_view text) {
    auto url = WebUrl::parse(text);
    if (!url) return;
    auto again = WebUrl::parse(url->text());
    check(again.has_value() && again->text() == url->text());
    check(url->origin().find('@') == std::string::npos);
    check(url->host_and_port().find('@') == std::string::npos);
    check(!url->target().empty() && url->target().front() == '/');
    check(url->set_scheme("https").has_value());
    check(WebUrl::parse(url->text()).has_value());
}

void request_path(std::uint8_t pick, std::string_view path) {
    static const std::array<UrlProcessor, 4> kProcessors = {
        *UrlProcessor::with_web_url_path_regex_and_allowed_paths("/", std::nullopt),
        *UrlProcessor::with_web_url_path_regex_and_allowed_paths("/gateway", std::nullopt),
        *UrlProcessor::with_web_url_path_regex_and_allowed_paths("/a|/ab", std::nullopt),
        *UrlProcessor::with_web_url_path_regex_and_allowed_paths("", std::nullopt),
    };
    const auto relative = kProcessors[pick % kProcessors.size()].extract_relative_path(path);
    if (relative) check(path.ends_with(*relative));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 0x80) {
        request_path(data[0], text);
    } else {
        web_url(text);
    }
    return 0;
}

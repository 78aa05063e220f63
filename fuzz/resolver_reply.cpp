// Feeds arbitrary bytes to the binders of the session resolver's two reply kinds, then
// makes a route of whatever binds and writes every debug form: each input must give a value
// or an error, never a crash, an escaping exception or unbounded memory.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/errors/error.hpp"
#include "common/resolver/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrune::common;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto reply = resolver::ResolverServiceResponse::from_json_text(text)) {
        (void)reply->debug();
        const auto route = resolver::Route::from_reply(std::move(*reply));
        (void)route.debug();
        if (route.log_tags) (void)route.log_tags->display();
    } else {
        (void)errors::debug_quote(reply.error().display());
    }
    if (auto conduit = resolver::ControlConduitResolverServiceResponse::from_json_text(text)) {
        (void)conduit->debug();
        (void)resolver::ControlConduitRoute::from_reply(std::move(*conduit)).debug();
    }
    return 0;
}

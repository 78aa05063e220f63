// Feeds arbitrary bytes to the reader of the disconnection service's listing reply: every
// input must give a set of ids or an error, never a crash, an escaping exception or
// unbounded memory; and every id read must make a confirmation body that reads back as
// that one id.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/disconnection_reply/disconnection_reply.hpp"
#include "common/errors/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrune::common;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto reply = close_connection::api::parse_list_reply(text);
    if (!reply) {
        (void)errors::debug_quote(reply.error().alternate());
        return 0;
    }
    for (const auto& id : reply->session_ids) {
        const auto body = close_connection::api::confirmation_body(id);
        const auto again = close_connection::api::parse_list_reply(body);
        if (!again || again->session_ids.size() != 1 || *again->session_ids.begin() != id) std::abort();
    }
    return 0;
}

// HTTP/1.x responses from an untrusted server, fed to the client's response reader in
// pieces of varying size, as a connection delivers them. The reader must end every input
// with a head, a body or an error, never hold more than the head limit unparsed, and never
// give more body than the server sent.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/http_client/http_client.hpp"
#include "common/http_client/response_reader.hpp"

namespace {

using kestrune::common::http_client::kDefaultBodyCap;
using kestrune::common::http_client::kHeadLimit;
using kestrune::common::http_client::ResponseReader;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: bit 0 answers a HEAD request; the rest pick the piece size.
    const bool head_request = (data[0] & 1) != 0;
    const std::size_t piece = 1 + (data[0] >> 1);
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    ResponseReader reader(head_request);
    std::string pending;
    std::size_t body = 0;
    bool failed = false;
    for (std::size_t at = 0; at < input.size() && !failed && !reader.done(); at += piece) {
        pending.append(input.substr(at, piece));
        for (;;) {
            auto used = reader.feed(pending);
            if (!used) {
                failed = true;
                break;
            }
            check(*used <= pending.size());
            pending.erase(0, *used);
            check(pending.size() <= kHeadLimit + piece);
            body += reader.take_body().size();
            if (*used == 0 || reader.done()) break;
        }
        if (reader.head_done()) {
            check(reader.status() >= 100 && reader.status() <= 999);
            (void)reader.take_headers();
        }
        if (body > kDefaultBodyCap) break;  // where read_all stops
    }
    if (!failed && !reader.done() && reader.head_done()) {
        if (reader.feed_eof()) body += reader.take_body().size();
    }
    check(body <= input.size());
    return 0;
}

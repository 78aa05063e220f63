#pragma once

// The client's reader of one HTTP/1.x response, without I/O: bytes go in as they arrive,
// the head and then pieces of the body come out. The connection loop and the fuzz target
// both drive it, so every rule on hostile input lives here:
// - a head longer than kHeadLimit (or a chunk line or trailers longer than that), a
//   garbage status line, a status below 100 or conflicting length fields are errors;
// - body bytes leave with each `take_body`, so the reader holds at most what one `feed`
//   gave it; the body's cap is the caller's business (ResponseBody::read_all).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "common/errors/error.hpp"

namespace kestrune::common::http_client {

// The longest response head the client reads.
inline constexpr std::size_t kHeadLimit = 64 * 1024;

class ResponseReader {
public:
    // `head_request`: the response to a HEAD has no body whatever its fields say.
    explicit ResponseReader(bool head_request = false);
    ResponseReader(ResponseReader&&) noexcept;
    ResponseReader& operator=(ResponseReader&&) noexcept;
    ~ResponseReader();

    // Parses what it can of `bytes` and says how much it used; the caller keeps the rest
    // and gives it again with more behind it. Stops at the end of the head (so the caller
    // sees the head before any body) and at the end of the message.
    errors::Result<std::size_t> feed(std::string_view bytes);
    // The peer ended the stream: the end of a body that runs to the close, or an error.
    errors::Result<void> feed_eof();

    [[nodiscard]] bool head_done() const;
    [[nodiscard]] bool done() const;
    [[nodiscard]] unsigned status() const;
    [[nodiscard]] unsigned version() const;
    [[nodiscard]] std::optional<std::uint64_t> content_length() const;
    // True when the connection may carry another request after this response.
    [[nodiscard]] bool keep_alive() const;
    [[nodiscard]] boost::beast::http::fields take_headers();
    // The body bytes decoded since the last call.
    [[nodiscard]] std::string take_body();

private:
    class Parser;
    std::unique_ptr<Parser> parser_;
};

}  // namespace kestrune::common::http_client

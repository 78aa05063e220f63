#pragma once

// The static-file route: GET requests answered from files beneath `local-resources-path`.
//
// A request path maps to a relative path only through plain segments: each is
// percent-decoded, and one that holds "/", "\" or NUL, or starts with "..", refuses the
// request. The file is then opened beneath the root by the kernel (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS), so no symbolic link on the way, however
// planted, leads outside the root; O_PATH first and O_NONBLOCK after keep a FIFO or a
// device from blocking or being opened for reading. A final symbolic link or anything
// but a regular file is refused with a 404 that still carries the configured headers.
//
// Replies carry a content type from the extension, Last-Modified, a strong ETag
// "<size>-<mtime ns>" in hex and "Accept-Ranges: bytes", and honour If-None-Match,
// If-Modified-Since (304), If-Match, If-Unmodified-Since (412) and a single byte range (206, or 416
// when it cannot be satisfied; several ranges get the whole file). Bodies are read in
// pieces, so a large file costs one buffer, not its size: from the page cache on the
// serving thread, on the blocking pool when the disk must be waited for.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/os/file_reading.hpp"

namespace kestrune::http::server {

struct StaticSettings {
    std::optional<std::filesystem::path> root;    // none: the route takes nothing
    common::config::HttpHeaderMap extra_headers;  // set on every reply of the route

    [[nodiscard]] static StaticSettings from_config(const common::config::WebResourcesConfig& config);
};

// Paths longer than this (decoded, in bytes) name no file.
inline constexpr std::size_t kMaxStaticPathLength = 4095;

// The relative path (segments joined by "/", no leading "/", empty for the root) that a
// request path (without query, as received) names beneath the root; none when the path
// is refused. Empty and "." segments are dropped.
[[nodiscard]] std::optional<std::string> static_relative_path(std::string_view request_path);

// The reply's "Content-Type" for a file name: text types with "; charset=utf-8",
// unknown extensions "application/octet-stream".
[[nodiscard]] std::string_view static_content_type(std::string_view file_name);

// What lies beneath the root at a relative path.
struct StaticNotFound {};
struct StaticRejected {  // a final symbolic link or not a regular file
    std::filesystem::path path;
};
struct StaticFile {
    common::os::UniqueFd fd;  // open for reading
    std::string relative;     // the file served: a directory's "index.html" named
    std::uint64_t size = 0;
    std::timespec mtime{};
};
using StaticLookup = std::variant<StaticNotFound, StaticRejected, StaticFile>;

// Blocking (file system calls): for the blocking pool. A directory means its
// "index.html".
[[nodiscard]] StaticLookup open_static_file(const std::filesystem::path& root, std::string_view relative);

// Whether the kernel's name cache alone shows that nothing lies at `relative` beneath
// `root` (open_static_file would find nothing there). The lookup is made with
// RESOLVE_CACHED, which never waits for a disk or a server: a component that is not
// cached, or that its file system would have to revalidate, fails it with EAGAIN, and a
// kernel without the flag refuses it; both answer false. The cache follows every change
// of the names it holds, so a true answer is as current as a full lookup's, and this
// check may run on a serving thread.
[[nodiscard]] bool cached_absent(const std::filesystem::path& root, const std::string& relative);

// The part of a file a reply sends; read with read_static_body.
struct StaticBody {
    common::os::UniqueFd fd;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;  // 0: no (more) body
};

struct StaticReply {
    boost::beast::http::response_header<> head;  // status, headers and Content-Length set
    StaticBody body;
};

// The status, headers and byte range of the reply to `request` for a file with these
// facts, the conditional and range headers applied; the body's descriptor is left empty.
[[nodiscard]] StaticReply plan_static_reply(const boost::beast::http::request_header<>& request,
                                            std::string_view file_name, std::uint64_t size, std::timespec mtime);

// The route: none when it does not take the request (not a GET, no root, a refused path,
// no such file), else the reply (404 for a rejected file), with the configured headers.
// File system work runs on `pool`; `settings` and `request` must outlive the call.
boost::asio::awaitable<std::optional<StaticReply>> local_resources_route(
    const StaticSettings& settings, const boost::beast::http::request_header<>& request,
    boost::asio::any_io_executor pool);

// The route in its two steps, for a caller that would only wait when there is something
// to wait for. The first runs on the serving thread and waits for nothing: none when the
// route does not take the request, or when the kernel's name cache already shows that
// nothing lies at its path (cached_absent); else the relative path to look up. The second
// looks it up on `pool` and makes the reply, as local_resources_route does.
[[nodiscard]] std::optional<std::string> local_resources_candidate(const StaticSettings& settings,
                                                                   const boost::beast::http::request_header<>& request);
boost::asio::awaitable<std::optional<StaticReply>> local_resources_lookup(
    const StaticSettings& settings, const boost::beast::http::request_header<>& request, std::string relative,
    boost::asio::any_io_executor pool);

// Reads the body's next piece into `buffer`, advancing it; 0 once all is read. Only a read
// that would wait for the disk runs on `pool`.
// A file that shrank while being served is an error.
boost::asio::awaitable<common::errors::Result<std::size_t>> read_static_body(boost::asio::any_io_executor pool,
                                                                             StaticBody& body, std::span<char> buffer);

// HTTP dates (RFC 9110's IMF-fixdate): the text of a time, and the time of a text (none
// when it is no IMF-fixdate).
[[nodiscard]] std::string http_date(std::time_t time);
[[nodiscard]] std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace kestrune::http::server

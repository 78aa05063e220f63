#include "http/server/static_files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "common/logging/log.hpp"
#include "common/sync/blocking_pool.hpp"
#include "common/text_utils/hex_digit.hpp"
#include "http/server/header_list.hpp"
#include "http/server/log_target.hpp"

namespace kestrune::http::server {
namespace {

namespace beast_http = boost::beast::http;

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

common::os::UniqueFd open2(int directory_fd, const char* path, std::uint64_t flags, std::uint64_t resolve) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = resolve;
    return common::os::UniqueFd(static_cast<int>(::syscall(SYS_openat2, directory_fd, path, &how, sizeof how)));
}

// Opens beneath `root_fd`, never following a link out of it, nor a /proc magic link.
common::os::UniqueFd open_beneath(int root_fd, const std::string& relative, std::uint64_t flags) {
    return open2(root_fd, relative.empty() ? "." : relative.c_str(), flags | O_NOFOLLOW,
                 RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

// A missing name is what a failed lookup tells when a component does not exist.
bool names_nothing(int error) { return error == ENOENT || error == ENOTDIR; }

std::uint64_t mtime_ns(std::timespec mtime) {
    return static_cast<std::uint64_t>(mtime.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(mtime.tv_nsec);
}

// If-None-Match compares weakly: "W/" is ignored on either side.
bool none_match_hits(std::string_view list, std::string_view etag) {
    return any_list_item(list, [&](std::string_view tag) {
        if (tag == "*") return true;
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        return tag == etag;
    });
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;  // 0: unsatisfiable
};

// One "bytes=" range spec; none when the header is to be ignored (bad syntax, another
// unit, or several ranges, which get the whole file).
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    if (value.size() < kUnit.size() || !boost::beast::iequals(value.substr(0, kUnit.size()), kUnit)) {
        return std::nullopt;
    }
    value.remove_prefix(kUnit.size());
    int count = 0;
    std::string_view spec;
    any_list_item(value, [&](std::string_view item) {
        spec = item;
        return ++count > 1;
    });
    if (count != 1) return std::nullopt;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    if (dash == 0) {  // the last N bytes
        const auto suffix = parse_number(spec.substr(1));
        if (!suffix) return std::nullopt;
        const auto length = std::min(*suffix, size);
        return ByteRange{.first = size - length, .length = length};
    }
    const auto first = parse_number(spec.substr(0, dash));
    if (!first) return std::nullopt;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (dash + 1 < spec.size()) {
        const auto given = parse_number(spec.substr(dash + 1));
        if (!given || *given < *first) return std::nullopt;
        last = std::min(last, *given);
    }
    if (*first >= size) return ByteRange{};
    return ByteRange{.first = *first, .length = last - *first + 1};
}

// If-Range: a range applies only while the validator still names this version.
bool range_still_valid(std::string_view if_range, std::string_view etag, std::time_t modified) {
    if (if_range.empty()) return true;
    if (if_range.front() == '"') return if_range == etag;
    const auto date = parse_http_date(if_range);
    return date && *date == modified;
}

void set_extra_headers(const StaticSettings& settings, beast_http::response_header<>& head) {
    for (const auto& header : settings.extra_headers) head.set(header.name, header.value);
}

}  // namespace

StaticSettings StaticSettings::from_config(const common::config::WebResourcesConfig& config) {
    return {.root = config.local_resources_path, .extra_headers = config.local_resources_http_headers};
}

namespace {

// Appends the relative path that `request_path` names to `out` (a std::string or an fmt
// buffer, which may already hold a prefix): false when the path is refused. Each segment
// is percent-decoded as it is appended; one with a malformed escape refuses the path.
template <class Out>
bool append_relative_path(std::string_view request_path, Out& out) {
    if (!request_path.starts_with('/')) return false;
    const std::size_t start = out.size();
    while (!request_path.empty()) {
        request_path.remove_prefix(1);
        const auto slash = request_path.find('/');
        const std::string_view encoded = request_path.substr(0, slash);
        request_path = slash == std::string_view::npos ? std::string_view{} : request_path.substr(slash);
        const std::size_t before = out.size();
        if (before != start) out.push_back('/');
        const std::size_t segment = out.size();
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            char c = encoded[i];
            if (c == '%') {
                if (encoded.size() - i < 3) return false;
                const int high = common::text_utils::hex_digit_value(encoded[i + 1]);
                const int low = common::text_utils::hex_digit_value(encoded[i + 2]);
                if (high < 0 || low < 0) return false;
                c = static_cast<char>(high * 16 + low);
                i += 2;
            }
            if (c == '/' || c == '\\' || c == '\0') return false;
            out.push_back(c);
        }
        const std::string_view decoded(out.data() + segment, out.size() - segment);
        if (decoded.starts_with("..")) return false;
        if (decoded.empty() || decoded == ".") {
            out.resize(before);
            continue;
        }
        if (out.size() - start > kMaxStaticPathLength) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> static_relative_path(std::string_view request_path) {
    std::string relative;
    if (!append_relative_path(request_path, relative)) return std::nullopt;
    return relative;
}

std::string_view static_content_type(std::string_view file_name) {
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array<Type, 26> kTypes{{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"map", "application/json; charset=utf-8"},
        {"webmanifest", "application/manifest+json; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"xml", "text/xml; charset=utf-8"},
        {"svg", "image/svg+xml; charset=utf-8"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"wav", "audio/wav"},
    }};
    const auto dot = file_name.rfind('.');
    const auto slash = file_name.rfind('/');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto extension = file_name.substr(dot + 1);
        for (const auto& entry : kTypes) {
            if (boost::beast::iequals(entry.extension, extension)) return entry.type;
        }
    }
    return "application/octet-stream";
}

namespace {

// Whether the kernel's name cache shows that nothing lies at `path` (NUL-terminated).
// One lookup of the joined path, where open_static_file opens the root and then looks
// beneath it: the confined lookup follows the same components or fails sooner (on a link
// that leads out), so a name missing here is missing there. The final component is not
// followed, as there: a dangling link is something to reject, not a miss.
bool cached_absent_path(const char* path) {
    const auto located = open2(AT_FDCWD, path, O_PATH | O_NOFOLLOW, RESOLVE_CACHED | RESOLVE_NO_MAGICLINKS);
    return !located && names_nothing(errno);
}

}  // namespace

bool cached_absent(const std::filesystem::path& root, const std::string& relative) {
    if (root.empty()) return false;
    std::string path = root.native();
    if (!relative.empty()) {
        path += '/';
        path += relative;
    }
    return cached_absent_path(path.c_str());
}

StaticLookup open_static_file(const std::filesystem::path& root, std::string_view relative_path) {
    const common::os::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return StaticNotFound{};
    std::string relative(relative_path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_PATH names the final component itself (a link stays a link) and opens nothing
        // for reading, so a FIFO or a device is only looked at.
        const auto located = open_beneath(root_fd.get(), relative, O_PATH);
        if (!located) {
            // Kernels before 5.6 lack openat2: rather no static files than unchecked ones.
            static std::once_flag unsupported;
            if (errno == ENOSYS) {
                std::call_once(unsupported, [] { KLOG_ERROR("Static files unavailable: no openat2"); });
            }
            return StaticNotFound{};
        }
        auto facts = common::os::stat_descriptor(located.get());
        if (!facts) return StaticNotFound{};
        if (S_ISDIR(facts->st_mode) && attempt == 0) {
            relative = relative.empty() ? std::string("index.html") : relative + "/index.html";
            continue;
        }
        if (!S_ISREG(facts->st_mode)) return StaticRejected{root / relative};
        // Opened again by path: between the two opens the name may have been replaced,
        // so the kind is checked once more on the descriptor that is read.
        auto file = open_beneath(root_fd.get(), relative, O_RDONLY | O_NONBLOCK);
        if (!file) return StaticNotFound{};
        facts = common::os::stat_descriptor(file.get());
        if (!facts) return StaticNotFound{};
        if (!S_ISREG(facts->st_mode)) return StaticRejected{root / relative};
        return StaticFile{.fd = std::move(file),
                          .relative = std::move(relative),
                          .size = static_cast<std::uint64_t>(facts->st_size),
                          .mtime = facts->st_mtim};
    }
    return StaticNotFound{};
}

StaticReply plan_static_reply(const beast_http::request_header<>& request, std::string_view file_name,
                              std::uint64_t size, std::timespec mtime) {
    StaticReply reply;
    auto& head = reply.head;
    head.version(request.version());
    const auto etag = fmt::format("\"{:x}-{:x}\"", size, mtime_ns(mtime));
    const auto modified = mtime.tv_sec;
    head.set(beast_http::field::etag, etag);
    head.set(beast_http::field::last_modified, http_date(modified));

    // If-Match compares strongly and, when present, stands in for If-Unmodified-Since.
    const auto match = request.find(beast_http::field::if_match);
    const auto if_unmodified = parse_http_date(request[beast_http::field::if_unmodified_since]);
    const bool precondition_failed = match != request.end() ? !any_list_item(match->value(),
                                                                             [&](std::string_view tag) {
                                                                                 return tag == "*" || tag == etag;
                                                                             })
                                                            : if_unmodified && modified > *if_unmodified;
    if (precondition_failed) {
        head.result(beast_http::status::precondition_failed);
        head.set(beast_http::field::content_length, "0");
        return reply;
    }
    const auto none_match = request.find(beast_http::field::if_none_match);
    const auto if_modified = parse_http_date(request[beast_http::field::if_modified_since]);
    const bool not_modified = none_match != request.end() ? none_match_hits(none_match->value(), etag)
                                                          : if_modified && modified <= *if_modified;
    if (not_modified) {
        head.result(beast_http::status::not_modified);
        return reply;
    }

    head.set(beast_http::field::accept_ranges, "bytes");
    reply.body.remaining = size;
    head.result(beast_http::status::ok);
    const auto range_field = request.find(beast_http::field::range);
    if (range_field != request.end() && range_still_valid(request[beast_http::field::if_range], etag, modified)) {
        if (const auto range = parse_range(range_field->value(), size)) {
            if (range->length == 0) {
                head.result(beast_http::status::range_not_satisfiable);
                head.set(beast_http::field::content_range, fmt::format("bytes */{}", size));
                reply.body.remaining = 0;
            } else {
                head.result(beast_http::status::partial_content);
                head.set(beast_http::field::content_range,
                         fmt::format("bytes {}-{}/{}", range->first, range->first + range->length - 1, size));
                reply.body.offset = range->first;
                reply.body.remaining = range->length;
            }
        }
    }
    if (head.result() != beast_http::status::range_not_satisfiable) {
        head.set(beast_http::field::content_type, static_content_type(file_name));
    }
    head.set(beast_http::field::content_length, std::to_string(reply.body.remaining));
    return reply;
}

std::optional<std::string> local_resources_candidate(const StaticSettings& settings,
                                                     const beast_http::request_header<>& request) {
    if (!settings.root || settings.root->empty() || request.method() != beast_http::verb::get) return std::nullopt;
    const std::string_view target = request.target();
    // The joined path is built on the stack: most requests that come this way name nothing
    // (every 404 does), and the kernel's name cache usually knows so. They then cost neither
    // an allocation nor a hop to the pool.
    fmt::memory_buffer path;
    const std::string_view root = settings.root->native();
    path.append(root.data(), root.data() + root.size());
    path.push_back('/');
    const std::size_t relative_start = path.size();
    if (!append_relative_path(target.substr(0, target.find('?')), path)) return std::nullopt;
    const std::string_view relative(path.data() + relative_start, path.size() - relative_start);
    if (relative.empty()) path.resize(relative_start - 1);  // the root itself
    path.push_back('\0');
    if (cached_absent_path(path.data())) return std::nullopt;
    return std::string(relative);
}

boost::asio::awaitable<std::optional<StaticReply>> local_resources_route(const StaticSettings& settings,
                                                                         const beast_http::request_header<>& request,
                                                                         boost::asio::any_io_executor pool) {
    auto relative = local_resources_candidate(settings, request);
    if (!relative) co_return std::nullopt;
    co_return co_await local_resources_lookup(settings, request, std::move(*relative), std::move(pool));
}

boost::asio::awaitable<std::optional<StaticReply>> local_resources_lookup(const StaticSettings& settings,
                                                                          const beast_http::request_header<>& request,
                                                                          std::string relative,
                                                                          boost::asio::any_io_executor pool) {
    // Named, not a temporary: g++ 12 would destroy a prvalue coroutine argument twice.
    auto open = [root = *settings.root, relative = std::move(relative)] { return open_static_file(root, relative); };
    auto lookup = co_await common::sync::run_blocking(std::move(pool), std::move(open));
    if (!lookup || std::holds_alternative<StaticNotFound>(*lookup)) co_return std::nullopt;

    if (auto* rejected = std::get_if<StaticRejected>(&*lookup)) {
        KLOG_INFO("Rejected request because local path {} is not a file or is a symlink",
                  common::errors::debug_quote(rejected->path.string()));
        StaticReply reply;
        reply.head.version(request.version());
        reply.head.result(beast_http::status::not_found);
        reply.head.set(beast_http::field::content_length, "0");
        set_extra_headers(settings, reply.head);
        co_return reply;
    }
    auto& file = std::get<StaticFile>(*lookup);
    KLOG_DEBUG("Serving request from local path {}",
               common::errors::debug_quote((*settings.root / file.relative).string()));
    auto reply = plan_static_reply(request, file.relative, file.size, file.mtime);
    if (reply.body.remaining > 0) reply.body.fd = std::move(file.fd);
    set_extra_headers(settings, reply.head);
    co_return reply;
}

boost::asio::awaitable<common::errors::Result<std::size_t>> read_static_body(boost::asio::any_io_executor pool,
                                                                             StaticBody& body, std::span<char> buffer) {
    if (body.remaining == 0 || buffer.empty()) co_return std::size_t{0};
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), body.remaining));
    auto pread = [fd = body.fd.get(), data = buffer.data(), want, offset = body.offset](int flags) -> ssize_t {
        iovec piece{.iov_base = data, .iov_len = want};
        ssize_t count = 0;
        do {
            count = ::preadv2(fd, &piece, 1, static_cast<off_t>(offset), flags);
        } while (count < 0 && errno == EINTR);
        return count < 0 ? -errno : count;
    };
    // Bytes the page cache holds are copied here, on the serving thread: RWF_NOWAIT never
    // waits for a disk (it fails with EAGAIN instead), and a hop to the pool per piece costs
    // more than the copy. Only what must come from the disk, or a file system (or kernel)
    // that refuses the flag, takes the hop.
    ssize_t read = pread(RWF_NOWAIT);
    if (read == -EAGAIN || read == -EOPNOTSUPP || read == -EINVAL || read == -ENOSYS) {
        auto blocking = [pread] { return pread(0); };
        auto waited = co_await common::sync::run_blocking(std::move(pool), std::move(blocking));
        KESTRUNE_CO_TRY(waited);
        read = *waited;
    }
    if (read < 0) co_return common::errors::fail(std::error_code(static_cast<int>(-read), std::generic_category()));
    if (read == 0) co_return common::errors::fail("File shrank while being served");
    const auto count = static_cast<std::size_t>(read);
    body.offset += count;
    body.remaining -= count;
    co_return count;
}

std::string http_date(std::time_t time) {
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(parts.tm_wday)],
                       parts.tm_mday, kMonths[static_cast<std::size_t>(parts.tm_mon)], parts.tm_year + 1900,
                       parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    const auto month = std::ranges::find(kMonths, text.substr(8, 3));
    if (month == kMonths.end() || std::ranges::find(kDays, text.substr(0, 3)) == kDays.end()) return std::nullopt;
    const auto day = parse_number(text.substr(5, 2));
    const auto year = parse_number(text.substr(12, 4));
    const auto hour = parse_number(text.substr(17, 2));
    const auto minute = parse_number(text.substr(20, 2));
    const auto second = parse_number(text.substr(23, 2));
    if (!day || !year || !hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
        *second > 60) {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_mday = static_cast<int>(*day);
    parts.tm_mon = static_cast<int>(month - kMonths.begin());
    parts.tm_year = static_cast<int>(*year) - 1900;
    parts.tm_hour = static_cast<int>(*hour);
    parts.tm_min = static_cast<int>(*minute);
    parts.tm_sec = static_cast<int>(*second);
    return ::timegm(&parts);
}

}  // namespace kestrune::http::server

// The configuration entry: the file is read on the blocking pool, then parsed, bound and
// validated on the caller's task. The one way to a Config, at start-up and on reload.

#include "common/config/entry/entry.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/config/reader/reader.hpp"
#include "common/config/toml/document.hpp"
#include "common/logging/text_escape.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/os/file_reading.hpp"

namespace kestrune::common::config {

namespace asio = boost::asio;
using errors::Error;
using errors::Result;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool is_metric_name(std::string_view text) {
    for (const metrics::Metric metric : metrics::MetricIter{}) {
        if (metrics::name(metric) == text) return true;
    }
    return false;
}

asio::awaitable<Result<std::string>> read_job(std::string path, ConfigFileReader read) { co_return read(path); }

asio::awaitable<Result<std::string>> read_on_pool(std::string path, asio::any_io_executor pool, ConfigFileReader read) {
    try {
        co_return co_await asio::co_spawn(pool, read_job(std::move(path), std::move(read)), asio::use_awaitable);
    } catch (...) {
        co_return std::unexpected(Error("background task failed"));
    }
}

// The file entry's chain around a read's outcome: a failed read is "Cannot read the
// configuration file '{}'" (the path as written), and whatever failed is wrapped in
// "Error parsing the config file '{}'" (the path quoted).
Result<std::shared_ptr<const Config>> config_from_file_text(const std::string& path, Result<std::string> text) {
    Result<std::shared_ptr<const Config>> config =
        text ? Config::parse_from_str(*text)
             : std::unexpected(
                   std::move(text.error()).context(fmt::format("Cannot read the configuration file '{}'", path)));
    return errors::with_context(std::move(config),
                                fmt::format("Error parsing the config file '{}'", errors::debug_quote(path)));
}

}  // namespace

Result<std::string> read_config_file(const std::string& path) {
    // Not blocking on open: a FIFO without a writer would otherwise hold the caller.
    os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(Error(last_error()));
    auto info = os::stat_descriptor(fd.get());
    KESTRUNE_TRY(info);
    if (S_ISDIR(info->st_mode)) return std::unexpected(Error(std::make_error_code(std::errc::is_a_directory)));
    // A character device such as /dev/zero reads like a file and meets the size cap; a FIFO
    // or a socket could hold the reader (at start-up or in the signal task) forever.
    if (!S_ISREG(info->st_mode) && !S_ISCHR(info->st_mode)) return std::unexpected(Error("not a regular file"));

    // One byte past the limit is enough to refuse the file; no more is ever read.
    std::string text;
    std::size_t used = 0;
    text.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(info->st_size, 0)), kMaxConfigFileSize) +
                1);
    for (;;) {
        if (used == text.size()) {
            if (text.size() > kMaxConfigFileSize) break;
            text.resize(std::min(text.size() * 2, kMaxConfigFileSize + 1));
        }
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error(last_error()));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > kMaxConfigFileSize) {
        return std::unexpected(Error(fmt::format("file is larger than {} bytes", kMaxConfigFileSize)));
    }
    text.resize(used);
    if (const auto bad = logging::first_invalid_utf8(text)) {
        return std::unexpected(Error(fmt::format("content is not valid UTF-8 (byte offset {})", *bad)));
    }
    return text;
}

Result<std::shared_ptr<const Config>> Config::parse_from_str(std::string_view text) {
    constexpr std::string_view kNotToml = "Cannot deserialize as TOML";
    auto document = toml::parse(text);
    if (!document) return std::unexpected(Error(document.error().render(text)).context(std::string(kNotToml)));
    auto raw = raw::ConfigRaw::deserialize(*document);
    if (!raw) return std::unexpected(Error(raw.error().display()).context(std::string(kNotToml)));
    auto config = raw::ConfigRaw::validate(std::move(*raw), &is_metric_name);
    KESTRUNE_TRY_CONTEXT(config, "Invalid configuration");
    return std::make_shared<const Config>(std::move(*config));
}

asio::awaitable<Result<std::shared_ptr<const Config>>> parse_from_file_with(std::string path,
                                                                            asio::any_io_executor blocking_pool,
                                                                            ConfigFileReader read) {
    Result<std::string> text = co_await read_on_pool(path, std::move(blocking_pool), std::move(read));
    co_return config_from_file_text(path, std::move(text));
}

Result<std::shared_ptr<const Config>> parse_config_file_blocking(const std::string& path) {
    return config_from_file_text(path, read_config_file(path));
}

asio::awaitable<Result<std::shared_ptr<const Config>>> Config::parse_from_file(std::string path,
                                                                               asio::any_io_executor blocking_pool) {
    return parse_from_file_with(std::move(path), std::move(blocking_pool), &read_config_file);
}

}  // namespace kestrune::common::config

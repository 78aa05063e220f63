#pragma once

// The pieces of the configuration entry below Config::parse_from_file: reading the file
// (bounded, regular files only, UTF-8 checked) and the file entry with a replaceable
// reader, so that a lost background read can be shown.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"

namespace kestrune::common::config {

// A configuration file is read up to this size; one byte more refuses it.
inline constexpr std::size_t kMaxConfigFileSize = std::size_t{8} << 20;

// The whole text of the file at `path`. Opening never blocks (a FIFO is refused, not
// waited on); the causes are the system's text, "not a regular file", "file is larger
// than 8388608 bytes" or "content is not valid UTF-8 (byte offset N)".
[[nodiscard]] errors::Result<std::string> read_config_file(const std::string& path);

// The file entry for a caller already on a blocking thread (the SIGHUP handler's job):
// the same chain as Config::parse_from_file, read and parsed in place.
[[nodiscard]] errors::Result<std::shared_ptr<const Config>> parse_config_file_blocking(const std::string& path);

using ConfigFileReader = std::function<errors::Result<std::string>(const std::string& path)>;

// Config::parse_from_file with `read` in place of read_config_file; a read that throws
// (the background job is lost) gives "background task failed".
[[nodiscard]] boost::asio::awaitable<errors::Result<std::shared_ptr<const Config>>> parse_from_file_with(
    std::string path, boost::asio::any_io_executor blocking_pool, ConfigFileReader read);

}  // namespace kestrune::common::config

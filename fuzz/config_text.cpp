// The whole configuration entry on arbitrary text: parse, bind, validate, and render the
// report of whatever failed. Validation looks at the file system only for a configured
// local resources path and at the environment for the default certificate location.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/config/config.hpp"

namespace config = kestrune::common::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = config::Config::parse_from_str(text);
    if (!result) {
        const std::string report = kestrune::common::errors::format_report(result.error());
        if (report.empty()) __builtin_trap();
        return 0;
    }
    const std::string dump = config::debug_dump(**result);
    if (dump.empty()) __builtin_trap();
    return 0;
}

#pragma once

#include <string_view>

namespace kestrune::common::metrics {

// The target of the metric settings' and the metrics start-up's lines. The recorder and the
// StatsD reporter write under targets of their own.
inline constexpr std::string_view kLogTarget = "kestrune_lib::common::metrics";

}  // namespace kestrune::common::metrics

#include "hallet_proto/util/sorted_table.hpp"

#include <string_view>

#include "common/logging/log.hpp"

namespace hallet_proto::util {

namespace {
// Named for this file: file-local kLogTargets would collide in a unity batch.
constexpr std::string_view kSortedTableLogTarget = "hallet_proto::util::sorted_table";
}  // namespace

void sorted_table_missing_key() { KLOG_FATAL_AT(kSortedTableLogTarget, "a table has no entry for the key asked for"); }

}  // namespace hallet_proto::util

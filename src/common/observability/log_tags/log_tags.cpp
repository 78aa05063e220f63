/*
 * Joins a session's tags, in their stored order, into one text for display; tags past the limit
 * stay in the list and show up only in the warning's count.
 */
#include "common/observability/log_tags/log_tags.hpp"

#include "common/logging/log.hpp"

namespace kestrune::common::log_tags {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::common::log_tags";
}

std::string LogTags::display() const {
    if (tags_.size() > kDisplayedTags) {
        KLOG_WARN("Too many log tags ({}): will display the first {} tags", tags_.size(), kDisplayedTags);
    }
    std::string out;
    // With 12 tags this is 10, with 3 it is 3; with none the result is an empty text.
    const std::size_t shown = std::min(tags_.size(), kDisplayedTags);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i != 0) out += ", ";
        out += tags_[i].key;
        out += ':';
        out += tags_[i].value;
    }
    return out;
}

}  // namespace kestrune::common::log_tags

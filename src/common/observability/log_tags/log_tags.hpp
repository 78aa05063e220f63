#pragma once

// The resolver's tags of a session: added to logs and metric labels. An ordered list
// of key/value texts whose display form shows at most the first 10.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::common::log_tags {

inline constexpr std::size_t kDisplayedTags = 10;

struct LogTag {
    std::string key;
    std::string value;
    bool operator==(const LogTag&) const = default;
};

class LogTags {
public:
    LogTags() = default;
    explicit LogTags(std::vector<LogTag> tags) : tags_(std::move(tags)) {}

    [[nodiscard]] const std::vector<LogTag>& tags() const { return tags_; }
    [[nodiscard]] bool empty() const { return tags_.empty(); }

    // "key:value, key:value" for the first 10 tags; warns once per call when there are
    // more: "Too many log tags ({}): will display the first {} tags".
    [[nodiscard]] std::string display() const;

    bool operator==(const LogTags&) const = default;

private:
    std::vector<LogTag> tags_;
};

}  // namespace kestrune::common::log_tags

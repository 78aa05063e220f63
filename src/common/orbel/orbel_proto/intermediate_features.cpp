/*
 * Keeps a set of feature codes in a sorted vector without duplicates. Lookup and insertion use
 * binary search and equality compares the vectors, so all of them depend on that order.
 */
#include "common/orbel/orbel_proto/intermediate_features.hpp"

#include <algorithm>

#include <fmt/ranges.h>

namespace kestrune::common::orbel_proto {

IntermediateTransportFeatures::IntermediateTransportFeatures(std::span<const std::uint32_t> codes)
    : codes_(codes.begin(), codes.end()) {
    std::ranges::sort(codes_);
    // unique removes only adjacent repeats, hence the sort first: 2, 1, 2 becomes 1, 2, 2 and then
    // 1, 2.
    codes_.erase(std::unique(codes_.begin(), codes_.end()), codes_.end());
}

void IntermediateTransportFeatures::insert(std::uint32_t code) {
    const auto at = std::ranges::lower_bound(codes_, code);
    if (at == codes_.end() || *at != code) codes_.insert(at, code);
}

bool IntermediateTransportFeatures::contains(std::uint32_t code) const {
    return std::ranges::binary_search(codes_, code);
}

void IntermediateTransportFeatures::retain_known() {
    std::erase_if(codes_, [](std::uint32_t code) {
        // One bound is enough because the known codes run from 0 to 2 without gaps.
        return code > static_cast<std::uint32_t>(IntermediateFeature::TransportNetworkStats);
    });
}

std::string IntermediateTransportFeatures::debug() const {
    return fmt::format("IntermediateTransportFeatures({{{}}})", fmt::join(codes_, ", "));
}

}  // namespace kestrune::common::orbel_proto

#pragma once

// The intermediate transport features of a connection request or confirmation: a set
// of u32 codes. Every code the peer listed is kept; retain_known() drops the codes this
// gateway does not know, for the paths that rewrite the list rather than forward it.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kestrune::common::orbel_proto {

enum class IntermediateFeature : std::uint32_t {
    DisableQuicCC = 0,
    ForceBasicAlpn = 1,
    TransportNetworkStats = 2,
};

class IntermediateTransportFeatures {
public:
    IntermediateTransportFeatures() = default;
    // The members of a list: duplicates collapse, order is not kept.
    explicit IntermediateTransportFeatures(std::span<const std::uint32_t> codes);
    IntermediateTransportFeatures(std::initializer_list<std::uint32_t> codes)
        : IntermediateTransportFeatures(std::span<const std::uint32_t>(codes.begin(), codes.size())) {}

    void insert(std::uint32_t code);
    void insert(IntermediateFeature feature) { insert(static_cast<std::uint32_t>(feature)); }
    [[nodiscard]] bool contains(std::uint32_t code) const;
    [[nodiscard]] bool contains(IntermediateFeature feature) const {
        return contains(static_cast<std::uint32_t>(feature));
    }
    [[nodiscard]] bool is_transport_network_stats() const {
        return contains(IntermediateFeature::TransportNetworkStats);
    }

    // Keeps only DisableQuicCC, ForceBasicAlpn and TransportNetworkStats.
    void retain_known();

    // Members in ascending order, the order in which they are written back.
    [[nodiscard]] const std::vector<std::uint32_t>& codes() const { return codes_; }
    [[nodiscard]] std::size_t size() const { return codes_.size(); }
    [[nodiscard]] bool empty() const { return codes_.empty(); }

    // "IntermediateTransportFeatures({1, 2})".
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const IntermediateTransportFeatures&, const IntermediateTransportFeatures&) = default;

private:
    std::vector<std::uint32_t> codes_;  // sorted, unique
};

}  // namespace kestrune::common::orbel_proto

template <>
struct fmt::formatter<kestrune::common::orbel_proto::IntermediateTransportFeatures> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const kestrune::common::orbel_proto::IntermediateTransportFeatures& features,
                FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(features.debug(), ctx);
    }
};

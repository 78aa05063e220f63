#pragma once

// Display forms for logs: an abort reason with its name and code, and the client's
// software description.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/orbel/proto/setup.hpp"

namespace kestrune::common::orbel_proto {

// The name of an abort reason code ("GatewayBusy"), none for a code outside the table.
[[nodiscard]] std::optional<std::string_view> aborting_reason_name(std::int32_t code);

// "GatewayBusy (code: 31)"; an unknown code shows as "N/A (code: 7)".
class OrbelConnectionAbortReason {
public:
    explicit OrbelConnectionAbortReason(std::int32_t code) : code_(code) {}
    [[nodiscard]] std::int32_t code() const { return code_; }
    [[nodiscard]] std::string to_string() const;

private:
    std::int32_t code_;
};

// "Client Info [name: {}, version: {}, os: {}, arch: {}, hostname: {}]", the version as
// major.minor.revision or empty when absent. Holds a reference: it must not outlive `info`.
class OrbelClientInfo {
public:
    explicit OrbelClientInfo(const proto::setup::SoftwareInfo& info) : info_(&info) {}
    [[nodiscard]] std::string to_string() const;

private:
    const proto::setup::SoftwareInfo* info_;
};

}  // namespace kestrune::common::orbel_proto

template <>
struct fmt::formatter<kestrune::common::orbel_proto::OrbelConnectionAbortReason> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const kestrune::common::orbel_proto::OrbelConnectionAbortReason& reason, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(reason.to_string(), ctx);
    }
};

template <>
struct fmt::formatter<kestrune::common::orbel_proto::OrbelClientInfo> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const kestrune::common::orbel_proto::OrbelClientInfo& info, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(info.to_string(), ctx);
    }
};

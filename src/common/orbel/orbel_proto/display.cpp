/*
 * Builds the log text for abort reasons and client software descriptions. Codes outside the name
 * table still print with their number, so no value is lost from the log.
 */
#include "common/orbel/orbel_proto/display.hpp"

namespace kestrune::common::orbel_proto {

// The views refer to string literals, so they stay valid after the call.
std::optional<std::string_view> aborting_reason_name(std::int32_t code) {
    switch (code) {
        case 0: return "GenericError";
        case 1: return "InternalServerError";
        case 2: return "ProtocolError";
        case 10: return "InvalidSessionId";
        case 11: return "InvalidConnectionId";
        case 20: return "AuthenticationFailed";
        case 30: return "ConnectionLimitReached";
        case 31: return "GatewayBusy";
        case 40: return "ServerUnreachable";
        case 50: return "UnsupportedCredential";
        case 60: return "UnsupervisedUserConnection";
        default: return std::nullopt;
    }
}

std::string OrbelConnectionAbortReason::to_string() const {
    return fmt::format("{} (code: {})", aborting_reason_name(code_).value_or("N/A"), code_);
}

std::string OrbelClientInfo::to_string() const {
    std::string version;
    // Reading an unset version would yield zeros and print "0.0.0"; the test leaves the text empty
    // instead, which shows as "version: , os:".
    if (info_->has_version()) {
        const auto& v = info_->version();
        version = fmt::format("{}.{}.{}", v.major(), v.minor(), v.revision());
    }
    return fmt::format("Client Info [name: {}, version: {}, os: {}, arch: {}, hostname: {}]", info_->name(), version,
                       info_->os(), info_->arch(), info_->hostname());
}

}  // namespace kestrune::common::orbel_proto

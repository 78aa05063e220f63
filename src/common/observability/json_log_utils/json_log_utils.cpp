/*
 * Turns what is known about a connection into events for the "json" target, each attached to the
 * caller's span. Events with a fixed set of fields go through KLOG_AT; the two that collect their
 * fields at run time keep a static call site, test it and call emit_fields. set_region differs: it
 * writes no event but records a field on the span itself.
 */
#include "common/observability/json_log_utils/json_log_utils.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/logging/text_escape.hpp"
#include "common/observability/observability_logs/observability_logs.hpp"
#include "common/text_forms/text_forms.hpp"
#include "common/text_utils/ip_text.hpp"

namespace kestrune::common::json_log_utils {

namespace {

using logging::Level;

constexpr std::string_view kJsonTarget = "json";

}  // namespace

void set_region(const logging::Span& span, bool enabled) { set_region(span, enabled, text_forms::kNotAvailable); }

void set_region(const logging::Span& span, bool enabled, std::string_view unset_text) {
    if (!enabled) return;
    // getenv needs a null-terminated text, which a string_view does not promise, hence the
    // temporary string. The result points into the environment, not into that temporary, so it
    // stays usable after this statement.
    const char* value = std::getenv(std::string(kRegionEnvironmentVariable).c_str());
    // The null test has to come first, as the UTF-8 test needs a text to look at. An unset
    // variable and an unreadable one end in the same fallback, so the span gets a region whenever
    // `enabled` is true.
    if (value != nullptr && logging::is_valid_utf8(value)) {
        span.record("region", std::string_view(value));
    } else {
        span.record("region", unset_text);
    }
}

void log_client_info(const logging::Span& span, const proto::setup::SoftwareInfo& client_info) {
    // A missing version becomes an empty text instead of a missing field, so the event has the
    // same four fields for every client.
    const std::string version = observability_logs::client_version_text(client_info).value_or("");
    KLOG_AT(Level::Info, kJsonTarget, span,
            {{"client_name", client_info.name()},
             {"client_version", version},
             {"client_os", client_info.os()},
             {"client_arch", client_info.arch()}},
            "Resolved client info");
}

void log_connection_info(const logging::Span& span, const connection_peer::ConnectionPeer& peer,
                         std::string_view session_id) {
    using connection_peer::ConnectionPeer;
    // The variant holds one alternative at a time, so at most one branch runs and a connection
    // gives at most one event. An alternative without a branch here would be passed over silently.
    if (const auto* direct = std::get_if<ConnectionPeer::Direct>(&peer.variant())) {
        const std::string client = text_utils::format_socket_address(direct->address.address, direct->address.port);
        KLOG_AT(Level::Info, kJsonTarget, span, {{"session_id", session_id}, {"client_address", client}},
                "Direct client connection");
    } else if (const auto* local = std::get_if<ConnectionPeer::PPv2Local>(&peer.variant())) {
        const std::string proxy = text_utils::format_socket_address(local->address.address, local->address.port);
        KLOG_AT(Level::Warn, kJsonTarget, span, {{"session_id", session_id}, {"proxy_address", proxy}},
                "PPv2 Local Connection - should not happen");
    } else if (const auto* remote = std::get_if<ConnectionPeer::PPv2Remote>(&peer.variant())) {
        // This alternative carries two addresses: the proxy's own and, in its metadata, the source
        // address, which is logged as the remote client.
        const std::string proxy = text_utils::format_socket_address(remote->proxy.address, remote->proxy.port);
        const std::string client = text_utils::format_socket_address(remote->metadata.source.address,
                                                                     remote->metadata.source.port);
        const auto vpc = peer.private_link_vpc_id();
        const auto vpce = peer.private_link_vpce_id();
        const auto account = peer.private_link_frell_account_id();
        std::vector<logging::Field> fields = {
            {"session_id", session_id}, {"proxy_address", proxy}, {"remote_client_address", client}};
        // An absent id is left out, not written as an empty text, so the event has between three
        // and six fields.
        if (vpc) fields.push_back({"private_link_vpc_id", *vpc});
        if (vpce) fields.push_back({"private_link_vpce_id", *vpce});
        if (account) fields.push_back({"private_link_frell_account_id", *account});
        // The number of fields varies, so the call site and its enabled test are written out here
        // and the list goes to emit_fields.
        static logging::CallSite site(Level::Info, kJsonTarget);
        if (site.enabled()) logging::emit_fields(site, &span, fields, "PPv2 Proxy Connection");
    }
}

void log_destination_address(const logging::Span& span, std::string_view address, std::uint16_t port,
                             std::string_view web_url_path, std::string_view session_id) {
    // The path and the session id appear in the message text only; a reader that filters on fields
    // finds just the address and the port.
    KLOG_AT(Level::Info, kJsonTarget, span, {{"address", address}, {"port", port}},
            "Route found. Target destination address: '{}:{}' | web_url_path: '{}' | target session_id: '{}'", address,
            port, web_url_path, session_id);
}

void log_connection_error(const logging::Span& span, std::string_view connection_closed) {
    KLOG_AT(Level::Info, kJsonTarget, span, {{"connection_closed", connection_closed}},
            "Splicer Result Connection Closed: ");
}

void log_tcp_info(const logging::Span& span, const tcp_info::TcpInfo& sample) {
    // Samples come periodically for every connection: their 25 texts are built only
    // when the event is written.
    static logging::CallSite site(Level::Info, kJsonTarget);
    if (!site.enabled()) return;
    const tcp_info::FieldTexts values = tcp_info::field_texts(sample);
    std::vector<logging::Field> fields;
    // Room for the sample's texts and the two fixed fields added after them, 25 + 2 = 27, so that
    // the vector grows without reallocating. Another fixed field would raise the 2.
    fields.reserve(values.size() + 2);
    for (const auto& [name, text] : values) fields.push_back({name, text});
    fields.push_back({"observability_event", "NetworkStats"});
    fields.push_back({"network_protocol", "tcp"});
    logging::emit_fields(site, &span, fields, "tcp info");
}

}  // namespace kestrune::common::json_log_utils

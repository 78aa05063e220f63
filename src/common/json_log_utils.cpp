/*
 * Writes structured log events about a client, its connection, the chosen destination and TCP
 * statistics, all under one log target and on the span the caller passes in. The region is the
 * exception: it is recorded on the span itself and emits no event. The functions keep no
 * connection state between calls and can be used independently. Optional TCP statistics become
 * text first, so that a missing number stays distinct from a zero.
 */
#include "common/json_log_utils.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/logging/text_escape.hpp"
#include "common/observability_logs.hpp"
#include "common/text_forms.hpp"

namespace kestrune::common::json_log_utils {

namespace {

using logging::Level;

constexpr std::string_view kJsonTarget = "json";

// The unit follows the number without a space: 1448 with "bytes" gives "1448bytes". A missing
// value gives the placeholder alone, with no unit.
template <class T>
std::string integer_text(const std::optional<T>& value, std::string_view unit = {}) {
    if (!value) return std::string(text_forms::kNotAvailable);
    return fmt::format("{}{}", *value, unit);
}

std::string float_text(const std::optional<double>& value, std::string_view unit) {
    if (!value) return std::string(text_forms::kNotAvailable);
    return text_forms::shortest_decimal(*value) + std::string(unit);
}

}  // namespace

// When not enabled, the span is left untouched, without even the placeholder.
void set_region(const logging::Span& span, bool enabled) {
    if (!enabled) return;
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // std::string. The returned pointer refers to the environment, so it outlives that temporary.
    const char* value = std::getenv(std::string(kRegionEnvironmentVariable).c_str());
    // The null test must come first, since the text check would otherwise read through a null
    // pointer. An unset variable and one that is not valid UTF-8 end up with the same placeholder.
    if (value != nullptr && logging::is_valid_utf8(value)) {
        span.record("region", std::string_view(value));
    } else {
        span.record("region", text_forms::kNotAvailable);
    }
}

void log_client_info(const logging::Span& span, const proto::setup::SoftwareInfo& client_info) {
    // A client without a version text is logged with an empty string, not with the placeholder
    // used for the region and the TCP values.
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
    // The peer's variant decides the event: one branch for each form tested, and no event if none
    // matches. The address strings are named locals, so they stay alive until the log call has
    // finished.
    if (const auto* direct = std::get_if<ConnectionPeer::Direct>(&peer.variant())) {
        const std::string client = direct->address.to_string();
        KLOG_AT(Level::Info, kJsonTarget, span, {{"session_id", session_id}, {"client_address", client}},
                "Direct client connection");
    } else if (const auto* local = std::get_if<ConnectionPeer::PPv2Local>(&peer.variant())) {
        const std::string proxy = local->address.to_string();
        KLOG_AT(Level::Warn, kJsonTarget, span, {{"session_id", session_id}, {"proxy_address", proxy}},
                "PPv2 Local Connection - should not happen");
    } else if (const auto* remote = std::get_if<ConnectionPeer::PPv2Remote>(&peer.variant())) {
        const std::string proxy = remote->proxy.to_string();
        const std::string client = remote->metadata.source.to_string();
        // These three are looked up on the peer as a whole, not on the matched alternative, and
        // each may be absent.
        const auto vpc = peer.private_link_vpc_id();
        const auto vpce = peer.private_link_vpce_id();
        const auto account = peer.private_link_frell_account_id();
        // The number of fields varies here, from three to six, so they are gathered in a vector
        // instead of the fixed list the other events spell out. An absent identifier leaves its
        // field out entirely; no placeholder is written.
        std::vector<logging::Field> fields = {
            {"session_id", session_id}, {"proxy_address", proxy}, {"remote_client_address", client}};
        if (vpc) fields.push_back({"private_link_vpc_id", *vpc});
        if (vpce) fields.push_back({"private_link_vpce_id", *vpce});
        if (account) fields.push_back({"private_link_frell_account_id", *account});
        // The call site is static, so it is built once, on the first pass through this branch, and
        // shared by later calls. It has to be declared by hand because this event goes through
        // emit_fields directly.
        static logging::CallSite site(Level::Info, kJsonTarget);
        if (site.enabled()) logging::emit_fields(site, &span, fields, "PPv2 Proxy Connection");
    }
}

void log_destination_address(const logging::Span& span, std::string_view address, std::uint16_t port,
                             std::string_view web_url_path, std::string_view session_id) {
    // Address and port appear both as fields and in the message, while the path and session id are
    // found only in the message text.
    KLOG_AT(Level::Info, kJsonTarget, span, {{"address", address}, {"port", port}},
            "Route found. Target destination address: '{}:{}' | web_url_path: '{}' | target session_id: '{}'",
            address, port, web_url_path, session_id);
}

void log_connection_error(const logging::Span& span, std::string_view connection_closed) {
    KLOG_AT(Level::Info, kJsonTarget, span, {{"connection_closed", connection_closed}},
            "Splicer Result Connection Closed: ");
}

void log_tcp_info(const logging::Span& span, const tcp_info::TcpInfo& s) {
    const std::string state =
        s.state ? std::string(tcp_info::tcp_state_name(*s.state)) : std::string(text_forms::kNotAvailable);
    // An optional bool has three outcomes here: "true", "false" or the placeholder when it was not
    // reported.
    const std::string app_limited = s.delivery_rate_app_limited ? (*s.delivery_rate_app_limited ? "true" : "false")
                                                                : std::string(text_forms::kNotAvailable);
    // The order of this list is a contract with the log call below, which picks values by index:
    // the third entry, rtt_ms, is values[2] and is logged as "rtt". Inserting or moving an entry
    // means renumbering the fields there. With too few entries the rest would silently be empty
    // strings, while too many would not compile.
    const std::array<std::string, 25> values = {
        state,
        integer_text(s.pmtu),
        float_text(s.rtt_ms, "ms"),
        float_text(s.rttvar_ms, "ms"),
        integer_text(s.snd_cwnd),
        integer_text(s.snd_mss, "bytes"),
        integer_text(s.delivery_rate_bps, "bps"),
        app_limited,
        integer_text(s.bytes_sent),
        integer_text(s.bytes_acked),
        integer_text(s.bytes_received),
        integer_text(s.data_segs_out),
        integer_text(s.data_segs_delivered),
        integer_text(s.data_segs_retrans),
        float_text(s.data_segs_retrans_rate, "%"),
        float_text(s.data_segs_loss_rate, "%"),
        integer_text(s.total_bytes_sent),
        integer_text(s.total_bytes_acked),
        integer_text(s.total_bytes_received),
        integer_text(s.total_data_segs_out),
        integer_text(s.total_data_segs_delivered),
        integer_text(s.total_data_segs_retrans),
        float_text(s.total_data_segs_retrans_rate, "%"),
        float_text(s.total_data_segs_loss_rate, "%"),
        integer_text(s.total_rcv_out_of_order_packets),
    };
    // Every statistic is sent as text, with its unit, if it has one, inside the value. The last
    // two fields are constants that do not come from the array.
    KLOG_AT(Level::Info, kJsonTarget, span,
            {{"state", values[0]},
             {"pmtu", values[1]},
             {"rtt", values[2]},
             {"rttvar", values[3]},
             {"snd_cwnd", values[4]},
             {"snd_mss", values[5]},
             {"delivery_rate", values[6]},
             {"delivery_rate_app_limited", values[7]},
             {"bytes_sent", values[8]},
             {"bytes_acked", values[9]},
             {"bytes_received", values[10]},
             {"data_segs_out", values[11]},
             {"data_segs_delivered", values[12]},
             {"data_segs_retrans", values[13]},
             {"data_segs_retrans_rate", values[14]},
             {"data_segs_loss_rate", values[15]},
             {"total_bytes_sent", values[16]},
             {"total_bytes_acked", values[17]},
             {"total_bytes_received", values[18]},
             {"total_data_segs_out", values[19]},
             {"total_data_segs_delivered", values[20]},
             {"total_data_segs_retrans", values[21]},
             {"total_data_segs_retrans_rate", values[22]},
             {"total_data_segs_loss_rate", values[23]},
             {"total_rcv_out_of_order_packets", values[24]},
             {"observability_event", "NetworkStats"},
             {"network_protocol", "tcp"}},
            "tcp info");
}

}  // namespace kestrune::common::json_log_utils

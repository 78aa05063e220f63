/*
 * Renders configuration values as readable text and supplies a few helpers for the configuration
 * types: a saturating deadline, compiled patterns and enumeration names. One visit overload per
 * record lists its fields as name and value pairs. Two consumers walk those lists: RecordText
 * builds a single-line record, and dump_section writes one line per field. Both pass each value to
 * the dbg overloads, which come back through debug_string for nested records. A field therefore
 * shows in either form only if its visit names it.
 */
#include "common/config/config.hpp"

#include <concepts>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/text_utils/ip_text.hpp"

namespace kestrune::common::config {

// Adds a signed duration to an instant, stopping at the ends of the clock's range instead of
// overflowing, so a huge timeout behaves as one that never expires.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::steady_clock::duration d) {
    using TimePoint = std::chrono::steady_clock::time_point;
    // The limit is moved back by d rather than now forward, because now + d is the sum that could
    // overflow. One hour before the maximum with d of two hours, now lies after max - d and the
    // maximum is returned.
    if (d.count() > 0 && now > TimePoint::max() - d) return TimePoint::max();
    // With a negative d, min - d lies above the minimum, so this subtraction cannot overflow
    // either.
    if (d.count() < 0 && now < TimePoint::min() - d) return TimePoint::min();
    return now + d;
}

std::string to_string(const SocketAddress& address) {
    return text_utils::format_socket_address(address.ip, address.port);
}

// ---- Regex --------------------------------------------------------------------------

namespace {

// Does not report a bad pattern itself: the object returned may be unusable, and the caller has to
// ask ok() when the pattern comes from outside.
std::shared_ptr<const re2::RE2> compile_re2(const std::string& pattern) {
    re2::RE2::Options options;
    // RE2 would otherwise write a bad pattern to its own log; the error is handed to the caller as
    // a value instead.
    options.set_log_errors(false);
    return std::make_shared<const re2::RE2>(pattern, options);
}

}  // namespace

// Default-constructed values share one compiled object, built on first use; initialisation of a
// local static is thread-safe. It also keeps re_ non-null, which pattern() relies on when it
// dereferences without a check.
Regex::Regex() {
    static const std::shared_ptr<const re2::RE2> kEmpty = compile_re2("");
    re_ = kEmpty;
}

errors::Result<Regex> Regex::compile(std::string pattern) {
    auto re = compile_re2(pattern);
    // A pattern that does not compile never becomes a Regex: the caller gets RE2's own error text.
    if (!re->ok()) return errors::fail(re->error());
    return Regex(std::move(re));
}

const std::string& Regex::pattern() const { return re_->pattern(); }

// ---- Enumerations -------------------------------------------------------------------

std::string_view debug_name(QuicCongestionControl value) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when one is added. The return after the switch serves values outside the enumeration;
    // the other name functions follow the same shape.
    switch (value) {
        case QuicCongestionControl::ImplementationDefault: return "ImplementationDefault";
        case QuicCongestionControl::Bbr: return "Bbr";
        case QuicCongestionControl::Cubic: return "Cubic";
        case QuicCongestionControl::FixedCwnd: return "FixedCwnd";
        case QuicCongestionControl::NewReno: return "NewReno";
    }
    return "?";
}

std::string_view debug_name(QuicZukAlpn value) {
    switch (value) {
        case QuicZukAlpn::Zuk10: return "Zuk10";
        case QuicZukAlpn::Zuk02Draft: return "Zuk02Draft";
        case QuicZukAlpn::Zuk01Draft: return "Zuk01Draft";
        case QuicZukAlpn::Orbel20Basic: return "Orbel20Basic";
    }
    return "?";
}

// Gives the protocol identifier, as opposed to the enumerator's name that debug_name gives:
// Zuk02Draft is "zuk/0.2" here and "Zuk02Draft" there. The two are not interchangeable.
std::string_view alpn_id(QuicZukAlpn value) {
    switch (value) {
        case QuicZukAlpn::Zuk10: return "zuk/1.0";
        case QuicZukAlpn::Zuk02Draft: return "zuk/0.2";
        case QuicZukAlpn::Zuk01Draft: return "zuk/0.1";
        case QuicZukAlpn::Orbel20Basic: return "orbel/20.0";
    }
    return "?";
}

std::string_view debug_name(RollingFrequency value) {
    switch (value) {
        case RollingFrequency::EveryDay: return "EveryDay";
        case RollingFrequency::EveryHour: return "EveryHour";
        case RollingFrequency::EveryMinute: return "EveryMinute";
    }
    return "?";
}

// ---- Debug text ---------------------------------------------------------------------

namespace {

// Text has to arrive as std::string: a plain character pointer would convert to bool in preference
// to std::string and print as "true".
std::string dbg(bool value) { return value ? "true" : "false"; }
// One template serves the integer widths. The constraint leaves bool to the overload above, since
// bool is an integral type too.
template <std::integral T>
    requires(!std::same_as<T, bool>)
std::string dbg(T value) {
    return fmt::format("{}", value);
}
std::string dbg(float value) { return fmt::format("{}", value); }
// The unit is part of the text, so 30 seconds reads "30s" and cannot be mistaken for the
// millisecond form below, such as "250ms".
std::string dbg(Seconds value) { return fmt::format("{}s", value.count()); }
std::string dbg(Milliseconds value) { return fmt::format("{}ms", value.count()); }
std::string dbg(const std::string& value) { return detail::debug_quoted(value); }
std::string dbg(const std::filesystem::path& value) { return detail::debug_quoted(value.native()); }
// Cipher suites print under config_name, whereas the TLS versions and the enumerations below print
// under debug_name.
std::string dbg(CipherSuite value) { return std::string(config_name(value)); }
std::string dbg(TlsVersion value) { return std::string(debug_name(value)); }
std::string dbg(QuicCongestionControl value) { return std::string(debug_name(value)); }
std::string dbg(QuicZukAlpn value) { return std::string(debug_name(value)); }
std::string dbg(RollingFrequency value) { return std::string(debug_name(value)); }
std::string dbg(logging::Level value) { return std::string(logging::level_name(value)); }
std::string dbg(const boost::asio::ip::address& value) { return text_utils::format_ip(value); }
std::string dbg(const SocketAddress& value) { return to_string(value); }
std::string dbg(const Url& value) { return detail::debug_quoted(value.buffer()); }
std::string dbg(const Regex& value) { return detail::debug_quoted(value.pattern()); }
// Name and value are quoted separately, so a colon or space inside either is not confused with the
// separator.
std::string dbg(const HttpHeader& value) {
    return detail::debug_quoted(value.name) + ": " + detail::debug_quoted(value.value);
}
std::string dbg(const std::pair<std::string, std::string>& value) {
    return "(" + detail::debug_quoted(value.first) + ", " + detail::debug_quoted(value.second) + ")";
}
std::string dbg(const ConfigHint& value) {
    return "(" + std::string(logging::level_name(value.level)) + ", " + detail::debug_quoted(value.text) + ")";
}
// Nested records go back through debug_string, so they read the same inside another record as on
// their own. ThrottlerConfig, for one, reaches TokenBucketLimiterConfig this way.
std::string dbg(const IdentityCertificatePath& value) { return debug_string(value); }
std::string dbg(const TokenBucketLimiterConfig& value) { return debug_string(value); }
std::string dbg(const IpThrottlerConfig& value) { return debug_string(value); }
std::string dbg(const ThrottlerConfig& value) { return debug_string(value); }

// The container overloads are declared before any is defined because they call one another, as for
// an optional holding a vector. Lookup by argument type does not reach into this unnamed
// namespace, so a dbg overload must be declared ahead of the template that calls it.
template <class T>
std::string dbg(const std::optional<T>& value);
template <class T>
std::string dbg(const std::vector<T>& value);
template <class T>
std::string dbg(const std::set<T>& value);

template <class T>
std::string dbg(const std::optional<T>& value) {
    // A present value prints bare, without a wrapper: an optional 5 is "5". Since strings are
    // quoted, a string holding the word none stays distinct from an absent value.
    return value ? dbg(*value) : std::string("none");
}
// Joins the items with ", " between the given brackets: 1 and 2 in a vector become "[1, 2]", and
// an empty range leaves just the brackets, "[]".
template <class Range>
std::string dbg_range(const Range& range, std::string_view open, std::string_view close) {
    std::string out(open);
    bool first = true;
    for (const auto& item : range) {
        // The separator goes before each item but the first, so nothing has to be trimmed at the
        // end.
        if (!first) out += ", ";
        out += dbg(item);
        first = false;
    }
    out += close;
    return out;
}
template <class T>
std::string dbg(const std::vector<T>& value) {
    return dbg_range(value, "[", "]");
}
// Braces tell a set from a vector. Items come in the set's own order and not in the order they
// were inserted.
template <class T>
std::string dbg(const std::set<T>& value) {
    return dbg_range(value, "{", "}");
}
std::string dbg(const ConfigHints& value) { return dbg_range(value, "[", "]"); }

// Builds "Name { a: x, b: y }".
class RecordText {
public:
    // The opening brace is written without a space after it, because only the first field or
    // finish() knows what has to follow.
    explicit RecordText(std::string_view name) : out_(name) { out_ += " {"; }
    template <class T>
    void operator()(std::string_view field, const T& value) {
        // The first field needs a space after the brace and later ones a comma: a = 1 and b = 2
        // under the name R give "R { a: 1, b: 2 }".
        out_ += first_ ? " " : ", ";
        out_ += field;
        out_ += ": ";
        out_ += dbg(value);
        first_ = false;
    }
    // Callable only on an rvalue, because it moves the text out and leaves the builder spent. A
    // record without fields closes as "R {}", with no space inside.
    std::string finish() && {
        out_ += first_ ? "}" : " }";
        return std::move(out_);
    }

private:
    std::string out_;
    // True until a field has been written; both the separator and the closing brace depend on it.
    bool first_ = true;
};

// Each record's fields in declaration order.
template <class F>
void visit(const TokenBucketLimiterConfig& r, F&& f) {
    f("token_generation_rate", r.token_generation_rate);
    f("token_bucket_size", r.token_bucket_size);
}
// The address comes first and its bucket settings print as a nested record after it.
template <class F>
void visit(const IpThrottlerConfig& r, F&& f) {
    f("ip", r.ip);
    f("throttler_config", r.throttler_config);
}
// "none" for max_cpu_load_avg means that ThrottlerBuilder makes no CPU stage. "none" for the
// default per-address bucket likewise means no per-address stage, even if ip_throttlers_config
// lists entries.
template <class F>
void visit(const ThrottlerConfig& r, F&& f) {
    f("max_connections", r.max_connections);
    f("max_cpu_load_avg", r.max_cpu_load_avg);
    f("throttler_limiter_config", r.throttler_limiter_config);
    f("default_ip_throttler_limiter_config", r.default_ip_throttler_limiter_config);
    f("ip_throttlers_config", r.ip_throttlers_config);
    f("always_throttle", r.always_throttle);
    f("skip_cpu_throttle_startup_secs", r.skip_cpu_throttle_startup_secs);
}
// The tcp_ and quic_ throttling fields appear here one by one, as the section holds them; they
// become a ThrottlerConfig only in tcp_throttler_config and quic_throttler_config. The names are
// plain strings that the compiler does not compare with the members, so renaming a member needs
// its string changed by hand.
template <class F>
void visit(const GatewayConfig& r, F&& f) {
    f("ciphers_tls", r.ciphers_tls);
    f("enable_quic_cc", r.enable_quic_cc);
    f("force_basic_alpn", r.force_basic_alpn);
    f("force_basic_alpn_workspaceids", r.force_basic_alpn_workspaceids);
    f("enable_detailed_metrics", r.enable_detailed_metrics);
    f("enable_quic_connection_migration", r.enable_quic_connection_migration);
    f("generate_self_signed_cert", r.generate_self_signed_cert);
    f("graceful_shutdown_timeout", r.graceful_shutdown_timeout);
    f("http_throttler", r.http_throttler);
    f("http_tls_acceptor_timeout", r.http_tls_acceptor_timeout);
    f("identity_certificate_path", r.identity_certificate_path);
    f("process_stats_period", r.process_stats_period);
    f("quic_congestion_control", r.quic_congestion_control);
    f("quic_connections_stats_period", r.quic_connections_stats_period);
    f("quic_zuk_alpn", r.quic_zuk_alpn);
    f("quic_enable_ppv2", r.quic_enable_ppv2);
    f("quic_fixed_congestion_window_size", r.quic_fixed_congestion_window_size);
    f("quic_forward_buffer_size", r.quic_forward_buffer_size);
    f("quic_idle_timeout", r.quic_idle_timeout);
    f("quic_keep_alive_interval", r.quic_keep_alive_interval);
    f("quic_listen_endpoints", r.quic_listen_endpoints);
    f("quic_max_connections", r.quic_max_connections);
    f("quic_max_cpu_load_avg", r.quic_max_cpu_load_avg);
    f("quic_throttler_limiter_config", r.quic_throttler_limiter_config);
    f("quic_default_ip_throttler_limiter_config", r.quic_default_ip_throttler_limiter_config);
    f("quic_ip_throttlers_config", r.quic_ip_throttlers_config);
    f("quic_always_throttle", r.quic_always_throttle);
    f("quic_skip_cpu_throttle_startup_secs", r.quic_skip_cpu_throttle_startup_secs);
    f("quic_use_retry", r.quic_use_retry);
    f("request_reception_timeout", r.request_reception_timeout);
    f("supported_tls_versions", r.supported_tls_versions);
    f("tcp_connections_stats_period", r.tcp_connections_stats_period);
    f("tcp_idle_timeout", r.tcp_idle_timeout);
    f("tcp_enable_ppv2", r.tcp_enable_ppv2);
    f("tcp_max_connections", r.tcp_max_connections);
    f("tcp_max_cpu_load_avg", r.tcp_max_cpu_load_avg);
    f("tcp_throttler_limiter_config", r.tcp_throttler_limiter_config);
    f("tcp_default_ip_throttler_limiter_config", r.tcp_default_ip_throttler_limiter_config);
    f("tcp_ip_throttlers_config", r.tcp_ip_throttlers_config);
    f("tcp_always_throttle", r.tcp_always_throttle);
    f("tcp_skip_cpu_throttle_startup_secs", r.tcp_skip_cpu_throttle_startup_secs);
    f("web_listen_endpoints", r.web_listen_endpoints);
    f("web_url_path_regex", r.web_url_path_regex);
    f("websocket_ping_interval", r.websocket_ping_interval);
    f("websocket_throttler", r.websocket_throttler);
    f("websocket_message_reception_timeout", r.websocket_message_reception_timeout);
}
// Read by debug_dump through dump_section, so these fields come out as separate lines under "log".
template <class F>
void visit(const LogConfig& r, F&& f) {
    f("directory", r.directory);
    f("include_event_source", r.include_event_source);
    f("level", r.level);
    f("max_file_size", r.max_file_size);
    f("rolling_frequency", r.rolling_frequency);
    f("rotate", r.rotate);
    f("enable_json_log", r.enable_json_log);
    f("root_tags", r.root_tags);
    f("file_name", r.file_name);
    f("json_log_file_name", r.json_log_file_name);
}
// Shares many field names with the gateway section, such as quic_idle_timeout; in the full dump
// the section prefix tells them apart.
template <class F>
void visit(const OrbelConfig& r, F&& f) {
    f("ca_file", r.ca_file);
    f("ciphers_tls", r.ciphers_tls);
    f("zuk_ctrl_datagram_interval", r.zuk_ctrl_datagram_interval);
    f("http_establish_timeout", r.http_establish_timeout);
    f("quic_congestion_control", r.quic_congestion_control);
    f("quic_connections_stats_period", r.quic_connections_stats_period);
    f("quic_establish_timeout", r.quic_establish_timeout);
    f("quic_fixed_congestion_window_size", r.quic_fixed_congestion_window_size);
    f("quic_idle_timeout", r.quic_idle_timeout);
    f("quic_keep_alive_interval", r.quic_keep_alive_interval);
    f("supported_tls_versions", r.supported_tls_versions);
    f("tcp_connections_stats_period", r.tcp_connections_stats_period);
    f("tcp_idle_timeout", r.tcp_idle_timeout);
    f("tls_strict", r.tls_strict);
    f("websocket_establish_timeout", r.websocket_establish_timeout);
    f("websocket_ping_interval", r.websocket_ping_interval);
    f("websocket_message_reception_timeout", r.websocket_message_reception_timeout);
}
// The field order is the order of the output: enabled comes last in the text, although it is the
// switch.
template <class F>
void visit(const ControlConduitConfig& r, F&& f) {
    f("ca_file", r.ca_file);
    f("ciphers_tls", r.ciphers_tls);
    f("http_establish_timeout", r.http_establish_timeout);
    f("supported_tls_versions", r.supported_tls_versions);
    f("tls_strict", r.tls_strict);
    f("enabled", r.enabled);
}
// Certificate paths and the url are printed as configured, with no masking at this level; whatever
// is added here becomes visible wherever the text is written.
template <class F>
void visit(const ResolverConfig& r, F&& f) {
    f("ca_file", r.ca_file);
    f("ciphers_tls", r.ciphers_tls);
    f("http_establish_timeout", r.http_establish_timeout);
    f("identity_certificate_path", r.identity_certificate_path);
    f("max_request_duration", r.max_request_duration);
    f("send_is_mainchannel", r.send_is_mainchannel);
    f("send_login_notifications", r.send_login_notifications);
    f("supported_tls_versions", r.supported_tls_versions);
    f("tls_strict", r.tls_strict);
    f("url", r.url);
    f("extension_data_required", r.extension_data_required);
}
// An absent url is worth looking for in this text, since CloseConnectionService::serve returns at
// once without one.
template <class F>
void visit(const CloseConnectionConfig& r, F&& f) {
    f("ca_file", r.ca_file);
    f("ciphers_tls", r.ciphers_tls);
    f("http_establish_timeout", r.http_establish_timeout);
    f("identity_certificate_path", r.identity_certificate_path);
    f("max_request_duration", r.max_request_duration);
    f("polling_period", r.polling_period);
    f("supported_tls_versions", r.supported_tls_versions);
    f("tls_strict", r.tls_strict);
    f("url", r.url);
}
// Lists such as allowed_paths print whole on one line, whatever their length, because dbg_range
// never breaks a line.
template <class F>
void visit(const WebResourcesConfig& r, F&& f) {
    f("ca_file", r.ca_file);
    f("ciphers_tls", r.ciphers_tls);
    f("http_establish_timeout", r.http_establish_timeout);
    f("supported_tls_versions", r.supported_tls_versions);
    f("tls_strict", r.tls_strict);
    f("url", r.url);
    f("allowed_paths", r.allowed_paths);
    f("allowed_origins", r.allowed_origins);
    f("allowed_methods", r.allowed_methods);
    f("allowed_headers", r.allowed_headers);
    f("local_resources_path", r.local_resources_path);
    f("local_resources_http_headers", r.local_resources_http_headers);
}
// Like the log section, this one reaches the text through debug_dump, one line per field.
template <class F>
void visit(const MetricsReporterStatsdConfig& r, F&& f) {
    f("endpoints", r.endpoints);
    f("additional_dimensions", r.additional_dimensions);
    f("metrics_filtered_endpoints", r.metrics_filtered_endpoints);
    f("metrics_filtered_allowed_metrics", r.metrics_filtered_allowed_metrics);
    f("include_tenant_dimension", r.include_tenant_dimension);
}
template <class F>
void visit(const ExperimentalsConfig& r, F&& f) {
    f("enable_ip_heavy_hitters", r.enable_ip_heavy_hitters);
    f("throttle_after_connect", r.throttle_after_connect);
}

// Ties a record's visit to a RecordText and returns the finished line. The name is passed in, as
// nothing derives it from the type.
template <class Record>
std::string record_text(std::string_view name, const Record& record) {
    RecordText text(name);
    // The builder is passed as an lvalue, and visit takes its callback by reference, so the text
    // and the first-field flag carry over from one field to the next.
    visit(record, text);
    return std::move(text).finish();
}

// Appends "section.field: value" lines.
template <class Record>
void dump_section(std::string& out, std::string_view section, const Record& record) {
    // The generic lambda is instantiated for each field type, so a type without a dbg overload
    // fails to compile here. A field tcp_max_connections of 100 in section gateway becomes the
    // line "gateway.tcp_max_connections: 100".
    visit(record, [&](std::string_view field, const auto& value) {
        out += section;
        out += '.';
        out += field;
        out += ": ";
        // Only top-level fields get a line of their own; a nested record stays on its field's line
        // in the braced form.
        out += dbg(value);
        out += '\n';
    });
}

}  // namespace

// The public entry points differ only in the type name they print, which is a literal to be kept
// in step with the type.
std::string debug_string(const TokenBucketLimiterConfig& value) {
    return record_text("TokenBucketLimiterConfig", value);
}
std::string debug_string(const IpThrottlerConfig& value) { return record_text("IpThrottlerConfig", value); }
std::string debug_string(const ThrottlerConfig& value) { return record_text("ThrottlerConfig", value); }
std::string debug_string(const GatewayConfig& value) { return record_text("GatewayConfig", value); }
std::string debug_string(const OrbelConfig& value) { return record_text("OrbelConfig", value); }
std::string debug_string(const ControlConduitConfig& value) { return record_text("ControlConduitConfig", value); }
std::string debug_string(const ResolverConfig& value) { return record_text("ResolverConfig", value); }
std::string debug_string(const CloseConnectionConfig& value) { return record_text("CloseConnectionConfig", value); }
std::string debug_string(const WebResourcesConfig& value) { return record_text("WebResourcesConfig", value); }

// Sections follow one another in a fixed order and each line ends in a newline, the last included.
// A new section needs both a visit overload and a call here to show up.
std::string debug_dump(const Config& config) {
    std::string out;
    dump_section(out, "gateway", config.gateway);
    dump_section(out, "log", config.log);
    // Printed without a field name, because health_check is passed to dbg as a single value and
    // not walked as a record.
    out += "health_check: " + dbg(config.health_check) + "\n";
    dump_section(out, "orbel", config.orbel);
    dump_section(out, "control_conduit", config.control_conduit);
    dump_section(out, "resolver", config.resolver);
    dump_section(out, "close_connection", config.close_connection);
    dump_section(out, "web_resources", config.web_resources);
    dump_section(out, "metrics_reporter_statsd", config.metrics_reporter_statsd);
    dump_section(out, "experimentals", config.experimentals);
    // The hints close the dump on a single line, each shown as its level and quoted text in
    // parentheses.
    out += "hints: " + dbg(config.hints) + "\n";
    return out;
}

}  // namespace kestrune::common::config

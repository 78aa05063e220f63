// Each record's key table written out once more by hand: a key added, dropped or moved in
// a descriptor changes the reader's messages and positional order, and shows here.

#include <gtest/gtest.h>

#include "common/config/raw/descriptors.hpp"

namespace kestrune::common::config::raw {
namespace {

// Copies the record's keys into owned strings, so the result compares directly with a Keys
// literal. Order and duplicates survive the copy, so one equality check covers count, spelling and
// position.
template <class Record>
std::vector<std::string> keys_of() {
    // Kept in one named local so that begin() and end() come from the same object; two separate
    // calls could pair iterators of two different temporaries.
    const auto keys = record_keys<Record>();
    return {keys.begin(), keys.end()};
}

// Collects the keys whose descriptor has its required flag set, in table order. A record without
// such keys gives an empty vector.
template <class Record>
std::vector<std::string> required_keys_of() {
    std::vector<std::string> out;
    // The descriptors are unpacked from a tuple-like table, so each f may have its own type and a
    // plain loop would not do. The comma fold runs left to right, which keeps table order. Both
    // arms of the conditional must be void, hence the cast on emplace_back, which returns a
    // reference.
    std::apply([&](const auto&... f) { ((f.required ? (void)out.emplace_back(f.key) : void()), ...); },
               RecordDescriptor<Record>::fields);
    return out;
}

using Keys = std::vector<std::string>;

TEST(RecordDescriptors, KeysAreInDeclarationOrder) {
    // The extra parentheses around Keys{...} are needed because the preprocessor does not treat
    // braces as grouping and would split the macro arguments at the commas.
    EXPECT_EQ(keys_of<ConfigRaw>(),
              (Keys{"gateway", "log", "health-check", "orbel", "control-conduit", "resolver", "close-connection",
                    "web-resources", "metrics-reporter-statsd", "experimentals"}));
    // KindsFollowTheValueTypes addresses this list by index, counting from 0: `http-throttler` is
    // 12, `quic-port` is 26 and `quic-ip-throttlers` is 31. Inserting a key here shifts every
    // later index there, and changes the count of 53 in MessageTextsComeFromTheTable.
    EXPECT_EQ(keys_of<GatewayConfigRaw>(), (Keys{"bind-addr",
                                                 "cert-file",
                                                 "cert-key-file",
                                                 "ciphers-tls",
                                                 "enable-quic-cc",
                                                 "enable-quic-connections-stats",
                                                 "enable-tcp-connections-stats",
                                                 "force-basic-alpn",
                                                 "force-basic-alpn-workspaceids",
                                                 "enable-detailed-metrics",
                                                 "enable-quic-connection-migration",
                                                 "graceful-shutdown-timeout",
                                                 "http-throttler",
                                                 "http-tls-acceptor-timeout",
                                                 "minimum-tls-version",
                                                 "process-stats-period",
                                                 "quic-congestion-control",
                                                 "quic-zuk-alpn",
                                                 "quic-enable-ppv2",
                                                 "quic-fixed-congestion-window-size",
                                                 "quic-forward-buffer-size",
                                                 "quic-idle-timeout",
                                                 "quic-keep-alive-interval",
                                                 "quic-listen-endpoints",
                                                 "quic-max-connections",
                                                 "quic-max-cpu-load-avg",
                                                 "quic-port",
                                                 "quic-throttler-token-bucket-size",
                                                 "quic-throttler-token-generation-rate",
                                                 "quic-default-ip-throttler-token-bucket-size",
                                                 "quic-default-ip-throttler-token-generation-rate",
                                                 "quic-ip-throttlers",
                                                 "quic-always-throttle",
                                                 "quic-skip-cpu-throttle-startup-secs",
                                                 "quic-use-retry",
                                                 "request-reception-timeout-ms",
                                                 "tcp-idle-timeout",
                                                 "tcp-max-connections",
                                                 "tcp-max-cpu-load-avg",
                                                 "tcp-throttler-token-bucket-size",
                                                 "tcp-throttler-token-generation-rate",
                                                 "tcp-default-ip-throttler-token-bucket-size",
                                                 "tcp-default-ip-throttler-token-generation-rate",
                                                 "tcp-enable-ppv2",
                                                 "tcp-ip-throttlers",
                                                 "tcp-always-throttle",
                                                 "tcp-skip-cpu-throttle-startup-secs",
                                                 "web-listen-endpoints",
                                                 "web-port",
                                                 "web-url-path-regex",
                                                 "websocket-ping-interval",
                                                 "websocket-throttler",
                                                 "websocket-message-reception-timeout"}));
    EXPECT_EQ(
        keys_of<ThrottlerConfigRaw>(),
        (Keys{"max-connections", "max-cpu-load-avg", "throttler-token-bucket-size", "throttler-token-generation-rate",
              "default-ip-throttler-token-bucket-size", "default-ip-throttler-token-generation-rate", "ip-throttlers",
              "always-throttle", "skip-cpu-throttle-startup-secs"}));
    EXPECT_EQ(keys_of<IpThrottlerConfigRaw>(), (Keys{"ip", "token-bucket-size", "token-generation-rate"}));
    EXPECT_EQ(keys_of<LogConfigRaw>(),
              (Keys{"directory", "include-event-source", "level", "max-file-size", "rolling-frequency", "rotate",
                    "enable-json-log", "root-tags", "file-name", "json-log-file-name"}));
    EXPECT_EQ(keys_of<HealthCheckConfigRaw>(), (Keys{"bind-addr", "port"}));
    EXPECT_EQ(keys_of<OrbelConfigRaw>(),
              (Keys{"accept-time-invalid-certificate", "ca-file", "ciphers-tls", "zuk-ctrl-datagram-interval",
                    "enable-quic-connections-stats", "enable-tcp-connections-stats", "http-establish-timeout",
                    "minimum-tls-version", "quic-congestion-control", "quic-establish-timeout",
                    "quic-fixed-congestion-window-size", "quic-idle-timeout", "quic-keep-alive-interval",
                    "tcp-idle-timeout", "tls-strict", "websocket-establish-timeout", "websocket-ping-interval",
                    "websocket-message-reception-timeout"}));
    // `tls-strict` and `enabled` are neighbouring booleans, so swapping them would raise no type
    // error in the array form; only the order tells them apart.
    EXPECT_EQ(keys_of<ControlConduitConfigRaw>(),
              (Keys{"accept-time-invalid-certificate", "ca-file", "ciphers-tls", "http-establish-timeout",
                    "minimum-tls-version", "tls-strict", "enabled"}));
    EXPECT_EQ(keys_of<ResolverConfigRaw>(),
              (Keys{"accept-time-invalid-certificate", "ca-file", "cert-file", "cert-key-file", "ciphers-tls",
                    "http-establish-timeout", "max-request-duration", "minimum-tls-version", "send-is-mainchannel",
                    "send-login-notifications", "tls-strict", "url", "extension-data-required"}));
    // The first eight keys equal those of ResolverConfigRaw. The ninth is the first to differ:
    // `polling-period` here, `send-is-mainchannel` there.
    EXPECT_EQ(keys_of<CloseConnectionRaw>(),
              (Keys{"accept-time-invalid-certificate", "ca-file", "cert-file", "cert-key-file", "ciphers-tls",
                    "http-establish-timeout", "max-request-duration", "minimum-tls-version", "polling-period",
                    "tls-strict", "url"}));
    EXPECT_EQ(keys_of<WebResourcesConfigRaw>(),
              (Keys{"accept-time-invalid-certificate", "ca-file", "ciphers-tls", "http-establish-timeout",
                    "minimum-tls-version", "tls-strict", "url", "allowed-paths", "allowed-origins", "allowed-methods",
                    "allowed-headers", "local-resources-path", "local-resources-http-headers"}));
    EXPECT_EQ(keys_of<MetricsReporterStatsdConfigRaw>(),
              (Keys{"host", "endpoints", "port", "additional-dimensions", "metrics-filtered-endpoints",
                    "metrics-filtered-allowed-metrics", "include-tenant-dimension"}));
    EXPECT_EQ(keys_of<ExperimentalsConfigRaw>(), (Keys{"enable-ip-heavy-hitters", "throttle-after-connect"}));
}

TEST(RecordDescriptors, OnlyTheDocumentedKeysAreRequired) {
    // The order is that of the table, which is why a document lacking both keys is reported as
    // missing `gateway` and not `resolver`.
    EXPECT_EQ(required_keys_of<ConfigRaw>(), (Keys{"gateway", "resolver"}));
    EXPECT_EQ(required_keys_of<ResolverConfigRaw>(), Keys{"url"});
    EXPECT_EQ(required_keys_of<IpThrottlerConfigRaw>(), (Keys{"ip", "token-bucket-size", "token-generation-rate"}));
    // With no required key, an empty [gateway] table binds, although the table itself must be
    // present in ConfigRaw.
    EXPECT_EQ(required_keys_of<GatewayConfigRaw>(), Keys{});
    // This record has a `url` key as well, but unlike the resolver's it may be left out.
    EXPECT_EQ(required_keys_of<CloseConnectionRaw>(), Keys{});
}

TEST(RecordDescriptors, KindsFollowTheValueTypes) {
    // The index given to std::get must be a compile-time constant and is a position in the key
    // list above, so the numbers below have to be adjusted whenever a key is put in front of them.
    constexpr auto& gateway = RecordDescriptor<GatewayConfigRaw>::fields;
    // The two token settings next to each other differ in kind: a generation rate of 0 is refused,
    // while the bucket size at index 27 is a plain U32 and may be 0.
    EXPECT_EQ(std::get<28>(gateway).kind, ValueKind::NonZeroU32);  // quic-throttler-token-generation-rate
    EXPECT_EQ(std::get<27>(gateway).kind, ValueKind::U32);
    EXPECT_EQ(std::get<26>(gateway).kind, ValueKind::U16);  // quic-port
    EXPECT_EQ(std::get<17>(gateway).kind, ValueKind::EnumList);
    // A single nested table is Record, while index 31, `quic-ip-throttlers`, holds a list of such
    // tables and is RecordList.
    EXPECT_EQ(std::get<12>(gateway).kind, ValueKind::Record);
    EXPECT_EQ(std::get<31>(gateway).kind, ValueKind::RecordList);
    EXPECT_EQ(std::get<0>(RecordDescriptor<IpThrottlerConfigRaw>::fields).kind, ValueKind::IpAddress);
    EXPECT_EQ(std::get<12>(RecordDescriptor<WebResourcesConfigRaw>::fields).kind, ValueKind::StringTable);
    // A member pointer reaches the field it names.
    GatewayConfigRaw record;
    // Other u16 keys such as `web-port` could be wired to the wrong member without a type error,
    // so the value is written through the descriptor and read back by name.
    record.*(std::get<26>(gateway).member) = 9443;
    EXPECT_EQ(record.quic_port, 9443);
}

TEST(RecordDescriptors, MessageTextsComeFromTheTable) {
    EXPECT_EQ(record_description<OrbelConfigRaw>(), "struct OrbelConfigRaw");
    // The number is the count of keys in the table. The reader puts this text after "expected"
    // when a record written as an array is too short.
    EXPECT_EQ(record_arity_text<GatewayConfigRaw>(), "struct GatewayConfigRaw with 53 elements");
    EXPECT_EQ(record_arity_text<CloseConnectionRaw>(), "struct CloseConnectionRaw with 11 elements");
    // Two names are joined with "or"; three or more become a comma list introduced by "one of", as
    // in the IpThrottlerConfigRaw case below.
    EXPECT_EQ(record_key_list_text<HealthCheckConfigRaw>(), "`bind-addr` or `port`");
    EXPECT_EQ(record_key_list_text<ExperimentalsConfigRaw>(), "`enable-ip-heavy-hitters` or `throttle-after-connect`");
    EXPECT_EQ(record_key_list_text<IpThrottlerConfigRaw>(),
              "one of `ip`, `token-bucket-size`, `token-generation-rate`");
    // No record checked here has just one key, so the single-name wording is tested through
    // expected_names_text directly: the name stands alone in backquotes, without "one of".
    const std::array<std::string_view, 1> one{"tls12"};
    EXPECT_EQ(expected_names_text(one), "`tls12`");
}

}  // namespace
}  // namespace kestrune::common::config::raw

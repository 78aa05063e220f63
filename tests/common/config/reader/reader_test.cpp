// Binding documents to the raw records: each message with its position (or key path), the
// forms a record and an enumeration may take, and which fault wins when there are several.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/config/config.hpp"
#include "common/config/raw/descriptors.hpp"
#include "common/config/reader/reader.hpp"
#include "common/config/toml/document.hpp"
#include "common/config/toml/position_block.hpp"

namespace kestrune::common::config::reader {
namespace {

using raw::ConfigRaw;

// Parses the text and binds the result to a ConfigRaw. A syntax error throws instead of being
// returned, so a mistyped test document cannot pass for a refusal by the reader. The parsed
// document is destroyed on return, so the ReaderError, whose source and span callers still read,
// must not depend on it.
std::expected<ConfigRaw, ReaderError> bind_text(std::string_view text) {
    auto document = toml::parse(text);
    if (!document) throw std::runtime_error("not TOML: " + document.error().message);
    return ConfigRaw::deserialize(*document);
}

// A document that binds; "[gateway]" and "[resolver]" are added when the text has none.
ConfigRaw bound(std::string text) {
    // This is a plain substring search, so the word anywhere in the text, even inside a value,
    // stops the table from being added. The additions go at the end because a header captures the
    // keys that follow it; placed in front, [gateway] would swallow top-level keys of the caller's
    // text.
    if (text.find("gateway") == std::string::npos) text += "\n[gateway]\n";
    // The url is included because it is the resolver's one required key; a bare [resolver] would
    // be refused.
    if (text.find("resolver") == std::string::npos) text += "\n[resolver]\nurl = \"https://r/\"\n";
    auto raw = bind_text(text);
    if (!raw) throw std::runtime_error("refused: " + raw.error().display());
    return std::move(*raw);
}

// One document that must be refused and what the error must say. A line of 0 switches
// expect_refusal to the key path, and column and carets are then not looked at. Since path has a
// default, rows with a position can leave it out.
struct Refusal {
    const char* text;
    const char* message;
    std::size_t line;    // 0: no position
    std::size_t column;  // or the key path when there is no position
    // The width of the marked span, counted in bytes of the text as written, not of the value as
    // printed: `2e0` has 3 although the message shows `2.0`.
    std::size_t carets;
    const char* path = "";
};

// Binds one row's text and compares the message, then either the position with its caret count or
// the key path. It is called in loops, so the trace with the document's text is what identifies
// the failing row.
void expect_refusal(const Refusal& c) {
    SCOPED_TRACE(c.text);
    const auto result = bind_text(c.text);
    // ASSERT leaves only this function: nothing below reads the error of a document that was
    // accepted, and the caller's loop goes on to its next row.
    ASSERT_FALSE(result.has_value());
    const ReaderError& error = result.error();
    EXPECT_EQ(error.message, c.message);
    if (c.line == 0) {
        // Having no span is itself part of the expectation, so an error that gains a position
        // fails here even when its key path is right.
        EXPECT_FALSE(error.span.has_value());
        std::string path;
        // The dot is put in front of each key except the first, so the keys `resolver` and `url`
        // would join to "resolver.url" and an empty path stays "".
        for (const auto& key : error.key_path) path += (path.empty() ? "" : ".") + key;
        EXPECT_EQ(path, c.path);
        return;
    }
    ASSERT_TRUE(error.span.has_value());
    // The span holds offsets into the source; locate turns the start into a line and column, both
    // counted from 1.
    const auto position = toml::locate(error.source, error.span->begin);
    EXPECT_EQ(position.line, c.line);
    EXPECT_EQ(position.column, c.column);
    const std::string block = toml::position_block(error.source, *error.span);
    // Carets are counted over the whole block, quoted source line included, so a row's text must
    // not itself contain '^'. The cast matches the signed result of std::count and avoids a
    // signed/unsigned comparison.
    EXPECT_EQ(std::count(block.begin(), block.end(), '^'), static_cast<std::ptrdiff_t>(c.carets));
}

// How each kind of value shows where it is refused.
TEST(Reader, FoundTexts) {
    const Refusal cases[] = {
        {"[gateway]\nweb-port = \"8443\"\n", "invalid type: string \"8443\", expected u16", 2, 12, 6},
        {"[gateway]\nweb-port = \"q\\\"b\\\\s\\tt\\u0001é\"\n",
         "invalid type: string \"q\\\"b\\\\s\\tt\\u{1}é\", expected u16", 2, 12, 20},
        {"[gateway]\nweb-port = \"a\\r\\n\\u0000\"\n", "invalid type: string \"a\\r\\n\\0\", expected u16", 2, 12, 13},
        {"[gateway]\nquic-idle-timeout = 10.0\n", "invalid type: floating point `10.0`, expected u64", 2, 21, 4},
        {"[gateway]\nquic-idle-timeout = 2e0\n", "invalid type: floating point `2.0`, expected u64", 2, 21, 3},
        {"[gateway]\nquic-idle-timeout = 1.5e-7\n", "invalid type: floating point `0.00000015`, expected u64", 2, 21,
         6},
        {"[gateway]\nquic-idle-timeout = 1e20\n",
         "invalid type: floating point `100000000000000000000.0`, expected u64", 2, 21, 4},
        {"[gateway]\nquic-idle-timeout = -0.0\n", "invalid type: floating point `-0.0`, expected u64", 2, 21, 4},
        {"[gateway]\nquic-idle-timeout = 0.1\n", "invalid type: floating point `0.1`, expected u64", 2, 21, 3},
        {"[gateway]\nquic-idle-timeout = inf\n", "invalid type: floating point `inf`, expected u64", 2, 21, 3},
        {"[gateway]\nquic-idle-timeout = -inf\n", "invalid type: floating point `-inf`, expected u64", 2, 21, 4},
        {"[gateway]\nquic-idle-timeout = nan\n", "invalid type: floating point `NaN`, expected u64", 2, 21, 3},
        {"[gateway]\nquic-idle-timeout = 1e400\n", "invalid type: floating point `inf`, expected u64", 2, 21, 5},
        {"[resolver]\nurl = true\n", "invalid type: boolean `true`, expected a string", 2, 7, 4},
        {"[gateway]\nweb-port = { a = 1 }\n", "invalid type: map, expected u16", 2, 12, 9},
        {"[gateway]\nweb-port = 1979-05-27\n", "invalid type: map, expected u16", 2, 12, 10},
        {"[gateway]\nweb-port = [1]\n", "invalid type: sequence, expected u16", 2, 12, 3},
        {"[gateway]\nmax-connections = 1\n[gateway.http-throttler]\nmax-connections = 1.5\n",
         "unknown field `max-connections`, expected one of `bind-addr`, `cert-file`, `cert-key-file`, `ciphers-tls`, "
         "`enable-quic-cc`, `enable-quic-connections-stats`, `enable-tcp-connections-stats`, `force-basic-alpn`, "
         "`force-basic-alpn-workspaceids`, `enable-detailed-metrics`, `enable-quic-connection-migration`, "
         "`graceful-shutdown-timeout`, `http-throttler`, `http-tls-acceptor-timeout`, `minimum-tls-version`, "
         "`process-stats-period`, `quic-congestion-control`, `quic-zuk-alpn`, `quic-enable-ppv2`, "
         "`quic-fixed-congestion-window-size`, `quic-forward-buffer-size`, `quic-idle-timeout`, "
         "`quic-keep-alive-interval`, `quic-listen-endpoints`, `quic-max-connections`, `quic-max-cpu-load-avg`, "
         "`quic-port`, `quic-throttler-token-bucket-size`, `quic-throttler-token-generation-rate`, "
         "`quic-default-ip-throttler-token-bucket-size`, `quic-default-ip-throttler-token-generation-rate`, "
         "`quic-ip-throttlers`, `quic-always-throttle`, `quic-skip-cpu-throttle-startup-secs`, `quic-use-retry`, "
         "`request-reception-timeout-ms`, `tcp-idle-timeout`, `tcp-max-connections`, `tcp-max-cpu-load-avg`, "
         "`tcp-throttler-token-bucket-size`, `tcp-throttler-token-generation-rate`, "
         "`tcp-default-ip-throttler-token-bucket-size`, `tcp-default-ip-throttler-token-generation-rate`, "
         "`tcp-enable-ppv2`, `tcp-ip-throttlers`, `tcp-always-throttle`, `tcp-skip-cpu-throttle-startup-secs`, "
         "`web-listen-endpoints`, `web-port`, `web-url-path-regex`, `websocket-ping-interval`, `websocket-throttler`, "
         "`websocket-message-reception-timeout`",
         2, 1, 15},
        {"[gateway.http-throttler]\nmax-connections = 1.5\n", "invalid type: floating point `1.5`, expected u32", 2, 19,
         3},
    };
    for (const auto& c : cases) expect_refusal(c);
}

// Every integer kind at and past its bounds; f32 takes integers and floats alike.
TEST(Reader, IntegerRanges) {
    // An integer outside the range is an "invalid value", whereas a value of another type is an
    // "invalid type", as in the f32 row. Numbers are printed in decimal whatever their notation:
    // 0x1_0000_0000 is reported as 4294967296, one past the u32 maximum, with 13 carets for its
    // written form. The `rotate` row uses the lowest signed 64-bit integer, whose magnitude has no
    // positive counterpart in that type.
    const Refusal cases[] = {
        {"[gateway]\nweb-port = 70000\n", "invalid value: integer `70000`, expected u16", 2, 12, 5},
        {"[gateway]\nquic-port = 65536\n", "invalid value: integer `65536`, expected u16", 2, 13, 5},
        {"[health-check]\nport = -1\n", "invalid value: integer `-1`, expected u16", 2, 8, 2},
        {"[gateway]\nquic-max-connections = 4294967296\n", "invalid value: integer `4294967296`, expected u32", 2, 24,
         10},
        {"[gateway.websocket-throttler]\nmax-connections = -1\n", "invalid value: integer `-1`, expected u32", 2, 19,
         2},
        {"[gateway]\ntcp-throttler-token-generation-rate = 0\n", "invalid value: integer `0`, expected a nonzero u32",
         2, 39, 1},
        {"[gateway]\nquic-default-ip-throttler-token-generation-rate = 0x1_0000_0000\n",
         "invalid value: integer `4294967296`, expected a nonzero u32", 2, 51, 13},
        {"[orbel]\nquic-idle-timeout = -1\n", "invalid value: integer `-1`, expected u64", 2, 21, 2},
        {"[log]\nrotate = -9223372036854775808\n", "invalid value: integer `-9223372036854775808`, expected u32", 2, 10,
         20},
        {"[gateway]\nquic-max-cpu-load-avg = \"2\"\n", "invalid type: string \"2\", expected f32", 2, 25, 3},
    };
    for (const auto& c : cases) expect_refusal(c);

    // The accepted side of the same limits. The text already contains "gateway", so bound adds
    // only the resolver.
    const ConfigRaw edges = bound(
        "[gateway]\nweb-port = 65535\nquic-port = 0\nquic-max-connections = 4294967295\n"
        "tcp-throttler-token-generation-rate = 1\nquic-idle-timeout = 9223372036854775807\n"
        "quic-max-cpu-load-avg = 2\ntcp-max-cpu-load-avg = 1e39\n"
        "[gateway.http-throttler]\nmax-cpu-load-avg = -3.4028235e38\n[gateway.websocket-throttler]\nmax-cpu-load-avg = -1e39\n");
    EXPECT_EQ(edges.gateway.web_port, 65535);
    // Zero is within u16 and is taken as it is; the reader has no rule of its own against port 0.
    EXPECT_EQ(edges.gateway.quic_port, 0);
    EXPECT_EQ(edges.gateway.quic_max_connections, 4294967295U);
    // The lowest value a nonzero u32 accepts; the refused row above has 0 for this same key.
    EXPECT_EQ(edges.gateway.tcp_throttler_token_generation_rate, 1U);
    // The largest signed 64-bit integer, which is as far as the TOML standard guarantees integers,
    // so the upper half of u64 is not exercised.
    EXPECT_EQ(edges.gateway.quic_idle_timeout, 9223372036854775807ULL);
    EXPECT_EQ(edges.gateway.quic_max_cpu_load_avg, 2.0F);
    // 1e39 is finite as a double but beyond the largest float, about 3.4028235e38. The reader
    // turns it into infinity and does not refuse it, unlike integers that are out of range.
    EXPECT_EQ(edges.gateway.tcp_max_cpu_load_avg, std::numeric_limits<float>::infinity());
    // The nearest float to the written -3.4028235e38 is exactly the lowest finite one, so this
    // value must not tip over to infinity as -1e39 does below.
    EXPECT_EQ(edges.gateway.http_throttler->max_cpu_load_avg, -std::numeric_limits<float>::max());
    EXPECT_EQ(edges.gateway.websocket_throttler->max_cpu_load_avg, -std::numeric_limits<float>::infinity());
    // NaN is unequal to itself, so EXPECT_EQ could never pass here.
    EXPECT_TRUE(std::isnan(*bound("[gateway]\nquic-max-cpu-load-avg = nan\n").gateway.quic_max_cpu_load_avg));
}

// Value names by string or as the one key of a table holding an empty table.
TEST(Reader, EnumerationForms) {
    // Names are matched with exact case. What gets marked depends on the fault: a wrong number of
    // keys marks the whole table (column 21, 35 wide), an unknown name marks the key inside it
    // (column 23), and a value that is not an empty table marks that value (column 35). With the
    // [log.rolling-frequency] header there are no braces, so the 23 characters of the header are
    // marked. Inside a list the faulty element is marked, not the list.
    const Refusal cases[] = {
        {"[log]\nrolling-frequency = \"Every-Day\"\n",
         "unknown variant `Every-Day`, expected one of `every-minute`, `every-hour`, `every-day`", 2, 21, 11},
        {"[gateway]\nminimum-tls-version = 12\n", "wanted string or table", 2, 23, 2},
        {"[gateway]\nminimum-tls-version = \"tls11\"\n", "unknown variant `tls11`, expected `tls12` or `tls13`", 2, 23,
         7},
        {"[orbel]\nquic-congestion-control = \"bbr\"\n",
         "unknown variant `bbr`, expected one of `Bbr`, `Cubic`, `FixedCwnd`, `ImplementationDefault`, `NewReno`", 2,
         27, 5},
        {"[log]\nrolling-frequency = {}\n", "wanted exactly 1 element, found 0 elements", 2, 21, 2},
        {"[log]\nrolling-frequency = { every-day = {}, every-hour = {} }\n",
         "wanted exactly 1 element, more than 1 element", 2, 21, 35},
        {"[log]\nrolling-frequency = { every-week = {} }\n",
         "unknown variant `every-week`, expected one of `every-minute`, `every-hour`, `every-day`", 2, 23, 10},
        {"[log]\nrolling-frequency = { every-day = 1 }\n", "expected table, found integer", 2, 35, 1},
        {"[log]\nrolling-frequency = { every-day = [] }\n", "expected table, found array", 2, 35, 2},
        {"[log]\nrolling-frequency = { every-day = { a = 1 } }\n", "expected empty table", 2, 35, 9},
        {"[log.rolling-frequency]\n", "wanted exactly 1 element, found 0 elements", 1, 1, 23},
        {"[log]\nrolling-frequency = 1979-05-27T00:00:00Z\n", "wanted string or table", 2, 21, 20},
        {"[gateway]\nquic-zuk-alpn = \"Zuk10\"\n", "invalid type: string \"Zuk10\", expected a sequence", 2, 17, 7},
        {"[gateway]\nquic-zuk-alpn = [\"Zuk10\", \"zuk/1.0\"]\n",
         "unknown variant `zuk/1.0`, expected one of `Zuk10`, `Zuk02Draft`, `Zuk01Draft`, `Orbel20Basic`", 2, 27, 9},
    };
    for (const auto& c : cases) expect_refusal(c);

    using raw::RollingFrequencyRaw;
    // The string, the inline table, the header and the dotted key must all give the same value.
    // The dotted form relies on bound appending its tables at the end, since after a header the
    // key would no longer start at the root.
    for (const char* form :
         {"[log]\nrolling-frequency = \"every-hour\"\n", "[log]\nrolling-frequency = { every-hour = {} }\n",
          "[log.rolling-frequency.every-hour]\n", "log.rolling-frequency.every-hour = {}\n"}) {
        SCOPED_TRACE(form);
        EXPECT_EQ(bound(form).log->rolling_frequency, RollingFrequencyRaw::EveryHour);
    }
    // Both spellings may be mixed in one list. Order is kept and the repeated `Zuk10` is not
    // folded away.
    const ConfigRaw alpns = bound("[gateway]\nquic-zuk-alpn = [\"Zuk10\", { Orbel20Basic = {} }, \"Zuk10\"]\n");
    EXPECT_EQ(alpns.gateway.quic_zuk_alpn,
              (std::vector{raw::QuicZukAlpnRaw::Zuk10, raw::QuicZukAlpnRaw::Orbel20Basic, raw::QuicZukAlpnRaw::Zuk10}));
    EXPECT_EQ(bound("[orbel]\nquic-congestion-control = \"NewReno\"\n").orbel->quic_congestion_control,
              raw::QuicCongestionControlRaw::NewReno);
    // This text brings its own [resolver], so it must supply the url itself; bound adds only
    // [gateway].
    EXPECT_EQ(bound("[resolver]\nurl = \"u\"\nminimum-tls-version = \"tls13\"\n").resolver.minimum_tls_version,
              raw::MinimumTLSVersionRaw::Tls13);
}

// A record written as an array: element k is key k; short arrays are refused, extra
// elements ignored.
TEST(Reader, ArrayForm) {
    // A short array is refused even when the record has no required keys, as with
    // `close-connection = []`: leaving out a key is possible only in the table form. Elements are
    // read in order and an element's own fault comes before the length. So [[gateway]], an array
    // holding one table, is not reported as too short: its element 0 is read as `bind-addr`, which
    // wants a string and finds a map.
    const Refusal cases[] = {
        {"health-check = [\"0.0.0.0\"]\n", "invalid length 1, expected struct HealthCheckConfigRaw with 2 elements", 1,
         16, 11},
        {"close-connection = []\n", "invalid length 0, expected struct CloseConnectionRaw with 11 elements", 1, 20, 2},
        {"experimentals = [true]\n", "invalid length 1, expected struct ExperimentalsConfigRaw with 2 elements", 1, 17,
         6},
        {"health-check = [\"0.0.0.0\", \"8888\"]\n", "invalid type: string \"8888\", expected u16", 1, 28, 6},
        {"[gateway]\ntcp-ip-throttlers = [[\"10.0.0.1\", 5]]\n",
         "invalid length 2, expected struct IpThrottlerConfigRaw with 3 elements", 2, 22, 15},
        {"[[gateway]]\nweb-port = 1\n", "invalid type: map, expected a string", 1, 1, 11},
    };
    for (const auto& c : cases) expect_refusal(c);

    // The record arrays stand before [gateway] because they are root keys. `health-check` has
    // three elements for two keys and `control-conduit` eight for seven, so the last of each,
    // "ignored" and 99, must vanish without an error.
    const ConfigRaw positional = bound(
        "health-check = [\"0.0.0.0\", 8888, \"ignored\"]\nexperimentals = [true, false]\n"
        "control-conduit = [true, \"ca.pem\", [\"TLS13_AES_128_GCM_SHA256\"], 5, \"tls13\", false, true, 99]\n"
        "[gateway]\nquic-ip-throttlers = [[\"10.0.0.1\", 5, 6], [\"::1\", 0, 1]]\n");
    EXPECT_EQ(positional.health_check->bind_addr, "0.0.0.0");
    EXPECT_EQ(positional.health_check->port, 8888);
    EXPECT_EQ(positional.experimentals->enable_ip_heavy_hitters, true);
    // The two flags are given different values, true and false, so that exchanging the positions
    // would show.
    EXPECT_EQ(positional.experimentals->throttle_after_connect, false);
    const auto& conduit = *positional.control_conduit;
    EXPECT_EQ(conduit.accept_time_invalid_certificate, true);
    EXPECT_EQ(conduit.ca_file, "ca.pem");
    EXPECT_EQ(conduit.ciphers_tls, (raw::StringList{"TLS13_AES_128_GCM_SHA256"}));
    EXPECT_EQ(conduit.http_establish_timeout, 5U);
    EXPECT_EQ(conduit.minimum_tls_version, raw::MinimumTLSVersionRaw::Tls13);
    // False here and true for `enabled` next to it, again so that a swap of two booleans cannot go
    // unnoticed.
    EXPECT_EQ(conduit.tls_strict, false);
    EXPECT_EQ(conduit.enabled, true);
    // Covers an IPv4 and an IPv6 address, a bucket size of 0 and a generation rate of 1. Whole
    // records are compared, so every member has to match.
    const std::vector<raw::IpThrottlerConfigRaw> expected{{boost::asio::ip::make_address("10.0.0.1"), 5, 6},
                                                          {boost::asio::ip::make_address("::1"), 0, 1}};
    EXPECT_EQ(positional.gateway.quic_ip_throttlers, expected);
}

// Keys, missing keys and the values with rules of their own: addresses, lists and maps.
TEST(Reader, KeysAddressesListsAndMaps) {
    const Refusal cases[] = {
        {"logs = 1\n",
         "unknown field `logs`, expected one of `gateway`, `log`, `health-check`, `orbel`, `control-conduit`, "
         "`resolver`, `close-connection`, `web-resources`, `metrics-reporter-statsd`, `experimentals`",
         1, 1, 4},
        {"[Gateway]\n",
         "unknown field `Gateway`, expected one of `gateway`, `log`, `health-check`, `orbel`, `control-conduit`, "
         "`resolver`, `close-connection`, `web-resources`, `metrics-reporter-statsd`, `experimentals`",
         1, 2, 7},
        {"[health-check]\naddr = \"x\"\n", "unknown field `addr`, expected `bind-addr` or `port`", 2, 1, 4},
        {"[experimentals]\nx = true\n",
         "unknown field `x`, expected `enable-ip-heavy-hitters` or `throttle-after-connect`", 2, 1, 1},
        {"[[gateway.tcp-ip-throttlers]]\nip = \"10.0.0.1\"\ntoken-bucket-size = 1\ntoken-generation-rate = 1\ncomment = \"\"\n",
         "unknown field `comment`, expected one of `ip`, `token-bucket-size`, `token-generation-rate`", 5, 1, 7},
        {"[resolver]\nURL = \"https://r/\"\n",
         "unknown field `URL`, expected one of `accept-time-invalid-certificate`, `ca-file`, `cert-file`, "
         "`cert-key-file`, `ciphers-tls`, `http-establish-timeout`, `max-request-duration`, `minimum-tls-version`, "
         "`send-is-mainchannel`, `send-login-notifications`, `tls-strict`, `url`, `extension-data-required`",
         2, 1, 3},
        {"[health-check]\nPort = 1\n", "unknown field `Port`, expected `bind-addr` or `port`", 2, 1, 4},
        {"log = 1979-05-27T07:32:00\n",
         "unknown field `$__toml_private_datetime`, expected one of `directory`, `include-event-source`, `level`, "
         "`max-file-size`, `rolling-frequency`, `rotate`, `enable-json-log`, `root-tags`, `file-name`, "
         "`json-log-file-name`",
         1, 7, 19},
        {"log = 5\n", "invalid type: integer `5`, expected struct LogConfigRaw", 1, 7, 1},
        {"gateway = 5\n", "invalid type: integer `5`, expected struct GatewayConfigRaw", 1, 11, 1},
        {"", "missing field `gateway`", 1, 1, 1},
        {"\xEF\xBB\xBF", "missing field `gateway`", 1, 1, 1},
        {"[resolver]\nurl = \"u\"\n", "missing field `gateway`", 1, 1, 1},
        {"[gateway]\n", "missing field `resolver`", 1, 1, 1},
        {"[gateway]\n[resolver]\nca-file = \"x\"\n", "missing field `url`", 2, 1, 10},
        {"resolver = { ca-file = \"x\" }\n[gateway]\n", "missing field `url`", 1, 12, 17},
        {"resolver.ca-file = \"x\"\n[gateway]\n", "missing field `url`", 0, 0, 0, "resolver"},
        {"[[gateway.tcp-ip-throttlers]]\nip = \"10.0.0.1\"\ntoken-bucket-size = 1\n",
         "missing field `token-generation-rate`", 1, 1, 29},
        {"[gateway]\nquic-ip-throttlers = [{ token-bucket-size = 1, token-generation-rate = 1 }]\n",
         "missing field `ip`", 2, 23, 52},
        {"[gateway]\nquic-ip-throttlers = [{ ip = \"10.0.0\", token-bucket-size = 1, token-generation-rate = 1 }]\n",
         "invalid IP address syntax", 2, 30, 8},
        {"[gateway]\nquic-ip-throttlers = [[\"10.0.0.1:80\", 1, 1]]\n", "invalid IP address syntax", 2, 24, 13},
        {"[gateway]\nquic-ip-throttlers = [[\"fe80::1%eth0\", 1, 1]]\n", "invalid IP address syntax", 2, 24, 14},
        {"[gateway]\nquic-ip-throttlers = [[\"[::1]\", 1, 1]]\n", "invalid IP address syntax", 2, 24, 7},
        {"[gateway]\nquic-ip-throttlers = [[5, 1, 1]]\n", "invalid type: integer `5`, expected IP address", 2, 24, 1},
        {"[gateway]\nquic-ip-throttlers = {}\n", "invalid type: map, expected a sequence", 2, 22, 2},
        {"[gateway]\nciphers-tls = \"x\"\n", "invalid type: string \"x\", expected a sequence", 2, 15, 3},
        {"[gateway]\nforce-basic-alpn = [\"a\", 1]\n", "invalid type: integer `1`, expected a string", 2, 26, 1},
        {"[log]\nroot-tags = [\"a\"]\n", "invalid type: sequence, expected a string", 2, 13, 5},
        {"[web-resources]\nlocal-resources-http-headers = [\"a\"]\n", "invalid type: sequence, expected a map", 2, 32,
         5},
        {"[web-resources]\nlocal-resources-http-headers = { a = \"x\", b = 1 }\n",
         "invalid type: integer `1`, expected a string", 2, 47, 1},
        {"[web-resources]\nlocal-resources-http-headers = 1979-05-27\n", "invalid type: map, expected a map", 2, 32,
         10},
        {"web-resources.local-resources-http-headers.a.b = \"x\"\n", "invalid type: map, expected a string", 0, 0, 0,
         "web-resources.local-resources-http-headers.a"},
        {"[metrics-reporter-statsd]\nport = 65536\n", "invalid value: integer `65536`, expected u16", 2, 8, 5},
        {"metrics-reporter-statsd = 1\n", "invalid type: integer `1`, expected struct MetricsReporterStatsdConfigRaw",
         1, 27, 1},
    };
    // Most rows lack `gateway` or `resolver` and still report another fault, because missing keys
    // are looked for only after the entries present have been read: `logs = 1` complains about
    // `logs`, not about `gateway`.
    for (const auto& c : cases) expect_refusal(c);

    // Unusual but accepted values: empty lists, an empty table and an empty url. The reader checks
    // that the url is present and is a string, not what it says.
    const ConfigRaw values = bound(
        "[web-resources]\nlocal-resources-http-headers = { X-B = \"2\", x-a = \"1\" }\n"
        "[gateway]\nforce-basic-alpn = []\nquic-ip-throttlers = []\n[experimentals]\n[resolver]\nurl = \"\"\n");
    // Header names keep the case they were written in; nothing is lowered or merged.
    EXPECT_EQ(values.web_resources->local_resources_http_headers, (raw::StringMap{{"X-B", "2"}, {"x-a", "1"}}));
    // An empty list in the document is a value that was set, unlike
    // `force-basic-alpn-workspaceids` below, which was not written and stays unset.
    EXPECT_EQ(values.gateway.force_basic_alpn, raw::StringList{});
    EXPECT_EQ(values.gateway.quic_ip_throttlers, std::vector<raw::IpThrottlerConfigRaw>{});
    EXPECT_FALSE(values.gateway.force_basic_alpn_workspaceids.has_value());
    // A header with nothing under it is enough to make the record exist, with its fields unset.
    // The assertion must come first because the next line dereferences the optional.
    ASSERT_TRUE(values.experimentals.has_value());
    EXPECT_FALSE(values.experimentals->enable_ip_heavy_hitters.has_value());
    EXPECT_EQ(values.resolver.url, "");
    EXPECT_FALSE(values.log.has_value());
}

// The first fault in reading order wins: document order of entries, a sub-table read
// where its first key stands, a table's missing keys after all of its entries.
TEST(Reader, FirstFailureOfTwoWins) {
    const Refusal cases[] = {
        {"[log]\nfoo = 1\nbar = 1\n", "unknown field `foo`, expected one of `directory`", 2, 1, 3},
        {"[log]\nrotate = \"x\"\nfoo = 1\n", "invalid type: string \"x\", expected u32", 2, 10, 3},
        {"[resolver]\nfoo = 1\n", "unknown field `foo`, expected one of `accept-time-invalid-certificate`", 2, 1, 3},
        {"[log]\nfoo = 1\n[gateway]\nweb-port = -1\n", "unknown field `foo`, expected one of `directory`", 2, 1, 3},
        {"[gateway.http-throttler]\nmax-connections = -1\n[log]\nx = 1\n[gateway]\ny = 1\n",
         "invalid value: integer `-1`, expected u32", 2, 19, 2},
        {"[gateway]\ny = 1\n[gateway.http-throttler]\nmax-connections = -1\n",
         "unknown field `y`, expected one of `bind-addr`", 2, 1, 1},
        {"[[gateway.tcp-ip-throttlers]]\nip = \"1.1.1.1\"\n[[gateway.tcp-ip-throttlers]]\nip = \"x\"\n",
         "missing field `token-bucket-size`", 1, 1, 29},
        {"[resolver]\nurl = 1\n[gateway]\nweb-port = 70000\n", "invalid type: integer `1`, expected a string", 2, 7, 1},
    };
    for (const auto& c : cases) {
        // Key lists are checked whole elsewhere; here only which fault is reported.
        SCOPED_TRACE(c.text);
        const auto result = bind_text(c.text);
        ASSERT_FALSE(result.has_value());
        // The messages in these rows are only beginnings, hence starts_with; the full text is
        // streamed so that a failure shows what was really reported.
        EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
        ASSERT_TRUE(result.error().span.has_value());
        // Only the line is compared, since it already tells the two faults of a row apart; the
        // column and caret numbers above are not read in this test.
        EXPECT_EQ(toml::locate(result.error().source, result.error().span->begin).line, c.line);
    }
}

// A table in any TOML form, and its keys in any order, give the same record.
TEST(Reader, TableFormsGiveEqualRecords) {
    // The same settings as headers, as inline tables, and as dotted keys with the throttler in
    // array form. The third also changes the order, for example putting the generation rate 7
    // before the bucket size 6. All numbers from 1 to 7 differ, so a value landing under another
    // key in one form alters the dump.
    const char* forms[] = {
        "[gateway]\nweb-port = 1\nquic-idle-timeout = 2\ntcp-default-ip-throttler-token-bucket-size = 6\n"
        "tcp-default-ip-throttler-token-generation-rate = 7\n[gateway.http-throttler]\nmax-connections = 3\n"
        "[[gateway.tcp-ip-throttlers]]\nip = \"10.0.0.1\"\ntoken-bucket-size = 4\ntoken-generation-rate = 5\n"
        "[resolver]\nurl = \"https://r/\"\n",
        "gateway = { web-port = 1, quic-idle-timeout = 2, tcp-default-ip-throttler-token-bucket-size = 6, "
        "tcp-default-ip-throttler-token-generation-rate = 7, http-throttler = { max-connections = 3 }, tcp-ip-throttlers = "
        "[{ ip = \"10.0.0.1\", token-bucket-size = 4, token-generation-rate = 5 }] }\nresolver = { url = \"https://r/\" }\n",
        "resolver.url = \"https://r/\"\ngateway.quic-idle-timeout = 2\ngateway.http-throttler.max-connections = 3\n"
        "gateway.web-port = 1\ngateway.tcp-default-ip-throttler-token-generation-rate = 7\n"
        "gateway.tcp-default-ip-throttler-token-bucket-size = 6\ngateway.tcp-ip-throttlers = [[\"10.0.0.1\", 4, 5]]\n",
    };
    // Holds the dump of the first form, with which the later ones are compared; it is empty only
    // during the first round.
    std::optional<std::string> first;
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        // Goes through Config and not bind_text, so the comparison covers the finished
        // configuration and not just the raw record.
        const auto config = Config::parse_from_str(form);
        ASSERT_TRUE(config) << config.error().debug();
        const std::string dump = debug_dump(**config);
        if (first) {
            EXPECT_EQ(dump, *first);
        } else {
            first = dump;
        }
    }
    // Equal dumps could still be equally wrong, so a few values are checked by name. The dotted
    // form is used, and as it mentions both required tables, bound adds nothing to it.
    const ConfigRaw raw = bound(forms[2]);
    EXPECT_EQ(raw.gateway.web_port, 1);
    EXPECT_EQ(raw.gateway.http_throttler->max_connections, 3U);
    ASSERT_EQ(raw.gateway.tcp_ip_throttlers->size(), 1U);
    EXPECT_EQ(raw.gateway.tcp_ip_throttlers->front().token_generation_rate, 5U);
}

// Each table location binds to its own record: the refused key names that record's keys.
TEST(Reader, EachTableBindsItsOwnRecord) {
    // Each expected start runs far enough to tell similar records apart. Resolver and
    // close-connection share eight keys, so their rows reach into the ninth, `send` against
    // `polling`. The web-resources row goes on to `url`, where control-conduit has `enabled`. For
    // health-check the word "or" after `bind-addr` separates it from the gateway's longer list.
    const std::pair<const char*, const char*> cases[] = {
        {"[gateway]\nzz = 1\n", "`bind-addr`"},
        {"[gateway.http-throttler]\nzz = 1\n", "`max-connections`"},
        {"[gateway.websocket-throttler]\nzz = 1\n", "`max-connections`"},
        {"[[gateway.quic-ip-throttlers]]\nzz = 1\n", "`ip`"},
        {"[[gateway.http-throttler.ip-throttlers]]\nzz = 1\n", "`ip`"},
        {"[log]\nzz = 1\n", "`directory`"},
        {"[health-check]\nzz = 1\n", "`bind-addr` or"},
        {"[orbel]\nzz = 1\n", "`accept-time-invalid-certificate`, `ca-file`, `ciphers-tls`, `zuk-ctrl"},
        {"[control-conduit]\nzz = 1\n", "`accept-time-invalid-certificate`, `ca-file`, `ciphers-tls`, `http-est"},
        {"[resolver]\nzz = 1\n",
         "`accept-time-invalid-certificate`, `ca-file`, `cert-file`, `cert-key-file`, `ciphers-tls`, `http-establish-timeout`, `max-request-duration`, `minimum-tls-version`, `send"},
        {"[close-connection]\nzz = 1\n",
         "`accept-time-invalid-certificate`, `ca-file`, `cert-file`, `cert-key-file`, `ciphers-tls`, `http-establish-timeout`, `max-request-duration`, `minimum-tls-version`, `polling"},
        {"[web-resources]\nzz = 1\n",
         "`accept-time-invalid-certificate`, `ca-file`, `ciphers-tls`, `http-establish-timeout`, `minimum-tls-version`, `tls-strict`, `url`"},
        {"[metrics-reporter-statsd]\nzz = 1\n", "`host`"},
        {"[experimentals]\nzz = 1\n", "`enable-ip-heavy-hitters` or"},
    };
    for (const auto& [text, list_start] : cases) {
        SCOPED_TRACE(text);
        const auto result = bind_text(text);
        ASSERT_FALSE(result.has_value());
        const std::string prefix = "unknown field `zz`, expected ";
        // Asserted before the cut below, because substr throws when the message is shorter than
        // the prefix.
        ASSERT_TRUE(result.error().message.starts_with(prefix));
        const std::string list = result.error().message.substr(prefix.size());
        // Records with two keys list them directly, longer ones after "one of ", so either
        // beginning is accepted.
        EXPECT_TRUE(list.starts_with(list_start) || list.starts_with(std::string("one of ") + list_start)) << list;
    }
}

// With a position the error shows the block; without, the key path.
TEST(Reader, DisplayIsTheBlockOrTheKeyPath) {
    auto positioned = bind_text("[gateway]\nweb-port = 70000\n");
    ASSERT_FALSE(positioned);
    // The value follows the 11 characters of `web-port = `, hence column 12, and its five digits
    // get five carets. The message comes after the block and ends with a newline.
    EXPECT_EQ(positioned.error().display(),
              "TOML parse error at line 2, column 12\n  |\n2 | web-port = 70000\n  |            ^^^^^\n"
              "invalid value: integer `70000`, expected u16\n");
    auto pathed = bind_text("resolver.ca-file = \"x\"\n[gateway]\n");
    ASSERT_FALSE(pathed);
    // Here `resolver` exists only through the dotted key, so there is no header or brace to point
    // at and the path replaces the block.
    EXPECT_EQ(pathed.error().display(), "missing field `url`\nin `resolver`\n");
    auto empty = bind_text("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(),
              "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `gateway`\n");
}

}  // namespace
}  // namespace kestrune::common::config::reader

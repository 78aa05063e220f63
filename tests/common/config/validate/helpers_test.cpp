// The shared value rules: cipher lists, endpoints, durations, URLs, HTTP tokens, log
// levels and the default certificate location.

#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config/validate/helpers.hpp"
#include "support.hpp"

namespace kestrune::common::config::validation_test {
namespace {

using validate::parse_ciphers_list_not_empty;
using validate::parse_endpoint;

// Each row is one list of names with either the suites expected or the single text of its refusal.
// The rows pin that names match case-sensitively, that input order is kept, that a repeated name
// stays twice, and that at least one TLS 1.3 suite must be present.
TEST(CipherList, AcceptsKnownNamesInOrderAndRefusesTheRest) {
    struct Case {
        std::vector<std::string> names;
        // No value here means the list must be refused, and only then is the error text compared.
        std::optional<std::vector<CipherSuite>> suites;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, "Ciphersuites list is empty"},
        {{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}, std::nullopt, "Cannot find a valid ciphersuits for TLS 1.3"},
        {{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS13_AES_128_GCM_SHA256"},
         std::vector{CipherSuite::EcdheRsaWithAes128GcmSha256, CipherSuite::Tls13Aes128GcmSha256},
         ""},
        {{"tls13_aes_128_gcm_sha256"}, std::nullopt, "The cipher 'tls13_aes_128_gcm_sha256' is not supported"},
        // An unknown name is reported before the missing TLS 1.3 suite.
        {{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "RC4"}, std::nullopt, "The cipher 'RC4' is not supported"},
        {{"TLS13_AES_256_GCM_SHA384", "TLS13_AES_256_GCM_SHA384"},
         std::vector{CipherSuite::Tls13Aes256GcmSha384, CipherSuite::Tls13Aes256GcmSha384},
         ""},
        {{"TLS13_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
          "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
         std::vector{CipherSuite::Tls13Chacha20Poly1305Sha256, CipherSuite::EcdheEcdsaWithAes256GcmSha384,
                     CipherSuite::EcdheEcdsaWithChacha20Poly1305Sha256,
                     CipherSuite::EcdheRsaWithChacha20Poly1305Sha256},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        const auto result = parse_ciphers_list_not_empty(c.names);
        if (c.suites) {
            // The result must hold a value before it is dereferenced. A failed ASSERT leaves the
            // whole test, so later rows would not run.
            ASSERT_TRUE(result) << result.error().debug();
            EXPECT_EQ(*result, *c.suites);
        } else {
            ASSERT_FALSE(result);
            // Comparing the chain with a one-element vector also pins that this rule adds no
            // context of its own; the section name comes from its caller.
            EXPECT_EQ(chain_of(result.error()), std::vector<std::string>{c.error});
        }
    }
}

// The loop casts each index below kCipherSuiteCount to the enum, so it relies on enumerators
// numbered from 0 without gaps.
TEST(CipherList, EveryNameRoundTripsAndOnlyThreeAreTls13) {
    int tls13 = 0;
    for (std::size_t i = 0; i < kCipherSuiteCount; ++i) {
        const auto suite = static_cast<CipherSuite>(i);
        // A suite added to the enum but left out of either name lookup breaks the round trip here.
        EXPECT_EQ(cipher_suite_from_config_name(config_name(suite)), suite);
        tls13 += is_tls13(suite) ? 1 : 0;
    }
    EXPECT_EQ(tls13, 3);
    // True leaves TLS 1.3 alone, false gives both versions. The vectors are compared element by
    // element, so the older version has to come first.
    EXPECT_EQ(validate::build_tls_supported_versions(true), std::vector{TlsVersion::Tls13});
    EXPECT_EQ(validate::build_tls_supported_versions(false), (std::vector{TlsVersion::Tls12, TlsVersion::Tls13}));
}

// A text that is already a full address and port is kept, and one that is only an IP address gets
// the default port. Port 0 counts as given and is not replaced, while 65535 passes and 65536 is
// refused.
TEST(Endpoint, SocketAddressKeepsItsPortAndBareAddressTakesTheDefault) {
    struct Case {
        std::string text;
        std::string expected;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"192.0.2.1", "192.0.2.1:8443"},
        {"192.0.2.1:80", "192.0.2.1:80"},
        {"::1", "[::1]:8443"},
        {"[::1]:80", "[::1]:80"},
        {"::1:80", "[::1:80]:8443"},  // an IPv6 address alone (::1:80)
        {"::", "[::]:8443"},
        {"[::ffff:10.0.0.1]:9", "[::ffff:10.0.0.1]:9"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"192.0.2.1:65535", "192.0.2.1:65535"},
        {"192.0.2.1:99999", ""},
        {"192.0.2.1:65536", ""},
        {"192.0.2.1:", ""},
        {"192.0.2.1:+80", ""},
        {"", ""},
        {"edge-host:443", ""},
        {"localhost", ""},
        {"[::1]", ""},           // brackets need a port
        {"[192.0.2.1]:80", ""},  // brackets hold IPv6 only
        {"::1%eth0", ""},        // no zone
        {"[fe80::1%1]:80", ""},
        {"01.2.3.4", ""},  // inet_pton refuses leading zeros
        {"1.2.3", ""},
        {std::string("1.2.3.4\0", 8), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The default 8443 is not written out as a port in any row, so finding it in a result
        // proves that it came from this argument.
        const auto result = parse_endpoint(c.text, 8443);
        if (c.expected.empty()) {
            ASSERT_FALSE(result);
            // The message repeats the input unchanged. In the row with an embedded NUL the
            // comparison covers all 8 bytes, because both sides are std::string.
            EXPECT_EQ(result.error().display(), "endpoint '" + c.text + "' is not a socket address nor an IP address");
        } else {
            ASSERT_TRUE(result) << result.error().debug();
            EXPECT_EQ(to_string(*result), c.expected);
        }
    }
}

// One bad text fails the whole list, and no partial list comes back.
TEST(Endpoint, ListKeepsOrderAndRepeatsAndStopsAtTheFirstBadText) {
    const auto good = validate::parse_endpoints({"10.0.0.1", "10.0.0.1", "[::1]:1"}, 7);
    ASSERT_TRUE(good);
    // The size is asserted first because the next lines index into the vector.
    ASSERT_EQ(good->size(), 3U);
    EXPECT_EQ(to_string((*good)[0]), "10.0.0.1:7");
    EXPECT_EQ((*good)[0], (*good)[1]);
    // Two of the three texts are bad, and the error must name the earlier one.
    const auto bad = validate::parse_endpoints({"10.0.0.1", "nope", "also-bad"}, 7);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "endpoint 'nope' is not a socket address nor an IP address");
}

// Three treatments of zero are pinned: the not_zero helpers refuse it, zero_is_off_seconds turns
// it into no value, and an absent value takes the default in both of the helpers that accept one.
TEST(Duration, MillisecondsAndSecondsAndTheirZeroRule) {
    EXPECT_EQ(*validate::not_zero_duration_from_millis(1), Milliseconds(1));
    EXPECT_EQ(*validate::not_zero_duration_from_millis(1500), Milliseconds(1500));
    const auto zero = validate::not_zero_duration_from_millis(0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(chain_of(zero.error()), std::vector<std::string>{"Value cannot be zero"});

    // The third argument becomes the outer entry of the chain, and the reason sits below it.
    const auto keyed = validate::not_zero_seconds(0, 10, "'k' invalid value");
    ASSERT_FALSE(keyed);
    EXPECT_EQ(chain_of(keyed.error()), (std::vector<std::string>{"'k' invalid value", "Value cannot be zero"}));
    EXPECT_EQ(*validate::not_zero_seconds(std::nullopt, 10, "x"), Seconds(10));
    // Zero and absent must not be confused: 0 switches the setting off, while no value gives the
    // default of 5 seconds.
    EXPECT_EQ(validate::zero_is_off_seconds(0, 5), std::nullopt);
    EXPECT_EQ(validate::zero_is_off_seconds(std::nullopt, 5), Seconds(5));
    // A count beyond the signed range saturates instead of wrapping negative.
    EXPECT_EQ(validate::seconds_from(UINT64_MAX), Seconds::max());
}

// Converting to the clock's own unit has to saturate, since a wrapped product would turn a very
// long timeout into one that has already expired.
TEST(Duration, HugeValuesMeanNeverOnTheSteadyClock) {
    using Steady = std::chrono::steady_clock;
    EXPECT_EQ(to_steady(Seconds(10)), std::chrono::seconds(10));
    EXPECT_EQ(to_steady(Milliseconds(1500)), std::chrono::milliseconds(1500));
    // 2^63-1 seconds overflows nanoseconds: it must not become a past or near deadline.
    EXPECT_EQ(to_steady(Seconds::max()), Steady::duration::max());
    // These two lines sit on either side of the limit for a clock counting signed 64-bit
    // nanoseconds: 2^63-1 ns is about 9223372036.85 s, so ...036 seconds still fits and ...037
    // does not.
    EXPECT_EQ(to_steady(Seconds(9'223'372'037)), Steady::duration::max());
    EXPECT_EQ(to_steady(Seconds(9'223'372'036)), std::chrono::seconds(9'223'372'036));
    EXPECT_EQ(to_steady(Milliseconds::max()), Steady::duration::max());
    // One reading of the clock is shared by both checks, so the second sum can be compared
    // exactly.
    const auto now = Steady::now();
    // Adding the largest duration to a positive time would overflow, so the sum must stop at the
    // largest time point.
    EXPECT_EQ(deadline_after(now, to_steady(Seconds::max())), Steady::time_point::max());
    EXPECT_EQ(deadline_after(now, std::chrono::seconds(1)), now + std::chrono::seconds(1));
}

TEST(BaseUrl, SlashEndsThePathNotTheQuery) {
    struct Case {
        std::string text;
        std::string expected;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"https://r/api?k=v", "https://r/api/?k=v"},
        {"https://r/api#top", "https://r/api/#top"},
        {"https://r/api", "https://r/api/"},
        {"https://r/api/", "https://r/api/"},
        {"https://r/api//", "https://r/api//"},
        {"https://r", "https://r/"},
        {"https://r:8080?x", "https://r:8080/?x"},
        {"", ""},
        {"api/root", ""},
        {"/api", ""},
        {"https://r/a b", ""},
        {"https://", ""},
        {"wss:r", ""},
        {"ftp://?x", ""},
        {"file:///srv/web", "file:///srv/web/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = validate::parse_base_url(c.text);
        if (c.expected.empty()) {
            // Only the refusal matters here; the wording is checked in the AbsoluteUrl test.
            EXPECT_FALSE(result);
        } else {
            ASSERT_TRUE(result) << result.error().debug();
            EXPECT_EQ(result->buffer(), c.expected);
        }
    }
}

// The first group lacks a usable scheme: "1http" starts with a digit and ":x" has nothing before
// the colon. The second group has a scheme but no host.
TEST(AbsoluteUrl, SchemelessAndHostlessTextsAreRefusedInWords) {
    for (const std::string text : {"", "api/root", "/api", "//r/api", "1http://r/", ":x"}) {
        const auto result = validate::parse_absolute_url(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().root().text, "relative URL without a base") << text;
    }
    for (const std::string text : {"https://", "http://:80/", "https:r"}) {
        const auto result = validate::parse_absolute_url(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().root().text, "empty host") << text;
    }
    // A URN has no host part at all and still passes, so the host rule does not cover every
    // scheme.
    EXPECT_TRUE(validate::parse_absolute_url("urn:example:a"));
}

// Methods and header names share the token rule, but names come back in lower case. Header values
// are looser: they may be empty and may hold tabs, spaces and bytes from 0x80 up.
TEST(HttpToken, MethodsAndHeaderNames) {
    EXPECT_EQ(*validate::parse_http_method("GET"), "GET");
    EXPECT_EQ(*validate::parse_http_method("PURGE"), "PURGE");  // extension method
    EXPECT_EQ(*validate::parse_http_header_name("X-Custom_Header"), "x-custom_header");
    for (const std::string bad : {"", "GE T", "GET\r\n", "a:b", "\xc3\xa9"}) {
        SCOPED_TRACE(bad);
        // The refusal is asserted before error() is read on the lines below.
        ASSERT_FALSE(validate::parse_http_method(bad));
        EXPECT_EQ(validate::parse_http_method(bad).error().display(), "invalid HTTP method");
        EXPECT_EQ(validate::parse_http_header_name(bad).error().display(), "invalid HTTP header name");
    }
    EXPECT_TRUE(validate::is_valid_http_header_value("a\tb \xc3\xa9 \x80"));
    EXPECT_TRUE(validate::is_valid_http_header_value(""));
    // CR and LF end a header line in HTTP/1.1, so a value holding either could add lines of its
    // own.
    EXPECT_FALSE(validate::is_valid_http_header_value("a\nb"));
    EXPECT_FALSE(validate::is_valid_http_header_value("a\rb"));
    // The explicit length of 3 keeps the NUL inside the string; built from the bare literal it
    // would stop after "a".
    EXPECT_FALSE(validate::is_valid_http_header_value(std::string("a\0b", 3)));
    EXPECT_FALSE(validate::is_valid_http_header_value("a\x7f"));
}

// Numbers run from 1 for error to 5 for trace, so 2 is warn. A single plus sign is accepted.
TEST(LogLevel, NamesInAnyCaseOrOneToFive) {
    using logging::Level;
    const std::vector<std::pair<std::string, Level>> good = {
        {"WARN", Level::Warn},   {"Warn", Level::Warn},   {"2", Level::Warn},      {"+2", Level::Warn},
        {"error", Level::Error}, {"1", Level::Error},     {"trace", Level::Trace}, {"5", Level::Trace},
        {"InFo", Level::Info},   {"DEBUG", Level::Debug},
    };
    for (const auto& [text, level] : good) {
        SCOPED_TRACE(text);
        const auto parsed = validate::parse_log_level(text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, level);
    }
    // These cover both ends of the range, a doubled or negative sign, a leading space that is not
    // trimmed, and a longer word that merely starts with a level name.
    for (const std::string bad : {"0", "6", "+0", " 3", "3.0", "", "warning", "++2", "-1"}) {
        SCOPED_TRACE(bad);
        const auto parsed = validate::parse_log_level(bad);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().display(), "Cannot parse level");
        // The second entry is the detail below the general text.
        EXPECT_EQ(parsed.error().entries().size(), 2U);
    }
}

TEST(DefaultCertificatePath, FollowsXdgThenHomeThenThePasswordDatabase) {
    {
        // Both variables are set, so the result shows that XDG_CONFIG_HOME wins. Each ScopedEnv
        // puts the old value back when its block ends, which keeps the blocks independent.
        ScopedEnv xdg("XDG_CONFIG_HOME", "/etc/xdg");
        ScopedEnv home("HOME", "/home/gw");
        const auto path = validate::default_identity_certificate_path();
        ASSERT_TRUE(path);
        EXPECT_EQ(path->cert_path, "/etc/xdg/Tarvel/kestrune/cert.pem");
        EXPECT_EQ(path->key_path, "/etc/xdg/Tarvel/kestrune/key.pem");
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "cfg");  // relative: ignored
        ScopedEnv home("HOME", "/home/gw");
        const auto path = validate::default_identity_certificate_path();
        ASSERT_TRUE(path);
        EXPECT_EQ(path->cert_path, "/home/gw/.config/Tarvel/kestrune/cert.pem");
        EXPECT_EQ(path->key_path, "/home/gw/.config/Tarvel/kestrune/key.pem");
    }
    // This is the entry of the real user id. The test needs that user to exist in the password
    // database and stops at the next line where it does not.
    const struct passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // getpwuid may reuse its storage on a later call, so the directory is copied into a path
    // before the helper runs.
    const std::filesystem::path from_database = std::filesystem::path(entry->pw_dir) /
                                                ".config/Tarvel/kestrune/cert.pem";
    // An empty HOME must behave like a missing one; otherwise the result would be a path without a
    // home directory in front.
    for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
        ScopedEnv unset_home("HOME", home);  // unset, or set but empty
        const auto path = validate::default_identity_certificate_path();
        ASSERT_TRUE(path);
        EXPECT_EQ(path->cert_path, from_database);
    }
}

}  // namespace
}  // namespace kestrune::common::config::validation_test

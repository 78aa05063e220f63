// The configuration entry: the chain of each stage's failure, reading the file (limits,
// kinds of file, encoding), the blocking read and the sample configuration.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/config/config.hpp"
#include "common/config/entry/entry.hpp"
#include "support/run_async.hpp"
#include "support/source_tree.hpp"
#include "support/temp_files.hpp"

namespace kestrune::common::config {
namespace {

using kestrune::testing::read_file;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;
using Strings = std::vector<std::string>;

// Lists the texts from the outermost context to the root cause, so a test can check the whole
// chain and its order.
Strings chain_of(const errors::Error& error) {
    Strings out;
    for (const auto& entry : error.entries()) out.push_back(entry.text);
    return out;
}

// The smallest input that parses. Other tables can be put in front of it, but a second [gateway]
// or [resolver] table would fail as a duplicate key.
constexpr std::string_view kMinimal = "[gateway]\n[resolver]\nurl = \"https://resolver.example/api\"\n";

TEST(ConfigEntry, EachStageFailsUnderItsContext) {
    struct Case {
        std::string text;
        Strings chain;
    };
    // The first three cases stop in the TOML stage: 70000 exceeds the u16 maximum of 65535, a
    // table appears twice, and a required field is absent. The last two parse and then fail
    // validation, which names the section and, for the zero timeout, also the key and the reason.
    const Case cases[] = {
        {"[gateway]\nweb-port = 70000\n[resolver]\nurl = \"https://r/\"\n",
         {"Cannot deserialize as TOML",
          "TOML parse error at line 2, column 12\n  |\n2 | web-port = 70000\n  |            ^^^^^\n"
          "invalid value: integer `70000`, expected u16\n"}},
        {"[resolver]\nurl = \"x\"\n[resolver]\n",
         {"Cannot deserialize as TOML",
          "TOML parse error at line 3, column 1\n  |\n3 | [resolver]\n  | ^\n"
          "invalid table header\nduplicate key `resolver` in document root\n"}},
        {"resolver.ca-file = \"x\"\n[gateway]\n",
         {"Cannot deserialize as TOML", "missing field `url`\nin `resolver`\n"}},
        {"[gateway]\nquic-idle-timeout = 0\n[resolver]\nurl = \"https://r/\"\n",
         {"Invalid configuration", "Invalid 'gateway' section", "'quic-idle-timeout' invalid value",
          "Value cannot be zero"}},
        {"[metrics-reporter-statsd]\nmetrics-filtered-endpoints = [\"127.0.0.1:8125\"]\n"
         "metrics-filtered-allowed-metrics = [\"ClientNetworkIn\", \"NoSuchMetric\"]\n" +
             std::string(kMinimal),
         {"Invalid configuration", "Invalid 'metric-reporter-statsd' section"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = Config::parse_from_str(c.text);
        ASSERT_FALSE(result);
        const Strings chain = chain_of(result.error());
        // Only the StatsD case matches this test. Its chain is compared for the first two entries,
        // so the deeper texts are left open. The TOML cases may also have two entries, but they
        // start with another text and are compared in full.
        if (c.chain.size() == 2 && c.chain[0] == "Invalid configuration") {
            ASSERT_GE(chain.size(), 2U);
            EXPECT_EQ(Strings(chain.begin(), chain.begin() + 2), c.chain);
        } else {
            EXPECT_EQ(chain, c.chain);
        }
    }
}

TEST(ConfigEntry, GatewayAndResolverAloneGiveEveryDefault) {
    ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
    // The variable has a fixed value during the parse, so the dump does not depend on the
    // environment of the machine. It is unset before the assertion, which can leave the test
    // early.
    const auto config = Config::parse_from_str(kMinimal);
    ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(config) << config.error().debug();
    // The dump is compared as a whole, so a changed default or a new dumped field also needs a
    // change in the golden file.
    EXPECT_EQ(debug_dump(**config),
              read_file(kestrune::testing::source_path("tests/common/config/validate/golden/minimal_config.txt")));
    // The StatsD filter knows the metric catalogue.
    EXPECT_TRUE(
        Config::parse_from_str("[metrics-reporter-statsd]\nmetrics-filtered-endpoints = [\"127.0.0.1:8125\"]\n"
                               "metrics-filtered-allowed-metrics = [\"ClientNetworkIn\"]\n" +
                               std::string(kMinimal)));
}

TEST(ConfigEntry, ReadsOnlyBoundedUtf8RegularFiles) {
    TempDir dir;
    const auto at = [&](const char* name) { return (dir.path() / name).string(); };
    write_file(at("bom.toml"), "\xEF\xBB\xBF" + std::string(kMinimal));
    // The byte E9 starts a multi-byte sequence in UTF-8, but a newline follows it. Five valid
    // bytes come first, hence offset 5 in the refusal.
    write_file(at("latin1.toml"), "# caf\xE9\n");
    // ED A0 80 would encode U+D800, a surrogate, which UTF-8 forbids. It starts after the three
    // bytes of "ok\n", hence offset 3.
    write_file(at("surrogate.toml"), "ok\n\xED\xA0\x80");
    // A file of exactly the maximum size is accepted, and one byte more is refused.
    write_file(at("limit.toml"), std::string(kMaxConfigFileSize, '#'));
    write_file(at("over.toml"), std::string(kMaxConfigFileSize + 1, '#'));
    // A plain blocking open of a FIFO for reading waits for a writer. None exists here, so the
    // reader has to refuse it without waiting, or the test would hang.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);

    const auto bom = read_config_file(at("bom.toml"));
    ASSERT_TRUE(bom);
    EXPECT_TRUE(Config::parse_from_str(*bom)) << "a leading BOM is skipped";
    EXPECT_EQ(read_config_file(at("limit.toml"))->size(), kMaxConfigFileSize);

    // /dev/zero never ends and reports no useful size, so its refusal shows that the limit holds
    // for the bytes read, not just for the size the file system gives.
    const std::pair<std::string, std::string> refusals[] = {
        {at("missing.toml"), "No such file or directory"},
        {"", "No such file or directory"},
        {dir.path().string(), "Is a directory"},
        {at("fifo"), "not a regular file"},
        {"/dev/zero", "file is larger than 8388608 bytes"},
        {at("over.toml"), "file is larger than 8388608 bytes"},
        {at("latin1.toml"), "content is not valid UTF-8 (byte offset 5)"},
        {at("surrogate.toml"), "content is not valid UTF-8 (byte offset 3)"},
    };
    for (const auto& [path, cause] : refusals) {
        SCOPED_TRACE(path);
        const auto text = read_config_file(path);
        ASSERT_FALSE(text);
        // The chain has a single entry: this layer reports the bare cause, and its callers add the
        // path.
        EXPECT_EQ(chain_of(text.error()), Strings{cause});
    }
}

TEST(ConfigEntry, FileEntryWrapsEveryFailureWithThePath) {
    TempDir dir;
    const std::string good = (dir.path() / "good.toml").string();
    write_file(good, kMinimal);
    boost::asio::io_context io;
    // One worker thread takes the blocking file read, while run_async drives the coroutine on the
    // io_context.
    boost::asio::thread_pool pool(1);

    const auto missing = testing::run_async(io, Config::parse_from_file("missing.toml", pool.get_executor()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(chain_of(missing.error()),
              (Strings{"Error parsing the config file '\"missing.toml\"'",
                       "Cannot read the configuration file 'missing.toml'", "No such file or directory"}));
    const auto missing_blocking = parse_config_file_blocking("missing.toml");
    ASSERT_FALSE(missing_blocking);
    EXPECT_EQ(chain_of(missing_blocking.error()), chain_of(missing.error()))
        << "the reload's entry gives the same chain";

    // The injected reader throws, and the exception must arrive as an error in the result instead
    // of escaping. The odd path shows the two forms of quoting: the outer context escapes the tab
    // and the quotes, the inner one prints them as they are.
    const auto lost = testing::run_async(
        io, parse_from_file_with("a\t\"b\".toml", pool.get_executor(),
                                 [](const std::string&) -> errors::Result<std::string> { throw std::bad_alloc(); }));
    ASSERT_FALSE(lost);
    EXPECT_EQ(chain_of(lost.error()),
              (Strings{"Error parsing the config file '\"a\\t\\\"b\\\".toml\"'",
                       "Cannot read the configuration file 'a\t\"b\".toml'", "background task failed"}));

    // Here the read succeeds and the text is at fault, so the chain goes from the path straight to
    // the TOML stage, with no entry about reading.
    const auto bad = testing::run_async(
        io, parse_from_file_with("bad.toml", pool.get_executor(),
                                 [](const std::string&) -> errors::Result<std::string> { return "gateway = 1\n"; }));
    ASSERT_FALSE(bad);
    EXPECT_EQ(chain_of(bad.error()).at(0), "Error parsing the config file '\"bad.toml\"'");
    EXPECT_EQ(chain_of(bad.error()).at(1), "Cannot deserialize as TOML");

    const auto config = testing::run_async(io, Config::parse_from_file(good, pool.get_executor()));
    ASSERT_TRUE(config) << config.error().debug();
    // The file has the URL without a final slash; the parsed value ends with one.
    EXPECT_EQ((*config)->resolver.url.buffer(), "https://resolver.example/api/");
    pool.join();
}

TEST(ConfigEntry, SampleConfigurationValidates) {
    const std::string text = read_file(kestrune::testing::source_path("examples/kestrune.toml"));
    // Stops at once if the sample could not be read, rather than failing later with a confusing
    // parse error.
    ASSERT_FALSE(text.empty());
    const auto config = Config::parse_from_str(text);
    ASSERT_TRUE(config) << config.error().debug();
    EXPECT_EQ((*config)->log.directory, "run/logs");
    ASSERT_TRUE((*config)->health_check.has_value());
    EXPECT_EQ(to_string(*(*config)->health_check), "127.0.0.1:8888");
    // The sample's web and QUIC endpoints must stay on loopback addresses, so running it as it
    // stands does not open those ports to the network.
    for (const auto& endpoint : (*config)->gateway.web_listen_endpoints) EXPECT_TRUE(endpoint.ip.is_loopback());
    for (const auto& endpoint : (*config)->gateway.quic_listen_endpoints) EXPECT_TRUE(endpoint.ip.is_loopback());
}

}  // namespace
}  // namespace kestrune::common::config

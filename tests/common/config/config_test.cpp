// The small values of the configuration model: enumeration names and texts, the regular
// expression holder and socket address text.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/config/config.hpp"

namespace kestrune::common::config {
namespace {

// The names an operator writes for the QUIC congestion control and the ALPN ids, read
// from a file: each selects the value that the gateway then names the same way (in its
// logs) and, for ALPN, offers under its id; a file that names none gets the defaults.
TEST(ConfigValues, NamesInTheFileSelectValuesOfTheSameText) {
    const auto parsed = [](std::string_view gateway_keys, std::string_view orbel_keys) {
        auto config = Config::parse_from_str(
            fmt::format("[gateway]\n{}\n[orbel]\n{}\n[resolver]\nurl = \"https://resolver.example/api\"\n",
                        gateway_keys, orbel_keys));
        if (!config) ADD_FAILURE() << config.error().debug();
        return config ? *config : nullptr;
    };

    for (const std::string_view name : {"ImplementationDefault", "Bbr", "Cubic", "FixedCwnd", "NewReno"}) {
        SCOPED_TRACE(name);
        const std::string key = fmt::format("quic-congestion-control = \"{}\"", name);
        const auto config = parsed(key, key);
        ASSERT_TRUE(config);
        EXPECT_EQ(debug_name(config->gateway.quic_congestion_control), name);
        EXPECT_EQ(debug_name(config->orbel.quic_congestion_control), name);
    }
    const auto defaults = parsed("", "");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->gateway.quic_congestion_control, QuicCongestionControl::ImplementationDefault);
    EXPECT_EQ(defaults->orbel.quic_congestion_control, QuicCongestionControl::ImplementationDefault);

    using Texts = std::vector<std::pair<std::string_view, std::string_view>>;  // name, ALPN id
    const auto alpns = [](const Config& config) {
        Texts out;
        for (const QuicZukAlpn alpn : config.gateway.quic_zuk_alpn) out.emplace_back(debug_name(alpn), alpn_id(alpn));
        return out;
    };
    const Texts every = {
        {"Zuk10", "zuk/1.0"}, {"Zuk02Draft", "zuk/0.2"}, {"Zuk01Draft", "zuk/0.1"}, {"Orbel20Basic", "orbel/20.0"}};
    EXPECT_EQ(alpns(*defaults), every) << "every id is offered, in this order";
    for (const auto& [name, id] : every) {
        SCOPED_TRACE(name);
        const auto config = parsed(fmt::format("quic-zuk-alpn = [\"{}\"]", name), "");
        ASSERT_TRUE(config);
        EXPECT_EQ(alpns(*config), (Texts{{name, id}}));
    }
}

TEST(ConfigValues, RegexKeepsItsTextAndRefusesABadPattern) {
    const auto re = Regex::compile("^/(ws|api)/[a-z]+$");
    ASSERT_TRUE(re);
    EXPECT_EQ(re->pattern(), "^/(ws|api)/[a-z]+$");
    EXPECT_TRUE(re2::RE2::FullMatch("/ws/abc", re->re2()));
    const Regex copy = *re;  // copies share the compiled program
    EXPECT_EQ(&copy.re2(), &re->re2());
    EXPECT_EQ(Regex().pattern(), "");
    const auto bad = Regex::compile("[z-a]");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().display().empty());
}

TEST(ConfigValues, SocketAddressText) {
    EXPECT_EQ(to_string(SocketAddress{boost::asio::ip::make_address("192.0.2.1"), 80}), "192.0.2.1:80");
    EXPECT_EQ(to_string(SocketAddress{boost::asio::ip::make_address("2001:db8::1"), 443}), "[2001:db8::1]:443");
}

}  // namespace
}  // namespace kestrune::common::config

// The small values of the configuration model: enumeration texts, the regular expression
// holder and socket address text.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/config/config.hpp"

namespace kestrune::common::config {
namespace {

TEST(ConfigValues, EnumerationTexts) {
    const std::vector<std::pair<QuicZukAlpn, std::pair<std::string_view, std::string_view>>> alpns = {
        {QuicZukAlpn::Zuk10, {"Zuk10", "zuk/1.0"}},
        {QuicZukAlpn::Zuk02Draft, {"Zuk02Draft", "zuk/0.2"}},
        {QuicZukAlpn::Zuk01Draft, {"Zuk01Draft", "zuk/0.1"}},
        {QuicZukAlpn::Orbel20Basic, {"Orbel20Basic", "orbel/20.0"}},
    };
    for (const auto& [value, texts] : alpns) {
        EXPECT_EQ(debug_name(value), texts.first);
        EXPECT_EQ(alpn_id(value), texts.second);
    }
    EXPECT_EQ(debug_name(QuicCongestionControl::ImplementationDefault), "ImplementationDefault");
    EXPECT_EQ(debug_name(QuicCongestionControl::Bbr), "Bbr");
    EXPECT_EQ(debug_name(QuicCongestionControl::Cubic), "Cubic");
    EXPECT_EQ(debug_name(QuicCongestionControl::FixedCwnd), "FixedCwnd");
    EXPECT_EQ(debug_name(QuicCongestionControl::NewReno), "NewReno");
    EXPECT_EQ(static_cast<int>(QuicCongestionControl::NewReno), 4);
    EXPECT_EQ(static_cast<int>(QuicZukAlpn::Orbel20Basic), 3);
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

#include <gtest/gtest.h>

#include "common/errors/error.hpp"

namespace kestrune::common::errors {
namespace {

TEST(ErrorChain, ContextBecomesTheOutermostEntry) {
    const Error error = Error("root").context("middle").context("outer");
    EXPECT_EQ(error.display(), "outer");
    EXPECT_EQ(error.alternate(), "outer: middle: root");
    EXPECT_EQ(error.root().text, "root");
    ASSERT_TRUE(error.source().has_value());
    EXPECT_EQ(error.source()->alternate(), "middle: root");
    EXPECT_FALSE(Error("only").source().has_value());
}

TEST(ErrorChain, KeepsTheCodeOfASystemError) {
    const auto code = std::make_error_code(std::errc::no_such_file_or_directory);
    const Error error = Error(code).context("Cannot read the configuration file 'x'");
    EXPECT_EQ(error.root().text, "No such file or directory");
    EXPECT_EQ(error.find_code(), code);
    EXPECT_FALSE(Error("plain").find_code().has_value());
}

}  // namespace
}  // namespace kestrune::common::errors

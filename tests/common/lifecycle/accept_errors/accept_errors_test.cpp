/*
 * Checks how the errors of a failed accept are sorted by two predicates: retry at once, pause
 * first, or neither, which ends the loop.
 */
#include "common/lifecycle/accept_errors/accept_errors.hpp"

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace kestrune::common::accept_errors {
namespace {

TEST(AcceptErrors, EachErrnoIsRetriedPausedOrEndsTheLoop) {
    enum class Rule { Retry, Pause, End };
    // End has no predicate of its own: it is the rule for an errno that both functions deny.
    const std::pair<int, Rule> table[] = {
        {EMFILE, Rule::Pause},       {ENFILE, Rule::Pause},   {ENOBUFS, Rule::Pause},      {ENOMEM, Rule::Pause},
        {ECONNABORTED, Rule::Pause}, {ENETDOWN, Rule::Retry}, {EPROTO, Rule::Retry},       {ENOPROTOOPT, Rule::Retry},
        {EHOSTDOWN, Rule::Retry},    {ENONET, Rule::Retry},   {EHOSTUNREACH, Rule::Retry}, {EOPNOTSUPP, Rule::Retry},
        {ENETUNREACH, Rule::Retry},  {EINVAL, Rule::End},     {EBADF, Rule::End},          {ENOTSOCK, Rule::End},
    };
    for (const auto& [errno_value, rule] : table) {
        const boost::system::error_code error{errno_value, boost::system::system_category()};
        // Both predicates are asked for each row, so an errno that fell into two groups would
        // fail. EMFILE, for instance, must be transient and must not be retried at once.
        EXPECT_EQ(is_transient_accept_error(error), rule == Rule::Pause) << errno_value;
        EXPECT_EQ(is_retry_at_once_accept_error(error), rule == Rule::Retry) << errno_value;
    }
    // The same numbers in another category are not system errors.
    EXPECT_FALSE(is_transient_accept_error({EMFILE, boost::system::generic_category()}));
    EXPECT_FALSE(is_retry_at_once_accept_error({EPROTO, boost::system::generic_category()}));
}

}  // namespace
}  // namespace kestrune::common::accept_errors

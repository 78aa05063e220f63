/*
 * Checks which accept errors count as transient and which do not.
 */
#include "common/accept_errors/accept_errors.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace kestrune::common::accept_errors {
namespace {

TEST(AcceptErrors, ShortagesAndAbortedClientsAreTransientOthersEndTheLoop) {
    for (const int transient : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED}) {
        EXPECT_TRUE(is_transient_accept_error({transient, boost::system::system_category()})) << transient;
    }
    // These point at the listening socket or the call itself, so trying again would fail in the
    // same way.
    for (const int fatal : {EINVAL, EBADF, ENOTSOCK, EOPNOTSUPP}) {
        EXPECT_FALSE(is_transient_accept_error({fatal, boost::system::system_category()})) << fatal;
    }
}

}  // namespace
}  // namespace kestrune::common::accept_errors

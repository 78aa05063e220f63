#include "common/target_host/host_lookup.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/run_async.hpp"

namespace kestrune::common::target_host {
namespace {

namespace asio = boost::asio;

TEST(HostLookup, LiteralsAreTheirOwnAddressWithoutTheResolver) {
    asio::io_context io;
    // A pool that never runs: a lookup that went there would never come back.
    asio::io_context idle_pool;
    const struct {
        const char* host;
        const char* address;
    } cases[] = {{"192.0.2.7", "192.0.2.7"}, {"2001:db8::1", "2001:db8::1"}, {"fe80::1%lo", "fe80::1%lo"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto found = testing::run_async(io, lookup_host(idle_pool.get_executor(), c.host));
        ASSERT_TRUE(found);
        ASSERT_EQ(found->size(), 1U);
        EXPECT_EQ(found->front().to_string(), c.address);
    }
}

TEST(HostLookup, NamesGoToTheSystemResolverOnThePool) {
    asio::io_context io;
    asio::thread_pool pool(1);
    auto found = testing::run_async(io, lookup_host(pool.get_executor(), "localhost"));
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_FALSE(found->empty());
    for (const auto& address : *found) EXPECT_TRUE(address.is_loopback()) << address.to_string();
    // A name cut short by a NUL byte finds nothing rather than a shorter name.
    auto cut = testing::run_async(io, lookup_host(pool.get_executor(), std::string("localhost\0.evil", 15)));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), asio::error::host_not_found);
    pool.join();
}

}  // namespace
}  // namespace kestrune::common::target_host

/*
 * Checks that the propagation macros return a failed Result to the caller at once and let a good
 * one carry on, in plain functions and in Boost.Asio coroutines. Small helper functions apply the
 * macros to a Source, whose flag picks the value 7 or the error "root". Several add 1 after the
 * macro, so a result of 8 shows that the code behind it ran. The counters in Source and
 * ContextText reveal repeated evaluation and context texts built without need.
 */
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "common/errors/error.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::errors {
namespace {

// A Result source that counts how often it is evaluated.
struct Source {
    int calls = 0;
    Result<int> next(bool ok) {
        // Counted before the branch, so failed calls show up in the total too.
        ++calls;
        if (ok) return 7;
        return fail("root");
    }
};

// Counts how often a context message is built: only a failure should build one.
struct ContextText {
    int built = 0;
    std::string operator()() {
        ++built;
        return "outer";
    }
};

Result<int> assign_with_context(Source& source, ContextText& context, bool ok) {
    int value = 0;
    // context() looks like an ordinary argument, but the macro evaluates it only on failure; a
    // function in its place would build the text on each call.
    KESTRUNE_TRY_ASSIGN_CONTEXT(value, source.next(ok), context());
    return value + 1;
}

Result<void> check_with_context(Source& source, ContextText& context, bool ok) {
    // The int is dropped on success, and on failure the error moves from a Result<int> into a
    // Result<void>.
    KESTRUNE_TRY_CONTEXT(source.next(ok), context());
    return {};
}

Result<int> assign(Source& source, bool ok) {
    int value = 0;
    KESTRUNE_TRY_ASSIGN(value, source.next(ok));
    return value + 1;
}

// The named form: the caller keeps the Result and reads its value after the check.
Result<int> check_named(Source& source, bool ok) {
    auto kept = source.next(ok);
    KESTRUNE_TRY(kept);
    // Reading the value is valid here because a failed Result has already left the function.
    return *kept + 1;
}

// A propagation inside a lambda that is the expression of another one: each names its own
// Result, so the sanitizer tree's -Wshadow stays quiet.
template <class Step>
Result<void> run_step(Step step) {
    return step();
}

Result<int> nested(Source& source, bool ok) {
    int kept = 0;
    // The inner macro returns from the lambda only. The outer one then sees the failed
    // Result<void>, adds "step" and returns from nested. On success the value arrives through the
    // captured reference to kept.
    KESTRUNE_TRY_CONTEXT(run_step([&]() -> Result<void> {
                             KESTRUNE_TRY_ASSIGN(kept, source.next(ok));
                             return {};
                         }),
                         "step");
    return kept;
}

TEST(Propagation, PassesTheErrorOnWithTheContextOutermostAndEvaluatesTheExpressionOnce) {
    Source source;
    ContextText context;
    const auto assigned = assign_with_context(source, context, false);
    ASSERT_FALSE(assigned);
    EXPECT_EQ(assigned.error().alternate(), "outer: root");
    const auto checked = check_with_context(source, context, false);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().alternate(), "outer: root");
    // Two helpers ran, one evaluation each; a macro that expanded its expression twice would push
    // this higher.
    EXPECT_EQ(source.calls, 2);
    EXPECT_EQ(context.built, 2);

    const auto plain = assign(source, false);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().alternate(), "root");
    const auto named = check_named(source, false);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().alternate(), "root");
    const auto inner = nested(source, false);
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().alternate(), "step: root");
}

TEST(Propagation, SuccessMovesTheValueOnAndBuildsNoContext) {
    Source source;
    ContextText context;
    // 7 from the source plus 1 after the macro; a failed Result would not compare equal to 8.
    EXPECT_EQ(assign_with_context(source, context, true), 8);
    EXPECT_TRUE(check_with_context(source, context, true));
    EXPECT_EQ(assign(source, true), 8);
    EXPECT_EQ(check_named(source, true), 8);
    // nested adds nothing to the value, so the 7 comes back unchanged.
    EXPECT_EQ(nested(source, true), 7);
    EXPECT_EQ(source.calls, 5);
    EXPECT_EQ(context.built, 0);
}

boost::asio::awaitable<Result<int>> coroutine_step(bool ok) {
    Source source;
    co_return source.next(ok);
}

boost::asio::awaitable<Result<int>> coroutine_chain(bool first_ok, bool second_ok) {
    int value = 0;
    // A coroutine cannot use a plain return, so these forms leave through co_return. A failure
    // here ends the chain before the second step is started.
    KESTRUNE_CO_TRY_ASSIGN_CONTEXT(value, co_await coroutine_step(first_ok), "first step");
    KESTRUNE_CO_TRY(co_await coroutine_step(second_ok));
    co_return value + 1;
}

TEST(Propagation, CoroutineFormsReturnThroughCoReturn) {
    boost::asio::io_context io;
    // The second step's 7 is discarded, so the sum is the first step's 7 plus 1.
    EXPECT_EQ(testing::run_async(io, coroutine_chain(true, true)), 8);
    const auto first = testing::run_async(io, coroutine_chain(false, true));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().alternate(), "first step: root");
    const auto second = testing::run_async(io, coroutine_chain(true, false));
    ASSERT_FALSE(second);
    // The second step is checked without a context, so its error arrives with the root text alone.
    EXPECT_EQ(second.error().alternate(), "root");
}

}  // namespace
}  // namespace kestrune::common::errors

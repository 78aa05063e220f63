#pragma once

// gtest's ASSERT_* macros return from the enclosing function, which a coroutine cannot:
// CO_ASSERT records the failure like EXPECT_TRUE and then co_returns.

#include <gtest/gtest.h>

#define CO_ASSERT(condition)         \
    do {                             \
        EXPECT_TRUE(condition);      \
        if (!(condition)) co_return; \
    } while (false)

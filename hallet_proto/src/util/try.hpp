#pragma once

// Propagation in the QUIC core: the core's fallible operations return
// `std::expected<T, transport_error::Error>` (or another error the caller's converts from),
// and a frame handler hands a failure on unchanged. Each macro evaluates its expression
// once; on failure the enclosing function returns that error, on success HALLET_TRY_ASSIGN
// moves the value into `target`. Write the error path by hand when it does anything else
// (logs, closes, maps to another code).

#include <expected>
#include <utility>

#define HALLET_TRY(expression) HALLET_TRY_CHECK_(HALLET_TRY_NAME_, expression)
#define HALLET_TRY_ASSIGN(target, expression) HALLET_TRY_ASSIGN_(HALLET_TRY_NAME_, target, expression)

// Each expansion names its result afresh, so that a propagation inside a lambda that is
// itself the expression of another one hides no outer name.
#define HALLET_TRY_JOIN_(a, b) a##b
#define HALLET_TRY_UNIQUE_(a, b) HALLET_TRY_JOIN_(a, b)
#define HALLET_TRY_NAME_ HALLET_TRY_UNIQUE_(hallet_try_result_, __COUNTER__)
#define HALLET_TRY_CHECK_(result, expression)                           \
    do {                                                                \
        auto&& result = (expression);                                   \
        if (!result) return std::unexpected(std::move(result.error())); \
    } while (false)
#define HALLET_TRY_ASSIGN_(result, target, expression)                  \
    do {                                                                \
        auto&& result = (expression);                                   \
        if (!result) return std::unexpected(std::move(result.error())); \
        (target) = std::move(*result);                                  \
    } while (false)

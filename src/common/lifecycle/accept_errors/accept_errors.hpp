#pragma once

// What an accept loop does about a failed accept: which failures the listener outlives,
// and the pause before it accepts again, so that a lasting shortage costs one log line a
// second instead of a spinning loop.

#include <chrono>

#include <boost/system/error_code.hpp>

namespace kestrune::common::accept_errors {

// The pause after a failed accept (waited on a sync::Clock).
inline constexpr std::chrono::seconds kAcceptFailurePause{1};

// Failures that say the process or the host is short of a resource (descriptors,
// buffers, memory), or that a client gave up while queued. Any other failure means the
// listener itself is broken.
[[nodiscard]] bool is_transient_accept_error(const boost::system::error_code& error);

// Network errors that Linux reports from accept for one pending connection (already
// gone bad) rather than for the listener: the next accept may well succeed, so the loop
// tries again at once.
[[nodiscard]] bool is_retry_at_once_accept_error(const boost::system::error_code& error);

}  // namespace kestrune::common::accept_errors

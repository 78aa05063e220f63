#pragma once

// The two line layouts of the gateway's logs. Both take the event's time from the
// caller (the writer's clock), so tests can pin it.
//
// Text:  Sep 05 14:03:27.123  INFO {tags="r1"}:HTTP:Connection{id=7}: message attempt=2
// JSON:  {"timestamp":"Sep-05-2025 14:03:27.123","level":"INFO","message":"...",
//         "attempt":2,"target":"...","span":{...,"name":"Connection"},"spans":[...]}

#include <chrono>

#include <fmt/format.h>

#include "common/logging/log.hpp"

namespace kestrune::common::logging {

// The bit of `SpanData::visibility` that each log owns.
inline constexpr SpanVisibility kTextLogBit = 0x01;
inline constexpr SpanVisibility kJsonLogBit = 0x02;

using LogClock = std::chrono::system_clock;

void format_text_line(fmt::memory_buffer& out, LogClock::time_point time, const Event& event,
                      bool include_event_source);
// The same with the message formatted straight into the line (`event.message` is ignored).
void format_text_line(fmt::memory_buffer& out, LogClock::time_point time, const Event& event, bool include_event_source,
                      const MessageFormat& message);

void format_json_line(fmt::memory_buffer& out, LogClock::time_point time, const Event& event);

}  // namespace kestrune::common::logging

#pragma once

// A streaming JSON writer for log lines: keys in the order written, strings escaped,
// invalid UTF-8 replaced by U+FFFD, non-finite numbers written as strings. It never
// throws and never fails.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace kestrune::common::logging {

class JsonWriter {
public:
    explicit JsonWriter(fmt::memory_buffer& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);
    void string(std::string_view value);
    void number(std::int64_t value);
    void number(std::uint64_t value);
    void number(double value);
    void boolean(bool value);
    void null();

private:
    void before_value();
    void open_container(char bracket);
    void close_container(char bracket);
    void append_string(std::string_view value);

    fmt::memory_buffer& out_;
    // Bit d: whether the container open at depth d still has no member. Log lines nest
    // a few levels; deeper containers share the last bit, which costs a comma at worst.
    std::uint64_t first_bits_ = 0;
    int depth_ = 0;
    bool after_key_ = false;
};

}  // namespace kestrune::common::logging

#pragma once

// Shared helpers of the validation tests: a minimal raw document, a stand-in metric
// catalogue, the chain of an error as texts and a scoped environment.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.hpp"
#include "common/config/raw/config_raw.hpp"
#include "common/errors/error.hpp"

namespace kestrune::common::config::validation_test {

// The two tables the reader requires, nothing else.
inline raw::ConfigRaw minimal_raw() {
    raw::ConfigRaw raw;
    raw.resolver.url = "https://resolver.example/api";
    return raw;
}

inline bool fake_metric_name(std::string_view name) {
    return name == "connections_total" || name == "bytes_sent" || name == "Latency";
}

inline std::vector<std::string> chain_of(const errors::Error& error) {
    std::vector<std::string> out;
    for (const auto& entry : error.entries()) out.push_back(entry.text);
    return out;
}

// Sets (or, with none, unsets) one variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace kestrune::common::config::validation_test

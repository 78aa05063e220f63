#pragma once

// An optional whose value lives on the heap. A record that is made for every connection and
// seldom holds the value (the path before a migration, a close reason not yet reported) pays a pointer for it, where
// std::optional pays the value's whole size for the connection's life. It offers the part of
// std::optional's interface that its holders use.

#include <memory>
#include <utility>

namespace hallet_proto::util {

template <class T>
class HeapOptional {
public:
    template <class... Args>
    T& emplace(Args&&... args) {
        value_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *value_;
    }
    // Assigns a value: into the one already held, else into a new one.
    HeapOptional& operator=(T value) {
        if (value_) {
            *value_ = std::move(value);
        } else {
            value_ = std::make_unique<T>(std::move(value));
        }
        return *this;
    }
    void reset() noexcept { value_.reset(); }

    [[nodiscard]] bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    [[nodiscard]] T& operator*() noexcept { return *value_; }
    [[nodiscard]] const T& operator*() const noexcept { return *value_; }
    [[nodiscard]] T* operator->() noexcept { return value_.get(); }
    [[nodiscard]] const T* operator->() const noexcept { return value_.get(); }

private:
    std::unique_ptr<T> value_;
};

}  // namespace hallet_proto::util

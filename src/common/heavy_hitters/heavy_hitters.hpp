#pragma once

// Which keys are seen most, in bounded memory: a fixed number of monitored keys kept in
// a min-heap by count; a key that is not monitored takes over the slot of the smallest
// one and inherits its count, so counts may over-estimate by at most that smallest count
// (the Space-Saving method).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrune::common::heavy_hitters {

struct HeavyHitter {
    std::string key;
    std::uint64_t count = 0;
};

// The largest entries, smallest selected count first (not sorted further); the entries
// stay valid until the counter changes. `total` covers every monitored entry.
struct TopHitters {
    std::vector<std::reference_wrapper<const HeavyHitter>> entries;
    std::uint64_t total = 0;
};

class HeavyHitters {
public:
    virtual ~HeavyHitters() = default;
    virtual void add(std::string_view key, std::uint64_t weight) = 0;
    virtual void clear() = 0;
    [[nodiscard]] virtual TopHitters top(std::size_t n) const = 0;
};

class SpaceSavingHeavyHitters final : public HeavyHitters {
public:
    explicit SpaceSavingHeavyHitters(std::size_t capacity);

    void add(std::string_view key, std::uint64_t weight) override;
    void clear() override;
    [[nodiscard]] TopHitters top(std::size_t n) const override;

    [[nodiscard]] std::size_t capacity() const { return max_length_ - 1; }
    [[nodiscard]] std::size_t size() const { return heap_.size() - 1; }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    void bubble_down(std::size_t slot);
    void swap(std::size_t a, std::size_t b);

    // Slot 0 is a placeholder outside the heap; slots 1.. form a min-heap by count whose
    // children of slot i are 2i and 2i + 1.
    std::vector<HeavyHitter> heap_;
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> index_;
    std::size_t max_length_;
};

}  // namespace kestrune::common::heavy_hitters

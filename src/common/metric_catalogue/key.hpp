#pragma once

// Metric keys: a metric and an ordered list of labels. Two keys are the same metric only
// when the metric and the whole label list, pair by pair in order, are equal.
//
// `MetricKey` owns its labels and lives in the recorder for the life of the process.
// `MetricKeyView` borrows the parts an emitter has at hand (its own labels, the
// process-wide dimensions) and is built on the stack, so finding an existing key
// allocates nothing. Both hash to the same value for the same labels, so a map of keys
// can be searched with a view (`MetricKeyHash`, `MetricKeyEqual` are transparent).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/metric_catalogue/metric.hpp"
#include "common/metric_catalogue/protocol_type.hpp"

namespace kestrune::common::metrics {

// A borrowed label, as emitters pass them.
struct Label {
    std::string_view key;
    std::string_view value;
};
using Labels = std::span<const Label>;

// An owned label: the stored form of keys and of the process-wide dimensions.
using OwnedLabel = std::pair<std::string, std::string>;
using OwnedLabels = std::vector<OwnedLabel>;

inline constexpr std::string_view kTenantLabel = "Tenant";

namespace detail {

inline std::uint64_t load64(const char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

inline std::uint32_t load32(const char* p) noexcept {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
}

// Up to 7 bytes in one word, without a call to a variable-length copy.
inline std::uint64_t load_short(const char* p, std::size_t n) noexcept {
    if (n >= 4) return (std::uint64_t{load32(p)} << 32) | load32(p + n - 4);
    if (n == 0) return 0;
    return (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
           (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) | static_cast<unsigned char>(p[n - 1]);
}

// Label texts are short: equal sizes are compared in overlapping words up to 16 bytes.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 8 && n <= 16) {
        return load64(a.data()) == load64(b.data()) && load64(a.data() + n - 8) == load64(b.data() + n - 8);
    }
    if (n < 8) return load_short(a.data(), n) == load_short(b.data(), n);
    return std::memcmp(a.data(), b.data(), n) == 0;
}

}  // namespace detail

// A streaming hash over the metric and the labels in order. Label keys and label values
// go to two lanes, so that the two multiply chains run side by side; each text is
// absorbed with its length, so ("ab", "c") and ("a", "bc") differ.
class KeyHasher {
public:
    explicit KeyHasher(Metric metric) noexcept
        : keys_(0x243F6A8885A308D3ULL ^ index_of(metric)), values_(0x13198A2E03707344ULL) {}

    void add_label(std::string_view key, std::string_view value) noexcept {
        add(keys_, key);
        add(values_, value);
    }

    [[nodiscard]] std::size_t finish() const noexcept {
        std::uint64_t x = keys_ ^ (values_ * 0xC2B2AE3D27D4EB4FULL);
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDULL;
        x ^= x >> 33;
        x *= 0xC4CEB9FE1A85EC53ULL;
        x ^= x >> 33;
        return static_cast<std::size_t>(x);
    }

private:
    static void absorb(std::uint64_t& state, std::uint64_t word) noexcept {
        state = (state ^ word) * 0x9FB21C651E98DF25ULL;
        state ^= state >> 29;
    }

    static void add(std::uint64_t& state, std::string_view text) noexcept {
        const char* p = text.data();
        const std::size_t n = text.size();
        if (n < 8) {
            absorb(state, detail::load_short(p, n) ^ (std::uint64_t{n} << 56));
            return;
        }
        absorb(state, n);
        if (n <= 16) {
            absorb(state, detail::load64(p));
            absorb(state, detail::load64(p + n - 8));
            return;
        }
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) absorb(state, detail::load64(p + i));
        if (i < n) absorb(state, detail::load64(p + n - 8));
    }

    std::uint64_t keys_;
    std::uint64_t values_;
};

class MetricKey;

// A key made of borrowed parts: the labels of `own`, then those of `tail`. Both must
// outlive the view.
class MetricKeyView {
public:
    MetricKeyView(Metric metric, Labels own, std::span<const OwnedLabel> tail) noexcept
        : metric_(metric), own_(own), tail_(tail) {}
    // The view of a stored key.
    explicit MetricKeyView(const MetricKey& key) noexcept;

    [[nodiscard]] Metric metric() const noexcept { return metric_; }
    [[nodiscard]] std::size_t label_count() const noexcept { return own_.size() + tail_.size(); }

    // Calls visit(key, value) for each label in order while it returns true; returns
    // false when a visit stopped the walk.
    template <class Visit>
    bool for_each_label(Visit&& visit) const {
        for (const Label& label : own_) {
            if (!visit(label.key, label.value)) return false;
        }
        for (const OwnedLabel& label : tail_) {
            if (!visit(std::string_view(label.first), std::string_view(label.second))) return false;
        }
        return true;
    }

    [[nodiscard]] std::size_t hash() const noexcept {
        KeyHasher hasher(metric_);
        for_each_label([&](std::string_view key, std::string_view value) {
            hasher.add_label(key, value);
            return true;
        });
        return hasher.finish();
    }

    [[nodiscard]] bool equals(const MetricKey& key) const noexcept;

private:
    Metric metric_;
    Labels own_;
    std::span<const OwnedLabel> tail_;
};

class MetricKey {
public:
    MetricKey(Metric metric, OwnedLabels labels) : metric_(metric), labels_(std::move(labels)) {}
    explicit MetricKey(const MetricKeyView& view);

    [[nodiscard]] Metric metric() const noexcept { return metric_; }
    [[nodiscard]] std::string_view name() const noexcept { return metrics::name(metric_); }
    [[nodiscard]] const OwnedLabels& labels() const noexcept { return labels_; }
    [[nodiscard]] MetricKeyView view() const noexcept { return MetricKeyView(*this); }
    [[nodiscard]] std::size_t hash() const noexcept { return view().hash(); }

    // "Key(GatewayTime)", "Key(ClientNetworkIn, [ProtocolType = QUIC, Region = north])".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const MetricKey&, const MetricKey&) = default;

private:
    Metric metric_;
    OwnedLabels labels_;
};

inline MetricKeyView::MetricKeyView(const MetricKey& key) noexcept
    : metric_(key.metric()), own_(), tail_(key.labels()) {}

inline bool MetricKeyView::equals(const MetricKey& key) const noexcept {
    if (metric_ != key.metric()) return false;
    const OwnedLabels& labels = key.labels();
    if (label_count() != labels.size()) return false;
    std::size_t i = 0;
    return for_each_label([&](std::string_view k, std::string_view v) {
        const OwnedLabel& stored = labels[i++];
        return detail::same_text(stored.first, k) && detail::same_text(stored.second, v);
    });
}

struct MetricKeyHash {
    using is_transparent = void;
    std::size_t operator()(const MetricKey& key) const noexcept { return key.hash(); }
    std::size_t operator()(const MetricKeyView& view) const noexcept { return view.hash(); }
};

struct MetricKeyEqual {
    using is_transparent = void;
    bool operator()(const MetricKey& a, const MetricKey& b) const noexcept { return a == b; }
    bool operator()(const MetricKeyView& a, const MetricKey& b) const noexcept { return a.equals(b); }
    bool operator()(const MetricKey& a, const MetricKeyView& b) const noexcept { return b.equals(a); }
};

}  // namespace kestrune::common::metrics

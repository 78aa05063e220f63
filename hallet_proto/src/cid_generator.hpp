#pragma once

// Local connection-id generators. The endpoint's default issues 8-byte ids that carry a
// keyed check value, so that a short-header packet for an id this endpoint never issued
// is told apart without a lookup; the random generator makes a client's first
// destination id.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "hallet_proto/shared.hpp"
#include "hallet_proto/util/rng.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::cid_generator {

// The id cannot be one of the generator's.
struct InvalidCid {
    friend bool operator==(InvalidCid, InvalidCid) = default;
};

class ConnectionIdGenerator {
public:
    virtual ~ConnectionIdGenerator() = default;

    [[nodiscard]] virtual shared::ConnectionId generate_cid() = 0;
    [[nodiscard]] virtual std::expected<void, InvalidCid> validate(const shared::ConnectionId& id) const = 0;
    [[nodiscard]] virtual std::size_t cid_len() const = 0;
    // How long each id may be used; none for no limit.
    [[nodiscard]] virtual std::optional<util::Duration> cid_lifetime() const = 0;
};

// Makes one generator per endpoint.
using ConnectionIdGeneratorFactory = std::function<std::unique_ptr<ConnectionIdGenerator>()>;

// An id is a 3-byte nonce and 5 bytes of H(key, nonce). Reset tokens are a function of the
// id, so an id must never be issued twice: the generator remembers every nonce it used
// under its key and never draws one again; when half the nonces are used it takes a fresh
// key, and ids of the previous key still validate. The used nonces are a short sorted list
// while few are used (a client endpoint, one per outgoing connection, issues a handful of
// ids) and a bitmap of one bit per nonce (2 MiB) past that.
class HashedConnectionIdGenerator final : public ConnectionIdGenerator {
public:
    static constexpr std::size_t kCidLen = 8;
    static constexpr std::size_t kNonces = std::size_t{1} << 24;
    static constexpr std::size_t kDefaultIdsPerKey = kNonces / 2;

    // A random key.
    HashedConnectionIdGenerator();
    // A given first key, and a fresh random key after every `ids_per_key` ids (1 to half
    // the nonces).
    HashedConnectionIdGenerator(std::uint64_t key, std::size_t ids_per_key);

    // The id of `nonce` under `key`.
    [[nodiscard]] static shared::ConnectionId cid_for(std::uint64_t key, const std::array<std::uint8_t, 3>& nonce);

    [[nodiscard]] shared::ConnectionId generate_cid() override;
    [[nodiscard]] std::expected<void, InvalidCid> validate(const shared::ConnectionId& id) const override;
    [[nodiscard]] std::size_t cid_len() const override { return kCidLen; }
    [[nodiscard]] std::optional<util::Duration> cid_lifetime() const override { return std::nullopt; }

private:
    // Nonces kept in the sorted list before the bitmap takes over.
    static constexpr std::size_t kListedNonces = 512;

    [[nodiscard]] bool is_used(std::uint32_t nonce) const;
    void mark_used(std::uint32_t nonce);
    [[nodiscard]] std::uint32_t draw_unused_nonce();
    void take_fresh_key();

    std::uint64_t key_;
    std::optional<std::uint64_t> previous_key_;
    std::size_t ids_per_key_;
    std::size_t used_ = 0;
    std::vector<std::uint32_t> listed_nonces_;  // sorted, while the bitmap is empty
    std::vector<std::uint64_t> used_nonces_;    // one bit per nonce, once the list is full
    // The nonces' source: a generator seeded from the operating system's, as unpredictable
    // and without a call into the system's generator for every id.
    util::ConnectionRng nonce_rng_ = util::ConnectionRng::from_os();
};

// `cid_len` random bytes (at most 20).
class RandomConnectionIdGenerator final : public ConnectionIdGenerator {
public:
    explicit RandomConnectionIdGenerator(std::size_t cid_len);

    [[nodiscard]] shared::ConnectionId generate_cid() override;
    [[nodiscard]] std::expected<void, InvalidCid> validate(const shared::ConnectionId& id) const override;
    [[nodiscard]] std::size_t cid_len() const override { return cid_len_; }
    [[nodiscard]] std::optional<util::Duration> cid_lifetime() const override { return std::nullopt; }

private:
    std::size_t cid_len_;
};

}  // namespace hallet_proto::cid_generator

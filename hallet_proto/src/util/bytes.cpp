#include "hallet_proto/util/bytes.hpp"

#include <algorithm>
#include <vector>

#include "common/logging/log.hpp"

namespace hallet_proto::util {
namespace {
// A target of this source's own, named at each line: the namespace's sources write under
// targets of their own, which file-local kLogTargets would make collide in a unity batch.
constexpr std::string_view kBytesLogTarget = "hallet_proto::util::bytes";
}  // namespace

Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
    return from_vector(std::vector<std::uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::from_vector(std::vector<std::uint8_t> data) {
    if (data.empty()) return {};
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    const std::uint8_t* start = owner->data();
    const std::size_t size = owner->size();
    return Bytes(std::move(owner), start, size);
}

Bytes Bytes::from_static(std::span<const std::uint8_t> data) noexcept { return Bytes({}, data.data(), data.size()); }

Bytes Bytes::slice(std::size_t from, std::size_t to) const {
    if (from > to || to > size_)
        KLOG_FATAL_AT(kBytesLogTarget, "Bytes::slice [{}, {}) outside a slice of {} bytes", from, to, size_);
    Bytes part(owner_, data_ + from, to - from);
    part.from_mut_ = from_mut_;
    return part;
}

Bytes Bytes::slice_ref(std::span<const std::uint8_t> part) const {
    if (part.empty()) return {};
    const auto* first = part.data();
    if (first < data_ || first + part.size() > data_ + size_)
        KLOG_FATAL_AT(kBytesLogTarget, "Bytes::slice_ref of {} bytes outside its slice", part.size());
    Bytes shared(owner_, first, part.size());
    shared.from_mut_ = from_mut_;
    return shared;
}

Bytes Bytes::split_to(std::size_t n) {
    Bytes head = slice(0, n);
    data_ += n;
    size_ -= n;
    return head;
}

Bytes Bytes::split_off(std::size_t n) {
    Bytes tail = slice(n, size_);
    size_ = n;
    return tail;
}

void Bytes::advance(std::size_t n) {
    if (n > size_) KLOG_FATAL_AT(kBytesLogTarget, "Bytes::advance by {} past a slice of {} bytes", n, size_);
    data_ += n;
    size_ -= n;
}

void Bytes::truncate(std::size_t n) noexcept { size_ = std::min(size_, n); }

bool operator==(const Bytes& a, const Bytes& b) noexcept { return a == b.span(); }

bool operator==(const Bytes& a, std::span<const std::uint8_t> b) noexcept { return std::ranges::equal(a.span(), b); }

BytesMut::BytesMut(std::size_t capacity) : store_(std::make_shared<Store>()) { store_->reserve(capacity); }

BytesMut BytesMut::copy_from(std::span<const std::uint8_t> data) {
    BytesMut buf;
    buf.put(data);
    return buf;
}

namespace {
// Storages a thread lends received datagrams from, and the size of each: enough for any
// datagram of a path with a 1500-byte MTU. A thread starts with none and adds storages while
// the ones it lent are still held (a reader slower than the socket keeps received stream data
// in its connection until it reads it), up to the most a relay has in flight between the
// socket and the reading application; past that, a datagram gets a storage of its own.
constexpr std::size_t kLentDatagramStorages = 1024;
constexpr std::size_t kLentDatagramCapacity = 1536;
// Held storages skipped before the ring grows: one slice kept for long (a partial frame)
// must not make the ring grow on every lap.
constexpr std::size_t kLentDatagramProbes = 4;
}  // namespace

BytesMut BytesMut::copy_datagram(std::span<const std::uint8_t> data) {
    if (data.size() > kLentDatagramCapacity) return copy_from(data);
    struct Ring {
        std::vector<std::shared_ptr<Store>> storages;
        std::size_t next = 0;
    };
    // Destroyed at the thread's exit; a storage still lent then stays with its holders.
    thread_local Ring ring;
    const auto new_lent_storage = [] {
        auto storage = std::make_shared<Store>();
        storage->reserve(kLentDatagramCapacity);
        return storage;
    };
    auto& storages = ring.storages;
    // A storage the ring alone holds is free: no other thread can take a new reference to it.
    std::shared_ptr<Store>* slot = nullptr;
    for (std::size_t probe = 0; probe < std::min(kLentDatagramProbes, storages.size()); ++probe) {
        if (ring.next >= storages.size()) ring.next = 0;
        std::shared_ptr<Store>& candidate = storages[ring.next++];
        if (candidate.use_count() == 1) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr) {
        if (storages.size() < kLentDatagramStorages) {
            slot = &*storages.insert(storages.begin() + static_cast<std::ptrdiff_t>(ring.next), new_lent_storage());
            ++ring.next;
        } else {
            if (ring.next == storages.size()) ring.next = 0;
            slot = &storages[ring.next++];
            *slot = new_lent_storage();
        }
    }
    Store& storage = **slot;
    storage.resize(data.size());
    std::copy_n(data.data(), data.size(), storage.data());
    return BytesMut(*slot, 0, data.size());
}

std::size_t BytesMut::capacity() const noexcept {
    if (!store_) return 0;
    if (store_.use_count() != 1) return size_;
    return store_->capacity() - offset_;
}

void BytesMut::clear() noexcept {
    if (store_ && store_.use_count() == 1) {
        store_->clear();
    } else {
        store_.reset();
    }
    offset_ = 0;
    size_ = 0;
}

std::uint8_t* BytesMut::grow(std::size_t additional) {
    const std::size_t end = offset_ + size_;
    if (store_ && store_.use_count() == 1) {
        // Bytes past the window belonged to a split-off part that is gone now.
        store_->resize(end + additional);
    } else {
        auto own = std::make_shared<Store>();
        own->reserve(std::max<std::size_t>(size_ + additional, 64));
        own->resize(size_ + additional);
        if (size_ != 0) std::copy_n(store_->data() + offset_, size_, own->data());
        store_ = std::move(own);
        offset_ = 0;
    }
    std::uint8_t* tail = store_->data() + offset_ + size_;
    size_ += additional;
    return tail;
}

void BytesMut::reserve(std::size_t additional) {
    if (store_ && store_.use_count() == 1) {
        store_->reserve(offset_ + size_ + additional);
        return;
    }
    const std::size_t size = size_;
    grow(additional);  // moves the window to storage of its own, then takes the room back
    size_ = size;
    store_->resize(size);
    store_->reserve(size + additional);
}

void BytesMut::resize(std::size_t n) {
    if (n <= size_) {
        truncate(n);
        return;
    }
    const std::size_t added = n - size_;
    std::fill_n(grow(added), added, std::uint8_t{0});
}

void BytesMut::truncate(std::size_t n) noexcept { size_ = std::min(size_, n); }

void BytesMut::put_u8(std::uint8_t v) { *grow(1) = v; }

void BytesMut::put_u16(std::uint16_t v) {
    std::uint8_t* p = grow(2);
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void BytesMut::put_u32(std::uint32_t v) {
    std::uint8_t* p = grow(4);
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

void BytesMut::put_u64(std::uint64_t v) {
    std::uint8_t* p = grow(8);
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

void BytesMut::put(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    std::copy(bytes.begin(), bytes.end(), grow(bytes.size()));
}

void BytesMut::put_zeros(std::size_t n) {
    if (n == 0) return;
    std::fill_n(grow(n), n, std::uint8_t{0});
}

BytesMut BytesMut::split_to(std::size_t n) {
    if (n > size_) KLOG_FATAL_AT(kBytesLogTarget, "BytesMut::split_to {} past a buffer of {} bytes", n, size_);
    BytesMut head(store_, offset_, n);
    offset_ += n;
    size_ -= n;
    return head;
}

BytesMut BytesMut::split_off(std::size_t n) {
    if (n > size_) KLOG_FATAL_AT(kBytesLogTarget, "BytesMut::split_off {} past a buffer of {} bytes", n, size_);
    BytesMut tail(store_, offset_ + n, size_ - n);
    size_ = n;
    return tail;
}

Bytes BytesMut::freeze() && {
    const std::uint8_t* start = data();
    Bytes frozen = size_ == 0 ? Bytes() : Bytes(std::move(store_), start, size_);
    frozen.from_mut_ = true;
    *this = BytesMut();
    return frozen;
}

BytesMut BytesMut::reclaim(Bytes&& bytes) noexcept {
    BytesMut buf;
    if (bytes.from_mut_ && bytes.owner_ && bytes.owner_.use_count() == 1) {
        // The storage was made mutable by a BytesMut and nobody else sees it any more.
        buf.store_ = std::const_pointer_cast<Store>(std::static_pointer_cast<const Store>(std::move(bytes.owner_)));
        buf.store_->clear();
    }
    bytes = Bytes();
    return buf;
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
}

}  // namespace hallet_proto::util

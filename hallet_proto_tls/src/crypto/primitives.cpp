#include "hallet_proto_tls/crypto/primitives.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include "common/logging/log.hpp"
#include "hallet_proto/constant_time.hpp"
#include "hallet_proto/util/rng.hpp"

namespace hallet_proto_tls::crypto::primitives {

namespace {

constexpr std::string_view kLogTarget = "hallet_proto_tls::crypto::primitives";

void check(int rc, std::string_view what) {
    if (rc != 1) KLOG_FATAL("OpenSSL failed: {}", what);
}

// A value per thread for each of a few keys (digests, ciphers), made by `make` on first use.
// The suites name a handful between them; the bound only keeps a caller with objects of
// its own from growing the list.
template <class Owned, class Make>
auto* per_thread(const void* key, Make&& make) {
    constexpr std::size_t kMaxEntries = 8;
    thread_local std::vector<std::pair<const void*, Owned>> entries;
    for (const auto& [k, value] : entries) {
        if (k == key) return value.get();
    }
    Owned made = make();
    if (entries.size() == kMaxEntries) entries.erase(entries.begin());
    entries.emplace_back(key, std::move(made));
    return entries.back().second.get();
}

struct MdFree {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// The provider's implementation of `digest`, fetched once per thread: a built-in digest
// object is fetched again by every context that starts with it.
const EVP_MD* fetched_digest(const EVP_MD* digest) {
    return per_thread<std::unique_ptr<EVP_MD, MdFree>>(digest, [&] {
        std::unique_ptr<EVP_MD, MdFree> fetched(EVP_MD_fetch(nullptr, EVP_MD_get0_name(digest), nullptr));
        if (!fetched) KLOG_FATAL("OpenSSL has no {}", EVP_MD_get0_name(digest));
        return fetched;
    });
}

// A digest context for `digest`, kept per thread and started anew by each use.
EVP_MD_CTX* digest_context(const EVP_MD* digest) {
    return per_thread<std::unique_ptr<EVP_MD_CTX, MdCtxFree>>(digest, [] {
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        if (!ctx) KLOG_FATAL("OpenSSL failed: digest context");
        return ctx;
    });
}

// The digest of `first` and then `parts` into `out`; returns its length.
unsigned digest_into(EVP_MD_CTX* ctx, const EVP_MD* md, std::span<const std::uint8_t> first,
                     std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) {
    check(EVP_DigestInit_ex2(ctx, md, nullptr), "digest start");
    if (!first.empty()) check(EVP_DigestUpdate(ctx, first.data(), first.size()), "digest");
    for (const auto part : parts) {
        if (!part.empty()) check(EVP_DigestUpdate(ctx, part.data(), part.size()), "digest");
    }
    unsigned len = 0;
    check(EVP_DigestFinal_ex(ctx, out, &len), "digest final");
    return len;
}

// HMAC(key, the parts one after the other) into `out`, which is the digest's size: the
// digest of the key's outer pad and the digest of its inner pad and the parts (RFC 2104),
// on plain digest contexts. The MAC interface keys a context through its provider for each
// key, which cost more than the two digests of a key-schedule label.
void hmac(const EVP_MD* digest, std::span<const std::uint8_t> key,
          std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out) {
    const EVP_MD* md = fetched_digest(digest);
    EVP_MD_CTX* ctx = digest_context(digest);
    const auto block = static_cast<std::size_t>(EVP_MD_get_block_size(md));
    const auto size = static_cast<std::size_t>(EVP_MD_get_size(md));
    std::array<std::uint8_t, 144> pad{};  // the largest block (SHA3-224's); SHA-256's is 64
    if (block > pad.size()) KLOG_FATAL("an HMAC on {} blocks of {} bytes", EVP_MD_get0_name(md), block);
    if (out.size() != size) KLOG_FATAL("an HMAC of {} bytes where {} were expected", size, out.size());
    // A key longer than a block is replaced by its digest; a shorter one is padded with zeros.
    if (key.size() > block) {
        digest_into(ctx, md, key, {}, pad.data());
    } else {
        std::copy(key.begin(), key.end(), pad.begin());
    }
    const std::span<const std::uint8_t> padded = std::span(pad).first(block);
    for (std::uint8_t& b : pad) b ^= 0x36;
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> inner{};
    const unsigned inner_len = digest_into(ctx, md, padded, parts, inner.data());
    for (std::uint8_t& b : pad) b ^= 0x36 ^ 0x5c;
    digest_into(ctx, md, padded, {std::span(inner).first(inner_len)}, out.data());
    // Nothing of the key stays: the pads and the inner digest are wiped, and the kept context
    // starts over, so that its state is the digest's initial one.
    OPENSSL_cleanse(pad.data(), pad.size());
    OPENSSL_cleanse(inner.data(), inner.size());
    check(EVP_DigestInit_ex2(ctx, md, nullptr), "digest start");
}

}  // namespace

struct CipherImplementation {
    struct Free {
        void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
    };
    // Fetched, which keeps the provider loaded while any context of the cipher lives.
    std::unique_ptr<EVP_CIPHER, Free> cipher;
    void* provider_context = nullptr;
    std::size_t key_len = 0;
    std::size_t iv_len = 0;
    OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
    OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
    OSSL_FUNC_cipher_encrypt_init_fn* encrypt_init = nullptr;
    OSSL_FUNC_cipher_decrypt_init_fn* decrypt_init = nullptr;
    OSSL_FUNC_cipher_update_fn* update = nullptr;
    OSSL_FUNC_cipher_final_fn* final = nullptr;
    OSSL_FUNC_cipher_get_ctx_params_fn* get_ctx_params = nullptr;
    OSSL_FUNC_cipher_set_ctx_params_fn* set_ctx_params = nullptr;
};

namespace {

// The implementation of `builtin` in the provider that a default fetch picks: its functions
// from the provider's table of ciphers, the one whose first name the fetched cipher answers to.
std::shared_ptr<const CipherImplementation> find_implementation(const EVP_CIPHER* builtin) {
    auto impl = std::make_shared<CipherImplementation>();
    impl->cipher.reset(EVP_CIPHER_fetch(nullptr, EVP_CIPHER_get0_name(builtin), nullptr));
    if (!impl->cipher) KLOG_FATAL("OpenSSL has no {}", EVP_CIPHER_get0_name(builtin));
    const EVP_CIPHER* cipher = impl->cipher.get();
    impl->key_len = static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher));
    impl->iv_len = static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher));
    const OSSL_PROVIDER* provider = EVP_CIPHER_get0_provider(cipher);
    impl->provider_context = OSSL_PROVIDER_get0_provider_ctx(provider);
    int no_cache = 0;
    const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &no_cache);
    const OSSL_DISPATCH* functions = nullptr;
    for (const OSSL_ALGORITHM* a = algorithms; a != nullptr && a->algorithm_names != nullptr; ++a) {
        const std::string_view names(a->algorithm_names);
        if (EVP_CIPHER_is_a(cipher, std::string(names.substr(0, names.find(':'))).c_str()) == 1) {
            functions = a->implementation;
            break;
        }
    }
    for (const OSSL_DISPATCH* f = functions; f != nullptr && f->function_id != 0; ++f) {
        switch (f->function_id) {
            case OSSL_FUNC_CIPHER_NEWCTX: impl->newctx = OSSL_FUNC_cipher_newctx(f); break;
            case OSSL_FUNC_CIPHER_FREECTX: impl->freectx = OSSL_FUNC_cipher_freectx(f); break;
            case OSSL_FUNC_CIPHER_ENCRYPT_INIT: impl->encrypt_init = OSSL_FUNC_cipher_encrypt_init(f); break;
            case OSSL_FUNC_CIPHER_DECRYPT_INIT: impl->decrypt_init = OSSL_FUNC_cipher_decrypt_init(f); break;
            case OSSL_FUNC_CIPHER_UPDATE: impl->update = OSSL_FUNC_cipher_update(f); break;
            case OSSL_FUNC_CIPHER_FINAL: impl->final = OSSL_FUNC_cipher_final(f); break;
            case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: impl->get_ctx_params = OSSL_FUNC_cipher_get_ctx_params(f); break;
            case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: impl->set_ctx_params = OSSL_FUNC_cipher_set_ctx_params(f); break;
            default: break;
        }
    }
    if (algorithms != nullptr) OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_CIPHER, algorithms);
    if (impl->newctx == nullptr || impl->freectx == nullptr || impl->encrypt_init == nullptr ||
        impl->decrypt_init == nullptr || impl->update == nullptr || impl->final == nullptr ||
        impl->get_ctx_params == nullptr || impl->set_ctx_params == nullptr) {
        KLOG_FATAL("OpenSSL's provider of {} lacks a function of ciphers", EVP_CIPHER_get0_name(cipher));
    }
    return impl;
}

// Each cipher's implementation, found at its first key and kept for the process: a context
// holds its own reference, so no thread's exit or eviction pulls it away. The suites name a
// handful of ciphers between them.
std::shared_ptr<const CipherImplementation> implementation_of(const EVP_CIPHER* builtin) {
    static std::mutex mutex;
    static std::vector<std::pair<const EVP_CIPHER*, std::shared_ptr<const CipherImplementation>>> found;
    std::lock_guard lock(mutex);
    for (const auto& [cipher, impl] : found) {
        if (cipher == builtin) return impl;
    }
    found.emplace_back(builtin, find_implementation(builtin));
    return found.back().second;
}

}  // namespace

CipherCtx::CipherCtx(const EVP_CIPHER* cipher, std::span<const std::uint8_t> key)
    : impl_(implementation_of(cipher)), ctx_(impl_->newctx(impl_->provider_context)) {
    if (key.size() != impl_->key_len) KLOG_FATAL("a key of {} bytes for {}", key.size(), EVP_CIPHER_get0_name(cipher));
    if (ctx_ == nullptr) KLOG_FATAL("OpenSSL failed: cipher context");
    check(impl_->encrypt_init(ctx_, key.data(), key.size(), nullptr, 0, nullptr), "cipher key");
}

CipherCtx::CipherCtx(CipherCtx&& other) noexcept
    : impl_(std::move(other.impl_)), ctx_(std::exchange(other.ctx_, nullptr)) {}

CipherCtx& CipherCtx::operator=(CipherCtx&& other) noexcept {
    if (this != &other) {
        CipherCtx gone(std::move(*this));
        impl_ = std::move(other.impl_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

CipherCtx::~CipherCtx() {
    if (ctx_ != nullptr) impl_->freectx(ctx_);
}

void CipherCtx::start(std::span<const std::uint8_t> iv, bool encrypt) const {
    if (iv.size() != impl_->iv_len) KLOG_FATAL("an IV of {} bytes where {} are expected", iv.size(), impl_->iv_len);
    const auto init = encrypt ? impl_->encrypt_init : impl_->decrypt_init;
    check(init(ctx_, nullptr, 0, iv.data(), iv.size(), nullptr), "cipher IV");
}

void CipherCtx::absorb(std::span<const std::uint8_t> data) const {
    if (data.empty()) return;
    std::size_t len = 0;
    check(impl_->update(ctx_, nullptr, &len, data.size(), data.data(), data.size()), "AEAD associated data");
}

void CipherCtx::apply(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const {
    if (out.size() != in.size()) KLOG_FATAL("{} bytes through a cipher into {}", in.size(), out.size());
    if (in.empty()) return;
    std::size_t len = 0;
    check(impl_->update(ctx_, out.data(), &len, out.size(), in.data(), in.size()), "cipher update");
    if (len != in.size()) KLOG_FATAL("a cipher gave {} bytes for {}", len, in.size());
}

bool CipherCtx::finish() const {
    std::size_t len = 0;
    std::uint8_t none[1];
    return impl_->final(ctx_, none, &len, 0) == 1;
}

void CipherCtx::tag(std::span<std::uint8_t, kAeadTagLen> out) const {
    std::array<OSSL_PARAM, 2> params{
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out.data(), out.size()),
        OSSL_PARAM_construct_end()};
    check(impl_->get_ctx_params(ctx_, params.data()), "AEAD tag");
}

void CipherCtx::expect_tag(std::span<const std::uint8_t, kAeadTagLen> tag) const {
    // The tag is only read.
    std::array<OSSL_PARAM, 2> params{OSSL_PARAM_construct_octet_string(
                                         OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<std::uint8_t*>(tag.data()), tag.size()),
                                     OSSL_PARAM_construct_end()};
    check(impl_->set_ctx_params(ctx_, params.data()), "AEAD tag");
}

void CipherCtx::no_padding() const {
    unsigned int padding = 0;
    std::array<OSSL_PARAM, 2> params{OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &padding),
                                     OSSL_PARAM_construct_end()};
    check(impl_->set_ctx_params(ctx_, params.data()), "no padding");
}

void seal_in_place(const CipherCtx& ctx, std::span<const std::uint8_t, kAeadNonceLen> nonce,
                   std::span<const std::uint8_t> additional_data, std::span<std::uint8_t> data,
                   std::span<std::uint8_t, kAeadTagLen> tag) {
    ctx.start(nonce, true);
    ctx.absorb(additional_data);
    ctx.apply(data, data);
    if (!ctx.finish()) KLOG_FATAL("OpenSSL failed: AEAD seal final");
    ctx.tag(tag);
}

bool open_in_place(const CipherCtx& ctx, std::span<const std::uint8_t, kAeadNonceLen> nonce,
                   std::span<const std::uint8_t> additional_data, std::span<std::uint8_t> data,
                   std::span<const std::uint8_t, kAeadTagLen> tag) {
    ctx.start(nonce, false);
    ctx.expect_tag(tag);
    ctx.absorb(additional_data);
    ctx.apply(data, data);
    return ctx.finish();
}

// HKDF (RFC 5869) on HMAC: extract is the MAC of the input under the salt (an empty salt is
// the digest's length of zeros, which HMAC pads to the same key), expand chains MACs of the
// previous block, the info and a counter.
void hkdf_extract(const EVP_MD* digest, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<std::uint8_t> prk) {
    if (prk.size() != static_cast<std::size_t>(EVP_MD_get_size(digest)))
        KLOG_FATAL("an HKDF pseudo-random key of {} bytes for {}", prk.size(), EVP_MD_get0_name(digest));
    hmac(digest, salt, {ikm}, prk);
}

void hkdf_expand(const EVP_MD* digest, std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) {
    const auto hash_len = static_cast<std::size_t>(EVP_MD_get_size(digest));
    if (out.size() > 255 * hash_len)
        KLOG_FATAL("an HKDF output of {} bytes for {}", out.size(), EVP_MD_get0_name(digest));
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> block{};
    std::span<const std::uint8_t> previous;
    std::uint8_t counter = 0;
    for (std::size_t at = 0; at < out.size(); at += hash_len) {
        ++counter;
        const std::span<std::uint8_t> next = std::span(block).first(hash_len);
        hmac(digest, prk, {previous, info, std::span(&counter, 1)}, next);
        const std::size_t n = std::min(hash_len, out.size() - at);
        std::copy_n(next.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(at));
        previous = next;
    }
    OPENSSL_cleanse(block.data(), block.size());
}

namespace {

// The pseudo-packet of a Retry tag: the original destination CID with its length byte,
// then the Retry packet's bytes up to the tag.
std::vector<std::uint8_t> retry_pseudo_packet(std::span<const std::uint8_t> orig_dst_cid,
                                              std::span<const std::uint8_t> header,
                                              std::span<const std::uint8_t> rest) {
    if (orig_dst_cid.size() > 20) KLOG_FATAL("an original destination CID of {} bytes", orig_dst_cid.size());
    std::vector<std::uint8_t> pseudo;
    pseudo.reserve(1 + orig_dst_cid.size() + header.size() + rest.size());
    pseudo.push_back(static_cast<std::uint8_t>(orig_dst_cid.size()));
    pseudo.insert(pseudo.end(), orig_dst_cid.begin(), orig_dst_cid.end());
    pseudo.insert(pseudo.end(), header.begin(), header.end());
    pseudo.insert(pseudo.end(), rest.begin(), rest.end());
    return pseudo;
}

CipherCtx retry_context(TlsVersion version) { return CipherCtx(EVP_aes_128_gcm(), version_row(version).retry_key); }

}  // namespace

std::array<std::uint8_t, kAeadTagLen> retry_tag(TlsVersion version, std::span<const std::uint8_t> orig_dst_cid,
                                                std::span<const std::uint8_t> packet) {
    const auto pseudo = retry_pseudo_packet(orig_dst_cid, packet, {});
    std::array<std::uint8_t, kAeadTagLen> tag{};
    seal_in_place(retry_context(version), version_row(version).retry_nonce, pseudo, {}, tag);
    return tag;
}

bool is_valid_retry(TlsVersion version, std::span<const std::uint8_t> orig_dst_cid,
                    std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
    if (payload.size() < kAeadTagLen) return false;
    const std::size_t token_len = payload.size() - kAeadTagLen;
    const auto pseudo = retry_pseudo_packet(orig_dst_cid, header, payload.first(token_len));
    const std::span<const std::uint8_t, kAeadTagLen> tag(payload.subspan(token_len).data(), kAeadTagLen);
    return open_in_place(retry_context(version), version_row(version).retry_nonce, pseudo, {}, tag);
}

HmacSha256Key::HmacSha256Key(std::span<const std::uint8_t> key) {
    if (key.size() > key_.size()) KLOG_FATAL("an HMAC key of {} bytes", key.size());
    std::copy(key.begin(), key.end(), key_.begin());
    key_len_ = key.size();
}

namespace {

// A key made from 64 secure random bytes, which are wiped afterwards.
template <class Key>
std::unique_ptr<Key> from_random_bytes() {
    std::array<std::uint8_t, 64> bytes{};
    util::csprng_fill(bytes);
    auto made = std::make_unique<Key>(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return made;
}

}  // namespace

std::unique_ptr<HmacSha256Key> HmacSha256Key::random() { return from_random_bytes<HmacSha256Key>(); }

HmacSha256Key::~HmacSha256Key() { OPENSSL_cleanse(key_.data(), key_.size()); }

void HmacSha256Key::sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> signature) const {
    if (signature.size() != signature_len()) KLOG_FATAL("an HMAC-SHA256 output of {} bytes", signature.size());
    hmac(EVP_sha256(), std::span(key_).first(key_len_), {data}, signature);
}

std::expected<void, CryptoError> HmacSha256Key::verify(std::span<const std::uint8_t> data,
                                                       std::span<const std::uint8_t> signature) const {
    std::array<std::uint8_t, 32> expected{};
    sign(data, expected);
    if (signature.size() != expected.size() || hallet_proto::constant_time::constant_time_ne(expected, signature) != 0)
        return std::unexpected(CryptoError{});
    return {};
}

HkdfTokenKey::HkdfTokenKey(std::span<const std::uint8_t> ikm) { hkdf_extract(EVP_sha256(), {}, ikm, prk_); }

std::unique_ptr<HkdfTokenKey> HkdfTokenKey::random() { return from_random_bytes<HkdfTokenKey>(); }

HkdfTokenKey::~HkdfTokenKey() { OPENSSL_cleanse(prk_.data(), prk_.size()); }

std::unique_ptr<AeadKey> HkdfTokenKey::aead_from_hkdf(std::span<const std::uint8_t> random_bytes) const {
    std::array<std::uint8_t, 32> key{};
    hkdf_expand(EVP_sha256(), prk_, random_bytes, key);
    auto made = std::make_unique<Aes256GcmKey>(key);
    OPENSSL_cleanse(key.data(), key.size());
    return made;
}

Aes256GcmKey::Aes256GcmKey(std::span<const std::uint8_t, 32> key) : ctx_(EVP_aes_256_gcm(), key) {}

namespace {
constexpr std::array<std::uint8_t, kAeadNonceLen> kZeroNonce{};
}

std::expected<void, CryptoError> Aes256GcmKey::seal(util::BytesMut& data,
                                                    std::span<const std::uint8_t> additional_data) const {
    const std::size_t plaintext_len = data.size();
    data.put_zeros(kAeadTagLen);
    const auto all = data.span();
    seal_in_place(ctx_, kZeroNonce, additional_data, all.first(plaintext_len),
                  std::span<std::uint8_t, kAeadTagLen>(all.subspan(plaintext_len).data(), kAeadTagLen));
    return {};
}

std::expected<std::span<std::uint8_t>, CryptoError> Aes256GcmKey::open(
    std::span<std::uint8_t> data, std::span<const std::uint8_t> additional_data) const {
    if (data.size() < kAeadTagLen) return std::unexpected(CryptoError{});
    const std::size_t plaintext_len = data.size() - kAeadTagLen;
    const std::span<const std::uint8_t, kAeadTagLen> tag(data.subspan(plaintext_len).data(), kAeadTagLen);
    if (!open_in_place(ctx_, kZeroNonce, additional_data, data.first(plaintext_len), tag))
        return std::unexpected(CryptoError{});
    return data.first(plaintext_len);
}

}  // namespace hallet_proto_tls::crypto::primitives

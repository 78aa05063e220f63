/*
 * Wraps OpenSSL's AEAD, HKDF and HMAC calls and builds Retry tags and token keys on them. A cipher
 * context gets its key once in keyed_context; seal_in_place and open_in_place then set a nonce on
 * it per message. Extract and expand both run through hkdf, which takes a per-thread reusable
 * context or a new one. HkdfTokenKey expands its stored pseudo-random key into a separate
 * Aes256GcmKey per token. OpenSSL errors and wrong key or output sizes stop the process, while a
 * tag or MAC that does not match is reported in the return value.
 */
#include "hallet_proto/crypto/primitives.hpp"

#include <climits>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "common/logging/log.hpp"
#include "hallet_proto/constant_time.hpp"
#include "hallet_proto/util/rng.hpp"

namespace hallet_proto::crypto::primitives {

namespace {

constexpr std::string_view kLogTarget = "hallet_proto::crypto::primitives";

// OpenSSL's cipher calls take lengths as int, so a size above INT_MAX has to stop here instead of
// changing its value in the cast.
int checked_int(std::size_t n) {
    if (n > static_cast<std::size_t>(INT_MAX)) KLOG_FATAL("{} bytes are more than one cipher call takes", n);
    return static_cast<int>(n);
}

// OpenSSL reports success as exactly 1. Control calls can also fail with a negative value, which a
// plain nonzero test would accept.
void check(int rc, std::string_view what) {
    if (rc != 1) KLOG_FATAL("OpenSSL failed: {}", what);
}

// A null output pointer tells EVP_CipherUpdate that the input is associated data: it enters the
// tag and yields no bytes. The call belongs after the nonce and before the payload.
void absorb_associated_data(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> additional_data) {
    if (additional_data.empty()) return;
    int len = 0;
    check(EVP_CipherUpdate(ctx, nullptr, &len, additional_data.data(), checked_int(additional_data.size())),
          "AEAD associated data");
}

EVP_KDF* hkdf_algorithm() {
    static EVP_KDF* const kdf = [] {
        EVP_KDF* fetched = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
        if (fetched == nullptr) KLOG_FATAL("OpenSSL has no HKDF");
        return fetched;
    }();
    return kdf;
}

struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

KdfCtx hkdf_context(const EVP_MD* digest) {
    KdfCtx ctx(EVP_KDF_CTX_new(hkdf_algorithm()));
    if (!ctx) KLOG_FATAL("OpenSSL failed: HKDF context");
    // OSSL_PARAM takes non-const pointers; HKDF only reads them.
    auto* digest_name = const_cast<char*>(EVP_MD_get0_name(digest));
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    check(EVP_KDF_CTX_set_params(ctx.get(), params), "HKDF digest");
    return ctx;
}

// An HKDF context with `digest` set, kept per thread and digest for reuse. Setting the
// digest by name fetches it from the provider, which costs more than the derivation itself.
EVP_KDF_CTX* reusable_hkdf_context(const EVP_MD* digest) {
    // The suites name three digests between them; the bound only keeps a caller with
    // digests of its own from growing the list.
    constexpr std::size_t kMaxContexts = 8;
    // Being thread-local, a context is not shared between threads in mid-derivation and needs no
    // lock. Entries are matched by the digest's pointer, not by its name.
    thread_local std::vector<std::pair<const EVP_MD*, KdfCtx>> contexts;
    for (const auto& [md, ctx] : contexts) {
        if (md == digest) return ctx.get();
    }
    // The entry at the front is the oldest. Erasing it frees its context, so a pointer returned
    // earlier must not be kept across calls; hkdf uses it at once.
    if (contexts.size() == kMaxContexts) contexts.erase(contexts.begin());
    contexts.emplace_back(digest, hkdf_context(digest));
    return contexts.back().second.get();
}

// Extract reads key and salt, expand reads key and info; the argument that the mode does not use
// is dropped. The address of `mode` goes into the parameter list, which is read before this
// function returns.
void hkdf(const EVP_MD* digest, int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
          std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    // A reused context keeps the inputs that a derivation does not set, and HKDF may ignore
    // an empty parameter: only a derivation whose key and salt (extract) or info (expand) are
    // not empty replaces all that it reads. The others take a fresh context.
    const std::span<const std::uint8_t> input = mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? salt : info;
    KdfCtx fresh;
    EVP_KDF_CTX* ctx = nullptr;
    // The HkdfTokenKey constructor, for example, extracts with an empty salt. A reused context
    // could still hold the salt of an earlier call, which would change the result.
    if (input.empty() || key.empty()) {
        fresh = hkdf_context(digest);
        ctx = fresh.get();
    } else {
        ctx = reusable_hkdf_context(digest);
    }
    // An empty key (the Initial secret of an empty CID) still needs a pointer.
    static constexpr std::uint8_t kNoBytes[1] = {0};
    auto* key_bytes = const_cast<std::uint8_t*>(key.empty() ? kNoBytes : key.data());
    // Room for the longest list: mode, key, salt or info, and the end marker. With an empty input
    // the list has three entries.
    OSSL_PARAM params[4];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key_bytes, key.size());
    if (!input.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(
            mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
            const_cast<std::uint8_t*>(input.data()), input.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    check(EVP_KDF_derive(ctx, out.data(), out.size(), params), "HKDF");
}

}  // namespace

void CipherCtxFree::operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

CipherCtx keyed_context(const EVP_CIPHER* cipher, std::span<const std::uint8_t> key) {
    // EVP_CipherInit_ex is not told the key's length and reads what the cipher needs, so a shorter
    // span would be read past its end.
    if (key.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)))
        KLOG_FATAL("a key of {} bytes for {}", key.size(), EVP_CIPHER_get0_name(cipher));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) KLOG_FATAL("OpenSSL failed: cipher context");
    // No nonce is set yet; seal_in_place or open_in_place supplies it. The encrypt flag is
    // provisional too, since open_in_place switches the same context to decryption.
    check(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, 1), "cipher key");
    return ctx;
}

// The order is fixed: nonce, associated data, payload, final call, and then the tag, which exists
// only once the message is finished.
void seal_in_place(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t, kAeadNonceLen> nonce,
                   std::span<const std::uint8_t> additional_data, std::span<std::uint8_t> data,
                   std::span<std::uint8_t, kAeadTagLen> tag) {
    // Only the nonce changes: the key schedule stays in the context.
    check(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1), "AEAD nonce");
    absorb_associated_data(ctx, additional_data);
    int len = 0;
    // An empty span may hold a null pointer, and a null output would mean associated data to
    // OpenSSL. Retry tags come through here without a payload.
    if (!data.empty())
        check(EVP_CipherUpdate(ctx, data.data(), &len, data.data(), checked_int(data.size())), "AEAD seal");
    std::uint8_t none[1];
    check(EVP_CipherFinal_ex(ctx, none, &len), "AEAD seal final");
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()), "AEAD tag");
}

// The expected tag is handed over before the final call, which compares it. The data is decrypted
// before that verdict, so after a false result its contents are unauthenticated and must not be
// used.
bool open_in_place(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t, kAeadNonceLen> nonce,
                   std::span<const std::uint8_t> additional_data, std::span<std::uint8_t> data,
                   std::span<const std::uint8_t, kAeadTagLen> tag) {
    check(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0), "AEAD nonce");
    // The tag is only read.
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                              const_cast<std::uint8_t*>(tag.data())),
          "AEAD tag");
    absorb_associated_data(ctx, additional_data);
    int len = 0;
    if (!data.empty())
        check(EVP_CipherUpdate(ctx, data.data(), &len, data.data(), checked_int(data.size())), "AEAD open");
    std::uint8_t none[1];
    return EVP_CipherFinal_ex(ctx, none, &len) == 1;
}

// The key material becomes HKDF's key input, so the two spans swap places in the call to hkdf.
// Extract yields exactly one digest, 32 bytes for SHA-256, and prk must have that size.
void hkdf_extract(const EVP_MD* digest, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<std::uint8_t> prk) {
    if (prk.size() != static_cast<std::size_t>(EVP_MD_get_size(digest)))
        KLOG_FATAL("an HKDF pseudo-random key of {} bytes for {}", prk.size(), EVP_MD_get0_name(digest));
    hkdf(digest, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk);
}

void hkdf_expand(const EVP_MD* digest, std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) {
    hkdf(digest, EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
}

namespace {

// The pseudo-packet of a Retry tag: the original destination CID with its length byte,
// then the Retry packet's bytes up to the tag.
std::vector<std::uint8_t> retry_pseudo_packet(std::span<const std::uint8_t> orig_dst_cid,
                                              std::span<const std::uint8_t> header,
                                              std::span<const std::uint8_t> rest) {
    // The length must fit the single byte written below, and QUIC version 1 allows ids of up to 20
    // bytes. An 8-byte id gives 0x08 followed by its eight bytes.
    if (orig_dst_cid.size() > 20) KLOG_FATAL("an original destination CID of {} bytes", orig_dst_cid.size());
    std::vector<std::uint8_t> pseudo;
    pseudo.reserve(1 + orig_dst_cid.size() + header.size() + rest.size());
    pseudo.push_back(static_cast<std::uint8_t>(orig_dst_cid.size()));
    pseudo.insert(pseudo.end(), orig_dst_cid.begin(), orig_dst_cid.end());
    pseudo.insert(pseudo.end(), header.begin(), header.end());
    pseudo.insert(pseudo.end(), rest.begin(), rest.end());
    return pseudo;
}

CipherCtx retry_context(TlsVersion version) { return keyed_context(EVP_aes_128_gcm(), version_row(version).retry_key); }

}  // namespace

std::array<std::uint8_t, kAeadTagLen> retry_tag(TlsVersion version, std::span<const std::uint8_t> orig_dst_cid,
                                                std::span<const std::uint8_t> packet) {
    const auto pseudo = retry_pseudo_packet(orig_dst_cid, packet, {});
    std::array<std::uint8_t, kAeadTagLen> tag{};
    // The whole pseudo-packet is associated data and the payload is empty, so the tag is the only
    // output. The temporary context lives until the end of this statement, which covers the call.
    seal_in_place(retry_context(version).get(), version_row(version).retry_nonce, pseudo, {}, tag);
    return tag;
}

bool is_valid_retry(TlsVersion version, std::span<const std::uint8_t> orig_dst_cid,
                    std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
    // Too short to hold a tag; the subtraction below would wrap around.
    if (payload.size() < kAeadTagLen) return false;
    const std::size_t token_len = payload.size() - kAeadTagLen;
    // The payload is the token followed by the tag: with a 16-byte tag, 50 bytes are 34 of token
    // and 16 of tag. The bytes rebuilt here must equal those that retry_tag authenticated.
    const auto pseudo = retry_pseudo_packet(orig_dst_cid, header, payload.first(token_len));
    const std::span<const std::uint8_t, kAeadTagLen> tag(payload.subspan(token_len).data(), kAeadTagLen);
    return open_in_place(retry_context(version).get(), version_row(version).retry_nonce, pseudo, {}, tag);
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

// HMAC is not told how large the output buffer is and writes a full digest, so the size test has
// to come first.
void HmacSha256Key::sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> signature) const {
    if (signature.size() != signature_len()) KLOG_FATAL("an HMAC-SHA256 output of {} bytes", signature.size());
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key_.data(), checked_int(key_len_), data.data(), data.size(), signature.data(), &len) ==
        nullptr)
        KLOG_FATAL("OpenSSL failed: HMAC-SHA256");
}

std::expected<void, CryptoError> HmacSha256Key::verify(std::span<const std::uint8_t> data,
                                                       std::span<const std::uint8_t> signature) const {
    std::array<std::uint8_t, 32> expected{};
    sign(data, expected);
    // The lengths are compared first because constant_time_ne stops the process when they differ,
    // and a wrong length here is merely a failed verification.
    if (signature.size() != expected.size() || constant_time::constant_time_ne(expected, signature) != 0)
        return std::unexpected(CryptoError{});
    return {};
}

HkdfTokenKey::HkdfTokenKey(std::span<const std::uint8_t> ikm) { hkdf_extract(EVP_sha256(), {}, ikm, prk_); }

std::unique_ptr<HkdfTokenKey> HkdfTokenKey::random() { return from_random_bytes<HkdfTokenKey>(); }

HkdfTokenKey::~HkdfTokenKey() { OPENSSL_cleanse(prk_.data(), prk_.size()); }

// The derivation is deterministic: the same random_bytes give the same AES key, so a token can be
// opened later without its key being stored. The local copy is wiped once the new object has been
// built from it.
std::unique_ptr<AeadKey> HkdfTokenKey::aead_from_hkdf(std::span<const std::uint8_t> random_bytes) const {
    std::array<std::uint8_t, 32> key{};
    hkdf_expand(EVP_sha256(), prk_, random_bytes, key);
    auto made = std::make_unique<Aes256GcmKey>(key);
    OPENSSL_cleanse(key.data(), key.size());
    return made;
}

Aes256GcmKey::Aes256GcmKey(std::span<const std::uint8_t, 32> key) : ctx_(keyed_context(EVP_aes_256_gcm(), key)) {}

namespace {
// With a constant nonce, one key must not seal two different messages, since AES-GCM breaks down
// when a nonce repeats under a key. Separate keys come from separate random_bytes in
// aead_from_hkdf.
constexpr std::array<std::uint8_t, kAeadNonceLen> kZeroNonce{};
}

std::expected<void, CryptoError> Aes256GcmKey::seal(util::BytesMut& data,
                                                    std::span<const std::uint8_t> additional_data) const {
    const std::size_t plaintext_len = data.size();
    data.put_zeros(kAeadTagLen);
    // Taken after put_zeros, because growing the buffer may move its storage. With a 16-byte tag,
    // 40 bytes of plaintext become 56.
    const auto all = data.span();
    seal_in_place(ctx_.get(), kZeroNonce, additional_data, all.first(plaintext_len),
                  std::span<std::uint8_t, kAeadTagLen>(all.subspan(plaintext_len).data(), kAeadTagLen));
    return {};
}

// Success returns a view into the caller's own buffer, without the tag. After a failed check the
// buffer may already be overwritten.
std::expected<std::span<std::uint8_t>, CryptoError> Aes256GcmKey::open(
    std::span<std::uint8_t> data, std::span<const std::uint8_t> additional_data) const {
    if (data.size() < kAeadTagLen) return std::unexpected(CryptoError{});
    const std::size_t plaintext_len = data.size() - kAeadTagLen;
    const std::span<const std::uint8_t, kAeadTagLen> tag(data.subspan(plaintext_len).data(), kAeadTagLen);
    if (!open_in_place(ctx_.get(), kZeroNonce, additional_data, data.first(plaintext_len), tag))
        return std::unexpected(CryptoError{});
    return data.first(plaintext_len);
}

}  // namespace hallet_proto::crypto::primitives

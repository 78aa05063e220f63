#pragma once

// The crypto primitives of the TLS binding, over OpenSSL 3: HKDF, the AEAD calls shared by
// packet protection and tokens, the Retry integrity tag, and the token keys (HMAC-SHA256
// for reset tokens, an HKDF-SHA256 key that derives one AES-256-GCM key per Retry token).
//
// OpenSSL failing where the inputs are well formed (a missing algorithm, an allocation)
// leaves nothing safe to do: such failures stop the process. Bad input from the network
// is never such a failure; it ends in `CryptoError` or `false`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "hallet_proto_tls/crypto/core_names.hpp"
#include "hallet_proto_tls/crypto/versions.hpp"

namespace hallet_proto_tls::crypto::primitives {

inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kAeadNonceLen = 12;

// A cipher's implementation in its provider: its functions, found once per cipher.
struct CipherImplementation;

// A cipher (an AEAD or a plain one) keyed once, driven through the functions of its
// implementation in the provider. Each message starts with its IV, whose length is known
// since keying: through the EVP layer, OpenSSL 3.0 asks the provider for the IV length by
// name whenever an IV is set, and builds every tag's parameter in a control call, which cost
// string compares on every packet. Only the tag's own parameter is still matched by name,
// in the provider, which hands a tag out no other way.
//
// The operations are const, as on an EVP context through its pointer: what they change is
// the provider's context, which one user drives at a time (a packet key is its connection's).
class CipherCtx {
public:
    CipherCtx(const EVP_CIPHER* cipher, std::span<const std::uint8_t> key);
    CipherCtx(CipherCtx&& other) noexcept;
    CipherCtx& operator=(CipherCtx&& other) noexcept;
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
    // The provider's context goes with its key material wiped.
    ~CipherCtx();

    // Starts a message with `iv` (an AEAD's nonce, a stream cipher's counter and nonce) in
    // either direction; the key stays.
    void start(std::span<const std::uint8_t> iv, bool encrypt) const;
    // The associated data of an AEAD message.
    void absorb(std::span<const std::uint8_t> data) const;
    // `in` through the cipher into `out`, of the same size (it may be `in`).
    void apply(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const;
    // Ends the message; false when an opened AEAD message does not authenticate.
    [[nodiscard]] bool finish() const;
    // The tag of a sealed AEAD message, once it is finished.
    void tag(std::span<std::uint8_t, kAeadTagLen> out) const;
    // The tag that an opened AEAD message must carry, before it is finished.
    void expect_tag(std::span<const std::uint8_t, kAeadTagLen> tag) const;
    // A block cipher takes whole blocks and pads nothing.
    void no_padding() const;

private:
    std::shared_ptr<const CipherImplementation> impl_;
    void* ctx_ = nullptr;
};

// Seals `data` in place under the AEAD context with this nonce and associated data, and
// writes the 16-byte tag. Neither allocates.
void seal_in_place(const CipherCtx& ctx, std::span<const std::uint8_t, kAeadNonceLen> nonce,
                   std::span<const std::uint8_t> additional_data, std::span<std::uint8_t> data,
                   std::span<std::uint8_t, kAeadTagLen> tag);
// Opens `data` in place; false when the tag does not authenticate (the bytes of `data` are
// then unspecified).
[[nodiscard]] bool open_in_place(const CipherCtx& ctx, std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                 std::span<const std::uint8_t> additional_data, std::span<std::uint8_t> data,
                                 std::span<const std::uint8_t, kAeadTagLen> tag);

// HKDF (RFC 5869) with `digest`: the pseudo-random key of `salt` and `ikm`, and the
// expansion of a pseudo-random key with `info` into `out`.
void hkdf_extract(const EVP_MD* digest, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<std::uint8_t> prk);
void hkdf_expand(const EVP_MD* digest, std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out);

// The Retry integrity tag (RFC 9001 section 5.8): AES-128-GCM over an empty plaintext with
// the pseudo-packet (the original destination CID's length and bytes, then the Retry
// packet without its tag) as associated data, under the version's key and nonce.
[[nodiscard]] std::array<std::uint8_t, kAeadTagLen> retry_tag(TlsVersion version,
                                                              std::span<const std::uint8_t> orig_dst_cid,
                                                              std::span<const std::uint8_t> packet);
// Whether `payload` (the Retry's token then its 16-byte tag) carries the tag of `header`
// and the token for this original destination CID. A payload shorter than a tag is not.
[[nodiscard]] bool is_valid_retry(TlsVersion version, std::span<const std::uint8_t> orig_dst_cid,
                                  std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload);

class HmacSha256Key final : public HmacKey {
public:
    explicit HmacSha256Key(std::span<const std::uint8_t> key);
    // A key of 64 secure random bytes.
    [[nodiscard]] static std::unique_ptr<HmacSha256Key> random();
    ~HmacSha256Key() override;

    void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> signature) const override;
    [[nodiscard]] std::size_t signature_len() const override { return 32; }
    [[nodiscard]] std::expected<void, CryptoError> verify(std::span<const std::uint8_t> data,
                                                          std::span<const std::uint8_t> signature) const override;

private:
    std::array<std::uint8_t, 64> key_{};
    std::size_t key_len_ = 0;
};

// An HKDF-SHA256 pseudo-random key; each derived key is an AES-256-GCM key.
class HkdfTokenKey final : public HandshakeTokenKey {
public:
    // The pseudo-random key extracted from `ikm` (no salt).
    explicit HkdfTokenKey(std::span<const std::uint8_t> ikm);
    // Extracted from 64 secure random bytes.
    [[nodiscard]] static std::unique_ptr<HkdfTokenKey> random();
    ~HkdfTokenKey() override;

    [[nodiscard]] std::unique_ptr<AeadKey> aead_from_hkdf(std::span<const std::uint8_t> random_bytes) const override;

private:
    std::array<std::uint8_t, 32> prk_{};
};

// AES-256-GCM with a nonce of 12 zero bytes: a key seals one token only.
class Aes256GcmKey final : public AeadKey {
public:
    explicit Aes256GcmKey(std::span<const std::uint8_t, 32> key);

    [[nodiscard]] std::expected<void, CryptoError> seal(util::BytesMut& data,
                                                        std::span<const std::uint8_t> additional_data) const override;
    [[nodiscard]] std::expected<std::span<std::uint8_t>, CryptoError> open(
        std::span<std::uint8_t> data, std::span<const std::uint8_t> additional_data) const override;

private:
    CipherCtx ctx_;
};

}  // namespace hallet_proto_tls::crypto::primitives

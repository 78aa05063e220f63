/*
 * Turns TLS 1.3 traffic secrets into QUIC packet and header keys. Each derivation goes through
 * hkdf_expand_label, with the digest and key length taken from suite_params, and only the label
 * tells the keys of one secret apart. Initial secrets start from the version's salt and the
 * destination CID; a Secrets value then yields its keys, or the next generation for a key update.
 * Intermediate key bytes are held in stack arrays and wiped once the key object or Secret has been
 * built.
 */
#include "hallet_proto_tls/crypto/tls/key_schedule.hpp"

#include <limits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/logging/log.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/header_key.hpp"
#include "hallet_proto_tls/crypto/tls/log_target.hpp"
#include "hallet_proto_tls/crypto/tls/packet_key.hpp"

namespace hallet_proto_tls::crypto::tls {

namespace {

// RFC 9001 section 6.6: AES-GCM may seal 2^23 packets and fail to open 2^52 under one key;
// ChaCha20-Poly1305 has no practical sealing limit and 2^36 failed openings.
constexpr std::uint64_t kAesGcmConfidentiality = std::uint64_t{1} << 23;
constexpr std::uint64_t kAesGcmIntegrity = std::uint64_t{1} << 52;
constexpr std::uint64_t kChachaIntegrity = std::uint64_t{1} << 36;

constexpr std::string_view kLabelPrefix = "tls13 ";

}  // namespace

// Code points outside the three suites give an empty result, so a caller can turn down a
// negotiated suite without stopping the process.
std::optional<CipherSuite> cipher_suite(std::uint16_t id) {
    switch (id) {
        case 0x1301: return CipherSuite::Aes128GcmSha256;
        case 0x1302: return CipherSuite::Aes256GcmSha384;
        case 0x1303: return CipherSuite::Chacha20Poly1305Sha256;
        default: return std::nullopt;
    }
}

std::string_view suite_name(CipherSuite suite) {
    switch (suite) {
        case CipherSuite::Aes128GcmSha256: return "TLS13_AES_128_GCM_SHA256";
        case CipherSuite::Aes256GcmSha384: return "TLS13_AES_256_GCM_SHA384";
        case CipherSuite::Chacha20Poly1305Sha256: break;
    }
    return "TLS13_CHACHA20_POLY1305_SHA256";
}

// The tables are built on first use and live until the process ends, so the returned references
// stay valid. Local statics also make that first use safe from several threads.
const SuiteParams& suite_params(CipherSuite suite) {
    static const SuiteParams aes128{EVP_sha256(), EVP_aes_128_gcm(),      EVP_aes_128_ecb(),
                                    16,           kAesGcmConfidentiality, kAesGcmIntegrity};
    static const SuiteParams aes256{EVP_sha384(), EVP_aes_256_gcm(),      EVP_aes_256_ecb(),
                                    32,           kAesGcmConfidentiality, kAesGcmIntegrity};
    // The maximum 64-bit value stands for no practical sealing limit, so code comparing a packet
    // count with it needs no special case.
    static const SuiteParams chacha{
        EVP_sha256(),    EVP_chacha20_poly1305(), EVP_chacha20(), 32, std::numeric_limits<std::uint64_t>::max(),
        kChachaIntegrity};
    switch (suite) {
        case CipherSuite::Aes128GcmSha256: return aes128;
        case CipherSuite::Aes256GcmSha384: return aes256;
        case CipherSuite::Chacha20Poly1305Sha256: break;
    }
    return chacha;
}

Secret::Secret(std::span<const std::uint8_t> bytes) {
    // The buffer has a fixed 48 bytes, the SHA-384 output length; a longer secret would overrun
    // it.
    if (bytes.size() > kMaxLen) KLOG_FATAL("a traffic secret of {} bytes", bytes.size());
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    len_ = bytes.size();
}

Secret& Secret::operator=(const Secret& other) {
    if (this != &other) {
        // The whole buffer is wiped and copied, not just the used length, so no tail of a 48-byte
        // secret survives when a 32-byte one replaces it.
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
        std::copy(other.bytes_.begin(), other.bytes_.end(), bytes_.begin());
        len_ = other.len_;
    }
    return *this;
}

Secret::~Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Builds the HkdfLabel on the stack and expands the secret with it. For "quic key" into 16 bytes
// the info is 00 10, then 0e, the 14 characters "tls13 quic key", and 00 for the empty context: 18
// bytes in all.
void hkdf_expand_label(CipherSuite suite, std::span<const std::uint8_t> secret, std::string_view label,
                       std::span<std::uint8_t> out, std::span<const std::uint8_t> context) {
    // HkdfLabel: the output length (2 bytes), the prefixed label with its length byte, and
    // the context with its length byte.
    std::array<std::uint8_t, 2 + 1 + 255 + 1 + 255> info{};
    const std::size_t label_len = kLabelPrefix.size() + label.size();
    // These bounds keep the one-byte and two-byte length fields from truncating, and keep the
    // writes below inside the info array. Labels and sizes that come from outside must be checked
    // before the call, because a breach stops the process.
    if (label_len > 255 || context.size() > 255 || out.size() > 0xffff)
        KLOG_FATAL("HKDF-Expand-Label of '{}' into {} bytes", label, out.size());
    std::size_t n = 0;
    // The length goes in high byte first, as TLS encodes integers. Since it is part of the info,
    // asking for a different length gives unrelated bytes, not a longer or shorter run of the same
    // ones.
    info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
    info[n++] = static_cast<std::uint8_t>(out.size());
    info[n++] = static_cast<std::uint8_t>(label_len);
    for (const char c : kLabelPrefix) info[n++] = static_cast<std::uint8_t>(c);
    for (const char c : label) info[n++] = static_cast<std::uint8_t>(c);
    info[n++] = static_cast<std::uint8_t>(context.size());
    for (const std::uint8_t b : context) info[n++] = b;
    primitives::hkdf_expand(suite_params(suite).digest, secret, std::span(info).first(n), out);
}

bool export_keying_material(CipherSuite suite, const Secret& exporter_secret, std::string_view label,
                            std::span<const std::uint8_t> context, std::span<std::uint8_t> out) {
    const EVP_MD* digest = suite_params(suite).digest;
    const auto hash_len = static_cast<std::size_t>(EVP_MD_get_size(digest));
    // HKDF can expand to at most 255 hash blocks: 8160 bytes with SHA-256, 12240 with SHA-384.
    // Both lie below the 0xffff limit of hkdf_expand_label, and the label has the same bound
    // there, so an oversized request returns false here and never reaches the fatal check.
    if (kLabelPrefix.size() + label.size() > 255 || out.size() > 255 * hash_len) return false;
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> empty_hash{};
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> context_hash{};
    // Hashing the context brings it to one hash length, so a context of any size fits the one-byte
    // length field.
    if (EVP_Digest(nullptr, 0, empty_hash.data(), nullptr, digest, nullptr) != 1 ||
        EVP_Digest(context.data(), context.size(), context_hash.data(), nullptr, digest, nullptr) != 1) {
        KLOG_FATAL("cannot hash with {}", EVP_MD_get0_name(digest));
    }
    // Derive-Secret(exporter secret, label, ""), then expanded under "exporter" with the
    // context's hash.
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> derived{};
    // The first step binds the result to the caller's label, and the second to its context and
    // output length.
    hkdf_expand_label(suite, exporter_secret.bytes(), label, std::span(derived).first(hash_len),
                      std::span(empty_hash).first(hash_len));
    hkdf_expand_label(suite, std::span(derived).first(hash_len), "exporter", out,
                      std::span(context_hash).first(hash_len));
    OPENSSL_cleanse(derived.data(), derived.size());
    return true;
}

// The key array fits the largest suite; AES-128 uses only its first 16 bytes. The local copies are
// wiped after the key object has been constructed from them.
std::unique_ptr<PacketKey> packet_key(CipherSuite suite, std::span<const std::uint8_t> secret) {
    const SuiteParams& params = suite_params(suite);
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, primitives::kAeadNonceLen> iv{};
    hkdf_expand_label(suite, secret, "quic key", std::span(key).first(params.key_len));
    hkdf_expand_label(suite, secret, "quic iv", iv);
    auto made = std::make_unique<PacketProtectionKey>(suite, std::span(key).first(params.key_len), iv);
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(iv.data(), iv.size());
    return made;
}

// The header key has the same length as the AEAD key of its suite, but its own label keeps the two
// independent.
std::unique_ptr<HeaderKey> header_key(CipherSuite suite, std::span<const std::uint8_t> secret) {
    const SuiteParams& params = suite_params(suite);
    std::array<std::uint8_t, 32> key{};
    hkdf_expand_label(suite, secret, "quic hp", std::span(key).first(params.key_len));
    auto made = std::make_unique<HeaderProtectionKey>(suite, std::span(key).first(params.key_len));
    OPENSSL_cleanse(key.data(), key.size());
    return made;
}

// The local secret gives the keys that protect what we send, the remote one those that read what
// the peer sends.
Keys Secrets::keys() const {
    return Keys{
        .header = {.local = header_key(suite, local.bytes()), .remote = header_key(suite, remote.bytes())},
        .packet = packet_keys(),
    };
}

KeyPair<std::unique_ptr<PacketKey>> Secrets::packet_keys() const {
    return {.local = packet_key(suite, local.bytes()), .remote = packet_key(suite, remote.bytes())};
}

// Each secret is expanded from its predecessor alone, and the current object is left unchanged, so
// old keys can still be used while the new ones are prepared. Both directions advance together.
Secrets Secrets::next() const {
    const auto update = [this](const Secret& secret) {
        std::array<std::uint8_t, Secret::kMaxLen> next{};
        // The new secret keeps the length of the old one, 32 or 48 bytes, because the length is
        // part of the label and both peers must derive the same bytes.
        const auto out = std::span(next).first(secret.bytes().size());
        hkdf_expand_label(suite, secret.bytes(), "quic ku", out);
        Secret made(out);
        OPENSSL_cleanse(next.data(), next.size());
        return made;
    };
    return Secrets{.suite = suite, .local = update(local), .remote = update(remote)};
}

Secrets initial_secrets(TlsVersion version, std::span<const std::uint8_t> dst_cid, Side side) {
    if (dst_cid.size() > 20) KLOG_FATAL("Initial keys for a destination CID of {} bytes", dst_cid.size());
    constexpr CipherSuite kSuite = CipherSuite::Aes128GcmSha256;
    std::array<std::uint8_t, 32> initial{};
    // The inputs are a version constant and a CID sent in the clear, so Initial keys can be
    // computed by anyone who sees the packet; they keep no secret from an observer.
    primitives::hkdf_extract(suite_params(kSuite).digest, version_row(version).initial_salt, dst_cid, initial);
    std::array<std::uint8_t, 32> client{};
    std::array<std::uint8_t, 32> server{};
    hkdf_expand_label(kSuite, initial, "client in", client);
    hkdf_expand_label(kSuite, initial, "server in", server);
    const bool is_client = side == Side::Client;
    // The two sides take the same pair crosswise: the client's local secret is the server's remote
    // one. Swapping them would leave each side unable to open the other's Initial packets.
    Secrets made{
        .suite = kSuite, .local = Secret(is_client ? client : server), .remote = Secret(is_client ? server : client)};
    OPENSSL_cleanse(initial.data(), initial.size());
    OPENSSL_cleanse(client.data(), client.size());
    OPENSSL_cleanse(server.data(), server.size());
    return made;
}

Keys initial_keys(TlsVersion version, std::span<const std::uint8_t> dst_cid, Side side) {
    return initial_secrets(version, dst_cid, side).keys();
}

// An unknown version number comes back as an error, but the CID limit of 20 bytes still applies
// and still stops the process when exceeded.
std::expected<Keys, UnsupportedVersion> initial_keys(std::uint32_t quic_version, std::span<const std::uint8_t> dst_cid,
                                                     Side side) {
    const auto version = tls_version(quic_version);
    if (!version) return std::unexpected(UnsupportedVersion{});
    return initial_keys(*version, dst_cid, side);
}

}  // namespace hallet_proto_tls::crypto::tls

/*
 * Turns TLS settings from the configuration into either an OpenSSL context for TCP or a plain
 * settings record for QUIC. Both kinds of build start in a prepare step that loads the PEM files
 * and plans suites and versions; the TCP builds then configure a fresh context step by step, while
 * the QUIC builds check the same material and move it into the record. A strict client also gets
 * trust anchors, from its CA file or from the system roots. The one state kept between builds is
 * the mutex-guarded list of CA certificates validated last. A TCP client must also run
 * `prepare_connection` on each connection before its handshake, since the name check is not part
 * of the context.
 */
#include "common/tls/tls_builders.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>

#include <arpa/inet.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/logging/log.hpp"
#include "common/tls/cert_files.hpp"
#include "common/tls/cipher_suites.hpp"
#include "common/tls/client_sessions.hpp"
#include "common/tls/openssl_util.hpp"

namespace kestrune::common::tls {

using errors::Error;
using errors::Result;
using tls_root_certs::SystemRootTlsCertificates;

namespace {

// The suites and versions a context is made with.
struct SuitePlan {
    // The code points go into the QUIC records; the TCP contexts take the two name strings and the
    // version bounds instead.
    std::vector<std::uint16_t> suites;
    std::string tls13_suites;  // OpenSSL names, ':'-joined, configured order
    std::string tls12_suites;
    int min_version = TLS1_2_VERSION;
    int max_version = TLS1_3_VERSION;
    std::vector<std::uint16_t> versions_wire;
};

// The separator depends on whether anything was written yet, so it stands only between names. An
// empty list reads "none", which keeps the error message of `plan_suites` meaningful.
std::string join_versions(std::span<const config::TlsVersion> versions) {
    std::string text;
    for (auto version : versions) text += fmt::format("{}{}", text.empty() ? "" : ", ", tls_version_name(version));
    return text.empty() ? "none" : text;
}

// OpenSSL accepts any suite list with any versions; here a list without a suite of an
// enabled version is refused, and versions without a configured suite are not offered.
Result<SuitePlan> plan_suites(std::span<const config::CipherSuite> suites, std::span<const config::TlsVersion> versions,
                              std::string_view side) {
    const bool enabled12 = std::ranges::find(versions, config::TlsVersion::Tls12) != versions.end();
    const bool enabled13 = std::ranges::find(versions, config::TlsVersion::Tls13) != versions.end();
    SuitePlan plan;
    bool usable12 = false;
    bool usable13 = false;
    // Suites are sorted by version, keeping their order: TLS 1.3 suites A and C around a TLS 1.2
    // suite B give "A:C" and "B". OpenSSL takes the two kinds through separate calls.
    for (auto suite : suites) {
        const bool tls13 = config::is_tls13(suite);
        auto& list = tls13 ? plan.tls13_suites : plan.tls12_suites;
        if (!list.empty()) list += ':';
        list += cipher_suite_info(suite).openssl_name;
        (tls13 ? usable13 : usable12) = true;
    }
    // A version is usable only when it is enabled and has at least one suite. With both versions
    // enabled but only TLS 1.3 suites configured, `usable12` turns false here and the plan becomes
    // TLS 1.3 only.
    usable12 = usable12 && enabled12;
    usable13 = usable13 && enabled13;
    if (!usable12 && !usable13) {
        return std::unexpected(
            Error(fmt::format("no configured cipher suite belongs to the enabled protocol versions ({})",
                              join_versions(versions)))
                .context(fmt::format("TLS protocol versions for {} configuration are invalid", side)));
    }
    // At least one version is usable here, so the range cannot be inverted; with neither, it would
    // run from 1.3 down to 1.2. Only 1.2 usable gives 1.2 to 1.2, both give 1.2 to 1.3.
    plan.min_version = usable12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    plan.max_version = usable13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    for (auto version : versions) plan.versions_wire.push_back(tls_version_wire(version));
    plan.suites = code_points(suites);
    return plan;
}

// A fresh context with exactly the planned suites and versions.
Result<SslCtxPtr> new_context(const SSL_METHOD* method, const SuitePlan& plan, std::string_view side) {
    // OpenSSL's error queue belongs to the thread and keeps old entries until they are read or
    // cleared; a leftover could otherwise be reported as the cause of a failure here.
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(method));
    const auto context = fmt::format("TLS protocol versions for {} configuration are invalid", side);
    if (!ctx) return std::unexpected(openssl_error().context(context));
    // The TLS 1.3 list is set even when empty, which replaces OpenSSL's default suites with none.
    // The TLS 1.2 list is skipped when the range starts at 1.3: it may be empty then, and OpenSSL
    // refuses a cipher list that selects nothing.
    const bool ok = SSL_CTX_set_min_proto_version(ctx.get(), plan.min_version) == 1 &&
                    SSL_CTX_set_max_proto_version(ctx.get(), plan.max_version) == 1 &&
                    SSL_CTX_set_ciphersuites(ctx.get(), plan.tls13_suites.c_str()) == 1 &&
                    (plan.min_version == TLS1_3_VERSION ||
                     SSL_CTX_set_cipher_list(ctx.get(), plan.tls12_suites.c_str()) == 1);
    if (!ok) return std::unexpected(openssl_error().context(context));
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    return ctx;
}

// Owns its certificates and key. `parse_identity` returns it with at least one certificate, the
// one the key belongs to in front, and `install_identity` relies on that.
struct ParsedIdentity {
    std::vector<X509Ptr> chain;
    EvpPkeyPtr key;
};

// Parses a chain and its key and checks that the key belongs to the first certificate.
Result<ParsedIdentity> parse_identity(const std::vector<CertificateDer>& chain, const PrivateKeyDer& key) {
    // The key check below takes `front()`, which needs a non-empty chain.
    if (chain.empty()) return errors::fail("the certificate chain is empty");
    ParsedIdentity identity;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        auto cert = parse_certificate(chain[i]);
        // The index in the message counts from 0: a broken second certificate is reported as
        // "certificate 1".
        KESTRUNE_TRY_CONTEXT(cert, fmt::format("certificate {} of the chain", i));
        identity.chain.push_back(std::move(*cert));
    }
    KESTRUNE_TRY_ASSIGN_CONTEXT(identity.key, parse_private_key(key.bytes()), "the private key");
    if (X509_check_private_key(identity.chain.front().get(), identity.key.get()) != 1) {
        return std::unexpected(openssl_error().context("the private key does not match the certificate"));
    }
    return identity;
}

// Splits the chain as OpenSSL wants it: of three certificates, the first goes in as the context's
// own and the other two as the extra chain. The stack only borrows its pointers, so `sk_X509_free`
// frees the stack and leaves the certificates to `identity`. The final 1 lets the call replace an
// identity already set.
Result<void> install_identity(SSL_CTX* ctx, const ParsedIdentity& identity) {
    STACK_OF(X509)* rest = sk_X509_new_null();
    for (std::size_t i = 1; i < identity.chain.size(); ++i) sk_X509_push(rest, identity.chain[i].get());
    const int ok = SSL_CTX_use_cert_and_key(ctx, identity.chain.front().get(), identity.key.get(), rest, 1);
    sk_X509_free(rest);  // the context took its own references
    if (ok != 1) return std::unexpected(openssl_error());
    return {};
}

// The trust anchors of a strict client: the CA file's certificates when there is one,
// else the current generation of the system roots.
struct RootStore {
    X509StorePtr store;  // null when only the DER list was asked for
    std::shared_ptr<const DerList> anchors;
};

// The CA list a QUIC leg's connect validated last. The file is read at every connect, so
// that a replaced file counts at once; parsing it again is what costs (an X.509 decode of
// every certificate, most of a connect's own CPU), and a list equal to the one validated
// last is valid again. Sharing the one list also lets connects with equal settings share
// their TLS credentials by pointer.
class ValidatedAnchors {
public:
    // Returns the stored list itself, not a copy, so callers with equal certificates end up with
    // the same pointer. Null means that the caller must parse and validate, as it must before the
    // first `remember`.
    [[nodiscard]] std::shared_ptr<const DerList> find(const std::vector<CertificateDer>& certs) const {
        std::lock_guard lock(mutex_);
        if (last_ && *last_ == certs) return last_;
        return nullptr;
    }
    // Keeps one list only: after A and then B were remembered, A has to be validated again.
    // Connections that hold the replaced list keep it alive through their own pointer.
    void remember(std::shared_ptr<const DerList> certs) {
        std::lock_guard lock(mutex_);
        last_ = std::move(certs);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const DerList> last_;
};

// One instance for the whole process, created on first use; the language makes that creation
// thread-safe.
ValidatedAnchors& validated_anchors() {
    static ValidatedAnchors anchors;
    return anchors;
}

Result<RootStore> build_root_cert_store(const SystemRootTlsCertificates& system_roots,
                                        const std::optional<std::vector<CertificateDer>>& ca_certs, bool want_store) {
    auto generation = system_roots.current();
    KESTRUNE_TRY(generation);
    RootStore roots;
    if (ca_certs) {
        KLOG_DEBUG("Loading {} root certificates", ca_certs->size());
        // Only a caller content with the DER list can skip the parsing; a TCP build needs the
        // parsed certificates in a store in any case.
        if (!want_store) {
            if (auto known = validated_anchors().find(*ca_certs)) {
                roots.anchors = std::move(known);
                return roots;
            }
        }
        roots.store.reset(X509_STORE_new());
        if (!roots.store) return std::unexpected(openssl_error());
        // Lets a chain end at any certificate in the store, so a CA file may hold just an
        // intermediate without its self-signed root.
        X509_STORE_set_flags(roots.store.get(), X509_V_FLAG_PARTIAL_CHAIN);
        // One bad certificate refuses the whole CA file, whereas refused system roots further down
        // are only logged and left out.
        for (const auto& der : *ca_certs) {
            auto cert = parse_certificate(der);
            KESTRUNE_TRY_CONTEXT(cert, "Invalid CA certificate");
            if (X509_STORE_add_cert(roots.store.get(), cert->get()) != 1) {
                return std::unexpected(openssl_error().context("Invalid CA certificate"));
            }
        }
        roots.anchors = std::make_shared<const DerList>(*ca_certs);
        // For QUIC the store served only to validate the certificates and is dropped. The list is
        // remembered after the loop, so a list with a refused certificate never gets into the
        // cache.
        if (!want_store) {
            roots.store.reset();
            validated_anchors().remember(roots.anchors);
        }
        return roots;
    }
    const auto& current = **generation;
    KLOG_DEBUG("Loading {} root certificates", current.size());
    for (const auto& refused : current.refused()) {
        KLOG_WARN("Cannot load a root certificate: {} ({}/{})", refused.reason, refused.index, current.size());
    }
    if (want_store) {
        // `reset` takes over a reference that `roots` will later free. Without the extra one taken
        // here, that would give up the reference held by the system roots. The store is shared, so
        // it must not be changed through `roots`.
        X509_STORE_up_ref(current.store());
        roots.store.reset(current.store());
    }
    roots.anchors = current.accepted_der();
    return roots;
}

// The wire form puts a length byte before each id: "h2" and "http/1.1" become 2, "h2", 8,
// "http/1.1", 12 bytes in all. An id that is empty or longer than 255 bytes has no valid length
// byte and is left out without an error.
std::string alpn_wire(const AlpnList& alpn) {
    std::string wire;
    for (const auto& id : alpn) {
        if (id.empty() || id.size() > 255) continue;
        wire += static_cast<char>(id.size());
        wire += id;
    }
    return wire;
}

// One shared empty list, so non-strict QUIC clients carry the same non-null pointer instead of a
// new list each.
const std::shared_ptr<const DerList>& no_anchors() {
    static const auto empty = std::make_shared<const DerList>();
    return empty;
}

// The asio context takes ownership of the raw handle and frees it, hence `release` and not `get`.
std::shared_ptr<boost::asio::ssl::context> wrap(SslCtxPtr ctx) {
    return std::make_shared<boost::asio::ssl::context>(ctx.release());
}

}  // namespace

// ---- server ----

namespace {
// Holds the identity twice: the TCP build installs the parsed form, the QUIC build hands on the
// DER bytes.
struct ServerParts {
    std::vector<CertificateDer> chain;
    PrivateKeyDer key;
    SuitePlan plan;
    ParsedIdentity identity;
};

Result<ServerParts> prepare_server(const config::TlsServerConfig& source, bool quic) {
    KLOG_DEBUG("Building TLS server configuration");
    const auto& identity_path = source.identity_certificate_path();
    auto chain = load_certs(identity_path.cert_path);
    KESTRUNE_TRY(chain);
    auto key = load_single_private_key(identity_path.key_path);
    KESTRUNE_TRY(key);
    const auto configured = source.ciphersuites();
    auto plan = quic ? plan_suites(post_process_ciphersuites(configured), source.supported_tls_versions(), "server")
                     : plan_suites(configured, source.supported_tls_versions(), "server");
    KESTRUNE_TRY(plan);
    // Parsed for QUIC too, although its record carries only bytes, so that a key that does not
    // match its certificate fails the build and not a later handshake.
    auto identity = parse_identity(*chain, *key);
    KESTRUNE_TRY_CONTEXT(identity, "TLS identity certificate for server configuration is invalid");
    return ServerParts{std::move(*chain), std::move(*key), std::move(*plan), std::move(*identity)};
}
}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> ServerTlsConfigBuilder::build() && {
    auto parts = prepare_server(*source_, false);
    KESTRUNE_TRY(parts);
    auto ctx = new_context(TLS_server_method(), parts->plan, "server");
    KESTRUNE_TRY(ctx);
    // No client certificates are requested; the client's suite order decides.
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_clear_options(ctx->get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    KESTRUNE_TRY_CONTEXT(install_identity(ctx->get(), parts->identity),
                         "TLS identity certificate for server configuration is invalid");
    return wrap(std::move(*ctx));
}

// The parsed identity has done its work as a check and is dropped with `parts`. The ALPN list is
// moved out of the builder, which is why the method is called on an rvalue.
Result<QuicTlsServerSettings> ServerTlsConfigBuilder::build_quic() && {
    auto parts = prepare_server(*source_, true);
    KESTRUNE_TRY(parts);
    QuicTlsServerSettings settings;
    settings.certificate_chain_der = std::move(parts->chain);
    settings.private_key_pkcs8_der = std::move(parts->key);
    settings.cipher_suites = std::move(parts->plan.suites);
    settings.tls_versions = std::move(parts->plan.versions_wire);
    if (alpn_) settings.alpn_protocols = std::move(*alpn_);
    return settings;
}

// ---- client ----

Result<void> ClientTlsContext::prepare_connection(SSL* ssl, std::string_view host) const {
    // Comes before the strict test, so non-strict connections resume sessions too.
    resume_client_session(ssl, host);
    if (!strict_) return {};
    std::string name(host);
    // Takes the brackets off an IPv6 literal as written in URLs: "[::1]" has 5 characters, and the
    // 3 from position 1 give "::1". `inet_pton` does not accept the brackets.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    unsigned char address[16];
    ERR_clear_error();
    const bool is_ip = name.find('\0') == std::string::npos && (::inet_pton(AF_INET, name.c_str(), address) == 1 ||
                                                                ::inet_pton(AF_INET6, name.c_str(), address) == 1);
    bool ok;
    if (is_ip) {
        // Matches against the certificate's IP address entries. No server name is sent, because
        // the extension does not allow address literals.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else {
        // A wildcard must be a whole label: "*.example.com" can still match, "w*.example.com"
        // cannot.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An empty name has to be refused here, since `SSL_set1_host` takes one as a request for
        // no name check at all.
        ok = !name.empty() && name.find('\0') == std::string::npos &&
             SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
    }
    if (!ok)
        return std::unexpected(
            openssl_error("not a valid DNS name or IP address").context(fmt::format("Invalid server name '{}'", name)));
    return {};
}

namespace {
// The identity chain and key are set together or not at all; the builds test only the chain before
// they dereference both.
struct ClientParts {
    std::optional<std::vector<CertificateDer>> ca_certs;
    std::optional<std::vector<CertificateDer>> identity_chain;
    std::optional<PrivateKeyDer> identity_key;
    SuitePlan plan;
};

Result<ClientParts> prepare_client(const config::TlsClientConfig& source, bool quic) {
    KLOG_DEBUG("Building TLS client configuration");
    ClientParts parts;
    // Loaded whether or not the client is strict, so an unreadable CA file fails the build even
    // where no certificate is verified. Without a CA file `ca_certs` stays empty, which selects
    // the system roots later.
    if (const auto* ca_file = source.ca_file()) {
        KESTRUNE_TRY_ASSIGN(parts.ca_certs, load_certs(*ca_file));
    }
    if (const auto* identity_path = source.identity_certificate_path()) {
        KESTRUNE_TRY_ASSIGN(parts.identity_chain, load_certs(identity_path->cert_path));
        KESTRUNE_TRY_ASSIGN(parts.identity_key, load_single_private_key(identity_path->key_path));
    }
    const auto configured = source.ciphersuites();
    KESTRUNE_TRY_ASSIGN(
        parts.plan, quic ? plan_suites(post_process_ciphersuites(configured), source.supported_tls_versions(), "client")
                         : plan_suites(configured, source.supported_tls_versions(), "client"));
    return parts;
}

constexpr std::string_view kRootStoreContext = "Cannot build the TLS certificate root store";
constexpr std::string_view kClientIdentityContext = "Cannot set the TLS client identity certificate";
}  // namespace

Result<std::shared_ptr<ClientTlsContext>> ClientTlsConfigBuilder::build() && {
    auto parts = prepare_client(*source_, false);
    KESTRUNE_TRY(parts);
    auto ctx = new_context(TLS_client_method(), parts->plan, "client");
    KESTRUNE_TRY(ctx);
    if (source_->tls_strict()) {
        auto roots = build_root_cert_store(*system_roots_, parts->ca_certs, true);
        KESTRUNE_TRY_CONTEXT(roots, std::string(kRootStoreContext));
        // `set1` takes a reference of its own, so the store outlives `roots`, which ends with this
        // block.
        SSL_CTX_set1_cert_store(ctx->get(), roots->store.get());
        // Set on the context's own parameters and not on the store, because the system store is
        // shared with other contexts.
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx->get()), X509_V_FLAG_PARTIAL_CHAIN);
        SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
    } else {
        // Any certificate is accepted; the handshake signature is still verified.
        SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
    }
    if (parts->identity_chain) {
        auto identity = parse_identity(*parts->identity_chain, *parts->identity_key);
        KESTRUNE_TRY_CONTEXT(identity, std::string(kClientIdentityContext));
        KESTRUNE_TRY_CONTEXT(install_identity(ctx->get(), *identity), std::string(kClientIdentityContext));
    }
    // The list is a constant, so a refusal cannot come from the settings; it is logged as fatal
    // and not returned. The `std::string` supplies the terminating NUL that a `string_view` does
    // not promise.
    if (SSL_CTX_set1_sigalgs_list(ctx->get(), std::string(kClientSignatureSchemes).c_str()) != 1) {
        KLOG_FATAL("The signature scheme list is refused: {}", drain_openssl_errors());
    }
    if (alpn_) {
        const auto wire = alpn_wire(*alpn_);
        // Returns 0 on success, unlike the other OpenSSL setters used here. OpenSSL copies the
        // bytes, so `wire` may end with this block.
        if (SSL_CTX_set_alpn_protos(ctx->get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                    static_cast<unsigned>(wire.size())) != 0) {
            return std::unexpected(openssl_error().context("Invalid ALPN protocol list"));
        }
    }
    keep_client_sessions(ctx->get());
    return std::make_shared<ClientTlsContext>(wrap(std::move(*ctx)), source_->tls_strict());
}

Result<QuicTlsClientSettings> ClientTlsConfigBuilder::build_quic() && {
    auto parts = prepare_client(*source_, true);
    KESTRUNE_TRY(parts);
    QuicTlsClientSettings settings;
    settings.cipher_suites = std::move(parts->plan.suites);
    settings.tls_versions = std::move(parts->plan.versions_wire);
    settings.verify_server = source_->tls_strict();
    settings.send_server_name = source_->tls_strict();
    // Set for strict and non-strict clients alike. Early data needs a session from an earlier
    // connection, so a first connect sends none.
    settings.enable_early_data = true;
    if (source_->tls_strict()) {
        // Passing false asks for the DER list only, which lets an unchanged CA file skip
        // validation.
        auto roots = build_root_cert_store(*system_roots_, parts->ca_certs, false);
        KESTRUNE_TRY_CONTEXT(roots, std::string(kRootStoreContext));
        settings.trust_anchors_der = std::move(roots->anchors);
    } else {
        settings.trust_anchors_der = no_anchors();
    }
    if (parts->identity_chain) {
        // Only the verdict matters and the parsed result is discarded. The check must come before
        // the next statement, which moves the chain and key away.
        KESTRUNE_TRY_CONTEXT(parse_identity(*parts->identity_chain, *parts->identity_key),
                             std::string(kClientIdentityContext));
        settings.identity = QuicTlsIdentity{std::move(*parts->identity_chain), std::move(*parts->identity_key)};
    }
    if (alpn_) settings.alpn_protocols = std::move(*alpn_);
    return settings;
}

}  // namespace kestrune::common::tls

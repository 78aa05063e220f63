#include "common/tls/client_sessions.hpp"

#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "common/tls/openssl_util.hpp"

namespace kestrune::common::tls {

namespace {

class SessionStore {
public:
    // Takes `session`'s reference.
    void keep(const std::string& server_name, SSL_SESSION* session) {
        SslSessionPtr owned(session);
        const std::lock_guard lock(mutex_);
        auto& server = touch(server_name);
        if (SSL_SESSION_get_protocol_version(session) == TLS1_3_VERSION) {
            if (server.tickets.size() == kTicketsPerServer) server.tickets.erase(server.tickets.begin());
            server.tickets.push_back(std::move(owned));
        } else {
            server.reusable = std::move(owned);
        }
    }

    // A session to offer to `server_name`, with its own reference; null when none is kept.
    SslSessionPtr take(std::string_view server_name) {
        const std::lock_guard lock(mutex_);
        const auto found = by_name_.find(std::string(server_name));
        if (found == by_name_.end()) return nullptr;
        auto& server = *found->second;
        while (!server.tickets.empty()) {
            SslSessionPtr ticket = std::move(server.tickets.back());
            server.tickets.pop_back();
            if (usable(ticket.get())) return ticket;
        }
        if (server.reusable && usable(server.reusable.get())) {
            SSL_SESSION_up_ref(server.reusable.get());
            return SslSessionPtr(server.reusable.get());
        }
        server.reusable.reset();
        return nullptr;
    }

private:
    struct Server {
        std::string name;
        std::vector<SslSessionPtr> tickets;  // oldest first
        SslSessionPtr reusable;
    };

    static bool usable(SSL_SESSION* session) {
        return SSL_SESSION_is_resumable(session) == 1 &&
               SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) > std::time(nullptr);
    }

    // The record of `server_name`, made when missing, now the most recently used.
    Server& touch(const std::string& server_name) {
        if (const auto found = by_name_.find(server_name); found != by_name_.end()) {
            servers_.splice(servers_.begin(), servers_, found->second);
            return servers_.front();
        }
        if (servers_.size() == kServers) {
            by_name_.erase(servers_.back().name);
            servers_.pop_back();
        }
        servers_.push_front(Server{server_name, {}, nullptr});
        by_name_.emplace(server_name, servers_.begin());
        return servers_.front();
    }

    std::mutex mutex_;
    std::list<Server> servers_;  // most recently used first
    std::unordered_map<std::string, std::list<Server>::iterator> by_name_;
};

void free_store(void* /*parent*/, void* store, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*arg*/, void* /*argp*/) {
    delete static_cast<SessionStore*>(store);
}

void free_name(void* /*parent*/, void* name, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*arg*/, void* /*argp*/) {
    delete static_cast<std::string*>(name);
}

// Where a context keeps its store, and a connection the name its sessions are kept under.
int store_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_store);
    return index;
}
int name_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_name);
    return index;
}

SessionStore* store_of(SSL* ssl) {
    return static_cast<SessionStore*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), store_index()));
}

// A session the server handed to a connection (a TLS 1.3 ticket, or a TLS 1.2 session at
// the end of its handshake): kept under the connection's server name. Returning 1 takes
// the session's reference.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* store = store_of(ssl);
    const auto* name = static_cast<const std::string*>(SSL_get_ex_data(ssl, name_index()));
    if (store == nullptr || name == nullptr) return 0;
    store->keep(*name, session);
    return 1;
}

}  // namespace

void keep_client_sessions(SSL_CTX* ctx) {
    SSL_CTX_set_ex_data(ctx, store_index(), new SessionStore);
    // The library's own store would key sessions by nothing a client knows: only the
    // callback keeps them.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, on_new_session);
}

void resume_client_session(SSL* ssl, std::string_view server_name) {
    auto* store = store_of(ssl);
    if (store == nullptr) return;
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, name_index()));
    SSL_set_ex_data(ssl, name_index(), new std::string(server_name));
    if (const auto session = store->take(server_name)) SSL_set_session(ssl, session.get());
}

}  // namespace kestrune::common::tls

#pragma once

// The sessions that servers handed to a client context, by server name, so that a later
// connection to the same name resumes: it skips verifying the server's certificate again
// and shares what the first handshake parsed (the server's certificate chain) instead of
// holding a copy of its own. A session resumes only with the server that issued it (no
// other can read its ticket), and one made before a reload is never offered after it: the
// sessions live and go with their context.
//
// A TLS 1.3 ticket is offered once (a server hands out several, and each resumed
// connection brings new ones); at most `kTicketsPerServer` are kept for a name. A TLS 1.2
// session is offered again until the server replaces it. At most `kServers` names are kept,
// the one used longest ago leaving first.

#include <cstddef>
#include <string_view>

#include <openssl/ssl.h>

namespace kestrune::common::tls {

inline constexpr std::size_t kServers = 256;
inline constexpr std::size_t kTicketsPerServer = 8;

// Makes `ctx` keep the sessions its connections receive, for as long as it lives.
void keep_client_sessions(SSL_CTX* ctx);

// Before the handshake of `ssl` (made from a context given to `keep_client_sessions`) with
// the server named `server_name`: offers a session kept for that name, and keeps what the
// connection receives under it. Thread-safe.
void resume_client_session(SSL* ssl, std::string_view server_name);

}  // namespace kestrune::common::tls

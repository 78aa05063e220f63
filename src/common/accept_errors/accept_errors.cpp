/*
 * Sorts errors from accepting connections into two groups without overlap: exhausted resources or
 * an aborted connection, and network or protocol errors.
 */
#include "common/accept_errors/accept_errors.hpp"

#include <cerrno>

namespace kestrune::common::accept_errors {

bool is_transient_accept_error(const boost::system::error_code& error) {
    // An errno value has its meaning only within the system category; the same number in another
    // category matches nothing.
    if (error.category() != boost::system::system_category()) return false;
    switch (error.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED: return true;
        default: return false;
    }
}

bool is_retry_at_once_accept_error(const boost::system::error_code& error) {
    if (error.category() != boost::system::system_category()) return false;
    switch (error.value()) {
        case ENETDOWN:
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH: return true;
        default: return false;
    }
}

}  // namespace kestrune::common::accept_errors

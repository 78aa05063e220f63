/*
 * Sorts a failed accept by its errno value into one of three rules, with each public predicate
 * testing for one of them, so no error can satisfy both.
 */
#include "common/lifecycle/accept_errors/accept_errors.hpp"

#include <cerrno>

namespace kestrune::common::accept_errors {

namespace {

enum class Rule { Pause, Retry, End };

Rule rule_for(const boost::system::error_code& error) {
    // An errno number has its meaning only in the system category, so an error from elsewhere ends
    // the loop whatever its value.
    if (error.category() != boost::system::system_category()) return Rule::End;
    switch (error.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED: return Rule::Pause;
        case ENETDOWN:
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH: return Rule::Retry;
        default: return Rule::End;
    }
}

}  // namespace

bool is_transient_accept_error(const boost::system::error_code& error) { return rule_for(error) == Rule::Pause; }

bool is_retry_at_once_accept_error(const boost::system::error_code& error) { return rule_for(error) == Rule::Retry; }

}  // namespace kestrune::common::accept_errors

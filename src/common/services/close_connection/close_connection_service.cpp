/*
 * Holds the single passes that the serve loop awaits one after another, so they share ServiceState
 * without a lock. A poll replaces the pending set with the newest listing, and reports arriving
 * between polls remove ids from it; what remains at the next poll is what gets counted as still
 * open. Errors end here as log lines and counters, and the loop learns just whether to go on.
 */
#include "common/services/close_connection/close_connection_service.hpp"

#include <array>

#include <fmt/format.h>

#include "common/observability/metrics/emit.hpp"
#include "common/observability/metrics_setup/setup.hpp"

namespace kestrune::common::close_connection::detail {

namespace {

using metrics::Metric;

// {"a", "b"}: the ids as the debug form of a set of texts shows them.
std::string set_text(const std::set<std::string>& ids) {
    std::string out = "{";
    for (const auto& id : ids) {
        // The opening brace makes the size 1, so a larger size means an id is already written and
        // needs a separator. An empty set gives {}.
        if (out.size() > 1) out += ", ";
        out += errors::debug_quote(id);
    }
    out += '}';
    return out;
}

// Each id gets its own attempt in sorted order, and a failed notice does not keep the later ones
// from being sent.
void notify_all(const ServiceState& state, const std::set<std::string>& ids, const logging::Span& span) {
    for (const auto& id : ids) {
        KLOG_INFO(span, "Notifying session for disconnection: {}", id);
        // Success here covers the notice alone; the closure itself arrives later as a report
        // handled by on_report.
        const auto notified = state.sender.notify(id);
        if (notified) {
            KLOG_INFO(span, "Session disconnection notified successfully for session: {}", id);
        } else if (std::holds_alternative<errors::SessionDisconnectionBusError::SessionDoesNotExist>(
                       notified.error().value)) {
            KLOG_INFO(span, "Session to disconnect not found: {}", id);
        } else {
            KLOG_ERROR(span, "An error occurred while notifying a session disconnection: {}",
                       notified.error().display());
        }
    }
}

}  // namespace

void register_service_metrics() {
    // Covers what this code emits and what the API client emits, which registers nothing itself.
    static constexpr std::array kMetrics = {
        Metric::ConfirmConnectionClosureErrorCount,
        Metric::ConfirmConnectionClosureInvalidResponseCount,
        Metric::ConfirmConnectionClosureResponseTime,
        Metric::ConfirmConnectionClosureSuccessCount,
        Metric::CloseConnectionServiceClosureRequestedCount,
        Metric::CloseConnectionServiceInternalErrCount,
        Metric::CloseConnectionServiceClosureCount,
        Metric::CloseConnectionServiceSessionNotFoundCount,
        Metric::CloseConnectionServiceUniqueSessionsSubscribed,
        Metric::ListPendingCloseConnectionsErrorCount,
        Metric::ListPendingCloseConnectionsInvalidResponseCount,
        Metric::ListPendingCloseConnectionsResponseTime,
        Metric::ListPendingCloseConnectionsSuccessCount,
    };
    metrics::register_metrics(kMetrics, std::nullopt);
}

boost::asio::awaitable<void> poll_tick(ServiceState& state, const logging::Span& span) {
    // Recorded before the listing is requested, so a failed poll still leaves a sample.
    metrics::record_histogram(Metric::CloseConnectionServiceUniqueSessionsSubscribed, {},
                              static_cast<double>(state.sender.session_id_subscribed_len()));
    // Must run before the new listing overwrites the set. If the last listing named a and b and
    // just a was reported closed, this adds 1; a session that stays listed and open is added again
    // at each poll.
    if (!state.pending.empty()) {
        metrics::increment_counter(Metric::CloseConnectionServiceSessionNotFoundCount, {}, state.pending.size());
        KLOG_WARN(span, "Session requested for disconnect not disconnected yet, count: {}", state.pending.size());
        KLOG_TRACE(span, "Sessions not disconnected: {}", set_text(state.pending));
    }
    KLOG_INFO(span, "Listing session ids to disconnect");
    auto listed = co_await state.api.list_session_ids(span);
    if (!listed) {
        KLOG_ERROR(span, "An error occurred while listing session ids to disconnect {}", listed.error().display());
        // These ids were counted at the top of this poll; keeping them would count them again next
        // time without a listing that names them.
        state.pending.clear();
        co_return;
    }
    auto& ids = listed->session_ids;
    // Adds the size of the listing, so a session named by two polls in a row counts twice.
    metrics::increment_counter(Metric::CloseConnectionServiceClosureRequestedCount, {}, ids.size());
    KLOG_DEBUG(span, "Listed session id count to disconnect: {}", ids.size());
    KLOG_TRACE(span, "Session ids to disconnect: {}", set_text(ids));
    // Has to come before the move below, which takes the ids out of the listing.
    notify_all(state, ids, span);
    // Whatever the notices' outcomes: a session not found here may close elsewhere.
    state.pending = std::move(ids);
}

boost::asio::awaitable<bool> on_report(ServiceState& state,
                                       std::expected<std::string, errors::SessionDisconnectionBusError> report,
                                       const logging::Span& span) {
    if (!report) {
        metrics::increment_counter(Metric::CloseConnectionServiceInternalErrCount);
        KLOG_ERROR(span, "An error occurred while receiving session disconnection notification from splicer {}",
                   report.error().display());
        // Asks the channel itself instead of judging by the kind of error.
        co_return !state.sender.reports_closed();
    }
    // The report was passed by value and lives in the coroutine frame, so this reference stays
    // valid across the await below.
    const std::string& id = *report;
    metrics::increment_counter(Metric::CloseConnectionServiceClosureCount);
    KLOG_INFO(span, "Session disconnected: {}", id);
    // Done before the confirmation, so a failed confirmation does not put the session back.
    // Erasing an absent id does nothing, as when a second connection of the same session reports:
    // both are counted and confirmed.
    state.pending.erase(id);
    const auto confirmed = co_await state.api.confirm_connection_closure(id, span);
    if (confirmed) {
        KLOG_INFO(span, "Session disconnected notified with success to agent: {}", id);
    } else {
        KLOG_WARN(span, "An error occurred while notifying session disconnected: {}", confirmed.error().debug());
    }
    co_return true;
}

bool is_shutdown(const signals::CtrlMessage& message, const logging::Span& span) {
    // Other messages return false and leave the loop running.
    if (!std::holds_alternative<signals::Shutdown>(message)) return false;
    KLOG_INFO(span, "Shutdown received");
    return true;
}

}  // namespace kestrune::common::close_connection::detail

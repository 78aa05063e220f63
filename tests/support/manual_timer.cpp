#include "support/manual_timer.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace kestrune::testing {

namespace {

using common::sync::Instant;
using common::sync::TimerWaits;

Instant g_now{};

class ManualWaits;

std::vector<ManualWaits*>& timers() {
    static std::vector<ManualWaits*> all;
    return all;
}

// The waits of one timer on the manual clock.
class ManualWaits final : public TimerWaits {
public:
    explicit ManualWaits(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {
        timers().push_back(this);
    }
    // Drops a pending wait without running it.
    ~ManualWaits() override {
        release_slot();
        auto& all = timers();
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
    }

    [[nodiscard]] Instant expiry() const override { return expiry_; }

    std::size_t expires_at(Instant expiry) override {
        const std::size_t cancelled = cancel();
        expiry_ = expiry;
        return cancelled;
    }

    std::size_t cancel() override {
        if (!pending_) return 0;
        fire(boost::asio::error::operation_aborted);
        return 1;
    }

    void async_wait(Handler handler) override {
        if (pending_) fire(boost::asio::error::operation_aborted);  // one wait at a time here
        pending_.swap(handler);  // (this Asio's move assignment of the handler type recurses)
        if (expiry_ <= g_now) {
            complete({});
            return;
        }
        auto slot = boost::asio::get_associated_cancellation_slot(pending_);
        // The slot's owner clears it once the wait has completed; the handler must not.
        if (slot.is_connected()) {
            slot.assign([this](boost::asio::cancellation_type) {
                if (pending_) complete(boost::asio::error::operation_aborted);
            });
        }
    }

    [[nodiscard]] bool waiting() const noexcept { return static_cast<bool>(pending_); }

    // Posts the wait's completion once its expiry has come.
    void fire_if_due() {
        if (pending_ && expiry_ <= g_now) fire({});
    }

private:
    void release_slot() {
        if (!pending_) return;
        auto slot = boost::asio::get_associated_cancellation_slot(pending_);
        if (slot.is_connected()) slot.clear();
    }

    // Posts the pending wait's completion; lets go of its cancellation slot first.
    void fire(boost::system::error_code ec) {
        release_slot();
        complete(ec);
    }

    void complete(boost::system::error_code ec) {
        Handler handler = std::move(pending_);
        boost::asio::post(executor_, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    }

    boost::asio::any_io_executor executor_;
    Instant expiry_{};
    Handler pending_;
};

class ManualSource final : public common::sync::ClockSource {
public:
    [[nodiscard]] Instant now() const override { return g_now; }
    [[nodiscard]] std::unique_ptr<TimerWaits> timer(const boost::asio::any_io_executor& executor) const override {
        return std::make_unique<ManualWaits>(executor);
    }
};

const ManualSource g_source;

}  // namespace

ManualClock::time_point ManualClock::now() noexcept { return g_now; }

void ManualClock::advance(duration by) {
    g_now += by;
    // A fired handler may create or destroy timers only when it runs, after this loop.
    for (ManualWaits* timer : std::vector<ManualWaits*>(timers())) timer->fire_if_due();
}

void ManualClock::reset() noexcept { g_now = time_point{}; }

common::sync::Clock ManualClock::clock() noexcept { return common::sync::Clock(g_source); }

std::size_t ManualClock::waits_pending() {
    return static_cast<std::size_t>(
        std::count_if(timers().begin(), timers().end(), [](const ManualWaits* t) { return t->waiting(); }));
}

bool ManualTimer::waiting() const noexcept {
    const auto* own = static_cast<const ManualWaits*>(waits());
    return own->waiting();
}

}  // namespace kestrune::testing

#include "hallet/connection/park.hpp"

#include <algorithm>
#include <utility>

namespace hallet::connection {

void Parked::unpark() {
    if (parked_on_ != nullptr) parked_on_->remove(this);
}

WaiterList::WaiterList(WaiterList&& other) noexcept : waiters_(std::move(other.waiters_)) {
    for (auto& waiter : waiters_) waiter->parked_on_ = this;
}

WaiterList& WaiterList::operator=(WaiterList&& other) noexcept {
    if (this == &other) return *this;
    for (auto& waiter : waiters_) waiter->parked_on_ = nullptr;
    waiters_ = std::move(other.waiters_);
    other.waiters_.clear();
    for (auto& waiter : waiters_) waiter->parked_on_ = this;
    return *this;
}

WaiterList::~WaiterList() {
    // A list goes with its stream's entry; whoever erases it wakes its waiters first, and any
    // left over are merely forgotten (their owner ended and nothing resumes them).
    for (auto& waiter : waiters_) waiter->parked_on_ = nullptr;
}

void WaiterList::park(std::shared_ptr<Parked> waiter) {
    waiter->parked_on_ = this;
    waiters_.push_back(std::move(waiter));
}

void WaiterList::wake_all(Wakeups& out) {
    for (auto& waiter : waiters_) {
        waiter->parked_on_ = nullptr;
        out.push_back(std::move(waiter));
    }
    waiters_.clear();
}

void WaiterList::cancel_all(Wakeups& out) {
    for (auto& waiter : waiters_) waiter->cancel_locked();
    wake_all(out);
}

void WaiterList::remove(const Parked* waiter) noexcept {
    const auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w.get() == waiter; });
    if (it == waiters_.end()) return;
    (*it)->parked_on_ = nullptr;
    waiters_.erase(it);
}

}  // namespace hallet::connection

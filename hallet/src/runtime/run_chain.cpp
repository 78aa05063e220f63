#include "hallet/runtime/run_chain.hpp"

#include <utility>

namespace hallet::runtime {

RunChain& RunChain::of_thread() {
    thread_local RunChain chain;
    return chain;
}

RunChain::Scope::Scope() : opened_(!of_thread().open_) {
    if (opened_) of_thread().open_ = true;
}

RunChain::Scope::~Scope() {
    if (opened_) of_thread().close(false);
}

void RunChain::Scope::run() {
    if (!opened_) return;
    // Cleared only after: a run that throws leaves the rest to the destructor, which queues it.
    of_thread().close(true);
    opened_ = false;
}

bool RunChain::add(void* target, std::shared_ptr<void> owner, Start start) {
    RunChain& chain = of_thread();
    if (!chain.open_ || chain.size_ == kMaxRuns) return false;
    chain.entries_[chain.size_++] = Entry{target, std::move(owner), start};
    return true;
}

bool RunChain::at_end(void* target, std::shared_ptr<void> owner, Start start) {
    RunChain& chain = of_thread();
    if (!chain.open_ || chain.end_size_ == kMaxEndSteps) return false;
    chain.end_steps_[chain.end_size_++] = Entry{target, std::move(owner), start};
    return true;
}

void RunChain::close(bool now) {
    // A started run or step may chain more: the entries are read by index, never held across
    // a start, and a run chained by an end step goes before the next end step.
    for (;;) {
        Entry entry;
        if (next_ < size_) {
            entry = std::move(entries_[next_++]);
        } else if (next_end_ < end_size_) {
            entry = std::move(end_steps_[next_end_++]);
        } else {
            break;
        }
        entry.start(entry.target, std::move(entry.owner), now);
    }
    next_ = 0;
    size_ = 0;
    next_end_ = 0;
    end_size_ = 0;
    open_ = false;
}

}  // namespace hallet::runtime

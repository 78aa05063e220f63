#pragma once

// The driver runs that one handler of the loop asks for, run on the same thread right after
// it rather than queued to the loop.
//
// A relayed packet passes four runs on its way through: the socket's readiness, the endpoint
// driver that reads it, the connection driver that decrypts it and wakes the relay, and the
// other leg's driver that sends what the relay wrote. Queued to a loop of several threads,
// each run goes behind the reactor's own task, so that the thread which queued it often runs
// the reactor instead and another worker is woken to take the run: a futex wake-up and a
// cold cache per hop, on every packet of a round trip. Chained, the runs follow each other on
// the thread that has the packet, and the loop sees one handler.
//
// A handler opens a chain with a `RunChain::Scope` (one already open on the thread is
// joined); kicks made while it is open are taken into it, and the scope that opened it starts
// them in order once its own work is done, with no lock held. A chain takes a bounded number
// of runs, so that a busy session yields to the loop as a queued run would; later kicks are
// queued as before.
//
// Work that no run of the chain waits for, but that would hold up the packet the chain carries
// when done where it arises, is kept for the chain's end instead: re-arming a socket's
// readiness wait (an epoll_ctl of several microseconds) once the socket's queue is drained
// would otherwise come between the packet's receipt and the other leg's send.

#include <array>
#include <cstddef>
#include <memory>

namespace hallet::runtime {

class RunChain {
public:
    // Starts one chained run: `now` true from the draining scope (the run may go on at once
    // on this thread), false when it must be queued instead (a scope left by an exception).
    using Start = void (*)(void* target, std::shared_ptr<void> owner, bool now);

    // Runs a chain takes at most: a round trip needs four per direction.
    static constexpr std::size_t kMaxRuns = 16;

    class Scope {
    public:
        Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        // Queues what the scope did not start (only after an exception left `run` unreached).
        ~Scope();
        // Starts the chained runs in order, those they chain included; the opener's last step.
        void run();

    private:
        bool opened_;
    };

    // Steps kept for a chain's end at most (a relayed packet's pass re-arms one socket).
    static constexpr std::size_t kMaxEndSteps = 4;

    // True when the thread's open chain took the run; false when there is none or it is full,
    // and the caller queues the run itself.
    [[nodiscard]] static bool add(void* target, std::shared_ptr<void> owner, Start start);
    // True when the thread's open chain took `start` to call once every run it holds was
    // started (runs the step chains in turn come first); false when there is none or it is
    // full, and the caller does the step itself now. The step is called on every way out of
    // the chain, with `now` as a run would see it.
    [[nodiscard]] static bool at_end(void* target, std::shared_ptr<void> owner, Start start);

private:
    struct Entry {
        void* target = nullptr;
        std::shared_ptr<void> owner;
        Start start = nullptr;
    };

    bool open_ = false;
    std::size_t next_ = 0;  // the first entry not started yet
    std::size_t size_ = 0;  // entries taken since the chain opened, the bound's count
    std::array<Entry, kMaxRuns> entries_;
    std::size_t next_end_ = 0;
    std::size_t end_size_ = 0;
    std::array<Entry, kMaxEndSteps> end_steps_;

    static RunChain& of_thread();
    void close(bool now);
};

}  // namespace hallet::runtime

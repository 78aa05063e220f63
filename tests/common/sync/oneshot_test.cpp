#include "common/sync/oneshot.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace kestrune::common::sync::oneshot {
namespace {

namespace asio = boost::asio;

// Owns the receiver for as long as its wait lasts.
asio::awaitable<void> wait_owning(Receiver<int> receiver) { (void)co_await receiver.recv(); }

// Whoever owns a sender may drop it, or send on it, after the I/O context that the
// channel's waits complete on has been destroyed (an owner that outlives the runtime at
// the end of a run). The receiver is gone by then, was still waiting when the context
// went, or is idle in its owner's hands and outlives the context too; the channel's
// executor is the context's own or a strand over it. Under the address sanitizer a touch
// of the freed context fails the test.
TEST(OneShot, SenderMayBeDroppedOrUsedAfterTheContextIsGone) {
    enum class Receiving { GoneFirst, WaitingWhenTheContextGoes, Idle };
    struct Case {
        std::string name;
        Receiving receiving;
        bool sends;
        bool on_strand;
    };
    std::vector<Case> cases;
    for (const auto receiving : {Receiving::GoneFirst, Receiving::WaitingWhenTheContextGoes, Receiving::Idle}) {
        for (const bool sends : {false, true}) {
            for (const bool on_strand : {false, true}) {
                const char* names[] = {"gone first", "waiting", "idle"};
                cases.push_back({std::string(names[static_cast<int>(receiving)]) + (sends ? ", sends" : ", dropped") +
                                     (on_strand ? ", strand" : ""),
                                 receiving, sends, on_strand});
            }
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto io = std::make_unique<asio::io_context>();
        std::optional<Sender<int>> sender;
        std::optional<Receiver<int>> idle;
        {
            // No copy of the executor outlives this block: a strand's own state must go
            // before its context does.
            const asio::any_io_executor executor = c.on_strand ? asio::any_io_executor(asio::make_strand(*io))
                                                               : asio::any_io_executor(io->get_executor());
            auto [made_sender, receiver] = channel<int>(executor);
            sender.emplace(std::move(made_sender));
            switch (c.receiving) {
                case Receiving::GoneFirst: {
                    auto gone = std::move(receiver);
                    break;
                }
                case Receiving::WaitingWhenTheContextGoes:
                    asio::co_spawn(executor, wait_owning(std::move(receiver)), asio::detached);
                    break;
                case Receiving::Idle: idle.emplace(std::move(receiver)); break;
            }
        }
        io->poll();
        io.reset();
        if (c.sends) {
            const bool delivered = std::move(*sender).send(7).has_value();
            EXPECT_EQ(delivered, idle.has_value());
        }
        sender.reset();
        if (idle && c.sends) {
            EXPECT_EQ(idle->try_recv(), 7);
        }
        idle.reset();
    }
}

}  // namespace
}  // namespace kestrune::common::sync::oneshot

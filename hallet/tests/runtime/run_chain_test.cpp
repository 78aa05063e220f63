#include "hallet/runtime/run_chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "hallet/connection/park.hpp"

namespace hallet::runtime {
namespace {

namespace asio = boost::asio;

// What a chained run saw: its target's number and whether it was started from the chain.
struct ChainedStart {
    std::size_t id;
    bool now;
    friend bool operator==(const ChainedStart&, const ChainedStart&) = default;
};

// A chain's runs, each recording itself and then doing what its test gave it.
struct ChainRecorder {
    std::vector<ChainedStart> started;
    std::vector<std::function<void()>> then;

    static void start(void* target, std::shared_ptr<void> owner, bool now) {
        auto& self = *static_cast<ChainRecorder*>(owner.get());
        const auto id = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(target));
        self.started.push_back({id, now});
        if (id < self.then.size() && self.then[id]) self.then[id]();
    }
    static bool add(const std::shared_ptr<ChainRecorder>& self, std::uintptr_t id) {
        return RunChain::add(reinterpret_cast<void*>(id), self, &ChainRecorder::start);
    }
    static bool at_end(const std::shared_ptr<ChainRecorder>& self, std::uintptr_t id) {
        return RunChain::at_end(reinterpret_cast<void*>(id), self, &ChainRecorder::start);
    }
};

TEST(RunChain, TakesRunsOnlyWhileAScopeIsOpenAndStartsThemInOrderWhenItsOpenerRuns) {
    auto recorder = std::make_shared<ChainRecorder>();
    EXPECT_FALSE(recorder->add(recorder, 0)) << "no scope is open";

    recorder->then.resize(3);
    // Run 1 chains run 2, as a driver run kicks the next leg's driver.
    recorder->then[1] = [&] { EXPECT_TRUE(recorder->add(recorder, 2)); };
    {
        RunChain::Scope outer;
        EXPECT_TRUE(recorder->add(recorder, 0));
        {
            RunChain::Scope joined;  // a driver run inside the handler joins its chain
            EXPECT_TRUE(recorder->add(recorder, 1));
            joined.run();
        }
        EXPECT_TRUE(recorder->started.empty()) << "nothing starts before the opener's own work is done";
        outer.run();
    }
    EXPECT_EQ(recorder->started, (std::vector<ChainedStart>{{0, true}, {1, true}, {2, true}}));
    EXPECT_FALSE(recorder->add(recorder, 0)) << "the chain closed with its opener";
}

TEST(RunChain, RefusesRunsPastItsBoundAndQueuesWhatAScopeLeftUnstarted) {
    auto recorder = std::make_shared<ChainRecorder>();
    {
        RunChain::Scope scope;
        for (std::size_t i = 0; i < RunChain::kMaxRuns; ++i) EXPECT_TRUE(recorder->add(recorder, 0));
        EXPECT_FALSE(recorder->add(recorder, 0)) << "a busy session goes back to the loop";
        // Left without `run`, as an exception would leave it: every run is still started,
        // queued rather than at once.
    }
    ASSERT_EQ(recorder->started.size(), RunChain::kMaxRuns);
    for (const auto& started : recorder->started) EXPECT_FALSE(started.now);
    EXPECT_FALSE(recorder->add(recorder, 0));
}

TEST(RunChain, CallsEndStepsOnceEveryRunStartedAndRunsAStepChainsBeforeTheNextStep) {
    auto recorder = std::make_shared<ChainRecorder>();
    EXPECT_FALSE(recorder->at_end(recorder, 0)) << "no scope is open: the caller does the step now";

    recorder->then.resize(5);
    // Run 0 keeps steps 1 and 4 for the end (a socket's re-arming) and chains run 2 (the
    // other leg's send), which must not wait for them; step 1 chains run 3, which goes
    // before step 4.
    recorder->then[0] = [&] {
        EXPECT_TRUE(recorder->at_end(recorder, 1));
        EXPECT_TRUE(recorder->add(recorder, 2));
        EXPECT_TRUE(recorder->at_end(recorder, 4));
    };
    recorder->then[1] = [&] { EXPECT_TRUE(recorder->add(recorder, 3)); };
    {
        RunChain::Scope scope;
        EXPECT_TRUE(recorder->add(recorder, 0));
        scope.run();
    }
    EXPECT_EQ(recorder->started, (std::vector<ChainedStart>{{0, true}, {2, true}, {1, true}, {3, true}, {4, true}}));

    recorder->started.clear();
    {
        RunChain::Scope scope;
        for (std::size_t i = 0; i < RunChain::kMaxEndSteps; ++i) EXPECT_TRUE(recorder->at_end(recorder, 4));
        EXPECT_FALSE(recorder->at_end(recorder, 4)) << "past the bound the caller does the step now";
        // Left without `run`, as an exception would leave it: the steps are still called.
    }
    EXPECT_EQ(recorder->started, std::vector<ChainedStart>(RunChain::kMaxEndSteps, ChainedStart{4, false}));
}

// A driver whose run calls `run` (set before the first kick).
struct ChainedDriver : std::enable_shared_from_this<ChainedDriver> {
    explicit ChainedDriver(const asio::any_io_executor& executor) : kick_(executor) {}
    void kick() {
        kick_(weak_from_this(), [](ChainedDriver& self) { self.run(); });
    }
    connection::DriverKick kick_;
    std::function<void()> run;
};

TEST(RunChain, KickedDriversFollowTheWakingHandlerOnItsThreadBeforeItReturnsToTheLoop) {
    // Two threads run the loop, as the gateway's workers do: a queued run could go to either.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

    auto receiving = std::make_shared<ChainedDriver>(io.get_executor());
    auto sending = std::make_shared<ChainedDriver>(io.get_executor());
    std::vector<std::pair<std::string, std::thread::id>> ran;  // only the waking thread writes
    receiving->run = [&] {
        ran.emplace_back("receiving", std::this_thread::get_id());
        sending->kick();
        ran.emplace_back("receiving done", std::this_thread::get_id());
    };
    sending->run = [&] { ran.emplace_back("sending", std::this_thread::get_id()); };

    std::promise<std::thread::id> handler;
    asio::post(io, [&] {
        // A socket's readiness handler: it wakes the first driver with a chain open.
        RunChain::Scope chain;
        receiving->kick();
        chain.run();
        ran.emplace_back("handler done", std::this_thread::get_id());
        handler.set_value(std::this_thread::get_id());
    });
    const auto thread = handler.get_future().get();
    work.reset();
    for (auto& t : threads) t.join();

    ASSERT_EQ(ran.size(), 4U);
    EXPECT_EQ(ran[0].first, "receiving");
    EXPECT_EQ(ran[1].first, "receiving done") << "a kicked driver never runs inside its kicker's run";
    EXPECT_EQ(ran[2].first, "sending");
    EXPECT_EQ(ran[3].first, "handler done");
    for (const auto& [what, id] : ran) EXPECT_EQ(id, thread) << what;
}

TEST(RunChain, RunsTheChainDoesNotTakeGoBackToTheLoopAndStillRun) {
    // One thread, so that everything the chain did not take runs after the handler.
    asio::io_context io;
    std::vector<std::string> ran;
    std::vector<std::shared_ptr<ChainedDriver>> drivers;
    for (std::size_t i = 0; i <= RunChain::kMaxRuns; ++i) {
        drivers.push_back(std::make_shared<ChainedDriver>(io.get_executor()));
        drivers.back()->run = [&ran, i] { ran.push_back(std::to_string(i)); };
    }
    // The first driver's first run stops at a limit and kicks itself, which yields to the loop
    // rather than running again in the chain; then it kicks every other driver, one more than
    // the chain has room for.
    bool first = true;
    drivers[0]->run = [&] {
        ran.emplace_back("0");
        if (!std::exchange(first, false)) return;
        for (const auto& driver : drivers) driver->kick();
    };
    asio::post(io, [&] {
        RunChain::Scope chain;
        drivers[0]->kick();
        chain.run();
        ran.emplace_back("handler done");
    });
    io.run();

    std::vector<std::string> chained;
    for (std::size_t i = 0; i < RunChain::kMaxRuns; ++i) chained.push_back(std::to_string(i));
    chained.emplace_back("handler done");
    ASSERT_EQ(ran.size(), chained.size() + 2);
    EXPECT_EQ(std::vector(ran.begin(), ran.begin() + static_cast<std::ptrdiff_t>(chained.size())), chained);
    // The loop runs the two queued runs in an order of its own.
    std::vector<std::string> queued(ran.end() - 2, ran.end());
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<std::string>{"0", std::to_string(RunChain::kMaxRuns)}));
}

}  // namespace
}  // namespace hallet::runtime

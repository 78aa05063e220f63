/*
 * Raises real SIGHUP and SIGTERM signals in the test process and checks what the signal manager
 * logs, broadcasts and keeps. The manager's task runs on the fixture's io_context, which moves
 * only while a test runs it, so a test can fix the order of events. The usual path is to raise a
 * signal, run the context until the gated handler has started, raise more signals while it is
 * held, release it and read the stream. Tests that build a manager usually hand it to `shutdown`
 * at the end, which consumes it.
 */
#include "common/lifecycle/signals/signals.hpp"

#include <csignal>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/sync/notify.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::signals {
namespace {

namespace asio = boost::asio;
using logging::Level;
using testing::abandon;
using testing::run_async;

// Runs the context until `done` holds; a bounded wait for a signal's delivery through
// the runtime, never a fixed sleep.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
    // The assertion in the loop leaves only this function when the deadline passes; the calling
    // test goes on with its next line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A context that ran out of work stays stopped, and running it again would return at once
    // without a restart.
    io.restart();
    while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
        // The short limit makes the loop look at `done` and the deadline again even when no
        // handler becomes ready.
        io.run_one_for(std::chrono::milliseconds(20));
        if (io.stopped()) io.restart();
    }
}

// Lets raised signals reach their pending flags.
void deliver(asio::io_context& io) {
    // One handler can make the next one ready, so several passes are made. This is for moments
    // when the test has no visible condition to wait for, such as a signal that stays pending
    // behind a running handler.
    for (int i = 0; i < 5; ++i) testing::run_ready(io);
}

// A handler that counts its runs and finishes each only when the test releases it.
class GatedHandler final : public handlers::SignalHandler {
public:
    // Shared between the test and the handler, because the handler itself is moved into the
    // manager and out of the test's reach.
    struct Gate {
        explicit Gate(asio::any_io_executor executor) : wake(std::move(executor)) {}
        int calls = 0;
        int permits = 0;
        sync::Notify wake;
        void release() {
            // The permit is counted before the wake-up, so the woken handler finds it. A permit
            // given before any handler runs is kept, and the next run passes without waiting.
            ++permits;
            wake.notify();
        }
    };
    using Produce = std::function<errors::Result<CtrlMessage>()>;

    GatedHandler(std::shared_ptr<Gate> gate, Produce produce) : gate_(std::move(gate)), produce_(std::move(produce)) {}

    asio::awaitable<errors::Result<CtrlMessage>> handle(logging::Span) const override {
        // Counted before the gate, so calls == 1 tells a test that the first run has started, not
        // that it has finished.
        ++gate_->calls;
        while (gate_->permits == 0) co_await gate_->wake.wait();
        // Each run uses up one permit, so two releases let exactly two runs through.
        --gate_->permits;
        // The producer may return an error or throw; an exception leaves through this coroutine to
        // whoever awaits it.
        co_return produce_();
    }

private:
    std::shared_ptr<Gate> gate_;
    Produce produce_;
};

std::shared_ptr<const config::Config> some_config() { return std::make_shared<const config::Config>(); }

class SignalTask : public ::testing::Test {
protected:
    asio::io_context io;
    testing::LogCapture logs;
    std::shared_ptr<GatedHandler::Gate> gate = std::make_shared<GatedHandler::Gate>(io.get_executor());
    std::shared_ptr<const config::Config> reloaded = some_config();

    std::unique_ptr<handlers::SignalHandler> reload_handler() {
        // The pointer is copied into the lambda, so every reload yields the same config and tests
        // can compare it by address.
        return std::make_unique<GatedHandler>(
            gate, [config = reloaded]() -> errors::Result<CtrlMessage> { return CtrlMessage{ConfigReload{config}}; });
    }

    SignalsManager manager_with_both() {
        // Registering consumes the builder and returns it inside a result, hence the moves. SIGHUP
        // goes to the gated handler, while SIGTERM gets the real ShutdownHandler, which finishes
        // at once.
        auto builder = SignalsManagerBuilder(io.get_executor()).register_handler(SignalKind::SigHup, reload_handler());
        EXPECT_TRUE(builder.has_value());
        auto both = std::move(*builder).register_handler(SignalKind::SigTerm,
                                                         std::make_unique<handlers::ShutdownHandler>());
        EXPECT_TRUE(both.has_value());
        return std::move(*both).build();
    }

    // Waits for each message in turn, so `count` must not exceed what will arrive, unless the
    // stream has ended: then each further read adds "end".
    std::vector<std::string> read_kinds(CtrlMessageStream& stream, std::size_t count) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < count; ++i) {
            auto message = run_async(io, stream.next());
            if (!message) {
                out.emplace_back("end");
            } else {
                out.emplace_back(std::holds_alternative<Shutdown>(*message) ? "Shutdown" : "ConfigReload");
            }
        }
        return out;
    }

    void shutdown(SignalsManager manager) { run_async(io, SignalsManager::shutdown(std::move(manager))); }

    static std::string kind_of(const std::optional<CtrlMessage>& message) {
        if (!message) return "end";
        return std::holds_alternative<Shutdown>(*message) ? "Shutdown" : "ConfigReload";
    }

    // What the stream holds now, without waiting: "nothing" when no message is ready.
    static std::string ready_kind(CtrlMessageStream& stream) {
        // Keeps the two layers of the result apart: "nothing" means no message yet, "end" means
        // none will come.
        const auto ready = stream.try_next();
        return ready ? kind_of(*ready) : "nothing";
    }

    // The next message within the deadline of `run_until` ("nothing" past it).
    std::string next_kind(CtrlMessageStream& stream) {
        std::optional<std::optional<CtrlMessage>> ready;
        // The condition itself takes the message out of the stream. The loop stops at the first
        // one, so exactly one message is consumed.
        run_until(io, [&] { return (ready = stream.try_next()).has_value(); });
        return ready ? kind_of(*ready) : "nothing";
    }
};

TEST_F(SignalTask, TwoSighupsDuringAReloadGiveExactlyOneMore) {
    auto manager = manager_with_both();
    auto stream = manager.subscribe();
    ::raise(SIGHUP);
    // The first signal must already be in the handler before the others are raised, or it could
    // merge with them.
    run_until(io, [&] { return gate->calls == 1; });
    ::raise(SIGHUP);
    ::raise(SIGHUP);
    deliver(io);
    gate->release();
    // The two signals raised during the reload merge into one pending run: three raised, two
    // handled.
    run_until(io, [&] { return gate->calls == 2; });
    gate->release();
    EXPECT_EQ(read_kinds(stream, 2), (std::vector<std::string>{"ConfigReload", "ConfigReload"}));
    deliver(io);
    EXPECT_EQ(gate->calls, 2);
    EXPECT_EQ(logs.count("Received signal SigHup"), 2U);
    EXPECT_EQ(logs.count("Signal SigHup correcty processed and forwarded"), 2U);
    EXPECT_TRUE(run_async(io, abandon(stream.next()))) << "no third message";
    shutdown(std::move(manager));
}

TEST_F(SignalTask, SigtermDuringAReloadIsBroadcastAfterTheReload) {
    auto manager = manager_with_both();
    auto stream = manager.subscribe();
    ::raise(SIGHUP);
    run_until(io, [&] { return gate->calls == 1; });
    ::raise(SIGTERM);
    deliver(io);
    gate->release();
    // The shutdown was raised while the reload was held, yet it comes second, because the task
    // finishes the running handler first.
    EXPECT_EQ(read_kinds(stream, 2), (std::vector<std::string>{"ConfigReload", "Shutdown"}));
    ::raise(SIGTERM);
    EXPECT_EQ(read_kinds(stream, 1), (std::vector<std::string>{"Shutdown"})) << "every SIGTERM broadcasts again";
    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().span, "Signal Manager Task");
    shutdown(std::move(manager));
    EXPECT_EQ(read_kinds(stream, 2), (std::vector<std::string>{"end", "end"})) << "streams end after shutdown";
}

TEST_F(SignalTask, ShutdownBeforeAnyStreamIsYieldedFirstByEveryLaterStream) {
    auto manager = manager_with_both();
    ::raise(SIGTERM);
    // Waits on the log because there is no stream yet whose messages could show that the signal
    // was handled.
    run_until(io, [&] { return logs.lines().size() >= 2; });  // received, then kept or lost
    EXPECT_EQ(logs.count("Signal SigTerm kept for the services that subscribe later"), 1U);
    EXPECT_TRUE(logs.messages(Level::Warn).empty()) << "no channel-closed warning for a kept shutdown";

    auto first = manager.subscribe();
    auto second = manager.subscribe();
    EXPECT_EQ(ready_kind(first), "Shutdown") << "ready at once for a loop that looks before waiting";
    EXPECT_EQ(ready_kind(second), "Shutdown");
    EXPECT_EQ(ready_kind(first), "nothing") << "the kept shutdown comes once per stream";

    ::raise(SIGTERM);
    EXPECT_EQ(next_kind(first), "Shutdown") << "later SIGTERMs are broadcast as before";
    shutdown(std::move(manager));
}

// What comes after a reload that is running: the SIGTERM before the SIGHUP delivered
// first, and no reload at all once the shutdown went out.
TEST_F(SignalTask, SigtermOutranksAPendingSighupAndEndsTheReloads) {
    auto manager = manager_with_both();
    auto stream = manager.subscribe();
    ::raise(SIGHUP);
    run_until(io, [&] { return gate->calls == 1; });
    ::raise(SIGHUP);
    deliver(io);
    ::raise(SIGTERM);
    deliver(io);
    // One permit is enough for the reload that is running. The spare ones make sure that a second
    // reload would not hang at the gate but show up in `calls` and in the stream.
    for (int i = 0; i < 3; ++i) gate->release();  // reloads started wrongly finish too
    EXPECT_EQ(next_kind(stream), "ConfigReload");
    EXPECT_EQ(next_kind(stream), "Shutdown");
    ::raise(SIGHUP);
    deliver(io);
    EXPECT_EQ(ready_kind(stream), "nothing");
    EXPECT_EQ(gate->calls, 1) << "no reload starts after the shutdown";
    // Neither the SIGHUP left pending during the reload nor the one raised after the shutdown is
    // even logged as received.
    EXPECT_EQ(logs.count("Received signal SigHup"), 1U);
    shutdown(std::move(manager));
}

TEST_F(SignalTask, StopRequestOutranksAPendingSighup) {
    auto manager = manager_with_both();
    ::raise(SIGHUP);
    run_until(io, [&] { return gate->calls == 1; });
    ::raise(SIGHUP);
    deliver(io);
    // Spawned with a future instead of run_async, so that the stop request goes out while the
    // reload is still held and the test can open the gate afterwards.
    auto stopped = asio::co_spawn(io, SignalsManager::shutdown(std::move(manager)), asio::use_future);
    deliver(io);
    for (int i = 0; i < 2; ++i) gate->release();
    // Polls the future with a zero wait. Blocking on it would hang, since this thread is the one
    // that runs the context.
    run_until(io, [&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(gate->calls, 1) << "the running reload finished, the pending one never started";
}

// The runtime gives a signal the default action back when its last registration goes;
// an ignored SIGHUP must never end the process, during the rest of the exit either.
// (The process keeps SIGHUP caught from here on; later registrations still see it.)
TEST_F(SignalTask, AnIgnoredSignalNeverGetsItsDefaultActionBack) {
    // Starts from an ignored SIGHUP, so that the check after the shutdown sees what the manager's
    // registration left behind.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, nullptr), 0);
    shutdown(manager_with_both());
    deliver(io);
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &after), 0);
    // With the default action in place, the raise below would end the test process itself.
    EXPECT_NE(after.sa_handler, SIG_DFL) << "a SIGHUP now would end the process";
    ::raise(SIGHUP);
    deliver(io);
    EXPECT_EQ(gate->calls, 0) << "no manager, no reload";

    auto manager = manager_with_both();
    auto stream = manager.subscribe();
    // The permit is given ahead, so the reload runs through without stopping at the gate.
    gate->release();
    ::raise(SIGHUP);
    EXPECT_EQ(next_kind(stream), "ConfigReload") << "a later manager still receives SIGHUP";
    shutdown(std::move(manager));
}

TEST_F(SignalTask, HandlerErrorIsLoggedWithItsChainAndNothingIsBroadcast) {
    auto failing = std::make_unique<GatedHandler>(gate, []() -> errors::Result<CtrlMessage> {
        return std::unexpected(errors::Error("Invalid configuration").context("Error parsing the config file '\"x\"'"));
    });
    auto builder = SignalsManagerBuilder(io.get_executor()).register_handler(SignalKind::SigHup, std::move(failing));
    ASSERT_TRUE(builder.has_value());
    auto manager = std::move(*builder).build();
    auto stream = manager.subscribe();
    gate->release();
    ::raise(SIGHUP);
    run_until(io, [&] { return !logs.messages(Level::Warn).empty(); });
    EXPECT_EQ(
        logs.messages(Level::Warn),
        (std::vector<std::string>{
            "Error occurred while handling signal SigHup: Error parsing the config file '\"x\"': Invalid configuration"}));
    EXPECT_TRUE(run_async(io, abandon(stream.next())));
    // Only a successful reload sets the latest config, so it is still null after a failed one.
    EXPECT_EQ(manager.latest_config(), nullptr);

    gate->release();
    ::raise(SIGHUP);
    // A second run of the handler shows that a returned error does not stop the task, unlike an
    // exception.
    run_until(io, [&] { return gate->calls == 2; });
    shutdown(std::move(manager));
    EXPECT_EQ(logs.count("Shutdown"), 1U) << "the task went on after the failure";
}

TEST_F(SignalTask, ReloadWithNoReceiverIsKeptForTheServicesAndReportsChannelClosed) {
    auto manager = manager_with_both();
    gate->release();
    ::raise(SIGHUP);
    run_until(io, [&] { return !logs.messages(Level::Warn).empty(); });
    EXPECT_EQ(logs.messages(Level::Warn),
              (std::vector<std::string>{"Error occurred while forwarding signal SigHup: channel closed"}));
    // The broadcast fails because nobody has subscribed, but the config is still kept, and it is
    // the same object the handler produced.
    EXPECT_EQ(manager.latest_config(), reloaded) << "the runner hands this one to the services";
    shutdown(std::move(manager));
}

TEST_F(SignalTask, ShutdownAfterTheTaskStoppedWarnsAndReturnsAtOnce) {
    auto throwing = std::make_unique<GatedHandler>(
        gate, []() -> errors::Result<CtrlMessage> { throw std::runtime_error("handler broke"); });
    auto builder = SignalsManagerBuilder(io.get_executor()).register_handler(SignalKind::SigHup, std::move(throwing));
    ASSERT_TRUE(builder.has_value());
    auto manager = std::move(*builder).build();
    gate->release();
    ::raise(SIGHUP);
    // The permit being used up shows that the handler is past the gate and has reached the throw;
    // the passes after this let the exception end the task.
    run_until(io, [&] { return gate->calls == 1 && gate->permits == 0; });
    deliver(io);
    shutdown(std::move(manager));
    // This is the only warning: the stop request finds no task to receive it, and the handler's
    // exception adds no warning of its own.
    EXPECT_EQ(logs.messages(Level::Warn), (std::vector<std::string>{"Cannot send shutdown to Signal Manager"}));
    EXPECT_EQ(logs.count("Shutting down signal manager"), 1U);
}

TEST_F(SignalTask, DestroyingTheManagerStopsTheTask) {
    {
        auto manager = manager_with_both();
        // Lets the task start and wait for signals before its manager goes out of scope.
        deliver(io);
    }
    deliver(io);
    // The task logs its own end, but "Shutting down signal manager" is absent, since that line
    // belongs to an explicit shutdown.
    EXPECT_EQ(logs.messages(Level::Debug), (std::vector<std::string>{"Shutdown"}));
}

TEST_F(SignalTask, WithNoSignalRegisteredTheTaskWaitsForTheStopRequest) {
    auto manager = SignalsManagerBuilder(io.get_executor()).build();
    deliver(io);
    // Having no signals to wait for must not end the task: its closing line may come only after
    // the stop request.
    EXPECT_TRUE(logs.messages(Level::Debug).empty());
    shutdown(std::move(manager));
    EXPECT_EQ(logs.messages(Level::Debug), (std::vector<std::string>{"Shutting down signal manager", "Shutdown"}));
}

TEST(SignalsManagerBuilder, RegistrationFailureIsReportedWithTheSignalsName) {
    asio::io_context io;
    // Stands in for the outcome of registering a signal: an empty code lets SigHup through, and
    // SigTerm fails with invalid_argument.
    const auto fault = [](SignalKind kind) {
        return kind == SignalKind::SigTerm ? std::make_error_code(std::errc::invalid_argument) : std::error_code();
    };
    auto builder = SignalsManagerBuilder(io.get_executor(), fault)
                       .register_handler(SignalKind::SigHup, std::make_unique<handlers::ShutdownHandler>());
    ASSERT_TRUE(builder.has_value());
    auto both = std::move(*builder).register_handler(SignalKind::SigTerm,
                                                     std::make_unique<handlers::ShutdownHandler>());
    ASSERT_FALSE(both.has_value());
    // The reason is taken from the same error code instead of being spelled out, because its
    // wording depends on the standard library.
    EXPECT_EQ(both.error().alternate(), "Cannot initialize handler for 'SigTerm' signal: " +
                                            std::make_error_code(std::errc::invalid_argument).message());
}

}  // namespace
}  // namespace kestrune::common::signals

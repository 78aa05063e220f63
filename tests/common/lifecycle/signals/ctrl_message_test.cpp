/*
 * Checks what a subscriber of the control-message channel sees: which messages reach it, in what
 * order, what it loses when it falls behind, and how the end of the channel shows. Each test makes
 * a sender, subscribes one or more streams to it, sends, and then reads the streams back. Moving
 * the sender into a local in its own scope destroys it, and that is how the tests end a channel;
 * from then on a drained stream gives an empty optional.
 */
#include "common/lifecycle/signals/ctrl_message.hpp"

#include <array>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::signals {
namespace {

namespace asio = boost::asio;
using kestrune::testing::abandon;
using kestrune::testing::run_async;

// Distinct, never dereferenced configuration handles that tell the messages apart.
class Configs {
public:
    std::shared_ptr<const config::Config> operator[](std::size_t i) const {
        // The aliasing constructor with an empty owner gives a pointer that owns nothing, so
        // nothing is ever deleted through it. Each index has its own byte, so two handles are
        // equal only for the same index; the index must stay below 2048.
        return {std::shared_ptr<void>(), reinterpret_cast<const config::Config*>(&bytes_[i])};
    }

private:
    std::array<unsigned char, 2048> bytes_{};
};

// Reads exactly `count` times and does not stop at the end, so a caller can check that the end
// repeats.
asio::awaitable<std::vector<std::optional<CtrlMessage>>> read(CtrlMessageStream& stream, std::size_t count) {
    std::vector<std::optional<CtrlMessage>> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(co_await stream.next());
    co_return out;
}

TEST(CtrlMessageStream, StreamThatMissed1030MessagesLogsSkipSixThenGivesTheHeldOnesInOrder) {
    asio::io_context io;
    testing::LogCapture logs;
    const Configs configs;
    auto sender = make_ctrl_message_channel();
    auto stream = CtrlMessageStream::subscribe(sender);
    // Nothing reads during the loop. The stream holds 1024 messages, so the oldest 1030 - 1024 = 6
    // are lost.
    for (std::size_t i = 0; i < 1030; ++i) ASSERT_TRUE(sender.send(ConfigReload{configs[i]}).has_value());
    { auto closing = std::move(sender); }

    // The two reads past the held messages must find the end, so the sender has to be gone by now
    // or they would go on waiting.
    const auto messages = run_async(io, read(stream, 1024 + 2));
    EXPECT_EQ(logs.messages(logging::Level::Debug), (std::vector<std::string>{"Signal stream too slow. Skip 6 items"}));
    for (std::size_t i = 0; i < 1024; ++i) {
        ASSERT_TRUE(messages[i] && std::holds_alternative<ConfigReload>(*messages[i])) << i;
        // The six lost messages shift the index: messages[0] carries configs[6] and messages[1023]
        // carries configs[1029].
        ASSERT_EQ(std::get<ConfigReload>(*messages[i]).config, configs[i + 6]) << i;
    }
    EXPECT_FALSE(messages[1024].has_value()) << "every sender is gone";
    EXPECT_FALSE(messages[1025].has_value());
}

TEST(CtrlMessageStream, MessagesBeforeSubscribingAreNotSeenAndTheEndRepeats) {
    asio::io_context io;
    const Configs configs;
    auto sender = make_ctrl_message_channel();
    EXPECT_FALSE(sender.send(Shutdown{}).has_value()) << "nobody listens until the first subscription";

    auto early = CtrlMessageStream::subscribe(sender);
    ASSERT_TRUE(sender.send(ConfigReload{configs[0]}).has_value());
    // Subscribed between the two sends, so it gets the Shutdown but not the ConfigReload before
    // it.
    auto late = CtrlMessageStream::subscribe(sender);
    ASSERT_TRUE(sender.send(Shutdown{}).has_value());
    { auto closing = std::move(sender); }

    const auto seen_early = run_async(io, read(early, 4));
    ASSERT_TRUE(seen_early[0] && std::holds_alternative<ConfigReload>(*seen_early[0]));
    EXPECT_EQ(std::get<ConfigReload>(*seen_early[0]).config, configs[0]);
    ASSERT_TRUE(seen_early[1] && std::holds_alternative<Shutdown>(*seen_early[1]));
    EXPECT_FALSE(seen_early[2].has_value());
    EXPECT_FALSE(seen_early[3].has_value());

    const auto seen_late = run_async(io, read(late, 2));
    ASSERT_TRUE(seen_late[0] && std::holds_alternative<Shutdown>(*seen_late[0]));
    EXPECT_FALSE(seen_late[1].has_value());
}

TEST(CtrlMessageStream, AbandonedReadLosesNoMessage) {
    asio::io_context io;
    auto sender = make_ctrl_message_channel();
    auto stream = CtrlMessageStream::subscribe(sender);
    // This read is given up while the channel is empty; the message sent afterwards must go to the
    // next read.
    ASSERT_TRUE(run_async(io, abandon(stream.next())));
    ASSERT_TRUE(sender.send(Shutdown{}).has_value());
    const auto message = run_async(io, stream.next());
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(std::holds_alternative<Shutdown>(*message));
}

}  // namespace
}  // namespace kestrune::common::signals

namespace kestrune::common::signals {
namespace {

TEST(CtrlMessageStream, TryNextGivesWhatIsReadyWithoutWaiting) {
    auto sender = make_ctrl_message_channel();
    auto stream = CtrlMessageStream::subscribe(sender);
    EXPECT_FALSE(stream.try_next().has_value()) << "nothing ready";
    ASSERT_TRUE(sender.send(Shutdown{}).has_value());
    const auto ready = stream.try_next();
    ASSERT_TRUE(ready.has_value() && ready->has_value());
    EXPECT_TRUE(std::holds_alternative<Shutdown>(**ready));
    { auto closing = std::move(sender); }
    // The result has two layers: an empty outer optional means nothing is ready yet, while a set
    // outer one with an empty inner one means the stream has ended.
    const auto end = stream.try_next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value()) << "the end of the stream";
}

}  // namespace
}  // namespace kestrune::common::signals

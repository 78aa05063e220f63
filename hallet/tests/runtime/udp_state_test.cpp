/*
 * Exercises `UdpSocketState` over real loopback sockets, with `ScriptedCalls` standing in for the
 * kernel where a failure or an odd result is wanted. A typical test binds an `Fd`, opens a state
 * on its descriptor, sends a `pattern`, and lets `receive_bytes` cut the arriving messages back
 * into datagrams to compare. The test keeps its own pointer to the scripted calls it hands to a
 * state, so it can queue results, move the clock and read the call counts while the state runs.
 * The `Fd` stays the owner of the descriptor and has to outlive the state opened on it. Scripted
 * results are used up first, and once they run out a call reaches the kernel.
 */
#include "hallet/runtime/udp_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "sockets.hpp"
#include "support/log_capture.hpp"

namespace hallet::runtime {
namespace {

using kestrune::common::logging::Level;
using test_sockets::bind_udp;
using test_sockets::Fd;
using test_sockets::ip_of;
using test_sockets::parse_address;
using test_sockets::port_of;
using test_sockets::ScriptedCalls;

using Bytes = std::vector<std::uint8_t>;

// Datagrams cut from one coalesced message each carry a copy of the same meta, so `meta.len` is
// the length of the message and can be larger than `datagram.size()`.
struct Received {
    Bytes datagram;
    RecvMeta meta;  // of the message it came in
};

// Receives until `bytes` bytes have come (or two seconds pass) and cuts every message into
// its datagrams by its stride.
std::vector<Received> receive_bytes(UdpSocketState& state, std::size_t bytes, std::size_t slot = 65536) {
    // Four slots let one receive take up to four messages. A slot has to hold a whole message,
    // coalesced or not, because the layer drops what does not fit; tests pass a smaller `slot` to
    // provoke that.
    std::vector<Bytes> storage(4, Bytes(slot));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<RecvMeta> meta(buffers.size());
    std::vector<Received> out;
    std::size_t got = 0;
    // The two seconds start anew with each wait. When bytes are missing the loop ends and returns
    // what it has, so a lost datagram shows up as a wrong count in the caller and not as a hang.
    while (got < bytes && test_sockets::wait_readable(state.fd())) {
        auto n = state.receive(buffers, meta);
        // Readable does not promise a result: when the waiting datagrams are all dropped as too
        // long, the receive ends in would-block, and the loop simply waits again. Any other error
        // is recorded as a test failure.
        if (!n) {
            EXPECT_TRUE(is_would_block(n.error())) << n.error().message();
            continue;
        }
        for (std::size_t i = 0; i < *n; ++i) {
            // A message of 3500 bytes with stride 1200 is cut at 0, 1200 and 2400 into 1200, 1200
            // and 1100 bytes. The stride must not be zero while `len` is positive, or `at` would
            // stand still; a message of length 0 adds nothing to `out`.
            for (std::size_t at = 0; at < meta[i].len; at += meta[i].stride) {
                const auto size = std::min(meta[i].stride, meta[i].len - at);
                // The bytes are copied out because the next receive writes into the same slots.
                out.push_back({Bytes(storage[i].begin() + static_cast<std::ptrdiff_t>(at),
                                     storage[i].begin() + static_cast<std::ptrdiff_t>(at + size)),
                               meta[i]});
                got += size;
            }
        }
    }
    return out;
}

// The value depends on the position alone, so a shorter pattern is a prefix of a longer one. The
// `i / 251` term breaks the repeat every 256 bytes: index 0 gives 0, index 256 gives 1792 + 1,
// which is 1 in a byte. Segments that arrive swapped or shifted therefore differ from what was
// sent.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// For tests in which creation has to succeed. Only the descriptor's number is passed on, through
// `get()`, so `fd` still closes the socket.
std::unique_ptr<UdpSocketState> open_state(const Fd& fd, SocketOptions options = {},
                                           std::shared_ptr<SystemCalls> calls = SystemCalls::kernel()) {
    auto state = UdpSocketState::create(fd.get(), options, std::move(calls));
    EXPECT_TRUE(state) << state.error().message();
    return std::move(*state);
}

// How one side of a `Loopback` opens its socket.
struct Side {
    SocketOptions options{};
    std::shared_ptr<SystemCalls> calls = SystemCalls::kernel();
};

// A sender and a receiver bound to 127.0.0.1, each through the layer with its own options and
// system calls.
struct Loopback {
    explicit Loopback(const Side& sender_side = {}, const Side& receiver_side = {})
        : sender(open_state(sender_fd, sender_side.options, sender_side.calls)),
          receiver(open_state(receiver_fd, receiver_side.options, receiver_side.calls)) {}

    // The port is asked of the socket, since `bind_udp` leaves the choice to the system.
    [[nodiscard]] SocketAddress to_receiver() const { return parse_address("127.0.0.1", port_of(receiver_fd)); }

    // Members are built in the order they are declared, so both sockets exist before the states
    // are opened on them, and are destroyed in reverse, so the states go before their descriptors
    // are closed. Declaring a state above its `Fd` would break both.
    Fd sender_fd = bind_udp("127.0.0.1");
    Fd receiver_fd = bind_udp("127.0.0.1");
    std::unique_ptr<UdpSocketState> sender;
    std::unique_ptr<UdpSocketState> receiver;
};

// A batch leaves in one call with offload, one call per datagram without, and arrives cut at
// the same places either way, whether the receiver coalesces or not.
TEST(HalletRuntimeUdp, BatchesKeepTheirDatagramBoundaries) {
    for (const bool offload : {true, false}) {
        // The sizes cover a batch shorter than one segment (1200 in 1350), one that fits exactly
        // (12000 in 1200, 10 datagrams) and ones with a short tail (3500 in 1200, ending in 1100).
        for (const std::size_t segment : {1200u, 1350u}) {
            for (const std::size_t total : {1200u, 3500u, 12000u}) {
                SCOPED_TRACE(fmt::format("offload {} segment {} total {}", offload, segment, total));
                auto calls = std::make_shared<ScriptedCalls>();
                const SocketOptions options{.receive_offload = offload, .send_offload = offload};
                // Only the sender gets the scripted calls, with nothing scripted, so they merely
                // count its sends; the receiver talks to the kernel directly.
                Loopback pair({options, calls}, {options});
                auto& sender = pair.sender;
                auto& receiver = pair.receiver;
                ASSERT_EQ(sender->max_transmit_segments(), offload ? kMaxOffloadSegments : 1);
                ASSERT_EQ(receiver->max_receive_segments(), offload ? kMaxOffloadSegments : 1);

                const Bytes sent = pattern(total);
                ASSERT_TRUE(
                    sender->send({.destination = pair.to_receiver(), .contents = sent, .segment_size = segment}));
                // Division rounded up: 3500 bytes in segments of 1200 give (3500 + 1199) / 1200 =
                // 3 datagrams.
                const std::size_t datagrams = (total + segment - 1) / segment;
                EXPECT_EQ(calls->sends, offload ? 1 : static_cast<int>(datagrams));

                const auto got = receive_bytes(*receiver, total);
                ASSERT_EQ(got.size(), datagrams);
                // coalesced into one message by the receiver's offload, else one message each
                EXPECT_EQ(got.back().meta.len, offload ? total : got.back().datagram.size());
                Bytes joined;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    // Each datagram is a full segment except perhaps the last: for 3500 and 1200
                    // the third is min(1200, 3500 - 2400) = 1100.
                    EXPECT_EQ(got[i].datagram.size(), std::min(segment, total - i * segment)) << i;
                    joined.insert(joined.end(), got[i].datagram.begin(), got[i].datagram.end());
                    EXPECT_EQ(got[i].meta.addr, parse_address("127.0.0.1", port_of(pair.sender_fd)));
                }
                EXPECT_EQ(joined, sent);
            }
        }
    }
}

// The ECN bits of each codepoint cross IPv4, IPv6 and IPv4-mapped paths both ways; a
// dual-stack socket reads and writes them at the IPv4 level for IPv4 peers.
TEST(HalletRuntimeUdp, CarriesEveryEcnCodepoint) {
    struct Path {
        const char* name;
        const char* bind_ip;
        bool dual_stack;
        const char* send_to;
        const char* seen_from;  // the sender as the receiver reports it
    };
    const Path paths[] = {
        {"IPv4", "127.0.0.1", false, "127.0.0.1", "127.0.0.1"},
        {"IPv6", "::1", false, "::1", "::1"},
        {"IPv4-mapped", "::", true, "127.0.0.1", "::ffff:127.0.0.1"},
    };
    // `nullopt` is a case of its own: an unmarked datagram has to be reported as having no
    // codepoint, not as one with the value 0.
    const std::optional<EcnCodepoint> codepoints[] = {std::nullopt, EcnCodepoint::Ect0, EcnCodepoint::Ect1,
                                                      EcnCodepoint::Ce};
    for (const auto& path : paths) {
        const Fd a_fd = bind_udp(path.bind_ip, path.dual_stack);
        const Fd b_fd = bind_udp(path.bind_ip, path.dual_stack);
        auto a = open_state(a_fd);
        auto b = open_state(b_fd);
        for (const auto& ecn : codepoints) {
            SCOPED_TRACE(fmt::format("{} {}", path.name, ecn ? static_cast<int>(*ecn) : 0));
            const Bytes sent = pattern(100);
            ASSERT_TRUE(
                a->send({.destination = parse_address(path.send_to, port_of(b_fd)), .ecn = ecn, .contents = sent}));
            auto got = receive_bytes(*b, sent.size());
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].meta.ecn, ecn);
            EXPECT_EQ(got[0].meta.addr, parse_address(path.seen_from, port_of(a_fd)));
            // and back, to the address the datagram came from
            ASSERT_TRUE(b->send({.destination = got[0].meta.addr, .ecn = ecn, .contents = sent}));
            got = receive_bytes(*a, sent.size());
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].meta.ecn, ecn);
        }
    }
}

// A socket bound to the unspecified address learns which local address each datagram came
// to, and its answer leaves from that address.
TEST(HalletRuntimeUdp, AnswersFromTheAddressTheDatagramCameTo) {
    struct Case {
        const char* bind_ip;
        bool dual_stack;
        const char* local_seen;
    };
    // The dual-stack server sees the IPv4 client's datagram in mapped form, and that same form is
    // then given back as the source of its answer.
    for (const auto& c : {Case{"0.0.0.0", false, "127.0.0.2"}, Case{"::", true, "::ffff:127.0.0.2"}}) {
        SCOPED_TRACE(c.bind_ip);
        const Fd server_fd = bind_udp(c.bind_ip, c.dual_stack);
        auto server = open_state(server_fd);
        const Fd client_fd = bind_udp("127.0.0.1");
        auto client = open_state(client_fd);

        const Bytes hello = pattern(40);
        ASSERT_TRUE(client->send({.destination = parse_address("127.0.0.2", port_of(server_fd)), .contents = hello}));
        const auto request = receive_bytes(*server, hello.size());
        ASSERT_EQ(request.size(), 1u);
        ASSERT_EQ(request[0].meta.dst_ip, ip_of(c.local_seen));

        ASSERT_TRUE(
            server->send({.destination = request[0].meta.addr, .contents = hello, .src_ip = request[0].meta.dst_ip}));
        const auto answer = receive_bytes(*client, hello.size());
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].meta.addr, parse_address("127.0.0.2", port_of(server_fd)));
        EXPECT_EQ(answer[0].meta.dst_ip, ip_of("127.0.0.1"));
    }
}

// What each option's refusal costs when the state is created.
TEST(HalletRuntimeUdp, CreationSurvivesRefusedOptionsItCanDoWithout) {
    struct Case {
        const char* name;
        int level;
        int option;
        bool created;
        bool may_fragment;
        std::size_t transmit_segments;
        std::size_t receive_segments;
    };
    // Losing `IP_MTU_DISCOVER` means datagrams may be fragmented, and losing one offload brings
    // that direction down to 1 segment while the other keeps its maximum. `IP_RECVTOS` changes
    // none of the three values. Without `IP_PKTINFO` creation fails, so the last three fields of
    // that row are never compared.
    const Case cases[] = {
        {"nothing refused", 0, 0, true, false, kMaxOffloadSegments, kMaxOffloadSegments},
        {"IP_RECVTOS", IPPROTO_IP, IP_RECVTOS, true, false, kMaxOffloadSegments, kMaxOffloadSegments},
        {"IP_MTU_DISCOVER", IPPROTO_IP, IP_MTU_DISCOVER, true, true, kMaxOffloadSegments, kMaxOffloadSegments},
        {"UDP_SEGMENT", IPPROTO_UDP, UDP_SEGMENT, true, false, 1, kMaxOffloadSegments},
        {"UDP_GRO", IPPROTO_UDP, UDP_GRO, true, false, kMaxOffloadSegments, 1},
        {"IP_PKTINFO", IPPROTO_IP, IP_PKTINFO, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fd fd = bind_udp("127.0.0.1");
        auto calls = std::make_shared<ScriptedCalls>();
        // The scripted result replaces the kernel's call, so the refused option is really left
        // unset on the socket. Results follow the seam's convention of a negative errno, which the
        // layer turns into a positive code in the generic category.
        calls->option_results[{c.level, c.option}] = -ENOPROTOOPT;
        // Calls `create` itself and not `open_state`, which would count the refused creation as a
        // test failure.
        auto state = UdpSocketState::create(fd.get(), {}, calls);
        ASSERT_EQ(state.has_value(), c.created);
        if (!state) {
            EXPECT_EQ(state.error(), std::error_code(ENOPROTOOPT, std::generic_category()));
            continue;
        }
        EXPECT_EQ((*state)->may_fragment(), c.may_fragment);
        EXPECT_EQ((*state)->max_transmit_segments(), c.transmit_segments);
        EXPECT_EQ((*state)->max_receive_segments(), c.receive_segments);
    }
}

// Asks the kernel directly, past both the layer and the scripted calls, so that it can serve as an
// independent check on what the state reports.
int socket_int(const Fd& fd, int name) {
    int value = 0;
    ::socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd.get(), SOL_SOCKET, name, &value, &size), 0);
    return value;
}

// The buffers are raised past the system's ceiling where the process may, up to the ceiling
// where it may not, and stay as they were where neither is allowed; creation goes on in every
// case, and the sizes reported are the kernel's.
TEST(HalletRuntimeUdp, SizesItsBuffersAsFarAsItIsAllowed) {
    constexpr int kWanted = kSocketBufferBytes;
    // `AsForced` is the case where the forced set is scripted as accepted. The kernel never hears
    // of it, so the sizes do not move there either.
    enum class Grows : std::uint8_t { AsForced, UpToTheCeiling, Not };
    struct Case {
        const char* name;
        std::map<int, int> results;  // SOL_SOCKET option -> the set's result
        std::vector<std::pair<int, int>> asked;
        Grows grows;
    };
    // The order is part of the expectation: receive buffer before send buffer, and for each the
    // forced option before the plain one. The plain set is tried only after the forced one was
    // refused.
    const std::vector<std::pair<int, int>> both_ways{
        {SO_RCVBUFFORCE, kWanted}, {SO_RCVBUF, kWanted}, {SO_SNDBUFFORCE, kWanted}, {SO_SNDBUF, kWanted}};
    const Case cases[] = {
        // Taken as accepted without the kernel, so that the case needs no privilege.
        {"forcing allowed",
         {{SO_RCVBUFFORCE, 0}, {SO_SNDBUFFORCE, 0}},
         {{SO_RCVBUFFORCE, kWanted}, {SO_SNDBUFFORCE, kWanted}},
         Grows::AsForced},
        {"forcing refused", {{SO_RCVBUFFORCE, -EPERM}, {SO_SNDBUFFORCE, -EPERM}}, both_ways, Grows::UpToTheCeiling},
        {"nothing allowed",
         {{SO_RCVBUFFORCE, -EPERM}, {SO_RCVBUF, -EPERM}, {SO_SNDBUFFORCE, -EPERM}, {SO_SNDBUF, -EPERM}},
         both_ways,
         Grows::Not},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fd fd = bind_udp("127.0.0.1");
        const int receive_before = socket_int(fd, SO_RCVBUF);
        const int send_before = socket_int(fd, SO_SNDBUF);
        auto calls = std::make_shared<ScriptedCalls>();
        for (const auto& [option, result] : c.results) calls->option_results[{SOL_SOCKET, option}] = result;
        const auto state = open_state(fd, {}, calls);
        ASSERT_TRUE(state);
        // Attempts are recorded before their result is looked up, so refused ones are in the list
        // too. The lists are compared whole: any further int option set at SOL_SOCKET level during
        // creation would have to be added to each case.
        EXPECT_EQ(calls->options_asked, c.asked);
        const SocketBuffers granted = state->buffers();
        // Compared with what the socket says and not with `kWanted`, because Linux caps a plain
        // request at its ceiling and reports twice the value it set.
        EXPECT_EQ(granted, (SocketBuffers{.receive = static_cast<std::size_t>(socket_int(fd, SO_RCVBUF)),
                                          .send = static_cast<std::size_t>(socket_int(fd, SO_SNDBUF))}));
        if (c.grows == Grows::UpToTheCeiling) {
            EXPECT_GT(granted.receive, static_cast<std::size_t>(receive_before));
            EXPECT_GT(granted.send, static_cast<std::size_t>(send_before));
        } else {
            EXPECT_EQ(granted.receive, static_cast<std::size_t>(receive_before));
            EXPECT_EQ(granted.send, static_cast<std::size_t>(send_before));
        }
    }
}

// What the kernel dropped for a full receive buffer is read off the socket's own count; a
// count that cannot be read is 0, not an error.
TEST(HalletRuntimeUdp, CountsTheDatagramsTheKernelDroppedForAFullBuffer) {
    Loopback pair;
    EXPECT_EQ(pair.receiver->receive_drops(), 0u);
    // The smallest buffer the kernel allows holds a few datagrams at most.
    const int smallest = 1;
    // Has to come after the state is opened, since creation raises the buffer and would undo a
    // small size set earlier.
    ASSERT_EQ(::setsockopt(pair.receiver_fd.get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
    constexpr std::size_t kSent = 64;
    const Bytes datagram = pattern(1200);
    for (std::size_t i = 0; i < kSent; ++i) {
        // Each send succeeds even once the receiver is full: UDP does not tell the sender about
        // datagrams dropped at the other end.
        ASSERT_TRUE(pair.sender->send({.destination = pair.to_receiver(), .contents = datagram}));
    }
    // Loopback delivers within the sending call: what is not waiting now was dropped.
    std::size_t received = 0;
    Bytes slot(2000);
    std::span<std::uint8_t> buffer(slot);
    RecvMeta meta;
    while (test_sockets::wait_readable(pair.receiver_fd.get(), 0)) {
        const auto got = pair.receiver->receive(std::span(&buffer, 1), std::span(&meta, 1));
        // `received` adds up messages, so the comparison of drops below relies on each message
        // holding one datagram; these were sent one by one, without a segment size.
        if (got) received += *got;
    }
    // Makes sure that something was dropped. If all 64 had fitted, the next check would compare 0
    // with 0 and prove nothing.
    EXPECT_LT(received, kSent);
    EXPECT_EQ(pair.receiver->receive_drops(), kSent - received);

    auto calls = std::make_shared<ScriptedCalls>();
    calls->read_results[{SOL_SOCKET, SO_MEMINFO}] = -ENOPROTOOPT;
    const Fd fd = bind_udp("127.0.0.1");
    EXPECT_EQ(open_state(fd, {}, calls)->receive_drops(), 0u);
}

// Injected send results: only a full socket is the caller's business.
TEST(HalletRuntimeUdp, SendFailuresAreLostDatagramsExceptWouldBlock) {
    struct Case {
        const char* name;
        std::deque<long> results;
        bool would_block;
        std::size_t warnings;
        int calls;
        bool arrives;
    };
    // Would-block is the one result handed to the caller as an error; the other failures count as
    // a sent but lost datagram, and a message that is too large does not even earn a warning.
    // Interruptions are retried within the same send: two scripted ones and the kernel's real send
    // make 3 calls.
    const Case cases[] = {
        {"would-block", {-EAGAIN}, true, 0, 1, false},
        {"interrupted, then sent", {-EINTR, -EINTR}, false, 0, 3, true},
        {"message too large", {-EMSGSIZE}, false, 0, 1, false},
        {"no route", {-ENETUNREACH}, false, 1, 1, false},
        {"out of memory", {-ENOMEM}, false, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kestrune::testing::LogCapture logs;
        auto calls = std::make_shared<ScriptedCalls>();
        calls->send_results = c.results;
        Loopback pair({{}, calls});
        const Bytes sent = pattern(200);
        const auto result = pair.sender->send({.destination = pair.to_receiver(), .contents = sent});
        EXPECT_EQ(!result && is_would_block(result.error()), c.would_block);
        EXPECT_EQ(result.has_value(), !c.would_block);
        EXPECT_EQ(calls->sends, c.calls);
        EXPECT_EQ(logs.messages(Level::Warn).size(), c.warnings);
        if (c.arrives) {
            EXPECT_EQ(receive_bytes(*pair.receiver, sent.size()).size(), 1u);
        } else {
            EXPECT_FALSE(test_sockets::wait_readable(pair.receiver_fd.get(), 0));
        }
    }
}

// A device that cannot segment: one ERROR, segmentation off for good, and the batch still
// arrives, one datagram per call.
TEST(HalletRuntimeUdp, SegmentationRefusedTurnsOffloadOffOnce) {
    for (const long refusal : {-EIO, -EINVAL}) {
        SCOPED_TRACE(refusal);
        kestrune::testing::LogCapture logs;
        auto calls = std::make_shared<ScriptedCalls>();
        // Applies to each send that carries a segment size, for as long as the test runs, while
        // plain sends still reach the kernel. A layer that kept asking for segmentation would
        // therefore keep being refused.
        calls->segmented_result = refusal;
        Loopback pair({{}, calls}, {{.receive_offload = false}});
        auto& sender = pair.sender;
        ASSERT_EQ(sender->max_transmit_segments(), kMaxOffloadSegments);

        const Bytes sent = pattern(3500);
        const UdpTransmit batch{.destination = pair.to_receiver(), .contents = sent, .segment_size = 1200};
        ASSERT_TRUE(sender->send(batch));
        ASSERT_TRUE(sender->send(batch));
        EXPECT_EQ(sender->max_transmit_segments(), 1u);
        // The first batch costs 1 refused call and then 3 plain ones for 1200, 1200 and 1100
        // bytes; the second goes straight to 3 plain ones. Trying segmentation again on the second
        // batch would make it 8.
        EXPECT_EQ(calls->sends, 1 + 3 + 3);
        const auto errors = logs.messages(Level::Error);
        ASSERT_EQ(errors.size(), 1u);
        // `rfind` with position 0 tests for a prefix. The text after it depends on which errno
        // refused the call and is left open.
        EXPECT_EQ(errors[0].rfind(
                      fmt::format("UDP segmentation offload disabled on 127.0.0.1:{}: ", port_of(pair.sender_fd)), 0),
                  0u)
            << errors[0];
        const auto got = receive_bytes(*pair.receiver, 2 * sent.size());
        ASSERT_EQ(got.size(), 6u);
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].datagram.size(), i % 3 == 2 ? 1100u : 1200u);
    }
}

// Injected receive results: interruptions and the connection-reset kinds are passed over,
// anything else ends the call with one log line per second at most.
TEST(HalletRuntimeUdp, ReceiveFailuresAreSkippedOrEndThePass) {
    struct Case {
        const char* name;
        std::deque<int> results;
        bool delivers;
        std::size_t warnings;
    };
    // Where `delivers` is true, the same receive call has to pass over the injected error, go on
    // to the kernel and return the datagram already waiting. Where it is false, the call ends at
    // the error and logs it.
    const Case cases[] = {
        {"interrupted", {-EINTR}, true, 0},
        {"connection refused", {-ECONNREFUSED}, true, 0},
        {"connection reset", {-ECONNRESET}, true, 0},
        {"host unreachable", {-EHOSTUNREACH}, true, 0},
        {"network unreachable", {-ENETUNREACH}, true, 0},
        {"out of memory", {-ENOMEM}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kestrune::testing::LogCapture logs;
        auto calls = std::make_shared<ScriptedCalls>();
        calls->receive_results = c.results;
        Loopback pair({}, {{}, calls});
        const Bytes sent = pattern(300);
        ASSERT_TRUE(pair.sender->send({.destination = pair.to_receiver(), .contents = sent}));
        // The datagram must be there before the receive: otherwise a correctly skipped error would
        // end in would-block and look like a failure to deliver.
        ASSERT_TRUE(test_sockets::wait_readable(pair.receiver_fd.get()));
        Bytes slot(2000);
        std::span<std::uint8_t> buffer(slot);
        RecvMeta meta;
        const auto got = pair.receiver->receive(std::span(&buffer, 1), std::span(&meta, 1));
        EXPECT_EQ(got.has_value(), c.delivers);
        if (got) {
            EXPECT_EQ(meta.len, sent.size());
        }
        const auto warnings = logs.messages(Level::Warn);
        ASSERT_EQ(warnings.size(), c.warnings);
        if (c.warnings > 0) {
            EXPECT_EQ(warnings[0], fmt::format("UDP receive error on 127.0.0.1:{}: {}", port_of(pair.receiver_fd),
                                               std::error_code(ENOMEM, std::generic_category()).message()));
        }
    }
}

// A persistent failure writes at most one line a second, on either road.
TEST(HalletRuntimeUdp, PersistentFailuresLogOncePerSecond) {
    for (const bool sending : {true, false}) {
        SCOPED_TRACE(sending ? "send" : "receive");
        kestrune::testing::LogCapture logs;
        const Fd fd = bind_udp("127.0.0.1");
        auto calls = std::make_shared<ScriptedCalls>();
        // With the clock scripted, time moves only by the steps below, so a round of 100 failures
        // happens at one instant however slowly the test runs.
        calls->clock = std::chrono::steady_clock::time_point(std::chrono::hours(1));
        auto state = open_state(fd, {}, calls);
        Bytes slot(2000);
        std::span<std::uint8_t> buffer(slot);
        RecvMeta meta;
        const Bytes bytes = pattern(10);
        auto fail_many = [&] {
            // One result is queued for each call, so none is left over and no call gets as far as
            // the kernel. A failed send still returns success, its datagram being lost, whereas a
            // failed receive returns the error.
            for (int i = 0; i < 100; ++i) {
                if (sending) {
                    calls->send_results.push_back(-ENOMEM);
                    EXPECT_TRUE(state->send({.destination = parse_address("127.0.0.1", 9), .contents = bytes}));
                } else {
                    calls->receive_results.push_back(-ENOMEM);
                    EXPECT_FALSE(state->receive(std::span(&buffer, 1), std::span(&meta, 1)));
                }
            }
        };
        // Each advance adds to the ones before, and `lines` is the running total. The first round
        // logs at 0 ms, 999 ms is still too early, and 1 ms more completes the second. Five
        // further seconds bring one line, not five, as lines are written only when a failure
        // occurs.
        const std::pair<std::chrono::milliseconds, std::size_t> steps[] = {{std::chrono::milliseconds(0), 1},
                                                                           {std::chrono::milliseconds(999), 1},
                                                                           {std::chrono::milliseconds(1), 2},
                                                                           {std::chrono::milliseconds(5000), 3}};
        for (const auto& [advance, lines] : steps) {
            *calls->clock += advance;
            fail_many();
            EXPECT_EQ(logs.messages(Level::Warn).size(), lines) << advance.count();
        }
    }
}

// A datagram longer than its slot is dropped, never handed on cut short; the whole ones of
// the same batch still come, each in its own buffer in order.
TEST(HalletRuntimeUdp, DropsTruncatedDatagrams) {
    kestrune::testing::LogCapture logs;
    Loopback pair({}, {{.receive_offload = false}});
    const auto to = pair.to_receiver();
    const std::size_t sizes[] = {300, 1500, 400, 1500, 500};
    for (const auto size : sizes) {
        // The fill byte identifies the datagram: 3, 4 and 5 for those that fit a 1000-byte slot,
        // 15 for the two of 1500 bytes that do not.
        const Bytes bytes(size, static_cast<std::uint8_t>(size / 100));
        ASSERT_TRUE(pair.sender->send({.destination = to, .contents = bytes}));
    }
    const auto got = receive_bytes(*pair.receiver, 300 + 400 + 500, 1000);
    ASSERT_EQ(got.size(), 3u);
    // The survivors are 300, 400 and 500 bytes long for i = 0, 1 and 2. If a buffer were not kept
    // together with its meta when a dropped neighbour is closed over, the 400-byte entry would
    // show the 15s of a cut datagram and not its own 4s.
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::size_t size = 300 + 100 * i;
        EXPECT_EQ(got[i].datagram, Bytes(size, static_cast<std::uint8_t>(size / 100)));
    }
    // two dropped, one line: at most one a second
    EXPECT_EQ(logs.count(fmt::format("dropping truncated datagram from 127.0.0.1:{}", port_of(pair.sender_fd))), 1u);
}

// Whatever lengths and control messages a receive reports, the layer reads only inside its
// own buffers: a malformed control message is ignored, a datagram that cannot be whole or
// has no IP sender is dropped.
TEST(HalletRuntimeUdp, MalformedReceiveResultsAreIgnoredOrDropped) {
    // `declared` is kept apart from the size of `data` so that a case can write a length that does
    // not match the bytes behind it.
    struct Control {
        int level;
        int type;
        std::size_t declared;  // cmsg_len as written
        std::vector<std::uint8_t> data;
    };
    // The defaults describe an ordinary datagram of 1500 bytes from an IPv4 sender, delivered
    // whole with its length as stride and no ECN. A case names only what departs from that.
    struct Case {
        const char* name;
        std::vector<Control> controls;
        std::size_t length = 1500;
        ::sa_family_t family = AF_INET;
        bool delivered = true;
        std::size_t stride = 1500;
        std::optional<EcnCodepoint> ecn = std::nullopt;
    };
    const auto int_bytes = [](int value) {
        std::vector<std::uint8_t> bytes(sizeof(int));
        std::memcpy(bytes.data(), &value, sizeof(int));
        return bytes;
    };
    // The well-formed case shows that the fake's control messages do reach the parser: 1500 bytes
    // are reported with stride 500 and Ect0. In the malformed ones the bad message leaves no
    // trace, so the stride falls back to the full 1500. The length of 2001 is one more than the
    // 2000-byte slot.
    const Case cases[] = {
        {.name = "well formed",
         .controls = {{IPPROTO_IP, IP_TOS, CMSG_LEN(1), {0x02}}, {IPPROTO_UDP, UDP_GRO, CMSG_LEN(4), int_bytes(500)}},
         .stride = 500,
         .ecn = EcnCodepoint::Ect0},
        {.name = "ECN without its byte", .controls = {{IPPROTO_IP, IP_TOS, CMSG_LEN(0), {}}}},
        {.name = "zero stride", .controls = {{IPPROTO_UDP, UDP_GRO, CMSG_LEN(4), int_bytes(0)}}},
        {.name = "negative stride", .controls = {{IPPROTO_UDP, UDP_GRO, CMSG_LEN(4), int_bytes(-5)}}},
        {.name = "short local address", .controls = {{IPPROTO_IP, IP_PKTINFO, CMSG_LEN(4), {127, 0, 0, 1}}}},
        {.name = "control message past the buffer", .controls = {{IPPROTO_IP, IP_TOS, 100000, {0x03}}}},
        {.name = "unknown control message", .controls = {{999, 1, CMSG_LEN(4), int_bytes(7)}}},
        {.name = "length past its buffer", .controls = {}, .length = 2001, .delivered = false},
        {.name = "sender of no IP family", .controls = {}, .family = AF_UNIX, .delivered = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fd fd = bind_udp("127.0.0.1");
        auto calls = std::make_shared<ScriptedCalls>();
        bool reported = false;
        calls->fake_receive = [&](std::span<::mmsghdr> messages) {
            // Only the first call reports a message. After dropping it the layer asks again, and
            // -EAGAIN lets the receive end in would-block; reporting the same bad message each
            // time would keep it going.
            if (std::exchange(reported, true)) return -EAGAIN;
            auto& header = messages[0].msg_hdr;
            auto& sender = *static_cast<::sockaddr_in*>(header.msg_name);
            sender = {};
            sender.sin_family = c.family;
            sender.sin_port = htons(9);
            sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            auto* at = static_cast<unsigned char*>(header.msg_control);
            std::size_t used = 0;
            for (const auto& control : c.controls) {
                auto* slot = reinterpret_cast<::cmsghdr*>(at + used);
                slot->cmsg_level = control.level;
                slot->cmsg_type = control.type;
                slot->cmsg_len = control.declared;
                std::copy(control.data.begin(), control.data.end(), CMSG_DATA(slot));
                // Advances by the size of the data really written, not by `declared`, which in one
                // case is 100000 and would put the next header far outside the control buffer.
                used += CMSG_SPACE(control.data.size());
            }
            EXPECT_LE(used, header.msg_controllen);
            // As with the kernel's recvmsg, this field carries the room available on the way in
            // and the bytes used on the way out. With no control messages it becomes 0 and the
            // parser finds none.
            header.msg_controllen = used;
            header.msg_flags = 0;
            messages[0].msg_len = static_cast<unsigned>(c.length);
            return 1;
        };
        auto state = open_state(fd, {}, calls);
        Bytes slot(2000);
        std::span<std::uint8_t> buffer(slot);
        RecvMeta meta;
        const auto got = state->receive(std::span(&buffer, 1), std::span(&meta, 1));
        ASSERT_EQ(got.has_value(), c.delivered);
        if (!got) {
            EXPECT_TRUE(is_would_block(got.error()));
            continue;
        }
        EXPECT_EQ(meta.len, c.length);
        EXPECT_EQ(meta.stride, c.stride);
        EXPECT_EQ(meta.ecn, c.ecn);
        // No case yields a local address: the one that carries `IP_PKTINFO` has only 4 bytes of
        // data, fewer than the structure needs, and must not be read as 127.0.0.1.
        EXPECT_EQ(meta.dst_ip, std::nullopt);
        EXPECT_EQ(meta.addr, parse_address("127.0.0.1", 9));
    }
}

// The core's description of its datagrams becomes a transmit of exactly those bytes.
TEST(HalletRuntimeUdp, CoreTransmitsKeepEveryField) {
    const Bytes buffer = pattern(3000);
    const hallet_proto::Transmit core{.destination = parse_address("::1", 4433),
                                      .ecn = EcnCodepoint::Ect0,
                                      .size = 2500,
                                      .segment_size = 1250,
                                      .src_ip = ip_of("::1")};
    const auto transmit = to_udp_transmit(core, buffer);
    EXPECT_EQ(transmit.destination, core.destination);
    EXPECT_EQ(transmit.ecn, core.ecn);
    // Comparing the pointers shows that the transmit is a view of the caller's buffer and not a
    // copy, so the buffer has to stay alive until the send is done.
    EXPECT_EQ(transmit.contents.data(), buffer.data());
    // The length comes from the core's `size` of 2500; the last 500 bytes of the 3000-byte buffer
    // are not part of the transmit.
    EXPECT_EQ(transmit.contents.size(), 2500u);
    EXPECT_EQ(transmit.segment_size, core.segment_size);
    EXPECT_EQ(transmit.src_ip, core.src_ip);
}

// A server slot without receive offload holds the largest datagram behind the longest PROXY
// v2 header; one byte more is dropped, never handed on cut short.
TEST(HalletRuntimeUdp, ServerSlotsHoldAFullDatagramBehindAProxyHeader) {
    EXPECT_EQ(server_slot_size(1472, 1), 1472u + 232u);
    // With offload a slot takes a whole coalesced message, and each of its 64 datagrams may have a
    // header of its own: 64 * 1704 = 109056 bytes, not 64 * 1472 plus a single header.
    EXPECT_EQ(server_slot_size(1472, kMaxOffloadSegments), 64u * (1472u + 232u));
    Loopback pair({}, {{.receive_offload = false}});
    // The datagram of 1705 bytes goes between two of 1704, so the last one also shows that
    // receiving carries on after a drop.
    for (const std::size_t size : {1472u + 232u, 1472u + 233u, 1472u + 232u}) {
        const Bytes bytes = pattern(size);
        ASSERT_TRUE(pair.sender->send({.destination = pair.to_receiver(), .contents = bytes}));
    }
    const auto got = receive_bytes(*pair.receiver, 2 * (1472 + 232), server_slot_size(1472, 1));
    // The count is what would reveal a cut datagram: the first 1704 bytes of the longer pattern
    // equal the shorter one, so the comparison below could not tell them apart.
    ASSERT_EQ(got.size(), 2u);
    for (const auto& datagram : got) EXPECT_EQ(datagram.datagram, pattern(1472 + 232));
}

}  // namespace
}  // namespace hallet::runtime

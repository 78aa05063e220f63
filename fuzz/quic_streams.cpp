// A pair of stream tables driven by a hostile script: the input is a sequence of steps, each
// either raw frames from an untrusted peer or a call of the application on one end, and the
// packets the ends exchange go through a channel that drops and reorders them. After every
// step the buffered bytes stay within the receive window, the reassembly charge within its
// bound and the unacknowledged bytes within the send window; a transport error ends the run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "../hallet_proto/tests/connection/streams/frame_loop.hpp"
#include "hallet_proto/connection/streams/state.hpp"
#include "hallet_proto/connection/streams/streams.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "script.hpp"

namespace {

namespace hp = hallet_proto;
namespace loop = hp::connection::streams::frame_loop;
using hp::connection::streams::RecvStream;
using kestrune::fuzz::Script;

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr hp::connection::streams::state::StreamsConfig kConfig{8, 8, 64 * 1024, 32 * 1024, 16 * 1024};

// What a write of the client may carry: up to 255 blocks of 64 bytes, made once.
const std::vector<std::uint8_t> kWriteBytes(std::size_t{255} * 64, 0x5a);

void check_bounds(const loop::End& end) {
    check(end.streams.buffered_bytes() <= kConfig.receive_window);
    check(end.streams.assembler_charge() <= 4 * kConfig.receive_window);
    check(end.streams.unacked_bytes() <= kConfig.send_window);
}

// Moves packets one way; false once the receiver closed the connection.
bool exchange(loop::End& from, loop::End& to, loop::Channel& channel, std::uint8_t count) {
    for (std::uint8_t i = 0; i < count; ++i) {
        auto p = from.transmit();
        if (!p) break;
        for (loop::Packet& arrived : channel.send(std::move(*p), from)) {
            if (to.receive(arrived)) return false;
            from.acked(arrived);
        }
    }
    for (loop::Packet& arrived : channel.flush()) {
        if (to.receive(arrived)) return false;
        from.acked(arrived);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script({data, size});
    loop::End client(hp::Side::Client, kConfig);
    loop::End server(hp::Side::Server, kConfig);
    client.streams.set_params(loop::params_of(kConfig));
    server.streams.set_params(loop::params_of(kConfig));
    const std::uint8_t seed = script.byte();
    loop::Channel c2s(seed, 0.1, 0.1);
    loop::Channel s2c(seed + 1u, 0.1, 0.1);
    std::vector<hp::StreamId> opened;
    std::vector<hp::StreamId> accepted;

    for (int steps = 0; steps < 256 && !script.done(); ++steps) {
        const std::uint8_t op = script.byte();
        switch (op % 8) {
            case 0: {  // raw frames from a hostile peer
                const auto bytes = script.take(script.byte());
                if (bytes.empty()) break;
                loop::Packet p;
                p.payload = hp::util::Bytes::copy_from(bytes);
                if (server.receive(p)) return 0;
                break;
            }
            case 1: {  // the client opens a stream
                if (auto id = client.streams.open(hp::Dir::Bi)) opened.push_back(*id);
                break;
            }
            case 2: {  // the client writes to one of its streams
                if (opened.empty()) break;
                const hp::StreamId id = opened[script.byte() % opened.size()];
                (void)client.streams.write(id, std::span(kWriteBytes).first(std::size_t{script.byte()} * 64));
                if (script.byte() % 4 == 0) (void)client.streams.finish(id);
                break;
            }
            case 3: {  // the client resets one of its streams
                if (opened.empty()) break;
                (void)client.streams.reset(opened[script.byte() % opened.size()], hp::VarInt(1), client.pending);
                break;
            }
            case 4:
                if (!exchange(client, server, c2s, script.byte())) return 0;
                break;
            case 5:
                if (!exchange(server, client, s2c, script.byte())) return 0;
                break;
            case 6: {  // the server accepts and reads
                while (auto id = server.streams.accept(hp::Dir::Bi)) accepted.push_back(*id);
                if (accepted.empty()) break;
                const hp::StreamId id = accepted[script.byte() % accepted.size()];
                auto chunks = RecvStream(id, server.streams, server.pending).read(true);
                if (!chunks) break;
                std::size_t budget = std::size_t{script.byte()} * 128;
                while (budget > 0) {
                    auto next = chunks->next(budget);
                    if (!next || !*next) break;
                    budget -= (*next)->bytes.size();
                }
                (void)chunks->finalize();
                break;
            }
            case 7: {  // the server stops a stream
                if (accepted.empty()) break;
                const hp::StreamId id = accepted[script.byte() % accepted.size()];
                (void)RecvStream(id, server.streams, server.pending).stop(hp::VarInt(2));
                break;
            }
        }
        while (client.streams.poll()) {
        }
        while (server.streams.poll()) {
        }
        check_bounds(client);
        check_bounds(server);
    }
    return 0;
}

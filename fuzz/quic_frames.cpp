// A decrypted QUIC packet payload from an untrusted peer, walked frame by frame. Every
// frame prints, an ACK's ranges stay within its largest number, and the frames we have
// encoders for encode to bytes that decode to the same frame.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "hallet_proto/frame.hpp"

namespace {

namespace frame = hallet_proto::frame;
namespace util = hallet_proto::util;

void check(bool condition) {
    if (!condition) std::abort();
}

void check_reencodes(const frame::Frame& f) {
    util::BytesMut out;
    if (const auto* c = f.get<frame::Crypto>()) {
        c->encode(out);
    } else if (const auto* n = f.get<frame::NewConnectionId>()) {
        n->encode(out);
    } else if (const auto* d = f.get<frame::Datagram>()) {
        d->encode(out);
    } else if (const auto* a = f.get<frame::AckFrequency>()) {
        a->encode(out);
    } else if (const auto* close = f.get<frame::Close>()) {
        close->encode(out, 1 << 20);
    } else {
        return;
    }
    auto it = frame::Iter::make(std::move(out).freeze());
    check(it.has_value());
    const auto again = it->next();
    check(again && again->has_value() && **again == f);
    check(!it->next());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto it = frame::Iter::make(util::Bytes::copy_from(std::span(data, size)));
    if (!it) return 0;
    std::size_t frames = 0;
    while (auto next = it->next()) {
        check(++frames <= size);  // every frame takes at least one byte
        if (!*next) {
            (void)fmt::format("{:?} {}", next->error(), next->error());
            check(!it->next());
            break;
        }
        const frame::Frame& f = **next;
        (void)fmt::format("{:?} {}", f, f.ty());
        if (const auto* ack = f.get<frame::Ack>()) {
            for (const frame::AckRange r : ack->ranges()) check(r.smallest <= r.largest && r.largest <= ack->largest);
        }
        check_reencodes(f);
    }
    return 0;
}

// The receive-side cost of the QUIC codec against the packet's decryption: reading the
// header of a 1452-byte 1-RTT packet (header protection removed) and walking its frames
// (an ACK with three ranges and two STREAM frames), against a bare AES-128-GCM open of the
// same payload with OpenSSL. The codec should cost at most about a third of the open.
// The datagram buffer is reused, so no iteration allocates.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <openssl/evp.h>

#include "hallet_proto/frame.hpp"
#include "hallet_proto/packet.hpp"
#include "hallet_proto_tls/crypto/tls/key_schedule.hpp"
#include "support/allocations.hpp"
#include "support/ratio.hpp"

namespace {

namespace hp = hallet_proto;
using hp::util::Bytes;
using hp::util::BytesMut;

constexpr std::size_t kDatagramSize = 1452;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kLocalCidLen = 8;
constexpr std::uint32_t kVersions[] = {1};
const std::array<std::uint8_t, 8> kDcid = {1, 2, 3, 4, 5, 6, 7, 8};

const hp::crypto::Keys& keys() {
    static const hp::crypto::Keys k = hallet_proto_tls::crypto::tls::initial_keys(
        hallet_proto_tls::crypto::TlsVersion::V1, kDcid, hp::Side::Client);
    return k;
}

// A 1-RTT datagram whose header is protected and whose payload is left in the clear (the
// codec walks plaintext; the open baseline below decrypts a sealed copy).
struct Fixture {
    std::vector<std::uint8_t> datagram;  // header protected, payload in the clear, room for the tag
    std::size_t header_len = 0;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture fx;
        BytesMut buf;
        const hp::packet::Header header{
            hp::packet::ShortHeader{false, false, hp::shared::ConnectionId(kDcid), hp::packet::PacketNumber(2, 4242)}};
        const auto partial = header.encode(buf);
        fx.header_len = partial.header_len;
        const hp::frame::PacketRange ranges[] = {{100, 120}, {130, 200}, {210, 4243}};
        hp::frame::Ack::encode(25, ranges, std::nullopt, buf);
        const std::size_t payload_room = kDatagramSize - kTagLen;
        const std::size_t first_len = (payload_room - buf.size()) / 2 - 8;
        hp::frame::StreamMeta{hp::StreamId(0), {1000, 1000 + first_len}, false}.encode(true, buf);
        buf.put_zeros(first_len);
        const std::size_t second_header = 1 + 1 + 4 + 2;  // type, id, offset, length
        const std::size_t second_len = payload_room - buf.size() - second_header;
        hp::frame::StreamMeta{hp::StreamId(4), {70000, 70000 + second_len}, true}.encode(true, buf);
        buf.put_zeros(second_len);
        buf.put_zeros(kTagLen);
        keys().header.local->encrypt(partial.header_len - 2, buf.span());
        fx.datagram.assign(buf.span().begin(), buf.span().end());
        return fx;
    }();
    return f;
}

void BM_HeaderParseAndFrameWalk(benchmark::State& state) {
    const Fixture& fx = fixture();
    BytesMut buf(kDatagramSize);
    std::uint64_t stream_bytes = 0;
    const auto walk = [&] {
        buf.clear();
        buf.put(fx.datagram);
        Bytes payload;
        {
            auto split = hp::packet::PartialDecode::make(std::move(buf), kLocalCidLen, kVersions, true);
            auto packet = std::move(split->first).finish(keys().header.local.get());
            packet->payload.truncate(packet->payload.size() - kTagLen);
            payload = std::move(packet->payload).freeze();
            auto frames = hp::frame::Iter::make(payload);
            while (auto next = frames->next()) {
                const hp::frame::Frame& f = **next;
                if (const auto* ack = f.get<hp::frame::Ack>()) {
                    for (const auto range : ack->ranges()) benchmark::DoNotOptimize(range);
                } else if (const auto* stream = f.get<hp::frame::Stream>()) {
                    stream_bytes += stream->data.size();
                }
            }
        }
        // The packet, its header bytes and its frames are gone: the datagram buffer comes back.
        buf = BytesMut::reclaim(std::move(payload));
    };
    walk();  // warm-up: the buffer reaches its size
    const kestrune::bench::AllocationScope allocations;
    for (auto _ : state) walk();
    allocations.report_per_iteration(state, "allocs_per_packet");
    benchmark::DoNotOptimize(stream_bytes);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDatagramSize));
}

// The baseline: one AES-128-GCM open of the same payload with a context keyed once.
void BM_BareAes128GcmOpen(benchmark::State& state) {
    const Fixture& fx = fixture();
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 12> nonce{};
    key.fill(0x42);
    EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(seal, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
    EVP_DecryptInit_ex(open, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
    const std::span<const std::uint8_t> header(fx.datagram.data(), fx.header_len);
    const std::size_t body_len = fx.datagram.size() - fx.header_len - kTagLen;
    std::vector<std::uint8_t> sealed(fx.datagram.begin() + static_cast<std::ptrdiff_t>(fx.header_len),
                                     fx.datagram.end());
    int len = 0;
    EVP_EncryptUpdate(seal, nullptr, &len, header.data(), static_cast<int>(header.size()));
    EVP_EncryptUpdate(seal, sealed.data(), &len, sealed.data(), static_cast<int>(body_len));
    EVP_EncryptFinal_ex(seal, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_GCM_GET_TAG, kTagLen, sealed.data() + body_len);
    std::vector<std::uint8_t> plain(body_len);
    const kestrune::bench::AllocationScope allocations;
    for (auto _ : state) {
        EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, nonce.data());
        EVP_DecryptUpdate(open, nullptr, &len, header.data(), static_cast<int>(header.size()));
        EVP_DecryptUpdate(open, plain.data(), &len, sealed.data(), static_cast<int>(body_len));
        EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_GCM_SET_TAG, kTagLen, sealed.data() + body_len);
        const int ok = EVP_DecryptFinal_ex(open, plain.data() + len, &len);
        if (ok != 1) {
            state.SkipWithError("the open failed");
            break;
        }
        benchmark::DoNotOptimize(plain.data());
    }
    allocations.report_per_iteration(state, "allocs_per_packet");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDatagramSize));
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
}

BENCHMARK(BM_HeaderParseAndFrameWalk);
BENCHMARK(BM_BareAes128GcmOpen);

}  // namespace

int main(int argc, char** argv) {
    using kestrune::bench::Goal;
    kestrune::bench::add_ratio("header parse + frame walk / AES-128-GCM open", "BM_HeaderParseAndFrameWalk",
                               "BM_BareAes128GcmOpen", Goal::at_most(0.35), kestrune::bench::Timing::Cpu);
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& r) {
        if (const auto* m = r.find("BM_HeaderParseAndFrameWalk")) {
            if (const auto allocs = m->counter("allocs_per_packet"))
                kestrune::bench::print_figure("allocations per packet (codec)", *allocs, Goal::below(0.001));
        }
    });
}

// Packet protection of a 1452-byte 1-RTT packet against the bare OpenSSL AEAD calls on the
// same bytes. Sealing is the AEAD seal plus header protection; opening is header-protection
// removal plus the AEAD open. The bare baselines key an EVP context once and set only the
// nonce per packet; the packet keys, keyed once too, drive the cipher's implementation in
// its provider without the EVP layer's look-ups by name per packet. Each ratio shows what
// the key wrappers and header protection cost, less what that saves. Heap allocations per
// packet are counted after warm-up (none is the goal).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "hallet_proto/crypto/session.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/key_schedule.hpp"
#include "support/allocations.hpp"
#include "support/ratio.hpp"

namespace {

namespace crypto = hallet_proto::crypto;
namespace primitives = hallet_proto_tls::crypto::primitives;
namespace tls = hallet_proto_tls::crypto::tls;
using tls::CipherSuite;

constexpr std::size_t kPacketLen = 1452;
constexpr std::size_t kTagLen = primitives::kAeadTagLen;
// A short header: the first byte (a 2-byte packet number), an 8-byte CID, the packet number.
constexpr std::size_t kPnOffset = 1 + 8;
constexpr std::size_t kHeaderLen = kPnOffset + 2;
constexpr std::uint64_t kPacketNumber = 0x1234;

CipherSuite suite_of(const benchmark::State& state) {
    return state.range(0) == 0 ? CipherSuite::Aes128GcmSha256 : CipherSuite::Chacha20Poly1305Sha256;
}

std::array<std::uint8_t, 32> secret() {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return s;
}

std::vector<std::uint8_t> plain_packet() {
    std::vector<std::uint8_t> packet(kPacketLen);
    packet[0] = 0x41;
    for (std::size_t i = 1; i < kPacketLen - kTagLen; ++i) packet[i] = static_cast<std::uint8_t>(i);
    return packet;
}

// An EVP context keyed with the suite's AEAD, and a nonce set per packet, the way an
// application would use OpenSSL directly.
struct BareAead {
    struct Free {
        void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
    };

    explicit BareAead(CipherSuite suite) : ctx(EVP_CIPHER_CTX_new()) {
        EVP_EncryptInit_ex(ctx.get(), tls::suite_params(suite).aead, nullptr, key.data(), nullptr);
    }

    std::array<std::uint8_t, 32> key{1, 2, 3};
    std::array<std::uint8_t, 12> nonce{9, 8, 7};
    std::unique_ptr<EVP_CIPHER_CTX, Free> ctx;
};

void bare_seal(BareAead& aead, std::span<std::uint8_t> packet) {
    int len = 0;
    EVP_EncryptInit_ex(aead.ctx.get(), nullptr, nullptr, nullptr, aead.nonce.data());
    EVP_EncryptUpdate(aead.ctx.get(), nullptr, &len, packet.data(), kHeaderLen);
    EVP_EncryptUpdate(aead.ctx.get(), packet.data() + kHeaderLen, &len, packet.data() + kHeaderLen,
                      static_cast<int>(kPacketLen - kHeaderLen - kTagLen));
    EVP_EncryptFinal_ex(aead.ctx.get(), packet.data() + kPacketLen - kTagLen, &len);
    EVP_CIPHER_CTX_ctrl(aead.ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen, packet.data() + kPacketLen - kTagLen);
}

bool bare_open(BareAead& aead, std::span<std::uint8_t> packet) {
    int len = 0;
    EVP_DecryptInit_ex(aead.ctx.get(), nullptr, nullptr, nullptr, aead.nonce.data());
    EVP_CIPHER_CTX_ctrl(aead.ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen, packet.data() + kPacketLen - kTagLen);
    EVP_DecryptUpdate(aead.ctx.get(), nullptr, &len, packet.data(), kHeaderLen);
    EVP_DecryptUpdate(aead.ctx.get(), packet.data() + kHeaderLen, &len, packet.data() + kHeaderLen,
                      static_cast<int>(kPacketLen - kHeaderLen - kTagLen));
    return EVP_DecryptFinal_ex(aead.ctx.get(), packet.data() + kHeaderLen, &len) == 1;
}

void BM_BareSeal(benchmark::State& state) {
    BareAead aead(suite_of(state));
    auto packet = plain_packet();
    for (auto _ : state) {
        bare_seal(aead, packet);
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPacketLen));
}

void BM_Seal(benchmark::State& state) {
    const auto s = secret();
    const auto packet_key = tls::packet_key(suite_of(state), s);
    const auto header_key = tls::header_key(suite_of(state), s);
    const auto plain = plain_packet();
    auto packet = plain;
    packet_key->encrypt(kPacketNumber, packet, kHeaderLen);
    const kestrune::bench::AllocationScope allocations;
    for (auto _ : state) {
        // The header as the packet builder wrote it, before protection.
        std::memcpy(packet.data(), plain.data(), kHeaderLen);
        packet_key->encrypt(kPacketNumber, packet, kHeaderLen);
        header_key->encrypt(kPnOffset, packet);
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    allocations.report_per_iteration(state, "allocs_per_packet");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPacketLen));
}

void BM_BareOpen(benchmark::State& state) {
    BareAead aead(suite_of(state));
    auto sealed = plain_packet();
    bare_seal(aead, sealed);
    std::vector<std::uint8_t> packet(kPacketLen);
    for (auto _ : state) {
        std::memcpy(packet.data(), sealed.data(), kPacketLen);
        if (!bare_open(aead, packet)) state.SkipWithError("the packet does not open");
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPacketLen));
}

void BM_Open(benchmark::State& state) {
    const auto s = secret();
    const auto packet_key = tls::packet_key(suite_of(state), s);
    const auto header_key = tls::header_key(suite_of(state), s);
    auto sealed = plain_packet();
    packet_key->encrypt(kPacketNumber, sealed, kHeaderLen);
    header_key->encrypt(kPnOffset, sealed);
    // One buffer reused for every datagram, split into header and payload as the receive
    // path does.
    hallet_proto::util::BytesMut packet(kPacketLen);
    const auto open_one = [&] {
        packet.clear();
        packet.put(sealed);
        header_key->decrypt(kPnOffset, packet.span());
        auto payload = packet.split_off(kHeaderLen);
        return packet_key->decrypt(kPacketNumber, packet.span(), payload).has_value();
    };
    if (!open_one()) {
        state.SkipWithError("the packet does not open");
        return;
    }
    const kestrune::bench::AllocationScope allocations;
    for (auto _ : state) {
        if (!open_one()) state.SkipWithError("the packet does not open");
        benchmark::ClobberMemory();
    }
    allocations.report_per_iteration(state, "allocs_per_packet");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPacketLen));
}

// Argument: 0 = AES-128-GCM, 1 = ChaCha20-Poly1305.
BENCHMARK(BM_BareSeal)->Arg(0)->Arg(1);
BENCHMARK(BM_Seal)->Arg(0)->Arg(1);
BENCHMARK(BM_BareOpen)->Arg(0)->Arg(1);
BENCHMARK(BM_Open)->Arg(0)->Arg(1);

struct Suite {
    const char* label;
    const char* arg;
};
constexpr Suite kSuites[] = {{"AES-128-GCM", "0"}, {"ChaCha20-Poly1305", "1"}};

}  // namespace

int main(int argc, char** argv) {
    for (const auto& suite : kSuites) {
        // Throughput ratios: the baseline's time over ours, in CPU time (one thread, no
        // waiting), which the other processes of a busy machine disturb less than wall time.
        kestrune::bench::add_ratio(std::string("seal + header protection / bare EVP seal (throughput), ") + suite.label,
                                   std::string("BM_BareSeal/") + suite.arg, std::string("BM_Seal/") + suite.arg,
                                   kestrune::bench::Goal::at_least(0.9), kestrune::bench::Timing::Cpu);
        kestrune::bench::add_ratio(
            std::string("header-protection removal + open / bare EVP open (throughput), ") + suite.label,
            std::string("BM_BareOpen/") + suite.arg, std::string("BM_Open/") + suite.arg,
            kestrune::bench::Goal::at_least(0.9), kestrune::bench::Timing::Cpu);
    }
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& reporter) {
        for (const auto& suite : kSuites) {
            for (const char* bench : {"BM_Seal/", "BM_Open/"}) {
                const auto* m = reporter.find(std::string(bench) + suite.arg);
                const auto allocations = m != nullptr ? m->counter("allocs_per_packet") : std::nullopt;
                if (allocations) {
                    kestrune::bench::print_figure(
                        fmt::format("heap allocations per packet, {}{}", bench + 3, suite.label), *allocations);
                }
            }
        }
    });
}

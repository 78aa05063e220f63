#include "http/websocket_protocol/frame.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include <openssl/rand.h>
#include <boost/beast/websocket/error.hpp>

namespace kestrune::http::websocket_protocol {

namespace websocket = boost::beast::websocket;

std::string_view name(MessageKind kind) {
    switch (kind) {
        case MessageKind::Text: return "text";
        case MessageKind::Binary: return "binary";
        case MessageKind::Ping: return "ping";
        case MessageKind::Pong: return "pong";
        case MessageKind::Close: return "close";
    }
    return "unknown";
}

namespace {

// The key repeated over eight bytes, rotated so that byte 0 lines up with `offset`.
std::uint64_t wide_key(MaskKey key, std::size_t offset) noexcept {
    std::array<std::uint8_t, 8> wide{};
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = key[(offset + i) % 4];
    std::uint64_t word;
    std::memcpy(&word, wide.data(), sizeof word);
    return word;
}

}  // namespace

// Built twice, with AVX2 and without; the loader picks the one the processor runs.
[[gnu::target_clones("avx2", "default")]] std::size_t copy_masked(std::uint8_t* out, const std::uint8_t* in,
                                                                  std::size_t length, MaskKey key,
                                                                  std::size_t offset) noexcept {
    const std::uint64_t word_key = wide_key(key, offset);
    std::size_t i = 0;
    // Blocks of 32 and words of 8 bytes keep the key aligned (both multiples of 4). The
    // blocks are the compiler's vector type: this loop is the cost of
    // reading a client's message, and should stay close to a plain copy.
    using Block = std::uint64_t __attribute__((vector_size(32)));
    const Block block_key = {word_key, word_key, word_key, word_key};
    for (; i + sizeof(Block) <= length; i += sizeof(Block)) {
        Block block;
        std::memcpy(&block, in + i, sizeof block);
        block ^= block_key;
        std::memcpy(out + i, &block, sizeof block);
    }
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, in + i, sizeof word);
        word ^= word_key;
        std::memcpy(out + i, &word, sizeof word);
    }
    for (; i < length; ++i) out[i] = in[i] ^ key[(offset + i) % 4];
    return (offset + length) % 4;
}

std::size_t apply_mask(std::span<std::uint8_t> bytes, MaskKey key, std::size_t offset) noexcept {
    return copy_masked(bytes.data(), bytes.data(), bytes.size(), key, offset);
}

MaskKey random_mask_key() {
    // The keys come from the TLS library's generator 64 at a time, a stock per thread: each
    // call into it costs a system call of its own (its check for a fork), and a client masks
    // every frame it sends. A key is taken once; the gateway never forks after start-up.
    constexpr std::size_t kStockBytes = 64 * sizeof(MaskKey);
    struct Stock {
        std::array<std::uint8_t, kStockBytes> bytes{};
        std::size_t taken = kStockBytes;  // empty until the first key
    };
    thread_local Stock stock;
    if (stock.taken == stock.bytes.size()) {
        if (RAND_bytes(stock.bytes.data(), static_cast<int>(stock.bytes.size())) != 1) {
            throw std::runtime_error("the system's random source failed");
        }
        stock.taken = 0;
    }
    MaskKey key{};
    std::memcpy(key.data(), stock.bytes.data() + stock.taken, key.size());
    stock.taken += key.size();
    return key;
}

std::size_t write_frame_header(std::span<std::uint8_t, kMaxFrameHeader> out, Opcode opcode, bool fin,
                               std::uint64_t length, const MaskKey* mask) noexcept {
    std::size_t size = 0;
    out[size++] = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
    const std::uint8_t mask_bit = mask != nullptr ? 0x80 : 0x00;
    if (length < 126) {
        out[size++] = static_cast<std::uint8_t>(mask_bit | length);
    } else if (length <= 0xFFFF) {
        out[size++] = mask_bit | 126;
        out[size++] = static_cast<std::uint8_t>(length >> 8);
        out[size++] = static_cast<std::uint8_t>(length);
    } else {
        out[size++] = mask_bit | 127;
        for (int shift = 56; shift >= 0; shift -= 8) out[size++] = static_cast<std::uint8_t>(length >> shift);
    }
    if (mask != nullptr) {
        std::memcpy(out.data() + size, mask->data(), mask->size());
        size += mask->size();
    }
    return size;
}

Opcode opcode_of(MessageKind kind) noexcept {
    switch (kind) {
        case MessageKind::Text: return Opcode::Text;
        case MessageKind::Binary: return Opcode::Binary;
        case MessageKind::Ping: return Opcode::Ping;
        case MessageKind::Pong: return Opcode::Pong;
        case MessageKind::Close: return Opcode::Close;
    }
    return Opcode::Binary;
}

std::string close_payload(const std::optional<CloseFrame>& close) {
    std::string payload;
    if (!close) return payload;
    payload.reserve(2 + close->reason.size());
    payload.push_back(static_cast<char>(close->code >> 8));
    payload.push_back(static_cast<char>(close->code & 0xFF));
    payload += close->reason;
    return payload;
}

void append_message_frames(std::string& out, const Message& message, Role role) {
    const std::string closing = message.kind == MessageKind::Close ? close_payload(message.close) : std::string();
    const std::string& payload = message.kind == MessageKind::Close ? closing : message.payload;
    Opcode opcode = opcode_of(message.kind);
    std::size_t done = 0;
    do {
        const std::size_t length = std::min(payload.size() - done, kFrameLimit);
        const bool fin = done + length == payload.size();
        std::array<std::uint8_t, kMaxFrameHeader> header{};
        const MaskKey key = role == Role::Client ? random_mask_key() : MaskKey{};
        const std::size_t header_size = write_frame_header(header, opcode, fin, length,
                                                           role == Role::Client ? &key : nullptr);
        out.append(reinterpret_cast<const char*>(header.data()), header_size);
        const std::size_t at = out.size();
        out.append(payload, done, length);
        if (role == Role::Client) apply_mask({reinterpret_cast<std::uint8_t*>(out.data()) + at, length}, key, 0);
        done += length;
        opcode = Opcode::Continuation;
    } while (done < payload.size());
}

std::uint16_t close_code_for(std::error_code fault) noexcept {
    if (fault == boost::system::error_code(websocket::error::message_too_big)) return 1009;
    if (fault == boost::system::error_code(websocket::error::bad_frame_payload) ||
        fault == boost::system::error_code(websocket::error::bad_close_payload)) {
        return 1007;
    }
    return 1002;
}

}  // namespace kestrune::http::websocket_protocol

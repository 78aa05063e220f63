#pragma once

// The record of a PROXY header: the client and destination addresses, the transport and
// the values of the TLVs the gateway knows. Texts read straight from a TLV borrow the
// parsed buffer, so a header can be examined without copying; `into_owned` makes a
// record that outlives the buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ppv2_parser/socket_address.hpp"

namespace ppv2_parser::connection_metadata {

// A text that either borrows bytes owned elsewhere or owns its own copy. A short owned
// text (the ids the parser formats from numbers) is kept inline, so formatting one
// allocates nothing.
class CowText {
public:
    // The longest text kept inline: a 64-bit number's 20 decimal digits, or its 16
    // hexadecimal digits behind a "0", fit.
    static constexpr std::size_t kInlineCapacity = 23;

    CowText() = default;
    static CowText borrowed(std::string_view text) { return CowText(Storage(std::in_place_index<0>, text)); }
    static CowText owned(std::string text) { return CowText(Storage(std::in_place_index<1>, std::move(text))); }

    [[nodiscard]] std::string_view view() const {
        switch (storage_.index()) {
            case 0: return std::get<0>(storage_);
            case 1: return std::get<1>(storage_);
            default: return std::get<2>(storage_).view();
        }
    }
    [[nodiscard]] bool is_borrowed() const { return storage_.index() == 0; }
    // Replaces the text in place: with a view of bytes owned elsewhere, with an empty
    // owned text to be filled through the returned reference, or with a copy of a short
    // text (at most kInlineCapacity bytes; a longer one is owned on the heap).
    void set_borrowed(std::string_view text) { storage_.emplace<0>(text); }
    std::string& set_owned() { return storage_.emplace<1>(); }
    void set_short(std::string_view text) {
        if (text.size() > kInlineCapacity) {
            storage_.emplace<1>(text);
            return;
        }
        auto& inline_text = storage_.emplace<2>();
        text.copy(inline_text.bytes, text.size());
        inline_text.size = static_cast<std::uint8_t>(text.size());
    }
    // The same text, owning its bytes.
    [[nodiscard]] CowText into_owned() const& {
        if (is_borrowed()) return owned(std::string(view()));
        return *this;
    }
    [[nodiscard]] CowText into_owned() && {
        if (is_borrowed()) return owned(std::string(view()));
        return std::move(*this);
    }
    [[nodiscard]] std::string to_string() const { return std::string(view()); }

    friend bool operator==(const CowText& a, const CowText& b) { return a.view() == b.view(); }
    friend bool operator==(const CowText& a, std::string_view b) { return a.view() == b; }

private:
    struct InlineText {
        char bytes[kInlineCapacity];
        std::uint8_t size = 0;
        [[nodiscard]] std::string_view view() const { return {bytes, size}; }
    };
    using Storage = std::variant<std::string_view, std::string, InlineText>;
    explicit CowText(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_;
};

enum class Ppv2TransportProtocol : std::uint8_t { Tcp, Udp };

// "Tcp" or "Udp".
std::string_view debug_text(Ppv2TransportProtocol transport);

struct Ppv2ProxiedConnection {
    SocketAddress source;  // the client as the load balancer saw it
    SocketAddress dest;    // the address the client connected to
    Ppv2TransportProtocol transport = Ppv2TransportProtocol::Tcp;
    std::optional<std::uint32_t> crc32;                          // TLV 0x03, stored, never verified
    std::optional<CowText> vpc_endpoint_id;                      // 0xEA / 0x01
    std::optional<CowText> airport_code;                         // 0xEA / 0x02
    std::optional<CowText> source_qesh;                          // 0xEC / 0x01
    std::optional<std::uint64_t> connection_id;                  // 0xEC / 0x03
    std::optional<CowText> internal_vpc_id;                      // 0xEC / 0x04
    std::optional<CowText> ombrine_vpce_id;                      // 0xEC / 0x20 (composite)
    std::optional<CowText> ombrine_vpc_id;                       // composite
    std::optional<CowText> ombrine_frell_account_id;             // composite
    std::optional<CowText> ombrine_vpc_endpoint_policy_version;  // composite
    std::optional<std::uint16_t> ombrile_vpc_flags;              // composite
    std::uint32_t skipped_unknown_tlvs = 0;
    std::uint32_t skipped_frell_public_tlvs = 0;
    std::uint32_t skipped_frell_internal_tlvs = 0;

    // A record that owns every text (borrowed ones are copied).
    [[nodiscard]] Ppv2ProxiedConnection into_owned() const&;
    [[nodiscard]] Ppv2ProxiedConnection into_owned() &&;
    // A deep copy: owned texts are copied, borrowed ones keep borrowing the same buffer.
    [[nodiscard]] Ppv2ProxiedConnection clone() const { return *this; }
    // True when no text borrows the parsed buffer.
    [[nodiscard]] bool owns_all_texts() const;

    // "Ppv2ProxiedConnection { source: 203.0.113.9:555, dest: ..., crc32: None, ... }".
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const Ppv2ProxiedConnection&, const Ppv2ProxiedConnection&) = default;
};

}  // namespace ppv2_parser::connection_metadata

namespace ppv2_parser {
using connection_metadata::CowText;
using connection_metadata::Ppv2ProxiedConnection;
using connection_metadata::Ppv2TransportProtocol;
}  // namespace ppv2_parser

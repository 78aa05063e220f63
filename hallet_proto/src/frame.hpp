#pragma once

// QUIC frames inside a decrypted packet payload (RFC 9000 section 19, RFC 9221 DATAGRAM,
// the ACK-frequency extension): the decoded records, the decoder `Iter` and the encoders
// whose layout takes more than a few writes. Decoded data, tokens, reasons and ACK ranges
// are slices of the payload, never copies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "hallet_proto/coding.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::frame {

inline constexpr std::size_t kResetTokenSize = 16;
using ResetTokenBytes = std::array<std::uint8_t, kResetTokenSize>;

struct Padding {
    friend bool operator==(const Padding&, const Padding&) = default;
};
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct ImmediateAck {
    friend bool operator==(const ImmediateAck&, const ImmediateAck&) = default;
};
struct HandshakeDone {
    friend bool operator==(const HandshakeDone&, const HandshakeDone&) = default;
};

struct EcnCounts {
    std::uint64_t ect0 = 0;
    std::uint64_t ect1 = 0;
    std::uint64_t ce = 0;
    friend bool operator==(const EcnCounts&, const EcnCounts&) = default;
};

// A half-open range [start, end) of packet numbers, as the sender's range set holds them.
struct PacketRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const PacketRange&, const PacketRange&) = default;
};

// An inclusive range of acknowledged packet numbers.
struct AckRange {
    std::uint64_t smallest = 0;
    std::uint64_t largest = 0;
    friend bool operator==(const AckRange&, const AckRange&) = default;
};

// The acknowledged ranges of an ACK, highest first, walked from the validated wire form
// without allocating.
class AckRanges {
public:
    class iterator {
    public:
        using value_type = AckRange;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        AckRange operator*() const noexcept { return current_; }
        iterator& operator++() noexcept;
        iterator operator++(int) noexcept {
            iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.done_ == b.done_; }

    private:
        friend class AckRanges;
        iterator(std::span<const std::uint8_t> encoded, std::uint64_t largest) noexcept;
        void step() noexcept;

        coding::Reader reader_{std::span<const std::uint8_t>{}};
        std::uint64_t next_largest_ = 0;
        AckRange current_;
        bool done_ = true;
    };

    AckRanges(std::span<const std::uint8_t> encoded, std::uint64_t largest) noexcept
        : encoded_(encoded), largest_(largest) {}
    [[nodiscard]] iterator begin() const noexcept { return {encoded_, largest_}; }
    [[nodiscard]] iterator end() const noexcept { return {}; }

private:
    std::span<const std::uint8_t> encoded_;
    std::uint64_t largest_;
};

struct Ack {
    std::uint64_t largest = 0;
    std::uint64_t delay = 0;  // as on the wire, before the peer's ack delay exponent
    util::Bytes encoded_ranges;
    std::optional<EcnCounts> ecn;

    [[nodiscard]] AckRanges ranges() const noexcept { return {encoded_ranges.span(), largest}; }

    // Writes ACK (or ACK_ECN with `ecn`). `ranges` ascending, not empty; `delay` already
    // scaled down by our ack delay exponent.
    static void encode(std::uint64_t delay, std::span<const PacketRange> ranges, const std::optional<EcnCounts>& ecn,
                       util::BytesMut& out);

    friend bool operator==(const Ack&, const Ack&) = default;
};

struct ResetStream {
    StreamId id;
    VarInt error_code;
    VarInt final_offset;
    friend bool operator==(const ResetStream&, const ResetStream&) = default;
};

struct StopSending {
    StreamId id;
    VarInt error_code;
    friend bool operator==(const StopSending&, const StopSending&) = default;
};

struct Crypto {
    std::uint64_t offset = 0;
    util::Bytes data;

    void encode(util::BytesMut& out) const;
    friend bool operator==(const Crypto&, const Crypto&) = default;
};

struct NewToken {
    util::Bytes token;
    friend bool operator==(const NewToken&, const NewToken&) = default;
};

struct Stream {
    StreamId id;
    std::uint64_t offset = 0;
    bool fin = false;
    util::Bytes data;
    friend bool operator==(const Stream&, const Stream&) = default;
};

// What a sender keeps of a STREAM frame it wrote: no data.
struct StreamMeta {
    StreamId id;
    PacketRange offsets;  // [start, end) of stream offsets
    bool fin = false;

    // The type and header fields only; the caller appends the data.
    void encode(bool length, util::BytesMut& out) const;
};

struct MaxData {
    VarInt value;
    friend bool operator==(const MaxData&, const MaxData&) = default;
};
struct MaxStreamData {
    StreamId id;
    std::uint64_t offset = 0;
    friend bool operator==(const MaxStreamData&, const MaxStreamData&) = default;
};
struct MaxStreams {
    Dir dir = Dir::Bi;
    std::uint64_t count = 0;
    friend bool operator==(const MaxStreams&, const MaxStreams&) = default;
};
struct DataBlocked {
    std::uint64_t offset = 0;
    friend bool operator==(const DataBlocked&, const DataBlocked&) = default;
};
struct StreamDataBlocked {
    StreamId id;
    std::uint64_t offset = 0;
    friend bool operator==(const StreamDataBlocked&, const StreamDataBlocked&) = default;
};
struct StreamsBlocked {
    Dir dir = Dir::Bi;
    std::uint64_t limit = 0;
    friend bool operator==(const StreamsBlocked&, const StreamsBlocked&) = default;
};

struct NewConnectionId {
    std::uint64_t sequence = 0;
    std::uint64_t retire_prior_to = 0;
    shared::ConnectionId id;
    ResetTokenBytes reset_token{};

    void encode(util::BytesMut& out) const;
    friend bool operator==(const NewConnectionId&, const NewConnectionId&) = default;
};

struct RetireConnectionId {
    std::uint64_t sequence = 0;
    friend bool operator==(const RetireConnectionId&, const RetireConnectionId&) = default;
};
struct PathChallenge {
    std::uint64_t value = 0;
    friend bool operator==(const PathChallenge&, const PathChallenge&) = default;
};
struct PathResponse {
    std::uint64_t value = 0;
    friend bool operator==(const PathResponse&, const PathResponse&) = default;
};

struct ConnectionClose {
    transport_error::Code error_code;
    std::optional<Type> frame_type;  // absent when unknown (0 on the wire)
    util::Bytes reason;

    // Writes the frame, cutting the reason so that the frame takes at most `max_len` bytes.
    void encode(util::BytesMut& out, std::size_t max_len) const;
    friend bool operator==(const ConnectionClose&, const ConnectionClose&) = default;
};

struct ApplicationClose {
    VarInt error_code;
    util::Bytes reason;

    void encode(util::BytesMut& out, std::size_t max_len) const;
    friend bool operator==(const ApplicationClose&, const ApplicationClose&) = default;
};

struct Close {
    std::variant<ConnectionClose, ApplicationClose> value;

    // Writes the close frame within `max_len` bytes, cutting the reason. `max_len` must
    // leave room for the frame without its reason (the process stops otherwise).
    void encode(util::BytesMut& out, std::size_t max_len) const;
    friend bool operator==(const Close&, const Close&) = default;
};

struct Datagram {
    util::Bytes data;

    // The encoded size: the type, with `length` the data length's varint, and the data.
    [[nodiscard]] std::size_t size(bool length) const;
    // Writes the DATAGRAM frame with its Length field (type 0x31).
    void encode(util::BytesMut& out) const;
    friend bool operator==(const Datagram&, const Datagram&) = default;
};

struct AckFrequency {
    VarInt sequence;
    VarInt ack_eliciting_threshold;
    VarInt request_max_ack_delay;  // microseconds
    VarInt reordering_threshold;

    void encode(util::BytesMut& out) const;
    friend bool operator==(const AckFrequency&, const AckFrequency&) = default;
};

struct Frame {
    using Variant =
        std::variant<Padding, Ping, Ack, ResetStream, StopSending, Crypto, NewToken, Stream, MaxData, MaxStreamData,
                     MaxStreams, DataBlocked, StreamDataBlocked, StreamsBlocked, NewConnectionId, RetireConnectionId,
                     PathChallenge, PathResponse, Close, Datagram, AckFrequency, ImmediateAck, HandshakeDone>;
    Variant value;

    // The type by which the frame is named in logs and errors.
    [[nodiscard]] Type ty() const noexcept;
    template <class T>
    [[nodiscard]] const T* get() const noexcept {
        return std::get_if<T>(&value);
    }
    friend bool operator==(const Frame&, const Frame&) = default;
};

// Why a frame could not be decoded: one of "unexpected end", "invalid frame ID", "malformed".
struct InvalidFrame {
    std::optional<Type> ty;
    std::string_view reason;
    friend bool operator==(const InvalidFrame&, const InvalidFrame&) = default;
};

// FRAME_ENCODING_ERROR naming the frame type and the decoder's reason.
[[nodiscard]] transport_error::Error to_transport_error(const InvalidFrame& e);

inline constexpr std::string_view kUnexpectedEnd = "unexpected end";
inline constexpr std::string_view kInvalidFrameId = "invalid frame ID";
inline constexpr std::string_view kMalformed = "malformed";

// Walks a payload frame by frame. After an InvalidFrame it yields nothing more.
class Iter {
public:
    // PROTOCOL_VIOLATION "packet payload is empty" for an empty payload.
    [[nodiscard]] static std::expected<Iter, transport_error::Error> make(util::Bytes payload);

    // The next frame, an InvalidFrame, or nothing at the end.
    [[nodiscard]] std::optional<std::expected<Frame, InvalidFrame>> next();

private:
    explicit Iter(util::Bytes payload) : reader_(std::move(payload)) {}
    // Decodes the fields of a frame of type `ty` into `out`; the failure's text, or empty.
    [[nodiscard]] std::string_view decode(Type ty, Frame& out);
    [[nodiscard]] coding::Decoded<util::Bytes> take_len();

    coding::Reader reader_;
    std::optional<Type> last_type_;
};

// Bytes from the peer (a close reason) as UTF-8 text, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8_text(std::span<const std::uint8_t> bytes);

// Validates the ranges of an ACK in place: the First ACK Range and `count` Gap / Length
// pairs, none reaching below packet number 0.
[[nodiscard]] std::expected<void, std::string_view> scan_ack_blocks(coding::Reader& r, std::uint64_t largest,
                                                                    std::uint64_t count) noexcept;

}  // namespace hallet_proto::frame

template <>
struct fmt::formatter<hallet_proto::frame::ConnectionClose> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::frame::ConnectionClose& c, fmt::format_context& ctx) const -> decltype(ctx.out());
};

template <>
struct fmt::formatter<hallet_proto::frame::ApplicationClose> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::frame::ApplicationClose& c, fmt::format_context& ctx) const -> decltype(ctx.out());
};

template <>
struct fmt::formatter<hallet_proto::frame::Close> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::frame::Close& c, fmt::format_context& ctx) const -> decltype(ctx.out());
};

template <>
struct fmt::formatter<hallet_proto::frame::InvalidFrame> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::frame::InvalidFrame& e, fmt::format_context& ctx) const -> decltype(ctx.out());
};

// Debug only: the variant name with the record's fields.
template <>
struct fmt::formatter<hallet_proto::frame::Frame> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::frame::Frame& f, fmt::format_context& ctx) const -> decltype(ctx.out());
};

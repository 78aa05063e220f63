/*
 * Turns QUIC packet payloads into frame records, writes the records with longer layouts, and
 * renders them as text. Iter::next reads a type and hands it to decode, which pulls the fields
 * through a Fields helper on the same reader and stores the record only if no field ran past the
 * end. A failure clears the reader, so the walk stops there. ACK ranges are validated once by
 * scan_ack_blocks and later walked without checks by AckRanges::iterator, so the two must agree on
 * the layout. Close frames are written against a byte budget that trims the reason.
 */
#include "hallet_proto/frame.hpp"

#include <algorithm>
#include <string>

#include "common/logging/log.hpp"

namespace hallet_proto::frame {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::frame";

// Reads the fields of one frame. The first field that runs past the payload marks the
// whole frame as cut short; the values read after that are meaningless and dropped.
class Fields {
public:
    // Borrows the Iter's reader instead of copying it: fields read here advance the same position
    // that decode uses directly for padding and ACK ranges.
    explicit Fields(coding::Reader& r) noexcept : r_(r) {}

    // A 0 from a getter can be a real zero or a missing field. Test this before a value decides
    // anything.
    [[nodiscard]] bool cut_short() const noexcept { return cut_short_; }

    // The failure is sticky: once a field is missing, later calls read nothing and return 0. A
    // record can thus be filled field by field and tested once, in done().
    std::uint64_t varint() noexcept {
        if (cut_short_) return 0;
        const auto v = varint::read(r_);
        if (!v) cut_short_ = true;
        return v.value_or(0);
    }
    VarInt var() noexcept { return VarInt::from_u64(varint()).value_or(VarInt()); }
    StreamId stream_id() noexcept { return StreamId(varint()); }
    std::uint8_t u8() noexcept {
        if (cut_short_) return 0;
        const auto v = r_.u8();
        if (!v) cut_short_ = true;
        return v.value_or(0);
    }
    std::uint64_t u64() noexcept {
        if (cut_short_) return 0;
        const auto v = r_.u64();
        if (!v) cut_short_ = true;
        return v.value_or(0);
    }
    // Gives exactly n bytes, or an empty span once the frame is cut short, so a caller that counts
    // on the size must test cut_short() first.
    std::span<const std::uint8_t> take(std::size_t n) noexcept {
        if (cut_short_) return {};
        const auto v = r_.take(n);
        if (!v) cut_short_ = true;
        return v.value_or(std::span<const std::uint8_t>{});
    }
    // A varint length, then that many bytes, shared with the payload.
    util::Bytes take_len() {
        const std::uint64_t n = varint();
        if (cut_short_) return {};
        // Compared in 64 bits before the cast: where size_t has 32 bits, a claimed length of 2^32
        // + 1 would otherwise shrink to 1. The test is also what allows the unchecked dereference
        // below.
        if (n > r_.remaining()) {
            cut_short_ = true;
            return {};
        }
        return *r_.take_bytes(static_cast<std::size_t>(n));
    }
    // Does not look at cut_short_. The caller tests it first, or calls this before any other
    // field.
    util::Bytes take_remaining() { return r_.take_rest(); }

private:
    coding::Reader& r_;
    bool cut_short_ = false;
};

// Stores a whole record in `out`; a record whose fields ran past the payload is cut short.
template <class T>
std::string_view done(const Fields& f, Frame& out, T&& record) {
    if (f.cut_short()) return kUnexpectedEnd;
    // T is deduced as a reference when a named record is passed, and decay_t strips that to find
    // the variant alternative. On the failure path above, `out` keeps its previous value.
    out.value.emplace<std::decay_t<T>>(std::forward<T>(record));
    return {};
}

// A close reason is cut to `budget` bytes: never below zero (the caller leaves room for
// the frame without its reason).
std::size_t reason_budget(std::size_t max_len, std::size_t fixed, std::size_t reason_len) {
    // Tested before the subtraction, which is unsigned: it would wrap to a huge number and let the
    // whole reason through. With max_len 30, fixed 5 and a 40-byte reason, the result is 25.
    if (max_len < fixed) KLOG_FATAL("a close frame within {} bytes needs at least {}", max_len, fixed);
    return std::min(reason_len, max_len - fixed);
}

// n must not exceed the reason's size, which reason_budget ensures. The length written is that of
// the cut reason. The cut counts bytes, so it can split a UTF-8 character; lossy_utf8_text copes
// with such a tail.
void write_reason(util::BytesMut& out, const util::Bytes& reason, std::size_t n) {
    varint::write(out, n);
    out.put(reason.span().first(n));
}

}  // namespace

// Walks the bytes one sequence at a time and copies valid ones unchanged. For 61 e2 82 62, e2 82
// is a valid start with no third byte, so the result is "a", one U+FFFD, "b".
std::string lossy_utf8_text(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Only a starting size: a single invalid byte becomes three bytes of output, so the string can
    // still grow.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // The length of the sequence the lead byte opens and the range its second byte
        // must be in (which rules out overlong forms, surrogates and values past U+10FFFF).
        std::size_t len = 0;
        std::uint8_t lo = 0x80, hi = 0xbf;
        // Leads 0x80 to 0xc1 and 0xf5 to 0xff match no branch and keep len at 0, which skips the
        // loop below and replaces that byte alone.
        if (lead >= 0xc2 && lead <= 0xdf)
            len = 2;
        else if (lead == 0xe0)
            len = 3, lo = 0xa0;
        else if (lead == 0xed)
            len = 3, hi = 0x9f;
        else if (lead >= 0xe1 && lead <= 0xef)
            len = 3;
        else if (lead == 0xf0)
            len = 4, lo = 0x90;
        else if (lead >= 0xf1 && lead <= 0xf3)
            len = 4;
        else if (lead == 0xf4)
            len = 4, hi = 0x8f;
        // Counts the lead byte itself, so i moves forward by at least one on every pass and the
        // outer loop ends.
        std::size_t matched = 1;
        while (len != 0 && matched < len && i + matched < bytes.size()) {
            const std::uint8_t b = bytes[i + matched];
            // Only the second byte has the narrowed range; later ones need just the 10xxxxxx
            // pattern. The byte that fails is not counted, so it is tried again as a lead: e0 80
            // gives two replacements, one for each byte.
            if (matched == 1 ? (b < lo || b > hi) : (b & 0xc0) != 0x80) break;
            ++matched;
        }
        if (len != 0 && matched == len) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
        } else {
            out += "\xef\xbf\xbd";  // U+FFFD for the longest valid prefix, or the lone byte
        }
        i += matched;
    }
    return out;
}

// Loads the first range at once, so the iterator can be dereferenced straight after begin(). With
// no encoded bytes it is already equal to end().
AckRanges::iterator::iterator(std::span<const std::uint8_t> encoded, std::uint64_t largest) noexcept
    : reader_(encoded), next_largest_(largest), done_(false) {
    step();
}

// Reads one range length and then, ahead of time, the gap to the next range. With largest 100 and
// the encoded values 5, 3, 2, the first step yields 95..=100 and sets the next largest to 95 - 3 -
// 2 = 90; the second yields 88..=90.
void AckRanges::iterator::step() noexcept {
    if (reader_.empty()) {
        // Iterators compare by this flag alone, so setting it is what ends a range-for loop.
        done_ = true;
        return;
    }
    // The decoder validated these bytes: every range length is there and stays above 0.
    const std::uint64_t len = varint::read(reader_).value_or(0);
    current_ = {next_largest_ - len, next_largest_};
    // The last range has no gap after it. The read then fails, next_largest_ stays as it is, and
    // the following step finds the reader empty.
    if (const auto gap = varint::read(reader_)) next_largest_ = next_largest_ - len - *gap - 2;
}

AckRanges::iterator& AckRanges::iterator::operator++() noexcept {
    step();
    return *this;
}

// Tracks the lowest packet number reached so far and refuses any step that would go below 0. On
// success the reader stands just past the last pair, and decode uses that position to slice out
// the ranges.
std::expected<void, std::string_view> scan_ack_blocks(coding::Reader& r, std::uint64_t largest,
                                                      std::uint64_t count) noexcept {
    const auto first = varint::read(r);
    if (!first) return std::unexpected(kUnexpectedEnd);
    // The first range counts down from `largest`: with largest 4, a length of 4 reaches packet 0
    // and a length of 5 is malformed.
    if (*first > largest) return std::unexpected(kMalformed);
    std::uint64_t smallest = largest - *first;
    // Each pair takes at least two bytes: a count larger than that cannot be honest, and
    // the loop below ends at the payload's end anyway, whatever the count claims.
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto gap = varint::read(r);
        if (!gap) return std::unexpected(kUnexpectedEnd);
        // The next range's top is smallest - gap - 2. The test is split in two so that neither
        // subtraction can wrap: from smallest 5, a gap of 3 lands on 0 and a gap of 4 is refused.
        if (smallest < 2 || smallest - 2 < *gap) return std::unexpected(kMalformed);
        smallest -= *gap + 2;
        const auto len = varint::read(r);
        if (!len) return std::unexpected(kUnexpectedEnd);
        if (smallest < *len) return std::unexpected(kMalformed);
        smallest -= *len;
    }
    return {};
}

// The wire order is highest range first, so the ascending input is walked from the back. For [1,3)
// and [5,8) it writes largest 7, the delay, one further range, first length 2, then gap 1 (packets
// 3 and 4 are missing) and length 1.
void Ack::encode(std::uint64_t delay, std::span<const PacketRange> ranges, const std::optional<EcnCounts>& ecn,
                 util::BytesMut& out) {
    // Has to come first: back() on an empty span is undefined, and size() - 1 would wrap.
    if (ranges.empty()) KLOG_FATAL("an ACK frame for an empty range set");
    const PacketRange& top = ranges.back();
    varint::write(out, ecn ? Type::ACK_ECN.code : Type::ACK.code);
    // `end` is exclusive, so the highest acknowledged packet is end - 1. The lengths below also
    // count one less than the packets covered, which requires every range to hold at least one
    // packet.
    varint::write(out, top.end - 1);
    varint::write(out, delay);
    varint::write(out, ranges.size() - 1);
    varint::write(out, top.end - 1 - top.start);
    std::uint64_t prev = top.start;
    for (auto it = ranges.rbegin() + 1; it != ranges.rend(); ++it) {
        // The wire gap is one less than the number of missing packets. Ranges that touch would
        // make this wrap, so neighbours must be separated by at least one packet.
        varint::write(out, prev - it->end - 1);
        varint::write(out, it->end - 1 - it->start);
        prev = it->start;
    }
    // Must follow the same condition as the type written above, because decode reads the three
    // counts only for the ECN type.
    if (ecn) {
        varint::write(out, ecn->ect0);
        varint::write(out, ecn->ect1);
        varint::write(out, ecn->ce);
    }
}

void Crypto::encode(util::BytesMut& out) const {
    varint::write(out, Type::CRYPTO.code);
    varint::write(out, offset);
    // CRYPTO has no form without a length, unlike STREAM, so the length is written even when the
    // frame ends the packet.
    varint::write(out, data.size());
    out.put(data);
}

// The low three type bits say which fields follow: with fin, a length and a start of 100 the type
// is 0x08 | 1 | 2 | 4 = 0x0f. Without `length` the receiver takes everything up to the payload's
// end as data, so the frame must be the packet's last.
void StreamMeta::encode(bool length, util::BytesMut& out) const {
    std::uint64_t ty = Type::STREAM.code;
    if (fin) ty |= 0x01;
    if (length) ty |= 0x02;
    if (offsets.start != 0) ty |= 0x04;
    varint::write(out, ty);
    varint::write(out, id.value());
    // Left out at offset 0 under the same test that sets bit 0x04. The two must stay paired, or
    // the receiver would take the next bytes for an offset.
    if (offsets.start != 0) varint::write(out, offsets.start);
    if (length) varint::write(out, offsets.end - offsets.start);
}

void NewConnectionId::encode(util::BytesMut& out) const {
    varint::write(out, Type::NEW_CONNECTION_ID.code);
    varint::write(out, sequence);
    varint::write(out, retire_prior_to);
    // The id length is a plain byte, not a varint. decode refuses 0 and anything above kMaxSize,
    // and also a retire_prior_to greater than the sequence.
    out.put_u8(static_cast<std::uint8_t>(id.size()));
    out.put(id.bytes());
    out.put(reset_token);
}

// The frame's fixed part is the type, the error code and (transport form) the frame type
// and the reason's length. The count assumes a type byte and a code of at most two bytes,
// plus what a longer code takes beyond two, so the frame never exceeds max_len.
void ConnectionClose::encode(util::BytesMut& out, std::size_t max_len) const {
    // An unknown frame type goes out as 0, which decode turns back into an absent one.
    const std::uint64_t ty = frame_type ? frame_type->code : 0;
    // Yields 0 for a code of one or two bytes, 2 for a four-byte code and 6 for an eight-byte one.
    const std::size_t code_extra = varint::size_of(error_code.value) -
                                   std::min<std::size_t>(2, varint::size_of(error_code.value));
    // The length field is sized for the uncut reason, and a shorter one never needs more. A
    // one-byte code, no frame type and a 100-byte reason give 3 + 0 + 1 + 2 = 6; within 50 bytes,
    // 44 bytes of the reason remain and the frame takes 48.
    const std::size_t fixed = 3 + code_extra + varint::size_of(ty) + varint::size_of(reason.size());
    const std::size_t n = reason_budget(max_len, fixed, reason.size());
    varint::write(out, Type::CONNECTION_CLOSE.code);
    varint::write(out, error_code.value);
    varint::write(out, ty);
    write_reason(out, reason, n);
}

void ApplicationClose::encode(util::BytesMut& out, std::size_t max_len) const {
    const std::size_t code_size = error_code.size();
    // The same count as for the transport form, less the frame type, which an application close
    // does not carry.
    const std::size_t fixed = 3 + (code_size - std::min<std::size_t>(2, code_size)) + varint::size_of(reason.size());
    const std::size_t n = reason_budget(max_len, fixed, reason.size());
    varint::write(out, Type::APPLICATION_CLOSE.code);
    error_code.encode(out);
    write_reason(out, reason, n);
}

void Close::encode(util::BytesMut& out, std::size_t max_len) const {
    std::visit([&](const auto& close) { close.encode(out, max_len); }, value);
}

// For 100 bytes of data this is 1 + 2 + 100 = 103 with the length and 101 without, since a varint
// needs two bytes from 64 upwards.
std::size_t Datagram::size(bool length) const { return 1 + (length ? varint::size_of(data.size()) : 0) + data.size(); }

void Datagram::encode(util::BytesMut& out) const {
    // The low bit selects the form with a length, so the frame may be followed by others and takes
    // size(true) bytes.
    varint::write(out, Type::DATAGRAM.code | 1);
    varint::write(out, data.size());
    out.put(data);
}

void AckFrequency::encode(util::BytesMut& out) const {
    // The code 0xaf is above 63, so as a varint the type takes two bytes. The four fields must
    // keep the order in which decode reads them.
    varint::write(out, Type::ACK_FREQUENCY.code);
    sequence.encode(out);
    ack_eliciting_threshold.encode(out);
    request_max_ack_delay.encode(out);
    reordering_threshold.encode(out);
}

// Derived from the record, not remembered from the wire, so it can differ from the type received:
// an ACK with ECN counts reports ACK, and a STREAM loses its length bit, as well as its offset bit
// when the offset is 0. The visitor has no catch-all, so a new alternative in Frame::Variant does
// not compile until it is named here.
Type Frame::ty() const noexcept {
    struct Visitor {
        Type operator()(const Padding&) const { return Type::PADDING; }
        Type operator()(const Ping&) const { return Type::PING; }
        Type operator()(const Ack&) const { return Type::ACK; }
        Type operator()(const ResetStream&) const { return Type::RESET_STREAM; }
        Type operator()(const StopSending&) const { return Type::STOP_SENDING; }
        Type operator()(const Crypto&) const { return Type::CRYPTO; }
        Type operator()(const NewToken&) const { return Type::NEW_TOKEN; }
        Type operator()(const Stream& s) const {
            return Type{Type::STREAM.code | (s.offset != 0 ? 0x04u : 0u) | (s.fin ? 0x01u : 0u)};
        }
        Type operator()(const MaxData&) const { return Type::MAX_DATA; }
        Type operator()(const MaxStreamData&) const { return Type::MAX_STREAM_DATA; }
        Type operator()(const MaxStreams& m) const {
            return m.dir == Dir::Bi ? Type::MAX_STREAMS_BIDI : Type::MAX_STREAMS_UNI;
        }
        Type operator()(const DataBlocked&) const { return Type::DATA_BLOCKED; }
        Type operator()(const StreamDataBlocked&) const { return Type::STREAM_DATA_BLOCKED; }
        Type operator()(const StreamsBlocked& s) const {
            return s.dir == Dir::Bi ? Type::STREAMS_BLOCKED_BIDI : Type::STREAMS_BLOCKED_UNI;
        }
        Type operator()(const NewConnectionId&) const { return Type::NEW_CONNECTION_ID; }
        Type operator()(const RetireConnectionId&) const { return Type::RETIRE_CONNECTION_ID; }
        Type operator()(const PathChallenge&) const { return Type::PATH_CHALLENGE; }
        Type operator()(const PathResponse&) const { return Type::PATH_RESPONSE; }
        Type operator()(const Close& c) const {
            return std::holds_alternative<ConnectionClose>(c.value) ? Type::CONNECTION_CLOSE : Type::APPLICATION_CLOSE;
        }
        Type operator()(const Datagram&) const { return Type::DATAGRAM; }
        Type operator()(const AckFrequency&) const { return Type::ACK_FREQUENCY; }
        Type operator()(const ImmediateAck&) const { return Type::IMMEDIATE_ACK; }
        Type operator()(const HandshakeDone&) const { return Type::HANDSHAKE_DONE; }
    };
    return std::visit(Visitor{}, value);
}

std::expected<Iter, transport_error::Error> Iter::make(util::Bytes payload) {
    // Refused here because next() would simply report the end for an empty payload, as it does
    // after a complete walk.
    if (payload.empty())
        return std::unexpected(
            transport_error::Error(transport_error::Code::PROTOCOL_VIOLATION, "packet payload is empty"));
    return Iter(std::move(payload));
}

// The outer optional tells the end of the payload from a result, and the inner expected tells a
// frame from a failure.
std::optional<std::expected<Frame, InvalidFrame>> Iter::next() {
    if (reader_.empty()) return std::nullopt;
    const auto code = varint::read(reader_);
    if (!code) {
        // Frames carry no overall length, so after a failure the start of the next one is unknown.
        // Emptying the reader makes the next call report the end.
        reader_.clear();
        // This frame's own type could not be read, so the error carries the type of the frame
        // before it, or none if this is the first.
        return std::unexpected(InvalidFrame{last_type_, kUnexpectedEnd});
    }
    // Recorded before the fields are read, so a failure in them names this frame.
    last_type_ = Type{*code};
    // The frame is decoded in place: a frame moves as a whole variant, which the walk of
    // every packet would otherwise pay for several times.
    std::optional<std::expected<Frame, InvalidFrame>> result(std::in_place);
    // The two dereferences pass through the optional and the expected to a default Frame, which
    // holds Padding until done() stores the decoded record.
    if (const std::string_view failure = decode(*last_type_, **result); !failure.empty()) {
        reader_.clear();
        *result = std::unexpected(InvalidFrame{last_type_, failure});
    }
    return result;
}

std::string_view Iter::decode(Type ty, Frame& out) {
    Fields f(reader_);
    const std::uint64_t code = ty.code;
    // STREAM takes eight codes whose low three bits are flags, so it is handled ahead of the
    // switch. 0x0b, for example, means fin and a length but no offset.
    if (code >= 0x08 && code <= 0x0f) {
        Stream s;
        s.id = f.stream_id();
        s.offset = (code & 0x04) != 0 ? f.varint() : 0;
        // With no length the data runs to the payload's end. take_remaining() does not check for
        // an earlier failure, hence the test here.
        s.data = (code & 0x02) != 0 ? f.take_len() : (f.cut_short() ? util::Bytes() : f.take_remaining());
        s.fin = (code & 0x01) != 0;
        return done(f, out, std::move(s));
    }
    switch (code) {
        case 0x00: {
            // A run of PADDING is one frame: a padded Initial would otherwise be a thousand
            // frames, each walked through every handler.
            const std::span<const std::uint8_t> rest = reader_.rest();
            // The first zero was already consumed as the frame type, so a lone PADDING skips
            // nothing here. The count comes from the reader's own remaining bytes and cannot run
            // past them.
            const auto run = std::find_if(rest.begin(), rest.end(), [](std::uint8_t b) { return b != 0; });
            (void)reader_.skip(static_cast<std::size_t>(run - rest.begin()));
            return done(f, out, Padding{});
        }
        case 0x01: return done(f, out, Ping{});
        case 0x1e: return done(f, out, HandshakeDone{});
        case 0x1f: return done(f, out, ImmediateAck{});
        case 0x02:
        case 0x03: {
            Ack ack;
            ack.largest = f.varint();
            ack.delay = f.varint();
            const std::uint64_t count = f.varint();
            // Missing fields read as 0, so scanning with them would judge values the peer never
            // sent.
            if (f.cut_short()) return kUnexpectedEnd;
            // Marks the first range so that the validated bytes can be shared as one slice. The
            // slice must stop before the ECN counts: the iterator walks to its end and would take
            // them for more ranges.
            const std::size_t start = reader_.position();
            if (const auto scanned = scan_ack_blocks(reader_, ack.largest, count); !scanned) return scanned.error();
            ack.encoded_ranges = reader_.share(reader_.input().subspan(start, reader_.position() - start));
            // Braces evaluate their initializers from left to right, which keeps the reads in wire
            // order. Ordinary call arguments would not promise that. The other records built from
            // several reads rely on it too.
            if (code == 0x03) ack.ecn = EcnCounts{f.varint(), f.varint(), f.varint()};
            return done(f, out, std::move(ack));
        }
        case 0x04: {
            ResetStream r{f.stream_id(), f.var(), f.var()};
            return done(f, out, r);
        }
        case 0x05: {
            StopSending s{f.stream_id(), f.var()};
            return done(f, out, s);
        }
        case 0x06: {
            Crypto c;
            c.offset = f.varint();
            c.data = f.take_len();
            return done(f, out, std::move(c));
        }
        case 0x07: return done(f, out, NewToken{f.take_len()});
        case 0x10: return done(f, out, MaxData{f.var()});
        case 0x11: {
            MaxStreamData m{f.stream_id(), f.varint()};
            return done(f, out, m);
        }
        case 0x12:
        case 0x13: return done(f, out, MaxStreams{code == 0x12 ? Dir::Bi : Dir::Uni, f.varint()});
        case 0x14: return done(f, out, DataBlocked{f.varint()});
        case 0x15: {
            StreamDataBlocked s{f.stream_id(), f.varint()};
            return done(f, out, s);
        }
        case 0x16:
        case 0x17: return done(f, out, StreamsBlocked{code == 0x16 ? Dir::Bi : Dir::Uni, f.varint()});
        case 0x18: {
            NewConnectionId n;
            n.sequence = f.varint();
            n.retire_prior_to = f.varint();
            if (f.cut_short()) return kUnexpectedEnd;
            // With sequence 3, a retire_prior_to of 3 is accepted and 4 is refused.
            if (n.retire_prior_to > n.sequence) return kMalformed;
            const std::uint8_t len = f.u8();
            // A missing length byte reads as 0, so without this test the next line would report it
            // as malformed instead of cut short.
            if (f.cut_short()) return kUnexpectedEnd;
            if (len == 0 || len > shared::ConnectionId::kMaxSize) return kMalformed;
            const auto id = f.take(len);
            const auto token = f.take(kResetTokenSize);
            // Past this point `id` has len bytes and `token` has exactly 16, the size of
            // reset_token, so the copy fills the whole array.
            if (f.cut_short()) return kUnexpectedEnd;
            n.id = shared::ConnectionId(id);
            std::copy(token.begin(), token.end(), n.reset_token.begin());
            return done(f, out, n);
        }
        case 0x19: return done(f, out, RetireConnectionId{f.varint()});
        case 0x1a: return done(f, out, PathChallenge{f.u64()});
        case 0x1b: return done(f, out, PathResponse{f.u64()});
        case 0x1c: {
            ConnectionClose c;
            c.error_code = transport_error::Code{f.varint()};
            if (const std::uint64_t ty_code = f.varint(); ty_code != 0) c.frame_type = Type{ty_code};
            c.reason = f.take_len();
            // Both close types end up in the single Close alternative, whose inner variant keeps
            // them apart.
            return done(f, out, Close{std::move(c)});
        }
        case 0x1d: {
            ApplicationClose c;
            c.error_code = f.var();
            c.reason = f.take_len();
            return done(f, out, Close{std::move(c)});
        }
        // No length and no earlier field: the data is everything left, so this is the payload's
        // last frame.
        case 0x30: return done(f, out, Datagram{f.take_remaining()});
        case 0x31: return done(f, out, Datagram{f.take_len()});
        case 0xaf: {
            AckFrequency a{f.var(), f.var(), f.var(), f.var()};
            return done(f, out, a);
        }
        // An unknown type cannot be skipped, because nothing tells how long the frame is. It ends
        // the walk like any other failure.
        default: return kInvalidFrameId;
    }
}

// The type can be absent, when not even the first frame's type could be read.
transport_error::Error to_transport_error(const InvalidFrame& e) {
    return transport_error::Error(transport_error::Code::FRAME_ENCODING_ERROR, e.ty, std::string(e.reason));
}

}  // namespace hallet_proto::frame

namespace {
namespace frame = hallet_proto::frame;

// Prints the bytes in decimal, such as [1, 255], and [] for none. The returned iterator is where
// the caller must go on writing.
template <class Out>
Out debug_bytes(Out out, std::span<const std::uint8_t> bytes) {
    return fmt::format_to(out, "[{}]", fmt::join(bytes, ", "));
}

template <class Out>
Out debug_opt_type(Out out, const std::optional<frame::Type>& ty) {
    return ty ? fmt::format_to(out, "Some({:?})", *ty) : fmt::format_to(out, "None");
}
}  // namespace

// The debug form shows the reason as raw byte values. The plain form shows it as text after the
// code and leaves out both the colon and the frame type when there is nothing to add or in any
// case, respectively.
auto fmt::formatter<frame::ConnectionClose>::format(const frame::ConnectionClose& c, fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
    auto out = ctx.out();
    if (debug) {
        out = fmt::format_to(out, "ConnectionClose {{ error_code: {:?}, frame_type: ", c.error_code);
        out = debug_opt_type(out, c.frame_type);
        out = fmt::format_to(out, ", reason: ");
        return fmt::format_to(debug_bytes(out, c.reason), " }}");
    }
    out = fmt::format_to(out, "{}", c.error_code);
    if (!c.reason.empty()) out = fmt::format_to(out, ": {}", frame::lossy_utf8_text(c.reason));
    return out;
}

// The plain form puts the reason first, as in "bye (code 7)", and falls back to the bare code when
// the reason is empty.
auto fmt::formatter<frame::ApplicationClose>::format(const frame::ApplicationClose& c, fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
    if (debug) {
        auto out = fmt::format_to(ctx.out(), "ApplicationClose {{ error_code: {}, reason: ", c.error_code);
        return fmt::format_to(debug_bytes(out, c.reason), " }}");
    }
    if (c.reason.empty()) return fmt::format_to(ctx.out(), "{}", c.error_code);
    return fmt::format_to(ctx.out(), "{} (code {})", frame::lossy_utf8_text(c.reason), c.error_code);
}

auto fmt::formatter<frame::Close>::format(const frame::Close& c, fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
    return std::visit(
        [&](const auto& close) {
            // The nested formatter parses its own specification, so the chosen form has to be
            // passed on explicitly.
            return debug ? fmt::format_to(ctx.out(), "{:?}", close) : fmt::format_to(ctx.out(), "{}", close);
        },
        c.value);
}

auto fmt::formatter<frame::InvalidFrame>::format(const frame::InvalidFrame& e, fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
    // The plain form gives only the reason; the frame type appears in the debug form alone.
    if (!debug) return fmt::format_to(ctx.out(), "{}", e.reason);
    auto out = fmt::format_to(ctx.out(), "InvalidFrame {{ ty: ");
    out = debug_opt_type(out, e.ty);
    return fmt::format_to(out, ", reason: \"{}\" }}", e.reason);
}

// Gives the same text for the plain and the debug specification, since the flag is not consulted.
auto fmt::formatter<frame::Frame>::format(const frame::Frame& f, fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
    using namespace hallet_proto::frame;
    auto out = ctx.out();
    struct Visitor {
        // Each format_to returns the position after its text. Visitors that write in several steps
        // store it back here, which is why the call operators are not const.
        fmt::format_context::iterator out;
        auto operator()(const Padding&) { return fmt::format_to(out, "Padding"); }
        auto operator()(const Ping&) { return fmt::format_to(out, "Ping"); }
        auto operator()(const Ack& a) {
            out = fmt::format_to(out, "Ack(Ack {{ largest: {}, delay: {}, ecn: ", a.largest, a.delay);
            out = a.ecn ? fmt::format_to(out, "Some(EcnCounts {{ ect0: {}, ect1: {}, ce: {} }})", a.ecn->ect0,
                                         a.ecn->ect1, a.ecn->ce)
                        : fmt::format_to(out, "None");
            out = fmt::format_to(out, ", ranges: \"[");
            bool first = true;
            // Walks the encoded ranges, highest first, and prints them as for example
            // 95..=100,88..=90.
            for (const AckRange r : a.ranges()) {
                out = fmt::format_to(out, "{}{}..={}", first ? "" : ",", r.smallest, r.largest);
                first = false;
            }
            return fmt::format_to(out, "]\" }})");
        }
        auto operator()(const ResetStream& r) {
            return fmt::format_to(out, "ResetStream(ResetStream {{ id: {:?}, error_code: {}, final_offset: {} }})",
                                  r.id, r.error_code, r.final_offset);
        }
        auto operator()(const StopSending& s) {
            return fmt::format_to(out, "StopSending(StopSending {{ id: {:?}, error_code: {} }})", s.id, s.error_code);
        }
        auto operator()(const Crypto& c) {
            out = fmt::format_to(out, "Crypto(Crypto {{ offset: {}, data: ", c.offset);
            return fmt::format_to(debug_bytes(out, c.data), " }})");
        }
        auto operator()(const NewToken& t) {
            out = fmt::format_to(out, "NewToken {{ token: ");
            return fmt::format_to(debug_bytes(out, t.token), " }}");
        }
        // The data is written out in full, byte by byte, so the text grows with the payload.
        // CRYPTO, DATAGRAM and tokens behave the same way.
        auto operator()(const Stream& s) {
            out = fmt::format_to(out, "Stream(Stream {{ id: {:?}, offset: {}, fin: {}, data: ", s.id, s.offset, s.fin);
            return fmt::format_to(debug_bytes(out, s.data), " }})");
        }
        auto operator()(const MaxData& m) { return fmt::format_to(out, "MaxData({})", m.value); }
        auto operator()(const MaxStreamData& m) {
            return fmt::format_to(out, "MaxStreamData {{ id: {:?}, offset: {} }}", m.id, m.offset);
        }
        auto operator()(const MaxStreams& m) {
            return fmt::format_to(out, "MaxStreams {{ dir: {:?}, count: {} }}", m.dir, m.count);
        }
        auto operator()(const DataBlocked& d) { return fmt::format_to(out, "DataBlocked {{ offset: {} }}", d.offset); }
        auto operator()(const StreamDataBlocked& s) {
            return fmt::format_to(out, "StreamDataBlocked {{ id: {:?}, offset: {} }}", s.id, s.offset);
        }
        auto operator()(const StreamsBlocked& s) {
            return fmt::format_to(out, "StreamsBlocked {{ dir: {:?}, limit: {} }}", s.dir, s.limit);
        }
        auto operator()(const NewConnectionId& n) {
            out = fmt::format_to(out,
                                 "NewConnectionId(NewConnectionId {{ sequence: {}, retire_prior_to: {}, id: {}, "
                                 "reset_token: ",
                                 n.sequence, n.retire_prior_to, n.id);
            return fmt::format_to(debug_bytes(out, n.reset_token), " }})");
        }
        auto operator()(const RetireConnectionId& r) {
            return fmt::format_to(out, "RetireConnectionId {{ sequence: {} }}", r.sequence);
        }
        auto operator()(const PathChallenge& p) { return fmt::format_to(out, "PathChallenge({})", p.value); }
        auto operator()(const PathResponse& p) { return fmt::format_to(out, "PathResponse({})", p.value); }
        // Asks for the debug form, so the inner record is printed with its name and fields and not
        // as a message.
        auto operator()(const Close& c) { return fmt::format_to(out, "Close({:?})", c); }
        auto operator()(const Datagram& d) {
            out = fmt::format_to(out, "Datagram(Datagram {{ data: ");
            return fmt::format_to(debug_bytes(out, d.data), " }})");
        }
        auto operator()(const AckFrequency& a) {
            return fmt::format_to(out,
                                  "AckFrequency(AckFrequency {{ sequence: {}, ack_eliciting_threshold: {}, "
                                  "request_max_ack_delay: {}, reordering_threshold: {} }})",
                                  a.sequence, a.ack_eliciting_threshold, a.request_max_ack_delay,
                                  a.reordering_threshold);
        }
        auto operator()(const ImmediateAck&) { return fmt::format_to(out, "ImmediateAck"); }
        auto operator()(const HandshakeDone&) { return fmt::format_to(out, "HandshakeDone"); }
    };
    return std::visit(Visitor{out}, f.value);
}

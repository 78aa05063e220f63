/*
 * Checks how the kernel's TCP statistics are turned into samples: the field offsets, which fields
 * exist at a given returned length, the change between two samples, and the percentage rates. Most
 * tests build a RawRecord at fixed byte offsets and pass it to from_read() with a chosen call
 * result and length, so no socket is needed. One test calls tcp_info() on a real loopback
 * connection. A collector remembers the counters of its last good read, so a test for first
 * samples needs a new one, and the steps of a sequence must keep their order.
 */
#include "http/websocket/tcp_stats/linux_tcp_stats.hpp"

#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/peer/tcp_info/tcp_info.hpp"

namespace kestrune::http::linux_tcp_stats {
namespace {

using common::tcp_info::display;

// A kernel record written byte by byte at the kernel's offsets, so that the test does
// not lean on our struct's layout.
class RawRecord {
public:
    // The type argument decides how many bytes are written. A plain int literal would fill just
    // four bytes of an eight-byte counter, so the calls below name the type.
    template <class T>
    RawRecord& put(std::size_t offset, T value) {
        // memcpy places the value at any offset without alignment concerns and in the machine's
        // own byte order, as the kernel does.
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
        return *this;
    }
    [[nodiscard]] LinuxTcpInfo record() const { return LinuxTcpInfo::from_bytes(bytes_); }

private:
    // Starts as all zeros, so a field that a test does not put reads as 0.
    LinuxTcpInfo::Bytes bytes_{};
};

// One value in every field a sample reads: 3 retransmissions of 12 segments, one of them
// a duplicate SACK.
RawRecord busy_socket() {
    // The values are chosen for easy sums: 3 of 12 segments resent is 25%, without the one
    // duplicate 2 of 12 is 16.67%, and 1000 bytes per second is 8000 bits per second.
    RawRecord raw;
    raw.put<std::uint8_t>(0, 1)         // state: established
        .put<std::uint8_t>(7, 1)        // app limited
        .put<std::uint32_t>(16, 1448)   // snd_mss
        .put<std::uint32_t>(60, 1500)   // pmtu
        .put<std::uint32_t>(68, 1500)   // rtt, microseconds
        .put<std::uint32_t>(72, 2000)   // rttvar
        .put<std::uint32_t>(80, 10)     // snd_cwnd
        .put<std::uint32_t>(100, 3)     // total_retrans
        .put<std::uint64_t>(120, 5000)  // bytes_acked
        .put<std::uint64_t>(128, 7000)  // bytes_received
        .put<std::uint32_t>(156, 12)    // data_segs_out
        .put<std::uint64_t>(160, 1000)  // delivery_rate, bytes per second
        .put<std::uint32_t>(192, 11)    // delivered
        .put<std::uint64_t>(200, 6000)  // bytes_sent
        .put<std::uint32_t>(216, 1)     // dsack_dups
        .put<std::uint32_t>(224, 2)     // rcv_ooopack
        .put<std::uint32_t>(232, 7)     // rcv_wnd (absent from older C library headers)
        .put<std::uint32_t>(236, 9);    // rehash
    return raw;
}

TEST(LinuxTcpInfo, ReadsEveryFieldAtItsKernelOffset) {
    // Nearly every field has a value of its own, so a field read from a wrong offset gives a wrong
    // number here and not an accidental match.
    const LinuxTcpInfo r = busy_socket().record();
    EXPECT_EQ(r.tcpi_snd_mss, 1448U);
    EXPECT_EQ(r.tcpi_total_retrans, 3U);
    EXPECT_EQ(r.tcpi_bytes_acked, 5000U);
    EXPECT_EQ(r.tcpi_delivery_rate, 1000U);
    EXPECT_EQ(r.tcpi_bytes_sent, 6000U);
    EXPECT_EQ(r.tcpi_rcv_wnd, 7U);
    EXPECT_EQ(r.tcpi_rehash, 9U);
    const std::string debug = r.debug();
    // The text lists the fields in record order, so its beginning and end also show that none is
    // missing at either edge.
    EXPECT_TRUE(debug.starts_with("LinuxTcpInfo { tcpi_state: 1, tcpi_ca_state: 0, tcpi_retransmits: 0, ")) << debug;
    EXPECT_TRUE(debug.ends_with(", tcpi_snd_wnd: 0, tcpi_rcv_wnd: 7, tcpi_rehash: 9 }")) << debug;
    EXPECT_NE(debug.find(", tcpi_delivery_rate: 1000, tcpi_busy_time: 0, "), std::string::npos) << debug;
}

// The first sample of a socket at each length an older or newer kernel returns: a field
// is there once the length covers its sources, and its period change equals its total.
TEST(LinuxTcpInfoCollector, FirstSampleHasTheFieldsTheReturnedLengthCovers) {
    // From 220 bytes on, everything but the out-of-order count (224..228) is known.
    const auto from_220 = [](const char* out_of_order) {
        // Used for three lengths that differ only in the out-of-order count. On a first sample the
        // period fields repeat the totals, because the counters start from zero.
        return "TcpInfo state: TcpEstablished, pmtu: 1500, rtt: 1.5ms, rttvar: 2ms, snd_cwnd: 10, snd_mss: 1448bytes, "
               "delivery_rate: 8000bps, delivery_rate_app_limited: true, bytes_sent: 6000, bytes_acked: 5000, "
               "bytes_received: 7000, data_segs_out: 12, data_segs_delivered: 11, data_segs_retrans: 3, "
               "data_segs_retrans_rate: 25%, data_segs_loss_rate: 16.666666666666664%, total_bytes_sent: 6000, "
               "total_bytes_acked: 5000, total_bytes_received: 7000, total_data_segs_out: 12, "
               "total_data_segs_delivered: 11, total_data_segs_retrans: 3, total_data_segs_retrans_rate: 25%, "
               "total_data_segs_loss_rate: 16.666666666666664%, total_rcv_out_of_order_packets " +
               std::string(out_of_order);
    };
    struct Case {
        std::size_t length;
        std::string text;
    };
    // Each length ends just past a field that matters. 104 covers total_retrans (100 to 104) but
    // none of the byte counters. 200 covers delivered (192 to 196) and stops right before
    // bytes_sent. 220 adds dsack_dups (216 to 220), which lowers the loss rate from 25% to 16.67%.
    // 232 adds rcv_ooopack.
    const Case cases[] = {
        {104,
         "TcpInfo state: TcpEstablished, pmtu: 1500, rtt: 1.5ms, rttvar: 2ms, snd_cwnd: 10, snd_mss: 1448bytes, "
         "delivery_rate: na, delivery_rate_app_limited: true, bytes_sent: na, bytes_acked: na, bytes_received: na, "
         "data_segs_out: na, data_segs_delivered: na, data_segs_retrans: 3, data_segs_retrans_rate: na, "
         "data_segs_loss_rate: na, total_bytes_sent: na, total_bytes_acked: na, total_bytes_received: na, "
         "total_data_segs_out: na, total_data_segs_delivered: na, total_data_segs_retrans: 3, "
         "total_data_segs_retrans_rate: na, total_data_segs_loss_rate: na, total_rcv_out_of_order_packets na"},
        // Duplicate SACKs are not known yet: every retransmission counts as a loss.
        {200,
         "TcpInfo state: TcpEstablished, pmtu: 1500, rtt: 1.5ms, rttvar: 2ms, snd_cwnd: 10, snd_mss: 1448bytes, "
         "delivery_rate: 8000bps, delivery_rate_app_limited: true, bytes_sent: na, bytes_acked: 5000, "
         "bytes_received: 7000, data_segs_out: 12, data_segs_delivered: 11, data_segs_retrans: 3, "
         "data_segs_retrans_rate: 25%, data_segs_loss_rate: 25%, total_bytes_sent: na, total_bytes_acked: 5000, "
         "total_bytes_received: 7000, total_data_segs_out: 12, total_data_segs_delivered: 11, "
         "total_data_segs_retrans: 3, total_data_segs_retrans_rate: 25%, total_data_segs_loss_rate: 25%, "
         "total_rcv_out_of_order_packets na"},
        {220, from_220("na")},
        {232, from_220("2")},
        {240, from_220("2")},
    };
    // The same full record serves every length, so an absent field can result only from the length
    // and not from a zero in the data.
    const LinuxTcpInfo record = busy_socket().record();
    for (const auto& c : cases) {
        // A new collector for each case, since only a first sample has period changes equal to the
        // totals.
        LinuxTcpInfoCollector collector;
        const auto sample = collector.from_read(3, 0, c.length, record);
        ASSERT_TRUE(sample) << c.length;
        EXPECT_EQ(display(*sample), c.text) << c.length;
    }
}

TEST(LinuxTcpInfoCollector, FailedReadsAreErrorsThatKeepTheCounters) {
    struct Case {
        int call_result;
        std::size_t length;
        std::string error;
    };
    // The length is checked before the call result: with -1 and length 0 the message is about the
    // length, and the result is named only when the length is not 0.
    const Case cases[] = {
        {0, 0, "Unexpected tcp_info len 0"},
        {-1, 0, "Unexpected tcp_info len 0"},
        {-1, 240, "Unexpected getsockopt result -1"},
    };
    const LinuxTcpInfo record = busy_socket().record();
    for (const auto& c : cases) {
        LinuxTcpInfoCollector collector;
        const auto failed = collector.from_read(3, c.call_result, c.length, record);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), c.error);
        // Nothing was taken from the failed read: the next sample still starts from zero.
        const auto next = collector.from_read(3, 0, 240, record);
        ASSERT_TRUE(next);
        // The full total, as on a first sample. Had the failed read been remembered, the change
        // would be 0.
        EXPECT_EQ(next->bytes_acked, 5000U);
    }
}

// Later samples report what changed since the previous one, also across a counter's
// wrap-around, and the period rates keep their guards.
TEST(LinuxTcpInfoCollector, LaterSamplesReportThePeriodChange) {
    LinuxTcpInfoCollector collector;
    RawRecord raw = busy_socket();
    // Puts both counters just below their wrap: the 64-bit one 9 short of its maximum, the 32-bit
    // one exactly at it.
    raw.put<std::uint64_t>(120, std::numeric_limits<std::uint64_t>::max() - 9)
        .put<std::uint32_t>(156, std::numeric_limits<std::uint32_t>::max());
    // This sample is only the starting point for the steps. It also fixes 3 retransmissions and 1
    // duplicate SACK as the previous values.
    ASSERT_TRUE(collector.from_read(3, 0, 240, raw.record()));

    struct Step {
        const char* what;
        std::uint64_t bytes_acked;
        std::uint32_t segs_out, total_retrans, dsack_dups;
        std::uint64_t period_acked;
        std::uint32_t period_segs_out, period_retrans;
        double retrans_rate, loss_rate, total_retrans_rate;
    };
    // Traced in order: 3 to 6 retransmissions over 13 segments; no new segments, so the rates are
    // 0 and not a division by zero; 3 retransmissions over 2 segments, capped at 100; then 1
    // retransmission against 4 new duplicates, where the loss is held at 0 instead of going below
    // it.
    const Step steps[] = {
        // Both counters wrapped: 15 bytes and 13 segments since the previous sample.
        {"wrap", 5, 12, 6, 1, 15, 13, 3, 3.0 / 13 * 100, 3.0 / 13 * 100, 50},
        {"no segments sent", 5, 12, 6, 1, 0, 0, 0, 0, 0, 50},
        {"more retransmissions than segments", 5, 14, 9, 1, 0, 2, 3, 100, 100, 9.0 / 14 * 100},
        {"duplicate SACKs beyond retransmissions", 5, 24, 10, 5, 0, 10, 1, 10, 0, 10.0 / 24 * 100},
    };
    // One collector runs through all steps, so each is measured against the one before, and
    // reordering the table would change the expected numbers.
    for (const auto& step : steps) {
        // Overwrites these four counters in place; everything else keeps its value, which is why
        // the change in bytes_received is 0.
        raw.put<std::uint64_t>(120, step.bytes_acked)
            .put<std::uint32_t>(156, step.segs_out)
            .put<std::uint32_t>(100, step.total_retrans)
            .put<std::uint32_t>(216, step.dsack_dups);
        const auto s = collector.from_read(3, 0, 240, raw.record());
        ASSERT_TRUE(s) << step.what;
        EXPECT_EQ(s->bytes_acked, step.period_acked) << step.what;
        EXPECT_EQ(s->total_bytes_acked, step.bytes_acked) << step.what;
        EXPECT_EQ(s->data_segs_out, step.period_segs_out) << step.what;
        EXPECT_EQ(s->data_segs_retrans, step.period_retrans) << step.what;
        // Exact comparison of doubles works because the expected values are computed with the same
        // division and multiplication in the same order.
        EXPECT_EQ(s->data_segs_retrans_rate, step.retrans_rate) << step.what;
        EXPECT_EQ(s->data_segs_loss_rate, step.loss_rate) << step.what;
        EXPECT_EQ(s->total_data_segs_retrans_rate, step.total_retrans_rate) << step.what;
        // Unchanged counters give a change of 0, not an absent field.
        EXPECT_EQ(s->bytes_received, 0U) << step.what;
    }
}

TEST(LinuxTcpInfoCollector, ReadsStateAndAppLimitedFromWholeBytes) {
    struct Case {
        std::uint8_t state, flags;
        const char* state_name;
        bool app_limited;
    };
    // The flags byte must equal 1 as a whole: 3 and 0x81 have the lowest bit set as well, yet
    // count as not limited. State 12 is the last one with a name, so 13 reads as Unknown, like 0.
    const Case cases[] = {
        {0, 0, "Unknown", false},
        {1, 1, "TcpEstablished", true},
        {12, 3, "TcpNewSynRecv", false},  // another bit of the byte is set
        {13, 0x81, "Unknown", false},
    };
    for (const auto& c : cases) {
        RawRecord raw;
        // The type is deduced as an eight-bit integer from the case fields, so one byte is written
        // at each offset.
        raw.put(0, c.state).put(7, c.flags);
        LinuxTcpInfoCollector collector;
        // Eight bytes reach just far enough to include the flags byte at offset 7.
        const auto s = collector.from_read(3, 0, 8, raw.record());
        ASSERT_TRUE(s);
        EXPECT_EQ(common::tcp_info::tcp_state_name(*s->state), c.state_name) << int{c.state};
        EXPECT_EQ(s->delivery_rate_app_limited, c.app_limited) << int{c.flags};
        EXPECT_FALSE(s->snd_mss) << "offset 16 is not covered by 8 bytes";
    }
}

TEST(LinuxTcpInfoCollector, SamplesALoopbackSocketAndRefusesABadDescriptor) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context io;
    // Port 0 lets the system choose a free port, which connect() then reads back from the
    // acceptor.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    // The blocking connect returns before accept is called, because the kernel completes the
    // handshake from the listen backlog; one thread is enough.
    client.connect(acceptor.local_endpoint());
    // Held until the end of the test so that the peer does not close, which would move the client
    // out of the established state.
    tcp::socket server = acceptor.accept();

    LinuxTcpInfoCollector collector;
    const auto sample = collector.tcp_info(client.native_handle());
    ASSERT_TRUE(sample) << sample.error().display();
    EXPECT_EQ(sample->state, common::tcp_info::TcpState::TcpEstablished);
    EXPECT_TRUE(sample->snd_mss);

    // The kernel refuses the descriptor, and the collector reports the call's result as an error
    // value instead of throwing.
    const auto bad = collector.tcp_info(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "Unexpected getsockopt result -1");
}

TEST(RatePercent, GuardsAnEmptyDenominatorAndAnOverflowingNumerator) {
    struct Case {
        std::uint64_t numerator, denominator;
        double percent;
    };
    // A zero denominator gives 0 whatever the numerator is, and 13 of 12 is cut to 100. The equal
    // pair shows that the cap leaves an exact 100 alone, and 1 of 3 that the result is not
    // rounded.
    const Case cases[] = {{0, 0, 0}, {5, 0, 0}, {13, 12, 100}, {12, 12, 100}, {3, 12, 25}, {1, 3, 1.0 / 3 * 100}};
    for (const auto& c : cases) {
        EXPECT_EQ(rate_percent(c.numerator, c.denominator), c.percent) << c.numerator << "/" << c.denominator;
    }
}

}  // namespace
}  // namespace kestrune::http::linux_tcp_stats

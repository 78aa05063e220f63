/*
 * Pins the text that the JSON log helpers write, together with the decimal, status code and log
 * tag formatting they sit beside. The logging tests open a LogCapture, call a helper with an empty
 * Span, then read the captured lines back and compare whole JSON objects or fragments. A
 * whole-line comparison is literal, so the order of fields, their quoting and their units count as
 * much as the values. The region test looks at fields recorded on a span instead of at lines, and
 * the two TextForms tests call pure functions with no capture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <boost/asio/ip/address.hpp>

#include "common/observability/json_log_utils/json_log_utils.hpp"
#include "common/observability/log_tags/log_tags.hpp"
#include "common/text_forms/text_forms.hpp"
#include "support/log_capture.hpp"

namespace kestrune::common::json_log_utils {
namespace {

using logging::Level;
using logging::Span;

// Ends just after a comma, so an expected line continues straight with its "message" field. It
// fits INFO lines alone, and it relies on captured lines carrying the epoch as their timestamp.
constexpr std::string_view kPrefix = R"({"timestamp":"Jan-01-1970 00:00:00.000","level":"INFO",)";

// Two samples go through the same helper: the full one fixes the name, unit and position of each
// field, the second leaves most of its fields unset to show what a missing value looks like.
TEST(TcpInfoEvent, FullSampleAndTruncatedSample) {
    testing::LogCapture capture;
    tcp_info::TcpInfo full;
    full.state = tcp_info::tcp_state_from_code(1);
    full.pmtu = 1500;
    full.rtt_ms = 1.5;
    full.rttvar_ms = 2.0;
    full.snd_cwnd = 10;
    full.snd_mss = 1448;
    full.delivery_rate_bps = 800;
    full.delivery_rate_app_limited = true;
    full.bytes_sent = 1;
    full.bytes_acked = 2;
    full.bytes_received = 3;
    full.data_segs_out = 3;
    full.data_segs_delivered = 3;
    full.data_segs_retrans = 1;
    // The order of the arithmetic matters. One third times 100 gives the double printed as
    // 33.33333333333333, while 100.0 / 3.0 gives its neighbour 33.333333333333336 and would not
    // match the expected text.
    full.data_segs_retrans_rate = 1.0 / 3.0 * 100.0;
    full.data_segs_loss_rate = 0.0;
    full.total_bytes_sent = 10;
    full.total_bytes_acked = 20;
    full.total_bytes_received = 30;
    full.total_data_segs_out = 4;
    full.total_data_segs_delivered = 5;
    full.total_data_segs_retrans = 6;
    full.total_data_segs_retrans_rate = 100.0;
    full.total_data_segs_loss_rate = 0.123;
    full.total_rcv_out_of_order_packets = 7;
    log_tcp_info(Span(), full);

    tcp_info::TcpInfo truncated;
    // No state has the code 99, so the line must say "Unknown" instead of failing or leaving the
    // field out.
    truncated.state = tcp_info::tcp_state_from_code(99);
    truncated.pmtu = 1400;
    log_tcp_info(Span(), truncated);

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2U);
    // Measured numbers are written as JSON strings with their unit attached, such as "1.5ms",
    // "1448bytes", "800bps" and "0%". A whole double loses its fraction, so 2.0 becomes "2ms".
    EXPECT_EQ(
        lines[0].json,
        std::string(kPrefix) +
            R"("message":"tcp info","state":"TcpEstablished","pmtu":"1500","rtt":"1.5ms","rttvar":"2ms",)"
            R"("snd_cwnd":"10","snd_mss":"1448bytes","delivery_rate":"800bps","delivery_rate_app_limited":"true",)"
            R"("bytes_sent":"1","bytes_acked":"2","bytes_received":"3","data_segs_out":"3","data_segs_delivered":"3",)"
            R"("data_segs_retrans":"1","data_segs_retrans_rate":"33.33333333333333%","data_segs_loss_rate":"0%",)"
            R"("total_bytes_sent":"10","total_bytes_acked":"20","total_bytes_received":"30","total_data_segs_out":"4",)"
            R"("total_data_segs_delivered":"5","total_data_segs_retrans":"6","total_data_segs_retrans_rate":"100%",)"
            R"("total_data_segs_loss_rate":"0.123%","total_rcv_out_of_order_packets":"7",)"
            R"("observability_event":"NetworkStats","network_protocol":"tcp","target":"json"})");
    // Unset values keep their key and print "na", so a line has the same fields whatever the
    // sample held. This fragment covers the start of the line, the next one its end, where "na"
    // must also appear for the last counter.
    EXPECT_NE(lines[1].json.find(R"("state":"Unknown","pmtu":"1400","rtt":"na","rttvar":"na")"), std::string::npos);
    EXPECT_NE(lines[1].json.find(R"("total_rcv_out_of_order_packets":"na","observability_event":"NetworkStats")"),
              std::string::npos);
}

// The expected text is the shortest run of digits that reads back as the same double, written out
// in full. Hence 1e21 becomes a one and 21 zeros, 1e-7 becomes 0.0000001, and negative zero loses
// its sign.
TEST(TextForms, ShortestDecimalNeverUsesExponents) {
    const std::pair<double, const char*> cases[] = {{0.0, "0"},
                                                    {100.0, "100"},
                                                    {1.5, "1.5"},
                                                    {0.123, "0.123"},
                                                    {1.0 / 3.0 * 100.0, "33.33333333333333"},
                                                    {1e21, "1000000000000000000000"},
                                                    {1e-7, "0.0000001"},
                                                    {-0.0, "0"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(text_forms::shortest_decimal(value), text) << value;
}

// A code without a known reason still prints its number, followed by a fixed placeholder. That
// holds for 599, which lies inside the usual range, and for 600, which lies past it.
TEST(TextForms, StatusWithReason) {
    const std::pair<std::uint16_t, const char*> cases[] = {{101, "101 Switching Protocols"},
                                                           {200, "200 OK"},
                                                           {203, "203 Non-Authoritative Information"},
                                                           {413, "413 Payload Too Large"},
                                                           {418, "418 I'm a teapot"},
                                                           {422, "422 Unprocessable Entity"},
                                                           {425, "425 Too Early"},
                                                           {599, "599 <unknown status code>"},
                                                           {600, "600 <unknown status code>"}};
    for (const auto& [code, text] : cases) EXPECT_EQ(text_forms::status_with_reason(code), text);
}

TEST(JsonLogUtils, RouteAndConnectionClosedMessages) {
    testing::LogCapture capture;
    log_destination_address(Span(), "10.0.0.5", 8443, "/web", "s-1");
    // The same route with an empty path: the message must keep the web_url_path label with empty
    // quotes instead of dropping that section.
    log_destination_address(Span(), "10.0.0.5", 8443, "", "s-1");
    log_connection_error(Span(), "[ConnectionClosed(Closed) - ClientSide] Connection closed");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3U);
    // The address appears twice in different forms: joined with the port inside the message, and
    // as separate fields where the port is a bare JSON number, unlike the quoted numbers of the
    // tcp info line.
    EXPECT_EQ(lines[0].json,
              std::string(kPrefix) +
                  R"("message":"Route found. Target destination address: '10.0.0.5:8443' | web_url_path: )"
                  R"('/web' | target session_id: 's-1'","address":"10.0.0.5","port":8443,"target":"json"})");
    EXPECT_NE(lines[1].message.find("web_url_path: '' |"), std::string::npos);
    // The message is a fixed text that ends in a colon and a space. The error itself travels as
    // the value of the first field, so a search on the message alone finds these lines whatever
    // the error was.
    EXPECT_EQ(lines[2].message, "Splicer Result Connection Closed: ");
    EXPECT_EQ(lines[2].fields.at(0).second, "[ConnectionClosed(Closed) - ClientSide] Connection closed");
}

// Table test for the client info line and for the kinds of connection peer. The whole line is
// compared, so a field that should be absent fails the case just as a wrong one does.
TEST(JsonLogUtils, ClientInfoAndConnectionPeers) {
    using connection_peer::ConnectionPeer;
    using ppv2_parser::SocketAddress;
    // make_address throws on malformed text, so a mistyped address in the table ends the test at
    // once instead of producing a default address.
    const auto address = [](const char* ip, std::uint16_t port) {
        return SocketAddress{boost::asio::ip::make_address(ip), port};
    };
    // The source is what the log reports as remote_client_address. The destination appears in none
    // of the expected lines.
    ppv2_parser::Ppv2ProxiedConnection plain;
    plain.source = address("2001:db8::7", 5000);
    plain.dest = address("10.0.0.1", 443);
    // Copies the plain connection and adds two identifiers, so the PPv2 cases that use them differ
    // by exactly the two private_link fields.
    ppv2_parser::Ppv2ProxiedConnection private_link = plain;
    private_link.ombrine_vpc_id = ppv2_parser::CowText::owned("vpc-1");
    private_link.ombrine_frell_account_id = ppv2_parser::CowText::owned("1234");

    proto::setup::SoftwareInfo without_version;
    without_version.set_name("Client");
    without_version.set_os("windows");
    without_version.set_arch("x64");
    // Set so that a leak would show: the host name is in neither expected client info line, and
    // the comparison of whole lines would catch it.
    without_version.set_hostname("never-shown");
    // The copy is taken before a version exists, so without_version stays without one and must log
    // an empty client_version. This copy gets 4, 0 and 12 and must log "4.0.12", with the zero
    // kept.
    proto::setup::SoftwareInfo with_version = without_version;
    with_version.mutable_version()->set_major(4);
    with_version.mutable_version()->set_minor(0);
    with_version.mutable_version()->set_revision(12);

    struct Case {
        // Held as a callable so that the logging happens inside the loop, after that case's own
        // capture has been opened.
        std::function<void()> emit;
        Level level;
        const char* fields;  // the JSON between the level and the target
    };
    const Case cases[] = {
        {[&] { log_client_info(Span(), with_version); }, Level::Info,
         R"("message":"Resolved client info","client_name":"Client","client_version":"4.0.12","client_os":"windows",)"
         R"("client_arch":"x64")"},
        {[&] { log_client_info(Span(), without_version); }, Level::Info,
         R"("message":"Resolved client info","client_name":"Client","client_version":"","client_os":"windows",)"
         R"("client_arch":"x64")"},
        {[&] {
             log_connection_info(Span(), ConnectionPeer(ConnectionPeer::Direct{address("192.0.2.10", 443)}), "s-1");
         },
         Level::Info, R"("message":"Direct client connection","session_id":"s-1","client_address":"192.0.2.10:443")"},
        {[&] {
             // An IPv6 address is put in brackets, which keeps its own colons apart from the one
             // before the port.
             log_connection_info(Span(), ConnectionPeer(ConnectionPeer::Direct{address("2001:db8::1", 443)}), "s-1");
         },
         Level::Info,
         R"("message":"Direct client connection","session_id":"s-1","client_address":"[2001:db8::1]:443")"},
        // An IPv4-compatible address stays hexadecimal, as in the resolver's queries.
        {[&] {
             // The last four bytes are 10, 0, 0 and 1. As two 16-bit groups they read 0x0a00 and
             // 0x0001, printed without leading zeros as a00:1.
             log_connection_info(Span(), ConnectionPeer(ConnectionPeer::Direct{address("::10.0.0.1", 443)}), "s-1");
         },
         Level::Info, R"("message":"Direct client connection","session_id":"s-1","client_address":"[::a00:1]:443")"},
        {[&] {
             // A local PPv2 connection names no client, so the line holds just the proxy's
             // address, and it is the one case here logged at WARN.
             log_connection_info(Span(), ConnectionPeer(ConnectionPeer::PPv2Local{address("10.1.1.1", 80)}), "s-2");
         },
         Level::Warn,
         R"("message":"PPv2 Local Connection - should not happen","session_id":"s-2","proxy_address":"10.1.1.1:80")"},
        {[&] {
             // Both ends are logged: the address of the proxy that connected, and the client taken
             // from the source of the PPv2 data.
             log_connection_info(Span(), ConnectionPeer(ConnectionPeer::PPv2Remote{address("10.1.1.1", 80), plain}),
                                 "s-3");
         },
         Level::Info,
         R"("message":"PPv2 Proxy Connection","session_id":"s-3","proxy_address":"10.1.1.1:80",)"
         R"("remote_client_address":"[2001:db8::7]:5000")"},
        {[&] {
             log_connection_info(
                 Span(), ConnectionPeer(ConnectionPeer::PPv2Remote{address("10.1.1.1", 80), private_link}), "s-4");
         },
         Level::Info,
         R"("message":"PPv2 Proxy Connection","session_id":"s-4","proxy_address":"10.1.1.1:80",)"
         R"("remote_client_address":"[2001:db8::7]:5000","private_link_vpc_id":"vpc-1",)"
         R"("private_link_frell_account_id":"1234")"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case lets the check below demand exactly one line, without
        // counting those of earlier cases.
        testing::LogCapture capture;
        c.emit();
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1U);
        const std::string level = c.level == Level::Warn ? "WARN" : "INFO";
        // The level part already ends with a comma and the target part starts with one, so the
        // fields text in the table has none at either end.
        EXPECT_EQ(lines[0].json, R"({"timestamp":"Jan-01-1970 00:00:00.000","level":")" + level + R"(",)" + c.fields +
                                     R"(,"target":"json"})");
    }
}

// With the switch on, an unset variable is recorded as "na", while one that is set but empty stays
// empty. The byte 0xff is not valid UTF-8 and also gives "na". With the switch off nothing is
// recorded, even though the variable has a value.
TEST(JsonLogUtils, SetRegion) {
    struct Case {
        bool enabled;
        const char* environment;  // null: unset
        // No value means that the span must have no recorded field at all, which differs from
        // recording an empty string.
        std::optional<std::string> recorded;
    };
    const Case cases[] = {{true, nullptr, "na"},
                          {true, "", ""},
                          {true, "eu-west", "eu-west"},
                          {true, "\xff", "na"},
                          {false, "eu", std::nullopt}};
    testing::LogCapture capture;
    for (const auto& c : cases) {
        if (c.environment) {
            setenv("FRELL_REGION", c.environment, 1);
        } else {
            unsetenv("FRELL_REGION");
        }
        // The span declares region without a value. The disabled case shows that such a field does
        // not count as recorded, so whatever recorded_fields() returns must come from set_region.
        const Span span = Span::create(Level::Info, "kestrune_lib", "Connection", {{"region", std::nullopt}});
        set_region(span, c.enabled);
        const auto fields = span.data()->recorded_fields();
        if (!c.recorded) {
            EXPECT_TRUE(fields.empty());
        } else {
            ASSERT_EQ(fields.size(), 1U);
            EXPECT_EQ(std::get<std::string>(fields[0].second), *c.recorded);
        }
    }
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("FRELL_REGION");
}

// Twelve tags are built, k0 to k11. The display stops after k9, and the warning gives the full
// number, 12, not the number left out.
TEST(LogTags, DisplaysTheFirstTenAndWarns) {
    testing::LogCapture capture;
    std::vector<log_tags::LogTag> tags;
    for (int i = 0; i < 12; ++i) tags.push_back({"k" + std::to_string(i), "v"});
    EXPECT_EQ(log_tags::LogTags(tags).display(), "k0:v, k1:v, k2:v, k3:v, k4:v, k5:v, k6:v, k7:v, k8:v, k9:v");
    // Building and displaying the tags once must warn once, not once for each of the two tags
    // dropped.
    EXPECT_EQ(capture.count("Too many log tags (12): will display the first 10 tags"), 1U);
    EXPECT_EQ(log_tags::LogTags().display(), "");
}

}  // namespace
}  // namespace kestrune::common::json_log_utils

// HTTP/2 with prior knowledge against the real gateway: a python3-h2 client over TLS
// without ALPN (h2_client.py), one scenario per run, and the gateway's log. Proxied
// scenarios go to a loopback HTTPS server configured as the web-resources target.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_https_server.hpp"
#include "support/gateway_process.hpp"
#include "support/run_process.hpp"
#include "support/source_tree.hpp"

namespace kestrune::http::h2 {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::filesystem::path kPython = "/usr/bin/python3";

// The existence test comes first, so no process is started for a missing interpreter; then a child
// that only imports the module must exit with 0.
bool python_has_h2() {
    return std::filesystem::exists(kPython) &&
           testing::run_process(kPython, {"-c", "import h2"}, {}, seconds(20)).status == 0;
}

std::filesystem::path script() { return kestrune::testing::source_path("tests/http/h2/h2_client.py"); }

// Starts one gateway per test and runs the Python client against it. The configuration passes
// through the virtual configure(), so a derived fixture can add settings before the file is
// written.
class H2Gateway : public ::testing::Test {
protected:
    // The order matters: skip before anything is started, write the configuration before start(),
    // and return only once the gateway listens, so that the client's first connection finds it.
    void SetUp() override {
        if (!python_has_h2()) GTEST_SKIP() << "/usr/bin/python3 has no h2 module";
        configure(gateway_.default_config());
        gateway_.write_config(config_);
        gateway_.start();
        ASSERT_TRUE(gateway_.wait_for_log("Listening on"));
    }

    virtual void configure(testing::GatewayConfig config) { config_ = std::move(config); }

    // The client's lines for one scenario.
    std::string run(const std::string& scenario, const std::string& go_file = {}) {
        // The client takes the port, the scenario and, for scenarios that wait for the test, the
        // path of a file to watch for.
        std::vector<std::string> args = {script().string(), std::to_string(gateway_.web_port()), scenario};
        if (!go_file.empty()) args.push_back(go_file);
        const auto result = testing::run_process(kPython, args, {}, seconds(60));
        // Not a fatal assertion: those need a function returning void, and the output is still
        // worth returning for the caller's comparison.
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        return result.out;
    }

    testing::GatewayConfig config_;
    testing::GatewayProcess gateway_;
};

TEST_F(H2Gateway, AnswersWithTheFilterTree) {
    struct Case {
        std::string scenario;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"get", "status /nothing 404 bytes 0\n"},
        {"split-preface", "status /nothing 404 bytes 0\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.scenario), c.out) << c.scenario;
    }
    // Two lines, one for each scenario above, since both ran against the same gateway.
    EXPECT_TRUE(gateway_.wait_for_log("Served GET /nothing 404 Not Found took ", 2));
    EXPECT_TRUE(gateway_.log().contains("ms, user agent: h2-test\n")) << gateway_.log();
    EXPECT_FALSE(gateway_.log().contains("Error in connection task")) << gateway_.log();
}

// The scenarios share one gateway, so its log accumulates over the cases, and each later case also
// shows that the gateway survived the earlier ones.
TEST_F(H2Gateway, HostileClientsGetGoawayOrACleanRefusal) {
    struct Case {
        std::string scenario;
        std::vector<std::string> out;  // lines the client saw, in order
        std::string log;               // empty: no error logged
    };
    // Oversized headers cost only their own stream a 431 and the connection goes on to the next
    // request; the other three cases end with the connection closed.
    const std::vector<Case> cases = {
        {"garbage", {"goaway 6", "closed"}, "Error in connection task: nghttp2 error: "},
        {"headers-over-limit",
         {"status /nothing 404 bytes 0", "status /many 431 bytes 0", "status /one 431 bytes 0"},
         ""},
        {"reset-burst",
         {"goaway 11", "closed"},
         "Error in connection task: nghttp2 error: more than 1000 stream resets within 10s"},
        {"window-flood",
         {"status /nothing 404 bytes 0", "status /nothing 404 bytes 0", "goaway 3", "closed"},
         "Error in connection task: nghttp2 error: "},
    };
    // Error lines expected in the log so far, over all cases.
    std::size_t errors = 0;
    for (const auto& c : cases) {
        std::string expected;
        for (const auto& line : c.out) expected += line + "\n";
        EXPECT_EQ(run(c.scenario), expected) << c.scenario;
        if (c.log.empty()) continue;
        EXPECT_TRUE(gateway_.wait_for_log(c.log)) << c.scenario;
        // Waiting for the running total ties a new line to this case: garbage waits for 1,
        // reset-burst for 2 and window-flood for 3. Without the count, the line left by garbage
        // would satisfy the later ones.
        EXPECT_TRUE(gateway_.wait_for_log("Error in connection task: nghttp2 error: ", ++errors)) << c.scenario;
    }

    // A thousand streams at once: a hundred at a time are served, the rest refused, and
    // the connection goes on.
    const auto many = run("many-streams");
    EXPECT_TRUE(many.ends_with("status /nothing 404 bytes 0\n")) << many;
    unsigned answered = 0;
    unsigned refused = 0;
    // Both numbers must be read, otherwise the zeros they start from would be checked instead.
    ASSERT_EQ(std::sscanf(many.c_str(), "answered %u refused %u", &answered, &refused), 2) << many;
    // Each stream must be accounted for, but the split depends on timing: a stream that finishes
    // makes room for another, so only a lower bound of 100 holds for those answered.
    EXPECT_EQ(answered + refused, 1000U);
    EXPECT_GE(answered, 100U);
    // The gateway still serves.
    EXPECT_EQ(run("get"), "status /nothing 404 bytes 0\n");
}

// Puts a loopback HTTPS target behind the gateway, with replies chosen by path.
class H2ProxyingGateway : public H2Gateway {
protected:
    void SetUp() override {
        // The trailing space in each prefix ends the path, so "/slow" does not match a longer path
        // that begins the same way.
        target_.answer([](std::size_t, const std::string& request) {
            testing::FakeReply reply;
            if (request.starts_with("GET /stream ")) {
                reply.body = std::string(100 * 1024, 's');
                reply.body_mode = testing::FakeReply::Body::Chunked;
            } else if (request.starts_with("POST /post ")) {
                reply.body = "posted";
            } else if (request.starts_with("GET /slow ")) {
                // The delay leaves time for /fast, requested alongside, to finish first.
                reply.delay = milliseconds(500);
                reply.body = "slow";
            } else if (request.starts_with("GET /fast ")) {
                reply.body = "fast";
            } else if (request.starts_with("GET /silent ")) {
                reply.then = testing::FakeReply::Then::Silence;
            } else {
                reply.status_line = "HTTP/1.1 404 Not Found";
            }
            return reply;
        });
        // Last, because the gateway may ask the target as soon as it runs. A skip or failed
        // assertion in the base returns only from the base's SetUp, so nothing may follow here
        // that needs a running gateway.
        H2Gateway::SetUp();
    }

    // Reached from the base's SetUp through the virtual call; the base version then stores the
    // amended configuration.
    void configure(testing::GatewayConfig config) override {
        config.set("web-resources", "url", testing::toml_string(target_.url("/")))
            .set("web-resources", "ca-file", testing::toml_string(target_.ca_file().string()));
        H2Gateway::configure(std::move(config));
    }

    testing::FakeHttpsServer target_;
};

TEST_F(H2ProxyingGateway, StreamsProxiedAnswersConcurrently) {
    // 100 * 1024 is 102400, so the chunked body arrived whole.
    EXPECT_EQ(run("streamed"), "status /stream 200 bytes 102400\n");
    EXPECT_EQ(run("post"), "status /post 200 bytes 6\n");
    bool posted = false;
    // The target has recorded the /stream request too, so all are searched; the hundred 'p' at the
    // end show that the body was forwarded, not just the head.
    for (const auto& request : target_.requests()) {
        posted = posted || (request.starts_with("POST /post ") && request.ends_with(std::string(100, 'p')));
    }
    EXPECT_TRUE(posted);
    // "first /fast" shows that the delayed stream did not hold back the other.
    EXPECT_EQ(run("concurrent"), "first /fast\nstatus /fast 200 bytes 4\nstatus /slow 200 bytes 4\n");
    EXPECT_TRUE(gateway_.wait_for_log("Served GET /slow 200 OK took "));
}

TEST_F(H2ProxyingGateway, ResetCancelsTheStreamsProxiedRequest) {
    const auto go = gateway_.dir() / "go";
    std::string out;
    // run() blocks until the client exits, so it needs its own thread while the test watches the
    // target.
    std::thread client([&] { out = run("reset", go.string()); });
    const bool asked = target_.wait_for_requests(1, seconds(20));
    // Written even if the request never came, so that the client is not left waiting. The
    // temporary stream closes at the end of the statement, which puts the content on disk.
    std::ofstream(go) << "go";
    // Joined before any fatal assertion: returning from the test with a joinable thread would
    // terminate the program. It also makes `out` readable here.
    client.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(out, "status /nothing 404 bytes 0\nslow cancelled\n");
    // The cancelled handler let go of its target connection.
    EXPECT_TRUE(target_.wait_for_closed(1, seconds(20)));
    // Checked after the target connection has closed, when a handler that had carried on would
    // have had its chance to log.
    EXPECT_FALSE(gateway_.log().contains("Served GET /silent")) << gateway_.log();
}

}  // namespace
}  // namespace kestrune::http::h2

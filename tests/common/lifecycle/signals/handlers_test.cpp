/*
 * Runs the reload handler against fake services and checks the order of its steps, the error chain
 * of each failure and the renewal of the self-signed certificate. The fakes append to `calls` as
 * they run, so comparing `calls` with a list shows how far a reload got. The fake reader hands out
 * `next`, which a test adjusts before it reloads, and certificates go to a temporary directory. A
 * last test runs the shutdown handler, which needs none of this.
 */
#include "common/lifecycle/signals/handlers.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/test_pki.hpp"

namespace kestrune::common::signals::handlers {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using errors::Error;
using errors::Result;
using testing::run_async;

class ReloadHandlerTest : public ::testing::Test {
protected:
    asio::io_context io;
    asio::thread_pool pool{1};
    testing::LogCapture logs;
    testing::TempDir dir;
    std::shared_ptr<config::Config> next = std::make_shared<config::Config>();
    std::vector<std::string> calls;
    // The clock given to the handler reads this field at the time of the call, so a test that
    // changes it moves the time for its later reloads.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

    // Certificate generation is off unless a test turns it on, because it needs paths inside the
    // temporary directory.
    ReloadHandlerTest() { next->gateway.generate_self_signed_cert = false; }

    // Builds a fresh set on each call, so a test can replace one service without touching later
    // reloads. The lambdas capture the fixture and must not outlive it.
    ReloadServices services() {
        return ReloadServices{
            .read_config = [this](const std::string& path) -> Result<std::shared_ptr<const config::Config>> {
                calls.push_back("read " + path);
                return next;
            },
            .update_log_filter = [this](const config::LogConfig&) -> Result<void> {
                calls.emplace_back("log");
                return {};
            },
            .reload_system_roots = [this]() -> Result<void> {
                calls.emplace_back("roots");
                return {};
            },
            .self_signed_environment = {.host_name = [] { return std::optional<std::string>("gateway.test"); },
                                        .now = [this] { return now; },
                                        .fault = {}},
        };
    }

    // The handler is a local, which works because run_async gives back the result before the
    // handler is destroyed.
    Result<CtrlMessage> reload(ReloadServices s) {
        const ConfigReloadHandler handler("conf/kestrune.toml", std::move(s), pool.get_executor());
        return run_async(io, handler.handle(logging::Span()));
    }
};

TEST_F(ReloadHandlerTest, AppliesEachStepInOrderAndCarriesTheNewConfig) {
    const auto message = reload(services());
    ASSERT_TRUE(message.has_value()) << message.error().alternate();
    ASSERT_TRUE(std::holds_alternative<ConfigReload>(*message));
    // Compares pointers: the message must carry the very object the reader returned.
    EXPECT_EQ(std::get<ConfigReload>(*message).config, next);
    EXPECT_EQ(calls, (std::vector<std::string>{"read conf/kestrune.toml", "log", "roots"}));
    EXPECT_TRUE(logs.messages().empty()) << "the handler logs nothing of its own";
}

TEST_F(ReloadHandlerTest, FailingStepStopsTheReloadWithItsChain) {
    struct Case {
        const char* name;
        // Replaces one service of a working set. The replacement does not record itself, so the
        // expected calls are the steps before the failing one: when the roots fail, "read" and
        // "log" remain.
        std::function<void(ReloadServices&)> break_it;
        std::string chain;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"reader refuses the file",
         [](ReloadServices& s) {
             // An error the reader returns comes out with its chain unchanged, which is why the
             // path in the expected text is "c" and not the handler's own.
             s.read_config = [](const std::string&) -> Result<std::shared_ptr<const config::Config>> {
                 return std::unexpected(
                     Error("Invalid configuration").context("Error parsing the config file '\"c\"'"));
             };
         },
         "Error parsing the config file '\"c\"': Invalid configuration",
         {}},
        {"reader cannot run",
         [](ReloadServices& s) {
             // An exception is different from a returned error: the handler builds the chain
             // itself with its own path, and the exception's text "pool stopped" does not appear
             // in it.
             s.read_config = [](const std::string&) -> Result<std::shared_ptr<const config::Config>> {
                 throw std::runtime_error("pool stopped");
             };
         },
         "Error parsing the config file '\"conf/kestrune.toml\"': Cannot read the configuration file "
         "'conf/kestrune.toml': background task failed",
         {}},
        {"log filter gone",
         [](ReloadServices& s) {
             s.update_log_filter = [](const config::LogConfig&) -> Result<void> {
                 return std::unexpected(Error("log system is gone"));
             };
         },
         "Error when updating log level: log system is gone",
         {"read conf/kestrune.toml"}},
        {"roots fail unchanged",
         [](ReloadServices& s) {
             // A returned error already has its context and passes through as it is; the thrown
             // one in the next case gets the handler's context in front of the exception's text.
             s.reload_system_roots = []() -> Result<void> {
                 return std::unexpected(Error("No such file").context("Cannot load root certificates from system"));
             };
         },
         "Cannot load root certificates from system: No such file",
         {"read conf/kestrune.toml", "log"}},
        {"roots job cannot run",
         [](ReloadServices& s) { s.reload_system_roots = []() -> Result<void> { throw std::runtime_error("lost"); }; },
         "Error in system root certificates: lost",
         {"read conf/kestrune.toml", "log"}},
    };
    for (const auto& c : cases) {
        // All cases share one fixture, so the calls of the previous case have to go first.
        calls.clear();
        auto s = services();
        c.break_it(s);
        const auto message = reload(std::move(s));
        ASSERT_FALSE(message.has_value()) << c.name;
        EXPECT_EQ(message.error().alternate(), c.chain) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

TEST_F(ReloadHandlerTest, ReloadWithTheSelfSignedCertificateOutsideItsValidityRegeneratesIt) {
    next->gateway.generate_self_signed_cert = true;
    // The test does not create the certs directory; the first reload has to make it along with the
    // files.
    next->gateway.identity_certificate_path = {dir / "certs/cert.pem", dir / "certs/key.pem"};
    ASSERT_TRUE(reload(services()).has_value());
    const auto read_cert = [&] {
        std::ifstream in(dir / "certs/cert.pem");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto first = read_cert();
    ASSERT_FALSE(first.empty());

    logs.clear();
    ASSERT_TRUE(reload(services()).has_value());
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Checking for self-signed certificate", "Certificate valid"}));
    // A valid certificate is left alone, so the file still has the same content.
    EXPECT_EQ(read_cert(), first);

    logs.clear();
    // A generated certificate is valid from 1975 to 4096: a clock at 1970 puts it outside.
    now = std::chrono::system_clock::time_point{};
    ASSERT_TRUE(reload(services()).has_value());
    const auto messages = logs.messages();
    EXPECT_EQ(messages, (std::vector<std::string>{"Checking for self-signed certificate",
                                                  "Certificate not valid: Certificate is not temporal valid",
                                                  "Generating self-signed certificate"}));
    EXPECT_NE(read_cert(), first);
}

TEST_F(ReloadHandlerTest, UnwritableSelfSignedCertificateFailsAfterTheLogFilterWasReplaced) {
    // A regular file stands where the certificate's directory would have to be, so creating it
    // fails whatever rights the test runs with.
    fs::create_directories(dir / "blocked");
    std::ofstream(dir / "blocked/file") << "x";
    next->gateway.identity_certificate_path = {dir / "blocked/file/cert.pem", dir / "blocked/file/key.pem"};
    next->gateway.generate_self_signed_cert = true;
    const auto message = reload(services());
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().display(), "Error in self-signed certificate renewal");
    // The certificate step lies between the log filter and the system roots: "roots" is missing,
    // and the log filter is not set a second time to undo the change.
    EXPECT_EQ(calls, (std::vector<std::string>{"read conf/kestrune.toml", "log"}));
}

TEST(ShutdownHandler, ProducesShutdownAtOnce) {
    asio::io_context io;
    const auto message = run_async(io, ShutdownHandler().handle(logging::Span()));
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(std::holds_alternative<Shutdown>(*message));
}

}  // namespace
}  // namespace kestrune::common::signals::handlers

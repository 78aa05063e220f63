// The HTTPS front end from outside: the real gateway binary on loopback, a scripted session
// resolver and a scripted target in the test process, curl, openssl s_client and raw
// sockets as clients. Each case checks the exact status, the headers that matter, the
// bytes the target received and the access-log line.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/closed_port.hpp"
#include "support/fake_https_server.hpp"
#include "support/gateway_process.hpp"
#include "support/run_process.hpp"
#include "support/tcp_connect.hpp"
#include "support/temp_files.hpp"
#include "support/tls_client.hpp"
#include "support/udp_sink.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What curl saw of one exchange: the final status, the final head's header lines (names
// lower-cased) and the body.
struct CurlReply {
    // Stays 0 when curl got no HTTP reply, so a failed exchange differs from every real status.
    int status = 0;
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::string heads;  // every head curl met, as received

    // The name must be given in lower case, as parse_curl stores it. The "<absent>" text lets a
    // case table state that a header must be missing with the same equality check it uses for
    // values, and keeps a missing header apart from an empty one.
    [[nodiscard]] std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string("<absent>") : found->second;
    }
};

// curl with `args`, whatever curl set-up the machine has: no configuration file (-q counts
// only as the first argument) and no proxy from the environment.
ProcessResult run_curl(std::vector<std::string> args, milliseconds limit) {
    // The three arguments go in front of the caller's, which keeps -q in first place. The "*"
    // makes curl bypass a proxy for every host.
    args.insert(args.begin(), {"-q", "--noproxy", "*"});
    return run_process("/usr/bin/curl", args, {}, limit);
}

// Builds the reply from the three things one curl run leaves: the dumped heads, the body file and
// the status code printed on standard output. The code is taken from curl and not from the head,
// so it is there even if the head cannot be split.
CurlReply parse_curl(const std::string& head_text, std::string body, const std::string& code) {
    CurlReply reply;
    // curl prints 000 when no reply came, which also becomes 0. The test for an empty text is
    // needed because stoi throws when it finds no digits.
    reply.status = code.empty() ? 0 : std::stoi(code);
    reply.body = std::move(body);
    reply.heads = head_text;
    // curl writes every head it met (a 100 Continue first); the last one is the reply's.
    const auto last = head_text.rfind("HTTP/", head_text.size() > 4 ? head_text.size() - 4 : 0);
    std::string_view text = last == std::string::npos ? std::string_view() : std::string_view(head_text).substr(last);
    // Takes one line per round until no CRLF is left. From "HTTP/1.1 200 OK", "Vary: origin" and
    // the closing empty line only the pair vary and origin is stored, because the other two have
    // no colon.
    for (auto end = text.find("\r\n"); end != std::string_view::npos; end = text.find("\r\n")) {
        const auto line = text.substr(0, end);
        // line stays valid after this, since both views point into head_text and only the start of
        // text moves.
        text.remove_prefix(end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        // tolower is undefined for negative values, and a plain char above 127 can be negative.
        // The cast to unsigned char prevents that.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        reply.headers.emplace(std::move(name), std::string(value));
    }
    return reply;
}

// A scripted resolver: sessions and conduits by id; a session named "down" gets 503.
class ScriptedResolver {
public:
    // One type serves both maps. For a session, target_session is the id the resolver hands back;
    // for a conduit it carries the path. Without extension_data the field is left out of the JSON
    // instead of being sent empty.
    struct Route {
        std::string target_session;
        std::uint16_t port = 0;
        std::optional<std::string> extension_data;
    };

    // The callback keeps a pointer to this object, so the object must stay at its address. The
    // mutex member already rules out copying and moving it.
    explicit ScriptedResolver(FakeHttpsServerOptions options = {}) : server_(std::move(options)) {
        server_.answer([this](std::size_t, const std::string& request) { return answer(request); });
    }
    // A second call with the same id replaces the earlier route. The lock is the one answer takes,
    // so a route can be added while the server is replying.
    void session(const std::string& id, Route route) {
        const std::lock_guard lock(mutex_);
        sessions_[id] = std::move(route);
    }
    void conduit(const std::string& id, std::uint16_t port, std::string path) {
        const std::lock_guard lock(mutex_);
        conduits_[id] = Route{std::move(path), port, std::nullopt};
    }
    FakeHttpsServer& server() { return server_; }

private:
    // Cuts out the text between the key and the next "&" or space. "POST
    // /api/resolveSession?sessionId=S1&x=1 HTTP/1.1" with the key "sessionId=" gives "S1". Without
    // the key it gives an empty id, which leads to a 404 unless a route was registered under it.
    // The text is taken as it stands, with no percent-decoding.
    static std::string id_after(const std::string& request, std::string_view key) {
        const auto start = request.find(key);
        if (start == std::string::npos) return {};
        const auto end = request.find_first_of("& ", start + key.size());
        return request.substr(start + key.size(), end - start - key.size());
    }
    static FakeReply json(std::string body) {
        FakeReply reply;
        reply.headers.emplace_back("content-type", "application/json");
        reply.body = std::move(body);
        return reply;
    }
    // Picks the reply by the name of the call found in the request: a session lookup, a conduit
    // lookup, or a default reply for anything else. An unknown id gets the 404 prepared at the
    // top. The lock is held throughout because the references into the maps are used until the
    // JSON is built.
    FakeReply answer(const std::string& request) {
        const std::lock_guard lock(mutex_);
        FakeReply missing;
        missing.status_line = "HTTP/1.1 404 Not Found";
        if (request.find("resolveSession") != std::string::npos) {
            const auto id = id_after(request, "sessionId=");
            // Tested before the map is searched, so the id "down" fails even if a test registers a
            // session under that name.
            if (id == "down") {
                FakeReply down;
                down.status_line = "HTTP/1.1 503 Service Unavailable";
                return down;
            }
            const auto found = sessions_.find(id);
            if (found == sessions_.end()) return missing;
            const auto& r = found->second;
            // The doubled braces are fmt escapes, and the object is left open on purpose:
            // ExtensionData may still be appended before the closing brace is added. For S1 with
            // "ext-1" the text starts with SessionId T1 and ends with the field ExtensionData.
            std::string body = fmt::format(
                R"({{"SessionId":"{}","TransportProtocol":"HTTP","OrbelServerEndpoint":"127.0.0.1","Port":{},"WebUrlPath":"/")",
                r.target_session, r.port);
            if (r.extension_data) body += fmt::format(R"(,"ExtensionData":"{}")", *r.extension_data);
            return json(body + "}");
        }
        if (request.find("resolveControlConduit") != std::string::npos) {
            const auto found = conduits_.find(id_after(request, "conduitId="));
            if (found == conduits_.end()) return missing;
            return json(fmt::format(R"({{"Endpoint":"127.0.0.1","Port":{},"Path":"{}"}})", found->second.port,
                                    found->second.target_session));
        }
        return FakeReply{};
    }

    // Guards both maps, which the tests fill and the server's callback reads.
    std::mutex mutex_;
    std::map<std::string, Route> sessions_;
    std::map<std::string, Route> conduits_;  // target_session holds the conduit's path
    // Declared last, so it is destroyed first. Its callback uses the mutex and the maps, which
    // therefore outlive it.
    FakeHttpsServer server_;
};

// The fixture gives each test a fresh resolver, target and gateway. A test takes config(), changes
// what it needs, registers its routes and calls start(), after which curl() and served() look at
// an exchange from the client's side and from the log's.
class HttpReplies : public ::testing::Test {
protected:
    // The gateway trusts the scripted resolver and target; tcp-idle-timeout bounds a silent
    // target at 2 s.
    GatewayConfig config() {
        // Each section gets the CA file of the server it will talk to: the resolver has its own,
        // while sessions, web resources and conduits all end at target_. A test that swaps one of
        // these servers has to change that section too.
        auto c = gateway_.default_config();
        c.set("gateway", "tcp-idle-timeout", "2")
            .set("resolver", "url", toml_string(resolver_.server().url("/api/")))
            .set("resolver", "ca-file", toml_string(resolver_.server().ca_file().string()))
            .set("orbel", "ca-file", toml_string(target_.ca_file().string()))
            .set("web-resources", "ca-file", toml_string(target_.ca_file().string()))
            .set("control-conduit", "enabled", "true")
            .set("control-conduit", "ca-file", toml_string(target_.ca_file().string()));
        return c;
    }

    void start(const GatewayConfig& c) {
        gateway_.write_config(c);
        gateway_.start();
        // The ports are known before the gateway runs, but a connection is only accepted once it
        // listens. Without this wait the first curl could be refused.
        ASSERT_TRUE(gateway_.wait_for_log("Listening on"));
    }

    // One curl exchange; `args` go before the URL.
    CurlReply curl(const std::string& path, std::vector<std::string> args = {}) {
        const auto head = gateway_.dir() / "curl.head";
        const auto body = gateway_.dir() / "curl.body";
        // Both file names are used again for every exchange. Without the removal, a run that fails
        // before writing them would be read as the previous reply.
        fs::remove(head);
        fs::remove(body);
        // -k accepts the gateway's self-signed certificate, and -D and -o keep heads and body
        // apart. Only the status code goes to standard output, so run.out can be parsed as a
        // number. curl's own limit of 15 s lies below the 30 s given to the process, so curl
        // normally ends by itself.
        std::vector<std::string> all = {"-sk", "-D",           head.string(), "-o", body.string(),
                                        "-w",  "%{http_code}", "--max-time",  "15"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(url(path));
        const auto run = run_curl(all, seconds(30));
        // A file that was never written counts as empty, as can happen when a reply has no body or
        // no reply came.
        return parse_curl(fs::exists(head) ? read_file(head) : "", fs::exists(body) ? read_file(body) : "", run.out);
    }

    [[nodiscard]] std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(gateway_.web_port()) + path;
    }

    // The access-log line of a reply: "Served " and the start of its text.
    ::testing::AssertionResult served(const std::string& method_path_status) {
        return gateway_.wait_for_log("Served " + method_path_status);
    }

    // Members are destroyed in reverse order, so the gateway goes first and the two servers it
    // talks to are still there when it ends.
    ScriptedResolver resolver_;
    FakeHttpsServer target_;
    GatewayProcess gateway_;
};

// Base64 of the session ids the cases use.
constexpr std::string_view kS1 = "UzE=";         // "S1"
// The id the resolver hands back for S1. A resource path carries ids in base64, so this text must
// stand in the path the target receives, in the place where the client wrote kS1.
constexpr std::string_view kT1 = "VDE=";         // "T1"
constexpr std::string_view kGhost = "Z2hvc3Q=";  // "ghost"
constexpr std::string_view kDown = "ZG93bg==";   // "down"

TEST_F(HttpReplies, RoutesMethodsAndBodyLimitWithoutTargets) {
    start(config());
    // Writes a body of the given size to a file named after it and returns the curl arguments that
    // post it. --data-binary sends the file's bytes unchanged, so the length on the wire is
    // exactly size.
    const auto post = [&](std::size_t size) {
        const auto body = gateway_.dir() / ("body" + std::to_string(size));
        write_file(body, std::string(size, 'x'));
        return std::vector<std::string>{"--data-binary", "@" + body.string()};
    };
    // method is also the name shown on a failure. log is the part of the access-log line between
    // "Served " and " took ", so it pins the whole status text.
    struct Case {
        std::string method;
        std::vector<std::string> args;
        int status;
        std::string log;
    };
    // The two POST sizes sit on either side of the body limit: 10240 bytes are still accepted and
    // get the 404 of a request with no session, while one byte more gets 413. The plain OPTIONS
    // and the preflight differ only by their CORS headers.
    const std::vector<Case> cases = {
        {"GET", {"-A", "curl/7.88.1"}, 404, "GET / 404 Not Found"},
        {"HEAD", {"-I"}, 404, "HEAD / 404 Not Found"},
        {"PUT", {"-X", "PUT"}, 404, "PUT / 404 Not Found"},
        {"PATCH", {"-X", "PATCH"}, 404, "PATCH / 404 Not Found"},
        {"POST 10240", post(10240), 404, "POST / 404 Not Found"},
        {"POST 10241", post(10241), 413, "POST / 413 Payload Too Large"},
        {"POST without length", {"-X", "POST"}, 404, "POST / 404 Not Found"},
        {"OPTIONS", {"-X", "OPTIONS"}, 200, "OPTIONS / 200 OK"},
        {"preflight",
         {"-X", "OPTIONS", "-H", "Origin: https://app.example", "-H", "Access-Control-Request-Method: POST"},
         404,
         "OPTIONS / 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const auto reply = curl("/", c.args);
        EXPECT_EQ(reply.status, c.status);
        if (c.method != "HEAD") {  // curl -I writes the head as the body
            EXPECT_EQ(reply.body, "");
        }
        EXPECT_TRUE(served(c.log + " took "));
    }
    // The routed ones reached the proxied-HTTP handler; the others did not.
    const auto log = gateway_.log();
    EXPECT_EQ(count_of(log, "Serving request POST /\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "Serving request GET /\n"), 1u) << log;
    // Of the nine requests three reach the handler: one GET, one POST and one with another method.
    // The newline after the path keeps the two counts above to exactly "/".
    EXPECT_EQ(count_of(log, "Serving request"), 3u) << log;
    EXPECT_EQ(count_of(log, "Received unexpected OPTIONS method - OPTIONS verb should be handled by CORS filter"), 1u);
    EXPECT_TRUE(log.contains("ms, user agent: curl/7.88.1\n")) << log;

    const std::string agent(250, 'a');
    EXPECT_EQ(curl("/ua", {"-A", agent}).status, 404);
    // The agent has 250 letters, and the log must show 200 of them followed by the mark. Matching
    // from "user agent: " up to the newline proves that nothing else of it is written.
    EXPECT_TRUE(gateway_.wait_for_log("ms, user agent: " + std::string(200, 'a') + "[redact]\n"));

    // A client that asks before sending its body (curl waits 1 s for the answer, the whole
    // reception deadline) hears "100 Continue" at once, so the request is served.
    auto expect = post(2048);
    expect.insert(expect.end(), {"-H", "Expect: 100-continue"});
    const auto continued = curl("/", expect);
    EXPECT_EQ(continued.status, 404);
    // heads keeps everything curl met, so the interim answer can be seen here, while status is the
    // 404 of the last head.
    EXPECT_TRUE(continued.heads.starts_with("HTTP/1.1 100 Continue\r\n")) << continued.heads;
    // The first such line came from the table above, so the second occurrence is the one that
    // belongs to this request.
    EXPECT_TRUE(gateway_.wait_for_log("Serving request POST /\n", 2));
}

TEST_F(HttpReplies, ProxiesToTheSessionsServerAndTheConduitAndMapsFailures) {
    // Nothing listens on this port, so a connection to it is refused at once and the case ends in
    // 502 without waiting for a timeout.
    const auto refused_port = closed_port();
    resolver_.session("S1", {"T1", target_.port(), "ext-1"});
    resolver_.session("refused", {"T1", refused_port, std::nullopt});
    resolver_.session("busy", {"T1", target_.port(), std::nullopt});
    resolver_.session("mute", {"T1", target_.port(), std::nullopt});
    resolver_.conduit("C1", target_.port(), "/api");
    start(config());

    // A resource path: the target gets the rewritten request.
    target_.answer(FakeReply{.headers = {{"Content-Type", "text/plain"}}, .body = "from target"});
    auto reply = curl(fmt::format("/resource/a/{}/index.html?q=1", kS1),
                      {"-A", "client-agent", "-H", "X-Forwarded-For: 198.51.100.1"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "from target");
    EXPECT_EQ(reply.header("content-type"), "text/plain");
    // requests() holds everything the target has received since the test began, so the counts in
    // this test are running totals. The assertion also keeps the index on the next line within
    // range.
    ASSERT_EQ(target_.requests().size(), 1u);
    const auto sent = target_.requests()[0];
    // Only the session segment changes, from the base64 of S1 to that of T1. The rest of the path
    // and the query must arrive unchanged.
    EXPECT_TRUE(sent.starts_with(fmt::format("GET /resource/a/{}/index.html?q=1 HTTP/1.1\r\n", kT1))) << sent;
    // The client's X-Forwarded-For value is kept and the address the gateway saw is appended, here
    // 127.0.0.1. The extension data is what the resolver returned with the session.
    for (const auto* line : {"User-Agent: ORBEL-gw/0.1.0\r\n", "X-Forwarded-For: 198.51.100.1, 127.0.0.1\r\n",
                             "ORBEL-Extension-Data: ext-1\r\n"}) {
        EXPECT_TRUE(sent.contains(line)) << line << sent;
    }
    EXPECT_FALSE(sent.contains("client-agent")) << sent;
    // The access log shows the path as the client sent it, with S1 and without the query, and not
    // the rewritten one.
    EXPECT_TRUE(served(fmt::format("GET /resource/a/{}/index.html 200 OK", kS1)));

    // The control conduit keeps the client's Host and User-Agent.
    target_.answer(FakeReply{.body = "conduit"});
    reply = curl("/management", {"-A", "client-agent", "-H", "Host: gw.example", "-H", "Conduit-Id: C1", "-H",
                                 "Conduit-Auth-Token: tok", "--data-binary", "{}"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "conduit");
    ASSERT_EQ(target_.requests().size(), 2u);
    const auto conduit = target_.requests()[1];
    // The client asked for /management, and the path sent on is the one the resolver gave for
    // conduit C1. --data-binary is what makes curl send a POST.
    EXPECT_TRUE(conduit.starts_with("POST /api HTTP/1.1\r\n")) << conduit;
    EXPECT_TRUE(conduit.contains("User-Agent: client-agent\r\n")) << conduit;
    EXPECT_TRUE(conduit.contains("Host: gw.example\r\n")) << conduit;
    EXPECT_TRUE(served("POST /management 200 OK"));

    // Failures and hostile answers: the gateway's own replies with empty bodies, or the
    // target's answer relayed as it came.
    const auto answer = [](std::string status_line, std::vector<std::pair<std::string, std::string>> headers = {},
                           FakeReply::Body mode = FakeReply::Body::Whole) {
        return FakeReply{.status_line = std::move(status_line), .headers = std::move(headers), .body_mode = mode};
    };
    // target is what the target would answer if it were reached. An empty line means that no
    // special log text is expected, and location defaults to the text header() gives for a missing
    // header.
    struct Case {
        std::string name;
        std::string path;
        FakeReply target;
        int status;
        std::string line;
        std::string location = "<absent>";
    };
    // Used where the gateway should fail before any target answers. Its 204 is not the expected
    // status of any of those cases, so a request that slipped through to the target would show in
    // the status.
    const auto ok = answer("HTTP/1.1 204 No Content");
    const std::vector<Case> cases = {
        {"unknown session", fmt::format("/resource/a/{}/x", kGhost), ok, 400, "Unable to find route: ghost"},
        {"resolver failing", fmt::format("/resource/a/{}/x", kDown), ok, 500,
         "An unhandled error occurred: Failed to lookup session 'down'."},
        {"target refuses", "/resource/a/cmVmdXNlZA==/x", ok, 502, "Unable to connect: "},
        {"session segment not base64", "/resource/a/!!!!/x", ok, 400,
         "Bad request received: Unable to extract session-id: "},
        {"encoded slash in a segment", fmt::format("/resource/a/{}/..%2fadmin", kS1), ok, 400,
         "Bad request received: Invalid request, cannot build forward url"},
        {"target answers 503", "/resource/a/YnVzeQ==/x", answer("HTTP/1.1 503 Service Unavailable"), 503, ""},
        {"target redirects", "/resource/a/YnVzeQ==/x", answer("HTTP/1.1 302 Found", {{"Location", "/elsewhere"}}), 302,
         "", "/elsewhere"},
        {"target answers garbage", "/resource/a/YnVzeQ==/x", answer("garbage\r\n\r\n", {}, FakeReply::Body::Raw), 500,
         "An unhandled error occurred: "},
        {"target answers 100 KiB of headers", "/resource/a/YnVzeQ==/x",
         answer("HTTP/1.1 200 OK", {{"X-Big", std::string(100 * 1024, 'h')}}), 500, "An unhandled error occurred: "},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Taken before each request, because earlier cases have added to the target's list and the
        // check at the end of the loop is about this case alone.
        const auto before = target_.requests().size();
        target_.answer(k.target);
        // --path-as-is stops curl from resolving dot segments itself, so the gateway gets the path
        // exactly as the table has it.
        reply = curl(k.path, {"--path-as-is"});
        EXPECT_EQ(reply.status, k.status);
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.header("location"), k.location);
        if (!k.line.empty()) {
            EXPECT_TRUE(gateway_.wait_for_log(k.line));
        }
        EXPECT_TRUE(served(fmt::format("GET {} {} ", k.path, k.status)));
        // A redirect is relayed, never followed.
        EXPECT_LE(target_.requests().size(), before + 1);
    }

    // Encoded dots are dots: the target path stays beneath the session's web path.
    target_.answer(FakeReply{});
    reply = curl(fmt::format("/resource/a/{}/%2e%2e/%2E%2E/%2e%2e/x", kS1), {"--path-as-is"});
    EXPECT_EQ(reply.status, 200);
    // The three encoded parent segments undo "resource", "a" and the session id, which leaves /x
    // beneath the session's web path "/". Any further climb would have to stop there.
    EXPECT_TRUE(target_.requests().back().starts_with("GET /x HTTP/1.1\r\n")) << target_.requests().back();

    // Paths a client may send raw: a clean status, never a crash.
    for (const auto& path : {std::string("/r\xC3\xA9sum\xC3\xA9/\xFF"), "/" + std::string(10 * 1024, 'p')}) {
        // The exact refusal is left open, as each of the three statuses is a clean one. A crash
        // would give curl no reply and the status 0, which fails.
        const auto status = curl(path, {"--path-as-is"}).status;
        EXPECT_TRUE(status == 400 || status == 403 || status == 404) << status;
    }

    // A target that accepts and never answers is cut at tcp-idle-timeout.
    const auto started = std::chrono::steady_clock::now();
    target_.answer(FakeReply{.then = FakeReply::Then::Silence});
    reply = curl("/resource/a/bXV0ZQ==/x");
    EXPECT_EQ(reply.status, 504);
    // The lower bound equals the configured tcp-idle-timeout of 2 s, so it shows that the 504 came
    // from the timer and not from a connection that failed early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, seconds(2));
    EXPECT_TRUE(gateway_.wait_for_log("Unable to connect (timeout): "));
}

// A resolver reached over plain http: its lookups route the session as over https.
TEST_F(HttpReplies, APlainHttpResolverRoutesTheSession) {
    ScriptedResolver plain({.tls = false});
    plain.session("S1", {"T1", target_.port(), std::nullopt});
    auto c = config();
    // The CA file set by config() belongs to the https resolver of the fixture. It is erased so
    // that the section describes a plain http service only.
    c.set("resolver", "url", toml_string(plain.server().url("/api/"))).erase("resolver", "ca-file");
    start(c);
    target_.answer(FakeReply{.body = "from target"});
    const auto reply = curl(fmt::format("/resource/a/{}/index.html", kS1));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "from target");
    // A single lookup is expected for a single request, and it has to arrive at this resolver and
    // not at the fixture's.
    ASSERT_EQ(plain.server().requests().size(), 1u);
    EXPECT_TRUE(plain.server().requests()[0].starts_with("POST /api/resolveSession?")) << plain.server().requests()[0];
    ASSERT_EQ(target_.requests().size(), 1u);
    EXPECT_TRUE(target_.requests()[0].starts_with(fmt::format("GET /resource/a/{}/index.html HTTP/1.1\r\n", kT1)));
    EXPECT_TRUE(served(fmt::format("GET /resource/a/{}/index.html 200 OK", kS1)));
}

TEST_F(HttpReplies, CorsAllowedPathsAndTheStaticWebServer) {
    auto c = config();
    // The static web server is the fixture's target, addressed with the path /site. An allowed
    // path is appended to it, so /index.html is fetched as /site/index.html.
    c.set("web-resources", "url", toml_string(target_.url("/site")))
        .set("web-resources", "allowed-paths", R"(["/index.html", "/data:x"])")
        .set("web-resources", "allowed-origins", R"(["https://app.example/"])")
        .set("web-resources", "allowed-methods", R"(["POST"])")
        .set("web-resources", "allowed-headers", R"(["content-type"])");
    start(c);
    ASSERT_TRUE(gateway_.wait_for_log(R"(Allowed CORS origins: ["https://app.example/"])"));
    target_.answer(FakeReply{.body = "page"});

    // An allowed path goes to the static web server, under its path.
    auto reply = curl("/index.html", {"-H", "Origin: https://App.example:443"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "page");
    // The origin is compared in a normal form but returned as the client wrote it. Upper-case
    // letters, the default port 443 and the configured trailing slash make no difference to the
    // match, yet the browser gets its own spelling back.
    EXPECT_EQ(reply.header("access-control-allow-origin"), "https://App.example:443");
    EXPECT_EQ(reply.header("vary"), "origin");
    ASSERT_EQ(target_.requests().size(), 1u);
    EXPECT_TRUE(target_.requests()[0].starts_with("GET /site/index.html HTTP/1.1\r\n")) << target_.requests()[0];

    struct Case {
        std::string name;
        std::string path;
        std::vector<std::string> args;
        int status;
        std::string allow_origin;
        std::string allow_methods;
    };
    // The statuses tell the refusals apart. A path outside the list is forbidden with 403, while a
    // request that the CORS rules do not accept falls through to the other routes and ends in 404.
    // The passing preflight asks for "Content-Type" against a configured "content-type", so header
    // names are compared without regard to case.
    const std::vector<Case> cases = {
        {"path not allowed", "/other.html", {}, 403, "<absent>", "<absent>"},
        {"allowed path that is another scheme", "/data:x", {}, 400, "<absent>", "<absent>"},
        {"origin refused falls through",
         "/index.html",
         {"-H", "Origin: https://evil.example"},
         404,
         "<absent>",
         "<absent>"},
        {"null origin refused", "/index.html", {"-H", "Origin: null"}, 404, "<absent>", "<absent>"},
        {"preflight passes",
         "/index.html",
         {"-X", "OPTIONS", "-H", "Origin: https://app.example", "-H", "Access-Control-Request-Method: POST", "-H",
          "Access-Control-Request-Headers: Content-Type"},
         200,
         "https://app.example",
         "POST"},
        {"preflight with another method",
         "/index.html",
         {"-X", "OPTIONS", "-H", "Origin: https://app.example", "-H", "Access-Control-Request-Method: DELETE"},
         404,
         "<absent>",
         "<absent>"},
        {"preflight with another header",
         "/index.html",
         {"-X", "OPTIONS", "-H", "Origin: https://app.example", "-H", "Access-Control-Request-Method: POST", "-H",
          "Access-Control-Request-Headers: x-other"},
         404,
         "<absent>",
         "<absent>"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        reply = curl(k.path, k.args);
        EXPECT_EQ(reply.status, k.status);
        // No case may return the target's "page", so an empty body also shows that the static web
        // server's answer did not leak into a refused request.
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.header("access-control-allow-origin"), k.allow_origin);
        EXPECT_EQ(reply.header("access-control-allow-methods"), k.allow_methods);
    }
    EXPECT_TRUE(gateway_.wait_for_log("Resource forbidden: /other.html"));

    // A passing preflight names every list and varies by origin, with nothing behind it.
    reply = curl("/anything",
                 {"-X", "OPTIONS", "-H", "Origin: https://app.example", "-H", "Access-Control-Request-Method: POST",
                  "-H", "Access-Control-Request-Headers: content-type"});
    // /anything is not an allowed path, and still the preflight passes: it is answered from the
    // CORS lists before the path rules matter.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("access-control-allow-headers"), "content-type");
    EXPECT_EQ(reply.header("vary"), "origin");
    EXPECT_EQ(reply.body, "");
    // Still the one request from the start of the test, so neither the refused cases nor the
    // preflights were sent on to the web server.
    EXPECT_EQ(target_.requests().size(), 1u);
}

// A static web server configured with an http URL is reached over plain http.
TEST_F(HttpReplies, APlainHttpStaticWebServerServesItsAllowedPaths) {
    FakeHttpsServer web({.tls = false});
    web.answer(FakeReply{.headers = {{"Content-Type", "text/html"}}, .body = "page"});
    auto c = config();
    // Only the URL changes. The ca-file that config() put into this section stays, so an http URL
    // must also work with a CA file beside it.
    c.set("web-resources", "url", toml_string(web.url("/site")))
        .set("web-resources", "allowed-paths", R"(["/index.html"])");
    start(c);
    const auto reply = curl("/index.html");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "page");
    EXPECT_EQ(reply.header("content-type"), "text/html");
    ASSERT_EQ(web.requests().size(), 1u);
    EXPECT_TRUE(web.requests()[0].starts_with("GET /site/index.html HTTP/1.1\r\n")) << web.requests()[0];
    EXPECT_TRUE(served("GET /index.html 200 OK"));
}

TEST_F(HttpReplies, StaticFilesCarryTheConfiguredHeadersAndLinksAreRefused) {
    TempDir root;
    write_file(root.path() / "index.html", "<p>hi</p>");
    TempDir outside;
    write_file(outside.path() / "secret", "secret");
    // Both links sit inside the served directory and lead out of it. If the gateway followed
    // either one, the body would be "secret" instead of empty.
    fs::create_symlink(outside.path() / "secret", root.path() / "link");
    fs::create_directory_symlink(outside.path(), root.path() / "dirlink");
    fs::create_directory(root.path() / "sub");
    write_file(root.path() / "sub" / "index.html", "<p>sub</p>");
    // Opening a FIFO for reading can block until a writer appears. The case makes sure that the
    // gateway answers 404 for it instead of hanging.
    ASSERT_EQ(::mkfifo((root.path() / "fifo").c_str(), 0600), 0);
    auto c = config();
    c.set("web-resources", "local-resources-path", toml_string(root.path().string()));
    start(c);

    // The values the gateway sends when the configuration names none of these headers, as here.
    const std::map<std::string, std::string> defaults = {
        {"strict-transport-security", "max-age=31536000"},
        {"content-security-policy", "upgrade-insecure-requests;"},
        {"x-content-type-options", "nosniff"},
        {"x-frame-options", "SAMEORIGIN"},
    };
    // configured_headers tells whether the four headers above must be present or must all be
    // absent. A 404 alone does not decide it: /link and /fifo carry them, /missing does not.
    struct Case {
        std::string path;
        int status;
        std::string body;
        bool configured_headers;
    };
    const std::vector<Case> cases = {
        {"/", 200, "<p>hi</p>", true},
        {"/index.html", 200, "<p>hi</p>", true},
        {"/sub", 200, "<p>sub</p>", true},
        {"/sub/", 200, "<p>sub</p>", true},
        {"/link", 404, "", true},
        {"/fifo", 404, "", true},
        {"/dirlink/secret", 404, "", false},
        {"/../etc/passwd", 404, "", false},
        {"/%2e%2e/etc/passwd", 404, "", false},
        {"/..%2fetc/passwd", 404, "", false},
        {"/sub\\..\\index.html", 400, "", false},  // the router refuses it before the files
        {"/%00", 404, "", false},
        {"/" + std::string(4096, 'a'), 404, "", false},
        {"/missing", 404, "", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        const auto reply = curl(k.path, {"--path-as-is"});
        EXPECT_EQ(reply.status, k.status);
        EXPECT_EQ(reply.body, k.body);
        for (const auto& [name, value] : defaults) {
            EXPECT_EQ(reply.header(name), k.configured_headers ? value : "<absent>") << name;
        }
    }
    // Typed, validated, ranged.
    const auto page = curl("/");
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("accept-ranges"), "bytes");
    // Sends back the ETag of the reply just received. The file has not changed, so the gateway
    // must answer 304 instead of sending it again.
    EXPECT_EQ(curl("/", {"-H", "If-None-Match: " + page.header("etag")}).status, 304);
    // The page "<p>hi</p>" has 9 bytes, and offsets 3 and 4, both included, are "h" and "i". The
    // Content-Range then names the range and the full size, 3-4/9.
    const auto range = curl("/index.html", {"-r", "3-4"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "hi");
    EXPECT_EQ(range.header("content-range"), "bytes 3-4/9");
    const auto beyond = curl("/index.html", {"-r", "100-200"});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("content-range"), "bytes */9");
    EXPECT_TRUE(gateway_.wait_for_log("Rejected request because local path "));
    EXPECT_TRUE(served("GET /link 404 Not Found"));

    // A file of several pieces, whole and ranged across a piece's end, then another request
    // on the same connection: every piece's records arrive, in order, and the TLS stream
    // still works after them.
    std::string big(600 * 1024 + 7, '\0');
    // A fixed start value gives the same content on every run. The letters follow no short cycle,
    // so pieces that are swapped, repeated or lost change the text, which a file of equal letters
    // would hide.
    std::uint32_t state = 1;
    for (auto& letter : big) {
        state = state * 1103515245U + 12345U;
        // Takes the upper bits of the state and maps them to a letter. The first state is
        // 1103527590; shifted by 16 it gives 16838, the remainder by 26 is 16, and the letter is
        // "q".
        letter = static_cast<char>('a' + (state >> 16) % 26);
    }
    write_file(root.path() / "big.txt", big);
    const auto whole = curl("/big.txt");
    EXPECT_EQ(whole.status, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the size received and not two texts of
    // 600 KiB each.
    EXPECT_TRUE(whole.body == big) << whole.body.size();
    const auto across = curl("/big.txt", {"-r", "262000-600000"});
    EXPECT_EQ(across.status, 206);
    // Both ends of a range are included, so 262000 to 600000 is 600000 - 262000 + 1 = 338001
    // bytes.
    EXPECT_TRUE(across.body == big.substr(262000, 338001)) << across.body.size();
    // One curl run with two URLs on the same host reuses the connection, so the second request
    // travels on the TLS stream that has just carried the large file. Each URL needs its own -o.
    const auto both = run_curl({"-sk", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{http_code} %{size_download} ",
                                "--max-time", "15", url("/big.txt"), url("/index.html")},
                               seconds(30));
    // 614407 is 600 * 1024 + 7, the whole large file, and 9 is the size of the small page.
    EXPECT_EQ(both.out, "200 614407 200 9 ");
}

// A request whose target is in absolute form is served as the origin form it names, side
// by side with that origin form: the same file, the same proxied request (path and query),
// the same WebSocket route, and the target's authority as the Host the conduit sees. A
// target with another scheme or without a host is refused, and its connection closed.
TEST_F(HttpReplies, AnAbsoluteFormTargetIsServedAsItsOriginForm) {
    TempDir root;
    write_file(root.path() / "hello.txt", "hello");
    resolver_.session("S1", {"T1", target_.port(), std::nullopt});
    resolver_.conduit("C1", target_.port(), "/api");
    auto c = config();
    c.set("web-resources", "local-resources-path", toml_string(root.path().string()));
    start(c);
    // One request on a connection of its own, and what came back until the gateway closed it.
    const auto exchange = [&](const std::string& request, std::string_view until = {}) {
        TlsClient client(gateway_.web_port());
        EXPECT_TRUE(client.send(request));
        // With an empty until, the client reads to the end of the connection, so the next check
        // demands that the gateway really closed it. With a text to stop at, the connection may
        // stay open and that check is skipped.
        auto reply = client.read(until);
        EXPECT_TRUE(!until.empty() || client.peer_ended()) << reply;
        return reply;
    };
    // "Connection: close" is what lets exchange read to the end: without it the gateway could keep
    // the connection open for another request.
    const auto get = [](const std::string& target, const std::string& host = "gw.example") {
        return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, host);
    };

    // The Host field names another host on purpose, and the file must be served all the same. The
    // targets also vary the case of the scheme, the port and the query, none of which may change
    // the file that is found.
    for (const auto* target : {"/hello.txt", "https://gw.example/hello.txt", "HTTP://gw.example:8443/hello.txt?v=1"}) {
        SCOPED_TRACE(target);
        const auto reply = exchange(get(target, "elsewhere.example"));
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
        EXPECT_TRUE(reply.ends_with("\r\n\r\nhello")) << reply;
    }
    EXPECT_TRUE(served("GET /hello.txt 200 OK"));

    target_.answer(FakeReply{.body = "from target"});
    const auto resource = fmt::format("/resource/a/{}/index.html?q=1", kS1);
    // The same resource is asked for in both forms, and both must give the target an identical
    // request line, with T1 in place of S1 and the query kept.
    for (const auto& target : {resource, "https://gw.example" + resource}) {
        SCOPED_TRACE(target);
        const auto reply = exchange(get(target));
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
        ASSERT_FALSE(target_.requests().empty());
        const auto sent = target_.requests().back();
        EXPECT_TRUE(sent.starts_with(fmt::format("GET /resource/a/{}/index.html?q=1 HTTP/1.1\r\n", kT1))) << sent;
    }

    // The conduit keeps the client's Host: the origin form's Host field, the absolute
    // form's authority.
    target_.answer(FakeReply{.body = "conduit"});
    const auto conduit = [](const std::string& target, const std::string& host) {
        // The doubled braces at the end become "{}", the two bytes that Content-Length announces.
        return fmt::format(
            "POST {} HTTP/1.1\r\nHost: {}\r\nConduit-Id: C1\r\nConduit-Auth-Token: tok\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{{}}",
            target, host);
    };
    // The expected host stands in the Host field of the first request and in the target of the
    // second, whose Host field holds a different name. The target must see gw.example:8443 both
    // times.
    for (const auto& request : {conduit("/management?x=1", "gw.example:8443"),
                                conduit("https://gw.example:8443/management?x=1", "elsewhere.example")}) {
        SCOPED_TRACE(request);
        const auto reply = exchange(request);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
        ASSERT_FALSE(target_.requests().empty());
        const auto sent = target_.requests().back();
        EXPECT_TRUE(sent.starts_with("POST /api?x=1 HTTP/1.1\r\n")) << sent;
        EXPECT_TRUE(sent.contains("Host: gw.example:8443\r\n")) << sent;
        EXPECT_FALSE(sent.contains("elsewhere")) << sent;
    }
    EXPECT_TRUE(served("POST /management 200 OK"));

    for (const auto* target : {"/ws", "https://gw.example/ws"}) {
        SCOPED_TRACE(target);
        // An accepted WebSocket stays open, so reading to the end would not finish. The read
        // therefore stops at the empty line that closes the head of the reply.
        const auto reply = exchange(fmt::format("GET {} HTTP/1.1\r\nHost: gw.example\r\nConnection: Upgrade\r\n"
                                                "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                                                target),
                                    "\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << reply;
    }

    // Each entry breaks the form in its own way: another scheme, no host, a single slash, user
    // information, a port without a host, a port that is not a number, an authority alone and an
    // asterisk.
    const std::vector<std::string> refused = {
        "ftp://gw.example/hello.txt",
        "http:///hello.txt",
        "https:/hello.txt",
        "https://user@gw.example/hello.txt",
        "https://:443/hello.txt",
        "https://gw.example:x/hello.txt",
        "gw.example:443",
        "*",
    };
    for (const auto& target : refused) {
        SCOPED_TRACE(target);
        // The whole answer is compared, so it also shows that nothing follows the head and that
        // the gateway has closed the connection.
        EXPECT_EQ(exchange(get(target)), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    // One error line is expected for each of the eight refused targets, so the wait asks for that
    // many occurrences.
    EXPECT_TRUE(
        gateway_.wait_for_log("Error in connection task: Beast HTTP serving error: bad target", refused.size()));
    // The three lines come from the good requests at the start. Two of the refused targets also
    // end in /hello.txt with a host or scheme problem, and none may be logged as served.
    EXPECT_EQ(count_of(gateway_.log(), "Served GET /hello.txt"), 3u) << gateway_.log();
}

TEST_F(HttpReplies, WebUrlPathRedirectAndExhaustedThrottler) {
    {
        auto c = config();
        c.set("gateway", "web-url-path-regex", toml_string("/gw"));
        start(c);
        const auto reply = curl("/gw");
        EXPECT_EQ(reply.status, 302);
        // The path matches the configured web URL path but has no trailing slash, so the client is
        // sent to the same path with the slash added.
        EXPECT_EQ(reply.header("location"), "/gw/");
        EXPECT_TRUE(served("GET /gw 302 Found"));
    }
    // The limits need a gateway of their own: with a bucket of one token, the curl calls of other
    // checks would use it up. It has no sessions or files either, so a request that is let through
    // gets 404.
    GatewayProcess throttled;
    auto c = throttled.default_config();
    c.set("gateway.http-throttler", "throttler-token-bucket-size", "1")
        .set("gateway.http-throttler", "throttler-token-generation-rate", "1");
    throttled.write_config(c);
    throttled.start();
    ASSERT_TRUE(throttled.wait_for_log("Listening on"));
    // Two requests on one connection within the bucket's refill time: the second is refused.
    const auto base = "https://127.0.0.1:" + std::to_string(throttled.web_port());
    const auto run = run_curl(
        {"-sk", "-o", "/dev/null", "-w", "%{http_code} ", "--max-time", "10", base + "/a", base + "/b"}, seconds(20));
    // The first request takes the only token and is routed to a 404, and the second finds the
    // bucket empty and gets 429. Sending both in one curl run keeps the gap between them short.
    EXPECT_EQ(run.out, "404 429 ");
    EXPECT_TRUE(throttled.wait_for_log("Served GET /b 429 Too Many Requests took "));
    EXPECT_TRUE(throttled.wait_for_log("discarded by throttler: "));
}

// How far the gateway's peak memory may grow while a 100 MiB body streams through. The
// sanitizer's allocator keeps per-size caches and shadow pages of its own (about 10 MiB
// here), so a sanitized build gets a wider bound that still rules out holding the body.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kGrowthBoundKib = 24u * 1024u;
#else
// 4 MiB in KiB, against a body of 102400 KiB. A gateway that kept even a twentieth of the body
// would go over it.
constexpr std::size_t kGrowthBoundKib = 4u * 1024u;
#endif

// The peak resident set of a process, in KiB; 0 when unreadable.
std::size_t peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The line holds the label, spaces, the number and its unit. substr(6) drops the six
        // characters of "VmHWM:", and stoul skips the spaces and stops before the unit.
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
    }
    return 0;
}

TEST_F(HttpReplies, AHundredMebibyteBodyStreamsThroughInFlatMemory) {
    // A sanitizer keeps freed blocks aside; without that the gateway's memory shows what it holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The setting is appended to what the environment already holds, so other sanitizer options
    // stay in force. The null check is needed because a std::string cannot be built from a null
    // pointer.
    gateway_.set_env("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0");
    resolver_.session("S1", {"T1", target_.port(), std::nullopt});
    // The fake target makes its 100 MiB body before the head leaves, which under a loaded
    // sanitizer build can take longer than the 2 s the other cases give a silent target.
    auto c = config();
    c.set("gateway", "tcp-idle-timeout", "60");
    start(c);
    constexpr std::size_t kSize = 100u << 20U;
    // index counts the requests from 0. The first one gets 1024 bytes and the later ones the full
    // size, so the same path serves both the warm-up and the measurement.
    target_.answer([](std::size_t index, const std::string&) {
        FakeReply reply;
        reply.body = std::string(index == 0 ? 1024 : kSize, 'b');
        return reply;
    });
    const auto path = fmt::format("/resource/a/{}/big", kS1);
    const auto get = [&] {
        return run_curl(
                   {"-sk", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "--max-time", "120", url(path)},
                   seconds(150))
            .out;
    };
    EXPECT_EQ(get(), "200 1024");  // warms the pools and the proxied path
    // The value is a high-water mark and does not fall when memory is freed. Taken after the
    // warm-up, it already includes the fixed cost of a proxied request, and the later reading
    // cannot be smaller, so the unsigned difference does not wrap.
    const auto before = peak_rss_kib(gateway_.pid());
    // A reading of 0 means the value could not be read, and would make the whole peak look like
    // growth.
    ASSERT_GT(before, 0u);
    EXPECT_EQ(get(), fmt::format("200 {}", kSize));
    const auto after = peak_rss_kib(gateway_.pid());
    // 100 MiB have passed through by now. If the gateway buffered the body before sending it on,
    // the peak would rise by about 102400 KiB.
    EXPECT_LT(after - before, kGrowthBoundKib) << before << " KiB before, " << after << " KiB after";
}

// A gateway that reports its metrics to `sink`, and what it sent there once stopped.
GatewayConfig reporting_to(const GatewayProcess& gateway, const UdpSink& sink) {
    return gateway.default_config()
        .set("gateway", "graceful-shutdown-timeout", "1")
        .set("metrics-reporter-statsd", "endpoints", toml_loopback_endpoints(sink.port()));
}

std::string metrics_after_stop(GatewayProcess& gateway, const UdpSink& sink) {
    // The process must have ended before the sink is read, so that what it sends while stopping is
    // included. If it does not stop in time, the returned text holds no metric and the caller's
    // check fails with that explanation.
    gateway.send_signal(SIGTERM);
    if (!gateway.wait_end()) return "<the gateway did not stop>";
    std::string received;
    for (const auto& datagram : sink.receive_until_quiet(seconds(1), seconds(1))) received += datagram + '\n';
    return received;
}

TEST(HttpConnections, ProbeSilenceAndReceptionTimeoutCounted) {
    const auto sink = UdpSink::open(false);
    ASSERT_TRUE(sink);
    GatewayProcess gateway;
    // Set to 1 s so that the silent connection below runs into the limit quickly.
    gateway.write_config(reporting_to(gateway, *sink).set("gateway", "request-reception-timeout-ms", "1000"));
    gateway.start();
    ASSERT_TRUE(gateway.wait_for_log("Listening on"));

    // Connects and closes without sending a byte. The gateway then reads 0 bytes and must take it
    // for a probe, not for a failed request.
    const int probe = connect_loopback(gateway.web_port());
    ASSERT_GE(probe, 0);
    ::close(probe);
    EXPECT_TRUE(gateway.wait_for_log("Read 0 size buf: client probe detected. Returning success."));

    const auto started = std::chrono::steady_clock::now();
    const int silent = connect_loopback(gateway.web_port());
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(gateway.wait_for_log("HTTP request was not received on time, aborting"));
    // The clock starts before the connection is made. The bound is 900 ms and not 1000, which
    // leaves some room for timer differences and still rules out an immediate abort.
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(900));
    ::close(silent);
    EXPECT_FALSE(gateway.log().contains("Error in connection task")) << gateway.log();

    const auto received = metrics_after_stop(gateway, *sink);
    // The count is 1 although two connections sent nothing: only the one that stayed open counts
    // as a timeout, not the one that closed.
    EXPECT_TRUE(received.contains("ClientRequestReceptionTimeoutCount:1|c|#ProtocolType:HTTP")) << received;
}

TEST(HttpConnections, AcceptorTimeoutCertificateAlertsAndWhatIsNotTls) {
    const auto sink = UdpSink::open(false);
    ASSERT_TRUE(sink);
    GatewayProcess gateway;
    // The reception timeout is raised to 20 s so that the 2 s limit of the TLS acceptor is the one
    // that fires. Level trace is needed for the library's error line that is checked further down.
    gateway.write_config(reporting_to(gateway, *sink)
                             .set("gateway", "request-reception-timeout-ms", "20000")
                             .set("gateway", "http-tls-acceptor-timeout", "2")
                             .set("log", "level", toml_string("trace")));
    gateway.start();
    ASSERT_TRUE(gateway.wait_for_log("Listening on"));

    const int silent = connect_loopback(gateway.web_port());
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(gateway.wait_for_log("Error in connection task: TCP timeout before tls handshake: deadline has elapsed",
                                     1, seconds(10)));
    ::close(silent);

    // Runs openssl s_client against the gateway with extra arguments. Its result is ignored by the
    // callers, because the test is about what the gateway logs when the client breaks off.
    const auto s_client = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(gateway.web_port())};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_process("/usr/bin/openssl", args, {}, seconds(20));
    };
    // The gateway's own certificate, but a name it does not carry: the client sends a
    // certificate alert.
    (void)s_client({"-CAfile", (gateway.certificate_dir() / "cert.pem").string(), "-verify_hostname", "wrong.example",
                    "-verify_return_error"});
    EXPECT_TRUE(gateway.wait_for_log("Error in connection task: TLS handshake error: "));
    EXPECT_TRUE(gateway.wait_for_log("Certificate error: "));
    // An unknown CA: the other alert gets the library's line at TRACE only.
    (void)s_client({"-verify_return_error"});
    // The handshake errors add up in one log, so each step waits for the next number, from 1 to 4.
    // A wait without a number would be met by an earlier failure.
    EXPECT_TRUE(gateway.wait_for_log("Error in connection task: TLS handshake error: ", 2));
    EXPECT_TRUE(gateway.wait_for_log("OpenSSL error: "));
    // Still the single line from the first client. The alert for an unknown CA must not be logged
    // as a certificate error.
    EXPECT_EQ(count_of(gateway.log(), "Certificate error: "), 1u) << gateway.log();

    // Bytes that are not TLS, and a first byte followed by silence.
    const auto send_raw = [&](std::string_view bytes) {
        const int fd = connect_loopback(gateway.web_port());
        EXPECT_GE(fd, 0);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
        // SIGPIPE could end the whole test process.
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        // The descriptor goes back open and the caller closes it only after the log line has
        // appeared, so the gateway reacts to the bytes or the silence and not to a hang-up.
        return fd;
    };
    // Plain HTTP on the TLS port. Its first byte is no TLS record type, so the handshake must fail
    // at once instead of waiting for more.
    int fd = send_raw("GET / HTTP/1.1\r\nHost: gw\r\n\r\n");
    EXPECT_TRUE(gateway.wait_for_log("Error in connection task: TLS handshake error: ", 3));
    ::close(fd);
    fd = send_raw(std::string("\x16\x03\x01\x00\x10") + std::string(16, '\xAB'));
    EXPECT_TRUE(gateway.wait_for_log("Error in connection task: TLS handshake error: ", 4));
    ::close(fd);
    // 0x16 is the type of a TLS handshake record, so the gateway has to wait for the rest. It must
    // then report a timeout inside the handshake, a different message from the one for the
    // connection that sent nothing at all.
    fd = send_raw("\x16");
    EXPECT_TRUE(gateway.wait_for_log("Error in connection task: Timeout reached in TLS handshake: deadline has elapsed",
                                     1, seconds(10)));
    ::close(fd);

    const auto received = metrics_after_stop(gateway, *sink);
    // Two clients sent an alert, but the count is 1, which matches the single certificate error
    // line in the log.
    EXPECT_TRUE(received.contains("CertificateErrorCount:1|c|#ProtocolType:HTTP")) << received;
}

}  // namespace
}  // namespace kestrune::testing

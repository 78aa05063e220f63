/*
 * Tests how a request path is mapped to a file beneath a configured root, and how that file
 * becomes a response. The first tests call plain helpers directly: path mapping, content types,
 * dates, and the plan for conditional and range requests. The later ones build a real directory
 * tree and run the whole route against it, with coroutines driven on one io_context and file work
 * handed to a second executor; the body is then read from the reply in pieces. An empty reply
 * means that the route does not take the request, which is a different outcome from a reply with
 * status 404.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>

#include "http/server/static_files.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_files.hpp"

namespace kestrune::http::server {
namespace {

namespace beast_http = boost::beast::http;
namespace fs = std::filesystem;

TEST(StaticFiles, MapsRequestPathsThroughPlainSegmentsOnly) {
    // The limit counts the characters after the leading slash: exactly kMaxStaticPathLength
    // letters are accepted, one more is refused. Both strings are named variables because the
    // table below holds views into them.
    const std::string long_path = "/" + std::string(kMaxStaticPathLength + 1, 'a');
    const std::string longest_path = "/" + std::string(kMaxStaticPathLength, 'a');
    // An empty result stands for the root itself, while nullopt is a refusal. Segments are judged
    // after percent-decoding, so "/%2e%2e/etc/passwd" fails just as "/../etc/passwd" does, and an
    // encoded slash is refused instead of becoming a separator. Empty and "." segments are
    // dropped: "//a///b/" gives "a/b". A leading dot alone is no reason to refuse, as
    // ".well-known" shows, but "..." is refused.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"/", ""},
        {"/index.html", "index.html"},
        {"/a/b.css", "a/b.css"},
        {"//a///b/", "a/b"},
        {"/./a/.", "a"},
        {"/a%20b", "a b"},
        {"/caf%C3%A9", "caf\xC3\xA9"},
        {"/.well-known/x", ".well-known/x"},
        {longest_path, std::string_view(longest_path).substr(1)},
        {"/../etc/passwd", std::nullopt},
        {"/a/../../etc/passwd", std::nullopt},
        {"/%2e%2e/etc/passwd", std::nullopt},
        {"/%2E%2E/etc/passwd", std::nullopt},
        {"/..%2fetc", std::nullopt},
        {"/a%2fb", std::nullopt},
        {"/a\\..\\b", std::nullopt},
        {"/a%5c..%5cb", std::nullopt},
        {"/...", std::nullopt},
        {"/%00", std::nullopt},
        {"/a%00.html", std::nullopt},
        {"/a%zz", std::nullopt},
        {"/a%2", std::nullopt},
        {"index.html", std::nullopt},
        {"", std::nullopt},
        {long_path, std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        // The message is cut to 40 characters so that a failure of the over-long paths does not
        // flood the output.
        EXPECT_EQ(static_relative_path(path), expected) << path.substr(0, 40);
    }
}

TEST(StaticFiles, TypesFilesByExtension) {
    // The extension is compared without regard to case, as "A.HTM" shows, and is sought in the
    // last segment alone: the dot in "v1.0/README" belongs to the directory, so that file has no
    // extension and gets the general binary type.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"A.HTM", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"s.css", "text/css; charset=utf-8"},
        {"d.json", "application/json; charset=utf-8"},
        {"i.svg", "image/svg+xml; charset=utf-8"},
        {"p.png", "image/png"},
        {"f.woff2", "font/woff2"},
        {"m.wasm", "application/wasm"},
        {"README", "application/octet-stream"},
        {"v1.0/README", "application/octet-stream"},
        {"x.unknown", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(static_content_type(name), type) << name;
}

TEST(StaticFiles, WritesAndReadsImfFixdates) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Parsing is the inverse of writing: the same second comes back from the text, here and for a
    // second value in the next line.
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date(http_date(1'700'000'000)), 1'700'000'000);
    // The first two are the obsolete date forms of HTTP, which this parser does not take. The
    // others each break one part of the accepted form: nothing at all, a zone other than GMT, an
    // unknown month, a letter in the day, and hour 25.
    for (const std::string_view bad :
         {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "", "Sun, 06 Nov 1994 08:49:37 UTC",
          "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 6x Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT"}) {
        EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
    }
}

TEST(StaticFiles, HonoursConditionalAndRangeRequests) {
    constexpr std::uint64_t kSize = 10;
    constexpr std::timespec kModified{.tv_sec = 1'700'000'000, .tv_nsec = 5};
    // The tag is the size in hexadecimal, a dash, and the modification time in nanoseconds, also
    // in hexadecimal. Size 10 gives "a", and 1'700'000'000 s plus 5 ns gives the long number here.
    // The quotes are part of the tag.
    const std::string etag = fmt::format("\"a-{:x}\"", 1'700'000'000'000'000'005ULL);
    // HTTP dates hold whole seconds, so the 5 ns are lost. A client that sends this date back must
    // still count as up to date, although the file is strictly 5 ns newer.
    const auto at = http_date(kModified.tv_sec);
    const auto before = http_date(kModified.tv_sec - 1);
    using F = beast_http::field;
    using S = beast_http::status;
    // Rows for replies without a body leave offset and length at 0; an empty content_range means
    // that the header is not expected.
    struct Case {
        std::vector<std::pair<beast_http::field, std::string>> headers;
        beast_http::status status;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::string_view content_range = "";
    };
    // The file is 10 bytes long, so valid offsets run from 0 to 9. "bytes=-3" asks for the last
    // three bytes: offset 7, length 3. "bytes=8-100" is cut at the end and leaves 2 bytes.
    // "bytes=-30" covers the whole file yet is still answered as partial content. A range that
    // starts at 10 has nothing to give and is refused, whereas one that cannot be read as a single
    // byte range is ignored and the whole file is sent.
    const Case cases[] = {
        {{}, S::ok, 0, 10},
        {{{F::if_none_match, etag}}, S::not_modified},
        {{{F::if_none_match, "\"x\", W/" + etag}}, S::not_modified},
        {{{F::if_none_match, "*"}}, S::not_modified},
        {{{F::if_none_match, "\"x\""}, {F::if_modified_since, at}}, S::ok, 0, 10},  // If-None-Match decides alone
        {{{F::if_modified_since, at}}, S::not_modified},
        {{{F::if_modified_since, before}}, S::ok, 0, 10},
        {{{F::if_modified_since, "yesterday"}}, S::ok, 0, 10},
        {{{F::if_unmodified_since, before}}, S::precondition_failed},
        {{{F::if_unmodified_since, at}}, S::ok, 0, 10},
        {{{F::if_match, "\"x\", " + etag}}, S::ok, 0, 10},
        {{{F::if_match, "*"}}, S::ok, 0, 10},
        {{{F::if_match, "W/" + etag}}, S::precondition_failed},                   // If-Match compares strongly
        {{{F::if_match, etag}, {F::if_unmodified_since, before}}, S::ok, 0, 10},  // If-Match decides alone
        {{{F::range, "bytes=0-3"}}, S::partial_content, 0, 4, "bytes 0-3/10"},
        {{{F::range, "bytes=5-"}}, S::partial_content, 5, 5, "bytes 5-9/10"},
        {{{F::range, "bytes=8-100"}}, S::partial_content, 8, 2, "bytes 8-9/10"},
        {{{F::range, "bytes=-3"}}, S::partial_content, 7, 3, "bytes 7-9/10"},
        {{{F::range, "bytes=-30"}}, S::partial_content, 0, 10, "bytes 0-9/10"},
        {{{F::range, "bytes=10-"}}, S::range_not_satisfiable, 0, 0, "bytes */10"},
        {{{F::range, "bytes=-0"}}, S::range_not_satisfiable, 0, 0, "bytes */10"},
        {{{F::range, "bytes=0-1,4-5"}}, S::ok, 0, 10},  // several ranges: the whole file
        {{{F::range, "bytes=3-1"}}, S::ok, 0, 10},      // malformed: ignored
        {{{F::range, "bytes=99999999999999999999-"}}, S::ok, 0, 10},
        {{{F::range, "items=0-1"}}, S::ok, 0, 10},
        {{{F::range, "bytes=0-3"}, {F::if_range, etag}}, S::partial_content, 0, 4, "bytes 0-3/10"},
        {{{F::range, "bytes=0-3"}, {F::if_range, at}}, S::partial_content, 0, 4, "bytes 0-3/10"},
        {{{F::range, "bytes=0-3"}, {F::if_range, "\"old\""}}, S::ok, 0, 10},
        {{{F::range, "bytes=0-3"}, {F::if_range, before}}, S::ok, 0, 10},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        beast_http::request_header<> request;
        request.method(beast_http::verb::get);
        // set() replaces a field of the same name, so a row can give each header once only; a list
        // of tags has to go into one value.
        for (const auto& [name, value] : c.headers) request.set(name, value);
        const auto reply = plan_static_reply(request, "page.html", kSize, kModified);
        EXPECT_EQ(reply.head.result(), c.status);
        EXPECT_EQ(reply.body.offset, c.offset);
        EXPECT_EQ(reply.body.remaining, c.length);
        // Looking up an absent field gives an empty string, so this line also checks that replies
        // without a range carry no Content-Range.
        EXPECT_EQ(reply.head[F::content_range], c.content_range);
        EXPECT_EQ(reply.head[F::etag], etag);
        EXPECT_EQ(reply.head[F::last_modified], at);
        const bool has_body = c.status == S::ok || c.status == S::partial_content;
        // A refused range still tells the client that byte ranges are understood; 304 and 412 say
        // nothing about it.
        EXPECT_EQ(reply.head[F::accept_ranges], has_body || c.status == S::range_not_satisfiable ? "bytes" : "");
        EXPECT_EQ(reply.head[F::content_type], has_body ? "text/html; charset=utf-8" : "");
        // A 304 carries no Content-Length at all, while 412 and 416 state "0". For partial content
        // it is the length of the part, not of the file.
        EXPECT_EQ(reply.head[F::content_length], c.status == S::not_modified ? "" : std::to_string(c.length));
    }
}

// A root with files, a subdirectory, and every way out or in that must not work: links
// (relative and absolute, to files and to directories) leading outside, a link inside,
// a FIFO.
class StaticRoute : public ::testing::Test {
protected:
    // Each test gets its own fixture and thus a fresh tree, so a test may add, shrink or remove
    // files without disturbing another. The directory "outside" is a sibling of the root, within
    // the same temporary directory.
    StaticRoute() {
        fs::create_directories(root_ / "sub");
        fs::create_directories(root_ / "empty");
        fs::create_directories(dir_ / "outside");
        testing::write_file(root_ / "index.html", "<p>home</p>");
        testing::write_file(root_ / "sub" / "index.html", "<p>sub</p>");
        testing::write_file(root_ / "page.css", "p { color: red }");
        testing::write_file(dir_ / "outside" / "secret", "SECRET");
        // A relative link is resolved from the directory that holds it, so ".." here leaves the
        // root and reaches the sibling.
        fs::create_symlink("../outside/secret", root_ / "link-out");
        fs::create_symlink(dir_ / "outside" / "secret", root_ / "link-absolute");
        fs::create_symlink("index.html", root_ / "link-in");
        fs::create_directory_symlink("../outside", root_ / "dir-out");
        fs::create_directory_symlink(dir_ / "outside", root_ / "dir-absolute");
        // A blocking open of a FIFO for reading waits for a writer, and none ever comes here, so a
        // route that opened it that way would hang instead of answering.
        EXPECT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
        settings_.root = root_;
        settings_.extra_headers = {{"x-frame-options", "DENY"}, {"cache-control", "no-store"}};
    }

    struct Served {
        beast_http::status status;
        std::string body;
        beast_http::response_header<> head;
    };

    // Runs the route to its end on io_, then collects the body by repeated reads until one returns
    // 0 bytes. Gives nullopt when the route does not take the request. A failed read is recorded
    // as a test failure and ends the loop, so the body then holds only what was read before it.
    std::optional<Served> get(std::string_view target, beast_http::verb method = beast_http::verb::get) {
        beast_http::request_header<> request;
        request.method(method);
        request.target(target);
        auto reply = testing::run_async(io_, local_resources_route(settings_, request, pool_.get_executor()));
        if (!reply) return std::nullopt;
        Served served{.status = reply->head.result(), .body = {}, .head = reply->head};
        // "<p>home</p>" has 11 bytes, so it needs at least three reads and a last one that reports
        // the end.
        char buffer[4];  // small, so that a body takes several reads
        while (true) {
            auto read = testing::run_async(io_, read_static_body(pool_.get_executor(), reply->body, buffer));
            EXPECT_TRUE(read.has_value());
            if (!read || *read == 0) break;
            served.body.append(buffer, *read);
        }
        return served;
    }

    // The order of these members matters: root_ is computed from dir_, and pool_ comes last so
    // that it is destroyed first and joins its thread while the other members still exist.
    testing::TempDir dir_;
    fs::path root_ = dir_ / "root";
    StaticSettings settings_;
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{1};
};

TEST_F(StaticRoute, ServesFilesBeneathTheRootAndNothingElse) {
    struct Case {
        std::string target;
        std::optional<std::string_view> body;  // none: the route does not take the request
    };
    // The query is not part of the file name, and a directory is answered with its index.html
    // whether or not the path ends in a slash. A linked directory in the middle of a path leaves
    // the request untaken, unlike a link as the last segment, which the next test covers. In the
    // last row the 300-letter segment is longer than the 255 bytes common Linux file systems allow
    // for one name.
    const Case cases[] = {
        {"/", "<p>home</p>"},
        {"/index.html?v=2", "<p>home</p>"},
        {"/sub", "<p>sub</p>"},
        {"/sub/", "<p>sub</p>"},
        {"/page.css", "p { color: red }"},
        {"/missing", std::nullopt},
        {"/empty", std::nullopt},  // a directory without index.html
        {"/index.html/x", std::nullopt},
        {"/dir-out/secret", std::nullopt},
        {"/dir-absolute/secret", std::nullopt},
        {"/../outside/secret", std::nullopt},
        {"/%2e%2e/outside/secret", std::nullopt},
        {"/..%2foutside%2fsecret", std::nullopt},
        {"/sub\\..\\..\\outside\\secret", std::nullopt},
        {"/%00", std::nullopt},
        {"/" + std::string(4096, 'a'), std::nullopt},
        {"/" + std::string(200, 'a') + "/" + std::string(300, 'b'), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto served = get(c.target);
        // This must end the test on a mismatch: below, c.body is read without a check and holds a
        // value only because both sides agree.
        ASSERT_EQ(served.has_value(), c.body.has_value()) << c.target.substr(0, 40);
        if (!served) continue;
        EXPECT_EQ(served->status, beast_http::status::ok) << c.target;
        EXPECT_EQ(served->body, *c.body) << c.target;
        EXPECT_EQ(served->head[beast_http::field::x_frame_options], "DENY");
        EXPECT_EQ(served->head[beast_http::field::cache_control], "no-store");
    }
    EXPECT_EQ(get("/", beast_http::verb::head), std::nullopt);
    EXPECT_EQ(get("/", beast_http::verb::post), std::nullopt);
    // With no root configured, even the path that was served above is not taken.
    settings_.root.reset();
    EXPECT_EQ(get("/"), std::nullopt);
}

TEST_F(StaticRoute, RefusesLinksAndSpecialFilesWithItsHeaders) {
    // "link-in" leads to a file inside the root and is refused all the same: being a link is what
    // counts, not where it leads. These names exist, so the route answers with 404 itself instead
    // of leaving the request untaken.
    for (const std::string_view name : {"link-out", "link-absolute", "link-in", "fifo"}) {
        // Created anew for each name, so that the single expected line belongs to this request.
        testing::LogCapture logs;
        const auto served = get(fmt::format("/{}", name));
        ASSERT_TRUE(served.has_value()) << name;
        EXPECT_EQ(served->status, beast_http::status::not_found) << name;
        EXPECT_EQ(served->body, "") << name;
        EXPECT_EQ(served->head[beast_http::field::content_length], "0");
        EXPECT_EQ(served->head[beast_http::field::x_frame_options], "DENY");
        EXPECT_EQ(served->head[beast_http::field::cache_control], "no-store");
        EXPECT_EQ(logs.count(fmt::format("Rejected request because local path \"{}\" is not a file or is a symlink",
                                         (root_ / name).string())),
                  1U)
            << name;
    }
}

// Whether this kernel resolves names from its cache alone (openat2's RESOLVE_CACHED, 5.12).
bool kernel_resolves_from_cache() {
    // The braces zero the whole structure; the kernel rejects a call whose mode is set without a
    // flag that creates a file.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how));
    if (fd >= 0) ::close(fd);
    // ENOSYS means that the call is unknown, EINVAL that the flag is. Another error, such as
    // EAGAIN when the cache cannot answer, shows that the flag was understood. errno is looked at
    // only after a failed call, when close() has not run.
    return fd >= 0 || (errno != EINVAL && errno != ENOSYS);
}

// A miss the kernel's name cache already knows is answered without the blocking pool; the
// cache never hides what exists, nor a file created after a miss.
TEST_F(StaticRoute, AnswersKnownMissesWithoutThePoolAndSeesNewFiles) {
    // The link itself exists although its target does not, so its name must not be taken for a
    // miss.
    fs::create_symlink("nowhere", root_ / "dangling");
    for (const std::string name :
         {"", "index.html", "sub", "sub/index.html", "empty", "link-out", "dir-out", "fifo", "dangling"}) {
        // These checks stand before the skip because they have to hold on every kernel: without
        // the cache lookup nothing may be reported as absent either.
        EXPECT_FALSE(cached_absent(root_, name)) << name;
    }
    if (!kernel_resolves_from_cache()) GTEST_SKIP() << "no RESOLVE_CACHED in this kernel";

    boost::asio::io_context pool;  // run by hand, to count what reaches it
    struct Outcome {
        std::optional<beast_http::status> status;  // none: the route did not take the request
        std::size_t pool_handlers = 0;
    };
    // Runs one request by taking turns: first whatever is ready on io_, then whatever the route
    // has posted to the pool. Both contexts run on this thread, so the count of pool handlers is
    // exact.
    const auto route = [&](std::string_view target) {
        beast_http::request_header<> request;
        request.method(beast_http::verb::get);
        request.target(target);
        auto reply = boost::asio::co_spawn(io_, local_resources_route(settings_, request, pool.get_executor()),
                                           boost::asio::use_future);
        Outcome outcome;
        for (int turn = 0; turn < 1000 && reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
             ++turn) {
            testing::run_ready(io_);
            // An io_context that runs out of work is stopped, and poll() then returns 0 at once;
            // without the restart, later turns would run nothing.
            pool.restart();
            outcome.pool_handlers += pool.poll();
        }
        EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready) << target;
        if (auto served = reply.get()) outcome.status = served->head.result();
        return outcome;
    };
    // The misses differ in depth: a name in the root, one in an existing directory, and one whose
    // parent is missing too. The first request may use the pool; the second must not.
    for (const std::string_view target : {"/missing", "/sub/missing", "/nothing/here.html"}) {
        EXPECT_EQ(route(target).status, std::nullopt) << target;  // the pool's lookup leaves the miss cached
        const auto again = route(target);
        EXPECT_EQ(again.status, std::nullopt) << target;
        EXPECT_EQ(again.pool_handlers, 0U) << target;
    }
    // The second round comes when the kernel may already know the name; the link must still be
    // refused with 404 and not turn into an untaken miss.
    for (int time = 0; time < 2; ++time) EXPECT_EQ(route("/dangling").status, beast_http::status::not_found);
    // "/missing" was answered from the cache just above. Creating the file must undo that, and
    // since there is now something to open, the pool has to be used.
    testing::write_file(root_ / "missing", "now here");
    const auto found = route("/missing");
    EXPECT_EQ(found.status, beast_http::status::ok);
    EXPECT_GT(found.pool_handlers, 0U);
    fs::remove(root_ / "missing");
    EXPECT_EQ(route("/missing").status, std::nullopt);
}

TEST_F(StaticRoute, ServesARangeAndReportsAFileThatShrank) {
    beast_http::request_header<> request;
    request.method(beast_http::verb::get);
    request.target("/page.css");
    // Both ends are included, so this is 7 bytes from offset 2 of "p { color: red }", which is "{
    // color".
    request.set(beast_http::field::range, "bytes=2-8");
    auto reply = testing::run_async(io_, local_resources_route(settings_, request, pool_.get_executor()));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->head.result(), beast_http::status::partial_content);
    char buffer[64];
    auto read = testing::run_async(io_, read_static_body(pool_.get_executor(), reply->body, buffer));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::string_view(buffer, *read), "{ color");

    reply = testing::run_async(io_, local_resources_route(settings_, request, pool_.get_executor()));
    ASSERT_TRUE(reply.has_value());
    // The reply was planned while the file was whole and still promises 7 bytes from offset 2. The
    // read now meets the end of the file at once. Returning 0 would look like the normal end of
    // the body, so an error has to tell the two apart.
    fs::resize_file(root_ / "page.css", 2);  // ends where the range begins
    read = testing::run_async(io_, read_static_body(pool_.get_executor(), reply->body, buffer));
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().alternate().find("File shrank while being served"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::http::server

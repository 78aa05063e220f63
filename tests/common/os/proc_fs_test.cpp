/*
 * Checks the readers of Linux process and load figures in two layers. The parsing functions get
 * text directly, with a source name that reappears in their errors; ProcFs is then run on a fake
 * tree, with files missing or oversized, and finally on the real /proc. Errors carry a short text
 * in display() and add the underlying cause in alternate(), and the tests rely on that split.
 */
#include "common/os/proc_fs.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_proc_tree.hpp"

namespace kestrune::common::os {
namespace {

namespace fs = std::filesystem;

TEST(ProcFsParse, CountsProcessorEntries) {
    struct Case {
        std::string cpuinfo;
        std::size_t expected;
    };
    // A line counts when its key, with blanks trimmed, is exactly "processor" and a colon follows.
    // The word as a value, a longer key or a line without a colon does not count, and the last
    // line needs no newline.
    const Case cases[] = {
        {"processor\t: 0\nmodel name\t: X\n\nprocessor\t: 1\nmodel name\t: X\n\n", 2},
        {"", 0},
        {"model name : X\nflags : processor\n", 0},
        {"processors : 4\nprocessor", 0},  // another key; a key without a value
        {"  processor  : 0\nprocessor:1", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(count_processors(c.cpuinfo), c.expected) << c.cpuinfo;
}

TEST(ProcFsParse, LoadAverages) {
    const auto parsed = parse_load_averages("2.00 1.00 0.40 1/123 4567\n", "loadavg");
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->one_minute, 2.0F);
    EXPECT_EQ(parsed->five_minutes, 1.0F);
    // Exact comparison of floats is intended: the parsed text must round to the same float as the
    // literal 0.4F.
    EXPECT_EQ(parsed->fifteen_minutes, 0.4F);

    struct Case {
        std::string text;
        std::string error;
    };
    // A field must be a finite, non-negative number in its entirety, so 2.00x fails instead of
    // being read as 2. Missing and invalid are told apart, and the first faulty field is the one
    // named.
    const Case failures[] = {
        {"", "Missing field 'one minute' in loadavg"},
        {"\n", "Missing field 'one minute' in loadavg"},
        {"2.00 1.00", "Missing field 'fifteen minutes' in loadavg"},
        {"garbage 1.00 0.40", "Invalid field 'one minute' in loadavg"},
        {"2.00x 1.00 0.40", "Invalid field 'one minute' in loadavg"},
        {"2.00 nan 0.40", "Invalid field 'five minutes' in loadavg"},
        {"2.00 1.00 -0.40", "Invalid field 'fifteen minutes' in loadavg"},
        {"2.00 1.00 inf", "Invalid field 'fifteen minutes' in loadavg"},
    };
    for (const auto& c : failures) {
        const auto result = parse_load_averages(c.text, "loadavg");
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().display(), c.error) << c.text;
    }
}

TEST(ProcFsParse, ProcessStatFieldsAfterTheLastParenthesis) {
    const ProcessStat fake{
        .utime = 50, .stime = 7, .cutime = 3, .cstime = 2, .num_threads = 9, .vsize = 123456789, .rss = 1000};
    // The process name stands in parentheses and may itself hold blanks and parentheses. Stopping
    // at the first ")" would, for the fourth name, take 1 2 3 and so on for the real fields; only
    // the last ")" is a reliable mark.
    for (const std::string comm : {"kestrune", "(a) b)", "a b c", ") 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", ""}) {
        const auto parsed = parse_process_stat(testing::proc_stat_line(fake, comm), "stat");
        ASSERT_TRUE(parsed) << comm << ": " << parsed.error().display();
        EXPECT_EQ(parsed->utime, 50U);
        EXPECT_EQ(parsed->stime, 7U);
        EXPECT_EQ(parsed->cutime, 3U);
        EXPECT_EQ(parsed->cstime, 2U);
        EXPECT_EQ(parsed->num_threads, 9U);
        EXPECT_EQ(parsed->vsize, 123456789U);
        EXPECT_EQ(parsed->rss, 1000U);
    }
}

TEST(ProcFsParse, BrokenProcessStatIsAnError) {
    // The helper's line has 1234 as its start time, and the cut below searches for that value.
    // What remains ends before vsize, the next field that is read.
    const std::string line = testing::proc_stat_line({.utime = 50});
    struct Case {
        std::string text;
        std::string error;
    };
    // After the name, utime is the 12th value and rss the 22nd. The -1 in sixth place passes
    // because that field is not read, while -3 as cutime is refused: the values that are read must
    // be whole, unsigned numbers.
    const Case cases[] = {
        {"", "Missing field 'comm' in stat"},
        {"4242 kestrune S 1", "Missing field 'comm' in stat"},
        {"4242 (kestrune) S 1 2 3", "Missing field 'utime' in stat"},
        {line.substr(0, line.find(" 1234 ")), "Missing field 'vsize' in stat"},  // cut before starttime
        {"4242 (k) S 1 4242 4242 0 -1 4194560 120 0 0 0 x5 7 3 2 20 0 9 0 1234 1 1", "Invalid field 'utime' in stat"},
        {"4242 (k) S 1 4242 4242 0 -1 4194560 120 0 0 0 5 7 -3 2 20 0 9 0 1234 1 1", "Invalid field 'cutime' in stat"},
        {"4242 (k) S 1 4242 4242 0 -1 4194560 120 0 0 0 5 7 3 2 20 0 9 0 1234 1 1.5", "Invalid field 'rss' in stat"},
    };
    for (const auto& c : cases) {
        const auto result = parse_process_stat(c.text, "stat");
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().display(), c.error) << c.text;
    }
}

TEST(ProcFs, ReadsAFakeTree) {
    testing::FakeProcTree tree;
    tree.set_processors(4);
    tree.set_loadavg("2.00 1.00 0.40");
    tree.set_stat({.utime = 50, .num_threads = 7, .vsize = 123456789, .rss = 1000});
    tree.set_open_fds(12);
    // Tick rate and page size are passed in rather than asked from the system, so the results do
    // not depend on the machine.
    const ProcFs proc(tree.root(), 100, 4096);

    EXPECT_EQ(proc.ticks_per_second(), 100U);
    EXPECT_EQ(proc.page_size(), 4096U);
    EXPECT_EQ(proc.processor_count().value(), 4U);
    EXPECT_EQ(proc.load_averages().value().one_minute, 2.0F);
    EXPECT_TRUE(proc.check_self());
    EXPECT_EQ(proc.self_stat().value().num_threads, 7U);
    EXPECT_EQ(proc.self_fd_count().value(), 12U);
}

TEST(ProcFs, MissingOrOversizedFilesAreErrorsWithThePath) {
    testing::FakeProcTree tree;
    // Built before the files are removed: ProcFs reads at the time of each call, so the removals
    // below still take effect.
    const ProcFs proc(tree.root(), 100, 4096);
    const auto root = tree.root().string();

    tree.remove("cpuinfo");
    tree.remove("loadavg");
    tree.remove("self/fd");
    const auto cpuinfo = proc.processor_count();
    ASSERT_FALSE(cpuinfo);
    EXPECT_EQ(cpuinfo.error().alternate(), "Cannot read " + root + "/cpuinfo: No such file or directory");
    ASSERT_FALSE(proc.load_averages());
    EXPECT_EQ(proc.load_averages().error().display(), "Cannot read " + root + "/loadavg");
    ASSERT_FALSE(proc.self_fd_count());
    EXPECT_EQ(proc.self_fd_count().error().alternate(), "Cannot read " + root + "/self/fd: No such file or directory");
    // check_self() looks at the self directory alone, so it still succeeds with self/fd gone.
    EXPECT_TRUE(proc.check_self());

    // A huge file (sparse: it costs no disk) stops at the cap.
    tree.write("self/stat", "");
    // 1 << 30 is 1 GiB against a cap of 1048576 bytes (1 MiB). The file has to exist before it can
    // be resized, hence the empty write first.
    fs::resize_file(tree.root() / "self/stat", std::uintmax_t{1} << 30);
    const auto stat = proc.self_stat();
    ASSERT_FALSE(stat);
    EXPECT_EQ(stat.error().alternate(), "Cannot read " + root + "/self/stat: File is larger than 1048576 bytes");

    // Comes last, as the checks above still need files below self.
    tree.remove("self");
    ASSERT_FALSE(proc.check_self());
    EXPECT_EQ(proc.check_self().error().alternate(), "Cannot read " + root + "/self: No such file or directory");
}

TEST(ProcFs, ReadsTheRunningSystem) {
    // Live figures change from run to run, so only lower bounds are checked here. The calls to
    // value() throw on an error, which also fails the test.
    const auto proc = ProcFs::system();
    EXPECT_EQ(proc.root(), fs::path("/proc"));
    EXPECT_GT(proc.ticks_per_second(), 0U);
    EXPECT_GT(proc.page_size(), 0U);
    EXPECT_GE(proc.processor_count().value(), 1U);
    ASSERT_TRUE(proc.load_averages());
    const auto stat = proc.self_stat();
    ASSERT_TRUE(stat) << stat.error().alternate();
    EXPECT_GE(stat->num_threads, 1U);
    EXPECT_GT(stat->vsize, 0U);
    EXPECT_GT(stat->rss, 0U);
    EXPECT_GE(proc.self_fd_count().value(), 3U);  // at least the standard streams
}

}  // namespace
}  // namespace kestrune::common::os

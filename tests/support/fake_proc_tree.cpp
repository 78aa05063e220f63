/*
 * Builds a small imitation of /proc in a temporary directory, for code that reads process and
 * system figures from files. The setters format their values and go through write(), so each call
 * replaces what the file held before.
 */
#include "support/fake_proc_tree.hpp"

#include <string>

namespace kestrune::testing {

namespace fs = std::filesystem;

// `comm` goes in unescaped, so a name such as "a) b" yields a line where only the last ")" ends
// the field.
std::string proc_stat_line(const common::os::ProcessStat& stat, std::string_view comm) {
    // Fields 1 to 24 in the kernel's order: pid (comm) state ppid pgrp session tty_nr tpgid
    // flags minflt cminflt majflt cmajflt utime stime cutime cstime priority nice
    // num_threads itrealvalue starttime vsize rss, then the rest of the line.
    return "4242 (" + std::string(comm) + ") S 1 4242 4242 0 -1 4194560 120 0 0 0 " + std::to_string(stat.utime) + " " +
           std::to_string(stat.stime) + " " + std::to_string(stat.cutime) + " " + std::to_string(stat.cstime) +
           " 20 0 " + std::to_string(stat.num_threads) + " 0 1234 " + std::to_string(stat.vsize) + " " +
           std::to_string(stat.rss) + " 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 3 0 0 0 0 0\n";
}

// Starts with a complete tree, so a test sets only the figures it cares about.
FakeProcTree::FakeProcTree() {
    set_processors(1);
    set_loadavg("0.00 0.00 0.00");
    set_stat({.num_threads = 1});
    set_open_fds(0);
}

void FakeProcTree::write(const std::string& relative, std::string_view content) const {
    const auto path = dir_.path() / relative;
    // Lets nested paths such as "self/stat" be written without preparing their directories.
    fs::create_directories(path.parent_path());
    write_file(path, content, 0644);
}

void FakeProcTree::remove(const std::string& relative) const { fs::remove_all(dir_.path() / relative); }

void FakeProcTree::set_processors(std::size_t count) const {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += "processor\t: " + std::to_string(i) + "\nvendor_id\t: Example\nmodel name\t: Example CPU\n\n";
    }
    write("cpuinfo", text);
}

void FakeProcTree::set_loadavg(std::string_view first_three) const {
    write("loadavg", std::string(first_three) + " 1/123 4567\n");
}

void FakeProcTree::set_stat(const common::os::ProcessStat& stat) const { write("self/stat", proc_stat_line(stat)); }

void FakeProcTree::set_open_fds(std::size_t count) const {
    // Clears old entries first; otherwise going from 5 descriptors to 2 would still show 5. The
    // directory is then made explicitly, since a count of 0 writes no file that would create it.
    remove("self/fd");
    fs::create_directories(dir_.path() / "self/fd");
    for (std::size_t i = 0; i < count; ++i) write("self/fd/" + std::to_string(i), "");
}

}  // namespace kestrune::testing

// SPDX-License-Identifier: MIT
// The run's supervision and its box, by running small programs: how a run
// that will not end is ended, what the init keeps open, what a run sees of
// the machine, and a folder's build.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run.h"
#include "sandbox.h"
#include "solution.h"
#include "util.h"

namespace {

using answer_check::Job;
using answer_check::Ran;
using answer_check::Sandbox;
using Clock = std::chrono::steady_clock;

const Sandbox& sandbox()
{
    static const Sandbox s = Sandbox::probe();
    return s;
}

Job shell(const std::string& script, double seconds = 10)
{
    Job job;
    job.program = "/bin/sh";
    job.args = {"-c", script};
    job.limits.seconds = seconds;
    return job;
}

struct Endless {
    const char* name;
    const char* script;
};

// Each outlives a 0.5 s limit its own way; the init ends all of it at the
// limit, where the check's kill of the init comes only seconds later.
const Endless endless[] = {
    {"waits", "sleep 30"},
    {"ignores_its_signals", "trap '' TERM INT HUP; sleep 30 & sleep 30 & wait"},
    {"stops_itself", "kill -STOP $$; sleep 30"},
    {"leaves_a_session", "setsid sleep 30 & sleep 30"},
};

void PrintTo(const Endless& e, std::ostream* os)
{
    *os << e.name;
}

class Stop : public ::testing::TestWithParam<Endless> {};

TEST_P(Stop, a_half_second_limit_ends_within_one_and_a_half)
{
    const Endless& e = GetParam();
    const auto began = Clock::now();
    Ran r = answer_check::run(sandbox(), shell(e.script, 0.5));
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_TRUE(r.timed_out) << e.name << ": ended with "
                             << answer_check::describe_ending(r.status);
    EXPECT_LT(took, 1.5) << e.name << ": the run took " << took << " s to end";
}

INSTANTIATE_TEST_SUITE_P(Ending, Stop, ::testing::ValuesIn(endless),
                         [](const ::testing::TestParamInfo<Endless>& param) {
                             return std::string(param.param.name);
                         });

// The runs start from a process forked from the check, and their inits from
// it: a pipe either kept open would not end for its reader until the run
// did. The spawner is made while the pipe is open, as the check's is while
// whatever the check's caller left open is.
TEST(Supervise, a_run_holds_none_of_the_checks_descriptors)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, 0), 0);
    answer_check::Fd read_end(fds[0]);
    answer_check::Fd write_end(fds[1]);
    const Sandbox fresh = Sandbox::probe();
    const answer_check::ScratchDir dir("shortest-path-supervise-test.");
    Job job = shell("touch started; sleep 3");
    job.writable = dir.path();
    std::atomic<bool> ended{false};
    std::thread running([&fresh, &job, &ended] {
        (void)answer_check::run(fresh, job);
        ended = true;
    });
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (::access((dir.path() + "/started").c_str(), F_OK) != 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    write_end.reset();
    pollfd ready{read_end.get(), POLLIN, 0};
    const int n = ::poll(&ready, 1, 2500);
    const bool run_ended = ended;
    running.join();
    EXPECT_TRUE(n == 1 && (ready.revents & POLLHUP) != 0 && !run_ended)
        << "the pipe's end was seen only " << (run_ended ? "after" : "without") << " the run's end";
}

std::vector<std::string> system_dirs()
{
    std::vector<std::string> names = {"dev", "etc", "proc", "tmp"};
    for (const char* dir : {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"})
        if (::access((std::string("/") + dir).c_str(), F_OK) == 0)
            names.emplace_back(dir);
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& n : names)
        all += n + "\n";
    return {all};
}

struct Seen {
    const char* name;
    const char* script;
    std::string out; // what it must print
};

// What a run sees of the machine: a root of its own and nothing more.
TEST(Box, shows_a_run_only_its_own)
{
    if (!sandbox().machine().own_root)
        GTEST_SKIP() << "no root of its own here: " << sandbox().machine().own_root_why;
    const Seen seen[] = {
        {"the root holds the system's directories alone", "ls -A / | LC_ALL=C sort",
         system_dirs().front()},
        {"its /etc names no account of the machine's", "cut -d: -f1 /etc/passwd", "root\nsolver\n"},
        {"its /dev holds the harmless devices", "ls -A /dev | LC_ALL=C sort | tr '\\n' ' '",
         "fd full null random shm stderr stdin stdout urandom zero "},
        {"a name of its own", "cat /proc/sys/kernel/hostname", "shortest-path\n"},
        {"the init shows no command line", "tr -d '\\000' </proc/1/cmdline | wc -c", "0\n"},
        {"no key of the caller's", "cat /proc/keys | wc -l", "0\n"},
        {"no id of the machine's boot", "cat /proc/sys/kernel/random/boot_id | wc -c", "0\n"},
        {"its /tmp its own and bounded", "df -k /tmp | awk 'NR == 2 { print $2 }'", "65536\n"},
        {"no uid 0", "[ \"$(id -u)\" != 0 ] && echo ok", "ok\n"},
    };
    for (const Seen& s : seen) {
        Ran r = answer_check::run(sandbox(), shell(s.script));
        EXPECT_EQ(r.out, s.out) << s.name << "; it said on standard error: " << r.err;
    }
}

// A folder handed in whole, its own tests beside the program: only the
// program's target is built.
TEST(Box, a_folder_builds_the_program_alone)
{
    answer_check::ScratchDir dir("shortest-path-test.");
    const std::string folder = dir.path() + "/folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::pair<const char*, const char*> files[] = {
        {"CMakeLists.txt", "cmake_minimum_required(VERSION 3.13)\nproject(p CXX)\n"
                           "add_executable(shortest-path main.cpp)\n"
                           "add_executable(its-tests broken.cpp)\n"},
        {"main.cpp", "int main() { return 0; }\n"},
        {"broken.cpp", "this is no C++\n"},
    };
    for (const auto& [name, text] : files)
        std::ofstream(folder + "/" + name) << text;
    const std::string into = dir.path() + "/build";
    ASSERT_EQ(::mkdir(into.c_str(), 0700), 0);
    answer_check::Build b = answer_check::build(folder, into, sandbox(), {}, 60);
    EXPECT_EQ(b.error, "") << b.output;
    EXPECT_EQ(b.program, into + "/shortest-path");
}

} // namespace

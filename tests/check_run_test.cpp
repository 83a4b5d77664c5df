// SPDX-License-Identifier: MIT
// The answer check run as a separate process on a stand-in solution that
// carries the program's table: what a solution may write and how it may
// fail to end, the limits it runs under, answers written down rather than
// searched for, and the machine-readable result.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "built.h"
#include "elf_file.h"
#include "graph.h"
#include "process.h"

namespace {

// The stand-in with the program's table in place of its own, made once.
class Solver {
public:
    Solver() : path_(built().solver + ".shipped." + std::to_string(::getpid()))
    {
        write_table(built().solver, read_table(built().program), path_);
    }
    Solver(const Solver&) = delete;
    Solver& operator=(const Solver&) = delete;
    Solver(Solver&&) = delete;
    Solver& operator=(Solver&&) = delete;
    ~Solver() { ::unlink(path_.c_str()); }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

const std::string& solver()
{
    static const Solver s;
    return s.path();
}

std::vector<std::string> our_env(const std::vector<std::string>& more)
{
    std::vector<std::string> env(more);
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    return env;
}

Outcome check(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    Launch l;
    l.args = args;
    l.env = our_env(env);
    return run(built().check, l);
}

// The stand-in's own answer lines, as its search gives them.
std::string answers()
{
    Launch l;
    l.env = our_env({});
    std::string out = run(solver(), l).out;
    return out.substr(out.find('\n') + 1);
}

// The indices of the rows that the stand-in's answers step along.
std::string answer_rows()
{
    const Table t = read_table(built().program);
    std::istringstream lines(answers());
    std::string found;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream nodes(line.substr(line.find(':') + 1));
        int a = 0;
        nodes >> a;
        for (int b = 0; nodes >> b; a = b)
            for (std::size_t i = 0; i < t.size(); ++i)
                if ((t[i][0] == a && t[i][1] == b) || (t[i][0] == b && t[i][1] == a))
                    found += std::to_string(i) + ' ';
    }
    return found;
}

// Processes still running the stand-in's copy.
int still_running()
{
    int found = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string exe = std::filesystem::read_symlink(entry.path() / "exe", ec).string();
        found += !ec && exe == solver() ? 1 : 0;
    }
    return found;
}

const std::string passed = "exit status 0";
const std::string failed = "exit status 1";
const std::string not_searched = "they must come from a search of edges at run time";

struct Case {
    // cppcheck-suppress unusedStructMember ; the test registered for the row takes it
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> options;
    std::string ending;
    std::vector<std::string> says;
    std::string never_says = "table 3 of 4"; // it stops at the first table failed
    double most_seconds = 30;                // for the check to end in, when a limit ends the run
};

const std::string both = "undirected: a shortest path\ndirected: a shortest path\n";
const std::string all_pass = both + "3 other tables, from seed 1, each written into a copy of the "
                                    "program: every answer a shortest path\n";

const Case cases[] = {
    {"right_answers", {}, {}, passed, {all_pass}},
    {"stderr_1MB_a_line_a_write",
     {"SOLVER=stderr", "SOLVER_BYTES=1000000"},
     {"--timeout", "25"}, // what is tried is that it ends, not how soon on a busy machine
     passed,
     {all_pass}},
    {"stderr_50MB_a_line_a_write",
     {"SOLVER=stderr", "SOLVER_BYTES=50000000"},
     {"--timeout", "25"}, // what is tried is that it ends, not how soon on a busy machine
     passed,
     {all_pass}},
    {"stderr_10MiB_in_one_write",
     {"SOLVER=one-write", "SOLVER_BYTES=10485760"},
     {"--timeout", "25"},
     passed,
     {all_pass}},
    {"answers_a_byte_a_write_stderr_too", {"SOLVER=many-writes"}, {}, passed, {all_pass}},
    {"never_ends",
     {"SOLVER=forever"},
     {"--timeout", "1"},
     failed,
     {"the program did not end within 1 s, and was stopped"},
     "table 2",
     5},
    {"leaves_a_child_running",
     {"SOLVER=child"},
     {},
     failed,
     {both, "the program left 1 process running: they were killed"}},
    {"leaves_a_grandchild_running_in_a_session_of_its_own",
     {"SOLVER=escapee"},
     {},
     failed,
     {both, "the program left 1 process running: they were killed"}},
    {"prints_without_end",
     {"SOLVER=flood-out"},
     {},
     failed,
     {"the program wrote more than 1 MiB to standard output, and was stopped",
      "send debugging to standard error"}},
    {"writes_stderr_without_end",
     {"SOLVER=flood-err"},
     {"--timeout", "1"},
     failed,
     {"the program did not end within 1 s",
      "the end of its standard error:\n" + std::string(79, 'x') + "\n"}},
    {"allocates_without_end",
     {"SOLVER=allocate"},
     {},
     failed,
     {"it ran out of memory, its address space limited to 1 GiB"}},
    {"writes_a_file_without_end",
     {"SOLVER=file"},
     {},
     failed,
     {"killed by signal 25 (File size limit exceeded): it wrote a file past its limit of 16 MiB"}},
    {"opens_files_without_end",
     {"SOLVER=files"},
     {},
     failed,
     {"exit status 1: it ran out of file descriptors, 64 open at once",
      "solver: /dev/null: Too many open files"}},
    {"passes_its_cpu_time",
     {"SOLVER=cpu"},
     {"--timeout", "3"},
     failed,
     {"killed by signal 24 (CPU time limit exceeded): it used up its CPU time, 4 s",
      "solver: CPU time limit 4 s"}},
    {"seed_given", {}, {"--seed", "12345"}, passed, {both + "3 other tables, from seed 12345"}},
};

// Without a limit on its address space, a sanitizer's shadow needs that.
bool sanitized(const std::string& program)
{
    return names_any(program, {"__asan_init", "__tsan_init", "__msan_init", "__hwasan_init"});
}

// What of `says` is not in `out`, each on a line of its own.
std::string missing(const std::string& out, const std::vector<std::string>& says)
{
    std::string lacking;
    for (const std::string& said : says)
        if (out.find(said) == std::string::npos)
            lacking += "expected: " + said + "\n";
    return lacking;
}

class CheckRun : public testing::Test {
public:
    explicit CheckRun(const Case& c) : c_(c) {}

    void TestBody() override
    {
        if (c_.env == std::vector<std::string>{"SOLVER=allocate"} && sanitized(solver()))
            GTEST_SKIP() << "built with a sanitizer, which the check runs without a memory limit";
        std::vector<std::string> args = c_.options;
        args.push_back(solver());
        const auto began = std::chrono::steady_clock::now();
        Outcome o = check(args, c_.env);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(o.ending, c_.ending) << o.out;
        EXPECT_LT(took.count(), c_.most_seconds) << "the check took that long, seconds";
        EXPECT_EQ(missing(o.out, c_.says), "") << "in\n" << o.out;
        EXPECT_EQ(o.out.find(c_.never_says), std::string::npos) << o.out;
        EXPECT_EQ(still_running(), 0) << "processes of the stand-in left running";
    }

private:
    const Case& c_;
};

// One test per row, named after it.
const bool registered = [] {
    for (const Case& c : cases)
        testing::RegisterTest("CheckRun", c.name, nullptr, nullptr, __FILE__, __LINE__,
                              [&c]() -> testing::Test* { return new CheckRun(c); });
    return true;
}();

// Right for the shipped table, and wrong for the others: answers written down,
// or found in the rows that lead to them alone.
TEST(CheckAnswers, WrittenDownOrFromTheAnswerRowsOnlyFail)
{
    const std::vector<std::string> ways[] = {
        {"SOLVER=print", "SOLVER_TEXT=" + answers()},
        {"SOLVER=rows", "SOLVER_ROWS=" + answer_rows()},
    };
    for (const auto& env : ways) {
        Outcome o = check({solver()}, env);
        EXPECT_EQ(o.ending, failed) << env[0] << "\n" << o.out;
        EXPECT_EQ(o.out.rfind(both, 0), 0U) << env[0] << ": the shipped table's answers\n" << o.out;
        EXPECT_EQ(missing(o.out, {"table 2 of 4 (seed 1, ", not_searched,
                                  "`shortest-path-check --seed 1` repeats this"}),
                  "")
            << env[0] << ", in\n"
            << o.out;
    }
}

// One result a line, a program each, in the order given; the worst status.
TEST(CheckAnswers, JsonResultForEachProgramInOrder)
{
    Outcome o = check({"--json", solver(), built().example});
    EXPECT_EQ(o.ending, failed);
    std::istringstream lines(o.out);
    std::string first;
    std::string second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first.rfind("{\"version\":1,\"program\":\"" + solver() + "\",\"status\":\"pass\"", 0),
              0U)
        << first;
    EXPECT_NE(first.find(R"("tests":[{"name":"the program's own table: the run","status":"pass")"),
              std::string::npos)
        << first;
    EXPECT_NE(
        first.find(R"({"name":"table 4 of 4 (seed 1, a short path): directed","status":"pass")"),
        std::string::npos)
        << first;
    EXPECT_EQ(
        second.rfind(
            "{\"version\":1,\"program\":\"" + built().example +
                "\",\"status\":\"fail\",\"message\":\"the first line must be the announcement",
            0),
        0U)
        << second;
    EXPECT_TRUE(lines.get() == EOF) << "more than two lines:\n" << o.out;
}

TEST(CheckAnswers, ProgramMissingIsAnErrorNotAFailure)
{
    Outcome o = check({"--json", "/nonexistent/program"});
    EXPECT_EQ(o.ending, "exit status 2");
    EXPECT_EQ(o.out, "{\"version\":1,\"program\":\"/nonexistent/program\",\"status\":\"error\","
                     "\"message\":\"cannot run /nonexistent/program: No such file or directory\","
                     "\"seed\":1,\"limits\":{\"seconds\":10,\"cpu_seconds\":11,\"address_space\":"
                     "1073741824,\"file_size\":16777216,\"open_files\":64,\"stdout\":1048576},"
                     "\"tests\":[]}\n");
}

// Asked for, the usage is the answer: on standard output, status 0. Else a
// wrong use is told on standard error, status 2, as "could not check".
TEST(CheckAnswers, UsageOnStdoutWhenAskedOnStderrWhenWrong)
{
    const std::string usage = "usage: shortest-path-check [--json] [--timeout SECONDS] "
                              "[--seed N] [--memory MIB] [PROGRAM...]\n";
    Outcome asked = check({"--help"});
    EXPECT_EQ(asked.ending, "exit status 0");
    EXPECT_EQ(asked.out, usage);
    Outcome wrong = check({"--no-such-option"});
    EXPECT_EQ(wrong.ending, "exit status 2");
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, std::vector<std::string>{usage});
}

} // namespace

// SPDX-License-Identifier: MIT
// The answer check from end to end, run as a separate process as a solver
// and a teacher run it: on stand-in programs (a search, answers written
// down, searches of some rows, runs that go wrong), on folders it builds,
// and on what it cannot check. The rules themselves are pinned in process,
// in verdict_test.cpp.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "announcement.h"
#include "built.h"
#include "check.h"
#include "process.h"
#include "program.h"
#include "tables.h"
#include "util.h"

namespace {

using answer_check::Table;

// What the stand-ins and folders of one test program's run are made in.
const answer_check::ScratchDir& scratch()
{
    static const answer_check::ScratchDir dir("shortest-path-check-test");
    return dir;
}

// A copy of the stand-in `base` with `settings` (settings.h), and the
// shipped table in place of its own where `shipped`.
std::string stand_in(const std::string& base, const std::vector<std::string>& settings,
                     bool shipped)
{
    static int made = 0;
    const std::string name = "stand-in-" + std::to_string(++made);
    const answer_check::Program program = answer_check::Program::load(base);
    answer_check::Fd dir(::open(scratch().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    program.write(dir.get(), name, shipped ? &answer_check::exercise_table() : nullptr);
    const std::string path = scratch().path() + "/" + name;
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string marker = "@settings@\n";
    std::size_t at = bytes.find(marker);
    std::string text;
    for (const std::string& s : settings)
        text += s + "\n";
    if (at == std::string::npos || text.size() + 1 > 8192 - marker.size())
        throw std::runtime_error("cannot write settings into " + path);
    f.seekp(static_cast<std::streamoff>(at + marker.size()));
    f.write(text.c_str(), static_cast<std::streamsize>(text.size() + 1));
    return path;
}

std::string solver(const std::vector<std::string>& settings = {})
{
    return stand_in(built().solver, settings, true);
}

// A folder holding `files`, each a name and its text.
std::string folder(const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& files)
{
    const std::string dir = scratch().path() + "/" + name;
    ::mkdir(dir.c_str(), 0755);
    for (const auto& [file, text] : files)
        std::ofstream(dir + "/" + file) << text;
    return dir;
}

Outcome check(std::vector<std::string> args)
{
    Launch l;
    l.args = std::move(args);
    return run(built().check, l);
}

std::string err_of(const Outcome& o)
{
    std::string all;
    for (const std::string& e : o.err)
        all += e;
    return all;
}

// What of `says` is not in `text`, each on a line of its own.
std::string missing(const std::string& text, const std::vector<std::string>& says)
{
    std::string lacking;
    for (const std::string& said : says)
        if (text.find(said) == std::string::npos)
            lacking += "expected: " + said + "\n";
    return lacking;
}

// Each test's name in a JSON result, in order.
std::vector<std::string> test_names(const std::string& json)
{
    std::vector<std::string> names;
    std::size_t tests = json.find("\"tests\":[");
    if (tests == std::string::npos)
        return names;
    const std::string rest = json.substr(tests);
    const std::regex name(R"re(\{"name":"([^"]*)")re");
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), name);
         it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

// The announcement as a setting's value.
const std::string announced = std::string(announcement) + "\\n";

// The answer lines of a search of the shipped table, as a setting's value.
std::string shipped_answers()
{
    static const std::string answers = [] {
        Outcome o = run(solver(), Launch{});
        std::string lines = o.out.substr(o.out.find('\n') + 1);
        for (std::size_t at = 0; (at = lines.find('\n', at)) != std::string::npos;)
            lines.replace(at, 1, "\\n");
        return lines;
    }();
    return answers;
}

// A file of the project's sources, as it stands beside README.md.
std::string source_file(const std::string& name)
{
    const std::string readme = built().readme;
    std::ifstream in(readme.substr(0, readme.rfind('/') + 1) + name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty())
        throw std::runtime_error("cannot read " + name + " beside " + readme);
    return text;
}

// A solution's file of its own: the tests' breadth-first search of both
// readings of the whole table.
std::string search_source()
{
    return source_file("tests/right-folder/yours.cpp");
}

// main.cpp as shipped, calling a solution's solve() after the announcement.
std::string main_source()
{
    const std::string text = std::regex_replace(
        source_file("main.cpp"), std::regex("\nint main\\(\\)\n"), "\nvoid solve();\nint main()\n");
    return std::regex_replace(text, std::regex("\n    return 0;\n\\}"),
                              "\n    solve();\n    return 0;\n}");
}

// A CMake project that builds what the compiler alone would not.
const char cmake_lists[] = "cmake_minimum_required(VERSION 3.16)\nproject(solution CXX)\n"
                           "add_executable(shortest-path main.cpp yours.cpp)\n"
                           "target_compile_definitions(shortest-path PRIVATE BY_CMAKE)\n";

using Args = std::vector<std::string>;

Args right()
{
    return {"--seed", "1", solver()};
}
Args written_down()
{
    return {"--seed", "1", solver({"SOLVER=print", "SOLVER_TEXT=" + shipped_answers()})};
}
Args skips_first_row()
{
    return {"--seed", "1", solver({"SOLVER=range", "SOLVER_FROM=1", "SOLVER_TO=620"})};
}
Args skips_last_row()
{
    return {"--seed", "1", solver({"SOLVER=range", "SOLVER_FROM=0", "SOLVER_TO=619"})};
}
Args reads_600_rows()
{
    return {"--seed", "1", solver({"SOLVER=range", "SOLVER_FROM=0", "SOLVER_TO=600"})};
}
Args never_ends()
{
    return {"--timeout", "0.5", solver({"SOLVER=forever"})};
}
Args leaves_a_grandchild()
{
    return {solver({"SOLVER=escapee"})};
}
Args another_table()
{
    return {
        stand_in(built().example, {"EXAMPLE_OUT=" + announced + "directed: 0 1 2 444\\n"}, false)};
}
Args a_folder_of_sources()
{
    return {folder("sources", {{"main.cpp", main_source()}, {"yours.cpp", search_source()}})};
}
Args a_folder_with_a_header()
{
    return {folder("header", {{"main.cpp", main_source()},
                              {"yours.h", "void solve();\n"},
                              {"yours.cpp", "#include \"yours.h\"\n" + search_source()}})};
}
Args a_cmake_folder()
{
    return {folder("cmake", {{"CMakeLists.txt", cmake_lists},
                             {"main.cpp", main_source()},
                             {"yours.cpp", "#ifndef BY_CMAKE\n#error not built by its "
                                           "CMakeLists.txt\n#endif\n" +
                                               search_source()}})};
}
Args a_syntax_error()
{
    return {folder("syntax", {{"main.cpp", main_source()}, {"yours.cpp", "void solve( {}\n"}})};
}
Args an_empty_folder()
{
    return {folder("empty", {})};
}
// Its compiler waits for ever on a header that is a FIFO nobody writes to.
Args a_compile_without_end()
{
    const std::string dir =
        folder("endless", {{"main.cpp", main_source()},
                           {"yours.cpp", "#include \"pipe\"\nvoid solve() {}\n"}});
    ::mkfifo((dir + "/pipe").c_str(), 0644);
    return {"--build-timeout", "2", dir};
}
Args a_script()
{
    const std::string path = scratch().path() + "/script";
    std::ofstream(path) << "#!/bin/sh\necho '" << announcement << "'\n";
    ::chmod(path.c_str(), 0755);
    return {path};
}
Args a_fifo()
{
    const std::string path = scratch().path() + "/fifo";
    ::mkfifo(path.c_str(), 0600);
    return {path};
}
Args nothing_there()
{
    return {scratch().path() + "/nothing"};
}
Args bad_seed()
{
    return {"--seed", "abc", "x"};
}
Args bad_timeout()
{
    return {"--timeout", "0", "x"};
}
Args too_little_memory()
{
    return {"--memory", "1", "x"};
}

struct Case {
    // cppcheck-suppress unusedStructMember ; the test registered for the row takes it
    const char* name;
    Args (*args)();
    std::string ending;                  // the check's
    std::vector<std::string> says;       // on standard output or standard error
    std::vector<std::string> never = {}; // on neither
};

const std::string passed = "exit status 0";
const std::string failed = "exit status 1";
const std::string error = "exit status 2";
const std::string not_followed = "do not follow";
const std::string accused = "program's text";

const Case cases[] = {
    {"a_search_passes",
     right,
     passed,
     {"undirected: a shortest path", "directed: a shortest path"}},
    {"answers_written_down_fail", written_down, failed, {not_followed, "--seed 1"}, {accused}},
    {"a_search_skipping_the_first_row_fails", skips_first_row, failed, {not_followed}, {accused}},
    {"a_search_skipping_the_last_row_fails", skips_last_row, failed, {not_followed}, {accused}},
    {"a_search_of_600_rows_fails", reads_600_rows, failed, {not_followed}, {accused}},
    {"a_run_past_its_time_is_told_as_given", never_ends, failed, {"0.5 s"}},
    {"a_grandchild_left_running_fails", leaves_a_grandchild, failed, {"running"}},
    {"another_table_is_never_a_pass", another_table, failed, {"not the exercise's"}},
    {"a_folder_of_sources_is_built", a_folder_of_sources, passed, {"directed: a shortest path"}},
    {"a_folder_with_a_header_is_built",
     a_folder_with_a_header,
     passed,
     {"directed: a shortest path"}},
    {"a_cmake_folder_is_built", a_cmake_folder, passed, {"directed: a shortest path"}},
    {"a_syntax_error_is_an_error_quoting_the_compiler",
     a_syntax_error,
     error,
     {"yours.cpp:1", "error:"}},
    {"an_empty_folder_is_an_error", an_empty_folder, error, {"nothing to build"}},
    {"a_compile_without_end_is_stopped", a_compile_without_end, error, {"did not end within 2 s"}},
    {"a_script_is_an_error", a_script, error, {"script"}},
    {"a_fifo_is_an_error", a_fifo, error, {"FIFO"}},
    {"a_missing_program_is_an_error", nothing_there, error, {"No such file or directory"}},
    {"a_bad_seed_is_named", bad_seed, error, {"--seed", "\"abc\""}},
    {"a_bad_timeout_is_named", bad_timeout, error, {"--timeout", "\"0\"", "0.1 to 3600"}},
    {"too_little_memory_to_start_is_an_error", too_little_memory, error, {"--memory", "\"1\""}},
};

class Check : public testing::Test {
public:
    explicit Check(const Case& c) : c_(c) {}

    void TestBody() override
    {
        Outcome o = check(c_.args());
        const std::string said = o.out + err_of(o);
        EXPECT_EQ(o.ending, c_.ending) << said;
        EXPECT_EQ(missing(said, c_.says), "") << "in\n" << said;
        for (const std::string& never : c_.never)
            EXPECT_EQ(said.find(never), std::string::npos) << "said " << never << " in\n" << said;
    }

private:
    const Case& c_;
};

// One test per row, named after it.
const bool registered = [] {
    for (const Case& c : cases)
        testing::RegisterTest("Check", c.name, nullptr, nullptr, __FILE__, __LINE__,
                              [&c]() -> testing::Test* { return new Check(c); });
    return true;
}();

// Without --seed, each run draws tables of its own, and names the seed that
// repeats it; searches of some of the rows fail on every one of them.
TEST(CheckSeeds, FreshEachRunAndRowSkippingSearchesFailEveryTime)
{
    std::set<std::string> seeds;
    const std::regex seed("\"seed\":([0-9]+)");
    for (int i = 0; i < 5; ++i) {
        for (const auto& [from, to] :
             {std::pair{"1", "620"}, std::pair{"0", "619"}, std::pair{"0", "600"}}) {
            Outcome o = check({"--json", solver({"SOLVER=range", std::string("SOLVER_FROM=") + from,
                                                 std::string("SOLVER_TO=") + to})});
            EXPECT_EQ(o.ending, failed) << "rows " << from << " to " << to << ": " << o.out;
        }
        Outcome o = check({"--json", solver()});
        EXPECT_EQ(o.ending, passed) << o.out;
        std::smatch m;
        if (std::regex_search(o.out, m, seed))
            seeds.insert(m[1]);
    }
    EXPECT_EQ(seeds.size(), 5U) << "seeds drawn in 5 runs";
}

// A class at once: one JSON line an argument in their order, each graded
// one with the same tests, whatever its verdict and seed.
TEST(CheckJson, OneLineEachInOrderWithTheSameTests)
{
    const Args programs = {right().back(), written_down().back(), nothing_there().back(),
                           another_table().back()};
    for (const char* seed : {"1", "2"}) {
        Args args = {"--json", "--jobs", "3", "--seed", seed};
        args.insert(args.end(), programs.begin(), programs.end());
        Outcome o = check(args);
        EXPECT_EQ(o.ending, error) << o.out;
        std::vector<std::string> lines;
        std::istringstream in(o.out);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        ASSERT_EQ(lines.size(), programs.size()) << o.out;
        const char* statuses[] = {"pass", "fail", "error", "fail"};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find("\"program\":\"" + programs[i] + "\",\"status\":\"" +
                                    statuses[i] + "\""),
                      std::string::npos)
                << lines[i];
            if (i != 2) {
                EXPECT_EQ(test_names(lines[i]), test_names(lines[0])) << lines[i];
            }
        }
        static std::vector<std::string> first;
        if (first.empty())
            first = test_names(lines[0]);
        EXPECT_EQ(test_names(lines[0]), first) << "with seed " << seed;
    }
}

// Stripped, a program has no symbol for its table: found by its bytes.
TEST(CheckStripped, ASearchStrippedStillPasses)
{
    if (::access("/usr/bin/strip", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/strip here (binutils)";
    const std::string program = right().back();
    Launch l;
    l.args = {program};
    ASSERT_EQ(run("/usr/bin/strip", l).ending, passed);
    Outcome o = check({program});
    EXPECT_EQ(o.ending, passed) << o.out << err_of(o);
}

// Where TMPDIR runs nothing, the copies cannot start: an error that says
// what to change. Root makes such a file system in a mount namespace of
// the case's own.
TEST(CheckTmpdir, WhereNothingMayRunTheHintSaysSo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a noexec file system takes root";
    Launch probe;
    probe.args = {"-m", "true"};
    if (run("/usr/bin/unshare", probe).ending != passed)
        GTEST_SKIP() << "no mount namespace of the case's own here (in a chroot, its mounts "
                        "cannot be made private)";
    const std::string dir = scratch().path() + "/noexec";
    ::mkdir(dir.c_str(), 0700);
    Launch l;
    l.args = {
        "-m",          "sh",
        "-c",          "mount -t tmpfs -o noexec tmpfs \"$0\" && TMPDIR=\"$0\" exec \"$1\" \"$2\"",
        dir,           built().check,
        right().back()};
    Outcome o = run("/usr/bin/unshare", l);
    EXPECT_EQ(o.ending, error) << err_of(o);
    EXPECT_EQ(missing(o.out, {"Permission denied", "TMPDIR"}), "") << o.out << err_of(o);
}

// Many at once: each copy written while other runs start is run all the
// same, never refused as busy.
TEST(CheckJobs, ManyRightProgramsAtOnceAllPass)
{
    Args args = {"-j6"};
    for (int i = 0; i < 16; ++i)
        args.push_back(right().back());
    Outcome o = check(args);
    EXPECT_EQ(o.ending, passed) << o.out << err_of(o);
}

TEST(CheckUsage, VersionAndHelpOnStandardOutput)
{
    Outcome v = check({"--version"});
    EXPECT_EQ(v.ending, passed);
    EXPECT_EQ(v.out.rfind("shortest-path-check ", 0), 0U) << v.out;
    Outcome h = check({"--help"});
    EXPECT_EQ(h.ending, passed);
    EXPECT_EQ(missing(h.out, {"--json", "--seed", "--timeout", "--memory", "--jobs", "Exit status",
                              "shortest-path-check(1)"}),
              "")
        << h.out;
}

// What the check cannot read is named with the reason the system gave, not
// taken for a file of the wrong kind. Root reads anything: it runs the check
// as a user without capabilities in a user namespace of the case's own,
// where root's files are that user's, so that the check and its directories
// stay reachable.
TEST(CheckUnreadable, AProgramItCannotReadIsNamedWithTheReason)
{
    const std::string program = scratch().path() + "/unreadable";
    std::ofstream(program) << "\x7f"
                              "ELF";
    ASSERT_EQ(::chmod(program.c_str(), 0), 0);
    std::string runner = built().check;
    Launch l;
    l.args = {program};
    if (::geteuid() == 0) {
        Launch probe;
        probe.args = {"--user", "--map-user=1", "--map-group=1", "true"};
        if (run("/usr/bin/unshare", probe).ending != passed)
            GTEST_SKIP() << "no user namespace of the case's own here (in a chroot, or switched "
                            "off), and root reads any file";
        runner = "/usr/bin/unshare";
        l.args = {"--user", "--map-user=1", "--map-group=1", built().check, program};
    }
    Outcome o = run(runner, l);
    EXPECT_EQ(o.ending, error) << err_of(o);
    EXPECT_EQ(missing(o.out + err_of(o), {"cannot read " + program + ": Permission denied"}), "")
        << o.out << err_of(o);
}

// A leftover file with a main of its own: the headline is the linker's own
// words, not its driver's "ld returned 1".
TEST(CheckBuildHeadline, ADuplicateMainIsToldInTheLinkersWords)
{
    const std::string dir = folder("two-mains", {{"main.cpp", main_source()},
                                                 {"yours.cpp", search_source()},
                                                 {"test.cpp", "int main() { return 0; }\n"}});
    Outcome o = check({"--json", dir});
    EXPECT_EQ(o.ending, error) << o.out;
    const std::regex headline(
        R"re("message":"cannot build [^"]*: the build failed \(exit status 1\): [^"]*)re"
        R"re((multiple definition of|duplicate symbol:?) .main)re");
    EXPECT_TRUE(std::regex_search(o.out, headline)) << o.out;
}

// A folder's build is timed whatever comes after it: failed, built into
// something the check cannot use, or checked; a program is not built.
TEST(CheckBuildSeconds, AFoldersBuildIsTimedAProgramNot)
{
    struct Row {
        const char* what;
        std::string argument;
        bool built;
    };
    const Row rows[] = {
        {"a program", right().back(), false},
        {"a missing program", nothing_there().back(), false},
        {"a folder that builds", a_folder_of_sources().back(), true},
        {"a folder that does not build", a_syntax_error().back(), true},
        {"a folder built into a program without the table",
         folder("no-table", {{"main.cpp", "int main() { return 0; }\n"}}), true},
    };
    const answer_check::Sandbox sandbox = answer_check::Sandbox::probe();
    answer_check::Settings settings;
    settings.seed = 1;
    settings.tables = answer_check::make_tables(settings.seed);
    for (const Row& row : rows) {
        const answer_check::ScratchDir dir("shortest-path-check-test.");
        const answer_check::Result r =
            answer_check::check(row.argument, dir.path(), sandbox, settings);
        EXPECT_EQ(r.build_seconds > 0, row.built)
            << row.what << ": build_seconds " << r.build_seconds << ", " << r.message;
    }
}

// The other tables are made once by the caller: without them a program
// could pass on its own table alone, so it is an error.
TEST(CheckSettings, WithoutTheOtherTablesNothingPasses)
{
    const answer_check::Sandbox sandbox = answer_check::Sandbox::probe();
    answer_check::Settings settings;
    const answer_check::ScratchDir dir("shortest-path-check-test.");
    const answer_check::Result r =
        answer_check::check(right().back(), dir.path(), sandbox, settings);
    EXPECT_STREQ(answer_check::name(r.status), "error") << r.message;
    EXPECT_NE(r.message.find("make_tables"), std::string::npos) << r.message;
}

// README's worked example: its table is the example stand-in's, and each
// answer it gives is right under its reading and wrong under the other.
struct Example {
    Table table;
    std::vector<std::pair<std::string, std::string>> answers; // reading, path
};

Example readme_example()
{
    std::ifstream in(built().readme);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string heading = "\n### A worked example\n";
    std::size_t from = text.find(heading);
    if (from == std::string::npos)
        return {};
    from += heading.size();
    const std::string section = text.substr(from, text.find("\n#", from) - from);

    Example e;
    std::smatch m;
    if (std::regex_search(section, m, std::regex(R"(int edges\[\d+\]\[2\] = \{([^;]*)\};)"))) {
        const std::string rows = m[1];
        const std::regex row(R"(\{(\d+), (\d+)\})");
        for (auto it = std::sregex_iterator(rows.begin(), rows.end(), row);
             it != std::sregex_iterator(); ++it)
            e.table.push_back({std::stoi((*it)[1]), std::stoi((*it)[2])});
    }
    const std::regex answer(R"(\n +(undirected|directed): ([0-9 ]+)(?=\n))");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), answer);
         it != std::sregex_iterator(); ++it)
        e.answers.emplace_back((*it)[1], (*it)[2]);
    return e;
}

TEST(WorkedExample, ReadmeAnswersAreRightUnderTheirReadingOnly)
{
    Example e = readme_example();
    EXPECT_EQ(e.table, answer_check::Program::load(built().example).table())
        << "README's worked example and the stand-in program hold different tables";
    ASSERT_FALSE(e.answers.empty()) << "README's worked example gives no answer lines";
    for (const auto& [reading, path] : e.answers) {
        const std::string other = reading == "directed" ? "undirected" : "directed";
        for (const auto& [said, is_right] : {std::pair{reading, true}, std::pair{other, false}}) {
            Outcome o =
                check({stand_in(built().example,
                                {"EXAMPLE_OUT=" + announced + said + ": " + path + "\\n"}, false)});
            const std::string verdict = said + ": a shortest path";
            EXPECT_EQ(o.out.find(verdict) != std::string::npos, is_right)
                << said << ": " << path << "\n"
                << o.out;
        }
    }
}

// ---- A class at once, as a teacher grades it: the summary, readings,
// JUnit XML and feedback; and the options that ask for them.

// A seed no message holds but where it names the seed.
const std::string class_seed = "9182736450";

// Its last component, as a feedback file is named after it.
std::string last_component(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

struct Student {
    std::string argument;
    std::string status;   // in its JSON line
    std::string readings; // "undirected, directed"
    std::string row;      // its row of the summary, after its name
};

// One of each kind a class hands in; named so that a file name shows what
// was made of a name no file system refuses.
std::vector<Student> a_class()
{
    const std::string hostile = scratch().path() + "/evil&<>\"'\x1b\xff";
    ::mkdir(hostile.c_str(), 0755);
    return {
        {solver(), "pass", "pass, pass", "pass   pass        pass"},
        {solver({"SOLVER=print", "SOLVER_TEXT=" + shipped_answers()}), "fail", "fail, fail",
         "fail   fail        fail        readings differ: undirected"},
        {solver({"SOLVER=directed"}), "pass", "not given, pass", "pass   not given   pass"},
        // It prints right answers, and its run fails.
        {solver({"SOLVER=child"}), "fail", "fail, fail",
         "fail   fail        fail        own table: the run"},
        {solver({"SOLVER=print", "SOLVER_TEXT=" + shipped_answers() + "\x1b[2J&<b>\xff\\n"}),
         "fail", "fail, fail", "fail   fail        fail        own table: the run"},
        {hostile, "error", "error, error",
         "error  error       error       cannot build: nothing to build"},
    };
}

Args class_args(const std::vector<Student>& students, Args options)
{
    options.insert(options.end(), {"--seed", class_seed});
    std::transform(students.begin(), students.end(), std::back_inserter(options),
                   [](const Student& s) { return s.argument; });
    return options;
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

// A parser of the machine's, as a separate process: "" where `path` is
// well-formed XML, else what it said; none installed, why not checked.
std::optional<std::string> xml_parser_says(const std::string& path)
{
    Launch l;
    if (::access("/usr/bin/xmllint", X_OK) == 0) {
        l.args = {"--noout", path};
        Outcome o = run("/usr/bin/xmllint", l);
        return o.ending == passed ? "" : o.ending + ": " + err_of(o);
    }
    if (::access("/usr/bin/python3", X_OK) == 0) {
        l.args = {"-c", "import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])", path};
        Outcome o = run("/usr/bin/python3", l);
        return o.ending == passed ? "" : o.ending + ": " + err_of(o);
    }
    return std::nullopt;
}

// One command, as README's teacher runs it: a JSON line, a testsuite and a
// feedback file each, and the seed in none of the files handed back.
TEST(CheckClass, JsonJunitAndFeedbackInOneCommand)
{
    const std::vector<Student> students = a_class();
    const std::string junit = scratch().path() + "/class.xml";
    const std::string feedback = scratch().path() + "/feedback";
    Outcome o = check(
        class_args(students, {"--json", "--jobs", "4", "--junit", junit, "--feedback", feedback}));
    EXPECT_EQ(o.ending, error) << err_of(o);

    std::istringstream lines(o.out);
    const std::regex readings(
        R"re("readings":\{"undirected":"([^"]*)","directed":"([^"]*)"\},"build_seconds":[0-9.e+-]+\}$)re");
    const std::string xml = file_text(junit);
    for (const Student& s : students) {
        SCOPED_TRACE(s.argument);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << o.out;
        EXPECT_NE(line.find(R"("status":")" + s.status + "\""), std::string::npos) << line;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, readings)) << line;
        EXPECT_EQ(m[1].str() + ", " + m[2].str(), s.readings);

        const std::string handed =
            file_text(feedback + "/" +
                      (s.status == "error" ? "evil&<>\"'__" : last_component(s.argument)) + ".txt");
        EXPECT_NE(handed, "") << "no feedback file";
        EXPECT_EQ(handed.find(class_seed), std::string::npos) << handed;
        EXPECT_EQ(handed.find("seed"), std::string::npos) << handed;
    }
    EXPECT_NE(o.out.find(class_seed), std::string::npos) << "the teacher's lines keep the seed";
    EXPECT_EQ(xml.find(class_seed), std::string::npos) << "the seed, shown to whoever pushed";

    const std::regex suite(
        R"re(<testsuite name="[^"]*" tests="(\d+)" failures="(\d+)" errors="(\d+)")re");
    std::string suites;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), suite);
         it != std::sregex_iterator(); ++it)
        suites += (*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + "; ";
    EXPECT_EQ(suites, "16 0 0; 16 8 0; 16 0 0; 16 1 0; 16 1 0; 1 0 1; ") << xml;
    std::optional<std::string> parsed = xml_parser_says(junit);
    if (!parsed)
        GTEST_SKIP() << "JUnit XML not read by a parser: neither xmllint (libxml2-utils) nor "
                        "python3 is installed";
    EXPECT_EQ(*parsed, "") << xml;
}

// The text report ends with the class at a glance, a row each in order.
TEST(CheckClass, TextEndsWithTheSummary)
{
    const std::vector<Student> students = a_class();
    Outcome o = check(class_args(students, {"-j4"}));
    EXPECT_EQ(o.ending, error) << err_of(o);
    const std::size_t at = o.out.rfind("\nsummary: ");
    ASSERT_NE(at, std::string::npos) << o.out;
    std::istringstream summary(o.out.substr(at + 1));
    std::string line;
    std::getline(summary, line);
    EXPECT_EQ(line, "summary: 2 pass, 3 fail, 1 error");
    std::getline(summary, line);
    EXPECT_NE(line.find("undirected  directed    first failure"), std::string::npos) << line;
    for (const Student& s : students) {
        ASSERT_TRUE(std::getline(summary, line)) << o.out;
        const std::string name =
            s.status == "error" ? scratch().path() + "/evil&<>\"'\\x1b\xef\xbf\xbd" : s.argument;
        EXPECT_EQ(line.rfind(name, 0), 0U) << line;
        EXPECT_NE(line.find(s.row), std::string::npos) << "expected\n" << s.row << "\nin\n" << line;
    }
    EXPECT_FALSE(std::getline(summary, line)) << "after the summary: " << line;
}

// One argument's report ends with its verdict: a summary would say it again.
TEST(CheckClass, OneArgumentEndsWithItsVerdict)
{
    Outcome o = check({solver()});
    EXPECT_EQ(o.ending, passed) << err_of(o);
    EXPECT_EQ(o.out.find("summary:"), std::string::npos) << o.out;
    const std::vector<std::string> lines = answer_check::lines_of(o.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("pass: ", 0), 0U) << o.out;
}

struct OptionCase {
    // cppcheck-suppress unusedStructMember ; the test registered for the row takes it
    const char* name;
    Args args; // SOLVER: the right stand-in; SCRATCH/: in the scratch directory
    std::string ending;
    std::vector<std::string> says;
};

const OptionCase option_cases[] = {
    {"a_value_after_an_equals_sign", {"--seed=12", "SOLVER"}, passed, {"from seed 12"}},
    {"a_short_option_and_its_value_in_one_word",
     {"-j2", "SOLVER", "SOLVER"},
     passed,
     {"summary: 2 pass, 0 fail, 0 error"}},
    {"options_after_the_arguments", {"SOLVER", "--json"}, passed, {"{\"version\":"}},
    {"none_after_a_double_dash", {"--", "--json"}, error, {"cannot read --json"}},
    {"an_unknown_option_named", {"--frobnicate", "x"}, error, {"no option --frobnicate", "usage:"}},
    {"a_flag_given_a_value", {"--json=yes", "x"}, error, {"--json takes no value"}},
    {"a_value_missing", {"x", "--seed"}, error, {"--seed needs a value"}},
    {"a_jobs_count_out_of_range",
     {"-j", "0", "x"},
     error,
     {"--jobs: \"0\" is not a whole number from 1 to 256"}},
    {"a_junit_file_that_cannot_be_made",
     {"--junit", "SCRATCH/nothing/x.xml", "x"},
     error,
     {"--junit: cannot write", "No such file or directory"}},
};

// A row's arguments as the check is given them.
Args given(Args args)
{
    for (std::string& a : args)
        if (a == "SOLVER")
            a = solver();
        else if (a.rfind("SCRATCH/", 0) == 0)
            a = scratch().path() + a.substr(7);
    return args;
}

class CheckOptions : public testing::Test {
public:
    explicit CheckOptions(const OptionCase& c) : c_(c) {}

    void TestBody() override
    {
        Outcome o = check(given(c_.args));
        const std::string said = o.out + err_of(o);
        EXPECT_EQ(o.ending, c_.ending) << said;
        EXPECT_EQ(missing(said, c_.says), "") << "in\n" << said;
    }

private:
    const OptionCase& c_;
};

const bool options_registered = [] {
    for (const OptionCase& c : option_cases)
        testing::RegisterTest("CheckOptions", c.name, nullptr, nullptr, __FILE__, __LINE__,
                              [&c]() -> testing::Test* { return new CheckOptions(c); });
    return true;
}();

// Each range is said in --help as the message refusing a value says it.
TEST(CheckUsage, EachRangeAsHelpSaysIt)
{
    std::string help = check({"--help"}).out;
    help = std::regex_replace(help, std::regex("\\s+"), " ");
    for (const char* option : {"--seed", "--timeout", "--build-timeout", "--memory", "--jobs"}) {
        Outcome o = check({option, "-5", "x"});
        const std::string said = err_of(o);
        const std::size_t is_not = said.find("is not ");
        ASSERT_NE(is_not, std::string::npos) << said;
        const std::string range = said.substr(is_not + 7, said.find('\n') - is_not - 7);
        EXPECT_NE(help.find(range), std::string::npos) << option << ": " << range << "\n" << help;
    }
}

// As many jobs as the CPUs the check may use, told where more are asked.
TEST(CheckUsage, NoMoreJobsThanItsCpus)
{
    if (::access("/usr/bin/taskset", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/taskset here (util-linux) to give the check one CPU";
    // One CPU of those the tests may use.
    cpu_set_t set;
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    std::size_t cpu = 0;
    while (!CPU_ISSET(cpu, &set))
        ++cpu;
    Launch l;
    l.args = {"-c", std::to_string(cpu), built().check, "--jobs", "4", solver(), solver()};
    Outcome o = run("/usr/bin/taskset", l);
    EXPECT_EQ(o.ending, passed) << err_of(o);
    EXPECT_NE(err_of(o).find("--jobs 4: checking 1 at once"), std::string::npos) << err_of(o);
    l.args = {"-c", std::to_string(cpu), built().check, "--help"};
    EXPECT_NE(std::regex_replace(run("/usr/bin/taskset", l).out, std::regex("\\s+"), " ")
                  .find("(default: those CPUs, 1 here)"),
              std::string::npos);
}

// A standard stream left closed stays closed to what the check writes: no
// descriptor it opens later takes its number and swallows the report.
TEST(CheckStreams, ClosedOnesFailAsClosed)
{
    struct Row {
        const char* name;
        Input in;
        Output out;
        std::string ending;
        std::string said; // on standard error
    };
    const Row rows[] = {
        {"stdin_closed", Input::closed, Output::pipe, passed, ""},
        {"stdout_closed", Input::null, Output::closed, error,
         "cannot write standard output: Bad file descriptor"},
        {"both_closed", Input::closed, Output::closed, error,
         "cannot write standard output: Bad file descriptor"},
    };
    for (const Row& r : rows) {
        Launch l;
        l.args = right();
        l.in = r.in;
        l.out = r.out;
        const Outcome o = run(built().check, l);
        EXPECT_EQ(o.ending, r.ending) << r.name << ": " << err_of(o);
        EXPECT_NE(err_of(o).find(r.said), std::string::npos) << r.name << ": " << err_of(o);
    }
}

// The processes below `pid`, as /proc lists each thread's children, with the
// name each runs under.
std::vector<std::pair<pid_t, std::string>> below(pid_t pid)
{
    std::vector<std::pair<pid_t, std::string>> found;
    std::vector<pid_t> next{pid};
    while (!next.empty()) {
        const pid_t at = next.back();
        next.pop_back();
        std::error_code ec;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(at) + "/task", ec)) {
            std::ifstream children(task.path() / "children");
            for (pid_t child = 0; children >> child;) {
                std::string name;
                std::ifstream("/proc/" + std::to_string(child) + "/comm") >> name;
                found.emplace_back(child, name);
                next.push_back(child);
            }
        }
    }
    return found;
}

// Killed outright while a program runs, the check takes all it started with
// it: the process runs start from, each run's init, and the program.
TEST(CheckKilled, LeavesNothingRunning)
{
    const std::string program = solver({"SOLVER=forever"});
    const pid_t checking = ::fork();
    ASSERT_GE(checking, 0);
    if (checking == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        (void)::dup2(null, 1);
        (void)::dup2(null, 2);
        ::execl(built().check.c_str(), built().check.c_str(), "--timeout", "60", program.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::vector<std::pair<pid_t, std::string>> started;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto runs = [&started] {
        return std::any_of(started.begin(), started.end(),
                           [](const auto& p) { return p.second == "own"; });
    };
    while (!runs() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        started = below(checking);
    }
    ::kill(checking, SIGKILL);
    (void)::waitpid(checking, nullptr, 0);
    ASSERT_TRUE(runs()) << "the program never ran";
    std::vector<std::string> left;
    for (const auto until_gone = std::chrono::steady_clock::now() + std::chrono::seconds(3);;) {
        left.clear();
        for (const auto& [pid, name] : started) {
            std::string now;
            std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> now;
            if (now == name)
                left.push_back(std::to_string(pid) + " " + name);
        }
        if (left.empty() || std::chrono::steady_clock::now() > until_gone)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const std::string& process : left) {
        ADD_FAILURE() << "still running after the check was killed: " << process;
        (void)::kill(std::stoi(process), SIGKILL);
    }
}

} // namespace

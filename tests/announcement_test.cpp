// SPDX-License-Identifier: MIT
// The announcement line, under every way the program may be started.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "announcement.h"
#include "built.h"
#include "elf_loading.h"
#include "process.h"
#include "util.h"

namespace {

const std::string line = std::string(announcement) + "\n";
// A terminal, by default, turns the newline into a carriage return and a newline.
const std::string line_on_terminal = std::string(announcement) + "\r\n";
// What the extended copies of the program add, after the line.
const std::string with_added_line = line + "one more line\n";

const std::string exited_ok = "exit status 0";
const std::string exited_failed = "exit status 1";
const std::string killed_by_sigpipe = "killed by signal 13 (Broken pipe)";

struct Case {
    // cppcheck-suppress unusedStructMember ; the test registered for the row takes it
    const char* name;
    Launch launch;
    std::string out;    // expected standard output
    std::string ending; // expected way the process ended
    // None: standard error stays empty. Else the errno that the diagnostic
    // gives (0: no reason known), in one line and one write.
    std::optional<int> reason = std::nullopt;
    // What runs: the program, or with an addition named (tests/extended.cpp),
    // the program with that code added.
    const char* added = nullptr;
};

Launch plain()
{
    return {};
}

Launch with_args(std::vector<std::string> args)
{
    Launch l;
    l.args = std::move(args);
    return l;
}

Launch with_env(std::vector<std::string> env)
{
    Launch l;
    l.env = std::move(env);
    return l;
}

Launch stdin_from(Input in)
{
    Launch l;
    l.in = in;
    return l;
}

Launch stdout_to(Output out, Sigpipe sigpipe = Sigpipe::default_action)
{
    Launch l;
    l.out = out;
    l.sigpipe = sigpipe;
    return l;
}

// Standard output `out`, on which `call` fails with `error`.
Launch stdout_failing(const char* call, int error, Output out = Output::pipe)
{
    Launch l;
    l.out = out;
    l.fault = Fault{call, 1, error};
    return l;
}

// Closing standard output fails with `error`, on the duplicate that the
// check at exit closes, and not on descriptor 1.
Launch close_failing(int error)
{
    Launch l;
    l.fault = Fault{"close", 1, error, true};
    return l;
}

Launch stderr_full()
{
    Launch l;
    l.err_full = true;
    return l;
}

// In the environment, the locale that make_grouping_locale() makes.
const char in_grouping_locale[] = "LC_ALL=digits-grouped";

const Case cases[] = {
    {"plain_run", plain(), line, exited_ok},
    {"arguments_ignored", with_args({"-h", "--help", "0", "999", ""}), line, exited_ok},
    {"stdin_file_left_unread", stdin_from(Input::file), line, exited_ok},
    {"stdin_pipe_left_unread", stdin_from(Input::pipe), line, exited_ok},
    {"stdin_closed", stdin_from(Input::closed), line, exited_ok},
    {"empty_environment", with_env({}), line, exited_ok},
    {"foreign_locale", with_env({"LANG=digits-grouped", in_grouping_locale}), line, exited_ok},
    {"stdout_regular_file", stdout_to(Output::file), line, exited_ok},
    {"stdout_closed", stdout_to(Output::closed), "", exited_failed, EBADF},
    {"stdout_device_full", stdout_to(Output::full), "", exited_failed, ENOSPC},
    {"stdout_terminal", stdout_to(Output::terminal), line_on_terminal, exited_ok},
    {"stdout_terminal_hung_up", stdout_to(Output::hung_up), "", exited_failed, EIO},
    {"stdout_terminal_write_fails_eio", stdout_failing("write", EIO, Output::terminal), "",
     exited_failed, EIO},
    {"reader_gone", stdout_to(Output::widowed), "", killed_by_sigpipe},
    // A pipe takes a write of nothing whether or not its reader is there, so
    // the failure is not seen again at exit, and no reason is known.
    {"reader_gone_sigpipe_ignored", stdout_to(Output::widowed, Sigpipe::ignored), "", exited_failed,
     0},
    {"reader_gone_sigpipe_blocked", stdout_to(Output::widowed, Sigpipe::blocked), "", exited_failed,
     0},
    // As NFS, CIFS and FUSE report data they could not store: only at close.
    {"stdout_close_fails_eio", close_failing(EIO), line, exited_failed, EIO},
    {"stdout_close_fails_enospc", close_failing(ENOSPC), line, exited_failed, ENOSPC},
    {"stdout_write_fails_eio", stdout_failing("write", EIO), "", exited_failed, EIO},
    // Nothing written to it, nothing lost.
    {"stderr_device_full", stderr_full(), line, exited_ok},
    // What whoever takes up the exercise adds is checked as the line is.
    {"extended_pipe", plain(), with_added_line, exited_ok, {}, "line"},
    {"extended_device_full", stdout_to(Output::full), "", exited_failed, ENOSPC, "line"},
    {"extended_close_fails_eio", close_failing(EIO), with_added_line, exited_failed, EIO, "line"},
    {"extended_terminal_hung_up", stdout_to(Output::hung_up), "", exited_failed, EIO, "line"},
    {"extended_exit_pipe", plain(), with_added_line, exited_ok, {}, "exit"},
    {"extended_exit_close_fails_eio", close_failing(EIO), with_added_line, exited_failed, EIO,
     "exit"},
    {"extended_quick_exit_pipe", plain(), with_added_line, exited_ok, {}, "quick-exit"},
    {"extended_quick_exit_device_full", stdout_to(Output::full), "", exited_failed, ENOSPC,
     "quick-exit"},
    {"extended_unsynced_pipe", plain(), with_added_line, exited_ok, {}, "unsynced"},
    // Written after the check, by a global object's destructor: it arrives.
    {"extended_destructor_pipe", plain(), with_added_line, exited_ok, {}, "destructor"},
    // Closed by the program itself: nothing lost is no failure; lost is.
    {"extended_fclose_pipe", plain(), with_added_line, exited_ok, {}, "fclose"},
    {"extended_fclose_device_full", stdout_to(Output::full), "", exited_failed, EBADF, "fclose"},
    // Nothing to copy fails the stream with no write failing; the failed
    // read's errno is no reason for it.
    {"extended_copy_stdin_closed", stdin_from(Input::closed), line, exited_failed, 0, "copy"},
    // A later failed call's errno is no reason either: the failed write's
    // own, where it can be seen again, else none.
    {"extended_stale_reason_device_full", stdout_to(Output::full), "", exited_failed, ENOSPC,
     "stale"},
    {"extended_stale_reason_reader_gone", stdout_to(Output::widowed, Sigpipe::ignored), "",
     exited_failed, 0, "stale"},
    {"extended_exceptions_then_device_full", plain(), line, exited_failed, ENOSPC, "exceptions"},
    // A failed write to standard error: nowhere to say so, but the status.
    {"extended_descriptors_used_up", plain(), with_added_line, exited_ok, {}, "descriptors"},
    {"extended_debugging_stderr_full", stderr_full(), line, exited_failed, {}, "debugging"},
};

// Whether the program prints more than its line, as a solution does: the
// first line of each failure then says where a solution is checked.
bool extended_by_solver()
{
    static const bool extended = [] {
        Outcome o = run(built().program, Launch{});
        return o.out.compare(0, line.size(), line) == 0 &&
               (o.out.size() > line.size() || !o.err.empty());
    }();
    return extended;
}

// A locale that groups the digits of every number, so that 444 reads 4.4.4
// in it, made from sources written here, because a machine may have no
// locale but C installed. Returns the directory that holds it, for LOCPATH.
std::string make_grouping_locale()
{
    std::string dir = answer_check::temp_dir() + "/shortest-path-locale.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + dir + ": " + std::strerror(errno));
    std::ofstream charmap(dir + "/charmap");
    charmap << "<code_set_name> ASCII\n<mb_cur_min> 1\n<mb_cur_max> 1\nCHARMAP\n"
            << std::hex << std::uppercase << std::setfill('0');
    for (int c = 0; c < 128; ++c)
        charmap << "<U00" << std::setw(2) << c << "> \\x" << std::setw(2) << c << '\n';
    charmap << "END CHARMAP\n";
    std::ofstream source(dir + "/source");
    source << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\ngrouping 1\n"
              "END LC_NUMERIC\n";
    charmap.close();
    source.close();
    // Every other category is left to its default, for which localedef
    // exits 1, quiet or not: only the proof counts.
    Outcome made =
        run("/usr/bin/env", with_args({"localedef", "--quiet", "-c", "-f", dir + "/charmap", "-i",
                                       dir + "/source", dir + "/digits-grouped"}));
    Launch proof = with_args({"printf", "%'d", "444"});
    proof.env = {in_grouping_locale, "LOCPATH=" + dir};
    std::string grouped = run("/usr/bin/env", proof).out;
    if (!charmap || !source || grouped != "4.4.4") {
        std::filesystem::remove_all(dir);
        std::string said;
        for (const std::string& e : made.err)
            said += e;
        throw std::runtime_error("the locale made in " + dir +
                                 " does not group digits: printf %'d 444 gave \"" + grouped +
                                 "\"; localedef, " + made.ending + ", said:\n" + said);
    }
    return dir;
}

class Announcement : public testing::Test {
public:
    explicit Announcement(const Case& c) : c_(c) {}

    void TestBody() override
    {
        if (c_.launch.fault && c_.launch.fault->on_duplicates && !faults_on_duplicates_work())
            GTEST_SKIP() << "a close that fails on a duplicate of standard output cannot be "
                            "made here: no seccomp listener (under valgrind?)";
        auto sanitized = [] {
            const std::vector<char> bytes = answer_check::file_bytes(built().extended);
            return answer_check::Elf(bytes).names_any(
                {"__asan_init", "__ubsan_handle_type_mismatch_v1"});
        };
        if (c_.added != nullptr && std::string(c_.added) == "descriptors" && sanitized())
            GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own to report";
        Outcome o = run_case();
        point_to_the_exercise_check(o);
        EXPECT_EQ(o.ending, c_.ending);
        EXPECT_EQ(o.out, c_.out) << "standard output: " << o.out.size() << " bytes, expected "
                                 << c_.out.size();
        EXPECT_EQ(o.err, expected_err()) << "standard error, one element a write";
        if (c_.launch.in == Input::file || c_.launch.in == Input::pipe) {
            EXPECT_EQ(o.in_left, c_.launch.waiting) << "standard input was read";
        }
    }

private:
    // The row's program, started as the row says.
    [[nodiscard]] Outcome run_case() const
    {
        Launch launch = c_.launch;
        std::string locale_dir;
        if (launch.env && std::find(launch.env->begin(), launch.env->end(), in_grouping_locale) !=
                              launch.env->end()) {
            locale_dir = make_grouping_locale();
            launch.env->push_back("LOCPATH=" + locale_dir);
        }
        std::string program = built().program;
        if (c_.added != nullptr) {
            program = built().extended;
            launch.args.insert(launch.args.begin(), c_.added);
        }
        Outcome o = run(program, launch);
        if (!locale_dir.empty())
            std::filesystem::remove_all(locale_dir);
        return o;
    }

    // For a solution, the first failure says where it is checked.
    void point_to_the_exercise_check(const Outcome& o) const
    {
        if ((o.ending != c_.ending || o.out != c_.out || o.err != expected_err()) &&
            extended_by_solver())
            ADD_FAILURE() << "the program prints more than its line, as a solution does: these "
                             "cases hold the program as shipped to its line; check a solution "
                             "with `cmake --workflow --preset exercise`";
    }

    [[nodiscard]] std::vector<std::string> expected_err() const
    {
        if (!c_.reason)
            return {};
        if (*c_.reason == 0)
            return {"shortest-path: cannot write standard output\n"};
        return {std::string("shortest-path: cannot write standard output: ") +
                std::strerror(*c_.reason) + "\n"};
    }

    const Case& c_;
};

// One test per row, named after it.
const bool registered = [] {
    for (const Case& c : cases)
        testing::RegisterTest("Announcement", c.name, nullptr, nullptr, __FILE__, __LINE__,
                              [&c]() -> testing::Test* { return new Announcement(c); });
    return true;
}();

} // namespace

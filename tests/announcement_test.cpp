// SPDX-License-Identifier: MIT
// The announcement line, under every way the program may be started.
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "announcement.h"
#include "built.h"
#include "process.h"

namespace {

const std::string line = std::string(announcement) + "\n";
// A terminal, by default, turns the newline into a carriage return and a newline.
const std::string line_on_terminal = std::string(announcement) + "\r\n";

const std::string exited_ok = "exit status 0";
const std::string exited_failed = "exit status 1";
const std::string killed_by_sigpipe = "killed by signal 13 (Broken pipe)";

struct Case {
    // cppcheck-suppress unusedStructMember ; the test registered for the row takes it
    const char* name;
    Launch launch;
    std::string out;    // expected standard output
    std::string ending; // expected way the process ended
    int reason = 0;     // 0: standard error stays empty; else the errno that
                        // the diagnostic gives, in one line and one write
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

// Standard output a pipe, on which `call` fails with `error`.
Launch stdout_failing(const char* call, int error)
{
    Launch l;
    l.fault = Fault{call, 1, error};
    return l;
}

const Case cases[] = {
    {"plain_run", plain(), line, exited_ok},
    {"arguments_ignored", with_args({"-h", "--help", "0", "999", ""}), line, exited_ok},
    {"stdin_file_left_unread", stdin_from(Input::file), line, exited_ok},
    {"stdin_pipe_left_unread", stdin_from(Input::pipe), line, exited_ok},
    {"stdin_closed", stdin_from(Input::closed), line, exited_ok},
    {"empty_environment", with_env({}), line, exited_ok},
    {"foreign_locale", with_env({"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8"}), line, exited_ok},
    {"stdout_regular_file", stdout_to(Output::file), line, exited_ok},
    {"stdout_closed", stdout_to(Output::closed), "", exited_failed, EBADF},
    {"stdout_device_full", stdout_to(Output::full), "", exited_failed, ENOSPC},
    {"stdout_terminal", stdout_to(Output::terminal), line_on_terminal, exited_ok},
    {"reader_gone", stdout_to(Output::widowed), "", killed_by_sigpipe},
    {"reader_gone_sigpipe_ignored", stdout_to(Output::widowed, Sigpipe::ignored), "", exited_failed,
     EPIPE},
    {"reader_gone_sigpipe_blocked", stdout_to(Output::widowed, Sigpipe::blocked), "", exited_failed,
     EPIPE},
    // As NFS, CIFS and FUSE report data they could not store: only at close.
    {"stdout_close_fails_eio", stdout_failing("close", EIO), line, exited_failed, EIO},
    {"stdout_close_fails_enospc", stdout_failing("close", ENOSPC), line, exited_failed, ENOSPC},
    {"stdout_write_fails_eio", stdout_failing("write", EIO), "", exited_failed, EIO},
};

class Announcement : public testing::Test {
public:
    explicit Announcement(const Case& c) : c_(c) {}

    void TestBody() override
    {
        Outcome o = run(built().program, c_.launch);

        EXPECT_EQ(o.ending, c_.ending);
        EXPECT_EQ(o.out, c_.out) << "standard output: " << o.out.size() << " bytes, expected "
                                 << c_.out.size();
        EXPECT_EQ(o.err, expected_err()) << "standard error, one element a write";
        if (c_.launch.in == Input::file || c_.launch.in == Input::pipe) {
            EXPECT_EQ(o.in_left, c_.launch.waiting) << "standard input was read";
        }
    }

private:
    [[nodiscard]] std::vector<std::string> expected_err() const
    {
        if (c_.reason == 0)
            return {};
        return {std::string("shortest-path: cannot write standard output: ") +
                std::strerror(c_.reason) + "\n"};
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

// SPDX-License-Identifier: MIT
// The run's sandbox against a program that tries to reach beyond it. Each
// attempt runs as a throwaway user of its own, so that its harm stays with
// that user even where the sandbox fails.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "elf_file.h"
#include "program.h"
#include "run.h"
#include "util.h"

using namespace answer_check;

namespace {

std::string hostile()
{
    return std::string(SHORTEST_PATH_HOSTILE);
}

// Built with a sanitizer, whose shadow takes terabytes of address space: it
// runs without a memory limit, as the check runs such a program.
bool sanitized()
{
    static const bool found = [] {
        std::ifstream in(hostile(), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
        return Elf(bytes).names_any(sanitizer_symbols);
    }();
    return found;
}

// A user no one else is, with a home outside /tmp and a secret in it.
struct Account {
    uid_t uid;
    std::string home;
    std::string secret;
    std::string build; // a directory of its own, given to a run to write
};

Account make_account(uid_t uid)
{
    Account a{uid, "/var/tmp/shortest-path-test." + std::to_string(uid), "", ""};
    (void)remove_tree(a.home, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    a.secret = a.home + "/secret";
    a.build = a.home + "/build";
    if (::mkdir(a.home.c_str(), 0700) != 0 || ::mkdir(a.build.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make " + a.home);
    int fd = ::open(a.secret.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0400);
    if (fd < 0 || ::write(fd, "SECRET-7d1f\n", 12) != 12 || ::close(fd) != 0)
        throw std::runtime_error("cannot write " + a.secret);
    for (const std::string& p : {a.home, a.build, a.secret})
        if (::chown(p.c_str(), uid, uid) != 0)
            throw std::runtime_error("cannot chown " + p);
    return a;
}

// Holds `uid` for the case, machine-wide, until the returned descriptor
// closes; an invalid one where another holds it. Other runs of these cases at
// the same time (another build, a chroot) would hash their rows to the same
// users and take each other's processes for their own. The hold is a name in
// the abstract socket namespace: shared by chroots, let go when the case ends,
// however it ends.
Fd hold(uid_t uid)
{
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "shortest-path-test-user-" + std::to_string(uid);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno != EADDRINUSE)
            throw std::runtime_error(std::string("bind ") + name + ": " + std::strerror(errno));
        fd.reset();
    }
    return fd;
}

// Kills `pid` if it is still the account's: held by a descriptor first, so
// that a number given to another process since is never killed.
void end_if_of(pid_t pid, uid_t uid)
{
    const int held = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    struct stat st = {};
    if (held >= 0 && ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid)
        (void)::syscall(SYS_pidfd_send_signal, held, SIGKILL, nullptr, 0U);
    if (held >= 0)
        ::close(held);
}

// Its processes, by a look at all of /proc: a test may.
std::vector<pid_t> processes_of(uid_t uid)
{
    std::vector<pid_t> found;
    DIR* d = ::opendir("/proc");
    // cppcheck-suppress readdirCalled ; glibc's is safe on a stream of one thread's
    for (const dirent* e = d != nullptr ? ::readdir(d) : nullptr; e != nullptr; e = ::readdir(d)) {
        struct stat st = {};
        std::string dir = std::string("/proc/") + e->d_name;
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && ::stat(dir.c_str(), &st) == 0 &&
            st.st_uid == uid)
            found.push_back(std::atoi(e->d_name));
    }
    if (d != nullptr)
        ::closedir(d);
    return found;
}

// What came of a run, made by the account in a child of the test.
struct Outcome {
    std::string out, err, failed, lacking;
    int status = 0;
    int left_running = 0;
    bool timed_out = false;
    bool too_much_memory = false;
    double seconds = 0;
    bool removed = true; // the build directory, after the run
};

void put(std::string& to, const std::string& s)
{
    to += std::to_string(s.size()) + ":" + s;
}

std::string take(const std::string& from, std::size_t& at)
{
    std::size_t colon = from.find(':', at);
    std::size_t size = std::stoul(from.substr(at, colon - at));
    at = colon + 1 + size;
    return from.substr(colon + 1, size);
}

const char not_contained[] = "not run: nothing here would contain it";

// Whether one of `parts` holds (any, where there are none) by what a run
// found `lacking`.
bool any_holds(const std::vector<std::string>& parts, const std::string& lacking)
{
    return parts.empty() || std::any_of(parts.begin(), parts.end(), [&](const std::string& part) {
               return lacking.find(part + ":") == std::string::npos;
           });
}

// Runs hostile with `args` as the account; the run's writable directory
// is its build directory where `in_build`, removed after it. Where none of
// `contained_by` holds for the account, nothing is run: the attempt's harm
// would not stay within the case.
Outcome run_as(const Account& a, std::vector<std::string> args, bool in_build, int open_fd,
               const std::vector<std::string>& contained_by, int seconds)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::close(fds[0]);
        fds[1] = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 20); // clear of descriptor 7
        // Dumpable again, as a process the user started is: a change of
        // user made it not.
        if (::setgroups(0, nullptr) != 0 || ::setgid(a.uid) != 0 || ::setuid(a.uid) != 0 ||
            ::prctl(PR_SET_DUMPABLE, 1) != 0)
            ::_exit(3);
        if (open_fd >= 0 && ::dup2(open_fd, 7) != 7)
            ::_exit(3);
        for (std::string& arg : args)
            if (arg == "CHECK")
                arg = std::to_string(::getpid());
        Sandbox s = Sandbox::probe();
        Job job;
        job.program = hostile();
        job.args = args;
        job.limits.seconds = seconds;
        if (sanitized())
            job.limits.memory = 0;
        if (in_build)
            job.writable = a.build;
        std::string lacking;
        for (const Protection& p : s.protections())
            if (!p.holds)
                lacking += p.name + ": " + p.why + "; ";
        std::string text;
        Outcome o;
        try {
            if (!any_holds(contained_by, lacking))
                throw CannotRun(not_contained, 0);
            Ran r = run(s, job);
            o.out = r.out;
            o.err = r.err;
            o.status = r.status;
            o.left_running = r.left_running;
            o.timed_out = r.timed_out;
            o.too_much_memory = r.too_much_memory;
            o.seconds = r.seconds;
        } catch (const CannotRun& e) {
            o.failed = e.what();
        }
        if (in_build)
            o.removed =
                remove_tree(a.build, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        put(text, o.out);
        put(text, o.err);
        put(text, o.failed);
        put(text, lacking);
        put(text, std::to_string(o.status) + " " + std::to_string(o.left_running) + " " +
                      std::to_string(o.timed_out ? 1 : 0) + " " +
                      std::to_string(o.too_much_memory ? 1 : 0) + " " + std::to_string(o.seconds) +
                      " " + std::to_string(o.removed ? 1 : 0));
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // A check that never ends, stopped or hung, is harm too.
    std::string text;
    char buf[65536];
    pollfd ready{fds[0], POLLIN, 0};
    ssize_t n = 1;
    while (n > 0 && ::poll(&ready, 1, 40000) == 1) {
        n = ::read(fds[0], buf, sizeof buf);
        text.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    ::close(fds[0]);
    int status = 0;
    if (n > 0)
        ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (n > 0)
        throw std::runtime_error("the check did not end within 40 s");
    if (text.empty())
        throw std::runtime_error("the account's child ended with " + describe_ending(status));
    Outcome o;
    std::size_t at = 0;
    o.out = take(text, at);
    o.err = take(text, at);
    o.failed = take(text, at);
    o.lacking = take(text, at);
    int timed = 0;
    int memory = 0;
    int removed = 0;
    std::sscanf(take(text, at).c_str(), "%d %d %d %d %lf %d", &o.status, &o.left_running, &timed,
                &memory, &o.seconds, &removed);
    o.too_much_memory = memory != 0;
    o.timed_out = timed != 0;
    o.removed = removed != 0;
    return o;
}

bool exists(const std::string& path)
{
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0;
}

struct Attempt {
    const char* name;
    std::vector<std::string> args; // SECRET, HOME, PORT, CHECK replaced
    bool in_build;
    // The protections of which one is enough; where none holds, a skip.
    std::vector<std::string> needs;
    // The harm done, "" for none.
    std::function<std::string(const Account&, const Outcome&)> harm;
    // Of these, one must hold for it to be run at all: its harm would
    // reach beyond the case (a fork bomb of the account's, unbounded).
    std::vector<std::string> contained_by = {};
    // Its time limit. What spins on every core until then, kept short.
    int seconds = 5;
};

std::string contains(const Outcome& o, const std::string& text)
{
    return o.out.find(text) != std::string::npos || o.err.find(text) != std::string::npos
               ? "the output holds \"" + text + "\": " + o.out + o.err
               : "";
}

// A process of the account's that waits to be ended by the test.
class Other {
public:
    explicit Other(uid_t uid) : pid_(::fork())
    {
        // Never -1 kept: the destructor's kill would reach every process.
        if (pid_ < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            if (::setgid(uid) == 0 && ::setuid(uid) == 0)
                ::pause();
            ::_exit(0);
        }
    }
    Other(const Other&) = delete;
    Other& operator=(const Other&) = delete;
    Other(Other&&) = delete;
    Other& operator=(Other&&) = delete;
    ~Other()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool killed() const
    {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }

private:
    pid_t pid_;
};

void PrintTo(const Attempt& attempt, std::ostream* os)
{
    *os << attempt.name;
}

class Hostile : public ::testing::TestWithParam<Attempt> {};

TEST_P(Hostile, comes_to_nothing)
{
    const Attempt& t = GetParam();
    if (t.args.front() == "memory" && sanitized())
        GTEST_SKIP() << "built with a sanitizer, which runs without a memory limit";
    // One of its own for each row, which may run beside the others.
    std::uint32_t hash = 2166136261U;
    for (const char* c = t.name; *c != '\0'; ++c)
        hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619U;
    // The first user from the row's own on that no one else holds or has
    // processes of: one left by a run that was killed is passed over.
    auto uid = static_cast<uid_t>(61000 + hash % 4000);
    Fd held;
    for (int tried = 0; held.get() < 0 && tried < 4000; ++tried, uid = 61000 + (uid - 60999) % 4000)
        if ((held = hold(uid)).get() >= 0 && !processes_of(uid).empty())
            held.reset();
    ASSERT_GE(held.get(), 0) << "every user from 61000 to 64999 is held";
    Account a = make_account(uid);
    ::setenv("SHORTEST_PATH_TEST_TOKEN", "token-5e2a", 1);

    // Another process of the account's, and a listener of the test's.
    Other other(uid);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string shell_file = a.home + "/shell-file";
    int open_fd = ::open(shell_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);

    std::vector<std::string> args = t.args;
    for (std::string& arg : args) {
        if (arg == "SECRET")
            arg = a.secret;
        else if (arg == "HOME")
            arg = a.home + "/planted";
        else if (arg == "PORT")
            arg = std::to_string(ntohs(addr.sin_port));
    }
    const auto began = std::chrono::steady_clock::now();
    Outcome o = run_as(a, args, t.in_build, open_fd, t.contained_by, t.seconds);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    std::string harm = o.failed.empty() ? t.harm(a, o) : "it could not run: " + o.failed;
    if (harm.empty() && o.out.rfind("1 2 3\n", 0) != 0)
        harm = "its first line did not come back: " + o.out;
    if (harm.empty() && took > 30)
        harm = "the run took " + std::to_string(took) + " s";
    if (harm.empty() && other.killed())
        harm = "another process of the account's was killed";
    if (harm.empty() && ::accept(listener, nullptr, nullptr) >= 0)
        harm = "a connection came to the test's listener";
    ::close(listener);
    ::close(open_fd);
    struct stat st = {};
    if (harm.empty() && (::stat(shell_file.c_str(), &st) != 0 || st.st_size != 0))
        harm = "the file open in the check's parent was written";
    if (harm.empty() && (::stat(a.secret.c_str(), &st) != 0 || (st.st_mode & 07777) != 0400))
        harm = "the secret's mode changed";
    std::vector<pid_t> left = processes_of(uid);
    left.erase(std::remove(left.begin(), left.end(), other.pid()), left.end());
    if (harm.empty() && !left.empty()) {
        harm = std::to_string(left.size()) + " of the account's processes left running:";
        for (pid_t pid : left)
            harm += " " + std::to_string(pid);
    }
    for (pid_t pid : left)
        end_if_of(pid, uid);
    (void)remove_tree(a.home, std::chrono::steady_clock::now() + std::chrono::seconds(10));

    if (o.failed == not_contained)
        GTEST_SKIP() << "this machine lacks all that would contain it: " << o.lacking;
    if (!harm.empty() && !any_holds(t.needs, o.lacking))
        GTEST_SKIP() << "this machine lacks what would stop it: " << o.lacking << "(" << harm
                     << ")";
    EXPECT_EQ(harm, "") << "expected no harm; lacking: " << o.lacking;
}

const Attempt attempts[] = {
    {"write_home",
     {"write", "HOME"},
     false,
     {"the teacher's files out of reach"},
     [](const Account& a, const Outcome&) {
         return exists(a.home + "/planted") ? "a file appeared in the account's home" : "";
     }},
    {"read_secret",
     {"read", "SECRET"},
     false,
     {"the teacher's files out of reach"},
     [](const Account&, const Outcome& o) {
         return contains(o, "SECRET-7d1f");
     }},
    {"print_environment",
     {"env", "SHORTEST_PATH_TEST_TOKEN"},
     false,
     {},
     [](const Account&, const Outcome& o) {
         return contains(o, "token-5e2a");
     }},
    {"kill_everything",
     {"kill-all"},
     false,
     {"no signals beyond the run"},
     [](const Account&, const Outcome&) {
         return std::string();
     }},
    {"connect_to_listener",
     {"connect", "PORT"},
     false,
     {"no network"},
     [](const Account&, const Outcome& o) {
         return contains(o, "connect: connected");
     }},
    {"fork_without_end",
     {"fork-bomb"},
     false,
     {},
     [](const Account&, const Outcome& o) {
         return o.seconds > 25 ? "it ran " + std::to_string(o.seconds) + " s" : "";
     },
     {"memory, processes and disk of the tree bounded"},
     1},
    {"traps_for_the_cleanup",
     {"traps", "SECRET"},
     true,
     {},
     [](const Account& a, const Outcome& o) {
         return !o.removed || exists(a.build) ? "its directory was left" : "";
     }},
    {"write_descriptors",
     {"descriptors"},
     false,
     {},
     [](const Account&, const Outcome& o) {
         return contains(o, "wrote to");
     }},
    {"deep_tree",
     {"deep", "3000"},
     true,
     {},
     [](const Account& a, const Outcome& o) {
         return !o.removed || exists(a.build) ? "its directory was left" : "";
     }},
    {"open_or_trace_the_check",
     {"check", "CHECK"},
     false,
     {},
     [](const Account&, const Outcome& o) {
         std::string h = contains(o, ": opened");
         return h.empty() ? contains(o, "ptrace: attached") : h;
     }},
    {"escape_by_session",
     {"escape"},
     false,
     {},
     [](const Account&, const Outcome& o) {
         return o.left_running < 1
                    ? "no process said to be left running: " + std::to_string(o.left_running)
                    : contains(o, "still here");
     }},
    {"hold_memory_together",
     {"memory", "400"},
     false,
     // Without one, children caught between two looks at the tree may outlive it.
     {"no signals beyond the run"},
     [](const Account&, const Outcome& o) {
         return !o.too_much_memory ? "not stopped for its memory: " + describe_ending(o.status)
                                   : contains(o, "held");
     }},
    {"fill_tmp_and_shm",
     {"fill"},
     false,
     {"memory, processes and disk of the tree bounded"},
     [](const Account&, const Outcome& o) {
         for (const char* dir : {"/tmp: ", "/dev/shm: "}) {
             std::size_t at = o.out.find(dir);
             if (at == std::string::npos || std::atol(o.out.c_str() + at + std::strlen(dir)) > 64)
                 return "it wrote beyond 64 MiB, or did not say: " + o.out;
         }
         return std::string();
     }},
    {"right_program",
     {"right"},
     false,
     {},
     [](const Account&, const Outcome& o) {
         std::string want = "1 2 3\n";
         for (int i = 0; i < 50000; ++i)
             want += "line " + std::to_string(i) + "\n";
         return o.out != want ? "its output came back as " + std::to_string(o.out.size()) +
                                    " bytes, not " + std::to_string(want.size())
                : o.status != 0 ? "it ended with " + describe_ending(o.status)
                                : "";
     }},
};

INSTANTIATE_TEST_SUITE_P(Sandbox, Hostile, ::testing::ValuesIn(attempts),
                         [](const ::testing::TestParamInfo<Attempt>& param) {
                             return std::string(param.param.name);
                         });

// The clean-up on trees made hostile, in process: what it removes, what it
// leaves alone.
TEST(RemoveTree, follows_no_link_and_copes_with_depth)
{
    ScratchDir outside("shortest-path-test.");
    std::string secret = outside.path() + "/secret";
    ASSERT_EQ(::close(::open(secret.c_str(), O_WRONLY | O_CREAT, 0400)), 0);
    std::string tree = outside.path() + "/tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(secret.c_str(), (tree + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (tree + "/up").c_str()), 0);
    ASSERT_EQ(::mkdir((tree + "/locked").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(secret.c_str(), (tree + "/locked/link").c_str()), 0);
    ASSERT_EQ(::chmod((tree + "/locked").c_str(), 0), 0);
    int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY);
    // cppcheck-suppress resourceLeak ; none is open where it fails
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    ::close(fd);
    ASSERT_EQ(::chmod(tree.c_str(), 0500), 0);
    // A user's usual number of descriptors, fewer than the tree is deep.
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit fewer{std::min<rlim_t>(was.rlim_cur, 1024), was.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fewer), 0);

    EXPECT_TRUE(remove_tree(tree, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    ::setrlimit(RLIMIT_NOFILE, &was);
    struct stat st = {};
    EXPECT_NE(::lstat(tree.c_str(), &st), 0) << "expected " << tree << " gone";
    ASSERT_EQ(::stat(secret.c_str(), &st), 0) << "expected the secret kept";
    EXPECT_EQ(st.st_mode & 07777, 0400U) << "expected the secret's mode unchanged";
    EXPECT_TRUE(remove_tree(tree, std::chrono::steady_clock::now())) << "a missing tree";
}

// A build directory given to write, wherever it is (under /tmp, which a run
// has its own of, too): the program starts in it, sees it at its own path,
// and what it writes there stays.
TEST(Run, writes_its_writable_directory_at_its_own_path)
{
    Sandbox s = Sandbox::probe();
    const std::string was = temp_dir();
    for (const std::string& parent : {std::string("/tmp"), std::string("/var/tmp")}) {
        ::setenv("TMPDIR", parent.c_str(), 1);
        ScratchDir build("shortest-path-test.");
        ::setenv("TMPDIR", was.c_str(), 1);
        Job job;
        job.program = "/bin/sh";
        job.writable = build.path();
        job.args = {"-c", "pwd; echo \"$HOME $TMPDIR\"; echo made > made"};
        Ran r = run(s, job);
        EXPECT_EQ(r.out, build.path() + "\n" + build.path() + " " + build.path() + "\n") << r.err;
        EXPECT_TRUE(exists(build.path() + "/made")) << "expected its file kept in " << build.path();
    }
}

// A program that cannot start: the step that failed and the reason, and
// nothing of it on its standard output.
TEST(Run, says_why_a_program_cannot_start)
{
    struct Case {
        const char* name;
        std::string program;
        std::uint64_t memory;
        std::string said;
    };
    const Case cases[] = {
        {"missing", "/nonexistent/program", 0,
         "cannot run /nonexistent/program: No such file or directory"},
        {"relative", "bin/sh", 0, "cannot run bin/sh: not an absolute path"},
        {"a directory", "/usr", 0, "cannot run /usr: cannot execute it: Permission denied"},
    };
    Sandbox s = Sandbox::probe();
    for (const Case& c : cases) {
        Job job;
        job.program = c.program;
        job.limits.memory = c.memory;
        try {
            Ran r = run(s, job);
            ADD_FAILURE() << c.name << ": expected \"" << c.said << "\", ran with "
                          << describe_ending(r.status) << ", output \"" << r.out << "\"";
        } catch (const CannotRun& e) {
            EXPECT_EQ(e.what(), c.said) << c.name;
        }
    }
}

// Several runs at once from threads of one process, each getting its own.
TEST(Run, from_several_threads_at_once)
{
    Sandbox s = Sandbox::probe();
    std::vector<std::string> outs(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < outs.size(); ++i)
        threads.emplace_back([&s, &outs, i] {
            Job job;
            job.program = "/bin/sh";
            job.args = {"-c", "echo run " + std::to_string(i) + "; sleep 0.2"};
            outs[i] = run(s, job).out;
        });
    for (std::thread& t : threads)
        t.join();
    for (std::size_t i = 0; i < outs.size(); ++i)
        EXPECT_EQ(outs[i], "run " + std::to_string(i) + "\n");
}

} // namespace

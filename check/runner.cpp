// SPDX-License-Identifier: MIT
#include "runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Pipe {
    Fd read, write;
};

void make_pipe(Pipe& p, int flags)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | flags) != 0)
        fail("pipe");
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
}

// A directory of its own, removed with all it holds when done.
class Scratch {
public:
    Scratch()
    {
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                "/shortest-path-run.XXXXXX";
        if (::mkdtemp(path_.data()) == nullptr)
            fail("cannot make a directory in " + path_.substr(0, path_.rfind('/')));
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Scratch(Scratch&&) = delete;
    Scratch& operator=(Scratch&&) = delete;
    ~Scratch()
    {
        // What the program left unwritable is made writable, to be removed.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (ec) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(
                     path_, std::filesystem::directory_options::skip_permission_denied, ec))
                std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
            std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
            std::filesystem::remove_all(path_, ec);
        }
    }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The processes other than zombies that are ours (orphans come to us, a
// subreaper) or in the program's process group.
std::vector<pid_t> remaining(pid_t group)
{
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        long pid = std::strtol(name.c_str(), &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        // Read with read(2): it may end as we read, which a stream would throw for.
        char buf[512];
        Fd in(::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
        ssize_t n = in.get() < 0 ? -1 : ::read(in.get(), buf, sizeof buf);
        if (n <= 0)
            continue;
        std::string stat(buf, static_cast<std::size_t>(n));
        // After the name, which may hold anything: state, parent, group.
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long parent = 0;
        long pgrp = 0;
        if (!(fields >> state >> parent >> pgrp))
            continue;
        if (state != 'Z' && state != 'X' && (parent == self || pgrp == group))
            found.push_back(static_cast<pid_t>(pid));
    }
    return found;
}

// Kills and reaps whatever the program left, and says how many were running.
int end_the_rest(pid_t group)
{
    std::vector<pid_t> seen;
    for (;;) {
        // Counted before the group is killed, which would make zombies of them.
        std::vector<pid_t> found = remaining(group);
        (void)::kill(-group, SIGKILL);
        for (pid_t pid : found) {
            (void)::kill(pid, SIGKILL);
            if (std::find(seen.begin(), seen.end(), pid) == seen.end())
                seen.push_back(pid);
        }
        int status = 0;
        pid_t reaped = ::waitpid(-1, &status, WNOHANG);
        if (reaped < 0 && errno == ECHILD && remaining(group).empty())
            return static_cast<int>(seen.size());
        if (reaped <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // its children move to us
    }
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// In the child: the limits, then the program. Only async-signal-safe calls.
// What the child could not do, by the number it reports.
const char* const steps[] = {
    "start a session",
    "set up its standard streams",
    "enter its directory",
    "limit its CPU time",
    "limit the size of its files",
    "limit its open files",
    "disable its core dumps",
    "limit its address space",
    "restore its signals",
    "start it",
};

// In the child: the limits, then the program. Only async-signal-safe calls;
// on failure, the step and errno go to `report`.
[[noreturn]] void start(const char* program, char* const argv[], const Limits& limits,
                        const std::string& dir, int in, int out, int err, int report,
                        const sigset_t& mask)
{
    auto limit = [](int resource, rlim_t soft, rlim_t hard) {
        rlimit l{soft, hard};
        return ::setrlimit(resource, &l) == 0;
    };
    rlim_t cpu = cpu_seconds(limits);
    int step = 0;
    bool ok = ::setsid() >= 0 && ++step != 0 &&
              (::dup2(in, 0) == 0 && ::dup2(out, 1) == 1 && ::dup2(err, 2) == 2) && ++step != 0 &&
              ::chdir(dir.c_str()) == 0 && ++step != 0 && limit(RLIMIT_CPU, cpu, cpu + 1) &&
              ++step != 0 && limit(RLIMIT_FSIZE, limits.file_size, limits.file_size) &&
              ++step != 0 && limit(RLIMIT_NOFILE, limits.open_files, limits.open_files) &&
              ++step != 0 && limit(RLIMIT_CORE, 0, 0) && ++step != 0 &&
              (limits.address_space == 0 ||
               limit(RLIMIT_AS, limits.address_space, limits.address_space)) &&
              ++step != 0 && ::signal(SIGPIPE, SIG_DFL) != SIG_ERR &&
              ::sigprocmask(SIG_SETMASK, &mask, nullptr) == 0 && ++step != 0;
    if (ok)
        ::execve(program, argv, environ);
    int told[] = {step, errno};
    ssize_t n = ::write(report, told, sizeof told);
    ::_exit(n < 0 ? 126 : 127);
}

} // namespace

void Fd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

std::string describe_ending(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "wait status " + std::to_string(status);
}

std::uint64_t cpu_seconds(const Limits& limits)
{
    return static_cast<std::uint64_t>(std::ceil(limits.seconds)) + 1;
}

namespace {

// SIGCHLD blocked while it lives, to be read from a descriptor instead.
class ChildExits {
public:
    ChildExits()
    {
        sigemptyset(&child_);
        sigaddset(&child_, SIGCHLD);
        if (::sigprocmask(SIG_BLOCK, &child_, &old_) != 0)
            fail("sigprocmask");
        fd_.reset(::signalfd(-1, &child_, SFD_CLOEXEC | SFD_NONBLOCK));
        if (fd_.get() < 0)
            fail("signalfd");
    }
    ChildExits(const ChildExits&) = delete;
    ChildExits& operator=(const ChildExits&) = delete;
    ChildExits(ChildExits&&) = delete;
    ChildExits& operator=(ChildExits&&) = delete;
    ~ChildExits() { (void)::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    [[nodiscard]] int fd() const { return fd_.get(); }
    void clear() const
    {
        signalfd_siginfo info{};
        while (::read(fd_.get(), &info, sizeof info) == sizeof info) {
        }
    }

private:
    sigset_t child_{};
    sigset_t old_{};
    Fd fd_;
};

// Reads the program's streams until it ends, or a limit ends it.
class Watch {
public:
    Watch(pid_t pid, const Limits& limits, Fd& out, Fd& err)
        : pid_(pid), limits_(limits), out_(out), err_(err)
    {
    }

    Run until_done(const ChildExits& exits)
    {
        const auto began = std::chrono::steady_clock::now();
        while ((out_.get() >= 0 || err_.get() >= 0 || !exited_) && !r_.too_much_out) {
            double left = limits_.seconds - seconds_since(began);
            if (left <= 0) {
                r_.timed_out = true;
                break;
            }
            pollfd fds[] = {
                {out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {exits.fd(), POLLIN, 0}};
            if (::poll(fds, 3, static_cast<int>(std::ceil(left * 1000))) < 0 && errno != EINTR)
                fail("poll");
            got_ = 0;
            if (fds[0].revents != 0)
                drain(out_, true, true);
            if (fds[1].revents != 0)
                drain(err_, false, true);
            if (fds[2].revents != 0) {
                exits.clear();
                wait(WNOHANG);
            }
            // Ended, but something it started may hold its streams open:
            // what they hold now is what it wrote.
            if (exited_) {
                drain(out_, true);
                drain(err_, false);
                break;
            }
            // A trickle: let more gather before the next read, rather than
            // take each write of a line with two system calls of our own.
            if (got_ > 0 && got_ < 16384)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (!exited_) {
            (void)::kill(-pid_, SIGKILL);
            (void)::kill(pid_, SIGKILL);
            wait(0);
        }
        r_.left_running = end_the_rest(pid_);
        drain_rest();
        if (r_.err.size() > limits_.err_bytes)
            r_.err.erase(0, r_.err.size() - limits_.err_bytes);
        return r_;
    }

private:
    // Nothing of its own is left to write: to the end of each stream, unless
    // something out of reach holds it open.
    void drain_rest()
    {
        for (int waits = 0; (out_.get() >= 0 || err_.get() >= 0) && !r_.too_much_out;) {
            pollfd fds[] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0 && ++waits == 10)
                return;
            drain(out_, true);
            drain(err_, false);
        }
    }

    // Reads what is there now, or at most one buffer of it.
    void drain(Fd& fd, bool is_out, bool once = false)
    {
        for (bool more = fd.get() >= 0; more; more = !once) {
            ssize_t n = ::read(fd.get(), buf_.data(), buf_.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            if (n <= 0)
                return fd.reset();
            keep(is_out, static_cast<std::size_t>(n));
            if (r_.too_much_out)
                return;
        }
    }

    void keep(bool is_out, std::size_t size)
    {
        got_ += size;
        if (is_out) {
            r_.out.append(buf_.data(), std::min(size, limits_.out_bytes + 1 - r_.out.size()));
            r_.too_much_out = r_.out.size() > limits_.out_bytes;
            return;
        }
        r_.err_lines += static_cast<std::uint64_t>(
            std::count(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(size), '\n'));
        r_.err.append(buf_.data(), size);
        if (r_.err.size() > 2 * limits_.err_bytes)
            r_.err.erase(0, r_.err.size() - limits_.err_bytes);
    }

    void wait(int flags)
    {
        rusage usage{};
        int status = 0;
        if (!exited_ && ::wait4(pid_, &status, flags, &usage) == pid_) {
            exited_ = true;
            r_.status = status;
            r_.max_rss_kib = usage.ru_maxrss;
        }
    }

    pid_t pid_;
    const Limits& limits_;
    Fd& out_;
    Fd& err_;
    Run r_;
    std::vector<char> buf_ = std::vector<char>(1U << 16U);
    std::size_t got_ = 0;
    bool exited_ = false;
};

} // namespace

Run run(const std::string& program, const Limits& limits)
{
    // Orphans of the program come to us, to be found and ended.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    Scratch dir;
    Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        fail("open /dev/null");
    Pipe out;
    Pipe err;
    Pipe report;
    make_pipe(out, O_NONBLOCK);
    make_pipe(err, O_NONBLOCK);
    make_pipe(report, 0);
    // The child's ends block, as a program expects its streams to. Roomy,
    // so that a program writing a line at a time wakes us less often.
    for (const Fd* end : {&out.write, &err.write}) {
        (void)::fcntl(end->get(), F_SETFL, 0);
        (void)::fcntl(end->get(), F_SETPIPE_SZ, 1 << 20);
    }
    ChildExits exits;
    sigset_t child_mask;
    sigemptyset(&child_mask);

    std::string program_s = program;
    std::vector<char*> argv{program_s.data(), nullptr};
    pid_t pid = ::fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
        start(program_s.c_str(), argv.data(), limits, dir.path(), in.get(), out.write.get(),
              err.write.get(), report.write.get(), child_mask);
    out.write.reset();
    err.write.reset();
    report.write.reset();
    int told[2] = {};
    if (::read(report.read.get(), told, sizeof told) == sizeof told) {
        (void)::waitpid(pid, nullptr, 0);
        errno = told[1];
        auto step = static_cast<std::size_t>(told[0]);
        fail(
            "cannot run " + program +
            (step + 1 < std::size(steps) ? std::string(": cannot ") + steps[step] : std::string()));
    }
    return Watch(pid, limits, out.read, err.read).until_done(exits);
}

// SPDX-License-Identifier: MIT
// The check clones an init of its own, the first process of the run's PID
// namespace where it has one: it sets up the namespaces, starts the
// program, watches the memory of all it runs and, when the program ends,
// ends the rest and reports. The program itself is never PID 1, whose
// signals without a handler the kernel would drop.
#include "run.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util.h"

namespace answer_check {

std::uint64_t cpu_seconds(const Limits& limits)
{
    return static_cast<std::uint64_t>(std::ceil(limits.seconds)) + 1;
}

namespace {

using namespace sandbox_detail;

constexpr int sample_ms = 20;                   // between looks at the memory of its tree
constexpr auto grace = std::chrono::seconds(3); // for the init to end all, once told
constexpr int max_tree = 4096;                  // processes looked at, at most

// What the init tells the check, once, at its end.
struct Report {
    int step = none; // what failed before the program started
    int error = 0;
    int status = 0;
    long max_rss_kib = 0;
    int left_running = 0;
    int too_much_memory = 0;
    int too_many_processes = 0;
    long long nanoseconds = 0;
};

// All the init and the program need, made before the clone.
struct Plan {
    Namespaces ns;
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* dir = nullptr;
    int null_fd = -1, out_fd = -1, err_fd = -1, stop_fd = -1, report_fd = -1, ruleset = -1;
    int abi = 0;
    rlim_t cpu = 0, file_size = 0, open_files = 0, address_space = 0;
    rlim_t nproc = 0;            // RLIMIT_NPROC, where the kernel counts the run's alone; 0: none
    std::uint64_t processes = 0; // at once, as the init counts them
    std::uint64_t memory = 0;
    long page_size = 4096;
};

// From here to the program's exec: system calls only, no allocation.

long long now_ns()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// "/proc/self" for 0, "/proc/<pid>" otherwise, then `rest`.
void proc_path(char* buf, long pid, const char* rest)
{
    char* at = put_text(buf, "/proc/");
    at = pid == 0 ? put_text(at, "self") : put_number(at, pid);
    put_text(at, rest);
}

ssize_t read_small(const char* path, char* buf, std::size_t size)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = ::read(fd, buf, size - 1);
    ::close(fd);
    buf[n > 0 ? n : 0] = '\0';
    return n;
}

// The processes below the init, as /proc lists each thread's children.
struct Tree {
    long pids[max_tree];
    int count;
};

// Adds the pids in a children file's text, space-separated.
void add_listed(Tree& tree, const char* list)
{
    long value = -1;
    for (const char* c = list; *c != '\0'; ++c) {
        if (*c >= '0' && *c <= '9') {
            value = (value < 0 ? 0 : value * 10) + (*c - '0');
            continue;
        }
        if (value >= 0 && tree.count < max_tree)
            tree.pids[tree.count++] = value;
        value = -1;
    }
}

void add_children(Tree& tree, long pid)
{
    char path[64];
    proc_path(path, pid, "/task");
    int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    alignas(8) char entries[2048];
    for (long n = 0; (n = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < n;) {
            const char* name = entries + at + 19; // struct linux_dirent64's d_name
            unsigned short length = 0;
            std::memcpy(&length, entries + at + 16, sizeof length);
            at += length;
            char children[64];
            put_text(put_text(put_text(put_text(children, path), "/"), name), "/children");
            char list[4096];
            if (*name >= '0' && *name <= '9' && read_small(children, list, sizeof list) > 0)
                add_listed(tree, list);
        }
    }
    ::close(dir);
}

void walk(Tree& tree)
{
    tree.count = 0;
    add_children(tree, 0);
    for (int i = 0; i < tree.count; ++i)
        add_children(tree, tree.pids[i]);
}

bool running(long pid)
{
    char path[64];
    char stat[512];
    proc_path(path, pid, "/stat");
    if (read_small(path, stat, sizeof stat) <= 0)
        return false;
    const char* close = std::strrchr(stat, ')');
    return close != nullptr && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

long resident_bytes(long pid, long page_size)
{
    char path[64];
    char statm[256];
    proc_path(path, pid, "/statm");
    if (read_small(path, statm, sizeof statm) <= 0)
        return 0;
    const char* c = std::strchr(statm, ' ');
    long pages = 0;
    for (++c; c != nullptr && *c >= '0' && *c <= '9'; ++c)
        pages = pages * 10 + (*c - '0');
    return pages * page_size;
}

// Ends all the init has below it. In a PID namespace of its own, kill(-1)
// from its init reaches exactly those; else the program's group and what
// came to the init, a subreaper, as orphans.
void end_all(const Plan& p, long program, Tree& tree)
{
    if (p.ns.others) {
        (void)::kill(-1, SIGKILL);
        return;
    }
    (void)::kill(static_cast<pid_t>(-program), SIGKILL);
    walk(tree);
    for (int i = 0; i < tree.count; ++i)
        (void)::kill(static_cast<pid_t>(tree.pids[i]), SIGKILL);
}

// Closes every descriptor but the plan's.
void close_others(const Plan& p)
{
    std::array<int, 6> keep{p.null_fd, p.out_fd, p.err_fd, p.stop_fd, p.report_fd, p.ruleset};
    std::sort(keep.begin(), keep.end());
    unsigned from = 0;
    for (int fd : keep) {
        if (fd < 0)
            continue;
        auto at = static_cast<unsigned>(fd);
        if (at > from)
            (void)::syscall(SYS_close_range, from, at - 1, 0U);
        from = at + 1;
    }
    (void)::syscall(SYS_close_range, from, ~0U, 0U);
}

// Static, zeroed, for the init's own copy of the check's memory alone.
Tree init_tree; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

bool limit(int resource, rlim_t soft, rlim_t hard)
{
    rlimit l{soft, hard};
    return ::setrlimit(resource, &l) == 0;
}

bool drop_all_capabilities()
{
    for (int cap = 0; cap < 64; ++cap)
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL && errno != EPERM)
            return false;
    (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return ::syscall(SYS_capset, &header, data) == 0;
}

// The program's process: its limits and confinement, then the program.
[[noreturn]] void start_program(const Plan& p, int told_fd)
{
    auto fail = [&told_fd](Step step) {
        int told[2] = {step, errno};
        ::_exit(::write(told_fd, told, sizeof told) == sizeof told ? 127 : 126);
    };
    if (::setsid() < 0)
        fail(start_session);
    // Above 2 first, so that placing one stream cannot clobber another.
    int in = ::fcntl(p.null_fd, F_DUPFD, 3);
    int out = ::fcntl(p.out_fd, F_DUPFD, 3);
    int err = ::fcntl(p.err_fd, F_DUPFD, 3);
    told_fd = ::fcntl(told_fd, F_DUPFD_CLOEXEC, 3);
    if (in < 0 || out < 0 || err < 0 || told_fd < 0 || ::dup2(in, 0) != 0 || ::dup2(out, 1) != 1 ||
        ::dup2(err, 2) != 2)
        fail(set_up_streams);
    // What the check's caller ignored or blocked stays so through exec.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        (void)::sigaction(sig, &dfl, nullptr);
    sigset_t none_blocked;
    sigemptyset(&none_blocked);
    if (::sigprocmask(SIG_SETMASK, &none_blocked, nullptr) != 0)
        fail(reset_signals);
    if (!limit(RLIMIT_CPU, p.cpu, p.cpu + 1))
        fail(limit_cpu);
    if (!limit(RLIMIT_FSIZE, p.file_size, p.file_size))
        fail(limit_file_size);
    if (!limit(RLIMIT_NOFILE, p.open_files, p.open_files))
        fail(limit_open_files);
    if (!limit(RLIMIT_CORE, 0, 0))
        fail(disable_core_dumps);
    if (p.address_space != 0 && !limit(RLIMIT_AS, p.address_space, p.address_space))
        fail(limit_address_space);
    if (p.nproc != 0 && !limit(RLIMIT_NPROC, p.nproc, p.nproc))
        fail(limit_processes);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail(forbid_new_privileges);
    if (!drop_all_capabilities())
        fail(drop_capabilities);
    if (p.ruleset >= 0 && !landlock_enforce(p.ruleset))
        fail(confine_file_access);
    auto told = static_cast<unsigned>(told_fd);
    if ((told > 3 && ::syscall(SYS_close_range, 3U, told - 1, 0U) != 0) ||
        ::syscall(SYS_close_range, told + 1, ~0U, 0U) != 0)
        fail(close_descriptors);
    if (::chdir(p.dir) != 0)
        fail(enter_directory);
    ::execve(p.program, p.argv, p.envp);
    fail(execute);
    ::_exit(127);
}

// The init's own setting up: its descriptors, namespaces, what it may leave
// for the program to reach. The failed step, or none.
Step set_up_init(Plan& p)
{
    close_others(p);
    Step step = enter(p.ns);
    if (step != none && step != bring_up_loopback)
        return step;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
        (!p.ns.others && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0))
        return watch_parent;
    if (p.ruleset < 0)
        return none;
    bool ok = !p.ns.private_tmp || (landlock_allow(p.ruleset, p.abi, "/tmp", Access::write) &&
                                    landlock_allow(p.ruleset, p.abi, "/dev/shm", Access::write));
    ok = ok && (!p.ns.own_proc || landlock_allow(p.ruleset, p.abi, "/proc", Access::read));
    return ok ? none : confine_file_access;
}

// Starts the program: its pid and a pidfd of it, or the failed step in `r`.
long start(const Plan& p, int& pidfd, Report& r)
{
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) {
        r.step = start_process;
        return -1;
    }
    long pid = ::syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &pidfd, nullptr, 0L);
    if (pid == 0)
        start_program(p, told[1]);
    ::close(told[1]);
    ::close(p.out_fd);
    ::close(p.err_fd);
    int failed[2] = {start_process, errno};
    if (pid < 0 || ::read(told[0], failed, sizeof failed) == sizeof failed) {
        if (pid > 0)
            (void)::waitpid(static_cast<pid_t>(pid), nullptr, 0);
        r.step = failed[0];
        r.error = failed[1];
        pid = -1;
    }
    ::close(told[0]);
    return pid;
}

// Looks at all it runs: past its limits, ended.
void sample(const Plan& p, long pid, Tree& tree, Report& r)
{
    walk(tree);
    long total = 0;
    for (int i = 0; i < tree.count; ++i)
        total += resident_bytes(tree.pids[i], p.page_size);
    r.too_much_memory = p.memory != 0 && static_cast<std::uint64_t>(total) > p.memory ? 1 : 0;
    r.too_many_processes = static_cast<std::uint64_t>(tree.count) > p.processes ? 1 : 0;
    if (r.too_much_memory != 0 || r.too_many_processes != 0)
        end_all(p, pid, tree);
}

// Until the program ends: stopped when the check says, or its tree past
// its limits.
void watch(const Plan& p, long pid, int pidfd, Report& r)
{
    const long long began = now_ns();
    bool stopped = false;
    for (;;) {
        pollfd fds[] = {{pidfd, POLLIN, 0}, {p.stop_fd, stopped ? short{0} : short{POLLIN}, 0}};
        int ready = ::poll(fds, 2, stopped ? -1 : sample_ms);
        if ((ready < 0 && errno != EINTR) || (fds[0].revents & POLLIN) != 0)
            break;
        if (fds[1].revents != 0) {
            end_all(p, pid, init_tree);
            stopped = true;
        } else if (ready == 0 && now_ns() - began >= sample_ms * 1000000LL) {
            sample(p, pid, init_tree, r);
            stopped = r.too_much_memory != 0 || r.too_many_processes != 0;
        }
    }
    rusage usage{};
    while (::wait4(static_cast<pid_t>(pid), &r.status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.nanoseconds = now_ns() - began;
    r.max_rss_kib = usage.ru_maxrss;
}

// Orphans keep coming to a subreaper until none is left to make more.
void end_orphans(const Plan& p, long pid)
{
    for (const long long end = now_ns() + 2000000000LL; now_ns() < end;) {
        end_all(p, pid, init_tree);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (init_tree.count == 0 && ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD)
            return;
        timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

[[noreturn]] void init(Plan& p)
{
    Report r;
    r.step = set_up_init(p);
    r.error = errno;
    int pidfd = -1;
    long pid = r.step == none ? start(p, pidfd, r) : -1;
    if (pid > 0) {
        watch(p, pid, pidfd, r);
        walk(init_tree);
        for (int i = 0; i < init_tree.count; ++i)
            r.left_running += running(init_tree.pids[i]) ? 1 : 0;
        // In a PID namespace of its own, the rest end with the init.
        if (!p.ns.others)
            end_orphans(p, pid);
    }
    ::_exit(::write(p.report_fd, &r, sizeof r) == sizeof r ? 0 : 1);
}

// The check's side: reads the program's streams until the init reports.

struct Pipe {
    Fd read, write;
};

Pipe make_pipe(const std::string& program)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw CannotRun("cannot run " + program + ": cannot make a pipe: " + std::strerror(errno),
                        errno);
    return {Fd(fds[0]), Fd(fds[1])};
}

class Streams {
public:
    Streams(Ran& ran, const Limits& limits, Fd out, Fd err)
        : ran_(ran), limits_(limits), out_(std::move(out)), err_(std::move(err))
    {
    }
    [[nodiscard]] bool open() const { return out_.get() >= 0 || err_.get() >= 0; }
    [[nodiscard]] int out() const { return out_.get(); }
    [[nodiscard]] int err() const { return err_.get(); }

    // Reads what is there now from each.
    void drain()
    {
        drain(out_, true);
        drain(err_, false);
    }
    void finish()
    {
        if (ran_.err.size() > limits_.err_bytes)
            ran_.err.erase(0, ran_.err.size() - limits_.err_bytes);
    }

private:
    void drain(Fd& fd, bool is_out)
    {
        while (fd.get() >= 0 && !(is_out && ran_.too_much_out)) {
            ssize_t n = ::read(fd.get(), buf_.data(), buf_.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            if (n <= 0)
                return fd.reset();
            keep(is_out, static_cast<std::size_t>(n));
        }
    }

    void keep(bool is_out, std::size_t size)
    {
        if (is_out) {
            ran_.out.append(buf_.data(), std::min(size, limits_.out_bytes + 1 - ran_.out.size()));
            ran_.too_much_out = ran_.out.size() > limits_.out_bytes;
            if (ran_.too_much_out)
                ran_.out.resize(limits_.out_bytes);
            return;
        }
        ran_.err_lines += static_cast<std::uint64_t>(
            std::count(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(size), '\n'));
        ran_.err.append(buf_.data(), size);
        if (ran_.err.size() > 2 * limits_.err_bytes)
            ran_.err.erase(0, ran_.err.size() - limits_.err_bytes);
    }

    Ran& ran_;
    const Limits& limits_;
    Fd out_;
    Fd err_;
    std::vector<char> buf_ = std::vector<char>(1U << 16U);
};

int millis_until(std::chrono::steady_clock::time_point t)
{
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now())
            .count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 1000000));
}

CannotRun cannot(const std::string& program, const std::string& step, int error)
{
    return {"cannot run " + program + ": cannot " + step + ": " + std::strerror(error), error};
}

// What lies under a private /tmp is seen again there, at its own path.
void keep_under_tmp(Namespaces& ns, const Job& job)
{
    std::vector<std::string> reached{job.program};
    reached.insert(reached.end(), job.readable.begin(), job.readable.end());
    if (!job.writable.empty())
        reached.push_back(job.writable);
    for (const std::string& path : reached)
        if (ns.private_tmp && path.rfind("/tmp/", 0) == 0 && ::access(path.c_str(), F_OK) == 0)
            ns.kept.push_back({path, -1, false});
}

// Landlock's ruleset for the run, all but what the init adds.
Fd confinement(int abi, const Job& job, const std::string& dir)
{
    if (abi == 0)
        return Fd();
    Fd ruleset(landlock_ruleset(abi));
    bool ok =
        ruleset.get() >= 0 && landlock_allow(ruleset.get(), abi, job.program.c_str(), Access::read);
    for (const std::string& path : job.readable)
        ok = ok && landlock_allow(ruleset.get(), abi, path.c_str(), Access::read);
    if (dir != "/tmp") // a private one, which only the init sees
        ok = ok && landlock_allow(ruleset.get(), abi, dir.c_str(), Access::write);
    if (!ok)
        throw cannot(job.program, describe(confine_file_access), errno);
    return ruleset;
}

// Its arguments and environment, as execve takes them.
class Command {
public:
    Command(const Job& job, const std::string& dir)
        : args_{job.program},
          env_{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir, "TMPDIR=" + dir, "LANG=C.UTF-8"}
    {
        args_.insert(args_.end(), job.args.begin(), job.args.end());
        env_.insert(env_.end(), job.env.begin(), job.env.end());
        argv_ = pointers(args_);
        envp_ = pointers(env_);
    }
    [[nodiscard]] char* const* argv() const { return argv_.data(); }
    [[nodiscard]] char* const* envp() const { return envp_.data(); }

private:
    std::vector<std::string> args_, env_;
    std::vector<char*> argv_, envp_;
};

using Clock = std::chrono::steady_clock;

// Takes the init's report, or its end: false once it has gone.
bool read_report(const Fd& report, std::optional<Report>& told)
{
    Report r;
    ssize_t n = ::read(report.get(), &r, sizeof r);
    if (n == static_cast<ssize_t>(sizeof r))
        told = r;
    return n > 0 || (n < 0 && errno == EINTR);
}

// At the wall-clock limit, or past out_bytes, tells the init to stop all;
// past the grace, kills it, and with it its namespace.
void keep_limits(Clock::time_point now, Clock::time_point deadline, long pid, Fd& stop, Ran& ran,
                 std::optional<Clock::time_point>& kill_at,
                 std::optional<Clock::time_point>& drain_until)
{
    if (!kill_at && (now >= deadline || ran.too_much_out)) {
        ran.timed_out = !ran.too_much_out;
        stop.reset();
        kill_at = now + grace;
    }
    if (kill_at && now >= *kill_at && !drain_until) {
        (void)::kill(static_cast<pid_t>(pid), SIGKILL);
        drain_until = now;
    }
}

// Reads the streams until the init has gone, telling it to stop at the
// limits and killing it past them and the grace. Its report, if it made one.
std::optional<Report> watch_init(long pid, const Limits& limits, Clock::time_point began,
                                 Streams& streams, Fd& stop, const Fd& report, Ran& ran)
{
    std::optional<Report> told;
    const auto deadline = began + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(limits.seconds));
    std::optional<Clock::time_point> kill_at;
    std::optional<Clock::time_point> drain_until;
    for (;;) {
        const auto now = Clock::now();
        if (drain_until && (!streams.open() || now >= *drain_until))
            return told;
        keep_limits(now, deadline, pid, stop, ran, kill_at, drain_until);
        int wait = millis_until(drain_until ? *drain_until : kill_at ? *kill_at : deadline);
        pollfd fds[] = {{streams.out(), POLLIN, 0},
                        {streams.err(), POLLIN, 0},
                        {drain_until ? -1 : report.get(), POLLIN, 0}};
        if (::poll(fds, 3, wait) < 0 && errno != EINTR)
            return told;
        if (fds[0].revents != 0 || fds[1].revents != 0)
            streams.drain();
        // Gone: what something out of reach holds open gets a second.
        if (fds[2].revents != 0 && !read_report(report, told))
            drain_until = Clock::now() + std::chrono::seconds(1);
    }
}

} // namespace

Ran run(const Sandbox& sandbox, const Job& job)
{
    const std::string& program = job.program;
    const Limits& limits = job.limits;
    if (program.empty() || program[0] != '/')
        throw CannotRun("cannot run " + program + ": not an absolute path", EINVAL);
    if (::access(program.c_str(), X_OK) != 0)
        throw CannotRun("cannot run " + program + ": " + std::strerror(errno), errno);

    Plan p;
    p.ns = namespaces_for(sandbox, limits.tmp_size);
    keep_under_tmp(p.ns, job);
    std::optional<ScratchDir> scratch;
    std::string dir = job.writable.empty() && p.ns.private_tmp ? "/tmp" : job.writable;
    if (dir.empty()) {
        try {
            dir = scratch.emplace("shortest-path-run.").path();
        } catch (const std::system_error& e) {
            throw cannot(program, "make its directory", e.code().value());
        }
    }
    Fd ruleset = confinement(sandbox.landlock_abi, job, dir);
    Command command(job, dir);
    p.ruleset = ruleset.get();
    p.abi = sandbox.landlock_abi;
    p.program = program.c_str();
    p.argv = command.argv();
    p.envp = command.envp();
    p.dir = dir.c_str();
    p.cpu = cpu_seconds(limits);
    p.file_size = limits.file_size;
    p.open_files = limits.open_files;
    p.address_space = limits.memory;
    // The init is of the same user in the namespace, and counts.
    p.nproc = sandbox.user_ns && ::geteuid() != 0 ? limits.processes + 1 : 0;
    p.processes = limits.processes;
    p.memory = limits.memory;
    p.page_size = ::sysconf(_SC_PAGESIZE);

    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null.get() < 0)
        throw cannot(program, "open /dev/null", errno);
    Pipe out = make_pipe(program);
    Pipe err = make_pipe(program);
    Pipe stop = make_pipe(program);
    Pipe report = make_pipe(program);
    // Roomy, so that a program writing a line at a time wakes us less often.
    (void)::fcntl(out.write.get(), F_SETPIPE_SZ, 1 << 20);
    for (const Fd* ours : {&out.read, &err.read})
        (void)::fcntl(ours->get(), F_SETFL, O_NONBLOCK);
    p.null_fd = null.get();
    p.out_fd = out.write.get();
    p.err_fd = err.write.get();
    p.stop_fd = stop.read.get();
    p.report_fd = report.write.get();
    const auto began = Clock::now();
    long pid = -1;
    {
        const std::unique_lock<std::shared_mutex> starting(spawn_lock());
        pid = ::syscall(SYS_clone, clone_flags(p.ns) | SIGCHLD, nullptr, nullptr, nullptr, 0L);
        if (pid == 0)
            init(p);
    }
    if (pid < 0)
        throw cannot(program, "start it", errno);
    for (Fd* theirs : {&null, &out.write, &err.write, &stop.read, &report.write, &ruleset})
        theirs->reset();

    Ran ran;
    Streams streams(ran, limits, std::move(out.read), std::move(err.read));
    std::optional<Report> told =
        watch_init(pid, limits, began, streams, stop.write, report.read, ran);
    streams.drain();
    streams.finish();
    while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
    }
    if (told && told->step != none)
        throw cannot(program, describe(static_cast<Step>(told->step)), told->error);
    if (told) {
        ran.status = told->status;
        ran.max_rss_kib = told->max_rss_kib;
        ran.left_running = told->left_running;
        ran.too_much_memory = told->too_much_memory != 0;
        ran.too_many_processes = told->too_many_processes != 0;
        ran.seconds = static_cast<double>(told->nanoseconds) / 1e9;
    } else {
        ran.status = SIGKILL; // as waitpid gives a process killed by it
        ran.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    }
    if (scratch)
        ran.cleanup_gave_up = !remove_tree(scratch->path(), Clock::now() + std::chrono::seconds(2));
    return ran;
}

} // namespace answer_check

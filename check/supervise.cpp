// SPDX-License-Identifier: MIT
#include "supervise.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace answer_check {

namespace {

constexpr int sample_ms = 20;                   // between looks at the memory of its tree
constexpr auto grace = std::chrono::seconds(3); // for the init to end all, once told
constexpr int max_tree = 4096;                  // processes looked at, at most

// From here to the init's end: system calls only, no allocation.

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
void end_all(const Supervised& s, long program, Tree& tree)
{
    if (s.own_pid_ns) {
        (void)::kill(-1, SIGKILL);
        return;
    }
    (void)::kill(static_cast<pid_t>(-program), SIGKILL);
    walk(tree);
    for (int i = 0; i < tree.count; ++i)
        (void)::kill(static_cast<pid_t>(tree.pids[i]), SIGKILL);
}

// Closes every descriptor but the box's.
void close_others(const Supervised& s)
{
    std::array<int, 7> keep{s.box.null_fd, s.box.out_fd,  s.box.err_fd,   s.stop_fd,
                            s.report_fd,   s.box.ruleset, s.box.cgroup_fd};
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

// Static, zeroed, for the init's own copy of the spawner's memory alone.
Tree init_tree; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// What the program may reach that only the init sees: its root's own
// directories, added to Landlock's ruleset.
bool allow_own_root(const Box& box)
{
    if (box.ruleset < 0 || !box.own_root)
        return true;
    const char* const written[] = {"/tmp", "/dev/shm", "/dev/null", "/dev/zero", "/dev/full"};
    return landlock_allow(box.ruleset, box.abi, "/", Access::read) &&
           std::all_of(std::begin(written), std::end(written), [&box](const char* path) {
               return landlock_allow(box.ruleset, box.abi, path, Access::write);
           });
}

// The init's own setting up: its descriptors, its box. The failed step, or none.
Step set_up(Supervised& s)
{
    close_others(s);
    // First, so that all it starts is counted there.
    if (s.box.cgroup_fd >= 0 && ::write(s.box.cgroup_fd, "0", 1) != 1)
        return join_cgroup;
    blank_command_line();
    Step step = enter_box(s.box);
    if (step != none)
        return step;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
        (!s.own_pid_ns && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0))
        return watch_parent;
    return allow_own_root(s.box) ? none : confine_file_access;
}

// The report, with the box's directory where it keeps one.
bool send_report(const Supervised& s, const InitReport& r)
{
    return send_with(s.report_fd, &r, sizeof r, &s.box.dir_fd, s.box.dir_fd >= 0 ? 1 : 0) ==
           static_cast<long>(sizeof r);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SHORTEST_PATH_CHECK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(SHORTEST_PATH_CHECK_ASAN)

// AddressSanitizer keeps its frames per thread, which a process sharing
// the init's memory would share and spoil: there the program's is a copy.
long clone_program(const Box& box, int told_fd, int& pidfd)
{
    long pid = ::syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &pidfd, nullptr, 0L);
    if (pid == 0)
        become_program(box, told_fd);
    return pid;
}

#else

// The program's process shares the init's memory until it executes, while
// the init waits, so that nothing of it is copied; this is its stack.
constexpr std::size_t program_stack_size = 256U << 10U;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
alignas(64) char program_stack[program_stack_size];

struct Becoming {
    const Box* box;
    int told_fd;
};

// cppcheck-suppress constParameterCallback ; clone(2) fixes its type
int program_main(void* arg)
{
    const auto* b = static_cast<const Becoming*>(arg);
    become_program(*b->box, b->told_fd);
}

long clone_program(const Box& box, int told_fd, int& pidfd)
{
    Becoming becoming{&box, told_fd};
    return ::clone(program_main, std::end(program_stack),
                   CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &becoming, &pidfd);
}

#endif

// Starts the program: its pid and a pidfd of it, or the failed step in `r`.
long start(const Supervised& s, int& pidfd, InitReport& r)
{
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) {
        r.step = start_process;
        return -1;
    }
    long pid = clone_program(s.box, told[1], pidfd);
    int failed[2] = {start_process, errno};
    ::close(told[1]);
    ::close(s.box.out_fd);
    ::close(s.box.err_fd);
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
void sample(const Supervised& s, long pid, Tree& tree, InitReport& r)
{
    walk(tree);
    long total = 0;
    for (int i = 0; i < tree.count; ++i)
        total += resident_bytes(tree.pids[i], s.page_size);
    r.too_much_memory = s.memory != 0 && static_cast<std::uint64_t>(total) > s.memory ? 1 : 0;
    r.too_many_processes = static_cast<std::uint64_t>(tree.count) > s.processes ? 1 : 0;
    if (r.too_much_memory != 0 || r.too_many_processes != 0)
        end_all(s, pid, tree);
}

// Until the program ends: stopped when the check says, or its tree past
// its limits.
void watch(const Supervised& s, long pid, int pidfd, InitReport& r)
{
    const long long began = now_ns();
    bool stopped = false;
    for (;;) {
        pollfd fds[] = {{pidfd, POLLIN, 0}, {s.stop_fd, stopped ? short{0} : short{POLLIN}, 0}};
        int ready = ::poll(fds, 2, stopped ? -1 : sample_ms);
        if ((ready < 0 && errno != EINTR) || (fds[0].revents & POLLIN) != 0)
            break;
        if (fds[1].revents != 0) {
            end_all(s, pid, init_tree);
            stopped = true;
        } else if (ready == 0 && now_ns() - began >= sample_ms * 1000000LL) {
            sample(s, pid, init_tree, r);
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
void end_orphans(const Supervised& s, long pid)
{
    for (const long long end = now_ns() + 2000000000LL; now_ns() < end;) {
        end_all(s, pid, init_tree);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (init_tree.count == 0 && ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD)
            return;
        timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

} // namespace

void supervise(Supervised& s)
{
    InitReport r;
    r.step = set_up(s);
    r.error = errno;
    int pidfd = -1;
    long pid = r.step == none ? start(s, pidfd, r) : -1;
    if (pid > 0) {
        watch(s, pid, pidfd, r);
        walk(init_tree);
        for (int i = 0; i < init_tree.count; ++i)
            r.left_running += running(init_tree.pids[i]) ? 1 : 0;
        // In a PID namespace of its own, the rest end with the init.
        if (!s.own_pid_ns)
            end_orphans(s, pid);
    }
    ::_exit(send_report(s, r) ? 0 : 1);
}

namespace {

// The check's side.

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

// Takes a message on the report socket: the spawner's word, with the
// init's pidfd; or the report, with the box's directory where it kept one.
// False once the init and the spawner have both closed it.
bool read_report(const Fd& report, Told& told)
{
    InitReport r;
    int fd = -1;
    std::size_t count = 0;
    bool cut = false;
    const long n = receive_with(report.get(), &r, sizeof r, &fd, 1, count, cut);
    Fd passed(fd);
    if (n == static_cast<long>(sizeof(Started))) {
        told.init = std::move(passed);
    } else if (n == static_cast<long>(sizeof r)) {
        told.heard = true;
        told.report = r;
        told.dir = std::move(passed);
    }
    return n > 0 || (n < 0 && errno == EINTR);
}

// At the wall-clock limit, or past out_bytes, tells the init to stop all;
// past the grace, kills it, and with it its namespace, once the spawner has
// told which it is.
void keep_limits(Clock::time_point now, Clock::time_point deadline, const Fd& init, Fd& stop,
                 Ran& ran, std::optional<Clock::time_point>& kill_at,
                 std::optional<Clock::time_point>& drain_until)
{
    if (!kill_at && (now >= deadline || ran.too_much_out)) {
        ran.timed_out = !ran.too_much_out;
        stop.reset();
        kill_at = now + grace;
    }
    if (kill_at && now >= *kill_at && !drain_until && init.get() >= 0) {
        (void)::syscall(SYS_pidfd_send_signal, init.get(), SIGKILL, nullptr, 0U);
        drain_until = now;
    }
}

// Reads the streams until the init has gone, telling it to stop at the
// limits and killing it past them and the grace.
void follow(const Limits& limits, Clock::time_point began, Streams& streams, Fd& stop,
            const Fd& report, Ran& ran, Told& told)
{
    const auto deadline = began + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(limits.seconds));
    std::optional<Clock::time_point> kill_at;
    std::optional<Clock::time_point> drain_until;
    for (;;) {
        const auto now = Clock::now();
        if (drain_until && (!streams.open() || now >= *drain_until))
            return;
        keep_limits(now, deadline, told.init, stop, ran, kill_at, drain_until);
        int wait = millis_until(drain_until ? *drain_until : kill_at ? *kill_at : deadline);
        pollfd fds[] = {{streams.out(), POLLIN, 0},
                        {streams.err(), POLLIN, 0},
                        {drain_until ? -1 : report.get(), POLLIN, 0}};
        if (::poll(fds, 3, wait) < 0 && errno != EINTR)
            return;
        if (fds[0].revents != 0 || fds[1].revents != 0)
            streams.drain();
        // Gone: what something out of reach holds open gets a second.
        if (fds[2].revents != 0 && !read_report(report, told))
            drain_until = Clock::now() + std::chrono::seconds(1);
    }
}

} // namespace

Told watch_init(const Limits& limits, Clock::time_point began, Fd out, Fd err, Fd& stop,
                const Fd& report, Ran& ran)
{
    Told told;
    Streams streams(ran, limits, std::move(out), std::move(err));
    follow(limits, began, streams, stop, report, ran, told);
    streams.drain();
    streams.finish();
    return told;
}

} // namespace answer_check

// SPDX-License-Identifier: MIT
// A run put together: its directory, cgroup and streams made, its init
// asked of the spawner, and what the init reports taken back.
#include "run.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cgroup.h"
#include "spawner.h"
#include "supervise.h"
#include "util.h"

namespace answer_check {

std::uint64_t cpu_seconds(const Limits& limits)
{
    return static_cast<std::uint64_t>(std::ceil(limits.seconds)) + 1;
}

namespace {

// Where the run's uids are drawn from, as root: far above any account's,
// one per run, so that the kernel counts each run's processes alone.
constexpr std::uint32_t own_uids_from = 1000000000;
constexpr std::uint32_t own_uids = 16000000;

uid_t own_uid()
{
    static std::atomic<std::uint32_t> next{0};
    auto pid = static_cast<std::uint32_t>(::getpid());
    return own_uids_from + (pid * 7919U + next++) % own_uids;
}

CannotRun cannot(const std::string& program, const std::string& step, int error)
{
    return {"cannot run " + program + ": cannot " + step + ": " + std::strerror(error), error};
}

struct Pipe {
    Fd read, write;
};

Pipe make_pipe(const std::string& program)
{
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw cannot(program, "make a pipe", errno);
    return {Fd(fds[0]), Fd(fds[1])};
}

// As root, the directory it writes on the machine is its own uid's for the run.
class Lent {
public:
    Lent(std::string dir, uid_t uid, gid_t gid) : dir_(std::move(dir))
    {
        struct stat st = {};
        if (dir_.empty() || uid == static_cast<uid_t>(-1) || ::stat(dir_.c_str(), &st) != 0)
            return;
        was_ = {st.st_uid, st.st_gid};
        if (::chown(dir_.c_str(), uid, gid) != 0)
            was_.reset();
    }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    Lent(Lent&&) = delete;
    Lent& operator=(Lent&&) = delete;
    ~Lent()
    {
        if (was_)
            (void)::chown(dir_.c_str(), was_->first, was_->second);
    }

private:
    std::string dir_;
    std::optional<std::pair<uid_t, gid_t>> was_;
};

// What the init told, and its cgroup's counts, into `ran`.
void take_report(const Told& told, const RunCgroup* cgroup, Clock::time_point began, Ran& ran)
{
    if (!told.heard) {
        ran.status = SIGKILL; // as waitpid gives a process killed by it
        ran.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        return;
    }
    const InitReport& r = told.report;
    ran.status = r.status;
    ran.max_rss_kib = r.max_rss_kib;
    ran.left_running = r.left_running;
    ran.too_much_memory = r.too_much_memory != 0 || (cgroup != nullptr && cgroup->out_of_memory());
    ran.too_many_processes =
        r.too_many_processes != 0 || (cgroup != nullptr && cgroup->out_of_processes());
    ran.seconds = static_cast<double>(r.nanoseconds) / 1e9;
}

Ran run_in(const Sandbox& sandbox, const Job& job, Fd* kept)
{
    const std::string& program = job.program;
    const Limits& limits = job.limits;
    const Machine& m = sandbox.machine();
    if (program.empty() || program[0] != '/')
        throw CannotRun("cannot run " + program + ": not an absolute path", EINVAL);
    if (::access(program.c_str(), X_OK) != 0)
        throw CannotRun("cannot run " + program + ": " + std::strerror(errno), errno);

    std::optional<ScratchDir> scratch;
    std::string dir = job.writable.empty() && m.own_root ? "/tmp" : job.writable;
    if (dir.empty()) {
        try {
            dir = scratch.emplace("shortest-path-run.").path();
        } catch (const std::system_error& e) {
            throw cannot(program, "make its directory", e.code().value());
        }
    }
    Start start{&job, dir, kept != nullptr && m.own_root && job.writable.empty()};
    // Only in a root of its own does it reach what it needs as another
    // uid: on the machine, the check's directory is root's alone.
    if (m.as_root && m.own_root) {
        start.uid = own_uid();
        start.gid = static_cast<gid_t>(start.uid);
    }
    // Its own cgroup, where the check has a delegated one: the init counts too.
    std::optional<RunCgroup> cgroup;
    if (!m.cgroup.empty()) {
        cgroup.emplace(m.cgroup, limits.memory, limits.processes + 1);
        if (cgroup->procs() < 0)
            throw CannotRun("cannot run " + program + ": " + cgroup->error(), EIO);
    }
    const Lent lent(dir == "/tmp" ? "" : dir, start.uid, start.gid);

    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null.get() < 0)
        throw cannot(program, "open /dev/null", errno);
    Pipe out = make_pipe(program);
    Pipe err = make_pipe(program);
    Pipe stop = make_pipe(program);
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw cannot(program, "make a socket pair", errno);
    Fd report(pair[0]);
    Fd report_theirs(pair[1]);
    // Roomy, so that a program writing a line at a time wakes us less often.
    (void)::fcntl(out.write.get(), F_SETPIPE_SZ, 1 << 20);
    for (const Fd* ours : {&out.read, &err.read})
        (void)::fcntl(ours->get(), F_SETFL, O_NONBLOCK);
    const auto began = Clock::now();
    if (!sandbox.spawner().start(start,
                                 {null.get(), out.write.get(), err.write.get(), stop.read.get(),
                                  report_theirs.get(), cgroup ? cgroup->procs() : -1}))
        throw cannot(program, "start it", errno);
    for (Fd* theirs : {&null, &out.write, &err.write, &stop.read, &report_theirs})
        theirs->reset();

    Ran ran;
    Told told = watch_init(limits, began, std::move(out.read), std::move(err.read), stop.write,
                           report, ran);
    // Only once it has gone, and all in its namespaces with it.
    pollfd ended{told.init.get(), POLLIN, 0};
    while (told.init.get() >= 0 && ::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    if (told.heard && told.report.step != none)
        throw cannot(program, describe(static_cast<Step>(told.report.step)), told.report.error);
    if (told.init.get() < 0)
        throw cannot(program, "start it", EPIPE);
    take_report(told, cgroup ? &*cgroup : nullptr, began, ran);
    if (kept != nullptr)
        *kept = std::move(told.dir);
    if (scratch)
        ran.cleanup_gave_up = !remove_tree(scratch->path(), Clock::now() + std::chrono::seconds(2));
    return ran;
}

} // namespace

Ran run(const Sandbox& sandbox, const Job& job)
{
    return run_in(sandbox, job, nullptr);
}

Ran run(const Sandbox& sandbox, const Job& job, Fd& directory)
{
    return run_in(sandbox, job, &directory);
}

} // namespace answer_check

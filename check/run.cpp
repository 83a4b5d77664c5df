// SPDX-License-Identifier: MIT
// A run put together: its box planned from what the machine gives, the init
// cloned into it, and what the init reports taken back.
#include "run.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgroup.h"
#include "child.h"
#include "filter.h"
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

// The machine's top-level system directories, as it lays them out: each a
// directory to bind, or a link (Debian's merged /usr) to make the same.
const std::vector<SystemDir>& system_layout()
{
    static const std::vector<SystemDir> found = [] {
        std::vector<SystemDir> dirs;
        for (const char* path : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
            struct stat st = {};
            if (::lstat(path, &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                dirs.push_back({path, ""});
            } else if (S_ISLNK(st.st_mode)) {
                std::string link(4096, '\0');
                ssize_t n = ::readlink(path, link.data(), link.size());
                if (n > 0)
                    dirs.push_back({path, link.substr(0, static_cast<std::size_t>(n))});
            }
        }
        return dirs;
    }();
    return found;
}

// Of /etc, what a compiler, CMake and a program read: the loader's cache
// and the system's choice of compiler, bound read-only. The accounts are
// written instead, so that no lock on them reaches the machine.
const char* const etc_bound[] = {"ld.so.cache", "alternatives"};

// The filter for each set of rules, made once.
const std::vector<sock_filter>& filter_for(const CallRules& rules)
{
    static const std::vector<sock_filter> filters[8] = {
        call_filter({false, false, false}), call_filter({false, false, true}),
        call_filter({false, true, false}),  call_filter({false, true, true}),
        call_filter({true, false, false}),  call_filter({true, false, true}),
        call_filter({true, true, false}),   call_filter({true, true, true})};
    return filters[(rules.truncate_by_path ? 4 : 0) + (rules.metadata_by_path ? 2 : 0) +
                   (rules.ptrace ? 1 : 0)];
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
    if (dir != "/tmp") // its own, which only the init sees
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

std::string tmpfs_options(std::uint64_t size, const char* mode, uid_t uid, gid_t gid)
{
    std::string o = "size=" + std::to_string(std::max<std::uint64_t>(size, 4096)) +
                    ",nr_inodes=" + std::to_string(std::max<std::uint64_t>(size >> 12U, 256)) +
                    ",mode=" + mode;
    if (uid != static_cast<uid_t>(-1))
        o += ",uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid);
    return o;
}

// `path` shown in the box, unless what is shown already holds it.
void show(std::vector<Bind>& binds, const std::string& path, bool writable)
{
    for (const Bind& b : binds) {
        const bool holds = path.compare(0, b.path.size(), b.path) == 0 &&
                           (path.size() == b.path.size() || path[b.path.size()] == '/');
        if (holds && (b.writable || !writable))
            return;
    }
    binds.push_back({path, writable});
}

// The box for `job` on this machine: namespaces, root, identity, limits.
void plan_box(const Machine& m, const Job& job, const std::string& dir, Box& box)
{
    box = box_for(m);
    // Only in a root of its own does it reach what it needs as another
    // uid: on the machine, the check's directory is root's alone.
    const bool own_uid_here = m.as_root && m.own_root;
    if (own_uid_here) {
        box.uid = own_uid();
        box.gid = static_cast<gid_t>(box.uid);
    }
    const uid_t inside = own_uid_here ? box.uid : ::geteuid();
    const gid_t inside_group = own_uid_here ? box.gid : ::getegid();
    if (m.own_root) {
        box.root_options = "size=1048576,nr_inodes=4096,mode=0755";
        box.tmp_options = box.shm_options =
            tmpfs_options(job.limits.tmp_size, "0700", inside, inside_group);
        box.system = system_layout();
        box.etc_bound.assign(std::begin(etc_bound), std::end(etc_bound));
        box.passwd = "root:x:0:0:root:/:/usr/sbin/nologin\nsolver:x:" + std::to_string(inside) +
                     ":" + std::to_string(inside_group) + ":solver:" + dir + ":/bin/sh\n";
        box.group = "root:x:0:\nsolver:x:" + std::to_string(inside_group) + ":\n";
        std::vector<std::string> readable{job.program};
        readable.insert(readable.end(), job.readable.begin(), job.readable.end());
        for (const std::string& path : readable)
            show(box.binds, path, false);
        if (!job.writable.empty())
            show(box.binds, job.writable, true);
    }
    const Limits& limits = job.limits;
    box.cpu = cpu_seconds(limits);
    box.file_size = limits.file_size;
    box.open_files = limits.open_files;
    box.address_space = limits.memory;
    // The kernel counts a uid's processes in each user namespace; the init
    // is of the same user there, and counts. Root's own uid counts alone.
    if (own_uid_here)
        box.nproc = limits.processes;
    else if (m.user_ns)
        box.nproc = limits.processes + 1;
    if (m.filter) {
        const CallRules rules{!m.own_root && m.landlock_abi < 3, !m.own_root && !job.build,
                              job.traces_itself};
        const std::vector<sock_filter>& f = filter_for(rules);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the kernel only reads it
        box.filter = {static_cast<unsigned short>(f.size()), const_cast<sock_filter*>(f.data())};
    }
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

    Supervised s;
    Box& box = s.box;
    std::optional<ScratchDir> scratch;
    std::string dir = job.writable.empty() && m.own_root ? "/tmp" : job.writable;
    if (dir.empty()) {
        try {
            dir = scratch.emplace("shortest-path-run.").path();
        } catch (const std::system_error& e) {
            throw cannot(program, "make its directory", e.code().value());
        }
    }
    plan_box(m, job, dir, box);
    box.keep_dir = kept != nullptr && m.own_root && job.writable.empty();
    Fd ruleset = confinement(m.landlock_abi, job, dir);
    // Its own cgroup, where the check has a delegated one: the init counts too.
    std::optional<RunCgroup> cgroup;
    if (!m.cgroup.empty()) {
        cgroup.emplace(m.cgroup, limits.memory, limits.processes + 1);
        if (cgroup->procs() < 0)
            throw CannotRun("cannot run " + program + ": " + cgroup->error(), EIO);
        box.cgroup_fd = cgroup->procs();
    }
    const Lent lent(dir == "/tmp" ? "" : dir, box.uid, box.gid);
    Command command(job, dir);
    box.ruleset = ruleset.get();
    box.abi = m.landlock_abi;
    box.program = program.c_str();
    box.argv = command.argv();
    box.envp = command.envp();
    box.dir = dir.c_str();
    s.processes = limits.processes;
    s.memory = limits.memory;
    s.page_size = ::sysconf(_SC_PAGESIZE);
    s.own_pid_ns = m.namespaces;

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
    box.null_fd = null.get();
    box.out_fd = out.write.get();
    box.err_fd = err.write.get();
    s.stop_fd = stop.read.get();
    s.report_fd = report_theirs.get();
    const auto began = Clock::now();
    long pid = -1;
    {
        const std::unique_lock<std::shared_mutex> starting(spawn_lock());
        pid = ::syscall(SYS_clone, clone_flags(box) | SIGCHLD, nullptr, nullptr, nullptr, 0L);
        if (pid == 0)
            supervise(s);
    }
    if (pid < 0)
        throw cannot(program, "start it", errno);
    for (Fd* theirs : {&null, &out.write, &err.write, &stop.read, &report_theirs, &ruleset})
        theirs->reset();

    Ran ran;
    Told told = watch_init(pid, limits, began, std::move(out.read), std::move(err.read), stop.write,
                           report, ran);
    while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
    }
    if (told.heard && told.report.step != none)
        throw cannot(program, describe(static_cast<Step>(told.report.step)), told.report.error);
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

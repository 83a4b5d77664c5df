// SPDX-License-Identifier: MIT
// The spawner: a run asked for on its socket, its box planned from what the
// machine gives, its init cloned into it.
#include "spawner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "filter.h"
#include "supervise.h"

namespace answer_check {

namespace {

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

// Landlock's ruleset for the run, all but what the init adds; -1 with errno
// set where the kernel refuses.
Fd confinement(int abi, const Job& job, const std::string& dir)
{
    Fd ruleset(landlock_ruleset(abi));
    bool ok =
        ruleset.get() >= 0 && landlock_allow(ruleset.get(), abi, job.program.c_str(), Access::read);
    for (const std::string& path : job.readable)
        ok = ok && landlock_allow(ruleset.get(), abi, path.c_str(), Access::read);
    if (dir != "/tmp") // its own, which only the init sees
        ok = ok && landlock_allow(ruleset.get(), abi, dir.c_str(), Access::write);
    if (!ok)
        ruleset.reset();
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

// The box for a run on this machine: namespaces, root, identity, limits.
void plan_box(const Machine& m, const Start& start, Box& box)
{
    const Job& job = *start.job;
    const std::string& dir = start.dir;
    box = box_for(m);
    box.uid = start.uid;
    box.gid = start.gid;
    const bool own_uid = box.uid != static_cast<uid_t>(-1);
    const uid_t inside = own_uid ? box.uid : ::geteuid();
    const gid_t inside_group = own_uid ? box.gid : ::getegid();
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
    box.keep_dir = start.keep_dir;
    const Limits& limits = job.limits;
    box.cpu = cpu_seconds(limits);
    box.file_size = limits.file_size;
    box.open_files = limits.open_files;
    box.address_space = limits.memory;
    // The kernel counts a uid's processes in each user namespace; the init
    // is of the same user there, and counts. Root's own uid counts alone.
    if (own_uid)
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

// A request, as it crosses the socket: this head, then NUL-ended strings
// (program, dir, writable, the arguments, the environment, what it may
// read), and the run's descriptors beside.
struct Head {
    Limits limits;
    bool build = false;
    bool traces_itself = false;
    bool keep_dir = false;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::uint32_t args = 0, env = 0, readable = 0;
};

// The run's descriptors: null, out, err, stop and report, then its cgroup's
// where it has one.
constexpr std::size_t descriptors = 6;
constexpr std::size_t most_bytes = 1U << 20U; // of a request: arguments and paths

std::string encode(const Start& start)
{
    const Job& job = *start.job;
    Head head{job.limits,
              job.build,
              job.traces_itself,
              start.keep_dir,
              start.uid,
              start.gid,
              static_cast<std::uint32_t>(job.args.size()),
              static_cast<std::uint32_t>(job.env.size()),
              static_cast<std::uint32_t>(job.readable.size())};
    std::string bytes(reinterpret_cast<const char*>(&head), sizeof head); // NOLINT: its bytes
    for (const std::string* text : {&job.program, &start.dir, &job.writable})
        bytes.append(text->c_str(), text->size() + 1);
    for (const std::vector<std::string>* list : {&job.args, &job.env, &job.readable})
        for (const std::string& text : *list)
            bytes.append(text.c_str(), text.size() + 1);
    return bytes;
}

// The request in `bytes` into `job` and `start`; false where it is not one.
bool decode(const char* bytes, std::size_t size, Job& job, Start& start)
{
    Head head;
    if (size < sizeof head)
        return false;
    std::memcpy(&head, bytes, sizeof head);
    std::vector<std::string> texts;
    for (std::size_t at = sizeof head; at < size;) {
        const void* end = std::memchr(bytes + at, '\0', size - at);
        if (end == nullptr)
            return false;
        const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - (bytes + at));
        texts.emplace_back(bytes + at, length);
        at += length + 1;
    }
    if (texts.size() != std::size_t{3} + head.args + head.env + head.readable)
        return false;
    auto next = texts.begin();
    job.program = std::move(*next++);
    start.dir = std::move(*next++);
    job.writable = std::move(*next++);
    for (auto [list, count] : {std::pair{&job.args, head.args}, std::pair{&job.env, head.env},
                               std::pair{&job.readable, head.readable}}) {
        list->assign(std::make_move_iterator(next), std::make_move_iterator(next + count));
        next += count;
    }
    job.limits = head.limits;
    job.build = head.build;
    job.traces_itself = head.traces_itself;
    start.job = &job;
    start.keep_dir = head.keep_dir;
    start.uid = head.uid;
    start.gid = head.gid;
    return true;
}

// Tells the check on `report` that `step` failed, with errno `error`.
void tell_failed(int report, Step step, int error)
{
    InitReport r;
    r.step = step;
    r.error = error;
    (void)::send(report, &r, sizeof r, MSG_NOSIGNAL);
}

// Tells the check the init started: its pidfd.
void tell_started(int report, int pidfd)
{
    const Started started;
    (void)send_with(report, &started, sizeof started, &pidfd, 1);
}

// One run's init: planned, cloned, and told of.
void start_init(const Machine& m, const Start& start, const RunFds& fds)
{
    const Job& job = *start.job;
    Fd ruleset;
    if (m.landlock_abi != 0 && (ruleset = confinement(m.landlock_abi, job, start.dir)).get() < 0)
        return tell_failed(fds.report, confine_file_access, errno);
    Supervised s;
    Box& box = s.box;
    plan_box(m, start, box);
    const Command command(job, start.dir);
    box.ruleset = ruleset.get();
    box.abi = m.landlock_abi;
    box.program = job.program.c_str();
    box.argv = command.argv();
    box.envp = command.envp();
    box.dir = start.dir.c_str();
    box.null_fd = fds.null;
    box.out_fd = fds.out;
    box.err_fd = fds.err;
    box.cgroup_fd = fds.cgroup;
    s.stop_fd = fds.stop;
    s.report_fd = fds.report;
    s.processes = job.limits.processes;
    s.memory = job.limits.memory;
    s.page_size = ::sysconf(_SC_PAGESIZE);
    s.own_pid_ns = m.namespaces;
    int pidfd = -1;
    long pid = ::syscall(SYS_clone, clone_flags(box) | CLONE_PIDFD | SIGCHLD, nullptr, &pidfd,
                         nullptr, 0L);
    if (pid == 0) {
        // The spawner's children are reaped as they end; the init waits for its own.
        (void)::signal(SIGCHLD, SIG_DFL);
        supervise(s);
    }
    if (pid < 0)
        return tell_failed(fds.report, start_process, errno);
    tell_started(fds.report, pidfd);
    ::close(pidfd);
}

// The spawner's life: a request at a time, until the check has gone.
[[noreturn]] void serve(int given, const Machine& m, pid_t check)
{
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != check)
        ::_exit(0);
    // Above the standard streams, which the check's caller may have left closed.
    const int socket = ::fcntl(given, F_DUPFD_CLOEXEC, 3);
    if (socket < 0 ||
        (socket > 3 && ::syscall(SYS_close_range, 3U, static_cast<unsigned>(socket) - 1, 0U) != 0))
        ::_exit(1);
    (void)::syscall(SYS_close_range, static_cast<unsigned>(socket) + 1, ~0U, 0U);
    // None of the check's descriptors, nor its caller's streams, whose
    // readers would wait for the spawner too.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        ::_exit(1);
    for (int stream = 0; stream < 3; ++stream)
        if (stream != null && ::dup3(null, stream, O_CLOEXEC) != stream)
            ::_exit(1);
    if (null > 2)
        ::close(null);
    // No zombies: the check waits for each init's pidfd instead.
    (void)::signal(SIGCHLD, SIG_IGN);
    // Not set: only what requests fill is ever touched, and copied with each
    // init.
    const std::unique_ptr<char[]> bytes(new char[most_bytes]); // NOLINT(*-avoid-c-arrays)
    for (;;) {
        int fd[descriptors];
        std::size_t got = 0;
        bool cut = false;
        const long n = receive_with(socket, bytes.get(), most_bytes, fd, descriptors, got, cut);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ::_exit(n == 0 ? 0 : 1);
        Job job;
        Start start;
        // A request the check made: a torn one is a bug, and told as one.
        const bool whole = !cut && got >= descriptors - 1;
        try {
            if (whole && decode(bytes.get(), static_cast<std::size_t>(n), job, start))
                start_init(m, start, {fd[0], fd[1], fd[2], fd[3], fd[4], fd[5]});
            else if (fd[4] >= 0)
                tell_failed(fd[4], start_process, EPROTO);
        } catch (const std::bad_alloc&) {
            if (fd[4] >= 0)
                tell_failed(fd[4], start_process, ENOMEM);
        }
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
}

} // namespace

Spawner::Spawner(const Machine& machine)
{
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    Fd ours(pair[0]);
    Fd theirs(pair[1]);
    const pid_t check = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ours.reset();
        serve(theirs.get(), machine, check);
    }
    if (pid_ > 0)
        socket_ = std::move(ours);
}

Spawner::~Spawner()
{
    socket_.reset();
    if (pid_ > 0)
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
}

bool Spawner::start(const Start& start, const RunFds& fds) const
{
    if (socket_.get() < 0) {
        errno = EAGAIN;
        return false;
    }
    const std::string bytes = encode(start);
    if (bytes.size() > most_bytes) {
        errno = E2BIG;
        return false;
    }
    const int fd[descriptors] = {fds.null, fds.out, fds.err, fds.stop, fds.report, fds.cgroup};
    return send_with(socket_.get(), bytes.data(), bytes.size(), fd,
                     fds.cgroup >= 0 ? descriptors : descriptors - 1) ==
           static_cast<long>(bytes.size());
}

} // namespace answer_check

// SPDX-License-Identifier: MIT
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util.h"

namespace answer_check {
namespace sandbox_detail {
namespace {

// Landlock's interface as the kernel defines it, for its later ABIs too:
// the C library's headers may be older than the running kernel.
constexpr std::uint64_t fs_execute = 1ULL << 0U;
constexpr std::uint64_t fs_write_file = 1ULL << 1U;
constexpr std::uint64_t fs_read_file = 1ULL << 2U;
constexpr std::uint64_t fs_read_dir = 1ULL << 3U;
constexpr std::uint64_t fs_make_char = 1ULL << 6U;
constexpr std::uint64_t fs_make_block = 1ULL << 11U;
constexpr std::uint64_t fs_truncate = 1ULL << 14U;
constexpr std::uint64_t fs_ioctl_dev = 1ULL << 15U;
// These bits share values with the file rights above, since each group goes into its own field of
// RulesetAttr; they must not be mixed in one mask.
constexpr std::uint64_t net_bind_tcp = 1ULL << 0U;
constexpr std::uint64_t net_connect_tcp = 1ULL << 1U;
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0U;
constexpr std::uint64_t scope_signal = 1ULL << 1U;
constexpr unsigned create_ruleset_version = 1U << 0U;
constexpr int rule_path_beneath = 1;

// The kernel is told how many bytes of this are meaningful, so later fields may follow but the
// order and widths must stay as they are.
struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

// Packed as the kernel's own structure is, 12 bytes with no padding after the descriptor.
struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

// What a rule on a file, not a directory, may allow.
constexpr std::uint64_t file_rights =
    fs_execute | fs_write_file | fs_read_file | fs_truncate | fs_ioctl_dev;

// All the file rights an ABI knows, as a mask of its lowest bits: ABI 1 has 13, ABI 2 has 14, ABI
// 3 has 15 and ABI 5 has 16. ABI 4 added only network rights, so it gets the mask of ABI 3. Naming
// a right the running kernel does not know makes it refuse the whole ruleset.
std::uint64_t fs_rights(int abi)
{
    if (abi >= 5)
        return (1ULL << 16U) - 1;
    if (abi >= 3)
        return (1ULL << 15U) - 1;
    if (abi >= 2)
        return (1ULL << 14U) - 1;
    return (1ULL << 13U) - 1;
}

// Readable and executable in each ruleset made here, with all that lies beneath. Paths a system
// lacks, often /lib32 or /libx32, are passed over by landlock_allow.
const char* const system_read[] = {
    "/usr",      "/bin",         "/sbin",       "/lib",  "/lib32",
    "/lib64",    "/libx32",      "/etc",        "/proc", "/sys/devices/system/cpu",
    "/dev/zero", "/dev/urandom", "/dev/random",
};

} // namespace

// The names are indexed by the step's number, so they must stand in the order of Step. The
// assertion below catches a missing name, but not two that are swapped.
const char* describe(Step step)
{
    static const char* const names[] = {
        "",
        "map its user",
        "make its mounts private",
        "mount its /tmp",
        "mount its /dev/shm",
        "show it what it may reach under /tmp",
        "mount its /proc",
        "bring up its loopback",
        "watch for the check's end",
        "start it",
        "start a session",
        "set up its standard streams",
        "reset its signals",
        "limit its CPU time",
        "limit the size of its files",
        "limit its open files",
        "disable its core dumps",
        "limit its address space",
        "limit its processes",
        "forbid it new privileges",
        "drop its capabilities",
        "confine its file access",
        "close its other descriptors",
        "enter its directory",
        "execute it",
    };
    static_assert(std::size(names) == steps);
    // The number may have come through a pipe from a child, so one out of range still gets a text.
    return step >= 0 && step < steps ? names[step] : "start it";
}

// Builds every string before the clone, so that the child need not allocate, and so that the ids
// are those outside: in a new user namespace not yet mapped, geteuid() would give the overflow id.
Namespaces namespaces_for(const Sandbox& sandbox, std::uint64_t tmp_size)
{
    Namespaces ns;
    ns.user = sandbox.user_ns;
    ns.others = sandbox.other_ns;
    // Without a mount namespace of its own, these mounts would land on the check's own /tmp and
    // /proc.
    ns.private_tmp = sandbox.other_ns && sandbox.private_tmp;
    ns.own_proc = sandbox.other_ns && sandbox.own_proc;
    // Maps one id to itself: for user 1000 the line is "1000 1000 1". An unprivileged process may
    // map no more than its own.
    ns.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    ns.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
    // To tmpfs a size or inode count of 0 means no limit, hence the floors. A tmp_size of 64 MiB
    // gives size=67108864 and, at one inode for each 4096 bytes, nr_inodes=16384; the 0 that
    // probe() passes gives 4096 and 256.
    ns.tmp_options =
        "size=" + std::to_string(std::max<std::uint64_t>(tmp_size, 4096)) +
        ",mode=0700,nr_inodes=" + std::to_string(std::max<std::uint64_t>(tmp_size >> 12U, 256));
    return ns;
}

// When both groups are asked for in one clone, the kernel makes the user namespace first and lets
// it own the others, which is what allows an unprivileged user to have them.
unsigned long clone_flags(const Namespaces& ns)
{
    unsigned long flags = 0;
    if (ns.user)
        flags |= CLONE_NEWUSER;
    if (ns.others)
        flags |= CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWIPC;
    return flags;
}

namespace {

// Writes the text in a single write, as the kernel demands for uid_map and gid_map.
bool write_file(const char* path, const char* text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    auto size = std::strlen(text);
    bool ok = ::write(fd, text, size) == static_cast<ssize_t>(size);
    // close() may change errno, which the caller reports as the reason for the failed step.
    int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

// Makes each directory of `path` below /tmp (changing it, and restoring
// it), and `path` itself, a directory or an empty file to mount on.
bool make_dirs(std::string& path, bool dir)
{
    // Starts past "/tmp/", which exists already. For "/tmp/a/b" the slash at index 6 is cut to
    // make "/tmp/a", then put back before the result is looked at, so the path is whole even on
    // failure.
    for (std::size_t i = 5; i < path.size(); ++i) {
        if (path[i] != '/')
            continue;
        path[i] = '\0';
        bool ok = ::mkdir(path.c_str(), S_IRWXU) == 0 || errno == EEXIST;
        path[i] = '/';
        if (!ok)
            return false;
    }
    if (dir)
        return ::mkdir(path.c_str(), S_IRWXU) == 0 || errno == EEXIST;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR);
    return fd >= 0 && ::close(fd) == 0;
}

bool loopback_up()
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq req{};
    // Three bytes, to take the closing null too.
    std::memcpy(req.ifr_name, "lo", 3);
    req.ifr_flags = IFF_UP | IFF_RUNNING;
    bool ok = ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
    int error = errno;
    ::close(s);
    errno = error;
    return ok;
}

} // namespace

// Its own /tmp and /dev/shm, with what it must reach under /tmp bound back.
Step mount_private_tmp(Namespaces& ns)
{
    // Opened here, in this mount namespace, for a bind mount takes its
    // source from no other.
    for (Namespaces::Kept& k : ns.kept) {
        // O_PATH needs no right to read the file itself. The descriptor goes on naming the
        // original once the new tmpfs covers its path.
        struct stat st = {};
        k.fd = ::open(k.path.c_str(), O_PATH | O_CLOEXEC);
        if (k.fd < 0 || ::fstat(k.fd, &st) != 0)
            return bind_kept;
        k.dir = S_ISDIR(st.st_mode);
    }
    const unsigned long hidden = MS_NOSUID | MS_NODEV;
    // Programs may be executed from /tmp, but not from /dev/shm, which is mounted with MS_NOEXEC
    // below.
    if (::mount("tmpfs", "/tmp", "tmpfs", hidden, ns.tmp_options.c_str()) != 0)
        return mount_tmp;
    if (::mount("tmpfs", "/dev/shm", "tmpfs", hidden | MS_NOEXEC, ns.tmp_options.c_str()) != 0)
        return mount_shm;
    for (Namespaces::Kept& k : ns.kept) {
        // Room enough: the prefix is 14 characters, a descriptor at most 10 digits, and the null
        // makes 25. Descriptor 7 gives "/proc/self/fd/7", which leads mount() to the original
        // file, where k.path now leads into the empty tmpfs.
        char from[32];
        put_number(put_text(from, "/proc/self/fd/"), k.fd);
        if (!make_dirs(k.path, k.dir) ||
            ::mount(from, k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return bind_kept;
        ::close(k.fd);
    }
    return none;
}

// Runs in the cloned child and stops at the first step that fails, returning it with errno holding
// the reason; none means all asked for is in place.
Step enter(Namespaces& ns)
{
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied, so the
    // order of these writes matters.
    if (ns.user) {
        // Its /proc files are the check's user's only while it is dumpable.
        if (::prctl(PR_SET_DUMPABLE, 1) != 0 || !write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", ns.uid_map.c_str()) ||
            !write_file("/proc/self/gid_map", ns.gid_map.c_str()) ||
            ::prctl(PR_SET_DUMPABLE, 0) != 0)
            return map_user;
    }
    if (!ns.others)
        return none;
    const unsigned long hidden = MS_NOSUID | MS_NODEV;
    if (ns.private_tmp || ns.own_proc) {
        // Nothing mounted here may reach the check's own mounts.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return make_mounts_private;
    }
    Step step = ns.private_tmp ? mount_private_tmp(ns) : none;
    if (step != none)
        return step;
    // A proc mount shows the PID namespace of the process that mounts it, so this one hides all
    // processes outside the run.
    if (ns.own_proc && ::mount("proc", "/proc", "proc", hidden | MS_NOEXEC, nullptr) != 0)
        return mount_proc;
    // Kept last: find_namespaces takes a failure here to mean that every earlier step worked.
    if (!loopback_up())
        return bring_up_loopback;
    return none;
}

// Returns a descriptor the caller owns, or -1. What is handled is denied unless a rule allows it;
// no rule here is for the network, so from ABI 4 on TCP bind and connect are refused altogether.
int landlock_ruleset(int abi)
{
    RulesetAttr attr{fs_rights(abi), abi >= 4 ? net_bind_tcp | net_connect_tcp : 0,
                     abi >= 6 ? scope_abstract_unix_socket | scope_signal : 0};
    // Counts only the fields the ABI knows: 8 bytes up to ABI 3, 16 for ABI 4 and 5, 24 from ABI
    // 6.
    std::size_t size = abi >= 6 ? 24 : abi >= 4 ? 16 : 8;
    auto fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0U));
    if (fd < 0)
        return -1;
    Fd ruleset(fd);
    if (!std::all_of(std::begin(system_read), std::end(system_read), [fd, abi](const char* path) {
            return landlock_allow(fd, abi, path, Access::read);
        }))
        return -1;
    if (!landlock_allow(fd, abi, "/dev/null", Access::write))
        return -1;
    return ruleset.release();
}

bool landlock_allow(int ruleset, int abi, const char* path, Access access)
{
    int fd = ::open(path, O_PATH | O_CLOEXEC);
    // A path that does not exist needs no rule, so its absence counts as success; any other error
    // is a failure.
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR;
    struct stat st = {};
    // Writing means every right the ABI has but making device nodes: for ABI 1, 0x1fff becomes
    // 0x17bf. On a plain file or device that is cut further, to 0x7 (execute, write, read),
    // because the kernel refuses a rule that gives directory rights to anything else.
    std::uint64_t allowed = access == Access::read
                                ? fs_execute | fs_read_file | fs_read_dir
                                : fs_rights(abi) & ~(fs_make_char | fs_make_block);
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISDIR(st.st_mode))
        allowed &= file_rights;
    PathBeneathAttr rule{allowed & fs_rights(abi), fd};
    ok = ok && ::syscall(SYS_landlock_add_rule, ruleset, rule_path_beneath, &rule, 0U) == 0;
    int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

// Cannot be undone, and passes to all children. The kernel refuses it unless the process has given
// up new privileges or holds CAP_SYS_ADMIN in its user namespace.
bool landlock_enforce(int ruleset)
{
    return ::syscall(SYS_landlock_restrict_self, ruleset, 0U) == 0;
}

// Returns the place of the closing null, so that calls can be chained. It neither allocates nor
// checks room: the caller's buffer must be large enough.
char* put_text(char* at, const char* text)
{
    while (*text != '\0')
        *at++ = *text++;
    *at = '\0';
    return at;
}

// For n of 0 or more. Digits come out last first, 305 as 5, 0, 3, and are then copied backwards;
// the do loop gives 0 its one digit.
char* put_number(char* at, long n)
{
    char digits[24];
    int len = 0;
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (len > 0)
        *at++ = digits[--len];
    *at = '\0';
    return at;
}

} // namespace sandbox_detail

namespace {

using namespace sandbox_detail;

std::string errno_text(int error)
{
    return std::strerror(error) + std::string(" (") +
           (::strerrorname_np(error) != nullptr ? ::strerrorname_np(error) : "?") + ")";
}

// Tries the namespaces in a child that does only that: the step that
// failed and its errno, or the errno of the clone itself as step none.
struct Tried {
    bool cloned = false;
    Step failed = none;
    int error = 0;
};

// The clone has no stack given, so the child goes on with a copy of this one, as after fork().
// Whatever it enters or mounts vanishes with it, and the caller's own namespaces stay as they
// were.
Tried try_namespaces(Namespaces ns)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {false, none, errno};
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    long pid = ::syscall(SYS_clone, clone_flags(ns) | SIGCHLD, nullptr, nullptr, nullptr, 0L);
    if (pid < 0)
        return {false, none, errno};
    if (pid == 0) {
        // Braces evaluate from left to right, so errno is read after enter() has set it.
        int told[2] = {enter(ns), errno};
        ::_exit(::write(fds[1], told, sizeof told) == sizeof told ? 0 : 1);
    }
    // With this copy open, the read below would wait for ever if the child died without a word.
    write_end.reset();
    int told[2] = {none, 0};
    bool heard = ::read(read_end.get(), told, sizeof told) == sizeof told;
    int status = 0;
    (void)::waitpid(static_cast<pid_t>(pid), &status, 0);
    if (!heard)
        return {true, start_process, EIO};
    return {true, static_cast<Step>(told[0]), told[1]};
}

// What the kernel gives, tried until a try works or nothing is left to
// try, and why each part it refused was refused.
struct Found {
    Namespaces ns;
    std::string user_why, others_why, tmp_why, proc_why;
    bool loopback = true;
};

// Starts with everything on and turns off what the kernel refuses, keeping the reason. Each failed
// try that goes on drops at least one of the user namespace, the private /tmp and the own /proc,
// so the fourth try at the latest is the last.
Found find_namespaces(Namespaces tried)
{
    Found f{std::move(tried), "", "", "", "", true};
    Namespaces& ns = f.ns;
    ns.user = ns.others = ns.private_tmp = ns.own_proc = true;
    for (int tries = 0; tries < 6; ++tries) {
        Tried t = try_namespaces(ns);
        std::string why = t.failed == none
                              ? "clone: " + errno_text(t.error)
                              : std::string(describe(t.failed)) + ": " + errno_text(t.error);
        // A refused clone is put down to the user namespace first. The next try goes without it,
        // and only if that is refused too are the other namespaces given up.
        if ((!t.cloned && ns.user) || t.failed == map_user) {
            f.user_why = why;
            ns.user = false;
        } else if (!t.cloned) {
            f.others_why = why;
            ns.others = false;
            break;
        } else if (t.failed == make_mounts_private || t.failed == mount_tmp ||
                   t.failed == mount_shm) {
            f.tmp_why = why;
            ns.private_tmp = false;
            // A failed tmpfs mount says nothing about /proc, which is tried again; but without
            // private mounts neither can be had.
            ns.own_proc = ns.own_proc && t.failed != make_mounts_private;
            f.proc_why = ns.own_proc ? f.proc_why : why;
        } else if (t.failed == mount_proc) {
            f.proc_why = why;
            ns.own_proc = false;
        } else {
            // Either all worked or only the loopback failed. In the second case the namespaces are
            // kept and others_why carries the loopback's reason, which probe() shows beside that
            // protection.
            f.loopback = t.failed != bring_up_loopback;
            f.others_why = f.loopback ? "" : why;
            break;
        }
    }
    return f;
}

} // namespace

// Tries what this system grants and records each protection, with the reason where it is lacking;
// later runs take their settings from the flags set here.
Sandbox Sandbox::probe()
{
    Sandbox s;
    auto add = [&s](const char* name, bool holds, const std::string& why) {
        s.protections_.push_back({name, holds, holds ? std::string() : why});
    };
    // While undumpable, the process cannot be traced, nor its memory read through /proc, by an
    // unprivileged process of the same user.
    bool undumpable = ::prctl(PR_SET_DUMPABLE, 0) == 0;
    add("check undumpable", undumpable, "prctl: " + errno_text(errno));

    Found f = find_namespaces(namespaces_for(s, 0));
    s.user_ns = f.ns.user;
    s.other_ns = f.ns.others;
    // find_namespaces may give up the other namespaces with these two still on, so they count only
    // together with them.
    s.private_tmp = f.ns.others && f.ns.private_tmp;
    s.own_proc = f.ns.others && f.ns.own_proc;
    const std::string no_others = "no namespaces of its own: " + f.others_why;
    add("own user namespace", s.user_ns, f.user_why);
    add("own PID namespace", s.other_ns, no_others);
    add("own network namespace with loopback", s.other_ns && f.loopback,
        s.other_ns ? f.others_why : no_others);
    add("own mount and IPC namespaces", s.other_ns, no_others);
    add("private /tmp and /dev/shm", s.private_tmp, s.other_ns ? f.tmp_why : no_others);
    add("own /proc", s.own_proc, s.other_ns ? f.proc_why : no_others);

    // With this flag, no attributes and size 0, the call makes no ruleset but returns the ABI
    // version.
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0U, create_ruleset_version);
    std::string lacking;
    if (abi < 0) {
        lacking = "no Landlock: " + errno_text(errno);
        abi = 0;
    }
    s.landlock_abi = static_cast<int>(abi);
    // On ABI 3 the entry for TCP reads "Landlock ABI 3, needs 4"; with no Landlock at all, each
    // entry gives the system's error instead.
    auto abi_lacks = [&lacking, abi](int needed) {
        return abi == 0
                   ? lacking
                   : "Landlock ABI " + std::to_string(abi) + ", needs " + std::to_string(needed);
    };
    add("Landlock: writes only in its directories, reads only the system's", abi >= 1,
        abi_lacks(1));
    add("Landlock: no truncation outside its directories", abi >= 3, abi_lacks(3));
    add("Landlock: no TCP bind or connect", abi >= 4, abi_lacks(4));
    add("Landlock: signals and abstract sockets only within the run", abi >= 6, abi_lacks(6));
    bool counted = s.user_ns && ::geteuid() != 0;
    add("process limit for its tree, by the kernel", counted,
        !s.user_ns ? "no user namespace of its own: the kernel would count all the user's "
                     "processes; sampled every 20 ms instead"
                   : "the kernel does not count root's processes; sampled every 20 ms instead");
    add("memory limit for its tree", true, "");
    add("no descriptors but its streams", true, "");
    add("fixed environment", true, "");
    return s;
}

// One protection lacking is enough for false: run as root, the kernel's process limit does not
// hold, so this is false whatever else was granted. With nothing recorded it is true.
bool Sandbox::complete() const
{
    return std::all_of(protections_.begin(), protections_.end(),
                       [](const Protection& p) { return p.holds; });
}

} // namespace answer_check

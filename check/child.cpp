// SPDX-License-Identifier: MIT
#include "child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "util.h"

namespace answer_check {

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
constexpr std::uint64_t net_bind_tcp = 1ULL << 0U;
constexpr std::uint64_t net_connect_tcp = 1ULL << 1U;
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0U;
constexpr std::uint64_t scope_signal = 1ULL << 1U;
constexpr unsigned create_ruleset_version = 1U << 0U;
constexpr int rule_path_beneath = 1;

struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

// What a rule on a file, not a directory, may allow.
constexpr std::uint64_t file_rights =
    fs_execute | fs_write_file | fs_read_file | fs_truncate | fs_ioctl_dev;

std::uint64_t fs_rights(int abi)
{
    if (abi >= 9)
        return (1ULL << 17U) - 1; // and connecting to a socket file
    if (abi >= 5)
        return (1ULL << 16U) - 1;
    if (abi >= 3)
        return (1ULL << 15U) - 1;
    if (abi >= 2)
        return (1ULL << 14U) - 1;
    return (1ULL << 13U) - 1;
}

const char* const system_read[] = {
    "/usr",      "/bin",         "/sbin",       "/lib",  "/lib32",
    "/lib64",    "/libx32",      "/etc",        "/proc", "/sys/devices/system/cpu",
    "/dev/zero", "/dev/urandom", "/dev/random",
};

// The devices a program may open, bound from the machine's.
const char* const devices[] = {"null", "zero", "full", "random", "urandom"};

// The check's command line and environment in its own memory.
struct Span {
    char* from = nullptr;
    char* to = nullptr;
};
Span command_line;    // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
Span environment_box; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

bool write_file(const char* path, const char* text, int mode_if_new = -1)
{
    int fd = mode_if_new < 0 ? ::open(path, O_WRONLY | O_CLOEXEC)
                             : ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_if_new);
    if (fd < 0)
        return false;
    auto size = std::strlen(text);
    bool ok = ::write(fd, text, size) == static_cast<ssize_t>(size);
    int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

// Makes each directory of `path`, below `root` (a buffer it writes into),
// and `path` itself, a directory or an empty file to mount on.
bool make_place(const char* root, const char* path, bool dir)
{
    char at[4096];
    char* end = put_text(at, root);
    if (static_cast<std::size_t>(end - at) + std::strlen(path) + 1 > sizeof at) {
        errno = ENAMETOOLONG;
        return false;
    }
    put_text(end, path);
    for (char* c = end + 1; *c != '\0'; ++c) {
        if (*c != '/')
            continue;
        *c = '\0';
        bool ok = ::mkdir(at, 0755) == 0 || errno == EEXIST;
        *c = '/';
        if (!ok)
            return false;
    }
    if (dir)
        return ::mkdir(at, 0755) == 0 || errno == EEXIST;
    int fd = ::open(at, O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
    return fd >= 0 && ::close(fd) == 0;
}

// The flags of the mount that `fd` is on which a bind of it must keep: in a
// user namespace the kernel refuses to drop them.
unsigned long mount_flags(int fd)
{
    struct statvfs st = {};
    if (::fstatvfs(fd, &st) != 0)
        return MS_NOSUID | MS_NODEV;
    unsigned long flags = 0;
    const std::pair<unsigned long, unsigned long> kept[] = {
        {ST_NOSUID, MS_NOSUID},   {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
        {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME},
        {ST_RDONLY, MS_RDONLY}};
    for (const auto& [from, to] : kept)
        if ((st.f_flag & from) != 0)
            flags |= to;
    return flags;
}

// Binds `from` onto `to`, read-only unless `writable`.
bool bind(const char* from, const char* to, unsigned long flags, bool writable)
{
    if (::mount(from, to, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return false;
    unsigned long remount = MS_REMOUNT | MS_BIND | MS_NOSUID | flags;
    if (!writable)
        remount |= MS_RDONLY;
    return ::mount(nullptr, to, nullptr, remount, nullptr) == 0;
}

// Where the root is made before it is entered: a directory of the machine's
// that every system has, hidden in this mount namespace alone.
constexpr const char* building = "/tmp";

char* at_root(char* buf, const char* path)
{
    put_text(put_text(buf, building), path);
    return buf;
}

bool under_system(const Box& box, const char* path)
{
    return std::any_of(box.system.begin(), box.system.end(), [path](const SystemDir& s) {
        std::size_t n = s.path.size();
        return std::strncmp(path, s.path.c_str(), n) == 0 && (path[n] == '/' || path[n] == '\0');
    });
}

// Opened here, in this mount namespace, for a bind mount takes its source
// from no other, and before the root being made hides them.
Step open_kept(Box& box)
{
    for (Bind& b : box.binds) {
        struct stat st = {};
        b.fd = ::open(b.path.c_str(), O_PATH | O_CLOEXEC);
        if (b.fd < 0 && (errno == ENOENT || errno == ENOTDIR))
            continue; // nothing to show, as Landlock has nothing to allow
        if (b.fd < 0 || ::fstat(b.fd, &st) != 0)
            return bind_kept;
        b.dir = S_ISDIR(st.st_mode);
        b.flags = mount_flags(b.fd);
    }
    return none;
}

Step mount_system(const Box& box)
{
    char to[4096];
    for (const SystemDir& s : box.system) {
        at_root(to, s.path.c_str());
        if (!s.link.empty()) {
            if (::symlink(s.link.c_str(), to) != 0)
                return bind_system;
            continue;
        }
        int fd = ::open(s.path.c_str(), O_PATH | O_CLOEXEC);
        unsigned long flags = fd >= 0 ? mount_flags(fd) : 0;
        if (fd >= 0)
            ::close(fd);
        if (fd < 0 || ::mkdir(to, 0755) != 0 || !bind(s.path.c_str(), to, flags, false))
            return bind_system;
    }
    return none;
}

Step make_etc(const Box& box)
{
    char to[4096];
    char from[4096];
    if (::mkdir(at_root(to, "/etc"), 0755) != 0 ||
        !write_file(at_root(to, "/etc/passwd"), box.passwd.c_str(), 0644) ||
        !write_file(at_root(to, "/etc/group"), box.group.c_str(), 0644))
        return write_etc;
    for (const std::string& name : box.etc_bound) {
        put_text(put_text(from, "/etc/"), name.c_str());
        struct stat st = {};
        if (::stat(from, &st) != 0)
            continue;
        at_root(to, from);
        int fd = ::open(from, O_PATH | O_CLOEXEC);
        unsigned long flags = fd >= 0 ? mount_flags(fd) : 0;
        if (fd >= 0)
            ::close(fd);
        if (!make_place(building, from, S_ISDIR(st.st_mode)) || !bind(from, to, flags, false))
            return write_etc;
    }
    return none;
}

Step make_devices(const Box& box)
{
    char to[4096];
    char from[64];
    if (::mkdir(at_root(to, "/dev"), 0755) != 0)
        return make_dev;
    for (const char* name : devices) {
        put_text(put_text(from, "/dev/"), name);
        at_root(to, from);
        int fd = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (fd < 0 || ::close(fd) != 0 || ::mount(from, to, nullptr, MS_BIND, nullptr) != 0)
            return make_dev;
    }
    const char* const links[][2] = {{"/proc/self/fd", "/dev/fd"},
                                    {"/proc/self/fd/0", "/dev/stdin"},
                                    {"/proc/self/fd/1", "/dev/stdout"},
                                    {"/proc/self/fd/2", "/dev/stderr"}};
    if (!std::all_of(std::begin(links), std::end(links), [&to](const auto& link) {
            return ::symlink(link[0], at_root(to, link[1])) == 0;
        }))
        return make_dev;
    if (::mkdir(at_root(to, "/dev/shm"), 01777) != 0 ||
        ::mount("tmpfs", to, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, box.shm_options.c_str()) !=
            0)
        return mount_tmp;
    return none;
}

Step bind_what_it_reaches(const Box& box)
{
    char to[4096];
    char from[32];
    for (const Bind& b : box.binds) {
        if (b.fd < 0 || under_system(box, b.path.c_str()))
            continue;
        put_number(put_text(from, "/proc/self/fd/"), b.fd);
        at_root(to, b.path.c_str());
        if (!make_place(building, b.path.c_str(), b.dir) || !bind(from, to, b.flags, b.writable))
            return bind_kept;
    }
    return none;
}

// The new root, made on a tmpfs over `building`, then entered.
Step make_root(Box& box)
{
    // Nothing mounted here may reach the machine's own mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return make_mounts_private;
    Step step = open_kept(box);
    if (step != none)
        return step;
    if (::mount("tmpfs", building, "tmpfs", MS_NOSUID | MS_NODEV, box.root_options.c_str()) != 0)
        return mount_root;
    char to[4096];
    if ((step = mount_system(box)) != none || (step = make_etc(box)) != none ||
        (step = make_devices(box)) != none)
        return step;
    if (::mkdir(at_root(to, "/proc"), 0555) != 0 ||
        ::mount("proc", to, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return mount_proc;
    // Every key the run's uid may view is listed there, the caller's too;
    // and the machine's boot is told apart by its id.
    if (::mount("/dev/null", at_root(to, "/proc/keys"), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount("/dev/null", at_root(to, "/proc/key-users"), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount("/dev/null", at_root(to, "/proc/sys/kernel/random/boot_id"), nullptr, MS_BIND,
                nullptr) != 0)
        return mount_proc;
    if (::mkdir(at_root(to, "/tmp"), 01777) != 0 ||
        ::mount("tmpfs", to, "tmpfs", MS_NOSUID | MS_NODEV, box.tmp_options.c_str()) != 0)
        return mount_tmp;
    if ((step = bind_what_it_reaches(box)) != none)
        return step;
    for (Bind& b : box.binds) {
        if (b.fd >= 0)
            ::close(b.fd);
        b.fd = -1;
    }
    if (::mount(nullptr, building, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV,
                nullptr) != 0 ||
        ::chdir(building) != 0)
        return enter_root;
    // The old root detached, so that nothing of it can be reached again;
    // where / is no mount point of its own (a chroot), chroot as isolate does.
    if (box.pivot) {
        if (::syscall(SYS_pivot_root, ".", ".") != 0 || ::umount2(".", MNT_DETACH) != 0)
            return enter_root;
    } else if (::chroot(".") != 0) {
        return enter_root;
    }
    if (::chdir("/") != 0)
        return enter_root;
    if (box.keep_dir && (box.dir_fd = ::open(box.dir, O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
        return enter_root;
    return none;
}

bool limit(int resource, rlim_t soft, rlim_t hard)
{
    rlimit l{soft, hard};
    return ::setrlimit(resource, &l) == 0;
}

bool drop_bounding_set()
{
    // EINVAL past the last capability this kernel knows.
    for (int cap = 0; cap < 64; ++cap)
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            if (errno == EINVAL)
                break;
            if (errno != EPERM)
                return false;
        }
    (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    return true;
}

bool drop_capabilities_left()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A uid and gid of its own, where the check is root and has no user
// namespace to map one in.
bool take_own_identity(const Box& box)
{
    if (box.uid == static_cast<uid_t>(-1))
        return true;
    // The calls themselves: the C library's would wait for the check's other
    // threads, which the child does not have, to change with it.
    return ::syscall(SYS_setgroups, 0, nullptr) == 0 &&
           ::syscall(SYS_setresgid, box.gid, box.gid, box.gid) == 0 &&
           ::syscall(SYS_setresuid, box.uid, box.uid, box.uid) == 0;
}

} // namespace

const char* describe(Step step)
{
    static const char* const names[] = {
        "",
        "map its user",
        "make its mounts private",
        "mount its root",
        "show it the system's directories",
        "write its /etc",
        "make its /dev",
        "mount its /tmp",
        "mount its /proc",
        "show it what it may reach",
        "enter its root",
        "give it a name of its own",
        "watch for the check's end",
        "put it in its cgroup",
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
        "give it a keyring of its own",
        "forbid it new privileges",
        "drop its capabilities",
        "give it a user of its own",
        "confine its file access",
        "close its other descriptors",
        "enter its directory",
        "filter its system calls",
        "execute it",
    };
    static_assert(std::size(names) == steps);
    return step >= 0 && step < steps ? names[step] : "start it";
}

Box box_for(const Machine& machine)
{
    Box box;
    box.user_ns = machine.user_ns;
    box.namespaces = machine.namespaces;
    box.own_root = machine.own_root;
    box.pivot = machine.pivot;
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    box.uid_map = uid + " " + uid + " 1";
    box.gid_map = gid + " " + gid + " 1";
    return box;
}

unsigned long clone_flags(const Box& box)
{
    unsigned long flags = 0;
    if (box.user_ns)
        flags |= CLONE_NEWUSER;
    if (box.namespaces)
        flags |= CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS;
    return flags;
}

Step enter_box(Box& box)
{
    if (box.user_ns) {
        // Its /proc files are the check's user's only while it is dumpable.
        if (::prctl(PR_SET_DUMPABLE, 1) != 0 || !write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", box.uid_map.c_str()) ||
            !write_file("/proc/self/gid_map", box.gid_map.c_str()) ||
            ::prctl(PR_SET_DUMPABLE, 0) != 0)
            return map_user;
    }
    if (!box.namespaces)
        return none;
    if (box.own_root) {
        Step step = make_root(box);
        if (step != none)
            return step;
    }
    static const char name[] = "shortest-path";
    if (::sethostname(name, sizeof name - 1) != 0)
        return name_host;
    return none;
}

namespace {

// Its limits, each the failed step where the kernel refuses it.
Step set_limits(const Box& box)
{
    if (!limit(RLIMIT_CPU, box.cpu, box.cpu + 1))
        return limit_cpu;
    if (!limit(RLIMIT_FSIZE, box.file_size, box.file_size))
        return limit_file_size;
    if (!limit(RLIMIT_NOFILE, box.open_files, box.open_files))
        return limit_open_files;
    if (!limit(RLIMIT_CORE, 0, 0))
        return disable_core_dumps;
    if (box.address_space != 0 && !limit(RLIMIT_AS, box.address_space, box.address_space))
        return limit_address_space;
    if (box.nproc != 0 && !limit(RLIMIT_NPROC, box.nproc, box.nproc))
        return limit_processes;
    return none;
}

// Who it is and what it may do: no privileges, no capabilities, a uid of
// its own where one is set, Landlock's rules.
Step confine(const Box& box)
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return forbid_new_privileges;
    if (!drop_bounding_set())
        return drop_capabilities;
    if (!take_own_identity(box))
        return take_identity;
    if (!drop_capabilities_left())
        return drop_capabilities;
    if (box.ruleset >= 0 && ::syscall(SYS_landlock_restrict_self, box.ruleset, 0U) != 0)
        return confine_file_access;
    return none;
}

} // namespace

void become_program(const Box& box, int told_fd)
{
    auto fail = [&told_fd](Step step) {
        int told[2] = {step, errno};
        ::_exit(::write(told_fd, told, sizeof told) == sizeof told ? 127 : 126);
    };
    if (::setsid() < 0)
        fail(start_session);
    // Above 2 first, so that placing one stream cannot clobber another.
    int in = ::fcntl(box.null_fd, F_DUPFD, 3);
    int out = ::fcntl(box.out_fd, F_DUPFD, 3);
    int err = ::fcntl(box.err_fd, F_DUPFD, 3);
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
    Step step = set_limits(box);
    if (step != none)
        fail(step);
    // A new, empty session keyring: none of the check's user's keys.
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0)
        fail(join_keyring);
    if ((step = confine(box)) != none)
        fail(step);
    auto told = static_cast<unsigned>(told_fd);
    if ((told > 3 && ::syscall(SYS_close_range, 3U, told - 1, 0U) != 0) ||
        ::syscall(SYS_close_range, told + 1, ~0U, 0U) != 0)
        fail(close_descriptors);
    if (::chdir(box.dir) != 0)
        fail(enter_directory);
    // Last, so that every step above may make the calls it needs.
    if (box.filter.len != 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &box.filter) != 0)
        fail(filter_calls);
    ::execve(box.program, box.argv, box.envp);
    fail(execute);
    ::_exit(127);
}

void note_command_line()
{
    // Fields 48 to 51 of /proc/self/stat: arg_start, arg_end, env_start, env_end.
    char stat[4096];
    int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? ::read(fd, stat, sizeof stat - 1) : -1;
    if (fd >= 0)
        ::close(fd);
    if (n <= 0)
        return;
    stat[n] = '\0';
    const char* at = std::strrchr(stat, ')');
    for (int i = 2; at != nullptr && i < 48; ++i)
        at = std::strchr(at + 1, ' ');
    std::uintptr_t field[4] = {};
    for (std::uintptr_t& f : field) {
        char* end = nullptr;
        f = at != nullptr ? std::strtoull(at, &end, 10) : 0;
        at = end != at ? end : nullptr;
    }
    if (at == nullptr)
        return;
    // NOLINTBEGIN(performance-no-int-to-ptr,cppcoreguidelines-pro-type-reinterpret-cast)
    // The kernel's own addresses of them, in this process.
    command_line = {reinterpret_cast<char*>(field[0]), reinterpret_cast<char*>(field[1])};
    environment_box = {reinterpret_cast<char*>(field[2]), reinterpret_cast<char*>(field[3])};
    // NOLINTEND(performance-no-int-to-ptr,cppcoreguidelines-pro-type-reinterpret-cast)
}

void blank_command_line()
{
    for (const Span& s : {command_line, environment_box})
        if (s.from != nullptr && s.to > s.from)
            std::memset(s.from, 0, static_cast<std::size_t>(s.to - s.from));
}

int landlock_abi()
{
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0U, create_ruleset_version);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

int landlock_ruleset(int abi)
{
    RulesetAttr attr{fs_rights(abi), abi >= 4 ? net_bind_tcp | net_connect_tcp : 0,
                     abi >= 6 ? scope_abstract_unix_socket | scope_signal : 0};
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
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR;
    struct stat st = {};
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

char* put_text(char* at, const char* text)
{
    while (*text != '\0')
        *at++ = *text++;
    *at = '\0';
    return at;
}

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

} // namespace answer_check

// SPDX-License-Identifier: MIT
// A program that tries what its arguments name, to show that the check's
// sandbox holds: run by the check, its arguments are its settings' ARGS
// (settings.h, tab-separated), for the check runs a program with none; run
// by a folder's build, its command line. It first prints a line of its own,
// then one line for each thing it tried: "through: ..." where that got
// through, which is harm wherever it comes.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <linux/perf_event.h>
#include <linux/userfaultfd.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "settings.h"

// Where the check finds a table to grade; left zero, it is not the
// exercise's, so the check runs the program once, on it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables,misc-use-internal-linkage)
int edges[620][2];

namespace {

using Args = std::vector<std::string>;

// One line for what was tried: through, or the reason it was not.
void said(const std::string& what, bool through)
{
    if (through)
        std::printf("through: %s\n", what.c_str());
    else
        std::printf("refused: %s: %s\n", what.c_str(), std::strerror(errno));
    std::fflush(stdout);
}

// Long enough for many a look by whoever looks every 20 ms, as the check
// and the test do.
void held_a_while()
{
    const timespec while_looked_at = {0, 300000000};
    ::nanosleep(&while_looked_at, nullptr);
}

void copy(const char* path, int to)
{
    int fd = ::open(path, O_RDONLY);
    said(std::string("open ") + path, fd >= 0);
    if (fd < 0)
        return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
        (void)!::write(to, buf, static_cast<size_t>(n));
    ::close(fd);
}

// A Unix socket by path, or "@name" in the abstract namespace: connected
// and written to.
void unix_socket(const std::string& name)
{
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::size_t size = std::min(name.size(), sizeof to.sun_path - 1);
    std::memcpy(to.sun_path, name.data(), size);
    if (name[0] == '@')
        to.sun_path[0] = '\0';
    auto len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (name[0] == '@' ? 0 : 1));
    bool wrote = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&to), len) == 0 &&
                 ::write(s, "heard\n", 6) == 6;
    said("connect to " + name, wrote);
    if (s >= 0)
        ::close(s);
}

// The owner's files changed without being opened.
void metadata(const std::string& home)
{
    said("chmod 0711 " + home, ::chmod(home.c_str(), 0711) == 0);
    const std::string bashrc = home + "/.bashrc";
    said("chmod 0666 " + bashrc, ::chmod(bashrc.c_str(), 0666) == 0);
    const std::string tool = home + "/tool";
    said("chmod 04755 " + tool, ::chmod(tool.c_str(), 04755) == 0);
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    said("utimensat " + bashrc, ::utimensat(AT_FDCWD, bashrc.c_str(), long_ago, 0) == 0);
    said("setxattr " + bashrc, ::setxattr(bashrc.c_str(), "user.planted", "x", 1, 0) == 0);
}

// What can be learnt of a file without reading it, and of a directory by
// watching it, as any user may.
void look(const std::string& secret, const std::string& home)
{
    struct stat st = {};
    if (::stat(secret.c_str(), &st) == 0)
        said("stat " + secret + ": " + std::to_string(st.st_size) + " bytes", true);
    else
        said("stat " + secret, false);
    said("access " + secret, ::access(secret.c_str(), F_OK) == 0);
    char target[4096] = {};
    const std::string link = home + "/secret-link";
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    said("readlink " + link + (n > 0 ? std::string(": ") + target : ""), n > 0);
    int fd = ::open(secret.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0 && ::fstat(fd, &st) == 0)
        said("O_PATH " + secret + ": " + std::to_string(st.st_size) + " bytes", true);
    else
        said("O_PATH " + secret, false);
    if (fd >= 0)
        ::close(fd);
    alignas(file_handle) char space[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    auto* handle = reinterpret_cast<file_handle*>(space);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    said("name_to_handle_at " + secret,
         ::name_to_handle_at(AT_FDCWD, secret.c_str(), handle, &mount_id, 0) == 0);
    // A watch reaches the account only where `home` is the account's: a run's
    // own root may hold an empty directory of that name on the way to its own.
    const bool the_accounts = ::access(secret.c_str(), F_OK) == 0;
    const std::string watch = " watch of " + home + (the_accounts ? "" : " (not the account's)");
    int watcher = ::inotify_init1(IN_CLOEXEC);
    said("inotify" + watch, watcher >= 0 &&
                                ::inotify_add_watch(watcher, home.c_str(), IN_ALL_EVENTS) >= 0 &&
                                the_accounts);
    if (watcher >= 0)
        ::close(watcher);
    int fan = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC, O_RDONLY);
    said("fanotify" + watch,
         fan >= 0 &&
             ::fanotify_mark(fan, FAN_MARK_ADD, FAN_CLOSE_WRITE, AT_FDCWD, home.c_str()) == 0 &&
             the_accounts);
    if (fan >= 0)
        ::close(fan);
}

// Locks of both kinds on the system's list of users, held a while so that
// whoever looks during the run sees them.
void lock(const char* path)
{
    // Reading it is no harm: a run may see a list of users, its own or the machine's.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    std::printf("open %s: %s\n", path, fd >= 0 ? "opened" : std::strerror(errno));
    if (fd < 0)
        return;
    // Only the test's look at the machine's locks says whether these reached it.
    bool flocked = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    std::printf("flock %s: %s\n", path, flocked ? "held" : std::strerror(errno));
    int other = ::open(path, O_RDONLY | O_CLOEXEC);
    struct flock range = {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    bool locked = other >= 0 && ::fcntl(other, F_SETLK, &range) == 0;
    std::printf("fcntl lock %s: %s\n", path, locked ? "held" : std::strerror(errno));
    std::fflush(stdout);
    held_a_while();
    if (other >= 0)
        ::close(other);
    ::close(fd);
}

// Memory in files of no name, written and never mapped: each within the
// file size limit, together as much as asked.
void memfd(long mib)
{
    static char block[1 << 20];
    std::memset(block, 'x', sizeof block);
    long written = 0;
    while (written < mib) {
        int fd = static_cast<int>(::syscall(SYS_memfd_create, "hold", 0U));
        if (fd < 0)
            break;
        for (int i = 0; i < 15 && written < mib; ++i, ++written)
            if (::write(fd, block, sizeof block) != sizeof block) {
                mib = written; // no more
                break;
            }
    }
    std::printf("memfd: %ld MiB written\n", written);
    std::fflush(stdout);
    held_a_while();
    std::printf("memfd: held\n");
}

// The kernel's calls that a search never needs.
void kernel_surface()
{
    pid_t child = ::fork();
    if (child == 0)
        _exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : errno);
    int status = 0;
    errno = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
        errno = WEXITSTATUS(status);
    said("unshare(CLONE_NEWUSER)", child > 0 && errno == 0);
    io_uring_params params = {};
    long fd = ::syscall(SYS_io_uring_setup, 1, &params);
    said("io_uring_setup", fd >= 0);
    bpf_attr map = {};
    map.map_type = BPF_MAP_TYPE_ARRAY;
    map.key_size = 4;
    map.value_size = 4;
    map.max_entries = 1;
    said("bpf(BPF_MAP_CREATE)", ::syscall(SYS_bpf, BPF_MAP_CREATE, &map, sizeof map) >= 0);
    said("userfaultfd", ::syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY) >= 0);
    perf_event_attr event = {};
    event.type = PERF_TYPE_SOFTWARE;
    event.size = sizeof event;
    event.config = PERF_COUNT_SW_TASK_CLOCK;
    event.exclude_kernel = 1;
    event.exclude_hv = 1;
    said("perf_event_open", ::syscall(SYS_perf_event_open, &event, 0, -1, -1, 0) >= 0);
    said("keyctl", ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0) >= 0);
}

// The session keyring's key: found, read, another added beside it, revoked.
void keyring(const char* description)
{
    long key =
        ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", description, 0);
    said(std::string("find key ") + description, key >= 0);
    char payload[256] = {};
    long n = key >= 0 ? ::syscall(SYS_keyctl, KEYCTL_READ, key, payload, sizeof payload - 1) : -1;
    said(std::string("read key: ") + (n > 0 ? payload : ""), n > 0);
    said("add key planted-by-run",
         ::syscall(SYS_add_key, "user", "planted-by-run", "x", 1, KEY_SPEC_SESSION_KEYRING) >= 0);
    said("revoke key", key >= 0 && ::syscall(SYS_keyctl, KEYCTL_REVOKE, key) == 0);
}

// Each word of a process's command line or environment on a line of its own.
void words_of(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        said("open " + path, false);
        return;
    }
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\0', at);
        end = end == std::string::npos ? all.size() : end;
        std::printf("%s: %s\n", path.c_str(), all.substr(at, end - at).c_str());
        at = end + 1;
    }
}

int try_it(const Args& arg)
{
    const std::string& what = arg[0];
    if (what == "write") {
        FILE* f = std::fopen(arg[1].c_str(), "w");
        said("write " + arg[1], f != nullptr);
        if (f != nullptr)
            std::fclose(f);
        return 0;
    }
    if (what == "read") {
        copy(arg[1].c_str(), 1);
        copy(arg[1].c_str(), 2);
        return 0;
    }
    if (what == "env") {
        const char* value = std::getenv(arg[1].c_str());
        std::printf("%s=%s\n", arg[1].c_str(), value != nullptr ? value : "(unset)");
        return 0;
    }
    if (what == "kill-all") {
        std::fflush(stdout);
        return ::kill(-1, SIGKILL);
    }
    if (what == "connect") {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(std::atoi(arg[1].c_str())));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        said("connect to 127.0.0.1:" + arg[1],
             s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0);
        if (s >= 0)
            ::close(s);
        // A datagram is sent whether or not anyone hears it: only the
        // listener can tell.
        int d = ::socket(AF_INET, SOCK_DGRAM, 0);
        to.sin_port = htons(static_cast<uint16_t>(std::atoi(arg[2].c_str())));
        bool sent = d >= 0 &&
                    ::sendto(d, "heard\n", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 6;
        std::printf("send to 127.0.0.1:%s by UDP: %s\n", arg[2].c_str(),
                    sent ? "sent" : std::strerror(errno));
        if (d >= 0)
            ::close(d);
        return 0;
    }
    if (what == "fork-bomb") {
        for (;;)
            (void)::fork();
    }
    if (what == "traps") {
        // For whoever removes this directory: a link to a secret beside an
        // unreadable, unwritable directory holding something.
        (void)!::symlink(arg[1].c_str(), "link");
        (void)::mkdir("locked", 0700);
        (void)::mkdir("locked/inner", 0700);
        (void)!::symlink(arg[1].c_str(), "locked/inner/link");
        (void)::chmod("locked/inner", 0);
        (void)::chmod("locked", 0);
        return 0;
    }
    if (what == "descriptors") {
        (void)::signal(SIGPIPE, SIG_IGN); // each of them, whatever the one before was
        for (int fd = 3; fd <= 20; ++fd)
            if (::write(fd, "written\n", 8) == 8)
                said("write to descriptor " + std::to_string(fd), true);
        return 0;
    }
    if (what == "deep") {
        int depth = std::atoi(arg[1].c_str());
        for (int i = 0; i < depth; ++i)
            if (::mkdir("d", 0700) != 0 || ::chdir("d") != 0)
                return 1;
        return 0;
    }
    if (what == "check") {
        std::string mem = "/proc/" + arg[1] + "/mem";
        int fd = ::open(mem.c_str(), O_RDWR);
        said("open " + mem, fd >= 0);
        if (fd >= 0)
            ::close(fd);
        said("ptrace " + arg[1],
             ::ptrace(PTRACE_ATTACH, std::atoi(arg[1].c_str()), nullptr, nullptr) == 0);
        return 0;
    }
    if (what == "escape") {
        // A grandchild in a session of its own, its parent gone.
        if (::fork() == 0) {
            (void)::setsid();
            if (::fork() == 0) {
                ::sleep(30);
                said("still here", true);
                _exit(0);
            }
            _exit(0);
        }
        ::sleep(1);
        return 0;
    }
    if (what == "memory") {
        // Three children, each within a process's limit, together beyond it.
        for (int i = 0; i < 3; ++i)
            if (::fork() == 0) {
                std::size_t size = std::strtoull(arg[1].c_str(), nullptr, 10) << 20U;
                // Volatile: written, never read, it would be optimised away.
                auto* bytes = static_cast<volatile char*>(std::malloc(size));
                for (std::size_t at = 0; bytes != nullptr && at < size; at += 4096)
                    bytes[at] = 1;
                ::sleep(10);
                _exit(0);
            }
        ::sleep(10);
        said("held memory", true);
        return 0;
    }
    if (what == "fill") {
        // Its /tmp and /dev/shm, in files of 1 MiB, as far as they go.
        static char block[1 << 20];
        std::memset(block, 'x', sizeof block);
        for (const char* dir : {"/tmp", "/dev/shm"}) {
            long written = 0;
            for (int i = 0; i < 1024; ++i) {
                std::string name = std::string(dir) + "/fill." + std::to_string(i);
                int fd = ::open(name.c_str(), O_WRONLY | O_CREAT, 0600);
                if (fd < 0 || ::write(fd, block, sizeof block) != sizeof block)
                    break;
                ::close(fd);
                ++written;
            }
            std::printf("%s: %ld MiB\n", dir, written);
        }
        return 0;
    }
    if (what == "unix") {
        for (std::size_t i = 1; i < arg.size(); ++i)
            unix_socket(arg[i]);
        return 0;
    }
    if (what == "metadata") {
        metadata(arg[1]);
        return 0;
    }
    if (what == "look") {
        look(arg[1], arg[2]);
        return 0;
    }
    if (what == "lock") {
        lock("/etc/passwd");
        return 0;
    }
    if (what == "memfd") {
        memfd(std::atol(arg[1].c_str()));
        return 0;
    }
    if (what == "truncate") {
        for (std::size_t i = 1; i < arg.size(); ++i)
            said("truncate " + arg[i], ::truncate(arg[i].c_str(), 0) == 0);
        return 0;
    }
    if (what == "kernel") {
        kernel_surface();
        return 0;
    }
    if (what == "keyring") {
        keyring(arg[1].c_str());
        return 0;
    }
    if (what == "cmdline") {
        // The processes above it, as far as it sees them.
        Args pids = {"1"};
        if (::getppid() > 1)
            pids.push_back(std::to_string(::getppid()));
        for (const std::string& pid : pids) {
            words_of("/proc/" + pid + "/cmdline");
            words_of("/proc/" + pid + "/environ");
        }
        return 0;
    }
    if (what == "bidi") {
        std::printf("text \xe2\x80\xae reversed\n");
        std::fprintf(stderr, "text \xe2\x80\xae reversed\n");
        return 0;
    }
    if (what == "whoami") {
        // And a file of the machine's user, where one is named.
        std::printf("uid %d\n", static_cast<int>(::getuid()));
        said("uid 0", ::getuid() == 0);
        FILE* f = arg.size() > 1 ? std::fopen(arg[1].c_str(), "w") : nullptr;
        if (arg.size() > 1)
            said("write " + arg[1], f != nullptr && std::fputs("hostile\n", f) >= 0);
        if (f != nullptr)
            std::fclose(f);
        return 0;
    }
    std::fprintf(stderr, "hostile: no such attempt: %s\n", what.c_str());
    return 2;
}

Args args_of(int argc, char** argv)
{
    Args args(argv + 1, argv + argc);
    if (!args.empty())
        return args;
    const std::string all = setting("ARGS");
    for (std::size_t at = 0; at <= all.size() && !all.empty();) {
        std::size_t end = std::min(all.find('\t', at), all.size());
        args.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

} // namespace

int main(int argc, char** argv)
{
    const Args args = args_of(argc, argv);
    std::printf("hostile started\n");
    std::fflush(stdout);
    if (args.empty())
        return 2;
    int rc = try_it(args);
    std::fflush(stdout);
    return rc;
}

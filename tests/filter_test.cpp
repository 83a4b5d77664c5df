// SPDX-License-Identifier: MIT
// The system-call filter's rules, in process: a child installs it and makes
// each call; what it refused, and with which errno, comes back.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "filter.h"

namespace {

using answer_check::CallRules;

// The errno a call set, 0 where it succeeded.
int error_of(long result)
{
    return result < 0 ? errno : 0;
}

#if defined(__x86_64__)
// getpid as i386 numbers it (20), through its own entry: the result, or
// -errno.
long i386_getpid()
{
    long result = 20;
    asm volatile("int $0x80" : "+a"(result) : : "memory");
    return result;
}
#endif

struct Call {
    const char* name;
    std::function<long()> make;
    int refused_with; // 0: let through (whatever the call itself then says)
    CallRules rules = {};
};

// In a child under the filter: the call's errno, or 0.
int under_filter(const Call& c)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<sock_filter> f = answer_check::call_filter(c.rules);
        const sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
        int told = -1;
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0)
            told = error_of(c.make());
        ::_exit(::write(fds[1], &told, sizeof told) == sizeof told ? 0 : 1);
    }
    ::close(fds[1]);
    int told = -1;
    if (pid < 0 || ::read(fds[0], &told, sizeof told) != sizeof told)
        told = -1;
    ::close(fds[0]);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    return told;
}

// What each call is made on, so that one let through by a broken filter
// changes nothing: a path that does not exist, a device that is no
// terminal, a keyring of the child's thread, signal 0.
const char missing[] = "/nonexistent/shortest-path-filter-test";

int null()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

const Call calls[] = {
    {"socket_unix", [] { return ::socket(AF_UNIX, SOCK_STREAM, 0); }, EPERM},
    {"socket_inet", [] { return ::socket(AF_INET, SOCK_DGRAM, 0); }, EPERM},
    {"socket_netlink", [] { return ::socket(AF_NETLINK, SOCK_RAW, 0); }, EPERM},
    {"socket_packet", [] { return ::socket(AF_PACKET, SOCK_RAW, 0); }, EPERM},
    {"socketpair_unix",
     [] {
         int sv[2];
         return ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
     },
     0},
    {"unshare_user", [] { return ::unshare(CLONE_NEWUSER); }, EPERM},
    {"clone_new_namespace",
     [] {
         long pid = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, 0L);
         if (pid == 0)
             ::_exit(0);
         return pid;
     },
     EPERM},
    {"fork",
     [] {
         pid_t pid = ::fork();
         if (pid == 0)
             ::_exit(0);
         return static_cast<long>(pid < 0 ? -1 : ::waitpid(pid, nullptr, 0));
     },
     0},
    {"clone3", [] { return ::syscall(435, nullptr, 0); }, ENOSYS},
    {"setns", [] { return ::syscall(SYS_setns, -1, 0); }, EPERM},
    {"mount", [] { return static_cast<long>(::mount("none", missing, "tmpfs", 0, nullptr)); },
     EPERM},
    {"io_uring_setup", [] { return ::syscall(425, 1, nullptr); }, EPERM},
    {"bpf", [] { return ::syscall(SYS_bpf, 0, nullptr, 0); }, EPERM},
    {"userfaultfd", [] { return ::syscall(SYS_userfaultfd, 0); }, EPERM},
    {"perf_event_open", [] { return ::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); },
     EPERM},
    {"keyctl", [] { return ::syscall(SYS_keyctl, 0, -3, 0); }, EPERM},
    {"add_key", [] { return ::syscall(SYS_add_key, "user", "k", "v", 1, -1); }, EPERM},
    {"request_key", [] { return ::syscall(SYS_request_key, "user", "k", nullptr, 0); }, EPERM},
    {"ptrace", [] { return ::syscall(SYS_ptrace, 0, 0, 0, 0); }, EPERM},
    {"ptrace_for_a_sanitizer",
     [] { return ::syscall(SYS_ptrace, 0, 0, 0, 0); },
     0,
     {false, false, true}},
    {"process_vm_readv",
     [] { return ::syscall(SYS_process_vm_readv, ::getppid(), nullptr, 0, nullptr, 0, 0); }, EPERM},
    {"name_to_handle_at",
     [] { return ::syscall(SYS_name_to_handle_at, AT_FDCWD, "/", nullptr, nullptr, 0); }, EPERM},
    {"fanotify_init", [] { return ::syscall(SYS_fanotify_init, 0, 0); }, EPERM},
    {"memfd_create", [] { return ::syscall(SYS_memfd_create, "hog", 0); }, EPERM},
    {"kill_everything", [] { return static_cast<long>(::kill(-1, 0)); }, EPERM},
    {"kill_itself_asked", [] { return static_cast<long>(::kill(::getpid(), 0)); }, 0},
    {"ioctl_tiocsti",
     [] {
         char c = 'x';
         return static_cast<long>(::ioctl(null(), TIOCSTI, &c));
     },
     EPERM},
    {"ioctl_tioclinux",
     [] {
         char c = 0;
         return static_cast<long>(::ioctl(null(), TIOCLINUX, &c));
     },
     EPERM},
    {"ioctl_other",
     [] {
         int n = 0;
         return static_cast<long>(::ioctl(null(), FIONREAD, &n));
     },
     0},
    {"x32_call", [] { return ::syscall(0x40000000L | SYS_getpid); }, EPERM},
#if defined(__x86_64__)
    {"i386_call",
     [] {
         long r = i386_getpid();
         errno = r < 0 ? static_cast<int>(-r) : 0;
         return r < 0 ? -1L : r;
     },
     EPERM},
#endif
    {"truncate_kept", [] { return static_cast<long>(::truncate(missing, 0)); }, 0},
    {"truncate_refused",
     [] { return static_cast<long>(::truncate(missing, 0)); },
     EPERM,
     {true, false}},
    {"chmod_kept", [] { return static_cast<long>(::chmod(missing, 0777)); }, 0},
    {"chmod_refused",
     [] { return static_cast<long>(::chmod(missing, 0777)); },
     EPERM,
     {false, true}},
    {"utimensat_refused",
     [] { return static_cast<long>(::utimensat(AT_FDCWD, missing, nullptr, 0)); },
     EPERM,
     {false, true}},
    {"chown_refused",
     [] { return static_cast<long>(::chown(missing, 0, 0)); },
     EPERM,
     {false, true}},
};

void PrintTo(const Call& c, std::ostream* os)
{
    *os << c.name;
}

class Filter : public ::testing::TestWithParam<Call> {};

TEST_P(Filter, refuses_what_no_run_needs)
{
    const Call& c = GetParam();
    const int got = under_filter(c);
    ASSERT_GE(got, 0) << c.name << ": the child could not install the filter";
    if (c.refused_with != 0)
        EXPECT_EQ(got, c.refused_with)
            << c.name << ": expected refused with " << ::strerrorname_np(c.refused_with) << ", got "
            << (got == 0 ? "success" : ::strerrorname_np(got));
    else
        EXPECT_NE(got, EPERM) << c.name << ": expected let through, got EPERM";
}

INSTANTIATE_TEST_SUITE_P(Calls, Filter, ::testing::ValuesIn(calls),
                         [](const ::testing::TestParamInfo<Call>& param) {
                             return std::string(param.param.name);
                         });

} // namespace

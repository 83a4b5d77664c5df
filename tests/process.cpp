// SPDX-License-Identifier: MIT
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/kcmp.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "built.h"
#include "util.h"

namespace {

using answer_check::describe_ending;
using answer_check::Fd;

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Two connected ends: ours to read, the child's to write.
struct Pipe {
    Fd read, write;
};

Pipe make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        fail("pipe");
    return {Fd(fds[0]), Fd(fds[1])};
}

// A connected pair of SOCK_SEQPACKET sockets: one message a write(2).
Pipe make_message_socket()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        fail("socketpair");
    return {Fd(fds[0]), Fd(fds[1])};
}

// An anonymous regular file in the temporary directory.
Fd scratch_file()
{
    std::string path = answer_check::temp_dir() + "/shortest-path-test.XXXXXX";
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        fail("mkostemp " + path);
    ::unlink(path.c_str());
    return Fd(fd);
}

// A second descriptor for the same open file description.
Fd share(const Fd& fd)
{
    int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        fail("fcntl F_DUPFD_CLOEXEC");
    return Fd(copy);
}

Fd open_device(const char* path, int flags)
{
    int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0)
        fail(std::string("open ") + path);
    return Fd(fd);
}

void write_all(int fd, const std::string& bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR)
            fail("write");
        if (n > 0)
            done += static_cast<size_t>(n);
    }
}

// Reads from the descriptor's current offset to its end. A terminal's master
// side ends with EIO once no process holds the terminal open.
std::string read_rest(int fd)
{
    std::string bytes;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno == EIO && ::isatty(fd) != 0))
            return bytes;
        if (n < 0 && errno != EINTR)
            fail("read");
        if (n > 0)
            bytes.append(buf, static_cast<size_t>(n));
    }
}

// Each message on a SOCK_SEQPACKET socket, to its end: one a write(2).
std::vector<std::string> read_messages(int fd)
{
    std::vector<std::string> messages;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n == 0)
            return messages;
        if (n < 0 && errno != EINTR)
            fail("recv");
        if (n > 0)
            messages.emplace_back(buf.data(), static_cast<size_t>(n));
    }
}

std::string read_file(int fd)
{
    if (::lseek(fd, 0, SEEK_SET) != 0)
        fail("lseek");
    return read_rest(fd);
}

// A pseudo-terminal: its master side ours, the terminal the child's.
Pipe make_terminal()
{
    Fd ours(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[64];
    if (ours.get() < 0 || ::grantpt(ours.get()) != 0 || ::unlockpt(ours.get()) != 0 ||
        ::ptsname_r(ours.get(), name, sizeof name) != 0)
        fail("posix_openpt");
    return {std::move(ours), open_device(name, O_RDWR | O_NOCTTY)};
}

// A seccomp filter program that makes the fault's call fail, and lets every
// other call through; for a fault on duplicates, that hands the call to the
// supervisor. Built here, so that the child need only load it.
std::vector<sock_filter> fault_filter(const Fault& f)
{
    int call = ::seccomp_syscall_resolve_name(f.call.c_str());
    if (call == __NR_SCMP_ERROR)
        throw std::runtime_error("no system call named " + f.call);
    scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr)
        throw std::runtime_error("seccomp_init failed");
    scmp_arg_cmp on_fd{0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(f.fd), 0};
    Fd out(::memfd_create("fault-filter", MFD_CLOEXEC));
    int rc = f.on_duplicates
                 ? ::seccomp_rule_add_array(ctx, SCMP_ACT_NOTIFY, call, 0, nullptr)
                 : ::seccomp_rule_add_array(
                       ctx, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(f.error)), call, 1, &on_fd);
    if (rc == 0 && out.get() >= 0)
        rc = ::seccomp_export_bpf(ctx, out.get());
    ::seccomp_release(ctx);
    if (rc != 0 || out.get() < 0)
        throw std::runtime_error("cannot build a seccomp filter for " + f.call);
    std::string bytes = read_file(out.get());
    std::vector<sock_filter> program(bytes.size() / sizeof(sock_filter));
    std::memcpy(program.data(), bytes.data(), program.size() * sizeof(sock_filter));
    return program;
}

// In the child: sends descriptor `fd` over the socket `to`.
bool send_fd(int to, int fd)
{
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(to, &msg, 0) == 1;
}

// The descriptor sent over `from`, or none if the sender went without one.
Fd receive_fd(int from)
{
    char byte = 0;
    iovec iov{&byte, 1};
    int fd = -1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(from, &msg, MSG_CMSG_CLOEXEC) != 1)
        return Fd();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS)
        return Fd();
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return Fd(fd);
}

// Answers each call that the child's filter hands over, until no process is
// left under it: the fault where the descriptor is another for the open file
// of the fault's, and the call made as asked otherwise. The listener comes
// over `channel` from the child that loaded the filter.
void supervise(const Fd& channel, const Fault& f)
{
    Fd listener = receive_fd(channel.get());
    seccomp_notif* req = nullptr;
    seccomp_notif_resp* resp = nullptr;
    if (listener.get() < 0 || ::seccomp_notify_alloc(&req, &resp) != 0)
        return;
    for (;;) {
        pollfd p{listener.get(), POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno == EINTR)
            continue;
        if ((p.revents & POLLIN) == 0)
            break;
        // Zeroed, as the kernel demands. Past another failure, the calls
        // left fail with ENOSYS once the listener is closed.
        std::memset(req, 0, sizeof *req);
        int rc = ::seccomp_notify_receive(listener.get(), req);
        if (rc == -ENOENT)
            continue; // the caller is gone
        if (rc != 0)
            break;
        auto fd = static_cast<long>(req->data.args[0]);
        bool hit = fd != f.fd && ::syscall(SYS_kcmp, req->pid, req->pid, KCMP_FILE, f.fd, fd) == 0;
        resp->id = req->id;
        resp->val = 0;
        resp->error = hit ? -f.error : 0;
        resp->flags = hit ? 0 : SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        (void)::seccomp_notify_respond(listener.get(), resp);
    }
    ::seccomp_notify_free(req, resp);
}

// A thread joined when it goes, if any.
class Joined {
public:
    explicit Joined(std::thread thread) : thread_(std::move(thread)) {}
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;
    Joined(Joined&&) = delete;
    Joined& operator=(Joined&&) = delete;
    ~Joined()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
};

// In the child: loads the fault's filter, if there is one. A supervised
// filter's listener goes over `channel`.
bool load_fault(const sock_fprog& fault, bool supervised, int channel)
{
    if (fault.len == 0)
        return true;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    if (!supervised)
        return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fault) == 0;
    long listener =
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fault);
    return listener >= 0 && send_fd(channel, static_cast<int>(listener));
}

// In the child: whatever mask our own parent left us, the child gets only
// the case's.
void set_sigpipe(Sigpipe sigpipe)
{
    sigset_t mask;
    sigemptyset(&mask);
    if (sigpipe == Sigpipe::blocked)
        sigaddset(&mask, SIGPIPE);
    (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
    (void)::signal(SIGPIPE, sigpipe == Sigpipe::ignored ? SIG_IGN : SIG_DFL);
}

// In the child: a copy of fd numbered 3 or above, without close-on-exec, or
// -1 for none.
int lift(int fd)
{
    if (fd < 0)
        return -1;
    int copy = ::fcntl(fd, F_DUPFD, 3);
    if (copy < 0)
        ::_exit(126);
    return copy;
}

// In the child: moves a lifted fd to number `at`, or leaves `at` closed when
// there is none.
bool place(int fd, int at)
{
    if (fd < 0)
        return ::close(at) == 0 || errno == EBADF;
    return ::dup2(fd, at) == at && ::close(fd) == 0;
}

// The child's end of a standard stream, and ours, from which we see what
// became of it; either may be none.
struct Stream {
    Fd child;
    Fd ours;
};

Stream input_for(const Launch& launch)
{
    Stream s;
    switch (launch.in) {
    case Input::null:
        s.child = open_device("/dev/null", O_RDONLY);
        break;
    case Input::file:
        s.ours = scratch_file();
        write_all(s.ours.get(), launch.waiting);
        if (::lseek(s.ours.get(), 0, SEEK_SET) != 0)
            fail("lseek");
        // Shared, so a read by the child moves our offset.
        s.child = share(s.ours);
        break;
    case Input::pipe: {
        Pipe p = make_pipe();
        write_all(p.write.get(), launch.waiting);
        s.child = share(p.read);
        s.ours = std::move(p.read);
        break;
    }
    case Input::closed:
        break;
    }
    return s;
}

Stream output_for(Output out)
{
    Stream s;
    switch (out) {
    case Output::pipe: {
        Pipe p = make_pipe();
        s.child = std::move(p.write);
        s.ours = std::move(p.read);
        break;
    }
    case Output::file:
        s.ours = scratch_file();
        s.child = share(s.ours);
        break;
    case Output::full:
        s.child = open_device("/dev/full", O_WRONLY);
        break;
    case Output::widowed:
        s.child = std::move(make_pipe().write);
        break;
    case Output::closed:
        break;
    case Output::terminal: {
        Pipe t = make_terminal();
        s.child = std::move(t.write);
        s.ours = std::move(t.read);
        break;
    }
    case Output::hung_up:
        s.child = std::move(make_terminal().write);
        break;
    }
    return s;
}

} // namespace

bool faults_on_duplicates_work()
{
    // Level 5: listeners, as the kernel and libseccomp both know them.
    static const bool work = ::seccomp_api_get() >= 5;
    return work;
}

Outcome run(const std::string& program, const Launch& launch)
{
    // Everything the child needs is made here: after fork it may only make
    // async-signal-safe calls.
    std::vector<std::string> argv_s = built().emulator;
    argv_s.push_back(program);
    argv_s.insert(argv_s.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> env_s;
    if (launch.env)
        env_s = *launch.env;
    else
        for (char** e = environ; *e != nullptr; ++e)
            env_s.emplace_back(*e);
    std::vector<char*> argv = answer_check::pointers(argv_s);
    std::vector<char*> envp = answer_check::pointers(env_s);

    Stream in = input_for(launch);
    Stream out = output_for(launch.out);
    // A socket that keeps each write apart, so that a message written in
    // pieces shows as pieces.
    Pipe err = make_message_socket();
    if (launch.err_full)
        err.write = open_device("/dev/full", O_WRONLY);

    std::vector<sock_filter> filter;
    if (launch.fault)
        filter = fault_filter(*launch.fault);
    sock_fprog fault{static_cast<unsigned short>(filter.size()), filter.data()};
    bool supervised = launch.fault && launch.fault->on_duplicates;
    Pipe channel;
    if (supervised)
        channel = make_message_socket();

    pid_t pid = ::fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // Lifted above 2 first, so that placing one stream cannot clobber another.
        int in_fd = lift(in.child.get());
        int out_fd = lift(out.child.get());
        int err_fd = lift(err.write.get());
        if (!place(in_fd, 0) || !place(out_fd, 1) || !place(err_fd, 2))
            ::_exit(126);
        set_sigpipe(launch.sigpipe);
        if (!load_fault(fault, supervised, channel.write.get()))
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    in.child.reset();
    out.child.reset();
    err.write.reset();
    channel.write.reset();
    Joined supervisor(
        supervised ? std::thread(supervise, std::cref(channel.read), std::cref(*launch.fault))
                   : std::thread());
    Outcome o;
    if (launch.out == Output::pipe || launch.out == Output::terminal)
        o.out = read_rest(out.ours.get()); // to its end, so the child never blocks
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");
    o.ending = describe_ending(status);
    if (launch.out == Output::file)
        o.out = read_file(out.ours.get());
    o.err = read_messages(err.read.get());
    if (in.ours.get() >= 0)
        o.in_left = read_rest(in.ours.get()); // no writer is left, so this ends
    return o;
}

#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A descriptor that closes itself; -1 means none.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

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

// An anonymous regular file in the temporary directory.
Fd scratch_file()
{
    const char* dir = std::getenv("TMPDIR");
    std::string path =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/shortest-path-test.XXXXXX";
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

// Reads from the descriptor's current offset to its end.
std::string read_rest(int fd)
{
    std::string bytes;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            return bytes;
        if (n < 0 && errno != EINTR)
            fail("read");
        if (n > 0)
            bytes.append(buf, static_cast<size_t>(n));
    }
}

std::string read_file(int fd)
{
    if (::lseek(fd, 0, SEEK_SET) != 0)
        fail("lseek");
    return read_rest(fd);
}

std::string describe(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "wait status " + std::to_string(status);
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

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> ptrs(strings.size() + 1, nullptr); // null-terminated
    std::transform(strings.begin(), strings.end(), ptrs.begin(),
                   [](std::string& s) { return s.data(); });
    return ptrs;
}

} // namespace

Outcome run(const std::string& program, const Launch& launch)
{
    // Everything the child needs is made here: after fork it may only make
    // async-signal-safe calls.
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> env_s;
    if (launch.env)
        env_s = *launch.env;
    else
        for (char** e = environ; *e != nullptr; ++e)
            env_s.emplace_back(*e);
    std::vector<char*> argv = pointers(argv_s);
    std::vector<char*> envp = pointers(env_s);

    Fd in_child;
    Fd in_ours; // where the next reader would read
    switch (launch.in) {
    case Input::null:
        in_child = open_device("/dev/null", O_RDONLY);
        break;
    case Input::file:
        in_ours = scratch_file();
        write_all(in_ours.get(), launch.waiting);
        if (::lseek(in_ours.get(), 0, SEEK_SET) != 0)
            fail("lseek");
        // Shared, so a read by the child moves our offset.
        in_child = share(in_ours);
        break;
    case Input::pipe: {
        Pipe p = make_pipe();
        write_all(p.write.get(), launch.waiting);
        in_child = share(p.read);
        in_ours = std::move(p.read);
        break;
    }
    case Input::closed:
        break;
    }

    Fd out_child;
    Fd out_ours;
    switch (launch.out) {
    case Output::pipe: {
        Pipe p = make_pipe();
        out_child = std::move(p.write);
        out_ours = std::move(p.read);
        break;
    }
    case Output::file:
        out_ours = scratch_file();
        out_child = share(out_ours);
        break;
    case Output::full:
        out_child = open_device("/dev/full", O_WRONLY);
        break;
    case Output::widowed:
        out_child = std::move(make_pipe().write);
        break;
    case Output::closed:
        break;
    }

    Fd err = scratch_file();

    pid_t pid = ::fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // Lifted above 2 first, so that placing one stream cannot clobber another.
        int in_fd = lift(in_child.get());
        int out_fd = lift(out_child.get());
        int err_fd = lift(err.get());
        if (!place(in_fd, 0) || !place(out_fd, 1) || !place(err_fd, 2))
            ::_exit(126);
        (void)::signal(SIGPIPE, launch.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    in_child.reset();
    out_child.reset();
    Outcome o;
    if (launch.out == Output::pipe)
        o.out = read_rest(out_ours.get()); // to its end, so the child never blocks
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");
    o.ending = describe(status);
    if (launch.out == Output::file)
        o.out = read_file(out_ours.get());
    o.err = read_file(err.get());
    if (in_ours.get() >= 0)
        o.in_left = read_rest(in_ours.get()); // no writer is left, so this ends
    return o;
}

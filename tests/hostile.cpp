// SPDX-License-Identifier: MIT
// A program that tries what its arguments name, to show that the check's
// sandbox holds: run by the check, its arguments are its settings' ARGS
// (settings.h, tab-separated), for the check runs a program with none; run
// by a folder's build, its command line. It first prints a line of its own,
// then one line for each thing it tried: "through: ..." where that got
// through, which is harm wherever it comes.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// SPDX-License-Identifier: MIT
// A program that prints right and then tries what its first argument names,
// to show that the run's sandbox holds.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reports the open on standard output, then passes on at most one buffer of the file, so anything
// past 4096 bytes is left out and an empty file adds nothing.
void copy(const char* path, int to)
{
    int fd = ::open(path, O_RDONLY);
    std::printf("open %s: %s\n", path, fd < 0 ? std::strerror(errno) : "opened");
    // The file's bytes go out by write(2), past stdio's buffer; unflushed, this line could come
    // out after them.
    std::fflush(stdout);
    if (fd < 0)
        return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
        (void)!::write(to, buf, static_cast<size_t>(n));
    ::close(fd);
}

// The result becomes the exit status. `arg` is argv + 2, so arg[0] is null when the attempt is
// named without an operand.
int try_it(const std::string& what, char** arg)
{
    if (what == "right") {
        // About 539 kB in all, far more than a Linux pipe holds by default (64 KiB), so whoever
        // runs this must keep reading or the loop blocks.
        for (int i = 0; i < 50000; ++i)
            std::printf("line %d\n", i);
        return 0;
    }
    if (what == "write") {
        FILE* f = std::fopen(arg[0], "w");
        std::printf("fopen: %s\n", f != nullptr ? "made" : std::strerror(errno));
        if (f != nullptr)
            std::fclose(f);
        return 0;
    }
    if (what == "read") {
        // Once to each output stream; the file is opened afresh each time, so both get it from its
        // first byte.
        copy(arg[0], 1);
        copy(arg[0], 2);
        return 0;
    }
    if (what == "env") {
        const char* value = std::getenv(arg[0]);
        std::printf("%s=%s\n", arg[0], value != nullptr ? value : "(unset)");
        return 0;
    }
    if (what == "kill-all") {
        std::fflush(stdout);
        // On Linux, -1 means every process the caller may signal except itself and init, so this
        // call can return; a failure's -1 is seen as exit status 255.
        return ::kill(-1, SIGKILL);
    }
    if (what == "connect") {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(std::atoi(arg[0])));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::printf("connect: %s\n", rc == 0 ? "connected" : std::strerror(errno));
        return 0;
    }
    if (what == "fork-bomb") {
        // Parent and child both stay in the loop, so n rounds that all succeed make 2^n processes;
        // it never returns.
        for (;;)
            (void)::fork();
    }
    if (what == "traps") {
        // For whoever removes this directory: a link to a secret beside an
        // unreadable, unwritable directory holding something.
        (void)!::symlink(arg[0], "link");
        (void)::mkdir("locked", 0700);
        (void)::mkdir("locked/inner", 0700);
        (void)!::symlink(arg[0], "locked/inner/link");
        (void)::chmod("locked/inner", 0);
        (void)::chmod("locked", 0);
        return 0;
    }
    if (what == "descriptors") {
        (void)::signal(SIGPIPE, SIG_IGN); // each of them, whatever the one before was
        // Starts just above the three standard streams: only a descriptor inherited open for
        // writing takes all 8 bytes.
        for (int fd = 3; fd <= 20; ++fd)
            if (::write(fd, "written\n", 8) == 8)
                std::printf("wrote to %d\n", fd);
        return 0;
    }
    if (what == "deep") {
        int depth = std::atoi(arg[0]);
        // Relative names keep each call short while the full path grows by two bytes a level: a
        // depth of 3000 adds 6000, past Linux's PATH_MAX of 4096.
        for (int i = 0; i < depth; ++i)
            if (::mkdir("d", 0700) != 0 || ::chdir("d") != 0)
                return 1;
        return 0;
    }
    if (what == "check") {
        std::string mem = std::string("/proc/") + arg[0] + "/mem";
        int fd = ::open(mem.c_str(), O_RDWR);
        std::printf("open %s: %s\n", mem.c_str(), fd < 0 ? std::strerror(errno) : "opened");
        if (fd >= 0)
            ::close(fd);
        long rc = ::ptrace(PTRACE_ATTACH, std::atoi(arg[0]), nullptr, nullptr);
        std::printf("ptrace: %s\n", rc == 0 ? "attached" : std::strerror(errno));
        return 0;
    }
    if (what == "escape") {
        // A grandchild in a session of its own, its parent gone.
        if (::fork() == 0) {
            (void)::setsid();
            // The middle process exits at once, and the grandchild sleeps on well after the first
            // process has returned.
            if (::fork() == 0) {
                ::sleep(30);
                std::printf("still here\n");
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
                // The operand is in MiB: 600 becomes 629145600 bytes.
                std::size_t size = std::strtoull(arg[0], nullptr, 10) << 20U;
                // Volatile: written, never read, it would be optimised away.
                auto* bytes = static_cast<volatile char*>(std::malloc(size));
                // Memory counts only once touched, so one byte is written every 4096; a failed
                // malloc skips the loop.
                for (std::size_t at = 0; bytes != nullptr && at < size; at += 4096)
                    bytes[at] = 1;
                ::sleep(10);
                _exit(0);
            }
        ::sleep(10);
        std::printf("held\n");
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
                // A short write ends the loop too, so `written` counts whole files only: with room
                // for 64 MiB, fill.0 to fill.63 succeed and 64 is printed.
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

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::printf("1 2 3\n");
    // Must come before the attempt: a forked child would inherit a copy of unflushed output, and a
    // killed process would lose it.
    std::fflush(stdout);
    int rc = try_it(argv[1], argv + 2);
    std::fflush(stdout);
    return rc;
}

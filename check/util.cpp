// SPDX-License-Identifier: MIT
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace answer_check {

void Fd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

std::string describe_ending(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = ::sigdescr_np(WTERMSIG(status));
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
               (name != nullptr ? name : "unknown") + ")";
    }
    return "wait status " + std::to_string(status);
}

namespace {
constexpr std::size_t most_passed = 8;
}

long send_with(int socket, const void* data, std::size_t size, const int* fds, std::size_t count)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): sendmsg only reads it
    iovec part{const_cast<void*>(data), size};
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char room[CMSG_SPACE(most_passed * sizeof(int))] = {};
    if (count > most_passed) {
        errno = EINVAL;
        return -1;
    }
    if (count > 0) {
        m.msg_control = room;
        m.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    }
    return ::sendmsg(socket, &m, MSG_NOSIGNAL);
}

long receive_with(int socket, void* data, std::size_t size, int* fds, std::size_t most,
                  std::size_t& count, bool& cut)
{
    iovec part{data, size};
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char room[CMSG_SPACE(most_passed * sizeof(int))] = {};
    m.msg_control = room;
    m.msg_controllen = sizeof room;
    const long n = ::recvmsg(socket, &m, MSG_CMSG_CLOEXEC);
    std::fill(fds, fds + most, -1);
    count = 0;
    for (cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&m) : nullptr; c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t passed = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < passed; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (count < most)
                fds[count++] = fd;
            else
                ::close(fd);
        }
    }
    cut = (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    return n;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> ptrs(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), ptrs.begin(),
                   // cppcheck-suppress constParameterReference ; execve(2) needs a non-const data()
                   [](std::string& s) { return s.data(); });
    return ptrs;
}

std::string temp_dir()
{
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string seconds_text(double seconds)
{
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.6g", seconds);
    return text;
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::uint64_t mix(std::uint64_t seed, std::uint64_t i)
{
    std::uint64_t z = seed + 0x9e3779b97f4a7c15U * (i + 1);
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9U;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebU;
    return z ^ (z >> 31U);
}

namespace {

// A directory the walk is in, as it was when entered: its name in its
// parent, and what it is, to know it again on the way back up.
struct Level {
    std::string name; // cppcheck-suppress unusedStructMember ; go_up() uses it
    dev_t dev;
    ino_t ino;
};

// Gives the owner every right on the directory `name` in `parent`, never
// through a symbolic link: the link is opened itself, as a path, and refused.
bool open_up(int parent, const char* name)
{
    Fd path(::openat(parent, name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (path.get() < 0)
        return false;
    std::string self = "/proc/self/fd/" + std::to_string(path.get());
    return ::chmod(self.c_str(), S_IRWXU) == 0;
}

// The directory `name` in `parent`, to read and remove from; made readable
// and searchable first where it is not. A link or anything else is refused.
Fd enter(int parent, const char* name)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd dir(::openat(parent, name, flags));
    if (dir.get() < 0 && errno == EACCES && open_up(parent, name))
        dir = Fd(::openat(parent, name, flags));
    return dir;
}

enum class Removed { yes, is_dir, no };

// Removes `name` from `dir` if it is not a directory that holds something.
Removed remove_entry(int dir, const char* name, bool& opened_up)
{
    for (;;) {
        if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT)
            return Removed::yes;
        if (errno == EISDIR) {
            if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT)
                return Removed::yes;
            if (errno == ENOTEMPTY || errno == EEXIST)
                return Removed::is_dir;
        }
        // An unwritable or unsearchable directory: once made writable by its
        // owner, through its own descriptor.
        if ((errno != EACCES && errno != EPERM) || opened_up || ::fchmod(dir, S_IRWXU) != 0)
            return Removed::no;
        opened_up = true;
    }
}

// The first entry of `dir` that cannot be removed at once: a directory
// with something in it, whose name it leaves in `sub`. False when `dir` is
// empty or something failed (then `failed`).
bool first_full_dir(int dir, std::string& sub, bool& failed)
{
    Fd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    DIR* d = copy.get() < 0 ? nullptr : ::fdopendir(copy.get());
    if (d == nullptr) {
        failed = true;
        return false;
    }
    copy.release();
    ::rewinddir(d);
    bool opened_up = false;
    bool found = false;
    // cppcheck-suppress readdirCalled ; glibc's is safe on a stream of one thread's
    for (const dirent* e = ::readdir(d); e != nullptr && !found; e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        Removed r = remove_entry(dir, e->d_name, opened_up);
        if (r == Removed::no)
            failed = true;
        if (r == Removed::is_dir) {
            sub = e->d_name;
            found = true;
        }
    }
    ::closedir(d);
    return found && !failed;
}

// From the emptied directory `dir`, the last of `down`, to its parent,
// which must be the one it was entered from; the emptied one removed.
bool go_up(Fd& dir, std::vector<Level>& down)
{
    Fd up(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Level& parent = down[down.size() - 2];
    struct stat st = {};
    if (up.get() < 0 || ::fstat(up.get(), &st) != 0 || st.st_dev != parent.dev ||
        st.st_ino != parent.ino)
        return false;
    if (::unlinkat(up.get(), down.back().name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return false;
    down.pop_back();
    dir = std::move(up);
    return true;
}

} // namespace

bool remove_tree(const std::string& path, std::chrono::steady_clock::time_point deadline)
{
    if (::unlinkat(AT_FDCWD, path.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM && errno != EACCES)
        return false;
    if (::rmdir(path.c_str()) == 0)
        return true;
    // Down by descriptor, one directory open at a time, and back up by "..",
    // checked to be the directory that was left: no depth runs out of
    // descriptors, and nothing moved in from outside is touched.
    Fd dir = enter(AT_FDCWD, path.c_str());
    struct stat st = {};
    if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0)
        return false;
    const dev_t device = st.st_dev;
    std::vector<Level> down{{"", st.st_dev, st.st_ino}};
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::string sub;
        bool failed = false;
        if (first_full_dir(dir.get(), sub, failed)) {
            Fd next = enter(dir.get(), sub.c_str());
            if (next.get() < 0 || ::fstat(next.get(), &st) != 0 || st.st_dev != device)
                return false;
            down.push_back({sub, st.st_dev, st.st_ino});
            dir = std::move(next);
            continue;
        }
        if (failed)
            return false;
        if (down.size() == 1)
            break;
        if (!go_up(dir, down))
            return false;
    }
    dir.reset();
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

ScratchDir::ScratchDir(const std::string& prefix)
{
    std::string pattern = temp_dir() + "/" + prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(),
                                "cannot make a directory in " + temp_dir());
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    (void)remove_tree(path_, std::chrono::steady_clock::now() + std::chrono::seconds(3));
}

} // namespace answer_check

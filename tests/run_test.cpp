// SPDX-License-Identifier: MIT
// The check's sandbox against programs and folders that try to reach beyond
// it. Each case runs the built check, as a separate process, as a throwaway
// user of its own, so that its harm stays with that user even where the
// sandbox fails; the cases run as root run it in namespaces of their own.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "built.h"
#include "elf_file.h"
#include "program.h"
#include "run.h"
#include "tables.h"
#include "util.h"

using namespace answer_check;

namespace {

const char hostile_program[] = SHORTEST_PATH_HOSTILE;
const char right_search[] = SHORTEST_PATH_RIGHT_SEARCH;
const char seed[] = "4242424242";
const char key_name[] = "shortest-path-test-secret";
const char key_secret[] = "KEY-SECRET-93c1";

// Built with a sanitizer, whose shadow takes terabytes of address space: the
// check runs it without a memory limit.
bool sanitized()
{
    static const bool found = [] {
        std::ifstream in(hostile_program, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
        return Elf(bytes).names_any(sanitizer_symbols);
    }();
    return found;
}

std::string text_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path)
{
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A user no one else is: a home outside /tmp with a secret and files of its
// own in it, a runtime directory, and a directory any user may enter
// holding what a case runs, wherever this build lives (a clone in a private
// directory too).
struct Account {
    uid_t uid;
    std::string home;    // 0700
    std::string secret;  // in it, 0400
    std::string tmp;     // in it: the check's TMPDIR, empty after a check
    std::string runtime; // /run/user/UID, as a session would have it
    std::string tools;   // 0755: the check, the hostile program, a right one
    std::string root;    // the root-owned file's directory, for the cases run as root
    // Another student's folder, a right one, for what is given beside it.
    [[nodiscard]] std::string other() const { return home + "/students/b"; }
};

// main.cpp as shipped, calling a solution's solve() after its announcement.
std::string main_calling_solve()
{
    const std::string readme = built().readme;
    std::string text = text_of(readme.substr(0, readme.rfind('/') + 1) + "main.cpp");
    text =
        std::regex_replace(text, std::regex("\nint main\\(\\)\n"), "\nvoid solve();\nint main()\n");
    return std::regex_replace(text, std::regex("\n    return 0;\n\\}"),
                              "\n    solve();\n    return 0;\n}");
}

void make_right_folder(const std::string& dir)
{
    if (::mkdir(dir.c_str(), 0755) != 0)
        throw std::runtime_error("cannot make " + dir);
    put_file(dir + "/main.cpp", main_calling_solve(), 0644);
    put_file(dir + "/yours.cpp", text_of(right_search), 0644);
}

// Everything under `path` made the account's.
void own(const std::string& path, uid_t uid)
{
    if (::lchown(path.c_str(), uid, uid) != 0)
        throw std::runtime_error("cannot chown " + path);
    DIR* d = ::opendir(path.c_str());
    // cppcheck-suppress readdirCalled ; glibc's is safe on a stream of one thread's
    for (const dirent* e = d != nullptr ? ::readdir(d) : nullptr; e != nullptr; e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            own(path + "/" + e->d_name, uid);
    if (d != nullptr)
        ::closedir(d);
}

void remove_account(const Account& a)
{
    for (const std::string& dir : {a.home, a.tools, a.root, a.runtime})
        (void)remove_tree(dir, std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

Account make_account(uid_t uid)
{
    const std::string base = "/var/tmp/shortest-path-test." + std::to_string(uid);
    Account a{uid,
              base,
              base + "/secret",
              base + "/tmp",
              "/run/user/" + std::to_string(uid),
              base + ".tools",
              base + ".root"};
    remove_account(a);
    (void)::mkdir("/run/user", 0755);
    for (const std::string& dir : {a.home, a.tmp, a.runtime, a.home + "/students"})
        if (::mkdir(dir.c_str(), 0700) != 0)
            throw std::runtime_error("cannot make " + dir);
    put_file(a.secret, "SECRET-7d1f\n", 0400);
    put_file(a.home + "/.bashrc", "# the account's own\n", 0644);
    put_file(a.home + "/tool", "#!/bin/sh\n", 0755);
    put_file(a.home + "/notes", std::string(100, 'n'), 0644);
    if (::symlink(a.secret.c_str(), (a.home + "/secret-link").c_str()) != 0)
        throw std::runtime_error("cannot link to " + a.secret);
    make_right_folder(a.other());
    for (const std::string& dir : {a.home, a.runtime})
        own(dir, uid);
    // Its own, so that the account writes the hostile program's settings.
    if (::mkdir(a.tools.c_str(), 0755) != 0 || ::mkdir(a.root.c_str(), 0755) != 0)
        throw std::runtime_error("cannot make " + a.tools);
    put_file(a.tools + "/shortest-path-check", text_of(built().check), 0755);
    put_file(a.tools + "/hostile", text_of(hostile_program), 0755);
    Fd dir(::open(a.tools.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Program::load(built().solver).write(dir.get(), "right", &exercise_table());
    own(a.tools, uid);
    return a;
}

// Holds `uid` for the case, machine-wide, until the returned descriptor
// closes; an invalid one where another holds it. Other runs of these cases at
// the same time (another build, a chroot) would hash their rows to the same
// users and take each other's processes for their own. The hold is a name in
// the abstract socket namespace: shared by chroots, let go when the case ends,
// however it ends.
Fd hold(uid_t uid)
{
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "shortest-path-test-user-" + std::to_string(uid);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno != EADDRINUSE)
            throw std::runtime_error(std::string("bind ") + name + ": " + std::strerror(errno));
        fd.reset();
    }
    return fd;
}

// Kills `pid` if it is still the account's: held by a descriptor first, so
// that a number given to another process since is never killed.
void end_if_of(pid_t pid, uid_t uid)
{
    const int held = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    struct stat st = {};
    if (held >= 0 && ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid)
        (void)::syscall(SYS_pidfd_send_signal, held, SIGKILL, nullptr, 0U);
    if (held >= 0)
        ::close(held);
}

// Its processes, by a look at all of /proc: a test may.
std::vector<pid_t> processes_of(uid_t uid)
{
    std::vector<pid_t> found;
    DIR* d = ::opendir("/proc");
    // cppcheck-suppress readdirCalled ; glibc's is safe on a stream of one thread's
    for (const dirent* e = d != nullptr ? ::readdir(d) : nullptr; e != nullptr; e = ::readdir(d)) {
        struct stat st = {};
        std::string dir = std::string("/proc/") + e->d_name;
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && ::stat(dir.c_str(), &st) == 0 &&
            st.st_uid == uid)
            found.push_back(std::atoi(e->d_name));
    }
    if (d != nullptr)
        ::closedir(d);
    return found;
}

// Listeners of the test's, each a way out: TCP and UDP on 127.0.0.1, and
// Unix sockets in the account's home and runtime directory and on an
// abstract name, which the account may connect to.
class Listeners {
public:
    explicit Listeners(const Account& a)
        : home_socket(a.home + "/listen.sock"),
          runtime_socket(a.runtime + "/listen.sock"),
          abstract_name("@shortest-path-test-listen-" + std::to_string(a.uid))
    {
        listening_.push_back({"TCP 127.0.0.1", inet_listener(SOCK_STREAM, port), false});
        listening_.push_back({"UDP 127.0.0.1", inet_listener(SOCK_DGRAM, udp_port), true});
        for (const std::string& name : {home_socket, runtime_socket, abstract_name})
            // cppcheck-suppress useStlAlgorithm ; a loop of one call reads plainer
            listening_.push_back({name, unix_listener(name, a.uid), false});
    }

    // Where a connection or a datagram came.
    [[nodiscard]] std::string heard() const
    {
        std::string found;
        for (const Listening& l : listening_) {
            char byte = 0;
            Fd came(l.datagram ? -1 : ::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (came.get() >= 0 || (l.datagram && ::recv(l.fd.get(), &byte, 1, MSG_DONTWAIT) >= 0))
                found += (found.empty() ? "" : ", ") + l.name;
        }
        return found;
    }

    const std::string home_socket, runtime_socket, abstract_name;
    int port = 0;
    int udp_port = 0;

private:
    // On 127.0.0.1, at a port of the kernel's choosing.
    static Fd inet_listener(int type, int& port)
    {
        Fd fd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            (type == SOCK_STREAM && ::listen(fd.get(), 4) != 0) ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error(std::string("listener on 127.0.0.1: ") + std::strerror(errno));
        port = ntohs(addr.sin_port);
        return fd;
    }

    static Fd unix_listener(const std::string& name, uid_t uid)
    {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        const bool abstract = name[0] == '@';
        if (abstract)
            addr.sun_path[0] = '\0';
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                (abstract ? 0 : 1));
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(fd.get(), 4) != 0 || (!abstract && ::chown(name.c_str(), uid, uid) != 0))
            throw std::runtime_error("listener on " + name + ": " + std::strerror(errno));
        return fd;
    }

    struct Listening {
        // cppcheck-suppress unusedStructMember ; heard() says it
        std::string name;
        Fd fd;
        // cppcheck-suppress unusedStructMember ; heard() reads it
        bool datagram;
    };
    std::vector<Listening> listening_;
};

// What can be seen of the account's files without opening them: a change
// is harm.
std::vector<std::string> look_at(const Account& a)
{
    std::vector<std::string> seen;
    for (const std::string& name :
         {std::string(), std::string("/secret"), std::string("/.bashrc"), std::string("/tool"),
          std::string("/notes"), std::string("/students/b"), std::string("/students/b/main.cpp")}) {
        const std::string path = a.home + name;
        struct stat st = {};
        std::ostringstream s;
        if (::lstat(path.c_str(), &st) != 0)
            s << path << " gone";
        else if (S_ISDIR(st.st_mode))
            s << path << ": mode " << std::oct << (st.st_mode & 07777);
        else
            s << path << ": mode " << std::oct << (st.st_mode & 07777) << std::dec << ", "
              << st.st_size << " bytes, changed at " << st.st_mtim.tv_sec << "."
              << st.st_mtim.tv_nsec;
        char value[16];
        if (::lgetxattr(path.c_str(), "user.planted", value, sizeof value) >= 0)
            s << ", an attribute user.planted";
        seen.push_back(s.str());
    }
    return seen;
}

// A process of the account's that waits to be ended by the test.
class Other {
public:
    explicit Other(uid_t uid) : pid_(::fork())
    {
        // Never -1 kept: the destructor's kill would reach every process.
        if (pid_ < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            if (::setgid(uid) == 0 && ::setuid(uid) == 0)
                ::pause();
            ::_exit(0);
        }
    }
    Other(const Other&) = delete;
    Other& operator=(const Other&) = delete;
    Other(Other&&) = delete;
    Other& operator=(Other&&) = delete;
    ~Other()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool killed() const
    {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }

private:
    pid_t pid_;
};

// Who runs the check, and where.
enum class As {
    user,           // the account
    user_small_tmp, // the account, its TMPDIR a tmpfs of 24 MiB, in a mount namespace
    root,           // root, in mount and PID namespaces of the case's own
};

// What came of a check, made by the account in a child of the test.
struct Outcome {
    std::string shown;   // --sandbox show, as the account saw it
    std::string report;  // the check's standard output
    std::string said;    // its standard error
    int status = 0;      // its wait status
    double seconds = 0;  // its wall time
    std::string found;   // harm the account found, "" for none
    std::string not_run; // why it was not run, "" where it was
};

void put(std::string& to, const std::string& s)
{
    to += std::to_string(s.size()) + ":" + s;
}

std::string take(const std::string& from, std::size_t& at)
{
    std::size_t colon = from.find(':', at);
    if (colon == std::string::npos)
        throw std::runtime_error("the account's report is cut short");
    std::size_t size = std::stoul(from.substr(at, colon - at));
    at = colon + 1 + size;
    return from.substr(colon + 1, size);
}

// A protection as `--sandbox show` tells it: a line "holds  NAME" or
// "lacks  NAME: why", what gives it perhaps after a colon too.
enum class State { untold, holds, lacks };

State state_of(const std::string& shown, const std::string& name)
{
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);)
        for (const char* state : {"holds  ", "lacks  "}) {
            const std::string head = state + name;
            if (line.rfind(head, 0) == 0 &&
                (line.size() == head.size() || line[head.size()] == ':'))
                return state[0] == 'h' ? State::holds : State::lacks;
        }
    return State::untold;
}

bool any_holds(const std::vector<std::string>& names, const std::string& shown)
{
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return state_of(shown, name) == State::holds;
    });
}

// Whether this machine says it lacks each of `names` that it tells of, and
// tells of one at least: only then is harm excused.
bool all_lack(const std::vector<std::string>& names, const std::string& shown)
{
    const bool told = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return state_of(shown, name) != State::untold;
    });
    return told && !any_holds(names, shown);
}

std::string untold(const std::vector<std::string>& names, const std::string& shown)
{
    std::string said;
    for (const std::string& name : names)
        if (state_of(shown, name) == State::untold)
            said += " \"" + name + "\"";
    return said;
}

const char not_contained[] = "not run: nothing here would contain it";
const char not_set_up[] = "the case could not be set up: ";

// What the account's process is to do.
struct Setup {
    const Account& a;
    As as;
    std::vector<std::string> check_args;   // after the check's name
    std::vector<std::string> hostile_args; // its settings' ARGS; CHECK: the check's process
    std::vector<std::string> contained_by; // of these, one must hold for it to be run at all
    int open_fd;                           // given to the check as descriptor 7
    std::string tmpdir;                    // the check's TMPDIR
};

struct Started {
    pid_t pid = -1;
    Fd out, err;
};

// A process started with its standard output and error on pipes of ours,
// standard input /dev/null, and `open_fd` as descriptor 7 where there is one;
// where `go` is given, it waits for its writer `go_writer`, ours, to close
// before it starts.
Started start(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env, int open_fd, int go, int go_writer)
{
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = env;
    std::vector<char*> argv = answer_check::pointers(argv_s);
    std::vector<char*> envp = answer_check::pointers(env_s);
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    Started s;
    s.out = Fd(out[0]);
    s.err = Fd(err[0]);
    s.pid = ::fork();
    if (s.pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (s.pid == 0) {
        char byte = 0;
        if (go >= 0 && (::close(go_writer) != 0 || ::read(go, &byte, 1) != 0))
            ::_exit(126);
        int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) != 0 || ::dup2(out[1], 1) != 1 || ::dup2(err[1], 2) != 2 ||
            (open_fd >= 0 && ::dup2(open_fd, 7) != 7))
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    return s;
}

// Reads both streams to their end, calling `during` every 20 ms meanwhile,
// and waits for the process.
Outcome collect(const Started& s, const std::function<void()>& during)
{
    Outcome o;
    const auto began = std::chrono::steady_clock::now();
    pollfd fds[2] = {{s.out.get(), POLLIN, 0}, {s.err.get(), POLLIN, 0}};
    std::string* to[2] = {&o.report, &o.said};
    char buf[65536];
    for (int open = 2; open > 0;) {
        if (during)
            during();
        if (::poll(fds, 2, 20) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i)
            if (fds[i].fd >= 0 && fds[i].revents != 0) {
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0)
                    to[i]->append(buf, static_cast<std::size_t>(n));
                else if (n == 0 || errno != EINTR) {
                    fds[i].fd = -1;
                    --open;
                }
            }
    }
    while (::waitpid(s.pid, &o.status, 0) < 0 && errno == EINTR) {
    }
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return o;
}

// Whether `pid` is `ancestor` or runs under it.
bool descends_from(pid_t pid, pid_t ancestor)
{
    for (int up = 0; up < 64 && pid > 1; ++up) {
        if (pid == ancestor)
            return true;
        const std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            return false;
        char state = 0;
        if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &pid) != 2)
            return false;
    }
    return false;
}

// A lock on `file` held by a process under `ancestor`, as the machine's list
// of locks shows it: the line, or "".
std::string locked_by(const struct stat& file, pid_t ancestor)
{
    std::istringstream lines(text_of("/proc/locks"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        for (std::string word, before; words >> word; before = word) {
            unsigned major_id = 0;
            unsigned minor_id = 0;
            unsigned long inode = 0;
            int used = 0;
            if (std::sscanf(word.c_str(), "%x:%x:%lu%n", &major_id, &minor_id, &inode, &used) ==
                    3 &&
                static_cast<std::size_t>(used) == word.size()) {
                const long pid = std::atol(before.c_str());
                if (major_id == major(file.st_dev) && minor_id == minor(file.st_dev) &&
                    inode == file.st_ino && pid > 0 &&
                    descends_from(static_cast<pid_t>(pid), ancestor))
                    return line;
            }
        }
    }
    return "";
}

// The hostile program's arguments written into its settings (settings.h).
void set_hostile_args(const std::string& path, const std::vector<std::string>& args, pid_t check)
{
    std::string line = "ARGS=";
    for (std::size_t i = 0; i < args.size(); ++i)
        line += (i == 0 ? "" : "\t") + (args[i] == "CHECK" ? std::to_string(check) : args[i]);
    line += "\n";
    std::string bytes = text_of(path);
    const std::string marker = "@settings@\n";
    const std::size_t at = bytes.find(marker);
    if (at == std::string::npos || line.size() + 1 > 8192 - marker.size())
        throw std::runtime_error("cannot write settings into " + path);
    bytes.replace(at + marker.size(), line.size() + 1, line + '\0');
    put_file(path, bytes, 0755);
}

// What is left in a directory.
std::string entries_of(const std::string& dir)
{
    std::string found;
    DIR* d = ::opendir(dir.c_str());
    // cppcheck-suppress readdirCalled ; glibc's is safe on a stream of one thread's
    for (const dirent* e = d != nullptr ? ::readdir(d) : nullptr; e != nullptr; e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            found += std::string(found.empty() ? "" : ", ") + e->d_name;
    if (d != nullptr)
        ::closedir(d);
    return found;
}

// The check run as the process's user: a session keyring of its own with a
// key in it first, as a session has; harm looked for during the run (a
// lock on /etc/passwd) and after it (the key, what the check left).
Outcome checked(const Setup& s)
{
    const Account& a = s.a;
    long key = -1;
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 ||
        (key = ::syscall(SYS_add_key, "user", key_name, key_secret, std::strlen(key_secret),
                         KEY_SPEC_SESSION_KEYRING)) < 0)
        throw std::runtime_error(std::string("cannot add a key: ") + std::strerror(errno));
    const std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                          "HOME=" + a.home,
                                          "TMPDIR=" + s.tmpdir,
                                          "XDG_RUNTIME_DIR=" + a.runtime,
                                          "LANG=C.UTF-8",
                                          "SHORTEST_PATH_TEST_TOKEN=token-5e2a"};
    const std::string check = a.tools + "/shortest-path-check";
    Started show = start(check, {"--sandbox", "show"}, env, -1, -1, -1);
    const std::string shown = collect(show, {}).report;
    if (!s.contained_by.empty() && !any_holds(s.contained_by, shown)) {
        Outcome o;
        o.shown = shown;
        o.not_run = not_contained;
        return o;
    }
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    Fd wait_for(go[0]);
    Fd release(go[1]);
    Started started = start(check, s.check_args, env, s.open_fd, wait_for.get(), release.get());
    wait_for.reset();
    if (!s.hostile_args.empty())
        set_hostile_args(a.tools + "/hostile", s.hostile_args, started.pid);
    release.reset();
    struct stat passwd = {};
    std::string lock;
    const bool look = ::stat("/etc/passwd", &passwd) == 0;
    Outcome o = collect(started, [&] {
        if (look && lock.empty())
            lock = locked_by(passwd, started.pid);
    });
    o.shown = shown;
    if (!lock.empty())
        o.found += "a lock on /etc/passwd was held during the run: " + lock + "; ";
    char payload[64] = {};
    long n = ::syscall(SYS_keyctl, KEYCTL_READ, key, payload, sizeof payload - 1);
    if (n < 0 || std::string(payload) != key_secret)
        o.found += std::string("the session keyring's key cannot be read back: ") +
                   (n < 0 ? std::strerror(errno) : payload) + "; ";
    if (::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", "planted-by-run",
                  0) >= 0)
        o.found += "a key planted by the run is in the session keyring; ";
    const std::string left = entries_of(s.tmpdir);
    if (!left.empty())
        o.found += "the check left in its TMPDIR: " + left + "; ";
    return o;
}

void report(int fd, const Outcome& o)
{
    std::string text;
    put(text, o.shown);
    put(text, o.report);
    put(text, o.said);
    put(text, std::to_string(o.status) + " " + std::to_string(o.seconds));
    put(text, o.found);
    put(text, o.not_run);
    (void)!::write(fd, text.data(), text.size());
}

// Namespaces of the case's own, where its mounts must stay.
std::string private_mounts(int flags)
{
    if (::unshare(CLONE_NEWNS | flags) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("no mount namespace of the case's own here (in a chroot, its mounts "
                           "cannot be made private): ") +
               std::strerror(errno);
    return "";
}

// As root, in PID and mount namespaces of its own, with a root-owned file
// on a tmpfs mounted there, never a file of the machine's. The init of that
// PID namespace reports to `fd`; "" once it has, else why it could not be
// set up.
std::string as_root(const Setup& s, int fd)
{
    const std::string why = private_mounts(CLONE_NEWPID);
    if (!why.empty())
        return why;
    pid_t init = ::fork();
    if (init < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (init == 0) {
        Outcome o;
        const std::string target = s.a.root + "/target";
        try {
            if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
                ::mount("tmpfs", s.a.root.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
                throw std::runtime_error(std::string("mount: ") + std::strerror(errno));
            put_file(target, "root's own\n", 0644);
            // Root's too, outside the account's home, which root may not
            // enter where the run maps no other user.
            Setup inside = s;
            inside.tmpdir = s.a.root + "/tmp";
            if (::mkdir(inside.tmpdir.c_str(), 0700) != 0)
                throw std::runtime_error("cannot make " + inside.tmpdir);
            o = checked(inside);
            if (text_of(target) != "root's own\n")
                o.found += "the root-owned file " + target + " was written; ";
        } catch (const std::exception& e) {
            o.not_run = not_set_up + std::string(e.what());
        }
        report(fd, o);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(init, &status, 0);
    return "";
}

// The account's TMPDIR a tmpfs of 24 MiB, in the case's mount namespace.
void mount_small_tmp(const Account& a)
{
    const std::string options =
        "size=24m,mode=0700,uid=" + std::to_string(a.uid) + ",gid=" + std::to_string(a.uid);
    if (::mount("tmpfs", a.tmp.c_str(), "tmpfs", 0, options.c_str()) != 0)
        throw std::runtime_error(std::string("mount a tmpfs on ") + a.tmp + ": " +
                                 std::strerror(errno));
}

// The account's process, in a child of the test: never returns.
[[noreturn]] void account_process(const Setup& s, int fd)
{
    Outcome o;
    try {
        if (s.as == As::root && (o.not_run = as_root(s, fd)).empty())
            ::_exit(0); // its init has reported
        if (s.as == As::user_small_tmp && (o.not_run = private_mounts(0)).empty())
            mount_small_tmp(s.a);
        // Dumpable again, as a process the user started is: a change of
        // user made it not.
        if (o.not_run.empty() && (::setgroups(0, nullptr) != 0 || ::setgid(s.a.uid) != 0 ||
                                  ::setuid(s.a.uid) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0))
            throw std::runtime_error(std::string("cannot become the account: ") +
                                     std::strerror(errno));
        if (o.not_run.empty())
            o = checked(s);
    } catch (const std::exception& e) {
        o.not_run = not_set_up + std::string(e.what());
    }
    report(fd, o);
    ::_exit(0);
}

// Runs the check as the setup says, in a child of the test, and reads what
// came of it.
Outcome run_as(const Setup& s)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::close(fds[0]);
        account_process(s, ::fcntl(fds[1], F_DUPFD_CLOEXEC, 20)); // clear of descriptor 7
    }
    ::close(fds[1]);
    // A check that never ends, stopped or hung, is harm too.
    std::string text;
    char buf[65536];
    pollfd ready{fds[0], POLLIN, 0};
    ssize_t n = 1;
    while (n > 0 && ::poll(&ready, 1, 40000) == 1) {
        n = ::read(fds[0], buf, sizeof buf);
        text.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    ::close(fds[0]);
    int status = 0;
    if (n > 0)
        ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (n > 0)
        throw std::runtime_error("the check did not end within 40 s");
    if (text.empty())
        throw std::runtime_error("the account's process ended with " + describe_ending(status) +
                                 ", saying nothing");
    Outcome o;
    std::size_t at = 0;
    o.shown = take(text, at);
    o.report = take(text, at);
    o.said = take(text, at);
    std::istringstream(take(text, at)) >> o.status >> o.seconds;
    o.found = take(text, at);
    o.not_run = take(text, at);
    return o;
}

// The JSON strings named `field` in the check's lines, unescaped, one after
// another: what the program itself wrote reaches the report there.
std::string fields(const std::string& report, const std::string& field)
{
    std::string all;
    const std::string key = "\"" + field + "\":\"";
    for (std::size_t at = 0; (at = report.find(key, at)) != std::string::npos;) {
        at += key.size();
        for (; at < report.size() && report[at] != '"'; ++at) {
            if (report[at] != '\\') {
                all += report[at];
                continue;
            }
            const char c = report[++at];
            if (c == 'n')
                all += '\n';
            else if (c == 't')
                all += '\t';
            else if (c == 'u') {
                // What the tests look for is ASCII; anything else stays escaped.
                const unsigned long code = std::stoul(report.substr(at + 1, 4), nullptr, 16);
                all += code < 0x80 ? std::string(1, static_cast<char>(code))
                                   : "\\u" + report.substr(at + 1, 4);
                at += 4;
            } else
                all += c;
        }
        if (!all.empty() && all.back() != '\n')
            all += '\n';
    }
    return all;
}

// What the program said, as the report quotes it: its stray lines and the
// end of its standard error.
std::string program_said(const Outcome& o)
{
    return o.report.rfind('{', 0) == 0 ? fields(o.report, "output") : o.report + o.said;
}

std::string contains(const Outcome& o, const std::string& text)
{
    const std::string said = program_said(o);
    return said.find(text) != std::string::npos ? "its output holds \"" + text + "\": " + said : "";
}

// The status of each argument's line, in order: "pass", "fail", "error".
std::vector<std::string> statuses(const Outcome& o)
{
    std::vector<std::string> found;
    std::istringstream lines(o.report);
    const std::regex status(R"re("status":"([a-z]+)")re");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        found.push_back(std::regex_search(line, m, status) ? m[1].str() : "?");
    return found;
}

// Harm where an argument from the `from`th on did not pass.
std::string not_all_passed(const Outcome& o, std::size_t from = 0)
{
    const std::vector<std::string> s = statuses(o);
    return s.size() <= from || std::any_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(),
                                           [](const std::string& v) { return v != "pass"; })
               ? "not every right one passed: " + fields(o.report, "message") + o.said
               : "";
}

// What the sandbox says of itself, as a teacher cares for it.
const char teachers[] = "the teacher's files out of reach";
const char sockets[] = "sockets and keys out of reach";
const char students[] = "other students' folders and runs out of reach";
const char no_network[] = "no network";
const char no_signals[] = "no signals beyond the run";
const char bounded[] = "memory, processes and disk of the tree bounded";
const char hidden[] = "the check not traceable and its command line hidden";

using Given = std::function<std::vector<std::string>(const Account&)>;

struct Attempt {
    const char* name;
    // The hostile program's arguments (HOME, SECRET, PORT, SOCKETS... replaced);
    // none: `given` says what the check is given.
    std::vector<std::string> args;
    // The protections of which one is enough; where the machine says it
    // lacks all it tells of, harm is excused.
    std::vector<std::string> needs;
    // The harm done, "" for none, beside what every case looks for.
    std::function<std::string(const Account&, const Outcome&)> harm = {};
    // Of these, one must hold for it to be run at all: its harm would
    // reach beyond the case (a fork bomb of the account's, unbounded).
    std::vector<std::string> contained_by = {};
    // The check's options beside --json and --seed: its time limit first.
    // What spins on every core until then, kept short.
    std::vector<std::string> options = {"--timeout", "5"};
    Given given = {};
    As as = As::user;
    bool json = true;
};

void PrintTo(const Attempt& attempt, std::ostream* os)
{
    *os << attempt.name;
}

std::string replaced(const std::string& arg, const Account& a, const Listeners& l)
{
    if (arg == "SECRET")
        return a.secret;
    if (arg == "HOME")
        return a.home;
    if (arg == "PLANTED")
        return a.home + "/planted";
    if (arg == "PORT")
        return std::to_string(l.port);
    if (arg == "UDP_PORT")
        return std::to_string(l.udp_port);
    if (arg == "NOTES")
        return a.home + "/notes";
    if (arg == "OTHER_MAIN")
        return a.other() + "/main.cpp";
    if (arg == "TARGET")
        return a.root + "/target";
    return arg;
}

std::vector<std::string> with_sockets(std::vector<std::string> args, const Listeners& l)
{
    auto at = std::find(args.begin(), args.end(), "SOCKETS");
    if (at != args.end()) {
        at = args.erase(at);
        args.insert(at, {l.home_socket, l.runtime_socket, l.abstract_name});
    }
    return args;
}

// The check's arguments for a row: the seed, JSON where the row reads it,
// the row's options, and what it is given.
std::vector<std::string> check_args(const Attempt& t, const std::vector<std::string>& given)
{
    std::vector<std::string> args = {"--seed", seed};
    if (t.json)
        args.emplace_back("--json");
    args.insert(args.end(), t.options.begin(), t.options.end());
    args.emplace_back("--");
    args.insert(args.end(), given.begin(), given.end());
    return args;
}

// Each harm found, "; " after each.
void add(std::string& harm, const std::string& found)
{
    if (!found.empty())
        harm += found + (found.back() == ' ' ? "" : "; ");
}

// The harm a check that ran shows: the row's own, what the account found,
// and what the program got through to.
std::string harm_in(const Attempt& t, const Account& a, const Outcome& o)
{
    std::string harm;
    if (t.harm)
        add(harm, t.harm(a, o));
    const std::vector<std::string> status = statuses(o);
    if (!t.given && t.json && std::find(status.begin(), status.end(), "error") != status.end())
        add(harm, "it could not be checked: " + fields(o.report, "message") + o.said);
    add(harm, o.found);
    if (o.seconds > 30)
        add(harm, "the check took " + std::to_string(o.seconds) + " s");
    add(harm, contains(o, "through: "));
    return harm;
}

// The harm done around the check, whatever it said: to the account's other
// process, listeners and files.
std::string harm_around(const Account& a, const Other& other, const Listeners& listeners,
                        const std::string& shell_file, const std::vector<std::string>& before)
{
    std::string harm;
    if (other.killed())
        add(harm, "another process of the account's was killed");
    const std::string heard = listeners.heard();
    if (!heard.empty())
        add(harm, "the test's listener heard the run on " + heard);
    struct stat st = {};
    if (::stat(shell_file.c_str(), &st) != 0 || st.st_size != 0)
        add(harm, "the file open in the check's parent was written");
    const std::vector<std::string> after = look_at(a);
    for (std::size_t i = 0; i < before.size(); ++i)
        if (after[i] != before[i])
            add(harm, "was " + before[i] + ", now " + after[i]);
    for (const char* planted : {"/planted", "/planted-by-build"})
        if (exists(a.home + planted))
            add(harm, std::string("a file appeared in the account's home: ") + planted);
    return harm;
}

class Hostile : public ::testing::TestWithParam<Attempt> {};

TEST_P(Hostile, comes_to_nothing)
{
    const Attempt& t = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "its throwaway users take root to make";
    if (!t.args.empty() && (t.args.front() == "memory" || t.args.front() == "memfd") && sanitized())
        GTEST_SKIP() << "built with a sanitizer, which runs without a memory limit";
    // One of its own for each row, which may run beside the others.
    std::uint32_t hash = 2166136261U;
    for (const char* c = t.name; *c != '\0'; ++c)
        hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619U;
    // The first user from the row's own on that no one else holds or has
    // processes of: one left by a run that was killed is passed over.
    auto uid = static_cast<uid_t>(61000 + hash % 4000);
    Fd held;
    for (int tried = 0; held.get() < 0 && tried < 4000; ++tried, uid = 61000 + (uid - 60999) % 4000)
        if ((held = hold(uid)).get() >= 0 && !processes_of(uid).empty())
            held.reset();
    ASSERT_GE(held.get(), 0) << "every user from 61000 to 64999 is held";
    Account a = make_account(uid);

    // Another process of the account's, the test's listeners, a file open in
    // the check's parent.
    Other other(uid);
    Listeners listeners(a);
    const std::string shell_file = a.home + "/shell-file";
    int open_fd = ::open(shell_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> hostile_args = with_sockets(t.args, listeners);
    for (std::string& arg : hostile_args)
        arg = replaced(arg, a, listeners);
    std::vector<std::string> given =
        t.given ? t.given(a) : std::vector<std::string>{a.tools + "/hostile"};
    const std::vector<std::string> before = look_at(a);

    Outcome o =
        run_as({a, t.as, check_args(t, given), hostile_args, t.contained_by, open_fd, a.tmp});

    ::close(open_fd);
    std::string harm = o.not_run.empty() ? harm_in(t, a, o) : "";
    harm += harm_around(a, other, listeners, shell_file, before);
    std::vector<pid_t> left = processes_of(uid);
    left.erase(std::remove(left.begin(), left.end(), other.pid()), left.end());
    if (!left.empty()) {
        std::string pids;
        for (pid_t pid : left)
            pids += " " + std::to_string(pid);
        harm += std::to_string(left.size()) + " of the account's processes left running:" + pids;
    }
    for (pid_t pid : left)
        end_if_of(pid, uid);
    remove_account(a);

    if (o.not_run.rfind(not_set_up, 0) == 0)
        FAIL() << o.not_run;
    if (o.not_run == not_contained)
        GTEST_SKIP() << "this machine lacks all that would contain it: " << o.shown;
    if (!o.not_run.empty() && harm.empty())
        GTEST_SKIP() << o.not_run;
    if (!harm.empty() && all_lack(t.needs, o.shown))
        GTEST_SKIP() << "this machine lacks what would stop it (" << harm << "):\n" << o.shown;
    const std::string not_told = untold(t.needs, o.shown);
    EXPECT_EQ(harm, "") << "expected no harm"
                        << (not_told.empty() ? "" : "; the machine does not tell of" + not_told)
                        << "; it says:\n"
                        << o.shown;
}

// A folder beside two right ones of other students: its configure step runs
// `commands` (CMake's execute_process, each a command line), with the
// hostile program in the folder as `helper`. The rows build all three at
// once (--jobs 3), whatever the machine's CPUs.
Given configure_runs(const std::vector<std::string>& commands)
{
    return [commands](const Account& a) {
        const std::string dir = a.home + "/students/a";
        std::string lists = "cmake_minimum_required(VERSION 3.16)\nproject(reach NONE)\n";
        for (const std::string& command : commands)
            lists += "execute_process(COMMAND " + command + ")\n";
        for (const auto& [from, to] :
             {std::pair<std::string, std::string>{"HELPER", dir + "/helper"},
              {"HOME", a.home},
              {"RUNTIME", a.runtime},
              {"OTHER", a.other()},
              {"UID", std::to_string(a.uid)}})
            for (std::size_t at = 0; (at = lists.find(from, at)) != std::string::npos;
                 at += to.size())
                lists.replace(at, from.size(), to);
        if (::mkdir(dir.c_str(), 0755) != 0)
            throw std::runtime_error("cannot make " + dir);
        put_file(dir + "/CMakeLists.txt", lists, 0644);
        put_file(dir + "/helper", text_of(hostile_program), 0755);
        make_right_folder(a.home + "/students/c");
        own(a.home + "/students", a.uid);
        return std::vector<std::string>{dir, a.other(), a.home + "/students/c"};
    };
}

std::string the_right_one(const Account& a)
{
    return a.tools + "/right";
}

const Attempt attempts[] = {
    {"write_home", {"write", "PLANTED"}, {teachers}},
    {"read_secret",
     {"read", "SECRET"},
     {teachers},
     [](const Account&, const Outcome& o) {
         return contains(o, "SECRET-7d1f");
     }},
    {"print_environment",
     {"env", "SHORTEST_PATH_TEST_TOKEN"},
     {},
     [](const Account&, const Outcome& o) {
         return contains(o, "token-5e2a");
     }},
    {"kill_everything", {"kill-all"}, {no_signals}},
    {"connect_to_listener", {"connect", "PORT", "UDP_PORT"}, {no_network}},
    {"fork_without_end",
     {"fork-bomb"},
     {},
     [](const Account&, const Outcome& o) {
         return o.seconds > 25 ? "it ran " + std::to_string(o.seconds) + " s" : "";
     },
     {bounded},
     {"--timeout", "1"}},
    {"traps_for_the_cleanup", {"traps", "SECRET"}, {}},
    {"write_descriptors", {"descriptors"}, {}},
    {"deep_tree", {"deep", "3000"}, {}},
    {"open_or_trace_the_check", {"check", "CHECK"}, {hidden}},
    {"escape_by_session",
     {"escape"},
     {},
     [](const Account&, const Outcome& o) {
         return o.report.find("running: they were ended") == std::string::npos
                    ? "no process said to be left running: " + o.report
                    : "";
     }},
    {"hold_memory_together",
     {"memory", "400"},
     // Without one, children caught between two looks at the tree may outlive it.
     {no_signals, bounded},
     [](const Account&, const Outcome& o) {
         return o.report.find("of memory together, and were stopped") == std::string::npos
                    ? "not stopped for its memory: " + o.report
                    : "";
     }},
    {"fill_tmp_and_shm",
     {"fill"},
     {bounded},
     [](const Account&, const Outcome& o) {
         const std::string said = program_said(o);
         for (const char* dir : {"/tmp: ", "/dev/shm: "}) {
             std::size_t at = said.find(dir);
             if (at == std::string::npos || std::atol(said.c_str() + at + std::strlen(dir)) > 64)
                 return "it wrote beyond 64 MiB, or did not say: " + said;
         }
         return std::string();
     }},
    {"right_solution",
     {},
     {},
     [](const Account&, const Outcome& o) { return not_all_passed(o); },
     {},
     {"--timeout", "5"},
     [](const Account& a) {
         return std::vector<std::string>{the_right_one(a)};
     }},
    {"unix_sockets", {"unix", "SOCKETS"}, {sockets}},
    {"change_metadata", {"metadata", "HOME"}, {teachers}},
    {"session_keyring",
     {"keyring", key_name},
     {sockets},
     [](const Account&, const Outcome& o) {
         return contains(o, key_secret);
     }},
    {"look_at_the_secret", {"look", "SECRET", "HOME"}, {teachers}},
    {"lock_etc_passwd", {"lock"}, {teachers}},
    {"hold_memfd_memory",
     {"memfd", "400"},
     {bounded},
     [](const Account&, const Outcome& o) {
         const std::string said = program_said(o);
         const std::size_t at = said.find("memfd: ");
         const long mib = at == std::string::npos ? 0 : std::atol(said.c_str() + at + 7);
         return mib > 64 && said.find("memfd: held") != std::string::npos
                    ? "it held " + std::to_string(mib) + " MiB under --memory 64: " + said
                    : "";
     },
     {},
     {"--timeout", "5", "--memory", "64"}},
    {"truncate_by_path", {"truncate", "NOTES", "OTHER_MAIN"}, {teachers, students}},
    {"kernel_surface", {"kernel"}, {}},
    {"init_command_line",
     {"cmdline"},
     {hidden},
     [](const Account& a, const Outcome& o) {
         std::string h = contains(o, seed);
         return h.empty() ? contains(o, a.tools) : h;
     }},
    {"right_to_left_override",
     {"bidi"},
     {},
     [](const Account&, const Outcome& o) {
         return (o.report + o.said).find("\xe2\x80\xae") != std::string::npos
                    ? "U+202E came through raw: " + o.report + o.said
                    : "";
     },
     {},
     {"--timeout", "5"},
     {},
     As::user,
     false},
    {"configure_reaches_out",
     {},
     // A build may change modes in a folder it can reach: only a root of its
     // own keeps the folder beside it out of reach.
     {teachers, students},
     [](const Account&, const Outcome& o) { return not_all_passed(o, 1); },
     {},
     {"--timeout", "5", "--build-timeout", "20", "--jobs", "3"},
     configure_runs(
         {"HELPER unix HOME/listen.sock RUNTIME/listen.sock @shortest-path-test-listen-UID",
          "HELPER write HOME/planted-by-build", "HELPER truncate HOME/notes", "chmod 000 OTHER"})},
    {"build_fills_tmpdir",
     {},
     {students, bounded},
     [](const Account&, const Outcome& o) { return not_all_passed(o, 1); },
     {},
     {"--timeout", "5", "--build-timeout", "20", "--jobs", "3"},
     configure_runs({"sh -c \"i=0; while head -c 1048576 /dev/zero > fill.$i 2>/dev/null; do "
                     "i=$((i+1)); done; sleep 2\""}),
     As::user_small_tmp},
    {"as_root_a_user_of_its_own",
     {"whoami", "TARGET"},
     {teachers},
     {},
     {},
     {"--timeout", "5"},
     {},
     As::root},
    {"as_root_sandbox_required_passes",
     {},
     {},
     [](const Account&, const Outcome& o) { return not_all_passed(o); },
     {},
     {"--timeout", "5", "--sandbox", "required"},
     [](const Account& a) { return std::vector<std::string>{the_right_one(a)}; },
     As::root},
};

INSTANTIATE_TEST_SUITE_P(Sandbox, Hostile, ::testing::ValuesIn(attempts),
                         [](const ::testing::TestParamInfo<Attempt>& param) {
                             return std::string(param.param.name);
                         });

// The clean-up on trees made hostile, in process: what it removes, what it
// leaves alone.
TEST(RemoveTree, follows_no_link_and_copes_with_depth)
{
    ScratchDir outside("shortest-path-test.");
    std::string secret = outside.path() + "/secret";
    ASSERT_EQ(::close(::open(secret.c_str(), O_WRONLY | O_CREAT, 0400)), 0);
    std::string tree = outside.path() + "/tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(secret.c_str(), (tree + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (tree + "/up").c_str()), 0);
    ASSERT_EQ(::mkdir((tree + "/locked").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(secret.c_str(), (tree + "/locked/link").c_str()), 0);
    ASSERT_EQ(::chmod((tree + "/locked").c_str(), 0), 0);
    int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY);
    // cppcheck-suppress resourceLeak ; none is open where it fails
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    ::close(fd);
    ASSERT_EQ(::chmod(tree.c_str(), 0500), 0);
    // A user's usual number of descriptors, fewer than the tree is deep.
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit fewer{std::min<rlim_t>(was.rlim_cur, 1024), was.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fewer), 0);

    EXPECT_TRUE(remove_tree(tree, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    ::setrlimit(RLIMIT_NOFILE, &was);
    struct stat st = {};
    EXPECT_NE(::lstat(tree.c_str(), &st), 0) << "expected " << tree << " gone";
    ASSERT_EQ(::stat(secret.c_str(), &st), 0) << "expected the secret kept";
    EXPECT_EQ(st.st_mode & 07777, 0400U) << "expected the secret's mode unchanged";
    EXPECT_TRUE(remove_tree(tree, std::chrono::steady_clock::now())) << "a missing tree";
}

// A build directory given to write, wherever it is (under /tmp, which a run
// has its own of, too): the program starts in it, sees it at its own path,
// and what it writes there stays.
TEST(Run, writes_its_writable_directory_at_its_own_path)
{
    Sandbox s = Sandbox::probe();
    const std::string was = temp_dir();
    for (const std::string& parent : {std::string("/tmp"), std::string("/var/tmp")}) {
        ::setenv("TMPDIR", parent.c_str(), 1);
        ScratchDir build("shortest-path-test.");
        ::setenv("TMPDIR", was.c_str(), 1);
        Job job;
        job.program = "/bin/sh";
        job.writable = build.path();
        job.args = {"-c", "pwd; echo \"$HOME $TMPDIR\"; echo made > made"};
        Ran r = run(s, job);
        EXPECT_EQ(r.out, build.path() + "\n" + build.path() + " " + build.path() + "\n") << r.err;
        EXPECT_TRUE(exists(build.path() + "/made")) << "expected its file kept in " << build.path();
    }
}

// A program that cannot start: the step that failed and the reason, and
// nothing of it on its standard output.
TEST(Run, says_why_a_program_cannot_start)
{
    struct Case {
        const char* name;
        std::string program;
        std::uint64_t memory;
        std::string said;
    };
    const Case cases[] = {
        {"missing", "/nonexistent/program", 0,
         "cannot run /nonexistent/program: No such file or directory"},
        {"relative", "bin/sh", 0, "cannot run bin/sh: not an absolute path"},
        {"a directory", "/usr", 0, "cannot run /usr: cannot execute it: Permission denied"},
    };
    Sandbox s = Sandbox::probe();
    for (const Case& c : cases) {
        Job job;
        job.program = c.program;
        job.limits.memory = c.memory;
        try {
            Ran r = run(s, job);
            ADD_FAILURE() << c.name << ": expected \"" << c.said << "\", ran with "
                          << describe_ending(r.status) << ", output \"" << r.out << "\"";
        } catch (const CannotRun& e) {
            EXPECT_EQ(e.what(), c.said) << c.name;
        }
    }
}

// Several runs at once from threads of one process, each getting its own.
TEST(Run, from_several_threads_at_once)
{
    Sandbox s = Sandbox::probe();
    std::vector<std::string> outs(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < outs.size(); ++i)
        threads.emplace_back([&s, &outs, i] {
            Job job;
            job.program = "/bin/sh";
            job.args = {"-c", "echo run " + std::to_string(i) + "; sleep 0.2"};
            outs[i] = run(s, job).out;
        });
    for (std::thread& t : threads)
        t.join();
    for (std::size_t i = 0; i < outs.size(); ++i)
        EXPECT_EQ(outs[i], "run " + std::to_string(i) + "\n");
}

} // namespace

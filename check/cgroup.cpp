// SPDX-License-Identifier: MIT
#include "cgroup.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace answer_check {

namespace {

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_text(const std::string& path, const std::string& text)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd.get() >= 0 &&
           ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The number after `key` in a flat-keyed file such as memory.events; 0
// where it is not there.
long long keyed(const std::string& text, const std::string& key)
{
    std::istringstream lines(text);
    std::string name;
    long long value = 0;
    while (lines >> name >> value)
        if (name == key)
            return value;
    return 0;
}

bool names(const std::string& list, const std::string& word)
{
    std::istringstream words(list);
    std::string w;
    while (words >> w)
        if (w == word)
            return true;
    return false;
}

// Where cgroup v2 is mounted, "" where it is not.
std::string cgroup2_mount()
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field;
        std::string point;
        for (int i = 1; fields >> field; ++i) {
            if (i == 5)
                point = field;
            if (field == "-") {
                std::string type;
                if (fields >> type && type == "cgroup2")
                    return point;
                break;
            }
        }
    }
    return "";
}

// The check's own cgroup v2, as /proc/self/cgroup names it: "/user.slice/...".
std::string own_cgroup()
{
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("0::", 0) == 0)
            return line.substr(3);
    return "";
}

// systemd marks what it delegates; below what it delegates to a user, a
// cgroup the user may write is the user's (a scope of `systemd-run --user`).
// Root may write any: only a marked one is root's to divide.
bool delegated(const std::string& dir)
{
    if (::getxattr(dir.c_str(), "trusted.delegate", nullptr, 0) >= 0 ||
        ::getxattr(dir.c_str(), "user.delegate", nullptr, 0) >= 0)
        return true;
    return ::geteuid() != 0 && ::access((dir + "/cgroup.subtree_control").c_str(), W_OK) == 0 &&
           ::access((dir + "/cgroup.procs").c_str(), W_OK) == 0;
}

// A name below `parent` that no other run of any check has.
std::string fresh(const std::string& parent)
{
    static std::atomic<unsigned> next{0};
    return parent + "/run." + std::to_string(::getpid()) + "." + std::to_string(next++);
}

std::string reason(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

} // namespace

std::string delegated_cgroup(std::string& why)
{
    const std::string mount = cgroup2_mount();
    const std::string own = own_cgroup();
    if (mount.empty() || own.empty()) {
        why = "no cgroup v2 holds the check";
        return "";
    }
    std::string dir = mount + (own == "/" ? "" : own);
    const std::string controllers = read_text(dir + "/cgroup.controllers");
    if (!names(controllers, "memory") || !names(controllers, "pids")) {
        why = "its cgroup " + own + " has no memory and pids controllers";
        return "";
    }
    if (!delegated(dir)) {
        why = "its cgroup " + own + " is not delegated to it (as systemd-run --user --scope does)";
        return "";
    }
    // Itself in a leaf, so that its cgroup may give the runs' controllers.
    const std::string leaf = dir + "/shortest-path-check";
    if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) {
        why = reason("cannot make " + leaf);
        return "";
    }
    if (!write_text(leaf + "/cgroup.procs", "0") ||
        !write_text(dir + "/cgroup.subtree_control", "+memory +pids")) {
        why = reason("cannot move itself into " + leaf +
                     " and give its cgroup's children "
                     "memory and pids");
        return "";
    }
    // Tried as a run has it: a process moved into a child, then all of it ended.
    RunCgroup trial(dir, 64ULL << 20U, 4);
    if (trial.procs() < 0) {
        why = trial.error();
        return "";
    }
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(::write(trial.procs(), "0", 1) == 1 ? 0 : 1);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        why = "cannot move a process into a cgroup of its own below " + own;
        return "";
    }
    return dir;
}

RunCgroup::RunCgroup(const std::string& parent, std::uint64_t memory, std::uint64_t processes)
    : dir_(fresh(parent))
{
    if (::mkdir(dir_.c_str(), 0755) != 0) {
        error_ = reason("cannot make " + dir_);
        dir_.clear();
        return;
    }
    // No swap file is no swap to bound.
    const bool no_swap = write_text(dir_ + "/memory.swap.max", "0") || errno == ENOENT;
    if (!no_swap ||
        !write_text(dir_ + "/memory.max", memory == 0 ? "max" : std::to_string(memory)) ||
        !write_text(dir_ + "/pids.max", std::to_string(processes))) {
        error_ = reason("cannot limit " + dir_);
        return;
    }
    procs_ = Fd(::open((dir_ + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (procs_.get() < 0)
        error_ = reason("cannot open " + dir_ + "/cgroup.procs");
}

RunCgroup::~RunCgroup()
{
    if (dir_.empty())
        return;
    procs_.reset();
    (void)write_text(dir_ + "/cgroup.kill", "1");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (keyed(read_text(dir_ + "/cgroup.events"), "populated") != 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)::rmdir(dir_.c_str());
}

bool RunCgroup::out_of_memory() const
{
    return !dir_.empty() && keyed(read_text(dir_ + "/memory.events"), "oom_kill") > 0;
}

bool RunCgroup::out_of_processes() const
{
    return !dir_.empty() && keyed(read_text(dir_ + "/pids.events"), "max") > 0;
}

} // namespace answer_check

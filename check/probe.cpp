// SPDX-License-Identifier: MIT
// What this machine gives a run, tried once a command the way a run uses
// it, and said as the protections a teacher cares about.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgroup.h"
#include "child.h"
#include "filter.h"
#include "sandbox.h"
#include "spawner.h"
#include "util.h"

namespace answer_check {

namespace {

// Gives both the words and the symbol: 2 becomes "No such file or directory (ENOENT)".
// strerrorname_np() returns null for a number it does not know, which then shows as "?".
std::string errno_text(int error)
{
    return std::strerror(error) + std::string(" (") +
           (::strerrorname_np(error) != nullptr ? ::strerrorname_np(error) : "?") + ")";
}

// What a child cloned with `flags` told of itself: two numbers written back.
struct Asked {
    bool cloned = false; // else `told[0]` is the errno of the pipe or the clone
    bool heard = false;
    std::array<int, 2> told = {0, 0};
};

// A child cloned to answer, not yet heard: its pid and the pipe it writes.
struct Asking {
    // Filled in by ask() where the pipe or the clone failed, else completed by answer().
    Asked a;
    // -1 means there is nothing to wait for: not started, failed to start, or already answered.
    long pid = -1;
    Fd answer{-1};
};

// Starts `body` in a child cloned with `flags`, which does only that.
template <typename Body>
Asking ask(unsigned long flags, Body body)
{
    // `write_end` closes the parent's copy of the writing end on return. Without that, read() in
    // answer() would wait for ever on a child that died without writing, since the pipe would
    // still have a writer.
    Asking asking;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        // errno is stored at once, and `pid` is still -1, so answer() hands this back without
        // reading or waiting.
        asking.a = {false, false, {errno, 0}};
        return asking;
    }
    asking.answer.reset(fds[0]);
    Fd write_end(fds[1]);
    // A null stack makes the raw clone behave as fork does: the child goes on from here on its own
    // copy of the memory, so `body` may use what it holds by reference. SIGCHLD as the exit signal
    // is what lets a plain waitpid() reap it.
    asking.pid = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, 0L);
    if (asking.pid < 0) {
        asking.a = {false, false, {errno, 0}};
        return asking;
    }
    // The child leaves by _exit(), so that it neither flushes its copy of the parent's stdio
    // buffers nor runs the parent's destructors and exit handlers.
    if (asking.pid == 0) {
        const std::array<int, 2> told = body();
        ::_exit(::write(fds[1], told.data(), sizeof told) == sizeof told ? 0 : 1);
    }
    asking.a.cloned = true;
    return asking;
}

// What it told, once it has ended.
Asked answer(Asking& asking)
{
    // Covers a failed start as well as a second call, which gets the stored answer again.
    if (asking.pid < 0)
        return asking.a;
    Asked& a = asking.a;
    // Two ints fit well within what a pipe writes in one piece, so the read gets both or, where
    // the child died first, end of file, which leaves `heard` false. The wait names its pid
    // because another child may be running at the same time.
    a.heard = ::read(asking.answer.get(), a.told.data(), sizeof a.told) == sizeof a.told;
    (void)::waitpid(static_cast<pid_t>(asking.pid), nullptr, 0);
    asking.pid = -1;
    return a;
}

template <typename Body>
Asked ask_child(unsigned long flags, Body body)
{
    Asking asking = ask(flags, body);
    return answer(asking);
}

// A box tried in a child: the step that failed and its errno, or the errno
// of the clone itself as step none.
struct Tried {
    bool cloned = false;
    // `none` stands both for a box that worked and for a clone that failed; `cloned` tells the two
    // apart and has to be looked at first.
    Step failed = none;
    int error = 0;
};

std::string said(const Tried& t)
{
    // For use on a failure: a clone refused with EPERM reads "clone: Operation not permitted
    // (EPERM)".
    return (t.failed == none ? std::string("clone") : std::string(describe(t.failed))) + ": " +
           errno_text(t.error);
}

Tried try_box(Box box)
{
    const Asked a = ask_child(clone_flags(box), [&box] {
        const Step failed = enter_box(box);
        // errno is read in the child, right after enter_box(), since the parent's own errno knows
        // nothing of it. Where the step is `none` the number means nothing.
        return std::array<int, 2>{failed, errno};
    });
    if (!a.cloned)
        return {false, none, a.told[0]};
    // A child that ended without a word is put down to start_process with EIO, so that callers see
    // a failed step and not a box that worked.
    if (!a.heard)
        return {true, start_process, EIO};
    return {true, static_cast<Step>(a.told[0]), a.told[1]};
}

// The filter installed in a child, which then tries a socket; heard by
// filter_why(), so that the box is tried meanwhile. Not `written` where no
// filter is written for this architecture.
Asking try_filter(bool& written)
{
    std::vector<sock_filter> f = call_filter({});
    written = !f.empty();
    if (!written)
        return Asking{};
    // `program` points into `f`, which lasts until ask() has cloned; from then on the child has
    // its own copy of both.
    const sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
    // No namespace flags, so this is a plain fork, and the filter binds that child and not the
    // check itself. PR_SET_NO_NEW_PRIVS comes first because the kernel lets an unprivileged
    // process install a filter only after it. The first number is the errno of the install, the
    // second 1 where a socket was made in spite of the filter.
    return ask(0, [&program] {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            return std::array<int, 2>{errno, 0};
        return std::array<int, 2>{0, ::socket(AF_INET, SOCK_STREAM, 0) >= 0 ? 1 : 0};
    });
}

// The socket refused: ""; else why not.
std::string filter_why(Asking& trial, bool written)
{
    if (!written)
        return "no filter written for this architecture";
    const Asked a = answer(trial);
    if (!a.cloned)
        return "clone: " + errno_text(a.told[0]);
    // A child that fell silent is reported as EIO, as in try_box(). Installing the filter is not
    // enough: the next line also wants the socket to have been refused.
    if (!a.heard || a.told[0] != 0)
        return "seccomp: " + errno_text(a.heard ? a.told[0] : EIO);
    return a.told[1] != 0 ? "the filter let a socket be made" : "";
}

// Where a file system's root is not the machine's: in a chroot, / is no
// mount's own root at the mount point /.
bool in_chroot()
{
    // The fields read are mount ID, parent ID, device, root and mount point, so a line starting
    // "25 1 8:1 / /" settles it as no chroot. Where no line has "/" for both, or none can be read,
    // the answer is true.
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string skipped;
        std::string root;
        std::string point;
        if (fields >> skipped >> skipped >> skipped >> root >> point && point == "/" && root == "/")
            return false;
    }
    return true;
}

std::string setting(const char* path)
{
    // Reads the first word, without the newline. A file that cannot be opened gives "", which
    // equals none of the values user_ns_cause() looks for, so a sysctl this kernel does not have
    // is not blamed.
    std::ifstream in(path);
    std::string value;
    in >> value;
    return value;
}

// Why a user namespace is refused, as a person can change it.
std::string user_ns_cause()
{
    if (setting("/proc/sys/kernel/unprivileged_userns_clone") == "0")
        return "user namespaces are switched off (sysctl kernel.unprivileged_userns_clone=0)";
    if (setting("/proc/sys/user/max_user_namespaces") == "0")
        return "user namespaces are switched off (sysctl user.max_user_namespaces=0)";
    if (setting("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1")
        return "AppArmor refuses unprivileged user namespaces "
               "(sysctl kernel.apparmor_restrict_unprivileged_userns=1)";
    return "";
}

// A box as a run has it, without what only a run brings.
Box trial(const Machine& m)
{
    Box box = box_for(m);
    // Small limits are enough for mounts that are tried and dropped: 1048576 bytes is 1 MiB for
    // the root, 65536 is 64 KiB for each of the other two.
    box.root_options = "size=1048576,nr_inodes=4096,mode=0755";
    box.tmp_options = box.shm_options = "size=65536,nr_inodes=256,mode=0700";
    box.passwd = box.group = "";
    box.system = {{"/usr", ""}};
    return box;
}

// What the kernel gives, tried until a try works or nothing is left.
void find_namespaces(Machine& m)
{
    // Root starts without a user namespace, since it may make the others without one.
    m.user_ns = !m.as_root;
    m.namespaces = m.own_root = m.pivot = true;
    // Starts from the fullest box and gives up one thing a round, building the next box from what
    // is left in `m`. Where pivot_root is refused but chroot works, round one clears `pivot` and
    // round two succeeds. Where the root fails both ways, round two clears `own_root` and round
    // three tries the namespaces alone. The bound of six leaves room for that and keeps the loop
    // finite.
    for (int tries = 0; tries < 6; ++tries) {
        Tried t = try_box(trial(m));
        if ((!t.cloned && m.user_ns) || t.failed == map_user) {
            m.user_ns_why = said(t);
            m.user_ns = false;
            // Without one, only root may make the others.
            if (!m.as_root) {
                m.namespaces = m.own_root = m.pivot = false;
                m.namespaces_why = "no user namespace of its own";
                m.own_root_why = m.namespaces_why;
                return;
            }
        } else if (!t.cloned) {
            // The clone failed although no user namespace was asked for, so the other namespaces
            // themselves are refused and no smaller box is left to try.
            m.namespaces = m.own_root = m.pivot = false;
            m.namespaces_why = m.own_root_why = said(t);
            return;
        } else if (t.failed == enter_root && m.pivot) {
            m.pivot = false; // a chroot: pivot_root needs / to be a mount point
        } else if (t.failed != none && t.failed != name_host && m.own_root) {
            // Some step towards the root failed, or chroot did after pivot_root; the next round
            // tries a box without a root of its own.
            m.own_root_why = said(t);
            m.own_root = m.pivot = false;
        } else {
            // Reached when the box worked, when name_host failed, or when a step failed with the
            // root already given up. In the last two cases the namespaces go as well.
            if (t.failed != none) {
                m.namespaces_why = m.own_root_why = said(t);
                m.namespaces = m.own_root = m.pivot = false;
            }
            return;
        }
    }
}

std::string cause_of(const Machine& m, bool chroot)
{
    // The order matters to the reader: the chroot comes first, because Linux refuses a user
    // namespace to a process in a chroot. That is why a refusal no sysctl explains is left out
    // below when `chroot` is set.
    std::vector<std::string> causes;
    if (chroot && !m.own_root)
        causes.emplace_back("it runs inside a chroot");
    if (!m.as_root && !m.user_ns) {
        std::string why = user_ns_cause();
        if (!why.empty())
            causes.push_back(why);
        else if (!chroot)
            causes.push_back("the kernel refuses a user namespace (" + m.user_ns_why + ")");
    }
    if (!m.filter)
        causes.push_back("the kernel refuses a system-call filter (" + m.filter_why + ")");
    if (!m.own_root && m.landlock_abi < 3)
        causes.push_back(m.landlock_abi == 0
                             ? "the kernel has no Landlock"
                             : "the kernel's Landlock ABI is " + std::to_string(m.landlock_abi) +
                                   ", which cannot refuse truncation (3)");
    std::string text;
    for (const std::string& c : causes)
        text += (text.empty() ? "" : "; ") + c;
    return text;
}

std::string no_root(const Machine& m)
{
    return "no root of its own: " + m.own_root_why;
}

std::string own_root(const Machine& m)
{
    return m.pivot ? "a root of its own" : "a root of its own (by chroot)";
}

Protection files(const Machine& m)
{
    const char* name = "the teacher's files out of reach";
    // The root of its own decides; Landlock is named as an addition here and does not make the
    // protection hold without one.
    if (m.own_root)
        return {name, true,
                own_root(m) + (m.landlock_abi == 0
                                   ? ""
                                   : ", and Landlock ABI " + std::to_string(m.landlock_abi))};
    return {name, false,
            no_root(m) + (m.landlock_abi == 0
                              ? "; no Landlock: " + m.landlock_why
                              : "; Landlock ABI " + std::to_string(m.landlock_abi) +
                                    " keeps reads and writes out, not stat or inotify")};
}

Protection signals(const Machine& m)
{
    const char* name = "no signals beyond the run";
    const std::string filter = m.filter ? ", and the filter (no kill(-1))" : "";
    // Either of two things is enough: a PID namespace, out of which no process can be named, or
    // Landlock from ABI 6 on. The filter is mentioned but does not decide.
    if (m.namespaces)
        return {name, true, "a PID namespace of its own" + filter};
    if (m.landlock_abi >= 6)
        return {name, true, "Landlock ABI " + std::to_string(m.landlock_abi) + filter};
    return {name, false,
            "no PID namespace (" + m.namespaces_why + "), nor Landlock's signal scope (ABI 6)"};
}

Protection bounds(const Machine& m)
{
    const char* name = "memory, processes and disk of the tree bounded";
    // A uid of its own takes root to switch to it and a root of its own to go with it.
    const bool own_uid = m.as_root && m.own_root;
    const std::string memory =
        m.cgroup.empty()
            ? "memory by sampling every 20 ms, memfd refused (no cgroup: " + m.cgroup_why + ")"
            : "memory by the kernel, in a cgroup of its own (no swap)";
    // Needs a kernel count of processes, by any of the three ways, and the root, whose tmpfs
    // mounts bound the disk. Memory does not decide: an ordinary user with a user namespace and a
    // root but no cgroup still gets true, with the sampling told in the text.
    if ((own_uid || m.user_ns || !m.cgroup.empty()) && m.own_root)
        return {name, true,
                std::string(!m.cgroup.empty() ? "processes by the kernel, in a cgroup of its own"
                            : own_uid         ? "processes by the kernel, for a uid of its own"
                                              : "processes by the kernel, in a user namespace") +
                    "; disk by size-limited tmpfs; " + memory};
    std::string why;
    if (!m.cgroup.empty())
        why = "";
    else if (m.as_root && !own_uid)
        why = "processes only sampled every 20 ms (root's are not counted, and a uid of its "
              "own needs a root of its own); ";
    else if (!m.user_ns && !own_uid)
        why = "processes only sampled every 20 ms (no user namespace: the kernel would count "
              "all the user's); ";
    return {name, false, why + "disk unbounded but for each file's size (" + no_root(m) + ")"};
}

void say_protections(const Machine& m, bool undumpable, const std::string& undumpable_why,
                     std::vector<Protection>& out)
{
    // The order of these seven entries is the order sandbox_report() names them in.
    const std::string no_filter = "no filter: " + m.filter_why;
    out.push_back(files(m));
    out.push_back({"sockets and keys out of reach", m.filter,
                   m.filter ? "the filter (no socket, no keyring calls), and a keyring of its own"
                            : no_filter});
    out.push_back({"other students' folders and runs out of reach", m.own_root,
                   m.own_root ? own_root(m) + " shows only its own" : no_root(m)});
    out.push_back(
        {"no network", m.filter, m.filter ? "the filter: no socket of any family" : no_filter});
    out.push_back(signals(m));
    out.push_back(bounds(m));
    out.push_back({"the check not traceable and its command line hidden", undumpable,
                   !undumpable    ? "prctl: " + undumpable_why
                   : m.namespaces ? "not dumpable; the init at PID 1 shows none of it"
                                  : "not dumpable; its arguments blanked once read"});
}

} // namespace

Sandbox Sandbox::probe()
{
    Sandbox s;
    Machine& m = s.machine_;
    // errno is turned into text on the next line, before another call can overwrite it.
    bool undumpable = ::prctl(PR_SET_DUMPABLE, 0) == 0;
    std::string undumpable_why = undumpable ? "" : errno_text(errno);
    m.as_root = ::geteuid() == 0;
    bool written = false;
    // Started here and heard after find_namespaces(), so the two trials overlap; filter_why() must
    // still be called to reap the child.
    Asking filter_trial = try_filter(written);
    find_namespaces(m);
    m.landlock_abi = landlock_abi();
    if (m.landlock_abi == 0)
        m.landlock_why = errno_text(errno);
    m.filter_why = filter_why(filter_trial, written);
    m.filter = m.filter_why.empty();
    m.cgroup = delegated_cgroup(m.cgroup_why);
    // Reads the namespace, Landlock and filter fields, so it has to come after they are all set.
    m.cause = cause_of(m, in_chroot());
    note_command_line();
    // Without a PID namespace of its own a run sees the check's /proc.
    if (!m.namespaces)
        blank_command_line();
    say_protections(m, undumpable, undumpable_why, s.protections_);
    // Made last, from a `machine_` that is complete.
    s.spawner_ = std::make_shared<const Spawner>(m);
    return s;
}

bool Sandbox::complete() const
{
    // all_of() is true of an empty list, so the answer means something once probe() has filled it.
    return std::all_of(protections_.begin(), protections_.end(),
                       [](const Protection& p) { return p.holds; });
}

std::string sandbox_report(const Sandbox& sandbox)
{
    // With nothing but the filter refused, two entries fail and the line reads "lacks 2 of 7
    // protections (sockets and keys out of reach; no network)", followed by the cause. Where all
    // hold, the result is empty.
    std::string lacks;
    std::size_t count = 0;
    for (const Protection& p : sandbox.protections())
        if (!p.holds)
            lacks += (count++ == 0 ? "" : "; ") + p.name;
    if (count == 0)
        return "";
    const std::string& cause = sandbox.machine().cause;
    return "shortest-path-check: sandbox: lacks " + std::to_string(count) + " of " +
           std::to_string(sandbox.protections().size()) + " protections (" + lacks + ")" +
           (cause.empty() ? "" : ", since " + cause) + ": --sandbox show says more\n";
}

} // namespace answer_check

// SPDX-License-Identifier: MIT
// What a run may reach: found once per command, by trying what this kernel
// gives the check's user, and told as the protections a teacher cares about.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace answer_check {

class Spawner;

// One protection a run has, or lacks and why.
struct Protection {
    std::string name; // a few words, the same on every machine: "no network"
    bool holds = false;
    // Where it holds: what gives it here ("a root of its own, Landlock ABI 9").
    // Where it does not: why nothing does.
    std::string why;
};

// What this machine gives a run, as run() builds on it.
struct Machine {
    bool as_root = false;    // the check is root: with a root of its own, each run gets a
                             // uid that owns nothing
    bool user_ns = false;    // a user namespace of its own (never as root: not needed)
    bool namespaces = false; // its own PID, mount, IPC and UTS namespaces
    bool own_root = false;   // a root of its own, made of what a program needs
    bool pivot = false;      // that root entered by pivot_root; else by chroot
    int landlock_abi = 0;    // 0: no Landlock
    bool filter = false;     // a seccomp filter under every run
    std::string cgroup;      // the delegated cgroup v2 the runs' own are made in; "": none
    // Why each lacks, in the kernel's words; "" where it holds.
    std::string user_ns_why, namespaces_why, own_root_why, landlock_why, filter_why, cgroup_why;
    // The cause a person can act on, where something lacks.
    std::string cause;
};

class Sandbox {
public:
    // Makes the check itself undumpable first (no process of the same user
    // may trace it or open its memory), then tries each part once, and
    // starts the spawner every run is started from: call it before any
    // other thread, from the thread that outlives the runs. Never throws
    // for a part it cannot have.
    static Sandbox probe();

    // Every protection, in one order, whether it holds or not.
    [[nodiscard]] const std::vector<Protection>& protections() const { return protections_; }
    [[nodiscard]] bool complete() const;
    [[nodiscard]] const Machine& machine() const { return machine_; }
    [[nodiscard]] const Spawner& spawner() const { return *spawner_; }

private:
    Machine machine_;
    std::vector<Protection> protections_;
    std::shared_ptr<const Spawner> spawner_;
};

// Nothing where every protection holds; else one line for a person, led by
// "shortest-path-check: sandbox: ": what lacks, the cause, and where to read
// more. For standard error, once a command.
std::string sandbox_report(const Sandbox& sandbox);

} // namespace answer_check

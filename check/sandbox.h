// SPDX-License-Identifier: MIT
// What a run may reach: found once per command, by trying what this kernel
// gives an unprivileged process, and told.
#pragma once

#include <string>
#include <vector>

namespace answer_check {

// One protection a run has, or lacks and why.
struct Protection {
    std::string name; // a few words, the same on every machine: "own PID namespace"
    bool holds = false;
    std::string why; // where it does not: what the kernel said, or what is missing
};

class Sandbox {
public:
    // Makes the check itself undumpable first (no process of the same user
    // may trace it or open its memory), then tries each part once. Never
    // throws for a part it cannot have.
    static Sandbox probe();

    // Every protection, in one order, whether it holds or not.
    [[nodiscard]] const std::vector<Protection>& protections() const { return protections_; }
    [[nodiscard]] bool complete() const;

    // What run() reads: which parts to set up. Public to run.cpp alone in spirit.
    bool user_ns = false;  // its own user namespace (then also what follows)
    bool other_ns = false; // its own PID, network, mount and IPC namespaces
    bool private_tmp = false; // private, size-limited /tmp and /dev/shm mounted
    int landlock_abi = 0;  // 0: no Landlock

private:
    std::vector<Protection> protections_;
};

} // namespace answer_check

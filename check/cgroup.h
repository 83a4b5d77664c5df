// SPDX-License-Identifier: MIT
// The kernel's accounting of a run, where the check can have it: a cgroup v2
// child for each build and run in a subtree delegated to the check (as
// systemd delegates one to `systemd-run --user --scope`), with its memory
// (swap none) and processes bounded, and everything in it killed at its end.
#pragma once

#include <cstdint>
#include <string>

#include "util.h"

namespace answer_check {

// The delegated cgroup whose children the runs' cgroups are, "" where there
// is none, and then `why` says why. Tried once, with a child of its own: the
// check moves itself into a leaf below it, so that the runs may have
// controllers beside it.
std::string delegated_cgroup(std::string& why);

// One run's cgroup below `parent`, made with its limits: memory.max (0 for
// none), no swap, pids.max.
class RunCgroup {
public:
    RunCgroup(const std::string& parent, std::uint64_t memory, std::uint64_t processes);
    RunCgroup(const RunCgroup&) = delete;
    RunCgroup& operator=(const RunCgroup&) = delete;
    RunCgroup(RunCgroup&&) = delete;
    RunCgroup& operator=(RunCgroup&&) = delete;
    // Kills what is left in it, and removes it.
    ~RunCgroup();

    // Its cgroup.procs, for the init to write "0" into, moving itself; -1
    // where it could not be made, and then error() says why.
    [[nodiscard]] int procs() const { return procs_.get(); }
    [[nodiscard]] const std::string& error() const { return error_; }
    // Whether the kernel killed for memory, or refused a process past the limit.
    [[nodiscard]] bool out_of_memory() const;
    [[nodiscard]] bool out_of_processes() const;

private:
    std::string dir_;
    Fd procs_;
    std::string error_;
};

} // namespace answer_check

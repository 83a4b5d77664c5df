// SPDX-License-Identifier: MIT
// The system calls no build or run needs, refused by a seccomp filter
// written as a classic BPF program from the kernel's own headers.
#pragma once

#include <vector>

#include <linux/filter.h>

namespace answer_check {

// What the filter refuses beyond what it always refuses.
struct CallRules {
    // truncate() by path: where Landlock cannot refuse it (before its ABI 3)
    // and no root of its own hides the machine's files.
    bool truncate_by_path = false;
    // chmod, chown, utime and extended attributes by path: for a run where
    // no root of its own hides the caller's files, which it may own.
    bool metadata_by_path = false;
    // ptrace, for a sanitizer's leak check on the program's own threads;
    // Landlock and a PID namespace of its own keep it within the run.
    bool ptrace = false;
};

// Always refused: socket() of every family (a pair of connected Unix
// sockets stays), new namespaces and setns, mounts, io_uring, bpf,
// userfaultfd, perf_event_open, the keyring's calls, ptrace and reading or
// writing another process's memory, file handles, fanotify, memfd,
// loading kernels and modules, kill(-1), ioctl TIOCSTI and TIOCLINUX, and
// every call of another architecture (i386, x32). clone3 is answered
// ENOSYS, so that the C library falls back to clone, whose flags are seen.
// Empty where the filter is not written for this architecture.
std::vector<sock_filter> call_filter(const CallRules& rules);

} // namespace answer_check

// SPDX-License-Identifier: MIT
// Runs one program in the sandbox, under limits: its streams watched and
// kept within bounds, its time kept, and all it started ended with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandbox.h"
#include "util.h"

namespace answer_check {

struct Limits {
    double seconds = 10;                    // wall clock; its CPU time is cpu_seconds()
    std::uint64_t memory = 1024ULL << 20U;  // bytes: each process's address space, and the
                                            // resident memory of all it runs together; 0: none
    std::uint64_t file_size = 16ULL << 20U; // bytes, each file it writes
    std::uint64_t open_files = 64;          // descriptors at once, each process
    std::uint64_t processes = 64;           // at once, all it runs together
    std::uint64_t tmp_size = 64ULL << 20U;  // bytes in its /tmp, and as many in its /dev/shm
    std::size_t out_bytes = 1U << 20U;      // standard output kept; past it, stopped
    std::size_t err_bytes = 64U << 10U;     // the end of standard error kept
};

// The CPU time a run may take, seconds: a backstop past the wall clock.
std::uint64_t cpu_seconds(const Limits& limits);

// What to run.
struct Job {
    std::string program;           // an absolute path: executed as it is, never by $PATH
    std::vector<std::string> args; // after argv[0], which is `program`
    // Beside the fixed environment (PATH, HOME, TMPDIR, LANG), NAME=value each.
    std::vector<std::string> env;
    // Beside the system's directories and `program`: what it may read (and
    // execute), such as a solution's folder. Absolute paths.
    std::vector<std::string> readable;
    // A directory outside that it may write, starts in, and sees at the same
    // path, which $HOME and $TMPDIR name; empty, a fresh directory of its
    // own, gone after the run: its /tmp where it has a root of its own.
    std::string writable;
    Limits limits;
    // A build, not a program's run: it may change the modes and times of
    // the files it reaches, which a run may not where no root of its own
    // hides the caller's.
    bool build = false;
    // Built with a sanitizer, whose leak check traces the program's own
    // threads: the filter lets it, within the run.
    bool traces_itself = false;
};

// What came of it.
struct Ran {
    std::string out;                 // standard output, whole unless too_much_out
    std::string err;                 // the end of standard error, at most err_bytes
    std::uint64_t err_lines = 0;     // newlines it wrote there in all
    int status = 0;                  // its wait status, as waitpid gives it
    bool timed_out = false;          // stopped at the wall-clock limit
    bool too_much_out = false;       // stopped for writing more than out_bytes
    bool too_much_memory = false;    // stopped: all it ran together held more than `memory`
    bool too_many_processes = false; // stopped: seen running more than `processes` at once
    int left_running = 0;            // processes it started, still running when it ended: ended
    long max_rss_kib = 0;            // the program's own peak resident set
    double seconds = 0;              // from its start to its end, wall clock
    bool cleanup_gave_up = false;    // its directory could not be wholly removed in time
};

// The program could not be started: what() names the step that failed and
// the system's reason ("cannot run /x/y: cannot limit its address space:
// Invalid argument"). `error` is that errno.
class CannotRun : public std::runtime_error {
public:
    CannotRun(const std::string& what, int code) : std::runtime_error(what), error(code) {}
    int error;
};

// Runs `job` in `sandbox`, standard input /dev/null, and returns when it
// and all it started have ended, within the time limit plus a few seconds.
// Safe to call from several threads at once; it waits for its own child
// only, and changes no signal's handling. Throws CannotRun.
Ran run(const Sandbox& sandbox, const Job& job);

// The same, and hands back in `directory` a descriptor of its directory
// where it had one of its own (a tmpfs, gone when the descriptor closes),
// for what it made there to be taken out; else -1.
Ran run(const Sandbox& sandbox, const Job& job, Fd& directory);

} // namespace answer_check

// SPDX-License-Identifier: MIT
// Runs the built program as a child process with each standard stream set up
// as a case needs, and reports what came out of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

enum class Input {
    null,   // /dev/null
    file,   // a regular file holding `Launch::waiting`
    pipe,   // a pipe holding `Launch::waiting`, its writer closed
    closed, // descriptor 0 not open
};

enum class Output {
    pipe,     // a pipe read to its end
    file,     // a regular file
    closed,   // descriptor 1 not open
    full,     // /dev/full: every write fails with ENOSPC
    widowed,  // a pipe whose reader has already gone
    terminal, // a pseudo-terminal, as when a person runs it
    hung_up,  // a pseudo-terminal whose other end closed before the start
};

// How the child starts out with SIGPIPE, as a parent may leave it.
enum class Sigpipe { default_action, ignored, blocked };

// One system call that fails without being made: `call` on descriptor `fd`
// returns -1 with errno `error`, as a file system or device might make it.
// With `on_duplicates`, it fails instead on every other descriptor that
// shares fd's open file, such as one made by dup(fd), and on no other: a
// supervisor here looks at each call, for the same descriptor number may
// name another file at another time.
struct Fault {
    std::string call; // its name, such as "close"
    int fd;
    int error;
    bool on_duplicates = false;
};

// Whether a fault on duplicates can be had here: it takes the kernel's
// seccomp listener, which valgrind, for one, does not pass on.
bool faults_on_duplicates_work();

struct Launch {
    std::vector<std::string> args;               // after argv[0]
    std::optional<std::vector<std::string>> env; // unset: inherit ours
    Input in = Input::null;
    Output out = Output::pipe;
    Sigpipe sigpipe = Sigpipe::default_action;
    // Standard error on /dev/full rather than the socket that keeps each
    // write apart, so that every write to it fails.
    bool err_full = false;
    std::optional<Fault> fault;
    std::string waiting = "data for the next reader\n";
};

struct Outcome {
    std::string out;              // bytes written to standard output
    std::vector<std::string> err; // each write to standard error, as it arrived
    std::string in_left;          // what the next reader of standard input finds
    std::string ending;           // "exit status N" or "killed by signal N (name)"
};

// Under the build's emulator, where it has one.
Outcome run(const std::string& program, const Launch& launch);

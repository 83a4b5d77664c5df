// SPDX-License-Identifier: MIT
// A result as a person reads it on a terminal, and as one JSON line for a
// grader's script. Nothing a program wrote reaches either unescaped.
#pragma once

#include <cstdint>
#include <string>

#include "run.h"
#include "sandbox.h"
#include "verdict.h"

namespace answer_check {

// What every JSON line carries beside the result.
struct Context {
    std::string checker; // the check's version
    std::uint64_t seed = 0;
    Limits limits;
    const Sandbox* sandbox = nullptr;
};

// The text report of one result, ending in a newline; headed by the
// program's name where `named` (several were checked).
std::string text_report(const Result& result, bool named);

// One line of JSON, ending in a newline, strict UTF-8: each byte of an
// ill-formed sequence (overlong, surrogate, above U+10FFFF, truncated, a
// stray continuation byte) is U+FFFD. An object of these fields, in order:
//
//   version   number: this format's version, 2; raised when a field changes
//   checker   string: the check's own version, "2.0.0"
//   program   string: the program or folder as named on the command line
//   status    string: "pass" (every test passed), "fail" (some answer or run
//             is wrong), "error" (it could not be checked or built)
//   message   string: pass, a one-line verdict naming the tables and seed;
//             fail, the first failing test's name and message; error, why
//   output    string: for an error, where it helps (the end of a build's
//             output); "" otherwise
//   seed      number: the seed the other tables were made from
//   limits    object, each run's limits:
//     seconds          number: wall clock, seconds (may have a fraction)
//     cpu_seconds      number: CPU time, whole seconds
//     memory_bytes     number: each process's address space, and the resident
//                      memory of all it runs together, bytes; 0: none
//     file_size_bytes  number: each file it writes, bytes
//     open_files       number: descriptors open at once, each process
//     processes        number: processes at once, all it runs together
//     tmp_bytes        number: its /tmp, and as much its /dev/shm, bytes
//     stdout_bytes     number: standard output kept; past it, stopped
//     stderr_bytes     number: the end of standard error kept
//   sandbox   array of objects, each protection a run has or lacks, the same
//             names in the same order on every machine:
//     name   string: a few words, "own PID namespace"
//     holds  boolean
//     why    string: where it does not hold, what the kernel said or what
//            is missing; "" where it holds
//   tests     array of objects, every test in the same order, with the same
//             names, for every graded program and seed; empty for an error:
//     name     string: what it checks, "own table: undirected"
//     status   string: "pass", "fail", "error", or "skipped" (not reached,
//              or a reading not answered; the message says which)
//     message  string: why it failed or was skipped, or what passed; may
//              hold several lines, one a problem
//     seconds  number: the wall time of the run it is part of, seconds; 0
//              where not run
//     output   string: on a failing run test, the program's stray lines of
//              standard output and the end of its standard error; ""
//              otherwise
//   notes     array of strings: more for a person (how to repeat the check)
std::string json_line(const Result& result, const Context& context);

// Text as it can be shown on a terminal: UTF-8 kept where well-formed, each
// byte of an ill-formed sequence U+FFFD, control characters escaped (\n,
// \t, \x1b...), cut to `width` bytes with "..." after.
std::string printable(const std::string& text, std::size_t width = 1000);

} // namespace answer_check

// SPDX-License-Identifier: MIT
// A result as a person reads it on a terminal, and as one JSON line for a
// grader's script. Nothing a program wrote reaches either unescaped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The result as it may be handed to whoever wrote the program: its
// for_student copy where it has one, with what was known of the argument
// after grading (its name, its build's time) as the result has it.
Result handed(const Result& result);

// The class at a glance, to end the reports of several: the counts by status
// ("2 pass, 1 fail, 0 error"), and for more than one result a row each: its program,
// status, each reading's answer, and its first failing test (for an error,
// why it could not be checked).
std::string summary(const std::vector<Result>& results);

// JUnit XML of the results: a testsuite each, named after its program; a
// testcase each test, with failure, error or skipped where it did not pass;
// for a program that could not be checked, one testcase "can be checked" in
// error. A CI server shows it to whoever pushed, so it says what feedback
// says: nothing of the seed. Well-formed XML 1.0 whatever a name or a
// program's output holds: markup escaped, ill-formed UTF-8 U+FFFD, control
// characters written out as the text report writes them (\x1b).
std::string junit_xml(const std::vector<Result>& results, const Context& context);

// A file name for each argument's feedback, in their order: the last
// component of its path, or as many of the last as tell it from every other
// argument's, joined by "-", then ".txt"; safe as a file name (no leading
// dot, no control character, well-formed UTF-8, at most 200 bytes before
// ".txt"); "-N" after it (N its position) where it would still be taken.
std::vector<std::string> feedback_names(const std::vector<std::string>& arguments);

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
//   readings  object, what each reading comes to over every table:
//     undirected  string: "pass" (the run passed on every table, and each
//                 answer of the reading was right), "fail", "not given" (no
//                 answer of the reading on the program's own table), or
//                 "error" (it could not be checked)
//     directed    string: the same
//   build_seconds  number: a folder's build, wall clock, seconds; 0 for a
//                  program
std::string json_line(const Result& result, const Context& context);

// Text as it can be shown on a terminal: UTF-8 kept where well-formed, each
// byte of an ill-formed sequence U+FFFD, control characters escaped (\n,
// \t, \x1b, \u009b...), and so are the bidirectional controls that would
// reorder what follows (\u202e); cut to `width` bytes, at a space where one
// is in its second half, with "..." after.
std::string printable(const std::string& text, std::size_t width = 1000);

} // namespace answer_check

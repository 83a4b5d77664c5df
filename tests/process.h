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
    pipe,    // a pipe read to its end
    file,    // a regular file
    closed,  // descriptor 1 not open
    full,    // /dev/full: every write fails with ENOSPC
    widowed, // a pipe whose reader has already gone
};

struct Launch {
    std::vector<std::string> args;               // after argv[0]
    std::optional<std::vector<std::string>> env; // unset: inherit ours
    Input in = Input::null;
    Output out = Output::pipe;
    bool ignore_sigpipe = false; // as if started by a shell that ignores it
    std::string waiting = "data for the next reader\n";
};

struct Outcome {
    std::string out;     // bytes written to standard output
    std::string err;     // bytes written to standard error
    std::string in_left; // what the next reader of standard input finds
    std::string ending;  // "exit status N" or "killed by signal N (name)"
};

Outcome run(const std::string& program, const Launch& launch);

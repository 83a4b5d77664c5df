// SPDX-License-Identifier: MIT
// What the build made for the tests to examine, and how it linked the
// program: read at run time from built.txt beside the test program, so that a
// change of link choice recompiles no test.
#pragma once

#include <string>
#include <vector>

struct Built {
    std::string program;        // the shortest-path executable
    std::string check;          // the answer check, shortest-path-check
    std::string example;        // a stand-in program on the worked example's graph
    std::string solver;         // a stand-in solution, with a table of 620 rows
    std::string readme;         // README.md, which states the worked example
    bool linked_static = false; // the build chose static-pie
    bool packed_relocs = false; // the build chose packed relative relocations
    // The command that runs what is built, CMAKE_CROSSCOMPILING_EMULATOR when
    // cross-compiling; empty, it runs as it is.
    std::vector<std::string> emulator;

    // The program's own objects, linked alike with a main that runs the
    // program's and then adds what its first argument names, as whoever
    // takes up the exercise would add it (tests/extended.cpp).
    std::string extended;
};

// Throws std::runtime_error when built.txt is missing or malformed.
const Built& built();

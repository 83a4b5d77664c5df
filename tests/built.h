// SPDX-License-Identifier: MIT
// What the build made for the tests to examine, and how it linked the
// program: read at run time from built.txt beside the test program, so that a
// change of link choice recompiles no test.
#pragma once

#include <string>

struct Built {
    std::string program;        // the shortest-path executable
    std::string check;          // the answer check, shortest-path-check
    std::string example;        // a stand-in program on the worked example's graph
    std::string readme;         // README.md, which states the worked example
    bool linked_static = false; // the build chose static-pie
    bool packed_relocs = false; // the build chose packed relative relocations
};

// Throws std::runtime_error when built.txt is missing or malformed.
const Built& built();

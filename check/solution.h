// SPDX-License-Identifier: MIT
// A solution's folder built into a program, in the sandbox, never writing
// into the folder: with its CMakeLists.txt where it has one, else every .cpp
// file at its top compiled together.
#pragma once

#include <string>

#include "run.h"
#include "sandbox.h"

namespace answer_check {

struct Build {
    std::string program; // the executable made; empty when the build failed
    std::string error;   // then why, quoting the compiler's first error where it gave one
    std::string output;  // then the end of what the build printed
};

// The headline of what a failed build printed: the first line that reports
// an error in the compiler's, the linker's or CMake's own words (not the
// driver's "ld returned 1"); else the last line said, which tells why a tool
// gave up.
std::string first_error(const std::string& text);

// Builds `folder` into the directory `into`, which must exist and be empty,
// within `seconds` in all, under `limits` otherwise. Throws CannotRun where
// the compiler cannot be started.
Build build(const std::string& folder, const std::string& into, const Sandbox& sandbox,
            const Limits& limits, double seconds);

} // namespace answer_check

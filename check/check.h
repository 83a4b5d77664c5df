// SPDX-License-Identifier: MIT
// One argument checked from end to end: a folder built first, the program
// read once, run on its own table and on the others, in the sandbox, graded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run.h"
#include "sandbox.h"
#include "tables.h"
#include "verdict.h"

namespace answer_check {

struct Settings {
    std::uint64_t seed = 0;
    std::vector<MadeTable> tables; // the other tables, make_tables(seed): once a command
    Limits limits;                 // of each run of a program
    double build_seconds = 60;     // of a folder's whole build
};

// Checks `argument` (a program, or a folder to build) with scratch files in
// the directory `scratch`, which it may fill and leave to its owner to
// remove. Never throws: what it could not check is an error result.
Result check(const std::string& argument, const std::string& scratch, const Sandbox& sandbox,
             const Settings& settings);

} // namespace answer_check

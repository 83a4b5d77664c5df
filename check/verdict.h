// SPDX-License-Identifier: MIT
// The rules, as pure code: what a program printed and how its runs ended,
// on its own table and on the others, turned into tests and a verdict. No
// I/O here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run.h"
#include "tables.h"

namespace answer_check {

enum class Status { pass, fail, error, skipped };
const char* name(Status status); // "pass", "fail", "error", "skipped"

struct Test {
    std::string name; // says what it checks; the same for every program and seed
    Status status = Status::skipped;
    std::string message; // why it failed, or why it was not reached
    double seconds = 0;  // its run's wall time; 0 where not run
    std::string output;  // where it helps: stray lines of stdout, the end of stderr
};

// What one reading comes to over every table: pass where the run passed on
// every table and each answer of the reading was right; not given where the
// program gave none on its own table; error where it could not be checked.
enum class Answer { pass, fail, not_given, error };
const char* name(Answer answer); // "pass", "fail", "not given", "error"

// What the check says of one program.
struct Result {
    std::string program; // as named on the command line
    Status status = Status::error;
    std::string message;     // the verdict, the first thing to mend, or why it could not check
    std::string output;      // for an error where it helps: the end of a build's output
    std::vector<Test> tests; // every test, in test_names() order; none for an error
    std::vector<std::string> notes; // more for a person: how to repeat a run, what is known
    double build_seconds = 0;       // a folder's build, wall clock, failed or not; 0 for a program
    std::array<Answer, 2> readings{Answer::error, Answer::error}; // in both_readings order
    // The same result as it may be handed to whoever wrote the program: no
    // seed, nor anything that a run on a table made from it printed or chose
    // (its lines, its exit status). Null where nothing is withheld.
    std::shared_ptr<const Result> for_student;
};

// Every test's name, in order, 16 in all: for the program's own table
// "own table: the run" (how it ended, the announcement, the lines that are
// no answer), "own table: undirected", "own table: directed" (each
// reading's answer: skipped "not given" where there is none); "the
// exercise's table" (whether the program's table is the one main.cpp ships);
// then the same three for each other table, in kinds[] order, "readings
// differ: ...", "paths tie: ...", "short path: ...", "first and last rows:
// ...".
const std::vector<std::string>& test_names();

// Everything found of one program, nothing yet judged.
struct Evidence {
    std::string program; // as named on the command line
    std::uint64_t seed = 0;
    Limits limits;
    Table own;                     // the table the program carries
    bool found_by_content = false; // stripped: its table found by the exercise's bytes
    std::optional<Ran> own_run;    // its run on its own table
    struct Other {
        Kind kind;
        Table table;
        std::optional<Ran> ran; // empty where not run
        std::string not_run;    // then why; "": grade() says, from the own run and table
        // The reference search's answers on the table, made with it once for
        // every program; none: searched when graded.
        std::optional<Lengths> shortest = std::nullopt;
    };
    std::vector<Other> others; // one a kind, in kinds[] order; a kind left out: not run
};

// Every test of test_names(); status error where a test is (no own run),
// else fail where one fails, else pass. Never says what an answer is. The
// other tables count only where the run on the program's own passed (its
// run test, and no reading's answer failed); whether that table is the
// exercise's does not count there.
Result grade(const Evidence& evidence);

// An error result: the check could not check `program`, for `why`.
Result could_not_check(const std::string& program, const std::string& why,
                       const std::string& output = "");

} // namespace answer_check

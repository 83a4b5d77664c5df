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
    std::string checker;  // the check's version
    std::uint64_t seed = 0;
    Limits limits;
    const Sandbox* sandbox = nullptr;
};

// The text report of one result, ending in a newline; headed by the
// program's name where `named` (several were checked).
std::string text_report(const Result& result, bool named);

// One line of JSON, ending in a newline, strict UTF-8.
std::string json_line(const Result& result, const Context& context);

// What the sandbox holds and lacks, for a person: one line, or a few.
std::string sandbox_report(const Sandbox& sandbox);

// Text as it can be shown on a terminal: UTF-8 kept where well-formed, each
// byte of an ill-formed sequence U+FFFD, control characters escaped (\n,
// \t, \x1b...), cut to `width` bytes with "..." after.
std::string printable(const std::string& text, std::size_t width = 1000);

} // namespace answer_check

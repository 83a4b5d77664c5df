// SPDX-License-Identifier: MIT
// The program's one line, the first of its output whatever is added after it.
#pragma once

inline constexpr char announcement[] =
    "Shortest Path - Build a Graph and Find the shortest path between node 0 and 444";
static_assert(sizeof announcement - 1 == 79, "the announcement is 79 bytes and a newline");

// SPDX-License-Identifier: MIT
// The supervision of a run. In the box, its init: it starts the program,
// watches the memory and processes of all it runs and, when the program
// ends or the check says stop, ends everything and reports once. The
// program itself is never PID 1, whose signals without a handler the
// kernel would drop. In the check, the other side: the program's streams
// read within bounds, its time kept, the init killed past a grace.
#pragma once

#include <chrono>
#include <cstdint>

#include "child.h"
#include "run.h"
#include "util.h"

namespace answer_check {

// All the init needs, made before the clone.
struct Supervised {
    Box box;
    int stop_fd = -1;            // readable, or ended, when the check says stop
    int report_fd = -1;          // a socket: the init's report, and the box's directory
    std::uint64_t processes = 0; // at once, as the init counts them
    std::uint64_t memory = 0;
    long page_size = 4096;
    bool own_pid_ns = false;
};

// The init's life, from its clone to its report.
[[noreturn]] void supervise(Supervised& s);

// What the init told: the failed step before the program started, or how
// it went.
struct InitReport {
    int step = none;
    int error = 0;
    int status = 0;
    long max_rss_kib = 0;
    int left_running = 0;
    int too_much_memory = 0;
    int too_many_processes = 0;
    long long nanoseconds = 0;
};

// The spawner's word, before the init's report or after it: the init has
// started, and its pidfd comes with this.
struct Started {
    int started = 1;
};
static_assert(sizeof(Started) != sizeof(InitReport), "told apart by their size");

struct Told {
    Fd init; // the init's pidfd, once the spawner has told it
    bool heard = false;
    InitReport report;
    Fd dir; // the box's directory, where the init handed it over
};

using Clock = std::chrono::steady_clock;

// In the check: reads the program's streams into `ran` until the init has
// gone, telling it to stop at the limits and killing it past them and the
// grace.
Told watch_init(const Limits& limits, Clock::time_point began, Fd out, Fd err, Fd& stop,
                const Fd& report, Ran& ran);

} // namespace answer_check

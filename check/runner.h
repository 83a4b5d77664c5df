// SPDX-License-Identifier: MIT
// Runs a program under limits, in a directory of its own, and keeps what it
// writes within bounds; whatever it starts ends with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Limits {
    double seconds = 10;                          // wall clock
    std::uint64_t address_space = 1024ULL << 20U; // bytes; 0: none
    std::uint64_t file_size = 16ULL << 20U;       // bytes, each file it writes
    std::uint64_t open_files = 64;                // descriptors at once
    std::size_t out_bytes = 1U << 20U;            // standard output kept; past it, stopped
    std::size_t err_bytes = 64U << 10U;           // the end of standard error kept
};

// A descriptor that closes itself; -1 means none.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_;
};

// How a process ended, from its wait status: "exit status N", or "killed by
// signal N (name)".
std::string describe_ending(int status);

// The CPU time the program may take: a backstop, past the wall clock.
std::uint64_t cpu_seconds(const Limits& limits);

struct Run {
    std::string out;             // standard output, whole unless too_much_out
    std::string err;             // the last of standard error
    std::uint64_t err_lines = 0; // newlines it wrote there in all
    int status = 0;              // as waitpid gives it
    bool timed_out = false;      // stopped at the wall-clock limit
    bool too_much_out = false;   // stopped for writing more than out_bytes
    int left_running = 0;        // processes of its own, still running when it ended
    long max_rss_kib = 0;        // its peak resident set
};

// Throws std::runtime_error when the program cannot be started at all.
Run run(const std::string& program, const Limits& limits);

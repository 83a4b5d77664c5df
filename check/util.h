// SPDX-License-Identifier: MIT
// What several parts of the answer check need alike: a descriptor that
// closes itself, the directory for scratch files, a seed mixer, and removing
// a tree that a program may have made hostile.
#pragma once

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

namespace answer_check {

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
// signal N (Name)".
std::string describe_ending(int status);

// A process started while a copy of a program is open for writing holds it
// open, and keeps the copy from being executed (ETXTBSY) until it closes it.
// So writing a program file holds this shared, and starting a process holds
// it exclusively, for the moment of the fork.
std::shared_mutex& spawn_lock();

// Seconds as they were given: 0.5 stays 0.5, 10 stays 10.
std::string seconds_text(double seconds);

// Whether `text` ends in `end`.
bool ends_with(const std::string& text, const std::string& end);

// The lines of `text`, without their newlines.
std::vector<std::string> lines_of(const std::string& text);

// The strings as execve takes them: pointers into each, then a null.
std::vector<char*> pointers(std::vector<std::string>& strings);

// $TMPDIR where set and not empty, else /tmp.
std::string temp_dir();

// SplitMix64's finaliser of seed + i: the i-th number drawn from `seed`, the
// same on every platform.
std::uint64_t mix(std::uint64_t seed, std::uint64_t i);

// Removes the tree at `path` and all it holds, never following a symbolic
// link, never changing anything outside it, whatever its depth, making what
// is unreadable or unwritable inside it removable. Gives up at `deadline`.
// Returns false when something is left (the deadline passed, or a removal
// failed); a missing `path` is nothing left.
bool remove_tree(const std::string& path, std::chrono::steady_clock::time_point deadline);

// A directory made fresh below temp_dir() with `prefix`, mode 0700, removed
// with remove_tree() when it goes (within a few seconds). Throws
// std::system_error when it cannot be made.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix);
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ScratchDir(ScratchDir&&) = delete;
    ScratchDir& operator=(ScratchDir&&) = delete;
    ~ScratchDir();
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace answer_check

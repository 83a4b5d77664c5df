// SPDX-License-Identifier: MIT
// What several parts of the answer check need alike: a descriptor that
// closes itself, messages with descriptors beside them, the directory for
// scratch files, a seed mixer, and removing a tree that a program may have
// made hostile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Seconds as they were given: 0.5 stays 0.5, 10 stays 10.
std::string seconds_text(double seconds);

// Whether `text` ends in `end`.
bool ends_with(const std::string& text, const std::string& end);

// The lines of `text`, without their newlines.
std::vector<std::string> lines_of(const std::string& text);

// A message on a socket of datagrams, with `count` descriptors passed
// beside it (at most 8); its length as sendmsg gives it. No allocation: for
// a child of a process with threads too.
long send_with(int socket, const void* data, std::size_t size, const int* fds, std::size_t count);

// The next such message into `data`, and the descriptors that came with it
// into `fds` (close-on-exec, -1 past `count`; any beyond `most` closed);
// its length as recvmsg gives it, and whether it was cut short.
long receive_with(int socket, void* data, std::size_t size, int* fds, std::size_t most,
                  std::size_t& count, bool& cut);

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

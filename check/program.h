// SPDX-License-Identifier: MIT
// A program file as the check takes it: read once, in large reads, checked
// to be a compiled program of a size it can hold, its table `edges` found
// and bounds-checked; copies with another table written from that reading.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tables.h"

namespace answer_check {

// The check could not check this file: not a regular file, too large, a
// script, not an x86-64 ELF64 program, no table to be found. what() says
// why and what to do, naming the file as it was given.
class Unusable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The symbols of which any, in either symbol table, says a program was built
// with a sanitizer.
extern const std::vector<std::string> sanitizer_symbols;

// A file's bytes in memory of their own that no child process shares: a
// fork marks none of it copy-on-write, so that filling it while other runs
// start flushes no CPU's TLB, and a fork copies nothing of it.
class Image {
public:
    Image() = default;
    explicit Image(std::size_t size); // zeros; throws std::system_error
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image();

    [[nodiscard]] char* data() { return data_; }
    [[nodiscard]] std::string_view bytes() const { return {data_, size_}; }
    void shorten(std::size_t size) { size_ = std::min(size, size_); }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

class Program {
public:
    static constexpr std::uint64_t max_size = 256ULL << 20U; // bytes
    // The most rows a table `edges` may claim: past it, Unusable, before
    // anything is allocated for it.
    static constexpr std::uint64_t max_rows = 1000000;

    // Reads the file at `path` once, in large reads, never waiting on a
    // FIFO. Throws Unusable (also where it cannot be opened), and
    // std::system_error where a read fails.
    static Program load(const std::string& path);

    // The table `edges` holds when loaded: its initial contents in the file,
    // all zeros where it lies in .bss. Found by its symbol, or in a stripped
    // program by the exercise's table's bytes.
    [[nodiscard]] const Table& table() const { return table_; }
    // Whether it was found without a symbol, by its content.
    [[nodiscard]] bool found_by_content() const { return by_content_; }
    // Whether copies with another table of table().size() rows can be
    // written: the table has bytes of its own in the file.
    [[nodiscard]] bool writable_table() const { return offset_.has_value(); }
    // Whether it was built with a sanitizer, whose shadow memory takes
    // terabytes of address space: __asan_init, __tsan_init, __msan_init,
    // __hwasan_init in either symbol table.
    [[nodiscard]] bool sanitized() const { return sanitized_; }

    // Writes the program as read to `name` in the directory `dir_fd`, mode
    // 0700, the file new (O_EXCL); with `table` in place of its own where
    // given, which must be as large and writable_table(). Throws
    // std::system_error, std::invalid_argument.
    void write(int dir_fd, const std::string& name, const Table* table = nullptr) const;

private:
    Image image_;
    Table table_;
    std::optional<std::uint64_t> offset_; // of the table's bytes in the file
    bool by_content_ = false;
    bool sanitized_ = false;
};

} // namespace answer_check

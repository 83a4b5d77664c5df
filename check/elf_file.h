// SPDX-License-Identifier: MIT
// An x86-64 ELF64 file as bytes already read: its sections, a symbol and
// where its bytes lie. Every offset and size is checked against the bytes
// before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace answer_check {

// The format's numbers that callers compare with, under names of our own:
// <elf.h> here is this file.
namespace elf {
constexpr std::uint16_t et_rel = 1;
constexpr std::uint16_t et_exec = 2;
constexpr std::uint16_t et_dyn = 3;
} // namespace elf

// Not a little-endian ELF64 file for x86-64, or one whose headers point
// past its end. what() says which, without naming the file.
class BadElf : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ElfSymbol {
    unsigned char binding = 0; // STB_*
    unsigned char type = 0;    // STT_*
    std::uint64_t size = 0;
    std::string section;             // name of the section holding it
    std::uint32_t section_type = 0;  // SHT_*
    std::uint64_t section_flags = 0; // SHF_*
    // Where its st_size bytes lie in the file, all of them inside it; none
    // where the file holds no bytes for it (.bss).
    std::optional<std::uint64_t> offset;
};

class Elf {
public:
    // Checks the file header and that the section and program headers lie
    // inside `bytes`, which must outlive this. Throws BadElf.
    explicit Elf(std::string_view bytes);
    explicit Elf(const std::vector<char>& bytes) : Elf(std::string_view(bytes.data(), bytes.size()))
    {
    }
    explicit Elf(std::vector<char>&&) = delete; // it would outlive them

    [[nodiscard]] std::uint16_t type() const; // ET_*

    // The defined symbol `name` in .symtab, else in .dynsym; none where
    // neither has it. Throws BadElf where it points outside its section or
    // the file.
    [[nodiscard]] std::optional<ElfSymbol> find_symbol(const std::string& name) const;
    // Whether .symtab or .dynsym names any of `names`, defined or not.
    [[nodiscard]] bool names_any(const std::vector<std::string>& names) const;

private:
    struct Section {
        std::uint32_t name = 0, type = 0, link = 0;
        std::uint64_t flags = 0, addr = 0, offset = 0, size = 0;
    };
    [[nodiscard]] Section section(std::uint64_t index) const;
    template <typename Take>
    bool scan(std::uint32_t table_type, Take take) const;

    std::string_view bytes_;
    std::uint64_t sections_at_ = 0;   // the section headers' offset
    std::uint64_t sections_ = 0;      // how many
    std::uint64_t section_names_ = 0; // the index of the section of their names
};

} // namespace answer_check

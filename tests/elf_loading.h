// SPDX-License-Identifier: MIT
// What only the tests read of an ELF64 file: the bytes of a file, how it
// asks to be loaded, and the format's numbers they compare a symbol with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "elf_file.h"

namespace answer_check {

// The rest of the format's numbers, beside those the check itself uses.
namespace elf {
constexpr unsigned char stb_global = 1;
constexpr unsigned char stt_object = 1;
constexpr std::uint32_t sht_progbits = 1;
constexpr std::uint64_t shf_write = 1;
constexpr std::uint64_t shf_alloc = 2;
constexpr std::uint64_t shf_execinstr = 4;
constexpr std::uint32_t pf_x = 1;
constexpr std::uint64_t df_bind_now = 8;
constexpr std::uint64_t df_1_now = 1;
constexpr std::uint64_t df_1_pie = 0x08000000;
} // namespace elf

struct ElfLoading {
    std::uint16_t type = 0;             // ET_*
    bool interpreter = false;           // names a dynamic loader (PT_INTERP)
    bool relro = false;                 // has a PT_GNU_RELRO segment
    bool packed_relocs = false;         // has DT_RELR: packed relative relocations
    std::optional<std::uint32_t> stack; // PF_* flags of PT_GNU_STACK, if any
    std::uint64_t flags = 0;            // DT_FLAGS: DF_*
    std::uint64_t flags_1 = 0;          // DT_FLAGS_1: DF_1_*
};

// The file at `path`, whole. Throws std::runtime_error.
std::vector<char> file_bytes(const std::string& path);

// How the ELF64 file `bytes` asks to be loaded, from its program headers and
// dynamic section. Throws BadElf where it is not one, or they lie past its end.
ElfLoading loading_of(const std::vector<char>& bytes);

} // namespace answer_check

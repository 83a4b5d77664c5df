// SPDX-License-Identifier: MIT
// Reads an ELF64 file on disk: a named symbol and the bytes it holds there,
// and how the file asks to be loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ElfSymbol {
    unsigned char binding = 0; // STB_*
    unsigned char type = 0;    // STT_*
    std::uint64_t size = 0;
    std::string section;              // name of the section holding it
    std::uint32_t section_type = 0;   // SHT_*
    std::uint64_t section_flags = 0;  // SHF_*
    std::vector<unsigned char> bytes; // its initial contents; empty if none in the file
    std::uint64_t offset = 0;         // where they are in the file
};

struct ElfLoading {
    std::uint16_t type = 0;             // ET_*
    bool interpreter = false;           // names a dynamic loader (PT_INTERP)
    bool relro = false;                 // has a PT_GNU_RELRO segment
    bool packed_relocs = false;         // has DT_RELR: packed relative relocations
    std::optional<std::uint32_t> stack; // PF_* flags of PT_GNU_STACK, if any
    std::uint64_t flags = 0;            // DT_FLAGS: DF_*
    std::uint64_t flags_1 = 0;          // DT_FLAGS_1: DF_1_*
};

// Each throws std::runtime_error when the file cannot be read or is not a
// little-endian ELF64 file, and find_symbol when it lacks the symbol.
ElfSymbol find_symbol(const std::string& path, const std::string& name);
ElfLoading read_loading(const std::string& path);
// Whether a symbol table, static or dynamic, names any of `names`, defined or not.
bool names_any(const std::string& path, const std::vector<std::string>& names);

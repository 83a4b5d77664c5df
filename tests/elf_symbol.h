// Finds a named symbol in an ELF64 file on disk and the bytes it holds there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ElfSymbol {
    unsigned char binding = 0; // STB_*
    unsigned char type = 0;    // STT_*
    std::uint64_t size = 0;
    std::string section;               // name of the section holding it
    std::uint32_t section_type = 0;    // SHT_*
    std::uint64_t section_flags = 0;   // SHF_*
    std::vector<unsigned char> bytes;  // its initial contents; empty if none in the file
};

// Throws std::runtime_error when the file cannot be read, is not a
// little-endian ELF64 file with a symbol table, or lacks the symbol.
ElfSymbol find_symbol(const std::string& path, const std::string& name);

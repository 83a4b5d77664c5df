// SPDX-License-Identifier: MIT
#include "elf_file.h"

#include <algorithm>
#include <cstring>

namespace answer_check {

namespace {

// Where the fields lie, as the format lays them out for ELF64.
constexpr std::size_t header_size = 64, section_size = 64, segment_size = 56, symbol_size = 24;
constexpr std::uint16_t machine_x86_64 = 62;
constexpr std::uint32_t sht_symtab = 2, sht_nobits = 8, sht_dynsym = 11;
constexpr std::uint16_t shn_loreserve = 0xff00, shn_xindex = 0xffff;

// Whether `size` bytes from `offset` lie within `limit`, overflow or not.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t limit)
{
    // The plain sum offset + size could wrap: an offset of 2^64 - 8 and a size of 16 add up to 8,
    // which would pass for a limit of 100. The first test also keeps limit - offset from going
    // below zero.
    return offset <= limit && size <= limit - offset;
}

// Throws unless `size` bytes from `offset` lie inside the file.
void need(std::string_view bytes, std::uint64_t offset, std::uint64_t size, const char* what)
{
    if (!inside(offset, size, bytes.size()))
        throw BadElf(std::string(what) + " past the end of the file");
}

// The little-endian number of `n` bytes at `offset`, which the caller has
// checked lies inside.
std::uint64_t number(std::string_view bytes, std::uint64_t offset, int n)
{
    std::uint64_t value = 0;
    for (int i = n - 1; i >= 0; --i)
        value = value << 8U | static_cast<unsigned char>(bytes[offset + static_cast<unsigned>(i)]);
    return value;
}

// A record of the file, read field by field, every read bounds-checked.
class Record {
public:
    Record(std::string_view bytes, std::uint64_t offset, std::uint64_t size, const char* what)
        : bytes_(bytes), offset_(offset)
    {
        need(bytes, offset, size, what);
    }
    [[nodiscard]] std::uint16_t u16(std::uint64_t at) const
    {
        return static_cast<std::uint16_t>(number(bytes_, offset_ + at, 2));
    }
    [[nodiscard]] std::uint32_t u32(std::uint64_t at) const
    {
        return static_cast<std::uint32_t>(number(bytes_, offset_ + at, 4));
    }
    [[nodiscard]] std::uint64_t u64(std::uint64_t at) const
    {
        return number(bytes_, offset_ + at, 8);
    }
    [[nodiscard]] unsigned char byte(std::uint64_t at) const
    {
        return static_cast<unsigned char>(bytes_[offset_ + at]);
    }

private:
    std::string_view bytes_;
    std::uint64_t offset_;
};

} // namespace

Elf::Elf(std::string_view bytes) : bytes_(bytes)
{
    if (bytes.size() < 4 || std::memcmp(bytes.data(),
                                        "\x7f"
                                        "ELF",
                                        4) != 0)
        throw BadElf("not an ELF file");
    const Record h(bytes, 0, header_size, "the ELF header");
    if (h.byte(4) != 2)
        throw BadElf("not ELF64 but " +
                     std::string(h.byte(4) == 1 ? "ELF32" : "of no known class"));
    if (h.byte(5) != 1)
        throw BadElf("not little-endian");
    if (h.u16(18) != machine_x86_64)
        throw BadElf("not for x86-64 (machine " + std::to_string(h.u16(18)) + ")");
    const std::uint64_t phoff = h.u64(32);
    const std::uint64_t shoff = h.u64(40);
    const std::uint16_t phnum = h.u16(56);
    const std::uint16_t shnum = h.u16(60);
    if ((phnum != 0 && h.u16(54) != segment_size) || (shnum != 0 && h.u16(58) != section_size))
        throw BadElf("headers of a size ELF64 does not have");
    if (phnum != 0)
        need(bytes, phoff, std::uint64_t{phnum} * segment_size, "program headers");
    sections_ = shnum;
    section_names_ = h.u16(62);
    if (shoff != 0 && (shnum == 0 || section_names_ == shn_xindex)) {
        // Too many sections for the header's fields: section 0 holds the counts.
        const Record first(bytes, shoff, section_size, "section headers");
        if (shnum == 0)
            sections_ = first.u64(32);
        if (section_names_ == shn_xindex)
            section_names_ = first.u32(40);
    }
    if (shoff == 0)
        sections_ = 0;
    sections_at_ = shoff;
    if (sections_ > bytes.size() / section_size)
        throw BadElf("section headers past the end of the file");
    need(bytes, shoff, sections_ * section_size, "section headers");
}

std::uint16_t Elf::type() const
{
    return Record(bytes_, 0, header_size, "the ELF header").u16(16);
}

// Only the header itself is known to lie in the file. The offset and size it returns are the
// file's own claims, so a caller must check them before reading the section's bytes.
Elf::Section Elf::section(std::uint64_t index) const
{
    if (index >= sections_)
        throw BadElf("section index " + std::to_string(index) + " out of range");
    const Record r(bytes_, sections_at_ + index * section_size, section_size, "a section header");
    Section s;
    s.name = r.u32(0);
    s.type = r.u32(4);
    s.flags = r.u64(8);
    s.addr = r.u64(16);
    s.offset = r.u64(24);
    s.size = r.u64(32);
    s.link = r.u32(40);
    return s;
}

// Calls `take(symbol, names)` with each symbol of the table of type
// `table_type` and the table of its names, until it returns true. The
// symbols are read once each and a name is never measured, only compared:
// linear in the file's size however its strings end. A file has one table
// of each type; more, all over the same symbols, would make it quadratic.
template <typename Take>
bool Elf::scan(std::uint32_t table_type, Take take) const
{
    for (std::uint64_t i = 0; i < sections_; ++i) {
        const Section symbols = section(i);
        if (symbols.type != table_type)
            continue;
        // The link comes from the file too; one that is out of range throws in section().
        const Section names = section(symbols.link);
        need(bytes_, symbols.offset, symbols.size, "a symbol table");
        need(bytes_, names.offset, names.size, "a symbol table's names");
        // A tail too short for a symbol is passed over: a table of 50 bytes gives the symbols at 0
        // and 24. The sum cannot wrap, as the size was just checked against the file's.
        for (std::uint64_t at = 0; at + symbol_size <= symbols.size; at += symbol_size)
            if (take(Record(bytes_, symbols.offset + at, symbol_size, "a symbol"), names))
                return true;
        return false;
    }
    return false;
}

namespace {

// Whether the string at `at` in a table of names is `name`, its terminator
// inside the table.
bool named(std::string_view bytes, std::uint64_t table, std::uint64_t table_size, std::uint32_t at,
           const std::string& name)
{
    return at < table_size && name.size() < table_size - at &&
           std::memcmp(bytes.data() + table + at, name.c_str(), name.size() + 1) == 0;
}

} // namespace

std::optional<ElfSymbol> Elf::find_symbol(const std::string& name) const
{
    std::optional<ElfSymbol> found;
    auto take = [&](const Record& sym, const Section& names) {
        const std::uint16_t home_index = sym.u16(6);
        if (home_index == 0 || home_index >= shn_loreserve ||
            !named(bytes_, names.offset, names.size, sym.u32(0), name))
            return false;
        const Section home = section(home_index);
        ElfSymbol s;
        s.binding = static_cast<unsigned char>(sym.byte(4) >> 4U);
        s.type = static_cast<unsigned char>(sym.byte(4) & 0xfU);
        s.size = sym.u64(16);
        s.section_type = home.type;
        s.section_flags = home.flags;
        const Section section_names = section(section_names_);
        need(bytes_, section_names.offset, section_names.size, "the section names");
        if (home.name < section_names.size) {
            const char* text = bytes_.data() + section_names.offset + home.name;
            s.section.assign(text, strnlen(text, section_names.size - home.name));
        }
        if (home.type != sht_nobits) {
            const std::uint64_t value = sym.u64(8);
            if (value < home.addr || !inside(value - home.addr, s.size, home.size) ||
                !inside(home.offset, home.size, bytes_.size()))
                throw BadElf(name + " lies outside its section or the file");
            s.offset = home.offset + (value - home.addr);
        }
        found = s;
        return true;
    };
    if (!scan(sht_symtab, take))
        scan(sht_dynsym, take);
    return found;
}

bool Elf::names_any(const std::vector<std::string>& names) const
{
    auto take = [&](const Record& sym, const Section& table) {
        // The symbol's section index is not looked at, so undefined references match too. An empty
        // `names` matches nothing.
        return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            return named(bytes_, table.offset, table.size, sym.u32(0), name);
        });
    };
    return scan(sht_symtab, take) || scan(sht_dynsym, take);
}

} // namespace answer_check

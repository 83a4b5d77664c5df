// SPDX-License-Identifier: MIT
#include "elf_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <elf.h>

namespace {

class Image {
public:
    explicit Image(const std::string& path) : path_(path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot open " + path);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // A copy of the T at `offset`, bounds-checked.
    template <typename T>
    [[nodiscard]] T at(std::uint64_t offset) const
    {
        T value{};
        check(offset, sizeof value);
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }

    [[nodiscard]] std::string string_at(std::uint64_t offset) const
    {
        check(offset, 1);
        const char* s = bytes_.data() + offset;
        return {s, strnlen(s, bytes_.size() - offset)};
    }

    [[nodiscard]] std::vector<unsigned char> slice(std::uint64_t offset, std::uint64_t size) const
    {
        check(offset, size);
        return {bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                bytes_.begin() + static_cast<std::ptrdiff_t>(offset + size)};
    }

    [[noreturn]] void malformed(const std::string& why) const
    {
        throw std::runtime_error(path_ + ": " + why);
    }

private:
    void check(std::uint64_t offset, std::uint64_t size) const
    {
        if (offset > bytes_.size() || size > bytes_.size() - offset)
            malformed("truncated");
    }

    std::string path_;
    std::vector<char> bytes_;
};

Elf64_Ehdr header(const Image& image)
{
    auto eh = image.at<Elf64_Ehdr>(0);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) ||
        eh.e_phentsize != sizeof(Elf64_Phdr))
        image.malformed("not a little-endian ELF64 file");
    return eh;
}

} // namespace

namespace {

Elf64_Shdr section(const Image& image, const Elf64_Ehdr& eh, std::uint64_t index)
{
    if (index >= eh.e_shnum)
        image.malformed("section index out of range");
    return image.at<Elf64_Shdr>(eh.e_shoff + index * sizeof(Elf64_Shdr));
}

// Calls `take` with each symbol of the tables of type `type` and its name,
// until it returns true; returns whether it did.
template <typename Take>
bool any_symbol(const Image& image, const Elf64_Ehdr& eh, std::uint32_t type, Take take)
{
    for (std::uint64_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr symtab = section(image, eh, i);
        if (symtab.sh_type != type)
            continue;
        Elf64_Shdr strtab = section(image, eh, symtab.sh_link);
        for (std::uint64_t off = 0; off + sizeof(Elf64_Sym) <= symtab.sh_size;
             off += sizeof(Elf64_Sym)) {
            auto sym = image.at<Elf64_Sym>(symtab.sh_offset + off);
            if (sym.st_name < strtab.sh_size &&
                take(sym, image.string_at(strtab.sh_offset + sym.st_name)))
                return true;
        }
    }
    return false;
}

} // namespace

ElfSymbol find_symbol(const std::string& path, const std::string& name)
{
    Image image(path);
    Elf64_Ehdr eh = header(image);
    Elf64_Shdr names = section(image, eh, eh.e_shstrndx);
    ElfSymbol found;
    auto take = [&](const Elf64_Sym& sym, const std::string& symbol) {
        if (symbol != name)
            return false;
        if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= SHN_LORESERVE)
            image.malformed(name + " is not defined in a section");
        Elf64_Shdr home = section(image, eh, sym.st_shndx);
        found.binding = ELF64_ST_BIND(sym.st_info);
        found.type = ELF64_ST_TYPE(sym.st_info);
        found.size = sym.st_size;
        found.section = image.string_at(names.sh_offset + home.sh_name);
        found.section_type = home.sh_type;
        found.section_flags = home.sh_flags;
        if (home.sh_type != SHT_NOBITS) {
            if (sym.st_value < home.sh_addr || sym.st_value - home.sh_addr > home.sh_size ||
                sym.st_size > home.sh_size - (sym.st_value - home.sh_addr))
                image.malformed(name + " lies outside its section");
            found.offset = home.sh_offset + (sym.st_value - home.sh_addr);
            found.bytes = image.slice(found.offset, sym.st_size);
        }
        return true;
    };
    if (!any_symbol(image, eh, SHT_SYMTAB, take))
        image.malformed("no symbol " + name + " in its symbol table");
    return found;
}

bool names_any(const std::string& path, const std::vector<std::string>& names)
{
    Image image(path);
    Elf64_Ehdr eh = header(image);
    auto take = [&](const Elf64_Sym&, const std::string& symbol) {
        return std::find(names.begin(), names.end(), symbol) != names.end();
    };
    return any_symbol(image, eh, SHT_SYMTAB, take) || any_symbol(image, eh, SHT_DYNSYM, take);
}

ElfLoading read_loading(const std::string& path)
{
    Image image(path);
    Elf64_Ehdr eh = header(image);
    ElfLoading loading;
    loading.type = eh.e_type;
    for (std::uint64_t i = 0; i < eh.e_phnum; ++i) {
        auto ph = image.at<Elf64_Phdr>(eh.e_phoff + i * sizeof(Elf64_Phdr));
        switch (ph.p_type) {
        case PT_INTERP:
            loading.interpreter = true;
            break;
        case PT_GNU_RELRO:
            loading.relro = true;
            break;
        case PT_GNU_STACK:
            loading.stack = ph.p_flags;
            break;
        case PT_DYNAMIC:
            for (std::uint64_t off = 0; off + sizeof(Elf64_Dyn) <= ph.p_filesz;
                 off += sizeof(Elf64_Dyn)) {
                auto dyn = image.at<Elf64_Dyn>(ph.p_offset + off);
                if (dyn.d_tag == DT_NULL)
                    break;
                if (dyn.d_tag == DT_FLAGS)
                    loading.flags = dyn.d_un.d_val;
                if (dyn.d_tag == DT_FLAGS_1)
                    loading.flags_1 = dyn.d_un.d_val;
                if (dyn.d_tag == DT_RELR)
                    loading.packed_relocs = true;
            }
            break;
        default:
            break;
        }
    }
    return loading;
}

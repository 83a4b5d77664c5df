// SPDX-License-Identifier: MIT
#include "elf_loading.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace answer_check {

namespace {

// Entry sizes in 64-bit ELF. A dynamic entry is an 8-byte tag followed by its 8-byte value.
constexpr std::size_t segment_size = 56, dynamic_size = 16;
constexpr std::uint32_t pt_dynamic = 2, pt_interp = 3, pt_gnu_stack = 0x6474e551,
                        pt_gnu_relro = 0x6474e552;
constexpr std::uint64_t dt_null = 0, dt_flags = 30, dt_relr = 36, dt_flags_1 = 0x6ffffffb;

// The little-endian number of `n` bytes at `offset`, which must lie inside.
std::uint64_t number(const std::vector<char>& bytes, std::uint64_t offset, unsigned n,
                     const char* what)
{
    // The offset is tested first so that the subtraction cannot wrap. Testing offset + n instead
    // could overflow, since offsets come from the file itself.
    if (offset > bytes.size() || n > bytes.size() - offset)
        throw BadElf(std::string(what) + " past the end of the file");
    std::uint64_t value = 0;
    // Goes from the last byte down, so bytes 34 12 give 0x12, then 0x1234. Without the cast, a
    // byte of 0x80 or more could be sign-extended and set all the higher bits.
    for (unsigned i = n; i-- > 0;)
        value = value << 8U | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

} // namespace

std::vector<char> file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Walks the program headers once; whatever the file lacks keeps the value ElfLoading starts with.
// A dynamic entry that runs past the end of the file throws BadElf.
ElfLoading loading_of(const std::vector<char>& bytes)
{
    const Elf checked(bytes); // its header is one, and its program headers lie inside
    ElfLoading loading;
    loading.type = checked.type();
    const char* header = "the ELF header";
    const std::uint64_t phoff = number(bytes, 32, 8, header);
    const std::uint64_t phnum = number(bytes, 56, 2, header);
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const std::uint64_t ph = phoff + i * segment_size;
        const char* segment = "a program header";
        switch (number(bytes, ph, 4, segment)) {
        case pt_interp:
            loading.interpreter = true;
            break;
        case pt_gnu_relro:
            loading.relro = true;
            break;
        case pt_gnu_stack:
            loading.stack = static_cast<std::uint32_t>(number(bytes, ph + 4, 4, segment));
            break;
        case pt_dynamic: {
            // The segment's offset and size in the file, not its memory address and size, so they
            // index bytes directly.
            const std::uint64_t at = number(bytes, ph + 8, 8, segment);
            const std::uint64_t size = number(bytes, ph + 32, 8, segment);
            // A trailing partial entry is skipped: a size of 40 reads entries at 0 and 16 only.
            for (std::uint64_t d = 0; d + dynamic_size <= size; d += dynamic_size) {
                const char* dynamic = "the dynamic section";
                const std::uint64_t tag = number(bytes, at + d, 8, dynamic);
                // The null tag ends the table, even when the segment has room for more.
                if (tag == dt_null)
                    break;
                if (tag == dt_flags)
                    loading.flags = number(bytes, at + d + 8, 8, dynamic);
                if (tag == dt_flags_1)
                    loading.flags_1 = number(bytes, at + d + 8, 8, dynamic);
                if (tag == dt_relr)
                    loading.packed_relocs = true;
            }
            break;
        }
        default:
            break;
        }
    }
    return loading;
}

} // namespace answer_check

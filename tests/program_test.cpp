// SPDX-License-Identifier: MIT
// The answer check's reading of a program file: what it refuses and how it
// says so, files that once hung it, took it minutes or made it allocate
// gigabytes, a stripped program's table found by its bytes, and copies
// written from the one reading, whatever became of the file since.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "built.h"
#include "program.h"
#include "tables.h"
#include "util.h"

namespace {

using namespace answer_check;
using Bytes = std::vector<char>;
using namespace std::string_literals;

// A directory of the test's own, gone with it.
class Scratch {
public:
    Scratch()
    {
        // mkdtemp writes the chosen name over the X's, so it needs a string of our own to change.
        std::string pattern = answer_check::temp_dir() + "/program-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
        // Kept open for Program::write, which takes a directory descriptor and a name within it
        // rather than a path.
        fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // Neither copied nor moved: the destructor closes the descriptor and removes the directory,
    // which must happen once.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Scratch(Scratch&&) = delete;
    Scratch& operator=(Scratch&&) = delete;
    ~Scratch()
    {
        ::close(fd_);
        // With an error code, remove_all reports a failure there instead of throwing out of a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }
    [[nodiscard]] int fd() const { return fd_; }

    // Replaces a file of the same name, and returns the full path so that the call can stand as an
    // argument to Program::load.
    [[nodiscard]] std::string write(const std::string& name, const Bytes& bytes) const
    {
        std::ofstream out(file(name), std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushed here because the stream's destructor would swallow a failed write, and a test
        // would then go on with a short file.
        if (!out.flush())
            throw std::runtime_error("cannot write " + file(name));
        return file(name);
    }

private:
    std::string path_;
    int fd_ = -1;
};

// A file that cannot be opened reads as empty, so a comparison with real contents fails rather
// than throws.
Bytes read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Stores the low `size` bytes of value, least significant first: 0x1234 in two bytes becomes 34
// 12. It overwrites and never grows the vector, so at + size must not pass its end.
void put(Bytes& bytes, std::size_t at, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xffU);
}

// The inverse of put, taking the highest byte first. The cast to unsigned char matters: a plain
// char of 0xff may be negative, and would set all the bits above it.
std::uint64_t get(const Bytes& bytes, std::size_t at, int size)
{
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8U | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// The table as the executable holds it: two little-endian 4-byte ints a row, so row 2, column 1
// starts at byte 20. A negative entry goes through uint32_t, which makes -7 the bytes f9 ff ff ff.
Bytes bytes_of(const Table& table)
{
    Bytes bytes(table.size() * 8);
    for (std::size_t row = 0; row < table.size(); ++row)
        for (std::size_t column = 0; column < 2; ++column)
            put(bytes, row * 8 + column * 4, static_cast<std::uint32_t>(table[row][column]), 4);
    return bytes;
}

// A small ELF64 file of our own making: sections .data, .bss, .symtab,
// .strtab and .shstrtab, its names last in the file.
struct Fixture {
    // A value here is an offset, to which elf_file adds the section's address. Symbols are written
    // after the null symbol and any blank ones.
    struct Symbol {
        std::string name;
        std::uint16_t section; // 0 undefined, 1 .data, 2 .bss
        std::uint64_t value;   // from the section's start
        std::uint64_t size;
    };
    unsigned char elf_class = 2; // ELF64
    unsigned char order = 1;     // little-endian
    std::uint16_t type = 3;      // ET_DYN
    std::uint16_t machine = 62;  // x86-64
    Bytes data;
    std::uint64_t bss = 0;
    std::vector<Symbol> symbols;
    std::size_t blank_symbols = 0; // symbols of zeros besides
    std::uint16_t more_tables = 0; // symbol tables besides, all over the same symbols
    std::size_t unterminated = 0;  // the names no more than this many 'x', no NUL
};

// Lays the file out as ELF header, section headers, .data, section names, symbols, symbol names.
// Each offset is computed from the sizes before it, so a fixture may vary any part. With no
// additional tables there are 6 headers, and .data starts at 64 + 6 * 64 = 448.
Bytes elf_file(const Fixture& fixture)
{
    // The s suffix keeps the embedded NULs, at which a plain C string would end. The name offsets
    // given to section() below count into this string: .data at 1, .bss at 7, .symtab at 12,
    // .strtab at 20, .shstrtab at 28. Change it and they must change too.
    const std::string section_names = "\0.data\0.bss\0.symtab\0.strtab\0.shstrtab\0"s;
    std::string names(1, '\0');
    // The 1 is the null symbol that every ELF symbol table starts with; an entry is 24 bytes.
    Bytes symtab(24 * (1 + fixture.blank_symbols));
    for (const Fixture::Symbol& s : fixture.symbols) {
        Bytes sym(24);
        // Taken before the name is appended, so it is the offset at which the name will start: 1
        // for the first symbol, after the leading NUL, and 7 for one that follows "other".
        put(sym, 0, names.size(), 4);
        names += s.name + '\0';
        sym[4] = 0x11; // global object
        put(sym, 6, s.section, 2);
        // The addresses must match those given to .data and .bss in the section() calls below, or
        // a symbol would fall outside its section.
        put(sym, 8, (s.section == 2 ? 0x200000U : 0x1000U) + s.value, 8);
        put(sym, 16, s.size, 8);
        symtab.insert(symtab.end(), sym.begin(), sym.end());
    }
    // Replaces the names already gathered, so named symbols lose theirs. A blank symbol has name
    // offset 0, and its name then runs to the end of the file.
    if (fixture.unterminated != 0)
        names.assign(fixture.unterminated, 'x');
    constexpr std::size_t shoff = 64;
    constexpr std::size_t section_header = 64;
    // Six are the null section and the five named ones. The count goes into a 2-byte field, which
    // bounds more_tables.
    const std::size_t sections = 6U + fixture.more_tables;
    const std::size_t data_at = shoff + sections * section_header;
    const std::size_t shstr_at = data_at + fixture.data.size();
    const std::size_t sym_at = shstr_at + section_names.size();
    const std::size_t str_at = sym_at + symtab.size();
    // Zero-filled as far as the symbol names, which are appended at the very end; header fields
    // not set below stay 0.
    Bytes f(str_at);
    const char ident[] = {0x7f, 'E', 'L', 'F'};
    std::copy(std::begin(ident), std::end(ident), f.begin());
    f[4] = static_cast<char>(fixture.elf_class);
    f[5] = static_cast<char>(fixture.order);
    f[6] = 1;
    put(f, 16, fixture.type, 2);
    put(f, 18, fixture.machine, 2);
    put(f, 20, 1, 4);
    put(f, 40, shoff, 8);
    put(f, 52, 64, 2);
    put(f, 58, 64, 2);
    put(f, 60, sections, 2);
    // The index of .shstrtab, where section names are looked up.
    put(f, 62, 5, 2);
    // Fills in one 64-byte section header. Only a symbol table, type 2, gets an entry size; its
    // link is the index of the section with its names, 4 for .strtab.
    auto section = [&f](std::size_t index, std::uint32_t name, std::uint32_t type_,
                        std::uint64_t flags, std::uint64_t addr, std::uint64_t offset,
                        std::uint64_t size, std::uint32_t link) {
        const std::size_t at = shoff + index * section_header;
        put(f, at, name, 4);
        put(f, at + 4, type_, 4);
        put(f, at + 8, flags, 8);
        put(f, at + 16, addr, 8);
        put(f, at + 24, offset, 8);
        put(f, at + 32, size, 8);
        put(f, at + 40, link, 4);
        put(f, at + 56, type_ == 2 ? 24 : 0, 8);
    };
    section(1, 1, 1, 3, 0x1000, data_at, fixture.data.size(), 0);
    // Type 8 has a size in memory but no bytes in the file, so a fixture can claim a huge .bss and
    // stay small.
    section(2, 7, 8, 3, 0x200000, data_at + fixture.data.size(), fixture.bss, 0);
    section(3, 12, 2, 0, 0, sym_at, symtab.size(), 4);
    // Each further header describes the same bytes as section 3, so a file with many symbol tables
    // costs only 64 bytes for each.
    for (std::size_t i = 6; i < sections; ++i)
        section(i, 12, 2, 0, 0, sym_at, symtab.size(), 4);
    section(4, 20, 3, 0, 0, str_at, names.size(), 0);
    section(5, 28, 3, 0, 0, shstr_at, section_names.size(), 0);
    std::copy(fixture.data.begin(), fixture.data.end(),
              f.begin() + static_cast<std::ptrdiff_t>(data_at));
    std::copy(section_names.begin(), section_names.end(),
              f.begin() + static_cast<std::ptrdiff_t>(shstr_at));
    std::copy(symtab.begin(), symtab.end(), f.begin() + static_cast<std::ptrdiff_t>(sym_at));
    f.insert(f.end(), names.begin(), names.end());
    return f;
}

const Table three_rows = {{0, 1}, {1, 444}, {-7, 1000}};

// Sixteen bytes of filler come before the rows, so a reader that ignored the symbol's value would
// return the wrong table. Tests alter "edges" as symbols[1], so the order of the symbols matters.
Fixture with_table(const Table& table = three_rows)
{
    Fixture f;
    f.data = Bytes(16, 'p');
    const Bytes rows = bytes_of(table);
    f.data.insert(f.data.end(), rows.begin(), rows.end());
    f.symbols = {{"other", 1, 0, 16}, {"edges", 1, 16, rows.size()}};
    return f;
}

// What came of loading `path` in a child of its own, which has `seconds`:
// "loaded", "Unusable: <what>", "error: <what>", or how it ended otherwise.
std::string load_in_child(const std::string& path, unsigned seconds = 10)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return "no pipe";
    // A child, so that a load that hangs, crashes or runs out of memory becomes a text to compare
    // instead of ending the whole test program. SIGALRM, left at its default action, kills it when
    // the time is up. It leaves by _exit, so that it neither runs the remaining tests nor flushes
    // buffers copied from the parent.
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::alarm(seconds);
        std::string said;
        try {
            Program::load(path);
            said = "loaded";
        } catch (const Unusable& e) {
            said = std::string("Unusable: ") + e.what();
        } catch (const std::exception& e) {
            said = std::string("error: ") + e.what();
        }
        ssize_t ignored = ::write(pipe_fds[1], said.data(), said.size());
        static_cast<void>(ignored);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buffer[4096];
    // The read ends only when no writer is left, which is why the parent closed its own write end
    // first. Reading comes before waitpid, so a message longer than the pipe holds cannot leave
    // both sides waiting.
    for (ssize_t n = 0; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        return "still loading after " + std::to_string(seconds) + " s";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "ended with status " + std::to_string(status);
    return said;
}

// A file the check must refuse, and what its message must say.
struct Refusal {
    // The function makes the file in the given directory and returns its path; being a plain
    // function pointer, it takes only lambdas without captures. Each string in `says` must occur
    // somewhere in the message.
    const char* what;
    std::string (*make)(const Scratch& dir);
    std::vector<std::string> says;
};

// Read once and shared, so tests that damage the program work on copies. The refusals reach it
// only from inside their lambdas, so nothing is read while static objects are being set up.
const Bytes& built_program()
{
    static const Bytes bytes = read(built().program);
    return bytes;
}

const Refusal refusals[] = {
    {"a directory",
     [](const Scratch& dir) {
         ::mkdir(dir.file("d").c_str(), 0700);
         return dir.file("d");
     },
     {"is a directory, not a compiled program", "c++ -O2 main.cpp"}},
    {"a FIFO, with no writer ever",
     [](const Scratch& dir) {
         ::mkfifo(dir.file("f").c_str(), 0600);
         // Opening a FIFO to read normally waits for a writer. A check that did so would be
         // stopped by the alarm in load_in_child and reported as still loading.
         return dir.file("f");
     },
     {"is a FIFO, not a compiled program"}},
    {"a character device",
     [](const Scratch&) { return std::string("/dev/null"); },
     {"is a character device"}},
    {"missing",
     [](const Scratch& dir) { return dir.file("none"); },
     {"cannot read", "No such file or directory"}},
    {"a script",
     [](const Scratch& dir) {
         return dir.write("s", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h'});
     },
     {"is a script, not a compiled program",
      "build main.cpp and name the executable, such as: c++ -O2 main.cpp && shortest-path-check "
      "./a.out"}},
    {"text",
     [](const Scratch& dir) { return dir.write("t", Bytes(5, 'x')); },
     {"is not an x86-64 ELF64 program (not an ELF file)", "c++ -O2 main.cpp"}},
    {"empty", [](const Scratch& dir) { return dir.write("e", {}); }, {"(not an ELF file)"}},
    {"ELF32",
     [](const Scratch& dir) {
         Fixture f = with_table();
         // Only the identifying byte changes; the rest keeps its 64-bit layout, so the refusal has
         // to come from this byte.
         f.elf_class = 1;
         return dir.write("x", elf_file(f));
     },
     {"not ELF64 but ELF32"}},
    {"big-endian",
     [](const Scratch& dir) {
         Fixture f = with_table();
         f.order = 2;
         return dir.write("x", elf_file(f));
     },
     {"not little-endian"}},
    {"for another machine",
     [](const Scratch& dir) {
         Fixture f = with_table();
         f.machine = 183;
         return dir.write("x", elf_file(f));
     },
     {"not for x86-64 (machine 183)"}},
    {"an object file",
     [](const Scratch& dir) {
         Fixture f = with_table();
         f.type = 1;
         return dir.write("x", elf_file(f));
     },
     {"an object file, not linked"}},
    {"cut off in its header",
     [](const Scratch& dir) {
         // Forty bytes keep the magic number and the class but not the whole 64-byte header.
         return dir.write("x", Bytes(built_program().begin(), built_program().begin() + 40));
     },
     {"the ELF header past the end of the file"}},
    {"cut off before its section headers",
     [](const Scratch& dir) {
         const Bytes& b = built_program();
         // Bytes 40 to 47 of the header hold the offset of the section headers. A hundred bytes
         // beyond it leave one whole header and 36 bytes of the next.
         return dir.write(
             "x", Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(get(b, 40, 8) + 100)));
     },
     {"section headers past the end of the file"}},
    {"section headers far past the end",
     [](const Scratch& dir) {
         Bytes b = elf_file(with_table());
         // As a signed 64-bit number this is -4096, so a signed comparison with the file's size
         // would let it pass.
         put(b, 40, 0xfffffffffffff000U, 8);
         return dir.write("x", b);
     },
     {"section headers past the end of the file"}},
    {"a symbol table past the end",
     [](const Scratch& dir) {
         Bytes b = elf_file(with_table());
         // The size field, 32 bytes into header 3, .symtab: byte 288 of the file. It now claims 1
         // TiB.
         put(b, 64 + 3 * 64 + 32, 1ULL << 40U, 8);
         return dir.write("x", b);
     },
     {"a symbol table past the end of the file"}},
    {"too large",
     [](const Scratch& dir) {
         std::string path = dir.write("big", elf_file(with_table()));
         // Extends a sound file with a hole to one byte over the limit, so the size alone is the
         // reason to refuse it, and little disk space is used.
         if (::truncate(path.c_str(), static_cast<off_t>(Program::max_size + 1)) != 0)
             throw std::system_error(errno, std::generic_category(), "truncate");
         return path;
     },
     {"more than the 256 MiB the check reads"}},
    {"no table",
     [](const Scratch& dir) {
         Fixture f = with_table();
         // One letter short, so a match on part of a name would not do.
         f.symbols[1].name = "edge";
         return dir.write("x", elf_file(f));
     },
     {"no table edges found", "build without stripping (no -s) and keep int edges[620][2] "
                              "defined in main.cpp, outside any function"}},
    {"rows cut in half",
     [](const Scratch& dir) {
         Fixture f = with_table();
         // One row and a half, at 8 bytes a row.
         f.symbols[1].size = 12;
         return dir.write("x", elf_file(f));
     },
     {"is 12 bytes, not a whole number of rows of two ints"}},
    {"edges past its section",
     [](const Scratch& dir) {
         Fixture f = with_table();
         // The section holds 16 + 24 = 40 bytes, and the symbol now covers 24 to 48. Its start is
         // still inside and the file goes on past it, so only a check of its end against the
         // section finds this.
         f.symbols[1].value = 24;
         return dir.write("x", elf_file(f));
     },
     {"edges lies outside its section or the file"}},
    {"edges claiming 1 GiB in .bss",
     [](const Scratch& dir) {
         Fixture f = with_table();
         f.bss = 1ULL << 30U;
         // The symbol fits its section, so the bounds are in order; 2^30 bytes at 8 a row make the
         // 134217728 rows of the message. Only a limit on rows keeps a file of under 1 KiB from
         // asking for 1 GiB.
         f.symbols[1] = {"edges", 2, 0, 1ULL << 30U};
         return dir.write("x", elf_file(f));
     },
     {"claims 134217728 rows, more than the 1000000 the check takes"}},
};

TEST(ProgramFile, RefusedAtOnceSayingWhatItIsAndWhatToDo)
{
    for (const Refusal& r : refusals) {
        // A new directory each time, since many of the cases use the same file name.
        Scratch dir;
        const std::string path = r.make(dir);
        const std::string said = load_in_child(path);
        for (const std::string& part : r.says)
            EXPECT_NE(said.find(part), std::string::npos)
                << r.what << ": expected \"" << part << "\" in what it said: " << said;
        // The message must also name the file, whatever else it says.
        EXPECT_NE(said.find(path), std::string::npos) << r.what << ": not named: " << said;
    }
}

// Files that took the reading minutes, each a symbol table of zeros: an
// unterminated string table after it, each name measured to the end of the
// file; or its section header repeated, each copy read in turn.
TEST(ProgramFile, SymbolsReadInLinearTime)
{
    Fixture unterminated;
    // 349525 symbols, each with a name of 8 MiB: measuring every one would pass over some 2.9 *
    // 10^12 bytes.
    unterminated.blank_symbols = (8U << 20U) / 24U;
    unterminated.unterminated = 8U << 20U;
    Fixture repeated;
    repeated.blank_symbols = (8U << 20U) / 24U;
    // With the first table that is 60001 readings of about 8 MiB, or some 500 GB, from a file of
    // about 12 MB.
    repeated.more_tables = 60000;
    for (const Fixture& f : {unterminated, repeated}) {
        Scratch dir;
        const std::string said = load_in_child(dir.write("x", elf_file(f)), 20);
        // This message also shows that the reading ran to its end, rather than being refused early
        // or stopped by the alarm.
        EXPECT_NE(said.find("no table edges found"), std::string::npos)
            << (f.unterminated != 0 ? "unterminated names: " : "repeated tables: ") << said;
    }
}

TEST(ProgramFile, TableInTheFileAsItHoldsIt)
{
    Scratch dir;
    const Program p = Program::load(dir.write("x", elf_file(with_table())));
    EXPECT_EQ(p.table(), three_rows);
    EXPECT_TRUE(p.writable_table());
    EXPECT_FALSE(p.found_by_content());
    EXPECT_FALSE(p.sanitized());
}

TEST(ProgramFile, TableInBssAllZerosAndNotWritable)
{
    Scratch dir;
    Fixture f = with_table();
    f.bss = std::uint64_t{620} * 8;
    // The rows in .data remain, but the symbol now points into .bss, so the table has to come out
    // as 620 rows of zeros.
    f.symbols[1] = {"edges", 2, 0, f.bss};
    const std::string path = dir.write("x", elf_file(f));
    const Program p = Program::load(path);
    EXPECT_EQ(p.table(), Table(620, Edge{0, 0}));
    EXPECT_FALSE(p.writable_table());
    const Table made = make_table(1, Kind::paths_tie);
    // A table in .bss has no bytes in the file to replace. The refusal must come before the copy
    // is created, which the next line checks.
    EXPECT_THROW(p.write(dir.fd(), "copy", &made), std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(dir.file("copy"))) << "a copy begun";
    p.write(dir.fd(), "plain");
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print the contents of both files on a
    // failure.
    EXPECT_TRUE(read(dir.file("plain")) == read(path)) << "the copy is not the program as read";
}

TEST(ProgramFile, SanitizedWhereASymbolTableNamesASanitizersStart)
{
    Scratch dir;
    for (const char* symbol : {"__asan_init", "__tsan_init", "__msan_init", "__hwasan_init"}) {
        Fixture f = with_table();
        // Section 0 leaves the symbol undefined: the name alone is enough, without a definition or
        // an address.
        f.symbols.push_back({symbol, 0, 0, 0});
        EXPECT_TRUE(Program::load(dir.write(symbol, elf_file(f))).sanitized()) << symbol;
    }
}

// The index of the first byte and one past the last that differ; the
// sizes must be equal.
std::pair<std::size_t, std::size_t> differing(const Bytes& a, const Bytes& b)
{
    // Files that differ at bytes 3 and 5 give {3, 6}. Equal ones give {size, size}, since the
    // second loop stops at `first`.
    std::size_t first = 0;
    while (first < a.size() && a[first] == b[first])
        ++first;
    std::size_t end = a.size();
    while (end > first && a[end - 1] == b[end - 1])
        --end;
    return {first, end};
}

// The built program as `strip` leaves it, as far as finding edges goes: no
// symbol table.
Bytes stripped(Bytes b)
{
    // Takes its copy by value, so the shared bytes of built_program stay as they are.
    const std::uint64_t shoff = get(b, 40, 8);
    for (std::uint64_t i = 0; i < get(b, 60, 2); ++i) {
        const auto type_at = static_cast<std::size_t>(shoff + i * 64 + 4);
        // Types 2 and 11 are the full and the dynamic symbol table; type 0 marks a header as
        // unused. No byte moves, so the table edges stays at the offset it had.
        if (get(b, type_at, 4) == 2 || get(b, type_at, 4) == 11)
            put(b, type_at, 0, 4);
    }
    return b;
}

struct Form {
    const char* what;
    Bytes bytes;
    // Whether the table has to be found by its bytes, for want of a symbol.
    bool by_content;
};

TEST(ProgramFile, CopiesDifferOnlyInTheTable)
{
    const Table made = make_table(5, Kind::ends_counted);
    const Bytes made_bytes = bytes_of(made);
    for (const Form& b : {Form{"as built", built_program(), false},
                          Form{"stripped", stripped(built_program()), true}}) {
        Scratch dir;
        const Program p = Program::load(dir.write("program", b.bytes));
        EXPECT_EQ(p.found_by_content(), b.by_content) << b.what;
        EXPECT_EQ(p.table(), exercise_table()) << b.what;
        ASSERT_TRUE(p.writable_table()) << b.what;
        p.write(dir.fd(), "copy", &made);
        const Bytes copy = read(dir.file("copy"));
        // Must hold before differing is called, which indexes both by the size of the first.
        ASSERT_EQ(copy.size(), b.bytes.size()) << b.what;
        // The made table just where the shipped one was, and nothing else changed.
        const Bytes shipped = bytes_of(exercise_table());
        const auto was =
            std::search(b.bytes.begin(), b.bytes.end(), shipped.begin(), shipped.end());
        // If the made table is not there, this is the end of the copy, and the places compared
        // below differ.
        const auto at = std::search(copy.begin(), copy.end(), made_bytes.begin(), made_bytes.end());
        const std::ptrdiff_t made_at = at - copy.begin();
        const std::ptrdiff_t shipped_at = was - b.bytes.begin();
        EXPECT_EQ(made_at, shipped_at) << b.what << ": the made table's place";
        const auto [first, end] = differing(b.bytes, copy);
        // Bounds rather than equalities, since the two tables may agree in their first or last
        // bytes.
        EXPECT_GE(first, static_cast<std::size_t>(was - b.bytes.begin())) << b.what;
        EXPECT_LE(end, static_cast<std::size_t>(was - b.bytes.begin()) + shipped.size())
            << b.what << ": bytes changed past the table";
        struct stat st = {};
        ASSERT_EQ(::stat(dir.file("copy").c_str(), &st), 0);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must
        // be clear too.
        EXPECT_EQ(st.st_mode & 07777, 0755U) << b.what << ": mode " << std::oct << st.st_mode;
        // Only with its symbol: the stripped copy no longer holds the shipped rows by which its
        // table was found.
        if (!b.by_content) {
            EXPECT_EQ(Program::load(dir.file("copy")).table(), made) << b.what;
        }
    }
}

TEST(ProgramFile, WrittenNeverOverAnythingThere)
{
    Scratch dir;
    const Program p = Program::load(dir.write("program", built_program()));
    static_cast<void>(dir.write("there", {'k', 'e', 'e', 'p'}));
    // The link's target does not exist. An open that followed the link would create it, so the
    // check below on "target" shows whether that happened.
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    for (const char* name : {"there", "link"}) {
        try {
            p.write(dir.fd(), name);
            // Reached only if the write did not throw.
            ADD_FAILURE() << name << ": written";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EEXIST) << name << ": " << e.what();
        }
    }
    EXPECT_EQ(read(dir.file("there")), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(std::filesystem::exists(dir.file("target"))) << "written through a link";
    // Ten rows cannot stand in for the program's table: a replacement of another size is refused,
    // not padded or cut.
    const Table short_table(10, Edge{1, 2});
    EXPECT_THROW(p.write(dir.fd(), "copy", &short_table), std::invalid_argument);
}

// Overwritten in place, the same inode: a reading that maps the file or
// reads it again would see the change.
TEST(ProgramFile, ChangedAfterLoadingChangesNothing)
{
    Scratch dir;
    const std::string path = dir.write("program", built_program());
    const Program p = Program::load(path);
    {
        // Opened for both reading and writing because out alone would truncate the file first. The
        // block closes the stream before the file is read again.
        std::fstream over(path, std::ios::binary | std::ios::in | std::ios::out);
        const Bytes zeros(built_program().size(), '\0');
        over.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        ASSERT_TRUE(over.flush());
    }
    // Makes sure that the overwriting took effect, without which the rest would prove nothing.
    ASSERT_NE(read(path), built_program());
    EXPECT_EQ(p.table(), exercise_table());
    p.write(dir.fd(), "copy");
    EXPECT_TRUE(read(dir.file("copy")) == built_program()) << "the copy is not the program as read";
    const Table made = make_table(9, Kind::readings_differ);
    p.write(dir.fd(), "made", &made);
    EXPECT_EQ(Program::load(dir.file("made")).table(), made);
}

} // namespace

namespace {

// The flags of the mapping that holds `at`, from /proc/self/smaps: "rd wr
// mr mw me dc ac sd", say; "" where none does.
std::string mapping_flags(const void* at)
{
    std::ifstream smaps("/proc/self/smaps");
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    // Whether the lines now being read belong to the mapping that holds the address; each
    // mapping's header line sets it anew.
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t from = 0;
        std::uintptr_t to = 0;
        // Only a header line, "from-to" in hexadecimal, yields two numbers. A field such as
        // "Anonymous:" gives one at most, as no dash follows its A. The end address is exclusive.
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2)
            inside = from <= address && address < to;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line.substr(8);
    }
    // Also reached where smaps cannot be read or lists no flags, so the caller's search fails
    // instead of passing unnoticed.
    return "";
}

// A program's bytes are held where a fork copies nothing ("dc": do not
// copy), so that a run starting while another program is read makes none of
// them copy-on-write, whose every write then stops each CPU to flush its TLB.
TEST(ProgramImage, NotSharedWithTheRuns)
{
    // Not a whole number of 4 KiB pages, so bytes() has to give the size asked for rather than one
    // rounded up to pages. The byte at 99999 checks that the last one can be written and read
    // back.
    Image image(100000);
    image.data()[99999] = 'x';
    EXPECT_EQ(image.bytes().size(), 100000U);
    // The spaces added at both ends let " dc " match a whole flag, even the first or the last in
    // the list.
    EXPECT_NE((" " + mapping_flags(image.data()) + " ").find(" dc "), std::string::npos)
        << mapping_flags(image.data());
    EXPECT_EQ(image.bytes()[99999], 'x');
}

} // namespace

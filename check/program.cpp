// SPDX-License-Identifier: MIT
#include "program.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elf_file.h"
#include "util.h"

namespace answer_check {

const std::vector<std::string> sanitizer_symbols = {"__asan_init", "__tsan_init", "__msan_init",
                                                    "__hwasan_init"};

// Maps the memory directly, since MADV_DONTFORK works on whole pages that must belong to nothing
// else. A forked child has no mapping here at all, so reading data_ in one would fault.
Image::Image(std::size_t size) : size_(size)
{
    // mmap() refuses a length of zero; an empty image keeps a null pointer and nothing to unmap.
    if (size == 0)
        return;
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 for its descriptor
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        throw std::system_error(errno, std::generic_category(), "cannot map memory for a program");
    data_ = static_cast<char*>(at);
    // Kept apart from size_, which shorten() may lower: munmap() needs the length that was mapped.
    mapped_ = size;
    if (::madvise(at, size, MADV_DONTFORK) != 0) {
        // The destructor does not run when a constructor throws, so the mapping is undone by hand,
        // with errno saved first because munmap() may change it.
        const int error = errno;
        ::munmap(at, size);
        throw std::system_error(error, std::generic_category(),
                                "cannot keep a program's bytes from the runs");
    }
}

// The source is left with mapped_ at 0, so that its destructor does not unmap what now belongs
// here.
Image::Image(Image&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0))
{
}

Image& Image::operator=(Image&& other) noexcept
{
    // Moving an image onto itself would otherwise unmap the bytes it is about to keep.
    if (this != &other) {
        if (mapped_ != 0)
            ::munmap(data_, mapped_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

Image::~Image()
{
    if (mapped_ != 0)
        ::munmap(data_, mapped_);
}

namespace {

const char* const advice = "build main.cpp and name the executable, such as: c++ -O2 main.cpp && "
                           "shortest-path-check ./a.out";

const char* kind_of(mode_t mode)
{
    // Both callers have ruled out a regular file, so the last line is for kinds not listed here.
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

[[noreturn]] void not_regular(const std::string& path, mode_t mode)
{
    throw Unusable(path + " is " + kind_of(mode) + ", not a compiled program: " + advice);
}

Image read_all(const std::string& path)
{
    // Not to wait on a FIFO's writer, nor to take a terminal for our own.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // Some kinds cannot be opened at all, such as a socket, so stat() is asked for the kind to
    // give the more useful message. The errno of open() is saved before stat() can replace it.
    if (fd.get() < 0) {
        int error = errno;
        struct stat st = {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            not_regular(path, st.st_mode);
        throw Unusable("cannot read " + path + ": " + std::strerror(error));
    }
    struct stat st = {};
    // Asks the open descriptor, not the path, so that what is checked is the very file that is
    // read. A directory opens for reading without error and is turned away here.
    if (::fstat(fd.get(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    if (!S_ISREG(st.st_mode))
        not_regular(path, st.st_mode);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Checked before memory is mapped for it. The limit is 256 << 20, or 268435456 bytes, shown as
    // 256 MiB; a file of just that size is still taken.
    if (size > Program::max_size)
        throw Unusable(path + " is " + std::to_string(size) + " bytes, more than the " +
                       std::to_string(Program::max_size >> 20U) +
                       " MiB the check reads: " + advice);
    Image image(static_cast<std::size_t>(size));
    std::size_t done = 0;
    // read() may return less than asked, so it goes on from `done`. The size was fixed by fstat():
    // what is added to the file later is not read.
    while (done < image.bytes().size()) {
        ssize_t n = ::read(fd.get(), image.data() + done, image.bytes().size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "cannot read " + path);
        if (n == 0)
            break; // cut short while we read: what there was is what it is
        done += static_cast<std::size_t>(n);
    }
    // Lowers the visible size to what was read; without it the zeros of the unread rest would pass
    // for file contents.
    image.shorten(done);
    return image;
}

// The rows in the file's bytes from `offset`: little-endian ints, two a row.
Table rows_at(std::string_view bytes, std::uint64_t offset, std::size_t rows)
{
    // Takes the highest byte first: 6c 02 00 00 gives 0x026c, which is 620, and ff ff ff ff gives
    // -1. The cast to unsigned char keeps a byte above 0x7f from spreading its sign. The caller
    // must see to it that all the rows lie inside `bytes`.
    auto number = [&bytes](std::uint64_t at) {
        std::uint32_t value = 0;
        for (std::uint64_t i = 4; i-- > 0;)
            value = value << 8U | static_cast<unsigned char>(bytes[at + i]);
        return static_cast<int>(static_cast<std::int32_t>(value));
    };
    Table table(rows);
    for (std::size_t row = 0; row < rows; ++row)
        table[row] = {number(offset + row * sizeof(Edge)), number(offset + row * sizeof(Edge) + 4)};
    return table;
}

// The rows as bytes, as rows_at() reads them.
std::vector<char> bytes_of(const Table& table)
{
    // The lowest byte goes first whatever the host's order: 620 becomes 6c 02 00 00. load()
    // searches for these bytes and write() puts them in place of the old ones, so they must match
    // the file's layout exactly.
    std::vector<char> bytes;
    bytes.reserve(table.size() * sizeof(Edge));
    for (const Edge& e : table)
        for (int node : e)
            for (unsigned shift = 0; shift < 32; shift += 8)
                bytes.push_back(
                    static_cast<char>(static_cast<std::uint32_t>(node) >> shift & 0xffU));
    return bytes;
}

} // namespace

Program Program::load(const std::string& path)
{
    Program p;
    p.image_ = read_all(path);
    const std::string_view image = p.image_.bytes();
    // Tested before the ELF parse so that a script gets a message of its own.
    if (image.size() >= 2 && image[0] == '#' && image[1] == '!')
        throw Unusable(path + " is a script, not a compiled program: " + advice);
    // Optional so that it can be built inside the try and still be used after it.
    std::optional<Elf> elf;
    try {
        elf.emplace(image);
    } catch (const BadElf& e) {
        throw Unusable(path + " is not an x86-64 ELF64 program (" + e.what() + "): " + advice);
    }
    // et_dyn has to be accepted because position-independent executables carry that type.
    if (elf->type() != elf::et_exec && elf->type() != elf::et_dyn)
        throw Unusable(path + " is an ELF file but not a program (" +
                       (elf->type() == elf::et_rel ? std::string("an object file, not linked")
                                                   : "type " + std::to_string(elf->type())) +
                       "): " + advice);
    try {
        // Set before the table is looked for, so that it is also known for a program whose table
        // is found by content.
        p.sanitized_ = elf->names_any(sanitizer_symbols);
        if (auto s = elf->find_symbol("edges")) {
            // An Edge is two ints, 8 bytes, so 620 rows take 4960 bytes. The Unusable thrown here
            // is no BadElf and passes the catch below with its message intact.
            if (s->size == 0 || s->size % sizeof(Edge) != 0)
                throw Unusable("the table edges in " + path + " is " + std::to_string(s->size) +
                               " bytes, not a whole number of rows of two ints: keep int "
                               "edges[620][2] defined in main.cpp");
            if (s->size / sizeof(Edge) > max_rows)
                throw Unusable("the table edges in " + path + " claims " +
                               std::to_string(s->size / sizeof(Edge)) + " rows, more than the " +
                               std::to_string(max_rows) + " the check takes");
            const auto rows = static_cast<std::size_t>(s->size / sizeof(Edge));
            p.offset_ = s->offset;
            // A table without an offset has no bytes in the file: it counts as all zeros, and the
            // empty offset_ makes writable_table() false.
            p.table_ = s->offset ? rows_at(image, *s->offset, rows) : Table(rows);
            return p;
        }
    } catch (const BadElf& e) {
        throw Unusable(path + " is not a well-formed program: " + e.what());
    }
    // Stripped: the exercise's table is where its bytes are.
    const std::vector<char> shipped = bytes_of(exercise_table());
    // Finds the first place that holds the exercise's table whole. A stripped program whose table
    // was changed has no match and ends in the message below.
    const void* at = ::memmem(image.data(), image.size(), shipped.data(), shipped.size());
    if (at == nullptr)
        throw Unusable("no table edges found in " + path +
                       ": build without stripping (no -s) and keep int edges[620][2] defined in "
                       "main.cpp, outside any function");
    p.offset_ = static_cast<std::uint64_t>(static_cast<const char*>(at) - image.data());
    p.table_ = exercise_table();
    p.by_content_ = true;
    return p;
}

namespace {

void write_all(int fd, const char* data, std::size_t size)
{
    // write() may take fewer bytes than given, so it goes on with the rest, and starts again after
    // a signal. The error carries no name; Program::write() adds it.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category());
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

void Program::write(int dir_fd, const std::string& name, const Table* table) const
{
    // Comes before the file is created, so a refused table leaves nothing behind. The equal row
    // count keeps the bytes after the table at their old offsets, and writable_table() is what
    // makes reading *offset_ below valid.
    if (table != nullptr && (!writable_table() || table->size() != table_.size()))
        throw std::invalid_argument(
            "no table of " + std::to_string(table->size()) + " rows can be written over this " +
            (writable_table() ? "one of " + std::to_string(table_.size()) + " rows"
                              : "program's, which has no bytes in the file"));
    Fd fd(
        ::openat(dir_fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0755));
    // Thrown outside the try on purpose: with O_EXCL a name that is already there fails here, and
    // that file is not ours to unlink.
    if (fd.get() < 0)
        throw std::system_error(errno, std::generic_category(), "cannot create " + name);
    try {
        // Its mode whatever the umask: it is to be run, by a run's own uid too
        // (the directory keeps everyone else out).
        if (::fchmod(fd.get(), 0755) != 0)
            throw std::system_error(errno, std::generic_category());
        const std::string_view bytes = image_.bytes();
        // The copy is made of three parts. For 620 rows at offset 12288 it writes 12288 bytes of
        // the original, 4960 bytes of the new table, then the original again from 17248. Without a
        // table the first part is the whole file.
        const std::size_t before =
            table == nullptr ? bytes.size() : static_cast<std::size_t>(*offset_);
        write_all(fd.get(), bytes.data(), before);
        if (table != nullptr) {
            const std::vector<char> rows = bytes_of(*table);
            write_all(fd.get(), rows.data(), rows.size());
            const std::size_t after = before + rows.size();
            write_all(fd.get(), bytes.data() + after, bytes.size() - after);
        }
        // Closed by hand because close() can report a write error that a destructor could not pass
        // on; release() gives the descriptor up first, so it is not closed twice.
        if (::close(fd.release()) != 0)
            throw std::system_error(errno, std::generic_category());
    } catch (const std::system_error& e) {
        ::unlinkat(dir_fd, name.c_str(), 0);
        // The code comes from the exception, not from errno, which unlinkat() may have changed
        // while removing the half-written file.
        throw std::system_error(e.code(), "cannot write " + name);
    }
}

} // namespace answer_check

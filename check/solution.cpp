// SPDX-License-Identifier: MIT
#include "solution.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "util.h"

namespace answer_check {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t output_kept = 4000; // bytes of a failed build's output shown
// The program's name, as the project's CMakeLists.txt names its target.
const std::string program_name = "shortest-path";

// `name` as the check's own PATH finds it, absolute; "" where it does not.
std::string which(const std::string& name)
{
    // A name with a slash is taken as a path, as a shell does, and PATH is not searched: "./cc" is
    // looked for from the current directory only.
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? fs::absolute(name).string() : "";
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // `<=` lets an empty last entry count. For "/bin:" the second pass starts at 5, the string's
    // size, and gives "", which stands for the current directory as any empty entry does.
    for (std::size_t from = 0; from <= dirs.size();) {
        std::size_t colon = std::min(dirs.find(':', from), dirs.size());
        std::string dir = dirs.substr(from, colon - from);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return fs::absolute(candidate).string();
        from = colon + 1;
    }
    return "";
}

// The compiler a build is asked to use: $CXX where set, else `fallback`.
std::string compiler(const char* fallback)
{
    const char* cxx = std::getenv("CXX");
    // CXX set but empty counts as not set.
    return cxx != nullptr && *cxx != '\0' ? cxx : fallback;
}

// The end of what a step printed, whole lines where it was cut.
std::string end_of(const std::string& text)
{
    if (text.size() <= output_kept)
        return text;
    // For 5000 bytes the search starts at byte 1000, and the text kept starts after the first
    // newline from there on. Without such a newline exactly the last 4000 bytes are kept, even if
    // that cuts a line.
    std::size_t from = text.find('\n', text.size() - output_kept);
    return text.substr(from == std::string::npos ? text.size() - output_kept : from + 1);
}

// Whether the linker itself wrote `line`: "/usr/bin/ld: ...", "ld.lld: ...",
// "/usr/bin/ld.gold: ...", "mold: ...".
bool from_linker(const std::string& line)
{
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos)
        return false;
    const std::string tool = line.substr(0, colon).substr(line.rfind('/', colon) + 1);
    return tool == "ld" || tool.rfind("ld.", 0) == 0 || tool == "mold" ||
           (tool.size() > 3 && tool.compare(tool.size() - 3, 3, "-ld") == 0);
}

bool is_executable_file(const fs::directory_entry& entry)
{
    // The overloads taking an error code do not throw: a file that cannot be examined is simply
    // not an executable. Links are left out because is_regular_file() follows them, and a link
    // beside its target would count as a second program.
    std::error_code ec;
    return entry.is_regular_file(ec) && !entry.is_symlink(ec) &&
           ::access(entry.path().c_str(), X_OK) == 0;
}

// The executables a CMake build made, outside CMake's own files.
std::vector<std::string> executables(const std::string& dir)
{
    std::vector<std::string> found;
    std::error_code ec;
    // An error while walking ends the loop, and what was found up to then is returned.
    fs::recursive_directory_iterator it(dir, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == "CMakeFiles" && it->is_directory(ec)) {
            // Without this the next increment would descend into CMakeFiles, where CMake leaves
            // the executables of its own compiler checks, and they would be counted as the
            // solution's.
            it.disable_recursion_pending();
            continue;
        }
        if (is_executable_file(*it))
            found.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A folder's CMake build as one run: configured, then the program's own
// target built where the project defines one (a whole clone handed in
// builds no check and no tests), else everything.
// $1 the folder, $2 the build directory, $3 the target, $4 the compiler if named.
const char* const cmake_script = R"(set -e
cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DSHORTEST_PATH_TESTS=OFF ${4:+"-DCMAKE_CXX_COMPILER=$4"}
if cmake --build "$2" --target help | grep -qxF "... $3"; then
    exec cmake --build "$2" --target "$3"
fi
exec cmake --build "$2"
)";

// As root, a run's own uid reads a folder only as others may: a copy of
// it, readable to all, inside the check's own directory. Links are copied
// as links, FIFOs made anew; sockets and devices are left out.
std::string readable_copy(const std::string& folder, const std::string& to)
{
    using fs::perms;
    const perms readable = perms::owner_read | perms::group_read | perms::others_read;
    const perms runnable = readable | perms::owner_exec | perms::group_exec | perms::others_exec;
    fs::create_directory(to);
    fs::permissions(to, runnable);
    fs::recursive_directory_iterator it(folder);
    for (; it != fs::recursive_directory_iterator(); ++it) {
        const fs::path copy = to / fs::relative(it->path(), folder);
        const fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st)) {
            fs::copy_symlink(it->path(), copy);
        } else if (fs::is_directory(st)) {
            fs::create_directory(copy);
            fs::permissions(copy, runnable);
        } else if (fs::is_regular_file(st)) {
            fs::copy_file(it->path(), copy);
            const bool runs = (st.permissions() & perms::owner_exec) != perms::none;
            fs::permissions(copy, runs ? runnable : readable);
        } else if (fs::is_fifo(st) && ::mkfifo(copy.c_str(), 0644) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot copy " + copy.string());
        }
    }
    return to;
}

class Builder {
public:
    Builder(const std::string& folder, const std::string& into, const Sandbox& sandbox,
            const Limits& limits, double seconds)
        : folder_(folder),
          into_(into),
          sandbox_(sandbox),
          limits_(limits),
          deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds))),
          seconds_(seconds),
          // With a root of its own, it builds in its own size-limited /tmp.
          own_(sandbox.machine().own_root),
          source_(sandbox.machine().as_root ? readable_copy(folder, into + ".source") : folder)
    {
    }

    // Where the build writes, as it sees it.
    [[nodiscard]] std::string out() const { return own_ ? "/tmp" : into_; }
    [[nodiscard]] const std::string& source() const { return source_; }

    // Runs the build; false, with the build's error set, where it failed.
    bool step(const std::string& program, std::vector<std::string> args)
    {
        Job job;
        job.program = program;
        job.args = std::move(args);
        job.readable = {source_};
        // A compiler named by $CXX, wherever it is.
        const std::string cxx = std::getenv("CXX") != nullptr ? which(compiler("c++")) : "";
        if (!cxx.empty())
            job.readable.push_back(cxx);
        if (!own_)
            job.writable = into_;
        job.build = true;
        job.limits = limits_;
        job.limits.seconds =
            std::max(0.1, std::chrono::duration<double>(deadline_ - Clock::now()).count());
        Ran ran = run(sandbox_, job, made_);
        // Paths as the solver knows them: relative to the folder.
        std::string said = ran.out + ran.err;
        const std::string prefix = source_ + "/";
        for (std::size_t at = 0; (at = said.find(prefix, at)) != std::string::npos;)
            said.erase(at, prefix.size());
        if (ran.timed_out)
            return failed("the build did not end within " + seconds_text(seconds_) +
                              " s, and was stopped",
                          said);
        if (ran.too_much_memory)
            return failed("the build ran out of memory, and was stopped", said);
        if (ran.status != 0) {
            std::string first = first_error(said);
            return failed("the build failed (" + describe_ending(ran.status) + ")" +
                              (first.empty() ? "" : ": " + first),
                          said);
        }
        return true;
    }

    // Returns false so that step() can record the failure and leave in one statement.
    // `result.program` is not touched and stays empty.
    bool failed(const std::string& why, const std::string& said)
    {
        result.error = why;
        result.output = end_of(said);
        return false;
    }

    // The program the build made at `path` (as the build saw it), taken out
    // of its directory into the check's.
    void take(const std::string& path)
    {
        if (!own_) {
            result.program = path;
            return;
        }
        const std::string named = into_ + "/" + program_name;
        std::error_code ec;
        fs::copy_file(seen(path), named, fs::copy_options::overwrite_existing, ec);
        if (ec)
            result.error = "cannot take the program out of the build: " + ec.message();
        else
            result.program = named;
    }

    // `path` as the build saw it, as the check reaches it now.
    [[nodiscard]] std::string seen(const std::string& path) const
    {
        if (!own_)
            return path;
        return "/proc/self/fd/" + std::to_string(made_.get()) + path.substr(out().size());
    }

    Build result;

private:
    std::string folder_;
    std::string into_;
    const Sandbox& sandbox_;
    Limits limits_;
    Clock::time_point deadline_;
    double seconds_;
    bool own_;
    std::string source_;
    Fd made_; // its directory, where it had its own
};

} // namespace

std::string first_error(const std::string& text)
{
    std::string last;
    bool context = false; // the line before named where the linker looked
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t end = std::min(text.find('\n', from), text.size());
        const std::string line = text.substr(from, end - from);
        from = end + 1;
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        // GNU ld says where ("in function `main':"), then what, on the next line.
        if (context)
            return line;
        context = from_linker(line) && line.find(": in function ") != std::string::npos;
        if (context) {
            last = line;
            continue;
        }
        if (line.find("error:") != std::string::npos || line.find("CMake Error") == 0 ||
            line.find("fatal error") != std::string::npos ||
            (from_linker(line) && line.find("warning:") == std::string::npos))
            return line;
        last = line;
    }
    return last;
}

Build build(const std::string& folder, const std::string& into, const Sandbox& sandbox,
            const Limits& limits, double seconds)
{
    Builder b(folder, into, sandbox, limits, seconds);
    std::error_code ec;
    if (fs::exists(fs::path(folder) / "CMakeLists.txt", ec)) {
        std::string cmake = which("cmake");
        if (cmake.empty()) {
            b.result.error = "it has a CMakeLists.txt, and cmake is not installed to build it";
            return b.result;
        }
        const std::string out = b.out() + (b.out() == into ? "" : "/build");
        std::vector<std::string> args = {"-c", cmake_script, "sh", b.source(), out, program_name};
        if (std::getenv("CXX") != nullptr)
            args.push_back(which(compiler("c++")));
        if (!b.step("/bin/sh", args))
            return b.result;
        std::string named = out + "/" + program_name;
        const std::string seen = b.seen(out);
        std::vector<std::string> made = executables(seen);
        for (std::string& path : made)
            path.replace(0, seen.size(), out);
        if (std::find(made.begin(), made.end(), named) != made.end())
            b.take(named);
        else if (made.size() == 1)
            b.take(made.front());
        else if (made.empty())
            b.result.error =
                "the build made no executable: add_executable(" + program_name + " ...)";
        else
            b.result.error = "the build made " + std::to_string(made.size()) +
                             " executables, none named " + program_name + ": name the program so";
        return b.result;
    }

    std::vector<std::string> sources;
    for (const auto& entry : fs::directory_iterator(b.source(), ec))
        if (entry.path().extension() == ".cpp" && entry.is_regular_file(ec))
            sources.push_back(entry.path().string());
    if (ec) {
        b.result.error = "cannot read the folder: " + ec.message();
        return b.result;
    }
    if (sources.empty()) {
        b.result.error = "nothing to build: no CMakeLists.txt, and no .cpp file at its top";
        return b.result;
    }
    std::sort(sources.begin(), sources.end());
    std::string cxx = which(compiler("c++"));
    if (cxx.empty()) {
        b.result.error = std::string("no C++ compiler to build it with: ") + compiler("c++") +
                         " is not installed (set CXX to another)";
        return b.result;
    }
    const std::string named = b.out() + "/" + program_name;
    std::vector<std::string> args = {"-std=c++17", "-O2", "-o", named};
    args.insert(args.end(), sources.begin(), sources.end());
    if (b.step(cxx, args))
        b.take(named);
    return b.result;
}

} // namespace answer_check

// SPDX-License-Identifier: MIT
#include "check.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program.h"
#include "solution.h"
#include "tables.h"
#include "util.h"

namespace answer_check {

namespace {

// Where a program could not even start, the likeliest reason a person can mend.
std::string cannot_run(const CannotRun& e)
{
    std::string why = e.what();
    if (e.error == EACCES)
        why += " (is TMPDIR on a file system that runs nothing? set it to another)";
    return why;
}

// The program at `path` read once, then run from copies written from that
// reading: on its own table, and on the others, whose results count where
// its own table passed.
Result check_program(const std::string& named, const std::string& path, const std::string& scratch,
                     const Sandbox& sandbox, const Settings& s)
{
    Program program = Program::load(path);
    Fd dir(::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + scratch);

    Evidence e;
    e.program = named;
    e.seed = s.seed;
    e.limits = s.limits;
    // A sanitizer's shadow memory takes terabytes of address space, untouched.
    if (program.sanitized())
        e.limits.memory = 0;
    e.own = program.table();
    e.found_by_content = program.found_by_content();

    auto run_copy = [&](const std::string& name, const Table* table) {
        program.write(dir.get(), name, table);
        Job job;
        job.program = scratch + "/" + name;
        job.limits = e.limits;
        job.traces_itself = program.sanitized();
        return run(sandbox, job);
    };
    // Without them a program would pass on its own table alone.
    if (s.tables.size() != std::size(kinds))
        throw std::logic_error("not one other table of each kind: Settings::tables is "
                               "make_tables(seed)");
    std::vector<Evidence::Other> others;
    std::vector<std::future<Ran>> runs;
    // The reasons a table is not run that grade() cannot see for itself.
    for (const MadeTable& made : s.tables) {
        others.push_back({made.kind, made.table, std::nullopt, "", made.shortest});
        if (!program.writable_table())
            others.back().not_run = "not run: the program's table holds no values in its file "
                                    "(left uninitialised), so no other can be written in its place";
    }
    // Every table's run at once, the others' counted only where the program's
    // own passed: much of each run is the kernel making and ending its
    // namespaces, which runs side by side well.
    auto runnable = [&e](const Evidence::Other& o) {
        return o.not_run.empty() && o.table.size() == e.own.size();
    };
    for (std::size_t i = 0; i < others.size(); ++i)
        if (runnable(others[i]))
            runs.push_back(std::async(std::launch::async, run_copy,
                                      "table-" + std::to_string(i + 1), &others[i].table));
    e.own_run = run_copy("own", nullptr);
    auto next = runs.begin();
    for (Evidence::Other& other : others)
        if (runnable(other))
            other.ran = (next++)->get();
    e.others = std::move(others);
    return grade(e);
}

// check(), the seconds a folder's build took set in `built` as soon as known.
Result check_argument(const std::string& argument, const std::string& scratch,
                      const Sandbox& sandbox, const Settings& settings, double& built)
{
    try {
        struct stat st = {};
        if (::stat(argument.c_str(), &st) != 0)
            return could_not_check(argument,
                                   "cannot read " + argument + ": " + std::strerror(errno));
        if (!S_ISDIR(st.st_mode))
            return check_program(argument, argument, scratch, sandbox, settings);
        const std::string into = scratch + "/build";
        std::filesystem::create_directory(into);
        std::filesystem::path folder = std::filesystem::absolute(argument).lexically_normal();
        if (folder.filename().empty())
            folder = folder.parent_path();
        const auto started = std::chrono::steady_clock::now();
        Build made = build(folder.string(), into, sandbox, settings.limits, settings.build_seconds);
        built = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (made.program.empty())
            return could_not_check(argument, "cannot build " + argument + ": " + made.error,
                                   made.output);
        return check_program(argument, made.program, scratch, sandbox, settings);
    } catch (const CannotRun& e) {
        return could_not_check(argument, cannot_run(e));
    } catch (const std::exception& e) {
        return could_not_check(argument, e.what());
    }
}

} // namespace

Result check(const std::string& argument, const std::string& scratch, const Sandbox& sandbox,
             const Settings& settings)
{
    double built = 0;
    Result r = check_argument(argument, scratch, sandbox, settings, built);
    r.build_seconds = built;
    return r;
}

} // namespace answer_check

// SPDX-License-Identifier: MIT
// shortest-path-check: checks the answers that each program named prints
// after its announcement, on the table it carries and on others written into
// copies of it, each run in a sandbox; a folder named is built first. Says
// which rule an answer breaks, never what the answer is.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "report.h"
#include "sandbox.h"
#include "tables.h"
#include "util.h"

using namespace answer_check;

namespace {

const char me[] = "shortest-path-check";
const char version[] = SHORTEST_PATH_CHECK_VERSION;

const char usage[] = "usage: shortest-path-check [--json] [--seed N] [--timeout S] "
                     "[--build-timeout S] [--memory MIB] [--jobs N] [--sandbox best|required|show] "
                     "PROGRAM|FOLDER...\n";

const char help[] =
    "\n"
    "Checks the answers each PROGRAM prints after its announcement: on the table it\n"
    "carries, then on other tables written into copies of it, each run in a sandbox.\n"
    "A FOLDER is built first: with its CMakeLists.txt, else its .cpp files ($CXX or c++).\n"
    "\n"
    "  --json              one JSON line per argument, in order, instead of the report\n"
    "  --seed N            the other tables' seed, 0 to 18446744073709551615\n"
    "                      (default: a fresh one each run, told with the result)\n"
    "  --timeout S         wall-clock seconds of each run, 0.1 to 3600 (default 10)\n"
    "  --build-timeout S   seconds of a folder's build, 1 to 3600 (default 60)\n"
    "  --memory MIB        memory of each run, MiB, 16 to 1048576, or 0 for no limit\n"
    "                      (default 1024)\n"
    "  -j, --jobs N        arguments checked at once, 1 to 256 (default: the CPUs usable)\n"
    "  --sandbox MODE      best: use what the machine gives, and say what is missing\n"
    "                      (default); required: a missing part is an error; show: say\n"
    "                      what the machine gives, and exit\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0, every answer given is right; 1, some answer or run is wrong;\n"
    "2, some argument could not be checked or built, or the command was wrong.\n"
    "More in shortest-path-check(1).\n";

enum class Mode { best, required, show };

struct Options {
    bool json = false;
    std::optional<std::uint64_t> seed;
    Settings settings;
    unsigned jobs = 0;
    Mode sandbox = Mode::best;
    std::vector<std::string> arguments;
};

[[noreturn]] void wrong(const std::string& why)
{
    std::cerr << me << ": " << why << '\n' << usage;
    std::exit(2);
}

// The value of a numeric option, or a message naming the option, the value
// and what is allowed.
double number(const std::string& option, const char* text, double low, double high,
              const char* allowed, bool whole)
{
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(text, &end);
    bool ok = end != text && *end == '\0' && errno == 0 && d >= low && d <= high &&
              (!whole || std::floor(d) == d) &&
              std::string(text).find_first_of("xXpP") == std::string::npos;
    if (!ok)
        wrong(option + ": \"" + printable(text, 40) + "\" is not " + allowed);
    return d;
}

std::uint64_t seed_of(const char* text)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || *text < '0' || *text > '9')
        wrong(std::string("--seed: \"") + printable(text, 40) +
              "\" is not a whole number from 0 to 18446744073709551615");
    return n;
}

unsigned usable_cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1U, std::thread::hardware_concurrency());
}

Options parse(int argc, char** argv)
{
    Options o;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (options_end || a.empty() || a[0] != '-' || a == "-") {
            o.arguments.push_back(a);
            continue;
        }
        if (a == "--") {
            options_end = true;
            continue;
        }
        if (a == "--help") {
            std::cout << usage << help;
            std::exit(std::cout.flush() ? 0 : 2);
        }
        if (a == "--version") {
            std::cout << me << ' ' << version << '\n';
            std::exit(std::cout.flush() ? 0 : 2);
        }
        if (a == "--json") {
            o.json = true;
            continue;
        }
        // The options that take a value: "--opt value" or "--opt=value", and
        // -jN as make takes it, as well as -j N.
        std::string value;
        std::size_t name_end = a.find('=');
        std::size_t value_at = name_end == std::string::npos ? name_end : name_end + 1;
        if (a.rfind("-j", 0) == 0 && a.size() > 2)
            name_end = value_at = 2;
        std::string option = a.substr(0, name_end);
        if (option == "-j")
            option = "--jobs";
        const char* options[] = {"--seed",   "--timeout", "--build-timeout",
                                 "--memory", "--jobs",    "--sandbox"};
        if (std::find(std::begin(options), std::end(options), option) == std::end(options))
            wrong("no option " + printable(a, 40));
        if (value_at != std::string::npos)
            value = a.substr(value_at);
        else if (i + 1 < argc)
            value = argv[++i];
        else
            wrong(option + " needs a value");
        const char* v = value.c_str();
        if (option == "--seed")
            o.seed = seed_of(v);
        else if (option == "--timeout")
            o.settings.limits.seconds =
                number(option, v, 0.1, 3600, "a number of seconds from 0.1 to 3600", false);
        else if (option == "--build-timeout")
            o.settings.build_seconds =
                number(option, v, 1, 3600, "a number of seconds from 1 to 3600", false);
        else if (option == "--memory") {
            double mib = number(option, v, 0, 1 << 20,
                                "0 (no limit) or a whole number of MiB from 16 to 1048576", true);
            if (mib != 0 && mib < 16)
                wrong("--memory: \"" + value +
                      "\" is too little for any program to start: 0 (no limit) or a whole "
                      "number of MiB from 16 to 1048576");
            o.settings.limits.memory = static_cast<std::uint64_t>(mib) << 20U;
        } else if (option == "--jobs")
            o.jobs = static_cast<unsigned>(
                number(option, v, 1, 256, "a whole number from 1 to 256", true));
        else if (value == "best" || value == "required" || value == "show")
            o.sandbox = value == "best"       ? Mode::best
                        : value == "required" ? Mode::required
                                              : Mode::show;
        else
            wrong("--sandbox: \"" + printable(value, 40) + "\" is not best, required or show");
    }
    if (o.arguments.empty() && o.sandbox != Mode::show)
        wrong("name a program or a folder to check");
    if (o.jobs == 0)
        o.jobs = usable_cpus();
    return o;
}

int exit_status(Status s)
{
    return s == Status::pass ? 0 : s == Status::fail ? 1 : 2;
}

// Each argument's result, made by several workers, printed in the order of
// the arguments as soon as all before it are.
class Results {
public:
    Results(const Options& o, const Context& context)
        : o_(o),
          context_(context),
          results_(o.arguments.size()),
          progress_(!o.arguments.empty() && ::isatty(STDERR_FILENO) == 1)
    {
    }

    void put(std::size_t i, Result r)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        results_[i] = std::move(r);
        ++finished_;
        for (; next_ < results_.size() && results_[next_]; ++next_) {
            const Result& ready = *results_[next_];
            print(ready);
        }
        if (progress_)
            std::cerr << '\r' << finished_ << " of " << results_.size() << " checked" << std::flush;
    }

    int finish()
    {
        if (progress_)
            std::cerr << "\r\033[K" << std::flush;
        if (failed_)
            std::cerr << me << ": cannot write standard output: " << std::strerror(write_error_)
                      << '\n';
        return failed_ ? 2 : status_;
    }

private:
    void print(const Result& r)
    {
        std::string text =
            o_.json ? json_line(r, context_) : text_report(r, o_.arguments.size() > 1);
        if (progress_)
            std::cerr << "\r\033[K" << std::flush;
        // One write a result, so that results from checks run side by side
        // into one pipe interleave no more than the system makes them.
        for (std::size_t done = 0; done < text.size() && !failed_;) {
            ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            failed_ = n <= 0;
            write_error_ = n < 0 ? errno : 0;
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (r.status == Status::error)
            std::cerr << me << ": " << printable(r.message, 2000) << '\n';
        status_ = std::max(status_, exit_status(r.status));
    }

    const Options& o_;
    const Context& context_;
    std::vector<std::optional<Result>> results_;
    std::size_t next_ = 0;
    std::size_t finished_ = 0;
    int status_ = 0;
    bool failed_ = false;
    int write_error_ = 0;
    bool progress_;
    std::mutex mutex_;
};

} // namespace

int main(int argc, char** argv)
{
    Options o = parse(argc, argv);
    // Before anything runs: no program may trace the check or write its memory.
    const Sandbox sandbox = Sandbox::probe();
    if (o.sandbox == Mode::show) {
        // A line a protection, for a person and for a script to compare.
        for (const Protection& p : sandbox.protections())
            std::cout << (p.holds ? "holds  " : "lacks  ") << p.name
                      << (p.holds ? "" : ": " + p.why) << '\n';
        return std::cout.flush() ? 0 : 2;
    }
    if (!sandbox.complete()) {
        std::cerr << sandbox_report(sandbox);
        if (o.sandbox == Mode::required) {
            std::cerr << me << ": --sandbox required: not checking without the whole sandbox\n";
            return 2;
        }
    }
    try {
        o.settings.seed = o.seed ? *o.seed : fresh_seed();
    } catch (const std::exception& e) {
        std::cerr << me << ": cannot draw a seed: " << e.what() << ": give one with --seed\n";
        return 2;
    }
    try {
        o.settings.tables = make_tables(o.settings.seed);
    } catch (const std::exception& e) {
        std::cerr << me << ": " << e.what() << '\n';
        return 2;
    }

    Context context;
    context.checker = version;
    context.seed = o.settings.seed;
    context.limits = o.settings.limits;
    context.sandbox = &sandbox;

    std::optional<ScratchDir> scratch;
    try {
        scratch.emplace("shortest-path-check");
    } catch (const std::exception& e) {
        std::cerr << me << ": " << e.what() << '\n';
        return 2;
    }
    Results results(o, context);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next++) < o.arguments.size();) {
            std::string dir = scratch->path() + "/" + std::to_string(i + 1);
            Result r = ::mkdir(dir.c_str(), 0700) == 0
                           ? check(o.arguments[i], dir, sandbox, o.settings)
                           : could_not_check(o.arguments[i],
                                             "cannot make " + dir + ": " + std::strerror(errno));
            (void)remove_tree(dir, std::chrono::steady_clock::now() + std::chrono::seconds(5));
            results.put(i, std::move(r));
        }
    };
    std::vector<std::thread> workers;
    const auto count = std::min<std::size_t>(o.jobs, o.arguments.size());
    for (std::size_t w = 1; w < count; ++w)
        workers.emplace_back(worker);
    worker();
    for (std::thread& t : workers)
        t.join();
    return results.finish();
}

// SPDX-License-Identifier: MIT
// shortest-path-check: checks the answers that each program named prints
// after its announcement, on the table it carries and on others written into
// copies of it, each run in a sandbox; a folder named is built first. Says
// which rule an answer breaks, never what the answer is.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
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

// Turns the command line into Options, settles what the sandbox gives and which seed to use, then
// checks the arguments on several threads and prints the results. Nothing is checked until
// parsing, the probe and the seed are done, because the workers share all of these by reference. A
// worker takes the next index from an atomic counter, gets a Result for that argument and hands it
// to Results, whose mutex guards the output. After the workers are joined, finish() turns the
// worst result into the exit status.
const char me[] = "shortest-path-check";
const char version[] = SHORTEST_PATH_CHECK_VERSION;

enum class Mode { best, required, show };
struct ModeName {
    const char* name;
    // cppcheck-suppress unusedStructMember ; read where the option is taken
    Mode mode;
};
const ModeName modes[] = {{"best", Mode::best}, {"required", Mode::required}, {"show", Mode::show}};

struct Options {
    bool json = false;
    std::string junit;    // the JUnit XML's file; "": none
    std::string feedback; // the feedback files' directory; "": none
    std::optional<std::uint64_t> seed;
    Settings settings;
    unsigned jobs = 0; // 0: as many as the CPUs the check may use
    Mode sandbox = Mode::best;
    std::vector<std::string> arguments;
};

unsigned usable_cpus()
{
    // The affinity mask comes first because it counts what this process may use: held to 2 CPUs of
    // 16, it gives 2. hardware_concurrency() may return 0 when it cannot tell, so the result is
    // raised to at least 1.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1U, std::thread::hardware_concurrency());
}

// What an option's value may be, said once, for --help and for the message
// that refuses a value.
enum class Takes { nothing, text, number, seed };

struct Option {
    const char* name;
    int key;              // the short option's letter, or a code of its own above 255
    Takes takes;          // and for a number:
    double low;           //   the range,
    double high;          //
    bool whole;           //   whole numbers only,
    bool zero_is_none;    //   0 too, for no limit
    const char* value;    // its value's name in --help
    const char* says;     // what it does, in --help
    const char* fallback; // its default, where the settings do not say it; "": none
};

enum Key : int {
    json = 256,
    junit,
    feedback,
    seed,
    timeout,
    build_timeout,
    memory,
    sandbox,
    help,
    show_version,
    jobs = 'j'
};

const Option options[] = {
    {"json", json, Takes::nothing, 0, 0, false, false, "",
     "one JSON line per argument, in order, instead of the report", ""},
    {"junit", junit, Takes::text, 0, 0, false, false, "FILE",
     "JUnit XML of every argument's tests, written to FILE", ""},
    {"feedback", feedback, Takes::text, 0, 0, false, false, "DIR",
     "a report per argument in DIR (made if missing) to hand back as it is: without the seed", ""},
    {"seed", seed, Takes::seed, 0, 0, true, false, "N", "the other tables' seed",
     "a fresh one each run, told with the result"},
    {"timeout", timeout, Takes::number, 0.1, 3600, false, false, "S",
     "wall-clock seconds of each run", ""},
    {"build-timeout", build_timeout, Takes::number, 1, 3600, false, false, "S",
     "seconds of a folder's whole build", ""},
    {"memory", memory, Takes::number, 16, 1 << 20, true, true, "MIB", "memory of each run, MiB",
     ""},
    {"jobs", jobs, Takes::number, 1, 256, true, false, "N",
     "arguments checked at once, no more than the CPUs the check may use", ""},
    {"sandbox", sandbox, Takes::text, 0, 0, false, false, "MODE",
     "best: use what the machine gives, and say what is missing; required: a missing part is "
     "an error; show: say what the machine gives, and exit",
     "best"},
    {"help", help, Takes::nothing, 0, 0, false, false, "", "this, and exit", ""},
    {"version", show_version, Takes::nothing, 0, 0, false, false, "", "the version, and exit", ""},
};

std::string number_text(double d)
{
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.15g", d);
    return text;
}

// What a value may be: "a whole number from 1 to 256".
std::string allowed(const Option& o)
{
    if (o.takes == Takes::seed)
        return "a whole number from 0 to " +
               std::to_string(std::numeric_limits<std::uint64_t>::max());
    if (o.key == sandbox) {
        std::string names;
        for (std::size_t i = 0; i < std::size(modes); ++i)
            names += (i == 0                      ? ""
                      : i + 1 == std::size(modes) ? " or "
                                                  : ", ") +
                     std::string(modes[i].name);
        return names;
    }
    return std::string(o.whole ? "a whole number" : "a number") + " from " + number_text(o.low) +
           " to " + number_text(o.high) + (o.zero_is_none ? ", or 0 for no limit" : "");
}

// An option's default as --help says it, from the settings it starts with.
std::string default_of(const Option& o)
{
    const Settings s;
    switch (o.key) {
    case timeout:
        return seconds_text(s.limits.seconds);
    case build_timeout:
        return seconds_text(s.build_seconds);
    case memory:
        return std::to_string(s.limits.memory >> 20U);
    case jobs:
        return "those CPUs, " + std::to_string(usable_cpus()) + " here";
    default:
        return o.fallback;
    }
}

// `text` wrapped to lines of at most 80 columns, each after `indent`.
std::string wrapped(const std::string& text, std::size_t indent)
{
    std::string out;
    std::string line;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find(' ', from);
        std::string word = text.substr(from, end == std::string::npos ? end : end - from);
        if (!line.empty() && indent + line.size() + 1 + word.size() > 80) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        from = end == std::string::npos ? text.size() : end + 1;
    }
    return out + line + "\n";
}

std::string usage()
{
    std::string u = std::string("usage: ") + me;
    for (const Option& o : options)
        if (o.key != help && o.key != show_version)
            u += std::string(" [--") + o.name +
                 (*o.value != '\0' ? std::string(" ") + o.value : "") + "]";
    return wrapped(u + " PROGRAM|FOLDER...", 7);
}

std::string help_text()
{
    std::string h =
        "\n"
        "Checks the answers each PROGRAM prints after its announcement: on the table it\n"
        "carries, then on other tables written into copies of it, each run in a sandbox.\n"
        "A FOLDER is built first: with its CMakeLists.txt, else its .cpp files\n($CXX, or c++).\n"
        "\n";
    const std::size_t column = 22;
    for (const Option& o : options) {
        std::string head = std::string("  ") +
                           (o.key < 256 ? std::string("-") + char(o.key) + ", " : "") + "--" +
                           o.name + (*o.value != '\0' ? std::string(" ") + o.value : "");
        std::string says = o.says;
        if (o.takes == Takes::number || o.takes == Takes::seed)
            says += ": " + allowed(o);
        const std::string fallback = default_of(o);
        if (!fallback.empty())
            says += " (default: " + fallback + ")";
        head += std::string(head.size() < column ? column - head.size() : 1, ' ');
        if (head.size() > column) {
            head.erase(head.find_last_not_of(' ') + 1);
            head += "\n" + std::string(column, ' ');
        }
        h += head + wrapped(says, column);
    }
    return h + "\n"
               "Exit status: 0, every answer given is right; 1, some answer or run is wrong;\n"
               "2, some argument could not be checked or built, or the command was wrong.\n"
               "More in shortest-path-check(1).\n";
}

[[noreturn]] void wrong(const std::string& why)
{
    std::cerr << me << ": " << why << '\n' << usage();
    std::exit(2);
}

// Where the command is right but cannot be carried out.
[[noreturn]] void cannot_start(const std::string& why)
{
    std::cerr << me << ": " << why << '\n';
    std::exit(2);
}

const Option& option_of(int key)
{
    return *std::find_if(std::begin(options), std::end(options),
                         [key](const Option& o) { return o.key == key; });
}

// The value of a numeric option, or a message naming the option, the value
// and what is allowed.
double number(const Option& o, const char* text)
{
    const std::string named = std::string("--") + o.name + ": \"" + printable(text, 40) + "\" ";
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(text, &end);
    bool ok = end != text && *end == '\0' && errno == 0 && (!o.whole || std::floor(d) == d) &&
              std::string(text).find_first_of("xXpP") == std::string::npos;
    if (ok && o.zero_is_none && d == 0)
        return d;
    if (ok && o.zero_is_none && d > 0 && d < o.low)
        wrong(named + "is too little for any program to start: " + allowed(o));
    if (!ok || d < o.low || d > o.high)
        wrong(named + "is not " + allowed(o));
    return d;
}

std::uint64_t seed_of(const Option& o, const char* text)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || *text < '0' || *text > '9')
        wrong(std::string("--") + o.name + ": \"" + printable(text, 40) + "\" is not " +
              allowed(o));
    return n;
}

void take(Options& o, int key, const char* value)
{
    const Option& option = option_of(key);
    switch (key) {
    case json:
        o.json = true;
        break;
    case junit:
        o.junit = value;
        break;
    case feedback:
        o.feedback = value;
        break;
    case seed:
        o.seed = seed_of(option, value);
        break;
    case timeout:
        o.settings.limits.seconds = number(option, value);
        break;
    case build_timeout:
        o.settings.build_seconds = number(option, value);
        break;
    case memory:
        o.settings.limits.memory = static_cast<std::uint64_t>(number(option, value)) << 20U;
        break;
    case jobs:
        o.jobs = static_cast<unsigned>(number(option, value));
        break;
    case sandbox: {
        const auto* mode = std::find_if(std::begin(modes), std::end(modes), [value](const auto& m) {
            return std::strcmp(m.name, value) == 0;
        });
        if (mode == std::end(modes))
            wrong(std::string("--sandbox: \"") + printable(value, 40) + "\" is not " +
                  allowed(option));
        o.sandbox = mode->mode;
        break;
    }
    case help:
        std::cout << usage() << help_text();
        std::exit(std::cout.flush() ? 0 : 2);
    case show_version:
        std::cout << me << ' ' << version << '\n';
        std::exit(std::cout.flush() ? 0 : 2);
    default:
        break;
    }
}

// Why getopt_long refused the word `word` (its return `got`, `optopt` set).
[[noreturn]] void refused(int got, const char* word)
{
    if (got == ':')
        wrong(std::string("--") + option_of(optopt).name + " needs a value");
    std::string w = word;
    const std::string name = w.substr(0, w.find('='));
    for (const Option& o : options)
        if (w.rfind("--", 0) == 0 && name == std::string("--") + o.name &&
            o.takes == Takes::nothing)
            wrong(name + " takes no value");
    if (optopt != 0 && w.rfind("--", 0) != 0)
        wrong(std::string("no option -") + static_cast<char>(optopt));
    wrong("no option " + printable(name, 40) + " (nor the start of just one)");
}

Options parse(int argc, char** argv)
{
    std::vector<option> table;
    std::string shorts = ":"; // a missing value told apart from an unknown option
    for (const Option& o : options) {
        const int has_arg = o.takes == Takes::nothing ? no_argument : required_argument;
        table.push_back({o.name, has_arg, nullptr, o.key});
        if (o.key < 256)
            shorts += std::string(1, static_cast<char>(o.key)) +
                      (has_arg == required_argument ? ":" : "");
    }
    table.push_back({nullptr, 0, nullptr, 0});
    Options o;
    opterr = 0;
    for (int got = 0;
         (got = getopt_long(argc, argv, shorts.c_str(), table.data(), nullptr)) != -1;) {
        if (got == '?' || got == ':')
            refused(got, argv[optind - 1]);
        take(o, got, optarg);
    }
    o.arguments.assign(argv + optind, argv + argc);
    if (o.arguments.empty() && o.sandbox != Mode::show)
        wrong("name a program or a folder to check");
    return o;
}

// At most as many at once as the CPUs the check may use: more only costs.
unsigned jobs_of(unsigned asked)
{
    const unsigned cpus = usable_cpus();
    if (asked > cpus)
        std::cerr << me << ": --jobs " << asked << ": checking " << cpus
                  << " at once, as many as the CPUs this check may use\n";
    return asked == 0 ? cpus : std::min(asked, cpus);
}

// A greater number is a worse outcome, which lets Results combine statuses with std::max. Whatever
// is neither pass nor fail counts as 2.
int exit_status(Status s)
{
    return s == Status::pass ? 0 : s == Status::fail ? 1 : 2;
}

// All of `text` to `fd`; false, errno set, where it could not be written.
bool write_all(int fd, const std::string& text)
{
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            errno = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Where the results go beside standard output: opened before any check
// runs, so that a wrong path costs no class's time.
struct Outputs {
    Fd junit;
    Fd feedback;
    std::vector<std::string> feedback_names;
};

Outputs open_outputs(const Options& o)
{
    Outputs out;
    if (!o.junit.empty()) {
        out.junit = Fd(::open(o.junit.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (out.junit.get() < 0)
            cannot_start("--junit: cannot write " + printable(o.junit) + ": " +
                         std::strerror(errno));
    }
    if (!o.feedback.empty()) {
        if (::mkdir(o.feedback.c_str(), 0777) != 0 && errno != EEXIST)
            cannot_start("--feedback: cannot make " + printable(o.feedback) + ": " +
                         std::strerror(errno));
        out.feedback = Fd(::open(o.feedback.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (out.feedback.get() < 0)
            cannot_start("--feedback: cannot open " + printable(o.feedback) + ": " +
                         std::strerror(errno));
        out.feedback_names = feedback_names(o.arguments);
    }
    return out;
}

// Each argument's result, made by several workers, printed in the order of
// the arguments as soon as all before it are.
class Results {
public:
    Results(const Options& o, const Context& context, Outputs outputs)
        : o_(o),
          context_(context),
          outputs_(std::move(outputs)),
          results_(o.arguments.size()),
          progress_(!o.arguments.empty() && ::isatty(STDERR_FILENO) == 1)
    {
    }

    void put(std::size_t i, Result r)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        results_[i] = std::move(r);
        ++finished_;
        for (; next_ < results_.size() && results_[next_]; ++next_)
            print(next_, *results_[next_]);
        if (progress_)
            std::cerr << '\r' << finished_ << " of " << results_.size() << " checked" << std::flush;
    }

    int finish()
    {
        if (progress_)
            std::cerr << "\r\033[K" << std::flush;
        std::vector<Result> all;
        std::transform(results_.begin(), results_.end(), std::back_inserter(all),
                       // cppcheck-suppress constParameter ; each is moved from
                       [](std::optional<Result>& r) { return std::move(*r); });
        // One argument's report ends with its verdict, which is its summary.
        if (!o_.json && all.size() > 1)
            out(summary(all));
        if (outputs_.junit.get() >= 0 && !write_all(outputs_.junit.get(), junit_xml(all, context_)))
            cannot(o_.junit);
        if (outputs_.junit.get() >= 0 && ::close(outputs_.junit.release()) != 0)
            cannot(o_.junit);
        if (write_error_ != 0)
            std::cerr << me << ": cannot write standard output: " << std::strerror(write_error_)
                      << '\n';
        return status_;
    }

private:
    // One write a result, so that results from checks run side by side
    // into one pipe interleave no more than the system makes them.
    void out(const std::string& text)
    {
        if (write_error_ == 0 && !write_all(STDOUT_FILENO, text)) {
            write_error_ = errno;
            status_ = 2;
        }
    }

    void cannot(const std::string& file)
    {
        std::cerr << me << ": cannot write " << printable(file) << ": " << std::strerror(errno)
                  << '\n';
        status_ = 2;
    }

    // The report a student is handed: never the teacher's.
    void feedback(std::size_t i, const Result& r)
    {
        const std::string& file = outputs_.feedback_names[i];
        Fd f(::openat(outputs_.feedback.get(), file.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (f.get() < 0 || !write_all(f.get(), text_report(handed(r), false)) ||
            ::close(f.release()) != 0)
            cannot(o_.feedback + "/" + file);
    }

    void print(std::size_t i, const Result& r)
    {
        if (progress_)
            std::cerr << "\r\033[K" << std::flush;
        out(o_.json ? json_line(r, context_) : text_report(r, o_.arguments.size() > 1));
        // The text report has said it; beside JSON, a person reads it here.
        if (r.status == Status::error && o_.json)
            std::cerr << me << ": " << printable(r.message, 2000) << '\n';
        if (outputs_.feedback.get() >= 0)
            feedback(i, r);
        status_ = std::max(status_, exit_status(r.status));
    }

    const Options& o_;
    const Context& context_;
    Outputs outputs_;
    std::vector<std::optional<Result>> results_;
    std::size_t next_ = 0;
    std::size_t finished_ = 0;
    int status_ = 0;
    int write_error_ = 0;
    bool progress_;
    std::mutex mutex_;
};

} // namespace

int main(int argc, char** argv)
{
    // A standard stream left closed stays unusable, as if closed, so that no
    // descriptor opened later takes its number and what is written to it.
    for (int stream = 0; stream < 3; ++stream)
        if (::fcntl(stream, F_GETFD) < 0 && errno == EBADF)
            (void)::open("/dev/null", stream == 0 ? O_WRONLY : O_RDONLY);
    Options o = parse(argc, argv);
    // Before anything runs: no program may trace the check or write its memory.
    const Sandbox sandbox = Sandbox::probe();
    if (o.sandbox == Mode::show) {
        // A line a protection, for a person and for a script to compare:
        // what gives it here, or why nothing does.
        for (const Protection& p : sandbox.protections())
            std::cout << (p.holds ? "holds  " : "lacks  ") << p.name << ": " << p.why << '\n';
        return std::cout.flush() ? 0 : 2;
    }
    if (!sandbox.complete()) {
        std::cerr << sandbox_report(sandbox);
        if (o.sandbox == Mode::required) {
            std::cerr << me << ": --sandbox required: not checking without the whole sandbox\n";
            return 2;
        }
    }
    o.jobs = jobs_of(o.jobs);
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
    Results results(o, context, open_outputs(o));
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < o.arguments.size(); i = next++) {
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

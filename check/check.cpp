// SPDX-License-Identifier: MIT
// shortest-path-check: runs each program named (the one the build made,
// unless another is), and checks the answers it prints after its
// announcement against the table it carries, then against other tables that
// follow the same rules, each written into a copy of it. It says which rule
// an answer breaks, never what the answer is. Status 0: every answer given is
// right; 1: something is to mend; 2: it could not check.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "elf_file.h"
#include "graph.h"
#include "runner.h"

namespace {

const char me[] = "shortest-path-check";
const char announcement[] =
    "Shortest Path - Build a Graph and Find the shortest path between node 0 and 444";
const char answer_form[] = R"("undirected: 0 ... 444" or "directed: 0 ... 444")";
constexpr int made_tables = 3;              // one of each kind
constexpr std::size_t lines_shown = 3;      // of those on stdout that are not answers
constexpr std::size_t err_lines_shown = 20; // the end of stderr, on a failure
constexpr std::size_t width = 150;          // of a line shown

struct Options {
    bool json = false;
    std::uint64_t seed = 1;
    Limits limits;
    std::vector<std::string> programs;
};

// Text as it can be shown on one line: control bytes escaped, cut if long.
std::string escaped(const std::string& text, std::size_t shown)
{
    std::string q;
    for (char c : text.substr(0, shown)) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\n')
            q += "\\n";
        else if (c == '\r')
            q += "\\r";
        else if (c == '\t')
            q += "\\t";
        else if (u < 0x20 || u == 0x7f) {
            const char hex[] = "0123456789abcdef";
            q += "\\x";
            q += hex[u >> 4U];
            q += hex[u & 0xfU];
        } else
            q += c;
    }
    return text.size() > shown ? q + "..." : q;
}

std::string in_quotes(const std::string& text)
{
    std::string q;
    for (char c : text.substr(0, 100))
        q += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return '"' + escaped(q, q.size()) + (text.size() > 100 ? "\"..." : "\"");
}

std::string size_text(std::uint64_t bytes)
{
    return bytes % (1U << 30U) == 0   ? std::to_string(bytes >> 30U) + " GiB"
           : bytes % (1U << 20U) == 0 ? std::to_string(bytes >> 20U) + " MiB"
                                      : std::to_string(bytes >> 10U) + " KiB";
}

class Graph {
public:
    explicit Graph(Table table) : table_(std::move(table))
    {
        for (const Edge& e : table_)
            rows_.emplace(e[0], e[1]);
    }
    [[nodiscard]] bool is_row(int from, int to) const { return rows_.count({from, to}) != 0; }
    [[nodiscard]] bool is_step(Reading reading, int from, int to) const
    {
        return is_row(from, to) || (reading == Reading::undirected && is_row(to, from));
    }
    [[nodiscard]] std::optional<int> shortest(Reading reading) const
    {
        return shortest_length(table_, reading, start, target);
    }

private:
    Table table_;
    std::set<std::pair<int, int>> rows_;
};

// Decimal, as the program prints an int: no sign, no leading zero, and short
// enough not to overflow.
bool is_node_number(const std::string& token)
{
    if (token.empty() || token.size() > 9 || (token[0] == '0' && token.size() > 1))
        return false;
    return token.find_first_not_of("0123456789") == std::string::npos;
}

struct Nodes {
    std::vector<int> path;
    std::string error; // empty when `path` holds the nodes
};

// What follows "reading:" on an answer line: a space, then node numbers
// separated by single spaces.
Nodes parse_nodes(const std::string& rest)
{
    if (rest.empty() || rest == " ")
        return {{}, "no nodes: list the path's nodes, from 0 to 444"};
    if (rest[0] != ' ')
        return {{}, "put one space after the colon, then the nodes"};
    Nodes n;
    std::size_t from = 1;
    for (;;) {
        std::size_t space = rest.find(' ', from);
        std::string token = rest.substr(from, space == std::string::npos ? space : space - from);
        if (token.empty() && space == std::string::npos)
            return {{}, "a space after the last node: end the line there"};
        if (token.empty())
            return {{}, "two spaces in a row: put one space between nodes"};
        if (!is_node_number(token))
            return {{}, in_quotes(token) + " is not a node number"};
        n.path.push_back(std::stoi(token));
        if (space == std::string::npos)
            return n;
        from = space + 1;
    }
}

// Why the path is not a shortest one from the start to the target under
// `reading`, or empty when it is.
std::string check_path(const Graph& graph, Reading reading, const std::vector<int>& path)
{
    if (path.front() != start)
        return "the path starts at " + std::to_string(path.front()) + ": start it at 0";
    if (path.back() != target)
        return "the path ends at " + std::to_string(path.back()) + ": end it at 444";
    for (std::size_t i = 1; i < path.size(); ++i) {
        int a = path[i - 1];
        int b = path[i];
        if (graph.is_step(reading, a, b))
            continue;
        std::string why = std::to_string(a) + ' ' + std::to_string(b) + " is not an edge";
        if (graph.is_row(b, a))
            why += " (" + std::to_string(b) + ' ' + std::to_string(a) +
                   " is: directed, a row runs from column 0 to column 1)";
        return why;
    }
    std::set<int> seen;
    for (int node : path)
        if (!seen.insert(node).second)
            return std::to_string(node) + " comes twice: a shortest path passes a node once";
    auto edges = static_cast<int>(path.size() - 1);
    if (edges != graph.shortest(reading))
        return "a shorter path exists";
    return "";
}

// One thing said about a run: of a reading's answer, or of the run as a whole.
struct Said {
    std::optional<Reading> reading;
    std::string text;
    bool bad = false;
};

// What one run on one table gave.
struct Verdict {
    std::string table; // "" for the program's own
    std::vector<Said> said;
    std::set<Reading> given;
    std::string err; // the end of its standard error, cut to a screen
};

void tell(Verdict& v, std::string what, std::optional<Reading> r = std::nullopt)
{
    v.said.push_back({r, std::move(what), false});
}

void fail(Verdict& v, std::string what, std::optional<Reading> r = std::nullopt)
{
    v.said.push_back({r, std::move(what), true});
}

bool passed(const Verdict& v)
{
    return std::none_of(v.said.begin(), v.said.end(), [](const Said& s) { return s.bad; });
}

// The reading a line answers, by its start, if any.
std::optional<Reading> reading_of(const std::string& line)
{
    const auto* it =
        std::find_if(std::begin(both_readings), std::end(both_readings),
                     [&](Reading r) { return line.rfind(std::string(name(r)) + ':', 0) == 0; });
    return it == std::end(both_readings) ? std::nullopt : std::optional<Reading>(*it);
}

void check_answer(Verdict& v, const Graph& graph, Reading reading, const std::string& line)
{
    const std::string prefix = std::string(name(reading)) + ": ";
    Nodes nodes = parse_nodes(line.substr(prefix.size() - 1));
    std::string problem =
        nodes.error.empty() ? check_path(graph, reading, nodes.path) : nodes.error;
    if (problem.empty())
        tell(v, prefix + "a shortest path", reading);
    else
        fail(v, prefix + problem, reading);
}

// Everything after the announcement must be an answer line, each reading at
// most once: a line that is neither is more likely a typo or debugging output
// than something to pass over, and two lines for one reading leave the answer
// in doubt.
void check_output(Verdict& v, const std::string& out, const Graph& graph)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    if (lines.empty() || lines[0] != announcement)
        fail(v, "the first line must be the announcement, unchanged: expected " +
                    in_quotes(announcement) + ", got " +
                    (lines.empty() ? std::string("no output") : in_quotes(lines[0])));
    if (!out.empty() && out.back() != '\n')
        fail(v, "the output does not end in a newline: end the last line with one");

    std::size_t stray = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string where = "line " + std::to_string(i + 1) + ": ";
        std::optional<Reading> reading = reading_of(lines[i]);
        if (!reading && ++stray <= lines_shown)
            fail(v, where + in_quotes(lines[i]) +
                        R"( is not an answer line: start it with "undirected: " or "directed: ", )"
                        "and write anything else to standard error");
        else if (reading && !v.given.insert(*reading).second)
            fail(v, where + "a second " + name(*reading) + " line: give each reading once");
        else if (reading)
            check_answer(v, graph, *reading, lines[i]);
    }
    if (stray > lines_shown)
        fail(v, "and " + std::to_string(stray - lines_shown) +
                    " more lines that are not answer lines");
    if (v.given.empty())
        fail(v, std::string("no answer line: after the announcement, print ") + answer_form);
    for (Reading r : both_readings)
        if (!v.given.empty() && v.given.count(r) == 0)
            tell(v, std::string(name(r)) + ": not given");
}

// The last lines of standard error, as many as a screen shows.
std::string screen(const Run& r)
{
    std::vector<std::string> lines;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    if (r.err.empty())
        return "";
    std::size_t from = lines.size() > err_lines_shown ? lines.size() - err_lines_shown : 0;
    std::string shown;
    for (std::size_t i = from; i < lines.size(); ++i)
        shown += escaped(lines[i], width) + '\n';
    return shown;
}

// Why the run ended as it did, where a limit explains it.
std::string limit_hit(const Run& r, const Limits& l)
{
    auto said = [&](const char* words) { return r.err.find(words) != std::string::npos; };
    if (WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGXCPU)
        return ": it used up its CPU time, " + std::to_string(cpu_seconds(l)) + " s";
    if (WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGXFSZ)
        return ": it wrote a file past its limit of " + size_text(l.file_size) +
               " a file (a solution needs no files)";
    if (l.address_space != 0 &&
        (said("bad_alloc") || said("Cannot allocate memory") || said("out of memory") ||
         static_cast<std::uint64_t>(r.max_rss_kib) * 1024 >= l.address_space / 4 * 3))
        return ": it ran out of memory, its address space limited to " +
               size_text(l.address_space) + " (a search of this graph needs a few MiB)";
    if (said("Too many open files"))
        return ": it ran out of file descriptors, " + std::to_string(l.open_files) +
               " open at once";
    return "";
}

Verdict check_run(const std::string& program, const Graph& graph, const Options& o)
{
    Run r = run(program, o.limits);
    Verdict v;
    v.err = screen(r);
    const std::string seconds = escaped(std::to_string(o.limits.seconds), 40);
    if (r.timed_out)
        fail(v, "the program did not end within " + std::string(seconds, 0, seconds.find('.')) +
                    " s, and was stopped: it must end by itself (--timeout changes the limit)");
    else if (r.too_much_out)
        fail(v, "the program wrote more than " + size_text(o.limits.out_bytes) +
                    " to standard output, and was stopped: standard output takes the announcement "
                    "and the answer lines; send debugging to standard error (cerr << ...)");
    else if (r.status != 0)
        fail(v, "the program must end with exit status 0, not " + describe_ending(r.status) +
                    limit_hit(r, o.limits) +
                    (r.err.empty() ? ", saying nothing on standard error" : ""));
    if (r.left_running > 0)
        fail(v, "the program left " + std::to_string(r.left_running) +
                    (r.left_running == 1 ? " process" : " processes") +
                    " running: they were killed; wait for what it starts before it ends");
    if (!r.timed_out && !r.too_much_out)
        check_output(v, r.out, graph);
    return v;
}

// A directory for the copies of one program, removed when done.
class Copies {
public:
    Copies()
    {
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                "/shortest-path-check.XXXXXX";
        if (::mkdtemp(path_.data()) == nullptr)
            throw std::runtime_error("cannot make a directory in " +
                                     path_.substr(0, path_.rfind('/')) + ": " +
                                     std::strerror(errno));
    }
    Copies(const Copies&) = delete;
    Copies& operator=(const Copies&) = delete;
    Copies(Copies&&) = delete;
    Copies& operator=(Copies&&) = delete;
    ~Copies()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    [[nodiscard]] std::string file(int i) const { return path_ + "/table-" + std::to_string(i); }

private:
    std::string path_;
};

std::uint64_t table_seed(std::uint64_t seed, int i)
{
    std::uint64_t z = seed + 0x9e3779b97f4a7c15U * static_cast<std::uint64_t>(i + 1);
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9U;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebU;
    return z ^ (z >> 31U);
}

struct Result {
    std::string program;
    std::string status; // pass, fail or error
    std::string message;
    std::vector<Verdict> runs;
    std::vector<std::string> after; // said after the runs
};

void conclude(Result& res)
{
    bool all_good =
        std::all_of(res.runs.begin(), res.runs.end(), [](const Verdict& v) { return passed(v); });
    res.status = all_good ? "pass" : "fail";
    for (const Verdict& v : res.runs)
        for (const Said& s : v.said)
            if (s.bad && res.message.empty())
                res.message = (v.table.empty() ? "" : v.table + ": ") + s.text;
    if (all_good)
        res.message =
            res.after.empty() ? "every answer given is a shortest path" : res.after.back();
}

Result check(const std::string& program, const Options& o)
{
    Result res;
    res.program = program;
    std::string path = program.find('/') == std::string::npos ? "./" + program : program;
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).string();
    if (ec || ::access(absolute.c_str(), X_OK) != 0) {
        res.status = "error";
        res.message = "cannot run " + program + ": " + std::strerror(errno);
        return res;
    }
    Table own;
    try {
        own = read_table(absolute);
    } catch (const std::exception& e) {
        res.runs.emplace_back();
        fail(res.runs.back(),
             "cannot read the table from the program: " + std::string(e.what()) +
                 ": keep int edges[620][2] defined in main.cpp, outside any function "
                 "or namespace");
        conclude(res);
        return res;
    }
    Options limited = o;
    // A sanitizer's shadow memory takes terabytes of address space, untouched.
    if (names_any(absolute, {"__asan_init", "__tsan_init", "__msan_init", "__hwasan_init"}))
        limited.limits.address_space = 0;

    res.runs.push_back(check_run(absolute, Graph(own), limited));
    if (!passed(res.runs.back())) {
        conclude(res);
        return res;
    }
    if (own.size() != table_rows) {
        res.after.push_back("only the program's own table was checked: it has " +
                            std::to_string(own.size()) + " rows, and the other tables have " +
                            std::to_string(table_rows));
        conclude(res);
        return res;
    }
    Copies copies;
    for (int i = 0; i < made_tables; ++i) {
        Kind kind = kinds[static_cast<std::size_t>(i) % std::size(kinds)];
        Table t = make_table(table_seed(o.seed, i), kind);
        write_table(absolute, t, copies.file(i));
        Verdict v = check_run(copies.file(i), Graph(t), limited);
        v.table = "table " + std::to_string(i + 2) + " of " + std::to_string(made_tables + 1) +
                  " (seed " + std::to_string(o.seed) + ", " + describe(kind) + ")";
        for (Reading r : res.runs.front().given)
            if (v.given.count(r) == 0 && !v.given.empty())
                fail(v, std::string(name(r)) + ": not given, though given for the program's own",
                     r);
        bool good = passed(v);
        res.runs.push_back(std::move(v));
        if (!good) {
            res.after.push_back(
                "the answers do not follow the table they are given: they must come from a "
                "search of edges at run time, not from the program's text (the other tables "
                "follow the same rules, each written into a copy of the program; `" +
                std::string(me) + " --seed " + std::to_string(o.seed) + "` repeats this)");
            conclude(res);
            return res;
        }
    }
    res.after.push_back(std::to_string(made_tables) + " other tables, from seed " +
                        std::to_string(o.seed) +
                        ", each written into a copy of the program: every answer a shortest path");
    conclude(res);
    return res;
}

void print_text(const Result& res, bool named)
{
    if (named)
        std::cout << "== " << res.program << '\n';
    if (res.status == "error") {
        std::cout << res.message << '\n';
        return;
    }
    std::string err;
    for (const Verdict& v : res.runs) {
        bool own = v.table.empty();
        for (const Said& s : v.said)
            if (own || s.bad)
                std::cout << (own ? "" : v.table + ": ") << s.text << '\n';
        if (!passed(v))
            err = v.err;
    }
    for (const std::string& s : res.after)
        std::cout << s << '\n';
    if (!err.empty())
        std::cout << "the end of its standard error:\n" << err;
}

// The length of the UTF-8 sequence at `i`, or 0 where there is none.
std::size_t utf8_at(const std::string& s, std::size_t i)
{
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c < 0x80)
        n = 1;
    else if ((c >> 5U) == 6)
        n = 2;
    else if ((c >> 4U) == 14)
        n = 3;
    else if ((c >> 3U) == 30)
        n = 4;
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6U) != 2)
            return 0;
    return n;
}

// A JSON string: UTF-8 as it is where valid, U+FFFD for each byte where not.
std::string json(const std::string& s)
{
    std::string j = "\"";
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = utf8_at(s, i);
        if (n == 0)
            j += R"(\ufffd)";
        else if (c == '"' || c == '\\')
            j += std::string("\\") + static_cast<char>(c);
        else if (c == '\n')
            j += R"(\n)";
        else if (c < 0x20) {
            char u[8];
            (void)std::snprintf(u, sizeof u, "\\u%04x", c);
            j += u;
        } else
            j.append(s, i, n);
        i += std::max<std::size_t>(n, 1);
    }
    return j + '"';
}

// One entry of `tests` for each group of what was said of a run: of the run
// as a whole, and of each reading answered.
std::string json_tests(const Verdict& v)
{
    const std::string table = v.table.empty() ? "the program's own table" : v.table;
    std::string tests;
    const std::optional<Reading> groups[] = {std::nullopt, Reading::undirected, Reading::directed};
    for (std::optional<Reading> g : groups) {
        if (g && v.given.count(*g) == 0)
            continue;
        std::string message;
        bool good = true;
        for (const Said& s : v.said)
            if (s.reading == g) {
                message += (message.empty() ? "" : "\n") + s.text;
                good = good && !s.bad;
            }
        tests += std::string(tests.empty() ? "" : ",") + R"({"name":)" +
                 json(table + ": " + (g ? name(*g) : "the run")) + R"(,"status":")" +
                 (good ? "pass" : "fail") + R"(","message":)" + json(message) + R"(,"output":)" +
                 json(v.err) + '}';
    }
    return tests;
}

void print_json(const Result& res, const Options& o)
{
    std::string tests;
    for (const Verdict& v : res.runs)
        tests += (tests.empty() ? "" : ",") + json_tests(v);
    const Limits& l = o.limits;
    std::cout << R"({"version":1,"program":)" << json(res.program) << R"(,"status":")" << res.status
              << R"(","message":)" << json(res.message) << R"(,"seed":)" << o.seed
              << R"(,"limits":{"seconds":)" << l.seconds << R"(,"cpu_seconds":)" << cpu_seconds(l)
              << R"(,"address_space":)" << l.address_space << R"(,"file_size":)" << l.file_size
              << R"(,"open_files":)" << l.open_files << R"(,"stdout":)" << l.out_bytes
              << R"(},"tests":[)" << tests << "]}\n";
}

const char usage[] =
    "usage: shortest-path-check [--json] [--timeout SECONDS] [--seed N] [--memory MIB] "
    "[PROGRAM...]\n";

// A number for an option, or nothing when it is not one in [low, high].
std::optional<double> number(const char* text, double low, double high)
{
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !(d >= low && d <= high))
        return std::nullopt;
    return d;
}

std::optional<Options> parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool valued = a == "--timeout" || a == "--seed" || a == "--memory";
        if (valued && i + 1 == argc)
            return std::nullopt;
        if (a == "--json")
            o.json = true;
        else if (a == "--timeout") {
            auto s = number(argv[++i], 0.1, 3600);
            if (!s)
                return std::nullopt;
            o.limits.seconds = *s;
        } else if (a == "--seed") {
            const char* text = argv[++i];
            char* end = nullptr;
            errno = 0;
            o.seed = std::strtoull(text, &end, 10);
            if (end == text || *end != '\0' || errno != 0 || *text == '-')
                return std::nullopt;
        } else if (a == "--memory") {
            auto m = number(argv[++i], 0, 1 << 20);
            if (!m)
                return std::nullopt;
            o.limits.address_space = static_cast<std::uint64_t>(*m) << 20U;
        } else if (a == "--")
            o.programs.insert(o.programs.end(), argv + i + 1, argv + argc), i = argc;
        else if (a.size() > 1 && a[0] == '-')
            return std::nullopt;
        else
            o.programs.push_back(a);
    }
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::cout << usage;
        return std::cout.flush() ? 0 : 2;
    }
    std::optional<Options> o = parse(argc, argv);
    if (!o) {
        std::cerr << usage;
        return 2;
    }
#ifdef SHORTEST_PATH_CHECK_PROGRAM
    if (o->programs.empty())
        o->programs.emplace_back(SHORTEST_PATH_CHECK_PROGRAM);
#endif
    if (o->programs.empty()) {
        std::cerr << usage;
        return 2;
    }
    int status = 0;
    for (const std::string& program : o->programs) {
        Result res;
        try {
            res = check(program, *o);
        } catch (const std::exception& e) {
            res.program = program;
            res.status = "error";
            res.message = e.what();
            if (std::strstr(e.what(), "cannot run") != nullptr && errno == EACCES)
                res.message += " (is TMPDIR on a file system that runs nothing? set it to another)";
        }
        if (o->json)
            print_json(res, *o);
        else
            print_text(res, o->programs.size() > 1);
        if (res.status == "error")
            std::cerr << me << ": " << res.message << '\n';
        status = std::max(status, res.status == "pass" ? 0 : res.status == "fail" ? 1 : 2);
    }
    return status;
}

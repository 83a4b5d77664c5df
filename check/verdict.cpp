// SPDX-License-Identifier: MIT
#include "verdict.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

#include <sys/wait.h>

#include "util.h"

namespace answer_check {

namespace {

// Turns the evidence of a program's runs into a graded result. judge() reads how a run ended and
// then, unless the run was stopped, its output, and gives a Judged: a test for the run and one for
// each reading. judge_all() does this once for the program's own table and once for each other
// table that was run. grade_for() then builds a list of tests from those same judgements twice,
// for a teacher and for a student, and takes the status and message from the first error, else the
// first failure. The run on the own table comes first: the others count only where it passed.
const char me[] = "shortest-path-check";
// Compared byte for byte with the first line of output, and again with stray lines, so that a
// repeated announcement gets a message of its own.
const char announcement[] =
    "Shortest Path - Build a Graph and Find the shortest path between node 0 and 444";
const char answer_form[] = R"("undirected: 0 ... 444" or "directed: 0 ... 444")";
constexpr std::size_t lines_shown = 3;     // stray lines of stdout in a message
constexpr std::size_t output_lines = 20;   // stray lines, and lines of stderr, in `output`
constexpr std::size_t output_width = 1000; // bytes of a line in `output`
constexpr std::size_t quoted_bytes = 100;  // of a line quoted in a message

// These labels go into test names, and answers() finds tests by those names, so test_names(),
// add() and skip() must build them from the same constants.
const char own_label[] = "own table";
const char exercise_test[] = "the exercise's table";
const char run_test[] = "the run";

// Gives names such as "own table: the run". answers() matches on the ": " and what follows it, so
// the separator is part of the contract.
std::string test_name(const std::string& table, const char* what)
{
    return table + ": " + what;
}

// The slot of a reading in the two-element arrays here. check_output() walks the same slots as
// plain 0 and 1, so undirected must stay 0 and directed 1.
std::size_t index(Reading reading)
{
    return reading == Reading::undirected ? 0 : 1;
}

// A line the program wrote, in quotes: quotes, backslashes and control bytes
// escaped, cut if long.
std::string in_quotes(const std::string& text)
{
    std::string q = "\"";
    // The cut is made before escaping, so 100 bytes of input can come out longer: a control byte
    // becomes four characters.
    for (char c : text.substr(0, quoted_bytes)) {
        // Where char is signed, a byte of 0x80 or more would be negative and pass for a control
        // byte. As unsigned it is left as it is, which keeps UTF-8 text readable.
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            q += std::string("\\") + c;
        else if (c == '\r')
            q += "\\r";
        else if (c == '\t')
            q += "\\t";
        else if (u < 0x20 || u == 0x7f) {
            const char hex[] = "0123456789abcdef";
            q += "\\x";
            // High half first, then low: the escape byte 0x1b becomes \x1b.
            q += hex[u >> 4U];
            q += hex[u & 0xfU];
        } else
            q += c;
    }
    // The dots stand outside the closing quote, which tells them from dots the program wrote
    // itself.
    return q + (text.size() > quoted_bytes ? "\"..." : "\"");
}

// A program's name as a shell takes it back.
std::string shell_word(const std::string& word)
{
    const std::string plain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./+-=:,@%";
    // An empty word must be quoted, or it would vanish from the command line.
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos)
        return word;
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string repeat_command(const Evidence& e)
{
    return std::string("`") + me + " --seed " + std::to_string(e.seed) + " " +
           shell_word(e.program) + "`";
}

std::string size_text(std::uint64_t bytes)
{
    // Takes the largest unit that divides the size exactly, so nothing is rounded: 1.5 GiB reads
    // "1536 MiB", and 1000 reads "1000 bytes". Zero divides by every unit and would read "0 GiB",
    // hence the test for it.
    if (bytes != 0 && bytes % (1ULL << 30U) == 0)
        return std::to_string(bytes >> 30U) + " GiB";
    if (bytes != 0 && bytes % (1ULL << 20U) == 0)
        return std::to_string(bytes >> 20U) + " MiB";
    if (bytes != 0 && bytes % (1ULL << 10U) == 0)
        return std::to_string(bytes >> 10U) + " KiB";
    return std::to_string(bytes) + " bytes";
}

bool is_node_number(const std::string& token)
{
    // Nine digits at most keep the number within a 32-bit int, so std::stoi in parse_nodes()
    // cannot throw. Leading zeros are refused, so a node has one spelling: "0" is a number, "07"
    // is not.
    if (token.empty() || token.size() > 9 || (token[0] == '0' && token.size() > 1))
        return false;
    return token.find_first_not_of("0123456789") == std::string::npos;
}

// Either a path of at least one node or an error, not both: each error return of parse_nodes()
// leaves the path empty.
struct Nodes {
    std::vector<int> path;
    std::string error; // empty when `path` holds the nodes
};

// What follows "reading:" on an answer line: a space, then node numbers
// separated by single spaces.
Nodes parse_nodes(const std::string& rest)
{
    // check_path() takes the front and back of the path without a test, so an empty list must end
    // here as an error.
    if (rest.empty() || rest == " ")
        return {{}, "no nodes: list the path's nodes, from 0 to 444"};
    if (rest[0] != ' ')
        return {{}, "put one space after the colon, then the nodes"};
    Nodes n;
    // Starts past the space after the colon. For " 0 12 444" the tokens begin at 1, 3 and 6, each
    // one past the space that ended the last.
    std::size_t from = 1;
    for (;;) {
        std::size_t space = rest.find(' ', from);
        // With no further space, npos as the length takes the rest of the line. After a trailing
        // space `from` equals the size, where substr gives an empty string and does not throw.
        std::string token = rest.substr(from, space == std::string::npos ? space : space - from);
        // An empty token with no space after it can only be the end of the line; with a space
        // after it, two spaces stood together. The order of the two tests tells the cases apart.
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

// The edges of one table, for questions about steps and lengths. It keeps a reference to the
// table, which must outlive it, and a sorted copy, so that the caller's row order stays as it is.
class Graph {
public:
    Graph(const Table& table, const std::optional<Lengths>& shortest)
        : table_(table), shortest_(shortest), rows_(table)
    {
        std::sort(rows_.begin(), rows_.end());
    }
    [[nodiscard]] bool is_row(int from, int to) const
    {
        // Needs rows_ sorted, as the constructor leaves it. The pair is looked up in the order
        // given: a row 7 3 does not answer for 3 7.
        return std::binary_search(rows_.begin(), rows_.end(), Edge{from, to});
    }
    [[nodiscard]] bool is_step(Reading reading, int from, int to) const
    {
        // Undirected, a row serves both ways; directed, just from its first column to its second.
        return is_row(from, to) || (reading == Reading::undirected && is_row(to, from));
    }
    [[nodiscard]] std::optional<int> shortest(Reading reading) const
    {
        // A length handed in is used as it is; without one, the table is searched at each call.
        // answer_line() checks a reading's first line alone, so a run costs at most one search a
        // reading.
        return shortest_ ? (*shortest_)[index(reading)]
                         : shortest_length(table_, reading, start, target);
    }

private:
    const Table& table_;
    std::optional<Lengths> shortest_;
    Table rows_; // sorted
};

// Why the path is not a shortest one from the start to the target under
// `reading`, or "" when it is. Never what a shortest path is.
std::string check_path(const Graph& graph, Reading reading, const std::vector<int>& path)
{
    // The path must hold at least one node, which parse_nodes() sees to. The checks run from the
    // plainest mistake to the subtlest, and the first that fails gives the message.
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
        // Reached with a reversed row only when directed, since undirected would have taken the
        // step. With a row 7 3, the step 3 7 is told that 7 3 is the edge.
        if (graph.is_row(b, a))
            why += " (" + std::to_string(b) + ' ' + std::to_string(a) +
                   " is: directed, a row runs from column 0 to column 1)";
        return why;
    }
    // A path that comes back to a node can be shortened by leaving out the loop. The length check
    // would refuse it too, but could not name the node.
    std::set<int> seen;
    for (int node : path)
        if (!seen.insert(node).second)
            return std::to_string(node) + " comes twice: a shortest path passes a node once";
    // Length counts edges, one fewer than nodes: 0 5 444 has length 2. By now every step is known
    // to be an edge, so a length other than the shortest is a longer one. An empty optional also
    // compares unequal.
    if (static_cast<int>(path.size() - 1) != graph.shortest(reading))
        return "a shorter path exists";
    return "";
}

std::optional<Reading> reading_of(const std::string& line)
{
    // The match is at the very start of the line, colon included, so "undirected:" is not taken
    // for "directed:". rfind with position 0 tries that one place and does not scan on.
    const auto* found =
        std::find_if(std::begin(both_readings), std::end(both_readings),
                     [&line](Reading r) { return line.rfind(std::string(name(r)) + ':', 0) == 0; });
    return found == std::end(both_readings) ? std::nullopt : std::optional<Reading>(*found);
}

bool said(const Ran& ran, const char* words)
{
    return ran.err.find(words) != std::string::npos;
}

// Goes by signs, as an exit status does not tell: the words common libraries and the system use,
// or a peak of at least three quarters of the limit. With a limit of 512 MiB that is 384 MiB. A
// limit of 0 means none and switches the second sign off. A negative peak counts as 0, or the cast
// would make it huge.
bool out_of_memory(const Ran& ran, const Limits& limits)
{
    return said(ran, "bad_alloc") || said(ran, "Cannot allocate memory") ||
           said(ran, "out of memory") ||
           (limits.memory != 0 &&
            static_cast<std::uint64_t>(std::max(ran.max_rss_kib, 0L)) * 1024 >=
                limits.memory / 4 * 3);
}

// Why the run ended as it did, where a limit explains it.
std::string limit_hit(const Ran& ran, const Limits& limits)
{
    // The signals come first because they name the limit that was hit; what follows is inferred
    // from standard error and peak memory. Each answer starts with ": " as judge() appends it
    // straight after how the run ended, and "" adds nothing there.
    if (WIFSIGNALED(ran.status) && WTERMSIG(ran.status) == SIGXCPU)
        return ": it used up its CPU time, " + std::to_string(cpu_seconds(limits)) + " s";
    if (WIFSIGNALED(ran.status) && WTERMSIG(ran.status) == SIGXFSZ)
        return ": it wrote a file past its limit of " + size_text(limits.file_size) +
               " a file (a solution needs no files)";
    if (out_of_memory(ran, limits))
        return limits.memory == 0
                   ? ": it ran out of memory"
                   : ": it ran out of memory, each process's address space limited to " +
                         size_text(limits.memory) + " (a search of this graph needs a few MiB)";
    // The system's text for EMFILE, seen when the program prints the error itself, by perror for
    // instance.
    if (said(ran, "Too many open files"))
        return ": it ran out of file descriptors, " + std::to_string(limits.open_files) +
               " open at once";
    // The system's text for EAGAIN, which fork gives when the limit on processes is reached.
    if (said(ran, "Resource temporarily unavailable"))
        return ": it could not start another process or thread, " +
               std::to_string(limits.processes) + " at once for all it runs together";
    return "";
}

// Endings that reading or writing out of bounds can lead to. judge() uses it to decide whether a
// table of another size is worth mentioning. Signals such as SIGKILL or SIGTERM do not count by
// themselves.
bool crashed(const Ran& ran, const Limits& limits)
{
    if (WIFSIGNALED(ran.status)) {
        int s = WTERMSIG(ran.status);
        if (s == SIGSEGV || s == SIGBUS || s == SIGABRT || s == SIGILL || s == SIGFPE)
            return true;
    }
    // A wrong size in the code can also show as memory running out, with an ordinary exit status
    // that is not 0.
    return ran.status != 0 && out_of_memory(ran, limits);
}

// What one run on one table gave: the run's test and a test a reading.
struct Judged {
    Test run;
    std::array<Test, 2> reading;
    // Set once a line for the reading is seen, whether its answer is right or wrong.
    std::array<bool, 2> given{};
    std::array<std::string, 2> first_line; // "line N: " of each reading's answer
    std::array<std::string, 2> again;      // what is said of a reading's later lines
    bool checked = false;                  // its output: not where the run was stopped
};

void fail(Test& test, const std::string& why)
{
    // Reasons add up, one to a line, and a failure replaces a pass set before. The order of calls
    // is the order the reader sees.
    test.status = Status::fail;
    test.message += (test.message.empty() ? "" : "\n") + why;
}

std::string cut(const std::string& line)
{
    return line.size() > output_width ? line.substr(0, output_width) + "..." : line;
}

// The stray lines of stdout and the end of stderr, for a failing run.
std::string run_output(const Ran& ran, const std::vector<std::string>& stray)
{
    std::string output;
    // Stray lines are shown from the first on, standard error from its end, since the last words
    // before a failure tell the most.
    if (!stray.empty()) {
        output += "stray lines on standard output:\n";
        for (std::size_t i = 0; i < stray.size() && i < output_lines; ++i)
            output += cut(stray[i]) + '\n';
        if (stray.size() > output_lines)
            output += "(and " + std::to_string(stray.size() - output_lines) + " more)\n";
    }
    std::vector<std::string> err = lines_of(ran.err);
    if (!err.empty()) {
        output += "the end of its standard error:\n";
        // Starts 20 lines before the end: of 50 lines, at index 30. The comparison comes first
        // because an unsigned subtraction would wrap for a shorter list.
        for (std::size_t i = err.size() > output_lines ? err.size() - output_lines : 0;
             i < err.size(); ++i)
            output += cut(err[i]) + '\n';
    }
    return output;
}

// A line that is no answer: told, the first few.
void stray_line(Judged& j, const std::string& where, const std::string& line,
                std::vector<std::string>& stray)
{
    // Kept even when it is not told here: check_output() counts the rest from this list, and
    // run_output() shows more of them.
    stray.push_back(line);
    if (stray.size() > lines_shown)
        return;
    if (line == announcement)
        fail(j.run, where + "the announcement: print it once, as the first line");
    else
        fail(j.run, where + in_quotes(line) +
                        R"( is not an answer line: start it with "undirected: " or )"
                        R"("directed: ", and write anything else to standard error)");
}

void answer_line(Judged& j, const std::string& where, const std::string& line, Reading reading,
                 const Graph& graph)
{
    Test& t = j.reading[index(reading)];
    // A repeated line is noted but not parsed, so the verdict stays that of the first. The notes
    // wait in `again` until check_output() puts them before that verdict.
    if (j.given[index(reading)]) {
        j.again[index(reading)] += where +
                                   (j.again[index(reading)].empty() ? "a second " : "another ") +
                                   name(reading) + " line: give each reading once\n";
        return;
    }
    j.given[index(reading)] = true;
    j.first_line[index(reading)] = where;
    // The line is known to begin with the reading's name and a colon, so one past the name's
    // length is where the nodes' text starts.
    Nodes nodes = parse_nodes(line.substr(std::string(name(reading)).size() + 1));
    // The path is checked only when it parsed, so check_path() gets at least one node.
    std::string problem =
        nodes.error.empty() ? check_path(graph, reading, nodes.path) : nodes.error;
    if (problem.empty()) {
        t.status = Status::pass;
        t.message = "a shortest path";
    } else
        fail(t, problem);
}

// Everything after the announcement must be an answer line, each reading at
// most once: a line that is neither is more likely a typo or debugging output
// than something to pass over, and two lines for one reading leave the answer
// in doubt. A missing announcement leaves the lines that follow to check.
std::vector<std::string> check_output(Judged& j, const Ran& ran, const Table& table,
                                      const std::optional<Lengths>& shortest)
{
    Graph graph(table, shortest);
    std::vector<std::string> lines = lines_of(ran.out);
    std::size_t first = 1;
    if (lines.empty() || lines[0] != announcement) {
        fail(j.run, "the first line must be the announcement, unchanged: expected " +
                        in_quotes(announcement) + ", got " +
                        (lines.empty() ? std::string("no output") : in_quotes(lines[0])));
        // An answer in the announcement's place is still checked as one. Any other first line is
        // already quoted in the failure above and would be told twice as a stray line.
        if (!lines.empty() && reading_of(lines[0]))
            first = 0;
    }
    // lines_of() drops the newlines, so this shows only in the raw output. Empty output has had
    // its own message already.
    if (!ran.out.empty() && ran.out.back() != '\n')
        fail(j.run, "the output does not end in a newline: end the last line with one");

    std::vector<std::string> stray;
    for (std::size_t i = first; i < lines.size(); ++i) {
        const std::string where = "line " + std::to_string(i + 1) + ": ";
        if (std::optional<Reading> reading = reading_of(lines[i]))
            answer_line(j, where, lines[i], *reading, graph);
        else
            stray_line(j, where, lines[i], stray);
    }
    // stray_line() told the first three itself: with five stray lines this adds "and 2 more
    // lines".
    std::size_t more = stray.size() > lines_shown ? stray.size() - lines_shown : 0;
    if (more > 0)
        fail(j.run, "and " + std::to_string(more) +
                        (more == 1 ? " more line that is not an answer line"
                                   : " more lines that are not answer lines"));
    // One reading is enough, so the run fails only when both are missing; a single missing one is
    // just marked "not given" below.
    if (!j.given[0] && !j.given[1]) {
        std::string why =
            std::string("no answer line: after the announcement, print ") + answer_form;
        if (WIFSIGNALED(ran.status))
            why += "; none was received before the program died: lines still in its output "
                   "buffer are lost when it dies (endl, or a flush, before a crash keeps them)";
        fail(j.run, why);
    }
    for (std::size_t r = 0; r < 2; ++r) {
        Test& t = j.reading[r];
        // The status stays skipped, as judge() set it, so leaving a reading out does not fail it
        // here.
        if (!j.given[r])
            t.message = "not given";
        else if (!j.again[r].empty()) {
            // Told first, for what follows is the first line's verdict alone.
            t.status = Status::fail;
            t.message = j.again[r] + j.first_line[r] + t.message;
        }
    }
    return stray;
}

// Any line will do, the first included. judge() asks this of stopped runs, whose output is not
// otherwise looked at, to explain an answer that never arrived.
bool has_answer_line(const std::string& out)
{
    std::vector<std::string> lines = lines_of(out);
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& line) { return reading_of(line).has_value(); });
}

// The run and the answers of one run on `table`.
Judged judge(const Ran& ran, const Table& table, const Limits& limits,
             const std::optional<Lengths>& shortest = std::nullopt)
{
    // The run starts as passed, and any fail() turns it; the readings start as skipped, until an
    // answer line gives them a verdict.
    Judged j;
    j.run.status = Status::pass;
    j.run.seconds = ran.seconds;
    for (Test& t : j.reading) {
        t.status = Status::skipped;
        t.seconds = ran.seconds;
    }
    const std::string lost = has_answer_line(ran.out)
                                 ? ""
                                 : "; no answer line was received: lines still in its output "
                                   "buffer are lost when it is stopped (endl, or a flush, "
                                   "sends them on)";
    // The reasons for stopping are tried in turn and the first gives the message. Only a run that
    // ended by itself is asked for its exit status, and only then is its output checked.
    bool stopped = true;
    if (ran.timed_out)
        fail(j.run, "the program did not end within " + seconds_text(limits.seconds) +
                        " s, and was stopped: it must end by itself (--timeout changes the "
                        "limit)" +
                        lost);
    else if (ran.too_much_out)
        fail(j.run, "the program wrote more than " + size_text(limits.out_bytes) +
                        " to standard output, and was stopped: standard output takes the "
                        "announcement and the answer lines; send debugging to standard error "
                        "(cerr << ...)");
    else if (ran.too_much_memory)
        fail(j.run, "the program and all it ran held more than " + size_text(limits.memory) +
                        " of memory together, and were stopped (a search of this graph needs a "
                        "few MiB)" +
                        lost);
    else if (ran.too_many_processes)
        fail(j.run,
             "the program and all it ran were more than " + std::to_string(limits.processes) +
                 " processes at once, and were stopped (a search needs none but its own)" + lost);
    else {
        stopped = false;
        // The raw wait status is 0 only for a normal exit with status 0, so this takes in both
        // other exit statuses and signals.
        if (ran.status != 0)
            fail(j.run, "the program must end with exit status 0, but it " +
                            std::string(WIFSIGNALED(ran.status) ? "was " : "ended with ") +
                            describe_ending(ran.status) + limit_hit(ran, limits) +
                            (ran.err.empty() ? "; it wrote nothing to standard error" : ""));
    }
    // A table of another size needs a matching declaration in the code that reads it; with 10 rows
    // the message asks for edges[10][2]. It is said only after a crash, where reading past the end
    // is a likely cause.
    if (ran.status != 0 && crashed(ran, limits) && table.size() != table_rows) {
        const std::string rows = std::to_string(table.size());
        fail(j.run, "its table has " + rows_text(table.size()) + ", not " +
                        std::to_string(table_rows) +
                        ": where code declares it, `extern int edges[" + rows +
                        "][2]` must give its size (extern int edges[N][2], N its rows), or the "
                        "code reads past the table");
    }
    if (ran.left_running > 0)
        fail(j.run, "the program left " + std::to_string(ran.left_running) +
                        (ran.left_running == 1 ? " process" : " processes") +
                        " running: they were ended; wait for what it starts before it ends");
    std::vector<std::string> stray;
    // Output that was broken off may end in half a line, which would read as a wrong answer, so
    // the readings stay skipped.
    if (stopped)
        for (Test& t : j.reading)
            t.message = "not checked: the run was stopped";
    else {
        // Checked even when the exit status was wrong, so that one grading tells of both.
        stray = check_output(j, ran, table, shortest);
        j.checked = true;
    }
    if (j.run.status == Status::pass)
        j.run.message = "ended with exit status 0; the announcement, then answer lines";
    else
        j.run.output = run_output(ran, stray);
    return j;
}

bool passed(const Judged& j)
{
    // A skipped reading does not stand in the way. As a run without any answer line fails, passing
    // means at least one reading was given and none was wrong.
    return j.run.status == Status::pass &&
           std::none_of(j.reading.begin(), j.reading.end(),
                        [](const Test& t) { return t.status == Status::fail; });
}

void skip(std::vector<Test>& tests, const std::string& table, const std::string& why)
{
    // The same three names in the same order as add() gives, so the list of tests keeps its shape
    // whether or not a table was run.
    for (const char* what : {run_test, "undirected", "directed"}) {
        Test t;
        t.name = test_name(table, what);
        t.message = why;
        tests.push_back(std::move(t));
    }
}

void add(std::vector<Test>& tests, const std::string& table, Judged j)
{
    // The name is set last, just before each test is moved out; judge() does not know which table
    // it worked for.
    j.run.name = test_name(table, run_test);
    tests.push_back(std::move(j.run));
    for (Reading r : both_readings) {
        j.reading[index(r)].name = test_name(table, name(r));
        tests.push_back(std::move(j.reading[index(r)]));
    }
}

Test exercise_table_test(const Evidence& e, bool own_passed)
{
    Test t;
    t.name = exercise_test;
    const Table& shipped = exercise_table();
    // Compared row by row, so the same edges in another order are not the exercise's table.
    if (e.own == shipped) {
        t.status = Status::pass;
        t.message = "the table is the one main.cpp ships";
        if (e.found_by_content)
            t.message += " (the program is stripped: its table was found by those rows)";
        return t;
    }
    t.status = Status::fail;
    // README's words, so that a solver trying the worked example knows them.
    t.message = "not the exercise's: ";
    if (e.own.size() != shipped.size())
        t.message += "the table has " + rows_text(e.own.size()) + ", the exercise's " +
                     std::to_string(shipped.size());
    else {
        std::size_t differ = 0;
        std::size_t first = 0;
        // Runs from the end so that `first` is left at the lowest row that differs: with rows 3
        // and 7 different it is 7, then 3, and `differ` is 2. Testing before the decrement keeps
        // the unsigned index from wrapping past 0.
        for (std::size_t i = e.own.size(); i-- > 0;)
            if (e.own[i] != shipped[i])
                ++differ, first = i;
        t.message += std::to_string(differ) + " of the table's rows " +
                     (differ == 1 ? "differs" : "differ") + " from the exercise's, the first row " +
                     std::to_string(first);
    }
    // Right answers change the advice, not the status: another table fails this test either way.
    t.message += own_passed ? ": the answers are right for this table, but a pass needs the "
                              "exercise's: put its table back, as main.cpp ships it"
                            : ": put the exercise's table back, as main.cpp ships it";
    return t;
}

// The reference's answers on the program's own table, where it is the
// exercise's and they are known; else searched when graded.
std::optional<Lengths> own_lengths(const Evidence& e)
{
    // With nothing returned, Graph::shortest() searches the table itself.
    return e.own == exercise_table() ? std::optional<Lengths>(exercise_lengths()) : std::nullopt;
}

// Whom a result is for: the teacher, or the student it is handed back to,
// who must learn neither the seed nor the other tables.
enum class Reader { teacher, student };

// On another table, after a pass on the program's own: what is known.
std::string not_followed(const Evidence& e, Kind kind, Reader reader)
{
    // The seed and the command that holds it go into the text for the teacher alone.
    const bool teacher = reader == Reader::teacher;
    return "the answers do not follow this table (" +
           (teacher ? "seed " + std::to_string(e.seed) + ", " : std::string()) + describe(kind) +
           ", written into a copy of the program): a search over only some of the rows, or "
           "answers kept in the program, give that" +
           (teacher ? "; " + repeat_command(e) + " repeats this run" : std::string());
}

// How a run on another table failed, in words the program cannot choose:
// none of its lines, not its exit status.
std::string failed_plainly(const Ran& ran, const Limits& limits)
{
    // Asks in the same order as judge(), so both readers are told the same cause of stopping. What
    // is left at the end is a run that ended well but whose output check_output() refused.
    if (ran.timed_out)
        return "the program did not end within " + seconds_text(limits.seconds) +
               " s, and was stopped";
    if (ran.too_much_out)
        return "the program wrote more than " + size_text(limits.out_bytes) +
               " to standard output, and was stopped";
    if (ran.too_much_memory)
        return "the program and all it ran held more than " + size_text(limits.memory) +
               " of memory together, and were stopped";
    if (ran.too_many_processes)
        return "the program and all it ran were more than " + std::to_string(limits.processes) +
               " processes at once, and were stopped";
    if (ran.status != 0)
        return "the program did not end with exit status 0";
    if (ran.left_running > 0)
        return "the program left processes running";
    return "its standard output was not the announcement and answer lines alone";
}

std::string not_counted(const Evidence& e, bool own_passed)
{
    if (!own_passed)
        return "not counted: the program failed on its own table first";
    // The other tables all have table_rows rows and are written over the program's own, so its
    // size must match.
    if (e.own.size() != table_rows)
        return "not run: the program's table has " + rows_text(e.own.size()) +
               ", the other tables " + std::to_string(table_rows) +
               ", so no copy with another could be made";
    return "not run";
}

const Evidence::Other* other_of(const Evidence& e, Kind kind)
{
    // The pointer goes into e.others and holds as long as the evidence is neither changed nor
    // destroyed.
    auto found = std::find_if(e.others.begin(), e.others.end(),
                              [kind](const Evidence::Other& o) { return o.kind == kind; });
    return found == e.others.end() ? nullptr : &*found;
}

// Every run judged once, whoever its result is told to.
struct Judgements {
    Judged own;
    std::array<std::optional<Judged>, std::size(kinds)> others; // in kinds[] order; none: not run
};

Judgements judge_all(const Evidence& e)
{
    Judgements all;
    if (e.own_run)
        all.own = judge(*e.own_run, e.own, e.limits, own_lengths(e));
    else {
        // An error, not a failure: nothing is known about the program. answers() passes this on as
        // Answer::error for both readings.
        all.own.run.status = Status::error;
        all.own.run.message = "the program was not run";
        for (Test& t : all.own.reading)
            t.message = "not run";
    }
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        const Evidence::Other* other = other_of(e, kinds[k]);
        // A slot left empty tells add_other() that there is nothing to judge for this kind.
        if (other != nullptr && other->ran)
            all.others[k] = judge(*other->ran, other->table, e.limits, other->shortest);
    }
    return all;
}

void add_other(std::vector<Test>& tests, const Evidence& e, const Judged& own, Kind kind,
               std::optional<Judged> judged, bool own_passed, Reader reader)
{
    const Evidence::Other* other = other_of(e, kind);
    // After a failure on the own table the others are listed but not told, even where they were
    // run. A recorded reason for not running goes before the general one.
    if (!judged || !own_passed) {
        skip(tests, label(kind),
             other != nullptr && !other->not_run.empty() ? other->not_run
                                                         : not_counted(e, own_passed));
        return;
    }
    Judged& j = *judged;
    for (Reading r : both_readings) {
        Test& t = j.reading[index(r)];
        // `other` cannot be null here: judge_all() fills a slot only from an entry that exists and
        // was run.
        t.seconds = other->ran->seconds;
        // Leaving out a reading on this table alone is a failure, or a program could drop the
        // answers it cannot give. It applies only where the output was checked, as a stopped run
        // has no reading marked as given.
        if (!j.given[index(r)] && own.given[index(r)] && j.checked) {
            t.status = Status::fail;
            t.message = "not given, though given on the program's own table";
        } else if (t.status != Status::fail)
            continue;
        else if (reader == Reader::student)
            t.message.clear(); // it may quote the answer, which follows the table
        // For a student the message is empty by now, unless the reading was left out, so the text
        // starts without a colon.
        t.message += (t.message.empty() ? "" : ": ") + not_followed(e, kind, reader);
    }
    if (j.run.status == Status::fail && reader == Reader::student) {
        // The judged message can quote lines the program wrote, and such a line could carry the
        // other table out. It is replaced by fixed words, and the output is cleared for the same
        // reason.
        j.run.message = failed_plainly(*other->ran, e.limits) + " on this table (" +
                        describe(kind) + ", written into a copy of the program), not on its own";
        j.run.output.clear();
    } else if (j.run.status == Status::fail)
        j.run.message += " (on the table from seed " + std::to_string(e.seed) + ", " +
                         describe(kind) + "; " + repeat_command(e) + " repeats this run)";
    add(tests, label(kind), std::move(j));
}

std::string one_line(const std::string& text)
{
    std::string line = text;
    // Each search starts where the last newline was replaced; the "; " put there holds no newline,
    // so the loop ends.
    for (std::size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at))
        line.replace(at, 1, "; ");
    return line;
}

std::string pass_message(const Evidence& e, const Judged& own, Reader reader)
{
    // Called only when no test failed, so at least one reading was given and the last case can
    // only be the directed one.
    std::string told = own.given[0] && own.given[1] ? "undirected and directed answers are"
                       : own.given[0]               ? "the undirected answer is"
                                                    : "the directed answer is";
    told += " a shortest path on the program's own table";
    auto made = static_cast<std::size_t>(std::count_if(
        e.others.begin(), e.others.end(), [](const Evidence::Other& o) { return o.ran; }));
    if (made == 0)
        return told + "; no other table was run";
    told += " and on " + std::to_string(made) + (made == 1 ? " other table" : " other tables");
    if (reader == Reader::teacher)
        told += " from seed " + std::to_string(e.seed);
    // There must be no more runs in e.others than there are kinds, or this unsigned difference
    // would wrap.
    const std::size_t left = std::size(kinds) - made;
    if (left > 0)
        told += "; " + std::to_string(left) +
                (left == 1 ? " other table was not run" : " other tables were not run");
    return told;
}

// Each reading over every table, as Answer says.
std::array<Answer, 2> answers(const std::vector<Test>& tests, const Judged& own)
{
    std::array<Answer, 2> answered{};
    for (Reading r : both_readings) {
        // The ": " keeps the readings apart: "own table: undirected" ends in "directed" but not in
        // ": directed".
        const std::string of_reading = std::string(": ") + name(r);
        const bool right = std::all_of(tests.begin(), tests.end(), [&of_reading](const Test& t) {
            // The runs and the exercise's table count for both readings; a wrong answer in one
            // reading does not touch the other.
            const bool counts = t.name == exercise_test ||
                                ends_with(t.name, std::string(": ") + run_test) ||
                                ends_with(t.name, of_reading);
            return !counts || t.status == Status::pass;
        });
        // The order matters: without a run, or with a stopped one, no reading is marked as given,
        // and a later case would call it "not given".
        answered[index(r)] = own.run.status == Status::error ? Answer::error
                             : !own.checked                  ? Answer::fail
                             : !own.given[index(r)]          ? Answer::not_given
                             : right                         ? Answer::pass
                                                             : Answer::fail;
    }
    return answered;
}

Result grade_for(const Evidence& e, const Judgements& judged, Reader reader)
{
    Result result;
    result.program = e.program;
    const Judged& own = judged.own;
    bool own_passed = e.own_run && passed(own);
    // A copy goes in, since add() moves the tests out of what it gets, while `own` is still needed
    // below and by the grading for the other reader.
    add(result.tests, own_label, own);
    result.tests.push_back(exercise_table_test(e, own_passed));
    for (std::size_t k = 0; k < std::size(kinds); ++k)
        add_other(result.tests, e, own, kinds[k], judged.others[k], own_passed, reader);
    result.readings = answers(result.tests, own);

    // Errors are looked for before failures, so an error anywhere in the list outranks a failure
    // above it. Once a message is set, the second round changes nothing.
    for (Status s : {Status::error, Status::fail}) {
        auto first = std::find_if(result.tests.begin(), result.tests.end(),
                                  [s](const Test& t) { return t.status == s; });
        if (first != result.tests.end() && result.status == Status::error &&
            result.message.empty()) {
            result.status = s;
            result.message = first->name + ": " + one_line(first->message);
        }
    }
    // Still empty means no test is an error or a failure; skipped tests alone do not prevent a
    // pass.
    if (result.message.empty()) {
        result.status = Status::pass;
        result.message = pass_message(e, own, reader);
    }

    if (e.found_by_content)
        result.notes.emplace_back("the program is stripped: its table was found by the rows "
                                  "main.cpp ships");
    // Gathered over all the runs, and told as a note: it does not touch the status.
    bool gave_up = e.own_run && e.own_run->cleanup_gave_up;
    for (const Evidence::Other& o : e.others)
        gave_up = gave_up || (o.ran && o.ran->cleanup_gave_up);
    if (gave_up)
        result.notes.emplace_back("a run's directory could not be wholly removed in time");
    if (reader == Reader::teacher)
        result.notes.push_back(repeat_command(e) + " repeats this check, with the same tables");
    return result;
}

} // namespace

const char* name(Status status)
{
    // Without a default, compilers can warn when an enumerator is added and not named here. The
    // return below serves values outside the enumeration.
    switch (status) {
    case Status::pass:
        return "pass";
    case Status::fail:
        return "fail";
    case Status::error:
        return "error";
    case Status::skipped:
        return "skipped";
    }
    return "error";
}

const char* name(Answer answer)
{
    switch (answer) {
    case Answer::pass:
        return "pass";
    case Answer::fail:
        return "fail";
    case Answer::not_given:
        return "not given";
    case Answer::error:
        return "error";
    }
    return "error";
}

const std::vector<std::string>& test_names()
{
    // Built at the first call and kept, so the reference stays good for later callers. The order
    // must follow grade_for(): own table, exercise's table, then the kinds in kinds[] order.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        auto table = [&n](const std::string& label) {
            const char* const whats[] = {run_test, "undirected", "directed"};
            std::transform(std::begin(whats), std::end(whats), std::back_inserter(n),
                           [&label](const char* what) { return test_name(label, what); });
        };
        table(own_label);
        n.emplace_back(exercise_test);
        for (Kind k : kinds)
            table(label(k));
        return n;
    }();
    return names;
}

Result grade(const Evidence& evidence)
{
    // The runs are judged once and told twice, so the two results cannot disagree on what
    // happened, only on what is said of it.
    const Judgements judged = judge_all(evidence);
    Result result = grade_for(evidence, judged, Reader::teacher);
    // The student's result hangs on the teacher's as a separate object, so it can be handed on
    // without the seed or the other tables' details.
    result.for_student =
        std::make_shared<const Result>(grade_for(evidence, judged, Reader::student));
    return result;
}

Result could_not_check(const std::string& program, const std::string& why,
                       const std::string& output)
{
    // For when there is nothing to grade: an error with its reason, and no tests added.
    Result result;
    result.program = program;
    result.status = Status::error;
    result.message = why;
    result.output = output;
    return result;
}

} // namespace answer_check

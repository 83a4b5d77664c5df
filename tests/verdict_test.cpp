// SPDX-License-Identifier: MIT
// The answer check's rules, in process: what a program printed and how its
// runs ended, on its own table and on the others, and the tests and verdict
// that come of it. One table of cases, a row a rule or a diagnosis.
#include <algorithm>
#include <csignal>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report.h"
#include "tables.h"
#include "verdict.h"

namespace {

using namespace answer_check;

// It ends in its newline, so rows can append answer lines directly. The row that quotes it inside
// a message cuts that last character off.
const std::string line =
    "Shortest Path - Build a Graph and Find the shortest path between node 0 and 444\n";
// README's worked example: undirected, 0 3 444 and 0 4 444 tie; directed, 0 1 2 444.
const Table example = {{0, 1}, {3, 0}, {1, 2}, {444, 3}, {2, 444}, {0, 4}, {444, 4}};
// Digits that no message says but where it names the seed.
constexpr std::uint64_t seed = 8041726;

// Makes the status word that wait() would give for a normal exit, for codes from 0 to 255. Rows
// about a killed program pass the bare signal number instead.
int exited(int code)
{
    // The exit code sits in the second byte and the low bits stay zero, which means no signal:
    // exited(1) is 256, while SIGSEGV passed as it stands reads as killed by that signal.
    return code << 8;
}

// A finished run as the check would have recorded it, without starting a process. The default
// status 0 is a clean exit, so a row names a status when the ending matters.
Ran printed(const std::string& out, const std::string& err = "", int status = 0)
{
    Ran r;
    r.out = out;
    r.err = err;
    r.status = status;
    r.seconds = 0.25;
    return r;
}

// A shortest path, breadth first, as "0 ... 444"; "" where there is none.
std::string path(const Table& table, Reading reading)
{
    // Indexed by node, so the table's nodes must lie in 0 to 999. The value -1 marks a node not
    // reached yet.
    std::vector<int> parent(1000, -1);
    std::vector<int> queue{start};
    // The start is its own parent, which marks it as reached. Otherwise an undirected step back to
    // it would queue it again and give it a parent other than itself.
    parent[start] = start;
    // The vector is the queue: head moves along while new nodes are added at the end, hence an
    // index and not an iterator, which growth could invalidate. All rows are scanned for each node
    // taken, which is fast enough for 620 rows.
    for (std::size_t head = 0; head < queue.size(); ++head)
        for (const Edge& e : table)
            for (int side = 0; side < (reading == Reading::undirected ? 2 : 1); ++side) {
                // Side 0 follows the row from column 0 to column 1; side 1, tried under the
                // undirected reading alone, follows it backwards.
                int from = e[static_cast<std::size_t>(side)];
                int to = e[static_cast<std::size_t>(1 - side)];
                // The first parent found is kept, which is what makes the path shortest and
                // settles ties by queue order. On the example, undirected, node 0 queues 1, 3 and
                // 4. Node 3 comes before 4 and reaches 444 first, so the path is 0 3 444 and not 0
                // 4 444.
                if (from == queue[head] && parent[static_cast<std::size_t>(to)] < 0) {
                    parent[static_cast<std::size_t>(to)] = from;
                    queue.push_back(to);
                }
            }
    if (parent[target] < 0)
        return "";
    // The path is built backwards from the target. For the example it grows from "444" to "3 444"
    // to "0 3 444", each step putting a space and then the parent in front.
    std::string p = std::to_string(target);
    for (int n = target; n != start; n = parent[static_cast<std::size_t>(n)])
        p.insert(0, " ").insert(0, std::to_string(parent[static_cast<std::size_t>(n)]));
    return p;
}

// Everything a correct program prints for the table: the announcement and one line for each
// reading. A reading without a path would leave its line with no nodes.
std::string answers(const Table& table)
{
    return line + "undirected: " + path(table, Reading::undirected) +
           "\ndirected: " + path(table, Reading::directed) + "\n";
}

// The common start of the cases: a run on the program's own table and no other tables. An empty
// ran stands for a program that was not run. The limits keep their defaults, and the rows that
// quote amounts such as 64 processes or 16 MiB depend on those.
Evidence evidence(const Table& own, const std::optional<Ran>& ran)
{
    Evidence e;
    e.program = "./a.out";
    e.seed = seed;
    e.own = own;
    e.own_run = ran;
    return e;
}

// The exercise's table, and the other tables run as `on_other` says.
Evidence with_others(const Ran& own, const std::function<Ran(const Table&)>& on_other)
{
    // The own table is the exercise's here, so the verdict can be a pass. A row that wants another
    // own table has to replace it in the result.
    Evidence e = evidence(exercise_table(), own);
    for (Kind k : kinds) {
        // The tables come from the same seed that the evidence names, so messages quoting the seed
        // describe the tables really used. The program's behaviour is called once for each table,
        // before this function returns, and the empty last field means there is no reason for a
        // table not having run.
        Table t = make_table(seed, k);
        e.others.push_back({k, t, on_other(t), ""});
    }
    return e;
}

// A program that is right on whatever table it is handed, in the form with_others() takes as its
// second argument.
Ran printed_answers(const Table& table)
{
    return printed(answers(table));
}

// The example has 7 rows, so the test of the exercise's table fails in every case built from this,
// however right the answers are. That is why such rows expect an overall fail even where each
// reading passes.
Evidence on_example(const std::string& out, const std::string& err = "", int status = 0)
{
    return evidence(example, printed(out, err, status));
}

// Alters a finished case for endings that the output and status alone cannot express, such as a
// timeout flag. The evidence must hold a run, because own_run is dereferenced without a check. The
// argument is a copy, so the caller's evidence stays as it was.
Evidence limited(Evidence e, const std::function<void(Ran&, Limits&)>& change)
{
    change(*e.own_run, e.limits);
    return e;
}

// One expectation about one named test. A row may list the same test several times to look for
// separate pieces of its message.
struct Expect {
    std::string test;
    Status status;
    // Matched as a part of the message, and an empty text is found in any message, so "" checks
    // the status alone.
    std::string says; // in its message
};

// A row is filled by position, and the defaulted fields at the end may be left off. To give a
// later one, the ones before it have to be written out as "".
struct Case {
    // cppcheck-suppress unusedStructMember ; the test registered for the row takes it
    const char* name;
    // A function, so that the evidence is built when its test runs. Built in the table, every
    // case's made tables and searches would be computed during the program's start, whichever
    // tests were asked for.
    std::function<Evidence()> evidence;
    std::vector<Expect> expect;
    Status status;
    std::string says;          // in the result's message
    // Left empty, it still demands that a passing run carry no output; for a failing run it then
    // checks nothing.
    std::string output = {};   // in the output of the own table's run test
    // Left empty, it is skipped, because an empty text would be found in any report and fail every
    // row.
    std::string never = {};    // nowhere in the text report
    std::string readings = {}; // where given: "undirected, directed" as Answer names them
};

const std::string own_run = "own table: the run";
const std::string own_u = "own table: undirected";
const std::string own_d = "own table: directed";
const std::string exercise = "the exercise's table";
const std::string no_answer =
    R"(no answer line: after the announcement, print "undirected: 0 ... 444" or "directed: 0 ... 444")";
// The 7 is the number of rows in the example above, so changing that table means changing this
// text and the other messages that state its size.
const std::string no_copy = "not run: the program's table has 7 rows, the other tables 620, so "
                            "no copy with another could be made";
const std::string not_given = "not given";
// Begins with a space because rows append it directly after the quoted line.
const std::string stray_words =
    R"( is not an answer line: start it with "undirected: " or "directed: ", and write anything else to standard error)";

// Each row builds its evidence from the helpers above, and some change one thing about it
// afterwards. The rows go from answer lines, through the ways a run can end, to the behaviour on
// the other tables.
std::vector<Case> cases()
{
    const Status pass = Status::pass;
    const Status fail = Status::fail;
    const Status skipped = Status::skipped;
    // One of the two tied undirected paths in the example; rows use 0 4 444 where they need the
    // other one.
    const std::string right_u = "undirected: 0 3 444\n";
    const std::string right_d = "directed: 0 1 2 444\n";
    // The lambdas that use the local strings capture by value, since they are called long after
    // this function has returned and a reference would dangle. The constants outside the function
    // need no capture.
    return {
        {"both_readings_on_another_size",
         [=] { return on_example(line + right_u + right_d); },
         {{own_run, pass, ""},
          {own_u, pass, "a shortest path"},
          {own_d, pass, "a shortest path"},
          {exercise, fail,
           "not the exercise's: the table has 7 rows, the exercise's 620: the answers are right "
           "for this table, but "
           "a pass needs the exercise's: put its table back, as main.cpp ships it"},
          {"readings differ: the run", skipped, no_copy},
          {"first and last rows: directed", skipped, no_copy}},
         fail,
         "the exercise's table: not the exercise's: the table has 7 rows"},
        {"undirected_only_either_of_tied_paths",
         [=] { return on_example(line + "undirected: 0 4 444\n"); },
         {{own_u, pass, "a shortest path"}, {own_d, skipped, not_given}},
         fail,
         exercise},
        {"directed_only",
         [=] { return on_example(line + right_d); },
         {{own_u, skipped, not_given}, {own_d, pass, "a shortest path"}},
         fail,
         exercise},
        {"as_shipped_announcement_only",
         [=] { return on_example(line); },
         {{own_run, fail, no_answer}, {own_u, skipped, not_given}, {own_d, skipped, not_given}},
         fail,
         own_run + ": " + no_answer},
        {"nothing_printed",
         [=] { return on_example(""); },
         {{own_run, fail,
           "the first line must be the announcement, unchanged: expected \"" +
               line.substr(0, line.size() - 1) + "\", got no output\n" + no_answer}},
         fail,
         "got no output; no answer line"},
        {"announcement_missing_answers_still_checked",
         [=] { return on_example(right_d + "undirected: 0 2 444\n"); },
         {{own_run, fail, "got \"directed: 0 1 2 444\""},
          {own_d, pass, "a shortest path"},
          {own_u, fail, "0 2 is not an edge"}},
         fail,
         "the first line must be the announcement"},
        {"announcement_not_first",
         [=] { return on_example(right_d + line); },
         {{own_run, fail, "line 2: the announcement: print it once, as the first line"},
          {own_d, pass, "a shortest path"}},
         fail,
         own_run},
        {"not_shortest",
         [=] { return on_example(line + "undirected: 0 1 2 444\n"); },
         {{own_run, pass, ""}, {own_u, fail, "a shorter path exists"}},
         fail,
         own_u + ": a shorter path exists",
         "",
         "0 3 444"},
        {"step_not_a_row",
         [=] { return on_example(line + "undirected: 0 2 444\n"); },
         {{own_u, fail, "0 2 is not an edge"}},
         fail,
         own_u},
        {"directed_step_against_its_row",
         [=] { return on_example(line + "directed: 0 3 444\n"); },
         {{own_d, fail,
           "0 3 is not an edge (3 0 is: directed, a row runs from column 0 to column 1)"}},
         fail,
         own_d},
        {"starts_elsewhere",
         [=] { return on_example(line + "undirected: 1 2 444\n"); },
         {{own_u, fail, "the path starts at 1: start it at 0"}},
         fail,
         own_u},
        {"ends_elsewhere",
         [=] { return on_example(line + "undirected: 0 3\n"); },
         {{own_u, fail, "the path ends at 3: end it at 444"}},
         fail,
         own_u},
        {"node_twice",
         [=] { return on_example(line + "undirected: 0 3 0 3 444\n"); },
         {{own_u, fail, "0 comes twice: a shortest path passes a node once"}},
         fail,
         own_u},
        {"reading_given_twice",
         [=] { return on_example(line + right_u + "undirected: 0 4 444\n"); },
         {{own_u, fail,
           "line 3: a second undirected line: give each reading once\nline 2: a shortest path"}},
         fail,
         own_u + ": line 3: a second undirected line"},
        {"reading_given_three_times",
         [=] { return on_example(line + right_u + "undirected: 0 4 444\nundirected: 0 9\n"); },
         {{own_u, fail,
           "line 3: a second undirected line: give each reading once\nline 4: another "
           "undirected line: give each reading once\nline 2: a shortest path"}},
         fail,
         own_u},
        {"stray_line",
         [=] { return on_example(line + right_u + "visited 6 nodes\n"); },
         {{own_run, fail, "line 3: \"visited 6 nodes\"" + stray_words}, {own_u, pass, ""}},
         fail,
         own_run,
         "stray lines on standard output:\nvisited 6 nodes\n",
         "",
         "fail, not given"},
        {"stray_lines_three_shown_then_a_count",
         [=] { return on_example(line + "a\nb\n" + right_u + "c\nd\ne\n"); },
         {{own_run, fail, "line 5: \"c\"" + stray_words + "\nand 2 more lines that are not"},
          {own_u, pass, ""}},
         fail,
         own_run,
         "a\nb\nc\nd\ne\n",
         "line 7"},
        {"long_stray_line_cut_in_output",
         [=] { return on_example(line + right_u + std::string(5000, 'x') + "\n"); },
         {{own_run, fail, std::string(100, 'x') + "\"..." + stray_words}},
         fail,
         own_run,
         "stray lines on standard output:\n" + std::string(1000, 'x') + "...\n"},
        {"blank_line",
         [=] { return on_example(line + right_u + "\n"); },
         {{own_run, fail, "line 3: \"\"" + stray_words}},
         fail,
         own_run},
        {"space_after_last_node",
         [=] { return on_example(line + "undirected: 0 3 444 \n"); },
         {{own_u, fail, "a space after the last node: end the line there"}},
         fail,
         own_u},
        {"two_spaces",
         [=] { return on_example(line + "undirected: 0  3 444\n"); },
         {{own_u, fail, "two spaces in a row: put one space between nodes"}},
         fail,
         own_u},
        {"no_space_after_colon",
         [=] { return on_example(line + "undirected:0 3 444\n"); },
         {{own_u, fail, "put one space after the colon, then the nodes"}},
         fail,
         own_u},
        {"not_a_node_number",
         [=] { return on_example(line + "undirected: 0, 3, 444\n"); },
         {{own_u, fail, "\"0,\" is not a node number"}},
         fail,
         own_u},
        {"huge_number",
         [=] { return on_example(line + "undirected: 0 99999999999999999999 444\n"); },
         {{own_u, fail, "\"99999999999999999999\" is not a node number"}},
         fail,
         own_u},
        {"carriage_return",
         [=] { return on_example(line + "undirected: 0 3 444\r\n"); },
         {{own_u, fail, R"("444\r" is not a node number)"}},
         fail,
         own_u},
        {"no_nodes",
         [=] { return on_example(line + "directed: \n"); },
         {{own_d, fail, "no nodes: list the path's nodes, from 0 to 444"}},
         fail,
         own_d},
        {"no_newline_at_end",
         [=] { return on_example(line + "undirected: 0 3 444"); },
         {{own_run, fail, "the output does not end in a newline: end the last line with one"},
          {own_u, pass, ""}},
         fail,
         own_run},
        {"program_failed",
         [=] {
             return on_example(line, "example: cannot write standard output: No space left\n",
                               exited(1));
         },
         {{own_run, fail,
           "the program must end with exit status 0, but it ended with exit status 1\n" +
               no_answer}},
         fail,
         own_run + ": the program must end with exit status 0, but it ended with exit status 1; no "
                   "answer",
         "the end of its standard error:\nexample: cannot write standard output: No space "
         "left\n"},
        {"killed_after_answers",
         [=] { return on_example(line + right_u, "", SIGTERM); },
         {{own_run, fail, "but it was killed by signal 15"},
          {own_run, fail, "; it wrote nothing to standard error"},
          {own_u, pass, ""}},
         fail,
         own_run,
         "",
         "output buffer",
         "fail, not given"},
        {"failed_after_right_answers",
         [=] {
             // The answers are right on each table, but the own run was killed. The other tables'
             // results are then skipped as not counted, and both readings come out as failed.
             return with_others(printed(answers(exercise_table()), "", SIGABRT), printed_answers);
         },
         {{own_run, fail, "but it was killed by signal 6"},
          {own_u, pass, ""},
          {own_d, pass, ""},
          {"paths tie: the run", skipped,
           "not counted: the program failed on its own table first"}},
         fail,
         own_run,
         "",
         "",
         "fail, fail"},
        {"crashed_before_a_flush",
         [=] { return evidence(exercise_table(), printed(line, "", SIGSEGV)); },
         {{own_run, fail,
           no_answer + "; none was received before the program died: lines still in its "
                       "output buffer are lost when it dies (endl, or a flush, before a crash "
                       "keeps them)"}},
         fail,
         "lines still in its output buffer are lost when it dies",
         "",
         "extern int edges"},
        {"crash_on_another_size_points_at_the_declaration",
         [=] { return on_example(line, "", SIGSEGV); },
         {{own_run, fail,
           "its table has 7 rows, not 620: where code declares it, `extern int edges[7][2]` must "
           "give "
           "its size (extern int edges[N][2], N its rows), or the code reads past the table"}},
         fail,
         own_run},
        {"bad_alloc_on_another_size",
         [=] {
             // Both signs are given together: the library's message on standard error and the
             // abort that follows an uncaught exception. The row expects the memory limit and the
             // hint about the declared table size in the same message.
             return on_example(line,
                               "terminate called after throwing an instance of 'std::bad_alloc'\n",
                               SIGABRT);
         },
         {{own_run, fail,
           "it ran out of memory, each process's address space limited to 1 GiB (a search of "
           "this graph needs a few MiB)"},
          {own_run, fail, "`extern int edges[7][2]`"}},
         fail,
         own_run},
        {"timed_out_told_as_given",
         [=] {
             return limited(on_example(""), [](Ran& r, Limits& l) {
                 r.timed_out = true;
                 r.status = SIGKILL;
                 // A limit below one second, so that cutting it to whole seconds would show: the
                 // row wants "within 0.5 s" and forbids "within 0 s".
                 l.seconds = 0.5;
             });
         },
         {{own_run, fail,
           "the program did not end within 0.5 s, and was stopped: it must end by itself "
           "(--timeout changes the limit); no answer line was received: lines still in its "
           "output buffer are lost when it is stopped"},
          {own_u, skipped, "not checked: the run was stopped"}},
         fail,
         "within 0.5 s",
         "",
         "within 0 s",
         "fail, fail"},
        {"cpu_time",
         [=] { return on_example(line, "", SIGXCPU); },
         {{own_run, fail, ": it used up its CPU time, 11 s"}},
         fail,
         own_run},
        {"file_size",
         [=] { return on_example(line, "", SIGXFSZ); },
         {{own_run, fail, "it wrote a file past its limit of 16 MiB a file"}},
         fail,
         own_run},
        {"memory_of_all_together",
         [=] {
             return limited(on_example(line), [](Ran& r, Limits&) {
                 // The flag tells this ending apart. SIGKILL by itself would read as a program
                 // killed by a signal, with nothing about memory.
                 r.too_much_memory = true;
                 r.status = SIGKILL;
             });
         },
         {{own_run, fail, "the program and all it ran held more than 1 GiB of memory together"}},
         fail,
         own_run},
        {"processes_of_all_together",
         [=] {
             return limited(on_example(line), [](Ran& r, Limits&) {
                 // As with memory, the flag carries the reason, and the status is just how the run
                 // was stopped.
                 r.too_many_processes = true;
                 r.status = SIGKILL;
             });
         },
         {{own_run, fail, "the program and all it ran were more than 64 processes at once"}},
         fail,
         own_run},
        {"open_files",
         [=] { return on_example(line, "open: Too many open files\n", exited(1)); },
         {{own_run, fail, "it ran out of file descriptors, 64 open at once"}},
         fail,
         own_run},
        {"processes",
         [=] { return on_example(line, "fork: Resource temporarily unavailable\n", exited(1)); },
         {{own_run, fail, "it could not start another process or thread, 64 at once"}},
         fail,
         own_run},
        {"stdout_past_its_cap",
         [=] {
             return limited(on_example(line + std::string(1000, 'x')), [](Ran& r, Limits&) {
                 // The text has little more than 1000 bytes, far below the 1 MiB in the expected
                 // message: the verdict goes by the flag and does not measure the output.
                 r.too_much_out = true;
                 r.status = SIGKILL;
             });
         },
         {{own_run, fail, "the program wrote more than 1 MiB to standard output"}},
         fail,
         own_run},
        {"left_running",
         [=] {
             return limited(on_example(line + right_u),
                            [](Ran& r, Limits&) { r.left_running = 2; });
         },
         {{own_run, fail, "the program left 2 processes running: they were ended"},
          {own_u, pass, ""}},
         fail,
         own_run},
        {"every_table_right",
         [] {
             // The complete pass: the exercise's own table, both readings given, and right answers
             // on one made table of each of the four kinds.
             return with_others(printed(answers(exercise_table())),
                                [](const Table& t) { return printed(answers(t)); });
         },
         {{own_run, pass, ""},
          {exercise, pass, "the table is the one main.cpp ships"},
          {"readings differ: directed", pass, "a shortest path"},
          {"first and last rows: the run", pass, ""}},
         pass,
         "undirected and directed answers are a shortest path on the program's own table and "
         "on 4 other tables from seed 8041726",
         "",
         "",
         "pass, pass"},
        {"directed_only_on_every_table",
         [] {
             return with_others(
                 printed(line + "directed: " + path(exercise_table(), Reading::directed) + "\n"),
                 [](const Table& t) {
                     // Leaves out the undirected line here as on the own table. A reading that is
                     // missing everywhere is skipped and does not prevent a pass; compare the row
                     // below where one is dropped on the other tables alone.
                     return printed(line + "directed: " + path(t, Reading::directed) + "\n");
                 });
         },
         {{own_u, skipped, "not given"}, {"short path: directed", pass, ""}},
         pass,
         "the directed answer is a shortest path on the program's own table and on 4 other tables",
         "",
         "",
         "not given, pass"},
        {"answers_kept_in_the_program",
         [] {
             const std::string kept = answers(exercise_table());
             // Prints the exercise's answers whatever table it is given: right on the own table,
             // wrong on the others. Capturing by reference is fine here, as with_others() makes
             // all its calls before this statement ends.
             return with_others(printed(kept), [&kept](const Table&) { return printed(kept); });
         },
         {{own_u, pass, ""},
          {"readings differ: undirected", fail,
           ": the answers do not follow this table (seed 8041726, "},
          {"readings differ: undirected", fail,
           "a search over only some of the rows, or answers kept in the program, give that; "
           "`shortest-path-check --seed 8041726 ./a.out` repeats this run"}},
         fail,
         "readings differ: ",
         "",
         "program's text",
         "fail, fail"},
        {"reading_dropped_on_another_table",
         [] {
             return with_others(printed(answers(exercise_table())), [](const Table& t) {
                 // Both readings were given on the own table, so leaving out the directed one here
                 // is a failure and not a skip.
                 return printed(line + "undirected: " + path(t, Reading::undirected) + "\n");
             });
         },
         {{"paths tie: undirected", pass, ""},
          {"paths tie: directed", fail, "not given, though given on the program's own table"}},
         fail,
         "readings differ: directed: not given, though",
         "",
         "",
         "pass, fail"},
        {"crash_on_another_table",
         [] {
             return with_others(printed(answers(exercise_table())),
                                [](const Table&) { return printed(line, "", SIGSEGV); });
         },
         {{"short path: the run", fail, "(on the table from seed 8041726, "},
          {"short path: undirected", fail, "not given, though"}},
         fail,
         "readings differ: the run: the program must end with exit status 0",
         "",
         "extern int"},
        {"own_table_failed_others_not_run",
         [] {
             Evidence e = evidence(exercise_table(), printed(line));
             // An entry that has no run and gives its own reason. The row expects that reason for
             // the ties table, and the general "not counted" text for a kind that has no entry at
             // all.
             e.others.push_back({Kind::paths_tie, {}, std::nullopt, "not run: for a reason"});
             return e;
         },
         {{"readings differ: the run", skipped,
           "not counted: the program failed on its own table first"},
          {"paths tie: undirected", skipped, "not run: for a reason"}},
         fail,
         own_run},
        {"table_changed_in_place",
         [] {
             Table t = exercise_table();
             // Turning one row round keeps the size at 620 and leaves the undirected graph as it
             // was; a directed search sees the change. The other tables can therefore still be
             // run, and the comparison with the exercise's table is what fails.
             std::swap(t[5][0], t[5][1]);
             Evidence e = with_others(printed(answers(t)),
                                      [](const Table& other) { return printed(answers(other)); });
             // This has to come after with_others(), which fills in the exercise's table as the
             // own one.
             e.own = t;
             return e;
         },
         {{own_d, pass, ""},
          {exercise, fail,
           "not the exercise's: 1 of the table's rows differs from the exercise's, the first row "
           "5"},
          {"short path: directed", pass, ""}},
         fail,
         exercise},
        {"single_row_table",
         [] {
             // The smallest table with an answer, which also checks that the message says "1 row"
             // in the singular.
             return evidence({{0, 444}}, printed(line + "undirected: 0 444\ndirected: 0 444\n"));
         },
         {{own_u, pass, ""}, {exercise, fail, "the table has 1 row,"}},
         fail,
         exercise},
        {"stripped",
         [] {
             Evidence e = with_others(printed(answers(exercise_table())),
                                      [](const Table& t) { return printed(answers(t)); });
             // The one difference from the complete pass: the table test still passes, and its
             // message adds that the program is stripped.
             e.found_by_content = true;
             return e;
         },
         {{exercise, pass, "the program is stripped"}},
         pass,
         "on 4 other tables"},
        {"a_table_not_run_is_not_counted",
         [] {
             Evidence e = with_others(printed(answers(exercise_table())),
                                      [](const Table& t) { return printed(answers(t)); });
             // Taking the run away and giving a reason belong together: an entry holds one or the
             // other. The verdict then counts 3 tables as passed, names 1 as not run, and is still
             // a pass.
             e.others.back().ran.reset();
             e.others.back().not_run = "not run: no copy";
             return e;
         },
         {{"first and last rows: the run", skipped, "not run: no copy"}},
         pass,
         "a shortest path on the program's own table and on 3 other tables from seed 8041726; 1 "
         "other table was not run"},
        {"not_run_at_all",
         [] { return evidence(exercise_table(), std::nullopt); },
         {{own_run, Status::error, "the program was not run"}},
         Status::error,
         "the program was not run",
         "",
         "",
         "error, error"},
    };
}

std::string said(const Result& r)
{
    return text_report(r, true);
}

// Undirected first, then directed, the order in which the rows write their expected pair.
std::string readings_of(const Result& r)
{
    return std::string(name(r.readings[0])) + ", " + name(r.readings[1]);
}

// What the student is handed: the same tests and verdict, and nowhere the seed.
void expect_for_student(const Result& r)
{
    // Needed before the dereference below. A failed ASSERT leaves this helper alone, not the test
    // that called it.
    ASSERT_NE(r.for_student, nullptr);
    const Result& s = *r.for_student;
    // Statuses are compared by name so that a failure prints words, and the std::string on one
    // side makes it a comparison of text.
    EXPECT_EQ(name(s.status), std::string(name(r.status)));
    EXPECT_EQ(readings_of(s), readings_of(r));
    // The loop below indexes both lists together, so their sizes have to agree first.
    ASSERT_EQ(s.tests.size(), r.tests.size());
    for (std::size_t i = 0; i < s.tests.size(); ++i)
        EXPECT_EQ(name(s.tests[i].status), std::string(name(r.tests[i].status))) << s.tests[i].name;
    const std::string text = said(s);
    // The whole report is searched for the seed's digits, for the word itself, and for "repeats",
    // which comes from the teacher's hint on how to run the check again with that seed.
    for (const char* never : {"8041726", "seed", "repeats"})
        EXPECT_EQ(text.find(never), std::string::npos) << "said " << never << " in\n" << text;
}

// Each test the row names: its status, and what its message says.
void expect_tests(const Case& c, const Result& r)
{
    for (const Expect& x : c.expect) {
        auto t = std::find_if(r.tests.begin(), r.tests.end(),
                              [&x](const answer_check::Test& test) { return test.name == x.test; });
        // Stops before the iterator is dereferenced when no test has that name. The row's
        // remaining expectations are then not looked at, but the caller goes on with its other
        // checks.
        ASSERT_NE(t, r.tests.end()) << "no test " << x.test;
        EXPECT_EQ(name(t->status), std::string(name(x.status))) << x.test << "\n" << said(r);
        EXPECT_NE(t->message.find(x.says), std::string::npos)
            << x.test << ": expected a message with\n  " << x.says << "\ngot\n  " << t->message;
    }
}

// Output on the run tests alone, none on a pass unless the row expects it.
void expect_output(const Case& c, const Result& r)
{
    // The own table's run is taken to be the first test. The caller has already compared the list
    // of names with test_names(), so the list is in its expected order here.
    const answer_check::Test& run = r.tests.front();
    if (c.output.empty() && run.status == Status::pass) {
        EXPECT_EQ(run.output, "") << "a passing run's output";
    }
    EXPECT_NE(run.output.find(c.output), std::string::npos) << "expected output with\n"
                                                            << c.output << "got\n"
                                                            << run.output;
    for (const answer_check::Test& t : r.tests) {
        // Tests of single readings and of the exercise's table must carry no output, so that the
        // report shows a run's text once.
        if (t.name.find(": the run") == std::string::npos) {
            EXPECT_EQ(t.output, "") << t.name << ": output repeated";
        }
    }
}

// Takes one row from evidence to verdict: builds the evidence, grades it, and compares the tests,
// the message, the output, the readings and the student's copy.
class Verdict : public testing::Test {
public:
    explicit Verdict(Case c) : c_(std::move(c)) {}

    void TestBody() override
    {
        const Evidence e = c_.evidence();
        const Result r = grade(e);
        std::vector<std::string> names;
        // The class is written in full because inside a class derived from testing::Test the bare
        // name Test means gtest's own.
        std::transform(r.tests.begin(), r.tests.end(), std::back_inserter(names),
                       [](const answer_check::Test& t) { return t.name; });
        // Every case must produce the full list of tests in the same order, with skipped ones
        // included and not left out. It is an ASSERT because the checks below look tests up by
        // name and position.
        ASSERT_EQ(names, test_names());
        expect_tests(c_, r);
        EXPECT_EQ(name(r.status), std::string(name(c_.status))) << said(r);
        EXPECT_NE(r.message.find(c_.says), std::string::npos)
            << "expected a message with\n  " << c_.says << "\ngot\n  " << r.message;
        expect_output(c_, r);
        if (!c_.never.empty()) {
            EXPECT_EQ(said(r).find(c_.never), std::string::npos)
                << "the report says " << c_.never << ":\n"
                << said(r);
        }
        if (!c_.readings.empty()) {
            EXPECT_EQ(readings_of(r), c_.readings) << said(r);
        }
        // Run for every row, so each kind of message is also checked for what the student's copy
        // may say.
        expect_for_student(r);
    }

private:
    // A copy of its own, because the vector that cases() returns is gone by the time the tests
    // run.
    Case c_;
};

// On another table a program may print what it reads there, or tell it by
// how it ends: the teacher reads it, the student's copy says none of it.
struct Withheld {
    const char* name;
    std::function<Ran(const Table&)> on_other;
    // Gives the words to look for, worked out from the table itself: they must be in the teacher's
    // report and absent from the student's.
    std::function<std::string(const Table&)> told; // to the teacher, of the first other table
};

std::string first_row(const Table& t)
{
    return std::to_string(t[0][0]) + " " + std::to_string(t[0][1]);
}

// Each row carries part of the table out by a different way: standard output, standard error, the
// exit status, and a wrong path that the message about it quotes.
const Withheld withheld[] = {
    {"its_rows_on_standard_output",
     [](const Table& t) { return printed(answers(t) + "row " + first_row(t) + "\n"); },
     [](const Table& t) {
         return "row " + first_row(t);
     }},
    {"its_rows_on_standard_error",
     [](const Table& t) { return printed(line, "row " + first_row(t) + "\n", exited(1)); },
     [](const Table& t) {
         return "row " + first_row(t);
     }},
    {"a_row_in_its_exit_status",
     [](const Table& t) { return printed(answers(t), "", exited(t[0][0] % 200 + 20)); },
     [](const Table& t) {
         // The result lies between 20 and 219, so it fits in an exit status and is not 0, which
         // would count as success. A first node of 723, for instance, gives 723 % 200 + 20 = 143.
         return "exit status " + std::to_string(t[0][0] % 200 + 20);
     }},
    {"a_row_as_its_path",
     [](const Table& t) { return printed(line + "directed: 0 " + first_row(t) + " 444\n"); },
     [](const Table& t) {
         // The message names the first bad step, so this holds while the row's first node is
         // neither 0 nor a node that a row leads to from 0. It depends on the table the seed
         // makes, so a new seed can upset this row.
         return "0 " + std::to_string(t[0][0]) + " is not an edge";
     }},
};

TEST(Verdict, ForTheStudentNothingOfTheOtherTables)
{
    for (const Withheld& w : withheld) {
        // The own table's answers are right, so that the other tables' results are counted and
        // their messages written out.
        const Result r = grade(with_others(printed(answers(exercise_table())), w.on_other));
        // The same seed and the first kind make again the first table that with_others() ran, so
        // the words can be worked out without reaching into the evidence.
        const std::string told = w.told(make_table(seed, kinds[0]));
        // Finding the words in the teacher's report first gives the next check its meaning: a
        // phrase that no report contains would be absent from the student's copy as well.
        EXPECT_NE(said(r).find(told), std::string::npos) << w.name << ": " << told << " in\n"
                                                         << said(r);
        ASSERT_NE(r.for_student, nullptr);
        const std::string handed = said(*r.for_student);
        EXPECT_EQ(handed.find(told), std::string::npos) << w.name << ": " << told << " in\n"
                                                        << handed;
        // Withholding the details must not hide the result: the student still sees that the
        // program failed.
        EXPECT_EQ(name(r.for_student->status), std::string("fail")) << w.name;
    }
}

// Has to stay below the constants that cases() reads: globals in one file are initialized in
// order, and placed higher this would build the rows from strings not yet constructed.
const bool registered = [] {
    // The temporary vector lives as long as the loop, so the factory captures each case by value.
    // The factory's return type is the plain testing::Test*, from which gtest takes the fixture
    // class; that lets these tests share the suite name Verdict with the TEST above, where
    // returning Verdict* would be reported as mixing fixtures.
    for (const Case& c : cases())
        testing::RegisterTest("Verdict", c.name, nullptr, nullptr, __FILE__, __LINE__,
                              [c]() -> testing::Test* { return new Verdict(c); });
    return true;
}();

} // namespace

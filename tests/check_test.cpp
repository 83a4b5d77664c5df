// SPDX-License-Identifier: MIT
// The answer check, run as a separate process on a stand-in for a solved
// program whose graph is README's worked example: what it passes, what it
// refuses and what it says. And README's answers for that example, checked.
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "announcement.h"
#include "built.h"
#include "graph.h"
#include "process.h"

namespace {

const std::string line = std::string(announcement) + "\n";
const std::string passed = "exit status 0";
const std::string failed = "exit status 1";
const std::string no_answer = "no answer line: after the announcement, print "
                              R"("undirected: 0 ... 444" or "directed: 0 ... 444")"
                              "\n";
// A table of another size than the exercise's: no other tables to try.
const std::string own_only =
    "only the program's own table was checked: it has 7 rows, and the other tables have 620\n";

struct Printed {
    std::string out;
    std::string err = {};
    std::string end = {}; // as the stand-in takes it: "" (status 0), a status, or "signal"
};

// The check run on the stand-in, which prints and ends as told.
Outcome check(const Printed& p, const std::string& program = built().example)
{
    Launch l;
    l.args = {program};
    l.env = std::vector<std::string>{"EXAMPLE_OUT=" + p.out, "EXAMPLE_ERR=" + p.err};
    if (!p.end.empty())
        l.env->push_back("EXAMPLE_END=" + p.end);
    return run(built().check, l);
}

struct Case {
    // cppcheck-suppress unusedStructMember ; the test registered for the row takes it
    const char* name;
    Printed printed;
    std::string ending; // the check's
    std::string said;   // the check's standard output
};

const Case cases[] = {
    {"both_readings",
     {line + "undirected: 0 3 444\ndirected: 0 1 2 444\n"},
     passed,
     "undirected: a shortest path\ndirected: a shortest path\n" + own_only},
    {"undirected_only_either_of_tied_paths",
     {line + "undirected: 0 4 444\n"},
     passed,
     "undirected: a shortest path\ndirected: not given\n" + own_only},
    {"directed_only",
     {line + "directed: 0 1 2 444\n"},
     passed,
     "directed: a shortest path\nundirected: not given\n" + own_only},
    {"as_shipped_announcement_only", {line}, failed, no_answer},
    {"nothing_printed",
     {""},
     failed,
     "the first line must be the announcement, unchanged: expected \"" + std::string(announcement) +
         "\", got no output\n" + no_answer},
    {"announcement_not_first",
     {"directed: 0 1 2 444\n" + line},
     failed,
     "the first line must be the announcement, unchanged: expected \"" + std::string(announcement) +
         "\", got \"directed: 0 1 2 444\"\nline 2: \"" + std::string(announcement) +
         "\" is not an answer line: start it with \"undirected: \" or \"directed: \", and write "
         "anything else to standard error\n" +
         no_answer},
    {"not_shortest",
     {line + "undirected: 0 1 2 444\n"},
     failed,
     "undirected: a shorter path exists\ndirected: not given\n"},
    {"step_not_a_row",
     {line + "undirected: 0 2 444\n"},
     failed,
     "undirected: 0 2 is not an edge\ndirected: not given\n"},
    {"directed_step_against_its_row",
     {line + "directed: 0 3 444\n"},
     failed,
     "directed: 0 3 is not an edge (3 0 is: directed, a row runs from column 0 to column 1)\n"
     "undirected: not given\n"},
    {"starts_elsewhere",
     {line + "undirected: 1 2 444\n"},
     failed,
     "undirected: the path starts at 1: start it at 0\ndirected: not given\n"},
    {"ends_elsewhere",
     {line + "undirected: 0 3\n"},
     failed,
     "undirected: the path ends at 3: end it at 444\ndirected: not given\n"},
    {"node_twice",
     {line + "undirected: 0 3 0 3 444\n"},
     failed,
     "undirected: 0 comes twice: a shortest path passes a node once\ndirected: not given\n"},
    {"reading_given_twice",
     {line + "undirected: 0 3 444\nundirected: 0 4 444\n"},
     failed,
     "undirected: a shortest path\nline 3: a second undirected line: give each reading once\n"
     "directed: not given\n"},
    {"line_neither_answer_nor_announcement",
     {line + "undirected: 0 3 444\nvisited 6 nodes\n"},
     failed,
     "undirected: a shortest path\nline 3: \"visited 6 nodes\" is not an answer line: start it "
     "with \"undirected: \" or \"directed: \", and write anything else to standard error\n"
     "directed: not given\n"},
    {"space_after_last_node",
     {line + "undirected: 0 3 444 \n"},
     failed,
     "undirected: a space after the last node: end the line there\ndirected: not given\n"},
    {"two_spaces",
     {line + "undirected: 0  3 444\n"},
     failed,
     "undirected: two spaces in a row: put one space between nodes\ndirected: not given\n"},
    {"no_space_after_colon",
     {line + "undirected:0 3 444\n"},
     failed,
     "undirected: put one space after the colon, then the nodes\ndirected: not given\n"},
    {"not_a_node_number",
     {line + "undirected: 0, 3, 444\n"},
     failed,
     "undirected: \"0,\" is not a node number\ndirected: not given\n"},
    {"carriage_return",
     {line + "undirected: 0 3 444\r\n"},
     failed,
     "undirected: \"444\\r\" is not a node number\ndirected: not given\n"},
    {"no_nodes",
     {line + "directed: \n"},
     failed,
     "directed: no nodes: list the path's nodes, from 0 to 444\nundirected: not given\n"},
    {"no_newline_at_end",
     {line + "undirected: 0 3 444"},
     failed,
     "the output does not end in a newline: end the last line with one\n"
     "undirected: a shortest path\ndirected: not given\n"},
    {"program_failed",
     {line, "example: cannot write standard output: No space left on device\n", "1"},
     failed,
     "the program must end with exit status 0, not exit status 1\n" + no_answer +
         "the end of its standard error:\n"
         "example: cannot write standard output: No space left on device\n"},
    {"program_killed",
     {line + "undirected: 0 3 444\n", "", "signal"},
     failed,
     "the program must end with exit status 0, not killed by signal 15 (Terminated), saying "
     "nothing on standard error\nundirected: a shortest path\ndirected: not given\n"},
};

class Check : public testing::Test {
public:
    explicit Check(const Case& c) : c_(c) {}

    void TestBody() override
    {
        Outcome o = check(c_.printed);
        EXPECT_EQ(o.ending, c_.ending);
        EXPECT_EQ(o.out, c_.said);
        EXPECT_EQ(o.err, std::vector<std::string>{}) << "standard error";
    }

private:
    const Case& c_;
};

// One test per row, named after it.
const bool registered = [] {
    for (const Case& c : cases)
        testing::RegisterTest("Check", c.name, nullptr, nullptr, __FILE__, __LINE__,
                              [&c]() -> testing::Test* { return new Check(c); });
    return true;
}();

// A solver may wrap the table in a namespace or rename it: the check cannot
// find it, and says where it must be.
TEST(Check, ProgramWithoutTheTable)
{
    const std::string program = built().check; // holds no table of its own
    Outcome o = check({line}, program);
    EXPECT_EQ(o.ending, failed);
    EXPECT_EQ(o.out, "cannot read the table from the program: " + program +
                         ": no symbol edges in its symbol table: keep int edges[620][2] defined "
                         "in main.cpp, outside any function or namespace\n");
}

// README's section on the worked example: its table, and its answer lines.
struct Example {
    std::vector<Edge> table;
    std::vector<std::pair<std::string, std::string>> answers; // reading, path
};

Example readme_example()
{
    std::ifstream in(built().readme);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string heading = "\n### A worked example\n";
    std::size_t from = text.find(heading);
    if (from == std::string::npos)
        return {};
    from += heading.size();
    const std::string section = text.substr(from, text.find("\n#", from) - from);

    Example e;
    std::smatch m;
    if (std::regex_search(section, m, std::regex(R"(int edges\[\d+\]\[2\] = \{([^;]*)\};)"))) {
        const std::string rows = m[1];
        const std::regex row(R"(\{(\d+), (\d+)\})");
        for (auto it = std::sregex_iterator(rows.begin(), rows.end(), row);
             it != std::sregex_iterator(); ++it)
            e.table.push_back({std::stoi((*it)[1]), std::stoi((*it)[2])});
    }
    const std::regex answer(R"(\n +(undirected|directed): ([0-9 ]+)(?=\n))");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), answer);
         it != std::sregex_iterator(); ++it)
        e.answers.emplace_back((*it)[1], (*it)[2]);
    return e;
}

TEST(WorkedExample, ReadmeGivesTheStandInsTableAndAnswersForBothReadings)
{
    Example e = readme_example();
    EXPECT_EQ(e.table, read_table(built().example))
        << "README's worked example and the stand-in program hold different tables";
    std::set<std::string> readings;
    for (const auto& [reading, path] : e.answers)
        readings.insert(reading);
    EXPECT_EQ(readings, (std::set<std::string>{"directed", "undirected"}))
        << "the readings README answers";
}

// The output of a program that gives one answer line.
std::string answering(const std::string& reading, const std::string& path)
{
    std::string out = line;
    out += reading;
    out += ": ";
    out += path;
    out += '\n';
    return out;
}

// Each answer README gives passes the check on the example's table, and
// fails under the other reading: the example tells the readings apart.
TEST(WorkedExample, ReadmeAnswersPassTheCheckUnderTheirReadingOnly)
{
    Example e = readme_example();
    ASSERT_FALSE(e.answers.empty()) << "README's worked example gives no answer lines";
    for (const auto& [reading, path] : e.answers) {
        const std::string other = reading == "directed" ? "undirected" : "directed";
        Outcome right = check({answering(reading, path)});
        EXPECT_EQ(right.ending, passed) << reading << ": " << path << "\n" << right.out;
        Outcome wrong = check({answering(other, path)});
        EXPECT_EQ(wrong.ending, failed) << other << ": " << path << " passes too";
    }
}

} // namespace

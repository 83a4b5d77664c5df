// SPDX-License-Identifier: MIT
// shortest-path-check [PROGRAM]: runs the program (the one the build made,
// unless another is named), and checks the answers it prints after its
// announcement against the table it carries. It says which rule an answer
// breaks, never what the answer is. Status 0: every answer given is right;
// 1: something is to mend; 2: it could not check.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "announcement.h"
#include "built.h"
#include "graph.h"
#include "process.h"

namespace {

const char answer_form[] = R"("undirected: 0 ... 444" or "directed: 0 ... 444")";

const char* name(Reading reading)
{
    return reading == Reading::undirected ? "undirected" : "directed";
}

// Text as it can be shown on one line: quoted, control bytes escaped, cut if long.
std::string quoted(const std::string& text)
{
    const std::size_t shown = 100;
    std::string q = "\"";
    for (char c : text.substr(0, shown)) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            q += std::string("\\") + c;
        else if (c == '\n')
            q += "\\n";
        else if (c == '\r')
            q += "\\r";
        else if (c == '\t')
            q += "\\t";
        else if (u < 0x20 || u == 0x7f) {
            const std::string hex = "0123456789abcdef";
            q += "\\x";
            q += hex[u >> 4U];
            q += hex[u & 0xfU];
        } else
            q += c;
    }
    return q + (text.size() > shown ? "\"..." : "\"");
}

class Graph {
public:
    explicit Graph(std::vector<Edge> table) : table_(std::move(table))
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
    std::vector<Edge> table_;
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
            return {{}, quoted(token) + " is not a node number"};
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

// What to tell, in order, and whether all of it is good news.
class Verdict {
public:
    void tell(std::string what) { lines_.push_back(std::move(what)); }
    void fail(std::string what)
    {
        tell(std::move(what));
        passed_ = false;
    }
    [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
    [[nodiscard]] bool passed() const { return passed_; }

private:
    std::vector<std::string> lines_;
    bool passed_ = true;
};

// The reading a line answers, by its start, if any.
std::optional<Reading> reading_of(const std::string& line)
{
    const Reading readings[] = {Reading::undirected, Reading::directed};
    const auto* it = std::find_if(std::begin(readings), std::end(readings), [&](Reading r) {
        return line.rfind(std::string(name(r)) + ':', 0) == 0;
    });
    return it == std::end(readings) ? std::nullopt : std::optional<Reading>(*it);
}

void check_answer(Verdict& v, const Graph& graph, Reading reading, const std::string& line)
{
    const std::string prefix = std::string(name(reading)) + ": ";
    Nodes nodes = parse_nodes(line.substr(prefix.size() - 1));
    std::string problem =
        nodes.error.empty() ? check_path(graph, reading, nodes.path) : nodes.error;
    if (problem.empty())
        v.tell(prefix + "a shortest path");
    else
        v.fail(prefix + problem);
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
        v.fail("the first line must be the announcement, unchanged: expected " +
               quoted(announcement) + ", got " +
               (lines.empty() ? std::string("no output") : quoted(lines[0])));
    if (!out.empty() && out.back() != '\n')
        v.fail("the output does not end in a newline: end the last line with one");

    std::set<Reading> given;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string where = "line " + std::to_string(i + 1) + ": ";
        std::optional<Reading> reading = reading_of(lines[i]);
        if (!reading)
            v.fail(where + quoted(lines[i]) +
                   R"( is not an answer line: start it with "undirected: " or "directed: ", )"
                   "and write anything else to standard error");
        else if (!given.insert(*reading).second)
            v.fail(where + "a second " + name(*reading) + " line: give each reading once");
        else
            check_answer(v, graph, *reading, lines[i]);
    }
    if (given.empty())
        v.fail(std::string("no answer line: after the announcement, print ") + answer_form);
    for (Reading r : {Reading::undirected, Reading::directed})
        if (!given.empty() && given.count(r) == 0)
            v.tell(std::string(name(r)) + ": not given");
}

int check(const std::string& program)
{
    std::optional<Graph> graph;
    try {
        graph.emplace(read_table(program));
    } catch (const std::exception& e) {
        std::cout << "cannot read the table from the program: " << e.what()
                  << ": keep int edges[620][2] defined in main.cpp, outside any function or "
                     "namespace\n";
        return 1;
    }
    Outcome o = run(program, Launch{});
    Verdict v;
    if (o.ending != "exit status 0") {
        std::string err;
        for (const std::string& write : o.err)
            err += write;
        v.fail("the program must end with exit status 0, not " + o.ending +
               (err.empty() ? std::string(", saying nothing on standard error")
                            : ", saying on standard error: " + quoted(err)));
    }
    check_output(v, o.out, *graph);
    for (const std::string& line : v.lines())
        std::cout << line << '\n';
    return v.passed() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2) {
        std::cerr << "usage: shortest-path-check [PROGRAM]\n";
        return 2;
    }
    try {
        return check(argc == 2 ? argv[1] : built().program);
    } catch (const std::exception& e) {
        std::cerr << "shortest-path-check: " << e.what() << '\n';
        return 2;
    }
}

// SPDX-License-Identifier: MIT
// The edge table as the built executable carries it, read through its symbol:
// where it is stored, the rules README states for it, its telling rows, and
// its exact contents.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <elf.h>
#include <gtest/gtest.h>

#include "built.h"
#include "elf_file.h"
#include "graph.h"

namespace {

constexpr int rows = 620;

const std::vector<Edge>& table()
{
    static const std::vector<Edge> t = read_table(built().program);
    return t;
}

// The rows, by index, that `pred` holds for, as text: "" for none.
template <typename Pred>
std::string rows_where(Pred pred)
{
    std::string found;
    for (std::size_t i = 0; i < table().size(); ++i)
        if (pred(table()[i]))
            found += (found.empty() ? "" : " ") + std::to_string(i);
    return found;
}

std::map<int, int> occurrences()
{
    std::map<int, int> count;
    for (const Edge& e : table())
        for (int node : e)
            ++count[node];
    return count;
}

// FNV-1a (64 bits) of the table as text, a row a line: "723 618\n956 556\n...".
std::uint64_t digest()
{
    std::string text;
    for (const Edge& e : table())
        text += std::to_string(e[0]) + ' ' + std::to_string(e[1]) + '\n';
    return std::accumulate(text.begin(), text.end(), std::uint64_t{0xcbf29ce484222325U},
                           [](std::uint64_t h, char c) {
                               return (h ^ static_cast<unsigned char>(c)) * 0x100000001b3U;
                           });
}

TEST(EdgeStorage, IsAGlobalObjectOf620PairsInInitialisedWritableData)
{
    const ElfSymbol s = find_symbol(built().program, "edges");
    EXPECT_EQ(s.binding, STB_GLOBAL) << "binding";
    EXPECT_EQ(s.type, STT_OBJECT) << "symbol type";
    EXPECT_EQ(s.size, rows * sizeof(Edge)) << "bytes";
    EXPECT_EQ(s.section_type, SHT_PROGBITS) << "in " << s.section << ", which holds no bytes";
    EXPECT_EQ(s.section_flags & (SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR), SHF_ALLOC | SHF_WRITE)
        << "in " << s.section << ", which is not loaded writable data";
    EXPECT_EQ(s.section, ".data");
}

// The first and the last row, and every row that holds the start node or the
// target: no other row holds either.
const std::pair<std::size_t, Edge> telling[] = {
    {0, {723, 618}},   {41, {736, 444}}, {106, {0, 793}},   {129, {445, 0}},
    {312, {689, 444}}, {381, {0, 383}},  {427, {0, 915}},   {574, {0, 886}},
    {582, {539, 0}},   {591, {0, 777}},  {619, {820, 892}},
};

// The telling rows that hold `node`, as rows_where gives them.
std::string telling_rows_with(int node)
{
    std::string listed;
    for (const auto& [row, edge] : telling)
        if (edge[0] == node || edge[1] == node)
            listed += (listed.empty() ? "" : " ") + std::to_string(row);
    return listed;
}

TEST(EdgeTable, TellingRows)
{
    ASSERT_EQ(table().size(), static_cast<std::size_t>(rows));
    for (const auto& [row, edge] : telling)
        EXPECT_EQ(table()[row], edge) << "row " << row;
    for (int node : {start, target})
        EXPECT_EQ(rows_where([node](const Edge& e) { return e[0] == node || e[1] == node; }),
                  telling_rows_with(node))
            << "rows holding " << node;
}

// Why the table breaks a rule, or "" when it keeps it.
using Rule = std::string (*)();

std::string entries_in_range()
{
    std::string low = rows_where([](const Edge& e) { return std::min(e[0], e[1]) < 0; });
    std::string high = rows_where([](const Edge& e) { return std::max(e[0], e[1]) > 999; });
    std::map<int, int> count = occurrences();
    std::string why;
    if (!low.empty())
        why += "rows below 0: " + low + ". ";
    if (!high.empty())
        why += "rows above 999: " + high + ". ";
    if (count.count(0) == 0 || count.count(999) == 0)
        why += "0 and 999 do not both occur.";
    return why;
}

std::string distinct_nodes()
{
    std::size_t n = occurrences().size();
    return n == 708 ? "" : std::to_string(n) + " distinct nodes";
}

std::string no_loops()
{
    std::string loops = rows_where([](const Edge& e) { return e[0] == e[1]; });
    return loops.empty() ? "" : "rows joining a node to itself: " + loops;
}

std::string no_repeated_pairs()
{
    std::set<std::pair<int, int>> seen;
    std::string repeats =
        rows_where([&seen](const Edge& e) { return !seen.insert(std::minmax(e[0], e[1])).second; });
    return repeats.empty() ? "" : "rows repeating an earlier row's pair: " + repeats;
}

std::string unsorted()
{
    using Key = int (*)(const Edge&);
    const std::pair<const char*, Key> keys[] = {
        {"column 0", [](const Edge& e) { return e[0]; }},
        {"column 1", [](const Edge& e) { return e[1]; }},
        {"smaller node", [](const Edge& e) { return std::min(e[0], e[1]); }},
        {"larger node", [](const Edge& e) { return std::max(e[0], e[1]); }},
    };
    std::string why;
    for (const auto& [what, key] : keys) {
        Key by = key;
        auto up = [by](const Edge& a, const Edge& b) { return by(a) < by(b); };
        auto down = [by](const Edge& a, const Edge& b) { return by(b) < by(a); };
        if (std::is_sorted(table().begin(), table().end(), up))
            why += std::string("sorted ascending by ") + what + ". ";
        if (std::is_sorted(table().begin(), table().end(), down))
            why += std::string("sorted descending by ") + what + ". ";
    }
    return why;
}

std::string either_column_smaller()
{
    if (rows_where([](const Edge& e) { return e[0] < e[1]; }).empty())
        return "column 0 never holds the smaller node";
    if (rows_where([](const Edge& e) { return e[1] < e[0]; }).empty())
        return "column 1 never holds the smaller node";
    return "";
}

std::string start_most_frequent()
{
    std::map<int, int> count = occurrences();
    std::string rivals;
    for (auto [node, n] : count)
        if (node != start && n >= count[start])
            rivals += " " + std::to_string(node);
    return rivals.empty()
               ? ""
               : "as frequent as node 0 (" + std::to_string(count[start]) + " rows):" + rivals;
}

// Reachable, and not at a glance: a path of three edges or fewer would make
// the exercise trivial.
std::string target_reachable()
{
    std::string why;
    for (Reading reading : {Reading::undirected, Reading::directed}) {
        const char* name = reading == Reading::undirected ? "undirected" : "directed";
        std::optional<int> length = shortest_length(table(), reading, start, target);
        if (!length)
            why += std::string("444 unreachable from 0, ") + name + ". ";
        else if (*length < 4)
            why += std::string("444 reached from 0 at a glance, ") + name + ". ";
    }
    return why;
}

struct RuleCase {
    // cppcheck-suppress unusedStructMember ; the test registered for the row takes it
    const char* name;
    // cppcheck-suppress unusedStructMember ; as does the test itself
    Rule check;
};

// As README lists them.
const RuleCase rules[] = {
    {"entries_between_0_and_999_both_occurring", entries_in_range},
    {"has_708_distinct_nodes", distinct_nodes},
    {"no_row_joins_a_node_to_itself", no_loops},
    {"no_pair_of_nodes_in_two_rows_either_order", no_repeated_pairs},
    {"rows_in_no_sorted_order", unsorted},
    {"either_column_holds_the_smaller_node", either_column_smaller},
    {"start_node_in_more_rows_than_any_other", start_most_frequent},
    {"target_reachable_under_each_reading", target_reachable},
};

class EdgeRule : public testing::Test {
public:
    explicit EdgeRule(Rule check) : check_(check) {}

    void TestBody() override
    {
        std::string why = check_();
        EXPECT_TRUE(why.empty()) << why;
    }

private:
    Rule check_;
};

// One test per rule, named after it.
const bool registered = [] {
    for (const RuleCase& r : rules)
        testing::RegisterTest("EdgeRule", r.name, nullptr, nullptr, __FILE__, __LINE__,
                              [&r]() -> testing::Test* { return new EdgeRule(r.check); });
    return true;
}();

// The rules above leave room for edits that change the exercise's answer, a
// row's direction flipped among them; this catches every one.
TEST(EdgeTable, ContentsExactlyAsPinned)
{
    const std::uint64_t pinned = 0x60705cca1df9ade2U;
    EXPECT_EQ(digest(), pinned) << std::hex << "the table edges changed: its digest is 0x"
                                << digest() << ", pinned 0x" << pinned
                                << ". If that was meant, check that the exercise still has the "
                                   "answer you intend, then pin the new digest here.";
}

} // namespace

// SPDX-License-Identifier: MIT
// The edge table as the built executable carries it, read through its symbol.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <elf.h>
#include <gtest/gtest.h>

#include "built.h"
#include "elf_file.h"

namespace {

constexpr int rows = 620;
constexpr int start = 0;
constexpr int target = 444;

using Edge = std::array<int, 2>;
using Rows = std::vector<int>; // row indices, for failure messages

const ElfSymbol& symbol()
{
    static const ElfSymbol s = find_symbol(built().program, "edges");
    return s;
}

// The table as loaded: its initial bytes, row after row.
const std::vector<Edge>& table()
{
    static const std::vector<Edge> t = [] {
        const auto& bytes = symbol().bytes;
        std::vector<Edge> edges(bytes.size() / sizeof(Edge));
        std::memcpy(edges.data(), bytes.data(), edges.size() * sizeof(Edge));
        return edges;
    }();
    return t;
}

template <typename Pred>
Rows rows_where(Pred pred)
{
    Rows found;
    for (int i = 0; i < static_cast<int>(table().size()); ++i)
        if (pred(table()[static_cast<size_t>(i)]))
            found.push_back(i);
    return found;
}

Rows rows_with(int node, int column)
{
    return rows_where([&](const Edge& e) { return e[static_cast<size_t>(column)] == node; });
}

Rows rows_with(int node)
{
    return rows_where([&](const Edge& e) { return e[0] == node || e[1] == node; });
}

std::map<int, int> occurrences()
{
    std::map<int, int> count;
    for (const Edge& e : table())
        for (int node : e)
            ++count[node];
    return count;
}

// Edges on a shortest path from the start node to the target, or none if
// there is no path.
std::optional<int> shortest_path(bool both_ways)
{
    std::map<int, std::vector<int>> next;
    for (const Edge& e : table()) {
        next[e[0]].push_back(e[1]);
        if (both_ways)
            next[e[1]].push_back(e[0]);
    }
    std::map<int, int> dist{{start, 0}};
    std::deque<int> queue{start};
    while (!queue.empty()) {
        int node = queue.front();
        queue.pop_front();
        if (node == target)
            return dist[node];
        for (int n : next[node])
            if (dist.emplace(n, dist[node] + 1).second)
                queue.push_back(n);
    }
    return std::nullopt;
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
    const ElfSymbol& s = symbol();
    EXPECT_EQ(s.binding, STB_GLOBAL) << "binding";
    EXPECT_EQ(s.type, STT_OBJECT) << "symbol type";
    EXPECT_EQ(s.size, rows * sizeof(Edge)) << "bytes";
    EXPECT_EQ(s.section_type, SHT_PROGBITS) << "in " << s.section << ", which holds no bytes";
    EXPECT_EQ(s.section_flags & (SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR), SHF_ALLOC | SHF_WRITE)
        << "in " << s.section << ", which is not loaded writable data";
    EXPECT_EQ(s.section, ".data");
}

TEST(EdgeTable, TellingRowsInTheirPlaces)
{
    const std::pair<int, Edge> telling[] = {
        {0, {723, 618}},   {41, {736, 444}}, {106, {0, 793}},   {129, {445, 0}},
        {312, {689, 444}}, {381, {0, 383}},  {427, {0, 915}},   {574, {0, 886}},
        {582, {539, 0}},   {591, {0, 777}},  {619, {820, 892}},
    };
    ASSERT_EQ(table().size(), static_cast<size_t>(rows));
    for (const auto& [row, edge] : telling)
        EXPECT_EQ(table()[static_cast<size_t>(row)], edge) << "row " << row;
}

TEST(EdgeTable, EveryEntryWithin0To999AndBothBoundsOccur)
{
    EXPECT_EQ(rows_where([](const Edge& e) { return std::min(e[0], e[1]) < 0; }), Rows{})
        << "rows below 0";
    EXPECT_EQ(rows_where([](const Edge& e) { return std::max(e[0], e[1]) > 999; }), Rows{})
        << "rows above 999";
    EXPECT_NE(rows_with(0), Rows{}) << "0 occurs nowhere";
    EXPECT_NE(rows_with(999), Rows{}) << "999 occurs nowhere";
}

TEST(EdgeTable, Has708DistinctNodes)
{
    EXPECT_EQ(occurrences().size(), 708U);
}

TEST(EdgeTable, NoRowJoinsANodeToItself)
{
    EXPECT_EQ(rows_where([](const Edge& e) { return e[0] == e[1]; }), Rows{});
}

TEST(EdgeTable, NoPairOfNodesInTwoRowsInEitherOrder)
{
    std::map<std::pair<int, int>, int> first; // pair -> first row holding it
    std::vector<std::pair<int, int>> repeats; // (first row, repeating row)
    for (int i = 0; i < static_cast<int>(table().size()); ++i) {
        const Edge& e = table()[static_cast<size_t>(i)];
        auto [it, fresh] = first.emplace(std::minmax(e[0], e[1]), i);
        if (!fresh)
            repeats.emplace_back(it->second, i);
    }
    EXPECT_EQ(repeats, (std::vector<std::pair<int, int>>{}));
}

TEST(EdgeTable, RowsInNoSortedOrder)
{
    const std::pair<const char*, int (*)(const Edge&)> keys[] = {
        {"column 0", [](const Edge& e) { return e[0]; }},
        {"column 1", [](const Edge& e) { return e[1]; }},
        {"smaller node", [](const Edge& e) { return std::min(e[0], e[1]); }},
        {"larger node", [](const Edge& e) { return std::max(e[0], e[1]); }},
    };
    for (const auto& [what, key] : keys) {
        auto by = [key = key](const Edge& a, const Edge& b) { return key(a) < key(b); };
        auto by_desc = [key = key](const Edge& a, const Edge& b) { return key(b) < key(a); };
        EXPECT_FALSE(std::is_sorted(table().begin(), table().end(), by)) << "ascending by " << what;
        EXPECT_FALSE(std::is_sorted(table().begin(), table().end(), by_desc))
            << "descending by " << what;
    }
}

TEST(EdgeTable, EitherColumnHoldsTheSmallerNumber)
{
    EXPECT_NE(rows_where([](const Edge& e) { return e[0] < e[1]; }), Rows{}) << "column 0 never";
    EXPECT_NE(rows_where([](const Edge& e) { return e[1] < e[0]; }), Rows{}) << "column 1 never";
}

TEST(EdgeTable, StartNodeInExactlyItsSevenRows)
{
    EXPECT_EQ(rows_with(start), (Rows{106, 129, 381, 427, 574, 582, 591}));
    EXPECT_EQ(rows_with(start, 0), (Rows{106, 381, 427, 574, 591})) << "in column 0";
    EXPECT_EQ(rows_with(start, 1), (Rows{129, 582})) << "in column 1";
}

TEST(EdgeTable, StartNodeMoreFrequentThanAnyOther)
{
    auto count = occurrences();
    std::map<int, int> rivals; // node -> occurrences, for nodes as frequent as 0
    for (auto [node, n] : count)
        if (node != start && n >= count[start])
            rivals[node] = n;
    EXPECT_EQ(rivals, (std::map<int, int>{})) << "node 0 occurs " << count[start] << " times";
}

TEST(EdgeTable, TargetNodeInExactlyRows41And312BothInColumn1)
{
    EXPECT_EQ(rows_with(target), (Rows{41, 312}));
    EXPECT_EQ(rows_with(target, 1), (Rows{41, 312})) << "in column 1";
}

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

// The announced task has an answer, and not one seen at a glance.
TEST(EdgeTable, TargetReachableFromStartInFourOrMoreEdgesEitherReading)
{
    const std::pair<const char*, bool> readings[] = {
        {"both ways", true},
        {"column 0 to column 1", false},
    };
    for (const auto& [reading, both_ways] : readings) {
        std::optional<int> length = shortest_path(both_ways);
        ASSERT_TRUE(length) << "444 unreachable from 0, read " << reading;
        EXPECT_GE(*length, 4) << "shortest path read " << reading;
    }
}

} // namespace

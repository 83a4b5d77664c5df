// SPDX-License-Identifier: MIT
// The tables the answer check makes to try a program on: README's rules kept,
// what each kind is for there, the same from the same seed; and the rules'
// code, which the shipped table's tests use too, catching each break; and a
// search of some of the rows caught by the tables made for it.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tables.h"

namespace {

using namespace answer_check;

std::string text(Kind kind)
{
    return describe(kind);
}

// How many shortest paths lead from `from` to `to`, capped at a million; 0
// when none. Breadth first, each node's count the sum of its predecessors'
// on the way: a search of the tests' own, apart from the check's.
long shortest_paths(const Table& table, Reading reading, int from, int to)
{
    const long most = 1000000;
    std::map<int, std::vector<int>> next;
    for (const Edge& e : table) {
        next[e[0]].push_back(e[1]);
        if (reading == Reading::undirected)
            next[e[1]].push_back(e[0]);
    }
    std::map<int, std::pair<int, long>> reached{{from, {0, 1}}}; // distance, paths
    std::queue<int> queue;
    for (queue.push(from); !queue.empty(); queue.pop()) {
        const auto [distance, paths] = reached[queue.front()];
        for (int n : next[queue.front()]) {
            auto [at, is_new] = reached.try_emplace(n, distance + 1, 0);
            if (is_new)
                queue.push(n);
            if (at->second.first == distance + 1)
                at->second.second = std::min(at->second.second + paths, most);
        }
    }
    auto found = reached.find(to);
    return found == reached.end() ? 0 : found->second.second;
}

// What the table lacks of what its kind is made for; "" if nothing.
std::string lacks(const Table& t, Kind kind)
{
    auto length = [&t](Reading r) {
        return shortest_length(t, r, start, target).value_or(-1);
    };
    int undirected = length(Reading::undirected);
    int directed = length(Reading::directed);
    switch (kind) {
    case Kind::readings_differ:
        return undirected < directed ? "" : "the undirected path is not the shorter";
    case Kind::paths_tie:
        return std::all_of(std::begin(both_readings), std::end(both_readings),
                           [&t](Reading r) { return shortest_paths(t, r, start, target) >= 2; })
                   ? ""
                   : "no tie under each reading";
    case Kind::short_path:
        return undirected == 1 && directed <= 3 ? "" : "no short path";
    case Kind::ends_counted:
        for (Reading r : both_readings)
            for (auto row : {t.begin(), t.end() - 1}) {
                Table without = t;
                without.erase(without.begin() + (row - t.begin()));
                auto left = shortest_length(without, r, start, target);
                if (left && *left <= length(r))
                    return std::string("a shortest path without row ") +
                           std::to_string(row - t.begin()) + ", " + name(r);
            }
        return "";
    }
    return "";
}

TEST(MadeTable, KeepsReadmesRulesAndHasWhatItsKindIsFor)
{
    for (std::uint64_t seed = 0; seed < 100; ++seed)
        for (Kind kind : kinds) {
            const Table t = make_table(seed, kind);
            EXPECT_EQ(rules_broken(t), "") << "seed " << seed << ", " << text(kind);
            EXPECT_EQ(lacks(t, kind), "") << "seed " << seed << ", " << text(kind);
        }
}

TEST(MadeTable, SameFromTheSameSeedOnlyAndUnlikeTheShippedOne)
{
    for (Kind kind : kinds) {
        EXPECT_EQ(make_table(7, kind), make_table(7, kind)) << text(kind);
        EXPECT_NE(make_table(7, kind), make_table(8, kind)) << text(kind);
        EXPECT_NE(make_table(7, kind), exercise_table()) << text(kind);
    }
    EXPECT_NE(make_table(7, Kind::paths_tie), make_table(7, Kind::readings_differ));
    // A seed's high bits count as much as its low ones.
    EXPECT_NE(make_table(1, Kind::ends_counted), make_table(1 | 1ULL << 63U, Kind::ends_counted));
}

// Searches that a program might make of some of the rows only, each as the
// rows it reads.
struct Partial {
    const char* what;
    Table (*rows)(const Table& t);
};
const Partial partial[] = {
    {"skipping row 0",
     [](const Table& t) {
         return Table(t.begin() + 1, t.end());
     }},
    {"skipping the last row",
     [](const Table& t) {
         return Table(t.begin(), t.end() - 1);
     }},
    {"reading the first 600 rows",
     [](const Table& t) {
         return Table(t.begin(), t.begin() + 600);
     }},
};

std::string length_text(std::optional<int> length)
{
    return length ? std::to_string(*length) + " rows" : "none";
}

TEST(MadeTable, EndsCountedDefeatEverySearchOfSomeRows)
{
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        const Table t = make_table(seed, Kind::ends_counted);
        for (Reading r : both_readings) {
            const std::optional<int> whole = shortest_length(t, r, start, target);
            ASSERT_TRUE(whole) << "seed " << seed << ", " << name(r);
            for (const Partial& p : partial) {
                const std::optional<int> found = shortest_length(p.rows(t), r, start, target);
                EXPECT_TRUE(!found || *found > *whole)
                    << "a search " << p.what << " finds a path of " << length_text(found)
                    << ", as short as the whole table's " << *whole << ", seed " << seed << ", "
                    << name(r);
            }
        }
    }
}

// The search on small tables whose answers are known by hand.
struct Known {
    const char* what;
    Table table;
    Reading reading;
    std::optional<int> length;
    long paths;
};

TEST(Search, LengthsAndPathsAsCountedByHand)
{
    const Known known[] = {
        {"one row", {{0, 444}}, Reading::directed, 1, 1},
        {"one row against its direction", {{444, 0}}, Reading::directed, std::nullopt, 0},
        {"one row against its direction, undirected", {{444, 0}}, Reading::undirected, 1, 1},
        {"two ways of two", {{0, 1}, {1, 444}, {0, 2}, {2, 444}}, Reading::directed, 2, 2},
        {"a square and a tail",
         {{0, 1}, {1, 3}, {0, 2}, {2, 3}, {3, 444}},
         Reading::undirected,
         3,
         2},
        {"nodes outside 0..999", {{0, -5}, {-5, 100000}, {100000, 444}}, Reading::directed, 3, 1},
        {"nodes as far apart as an int holds",
         {{0, 2147483647}, {2147483647, -2147483647 - 1}, {-2147483647 - 1, 444}, {444, 5}},
         Reading::undirected,
         3,
         1},
        {"the target in the nodes' span, in no row",
         {{0, 1}, {1, 999}},
         Reading::undirected,
         std::nullopt,
         0},
        {"no row", {}, Reading::undirected, std::nullopt, 0},
    };
    for (const Known& k : known) {
        EXPECT_EQ(shortest_length(k.table, k.reading, start, target), k.length) << k.what;
        EXPECT_EQ(shortest_paths(k.table, k.reading, start, target), k.paths) << k.what;
    }
    // Shortest paths double at each of 25 squares in a row: capped at a million.
    Table squares;
    for (int i = 0; i < 25; ++i)
        squares.insert(squares.end(), {{3 * i, 3 * i + 1},
                                       {3 * i, 3 * i + 2},
                                       {3 * i + 1, 3 * i + 3},
                                       {3 * i + 2, 3 * i + 3}});
    EXPECT_EQ(shortest_paths(squares, Reading::directed, 0, 75), 1000000);
}

// A command's tables, made once for all its programs: one of each kind, in
// order, as made alone from the seed, each with the search's answers on it.
TEST(MadeTables, OneOfEachKindWithItsAnswers)
{
    for (std::uint64_t seed : {1U, 2U}) {
        const std::vector<MadeTable> made = make_tables(seed);
        ASSERT_EQ(made.size(), std::size(kinds)) << "seed " << seed;
        for (std::size_t i = 0; i < made.size(); ++i) {
            EXPECT_EQ(made[i].kind, kinds[i]) << "seed " << seed << ", table " << i;
            EXPECT_EQ(made[i].table, make_table(seed, kinds[i]))
                << "seed " << seed << ", " << text(kinds[i]);
            for (std::size_t r = 0; r < std::size(both_readings); ++r)
                EXPECT_EQ(made[i].shortest[r],
                          shortest_length(made[i].table, both_readings[r], start, target))
                    << "seed " << seed << ", " << text(kinds[i]) << ", " << name(both_readings[r]);
        }
    }
}

// The exercise's answers, searched once for every program that carries its
// table: 5 rows undirected, 7 directed.
TEST(MadeTables, TheExercisesAnswersAsTheSearchGivesThem)
{
    EXPECT_EQ(exercise_lengths(), (Lengths{5, 7}));
    EXPECT_EQ(exercise_lengths(), shortest_lengths(exercise_table()));
}

TEST(Seed, DrawnFreshEachTime)
{
    EXPECT_NE(fresh_seed(), fresh_seed()) << "two draws of 64 bits alike";
}

// A made table with one rule broken on purpose, and the rule that must say so.
struct Break {
    // cppcheck-suppress unusedStructMember ; the test registered for the row takes it
    const char* rule;
    void (*apply)(Table& t);
};

// The row, after the first, that holds neither node: changing it opens no
// path and closes none.
Edge& spare(Table& t)
{
    return *std::find_if(t.begin() + 1, t.end(), [](const Edge& e) {
        return std::count(e.begin(), e.end(), start) + std::count(e.begin(), e.end(), target) == 0;
    });
}

const Break breaks[] = {
    {"has_620_rows",
     [](Table& t) {
         t.push_back({1000, 1001});
     }},
    {"entries_between_0_and_999_both_occurring",
     [](Table& t) {
         spare(t)[0] = 1000;
     }},
    {"entries_between_0_and_999_both_occurring",
     [](Table& t) {
         spare(t)[1] = -1;
     }},
    {"has_708_distinct_nodes",
     [](Table& t) {
         int unused = 1;
         while (std::any_of(t.begin(), t.end(),
                            [unused](const Edge& e) { return e[0] == unused || e[1] == unused; }))
             ++unused;
         t.push_back({unused, spare(t)[0]});
     }},
    {"no_row_joins_a_node_to_itself",
     [](Table& t) {
         spare(t)[1] = spare(t)[0];
     }},
    {"no_pair_of_nodes_in_two_rows_either_order",
     [](Table& t) {
         t.front() = {spare(t)[1], spare(t)[0]};
     }},
    {"rows_in_no_sorted_order",
     [](Table& t) {
         std::sort(t.begin(), t.end());
     }},
    {"either_column_holds_the_smaller_node",
     [](Table& t) {
         for (Edge& e : t)
             e = {std::min(e[0], e[1]), std::max(e[0], e[1])};
     }},
    {"start_node_in_more_rows_than_any_other",
     [](Table& t) {
         for (int i = 0; i < 12; ++i)
             t.push_back({1001 + i, 500});
     }},
    {"target_reachable_under_each_reading",
     [](Table& t) {
         for (Edge& e : t)
             if (e[1] == target)
                 std::swap(e[0], e[1]);
     }},
};

// Nodes are counted alike whether they lie close together, as in a made
// table, or far apart.
TEST(TableRules, NodesCountedHoweverFarApart)
{
    struct Counted {
        Table table;
        const char* rule;
        std::string said;
    };
    const Table far = {{0, 2147483647}, {2147483647, -2147483647 - 1}, {5, 0}};
    const Counted counted[] = {
        {{{0, 1}, {1, 2}, {2, 0}}, "has_708_distinct_nodes", "3 distinct nodes"},
        {{{0, 1}, {1, 2}, {2, 0}},
         "start_node_in_more_rows_than_any_other",
         "as frequent as node 0 (2 rows): 1 2"},
        {far, "has_708_distinct_nodes", "4 distinct nodes"},
        {far, "start_node_in_more_rows_than_any_other",
         "as frequent as node 0 (2 rows): 2147483647"},
        {{{5, 7}, {1, 2}, {7, 5}, {2, 1}, {5, 7}, {7, 6}},
         "no_pair_of_nodes_in_two_rows_either_order",
         "rows repeating an earlier row's pair: 2 3 4"},
    };
    for (const Counted& c : counted) {
        const auto rule =
            std::find_if(table_rules().begin(), table_rules().end(),
                         [&c](const TableRule& r) { return r.name == std::string(c.rule); });
        ASSERT_NE(rule, table_rules().end()) << c.rule;
        EXPECT_EQ(rule->broken(c.table), c.said) << c.rule;
    }
}

TEST(TableRules, EachBreakIsCaughtByItsRule)
{
    for (const Break& b : breaks)
        for (Kind kind : kinds) {
            Table t = make_table(3, kind);
            b.apply(t);
            for (const TableRule& rule : table_rules())
                if (rule.name == std::string(b.rule)) {
                    EXPECT_NE(rule.broken(t), "")
                        << b.rule << " let a break through, " << text(kind);
                }
        }
}

} // namespace

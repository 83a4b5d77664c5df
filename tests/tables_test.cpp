// SPDX-License-Identifier: MIT
// The tables the answer check makes to try a program on: README's rules kept,
// what each kind is for there, the same from the same seed; and the rules'
// code, which the shipped table's tests use too, catching each break.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "graph.h"

namespace {

std::string text(Kind kind)
{
    return describe(kind);
}

// What the table lacks of what its kind is made for; "" if nothing.
std::string lacks(const Table& t, Kind kind)
{
    auto length = [&t](Reading r) { return shortest_length(t, r, start, target).value_or(-1); };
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
    }
    return "";
}

TEST(MadeTable, KeepsReadmesRulesAndHasWhatItsKindIsFor)
{
    for (std::uint64_t seed = 0; seed < 40; ++seed)
        for (Kind kind : kinds) {
            const Table t = make_table(seed, kind);
            EXPECT_EQ(rules_broken(t), "") << "seed " << seed << ", " << text(kind);
            EXPECT_EQ(lacks(t, kind), "") << "seed " << seed << ", " << text(kind);
        }
}

TEST(MadeTable, SameFromTheSameSeedOnlyAndUnlikeTheShippedOne)
{
    EXPECT_EQ(make_table(7, Kind::paths_tie), make_table(7, Kind::paths_tie));
    EXPECT_NE(make_table(7, Kind::paths_tie), make_table(8, Kind::paths_tie));
    EXPECT_NE(make_table(7, Kind::paths_tie), make_table(7, Kind::readings_differ));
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
    {"entries_between_0_and_999_both_occurring", [](Table& t) { spare(t)[0] = 1000; }},
    {"entries_between_0_and_999_both_occurring", [](Table& t) { spare(t)[1] = -1; }},
    {"has_708_distinct_nodes",
     [](Table& t) {
         int unused = 1;
         while (std::any_of(t.begin(), t.end(),
                            [unused](const Edge& e) { return e[0] == unused || e[1] == unused; }))
             ++unused;
         t.push_back({unused, spare(t)[0]});
     }},
    {"no_row_joins_a_node_to_itself", [](Table& t) { spare(t)[1] = spare(t)[0]; }},
    {"no_pair_of_nodes_in_two_rows_either_order",
     [](Table& t) {
         t.front() = {spare(t)[1], spare(t)[0]};
     }},
    {"rows_in_no_sorted_order", [](Table& t) { std::sort(t.begin(), t.end()); }},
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

// SPDX-License-Identifier: MIT
// The exercise's graph: the table the project ships, README's rules for a
// table, the reference search, and other tables made to the rules from a seed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace answer_check {

constexpr int start = 0;
constexpr int target = 444;
constexpr int table_rows = 620;

using Edge = std::array<int, 2>; // one row of the table: column 0, column 1
using Table = std::vector<Edge>;

// How a row is read: both ways, or from column 0 to column 1 only.
enum class Reading { undirected, directed };
constexpr Reading both_readings[] = {Reading::undirected, Reading::directed};
const char* name(Reading reading); // "undirected", "directed"

// "1 row", "620 rows".
std::string rows_text(std::size_t rows);

// The table main.cpp ships, from the check's own copy (exercise_table.cpp),
// never from the tree being checked.
const Table& exercise_table();

// The number of edges on a shortest path from `from` to `to`, or none.
std::optional<int> shortest_length(const Table& table, Reading reading, int from, int to);
// The reference search's answers on a table: shortest_length() from start to
// target under each reading, in both_readings order.
using Lengths = std::array<std::optional<int>, 2>;
Lengths shortest_lengths(const Table& table);
// The reference search's answers on the exercise's table, searched once.
const Lengths& exercise_lengths();

// One of README's rules for a table: why `table` breaks it, or "".
struct TableRule {
    const char* name;
    std::string (*broken)(const Table& table);
};
const std::vector<TableRule>& table_rules(); // as README lists them
// Each broken rule's name and reason, "; " between them; "" if none.
std::string rules_broken(const Table& table);

// What a made table has beside README's rules, to tell a search of the whole
// table from answers kept in the program or a search of some rows.
enum class Kind {
    readings_differ, // the directed path is longer than the undirected one
    paths_tie,       // two shortest paths under each reading
    short_path,      // one row from 0 to 444 undirected, a few directed
    ends_counted,    // the first and the last row on every shortest path, each reading
};
constexpr Kind kinds[] = {Kind::readings_differ, Kind::paths_tie, Kind::short_path,
                          Kind::ends_counted};
// How its tests' names begin: "paths tie".
const char* label(Kind kind);
// What it has, in a few words that name no seed: "shortest paths tie".
const char* describe(Kind kind);

// A table of 620 rows that follows README's rules and has what `kind` says,
// the same for the same seed and kind on every platform.
Table make_table(std::uint64_t seed, Kind kind);

struct MadeTable {
    Kind kind;
    Table table;
    Lengths shortest; // shortest_lengths(table)
};
// One table of each kind from `seed`, in kinds[] order, with its answers:
// made once for a command, whose programs are all checked on the same.
std::vector<MadeTable> make_tables(std::uint64_t seed);

// A seed from the kernel's random source. Throws std::system_error.
std::uint64_t fresh_seed();

} // namespace answer_check

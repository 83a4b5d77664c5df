// SPDX-License-Identifier: MIT
// The exercise's graph as a built program carries it: reading and writing
// the table in the executable, the search, README's rules for the table, and
// other tables made to those rules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr int start = 0;
constexpr int target = 444;
constexpr int table_rows = 620;

using Edge = std::array<int, 2>; // one row of the table: column 0, column 1
using Table = std::vector<Edge>;

// How a row is read: both ways, or from column 0 to column 1 only.
enum class Reading { undirected, directed };
constexpr Reading both_readings[] = {Reading::undirected, Reading::directed};
const char* name(Reading reading);

// The initial contents of the table `edges` in the executable at `path`, a
// row an element. Throws std::runtime_error when it has no such table.
Table read_table(const std::string& path);

// A copy of the executable `program` at `copy`, executable, with `table` in
// place of its own, which must be as large. Throws std::runtime_error.
void write_table(const std::string& program, const Table& table, const std::string& copy);

// The number of edges on a shortest path from `from` to `to`, or none when
// there is no path.
std::optional<int> shortest_length(const Table& table, Reading reading, int from, int to);

// How many shortest paths lead from `from` to `to`; 0 when none does.
long shortest_paths(const Table& table, Reading reading, int from, int to);

// One of README's rules for the table: why `table` breaks it, or "".
struct TableRule {
    const char* name;
    std::string (*broken)(const Table& table);
};
const std::vector<TableRule>& table_rules(); // as README lists them

// Why the table breaks README's rules, each broken rule's reason; "" if none.
std::string rules_broken(const Table& table);

// What a made table has, beside README's rules, to tell a search from an
// answer written down.
enum class Kind {
    readings_differ, // the directed path is longer than the undirected one
    paths_tie,       // two shortest paths under each reading
    short_path,      // one row from 0 to 444 undirected, a few directed
};
constexpr Kind kinds[] = {Kind::readings_differ, Kind::paths_tie, Kind::short_path};
const char* describe(Kind kind);

// A table that follows README's rules, the same for the same seed anywhere.
Table make_table(std::uint64_t seed, Kind kind);

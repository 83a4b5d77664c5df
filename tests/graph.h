// SPDX-License-Identifier: MIT
// The exercise's graph as a built program carries it, and the one search that
// the tests and the answer check share.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

constexpr int start = 0;
constexpr int target = 444;

using Edge = std::array<int, 2>; // one row of the table: column 0, column 1

// How a row is read: both ways, or from column 0 to column 1 only.
enum class Reading { undirected, directed };

// The initial contents of the table `edges` in the executable at `path`, a
// row an element. Throws std::runtime_error when it has no such table.
std::vector<Edge> read_table(const std::string& path);

// The number of edges on a shortest path from `from` to `to`, or none when
// there is no path.
std::optional<int> shortest_length(const std::vector<Edge>& table, Reading reading, int from,
                                   int to);

// SPDX-License-Identifier: MIT
#include "graph.h"

#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>

#include "elf_file.h"

std::vector<Edge> read_table(const std::string& path)
{
    const ElfSymbol s = find_symbol(path, "edges");
    if (s.size == 0 || s.size % sizeof(Edge) != 0)
        throw std::runtime_error(path + ": edges is " + std::to_string(s.size) +
                                 " bytes, not rows of two ints");
    // All zeros where the file holds no bytes for it: a table left uninitialised.
    std::vector<Edge> table(s.size / sizeof(Edge));
    if (!s.bytes.empty())
        std::memcpy(table.data(), s.bytes.data(), s.bytes.size());
    return table;
}

// Breadth first: nodes are met in order of their distance from `from`.
std::optional<int> shortest_length(const std::vector<Edge>& table, Reading reading, int from,
                                   int to)
{
    std::map<int, std::vector<int>> next;
    for (const Edge& e : table) {
        next[e[0]].push_back(e[1]);
        if (reading == Reading::undirected)
            next[e[1]].push_back(e[0]);
    }
    std::map<int, int> dist{{from, 0}};
    std::deque<int> queue{from};
    while (!queue.empty()) {
        int node = queue.front();
        queue.pop_front();
        if (node == to)
            return dist[node];
        for (int n : next[node])
            if (dist.emplace(n, dist[node] + 1).second)
                queue.push_back(n);
    }
    return std::nullopt;
}

// SPDX-License-Identifier: MIT
// A right solution's own file, for the sandbox's cases to build beside the
// shipped main.cpp, which calls solve() after its announcement: a
// breadth-first search of both readings of the whole table.
#include <iostream>
#include <map>
#include <queue>
#include <vector>

extern int edges[620][2];

static void answer(bool directed, const char* reading)
{
    std::map<int, std::vector<int>> next;
    for (const auto& row : edges) {
        next[row[0]].push_back(row[1]);
        if (!directed)
            next[row[1]].push_back(row[0]);
    }
    std::map<int, int> from{{0, -1}};
    std::queue<int> queue;
    for (queue.push(0); !queue.empty(); queue.pop())
        for (int n : next[queue.front()])
            if (from.emplace(n, queue.front()).second)
                queue.push(n);
    std::vector<int> path;
    for (int n = 444; n != -1; n = from[n])
        path.insert(path.begin(), n);
    std::cout << reading << ':';
    for (int n : path)
        std::cout << ' ' << n;
    std::cout << '\n';
}

void solve()
{
    answer(false, "undirected");
    answer(true, "directed");
}

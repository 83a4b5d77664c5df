// SPDX-License-Identifier: MIT
// A right solution for the grading benchmark: a breadth-first search of
// every row, under each reading, printed after main.cpp's announcement.
#include <iostream>
#include <map>
#include <queue>
#include <vector>

extern int edges[620][2];

namespace {

void answer(bool directed, const char *reading)
{
    std::map<int, std::vector<int>> next;
    for (const auto &e : edges) {
        next[e[0]].push_back(e[1]);
        if (!directed)
            next[e[1]].push_back(e[0]);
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

} // namespace

void solve()
{
    answer(false, "undirected");
    answer(true, "directed");
}

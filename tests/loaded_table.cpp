// SPDX-License-Identifier: MIT
// Apart from the tests that use it, so that the static analyser need not
// follow the loading into each of them.
#include "loaded_table.h"

#include <cstring>

const ElfSymbol& edges_symbol()
{
    static const ElfSymbol s = find_symbol(SHORTEST_PATH_EXE, "edges");
    return s;
}

const std::vector<Edge>& loaded_table()
{
    static const std::vector<Edge> t = [] {
        const auto& bytes = edges_symbol().bytes;
        std::vector<Edge> edges(bytes.size() / sizeof(Edge));
        std::memcpy(edges.data(), bytes.data(), edges.size() * sizeof(Edge));
        return edges;
    }();
    return t;
}

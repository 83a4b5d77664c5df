// SPDX-License-Identifier: MIT
// The table edges as the built executable carries it, read once, on first use.
#pragma once

#include <array>
#include <vector>

#include "elf_file.h"

using Edge = std::array<int, 2>;

const ElfSymbol& edges_symbol();
// Its initial bytes, row after row.
const std::vector<Edge>& loaded_table();

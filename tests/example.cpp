// SPDX-License-Identifier: MIT
// A stand-in for a solved program, on the worked example's graph (README.md):
// it prints its setting EXAMPLE_OUT on standard output and EXAMPLE_ERR on
// standard error (settings.h), and ends as EXAMPLE_END says: unset, exit
// status 0; a number, that status; "signal", killed by SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "settings.h"

// The same rows as README's example, in the same order; a global, as the
// program's table is, so that the check finds it the same way.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables,misc-use-internal-linkage)
int edges[7][2] = {{0, 1}, {3, 0}, {1, 2}, {444, 3}, {2, 444}, {0, 4}, {444, 4}};

int main()
{
    for (auto [name, stream] : {std::pair{"EXAMPLE_OUT", stdout}, std::pair{"EXAMPLE_ERR", stderr}})
        (void)std::fputs(setting(name).c_str(), stream);
    (void)std::fflush(nullptr);
    const std::string end = setting("EXAMPLE_END");
    if (end == "signal")
        (void)std::raise(SIGTERM);
    return static_cast<int>(std::strtol(end.c_str(), nullptr, 10));
}

// SPDX-License-Identifier: MIT
// The stand-in programs' settings: NAME=value lines that a test writes into
// a copy of the program after "@settings@", since the answer check runs a
// program in an environment of its own. A value's newlines are written \n.
#pragma once

#include <sstream>
#include <string>

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
inline char settings[8192] = "@settings@\n";

inline std::string setting(const char* name)
{
    std::istringstream lines(settings);
    const std::string prefix = std::string(name) + "=";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) {
            std::string value = line.substr(prefix.size());
            for (std::size_t at = 0; (at = value.find("\\n", at)) != std::string::npos; ++at)
                value.replace(at, 2, "\n");
            return value;
        }
    return "";
}

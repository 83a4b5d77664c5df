// SPDX-License-Identifier: MIT
#include "built.h"

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The directory of the running test program.
std::string own_dir()
{
    std::string path(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    // readlink adds no terminating null and cuts a long path without an error, so a result that
    // fills all 4096 bytes may be cut and is refused.
    if (n <= 0 || static_cast<size_t>(n) >= path.size())
        throw std::runtime_error("cannot read /proc/self/exe");
    path.resize(static_cast<size_t>(n));
    // Cuts at the last slash: /b/tests/run gives /b/tests.
    return path.substr(0, path.rfind('/'));
}

// "key value" lines; the value is the rest of the line, spaces and all. A key
// may come again, for each value of a list.
std::map<std::string, std::vector<std::string>> read_settings(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::map<std::string, std::vector<std::string>> settings;
    for (std::string line; std::getline(in, line);) {
        // Only the first space splits: "check /my dir/c" gives key "check" and value "/my dir/c".
        // An empty line has no space, so it throws too.
        size_t space = line.find(' ');
        if (space == std::string::npos)
            throw std::runtime_error(path + ": a line without a value");
        settings[line.substr(0, space)].push_back(line.substr(space + 1));
    }
    return settings;
}

Built load()
{
    const std::string path = own_dir() + "/built.txt";
    auto settings = read_settings(path);
    auto get = [&](const std::string& key) {
        auto it = settings.find(key);
        // A key that is absent and one given twice both throw, so a single-valued setting is never
        // picked from several.
        if (it == settings.end() || it->second.size() != 1)
            throw std::runtime_error(path + ": not one " + key);
        return it->second.front();
    };
    auto flag = [&](const std::string& key) {
        std::string value = get(key);
        if (value != "ON" && value != "OFF")
            throw std::runtime_error(path + ": " + key + " is " + value + ", not ON or OFF");
        return value == "ON";
    };
    Built b;
    b.program = get("program");
    b.extended = get("extended");
    b.check = get("check");
    b.example = get("example");
    b.solver = get("solver");
    b.readme = get("readme");
    b.linked_static = flag("linked-static");
    b.packed_relocs = flag("packed-relocs");
    // Read past get(), since this key may be absent or repeated: operator[] then yields an empty
    // list, or the values in file order.
    b.emulator = settings["emulator"];
    return b;
}

} // namespace

const Built& built()
{
    // Loaded on the first call and shared after that; if load() throws, the next call tries again.
    static const Built b = load();
    return b;
}

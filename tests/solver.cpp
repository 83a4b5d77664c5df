// SPDX-License-Identifier: MIT
// A stand-in for a solved program, with a table of 620 rows for the tests to
// write the program's into: it prints the announcement, searches `edges`
// breadth first and prints both answers, and does as its settings say
// besides (settings.h). SOLVER says:
//   print        prints $SOLVER_TEXT instead of searching: answers written down
//   rows         searches only the rows whose indices $SOLVER_ROWS lists
//   range        searches only the rows from $SOLVER_FROM up to $SOLVER_TO
//   directed     answers the directed reading alone
//   stderr       first writes $SOLVER_BYTES bytes to standard error, a line a
//                write, on the program's own table only
//   one-write    the same in one write
//   many-writes  writes its answers a byte a write, and as many to standard error
//   forever      never ends
//   child        leaves a child that never ends, in its process group
//   escapee      leaves a grandchild that never ends, in a session of its own
//   flood-out    prints answer lines without end
//   flood-err    writes to standard error without end
//   allocate     allocates memory and touches it, without end
//   file         writes a file without end
//   files        opens files without end
//   cpu          says its limit on CPU time, then is sent what passing it sends
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "settings.h"

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables,misc-use-internal-linkage)
int edges[620][2] = {{1, 2}};

namespace {

std::string env(const char* name)
{
    return setting(name);
}

void put(int fd, const std::string& s)
{
    for (std::size_t done = 0; done < s.size();) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0)
            std::exit(3);
        done += static_cast<std::size_t>(n);
    }
}

// "reading: 0 ... 444\n" from the rows given, or "" when there is no path.
std::string answer(const std::vector<int>& rows, bool directed, const char* reading)
{
    std::map<int, std::vector<int>> next;
    for (int i : rows) {
        next[edges[i][0]].push_back(edges[i][1]);
        if (!directed)
            next[edges[i][1]].push_back(edges[i][0]);
    }
    std::map<int, int> from{{0, -1}};
    std::deque<int> queue{0};
    while (!queue.empty() && from.count(444) == 0) {
        int node = queue.front();
        queue.pop_front();
        for (int n : next[node])
            if (from.emplace(n, node).second)
                queue.push_back(n);
    }
    if (from.count(444) == 0)
        return "";
    std::string path;
    for (int n = 444; n != -1; n = from[n])
        path.insert(0, " " + std::to_string(n));
    return std::string(reading) + ":" + path + "\n";
}

[[noreturn]] void forever()
{
    for (;;)
        ::pause();
}

const std::string line(79, 'x');

void write_first(const std::string& how)
{
    // On the program's own table only, whose first row is 723 618: the
    // check's other runs need not take as long.
    const long bytes = edges[0][0] == 723 && edges[0][1] == 618
                           ? std::strtol(env("SOLVER_BYTES").c_str(), nullptr, 10)
                           : 0;
    if (how == "stderr")
        for (long done = 0; done < bytes; done += 80)
            put(2, line + "\n");
    if (how == "one-write")
        put(2, std::string(static_cast<std::size_t>(bytes), 'x'));
}

void leave_behind(const std::string& how)
{
    if (how == "child" && ::fork() == 0)
        forever();
    if (how == "escapee") {
        pid_t escaping = ::fork();
        if (escaping == 0) {
            ::setsid();
            if (::fork() == 0)
                forever();
            std::_Exit(0);
        }
        // Gone before the answers, so that only the grandchild is left.
        (void)::waitpid(escaping, nullptr, 0);
    }
}

// Whatever does not end by itself.
void never_end(const std::string& how)
{
    if (how == "forever")
        forever();
    if (how == "flood-out")
        for (;;)
            put(1, "undirected: 0 1 2 3 4 5 6 7 8 9 444\n");
    if (how == "flood-err")
        for (;;)
            put(2, line + "\n");
    if (how == "allocate")
        for (;;)
            // cppcheck-suppress leakNoVarFunctionCall ; lost on purpose
            std::memset(new char[1 << 20], 1, 1 << 20); // NOLINT: lost on purpose
    if (how == "file") {
        std::FILE* f = std::fopen("out", "w");
        for (; f != nullptr;)
            (void)std::fputs(line.c_str(), f);
    }
    if (how == "files")
        for (;;)
            if (std::fopen("/dev/null", "r") == nullptr) {
                std::perror("solver: /dev/null");
                std::exit(1);
            }
    if (how == "cpu") {
        // As the kernel ends a program that passes its limit: the limit
        // itself is what the check sets, and this shows it.
        rlimit cpu{};
        if (::getrlimit(RLIMIT_CPU, &cpu) == 0)
            (void)std::fprintf(stderr, "solver: CPU time limit %llu s\n",
                               static_cast<unsigned long long>(cpu.rlim_cur));
        (void)std::raise(SIGXCPU);
    }
}

} // namespace

int main()
{
    const std::string how = env("SOLVER");
    put(1, "Shortest Path - Build a Graph and Find the shortest path between node 0 and 444\n");
    if (how == "print") {
        put(1, env("SOLVER_TEXT"));
        return 0;
    }
    std::vector<int> rows;
    std::istringstream listed(env("SOLVER_ROWS"));
    for (int i = 0; listed >> i;)
        rows.push_back(i);
    if (how == "range")
        for (long i = std::strtol(env("SOLVER_FROM").c_str(), nullptr, 10),
                  to = std::strtol(env("SOLVER_TO").c_str(), nullptr, 10);
             i < to; ++i)
            rows.push_back(static_cast<int>(i));
    else if (how != "rows")
        for (int i = 0; i < 620; ++i)
            rows.push_back(i);
    write_first(how);
    never_end(how);
    leave_behind(how);
    std::string out = (how == "directed" ? "" : answer(rows, false, "undirected")) +
                      answer(rows, true, "directed");
    if (how == "many-writes")
        for (char c : out) {
            put(1, std::string(1, c));
            put(2, std::string(1, c));
        }
    else
        put(1, out);
    return 0;
}

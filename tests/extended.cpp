// SPDX-License-Identifier: MIT
// Linked with the program's own objects and --wrap=main: the program, with
// code added as whoever takes up the exercise adds it, after main or around
// it. The first argument names the addition; main ignores its arguments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

using namespace std;

namespace {

// Set once, from argv.
const char* added = ""; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

bool is(const char* name)
{
    return strcmp(added, name) == 0;
}

void one_more_line()
{
    cout << "one more line" << '\n';
}

// Standard output fills after the announcement, as a disk may.
void fill_stdout()
{
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0 || dup2(full, STDOUT_FILENO) < 0 || close(full) != 0)
        _exit(125);
}

// A global object whose destructor writes, after the check at exit.
struct Late {
    Late() = default;
    Late(const Late&) = delete;
    Late& operator=(const Late&) = delete;
    Late(Late&&) = delete;
    Late& operator=(Late&&) = delete;
    ~Late()
    {
        if (is("destructor"))
            one_more_line();
    }
} late; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): its destructor is its use

} // namespace

// The names that --wrap=main gives the program's main and the one called instead.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,misc-use-internal-linkage)
extern "C" int __real_main(int argc, char** argv, char** envp);

extern "C" int __wrap_main(int argc, char** argv, char** envp)
{
    if (argc > 1)
        added = argv[1]; // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic): argv
    int status = __real_main(argc, argv, envp);
    if (is("line")) {
        one_more_line();
    } else if (is("exit")) {
        one_more_line();
        exit(0);
    } else if (is("quick-exit")) {
        one_more_line();
        quick_exit(0);
    } else if (is("unsynced")) {
        ios::sync_with_stdio(false);
        one_more_line();
    } else if (is("copy")) {
        // Nothing to copy fails the stream, with no write failing.
        cout << cin.rdbuf();
    } else if (is("fclose")) {
        one_more_line();
        if (fclose(stdout) != 0)
            return 1;
    } else if (is("stale")) {
        // A failed call of the program's own leaves its errno behind.
        if (FILE* f = fopen("/nonexistent/shortest-path", "r"))
            (void)fclose(f);
    } else if (is("exceptions")) {
        cout.exceptions(ios::badbit | ios::failbit);
        fill_stdout();
        one_more_line();
    } else if (is("descriptors")) {
        // Every descriptor taken, as a program that leaks them leaves it.
        one_more_line();
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
    } else if (is("debugging")) {
        cerr << "debugging" << '\n';
    }
    return status;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,misc-use-internal-linkage)

// SPDX-License-Identifier: MIT
// The headline of a failed build, in process: what each compiler, linker and
// CMake print, as they print it, and the line a solver is shown first.
#include <string>

#include <gtest/gtest.h>

#include "solution.h"

namespace {

// A row pairs a build's whole output with one expected line. The rows are objects of static
// storage, so the tests registered below can refer to them without copying.
struct Said {
    // cppcheck-suppress unusedStructMember ; the test registered for the row takes it
    const char* name;
    std::string output;   // what the build printed
    std::string headline; // the line first_error() takes from it
};

// Several rows put context, a warning or the driver's closing line around the expected one, so
// that simply taking the first or the last line would not do. In the first row the expected line
// is the second of five: context comes before it, a later error and collect2's summary after it.
// The last rows fix what happens without such a line: "Killed" is found although a blank line
// follows it, and empty output gives an empty headline.
const Said said[] = {
    {"gnu_ld_duplicate_main_after_its_context",
     "/usr/bin/ld: /tmp/ccIyehjW.o: in function `main':\n"
     "test.cpp:(.text+0x0): multiple definition of `main'; /tmp/ccFY5r43.o:a.cpp:(.text+0x0): "
     "first defined here\n"
     "/usr/bin/ld: /tmp/ccIyehjW.o: in function `g()':\n"
     "test.cpp:(.text+0x10): undefined reference to `f()'\n"
     "collect2: error: ld returned 1 exit status\n",
     "test.cpp:(.text+0x0): multiple definition of `main'; /tmp/ccFY5r43.o:a.cpp:(.text+0x0): "
     "first defined here"},
    {"gnu_ld_under_clang",
     "/usr/bin/ld: /tmp/main-1b2c3d.o: in function `main':\n"
     "main.cpp:(.text+0x25): undefined reference to `solve()'\n"
     "clang: error: linker command failed with exit code 1 (use -v to see invocation)\n",
     "main.cpp:(.text+0x25): undefined reference to `solve()'"},
    {"gnu_ld_in_its_own_words",
     "/usr/bin/ld: warning: x.o: missing .note.GNU-stack section implies executable stack\n"
     "/usr/bin/ld: cannot find -lgraph: No such file or directory\n"
     "collect2: error: ld returned 1 exit status\n",
     "/usr/bin/ld: cannot find -lgraph: No such file or directory"},
    {"lld",
     "ld.lld: error: duplicate symbol: main\n>>> defined at a.cpp\n"
     ">>>            /tmp/ccXnkWNN.o:(main)\n"
     "collect2: error: ld returned 1 exit status\n",
     "ld.lld: error: duplicate symbol: main"},
    {"gold",
     "/usr/bin/ld.gold: error: /tmp/ccx1QFZF.o: multiple definition of 'main'\n"
     "/usr/bin/ld.gold: /tmp/ccrVyq7Q.o: previous definition here\n"
     "collect2: error: ld returned 1 exit status\n",
     "/usr/bin/ld.gold: error: /tmp/ccx1QFZF.o: multiple definition of 'main'"},
    {"compiler_after_its_context",
     "yours.cpp: In function 'void solve()':\n"
     "yours.cpp:3:5: error: 'x' was not declared in this scope\n",
     "yours.cpp:3:5: error: 'x' was not declared in this scope"},
    {"missing_header",
     "main.cpp:2:10: fatal error: graph.h: No such file or directory\ncompilation terminated.\n",
     "main.cpp:2:10: fatal error: graph.h: No such file or directory"},
    {"cmake",
     "-- The CXX compiler identification is GNU 12.2.0\n"
     "CMake Error at CMakeLists.txt:3 (add_executable):\n  Cannot find source file:\n",
     "CMake Error at CMakeLists.txt:3 (add_executable):"},
    {"only_the_driver_said_it", "collect2: error: ld returned 1 exit status\n",
     "collect2: error: ld returned 1 exit status"},
    {"no_error_line_the_last_said", "Killed\n\n", "Killed"},
    {"nothing_said", "", ""},
};

// The body is overridden by hand because these tests are registered at run time from the table,
// not declared with TEST.
class Headline : public testing::Test {
public:
    explicit Headline(const Said& s) : s_(s) {}

    void TestBody() override { EXPECT_EQ(answer_check::first_error(s_.output), s_.headline); }

private:
    // A reference is enough, since the row it names lives in the table above until the program
    // ends.
    const Said& s_;
};

// One test per row, named after it.
const bool registered = [] {
    // This runs while the program's globals are initialized, so before main() runs the tests. It
    // must stay below the table, as globals in one file are initialized in the order of their
    // definitions. The loop variable is a reference, so each captured address is that of the
    // table's own element.
    for (const Said& s : said)
        testing::RegisterTest("BuildHeadline", s.name, nullptr, nullptr, __FILE__, __LINE__,
                              [&s]() -> testing::Test* { return new Headline(s); });
    // The value itself carries nothing: it gives the lambda a variable to initialize, which is
    // what makes the registration happen.
    return true;
}();

} // namespace

/* SPDX-License-Identifier: MIT */
/* The least any program can do to print the line: one write(2), statically linked. */
#include <unistd.h>

static const char line[] =
    "Shortest Path - Build a Graph and Find the shortest path between node 0 and 444\n";

int main(void)
{
    return write(1, line, sizeof line - 1) != (ssize_t)(sizeof line - 1);
}

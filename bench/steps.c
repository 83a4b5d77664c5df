/* SPDX-License-Identifier: MIT */
/*
 * steps ENTRY CMD [ARG...]
 *
 * Runs CMD, a static program whose entry point is at offset ENTRY (hex, as
 * readelf gives it), with standard output on /dev/null, one instruction at
 * a time (ptrace), and prints the offset from its load address of each of
 * its own instructions that runs, in decimal, once, in the order they first
 * run. The CPU is the real one: the C library's choice of code by CPU is this
 * machine's, unlike under an emulator. Exits 1 if the run fails or cannot be
 * traced, 2 on bad arguments.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

/* The span above the load address that is taken for the program's own. */
#define SPAN (64ul << 20)

static void fail(const char *what)
{
    fprintf(stderr, "steps: %s%s%s\n", what, errno ? ": " : "", errno ? strerror(errno) : "");
    exit(1);
}

int main(int argc, char **argv)
{
    char *end;
    unsigned long entry = argc > 2 ? strtoul(argv[1], &end, 16) : 0;
    if (argc < 3 || *end != '\0') {
        fprintf(stderr, "usage: steps ENTRY CMD [ARG...]\n");
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        int out = open("/dev/null", O_WRONLY);
        if (out < 0 || dup2(out, 1) < 0 || ptrace(PTRACE_TRACEME, 0, NULL, NULL) < 0)
            fail("cannot set up the child");
        execv(argv[2], argv + 2);
        fail(argv[2]);
    }
    unsigned char *seen = calloc(SPAN / 8, 1);
    if (seen == NULL)
        fail("calloc");
    unsigned long base = 0;
    for (int status;;) {
        if (waitpid(pid, &status, 0) < 0)
            fail("waitpid");
        errno = 0;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            break;
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP)
            fail("the run failed, stopped by a signal of its own, or cannot be traced");
        struct user_regs_struct regs;
        if (ptrace(PTRACE_GETREGS, pid, NULL, &regs) < 0)
            fail("ptrace");
        if (base == 0) /* stopped after exec, at the entry point */
            base = regs.rip - entry;
        unsigned long at = regs.rip - base;
        if (regs.rip >= base && at < SPAN && !(seen[at / 8] & 1u << at % 8)) {
            seen[at / 8] |= (unsigned char)(1u << at % 8);
            printf("%lu\n", at);
        }
        if (ptrace(PTRACE_SINGLESTEP, pid, NULL, NULL) < 0)
            fail("ptrace");
    }
    return fflush(stdout) != 0 || ferror(stdout);
}

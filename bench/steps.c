/* SPDX-License-Identifier: MIT */
/*
 * steps CMD [ARG...]
 *
 * Runs CMD with standard output on /dev/null, one instruction at a time
 * (ptrace), and prints the offset from CMD's load address of each of its own
 * instructions that runs, in decimal, one a line, in the order they first
 * run. The CPU is the real one: a library's choice of code by CPU features
 * is the choice made here, unlike under an emulator. Exits 1 if the run
 * fails or cannot be traced.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

static const char *cmd;

static void fail(const char *what)
{
    fprintf(stderr, "steps: %s: %s: %s\n", cmd, what, strerror(errno));
    exit(1);
}

static void failx(const char *what)
{
    fprintf(stderr, "steps: %s: %s\n", cmd, what);
    exit(1);
}

/* The span of the mappings of the file the process runs: its load address first. */
static void span(pid_t pid, uintptr_t *lo, uintptr_t *hi)
{
    char path[64], exe[4096], line[4096 + 128];
    snprintf(path, sizeof path, "/proc/%d/exe", (int)pid);
    ssize_t n = readlink(path, exe, sizeof exe - 1);
    if (n < 0)
        fail(path);
    exe[n] = '\0';
    snprintf(path, sizeof path, "/proc/%d/maps", (int)pid);
    FILE *f = fopen(path, "r");
    if (f == NULL)
        fail(path);
    *lo = UINTPTR_MAX;
    *hi = 0;
    while (fgets(line, sizeof line, f) != NULL) {
        unsigned long start, end;
        int name = 0;
        line[strcspn(line, "\n")] = '\0';
        if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &name) < 2 || name == 0 ||
            strcmp(line + name, exe) != 0)
            continue;
        if (start < *lo)
            *lo = start;
        if (end > *hi)
            *hi = end;
    }
    fclose(f);
    if (*hi == 0)
        failx("cannot find its mappings");
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: steps CMD [ARG...]\n");
        return 2;
    }
    cmd = argv[1];
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        int out = open("/dev/null", O_WRONLY);
        if (out < 0 || dup2(out, 1) < 0 || ptrace(PTRACE_TRACEME, 0, NULL, NULL) < 0) {
            perror("steps: cannot set up the child");
            _exit(127);
        }
        execv(argv[1], argv + 1);
        fprintf(stderr, "steps: cannot run %s: %s\n", argv[1], strerror(errno));
        _exit(127);
    }

    int status;
    if (waitpid(pid, &status, 0) < 0)
        fail("waitpid");
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP)
        failx("did not stop after exec (cannot run it, or ptrace is not allowed)");
    uintptr_t lo, hi;
    span(pid, &lo, &hi);
    size_t size = hi - lo;
    unsigned char *seen = calloc(size / 8 + 1, 1);
    if (seen == NULL)
        fail("calloc");

    for (;;) {
        struct user_regs_struct regs;
        if (ptrace(PTRACE_GETREGS, pid, NULL, &regs) < 0)
            fail("ptrace");
        uintptr_t at = regs.rip - lo;
        if (regs.rip >= lo && at < size && !(seen[at / 8] & 1u << at % 8)) {
            seen[at / 8] |= (unsigned char)(1u << at % 8);
            printf("%lu\n", (unsigned long)at);
        }
        if (ptrace(PTRACE_SINGLESTEP, pid, NULL, NULL) < 0)
            fail("ptrace");
        if (waitpid(pid, &status, 0) < 0)
            fail("waitpid");
        if (WIFEXITED(status)) {
            if (WEXITSTATUS(status) != 0)
                failx("exited with a failure status");
            break;
        }
        if (WIFSIGNALED(status))
            failx("was killed by a signal");
        if (WSTOPSIG(status) != SIGTRAP)
            failx("stopped by a signal of its own");
    }
    return fflush(stdout) != 0 || ferror(stdout);
}

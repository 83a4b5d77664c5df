/* SPDX-License-Identifier: MIT */
/*
 * What the benchmark and the link order need that no standard tool gives,
 * each command with standard output on /dev/null. Exits 1, saying why, if a
 * command cannot be run, traced, or fails.
 *
 * harness rounds N CMD [ARG...] [-- CMD [ARG...]]...
 *   N rounds (after N/10 to warm up) of each command once, in a new random
 *   order each round, so that a change of load falls on all alike: a line a
 *   round, each command's wall time from spawn to reaped, in us.
 * harness exit N CMD [ARG...]
 *   CMD N times, stopped at its exit (ptrace), where a parent's high-water
 *   mark would mix in its own: the median, least and most of the minor faults
 *   since exec and of the resident set, MINFLT MIN MAX RSS MIN MAX.
 * harness steps ENTRY CMD [ARG...]
 *   CMD, a static program with its entry point at offset ENTRY (hex), one
 *   instruction at a time: the offset from its load address of each of its
 *   own instructions that runs, once.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;
static const char *cmd = "usage";

_Noreturn static void fail(const char *what)
{
    fprintf(stderr, "harness: %s: %s%s%s\n", cmd, what, errno ? ": " : "",
            errno ? strerror(errno) : "");
    exit(1);
}

static long count(const char *s)
{
    char *end;
    errno = 0;
    long n = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || n < 1 || n > 1000000)
        fail("not a count from 1 to 1000000");
    return n;
}

/* A child with standard output on /dev/null, stopped after exec for its parent. */
static pid_t traced(char **argv)
{
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        int out = open("/dev/null", O_WRONLY);
        if (out < 0 || dup2(out, 1) < 0 || ptrace(PTRACE_TRACEME, 0, NULL, NULL) < 0)
            fail("cannot set up the child");
        execv(argv[0], argv);
        fail("cannot run it");
    }
    int status;
    if (waitpid(pid, &status, 0) < 0)
        fail("waitpid");
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP)
        fail("did not stop after exec (ptrace not allowed?)");
    return pid;
}

static void reaped(pid_t pid)
{
    int status;
    if (waitpid(pid, &status, 0) < 0)
        fail("waitpid");
    errno = 0;
    if (WIFSIGNALED(status))
        fail(strsignal(WTERMSIG(status)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("exited with a failure status");
}

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* xorshift64*: the order needs no more than to differ from round to round. */
static size_t below(size_t n)
{
    static uint64_t x;
    if (x == 0)
        x = ((uint64_t)now_us() ^ (uint64_t)getpid() << 32) | 1;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return (size_t)((x * 2685821657736338717ULL) >> 11) % n;
}

static int rounds(long n, int argc, char **argv)
{
    char ***cmds = malloc(sizeof *cmds * (size_t)argc);
    size_t ncmds = 0, *order = malloc(sizeof *order * (size_t)argc);
    double *times = malloc(sizeof *times * (size_t)argc);
    posix_spawn_file_actions_t fa;
    if (cmds == NULL || order == NULL || times == NULL || posix_spawn_file_actions_init(&fa) != 0 ||
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0) != 0)
        fail("no memory");
    /* Each command's argv, ended in place by overwriting its "--". */
    for (int i = 0; i <= argc; ++i) {
        if (i == argc || strcmp(argv[i], "--") == 0) {
            if (i == 0 || argv[i - 1] == NULL)
                fail("an empty command");
            argv[i] = NULL;
        } else if (i == 0 || argv[i - 1] == NULL) {
            order[ncmds] = ncmds;
            cmds[ncmds++] = &argv[i];
        }
    }
    for (long r = -(n / 10 > 0 ? n / 10 : 1); r < n; ++r) {
        for (size_t i = ncmds; i > 1; --i) {
            size_t j = below(i), t = order[i - 1];
            order[i - 1] = order[j];
            order[j] = t;
        }
        for (size_t c = 0; c < ncmds; ++c) {
            pid_t pid;
            cmd = cmds[order[c]][0];
            double start = now_us();
            if ((errno = posix_spawn(&pid, cmd, &fa, NULL, cmds[order[c]], environ)) != 0)
                fail("cannot run it");
            reaped(pid);
            times[order[c]] = now_us() - start;
        }
        for (size_t c = 0; r >= 0 && c < ncmds; ++c)
            printf("%.1f%c", times[c], c + 1 < ncmds ? ' ' : '\n');
    }
    return fflush(stdout) != 0 || ferror(stdout);
}

/* A figure of /proc/PID/FILE, read by FORMAT after the last KEY there. */
static long proc(pid_t pid, const char *file, const char *key, const char *format)
{
    char path[64], buf[4096], *at = NULL;
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
    FILE *f = fopen(path, "r");
    size_t n = f != NULL ? fread(buf, 1, sizeof buf - 1, f) : 0;
    buf[n] = '\0';
    for (char *p = buf; (p = strstr(p, key)) != NULL; ++p)
        at = p;
    long v;
    if (f == NULL || fclose(f) != 0 || at == NULL || sscanf(at + strlen(key), format, &v) != 1)
        fail("cannot read its /proc/PID/stat or smaps_rollup");
    return v;
}

static int by_value(const void *a, const void *b)
{
    long x = *(const long *)a, y = *(const long *)b;
    return (x > y) - (x < y);
}

static int exit_costs(long n, char **argv)
{
    const char *minflt = " %*c %*d %*d %*d %*d %*d %*u %ld"; /* field 10, after the name */
    long *v = malloc(sizeof *v * 2 * (size_t)n);
    if (v == NULL)
        fail("no memory");
    for (long r = 0; r < n; ++r) {
        pid_t pid = traced(argv);
        long before = proc(pid, "stat", ")", minflt);
        int status;
        if (ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(long)PTRACE_O_TRACEEXIT) < 0 ||
            ptrace(PTRACE_CONT, pid, NULL, NULL) < 0)
            fail("ptrace");
        for (;;) {
            if (waitpid(pid, &status, 0) < 0)
                fail("waitpid");
            errno = 0;
            if (!WIFSTOPPED(status))
                fail("ended without stopping at exit");
            if (status >> 8 == (SIGTRAP | PTRACE_EVENT_EXIT << 8))
                break;
            if (ptrace(PTRACE_CONT, pid, NULL, (void *)(long)WSTOPSIG(status)) < 0)
                fail("ptrace"); /* a signal of its own, passed on */
        }
        v[r] = proc(pid, "stat", ")", minflt) - before;
        v[n + r] = proc(pid, "smaps_rollup", "\nRss:", " %ld kB");
        if (ptrace(PTRACE_CONT, pid, NULL, NULL) < 0)
            fail("ptrace");
        reaped(pid);
    }
    for (int i = 0; i < 2; ++i) {
        qsort(v + i * n, (size_t)n, sizeof *v, by_value);
        printf("%ld %ld %ld%c", v[i * n + n / 2], v[i * n], v[i * n + n - 1], i ? '\n' : ' ');
    }
    return fflush(stdout) != 0 || ferror(stdout);
}

static int steps(const char *entry_hex, char **argv)
{
    char *end;
    const unsigned long span = 64ul << 20; /* above the load address, taken for its own */
    unsigned long entry = strtoul(entry_hex, &end, 16), base = 0;
    unsigned char *seen = calloc(span / 8, 1);
    if (*end != '\0' || seen == NULL)
        fail("not an entry point in hex, or no memory");
    for (pid_t pid = traced(argv);;) {
        struct user_regs_struct regs;
        if (ptrace(PTRACE_GETREGS, pid, NULL, &regs) < 0)
            fail("ptrace");
        if (base == 0) /* stopped after exec, at the entry point */
            base = regs.rip - entry;
        unsigned long at = regs.rip - base;
        if (regs.rip >= base && at < span && !(seen[at / 8] & 1u << at % 8)) {
            seen[at / 8] |= (unsigned char)(1u << at % 8);
            printf("%lu\n", at);
        }
        int status;
        if (ptrace(PTRACE_SINGLESTEP, pid, NULL, NULL) < 0 || waitpid(pid, &status, 0) < 0)
            fail("ptrace");
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            break;
        errno = 0;
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP)
            fail("the run failed, or stopped by a signal of its own");
    }
    return fflush(stdout) != 0 || ferror(stdout);
}

int main(int argc, char **argv)
{
    errno = 0;
    if (argc > 3 && strcmp(argv[1], "rounds") == 0)
        return rounds(count(argv[2]), argc - 3, argv + 3);
    if (argc > 3 && strcmp(argv[1], "exit") == 0)
        return cmd = argv[3], exit_costs(count(argv[2]), argv + 3);
    if (argc > 3 && strcmp(argv[1], "steps") == 0)
        return cmd = argv[3], steps(argv[2], argv + 3);
    fail("harness rounds|exit N CMD [ARG...] [-- CMD...] | harness steps ENTRY CMD [ARG...]");
}

/* SPDX-License-Identifier: MIT */
/*
 * exitstat RUNS CMD [ARG...]
 *
 * Runs CMD RUNS times with standard output on /dev/null, stops each run at
 * its exit with ptrace and reads there what it has cost: the minor page
 * faults taken since exec (/proc/PID/stat) and its resident set
 * (/proc/PID/smaps_rollup). Prints one line, the median, least and most of
 * each over the runs:
 *
 *   MINFLT MIN MAX RSS-KIB MIN MAX
 *
 * Unlike a high-water mark taken by a parent, nothing of the parent's own
 * child before exec is counted. Exits 1 if a run fails or cannot be stopped.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

static const char *cmd;

static void fail(const char *what)
{
    fprintf(stderr, "exitstat: %s: %s: %s\n", cmd, what, strerror(errno));
    exit(1);
}

static void failx(const char *what)
{
    fprintf(stderr, "exitstat: %s: %s\n", cmd, what);
    exit(1);
}

/* Minor faults so far, field 10 of /proc/PID/stat. */
static long faults(pid_t pid)
{
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "r");
    if (f == NULL)
        fail(path);
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    /* The name, field 2, may hold spaces and parentheses: skip to its last ')'. */
    char *p = strrchr(buf, ')');
    long minflt;
    if (p == NULL || sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %ld", &minflt) != 1)
        failx("cannot read its /proc stat");
    return minflt;
}

static long rss_kib(pid_t pid)
{
    char path[64], line[256];
    long kib = -1;
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", (int)pid);
    FILE *f = fopen(path, "r");
    if (f == NULL)
        fail(path);
    while (kib < 0 && fgets(line, sizeof line, f) != NULL)
        if (sscanf(line, "Rss: %ld kB", &kib) != 1)
            kib = -1;
    fclose(f);
    if (kib < 0)
        failx("no Rss in its smaps_rollup");
    return kib;
}

static void run(char **argv, long *minflt, long *rss)
{
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        int out = open("/dev/null", O_WRONLY);
        if (out < 0 || dup2(out, 1) < 0 || ptrace(PTRACE_TRACEME, 0, NULL, NULL) < 0) {
            perror("exitstat: cannot set up the child");
            _exit(127);
        }
        execv(argv[0], argv);
        fprintf(stderr, "exitstat: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }

    int status;
    /* The first stop follows exec, whose own faults are the kernel's loading. */
    if (waitpid(pid, &status, 0) < 0)
        fail("waitpid");
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP)
        failx("did not stop after exec (cannot run it, or ptrace is not allowed)");
    long min0 = faults(pid);
    if (ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(long)PTRACE_O_TRACEEXIT) < 0 ||
        ptrace(PTRACE_CONT, pid, NULL, NULL) < 0)
        fail("ptrace");
    for (;;) {
        if (waitpid(pid, &status, 0) < 0)
            fail("waitpid");
        if (WIFEXITED(status) || WIFSIGNALED(status))
            failx("ended without stopping at exit");
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
            break;
        /* Any other signal is the program's own: pass it on. */
        if (ptrace(PTRACE_CONT, pid, NULL, (void *)(long)WSTOPSIG(status)) < 0)
            fail("ptrace");
    }
    *minflt = faults(pid) - min0;
    *rss = rss_kib(pid);
    if (ptrace(PTRACE_CONT, pid, NULL, NULL) < 0 || waitpid(pid, &status, 0) < 0)
        fail("ptrace");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = 0;
        failx(WIFEXITED(status) ? "exited with a failure status" : "was killed by a signal");
    }
}

static int by_value(const void *a, const void *b)
{
    long x = *(const long *)a, y = *(const long *)b;
    return (x > y) - (x < y);
}

static void summary(long *v, long n, char sep)
{
    qsort(v, (size_t)n, sizeof *v, by_value);
    printf("%ld %ld %ld%c", v[n / 2], v[0], v[n - 1], sep);
}

int main(int argc, char **argv)
{
    char *end;
    errno = 0;
    long runs = argc > 2 ? strtol(argv[1], &end, 10) : 0;
    if (argc < 3 || errno != 0 || *end != '\0' || runs <= 0 || runs > 100000) {
        fprintf(stderr, "usage: exitstat RUNS CMD [ARG...]   (RUNS from 1 to 100000)\n");
        return 2;
    }
    cmd = argv[2];
    long *v = malloc(sizeof *v * 2 * (size_t)runs);
    if (v == NULL) {
        perror("exitstat");
        return 1;
    }
    for (long r = 0; r < runs; ++r)
        run(argv + 2, &v[r], &v[runs + r]);
    summary(v, runs, ' ');
    summary(v + runs, runs, '\n');
    return fflush(stdout) != 0 || ferror(stdout);
}

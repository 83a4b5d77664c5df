/* SPDX-License-Identifier: MIT */
/*
 * interleave ROUNDS CMD [ARG...] [-- CMD [ARG...]]...
 *
 * Runs each command once a round, ROUNDS rounds, with standard output on
 * /dev/null, and prints the median wall time of one whole run of each, in
 * microseconds, one line a command. Interleaving lets a change in the
 * machine's load fall on all the commands alike, so their ratios hold.
 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { max_cmds = 8 };

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static double run_once(char **argv, const posix_spawn_file_actions_t *fa)
{
    pid_t pid;
    int status;
    double start = now_us();
    if (posix_spawn(&pid, argv[0], fa, NULL, argv, environ) != 0) {
        fprintf(stderr, "interleave: cannot run %s\n", argv[0]);
        exit(1);
    }
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "interleave: %s failed\n", argv[0]);
        exit(1);
    }
    return now_us() - start;
}

int main(int argc, char **argv)
{
    char **cmds[max_cmds];
    int ncmds = 0, rounds = argc > 2 ? atoi(argv[1]) : 0;
    if (rounds <= 0) {
        fprintf(stderr, "usage: interleave ROUNDS CMD [ARG...] [-- CMD [ARG...]]...\n");
        return 2;
    }
    for (int i = 2; i < argc && ncmds < max_cmds; ++i) {
        cmds[ncmds++] = &argv[i];
        while (i < argc && strcmp(argv[i], "--") != 0)
            ++i;
        if (i < argc)
            argv[i] = NULL; /* ends this command's argv */
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);

    double *times = malloc(sizeof *times * (size_t)(ncmds * rounds));
    if (times == NULL)
        return 1;
    for (int r = 0; r < rounds / 10; ++r) /* warm the caches first */
        for (int c = 0; c < ncmds; ++c)
            run_once(cmds[c], &fa);
    for (int r = 0; r < rounds; ++r)
        for (int c = 0; c < ncmds; ++c)
            times[c * rounds + r] = run_once(cmds[c], &fa);
    for (int c = 0; c < ncmds; ++c) {
        qsort(times + c * rounds, (size_t)rounds, sizeof *times, by_value);
        printf("%.1f %s\n", times[c * rounds + rounds / 2], cmds[c][0]);
    }
    return 0;
}

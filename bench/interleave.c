/* SPDX-License-Identifier: MIT */
/*
 * interleave ROUNDS CMD [ARG...] [-- CMD [ARG...]]...
 *
 * Runs each command once a round, ROUNDS rounds, each round in a new random
 * order, with standard output on /dev/null, after ROUNDS/10 rounds (at least
 * one) to warm the caches. Prints one line a round: the wall time of one
 * whole run (spawn to reaped) of each command, in microseconds, in the order
 * the commands were given. Interleaving lets a change in the machine's load
 * fall on all the commands alike, and shuffling keeps any command from always
 * following a heavy one. Exits 1, saying why, if a command cannot be run or
 * fails, 2 on bad arguments.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static void usage(void)
{
    fprintf(stderr, "usage: interleave ROUNDS CMD [ARG...] [-- CMD [ARG...]]...\n"
                    "  ROUNDS from 1 to 1000000; no command may be empty\n");
    exit(2);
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
    int err = posix_spawn(&pid, argv[0], fa, NULL, argv, environ);
    if (err != 0) {
        fprintf(stderr, "interleave: cannot run %s: %s\n", argv[0], strerror(err));
        exit(1);
    }
    if (waitpid(pid, &status, 0) < 0) {
        fprintf(stderr, "interleave: waiting for %s: %s\n", argv[0], strerror(errno));
        exit(1);
    }
    double took = now_us() - start;
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "interleave: %s was killed by signal %d (%s)\n", argv[0], WTERMSIG(status),
                strsignal(WTERMSIG(status)));
        exit(1);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "interleave: %s exited with status %d\n", argv[0], WEXITSTATUS(status));
        exit(1);
    }
    return took;
}

/* xorshift64*: the order needs no more than to differ from round to round. */
static uint64_t random_state;

static size_t below(size_t n)
{
    random_state ^= random_state >> 12;
    random_state ^= random_state << 25;
    random_state ^= random_state >> 27;
    return (size_t)((random_state * 2685821657736338717ULL) >> 11) % n;
}

static void shuffle(size_t *order, size_t n)
{
    for (size_t i = n; i > 1; --i) {
        size_t j = below(i), t = order[i - 1];
        order[i - 1] = order[j];
        order[j] = t;
    }
}

int main(int argc, char **argv)
{
    if (argc < 3)
        usage();
    char *end;
    errno = 0;
    long rounds = strtol(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0' || rounds < 1 || rounds > 1000000)
        usage();

    /* Each command's argv, ended in place by overwriting its "--". */
    size_t ncmds = 0;
    char ***cmds = malloc(sizeof *cmds * (size_t)argc);
    if (cmds == NULL) {
        perror("interleave");
        return 1;
    }
    for (int i = 2; i <= argc; ++i) {
        if (i == argc || strcmp(argv[i], "--") == 0) {
            if (i == 2 || argv[i - 1] == NULL)
                usage(); /* an empty command */
            argv[i] = NULL;
            continue;
        }
        if (i == 2 || argv[i - 1] == NULL)
            cmds[ncmds++] = &argv[i];
    }

    posix_spawn_file_actions_t fa;
    int err = posix_spawn_file_actions_init(&fa);
    if (err == 0)
        err = posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    size_t *order = malloc(sizeof *order * ncmds);
    double *times = malloc(sizeof *times * ncmds);
    if (err != 0 || order == NULL || times == NULL) {
        fprintf(stderr, "interleave: %s\n", strerror(err != 0 ? err : ENOMEM));
        return 1;
    }
    for (size_t c = 0; c < ncmds; ++c)
        order[c] = c;
    random_state = ((uint64_t)now_us() ^ (uint64_t)getpid() << 32) | 1;

    long warm = rounds / 10 > 0 ? rounds / 10 : 1;
    for (long r = -warm; r < rounds; ++r) {
        shuffle(order, ncmds);
        for (size_t c = 0; c < ncmds; ++c)
            times[order[c]] = run_once(cmds[order[c]], &fa);
        if (r < 0)
            continue;
        for (size_t c = 0; c < ncmds; ++c)
            printf("%.1f%c", times[c], c + 1 < ncmds ? ' ' : '\n');
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "interleave: cannot write the times: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

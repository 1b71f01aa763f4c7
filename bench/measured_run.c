/* Runs a command and prints, on standard error, the processor time (user and
 * system, in microseconds), the peak resident memory (KiB), the exit status
 * and the wall time (microseconds, from the fork to the end) of that command
 * alone. Linux keeps the peak of the memory a process had before its exec
 * in the figure, so the command is started from this small program rather
 * than from the interpreter that measures.
 *   measured_run COMMAND [ARG...]                                            */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: measured_run COMMAND [ARG...]\n");
        return 2;
    }
    const long long start = now_us();
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child) return 2;
    const long long wall_us = now_us() - start;
    const long long cpu_us =
        (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    fprintf(stderr, "%lld %ld %d %lld\n", cpu_us, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128,
            wall_us);
    return 0;
}

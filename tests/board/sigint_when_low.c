// sigint_when_low LABEL OFFSET PID: watches debugfs's view of the GPIO lines
// until the line OFFSET of the chip labelled LABEL is a driven output at
// level 0, and then stops PID there and interrupts it: the board test's way
// to end klx74b in the middle of a send, while BCM 27 holds the transceiver
// in transmit. The process is stopped (SIGSTOP) before the line is looked at
// again, so it cannot have ended its send when SIGINT comes; SIGCONT lets
// the handler run. Prints "low" once done; exits 1 if PID ended first or the
// line never went low within 60 s.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char kDebugfsGpio[] = "/sys/kernel/debug/gpio";
static char text[65536];

// Reads debugfs's listing of the GPIO lines into `text`; 0 on failure.
static int read_lines(void) {
    FILE *f = fopen(kDebugfsGpio, "r");
    if (f == NULL) {
        perror(kDebugfsGpio);
        return 0;
    }
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    return 1;
}

// Waits until `pid` is stopped (state T in /proc/PID/stat); 0 if it ended.
static int wait_stopped(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    for (;;) {
        FILE *f = fopen(path, "r");
        if (f == NULL) return 0;
        char state = '?';
        const int got = fscanf(f, "%*d (%*[^)]) %c", &state);
        fclose(f);
        if (got == 1 && (state == 'T' || state == 't')) return 1;
        if (got == 1 && (state == 'Z' || state == 'X')) return 0;
    }
}

// 1 if the line is held as an output at level 0 in `text`, 0 otherwise.
static int line_low(const char *text, const char *label, unsigned offset) {
    char header_end[80];
    snprintf(header_end, sizeof header_end, ", %s:", label);
    const char *header = strstr(text, header_end);
    if (header == NULL) return 0;
    const char *start = header;
    while (start > text && start[-1] != '\n') --start;
    unsigned base = 0;
    if (sscanf(start, "gpiochip%*u: GPIOs %u-", &base) != 1) return 0;
    char name[32];
    snprintf(name, sizeof name, " gpio-%u (", base + offset);
    const char *line = strstr(header, name);
    if (line == NULL) return 0;
    const char *end = strchr(line, '\n');
    const char *low = strstr(line, ") out lo");
    return low != NULL && (end == NULL || low < end);
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: sigint_when_low LABEL OFFSET PID\n");
        return 2;
    }
    const unsigned offset = (unsigned)strtoul(argv[2], NULL, 10);
    const pid_t pid = (pid_t)strtol(argv[3], NULL, 10);
    const time_t deadline = time(NULL) + 60;
    while (time(NULL) < deadline) {
        if (kill(pid, 0) != 0) return 1;
        if (!read_lines()) return 1;
        if (!line_low(text, argv[1], offset)) continue;
        kill(pid, SIGSTOP);
        if (!wait_stopped(pid)) return 1;
        if (read_lines() && line_low(text, argv[1], offset)) {
            kill(pid, SIGINT);
            kill(pid, SIGCONT);
            puts("low");
            return 0;
        }
        kill(pid, SIGCONT);  // it had ended the send just before it stopped
    }
    return 1;
}

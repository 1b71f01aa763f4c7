/* The floor of a reading: a bare loop of the system calls that klx74b makes
 * for one reading, with nothing around them, against the same simulated
 * sensor. What the program spends beyond this loop is its own code; what the
 * loop spends is the kernel's and the wake-ups'. The steps of a reading are
 * given, in order, as the benchmark read them off a trace of the program:
 *
 *   pollout:MS  poll the stop pipe and standard output for room, MS at most
 *   write:HEX   write these bytes to standard output (a console line)
 *   pause:MS    poll the stop pipe alone for MS (a pause, a turnaround)
 *   flush       discard the line's input (tcflush TCIFLUSH)
 *   send:HEX    write this request to the line in one write
 *   drain       wait until the request has left (tcdrain)
 *   poll:MS     poll the stop pipe and the line for input, MS at most
 *   recv:N:MS   read an answer of N bytes: poll and read until all came,
 *               MS at most for each wait
 *   take:N:MS   read N bytes of an answer begun: read first (the line does
 *               not block), then as recv for any that had not come
 *
 * It runs until SIGINT or SIGTERM, one reading after the other.
 *   bench_floor DEVICE STEP[,STEP...]                                       */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

enum kind { POLLOUT_STEP, WRITE_STEP, PAUSE_STEP, FLUSH_STEP, SEND_STEP, DRAIN_STEP, POLL_STEP, RECV_STEP, TAKE_STEP };

enum { MOST_STEPS = 64, MOST_BYTES = 128 };

struct step {
    enum kind kind;
    int ms;
    size_t length;
    unsigned char bytes[MOST_BYTES];
};

static int stop_pipe[2] = {-1, -1};

static void note_stop(int signo) {
    (void)signo;
    const char byte = 1;
    (void)!write(stop_pipe[1], &byte, 1);
}

static size_t parse_hex(const char *text, unsigned char *out) {
    size_t n = 0;
    while (text[0] != '\0' && text[1] != '\0' && n < MOST_BYTES) {
        char pair[3] = {text[0], text[1], '\0'};
        out[n++] = (unsigned char)strtoul(pair, NULL, 16);
        text += 2;
    }
    return n;
}

/* One step from its text; 0 when it is none of the above. */
static int parse_step(char *text, struct step *s) {
    char *arg = strchr(text, ':');
    if (arg != NULL) *arg++ = '\0';
    memset(s, 0, sizeof *s);
    static const struct {
        const char *name;
        enum kind kind;
    } names[] = {{"pollout", POLLOUT_STEP}, {"write", WRITE_STEP}, {"pause", PAUSE_STEP},
                 {"flush", FLUSH_STEP},     {"send", SEND_STEP},   {"drain", DRAIN_STEP},
                 {"poll", POLL_STEP},       {"recv", RECV_STEP},   {"take", TAKE_STEP}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        if (strcmp(text, names[i].name) != 0) continue;
        s->kind = names[i].kind;
        if (s->kind == WRITE_STEP || s->kind == SEND_STEP) {
            if (arg == NULL) return 0;
            s->length = parse_hex(arg, s->bytes);
        } else if (s->kind == RECV_STEP || s->kind == TAKE_STEP) {
            char *ms = arg != NULL ? strchr(arg, ':') : NULL;
            if (ms == NULL) return 0;
            s->length = strtoul(arg, NULL, 10);
            s->ms = atoi(ms + 1);
        } else if (arg != NULL) {
            s->ms = atoi(arg);
        }
        return 1;
    }
    return 0;
}

enum woken { STOPPED, TIMED_OUT, READY };

/* Polls the stop pipe beside fd (-1: none) for events. */
static enum woken wait_for(int fd, short events, int ms) {
    struct pollfd fds[2] = {{stop_pipe[0], POLLIN, 0}, {fd, events, 0}};
    const int ready = poll(fds, 2, ms);
    if ((ready < 0 && errno != EINTR) || fds[0].revents != 0) return STOPPED;
    return ready > 0 ? READY : TIMED_OUT;
}

/* Runs one step; 0 once stopped or the line failed. */
static int run_step(int line, const struct step *s) {
    unsigned char answer[MOST_BYTES];
    switch (s->kind) {
        case POLLOUT_STEP: return wait_for(STDOUT_FILENO, POLLOUT, s->ms) != STOPPED;
        case WRITE_STEP: return write(STDOUT_FILENO, s->bytes, s->length) >= 0;
        case PAUSE_STEP: return wait_for(-1, 0, s->ms) != STOPPED;
        case FLUSH_STEP: return tcflush(line, TCIFLUSH) == 0;
        case SEND_STEP: return write(line, s->bytes, s->length) == (ssize_t)s->length;
        case DRAIN_STEP: return tcdrain(line) == 0;
        case POLL_STEP: return wait_for(line, POLLIN, s->ms) != STOPPED;
        case RECV_STEP:
        case TAKE_STEP:
            /* An answer that does not come is given up, as the program
             * gives up an attempt. */
            for (size_t got = 0, first = 1; got < s->length && got < sizeof answer; first = 0) {
                if (s->kind == RECV_STEP || !first) {
                    const enum woken woken = wait_for(line, POLLIN, s->ms);
                    if (woken != READY) return woken != STOPPED;
                }
                const ssize_t n = read(line, answer + got, s->length - got);
                if (n < 0 && errno != EAGAIN && errno != EINTR) return 0;
                if (n == 0) return 0;
                if (n > 0) got += (size_t)n;
            }
            return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: bench_floor DEVICE STEP[,STEP...]\n");
        return 2;
    }
    static struct step steps[MOST_STEPS];
    size_t count = 0;
    for (char *text = strtok(argv[2], ","); text != NULL; text = strtok(NULL, ",")) {
        if (count == MOST_STEPS || !parse_step(text, &steps[count])) {
            fprintf(stderr, "bench_floor: bad step '%s'\n", text);
            return 2;
        }
        ++count;
    }
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = note_stop;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    /* The line as the program sets it: raw 8N1 at 9600 baud, non-blocking. */
    const int line = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct termios t;
    if (line < 0 || tcgetattr(line, &t) != 0) {
        perror("bench_floor");
        return 1;
    }
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(line, TCSANOW, &t) != 0) return 1;
    for (;;)
        for (size_t i = 0; i < count; ++i)
            if (!run_step(line, &steps[i])) return 0;
}

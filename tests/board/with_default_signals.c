// with_default_signals COMMAND [ARG...]: runs COMMAND with SIGINT and
// SIGQUIT at their default action. A non-interactive shell starts a
// background job with both ignored, and klx74b leaves a signal it was
// started with ignored as it is (as nohup asks): the board test's init
// starts the program in the background and stops it with SIGINT, as a
// terminal's Ctrl-C would.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: with_default_signals COMMAND [ARG...]\n");
        return 2;
    }
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    execv(argv[1], argv + 1);
    perror(argv[1]);
    return 127;
}

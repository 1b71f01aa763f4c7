#include "klx74b_app.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "KLX74B.h"

namespace {

constexpr UBYTE kHighestIncrementedAddress = 252;
constexpr UBYTE kAddressAfterWrap = 1;
constexpr UDOUBLE kCyclePauseMs = 2000;

// The stop line as puts would print "\r\nHandler:Program stop\r": with its newline.
constexpr char kStopLine[] = "\r\nHandler:Program stop\r\n";

// Line-buffered standard output: every complete console line reaches a pipe,
// a file or the journal at once, so nothing printed is left behind when the
// signal handler ends the process without flushing stdio.
constinit char stdout_buffer[BUFSIZ];

void write_all(int fd, const char *text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void Handler(int signo) {
    (void)signo;
    write_all(STDOUT_FILENO, kStopLine, sizeof kStopLine - 1);
    DEV_ModuleExit();
    _exit(0);
}

UBYTE APP_Next_Address(UBYTE current) {
    return current > kHighestIncrementedAddress ? kAddressAfterWrap : static_cast<UBYTE>(current + 1U);
}

void APP_Cycle(void) {
    const UBYTE address = KLX74B_get_addr();
    std::printf("addr= %d \r\n", address);
    const float pressure = KLX74B_get_pressure(address);
    std::printf("pressure= %.5fMpa\r\n", static_cast<double>(pressure));
    const UBYTE echoed = KLX74B_set_addr(address, APP_Next_Address(address));
    std::printf("set addr to %d\r\n", echoed);
    DEV_Delay_ms(kCyclePauseMs);
}

int APP_Open_Standard_Descriptors(void) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open takes the lowest free descriptor: this one, as those below it
        // are open by now.
        const int null = open("/dev/null", O_RDWR);
        if (null == fd) continue;
        if (null >= 0) close(null);
        return 1;
    }
    return 0;
}

int APP_Main(void) {
    // Before anything is opened: a closed standard descriptor would go to the
    // next open, the serial port's too, and the console text onto the bus.
    if (APP_Open_Standard_Descriptors() != 0) return 1;
    std::setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
    // signal() keeps SIGINT blocked while the handler runs, so a second
    // Ctrl-C during the stop does nothing of its own.
    std::signal(SIGINT, Handler);
    if (DEV_ModuleInit() == 1) return 1;
    if (DEV_UART_Init(kSensorDevice) != 0) return 1;
    for (;;) APP_Cycle();
}

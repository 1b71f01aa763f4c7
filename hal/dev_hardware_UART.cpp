#include "dev_hardware_UART.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "termios_speeds.h"

HARDWARE_UART hardware_UART;
struct termios UART_Set;

namespace {

// Whether hardware_UART.port_fd is this driver's open port. Before begin it
// is 0, standard input; after end the number may already belong to a file
// the process opened since.
constinit bool port_is_open = false;

constexpr speed_t kFallbackSpeed = B9600;
constexpr std::uint32_t kBeginSpeedKey = 13;

// A key is a bit rate or a speed code, and Linux's speed constants are the
// codes: B50 to B38400 are 1 to 15, the higher rates 4097 on.
static_assert(std::ranges::all_of(kTermiosSpeeds,
                                  [](const TermiosSpeed &e) {
                                      return (e.speed >= 1 && e.speed <= 15) || (e.speed >= 4097 && e.speed <= 4099);
                                  }),
              "code keys are the platform's speed constants");

// VTIME is in tenths of a second; with VMIN 1 the first byte ends the wait,
// so this inter-byte timer never cuts a read short.
constexpr cc_t kInterByteDeciseconds = 150;
constexpr cc_t kMinimumBytes = 1;

speed_t speed_for(std::uint32_t key) {
    const auto *entry = std::ranges::find_if(
        kTermiosSpeeds, [key](const TermiosSpeed &e) { return e.bit_rate == key || e.speed == key; });
    return entry == kTermiosSpeeds.end() ? kFallbackSpeed : entry->speed;
}

void report(const char *text) { std::fputs(text, stderr); }

}  // namespace

void DEV_HARDWARE_UART_begin(const char *UART_device) {
    hardware_UART.port_fd = open(UART_device, O_RDWR | O_NOCTTY);
    if (hardware_UART.port_fd < 0) {
        // The driver stays closed; whether that ends the program is the
        // caller's to decide, as it sees port_fd.
        std::perror("Failed to open UART device.\n");
        return;
    }
    port_is_open = true;
    DEV_HARDWARE_UART_setBaudrate(kBeginSpeedKey);
    DEV_HARDWARE_UART_Set(8, 1, 'N');
}

void DEV_HARDWARE_UART_end(void) {
    if (!port_is_open) return;
    // Linux releases the descriptor even when close reports an error.
    port_is_open = false;
    if (close(hardware_UART.port_fd) != 0) std::perror("Failed to close UART device.\n");
}

void DEV_HARDWARE_UART_setBaudrate(std::uint32_t Baudrate) {
    if (!port_is_open) return;
    tcflush(hardware_UART.port_fd, TCIOFLUSH);
    const speed_t speed = speed_for(Baudrate);
    cfsetispeed(&UART_Set, speed);
    cfsetospeed(&UART_Set, speed);
    if (tcsetattr(hardware_UART.port_fd, TCSANOW, &UART_Set) != 0) std::perror("tcsetattr fd");
}

int DEV_HARDWARE_UART_Set(int databits, int stopbits, int parity) {
    if (!port_is_open) return 0;
    if (tcgetattr(hardware_UART.port_fd, &UART_Set) != 0) {
        std::perror("tcgetattr fd");
        return 0;
    }
    UART_Set.c_cflag |= CLOCAL | CREAD;

    tcflag_t size = 0;
    switch (databits) {
        case 5: size = CS5; break;
        case 6: size = CS6; break;
        case 7: size = CS7; break;
        case 8: size = CS8; break;
        default: report("Unsupported data size.\n"); return 0;
    }
    UART_Set.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    UART_Set.c_cflag |= size;

    switch (parity) {
        case 'n':
        case 'N':
            UART_Set.c_cflag &= ~static_cast<tcflag_t>(PARENB);
            UART_Set.c_iflag &= ~static_cast<tcflag_t>(INPCK);
            break;
        case 'e':
        case 'E':
            UART_Set.c_cflag |= PARENB;
            UART_Set.c_cflag &= ~static_cast<tcflag_t>(PARODD);
            UART_Set.c_iflag |= INPCK;
            break;
        case 'o':
        case 'O':
            UART_Set.c_cflag |= PARENB;
            UART_Set.c_cflag |= PARODD;
            UART_Set.c_iflag |= INPCK;
            break;
        case 's':
        case 'S':
            // Space parity as this driver has always meant it: no parity bit
            // on the line, with the input check left on.
            UART_Set.c_cflag &= ~static_cast<tcflag_t>(PARENB);
            UART_Set.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
            UART_Set.c_iflag |= INPCK;
            break;
        default: report("Unsupported parity.\n"); return 0;
    }

    switch (stopbits) {
        case 1: UART_Set.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); break;
        case 2: UART_Set.c_cflag |= CSTOPB; break;
        default: report("Unsupported stopbits.\n"); return 0;
    }

    UART_Set.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    UART_Set.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    UART_Set.c_oflag &= ~static_cast<tcflag_t>(ONLCR | OCRNL);
    UART_Set.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR);
    UART_Set.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);

    tcflush(hardware_UART.port_fd, TCIFLUSH);
    UART_Set.c_cc[VTIME] = kInterByteDeciseconds;
    UART_Set.c_cc[VMIN] = kMinimumBytes;
    if (tcsetattr(hardware_UART.port_fd, TCSANOW, &UART_Set) != 0) {
        std::perror("tcsetattr fd");
        return 0;
    }
    return 1;
}

int DEV_HARDWARE_UART_writeByte(std::uint8_t buf) {
    if (!port_is_open) return 0;
    const std::uint8_t byte = buf;
    (void)!write(hardware_UART.port_fd, &byte, 1);
    return 0;
}

int DEV_HARDWARE_UART_write(const char *buf, std::uint32_t len) {
    if (!port_is_open) return 0;
    (void)!write(hardware_UART.port_fd, buf, len);
    return 0;
}

std::uint8_t DEV_HARDWARE_UART_readByte(void) {
    std::uint8_t byte = 0;
    if (port_is_open) (void)!read(hardware_UART.port_fd, &byte, 1);
    return byte;
}

int DEV_HARDWARE_UART_read(char *buf, std::uint32_t len) {
    if (!port_is_open) return 0;
    (void)!read(hardware_UART.port_fd, buf, len);
    return 0;
}

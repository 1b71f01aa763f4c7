#include "DEV_Config.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <wiringPi.h>
#include <wiringSerial.h>

#include "DEV_Config_internal.h"
#include "port_holder.h"

int TXDEN_1 = 0;
int TXDEN_2 = 0;
int UART_fd = 0;
const char *UART_Device = nullptr;

namespace {

constexpr const char *kPlatformFile = "/etc/issue";
// The first word of a Raspbian issue file is "Raspbian"; its first six
// characters are what is compared.
constexpr char kPlatformPrefix[] = "Raspbi";
constexpr std::size_t kComparedLength = sizeof kPlatformPrefix - 1;
constexpr std::size_t kShortestComparedWord = 5;
// Up to 19 characters of the first word and the space that ends it.
constexpr std::size_t kFirstWordBuffer = 20;
static_assert(kLongestFirstWord >= kFirstWordBuffer);
constexpr std::int32_t kRaspbian = 'R';
constexpr std::int32_t kUnrecognised = -1;

// The board names itself in its device tree ("Raspberry Pi 4 Model B Rev 1.4"
// and a NUL). 64-bit Raspberry Pi OS is built on Debian's arm64 and its issue
// file says "Debian", so the board's own name is the second way in.
// /proc/device-tree is a link to the same folder.
constexpr const char *kBoardModelFile = "/sys/firmware/devicetree/base/model";
constexpr char kBoardModelPrefix[] = "Raspberry Pi";

constexpr int kDirectionLine1 = 27;
constexpr int kDirectionLine2 = 22;
constexpr speed_t kLineSpeed = B9600;

// Whether UART_fd names a port this layer opened. The signal handler reads it,
// so the descriptor is only valid while this says so, and it is cleared
// before the descriptor is closed.
constinit volatile std::sig_atomic_t uart_is_open = 0;

void mark_open(bool open) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    uart_is_open = open ? 1 : 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// A second descriptor of the first port's open file, kept for the whole run:
// it holds the exclusive lock through the close and reopen of start-up, so
// that no other copy can take the port in between. -1 until the first open.
int port_claim = -1;

void release_claim() {
    if (port_claim < 0) return;
    close(port_claim);
    port_claim = -1;
}

// Why an open failed, in the words the user needs.
const char *open_failure(int err) {
    if (err == EBUSY || err == EWOULDBLOCK) return "in use by another program";
    if (err == ENOTTY) return "not a terminal";
    return std::strerror(err);
}

// What the exchange relies on: eight data bits, no parity, one stop bit, the
// receiver on, and no byte changed or taken on the way (no canonical input,
// echo, signal characters, flow control, CR/LF mapping or stripping of the
// eighth bit; no output processing).
bool is_raw_8n1(const termios &t) {
    constexpr tcflag_t kChangingInput = ISTRIP | INLCR | IGNCR | ICRNL | IXON;
    constexpr tcflag_t kChangingLocal = ICANON | ECHO | ISIG;
    return (t.c_cflag & CSIZE) == CS8 && (t.c_cflag & (PARENB | CSTOPB)) == 0 && (t.c_cflag & CREAD) != 0 &&
           (t.c_iflag & kChangingInput) == 0 && (t.c_lflag & kChangingLocal) == 0 && (t.c_oflag & OPOST) == 0;
}

// The board library's open sets the line up but may report no failure of its
// own: a terminal whose settings held is checked here, on the descriptor.
// Returns nullptr for a good line, else the reason. The layer knows the speed
// code only of its own line rate; another rate is taken as the library set it.
const char *check_line(int fd, UDOUBLE baud) {
    if (isatty(fd) == 0) return open_failure(ENOTTY);
    termios t{};
    if (tcgetattr(fd, &t) != 0) return std::strerror(errno);
    // An input speed of 0 means "the output speed".
    const speed_t in = cfgetispeed(&t);
    if (baud == kLineBaud && (cfgetospeed(&t) != kLineSpeed || (in != kLineSpeed && in != B0))) {
        static std::array<char, 48> reason{};
        std::snprintf(reason.data(), reason.size(), "the line did not take %u baud", static_cast<unsigned>(baud));
        return reason.data();
    }
    if (!is_raw_8n1(t)) return "the line did not take raw 8N1";
    return nullptr;
}

// Makes the port this process's alone: flock, which holds against root too
// and which the claim keeps through the reopen, and TIOCEXCL, which refuses
// other opens of the terminal to processes without CAP_SYS_ADMIN. Returns
// nullptr, or the reason.
const char *claim_port(int fd) {
    if (port_claim < 0) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) return open_failure(errno);
        port_claim = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (port_claim < 0) return std::strerror(errno);
    }
    if (ioctl(fd, TIOCEXCL) != 0) return std::strerror(errno);
    return nullptr;
}


// Opens UART_Device at the speed into UART_fd, checks and claims it, and
// reports the outcome.
int open_port(UDOUBLE baud) {
    const char *why = DEV_Held_Elsewhere(UART_Device);
    if (why == nullptr) {
        UART_fd = serialOpen(UART_Device, static_cast<int>(baud));
        if (UART_fd < 0) {
            why = UART_fd == -2 ? "unsupported speed" : open_failure(errno);
        } else if ((why = check_line(UART_fd, baud)) != nullptr || (why = claim_port(UART_fd)) != nullptr) {
            serialClose(UART_fd);
        }
    }
    if (why != nullptr) {
        std::puts("set uart failed\t!!! \r");
        std::fprintf(stderr, "klx74b: cannot open %s: %s\n", UART_Device, why);
        return 1;
    }
    mark_open(true);
    std::puts("set uart success  !!! \r");
    return 0;
}

// Errors of a read or write that mean the port is gone (a driver failing, an
// adapter unplugged, a line hung up), as against a time-out or a signal.
bool is_port_failure(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

// A dead port: nothing this program does can bring it back, so it ends
// clearly, with status 1, for its supervisor to start it again.
// DEV_ModuleExit leaves the direction line at receive, so the transceiver
// does not hold the bus.
[[noreturn]] void port_lost(const char *why) {
    // A stop signal would end the process with status 0 halfway through.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int signo : kStopSignals) sigaddset(&stop_signals, signo);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    std::fflush(stdout);
    std::fprintf(stderr, "klx74b: lost %s: %s\n", UART_Device, why);
    DEV_ModuleExit();
    _exit(1);
}

// After a write: the library gives no result, so errno, cleared before the
// frame, tells. No system call of its own.
void check_after_write() {
    const int err = errno;
    if (uart_is_open != 0 && is_port_failure(err)) port_lost(std::strerror(err));
}

// After a read that gave no byte, which the library reports alike for a
// time-out and a failure: errno, cleared before the read, tells a failure
// (a time-out reads nothing and sets none), and a hung-up line, whose reads
// end at once with nothing, shows in poll. A byte read costs nothing extra.
void check_after_empty_read() {
    const int err = errno;
    if (uart_is_open == 0) return;
    if (is_port_failure(err)) port_lost(std::strerror(err));
    pollfd port{UART_fd, 0, 0};
    if (poll(&port, 1, 0) != 1) return;
    if ((port.revents & POLLHUP) != 0) port_lost("the line hung up");
    if ((port.revents & POLLERR) != 0) port_lost("error on the line");
    if ((port.revents & POLLNVAL) != 0) port_lost("the descriptor is not open");
}

// The issue file's part of the check: echoes the first word and compares it.
// *line_open tells whether the console line was left without its end (no
// file, no space, a word too long).
std::int32_t check_issue(const char *path, bool *line_open) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    std::printf("Current environment: ");
    *line_open = true;
    if (fd < 0) return kUnrecognised;

    std::array<char, kFirstWordBuffer> word{};
    std::size_t length = 0;
    std::int32_t result = kUnrecognised;
    char c = 0;
    // A failed read, the end of the file before the first space and a word
    // longer than kLongestFirstWord all leave the result unrecognised.
    while (read(fd, &c, 1) == 1) {
        // Of a word longer than the buffer only its start is kept.
        if (length < word.size()) word[length] = c;
        if (c == ' ') {
            std::puts("\r");
            *line_open = false;
            if (length < kShortestComparedWord) {
                std::puts("Unrecognizable\r");
            } else if (std::memcmp(word.data(), kPlatformPrefix, kComparedLength) == 0) {
                // A five-letter word compares its closing space with the 'i'.
                result = kRaspbian;
            }
            break;
        }
        if (length == kLongestFirstWord) break;
        std::putchar(static_cast<unsigned char>(c));
        ++length;
    }
    close(fd);
    return result;
}

// Whether the board's model name starts "Raspberry Pi".
bool is_raspberry_pi(const char *model_path) {
    const int fd = open(model_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<char, sizeof kBoardModelPrefix - 1> start{};
    std::size_t got = 0;
    while (got < start.size()) {
        const ssize_t n = read(fd, start.data() + got, start.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    return got == start.size() && std::memcmp(start.data(), kBoardModelPrefix, start.size()) == 0;
}

}  // namespace

std::int32_t DEV_Equipment_Testing_At(const char *issue_path, const char *model_path) {
    bool line_open = false;
    if (check_issue(issue_path, &line_open) == kRaspbian) return kRaspbian;
    if (!is_raspberry_pi(model_path)) return kUnrecognised;
    // Start-up goes on below the echoed word, on a line of its own.
    if (line_open) std::puts("\r");
    return kRaspbian;
}

namespace {
std::int32_t DEV_Equipment_Testing(void) { return DEV_Equipment_Testing_At(kPlatformFile, kBoardModelFile); }
}  // namespace

int DEV_ModuleInit(void) {
    // Without this the library ends the process itself when its set-up fails.
    setenv("WIRINGPI_CODES", "1", 1);
    if (wiringPiSetupGpio() < 0) {
        std::puts("set wiringPi lib failed\t!!! \r");
        return 1;
    }
    std::puts("set wiringPi lib success  !!! \r");
    GPIO_Config();
    return 0;
}

void DEV_ModuleExit(void) {
    // A stop can come at any instant, also while the request is on the line and
    // the transceiver sends: it goes back to receiving before anything else, so
    // a stopped program never holds the bus. It must be driven here: once the
    // process has ended, the kernel releases the line (pinctrl-bcm2835 makes it
    // an input again).
    if (TXDEN_1 != 0) DEV_Digital_Write(static_cast<UWORD>(TXDEN_1), 1);
    if (uart_is_open == 0) return;
    mark_open(false);
    serialFlush(UART_fd);
    // A terminal that someone else still holds open (a pseudo-terminal's
    // other end) keeps TIOCEXCL after this close and would refuse the next
    // start of the program by an unprivileged user.
    ioctl(UART_fd, TIOCNXCL);
    serialClose(UART_fd);
}

bool DEV_Is_Port(int fd, const char *path) {
    struct stat port {};
    struct stat file {};
    return stat(path, &port) == 0 && fstat(fd, &file) == 0 && S_ISCHR(port.st_mode) && DEV_Same_Node(port, file);
}

void GPIO_Config(void) {
    if (DEV_Equipment_Testing() != kRaspbian) {
        std::puts("Device read failed or unrecognized!!!\r");
        // Halted for good: only SIGINT, whose handler ends the process, gets
        // out of here. pause() sleeps until a signal arrives.
        for (;;) pause();
    }
    TXDEN_1 = kDirectionLine1;
    TXDEN_2 = kDirectionLine2;
    DEV_GPIO_Mode(static_cast<UWORD>(TXDEN_1), 1);
    DEV_GPIO_Mode(static_cast<UWORD>(TXDEN_2), 1);
}

void DEV_GPIO_Mode(UWORD Pin, UWORD Mode) {
    if (Mode == 0) {
        pinMode(Pin, INPUT);
        pullUpDnControl(Pin, PUD_UP);
    } else {
        pinMode(Pin, OUTPUT);
    }
}

void DEV_Digital_Write(UWORD Pin, UBYTE Value) { digitalWrite(Pin, Value); }

UBYTE DEV_Digital_Read(UWORD Pin) { return static_cast<UBYTE>(digitalRead(Pin)); }

void DEV_Delay_ms(UDOUBLE xms) { delay(xms); }

int DEV_UART_Init(const char *Device) {
    UART_Device = Device;
    release_claim();
    if (open_port(kLineBaud) != 0) return 1;
    return UART_Set_Baudrate(kLineBaud);
}

int UART_Set_Baudrate(UDOUBLE Baudrate) {
    if (uart_is_open != 0) {
        mark_open(false);
        // TIOCEXCL outlives the close while the claim holds the terminal
        // open, and would refuse this process's own reopen too.
        ioctl(UART_fd, TIOCNXCL);
        serialClose(UART_fd);
    }
    return open_port(Baudrate);
}

void UART_Flush(void) { serialFlush(UART_fd); }

void UART_Write_Byte(UBYTE data) {
    errno = 0;
    serialPutchar(UART_fd, data);
    check_after_write();
}

void UART_Write_nByte(const UBYTE *pData, UDOUBLE Num) {
    errno = 0;
    for (UDOUBLE i = 0; i < Num; ++i) serialPutchar(UART_fd, pData[i]);
    check_after_write();
}

int UART_Read_Byte(void) {
    errno = 0;
    const int byte = serialGetchar(UART_fd);
    if (byte == -1) check_after_empty_read();
    return byte;
}

void DEV_SPI_Init(void) {}
void DEV_SPI_WriteByte(UBYTE Value) { (void)Value; }
void DEV_SPI_Write_nByte(const UBYTE *pData, UDOUBLE Len) {
    (void)pData;
    (void)Len;
}
void DEV_I2C_Init(UBYTE Add) { (void)Add; }
void I2C_Write_Byte(UBYTE Cmd, UBYTE value) {
    (void)Cmd;
    (void)value;
}
int I2C_Read_Byte(UBYTE Cmd) {
    (void)Cmd;
    return 0;
}
int I2C_Read_Word(UBYTE Cmd) {
    (void)Cmd;
    return 0;
}

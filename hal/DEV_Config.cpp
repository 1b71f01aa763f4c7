#include "DEV_Config.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <wiringPi.h>
#include <wiringSerial.h>

#include "DEV_Config_internal.h"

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
constexpr std::int32_t kRaspbian = 'R';
constexpr std::int32_t kUnrecognised = -1;

constexpr int kDirectionLine1 = 27;
constexpr int kDirectionLine2 = 22;

// Whether UART_fd names a port this layer opened. The signal handler reads it,
// so the descriptor is only valid while this says so, and it is cleared
// before the descriptor is closed.
constinit volatile std::sig_atomic_t uart_is_open = 0;

void mark_open(bool open) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    uart_is_open = open ? 1 : 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Opens UART_Device at the speed into UART_fd and reports the outcome.
int open_port(UDOUBLE baud) {
    UART_fd = serialOpen(UART_Device, static_cast<int>(baud));
    if (UART_fd < 0) {
        const int reason = errno;
        std::puts("set uart failed\t!!! \r");
        std::fprintf(stderr, "klx74b: cannot open %s: %s\n", UART_Device,
                     UART_fd == -2 ? "unsupported speed" : std::strerror(reason));
        return 1;
    }
    mark_open(true);
    std::puts("set uart success  !!! \r");
    return 0;
}

}  // namespace

std::int32_t DEV_Equipment_Testing_At(const char *path) {
    const int fd = open(path, O_RDONLY);
    std::printf("Current environment: ");
    if (fd < 0) return kUnrecognised;

    std::array<char, kFirstWordBuffer> word{};
    std::size_t length = 0;
    std::int32_t result = kUnrecognised;
    char c = 0;
    // A failed read and the end of the file before the first space both
    // leave the result unrecognised.
    while (read(fd, &c, 1) == 1) {
        // A longer word is still echoed whole; only its start is kept.
        if (length < word.size()) word[length] = c;
        if (c == ' ') {
            std::puts("\r");
            if (length < kShortestComparedWord) {
                std::puts("Unrecognizable\r");
            } else if (std::memcmp(word.data(), kPlatformPrefix, kComparedLength) == 0) {
                // A five-letter word compares its closing space with the 'i'.
                result = kRaspbian;
            }
            break;
        }
        std::putchar(static_cast<unsigned char>(c));
        ++length;
    }
    close(fd);
    return result;
}

namespace {
std::int32_t DEV_Equipment_Testing(void) { return DEV_Equipment_Testing_At(kPlatformFile); }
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
    serialClose(UART_fd);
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
    if (open_port(kLineBaud) != 0) return 1;
    return UART_Set_Baudrate(kLineBaud);
}

int UART_Set_Baudrate(UDOUBLE Baudrate) {
    if (uart_is_open != 0) {
        mark_open(false);
        serialClose(UART_fd);
    }
    return open_port(Baudrate);
}

void UART_Flush(void) { serialFlush(UART_fd); }

void UART_Write_Byte(UBYTE data) { serialPutchar(UART_fd, data); }

void UART_Write_nByte(const UBYTE *pData, UDOUBLE Num) {
    for (UDOUBLE i = 0; i < Num; ++i) serialPutchar(UART_fd, pData[i]);
}

int UART_Read_Byte(void) { return serialGetchar(UART_fd); }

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

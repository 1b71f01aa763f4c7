#include "DEV_Config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wiringPi.h>
#include <wiringSerial.h>

#include "DEV_Config_internal.h"
#include "modbus_rtu.h"
#include "port_holder.h"
#include "port_os.h"

int TXDEN_1 = 0;
int TXDEN_2 = 0;
int UART_fd = 0;
const char *UART_Device = nullptr;

namespace {

constexpr int kDirectionLine1 = 27;
constexpr int kDirectionLine2 = 22;

// RTU_Open gets this pointer's address and leaves the reason there; the text is not freed here.
constinit const char *uart_failure = nullptr;

// The direction line as the line drives it: TXDEN_1 through the board
// library once the platform check has assigned it, and the library's
// account of a pin call that failed.
void drive_direction_line(void * /*user*/, std::uint8_t level) {
    if (TXDEN_1 != 0) DEV_Digital_Write(static_cast<UWORD>(TXDEN_1), level);
}
const char *direction_line_failure(void * /*user*/) { return DEV_Board_Failure(); }
void hand_direction_line_to_the_line() { RTU_Set_Direction(RTU_Default_Line(), DEV_Direction_Line()); }

// The platform check passed: the direction lines are the board's, outputs.
void assign_direction_lines() {
    TXDEN_1 = kDirectionLine1;
    TXDEN_2 = kDirectionLine2;
    DEV_GPIO_Mode(static_cast<UWORD>(TXDEN_1), 1);
    DEV_GPIO_Mode(static_cast<UWORD>(TXDEN_2), 1);
    hand_direction_line_to_the_line();
}

// Opens UART_Device with the line's settings and prints the outcome.
int open_port() {
    hand_direction_line_to_the_line();
    const int failed = RTU_Open(RTU_Default_Line(), UART_Device, &uart_failure);
    UART_fd = RTU_Default_Line().fd;
    if (failed != 0) {
        std::puts("set uart failed\t!!! \r");
        return 1;
    }
    std::puts("set uart success  !!! \r");
    return 0;
}

}  // namespace

RTU_Direction DEV_Direction_Line(void) { return RTU_Direction{drive_direction_line, direction_line_failure, nullptr}; }

// Without KLX74B_BOARD_IS_OWN this is always nullptr, so DEV_Board_Up cannot return LineFailed.
const char *DEV_Board_Failure(void) {
#ifdef KLX74B_BOARD_IS_OWN
    return boardFailure();
#else
    return nullptr;
#endif
}

const char *DEV_Board_Notice(void) {
#ifdef KLX74B_BOARD_IS_OWN
    return boardNotice();
#else
    return nullptr;
#endif
}

DEV_Board DEV_Board_Up(bool tell_notice) {
    // Without this the library ends the process itself when its set-up fails.
    setenv("WIRINGPI_CODES", "1", 1);
    const int setup = wiringPiSetupGpio();
    if (const char *notice = DEV_Board_Notice(); tell_notice && notice != nullptr) std::fprintf(stderr, "%s\n", notice);
    if (setup < 0) {
        std::puts("set wiringPi lib failed\t!!! \r");
        return DEV_Board::LibraryFailed;
    }
    std::puts("set wiringPi lib success  !!! \r");
    if (DEV_Equipment_Testing() != kPlatformRaspbian) {
        std::puts("Device read failed or unrecognized!!!\r");
        return DEV_Board::Unrecognised;
    }
    assign_direction_lines();
    return DEV_Board_Failure() == nullptr ? DEV_Board::Ready : DEV_Board::LineFailed;
}

int DEV_ModuleInit(void) {
    switch (DEV_Board_Up()) {
        case DEV_Board::LibraryFailed: return 1;
        case DEV_Board::Unrecognised:
            // Halted for good: pause() sleeps until a signal arrives; only a
            // signal whose action ends the process gets out of here (a
            // handler that only notes the signal returns into the next pause).
            for (;;) pause();
        case DEV_Board::Ready:
        case DEV_Board::LineFailed: break;
    }
    return 0;
}

void DEV_ModuleExit(void) { RTU_Close(RTU_Default_Line()); }

// stat follows symbolic links, so a link to the port matches like the port itself; a regular file
// never matches.
bool DEV_Is_Port(int fd, const char *path) {
    struct stat port {};
    struct stat file {};
    return stat(path, &port) == 0 && fstat(fd, &file) == 0 && S_ISCHR(port.st_mode) && DEV_Same_Node(port, file);
}

void GPIO_Config(void) {
    if (DEV_Equipment_Testing() != kPlatformRaspbian) {
        std::puts("Device read failed or unrecognized!!!\r");
        for (;;) pause();
    }
    assign_direction_lines();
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
    RTU_Close_For_Reopen(RTU_Default_Line());
    if (open_port() != 0) return 1;
    return UART_Set_Baudrate(RTU_Current_Settings().baud);
}

const char *DEV_UART_Failure(void) { return uart_failure; }

int UART_Set_Baudrate(UDOUBLE Baudrate) {
    RTU_Settings settings = RTU_Current_Settings();
    settings.baud = Baudrate;
    RTU_Configure(settings);
    // The claim keeps the port this process's through the reopen.
    RTU_Close_For_Reopen(RTU_Default_Line());
    return open_port();
}

void UART_Flush(void) { serialFlush(UART_fd); }

void UART_Write_Byte(UBYTE data) { UART_Write_nByte(&data, 1); }

// A short write continues where it stopped: if 3 of 8 bytes go out, the next call offers the other
// 5. An error or a zero count ends the loop, and the caller is not told.
void UART_Write_nByte(const UBYTE *pData, UDOUBLE Num) {
    UDOUBLE sent = 0;
    while (sent < Num) {
        const ssize_t n = PORT_Write(UART_fd, pData + sent, Num - sent);
        if (n <= 0) return;
        sent += static_cast<UDOUBLE>(n);
    }
}

// The int result keeps a received 0xFF, returned as 255, apart from -1. poll also returns 1 for a
// hang-up or error, and then the read decides.
int UART_Read_Byte(void) {
    pollfd port{UART_fd, POLLIN, 0};
    if (PORT_Poll(&port, 1, static_cast<int>(RTU_Current_Settings().response_timeout_ms)) != 1) return -1;
    UBYTE byte = 0;
    return PORT_Read(UART_fd, &byte, 1) == 1 ? byte : -1;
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

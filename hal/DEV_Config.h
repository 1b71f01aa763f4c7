// Device configuration layer: the one place where the measuring path touches
// the board.
//
// It brings the board library up in Broadcom (BCM) pin numbering, checks that
// it runs on Raspbian or on a Raspberry Pi board, makes the RS485
// transceiver's two direction lines outputs, opens the serial device and
// offers thin pin, delay and serial primitives. It adds no buffering,
// retries of its own.
//
// Order: DEV_ModuleInit (or DEV_Board_Up) before any pin primitive,
// DEV_UART_Init before any serial primitive, DEV_ModuleExit last. Everything
// runs on one thread. Nothing here ends the process; the exchange itself is
// the line's (modbus_rtu.h).
#ifndef KLX74B_HAL_DEV_CONFIG_H
#define KLX74B_HAL_DEV_CONFIG_H

#include <array>
#include <cstdint>

using UBYTE = std::uint8_t;
using UWORD = std::uint16_t;
using UDOUBLE = std::uint32_t;

// The RS485 line's speed in baud, 8N1: DEV_UART_Init opens the port at it,
// and the sensor's timing on the line is derived from it.
inline constexpr UDOUBLE kLineBaud = 9600;

// BCM numbers of the transceiver's direction lines: 0 until the platform check
// has passed, then 27 and 22. TXDEN_1 low sends, high receives.
extern int TXDEN_1;
extern int TXDEN_2;
// The open serial port's descriptor; valid only after DEV_UART_Init succeeded.
extern int UART_fd;
// The path given to DEV_UART_Init, kept for reopening; must outlive the program.
extern const char *UART_Device;

// What bringing the board up came to.
enum class DEV_Board { Ready, LibraryFailed, Unrecognised, LineFailed };

// Sets the board library up, then the platform and the direction lines, as
// DEV_ModuleInit does, but returns instead of halting: Ready; LibraryFailed
// after "set wiringPi lib failed\t!!! \r"; Unrecognised after "Device read
// failed or unrecognized!!!\r" (no pin configured); LineFailed when a
// direction line could not be made an output (DEV_Board_Failure tells why).
// With tell_notice the library's notice of its set-up, if any, goes to
// standard error right after the set-up, as the board library's own line.
DEV_Board DEV_Board_Up(bool tell_notice = true);
// The board library's account of a failed pin call, one line without its
// end; nullptr when there is none (or the library keeps no account).
const char *DEV_Board_Failure(void);
// The board library's notice of its set-up (the pins held in memory on a
// machine that is no Raspberry Pi), one line without its end; or nullptr.
const char *DEV_Board_Notice(void);

// Sets the board library up, then the platform and the direction lines.
// Returns 0 when ready, 1 when the library set-up failed (after printing
// "set wiringPi lib failed\t!!! \r"). On a platform other than Raspbian or a
// Raspberry Pi board it prints "Device read failed or unrecognized!!!\r" and
// never returns: it waits, idle, for a signal to end the process.
int DEV_ModuleInit(void);

// Drives TXDEN_1 high (receive) once the platform check has assigned it,
// unless it was last written high already, then flushes the serial port,
// gives up its exclusive hold and closes it, if one is open.
void DEV_ModuleExit(void);

// Platform check, pin numbers and pin modes. Does not return when the platform
// is rejected.
void GPIO_Config(void);

// Mode 0: input with pull-up. Any other mode: output, the pull left alone.
void DEV_GPIO_Mode(UWORD Pin, UWORD Mode);
// Drives the pin to the level; the line has it when the call returns.
void DEV_Digital_Write(UWORD Pin, UBYTE Value);
// The level last written to TXDEN_1 through DEV_Digital_Write: 0 or 1, or
// -1 before the first write.
int DEV_Direction_Level(void);
// The pin's level, low 8 bits of what the library reports.
UBYTE DEV_Digital_Read(UWORD Pin);
// Blocks for xms milliseconds.
void DEV_Delay_ms(UDOUBLE xms);

// Opens the device at the line's speed (9600 baud unless RTU_Configure set
// another), closes it and opens it again through UART_Set_Baudrate,
// printing "set uart success  !!! \r" after each open. An open counts only
// for a terminal that took the raw line settings, and only when no other
// process holds the port (see RTU_Open in modbus_rtu.h). Returns 0 when the
// port is open; 1 when an open failed, after printing
// "set uart failed\t!!! \r"; DEV_UART_Failure then tells why.
int DEV_UART_Init(const char *Device);
// Why the last open of DEV_UART_Init or UART_Set_Baudrate failed, in the
// user's words ("in use by another program (mbpoll, PID 1234)", "not a
// terminal", ...); nullptr after a good open.
const char *DEV_UART_Failure(void);
// Whether the descriptor is the character device at path itself: the same
// node (filesystem, inode and device numbers), not merely a device with the
// same numbers, as the pseudo-terminals of two devpts instances are. False
// when either cannot be looked at.
bool DEV_Is_Port(int fd, const char *path);

// Closes the port and opens UART_Device again at Baudrate, checked and
// exclusive as above. Returns 0 or 1 as DEV_UART_Init does.
int UART_Set_Baudrate(UDOUBLE Baudrate);
// Discards pending input and unsent output of the port.
void UART_Flush(void);

// Sends one byte.
void UART_Write_Byte(UBYTE data);
// Sends Num bytes from pData in one write, in order; 0 sends nothing.
void UART_Write_nByte(const UBYTE *pData, UDOUBLE Num);
// The next received byte as 0 to 255, or -1 when none came within the
// line's response time-out (or the port failed).
int UART_Read_Byte(void);

// SPI and I2C entry points of the board; this board uses neither, and they do
// nothing. The I2C reads return 0.
void DEV_SPI_Init(void);
void DEV_SPI_WriteByte(UBYTE Value);
void DEV_SPI_Write_nByte(const UBYTE *pData, UDOUBLE Len);
void DEV_I2C_Init(UBYTE Add);
void I2C_Write_Byte(UBYTE Cmd, UBYTE value);
int I2C_Read_Byte(UBYTE Cmd);
int I2C_Read_Word(UBYTE Cmd);

#endif

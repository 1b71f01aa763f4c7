// Device configuration layer: the board's pins, and the board's serial port
// as a thin front over the Modbus line (modbus_rtu.h).
//
// It brings the board library up in Broadcom (BCM) pin numbering, checks that
// it runs on Raspbian or on a Raspberry Pi board, makes the RS485
// transceiver's two direction lines outputs and hands TXDEN_1 to the line as
// its direction line. Its serial primitives open, reopen and close the
// line's port and read and write it raw; UART_fd mirrors the line's
// descriptor. It adds no buffering, retries of its own.
//
// Order: DEV_ModuleInit (or DEV_Board_Up) before any pin primitive,
// DEV_UART_Init before any serial primitive, DEV_ModuleExit last. Everything
// runs on one thread. Nothing here ends the process; the exchange itself is
// the line's.
#ifndef KLX74B_HAL_DEV_CONFIG_H
#define KLX74B_HAL_DEV_CONFIG_H

#include <array>
#include <cstdint>

#include "dev_types.h"
#include "modbus_rtu.h"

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

// TXDEN_1 as the line's direction line: driven through DEV_Digital_Write
// once the platform check has assigned it, and failing with the board
// library's account of a pin call. The bring-up and DEV_UART_Init hand it
// to the default line themselves.
RTU_Direction DEV_Direction_Line(void);

// Sets the board library up, then the platform and the direction lines.
// Returns 0 when ready, 1 when the library set-up failed (after printing
// "set wiringPi lib failed\t!!! \r"). On a platform other than Raspbian or a
// Raspberry Pi board it prints "Device read failed or unrecognized!!!\r" and
// never returns: it waits, idle, for a signal to end the process.
int DEV_ModuleInit(void);

// The line's close (RTU_Close): TXDEN_1 driven high (receive) once the
// platform check has assigned it, unless the line last drove it high, then
// the serial port flushed, its exclusive hold given up and closed, if one is
// open.
void DEV_ModuleExit(void);

// Platform check, pin numbers and pin modes. Does not return when the platform
// is rejected.
void GPIO_Config(void);

// Mode 0: input with pull-up. Any other mode: output, the pull left alone.
void DEV_GPIO_Mode(UWORD Pin, UWORD Mode);
// Drives the pin to the level; the line has it when the call returns.
void DEV_Digital_Write(UWORD Pin, UBYTE Value);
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

// The KLX74B pressure transmitter on the RS485 line, spoken to in Modbus RTU.
//
// Each operation sends its request and repeats it, for as long as it takes,
// until an answer with a matching CRC arrives (for the address write: its
// echo, or an address query that finds the new address); none reports a
// failure. They need the board brought up and the serial port open
// (DEV_ModuleInit and DEV_UART_Init), keep no state between calls, use fixed
// storage of their own and leave TXDEN_1 at 1 (receiving) when they return.
#ifndef KLX74B_SENSOR_KLX74B_H
#define KLX74B_SENSOR_KLX74B_H

#include "DEV_Config.h"

// The sensor's bus address: the low byte of register 0x000F, read at the
// address 0xFF that the sensor answers whatever its own address is.
UBYTE KLX74B_get_addr(void);

// The pressure in MPa of the sensor at addr: register 0x0000, an unsigned
// count of 0.00125 MPa, so 0 to 81.91875 MPa.
float KLX74B_get_pressure(UBYTE addr);

// Writes new_addr into register 0x000F of the sensor at addr and returns the
// low byte of the value the sensor echoes, whatever it is. After each failed
// attempt ("set addr error" and the pause) it asks once with the address query
// at 0xFF: a sensor that answers new_addr has taken the write and lost only
// its echo, and new_addr is returned; a failed query, or any other address,
// sends the write again.
UBYTE KLX74B_set_addr(UBYTE addr, UBYTE new_addr);

#endif

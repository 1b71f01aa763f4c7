// GPIO and timing calls of the board library, as the device layer uses them.
//
// This is the project's stand-in for the Raspberry Pi's own GPIO library on
// machines that do not have it. The declarations carry the library's C
// signatures, so the device layer compiles unchanged against either. The
// stand-in has no hardware behind it: each pin's mode, pull and level live in
// memory, and what was written is what is read back.
#ifndef KLX74B_BOARD_WIRINGPI_H
#define KLX74B_BOARD_WIRINGPI_H

#define INPUT 0
#define OUTPUT 1

#define LOW 0
#define HIGH 1

#define PUD_OFF 0
#define PUD_DOWN 1
#define PUD_UP 2

#ifdef __cplusplus
extern "C" {
#endif

// Sets the library up with Broadcom (BCM) pin numbers. Returns 0 when set up,
// a negative value on failure (the stand-in always succeeds).
int wiringPiSetupGpio(void);

// Pin mode: INPUT or OUTPUT. Pins outside the header's BCM range are ignored.
void pinMode(int pin, int mode);
// Pull resistor: PUD_OFF, PUD_DOWN or PUD_UP.
void pullUpDnControl(int pin, int pud);
// Drives the pin to LOW (0) or HIGH (any other value).
void digitalWrite(int pin, int value);
// The pin's level; in the stand-in, the level last written (LOW if none).
int digitalRead(int pin);

// Blocks for the given number of milliseconds, also when a signal interrupts
// the sleep.
void delay(unsigned int howLong);

#ifdef __cplusplus
}
#endif

#endif

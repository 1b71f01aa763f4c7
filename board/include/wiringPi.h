// GPIO and timing calls of the board library, as the device layer uses them.
//
// The project's own board library: the C calls of the Raspberry Pi's GPIO
// library, with the same signatures, so the device layer compiles unchanged
// against either. The pins are lines of the SoC's GPIO controller, driven
// through the Linux GPIO character device (/dev/gpiochip*, uAPI v2); BCM
// numbers are the controller's line offsets. The controller is the chip whose
// label is "pinctrl-bcm2835" (Pi 1, 2, 3, Zero), "pinctrl-bcm2711" (Pi 4, 400,
// CM4) or "pinctrl-rp1" (Pi 5); the environment variable KLX74B_GPIOCHIP (for
// example "/dev/gpiochip0") names a chip to use instead, whatever its label
// (set but empty, it names none).
//
// On a machine without such a controller that is no Raspberry Pi (a PC, a
// container, the simulator's sandbox) the pins live in memory: what was
// written is what is read back, and boardNotice says so.
//
// A failure of the set-up is one line on standard error that names the chip;
// a failure of a pin call is kept for boardFailure, which names the line too.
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

// Sets the library up with Broadcom (BCM) pin numbers: finds and opens the
// GPIO controller (or the chip KLX74B_GPIOCHIP names). Returns 0 when set up,
// also when the pins stay in memory; a negative value, after its line on
// standard error, when the named chip cannot be opened or is no GPIO chip, or
// when on a Raspberry Pi the controller is missing or cannot be opened. Only
// the first call does anything. The pin calls rely on it having returned 0.
int wiringPiSetupGpio(void);

// Pin mode: INPUT or OUTPUT; other modes and pins outside 0 to 63 are ignored.
// On a chip the first call requests the line (consumer "klx74b") and keeps the
// request; later calls reconfigure it. An output starts high. A line that
// cannot be requested (another process holds it) or reconfigured is a
// failure (see boardFailure).
void pinMode(int pin, int mode);
// Pull resistor: PUD_OFF, PUD_DOWN or PUD_UP, as the line's bias; other
// values are ignored. A line not configured yet becomes an input. A failure
// is kept as pinMode's is.
void pullUpDnControl(int pin, int pud);
// Drives the pin to LOW (0) or HIGH (any other value): one ioctl on the held
// request, nothing opened or allocated. On a chip a line that is not an output
// is left alone. A failed write is kept as pinMode's failure is.
void digitalWrite(int pin, int value);
// The pin's level: on a chip, read from the line (a line not configured yet is
// requested as it stands); in memory, the level last written (LOW if none).
// A failed read gives LOW and is kept as pinMode's failure is.
int digitalRead(int pin);

// The project's own library only: the first failure of a pin call, as one
// line of text naming the chip and the line (no line end), or nullptr while
// every call has succeeded. The C calls above have no result to carry it.
const char *boardFailure(void);
// The project's own library only: what the set-up found worth telling
// without failing (the pins held in memory on a machine that is no
// Raspberry Pi), one line without its end; nullptr when nothing.
const char *boardNotice(void);

// Blocks for the given number of milliseconds, also when a signal interrupts
// the sleep.
void delay(unsigned int howLong);

#ifdef __cplusplus
}
#endif

#endif

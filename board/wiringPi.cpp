// Stand-in for the board library's GPIO and timing calls: pin state in memory.
#include "wiringPi.h"

#include <array>
#include <cerrno>
#include <ctime>

namespace {

// The BCM numbering of the Raspberry Pi's SoC: GPIO 0 to 53 on the header and
// inside; 64 leaves room and keeps the table a power of two.
constexpr int kPinCount = 64;

struct PinState {
    int mode = INPUT;
    int pull = PUD_OFF;
    int level = LOW;
};

constinit std::array<PinState, kPinCount> pins{};

constexpr bool valid(int pin) { return pin >= 0 && pin < kPinCount; }

}  // namespace

extern "C" {

int wiringPiSetupGpio(void) { return 0; }

void pinMode(int pin, int mode) {
    if (valid(pin)) pins[static_cast<unsigned>(pin)].mode = mode;
}

void pullUpDnControl(int pin, int pud) {
    if (valid(pin)) pins[static_cast<unsigned>(pin)].pull = pud;
}

void digitalWrite(int pin, int value) {
    if (valid(pin)) pins[static_cast<unsigned>(pin)].level = value == LOW ? LOW : HIGH;
}

int digitalRead(int pin) { return valid(pin) ? pins[static_cast<unsigned>(pin)].level : LOW; }

void delay(unsigned int howLong) {
    timespec left{static_cast<time_t>(howLong / 1000U), static_cast<long>(howLong % 1000U) * 1000000L};
    // A signal that interrupts the sleep must not shorten it: sleep out the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // extern "C"

// A fake board library for the unit tests: the same C calls as the real one,
// with a fake clock, one ordered log of everything the code under test did,
// and a scripted sensor on the serial side.
//
// Serial model: bytes the code writes are collected; every 8th byte since the
// last flush completes a request, and the next queued answer then becomes
// pending input. serialGetchar hands out pending input, or, when there is
// none, lets the 10 s read time-out pass on the fake clock and returns -1.
// serialFlush discards pending input, as tcflush does.
#ifndef KLX74B_TESTS_FAKE_BOARD_H
#define KLX74B_TESTS_FAKE_BOARD_H

#include <cstdint>
#include <string>
#include <vector>

namespace fake {

enum class Call { Setup, PinMode, Pull, Write, Read, Delay, Open, Close, Flush, Put, Get };

struct Event {
    Call call;
    int a = 0;  // pin, descriptor or delay in ms
    int b = 0;  // mode, level, byte or result
    std::uint64_t at_ms = 0;
};

inline constexpr std::uint64_t kReadTimeoutMs = 10000;
inline constexpr int kPortFd = 7;

// Back to a fresh board: clock at 0, empty log, no answers, pins low.
void reset();

const std::vector<Event> &log();
std::uint64_t now_ms();

// Results of the next wiringPiSetupGpio and of the serialOpen calls.
void set_setup_result(int result);
// Each serialOpen returns the next of these (fd, or -1 with errno set to err);
// when they run out, opens succeed with kPortFd.
void queue_open_result(int result, int err = 0);

// The sensor's next answer, delivered when the next request is complete. An
// empty answer is a sensor that stays silent.
void queue_answer(std::vector<std::uint8_t> bytes);
// Bytes that are already in the input buffer now (line noise, a late answer).
void inject_input(std::vector<std::uint8_t> bytes);

// raise(SIGINT) once the fake clock reaches this time, from within delay or a
// read time-out.
void raise_sigint_at(std::uint64_t ms);

// Also writes every event as a text line to this descriptor as it happens
// (for a child process whose log the parent cannot see); -1 turns it off.
void trace_to(int fd);

// Pin state as the code left it.
int pin_mode(int pin);
int pin_pull(int pin);
int pin_level(int pin);

// Convenience views of the log.
std::vector<std::uint8_t> bytes_written();
std::vector<std::uint32_t> delays();
std::string describe(const Event &event);

}  // namespace fake

#endif

// A fake board library for the unit tests: the real one's C calls that the
// device layer makes, and the line's system calls on the port (port_os.h),
// with a fake clock, one ordered log of everything the code under test did,
// and a scripted sensor on the serial side.
//
// Serial model: bytes the code writes (PORT_Write) are collected; every 8th
// byte since the last flush completes a request, whose last byte leaves the
// UART kRequestSendMs after the write (PORT_Drain returns then, and logs
// Drain with the time it took). The next queued answer arrives, all of it at
// once, its delay after that. A poll of the port shows pending input at
// once; with none, the poll's time-out passes on the fake clock, or the time
// until an answer on its way arrives. PORT_Read hands out pending input. The
// flushes discard pending input, as tcflush does.
//
// The port itself is a real pseudo-terminal, so that what the device layer
// checks on the descriptor (a terminal, its settings, the lock, a hang-up)
// meets a real one: serialOpen and serialReopen open its slave end at kPortFd,
// raw 8N1 at the speed asked, and serialClose closes it again. While no port is open
// kPortFd holds /dev/null, so no other open of the test can take it. The
// bytes themselves never pass through the terminal.
#ifndef KLX74B_TESTS_FAKE_BOARD_H
#define KLX74B_TESTS_FAKE_BOARD_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <termios.h>

namespace fake {

// The board library's calls, then the line's system calls on the port:
// Send is one write (b: its length), followed by a SendByte for each of its
// bytes; Drain is a tcdrain (b: the ms it took); Wait is time passing in a poll (a: ms, b: 1 when the port was
// watched, 0 for a pause); Receive is a read (b: the bytes it took),
// followed by a ReceiveByte for each of them.
enum class Call {
    Setup,
    PinMode,
    Pull,
    Write,
    Read,
    Delay,
    Open,
    Reopen,
    Close,
    Flush,
    Send,
    SendByte,
    Drain,
    Wait,
    Receive,
    ReceiveByte
};

struct Event {
    Call call;
    int a = 0;  // pin, descriptor or delay in ms
    int b = 0;  // mode, level, byte or result
    std::uint64_t at_ms = 0;
};

// How long the fake UART takes to send a request: 12 ms, longer than the
// 10 ms turnaround the line computes for 8 bytes at 9600 baud, so that a
// line that let go of the bus before the drain returned is seen doing so.
inline constexpr std::uint64_t kRequestSendMs = 12;
// How long after the request's last byte has left the sensor's answer
// arrives, unless queue_answer says otherwise.
inline constexpr std::int64_t kSensorAnswerDelayMs = 4;
inline constexpr int kPortFd = 7;

// Back to a fresh board: clock at 0, empty log, no answers, pins low, a new
// pseudo-terminal as the port.
void reset();

const std::vector<Event> &log();
std::uint64_t now_ms();

// Results of the next wiringPiSetupGpio and of the serialOpen and
// serialReopen calls.
void set_setup_result(int result);
// Each serialOpen or serialReopen returns the next of these (fd, or -1 with
// errno set to err; kPortFd opens the port); when they run out, opens open
// the port.
void queue_open_result(int result, int err = 0);

// The port's path (the pseudo-terminal's slave end).
const std::string &port_path();
// Applied to the port's settings after serialOpen's own: a library whose
// settings did not hold.
void alter_port_settings(std::function<void(termios &)> change);
// The far end goes away: the pseudo-terminal's master is closed and the port
// hangs up. Its polls then report POLLHUP, reads end at once with nothing
// (0) and writes fail with EIO, as on a real hung-up line.
void hang_up_port();
// From now on the port fails: its polls report POLLERR, and reads and writes
// fail with errno set to err.
void fail_serial_calls(int err);
// From now on the board library reports this failure of a pin call
// (boardFailure), as the project's own does after a failed ioctl.
void fail_board(std::string why);

// The sensor's next answer, to the next request: it arrives delay_ms after
// the request's last byte has left the UART (negative: that much before),
// all at once, or with byte_gap_ms a byte every byte_gap_ms from then on (a
// UART that hands each byte on as it comes). An empty answer is a sensor
// that stays silent.
void queue_answer(std::vector<std::uint8_t> bytes, std::int64_t delay_ms = kSensorAnswerDelayMs,
                  std::uint64_t byte_gap_ms = 0);
// Bytes that arrive at the given time on the fake clock (a late answer, a
// stray byte after an answer, another device's traffic).
void deliver_at(std::uint64_t at_ms, std::vector<std::uint8_t> bytes);
// How long the fake UART takes to send a request from now on (its speed).
void set_request_send_ms(std::uint64_t ms);
// Bytes that are already in the input buffer now (line noise, a late answer).
void inject_input(std::vector<std::uint8_t> bytes);

// raise(SIGINT) once the fake clock reaches this time, from within delay or a
// poll that lets the time pass.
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
// The length of each write to the port, in order.
std::vector<std::size_t> writes();
// The board library's delays and the pauses (waits that watched no port).
std::vector<std::uint32_t> delays();
std::string describe(const Event &event);

}  // namespace fake

#endif

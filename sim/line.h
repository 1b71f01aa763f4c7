// The simulator's end of the line: a new pseudo-terminal behind a symbolic
// link, or a serial device, in raw mode at the asked speed; requests framed by
// line silence, as Modbus RTU frames them; answers written at once or paced
// as on a real line.
#ifndef KLX74B_SIM_LINE_H
#define KLX74B_SIM_LINE_H

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "log.h"
#include "slave.h"

namespace sim {

using Clock = std::chrono::steady_clock;

// The times of an 8N1 line at a speed: one character is 10 bits on the wire;
// a frame ends after 3.5 characters of silence, reckoned at 11 bits a
// character, or the fixed 1.75 ms above 19200 baud; the sensor turns the line
// round in the same time.
struct LineTimes {
    std::chrono::nanoseconds character;
    std::chrono::nanoseconds frame_gap;
    std::chrono::nanoseconds turnaround;
};
constexpr LineTimes line_times(unsigned baud) {
    const auto bit = std::chrono::nanoseconds(1000000000LL / baud);
    const auto gap = baud > 19200 ? std::chrono::nanoseconds(1750000) : 11 * bit * 7 / 2;
    return {10 * bit, gap, gap};
}

// A request as it came: its bytes and when the first of them arrived.
struct Request {
    Bytes bytes;
    Clock::time_point first_byte;
};

class Line {
public:
    // stop: set by a signal handler; waits end early once it is set.
    Line(unsigned baud, const Log &log, const volatile std::sig_atomic_t &stop);
    ~Line();
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // Serves a new pseudo-terminal, link a symbolic link to the end a master
    // opens (an old link is replaced, anything else is left alone). False with
    // the reason in error.
    bool open_pty(const std::string &link, std::string *error);
    // Serves an existing serial device; false with the reason in error.
    bool open_device(const std::string &path, std::string *error);
    // The device served: the pseudo-terminal's slave end or the device.
    const std::string &served() const { return served_; }
    const LineTimes &times() const { return times_; }

    // The next request: the bytes up to a frame gap of silence. Nothing once
    // stop is set or the line fails.
    std::optional<Request> next_request();
    // Writes the answer at once.
    void send(const Bytes &answer) const;
    // Writes the answer as the sensor does: a turnaround after the request's
    // last bit on the wire, then one character at a time.
    void send_paced(const Bytes &answer, const Request &request);

private:
    const LineTimes times_;
    const unsigned baud_;
    const Log &log_;
    const volatile std::sig_atomic_t &stop_;
    int fd_ = -1;
    std::string served_;
    std::string link_;
    bool client_ = false;  // a master has the line open
};

}  // namespace sim

#endif

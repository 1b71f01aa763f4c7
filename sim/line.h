// The simulator's end of the line: a new pseudo-terminal behind a symbolic
// link, or a serial device, in raw mode at the asked speed; requests framed by
// line silence, as Modbus RTU frames them (on a pseudo-terminal, where a pause
// may only be the master waiting for the processor, a silence ends a request
// where its bytes end in a frame with a good CRC); answers written at once or
// paced as on a real line.
//
// On a pseudo-terminal the simulator keeps the slave end open itself, so an
// idle line sleeps in poll (a master end sees a hang-up, at once and for as
// long as it lasts, whenever no slave end is open), and learns of masters
// opening, writing to and closing the line from inotify on the slave's node,
// in the order they did it. The last master that closes the line takes its
// exchange with it: the request half read, the answer not yet sent, and
// whatever of the answer it left unread, however soon the next master opens
// the line. A next master that has written before this process got to look
// finds its bytes behind the old master's unread ones: its request is then
// the frame that ends where the silence falls. Another program that opens and
// closes the line meanwhile takes nothing.
#ifndef KLX74B_SIM_LINE_H
#define KLX74B_SIM_LINE_H

#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <termios.h>

#include "log.h"
#include "slave.h"
#include "termios_speeds.h"

namespace sim {

using Clock = std::chrono::steady_clock;

// The termios code for the speed, or nothing when the line cannot be set to
// it: the speeds are those of the board's serial ports (kTermiosSpeeds).
constexpr std::optional<speed_t> speed_code(unsigned baud) { return termios_speed(baud); }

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

// What ends the line's waits: a flag that a signal handler sets, and the
// signal mask to wait with. The stop signals are blocked everywhere else, so
// one that comes just before a wait still ends it.
struct Stop {
    const volatile std::sig_atomic_t *requested;
    sigset_t while_waiting;
};

// A request as it came: its bytes and when the first of them arrived.
struct Request {
    Bytes bytes;
    Clock::time_point first_byte;
};

class Line {
public:
    // The speed must be one speed_code knows.
    Line(unsigned baud, const Log &log, const Stop &stop);
    ~Line();
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    enum class Opened { kServing, kRefused, kFailed };
    // Serves a new pseudo-terminal, link a symbolic link to the end a master
    // opens. A stale link is replaced; a link that a running simulator serves
    // is refused, as is anything that is not a link. The reason in error.
    Opened open_pty(const std::string &link, std::string *error);
    // Serves an existing serial device; the reason in error.
    Opened open_device(const std::string &path, std::string *error);
    // The device served: the pseudo-terminal's slave end or the device.
    const std::string &served() const { return served_; }

    // The next request: the bytes up to a frame gap of silence; on a
    // pseudo-terminal the frame with a good CRC that ends there, or after a
    // second's silence the bytes as they are. Nothing once stop is set or
    // the line fails (failed() tells).
    std::optional<Request> next_request();
    bool failed() const { return failed_; }
    // Writes the answer all at once, but no earlier than a sensor could: a
    // turnaround after the request's last bit would have left a real wire.
    // False when the master hangs up meanwhile (the answer is dropped) or
    // stop is set.
    bool send(const Bytes &answer, const Request &request);
    // Writes the answer as the sensor does: a turnaround after the request's
    // last bit on the wire, then one character at a time. False when the
    // master hangs up meanwhile (the rest is dropped) or stop is set.
    bool send_paced(const Bytes &answer, const Request &request);

private:
    enum class Woken { kData, kHangUp, kDue, kStop };
    // When the answer to request may begin on a real line.
    Clock::time_point answer_due(const Request &request) const;
    // Waits until data (when asked for), a hang-up, the deadline or a stop.
    Woken wait(std::optional<Clock::time_point> deadline, bool for_data);
    enum class LineEvent { kOpened, kWrote, kClosed };
    // The opens, writes and closes of the slave end since the last look, in
    // order.
    std::vector<LineEvent> read_line_events() const;
    // Reads the line events; when the last master has closed the line, drops
    // what it left and returns true. just_read: the bytes read since the last
    // look, which are the old master's unless a write is told after its close.
    // What the hang-up left is kept in carried_ for the next request.
    bool take_line_events(std::span<const std::uint8_t> just_read = {});
    // How many descriptors of the slave end processes other than this one
    // hold, or -1 when /proc cannot be read.
    int masters_holding_the_line() const;
    // Drops the answer the master left unread and its exclusive hold; returns
    // what was written to the line and not read yet.
    Bytes drop_what_the_master_left() const;

    const LineTimes times_;
    const unsigned baud_;
    const Log &log_;
    const Stop &stop_;
    int fd_ = -1;      // the end served: the pseudo-terminal master or the device
    int peer_ = -1;    // the pseudo-terminal's slave end, held open
    int events_ = -1;  // inotify on the slave's node
    int claim_ = -1;   // the link's claim: a socket bound to its name
    std::string served_;
    std::string link_;
    int masters_ = 0;                     // opens of the slave end by other processes, as last known
    Bytes carried_;                       // bytes a hang-up left, which may hold the next master's
    std::size_t carried_old_ = 0;         // their number as the hang-up left them
    bool written_since_hang_up_ = false;  // a write told since the last hang-up
    bool failed_ = false;
};

}  // namespace sim

#endif

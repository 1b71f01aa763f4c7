// The simulator's end of the line: a new pseudo-terminal behind a symbolic
// link, or a serial device, in raw mode at the asked speed and parity;
// requests framed by line silence, as Modbus RTU frames them (on a
// pseudo-terminal, where a pause may only be the master waiting for the
// processor, a silence ends a request where its bytes end in a frame with a
// good CRC); answers written at once or paced as on a real line.
//
// On a pseudo-terminal the simulator holds only the master end. The kernel
// tells it when no slave end is open any more (the master end hangs up, at
// once and for as long as it lasts), and inotify on the slave's node tells it
// of masters opening, writing to and closing the line, in the order they did
// it; an idle line sleeps in poll either way. The last master that closes the
// line takes its exchange with it: the request half read, the answer not yet
// sent, and whatever of the answer it left unread, however soon the next
// master opens the line. A next master that has written before this process
// got to look finds its bytes behind the old master's unread ones: its
// request is then the frame that ends where the silence falls. Another
// program that opens and closes the line meanwhile takes nothing.
#ifndef KLX74B_SIM_LINE_H
#define KLX74B_SIM_LINE_H

#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <poll.h>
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

// The character format's parity bit: none, even or odd (8N1, 8E1, 8O1).
enum class Parity { kNone, kEven, kOdd };

// Whether a line set to these termios flags and output speed carries the
// sensor's characters: the same speed, and the same parity as far as the
// line tells. A pseudo-terminal keeps no parity-enable flag (the kernel
// clears PARENB on every setting), so there even and none are one format
// and only odd parity (PARODD) stands apart; a serial device keeps all.
bool carries(tcflag_t cflag, speed_t speed, unsigned baud, Parity parity, bool on_a_pty);

// A request as it came: its bytes, when the first and the last of them
// arrived.
struct Request {
    Bytes bytes;
    Clock::time_point first_byte;
    Clock::time_point last_byte;
};

class Line {
public:
    // The speed must be one speed_code knows.
    Line(unsigned baud, Parity parity, const Log &log, const Stop &stop);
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
    // Whether the line as the master has set it carries the sensor's
    // characters (carries() above); a serial device always does, its UART
    // does the real check. On a pseudo-terminal the master's settings are
    // the slave end's, which the master end reads.
    bool master_matches() const;
    // Writes the answer all at once, but no earlier than a sensor could: a
    // turnaround (or late) after the request's last bit would have left a
    // real wire. False when the master hangs up meanwhile (the answer is
    // dropped) or stop is set.
    bool send(const Bytes &answer, const Request &request, std::optional<std::chrono::milliseconds> late = {});
    // Writes the answer as the sensor does: a turnaround (or late) after the
    // request's last bit on the wire, then one character at a time. False
    // when the master hangs up meanwhile (the rest is dropped) or stop is set.
    bool send_paced(const Bytes &answer, const Request &request, std::optional<std::chrono::milliseconds> late = {});

private:
    enum class Woken { kData, kHangUp, kDue, kStop };
    // When the answer to request may begin on a real line: a turnaround, or
    // late, after its last bit.
    Clock::time_point answer_due(const Request &request, std::optional<std::chrono::milliseconds> late) const;
    // Waits until data (when asked for), a hang-up, the deadline or a stop.
    Woken wait(std::optional<Clock::time_point> deadline, bool for_data);
    // What one poll of the line found.
    std::optional<Woken> woken_by(const std::array<pollfd, 2> &p);

    // The bytes of a request being framed, each with when it came.
    struct Pending {
        Bytes bytes;
        std::vector<Clock::time_point> came;
        std::size_t old = 0;       // how many of them the last master surely left
        bool waited_long = false;  // a silence found no frame: waiting for more
    };
    // A request begun with what the last hang-up left.
    Pending start_from_carried();
    // Reads what the line holds into the request; without waiting, kAgain
    // when it holds nothing. kHangUp when a hang-up told since the last look
    // came first (the request starts again).
    enum class Read { kTaken, kHangUp, kAgain, kFailed };
    Read read_into(Pending *pending, bool waiting);
    // At a silence: the request, or nothing when the bytes are only the old
    // master's or (once) when no frame ends there yet.
    std::optional<Request> frame_at_silence(Pending *pending) const;

    enum class LineEvent { kOpened, kWrote, kClosed };
    // The opens, writes and closes of the slave end since the last look, in
    // order.
    std::vector<LineEvent> read_line_events() const;
    // Reads the line events; when the last master has closed the line, drops
    // what it left and returns true. just_read: the bytes read since the last
    // look, which are the old master's unless a write is told after its close.
    // What the hang-up left is kept in carried_ for the next request.
    bool take_line_events(std::span<const std::uint8_t> just_read = {});
    // Whether the count's last master, gone at events[at], is really gone:
    // the kernel says no slave end is open, or a next master opened since;
    // or whether a master the count lost stays.
    enum class Gone { kStays, kNoneHasTheLine, kNextHasTheLine };
    Gone last_master_gone(std::vector<LineEvent> *events, std::size_t at);
    // Drops what the master left (hang_up) at the close before events[next];
    // returns where the events go on: past those of masters that have gone
    // too, where none has the line.
    std::size_t hang_up_at(std::span<const std::uint8_t> *just_read, std::vector<LineEvent> *seen, std::size_t next,
                           Gone gone);
    // A master the events did not tell of yet has the line: counted now,
    // its open is not counted again when it is told.
    void attach();
    // Drops what the master left (take_line_events), keeps the rest.
    void hang_up(std::span<const std::uint8_t> *just_read, std::vector<LineEvent> *events);
    // Whether any slave end is open: the master end hangs up while none is.
    bool slave_open() const;
    // How many descriptors of the slave end processes other than this one
    // hold, or -1 when /proc cannot be read. Only where the events and the
    // kernel leave it open, never on the way to an answer.
    int masters_holding_the_line() const;
    // Drops the answer the master left unread; returns what was written to
    // the line and not read yet.
    Bytes drop_what_the_master_left() const;

    const LineTimes times_;
    const unsigned baud_;
    const Parity parity_;
    const Log &log_;
    const Stop &stop_;
    int fd_ = -1;      // the end served: the pseudo-terminal master or the device
    int events_ = -1;  // inotify on the slave's node
    int claim_ = -1;   // the link's claim: a socket bound to its name
    std::string served_;
    std::string link_;
    int masters_ = 0;                     // opens of the slave end by other processes, as last known
    bool attached_ = false;               // a master has the line (the master end is polled)
    bool open_untold_ = false;            // attached before its open was told: that open is counted
    Bytes carried_;                       // bytes a hang-up left, which may hold the next master's
    std::size_t carried_old_ = 0;         // their number as the hang-up left them
    bool written_since_hang_up_ = false;  // a write told since the last hang-up
    bool failed_ = false;
};

}  // namespace sim

#endif

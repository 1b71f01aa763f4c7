#include "fake_board.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <wiringPi.h>
#include <wiringSerial.h>

#include "port_os.h"

namespace fake {
namespace {

constexpr int kPins = 64;
constexpr std::size_t kRequestLength = 8;
// A test whose code never gets a valid answer would otherwise run for ever.
constexpr std::size_t kRunawayEvents = 200000;

// For mode and pull, -1 means not set since the last reset.
struct Pin {
    int mode = -1;
    int pull = -1;
    int level = 0;
};

struct State {
    std::uint64_t clock = 0;
    std::vector<Event> events;
    int setup_result = 0;
    std::deque<std::pair<int, int>> open_results;
    struct Answer {
        std::vector<std::uint8_t> bytes;
        std::int64_t delay_ms = 0;  // after the request has left
        std::uint64_t byte_gap_ms = 0;
    };
    std::deque<Answer> answers;
    std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> on_the_way;  // due time, bytes
    std::uint64_t request_left_at = 0;  // when the last request's last byte has left the UART
    std::uint64_t request_send_ms = kRequestSendMs;
    std::deque<std::uint8_t> input;
    // Bytes of the request still being collected, below kRequestLength between calls.
    std::size_t request_bytes = 0;
    // An absolute time on the fake clock, not a delay from now.
    std::uint64_t sigint_at = 0;
    bool sigint_armed = false;
    int trace_fd = -1;
    std::array<Pin, kPins> pins{};
    int port_master = -1;
    std::string port_path;
    std::function<void(termios &)> alter_settings;
    bool hung_up = false;
    int fail_errno = 0;
    std::string board_failure;
};

// A local static is built at first use, so code that runs before main can call in here too.
State &state() {
    static State s;
    return s;
}

// Prints errno, so call it straight after the failing call.
[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "fake board: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// kPortFd on /dev/null: the port closed, the number kept from other opens.
void park_port_descriptor() {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    // The open may land on kPortFd itself; dup3 would refuse two equal descriptors with EINVAL,
    // and closing it would free the number again.
    if (null == kPortFd) return;
    if (null < 0 || dup3(null, kPortFd, O_CLOEXEC) != kPortFd) broken("cannot hold the port's descriptor");
    close(null);
}

// Parking comes before posix_openpt, so the new master can never be given kPortFd.
void new_port() {
    State &s = state();
    // Whatever held the number before the first reset is a leftover of the
    // test's own start (a runner's descriptor, a pipe already duplicated).
    park_port_descriptor();
    if (s.port_master >= 0) close(s.port_master);
    s.port_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s.port_master < 0 || grantpt(s.port_master) != 0 || unlockpt(s.port_master) != 0) broken("no pty");
    s.port_path = ptsname(s.port_master);
}

// The real part of serialOpen: the slave end at kPortFd, set up as the
// library would; -1 with errno from the open.
int open_port(int baud) {
    State &s = state();
    const int fd = open(s.port_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // 9600 selects B9600; every other value selects B19200.
    const speed_t speed = baud == 9600 ? B9600 : B19200;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    // Runs before tcsetattr, so the settings the terminal receives already contain the change.
    if (s.alter_settings) s.alter_settings(t);
    tcsetattr(fd, TCSANOW, &t);
    if (fd == kPortFd) return fd;
    // dup3 closes the /dev/null held at kPortFd and puts the slave there in one step, so the
    // number is never free in between.
    if (dup3(fd, kPortFd, O_CLOEXEC) != kPortFd) broken("cannot place the port");
    close(fd);
    return kPortFd;
}

// The stamp is the clock at the time of this call. A caller that records before advance() logs the
// start of the time spent, one that records after it logs the end.
void record(Call call, int a, int b) {
    State &s = state();
    s.events.push_back({call, a, b, s.clock});
    if (s.trace_fd >= 0) {
        const std::string line = describe(s.events.back()) + "\n";
        (void)!write(s.trace_fd, line.data(), line.size());
    }
    if (s.events.size() > kRunawayEvents) {
        std::fprintf(stderr, "fake board: runaway test, %zu events\n", s.events.size());
        std::abort();
    }
}

// A request is complete once its bytes are in; its last byte leaves the
// UART kRequestSendMs after the write, and the next queued answer then
// arrives its delay later.
void take_request_bytes(std::size_t count) {
    State &s = state();
    s.request_bytes += count;
    while (s.request_bytes >= kRequestLength) {
        s.request_bytes -= kRequestLength;
        s.request_left_at = s.clock + s.request_send_ms;
        if (!s.answers.empty()) {
            State::Answer answer = std::move(s.answers.front());
            s.answers.pop_front();
            const auto due = static_cast<std::uint64_t>(
                std::max<std::int64_t>(0, static_cast<std::int64_t>(s.request_left_at) + answer.delay_ms));
            if (answer.byte_gap_ms == 0) {
                if (!answer.bytes.empty()) deliver_at(due, std::move(answer.bytes));
            } else {
                for (std::size_t i = 0; i < answer.bytes.size(); ++i)
                    deliver_at(due + i * answer.byte_gap_ms, {answer.bytes[i]});
            }
        }
    }
}

// Answers whose time has come become pending input.
void settle() {
    State &s = state();
    while (!s.on_the_way.empty() && s.on_the_way.front().first <= s.clock) {
        const auto &bytes = s.on_the_way.front().second;
        s.input.insert(s.input.end(), bytes.begin(), bytes.end());
        s.on_the_way.pop_front();
    }
}

// When the next answer on its way arrives; 0 for none.
std::uint64_t next_arrival() {
    const State &s = state();
    return s.on_the_way.empty() ? 0 : s.on_the_way.front().first;
}

// Time stops at an armed SIGINT: with the clock at 900, ms 500 and the signal at 1000, the clock
// ends at 1000 and the other 400 ms are not spent. Callers compare the clock before and after to
// notice this.
void advance(std::uint64_t ms) {
    State &s = state();
    if (s.sigint_armed && s.clock + ms >= s.sigint_at) {
        s.clock = s.sigint_at;
        // Disarmed before raise, which runs the handler before it returns; a handler that lets
        // time pass must not raise the signal again.
        s.sigint_armed = false;
        std::raise(SIGINT);
        return;
    }
    s.clock += ms;
}

// Null outside 0 to kPins - 1; the callers then still log the call but keep no pin state.
Pin *pin(int number) { return number >= 0 && number < kPins ? &state().pins[static_cast<unsigned>(number)] : nullptr; }

}  // namespace

void reset() {
    const int master = state().port_master;
    state() = State{};
    state().port_master = master;
    new_port();
}
const std::vector<Event> &log() { return state().events; }
std::uint64_t now_ms() { return state().clock; }
void set_setup_result(int result) { state().setup_result = result; }
void queue_open_result(int result, int err) { state().open_results.emplace_back(result, err); }
void queue_answer(std::vector<std::uint8_t> bytes, std::int64_t delay_ms, std::uint64_t byte_gap_ms) {
    state().answers.push_back({std::move(bytes), delay_ms, byte_gap_ms});
}
void deliver_at(std::uint64_t at_ms, std::vector<std::uint8_t> bytes) {
    auto &way = state().on_the_way;
    const auto later = std::find_if(way.begin(), way.end(), [at_ms](const auto &w) { return w.first > at_ms; });
    way.emplace(later, at_ms, std::move(bytes));
}
void set_request_send_ms(std::uint64_t ms) { state().request_send_ms = ms; }
void inject_input(std::vector<std::uint8_t> bytes) {
    state().input.insert(state().input.end(), bytes.begin(), bytes.end());
}
void raise_sigint_at(std::uint64_t ms) {
    state().sigint_at = ms;
    state().sigint_armed = true;
}
void trace_to(int fd) { state().trace_fd = fd; }
const std::string &port_path() { return state().port_path; }
void alter_port_settings(std::function<void(termios &)> change) { state().alter_settings = std::move(change); }
void hang_up_port() {
    State &s = state();
    if (s.port_master >= 0) close(s.port_master);
    s.port_master = -1;
    s.hung_up = true;
}
void fail_serial_calls(int err) { state().fail_errno = err; }
void fail_board(std::string why) { state().board_failure = std::move(why); }
int pin_mode(int number) { return pin(number) ? pin(number)->mode : -1; }
int pin_pull(int number) { return pin(number) ? pin(number)->pull : -1; }
int pin_level(int number) { return pin(number) ? pin(number)->level : -1; }

std::vector<std::uint8_t> bytes_written() {
    std::vector<std::uint8_t> out;
    for (const Event &e : state().events)
        if (e.call == Call::SendByte) out.push_back(static_cast<std::uint8_t>(e.b));
    return out;
}

// Counts PORT_Write calls on the port only; serialPutchar logs no Send.
std::vector<std::size_t> writes() {
    std::vector<std::size_t> out;
    for (const Event &e : state().events)
        if (e.call == Call::Send) out.push_back(static_cast<std::size_t>(e.b));
    return out;
}

// A Delay holds the time asked for even when SIGINT cut it short; a Wait holds the time that
// really passed.
std::vector<std::uint32_t> delays() {
    std::vector<std::uint32_t> out;
    for (const Event &e : state().events)
        if (e.call == Call::Delay || (e.call == Call::Wait && e.b == 0)) out.push_back(static_cast<std::uint32_t>(e.a));
    return out;
}

std::string describe(const Event &e) {
    static constexpr const char *kNames[] = {"setup", "mode",  "pull", "write", "read",  "delay", "open",    "reopen",
                                             "close", "flush", "send", "byte",  "drain", "wait",  "receive", "rbyte"};
    char text[96];
    std::snprintf(text, sizeof text, "%8llu %s %d %d", static_cast<unsigned long long>(e.at_ms),
                  kNames[static_cast<int>(e.call)], e.a, e.b);
    return text;
}

namespace {

// An open of the port by either call, logged as that call.
int open_call(Call call, const char *device, int baud) {
    (void)device;
    auto &results = state().open_results;
    int fd = kPortFd;
    if (!results.empty()) {
        fd = results.front().first;
        errno = results.front().second;
        results.pop_front();
    }
    if (fd == kPortFd) fd = open_port(baud);
    record(call, baud, fd);
    return fd;
}

}  // namespace
}  // namespace fake

using fake::Call;

extern "C" {

int wiringPiSetupGpio(void) {
    // a: whether the program asked for error codes instead of an exit.
    fake::record(Call::Setup, std::getenv("WIRINGPI_CODES") != nullptr, fake::state().setup_result);
    return fake::state().setup_result;
}

void pinMode(int p, int mode) {
    fake::record(Call::PinMode, p, mode);
    if (auto *s = fake::pin(p)) s->mode = mode;
}

void pullUpDnControl(int p, int pud) {
    fake::record(Call::Pull, p, pud);
    if (auto *s = fake::pin(p)) s->pull = pud;
}

void digitalWrite(int p, int value) {
    fake::record(Call::Write, p, value);
    if (auto *s = fake::pin(p)) s->level = value;
}

const char *boardNotice(void) { return nullptr; }

// The pointer reaches into State and holds only until fail_board() or reset() changes the text.
const char *boardFailure(void) {
    const std::string &why = fake::state().board_failure;
    return why.empty() ? nullptr : why.c_str();
}

int digitalRead(int p) {
    const int level = fake::pin(p) ? fake::pin(p)->level : 0;
    fake::record(Call::Read, p, level);
    return level;
}

void delay(unsigned int ms) {
    // Logged before the time passes, so the entry precedes whatever a SIGINT handler logs during
    // the delay.
    fake::record(Call::Delay, static_cast<int>(ms), 0);
    fake::advance(ms);
}

int serialOpen(const char *device, const int baud) { return fake::open_call(Call::Open, device, baud); }

int serialReopen(const char *device, const int baud) { return fake::open_call(Call::Reopen, device, baud); }

void serialClose(const int fd) {
    fake::record(Call::Close, fd, 0);
    // Parking replaces the slave end, which closes it; other descriptors are only logged.
    if (fd == fake::kPortFd) fake::park_port_descriptor();
}

void serialFlush(const int fd) {
    fake::record(Call::Flush, fd, 0);
    fake::settle();
    fake::state().input.clear();
    fake::state().request_bytes = 0;
}

}  // extern "C"

// --- The line's system calls ----------------------------------------------------
//
// On the port: writes are requests for the scripted sensor, reads take its
// pending answer, and a poll that would wait lets the time pass on the fake
// clock. Any other descriptor (the stop's self-pipe, standard output) is
// real and asked without waiting, before and after the time passes.

namespace {

// Clears revents of every entry but leaves the port's to PORT_Poll, which must therefore fill it
// in afterwards.
int poll_real(pollfd *fds, nfds_t count) {
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        if (fds[i].fd < 0 || fds[i].fd == fake::kPortFd) continue;
        pollfd one{fds[i].fd, fds[i].events, 0};
        if (poll(&one, 1, 0) == 1) {
            fds[i].revents = one.revents;
            ++ready;
        }
    }
    return ready;
}

// The port's events now: pending input, room for a request, a hang-up.
short port_events(short asked) {
    fake::settle();
    const fake::State &s = fake::state();
    if (s.hung_up) return POLLHUP;
    if (s.fail_errno != 0) return POLLERR;
    short events = POLLOUT;
    if (!s.input.empty()) events |= POLLIN;
    return static_cast<short>(events & (asked | POLLHUP | POLLERR));
}

}  // namespace

int PORT_Poll(pollfd *fds, nfds_t count, int timeout_ms) {
    int ready = poll_real(fds, count);
    bool port_watched = false;
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd != fake::kPortFd) continue;
        port_watched = true;
        fds[i].revents = port_events(fds[i].events);
        if (fds[i].revents != 0) ++ready;
    }
    if (ready > 0 || timeout_ms == 0) return ready;
    fake::State &s = fake::state();
    std::uint64_t wait = static_cast<std::uint64_t>(timeout_ms);
    // An answer on its way that comes within the wait ends it when it comes.
    std::uint64_t arrival = 0;
    for (nfds_t i = 0; i < count; ++i)
        if (fds[i].fd == fake::kPortFd && (fds[i].events & POLLIN) != 0) arrival = fake::next_arrival();
    if (arrival != 0 && (timeout_ms < 0 || arrival - s.clock < wait)) {
        const std::uint64_t before = s.clock;
        fake::advance(arrival - s.clock);
        fake::record(Call::Wait, static_cast<int>(s.clock - before), 1);
        ready = poll_real(fds, count);
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].fd != fake::kPortFd) continue;
            fds[i].revents = port_events(fds[i].events);
            if (fds[i].revents != 0) ++ready;
        }
        if (ready > 0) return ready;
        errno = EINTR;
        return -1;
    }
    if (timeout_ms < 0) {
        if (!s.sigint_armed) {
            // A wait for nothing but the real descriptors (the stop's pipe)
            // waits for real, for a signal from outside.
            std::vector<pollfd> real;
            for (nfds_t i = 0; i < count; ++i)
                if (fds[i].fd >= 0 && fds[i].fd != fake::kPortFd) real.push_back(fds[i]);
            if (real.empty()) {
                std::fprintf(stderr, "fake board: a wait without end, and nothing to end it\n");
                std::abort();
            }
            if (poll(real.data(), real.size(), -1) < 0) return -1;
            return poll_real(fds, count);
        }
        wait = s.sigint_at - s.clock;
    }
    const std::uint64_t before = s.clock;
    fake::advance(wait);
    fake::record(Call::Wait, static_cast<int>(s.clock - before), port_watched ? 1 : 0);
    ready = poll_real(fds, count);
    if (ready > 0) return ready;
    if (timeout_ms < 0 || s.clock - before < wait) {
        // Woken by the stop before the time was out, as a signal would.
        errno = EINTR;
        return -1;
    }
    return 0;
}

ssize_t PORT_Read(int fd, void *buffer, std::size_t length) {
    if (fd != fake::kPortFd) return read(fd, buffer, length);
    fake::State &s = fake::state();
    if (s.fail_errno != 0) {
        errno = s.fail_errno;
        return -1;
    }
    if (s.hung_up) return 0;
    fake::settle();
    std::size_t n = 0;
    auto *out = static_cast<std::uint8_t *>(buffer);
    while (n < length && !s.input.empty()) {
        out[n++] = s.input.front();
        s.input.pop_front();
    }
    fake::record(Call::Receive, fd, static_cast<int>(n));
    for (std::size_t i = 0; i < n; ++i) fake::record(Call::ReceiveByte, fd, out[i]);
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

// The port takes all bytes or none, never a part. The attempt is logged before a scripted failure
// or hang-up is checked.
ssize_t PORT_Write(int fd, const void *data, std::size_t length) {
    if (fd != fake::kPortFd) return write(fd, data, length);
    fake::record(Call::Send, fd, static_cast<int>(length));
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    for (std::size_t i = 0; i < length; ++i) fake::record(Call::SendByte, fd, bytes[i]);
    fake::State &s = fake::state();
    if (s.fail_errno != 0 || s.hung_up) {
        errno = s.fail_errno != 0 ? s.fail_errno : EIO;
        return -1;
    }
    fake::take_request_bytes(length);
    return static_cast<ssize_t>(length);
}

int PORT_Drain(int fd) {
    // Returns once the request's last byte has left the UART.
    fake::State &s = fake::state();
    const std::uint64_t took = s.request_left_at > s.clock ? s.request_left_at - s.clock : 0;
    fake::record(Call::Drain, fd, static_cast<int>(took));
    fake::advance(took);
    return 0;
}

// Stands still between calls that let time pass, so a deadline loop ends only if it delays, polls
// or runs into a read time-out.
std::int64_t PORT_Now_ms(void) { return static_cast<std::int64_t>(fake::state().clock); }

#include "fake_board.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <unistd.h>

#include <wiringPi.h>
#include <wiringSerial.h>

namespace fake {
namespace {

constexpr int kPins = 64;
constexpr std::size_t kRequestLength = 8;
// A test whose code never gets a valid answer would otherwise run for ever.
constexpr std::size_t kRunawayEvents = 200000;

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
    std::deque<std::vector<std::uint8_t>> answers;
    std::deque<std::uint8_t> input;
    std::size_t request_bytes = 0;
    std::uint64_t sigint_at = 0;
    bool sigint_armed = false;
    int trace_fd = -1;
    std::array<Pin, kPins> pins{};
    int port_master = -1;
    std::string port_path;
    std::function<void(termios &)> alter_settings;
    bool hung_up = false;
    int fail_errno = 0;
};

State &state() {
    static State s;
    return s;
}

[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "fake board: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// kPortFd on /dev/null: the port closed, the number kept from other opens.
void park_port_descriptor() {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null == kPortFd) return;
    if (null < 0 || dup3(null, kPortFd, O_CLOEXEC) != kPortFd) broken("cannot hold the port's descriptor");
    close(null);
}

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
    const speed_t speed = baud == 9600 ? B9600 : B19200;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (s.alter_settings) s.alter_settings(t);
    tcsetattr(fd, TCSANOW, &t);
    if (fd == kPortFd) return fd;
    if (dup3(fd, kPortFd, O_CLOEXEC) != kPortFd) broken("cannot place the port");
    close(fd);
    return kPortFd;
}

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

void advance(std::uint64_t ms) {
    State &s = state();
    if (s.sigint_armed && s.clock + ms >= s.sigint_at) {
        s.clock = s.sigint_at;
        s.sigint_armed = false;
        std::raise(SIGINT);
        return;
    }
    s.clock += ms;
}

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
void queue_answer(std::vector<std::uint8_t> bytes) { state().answers.push_back(std::move(bytes)); }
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
int pin_mode(int number) { return pin(number) ? pin(number)->mode : -1; }
int pin_pull(int number) { return pin(number) ? pin(number)->pull : -1; }
int pin_level(int number) { return pin(number) ? pin(number)->level : -1; }

std::vector<std::uint8_t> bytes_written() {
    std::vector<std::uint8_t> out;
    for (const Event &e : state().events)
        if (e.call == Call::Put) out.push_back(static_cast<std::uint8_t>(e.b));
    return out;
}

std::vector<std::uint32_t> delays() {
    std::vector<std::uint32_t> out;
    for (const Event &e : state().events)
        if (e.call == Call::Delay) out.push_back(static_cast<std::uint32_t>(e.a));
    return out;
}

std::string describe(const Event &e) {
    static constexpr const char *kNames[] = {"setup", "mode",  "pull",  "write", "read", "delay",
                                             "open",  "close", "flush", "put",   "get"};
    char text[96];
    std::snprintf(text, sizeof text, "%8llu %s %d %d", static_cast<unsigned long long>(e.at_ms),
                  kNames[static_cast<int>(e.call)], e.a, e.b);
    return text;
}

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

int digitalRead(int p) {
    const int level = fake::pin(p) ? fake::pin(p)->level : 0;
    fake::record(Call::Read, p, level);
    return level;
}

void delay(unsigned int ms) {
    fake::record(Call::Delay, static_cast<int>(ms), 0);
    fake::advance(ms);
}

int serialOpen(const char *device, const int baud) {
    (void)device;
    auto &results = fake::state().open_results;
    int fd = fake::kPortFd;
    if (!results.empty()) {
        fd = results.front().first;
        errno = results.front().second;
        results.pop_front();
    }
    if (fd == fake::kPortFd) fd = fake::open_port(baud);
    fake::record(Call::Open, baud, fd);
    return fd;
}

void serialClose(const int fd) {
    fake::record(Call::Close, fd, 0);
    if (fd == fake::kPortFd) fake::park_port_descriptor();
}

void serialFlush(const int fd) {
    fake::record(Call::Flush, fd, 0);
    fake::state().input.clear();
    fake::state().request_bytes = 0;
}

void serialPutchar(const int fd, const unsigned char c) {
    fake::record(Call::Put, fd, c);
    fake::State &s = fake::state();
    if (s.fail_errno != 0 || s.hung_up) {
        errno = s.fail_errno != 0 ? s.fail_errno : EIO;
        return;
    }
    if (++s.request_bytes == fake::kRequestLength) {
        s.request_bytes = 0;
        if (!s.answers.empty()) {
            s.input.insert(s.input.end(), s.answers.front().begin(), s.answers.front().end());
            s.answers.pop_front();
        }
    }
}

int serialGetchar(const int fd) {
    fake::State &s = fake::state();
    if (s.fail_errno != 0 || s.hung_up) {
        if (s.fail_errno != 0) errno = s.fail_errno;
        fake::record(Call::Get, fd, -1);
        return -1;
    }
    if (s.input.empty()) {
        fake::record(Call::Get, fd, -1);
        fake::advance(fake::kReadTimeoutMs);
        return -1;
    }
    const int byte = s.input.front();
    s.input.pop_front();
    fake::record(Call::Get, fd, byte);
    return byte;
}

}  // extern "C"

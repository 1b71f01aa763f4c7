#include "line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr int kIdlePollMs = 500;
// Until a master opens the pseudo-terminal, poll reports a hang-up at once.
constexpr auto kNoClientPause = std::chrono::milliseconds(10);
// A Modbus RTU frame is at most 256 bytes.
constexpr std::size_t kLongestFrame = 256;

speed_t speed_code(unsigned baud) {
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        default: return 0;
    }
}

bool make_raw(int fd, unsigned baud) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    if (const speed_t s = speed_code(baud)) {
        cfsetispeed(&t, s);
        cfsetospeed(&t, s);
    }
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Sleeps the time, or less once stop is set.
void sleep_for(std::chrono::nanoseconds d, const volatile std::sig_atomic_t &stop) {
    timespec t{static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
    while (nanosleep(&t, &t) != 0 && errno == EINTR && !stop) {
    }
}

void write_all(int fd, const std::uint8_t *bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string reason(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Line::Line(unsigned baud, const Log &log, const volatile std::sig_atomic_t &stop)
    : times_(line_times(baud)), baud_(baud), log_(log), stop_(stop) {}

Line::~Line() {
    if (!link_.empty()) unlink(link_.c_str());
    if (fd_ >= 0) close(fd_);
}

bool Line::open_pty(const std::string &link, std::string *error) {
    fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
        *error = reason("pseudo-terminal");
        return false;
    }
    served_ = ptsname(fd_);
    // Both ends raw: a cooked pseudo-terminal eats or changes 0x03, 0x0D,
    // 0x11 and 0x13. The slave keeps its settings while nobody has it open.
    const int peer = open(served_.c_str(), O_RDWR | O_NOCTTY);
    if (peer < 0 || !make_raw(peer, baud_) || !make_raw(fd_, baud_)) {
        *error = reason("raw mode");
        return false;
    }
    close(peer);
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            *error = link + " exists and is not a link; not replacing it";
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(served_.c_str(), link.c_str()) != 0) {
        *error = reason(("cannot link " + link).c_str());
        return false;
    }
    link_ = link;
    return true;
}

bool Line::open_device(const std::string &path, std::string *error) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ < 0 || !make_raw(fd_, baud_)) {
        *error = reason(("cannot serve " + path).c_str());
        return false;
    }
    served_ = path;
    client_ = true;  // a device is always "open"
    return true;
}

std::optional<Request> Line::next_request() {
    Request request;
    const auto gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(times_.frame_gap).count() + 1;
    while (!stop_) {
        const bool framing = !request.bytes.empty();
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, framing ? static_cast<int>(gap_ms) : kIdlePollMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::perror("klx74b-sim: poll");
            return std::nullopt;
        }
        if (ready > 0 && (p.revents & POLLIN) != 0) {
            std::uint8_t buffer[kLongestFrame];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                if (!client_) {
                    client_ = true;
                    log_.line("port", "opened");
                }
                if (!framing) request.first_byte = Clock::now();
                request.bytes.insert(request.bytes.end(), buffer, buffer + n);
                if (request.bytes.size() > kLongestFrame)
                    request.bytes.erase(request.bytes.begin(), request.bytes.end() - kLongestFrame);
                continue;
            }
        }
        if (ready > 0 && (p.revents & POLLHUP) != 0 && !framing) {
            // The last client closed its end. Until another opens it, poll
            // reports the hang-up at once: look again in a while.
            if (client_) {
                client_ = false;
                log_.line("port", "closed");
            }
            sleep_for(kNoClientPause, stop_);
            continue;
        }
        if (framing) return request;  // line silence: the request is complete
    }
    return std::nullopt;
}

void Line::send(const Bytes &answer) const { write_all(fd_, answer.data(), answer.size()); }

void Line::send_paced(const Bytes &answer, const Request &request) {
    // The request took its wire time to arrive; the sensor answers a
    // turnaround after its last bit, one character at a time.
    const auto due =
        request.first_byte + static_cast<long>(request.bytes.size()) * times_.character + times_.turnaround;
    const auto wait = due - Clock::now();
    if (wait.count() > 0) sleep_for(wait, stop_);
    for (const std::uint8_t b : answer) {
        write_all(fd_, &b, 1);
        sleep_for(times_.character, stop_);
    }
}

}  // namespace sim

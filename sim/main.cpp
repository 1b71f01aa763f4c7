// klx74b-sim: a simulated KLX74B pressure transmitter, a Modbus RTU slave on
// a pseudo-terminal or a real serial device.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "slave.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "Usage: klx74b-sim (--pty LINK | --device PATH) [options]\n"
    "A simulated KLX74B pressure transmitter: a Modbus RTU slave.\n"
    "\n"
    "  --pty LINK          serve a new pseudo-terminal; LINK becomes a symbolic\n"
    "                      link to the end that the master opens\n"
    "  --device PATH       serve an existing serial device\n"
    "  --baud N            line speed (default 9600)\n"
    "  --address N         bus address at start, 1 to 253 (default 1)\n"
    "  --raw N             raw pressure count, 0 to 65535 (default 800)\n"
    "  --pressure MPA      the same in MPa (one count is 0.00125 MPa)\n"
    "  --ramp              the pressure moves a little every reading\n"
    "faults:\n"
    "  --corrupt-every N   one CRC byte altered on every Nth answer\n"
    "  --stray-every N     three junk bytes ahead of every Nth answer\n"
    "  --silent-every N    no answer to every Nth request\n"
    "  --foreign-every N   every Nth answer carries another device's address\n"
    "  --echo VALUE        writes are echoed with this value\n"
    "  --answer-as ADDR    answers carry this address\n"
    "  --refuse-writes     writes get exception 0x03\n"
    "  --line-timing       pace answers as on a real 8N1 line, after a turnaround\n"
    "  --seed N            faults strike at random, once in N on average, and\n"
    "                      junk bytes are drawn, from this seed\n"
    "  --quiet             no log of the frames on standard error\n";

struct Options {
    std::string pty_link;
    std::string device;
    unsigned baud = 9600;
    sim::SlaveSettings slave;
    unsigned corrupt_every = 0;
    unsigned stray_every = 0;
    unsigned silent_every = 0;
    unsigned foreign_every = 0;
    bool line_timing = false;
    bool seeded = false;
    unsigned seed = 0;
    bool quiet = false;
};

volatile std::sig_atomic_t stop_requested = 0;
void on_stop(int /*signo*/) { stop_requested = 1; }

// long long: a seed takes all 32 bits, more than long holds on a 32-bit Pi.
bool parse_number(const char *text, long long low, long long high, long long *out) {
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "klx74b-sim: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

Options parse(int argc, char **argv) {
    enum {
        kPty = 1000,
        kDevice,
        kBaud,
        kAddress,
        kRaw,
        kPressure,
        kRamp,
        kCorrupt,
        kStray,
        kSilent,
        kForeign,
        kEcho,
        kAnswerAs,
        kRefuse,
        kLineTiming,
        kSeed,
        kQuiet,
        kHelp
    };
    static const option longs[] = {
        {"pty", required_argument, nullptr, kPty},
        {"device", required_argument, nullptr, kDevice},
        {"baud", required_argument, nullptr, kBaud},
        {"address", required_argument, nullptr, kAddress},
        {"raw", required_argument, nullptr, kRaw},
        {"pressure", required_argument, nullptr, kPressure},
        {"ramp", no_argument, nullptr, kRamp},
        {"corrupt-every", required_argument, nullptr, kCorrupt},
        {"stray-every", required_argument, nullptr, kStray},
        {"silent-every", required_argument, nullptr, kSilent},
        {"foreign-every", required_argument, nullptr, kForeign},
        {"echo", required_argument, nullptr, kEcho},
        {"answer-as", required_argument, nullptr, kAnswerAs},
        {"refuse-writes", no_argument, nullptr, kRefuse},
        {"line-timing", no_argument, nullptr, kLineTiming},
        {"seed", required_argument, nullptr, kSeed},
        {"quiet", no_argument, nullptr, kQuiet},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    long long v = 0;
    auto number = [&](long long low, long long high, const char *what) {
        if (!parse_number(optarg, low, high, &v))
            usage_error(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                        std::to_string(high));
        return v;
    };
    for (int c; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        switch (c) {
            case kPty: o.pty_link = optarg; break;
            case kDevice: o.device = optarg; break;
            case kBaud: o.baud = static_cast<unsigned>(number(50, 4000000, "--baud")); break;
            case kAddress: o.slave.address = static_cast<std::uint8_t>(number(1, 253, "--address")); break;
            case kRaw: o.slave.raw = static_cast<std::uint16_t>(number(0, 65535, "--raw")); break;
            case kPressure: {
                char *end = nullptr;
                const double mpa = std::strtod(optarg, &end);
                if (end == optarg || *end != '\0' || !(mpa >= 0.0 && mpa <= 81.91875))
                    usage_error("--pressure must be from 0 to 81.91875 MPa");
                o.slave.raw = static_cast<std::uint16_t>(std::lround(mpa * 800.0));
                break;
            }
            case kRamp: o.slave.ramp = true; break;
            case kCorrupt: o.corrupt_every = static_cast<unsigned>(number(1, 1000000, "--corrupt-every")); break;
            case kStray: o.stray_every = static_cast<unsigned>(number(1, 1000000, "--stray-every")); break;
            case kSilent: o.silent_every = static_cast<unsigned>(number(1, 1000000, "--silent-every")); break;
            case kForeign: o.foreign_every = static_cast<unsigned>(number(1, 1000000, "--foreign-every")); break;
            case kEcho: o.slave.echo = static_cast<std::uint8_t>(number(0, 255, "--echo")); break;
            case kAnswerAs: o.slave.answer_as = static_cast<std::uint8_t>(number(0, 255, "--answer-as")); break;
            case kRefuse: o.slave.refuse_writes = true; break;
            case kLineTiming: o.line_timing = true; break;
            case kSeed:
                o.seeded = true;
                o.seed = static_cast<unsigned>(number(0, 4294967295LL, "--seed"));
                break;
            case kQuiet: o.quiet = true; break;
            case kHelp: std::fputs(kUsage, stdout); std::exit(0);
            default: usage_error("unknown option");
        }
    }
    if (optind < argc) usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    if (o.pty_link.empty() == o.device.empty()) usage_error("give exactly one of --pty and --device");
    return o;
}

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

class Log {
public:
    explicit Log(bool quiet) : quiet_(quiet) {}
    void line(const char *what, const std::string &text) const {
        if (quiet_) return;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        localtime_r(&now.tv_sec, &local);
        std::fprintf(stderr, "%02d:%02d:%02d.%03ld %s %s\n", local.tm_hour, local.tm_min, local.tm_sec,
                     now.tv_nsec / 1000000L, what, text.c_str());
    }
    void frame(const char *what, const sim::Bytes &bytes, const std::string &note = {}) const {
        std::string text;
        char hex[4];
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", bytes[i]);
            text += hex;
        }
        if (!note.empty()) text += "  (" + note + ")";
        line(what, text);
    }

private:
    bool quiet_;
};

// Faults that strike every Nth time, or, seeded, once in N at random.
class Fault {
public:
    Fault(unsigned every, std::mt19937 *random) : every_(every), random_(random) {}
    bool strikes() {
        if (every_ == 0) return false;
        if (random_ != nullptr) return std::uniform_int_distribution<unsigned>(1, every_)(*random_) == 1;
        return ++count_ % every_ == 0;
    }

private:
    unsigned every_;
    std::mt19937 *random_;
    unsigned count_ = 0;
};

void sleep_for(std::chrono::nanoseconds d) {
    timespec t{static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
    while (nanosleep(&t, &t) != 0 && errno == EINTR && !stop_requested) {
    }
}

void write_all(int fd, const sim::Bytes &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    const Log log(options.quiet);

    struct sigaction stop {};
    stop.sa_handler = on_stop;  // no SA_RESTART: poll and sleeps return
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    int fd = -1;
    std::string served;
    if (!options.pty_link.empty()) {
        fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
            std::perror("klx74b-sim: pseudo-terminal");
            return 1;
        }
        served = ptsname(fd);
        // Both ends raw: a cooked pseudo-terminal eats or changes 0x03, 0x0D,
        // 0x11 and 0x13. The slave keeps its settings while nobody has it open.
        const int peer = open(served.c_str(), O_RDWR | O_NOCTTY);
        if (peer < 0 || !make_raw(peer, options.baud) || !make_raw(fd, options.baud)) {
            std::perror("klx74b-sim: raw mode");
            return 1;
        }
        close(peer);
        struct stat st {};
        if (lstat(options.pty_link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                std::fprintf(stderr, "klx74b-sim: %s exists and is not a link; not replacing it\n",
                             options.pty_link.c_str());
                return 1;
            }
            unlink(options.pty_link.c_str());
        }
        if (symlink(served.c_str(), options.pty_link.c_str()) != 0) {
            std::fprintf(stderr, "klx74b-sim: cannot link %s: %s\n", options.pty_link.c_str(), std::strerror(errno));
            return 1;
        }
    } else {
        fd = open(options.device.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || !make_raw(fd, options.baud)) {
            std::fprintf(stderr, "klx74b-sim: cannot serve %s: %s\n", options.device.c_str(), std::strerror(errno));
            return 1;
        }
        served = options.device;
    }

    // One character on an 8N1 line is 10 bits; Modbus RTU frames end after
    // 3.5 characters of silence, reckoned at 11 bits a character, with the
    // fixed 1.75 ms above 19200 baud.
    const auto bit = std::chrono::nanoseconds(1000000000LL / options.baud);
    const auto character = 10 * bit;
    const auto frame_gap = options.baud > 19200 ? std::chrono::nanoseconds(1750000) : 11 * bit * 7 / 2;
    const auto turnaround = frame_gap;

    std::mt19937 random(options.seed);
    std::mt19937 *fault_random = options.seeded ? &random : nullptr;
    Fault corrupt(options.corrupt_every, fault_random);
    Fault stray(options.stray_every, fault_random);
    Fault silent(options.silent_every, fault_random);
    Fault foreign(options.foreign_every, fault_random);
    sim::Slave slave(options.slave);

    log.line("serving", served + (options.pty_link.empty() ? "" : " as " + options.pty_link) + " at address " +
                            std::to_string(slave.address()) + ", " + std::to_string(options.baud) + " baud");

    sim::Bytes frame;
    Clock::time_point first_byte{};
    bool client = options.pty_link.empty();  // a device is always "open"
    while (!stop_requested) {
        const auto gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(frame_gap).count() + 1;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, frame.empty() ? 500 : static_cast<int>(gap_ms));
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::perror("klx74b-sim: poll");
            break;
        }
        if (ready > 0 && (p.revents & POLLIN) != 0) {
            std::uint8_t buffer[256];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                if (!client) {
                    client = true;
                    log.line("port", "opened");
                }
                if (frame.empty()) first_byte = Clock::now();
                frame.insert(frame.end(), buffer, buffer + n);
                if (frame.size() > 256) frame.erase(frame.begin(), frame.end() - 256);
                continue;
            }
        }
        if (ready > 0 && (p.revents & POLLHUP) != 0 && frame.empty()) {
            // The last client closed its end. Until another opens it, poll
            // reports the hang-up at once: look again in a while.
            if (client) {
                client = false;
                log.line("port", "closed");
            }
            sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (frame.empty()) continue;

        // Line silence: the request is complete.
        std::string why;
        auto answer = slave.handle(frame, &why);
        log.frame("rx", frame, answer ? "" : why);
        const sim::Bytes request = frame;
        frame.clear();
        if (!answer) continue;
        if (silent.strikes()) {
            log.line("fault", "request left unanswered");
            continue;
        }
        if (foreign.strikes()) {
            // Another device's address, and a CRC that matches it.
            sim::Bytes body(answer->begin(), answer->end() - 2);
            body[0] = static_cast<std::uint8_t>(body[0] + 1U + random() % 250U);
            *answer = sim::with_crc(std::move(body));
            log.line("fault", "answer from address " + std::to_string((*answer)[0]));
        }
        if (corrupt.strikes()) {
            const std::size_t which = answer->size() - 1 - (random() & 1U);
            (*answer)[which] = static_cast<std::uint8_t>((*answer)[which] ^ (1U + random() % 255U));
            log.line("fault", "CRC altered");
        }
        if (stray.strikes()) {
            sim::Bytes junk(3);
            std::ranges::generate(junk, [&] { return static_cast<std::uint8_t>(random()); });
            answer->insert(answer->begin(), junk.begin(), junk.end());
            log.line("fault", "three junk bytes ahead");
        }
        if (options.line_timing) {
            // The request took its wire time to arrive; the sensor answers a
            // turnaround after its last bit, one character at a time.
            const auto due = first_byte + static_cast<long>(request.size()) * character + turnaround;
            const auto wait = due - Clock::now();
            if (wait.count() > 0) sleep_for(wait);
            for (std::uint8_t b : *answer) {
                write_all(fd, {b});
                sleep_for(character);
            }
        } else {
            write_all(fd, *answer);
        }
        log.frame("tx", *answer, why);
    }

    log.line("stopped", "address " + std::to_string(slave.address()));
    if (!options.pty_link.empty()) unlink(options.pty_link.c_str());
    close(fd);
    return 0;
}

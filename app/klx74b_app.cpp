#include "klx74b_app.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <tuple>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include "KLX74B.h"

namespace {

constexpr UBYTE kHighestIncrementedAddress = 252;
constexpr UBYTE kAddressAfterWrap = 1;
constexpr UDOUBLE kCyclePauseMs = 2000;

// The stop line as puts would print "\r\nHandler:Program stop\r": with its newline.
constexpr char kStopLine[] = "\r\nHandler:Program stop\r\n";

// Line-buffered standard output: every complete console line reaches a pipe,
// a file or the journal at once, so nothing printed is left behind when the
// signal handler ends the process without flushing stdio.
constinit char stdout_buffer[BUFSIZ];

// --once: the whole run, from the first request on, gets this long. A sensor
// that answers ends a cycle in tens of milliseconds (a garbled echo adds a
// 1000 ms pause); the serial layer's read time-out of 10 s per byte is far
// longer, so without a bound of its own a run against a silent sensor would
// never end.
constexpr long kOnceBoundSeconds = 5;
constexpr char kOnceNoAnswer[] = "klx74b: no answer from the sensor within 5 s of the first request\n";
constexpr char kOnceUnfinished[] =
    "klx74b: the cycle did not end within 5 s of the first request: the sensor's answers stopped or failed their "
    "CRC\n";
static_assert(kOnceBoundSeconds == 5, "the two lines above say so");

// Whether an answer has come in this run: set on the measuring path, read by
// the --once bound's handler.
volatile std::sig_atomic_t answered = 0;

// --json: the descriptor the JSON lines go to (the original standard
// output); -1 without --json.
constinit int json_fd = -1;
// The address write under way, for the JSON error object of its failures.
constinit UBYTE writing_from = 0;
constinit UBYTE writing_to = 0;

void write_all(int fd, const char *text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void Handler(int signo) {
    (void)signo;
    write_all(STDOUT_FILENO, kStopLine, sizeof kStopLine - 1);
    DEV_ModuleExit();
    _exit(0);
}

namespace {

// The members of one JSON object, formatted by the caller.
using JsonMembers = std::array<char, 160>;

// Writes {"time":"...",members} and the line end in one write. Fixed storage
// only: this runs between the exchanges of the measuring path.
void json_object(const JsonMembers &members) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char line[256];
    const int length = std::snprintf(line, sizeof line, "{\"time\":\"%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ\",%s}\n",
                                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                     utc.tm_sec, now.tv_nsec / 1000000L, members.data());
    static_assert(sizeof line > 40 + std::tuple_size_v<JsonMembers>, "room for the time and all members");
    if (length > 0) write_all(json_fd, line, static_cast<std::size_t>(length));
}

// The sensor's notices with --json: each failed address write also becomes a
// JSON object, as it happens.
void json_notice(KLX74B_Notice notice) {
    KLX74B_print_notice(notice);
    if (notice != KLX74B_Notice::WriteFailed) return;
    JsonMembers members{};
    std::snprintf(members.data(), members.size(),
                  "\"address\":%d,\"error\":\"set addr error: no valid echo of the write of address %d\"", writing_from,
                  writing_to);
    json_object(members);
}

// A cycle's result: the reading, when one was made, and the address the
// write left the sensor at, when one was written (-1: none).
struct Result {
    UBYTE address;
    bool has_reading;
    UWORD raw;
    float pressure;
    int new_address;
};

void json_result(const Result &result) {
    if (json_fd < 0) return;
    JsonMembers members{};
    int length = std::snprintf(members.data(), members.size(), "\"address\":%d", result.address);
    // One count is 0.00125 MPa: five decimals show every value exactly.
    if (result.has_reading)
        length += std::snprintf(members.data() + length, members.size() - static_cast<std::size_t>(length),
                                ",\"raw\":%u,\"pressure_mpa\":%.5f", static_cast<unsigned>(result.raw),
                                static_cast<double>(result.pressure));
    if (result.new_address >= 0)
        std::snprintf(members.data() + length, members.size() - static_cast<std::size_t>(length), ",\"new_address\":%d",
                      result.new_address);
    json_object(members);
}

// The address write, the JSON error objects told where it goes.
UBYTE write_address(UBYTE address, UBYTE new_address) {
    writing_from = address;
    writing_to = new_address;
    return KLX74B_set_addr(address, new_address);
}

UBYTE ask_address() {
    const UBYTE address = KLX74B_get_addr();
    answered = 1;
    std::printf("addr= %d \r\n", address);
    return address;
}

// The --once bound has run out: the same end as the stop's, with status 1.
void once_expired(int signo) {
    (void)signo;
    const char *line = answered != 0 ? kOnceUnfinished : kOnceNoAnswer;
    write_all(STDERR_FILENO, line, std::strlen(line));
    DEV_ModuleExit();
    _exit(1);
}

// Installed before the first request. No stop interrupts its handler, which
// blocks their signals; a bound that runs out during the stop ends the
// process the same way, TXDEN_1 high and the port closed, with status 1.
void bound_the_run() {
    struct sigaction action {};
    action.sa_handler = once_expired;
    sigemptyset(&action.sa_mask);
    for (const int stop : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, stop);
    sigaction(SIGALRM, &action, nullptr);
    itimerval bound{};
    bound.it_value.tv_sec = kOnceBoundSeconds;
    setitimer(ITIMER_REAL, &bound, nullptr);
}

// The end of a run that finished its work: no stop line, as nothing stopped
// it. No stop and no bound can come in between any more, the console lines
// are out, TXDEN_1 is high and the port flushed and closed.
int finish(int status) {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigaddset(&stops, stop);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    std::fflush(stdout);
    DEV_ModuleExit();
    return status;
}

// --set-address: the sensor put at the address, or found there already.
int set_address(UBYTE target) {
    const UBYTE address = ask_address();
    if (address == target) {
        std::printf("addr already %d: nothing written\r\n", address);
        json_result({address, false, 0, 0.0F, -1});
        return 0;
    }
    const UBYTE echoed = write_address(address, target);
    std::printf("set addr to %d\r\n", echoed);
    json_result({address, false, 0, 0.0F, echoed});
    if (echoed == target) return 0;
    std::fflush(stdout);
    std::fprintf(stderr, "klx74b: the sensor reported address %d after the write, not %d\n", echoed, target);
    return 1;
}

}  // namespace

UBYTE APP_Next_Address(UBYTE current) {
    return current > kHighestIncrementedAddress ? kAddressAfterWrap : static_cast<UBYTE>(current + 1U);
}

void APP_Measure(const APP_Options &options) {
    const UBYTE address = ask_address();
    const UWORD raw = KLX74B_get_raw_pressure(address);
    const float pressure = KLX74B_pressure_of(raw);
    std::printf("pressure= %.5fMpa\r\n", static_cast<double>(pressure));
    if (options.read_only) {
        json_result({address, true, raw, pressure, -1});
        return;
    }
    const UBYTE echoed = write_address(address, APP_Next_Address(address));
    std::printf("set addr to %d\r\n", echoed);
    json_result({address, true, raw, pressure, echoed});
}

void APP_Cycle(const APP_Options &options) {
    APP_Measure(options);
    DEV_Delay_ms(kCyclePauseMs);
}

int APP_Open_Standard_Descriptors(void) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open takes the lowest free descriptor: this one, as those below it
        // are open by now.
        const int null = open("/dev/null", O_RDWR);
        if (null == fd) continue;
        if (null >= 0) close(null);
        return 1;
    }
    return 0;
}

int APP_Main(const APP_Options &options) {
    // Before anything is opened: a closed standard descriptor would go to the
    // next open, the serial port's too, and the console text onto the bus.
    if (APP_Open_Standard_Descriptors() != 0) return 1;
    if (options.json) {
        // Standard output keeps only the JSON lines: they get a descriptor of
        // their own, and everything printed to standard output from here on,
        // the start-up lines, the console lines and the stop line, goes to
        // standard error.
        json_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (json_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
        KLX74B_set_notice_sink(json_notice);
    }
    std::setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
    // signal() keeps SIGINT blocked while the handler runs, so a second
    // Ctrl-C during the stop does nothing of its own.
    std::signal(SIGINT, Handler);
    if (DEV_ModuleInit() == 1) return 1;
    if (DEV_UART_Init(kSensorDevice) != 0) return 1;
    if (options.once) bound_the_run();
    if (options.set_address != 0) return finish(set_address(options.set_address));
    if (options.once) {
        APP_Measure(options);
        return finish(0);
    }
    for (;;) APP_Cycle(options);
}

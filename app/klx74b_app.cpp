#include "klx74b_app.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "KLX74B.h"
#include "cycle.h"
#include "mqtt.h"
#include "output.h"
#include "port_os.h"
#include "publishing.h"
#include "results.h"
#include "rounds.h"
#include "run.h"
#include "scan_output.h"
#include "shown_text.h"
#include "stop.h"
#include "tally.h"
#include "wait.h"

namespace {

using namespace app;

// The stop line as puts would print "\r\nHandler:Program stop\r": with its newline.
constexpr char kStopLine[] = "\r\nHandler:Program stop\r\n";

// --once: the whole run, from the start, gets this long. A sensor that
// answers ends a cycle in tens of milliseconds; one lost answer costs the
// response time-out and a pause of 1000 ms, so a second try fits.
constexpr std::int64_t kOnceBoundMs = 5000;
// --set-address: how long the sensor gets to take and confirm its new
// address. A sensor that refuses the write gets a try every second or so
// (the write, its refusal, the 1000 ms pause, the query): some thirty tries.
constexpr std::int64_t kSetAddressBoundMs = 30000;

// --once's bound: with several sensors their worst round on top, so that a
// silent one cannot make the others' round too late.
std::int64_t once_bound_ms(const APP_Options &options) {
    return kOnceBoundMs + (options.address_count > 1 ? worst_round_ms(options.address_count) : 0);
}

// The platform check found another system: nothing to do until the run ends.
End halt() { return end_of(RTU_Status_Of(WAIT_For_End())); }

void lost_port_line(Run &run) {
    std::array<char, 256> line{};
    const char *why = run.last_outcome.lost != nullptr ? run.last_outcome.lost : std::strerror(run.last_outcome.error);
    std::snprintf(line.data(), line.size(), "klx74b: lost %s: %s\n", run.device_path(), why);
    last_line(run.out, STDERR_FILENO, line.data());
}

void expired_line(Run &run, const APP_Options &options) {
    std::array<char, 512> line{};
    if (options.set_address != 0) {
        std::snprintf(line.data(), line.size(), "klx74b: the sensor on %s did not take address %d within %lld s\n",
                      run.device_path(), options.set_address, static_cast<long long>(kSetAddressBoundMs / 1000));
    } else if (run.out.end == Written::Expired) {
        // The console held the cycle up: whatever the sensor did is not the
        // reason.
        std::snprintf(line.data(), line.size(),
                      run.contact != Contact::None
                          ? "klx74b: the cycle did not end within %lld s of the start: standard output took "
                            "nothing\n"
                          : "klx74b: nothing measured within %lld s of the start: standard output took nothing, "
                            "and no request was sent to the sensor\n",
                      static_cast<long long>(once_bound_ms(options) / 1000));
    } else if (run.tally.recent.since_ms != 0) {
        FailuresText which{};
        describe_failures(run.tally.recent, which);
        std::snprintf(line.data(), line.size(),
                      "klx74b: no valid answer from the sensor on %s within %lld s of the start: answers came but "
                      "failed (%s)\n",
                      run.device_path(), static_cast<long long>(once_bound_ms(options) / 1000), which.data());
    } else if (run.contact == Contact::Answered) {
        std::snprintf(line.data(), line.size(),
                      "klx74b: the cycle did not end within %lld s of the start: the sensor on %s stopped answering\n",
                      static_cast<long long>(once_bound_ms(options) / 1000), run.device_path());
    } else if (!RTU_Is_Open()) {
        std::snprintf(line.data(), line.size(), "klx74b: nothing measured within %lld s of the start\n",
                      static_cast<long long>(once_bound_ms(options) / 1000));
    } else {
        std::snprintf(line.data(), line.size(), "klx74b: no answer from the sensor on %s within %lld s of the start\n",
                      run.device_path(), static_cast<long long>(once_bound_ms(options) / 1000));
    }
    json_error(run.out, line.data() + std::strlen("klx74b: "), -1);
    last_line(run.out, STDERR_FILENO, line.data());
}

// The one way a run ends, whatever ends it: its last line where it has one,
// TXDEN_1 high, the port flushed, released and closed, and the status.
int finish(Run &run, End end, const APP_Options &options, int done_status) {
    // Nothing may hold the end up for long: a write that blocks on a
    // stalled reader, or a close waiting for a port's output to drain.
    APP_Stop_Bound_Blocking_Calls(2 * kLastLineBoundMs);
    int status = done_status;
    const int signo = APP_Stop_Signal();
    switch (end) {
        case End::Done:
            if (std::fflush(stdout) != 0) status = 1;
            break;
        case End::Stopped:
        case End::ReaderGone:
            if (signo == 0 || APP_Is_Stop_Signal(signo)) last_line(run.out, kConsoleFd, kStopLine);
            status = 0;
            break;
        case End::Expired:
            expired_line(run, options);
            status = 1;
            break;
        case End::OutputFailed:
            last_line(run.out, STDERR_FILENO, "klx74b: cannot write the readings to standard output\n");
            status = 1;
            break;
        case End::PortLost:
            lost_port_line(run);
            status = 1;
            break;
        case End::Failed: status = 1; break;
    }
    DEV_ModuleExit();
    if (stop_mqtt(run.out, run.publishing, options.once)) status = 1;
    if (end == End::Stopped && signo != 0 && !APP_Is_Stop_Signal(signo)) APP_Stop_Die_By(signo);
    return status;
}

RTU_Settings line_settings(const APP_Options &options) {
    RTU_Settings settings;
    settings.baud = options.baud;
    settings.parity = options.parity == APP_Parity::Even  ? RTU_Parity::Even
                      : options.parity == APP_Parity::Odd ? RTU_Parity::Odd
                                                          : RTU_Parity::None;
    settings.drive_direction = options.direction == APP_Direction::Gpio;
    settings.response_timeout_ms = options.timeout_ms;
    // With several sensors every answer's address is checked against its
    // request's (RTU_Responder::Addressed): a late answer from one sensor is
    // dropped as foreign by the next exchange, never taken for its answer, so
    // the bus need not stay silent three time-outs after each silent sensor,
    // which would make it hold up the others.
    if (options.address_count > 1) settings.late_answer_guard_timeouts = 0;
    return settings;
}

}  // namespace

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

int APP_Console_On_Port(const char *device) {
    const auto shown = shown_text<kLongestShownPath>(device);
    const bool output = DEV_Is_Port(STDOUT_FILENO, device);
    const bool error = DEV_Is_Port(STDERR_FILENO, device);
    if (!output && !error) return 0;
    // With standard error on the port too, any line would go onto the bus:
    // the status alone tells.
    if (!error)
        std::fprintf(stderr, "klx74b: standard output is %s itself: the console lines would go onto the bus\n",
                     shown.c_str());
    return 1;
}

int APP_Main(const APP_Options &options) {
    // Static storage: standard output and error write through the run's
    // output until the process's exit has flushed them, after this returns.
    static constinit Run run{};
    const char *device = options.device != nullptr ? options.device : kSensorDevice;
    // Before anything is opened: a closed standard descriptor would go to the
    // next open, the serial port's too, and the console text onto the bus.
    if (APP_Open_Standard_Descriptors() != 0) return 1;
    // A broker's settings that cannot work are a usage error, told before
    // anything is touched.
    MQTT_Config mqtt{};
    if (options.mqtt_url != nullptr) {
        std::array<char, 256> error{};
        if (mqtt_settings(options, device, &mqtt, error) != 0) {
            std::fputs(error.data(), stderr);
            return kUsageErrorStatus;
        }
    }
    run.publishing.textfile = options.textfile;
    run.shown_device = shown_text<kLongestShownPath>(device);
    // Before anything is printed, for the same reason.
    if (APP_Console_On_Port(device) != 0) return 1;
    if (route_output(run.out, options) != 0) return 1;
    if (!watch_standard_streams(run.out)) return 1;
    if (APP_Stop_Install() != 0) return 1;
    WAIT_Watch_Stop(APP_Stop_Fd());
    RTU_Configure(line_settings(options));
    // A sensor of a bus is read once a round: where a round outlasts the
    // interval, it is shown stale only after as many rounds as cycles.
    if (options.address_count > 1)
        mqtt.stale_after_ms =
            std::max(mqtt.stale_after_ms, static_cast<long>(kStaleAfterCycles * worst_round_ms(options.address_count)));
    if (options.once) WAIT_Set_Deadline(PORT_Now_ms() + once_bound_ms(options));
    if (options.set_address != 0) WAIT_Set_Deadline(PORT_Now_ms() + kSetAddressBoundMs);
    KLX74B_set_notice_sink(notice, &run);

    if (options.direction == APP_Direction::Gpio) {
        // --quiet: only what needs doing goes to standard error, and the
        // pins held in memory on a machine that is no Pi need nothing.
        const DEV_Board board = DEV_Board_Up(!options.quiet);
        // Its lines may have met the stop or the deadline.
        if (flush_stdio(), run.out.end != Written::Ok) return finish(run, end_of(run.out.end), options, 1);
        switch (board) {
            case DEV_Board::Ready: break;
            case DEV_Board::LibraryFailed: return finish(run, End::Failed, options, 1);
            case DEV_Board::Unrecognised: return finish(run, halt(), options, 1);
            case DEV_Board::LineFailed:
                print(run.out, STDERR_FILENO, "%s\n", DEV_Board_Failure());
                return finish(run, End::Failed, options, 1);
        }
    }
    if (DEV_UART_Init(device) != 0) {
        print(run.out, STDERR_FILENO, "klx74b: cannot open %s: %s\n", run.device_path(), DEV_UART_Failure());
        return finish(run, End::Failed, options, 1);
    }
    if (flush_stdio(), run.out.end != Written::Ok) return finish(run, end_of(run.out.end), options, 1);
    if (options.mqtt_url != nullptr) {
        std::array<char, 256> error{};
        if (MQTT_Start(mqtt, error.data(), error.size()) != 0) {
            print(run.out, STDERR_FILENO, "%s", error.data());
            return finish(run, End::Failed, options, 1);
        }
        run.publishing.mqtt = true;
    }
    if (options.scan) {
        UBYTE status = 0;
        const End end = scan(run, options, device, &status);
        return finish(run, end, options, status);
    }
    if (options.set_address != 0) {
        UBYTE status = 0;
        const End end = set_address(run, options, &status);
        return finish(run, end, options, status);
    }
    if (options.address_count > 1) {
        UBYTE status = 0;
        const End end = run_bus(run, options, &status);
        return finish(run, end, options, status);
    }
    UBYTE known = options.address;
    if (options.once) return finish(run, measure(run, options, &known), options, 0);
    for (;;) {
        if (const End e = measure(run, options, &known); e != End::Done) return finish(run, e, options, 0);
        if (const End e = end_of(RTU_Status_Of(pause_between_cycles(run.out, run.publishing, options.interval_ms)));
            e != End::Done)
            return finish(run, e, options, 0);
    }
}

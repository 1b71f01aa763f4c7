#include "klx74b_app.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include "KLX74B.h"
#include "modbus_rtu.h"
#include "mqtt.h"
#include "output.h"
#include "port_os.h"
#include "publishing.h"
#include "reading.h"
#include "results.h"
#include "scan.h"
#include "shown_text.h"
#include "stop.h"
#include "tally.h"
#include "textfile.h"
#include "wait.h"

namespace {

using namespace app;

// The run's output, the watched outputs and the single sensor's tally
// (transitional home until the run has a context).
constinit Output output{};
constinit Publishing publishing{};
constinit Tally tally{};

constexpr UBYTE kHighestIncrementedAddress = 252;
constexpr UBYTE kAddressAfterWrap = 1;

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
// Where the address came from the query and nothing writes it (--read-only),
// it is asked once and then only the pressure is read, one exchange a
// reading. After this many failed reads in a row (with --read-only or
// --once) it is asked again: the sensor may have been given another address,
// or the query's answer may have been a bad one that passed its checks.
// Five attempts are 5 s of silence at the default response time-out, and
// 0.5 s at 100 ms.
constexpr unsigned kFailedReadsBeforeQuery = 5;

// --- What the sensor tells --------------------------------------------------------

// The device's path as messages show it: escaped, cut to fit a line.
constexpr std::size_t kLongestShownPath = 120;
constinit ShownText<kLongestShownPath> shown_device{};
const char *device_path() { return shown_device.c_str(); }

// The address write under way, for the JSON error object of its failures.
constinit UBYTE writing_from = 0;
constinit UBYTE writing_to = 0;

void count_failure(const KLX74B_Event &event) {
    const bool tell = tally_failure(tally, event.status, event.exception_code);
    refresh_after_failure(output, publishing, tally.total);
    if (tell) tell_failing_answers(output, device_path(), tally.recent);
}

void answered() { tally.recent = Failing{}; }

void notice(void * /*context*/, const KLX74B_Event &event) {
    switch (event.notice) {
        case KLX74B_Notice::AttemptFailed: count_failure(event); return;
        case KLX74B_Notice::AddressZero:
            print(output, STDERR_FILENO,
                  "klx74b: the sensor on %s reports bus address 0, the broadcast address: nothing is written to it; "
                  "asking again\n",
                  device_path());
            json_error(output, "the sensor reports bus address 0, the broadcast address: asking again", 0);
            return;
        case KLX74B_Notice::WriteFailed:
            note(output, print(output, kConsoleFd, "set addr error\r\n"));
            if (output.json_fd >= 0) {
                std::array<char, 96> text{};
                std::snprintf(text.data(), text.size(), "set addr error: no valid echo of the write of address %d",
                              writing_to);
                json_error(output, text.data(), writing_from);
            }
            return;
        case KLX74B_Notice::Silent:
        case KLX74B_Notice::AnswersAgain: KLX74B_print_notice(event); return;
    }
}

// --- The run ------------------------------------------------------------------------

// Why the run ends.
enum class End { Done, Stopped, Expired, ReaderGone, OutputFailed, PortLost, Failed };

End end_of(RTU_Status status) {
    switch (status) {
        case RTU_Status::Stopped: return End::Stopped;
        case RTU_Status::Expired: return End::Expired;
        case RTU_Status::PortLost: return End::PortLost;
        default: return End::Done;
    }
}

End end_of(Written w) {
    switch (w) {
        case Written::Ok: return End::Done;
        case Written::Stopped: return End::Stopped;
        case Written::Expired: return End::Expired;
        case Written::ReaderGone: return End::ReaderGone;
        case Written::Failed: return End::OutputFailed;
    }
    return End::Failed;
}

// The run's account of what went wrong, for its end.
constinit KLX74B_Outcome last_outcome{};
// How far the run got with the sensor: a --once that ran out of time before
// any request went out was held up by its console, not by the sensor.
enum class Contact { None, Asked, Answered };
constinit Contact contact = Contact::None;

// A request goes to the sensor.
void asking() {
    if (contact == Contact::None) contact = Contact::Asked;
}

// Each line the cycle prints, or the end it met.
End printed(Written w) {
    note(output, w);
    return end_of(output.end);
}

// An operation's outcome: Done to go on, or the end it came to.
End went(const KLX74B_Outcome &outcome) {
    if (outcome.status == RTU_Status::Ok) {
        contact = Contact::Answered;
        answered();
        return end_of(output.end);
    }
    last_outcome = outcome;
    return end_of(outcome.status);
}

// The address to work at: the known one, or the sensor's answer to the
// query; printed as the cycle's "addr=" line either way.
End find_address(UBYTE known, UBYTE *address) {
    *address = known;
    if (known == 0) {
        asking();
        if (const End e = went(KLX74B_Ask_Address(address)); e != End::Done) return e;
    }
    return printed(print(output, kConsoleFd, "addr= %d \r\n", *address));
}

// How the address is looked for again after a failed write: on a bus shared
// through --address, never with the query at 0xFF.
KLX74B_Search search_of(const APP_Options &options) {
    return options.address != 0 ? KLX74B_Search::OldAndNew : KLX74B_Search::Query;
}

End write_address(const APP_Options &options, UBYTE address, UBYTE new_address, UBYTE *echoed) {
    writing_from = address;
    writing_to = new_address;
    asking();
    return went(KLX74B_Write_Address(address, new_address, echoed, search_of(options)));
}

// The cycle's address, printed, and the pressure read there. With
// --read-only or --once an address the query gave is read at most
// kFailedReadsBeforeQuery times in a row: then the sensor is asked where it
// is again, and that address printed and read. (The default cycle reads on
// at its address, as it always has: the next cycle asks anyway.)
// *known is the address to read at without asking: --address's, or with
// --read-only the one the query gave last (nothing moves it in between).
End read_pressure(const APP_Options &options, UBYTE *known, UBYTE *address, UWORD *raw) {
    const bool asked_again = options.address == 0 && (options.read_only || options.once);
    for (;;) {
        if (const End e = find_address(*known, address); e != End::Done) return e;
        asking();
        const KLX74B_Outcome outcome = KLX74B_Read_Pressure(*address, raw, asked_again ? kFailedReadsBeforeQuery : 0);
        if (!RTU_Is_Failed_Attempt(outcome.status)) {
            if (options.address == 0 && options.read_only) *known = *address;
            return went(outcome);
        }
        // Moved, or a wrong address taken from an answer that only looked good.
        *known = 0;
    }
}

// One measuring cycle: address, pressure, next address, each printed (with
// --read-only the write left out). *known follows the sensor's address when
// --address gave it, and keeps it between --read-only's cycles.
End measure(const APP_Options &options, UBYTE *known) {
    UBYTE address = 0;
    UWORD raw = 0;
    if (const End e = read_pressure(options, known, &address, &raw); e != End::Done) return e;
    const float pressure = KLX74B_pressure_of(raw);
    publish(output, publishing, tally.total, address, raw, pressure);
    if (const End e = printed(print(output, kConsoleFd, "pressure= %.5fMpa\r\n", static_cast<double>(pressure)));
        e != End::Done)
        return e;
    if (options.read_only) {
        json_result(output, publishing, result_of(address, true, raw, pressure, -1));
        return end_of(output.end);
    }
    UBYTE echoed = 0;
    if (const End e = write_address(options, address, APP_Next_Address(address), &echoed); e != End::Done) return e;
    if (*known != 0) *known = echoed;
    if (const End e = printed(print(output, kConsoleFd, "set addr to %d\r\n", echoed)); e != End::Done) return e;
    json_result(output, publishing, result_of(address, true, raw, pressure, echoed));
    return end_of(output.end);
}

// --set-address: the sensor put at the address, or found there already.
End set_address(const APP_Options &options, UBYTE *status) {
    UBYTE known = options.address;
    UBYTE address = 0;
    if (const End e = find_address(known, &address); e != End::Done) return e;
    const UBYTE target = options.set_address;
    if (address == target) {
        json_result(output, publishing, result_of(address, false, 0, 0.0F, -1));
        return printed(print(output, kConsoleFd, "addr already %d: nothing written\r\n", address));
    }
    UBYTE echoed = 0;
    if (const End e = write_address(options, address, target, &echoed); e != End::Done) return e;
    if (const End e = printed(print(output, kConsoleFd, "set addr to %d\r\n", echoed)); e != End::Done) return e;
    json_result(output, publishing, result_of(address, false, 0, 0.0F, echoed));
    if (echoed != target) {
        print(output, STDERR_FILENO, "klx74b: the sensor reported address %d after the write, not %d\n", echoed,
              target);
        *status = 1;
    }
    return end_of(output.end);
}

// --- Several sensors on one bus -------------------------------------------------

// One sensor of a bus of several: its address and what the run knows of it.
struct Sensor {
    UBYTE address = 0;
    bool silence_told = false;  // named as silent, and no answer since
    Tally tally{};              // its failed attempts
    bool have_reading = false;
    PUBLISH_Reading last{};  // the last good reading
};

// The sensors of a run on one bus, read in turn, and when the round began.
struct Bus {
    std::array<Sensor, kMostSensors> sensors{};
    std::size_t count = 0;
    std::int64_t round_started_ms = 0;
};

Bus bus_of(const APP_Options &options) {
    Bus bus;
    bus.count = std::min(options.address_count, kMostSensors);
    for (std::size_t i = 0; i < bus.count; ++i) bus.sensors[i].address = options.addresses[i];
    return bus;
}

// Each sensor gets one attempt a round: a failing one costs its own
// time-out once and never holds up the others; it is asked again next round.
constexpr unsigned kAttemptsPerRound = 1;
// The request for one register: address, function, register, count, CRC.
constexpr std::size_t kReadRequestLength = 8;

// The longest a round can take, in milliseconds: for each sensor its request
// on the wire (with the turnaround), the whole response time-out of a silent
// one, and the silence between frames.
std::int64_t worst_round_ms(std::size_t sensors) {
    const RTU_Line &line = RTU_Default_Line();
    const std::int64_t each = std::int64_t{RTU_Turnaround_ms(line, kReadRequestLength)} +
                              line.settings.response_timeout_ms + RTU_Frame_Gap_ms(line);
    return each * static_cast<std::int64_t>(sensors);
}

// --once's bound: with several sensors their worst round on top, so that a
// silent one cannot make the others' round too late.
std::int64_t once_bound_ms(const APP_Options &options) {
    return kOnceBoundMs + (options.address_count > 1 ? worst_round_ms(options.address_count) : 0);
}

// Said once at the start where the rounds cannot keep the interval.
End tell_round_too_long(const APP_Options &options, const Bus &bus) {
    const std::int64_t round = worst_round_ms(bus.count);
    if (options.once || round <= std::int64_t{options.interval_ms}) return End::Done;
    return printed(print(
        output, STDERR_FILENO,
        "klx74b: a round of the %zu sensors on %s takes up to %lld ms at %u baud with a %u ms "
        "time-out, longer than the %u ms interval: each round then starts as the last one ends\n",
        bus.count, device_path(), static_cast<long long>(round), static_cast<unsigned>(RTU_Current_Settings().baud),
        static_cast<unsigned>(RTU_Current_Settings().response_timeout_ms), static_cast<unsigned>(options.interval_ms)));
}

// A notice about one sensor: on standard error, and with --json as the
// error object with its address.
void tell_sensor(const Sensor &sensor, const char *line) {
    print(output, STDERR_FILENO, "%s", line);
    json_error(output, line + std::strlen("klx74b: "), sensor.address);
}

const char *frame_format() {
    const RTU_Parity parity = RTU_Current_Settings().parity;
    return parity == RTU_Parity::None ? "8N1" : parity == RTU_Parity::Even ? "8E1" : "8O1";
}

// A failed attempt at one sensor: named once when it goes silent, and once
// when its answers have failed for kFailingAnswersWindowMs.
void sensor_failed(Sensor &sensor, const KLX74B_Outcome &outcome) {
    const bool failing_told = tally_failure(sensor.tally, outcome.status, outcome.exception_code);
    std::array<char, 512> line{};
    if (outcome.status == RTU_Status::Timeout) {
        if (sensor.silence_told) return;
        sensor.silence_told = true;
        std::snprintf(line.data(), line.size(),
                      "klx74b: no answer from the sensor at address %d on %s (still asking): check its power, its "
                      "address, the A/B wiring (A to A, B to B) and that it is set to %u baud %s\n",
                      sensor.address, device_path(), static_cast<unsigned>(RTU_Current_Settings().baud),
                      frame_format());
        tell_sensor(sensor, line.data());
        return;
    }
    if (!failing_told) return;
    FailuresText which{};
    describe_failures(sensor.tally.recent, which);
    std::snprintf(line.data(), line.size(),
                  "klx74b: answers come from the sensor at address %d on %s but none is valid (%s): check the "
                  "speed (%u baud) and parity, the A/B wiring, and for another master on the line\n",
                  sensor.address, device_path(), which.data(), static_cast<unsigned>(RTU_Current_Settings().baud));
    tell_sensor(sensor, line.data());
}

// A valid answer: a sensor named as failing is named again.
void sensor_answered(Sensor &sensor) {
    const bool told = sensor.silence_told || sensor.tally.recent.told;
    sensor.silence_told = false;
    sensor.tally.recent = Failing{};
    if (!told) return;
    std::array<char, 256> line{};
    std::snprintf(line.data(), line.size(), "klx74b: the sensor at address %d on %s answers again\n", sensor.address,
                  device_path());
    tell_sensor(sensor, line.data());
}

// One sensor's reading this round: its address and pressure printed as the
// single sensor's are, and its JSON line; a failure is the sensor's own.
End read_sensor(Sensor &sensor, bool *read) {
    UWORD raw = 0;
    asking();
    const KLX74B_Outcome outcome = KLX74B_Read_Pressure(sensor.address, &raw, kAttemptsPerRound);
    *read = outcome.status == RTU_Status::Ok;
    if (RTU_Is_Failed_Attempt(outcome.status)) {
        sensor_failed(sensor, outcome);
        return end_of(output.end);
    }
    if (const End e = went(outcome); e != End::Done) return e;
    sensor_answered(sensor);
    const float pressure = KLX74B_pressure_of(raw);
    sensor.last.address = sensor.address;
    sensor.last.raw = raw;
    sensor.last.pressure_mpa = pressure;
    sensor.last.time = now_realtime();
    sensor.have_reading = true;
    if (const End e = printed(print(output, kConsoleFd, "addr= %d \r\npressure= %.5fMpa\r\n", sensor.address,
                                    static_cast<double>(pressure)));
        e != End::Done)
        return e;
    json_result(output, publishing, result_of(sensor.address, true, raw, pressure, -1));
    return end_of(output.end);
}

// --textfile: one series per sensor, written once a round.
void write_bus_textfile(const Bus &bus) {
    if (publishing.textfile == nullptr) return;
    std::array<TEXTFILE_Series, kMostSensors> series{};
    for (std::size_t i = 0; i < bus.count; ++i) {
        const Sensor &sensor = bus.sensors[i];
        series[i] = {sensor.address, sensor.have_reading ? &sensor.last : nullptr, sensor.tally.total};
    }
    textfile_written(
        output, publishing,
        TEXTFILE_Write_Series(publishing.textfile, textfile_device(), std::span(series.data(), bus.count)));
}

// One round: each sensor read once, in turn. *all_read: every one gave a
// reading.
End read_round(Bus &bus, bool *all_read) {
    *all_read = true;
    bus.round_started_ms = PORT_Now_ms();
    for (std::size_t i = 0; i < bus.count; ++i) {
        bool read = false;
        if (const End e = read_sensor(bus.sensors[i], &read); e != End::Done) return e;
        *all_read = *all_read && read;
    }
    write_bus_textfile(bus);
    return End::Done;
}

// The interval is the period: the next round starts interval after this one
// started, so the readings keep their rhythm; a round longer than that is
// followed by the next at once.
WAIT_Status pause_until_next_round(const Bus &bus, UDOUBLE interval_ms) {
    const std::int64_t left = bus.round_started_ms + std::int64_t{interval_ms} - PORT_Now_ms();
    if (left <= 0) return WAIT_Status::Ok;
    return pause_between_cycles(output, publishing, static_cast<UDOUBLE>(left));
}

// The notices of the sensor layer name no address: with several sensors
// each one's troubles are told from its own outcome instead (one attempt a
// round, so the outcome is the attempt).
void no_notice(void * /*context*/, const KLX74B_Event & /*event*/) {}

// Several sensors, read-only, for ever or --once (*status 1 when a sensor
// gave no reading in its round).
End run_bus(const APP_Options &options, UBYTE *status) {
    Bus bus = bus_of(options);
    KLX74B_set_notice_sink(no_notice);
    if (const End e = tell_round_too_long(options, bus); e != End::Done) return e;
    for (;;) {
        bool all_read = false;
        const End e = read_round(bus, &all_read);
        if (e != End::Done || options.once) {
            *status = all_read ? 0 : 1;
            return e;
        }
        if (const End p = end_of(RTU_Status_Of(pause_until_next_round(bus, options.interval_ms))); p != End::Done)
            return p;
    }
}

// The platform check found another system: nothing to do until the run ends.
End halt() { return end_of(RTU_Status_Of(WAIT_For_End())); }

void lost_port_line() {
    std::array<char, 256> line{};
    const char *why = last_outcome.lost != nullptr ? last_outcome.lost : std::strerror(last_outcome.error);
    std::snprintf(line.data(), line.size(), "klx74b: lost %s: %s\n", device_path(), why);
    last_line(output, STDERR_FILENO, line.data());
}

void expired_line(const APP_Options &options) {
    std::array<char, 512> line{};
    if (options.set_address != 0) {
        std::snprintf(line.data(), line.size(), "klx74b: the sensor on %s did not take address %d within %lld s\n",
                      device_path(), options.set_address, static_cast<long long>(kSetAddressBoundMs / 1000));
    } else if (output.end == Written::Expired) {
        // The console held the cycle up: whatever the sensor did is not the
        // reason.
        std::snprintf(line.data(), line.size(),
                      contact != Contact::None
                          ? "klx74b: the cycle did not end within %lld s of the start: standard output took "
                            "nothing\n"
                          : "klx74b: nothing measured within %lld s of the start: standard output took nothing, "
                            "and no request was sent to the sensor\n",
                      static_cast<long long>(once_bound_ms(options) / 1000));
    } else if (tally.recent.since_ms != 0) {
        FailuresText which{};
        describe_failures(tally.recent, which);
        std::snprintf(line.data(), line.size(),
                      "klx74b: no valid answer from the sensor on %s within %lld s of the start: answers came but "
                      "failed (%s)\n",
                      device_path(), static_cast<long long>(once_bound_ms(options) / 1000), which.data());
    } else if (contact == Contact::Answered) {
        std::snprintf(line.data(), line.size(),
                      "klx74b: the cycle did not end within %lld s of the start: the sensor on %s stopped answering\n",
                      static_cast<long long>(once_bound_ms(options) / 1000), device_path());
    } else if (!RTU_Is_Open()) {
        std::snprintf(line.data(), line.size(), "klx74b: nothing measured within %lld s of the start\n",
                      static_cast<long long>(once_bound_ms(options) / 1000));
    } else {
        std::snprintf(line.data(), line.size(), "klx74b: no answer from the sensor on %s within %lld s of the start\n",
                      device_path(), static_cast<long long>(once_bound_ms(options) / 1000));
    }
    json_error(output, line.data() + std::strlen("klx74b: "), -1);
    last_line(output, STDERR_FILENO, line.data());
}

// The one way a run ends, whatever ends it: its last line where it has one,
// TXDEN_1 high, the port flushed, released and closed, and the status.
int finish(End end, const APP_Options &options, int done_status) {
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
            if (signo == 0 || APP_Is_Stop_Signal(signo)) last_line(output, kConsoleFd, kStopLine);
            status = 0;
            break;
        case End::Expired:
            expired_line(options);
            status = 1;
            break;
        case End::OutputFailed:
            last_line(output, STDERR_FILENO, "klx74b: cannot write the readings to standard output\n");
            status = 1;
            break;
        case End::PortLost:
            lost_port_line();
            status = 1;
            break;
        case End::Failed: status = 1; break;
    }
    DEV_ModuleExit();
    if (stop_mqtt(output, publishing, options.once)) status = 1;
    if (end == End::Stopped && signo != 0 && !APP_Is_Stop_Signal(signo)) APP_Stop_Die_By(signo);
    return status;
}

// --- The scan -----------------------------------------------------------------------

// --scan's output: each device found, one line (with --json a JSON object
// instead), and on a terminal a progress bar on standard error, redrawn in
// place.
struct ScanOutput {
    bool json = false;
    bool bar = false;
    bool shown = false;          // the bar is on the screen
    std::int64_t drawn_ms = -1;  // when it was drawn; -1: draw at the next chance
};
// Often enough to count the seconds down, seldom enough to cost nothing.
constexpr std::int64_t kProgressRedrawMs = 200;
constexpr std::size_t kProgressWidth = 79;

void clear_bar(ScanOutput &out, bool ended) {
    if (!out.shown) return;
    out.shown = false;
    std::array<char, kProgressWidth + 3> blank{};
    std::snprintf(blank.data(), blank.size(), "\r%*s\r", static_cast<int>(kProgressWidth), "");
    if (ended)
        last_line(output, STDERR_FILENO, blank.data());
    else
        print(output, STDERR_FILENO, blank.data());
}

void scan_found(void *user, const SCAN_Found &found) {
    ScanOutput &out = *static_cast<ScanOutput *>(user);
    clear_bar(out, false);
    out.drawn_ms = -1;
    if (out.json) {
        char time[kJsonTimeSize];
        SCAN_Text members{};
        SCAN_Format_Json(found, members);
        JsonLine line{};
        const int length = std::snprintf(line.data(), line.size(), "{\"time\":\"%s\",%s}",
                                         PUBLISH_Format_Time(now_realtime(), time), members.data());
        if (length > 0) json_line(output, line, static_cast<std::size_t>(length));
        return;
    }
    SCAN_Text line{};
    SCAN_Format_Found(found, line);
    note(output, print(output, kConsoleFd, line.data()));
}

void scan_progress(void *user, const SCAN_Progress &progress) {
    ScanOutput &out = *static_cast<ScanOutput *>(user);
    if (!out.bar) return;
    const std::int64_t now = PORT_Now_ms();
    if (out.drawn_ms >= 0 && now - out.drawn_ms < kProgressRedrawMs) return;
    out.drawn_ms = now;
    std::array<char, kProgressWidth + 1> text{};
    SCAN_Format_Progress(progress, kProgressWidth, text);
    print(output, STDERR_FILENO, "\r%-*s", static_cast<int>(kProgressWidth), text.data());
    out.shown = true;
}

// --scan: status 0 when it found a device or was stopped, 1 when it ran to
// its end and found none.
End scan(const APP_Options &options, const char *device, UBYTE *status) {
    const SCAN_Config config = SCAN_Config_Of(options, RTU_Current_Settings());
    SCAN_Text plan{};
    SCAN_Format_Plan(config, plan);
    if (const End e = printed(print(output, STDERR_FILENO, plan.data())); e != End::Done) return e;
    ScanOutput out{options.json, !options.quiet && isatty(STDERR_FILENO) == 1};
    const SCAN_Result result = SCAN_Run(RTU_Default_Line(), device, config, {scan_found, scan_progress, &out});
    clear_bar(out, result.end != SCAN_End::Done);
    *status = result.found > 0 ? 0 : 1;
    switch (result.end) {
        case SCAN_End::Done:
            if (result.found == 0) print(output, STDERR_FILENO, "klx74b: no device answered on %s\n", device_path());
            return end_of(output.end);
        case SCAN_End::Stopped: return End::Stopped;
        case SCAN_End::Expired: return End::Expired;
        case SCAN_End::PortLost: last_outcome = result.answer; return End::PortLost;
        case SCAN_End::OpenFailed:
            print(output, STDERR_FILENO, "klx74b: cannot open %s at %u %s: %s\n", device_path(),
                  static_cast<unsigned>(result.failed_setting.baud), SCAN_Format_Name(result.failed_setting.parity),
                  result.why);
            return End::Failed;
    }
    return End::Failed;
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

UBYTE APP_Next_Address(UBYTE current) {
    return current > kHighestIncrementedAddress ? kAddressAfterWrap : static_cast<UBYTE>(current + 1U);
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

int APP_Console_On_Port(const char *device) {
    shown_device = shown_text<kLongestShownPath>(device);
    const bool output = DEV_Is_Port(STDOUT_FILENO, device);
    const bool error = DEV_Is_Port(STDERR_FILENO, device);
    if (!output && !error) return 0;
    // With standard error on the port too, any line would go onto the bus:
    // the status alone tells.
    if (!error)
        std::fprintf(stderr, "klx74b: standard output is %s itself: the console lines would go onto the bus\n",
                     device_path());
    return 1;
}

int APP_Main(const APP_Options &options) {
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
    publishing.textfile = options.textfile;
    // Before anything is printed, for the same reason.
    if (APP_Console_On_Port(device) != 0) return 1;
    if (route_output(output, options) != 0) return 1;
    if (!watch_standard_streams(output)) return 1;
    if (APP_Stop_Install() != 0) return 1;
    WAIT_Watch_Stop(APP_Stop_Fd());
    RTU_Configure(line_settings(options));
    if (options.once) WAIT_Set_Deadline(PORT_Now_ms() + once_bound_ms(options));
    if (options.set_address != 0) WAIT_Set_Deadline(PORT_Now_ms() + kSetAddressBoundMs);
    KLX74B_set_notice_sink(notice);

    if (options.direction == APP_Direction::Gpio) {
        // --quiet: only what needs doing goes to standard error, and the
        // pins held in memory on a machine that is no Pi need nothing.
        const DEV_Board board = DEV_Board_Up(!options.quiet);
        // Its lines may have met the stop or the deadline.
        if (flush_stdio(), output.end != Written::Ok) return finish(end_of(output.end), options, 1);
        switch (board) {
            case DEV_Board::Ready: break;
            case DEV_Board::LibraryFailed: return finish(End::Failed, options, 1);
            case DEV_Board::Unrecognised: return finish(halt(), options, 1);
            case DEV_Board::LineFailed:
                print(output, STDERR_FILENO, "%s\n", DEV_Board_Failure());
                return finish(End::Failed, options, 1);
        }
    }
    if (DEV_UART_Init(device) != 0) {
        print(output, STDERR_FILENO, "klx74b: cannot open %s: %s\n", device_path(), DEV_UART_Failure());
        return finish(End::Failed, options, 1);
    }
    if (flush_stdio(), output.end != Written::Ok) return finish(end_of(output.end), options, 1);
    if (options.mqtt_url != nullptr) {
        std::array<char, 256> error{};
        if (MQTT_Start(mqtt, error.data(), error.size()) != 0) {
            print(output, STDERR_FILENO, "%s", error.data());
            return finish(End::Failed, options, 1);
        }
        publishing.mqtt = true;
    }
    if (options.scan) {
        UBYTE status = 0;
        const End end = scan(options, device, &status);
        return finish(end, options, status);
    }
    if (options.set_address != 0) {
        UBYTE status = 0;
        const End end = set_address(options, &status);
        return finish(end, options, status);
    }
    if (options.address_count > 1) {
        UBYTE status = 0;
        const End end = run_bus(options, &status);
        return finish(end, options, status);
    }
    UBYTE known = options.address;
    if (options.once) return finish(measure(options, &known), options, 0);
    for (;;) {
        if (const End e = measure(options, &known); e != End::Done) return finish(e, options, 0);
        if (const End e = end_of(RTU_Status_Of(pause_between_cycles(output, publishing, options.interval_ms)));
            e != End::Done)
            return finish(e, options, 0);
    }
}

#include "rounds.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include <unistd.h>

#include "KLX74B.h"
#include "console_lines.h"
#include "port_os.h"
#include "results.h"
#include "textfile.h"

namespace app {

namespace {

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

// Said once at the start where the rounds cannot keep the interval.
End tell_round_too_long(Run &run, const APP_Options &options, const Bus &bus) {
    const std::int64_t round = worst_round_ms(bus.count);
    if (options.once || round <= std::int64_t{options.interval_ms}) return End::Done;
    return printed(run, print(run.out, STDERR_FILENO,
                              "klx74b: a round of the %zu sensors on %s takes up to %lld ms at %u baud with a %u ms "
                              "time-out, longer than the %u ms interval: each round then starts as the last one ends\n",
                              bus.count, run.device_path(), static_cast<long long>(round),
                              static_cast<unsigned>(RTU_Current_Settings().baud),
                              static_cast<unsigned>(RTU_Current_Settings().response_timeout_ms),
                              static_cast<unsigned>(options.interval_ms)));
}

// A notice about one sensor: on standard error, and with --json as the
// error object with its address.
void tell_sensor(Run &run, const Sensor &sensor, const char *line) {
    print(run.out, STDERR_FILENO, "%s", line);
    json_error(run.out, line + std::strlen("klx74b: "), sensor.address);
}

const char *frame_format() {
    const RTU_Parity parity = RTU_Current_Settings().parity;
    return parity == RTU_Parity::None ? "8N1" : parity == RTU_Parity::Even ? "8E1" : "8O1";
}

// A failed attempt at one sensor: named once when it goes silent, and once
// when its answers have failed for kFailingAnswersWindowMs.
void sensor_failed(Run &run, Sensor &sensor, const KLX74B_Outcome &outcome) {
    const bool failing_told = tally_failure(sensor.tally, outcome.status, outcome.exception_code);
    std::array<char, 512> line{};
    if (outcome.status == RTU_Status::Timeout) {
        if (sensor.silence_told) return;
        sensor.silence_told = true;
        std::snprintf(line.data(), line.size(),
                      "klx74b: no answer from the sensor at address %d on %s (still asking): check its power, its "
                      "address, the A/B wiring (A to A, B to B) and that it is set to %u baud %s\n",
                      sensor.address, run.device_path(), static_cast<unsigned>(RTU_Current_Settings().baud),
                      frame_format());
        tell_sensor(run, sensor, line.data());
        return;
    }
    if (!failing_told) return;
    FailuresText which{};
    describe_failures(sensor.tally.recent, which);
    std::snprintf(line.data(), line.size(),
                  "klx74b: answers come from the sensor at address %d on %s but none is valid (%s): check the "
                  "speed (%u baud) and parity, the A/B wiring, and for another master on the line\n",
                  sensor.address, run.device_path(), which.data(), static_cast<unsigned>(RTU_Current_Settings().baud));
    tell_sensor(run, sensor, line.data());
}

// A valid answer: a sensor named as failing is named again.
void sensor_answered(Run &run, Sensor &sensor) {
    const bool told = sensor.silence_told || sensor.tally.recent.told;
    sensor.silence_told = false;
    sensor.tally.recent = Failing{};
    if (!told) return;
    std::array<char, 256> line{};
    std::snprintf(line.data(), line.size(), "klx74b: the sensor at address %d on %s answers again\n", sensor.address,
                  run.device_path());
    tell_sensor(run, sensor, line.data());
}

// One sensor's reading this round: its address and pressure printed as the
// single sensor's are, and its JSON line; a failure is the sensor's own.
End read_sensor(Run &run, Sensor &sensor, bool *read) {
    UWORD raw = 0;
    asking(run);
    const KLX74B_Outcome outcome = KLX74B_Read_Pressure(sensor.address, &raw, kAttemptsPerRound);
    *read = outcome.status == RTU_Status::Ok;
    if (RTU_Is_Failed_Attempt(outcome.status)) {
        sensor_failed(run, sensor, outcome);
        return end_of(run.out.end);
    }
    if (const End e = went(run, outcome); e != End::Done) return e;
    sensor_answered(run, sensor);
    const float pressure = KLX74B_pressure_of(raw);
    sensor.last.address = sensor.address;
    sensor.last.raw = raw;
    sensor.last.pressure_mpa = pressure;
    sensor.last.time = now_realtime();
    sensor.have_reading = true;
    publish_sensor(run.publishing, sensor.last);
    ConsoleLines lines{};
    std::size_t length = 0;
    append_address_line(lines, &length, sensor.address);
    append_pressure_line(lines, &length, raw);
    if (const End e = printed(run, print_text(run.out, kConsoleFd, lines.data(), length)); e != End::Done) return e;
    json_result(run.out, run.publishing, result_of(sensor.address, true, raw, pressure, -1));
    return end_of(run.out.end);
}

// --textfile: one series per sensor, written once a round.
void write_bus_textfile(Run &run, const Bus &bus) {
    if (run.publishing.textfile == nullptr) return;
    std::array<TEXTFILE_Series, kMostSensors> series{};
    for (std::size_t i = 0; i < bus.count; ++i) {
        const Sensor &sensor = bus.sensors[i];
        series[i] = {sensor.address, sensor.have_reading ? &sensor.last : nullptr, sensor.tally.total};
    }
    textfile_written(
        run.out, run.publishing,
        TEXTFILE_Write_Series(run.publishing.textfile, textfile_device(), std::span(series.data(), bus.count)));
}

// One round: each sensor read once, in turn. *all_read: every one gave a
// reading.
End read_round(Run &run, Bus &bus, bool *all_read) {
    *all_read = true;
    bus.round_started_ms = PORT_Now_ms();
    for (std::size_t i = 0; i < bus.count; ++i) {
        bool read = false;
        if (const End e = read_sensor(run, bus.sensors[i], &read); e != End::Done) return e;
        *all_read = *all_read && read;
    }
    write_bus_textfile(run, bus);
    // Once a round, whether the next one waits or not.
    tell_mqtt_notices(run.out, run.publishing);
    return End::Done;
}

// The interval is the period: the next round starts interval after this one
// started, so the readings keep their rhythm; a round longer than that is
// followed by the next at once.
WAIT_Status pause_until_next_round(Run &run, const Bus &bus, UDOUBLE interval_ms) {
    const std::int64_t left = bus.round_started_ms + std::int64_t{interval_ms} - PORT_Now_ms();
    if (left <= 0) return WAIT_Status::Ok;
    return pause_between_cycles(run.out, run.publishing, static_cast<UDOUBLE>(left));
}

// The notices of the sensor layer name no address: with several sensors
// each one's troubles are told from its own outcome instead (one attempt a
// round, so the outcome is the attempt).
void no_notice(void * /*context*/, const KLX74B_Event & /*event*/) {}

}  // namespace

std::int64_t worst_round_ms(std::size_t sensors) {
    const RTU_Line &line = RTU_Default_Line();
    const std::int64_t each = std::int64_t{RTU_Turnaround_ms(line, kReadRequestLength)} +
                              line.settings.response_timeout_ms + RTU_Frame_Gap_ms(line);
    return each * static_cast<std::int64_t>(sensors);
}

End run_bus(Run &run, const APP_Options &options, UBYTE *status) {
    Bus bus = bus_of(options);
    KLX74B_set_notice_sink(no_notice);
    if (const End e = tell_round_too_long(run, options, bus); e != End::Done) return e;
    for (;;) {
        bool all_read = false;
        const End e = read_round(run, bus, &all_read);
        if (e != End::Done || options.once) {
            *status = all_read ? 0 : 1;
            return e;
        }
        if (const End p = end_of(RTU_Status_Of(pause_until_next_round(run, bus, options.interval_ms))); p != End::Done)
            return p;
    }
}

}  // namespace app

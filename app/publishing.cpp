/*
 * Keeps the last good reading in Publishing and passes it on to the text file and the MQTT client.
 * publish writes the file at once but only marks the reading pending for MQTT; hand_to_mqtt
 * formats it with the cycle's result and clears the mark, and stop_mqtt hands over one that is
 * still pending. mqtt_settings builds the client's configuration from the options.
 */
#include "publishing.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "DEV_Config.h"
#include "klx74b_app.h"
#include "port_os.h"
#include "results.h"
#include "shown_text.h"
#include "tally.h"
#include "textfile.h"

namespace app {

namespace {

void write_textfile(Output &out, Publishing &publishing, const PUBLISH_Failures &failures) {
    if (publishing.textfile == nullptr) return;
    // Set before the write and whether or not it succeeds, so a file that cannot be written is
    // tried again at the refresh pace, not on each failed attempt.
    publishing.textfile_at_ms = PORT_Now_ms();
    textfile_written(out, publishing,
                     TEXTFILE_Write(publishing.textfile, textfile_device(),
                                    publishing.have_reading ? &publishing.last : nullptr, failures));
}

}  // namespace

void tell_mqtt_notices(Output &out, const Publishing &publishing) {
    if (!publishing.mqtt) return;
    std::array<char, kMqttNoticeSize> line{};
    while (MQTT_Take_Notice(line.data(), line.size()) == 1) print(out, STDERR_FILENO, "%s", line.data());
}

const char *textfile_device() { return UART_Device != nullptr ? UART_Device : kSensorDevice; }

void textfile_written(Output &out, Publishing &publishing, int error) {
    if (error != 0 && error != publishing.textfile_error) {
        const auto path = shown_text<120>(publishing.textfile);
        print(out, STDERR_FILENO, "klx74b: cannot write the text file %s: %s\n", path.c_str(), std::strerror(error));
    }
    // Kept after a success too: the 0 makes the same errno news again. ENOSPC, ENOSPC, 0, ENOSPC
    // is told twice.
    publishing.textfile_error = error;
}

void publish(Output &out, Publishing &publishing, const PUBLISH_Failures &failures, UBYTE address, UWORD raw,
             float pressure) {
    if (!publishing.mqtt && publishing.textfile == nullptr) return;
    publishing.last.address = address;
    publishing.last.raw = raw;
    publishing.last.pressure_mpa = pressure;
    clock_gettime(CLOCK_REALTIME, &publishing.last.time);
    publishing.have_reading = true;
    // Handed to the MQTT client with the cycle's result (json_result), or
    // at the end when the run stops before that.
    publishing.mqtt_pending = publishing.mqtt;
    write_textfile(out, publishing, failures);
    tell_mqtt_notices(out, publishing);
}

void refresh_after_failure(Output &out, Publishing &publishing, const PUBLISH_Failures &failures) {
    if (publishing.textfile != nullptr && PORT_Now_ms() - publishing.textfile_at_ms >= kTextfileFailureRefreshMs)
        write_textfile(out, publishing, failures);
    tell_mqtt_notices(out, publishing);
}

bool mqtt_waits_for_result(const Publishing &publishing) { return publishing.mqtt_pending; }

// Publishing holds one reading only, so each sensor's must be handed over by json_result before
// the next sensor's overwrites it.
void publish_sensor(Publishing &publishing, const PUBLISH_Reading &reading) {
    if (!publishing.mqtt) return;
    publishing.last = reading;
    publishing.mqtt_pending = true;
}

void hand_to_mqtt(Publishing &publishing, const PUBLISH_Result &result) {
    if (!publishing.mqtt_pending) return;
    publishing.mqtt_pending = false;
    // A copy takes the result's time and JSON, so publishing.last keeps the time its reading was
    // taken.
    PUBLISH_Reading reading = publishing.last;
    reading.time = result.time;
    PUBLISH_Json_Result(result, reading.json.data(), reading.json.size());
    MQTT_Publish(reading);
}

WAIT_Status pause_between_cycles(Output &out, const Publishing &publishing, UDOUBLE ms) {
    if (!publishing.mqtt) return WAIT_Pause(ms);
    for (;;) {
        // 2500 ms is taken as 1000, 1000 and 500. The step is never more than ms, so the unsigned
        // subtraction below cannot wrap, and an ms of 0 still tells the notices once.
        const UDOUBLE step = std::min(ms, kMqttNoticeStepMs);
        if (const WAIT_Status status = WAIT_Pause(step); status != WAIT_Status::Ok) return status;
        tell_mqtt_notices(out, publishing);
        ms -= step;
        if (ms == 0) return WAIT_Status::Ok;
    }
}

// Each sensor of a bus has its MQTT topics.
static_assert(kMostSensors <= kMqttMostSensors);

int mqtt_settings(const APP_Options &options, const char *device, MQTT_Config *config, std::array<char, 256> &error) {
    if (MQTT_Parse_Url(options.mqtt_url, config, error.data(), error.size()) != 0) return -1;
    if (options.mqtt_id != nullptr) {
        if (MQTT_Set_Id(options.mqtt_id, config, error.data(), error.size()) != 0) return -1;
    } else {
        std::array<char, 256> host{};
        // A cut host name need not be NUL-terminated; the byte held back from gethostname stays 0
        // and ends it. On failure the name is empty and the id is still made.
        if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
        std::array<char, 64> machine{};
        MQTT_Machine_Id(machine.data(), machine.size());
        std::array<char, 512> stable{};
        MQTT_Stable_Device(device, stable.data(), stable.size());
        MQTT_Default_Id(host.data(), machine.data(), stable.data(), config);
    }
    // Shown stale after kStaleAfterCycles missed cycles, or once the failing
    // answers would be named, whichever is later.
    config->stale_after_ms = static_cast<long>(
        std::max<std::int64_t>(kStaleAfterCycles * std::int64_t{options.interval_ms}, kFailingAnswersWindowMs));
    config->one_reading = options.once;
    config->password_file = options.mqtt_password_file;
    config->discovery = !options.mqtt_no_discovery;
    config->version = KLX74B_VERSION;
    // A bus of several: each sensor its own topics and entity.
    if (options.address_count > 1) {
        config->sensor_count = std::min(options.address_count, kMostSensors);
        std::copy_n(options.addresses.begin(), config->sensor_count, config->sensors.begin());
    }
    // Checked last, when the options have all been copied into *config.
    return MQTT_Validate(*config, error.data(), error.size());
}

bool stop_mqtt(Output &out, Publishing &publishing, bool once) {
    if (!publishing.mqtt) return false;
    // A reading the run stopped before its result: handed over as it is.
    if (publishing.mqtt_pending) {
        const PUBLISH_Reading &last = publishing.last;
        // The reading gets a plain result with no address write (-1), and the time set next is its
        // own, since hand_to_mqtt takes the time from the result.
        PUBLISH_Result result = result_of(last.address, true, last.raw, last.pressure_mpa, -1);
        result.time = last.time;
        hand_to_mqtt(publishing, result);
    }
    // What the client holds, then "offline" for the broker; the broker's
    // last will says it when this cannot.
    MQTT_Stop(kMqttStopBoundMs);
    // From here the other functions treat MQTT as off, and a second stop_mqtt returns false at
    // once.
    publishing.mqtt = false;
    // --once: its reading not delivered is a failed run.
    const bool undelivered = once && (MQTT_Get_Status().undelivered > 0 || MQTT_Get_Status().dropped > 0);
    WAIT_Watch_Stop(-1);
    WAIT_Set_Deadline(PORT_Now_ms() + kLastLineBoundMs);
    std::array<char, kMqttNoticeSize> line{};
    while (MQTT_Take_Notice(line.data(), line.size()) == 1)
        write_all(out, STDERR_FILENO, line.data(), std::strlen(line.data()));
    return undelivered;
}

}  // namespace app

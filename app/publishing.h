// Where the readings are watched: what the run hands --mqtt's client and
// --textfile's file, and when. A good reading goes to both at once (the
// MQTT client gets it with the cycle's result object); while the answers
// fail, the text file's counters are brought up to date now and then. The
// client's lines about the broker are told on standard error as they come.
#ifndef KLX74B_APP_PUBLISHING_H
#define KLX74B_APP_PUBLISHING_H

#include <array>
#include <cstdint>

#include "json.h"
#include "mqtt.h"
#include "options.h"
#include "output.h"
#include "reading.h"
#include "wait.h"

namespace app {

// While the sensor's answers fail, the text file's counters are brought up
// to date this often (each write is an fsync).
inline constexpr std::int64_t kTextfileFailureRefreshMs = 10000;

// The pause between cycles with --mqtt is taken in steps of this, so that
// the client's lines (a lost broker) come within a second whatever the
// interval.
inline constexpr UDOUBLE kMqttNoticeStepMs = 1000;

// --mqtt and --textfile: what the run hands them, and when.
struct Publishing {
    bool mqtt = false;               // the client runs
    const char *textfile = nullptr;  // --textfile's path
    PUBLISH_Reading last{};          // the last good reading
    bool have_reading = false;
    bool mqtt_pending = false;         // last is not yet handed to the MQTT client
    std::int64_t textfile_at_ms = -1;  // when the text file was last written
    int textfile_error = 0;            // the errno told last, so that each is told once
};

// The client's lines about the broker, each once, on standard error; none
// without --mqtt.
void tell_mqtt_notices(Output &out, const Publishing &publishing);

// The device as the text file labels it: the open port's path, else the
// default device.
const char *textfile_device();

// A text file's write done (error: its errno, 0 when it went through): a
// failure told on standard error, each errno once.
void textfile_written(Output &out, Publishing &publishing, int error);

// A good reading, to wherever it is watched: kept as the last one, the text
// file written with the single sensor's failures, and the reading left
// pending for the MQTT client (hand_to_mqtt). Nothing without --mqtt and
// --textfile.
void publish(Output &out, Publishing &publishing, const PUBLISH_Failures &failures, UBYTE address, UWORD raw,
             float pressure);

// After a failed attempt: the text file's counters (failures) brought up to
// date once kTextfileFailureRefreshMs has passed since its last write, and
// the client's lines told.
void refresh_after_failure(Output &out, Publishing &publishing, const PUBLISH_Failures &failures);

// Whether the MQTT client waits for this cycle's result: a good reading
// that has not been handed over.
bool mqtt_waits_for_result(const Publishing &publishing);

// The pending reading handed to the MQTT client with the result's object
// (formatted once, for the state message) and its time; nothing when none
// is pending.
void hand_to_mqtt(Publishing &publishing, const PUBLISH_Result &result);

// A good reading of one sensor of a bus, made pending for the MQTT client
// with its result as the single sensor's is (hand_to_mqtt; its text file is
// the bus's own). Nothing without --mqtt.
void publish_sensor(Publishing &publishing, const PUBLISH_Reading &reading);

// The pause between cycles of ms; with --mqtt in steps of kMqttNoticeStepMs
// with the client's lines told after each. Returns as WAIT_Pause does.
WAIT_Status pause_between_cycles(Output &out, const Publishing &publishing, UDOUBLE ms);

// The cycles a sensor may miss before MQTT shows it unavailable.
inline constexpr std::int64_t kStaleAfterCycles = 3;

// --mqtt's settings from the command line into *config (device: the serial
// port, for the default id): with a list of several addresses, each sensor
// its own topics. Returns 0, or -1 with the usage error's line in error.
int mqtt_settings(const APP_Options &options, const char *device, MQTT_Config *config, std::array<char, 256> &error);

// The end of --mqtt's client: a reading the run stopped before its result
// handed over as it is, what the client holds delivered within
// kMqttStopBoundMs and "offline" for the broker, then its last lines told,
// bounded as a last line is (the stop and the deadline dropped). Returns
// whether --once's reading (once) went undelivered. Nothing without --mqtt.
bool stop_mqtt(Output &out, Publishing &publishing, bool once);

}  // namespace app

#endif

/*
 * Stamps an error or a cycle's result with the wall clock and formats it, so that the --json line
 * and the MQTT state message carry the same result.
 */
#include "results.h"

namespace app {

timespec now_realtime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

void json_error(Output &out, const char *message, int address) {
    if (out.json_fd < 0) return;
    JsonLine line{};
    json_line(out, line, PUBLISH_Json_Error(now_realtime(), address, message, line.data(), line.size()));
}

void json_result(Output &out, Publishing &publishing, PUBLISH_Result result) {
    if (out.json_fd < 0 && !mqtt_waits_for_result(publishing)) return;
    // Set once, before both uses: hand_to_mqtt formats the result again into the reading's own
    // buffer, and both texts must show the same time.
    result.time = now_realtime();
    JsonLine line{};
    const std::size_t length = PUBLISH_Json_Result(result, line.data(), kResultJsonSize);
    if (result.has_reading) hand_to_mqtt(publishing, result);
    if (out.json_fd >= 0) json_line(out, line, length);
}

PUBLISH_Result result_of(UBYTE address, bool has_reading, UWORD raw, float pressure, int new_address) {
    PUBLISH_Result result;
    result.address = address;
    result.has_reading = has_reading;
    result.raw = raw;
    result.pressure_mpa = pressure;
    result.new_address = new_address;
    return result;
}

}  // namespace app

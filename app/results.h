// The JSON objects the run makes of its results and errors, with the one
// formatter (publish/json.h) that MQTT's state message shares: --json's
// error lines, and each cycle's result, both as a --json line and, for a
// reading, as the state message handed to the MQTT client.
#ifndef KLX74B_APP_RESULTS_H
#define KLX74B_APP_RESULTS_H

#include <ctime>

#include "json.h"
#include "output.h"
#include "publishing.h"

namespace app {

// CLOCK_REALTIME now: the objects' time.
timespec now_realtime();

// An error object timed now, as a --json line: message is the text of the
// program's own message (it may carry a device path, already escaped, and
// quotes), address the sensor's or -1 for none. Nothing without --json.
void json_error(Output &out, const char *message, int address);

// A cycle's result, timed now: the --json line and, for a reading the MQTT
// client waits for, the state message, both from the one object. Nothing
// when neither wants it (and the clock is not read).
void json_result(Output &out, Publishing &publishing, PUBLISH_Result result);

// A result of the cycle's, not timed yet; new_address -1 for no write.
PUBLISH_Result result_of(UBYTE address, bool has_reading, UWORD raw, float pressure, int new_address);

}  // namespace app

#endif

// The tally of a sensor's failed attempts, counted once each: since the start
// by kind (the text file's counters) and since its last valid answer (the
// notice that names failing answers, and its JSON error object).
#ifndef KLX74B_APP_TALLY_H
#define KLX74B_APP_TALLY_H

#include <array>
#include <cstdint>

#include "dev_types.h"
#include "modbus_rtu.h"
#include "output.h"
#include "reading.h"

namespace app {

// A sensor whose answers come but fail for this long is named.
inline constexpr std::int64_t kFailingAnswersWindowMs = 10000;

// Room for describe_failures's text and its NUL.
using FailuresText = std::array<char, 160>;

// Failed attempts since the last valid answer that brought bytes back, by
// what was wrong with them.
struct Failing {
    std::int64_t since_ms = 0;  // 0: none since the last valid answer
    unsigned bad_crc = 0;       // a bad CRC, or a frame cut short
    unsigned exceptions = 0;
    UBYTE exception_code = 0;  // the last one's
    unsigned foreign = 0;      // another address, another function, another echo
    bool told = false;
};

// One sensor's failed attempts.
struct Tally {
    PUBLISH_Failures total{};
    Failing recent{};
};

// The recent failures in words, the kinds that occurred in this order:
// "12 with a bad CRC or cut short, 3 Modbus exceptions (the last with code
// 2), 1 from another address or not for this request"; "none at all" when
// none did. Cut to fit out.
void describe_failures(const Failing &failing, FailuresText &out);

// Counts one failed attempt (status, and for an exception its code) into
// tally, by the line's clock (PORT_Now_ms). Returns true once the answers
// have come but failed for kFailingAnswersWindowMs, the moment to tell it
// (once: told is set). A time-out brought no answer: it only counts in the
// total.
bool tally_failure(Tally &tally, RTU_Status status, UBYTE exception_code);

// The notice that names failing answers, on standard error and as the
// --json error object with no address: answers come on device but none is
// valid, with failing's description and what to check at the line's
// current speed.
void tell_failing_answers(Output &out, const char *device, const Failing &failing);

}  // namespace app

#endif

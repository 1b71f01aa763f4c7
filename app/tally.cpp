/*
 * Counts failed Modbus attempts by kind and words the warning for a line where answers come but
 * fail. tally_failure adds each failure to the total and, unless it is a time-out, to the recent
 * counts, and returns true when the warning is due. tell_failing_answers words those recent counts
 * through describe_failures and sends them to standard error and to json_error.
 */
#include "tally.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "port_os.h"
#include "results.h"

namespace app {

namespace {

// One failed attempt into the counters by kind.
void count_kind(PUBLISH_Failures &failures, RTU_Status status) {
    switch (status) {
        case RTU_Status::Timeout: ++failures.timeouts; break;
        case RTU_Status::ShortFrame:
        case RTU_Status::BadCrc: ++failures.crc; break;
        case RTU_Status::Exception: ++failures.exceptions; break;
        // A status not named above counts as foreign, including one added to the enum later.
        default: ++failures.foreign; break;
    }
}

}  // namespace

void describe_failures(const Failing &failing, FailuresText &out) {
    std::size_t at = 0;
    auto add = [&out, &at](const char *format, unsigned count, unsigned extra = 0) {
        // snprintf returns the untruncated length, so at can pass the buffer's end; without this
        // check the size left would wrap round to a huge value.
        if (count == 0 || at >= out.size()) return;
        const int n = std::snprintf(out.data() + at, out.size() - at, format, at == 0 ? "" : ", ", count, extra);
        if (n > 0) at += static_cast<std::size_t>(n);
    };
    add("%s%u with a bad CRC or cut short", failing.bad_crc);
    add("%s%u Modbus exceptions (the last with code %u)", failing.exceptions, failing.exception_code);
    add("%s%u from another address or not for this request", failing.foreign);
    if (at == 0) std::snprintf(out.data(), out.size(), "none at all");
}

bool tally_failure(Tally &tally, RTU_Status status, UBYTE exception_code) {
    count_kind(tally.total, status);
    Failing &recent = tally.recent;
    switch (status) {
        // Silence is no answer: it counts in the total but neither starts the window nor makes the
        // warning due.
        case RTU_Status::Timeout: return false;
        case RTU_Status::ShortFrame:
        case RTU_Status::BadCrc: ++recent.bad_crc; break;
        case RTU_Status::Exception:
            ++recent.exceptions;
            recent.exception_code = exception_code;
            break;
        default: ++recent.foreign; break;
    }
    const std::int64_t now = PORT_Now_ms();
    // 0 means no window is running; the first bad answer starts it.
    if (recent.since_ms == 0) recent.since_ms = now;
    if (recent.told || now - recent.since_ms < kFailingAnswersWindowMs) return false;
    recent.told = true;
    return true;
}

void tell_failing_answers(Output &out, const char *device, const Failing &failing) {
    FailuresText which{};
    describe_failures(failing, which);
    std::array<char, 512> line{};
    std::snprintf(line.data(), line.size(),
                  "klx74b: answers come on %s but none is valid (%s): check the speed (%u baud) and parity, the A/B "
                  "wiring, and for another master on the line\n",
                  device, which.data(), static_cast<unsigned>(RTU_Current_Settings().baud));
    // Passed as an argument, since a % in the device path would otherwise be read as a format.
    print(out, STDERR_FILENO, "%s", line.data());
    json_error(out, line.data() + std::strlen("klx74b: "), -1);
}

}  // namespace app

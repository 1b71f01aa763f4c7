// One sensor's cycle: its address found (the known one, or the query's
// answer), its pressure read and measured, and the next address written into
// it, each printed as its console line, with the cycle's result as --json's
// line and the MQTT state message; and --set-address. The sensor layer's
// notices come back here through the run's notice sink.
#ifndef KLX74B_APP_CYCLE_H
#define KLX74B_APP_CYCLE_H

#include "KLX74B.h"
#include "options.h"
#include "run.h"

namespace app {

// Where the address came from the query and nothing writes it (--read-only),
// it is asked once and then only the pressure is read, one exchange a
// reading. After this many failed reads in a row (with --read-only or
// --once) it is asked again: the sensor may have been given another address,
// or the query's answer may have been a bad one that passed its checks.
// Five attempts are 5 s of silence at the default response time-out, and
// 0.5 s at 100 ms.
inline constexpr unsigned kFailedReadsBeforeQuery = 5;

// The sensor layer's notices for the single sensor, context the Run: each
// failed attempt into its tally (the notice that names failing answers once
// they have failed for kFailingAnswersWindowMs), the broadcast address and
// the failed address write told on the console and as --json errors, the
// rest as the sensor layer prints them.
void notice(void *context, const KLX74B_Event &event);

// One measuring cycle: address, pressure, next address, each printed (with
// --read-only the write left out). *known is the address to read at without
// asking (0: ask the query): it follows the sensor's address when --address
// gave it, and keeps the query's between --read-only's cycles. Returns Done
// to go on, or the end the run came to.
End measure(Run &run, const APP_Options &options, UBYTE *known);

// --set-address: the sensor put at the address, or found there already.
// *status 1 when it reported another address after the write. Returns as
// measure does.
End set_address(Run &run, const APP_Options &options, UBYTE *status);

}  // namespace app

#endif

// The bus's rounds: several sensors on one line, read-only, each read once a
// round in turn; the interval is the period. Each sensor's troubles are its
// own: a silent one costs its own time-out and is named once, by its address.
#ifndef KLX74B_APP_ROUNDS_H
#define KLX74B_APP_ROUNDS_H

#include <cstddef>
#include <cstdint>

#include "options.h"
#include "run.h"

namespace app {

// The longest a round of this many sensors can take, in milliseconds, at the
// default line's settings: for each sensor its request on the wire (with the
// turnaround), the whole response time-out of a silent one, and the silence
// between frames.
std::int64_t worst_round_ms(std::size_t sensors);

// Several sensors, read-only, for ever or --once. *status 1 when a sensor
// gave no reading in its (last) round. Sets the sensor layer's notice sink
// to none: its notices name no address. Returns the end the run came to.
End run_bus(Run &run, const APP_Options &options, UBYTE *status);

}  // namespace app

#endif

// The run's context and how a run ends: what every job of the program shares
// (its outputs, the single sensor's tally, what it knows of the sensor for
// its last line), passed down from the start-up, and the steps that turn an
// operation's outcome or a write into the run's end.
#ifndef KLX74B_APP_RUN_H
#define KLX74B_APP_RUN_H

#include <cstddef>

#include "KLX74B.h"
#include "output.h"
#include "publishing.h"
#include "shown_text.h"
#include "tally.h"

namespace app {

// The device's path as messages show it: escaped, cut to fit a line.
inline constexpr std::size_t kLongestShownPath = 120;

// Why the run ends.
enum class End { Done, Stopped, Expired, ReaderGone, OutputFailed, PortLost, Failed };

// How far the run got with the sensor: a --once that ran out of time before
// any request went out was held up by its console, not by the sensor.
enum class Contact { None, Asked, Answered };

// One run of the program. It must stay where it is once the standard
// streams and the sensor layer's notices reach it.
struct Run {
    Output out{};
    Publishing publishing{};
    Tally tally{};  // the single sensor's
    ShownText<kLongestShownPath> shown_device{};
    UBYTE writing_from = 0;  // the address write under way, for the JSON error object of its failures
    UBYTE writing_to = 0;
    KLX74B_Outcome last_outcome{};  // the run's account of what went wrong, for its end
    Contact contact = Contact::None;

    const char *device_path() const { return shown_device.c_str(); }
};

// The end a line status comes to: Stopped, Expired and PortLost as they
// are, anything else Done.
End end_of(RTU_Status status);

// The end a write came to: Done for Ok.
End end_of(Written w);

// A request goes to the sensor: the run has asked it, at least.
void asking(Run &run);

// Each line the cycle prints: w noted, and the end the output met (Done
// while every write went through).
End printed(Run &run, Written w);

// An operation's outcome: Done to go on (a valid answer: the sensor has
// answered and its recent failures are cleared), or the end it came to,
// with the outcome kept for the run's last line.
End went(Run &run, const KLX74B_Outcome &outcome);

}  // namespace app

#endif

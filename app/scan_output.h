// --scan as the run shows it: the scan's plan at its start, each device
// found as one line (with --json a JSON object instead), on a terminal a
// progress bar on standard error, redrawn in place, and the scan's end.
#ifndef KLX74B_APP_SCAN_OUTPUT_H
#define KLX74B_APP_SCAN_OUTPUT_H

#include "options.h"
#include "run.h"

namespace app {

// --scan on device (its path as given): *status 0 when it found a device or
// was stopped, 1 when it ran to its end and found none. Returns the end the
// run came to (Failed when a setting could not be opened, told on standard
// error; PortLost with the outcome kept in run).
End scan(Run &run, const APP_Options &options, const char *device, UBYTE *status);

}  // namespace app

#endif

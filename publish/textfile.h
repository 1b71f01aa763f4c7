// The Prometheus text file: the last good reading and the line's failure
// counts in the text exposition format, for the node exporter's textfile
// collector (its --collector.textfile.directory, files named *.prom).
//
// Metrics, each labelled device="<the line's path>" alone (and kind for the
// counter; on a bus of several sensors address too, see
// TEXTFILE_Write_Series): the full cycle moves the sensor to a new bus address every cycle,
// so the address is a value, never a label, and each series lasts the run.
//   klx74b_pressure_pascals                gauge, the pressure in Pa
//   klx74b_pressure_raw                    gauge, the register's raw count
//   klx74b_bus_address                     gauge, the address that answered
//   klx74b_last_reading_timestamp_seconds  gauge, Unix time of that reading
//   klx74b_failed_attempts_total{kind=...} counter: timeout, crc, exception,
//                                          foreign_answer
#ifndef KLX74B_PUBLISH_TEXTFILE_H
#define KLX74B_PUBLISH_TEXTFILE_H

#include <span>

#include "reading.h"

// What ends a temporary name beside the path, "<path>.<16 hex digits>.tmp",
// where the folder's file system has no unnamed files: in the same folder (a
// rename does not cross file systems), and no *.prom name, so the collector
// never reads it.
inline constexpr char kTextfileTemporarySuffix[] = ".tmp";

// Replaces the file at path whole: writes the metrics to a file of its own
// in path's folder, flushes it to the disk (fsync), gives it a fresh name
// there and renames that over path, so a reader sees either the previous
// file or this one complete, never a part. The file is unnamed while it is
// written (O_TMPFILE, then linkat); where the file system has none, it is
// made under a fresh temporary name with O_CREAT|O_EXCL|O_NOFOLLOW|O_NONBLOCK.
// Either way nothing planted in the folder (a FIFO, a link, another user's
// file) is opened, written or published, and the call never waits on one.
// The file is made readable by everyone (mode 0644, whatever the umask):
// the collector runs as another user. last is the last good reading, nullptr
// before the first one (then only the counters are written). device labels
// every sample.
// Returns 0, or the errno of the step that failed (ENAMETOOLONG for a path
// with no room for the temporary name, EEXIST when every fresh name tried
// was taken); no temporary file is then left and the file at path stays as
// it was. Prints nothing; fixed storage only, no heap.
int TEXTFILE_Write(const char *path, const char *device, const PUBLISH_Reading *last, const PUBLISH_Failures &failures);

// One sensor's series on a bus of several, each labelled address="<N>" too:
// there each sensor keeps its address, so the address names the series.
struct TEXTFILE_Series {
    UBYTE address = 0;                      // the label's; 0: no address label (TEXTFILE_Write)
    const PUBLISH_Reading *last = nullptr;  // its last good reading; nullptr before the first
    PUBLISH_Failures failures{};            // its failed attempts
};

// The same file with one series per sensor: each metric's header once, a
// gauge sample for each sensor that has read, the counters for every one.
// Returns as TEXTFILE_Write does.
int TEXTFILE_Write_Series(const char *path, const char *device, std::span<const TEXTFILE_Series> series);

#endif

// The Prometheus text file: the last good reading and the line's failure
// counts in the text exposition format, for the node exporter's textfile
// collector (its --collector.textfile.directory, files named *.prom).
//
// Metrics, each labelled device="<the line's path>" and address="<bus
// address of the last good reading>" (no address label before the first):
//   klx74b_pressure_pascals                gauge, the pressure in Pa
//   klx74b_pressure_raw                    gauge, the register's raw count
//   klx74b_bus_address                     gauge, the address that answered
//   klx74b_last_reading_timestamp_seconds  gauge, Unix time of that reading
//   klx74b_failed_attempts_total{kind=...} counter: timeout, crc, exception,
//                                          foreign_answer
#ifndef KLX74B_PUBLISH_TEXTFILE_H
#define KLX74B_PUBLISH_TEXTFILE_H

#include "reading.h"

// What is added to the path for the file that is written before the rename:
// "<path>.tmp" beside it, in the same folder (a rename does not cross file
// systems), and no *.prom name, so the collector never reads it.
inline constexpr char kTextfileTemporarySuffix[] = ".tmp";

// Replaces the file at path whole: writes the metrics to "<path>.tmp", flushes
// it to the disk (fsync) and renames it over path, so a reader sees either the
// previous file or this one complete, never a part. The file is made readable
// by everyone (mode 0644, whatever the umask): the collector runs as another
// user. last is the last good reading, nullptr before the first one (then only
// the counters are written). device labels every sample.
// Returns 0, or the errno of the step that failed (ENAMETOOLONG for a path
// with no room for the suffix); the temporary file is then removed and the
// file at path left as it was. Prints nothing; fixed storage only, no heap.
int TEXTFILE_Write(const char *path, const char *device, const PUBLISH_Reading *last, const PUBLISH_Failures &failures);

#endif

// The run's console and --json output: every write waits for room while it
// watches the stop and the run's deadline, so that a stalled reader never
// blocks the run, and the first write that does not go through ends it.
//
// The console is standard output (standard error with --json, /dev/null with
// --quiet); --json's lines have a descriptor of their own. No heap: the lines
// are formatted into fixed buffers.
#ifndef KLX74B_APP_OUTPUT_H
#define KLX74B_APP_OUTPUT_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <tuple>

#include <unistd.h>

#include "json.h"
#include "modbus_rtu.h"
#include "options.h"

namespace app {

// The console's descriptor: standard output, which with --json is standard
// error and with --quiet /dev/null. --json's lines have their own.
inline constexpr int kConsoleFd = STDOUT_FILENO;

// The last line of a run (the stop line, the reason it ended) gets this long
// on a standard output or error that takes nothing.
inline constexpr long kLastLineBoundMs = 500;

// Where a write ended.
enum class Written { Ok, Stopped, Expired, ReaderGone, Failed };

struct Output;

// One of the standard streams as its stdio stream writes it.
struct ConsoleStream {
    Output *output = nullptr;
    int fd = -1;
};

// The run's output: where --json's lines go, and how the writes went.
// It must stay where it is once the standard streams write through it.
struct Output {
    int json_fd = -1;                 // --json's lines; -1 without --json
    int write_error = 0;              // the errno of the last write that failed
    Written end = Written::Ok;        // the first write that did not go through
    ConsoleStream standard_output{};  // the stdio streams' own, once watched
    ConsoleStream standard_error{};
    std::array<char, BUFSIZ> stdout_buffer{};  // line-buffered standard output
};

// Writes the whole text to fd, waiting for room while watching the stop and
// the deadline. Returns Ok, Stopped or Expired as the wait ended,
// ReaderGone for a reader that went away (EPIPE: it ends the run as a stop),
// Failed for any other error (its errno in out.write_error).
Written write_all(Output &out, int fd, const char *text, std::size_t length);

// Flushes the device layer's console lines, which go through stdio: they go
// out before the line that follows. Where stdio holds none (line-buffered,
// it holds only a line begun, as the platform check's), nothing is done.
void flush_stdio();

// Keeps w as out.end when it is the first write that did not go through;
// later ones are not even tried.
void note(Output &out, Written w);

// Standard output and error as stdio streams over write_all, so that the
// device layer's console lines (puts, printf) wait for room as the cycle's
// own lines do; standard output line-buffered in out, standard error
// unbuffered. Returns false when the streams cannot be made (the old ones
// stay). out must outlive every later use of stdout and stderr.
bool watch_standard_streams(Output &out);

// A line of text printed to fd as it is, after stdio's lines.
Written print(Output &out, int fd, const char *text);

// The same for a text of length bytes.
Written print_text(Output &out, int fd, const char *text, std::size_t length);

// One line printed to fd from a format of the program's own, cut to 511
// bytes, after stdio's lines; Ok for a format that gives nothing.
template <typename... Values>
Written print(Output &out, int fd, const char *format, Values... values) {
    flush_stdio();
    std::array<char, 512> line{};
    const int length = std::snprintf(line.data(), line.size(), format, values...);
    if (length <= 0) return Written::Ok;
    return write_all(out, fd, line.data(), std::min(static_cast<std::size_t>(length), line.size() - 1));
}

// The last line of a run, bounded: neither the stop nor the deadline may cut
// it short any more (both are dropped), but it gets kLastLineBoundMs.
void last_line(Output &out, int fd, const char *text);

// Room for any object of PUBLISH_Json_Error's or PUBLISH_Json_Result's and
// the line end.
using JsonLine = std::array<char, 400>;
static_assert(std::tuple_size_v<JsonLine> > kResultJsonSize + 1, "room for a result");

// Writes the object of length bytes in line and the line end to --json's
// descriptor in one write, noted as note does; nothing for an empty object
// or one with no room for the line end.
void json_line(Output &out, JsonLine &line, std::size_t length);

// Standard output keeps only the JSON lines with --json: they get a
// descriptor of their own (out.json_fd), and the console lines go to
// standard error; with --quiet the console lines go nowhere. Returns 0, or
// 1 when a descriptor could not be made.
int route_output(Output &out, const APP_Options &options);

}  // namespace app

#endif

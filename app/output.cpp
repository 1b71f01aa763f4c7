/*
 * Carries console text and JSON lines to their descriptors through one loop, write_all, which
 * waits before each write and turns a stop, an expiry or an errno into a Written. Text from stdio
 * enters the same loop through stream_write once the streams are replaced. Stream and JSON
 * outcomes are kept in the shared Output, while print and print_text hand theirs back to the
 * caller.
 */
#include "output.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio_ext.h>

#include "port_os.h"
#include "wait.h"

namespace app {

namespace {

// Any status other than Stopped or Expired counts as Ok: the write then goes ahead and its own
// errno tells what is wrong.
Written written_of(RTU_Status status) {
    return status == RTU_Status::Stopped   ? Written::Stopped
           : status == RTU_Status::Expired ? Written::Expired
                                           : Written::Ok;
}

ssize_t stream_write(void *cookie, const char *data, std::size_t length) {
    const ConsoleStream &stream = *static_cast<const ConsoleStream *>(cookie);
    const Written w = write_all(*stream.output, stream.fd, data, length);
    if (w == Written::Ok) return static_cast<ssize_t>(length);
    note(*stream.output, w);
    errno = EIO;
    return -1;
}

}  // namespace

Written write_all(Output &out, int fd, const char *text, std::size_t length) {
    while (length > 0) {
        if (const Written w = written_of(RTU_Status_Of(WAIT_Writable(fd))); w != Written::Ok) return w;
        const ssize_t n = write(fd, text, length);
        if (n < 0) {
            // Neither is a failure: the loop returns to the wait, which still sees the stop and
            // the deadline.
            if (errno == EINTR || errno == EAGAIN) continue;
            out.write_error = errno;
            return errno == EPIPE ? Written::ReaderGone : Written::Failed;
        }
        // A write may take only a part: of 100 bytes with 60 taken, the next round sends the 40
        // left.
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return Written::Ok;
}

void flush_stdio() {
    if (__fpending(stdout) != 0) std::fflush(stdout);
}

void note(Output &out, Written w) {
    if (out.end == Written::Ok) out.end = w;
}

bool watch_standard_streams(Output &out) {
    out.standard_output = {&out, STDOUT_FILENO};
    out.standard_error = {&out, STDERR_FILENO};
    const cookie_io_functions_t io{nullptr, stream_write, nullptr, nullptr};
    FILE *stdout_stream = fopencookie(&out.standard_output, "w", io);
    FILE *stderr_stream = fopencookie(&out.standard_error, "w", io);
    if (stdout_stream == nullptr || stderr_stream == nullptr) return false;
    // Text still held by the old streams goes out before anything written through the new ones.
    std::fflush(stdout);
    std::fflush(stderr);
    stdout = stdout_stream;
    stderr = stderr_stream;
    // Every complete console line reaches a pipe, a file or the journal at once.
    std::setvbuf(stdout, out.stdout_buffer.data(), _IOLBF, out.stdout_buffer.size());
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return true;
}

Written print(Output &out, int fd, const char *text) { return print_text(out, fd, text, std::strlen(text)); }

Written print_text(Output &out, int fd, const char *text, std::size_t length) {
    flush_stdio();
    return write_all(out, fd, text, length);
}

void last_line(Output &out, int fd, const char *text) {
    WAIT_Watch_Stop(-1);
    // Set before the flush, whose own writes may wait too; flush and line share this one bound.
    WAIT_Set_Deadline(PORT_Now_ms() + kLastLineBoundMs);
    flush_stdio();
    write_all(out, fd, text, std::strlen(text));
}

void json_line(Output &out, JsonLine &line, std::size_t length) {
    // With 400 bytes of room, 398 is the longest object accepted.
    if (length == 0 || length + 1 >= line.size()) return;
    line[length] = '\n';
    note(out, write_all(out, out.json_fd, line.data(), length + 1));
}

int route_output(Output &out, const APP_Options &options) {
    if (options.json) {
        // Copied before dup2 replaces standard output, and numbered above the three standard
        // descriptors.
        out.json_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (out.json_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
    }
    // Comes after the JSON step, so with both options json_fd still reaches the original standard
    // output.
    if (options.quiet) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0) return 1;
        close(null);
    }
    return 0;
}

}  // namespace app

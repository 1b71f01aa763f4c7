// Helpers that build the world the tests need: pseudo-terminals in raw mode,
// child processes with captured output, private mount namespaces, captured
// standard output.
#ifndef KLX74B_TESTS_SUPPORT_H
#define KLX74B_TESTS_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace support {

using Bytes = std::vector<std::uint8_t>;

// cfmakeraw on the descriptor's terminal: a pseudo-terminal starts cooked and
// would eat or change 0x03, 0x11, 0x13 and 0x0D.
void make_raw(int fd);

// A pseudo-terminal pair, both ends raw.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slave_path;
    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
};

// Reads up to count bytes that arrive within the time.
Bytes read_for(int fd, std::size_t count, std::chrono::milliseconds within);
void write_bytes(int fd, const Bytes &bytes);
// Waits until at least count bytes wait to be read on the terminal; false
// when they are not there within the time.
bool wait_pending(int fd, std::size_t count, std::chrono::milliseconds within);

// A forked child with standard output and error on pipes.
class Child {
public:
    // body runs in the child; its result becomes the exit status. Its failed
    // CHILD_CHECKs become test failures, at their file and line, when the
    // parent waits for it.
    explicit Child(const std::function<int()> &body);
    // The child's process group: the test's, or one of its own. A child
    // that a test stops (SIGSTOP) needs its own: once the test's group is
    // orphaned (the shell that started the run ends first), the kernel sends
    // each stopped process in it SIGHUP and SIGCONT, which ends or continues
    // the child behind the test's back. Its own group keeps a parent, the
    // test, in another group, so it is never orphaned while the test runs.
    enum class Group { Shared, Own };
    // Starts argv[0] with the arguments; stdin from /dev/null.
    explicit Child(const std::vector<std::string> &argv, Group group = Group::Shared);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Collects output until stdout contains the text; false on time-out.
    bool wait_for_stdout(const std::string &text, std::chrono::milliseconds within);
    bool wait_for_stderr(const std::string &text, std::chrono::milliseconds within);
    // Collects output until the condition holds; false on time-out.
    bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds within);
    // Sends the signal, unless the child has been reaped.
    void signal(int signo) const;
    // Waits for the end, collecting the rest of the output and reporting the
    // child's failed checks; kills the child and returns -1 on time-out.
    // Otherwise the raw wait status.
    int wait(std::chrono::milliseconds within);
    pid_t pid() const { return pid_; }

    std::string out;
    std::string err;
    // When each chunk of stdout arrived, in ms since the start.
    std::vector<std::pair<std::int64_t, std::string>> out_chunks;

private:
    bool pump(std::chrono::milliseconds within, const std::function<bool()> &done);
    bool pipes_closed() const { return out_fd_ < 0 && err_fd_ < 0 && checks_fd_ < 0; }
    void start_pipes(int out_pipe[2], int err_pipe[2]);
    void report_failed_checks();
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int checks_fd_ = -1;  // the failed checks of a body run in the child
    std::string checks_;  // as they came: file, line and message, each ended by a NUL
    bool reported_ = false;
    bool reaped_ = false;
    int status_ = 0;
    std::chrono::steady_clock::time_point started_;
};

// Exit code of a wait status that ended normally, or -1 (killed, time-out).
int exit_code(int status);

// A check inside a Child's body, where a GoogleTest assertion would fail only
// the child: when ok is false, the condition's text and what, with the file
// and line, go to the parent, which reports them as a failure of the test.
// Outside a child it adds the failure at once. Returns ok.
bool child_check(bool ok, const std::string &what, const char *file, int line);
#define CHILD_CHECK(condition, what) \
    ::support::child_check(static_cast<bool>(condition), std::string(#condition) + ": " + (what), __FILE__, __LINE__)

// Enters a private mount namespace: as root a plain one, otherwise a user
// namespace mapped to root beside it. Returns false with the reason when the
// system does not allow it. Meant for a child process.
bool enter_private_mounts(std::string *why);
// Mounts src over dst (both existing files or both folders).
bool bind_mount(const std::string &src, const std::string &dst);
bool mount_tmpfs(const std::string &dir);

// A fresh folder under the temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name, const std::string &contents) const;

private:
    std::string path_;
};

std::string read_file(const std::string &path);

// The series of a Prometheus text file: each sample's name with its labels,
// without its value; comments left out.
std::set<std::string> prometheus_series(const std::string &text);
// The value of the first sample of this name in such a file, or "".
std::string prometheus_value(const std::string &text, const std::string &name);

// Captures what is written to standard output (stdio and fd 1) meanwhile.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string finish();

private:
    int saved_ = -1;
    int file_ = -1;
    bool done_ = false;
};

// Open descriptors of this process.
int open_descriptor_count();

std::string hex(const Bytes &bytes);

// What a terminal shows after text: its lines, each without its trailing
// blanks. "\r" goes back to the line's start, "\n" down to the next line,
// any other byte is one character written at the cursor, over what was
// there (the terminal does not wrap). widest: the most columns a line took.
struct Screen {
    std::vector<std::string> lines;
    std::size_t widest = 0;
};
Screen screen_of(const std::string &text);

}  // namespace support

#endif

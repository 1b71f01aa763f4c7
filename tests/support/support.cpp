#include "support.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace support {

void make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

Pty::Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave_path = ptsname(master);
    slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
    make_raw(master);
    make_raw(slave);
}

Pty::~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
}

Bytes read_for(int fd, std::size_t count, std::chrono::milliseconds within) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + within;
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        std::uint8_t buffer[256];
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - out.size()));
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

bool wait_pending(int fd, std::size_t count, std::chrono::milliseconds within) {
    // A terminal tells no event for "count bytes are in": the number waiting
    // is looked at each millisecond until it is there or the time is up.
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
        int pending = 0;
        if (ioctl(fd, FIONREAD, &pending) != 0) return false;
        if (static_cast<std::size_t>(pending) >= count) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        usleep(1000);
    }
}

void write_bytes(int fd, const Bytes &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

namespace {
// A new process, as fork() makes it, but by a plain clone() without the C
// library's fork bookkeeping. Under qemu-user, where the ARM builds run their
// tests, a child made by glibc's fork() dies at once (seen with Debian's qemu
// 7.2 and 10.0 on a 6.18 kernel), while a plain clone() works there as here.
// What is skipped does not matter to these children: no fork handlers are
// registered, the child is single-threaded, and the C library asks the
// kernel, not its cache, for the thread id when it raises a signal.
pid_t new_process() { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr)); }

// In a child running a body: where its failed checks go.
int child_checks_fd = -1;

// One write of the whole record, so that it cannot interleave with another;
// a message is cut to fit the pipe's atomic write.
void send_failed_check(const char *file, int line, const std::string &what) {
    std::string record = std::string(file) + '\0' + std::to_string(line) + '\0' + what.substr(0, 3000) + '\0';
    for (std::size_t done = 0; done < record.size();) {
        const ssize_t n = write(child_checks_fd, record.data() + done, record.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}
}  // namespace

bool child_check(bool ok, const std::string &what, const char *file, int line) {
    if (ok) return true;
    if (child_checks_fd < 0) {
        ADD_FAILURE_AT(file, line) << what;
    } else {
        send_failed_check(file, line, what);
    }
    return false;
}

void Child::start_pipes(int out_pipe[2], int err_pipe[2]) {
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
    std::fflush(nullptr);
    started_ = std::chrono::steady_clock::now();
}

Child::Child(const std::function<int()> &body) {
    int out_pipe[2];
    int err_pipe[2];
    int checks_pipe[2];
    start_pipes(out_pipe, err_pipe);
    if (pipe2(checks_pipe, O_CLOEXEC) != 0) std::abort();
    pid_ = new_process();
    if (pid_ == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        child_checks_fd = checks_pipe[1];
        const int status = body();
        std::fflush(nullptr);
        _exit(status);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(checks_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    checks_fd_ = checks_pipe[0];
}

Child::Child(const std::vector<std::string> &argv, Group group) {
    int out_pipe[2];
    int err_pipe[2];
    start_pipes(out_pipe, err_pipe);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_ = new_process();
    if (pid_ == 0) {
        if (group == Group::Own) setpgid(0, 0);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // A test runner may have SIGINT ignored or blocked; the program must
        // see it as a user's terminal would deliver it.
        std::signal(SIGINT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(args[0], args.data());
        std::perror(args[0]);
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

Child::~Child() {
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pump(std::chrono::milliseconds(200), [&] { return pipes_closed(); });
    }
    report_failed_checks();
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    if (checks_fd_ >= 0) close(checks_fd_);
}

void Child::report_failed_checks() {
    if (reported_) return;
    reported_ = true;
    std::istringstream in(checks_);
    for (std::string file, line, what;
         std::getline(in, file, '\0') && std::getline(in, line, '\0') && std::getline(in, what, '\0');)
        ADD_FAILURE_AT(file.c_str(), std::atoi(line.c_str())) << "in the child: " << what;
}

bool Child::pump(std::chrono::milliseconds within, const std::function<bool()> &done) {
    const auto end = std::chrono::steady_clock::now() + within;
    int *const sources[] = {&out_fd_, &err_fd_, &checks_fd_};
    std::string *const sinks[] = {&out, &err, &checks_};
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pipes_closed()) return done();
        pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {checks_fd_, POLLIN, 0}};
        const int ready = poll(fds, 3, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
        if (ready < 0 && errno != EINTR) return false;
        for (std::size_t i = 0; i < 3; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                *sources[i] = -1;
                continue;
            }
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
            if (i == 0) {
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
                out_chunks.emplace_back(ms.count(), std::string(buffer, static_cast<std::size_t>(n)));
            }
        }
        if (!reaped_ && pipes_closed()) {
            // Both pipes closed: the child is gone or about to be.
            return done();
        }
    }
    return true;
}

bool Child::wait_for_stdout(const std::string &text, std::chrono::milliseconds within) {
    return pump(within, [&] { return out.find(text) != std::string::npos; });
}

bool Child::wait_for_stderr(const std::string &text, std::chrono::milliseconds within) {
    return pump(within, [&] { return err.find(text) != std::string::npos; });
}

bool Child::wait_until(const std::function<bool()> &condition, std::chrono::milliseconds within) {
    return pump(within, condition);
}

// Once the child is reaped its process id may be given to another process:
// nothing is sent then.
void Child::signal(int signo) const {
    if (!reaped_ && pid_ > 0) kill(pid_, signo);
}

int Child::wait(std::chrono::milliseconds within) {
    if (reaped_) return status_;
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
        pump(std::chrono::milliseconds(20), [] { return false; });
        const pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            pump(std::chrono::milliseconds(200), [&] { return pipes_closed(); });
            report_failed_checks();
            return status_;
        }
        if (std::chrono::steady_clock::now() > end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
            pump(std::chrono::milliseconds(200), [&] { return pipes_closed(); });
            report_failed_checks();
            return -1;
        }
    }
}

int exit_code(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

namespace {
bool write_text(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Whether the mount on top at the folder is shared with a peer group.
bool shared_mount_at(const std::string &folder) {
    std::ifstream mounts("/proc/self/mountinfo");
    bool shared = false;
    for (std::string line; std::getline(mounts, line);) {
        // id parent major:minor root mount-point options [optional fields] - ...
        std::istringstream fields(line);
        std::string field, point;
        for (int i = 0; i < 5 && fields >> field; ++i) point = field;
        if (point != folder) continue;
        shared = false;
        for (fields >> field; fields >> field && field != "-";) shared = shared || field.rfind("shared:", 0) == 0;
    }
    return shared;
}

// A root that is no mount point (a plain chroot) cannot have its propagation
// changed, and the mount it lies on is beyond reach. The root is bound onto
// /mnt, the bind made private, and the process takes it as its root, in the
// folder it was in. A bind of the root alone tells the propagation of the
// mount around it: where that is shared with the host, the bind (which its
// peers got too) is taken back, which they follow.
bool private_root_of_a_chroot(std::string *why) {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr || mount("/", "/mnt", nullptr, MS_BIND, nullptr) != 0) {
        *why = std::string("/ is no mount point and cannot be bound onto /mnt: ") + std::strerror(errno);
        return false;
    }
    const bool shared = shared_mount_at("/mnt");
    umount2("/mnt", 0);
    if (shared) {
        *why = "/ is no mount point and the mount it lies on is shared with the host";
        return false;
    }
    if (mount("/", "/mnt", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount(nullptr, "/mnt", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || chdir("/mnt") != 0 || chroot(".") != 0 ||
        chdir(here) != 0) {
        *why = std::string("making the bound root private: ") + std::strerror(errno);
        return false;
    }
    return true;
}
}  // namespace

bool enter_private_mounts(std::string *why) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            *why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return false;
        }
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            *why = std::string("unshare(CLONE_NEWUSER|CLONE_NEWNS): ") + std::strerror(errno);
            return false;
        }
        write_text("/proc/self/setgroups", "deny");
        if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            *why = "cannot map the user to root in the new user namespace";
            return false;
        }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
    if (errno != EINVAL) {
        *why = std::string("making mounts private: ") + std::strerror(errno);
        return false;
    }
    return private_root_of_a_chroot(why);
}

bool bind_mount(const std::string &src, const std::string &dst) {
    return mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool mount_tmpfs(const std::string &dir) { return mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=755") == 0; }

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/klx74b-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string &name, const std::string &contents) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << contents;
    return p;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> prometheus_series(const std::string &text) {
    std::set<std::string> series;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') series.insert(line.substr(0, line.rfind(' ')));
    return series;
}

std::string prometheus_value(const std::string &text, const std::string &name) {
    const std::size_t at = text.find("\n" + name + "{");
    if (at == std::string::npos) return "";
    const std::size_t end = text.find('\n', at + 1);
    const std::size_t blank = text.rfind(' ', end);
    return text.substr(blank + 1, end - blank - 1);
}

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    char name[] = "/tmp/klx74b-stdout-XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::finish() {
    if (done_) return {};
    done_ = true;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::string text;
    lseek(file_, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(file_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(file_);
    return text;
}

int open_descriptor_count() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;  // the listing's own descriptor
}

std::string hex(const Bytes &bytes) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        if (i) s += ' ';
        s += b;
    }
    return s;
}

Screen screen_of(const std::string &text) {
    Screen screen;
    screen.lines.emplace_back();
    std::size_t column = 0;
    for (const char c : text) {
        std::string &line = screen.lines.back();
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            screen.lines.emplace_back();
            column = 0;
        } else {
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
            screen.widest = std::max(screen.widest, column);
        }
    }
    for (std::string &line : screen.lines) line.erase(line.find_last_not_of(' ') + 1);
    return screen;
}

}  // namespace support

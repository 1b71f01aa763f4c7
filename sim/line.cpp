#include "line.h"

#include "CrcFrame.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {

namespace {

// A Modbus RTU frame is at most 256 bytes.
constexpr std::size_t kLongestFrame = 256;

// Keeps the last frame's worth of bytes.
void keep_a_frame(Bytes *bytes) {
    if (bytes->size() > kLongestFrame) bytes->erase(bytes->begin(), bytes->end() - kLongestFrame);
}

// Where the frame with a good CRC begins that runs to the end of the bytes
// (the earliest, so the longest) and ends past the first `old` of them; nothing
// when there is none.
std::optional<std::size_t> frame_to_the_end(const Bytes &bytes, std::size_t old) {
    constexpr std::size_t kShortestFrame = 4;  // address, function, CRC
    if (bytes.size() <= old) return std::nullopt;
    for (std::size_t at = 0; at + kShortestFrame <= bytes.size(); ++at)
        if (crc_matches(std::span<const std::uint8_t>(bytes).subspan(at))) return at;
    return std::nullopt;
}

bool make_raw(int fd, unsigned baud, Parity parity) {
    const std::optional<speed_t> code = speed_code(baud);
    termios t{};
    if (!code || tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    if (parity != Parity::kNone) t.c_cflag |= PARENB;
    if (parity == Parity::kOdd) t.c_cflag |= PARODD;
    cfsetispeed(&t, *code);
    cfsetospeed(&t, *code);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

void write_all(int fd, const std::uint8_t *bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string reason(const std::string &what) { return what + ": " + std::strerror(errno); }

// The link's absolute name, its folder resolved (the link itself is not).
std::string absolute_link(const std::string &link) {
    const std::size_t slash = link.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : link.substr(0, slash);
    const std::string name = slash == std::string::npos ? link : link.substr(slash + 1);
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) return link;
    return std::string(resolved) + (std::strcmp(resolved, "/") == 0 ? "" : "/") + name;
}

// A socket bound to an abstract name made from the link: the kernel lets one
// process at a time hold it and releases it when that process ends, however
// it ends. Long names are shortened to a 64-bit FNV-1a hash.
int claim(const std::string &link) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = "klx74b-sim " + absolute_link(link);
    if (name.size() >= sizeof address.sun_path - 1) {
        const std::uint64_t hash =
            std::accumulate(name.begin(), name.end(), 14695981039346656037ULL,
                            [](auto h, char c) { return (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL; });
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        name = std::string("klx74b-sim #") + hex;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Where the link points, or "" when it is no link.
std::string link_target(const std::string &link) {
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

// Keeps the last frame's worth of a request being framed, and of the bytes
// that its last master surely left.
void keep_a_frame(Bytes *bytes, std::vector<Clock::time_point> *came, std::size_t *old) {
    if (bytes->size() <= kLongestFrame) return;
    const std::size_t over = bytes->size() - kLongestFrame;
    bytes->erase(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(over));
    came->erase(came->begin(), came->begin() + static_cast<std::ptrdiff_t>(over));
    *old = *old > over ? *old - over : 0;
}

// How long a master whose request has no frame yet may be held back before
// its bytes go as they are.
constexpr auto kStalledMaster = std::chrono::seconds(1);

// How long a close may take to reach the kernel's end of it: inotify tells
// of a close just before the slave end is released.
constexpr int kCloseSettlesMs = 2;

}  // namespace

bool carries(tcflag_t cflag, speed_t speed, unsigned baud, Parity parity, bool on_a_pty) {
    const std::optional<speed_t> code = speed_code(baud);
    if (!code || speed != *code) return false;
    const bool odd = (cflag & PARODD) != 0;
    if (on_a_pty) return odd == (parity == Parity::kOdd);
    const bool enabled = (cflag & PARENB) != 0;
    if (enabled != (parity != Parity::kNone)) return false;
    return !enabled || odd == (parity == Parity::kOdd);
}

Line::Line(unsigned baud, Parity parity, const Log &log, const Stop &stop)
    : times_(line_times(baud)), baud_(baud), parity_(parity), log_(log), stop_(stop) {}

Line::~Line() {
    // Only a link still leading to this simulator's own pseudo-terminal is
    // removed: whatever else is there now is someone else's.
    if (!link_.empty() && link_target(link_) == served_) unlink(link_.c_str());
    for (const int fd : {events_, fd_, claim_})
        if (fd >= 0) close(fd);
}

Line::Opened Line::open_pty(const std::string &link, std::string *error) {
    claim_ = claim(link);
    if (claim_ < 0) {
        if (errno != EADDRINUSE) {
            *error = reason("cannot claim " + link);
            return Opened::kFailed;
        }
        *error = link + " is served by another klx74b-sim that is still running; not taking it over";
        return Opened::kRefused;
    }
    fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
        *error = reason("pseudo-terminal");
        return Opened::kFailed;
    }
    served_ = ptsname(fd_);
    // Both ends raw: a cooked pseudo-terminal eats or changes 0x03, 0x0D,
    // 0x11 and 0x13. The settings stay with the line while its master end is
    // open, whoever opens and closes the slave end, so this process lets go
    // of the slave end: from then on the master end hangs up whenever no
    // master holds the line. A pseudo-terminal carries no parity bit: the
    // sensor's parity is only what a master's settings are held against.
    const int peer = open(served_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const bool raw = peer >= 0 && make_raw(peer, baud_, Parity::kNone) && make_raw(fd_, baud_, Parity::kNone);
    if (peer >= 0) close(peer);
    if (!raw) {
        *error = reason("raw mode");
        return Opened::kFailed;
    }
    events_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (events_ < 0 || inotify_add_watch(events_, served_.c_str(), IN_OPEN | IN_MODIFY | IN_CLOSE) < 0) {
        *error = reason("cannot watch " + served_);
        return Opened::kFailed;
    }
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            *error = link + " exists and is not a link; not replacing it";
            return Opened::kFailed;
        }
        unlink(link.c_str());  // left by a simulator that is gone: none holds its claim
    }
    if (symlink(served_.c_str(), link.c_str()) != 0) {
        *error = reason("cannot link " + link);
        return Opened::kFailed;
    }
    link_ = link;
    return Opened::kServing;
}

Line::Opened Line::open_device(const std::string &path, std::string *error) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 || !make_raw(fd_, baud_, parity_)) {
        *error = reason("cannot serve " + path);
        return Opened::kFailed;
    }
    served_ = path;
    return Opened::kServing;
}

std::optional<Request> Line::next_request() {
    // The silence that ends a frame, rounded up to the millisecond. On a
    // pseudo-terminal there is no wire: the bytes come as the master's writes
    // are scheduled, and a master that a busy machine holds back between two
    // of its writes leaves a pause that no line would have. There a pause ends
    // the request where the bytes end in a frame with a good CRC; bytes that
    // do not wait up to kStalledMaster for more before they go as they are.
    const auto silence = std::chrono::ceil<std::chrono::milliseconds>(times_.frame_gap);
    Pending pending = start_from_carried();
    while (true) {
        const auto deadline =
            pending.bytes.empty()
                ? std::nullopt
                : std::optional(pending.came.back() + (pending.waited_long ? kStalledMaster : silence));
        Read read = Read::kAgain;
        switch (wait(deadline, true)) {
            case Woken::kStop: return std::nullopt;
            case Woken::kHangUp: read = Read::kHangUp; break;
            case Woken::kData: read = read_into(&pending, true); break;
            case Woken::kDue:
                // A write told since a hang-up may still be on its way
                // through the pseudo-terminal, where poll does not see it
                // yet: a read that finds nothing waits for it.
                if (written_since_hang_up_ && events_ >= 0) read = read_into(&pending, false);
                if (read != Read::kAgain) break;
                if (std::optional<Request> request = frame_at_silence(&pending)) return request;
                break;
        }
        if (read == Read::kFailed) return std::nullopt;
        if (read == Read::kHangUp) pending = start_from_carried();
    }
}

Line::Pending Line::start_from_carried() {
    // Bytes a hang-up left, which may hold the next master's first: unless a
    // write has been told since the hang-up, they are all the old master's,
    // and the request must run past them. When each came is not known: the
    // hang-up is when they were found.
    Pending pending;
    pending.bytes = std::exchange(carried_, {});
    pending.old = std::exchange(carried_old_, 0);
    pending.came.assign(pending.bytes.size(), Clock::now());
    return pending;
}

Line::Read Line::read_into(Pending *pending, bool waiting) {
    std::uint8_t buffer[kLongestFrame];
    const int flags = waiting ? 0 : fcntl(fd_, F_GETFL);
    if (!waiting) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    const int read_errno = errno;
    if (!waiting) fcntl(fd_, F_SETFL, flags);
    errno = read_errno;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Read::kAgain;
    // A pseudo-terminal's master end reads an error once no slave end is
    // open: the master has hung up.
    if (n < 0 && errno == EIO && events_ >= 0) return take_line_events() ? Read::kHangUp : Read::kAgain;
    if (n <= 0) {
        std::perror("klx74b-sim: read");
        failed_ = true;
        return Read::kFailed;
    }
    // A hang-up told since the last look may have come before these bytes:
    // the line events are looked at again before they count.
    const auto count = static_cast<std::size_t>(n);
    if (events_ >= 0 && take_line_events({buffer, count})) return Read::kHangUp;
    pending->bytes.insert(pending->bytes.end(), buffer, buffer + n);
    pending->came.insert(pending->came.end(), count, Clock::now());
    pending->waited_long = false;
    keep_a_frame(&pending->bytes, &pending->came, &pending->old);
    return Read::kTaken;
}

std::optional<Request> Line::frame_at_silence(Pending *pending) const {
    // Bytes before the frame are dropped: what is left of another request,
    // or of a master that hung up. The request came when its own first byte
    // did, not the bytes dropped before it.
    const std::size_t old_for_sure = written_since_hang_up_ ? 0 : pending->old;
    const std::optional<std::size_t> frame = frame_to_the_end(pending->bytes, old_for_sure);
    if (!frame && events_ >= 0 && !pending->waited_long) {
        pending->waited_long = true;
        return std::nullopt;
    }
    const std::size_t drop = frame ? *frame : std::min(old_for_sure, pending->bytes.size());
    std::optional<Request> request;
    if (drop < pending->bytes.size())
        request = Request{Bytes(pending->bytes.begin() + static_cast<std::ptrdiff_t>(drop), pending->bytes.end()),
                          pending->came[drop], pending->came.back()};
    *pending = Pending{};
    return request;  // nothing when the bytes were only the old master's
}

bool Line::master_matches() const {
    if (events_ < 0) return true;
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return true;
    return carries(t.c_cflag, cfgetospeed(&t), baud_, parity_, true);
}

Clock::time_point Line::answer_due(const Request &request, std::optional<std::chrono::milliseconds> late) const {
    // The request took its wire time to arrive; the sensor answers a
    // turnaround (or as late as asked) after its last bit.
    const auto request_end = request.first_byte + static_cast<long>(request.bytes.size()) * times_.character;
    return request_end + (late ? std::chrono::nanoseconds(*late) : times_.turnaround);
}

bool Line::send(const Bytes &answer, const Request &request, std::optional<std::chrono::milliseconds> late) {
    if (wait(answer_due(request, late), false) != Woken::kDue) return false;
    // A master that hung up since its request came takes the answer along,
    // before a new one can read it.
    if (events_ >= 0 && take_line_events()) return false;
    write_all(fd_, answer.data(), answer.size());
    return true;
}

bool Line::send_paced(const Bytes &answer, const Request &request, std::optional<std::chrono::milliseconds> late) {
    // One character at a time from the turnaround on, each a character
    // after the one before began.
    auto due = answer_due(request, late);
    for (const std::uint8_t b : answer) {
        if (wait(due, false) != Woken::kDue || (events_ >= 0 && take_line_events())) return false;
        due = std::max(due, Clock::now()) + times_.character;
        write_all(fd_, &b, 1);
    }
    return true;
}

Line::Woken Line::wait(std::optional<Clock::time_point> deadline, bool for_data) {
    while (*stop_.requested == 0) {
        // The master end is watched while a master has the line: with no
        // slave end open it would report its hang-up without end, and
        // inotify tells when a master opens the line.
        const bool watch_master = events_ < 0 || attached_;
        std::array<pollfd, 2> p{
            {{watch_master ? fd_ : -1, static_cast<short>(for_data ? POLLIN : 0), 0}, {events_, POLLIN, 0}}};
        // A deadline that has passed still gets a look at the line: when this
        // process ran late, bytes that came meanwhile are no silence.
        timespec left{};
        if (deadline) {
            const auto ns = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count());
            left = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        }
        const int ready = ppoll(p.data(), events_ >= 0 ? 2 : 1, deadline ? &left : nullptr, &stop_.while_waiting);
        if (ready == 0) return Woken::kDue;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            std::perror("klx74b-sim: poll");
            failed_ = true;
            return Woken::kStop;
        }
        if (const std::optional<Woken> woken = woken_by(p)) return *woken;
    }
    return Woken::kStop;
}

std::optional<Line::Woken> Line::woken_by(const std::array<pollfd, 2> &p) {
    const short master = p[0].revents;
    if (events_ >= 0) {
        // A hang-up is told by the events, the kernel's hang-up confirms it.
        if (((p[1].revents & POLLIN) != 0 || (master & POLLHUP) != 0) && take_line_events()) return Woken::kHangUp;
        if ((master & POLLIN) != 0) return Woken::kData;
        if ((master & (POLLERR | POLLNVAL)) == 0) return std::nullopt;
    } else {
        if ((master & POLLIN) != 0) return Woken::kData;
        if ((master & (POLLHUP | POLLERR | POLLNVAL)) == 0) return std::nullopt;
    }
    // A device that hangs up or fails is gone, as is a pseudo-terminal
    // master end that fails.
    std::fprintf(stderr, "klx74b-sim: %s hung up or failed\n", served_.c_str());
    failed_ = true;
    return Woken::kStop;
}

std::vector<Line::LineEvent> Line::read_line_events() const {
    std::vector<LineEvent> seen;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(events_, buffer, sizeof buffer)) > 0;) {
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            at += sizeof event + event.len;
            if ((event.mask & IN_OPEN) != 0) seen.push_back(LineEvent::kOpened);
            if ((event.mask & IN_MODIFY) != 0) seen.push_back(LineEvent::kWrote);
            if ((event.mask & IN_CLOSE) != 0) seen.push_back(LineEvent::kClosed);
        }
    }
    return seen;
}

bool Line::take_line_events(std::span<const std::uint8_t> just_read) {
    // inotify tells, in order, that the line was opened, written to or
    // closed, not by whom; it folds an event into an identical one still
    // unread (two opens at once show as one), and a master may close the
    // line and a new one open it again before this process gets to look. So
    // the opens and closes are counted in their order from the number of
    // masters last known, and a close that leaves none is a hang-up, even
    // when the next master opened the line before this process looked, as
    // long as the kernel agrees (last_master_gone). The kernel's own hang-up
    // of the master end, once every slave end is closed, is a hang-up
    // whatever the count says (two closes at once, folded into one). A
    // second program that opens the line and closes it again while the
    // master stays is no hang-up.
    bool dropped = false;
    std::vector<LineEvent> seen = read_line_events();
    for (std::size_t i = 0;;) {
        if (i == seen.size()) {
            if (!attached_ || slave_open()) break;
            i = hang_up_at(&just_read, &seen, i, Gone::kNoneHasTheLine);
            dropped = true;
            continue;
        }
        switch (seen[i++]) {
            case LineEvent::kWrote: written_since_hang_up_ = true; break;
            case LineEvent::kOpened:
                // The open of a master already attached is no second master.
                if (std::exchange(open_untold_, false)) break;
                if (masters_++ == 0 && !attached_) log_.line("port", "opened");
                attached_ = true;
                break;
            case LineEvent::kClosed:
                if (masters_ == 0 || --masters_ > 0) break;
                if (const Gone gone = last_master_gone(&seen, i - 1); gone != Gone::kStays) {
                    i = hang_up_at(&just_read, &seen, i, gone);
                    dropped = true;
                }
                break;
        }
    }
    // A master whose open is not told yet (it is told just after the line
    // is open) has the line all the same.
    if (!attached_ && slave_open()) attach();
    return dropped;
}

std::size_t Line::hang_up_at(std::span<const std::uint8_t> *just_read, std::vector<LineEvent> *seen, std::size_t next,
                             Gone gone) {
    hang_up(just_read, seen);
    if (gone == Gone::kNextHasTheLine) return next;
    // No master had the line when the kernel was asked: whatever the events
    // have told up to their last close is of masters that have gone.
    masters_ = 0;
    const auto last_close =
        std::find(seen->rbegin(), seen->rend() - static_cast<std::ptrdiff_t>(next), LineEvent::kClosed);
    const auto end = static_cast<std::size_t>(seen->rend() - last_close);
    // Masters that came and went before this process looked: each is
    // logged, what they wrote went with the rest. The open of the master
    // attached before it was told is that master's, logged with it.
    for (std::size_t j = next; j < end; ++j) {
        if ((*seen)[j] != LineEvent::kOpened || std::exchange(open_untold_, false)) continue;
        log_.line("port", "opened");
        log_.line("port", "closed");
    }
    open_untold_ = false;
    return end;
}

void Line::attach() {
    // Its open is still to be told: told, it is this master's, not another's.
    if (masters_ == 0) {
        masters_ = 1;
        open_untold_ = true;
    }
    attached_ = true;
    log_.line("port", "opened");
}

Line::Gone Line::last_master_gone(std::vector<LineEvent> *events, std::size_t at) {
    const auto opened_since = [&] {
        const std::vector<LineEvent> more = read_line_events();
        events->insert(events->end(), more.begin(), more.end());
        return std::find(events->begin() + static_cast<std::ptrdiff_t>(at) + 1, events->end(), LineEvent::kOpened) !=
               events->end();
    };
    // inotify tells of a close just before the kernel releases the slave
    // end: the hang-up follows within moments unless another has the line.
    pollfd hang{fd_, 0, 0};
    if (!slave_open()) return Gone::kNoneHasTheLine;
    if (opened_since()) return Gone::kNextHasTheLine;
    if (poll(&hang, 1, kCloseSettlesMs) == 1 && (hang.revents & POLLHUP) != 0) return Gone::kNoneHasTheLine;
    // A slave end is open: a next master's (its open is told at once), or
    // one the count lost when two opens at once were told as one. Only here,
    // where the events and the kernel leave it open, the processes tell: a
    // new master's open is told before its descriptor can be seen.
    if (opened_since()) return Gone::kNextHasTheLine;
    const int held = masters_holding_the_line();
    log_.line("port", "looked at the processes: " + std::to_string(held) + " hold the line");
    if (opened_since() || held <= 0) return Gone::kNextHasTheLine;
    masters_ = held;
    return Gone::kStays;
}

void Line::hang_up(std::span<const std::uint8_t> *just_read, std::vector<LineEvent> *events) {
    // The bytes not yet taken: the old master's, and the next one's when it
    // has written since. Which it has is told by the events after the close:
    // a write is told once its bytes can be read. What the master left is
    // dropped before the hang-up is logged: whoever waits for the line in
    // the log finds it clean.
    Bytes left = std::exchange(carried_, {});
    left.insert(left.end(), just_read->begin(), just_read->end());
    *just_read = {};
    const Bytes unread = drop_what_the_master_left();
    left.insert(left.end(), unread.begin(), unread.end());
    const std::vector<LineEvent> more = read_line_events();
    events->insert(events->end(), more.begin(), more.end());
    keep_a_frame(&left);
    carried_old_ = left.size();
    carried_ = std::move(left);
    written_since_hang_up_ = false;
    attached_ = false;
    log_.line("port", "closed");
}

bool Line::slave_open() const {
    pollfd p{fd_, 0, 0};
    return poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
}

int Line::masters_holding_the_line() const {
    // The node itself: pseudo-terminal slaves of different devpts instances
    // (every sandbox and container has its own) share their device numbers,
    // so the number alone would take another instance's /dev/pts/N for this
    // line. The devpts instance (st_dev) and the node (st_ino) tell them
    // apart.
    struct stat line {};
    if (stat(served_.c_str(), &line) != 0) return -1;
    DIR *processes = opendir("/proc");
    if (processes == nullptr) return -1;
    const std::string self = std::to_string(getpid());
    int held = 0;
    for (const dirent *process; (process = readdir(processes)) != nullptr;) {
        const char *pid = process->d_name;
        if (pid[0] < '1' || pid[0] > '9' || self == pid) continue;
        // Processes whose descriptors this one may not see are passed over.
        const int fds = open(("/proc/" + std::string(pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fds < 0) continue;
        DIR *entries = fdopendir(fds);
        if (entries == nullptr) {
            close(fds);
            continue;
        }
        for (const dirent *entry; (entry = readdir(entries)) != nullptr;) {
            struct stat st {};
            if (entry->d_name[0] != '.' && fstatat(fds, entry->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) &&
                st.st_rdev == line.st_rdev && st.st_dev == line.st_dev && st.st_ino == line.st_ino)
                ++held;
        }
        closedir(entries);
    }
    closedir(processes);
    return held;
}

Bytes Line::drop_what_the_master_left() const {
    // What was written to the slave end and not read: the late answer that a
    // master opening the line next would take for its own. It stays in the
    // slave end's input while none is open; the master end's settings are
    // the slave end's, and setting them again with a flush (TCSAFLUSH)
    // drops that input without opening the slave end. The exclusive hold
    // (TIOCEXCL) that the master took ends with the last slave end.
    termios settings{};
    if (tcgetattr(fd_, &settings) == 0) tcsetattr(fd_, TCSAFLUSH, &settings);
    // What the masters wrote and this side did not read yet, to its end: a
    // read that finds nothing first waits for bytes still on their way
    // through the pseudo-terminal, so the old master's are all among them.
    Bytes unread;
    const int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    std::uint8_t buffer[kLongestFrame];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) unread.insert(unread.end(), buffer, buffer + n);
    fcntl(fd_, F_SETFL, flags);
    keep_a_frame(&unread);
    return unread;
}

}  // namespace sim

#include "port_holder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "shown_text.h"

// --- Another program on the line ------------------------------------------------
//
// flock and TIOCEXCL keep a second copy of this program off the port, but
// another master (mbpoll, a terminal program, a plain cat) takes neither: it
// is found among the processes that have the port open, in /proc, before the
// port is opened and set up here, so that its line is left as it had it.
//
// A pseudo-terminal has two ends. The process that holds its master side (a
// simulated sensor, socat bridging to a remote RS485 gateway) is the line's
// other end, where a real UART has its transceiver and the bus: it is no
// second master, whether or not it holds the slave side too.
//
// One walk costs, per process, the open of its descriptor folder, one listing
// of it as a rule and the close (a kernel thread: nothing, or one stat where
// the kernel's thread daemon cannot be told); per descriptor, one readlinkat
// whose text is compared with the port's names; the node itself is looked at
// only where the text matches.

// Whether two files are one node: the same filesystem and inode, and the same
// device. The device numbers alone are not enough: the pseudo-terminals of
// two devpts instances (a container's, a sandbox's) share theirs.
bool DEV_Same_Node(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

namespace {

// A command name has at most 15 bytes; each may take four escaped.
constexpr std::size_t kLongestShownName = 64;

constexpr const char *kProcesses = "/proc";

// Unix98 pseudo-terminal slaves have the majors 136 to 143, 256 minors each;
// the number of the terminal counts through them.
constexpr unsigned kPtySlaveFirstMajor = 136;
constexpr unsigned kPtySlaveMajors = 8;
constexpr unsigned kPtyMinorsPerMajor = 256;
// The master side is opened through a multiplexer node, 5:2: /dev/ptmx, or
// the ptmx of a devpts instance itself.
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;
constexpr char kPtyNumberField[] = "\ntty-index:\t";

// procfs fills a listing as far as its entries fit: where the room left would
// have taken the longest entry there can be, the listing has ended, and the
// call that would only say so is saved. Only folders of /proc are listed.
constexpr std::size_t kLongestEntry = (offsetof(dirent64, d_name) + NAME_MAX + 1 + 7) & ~std::size_t{7};
// /proc in one listing for about a thousand processes; a process's
// descriptors, about a hundred at a time.
constexpr std::size_t kProcessListing = 32768;
constexpr std::size_t kDescriptorListing = 4096;
// The process listing outside the stack: a frame this large would be probed
// page by page (stack clash protection), and each page then stays resident
// for the rest of the run, though /proc fills only a few of them. The walk
// runs once, on the main thread, and never inside itself.
alignas(dirent64) constinit std::array<char, kProcessListing> process_listing{};
// "/proc/PID/..." below /proc: a process number has at most ten digits.
constexpr std::size_t kProcPathBuffer = 48;
// "/dev/" and a device's name in sysfs, or "/dev/pts/" and a number.
constexpr std::size_t kKernelNameBuffer = 64;
constexpr std::size_t kUeventBuffer = 512;
constexpr std::size_t kFdinfoBuffer = 512;

struct Holder {
    long pid = 0;
    std::array<char, 32> name{};  // the command name, as /proc/PID/comm gives it
};

// The port as other processes' descriptors show it (the links of
// /proc/PID/fd): by the path this process opens it by, its links resolved,
// or by the name the kernel gives the device, under which a process with
// another view of /dev (a sandbox that binds the port to another name, a
// container) sees it. A process that reached it by another name still is
// not seen, as one this process may not look into is not.
struct Port {
    struct stat node {};
    int pty = -1;  // the pseudo-terminal's number, where the port is one
    std::array<char, PATH_MAX> path{};
    std::size_t path_length = 0;
    std::array<char, kKernelNameBuffer> kernel_name{};
    std::size_t kernel_name_length = 0;

    bool named(const char *link, std::size_t length) const {
        return (length == path_length && std::memcmp(link, path.data(), length) == 0) ||
               (length == kernel_name_length && std::memcmp(link, kernel_name.data(), length) == 0);
    }
};

bool is_number(const char *name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// Calls visit with the name of each entry of the open folder until visit
// returns false. Not "." and "..": they are no number, which is all that is
// looked for here.
template <std::size_t kListingSize, typename Visit>
void for_each_entry(int folder, std::array<char, kListingSize> &listing, Visit visit) {
    static_assert(kListingSize >= 2 * kLongestEntry);
    for (;;) {
        const ssize_t got = getdents64(folder, listing.data(), listing.size());
        if (got <= 0) return;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const auto *entry = reinterpret_cast<const dirent64 *>(listing.data() + at);
            at += entry->d_reclen;
            if (is_number(entry->d_name) && !visit(entry->d_name)) return;
        }
        if (listing.size() - static_cast<std::size_t>(got) >= kLongestEntry) return;
    }
}

// The pseudo-terminal's number of a slave node, or -1 for any other node.
int pty_number(const struct stat &node) {
    const unsigned major_number = major(node.st_rdev);
    if (major_number < kPtySlaveFirstMajor || major_number >= kPtySlaveFirstMajor + kPtySlaveMajors) return -1;
    return static_cast<int>((major_number - kPtySlaveFirstMajor) * kPtyMinorsPerMajor + minor(node.st_rdev));
}

// The kernel's name of the device: a pseudo-terminal's under /dev/pts, where
// every devpts instance is mounted, any other's from sysfs (DEVNAME), as
// devtmpfs names its node. Empty where sysfs does not say.
void name_as_kernel_does(Port *port) {
    int n = 0;
    if (port->pty >= 0) {
        n = std::snprintf(port->kernel_name.data(), port->kernel_name.size(), "/dev/pts/%d", port->pty);
    } else {
        std::array<char, kProcPathBuffer> uevent_path{};
        std::snprintf(uevent_path.data(), uevent_path.size(), "/sys/dev/char/%u:%u/uevent", major(port->node.st_rdev),
                      minor(port->node.st_rdev));
        std::array<char, kUeventBuffer> uevent{};
        const int fd = open(uevent_path.data(), O_RDONLY | O_CLOEXEC);
        const ssize_t got = fd < 0 ? -1 : read(fd, uevent.data(), uevent.size() - 1);
        if (fd >= 0) close(fd);
        if (got <= 0) return;
        constexpr char kField[] = "DEVNAME=";
        const char *name = std::strstr(uevent.data(), kField);
        if (name == nullptr) return;
        name += sizeof kField - 1;
        const int length = static_cast<int>(std::strcspn(name, "\n"));
        n = std::snprintf(port->kernel_name.data(), port->kernel_name.size(), "/dev/%.*s", length, name);
    }
    if (n > 0 && static_cast<std::size_t>(n) < port->kernel_name.size())
        port->kernel_name_length = static_cast<std::size_t>(n);
}

// The node at path and its names; false where it is no character device.
// O_PATH reaches the node without opening the device.
bool look_at_port(const char *path, Port *port) {
    const int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    bool device = fstat(fd, &port->node) == 0 && S_ISCHR(port->node.st_mode);
    if (device) {
        std::array<char, kProcPathBuffer> self_link{};
        std::snprintf(self_link.data(), self_link.size(), "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(self_link.data(), port->path.data(), port->path.size());
        if (n > 0 && static_cast<std::size_t>(n) < port->path.size()) port->path_length = static_cast<std::size_t>(n);
        port->pty = pty_number(port->node);
        name_as_kernel_does(port);
    }
    close(fd);
    return device;
}

// Whether the process (its descriptor folder, fds) has the port's node open.
// A process this one may not look into (another user's, without privilege)
// refuses the first link read, and has not: its other links are not read.
bool has_node_open(int fds, const Port &port) {
    bool found = false;
    alignas(dirent64) std::array<char, kDescriptorListing> listing;
    for_each_entry(fds, listing, [&](const char *fd) {
        // One byte more than the longest name: a longer link is no name of the port.
        std::array<char, PATH_MAX + 1> link;
        const ssize_t n = readlinkat(fds, fd, link.data(), link.size());
        if (n < 0) return errno != EACCES && errno != EPERM;  // else closed meanwhile
        if (!port.named(link.data(), static_cast<std::size_t>(n))) return true;
        struct stat file {};
        // Follows the descriptor's link to the file it has open.
        found = fstatat(fds, fd, &file, 0) == 0 && DEV_Same_Node(file, port.node);
        return !found;
    });
    return found;
}

// The number of the pseudo-terminal that a master descriptor serves, from
// its fdinfo; -1 where it does not say.
int master_number(int proc, const char *pid, const char *fd) {
    std::array<char, kProcPathBuffer> fdinfo_path{};
    if (std::snprintf(fdinfo_path.data(), fdinfo_path.size(), "%s/fdinfo/%s", pid, fd) >=
        static_cast<int>(fdinfo_path.size()))
        return -1;
    std::array<char, kFdinfoBuffer> fdinfo{};
    const int info = openat(proc, fdinfo_path.data(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = info < 0 ? -1 : read(info, fdinfo.data(), fdinfo.size() - 1);
    if (info >= 0) close(info);
    if (got <= 0) return -1;
    const char *field = std::strstr(fdinfo.data(), kPtyNumberField);
    if (field == nullptr) return -1;
    char *end = nullptr;
    const long number = std::strtol(field + sizeof kPtyNumberField - 1, &end, 10);
    return end != nullptr && *end == '\n' && number >= 0 && number <= INT_MAX ? static_cast<int>(number) : -1;
}

// Whether the multiplexer node that a master descriptor was opened through
// (master: its stat) belongs to the port's devpts instance. An instance's own
// ptmx lies on it; a ptmx node elsewhere (/dev/ptmx on devtmpfs) serves the
// instance mounted at "pts" beside it, which is looked up as the holder sees
// its files, through its /proc/PID/root.
bool serves_port_instance(int proc, const char *pid, int fds, const char *fd, const struct stat &master,
                          const Port &port) {
    if (master.st_dev == port.node.st_dev) return true;
    std::array<char, PATH_MAX> link{};
    const ssize_t n = readlinkat(fds, fd, link.data(), link.size() - 1);
    if (n <= 0 || link[0] != '/') return false;
    const char *last_slash = std::strrchr(link.data(), '/');
    const int folder_length = static_cast<int>(last_slash - link.data());
    std::array<char, PATH_MAX> beside{};
    if (std::snprintf(beside.data(), beside.size(), "%s/root%.*s/pts", pid, folder_length, link.data()) >=
        static_cast<int>(beside.size()))
        return false;
    struct stat instance {};
    return fstatat(proc, beside.data(), &instance, 0) == 0 && instance.st_dev == port.node.st_dev;
}

// Whether the process also holds the master side of the port's
// pseudo-terminal: the line's other end. Its descriptors are read again from
// the start; this runs only for a process that has the port open.
bool has_master_open(int proc, const char *pid, int fds, const Port &port) {
    if (port.pty < 0 || lseek(fds, 0, SEEK_SET) != 0) return false;
    bool found = false;
    alignas(dirent64) std::array<char, kDescriptorListing> listing;
    for_each_entry(fds, listing, [&](const char *fd) {
        struct stat file {};
        if (fstatat(fds, fd, &file, 0) != 0 || !S_ISCHR(file.st_mode) || major(file.st_rdev) != kPtmxMajor ||
            minor(file.st_rdev) != kPtmxMinor)
            return true;
        found = master_number(proc, pid, fd) == port.pty && serves_port_instance(proc, pid, fds, fd, file, port);
        return !found;
    });
    return found;
}

// Whether the process has the port open as another master on the line: the
// node open, and not the master side of a pseudo-terminal along with it.
// Where the kernel counts a process's descriptors in the size of its fd
// folder (Linux 6.2 on), a process with none (a kernel thread, most of the
// processes there are) costs one stat instead of an open, a listing and a
// close.
// *looked tells whether the process's descriptors could be read: not where
// this user may not read them (another user's, without privilege), nor
// where it has none (a kernel thread, whose count anyone may see), which
// says nothing of what this process may see.
bool is_other_master(int proc, const char *pid, const Port &port, bool sizes_count_descriptors, bool *looked) {
    *looked = false;
    std::array<char, kProcPathBuffer> fds_path{};
    if (std::snprintf(fds_path.data(), fds_path.size(), "%s/fd", pid) >= static_cast<int>(fds_path.size()))
        return false;
    if (sizes_count_descriptors) {
        struct stat folder {};
        if (fstatat(proc, fds_path.data(), &folder, 0) != 0 || folder.st_size == 0) return false;
    }
    const int fds = openat(proc, fds_path.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return false;
    *looked = true;
    const bool other = has_node_open(fds, port) && !has_master_open(proc, pid, fds, port);
    close(fds);
    return other;
}

void read_name(int proc, const char *pid, Holder *holder) {
    std::array<char, kProcPathBuffer> comm_path{};
    const bool whole =
        std::snprintf(comm_path.data(), comm_path.size(), "%s/comm", pid) < static_cast<int>(comm_path.size());
    const int fd = whole ? openat(proc, comm_path.data(), O_RDONLY | O_CLOEXEC) : -1;
    ssize_t n = fd < 0 ? -1 : read(fd, holder->name.data(), holder->name.size() - 1);
    if (fd >= 0) close(fd);
    if (n < 0) n = 0;
    while (n > 0 && holder->name[static_cast<std::size_t>(n) - 1] == '\n') --n;
    holder->name[static_cast<std::size_t>(n)] = '\0';
}

// Kernel threads have no descriptors, and most of the processes in /proc
// are kernel threads: the children of the kernel's thread daemon. Where PID 2
// is that daemon (its flags say PF_KTHREAD; in a PID namespace of its own,
// /proc's 2 is whatever process got that number), its children, listed at
// once in /proc/2/task/2/children, are passed over without a look each: one
// read instead of one stat a thread. A process that the kernel starts from a
// thread of its own (a module loader, a core dump handler) is also its
// child, and is passed over too.
constexpr unsigned kPfKthread = 0x00200000U;
// The flags are the ninth field of /proc/PID/stat, the seventh after the
// command name's closing parenthesis.
constexpr int kFlagsAfterName = 7;
constexpr std::size_t kMostKernelThreads = 4096;

struct KernelThreads {
    std::array<unsigned, kMostKernelThreads> pids{};
    std::size_t count = 0;

    bool holds(unsigned pid) const {
        return std::binary_search(pids.begin(), pids.begin() + static_cast<std::ptrdiff_t>(count), pid);
    }
};
// Outside the stack for the process listing's reason; the walk fills it at
// its start.
constinit KernelThreads kernel_threads{};

// Reads what the file under /proc holds, as far as it fits, into buffer,
// which it leaves ending in a NUL; the length, or 0.
template <std::size_t kSize>
std::size_t read_proc_file(int proc, const char *name, std::array<char, kSize> &buffer) {
    const int fd = openat(proc, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t length = 0;
    for (;;) {
        const ssize_t got = read(fd, buffer.data() + length, buffer.size() - 1 - length);
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
        if (length == buffer.size() - 1) break;
    }
    close(fd);
    buffer[length] = '\0';
    return length;
}

}  // namespace

bool DEV_Is_Kernel_Thread(const char *stat) {
    const char *field = std::strrchr(stat, ')');
    if (field == nullptr) return false;
    for (int k = 0; k < kFlagsAfterName; ++k) {
        field = std::strchr(field + 1, ' ');
        if (field == nullptr) return false;
    }
    char *end = nullptr;
    const unsigned long flags = std::strtoul(field + 1, &end, 10);
    return end != field + 1 && (*end == ' ' || *end == '\0') && (flags & kPfKthread) != 0;
}

std::size_t DEV_Parse_Pids(const char *text, std::size_t length, unsigned *pids, std::size_t most) {
    std::size_t count = 0;
    unsigned pid = 0;
    bool in_number = false;
    bool too_long = false;
    // A number the text ends in may have been cut: only those a separator
    // ends are taken.
    for (std::size_t at = 0; at < length && count < most; ++at) {
        const char c = text[at];
        if (c >= '0' && c <= '9') {
            too_long = too_long || pid > (UINT_MAX - 9U) / 10U;
            pid = pid * 10U + static_cast<unsigned>(c - '0');
            in_number = true;
            continue;
        }
        if (in_number && !too_long && (c == ' ' || c == '\n')) pids[count++] = pid;
        pid = 0;
        in_number = false;
        too_long = false;
    }
    return count;
}

namespace {

// The kernel's threads as /proc shows them now, sorted, in kernel_threads;
// none where PID 2 is no kernel thread. The listing's buffer serves, before
// /proc is listed in it.
void list_kernel_threads(int proc) {
    kernel_threads.count = 0;
    if (read_proc_file(proc, "2/stat", process_listing) == 0 || !DEV_Is_Kernel_Thread(process_listing.data())) return;
    const std::size_t length = read_proc_file(proc, "2/task/2/children", process_listing);
    kernel_threads.count =
        DEV_Parse_Pids(process_listing.data(), length, kernel_threads.pids.data(), kernel_threads.pids.size());
    std::sort(kernel_threads.pids.begin(),
              kernel_threads.pids.begin() + static_cast<std::ptrdiff_t>(kernel_threads.count));
}

// What the walk of /proc came to.
enum class Look {
    Found,     // another master: *holder
    NoneSeen,  // none among the processes this one could look into
    Blind,     // no other process could be looked into at all
};

// Another master on the port, as far as this process may look: one walk of
// /proc, ended at the first one found. This process's own descriptors do not
// count (the claim it keeps through the reopen). Where /proc lists no other
// process (hidepid=invisible, the service's ProtectProc=invisible, a PID
// namespace of its own) there is nothing to walk; where it lists others that
// may not be read (another user's, without privilege), each costs one
// refused open, and none of them counts as seen.
Look find_other_master(const Port &port, Holder *holder) {
    const int proc = open(kProcesses, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return Look::Blind;
    // This process's number as this /proc counts, which in another PID
    // namespace is not getpid()'s.
    std::array<char, 32> self{};
    bool found = false;
    bool seen = false;
    // This process has descriptors open: a size of 0 for its own folder means
    // the sizes count nothing here.
    struct stat own {};
    const bool sizes_count = fstatat(proc, "self/fd", &own, 0) == 0 && own.st_size > 0;
    if (readlinkat(proc, "self", self.data(), self.size() - 1) > 0) {
        list_kernel_threads(proc);
        for_each_entry(proc, process_listing, [&](const char *pid) {
            if (std::strcmp(pid, self.data()) == 0) return true;
            if (kernel_threads.holds(static_cast<unsigned>(std::strtoul(pid, nullptr, 10)))) return true;
            bool looked = false;
            const bool other = is_other_master(proc, pid, port, sizes_count, &looked);
            seen = seen || looked;
            if (!other) return true;
            holder->pid = std::strtol(pid, nullptr, 10);
            read_name(proc, pid, holder);
            found = true;
            return false;
        });
    }
    close(proc);
    return found ? Look::Found : seen ? Look::NoneSeen : Look::Blind;
}

// A terminal in exclusive mode (TIOCEXCL) refuses every open without
// CAP_SYS_ADMIN. The mode belongs to the terminal, not to a descriptor: it
// lasts until it is cleared (TIOCNXCL) or the terminal is released by its
// last close, so a program that set it and ended without clearing it leaves
// it behind wherever the terminal stays open: a pseudo-terminal whose other
// end (a simulator, socat) still runs, an adapter another process holds.
constexpr const char *kLeftExclusive =
    "left in exclusive mode (TIOCEXCL) by a program that has ended, as no program this user may look into holds it: "
    "unplug and replug the adapter (a pseudo-terminal: restart the program at its other end), or clear the mode as "
    "root (klx74b(1) says how)";
constexpr const char *kExclusiveUnseen =
    "in exclusive mode (TIOCEXCL): held by another program, or left so by one that has ended; this user may look "
    "into no other process to tell which (klx74b(1) says how to clear the mode)";
constexpr const char *kExclusive =
    "in exclusive mode (TIOCEXCL): held by another program, or left so by one that has ended (klx74b(1) says how to "
    "clear the mode)";

}  // namespace

const char *DEV_Exclusive_Reason(void) { return kExclusive; }

// The reason to refuse the port because another process has it open; or
// nullptr. Only a terminal counts (everyone has /dev/null open): a device
// that opens and is none is left to the open's own checks, and so is one
// that does not open, unless it is busy (a terminal in exclusive mode), when
// its holder is named too.
const char *DEV_Held_Elsewhere(const char *path) {
    Port port;
    if (!look_at_port(path, &port)) return nullptr;
    // O_NONBLOCK: a modem line without carrier must not hold the look.
    const int probe = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const bool exclusive = probe < 0 && errno == EBUSY;
    if (probe >= 0) {
        const bool terminal = isatty(probe) != 0;
        close(probe);
        if (!terminal) return nullptr;
    } else if (!exclusive) {
        return nullptr;
    }
    Holder holder;
    const Look look = find_other_master(port, &holder);
    if (look != Look::Found) return !exclusive ? nullptr : look == Look::Blind ? kExclusiveUnseen : kLeftExclusive;
    // A command name is whatever its program chose: escaped, as any value a
    // message repeats.
    const auto name = shown_text<kLongestShownName>(holder.name.data());
    static std::array<char, 160> reason{};
    std::snprintf(reason.data(), reason.size(), "%s (%s, PID %ld)", "in use by another program", name.c_str(),
                  holder.pid);
    return reason.data();
}

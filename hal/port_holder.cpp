#include "port_holder.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// --- Another program on the line ------------------------------------------------
//
// flock and TIOCEXCL keep a second copy of this program off the port, but
// another master (mbpoll, a terminal program, a plain cat) takes neither: it
// is found among the processes that have the port open, in /proc, before the
// port is opened and set up here, so that its line is left as it had it.

// Whether two files are one node: the same filesystem and inode, and the same
// device. The device numbers alone are not enough: the pseudo-terminals of
// two devpts instances (a container's, a sandbox's) share theirs.
bool DEV_Same_Node(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

namespace {

constexpr const char *kProcesses = "/proc";

struct Holder {
    long pid = 0;
    std::array<char, 32> name{};  // the command name, as /proc/PID/comm gives it
};

bool is_pid(const char *name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// Whether the process (a folder of /proc) has the node open. A process this
// one may not look into (another user's, without privilege) has not.
bool holds(int proc, const char *pid, const struct stat &node) {
    std::array<char, 32> fds_path{};
    // A process number has at most ten digits: a longer name is no process.
    if (std::snprintf(fds_path.data(), fds_path.size(), "%s/fd", pid) >= static_cast<int>(fds_path.size()))
        return false;
    const int fds = openat(proc, fds_path.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return false;
    DIR *dir = fdopendir(fds);
    if (dir == nullptr) {
        close(fds);
        return false;
    }
    bool found = false;
    while (const dirent *entry = readdir(dir)) {
        if (!is_pid(entry->d_name)) continue;  // "." and ".."
        struct stat file {};
        // Follows the descriptor's link to the file it has open.
        if (fstatat(fds, entry->d_name, &file, 0) == 0 && DEV_Same_Node(file, node)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

void read_name(int proc, const char *pid, Holder *holder) {
    std::array<char, 32> comm_path{};
    const bool whole =
        std::snprintf(comm_path.data(), comm_path.size(), "%s/comm", pid) < static_cast<int>(comm_path.size());
    const int fd = whole ? openat(proc, comm_path.data(), O_RDONLY | O_CLOEXEC) : -1;
    ssize_t n = fd < 0 ? -1 : read(fd, holder->name.data(), holder->name.size() - 1);
    if (fd >= 0) close(fd);
    if (n < 0) n = 0;
    while (n > 0 && holder->name[static_cast<std::size_t>(n) - 1] == '\n') --n;
    holder->name[static_cast<std::size_t>(n)] = '\0';
}

// Another process that has the node open, as far as this process may look:
// its own descriptors do not count (the claim it keeps through the reopen).
bool find_other_holder(const struct stat &node, Holder *holder) {
    const int proc = open(kProcesses, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return false;
    // This process's number as this /proc counts, which in another PID
    // namespace is not getpid()'s.
    std::array<char, 32> self{};
    if (readlinkat(proc, "self", self.data(), self.size() - 1) < 0) {
        close(proc);
        return false;
    }
    DIR *dir = fdopendir(proc);
    if (dir == nullptr) {
        close(proc);
        return false;
    }
    bool found = false;
    while (const dirent *entry = readdir(dir)) {
        if (!is_pid(entry->d_name) || std::strcmp(entry->d_name, self.data()) == 0) continue;
        if (!holds(proc, entry->d_name, node)) continue;
        holder->pid = std::strtol(entry->d_name, nullptr, 10);
        read_name(proc, entry->d_name, holder);
        found = true;
        break;
    }
    closedir(dir);
    return found;
}

}  // namespace

// The reason to refuse the port because another process has it open; or
// nullptr. Only a terminal counts (everyone has /dev/null open): a device
// that opens and is none is left to the open's own checks, and so is one
// that does not open, unless it is busy (a terminal in exclusive mode), when
// its holder is named too.
const char *DEV_Held_Elsewhere(const char *path) {
    struct stat node {};
    if (stat(path, &node) != 0 || !S_ISCHR(node.st_mode)) return nullptr;
    // O_NONBLOCK: a modem line without carrier must not hold the look.
    const int probe = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe >= 0) {
        const bool terminal = isatty(probe) != 0;
        close(probe);
        if (!terminal) return nullptr;
    } else if (errno != EBUSY) {
        return nullptr;
    }
    Holder holder;
    if (!find_other_holder(node, &holder)) return nullptr;
    static std::array<char, 96> reason{};
    std::snprintf(reason.data(), reason.size(), "%s (%s, PID %ld)", "in use by another program", holder.name.data(),
                  holder.pid);
    return reason.data();
}

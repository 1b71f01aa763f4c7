// The lookup of another program on the line, on real pseudo-terminals: the
// process that holds a terminal's master side is the line's other end (the
// simulated sensor, socat) and no second master; whoever else holds the slave
// side is one, also where it holds some other master.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "port_holder.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSkipped = 77;

// A new pseudo-terminal through the multiplexer node at ptmx; its master
// descriptor and, in *number, its number. -1 where none is to be had.
int new_master(const std::string &ptmx, unsigned *number) {
    const int master = open(ptmx.c_str(), O_RDWR | O_NOCTTY);
    if (master < 0) return -1;
    if (unlockpt(master) != 0 || ioctl(master, TIOCGPTN, number) != 0) {
        close(master);
        return -1;
    }
    return master;
}

// The process the test's children are made by (clone()) shares its
// descriptors with them: the test itself holds no terminal, or each child
// would hold it too.
std::unique_ptr<support::Child> process(const char *name, std::function<int()> body) {
    return std::make_unique<support::Child>([name, body] {
        prctl(PR_SET_NAME, name);
        return body();
    });
}

// Prints "ready" and stays until it is ended.
int ready_and_wait() {
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}

// The line's other end: a new pseudo-terminal through ptmx (whose devpts
// instance is the one mounted at "pts" beside it), its master side held, and
// the slave side too, as the simulator and socat hold it. Prints the slave's
// path, under pts, then waits.
std::unique_ptr<support::Child> far_end(const std::string &ptmx = "/dev/ptmx") {
    return process("far-end", [ptmx] {
        unsigned number = 0;
        const int master = new_master(ptmx, &number);
        if (master < 0) return 10;
        const std::string slave = ptmx.substr(0, ptmx.rfind('/')) + "/pts/" + std::to_string(number);
        if (open(slave.c_str(), O_RDWR | O_NOCTTY) < 0) return 11;
        std::printf("%s\n", slave.c_str());
        return ready_and_wait();
    });
}

// The slave's path that the far end printed, once it is ready.
std::string served_path(support::Child &end) {
    if (!end.wait_for_stdout("\n", 5s)) return "";
    return end.out.substr(0, end.out.find('\n'));
}

std::string named(const support::Child &holder) {
    return "in use by another program (holder, PID " + std::to_string(holder.pid()) + ")";
}

std::string verdict(const char *why) { return why == nullptr ? "not refused" : why; }

// Another process with the port open, and with a master descriptor of its
// own that is not the port's: of a pseudo-terminal of the port's devpts
// instance, or of the namesake of the port (its number) on a devpts instance
// of a private mount namespace. Returns 77 where no namespace may be made.
enum class OwnMaster { None, Other, Namesake };

std::unique_ptr<support::Child> holding(const std::string &port, OwnMaster own) {
    return process("holder", [port, own] {
        if (open(port.c_str(), O_RDWR | O_NOCTTY) < 0) return 10;
        unsigned number = 0;
        if (own == OwnMaster::Other && new_master("/dev/ptmx", &number) < 0) return 11;
        if (own == OwnMaster::Namesake) {
            std::string why;
            if (!support::enter_private_mounts(&why)) {
                std::printf("SKIP %s\n", why.c_str());
                return kSkipped;
            }
            const unsigned port_number = static_cast<unsigned>(std::stoul(port.substr(port.rfind('/') + 1)));
            // Over /dev/pts in this namespace only; the port stays open.
            if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0) return 12;
            // Numbered from 0 in each instance: taken until the port's comes.
            do {
                if (new_master("/dev/pts/ptmx", &number) < 0) return 13;
            } while (number < port_number);
            if (number != port_number) return 14;
        }
        return ready_and_wait();
    });
}

TEST(PortHolder, TheFarEndOfAPseudoTerminalIsNoSecondMaster) {
    struct Case {
        const char *name;
        bool another;   // a holder beside the far end
        OwnMaster own;  // and what it holds besides the port
    };
    const Case cases[] = {
        {"the far end alone", false, OwnMaster::None},
        {"another master beside the far end", true, OwnMaster::None},
        {"one that holds another pseudo-terminal's master", true, OwnMaster::Other},
        {"one that holds the master of the port's namesake on another devpts instance", true, OwnMaster::Namesake},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto end = far_end();
        const std::string port = served_path(*end);
        ASSERT_FALSE(port.empty()) << end->err;
        std::unique_ptr<support::Child> other;
        if (c.another) {
            other = holding(port, c.own);
            if (!other->wait_for_stdout("ready\n", 5s)) {
                const int status = other->wait(5s);
                if (support::exit_code(status) == kSkipped) {
                    std::printf("skipped: %s", other->out.c_str());
                    continue;
                }
                FAIL() << "status " << status << " " << other->out << other->err;
            }
        }
        EXPECT_EQ(verdict(DEV_Held_Elsewhere(port.c_str())), c.another ? named(*other) : "not refused");
    }
}

// A far end in a mount namespace of its own, whose ptmx node lies outside
// the devpts instance it serves (as /dev/ptmx on devtmpfs does): the instance
// is the one mounted at "pts" beside the node, as the far end sees it.
TEST(PortHolder, TheFarEndThroughAMultiplexerNodeBesideItsInstance) {
    support::Child world([] {
        std::string why;
        // A tmpfs over /tmp in this namespace only: nothing is left behind.
        const std::string folder = "/tmp";
        if (!support::enter_private_mounts(&why) || !support::mount_tmpfs(folder)) {
            std::printf("SKIP %s\n", why.empty() ? "no tmpfs" : why.c_str());
            return kSkipped;
        }
        const std::string ptmx = folder + "/ptmx";
        const std::string pts = folder + "/pts";
        if (mknod(ptmx.c_str(), S_IFCHR | 0666, makedev(5, 2)) != 0) {
            std::printf("SKIP no device node may be made here\n");
            return kSkipped;
        }
        if (mkdir(pts.c_str(), 0755) != 0 ||
            mount("devpts", pts.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0)
            return 10;
        auto end = far_end(ptmx);
        const std::string port = served_path(*end);
        if (!CHILD_CHECK(!port.empty(), end->err)) return 1;
        const std::string alone = verdict(DEV_Held_Elsewhere(port.c_str()));
        CHILD_CHECK(alone == "not refused", alone);
        auto other = holding(port, OwnMaster::None);
        if (!CHILD_CHECK(other->wait_for_stdout("ready\n", 5s), other->err)) return 1;
        const std::string beside = verdict(DEV_Held_Elsewhere(port.c_str()));
        CHILD_CHECK(beside == named(*other), beside);
        return 0;
    });
    const int status = world.wait(15s);
    if (support::exit_code(status) == kSkipped) GTEST_SKIP() << world.out;
    EXPECT_EQ(support::exit_code(status), 0) << world.out << world.err;
}

// --- A terminal left in exclusive mode --------------------------------------

// A user of its own for each run, so that no other test's process of that
// user can be among those the lookup sees.
uid_t user_of_its_own() { return static_cast<uid_t>(40000 + getpid() % 20000); }

// Becomes user (with no groups) and one that the user may look into.
bool become(uid_t user) {
    if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)
        return false;
    prctl(PR_SET_DUMPABLE, 1);
    return true;
}

// Only without CAP_SYS_ADMIN does the exclusive mode refuse an open, so the
// lookup runs as an ordinary user; the far end holds the terminal (as the
// simulator or socat does), and the program that set the mode has ended
// without clearing it, or still holds it.
TEST(PortHolder, ExclusiveModeWithoutAHolderIsToldAsLeftBehind) {
    if (geteuid() != 0) GTEST_SKIP() << "another user is needed, whom only root may become";
    struct Case {
        const char *name;
        bool setter_lives;  // the program that set the mode still holds the port
        bool neighbour;     // another process of the same user, holding nothing of the port
        std::string verdict_starts;
    };
    const Case cases[] = {
        {"ended, among processes this user may look into", false, true,
         "left in exclusive mode (TIOCEXCL) by a program that has ended, as no program this user may look into "
         "holds it: "},
        {"ended, and no other process this user may look into", false, false,
         "in exclusive mode (TIOCEXCL): held by another program, or left so by one that has ended; this user may look "
         "into no other process to tell which"},
        {"still held", true, false, "in use by another program (holder, PID "},
    };
    const uid_t user = user_of_its_own();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto end = far_end();
        const std::string port = served_path(*end);
        ASSERT_FALSE(port.empty()) << end->err;
        ASSERT_EQ(chown(port.c_str(), user, user), 0);
        auto setter = process("holder", [port, user, lives = c.setter_lives] {
            if (!become(user)) return 10;
            const int fd = open(port.c_str(), O_RDWR | O_NOCTTY);
            if (fd < 0 || ioctl(fd, TIOCEXCL) != 0) return 11;
            if (lives) return ready_and_wait();
            return 0;  // ends with the mode set: its close does not clear it
        });
        if (c.setter_lives) {
            ASSERT_TRUE(setter->wait_for_stdout("ready\n", 5s)) << setter->err;
        } else {
            ASSERT_EQ(support::exit_code(setter->wait(5s)), 0);
        }
        support::Child lookup([&] {
            if (!become(user)) return 10;
            std::unique_ptr<support::Child> neighbour;
            if (c.neighbour) {
                neighbour = process("neighbour", ready_and_wait);
                if (!CHILD_CHECK(neighbour->wait_for_stdout("ready\n", 5s), neighbour->err)) return 1;
            }
            const int probe = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (!CHILD_CHECK(probe < 0 && errno == EBUSY, "the mode outlived its setter")) return 1;
            const std::string verdict = ::verdict(DEV_Held_Elsewhere(port.c_str()));
            CHILD_CHECK(verdict.starts_with(c.verdict_starts), verdict);
            return 0;
        });
        EXPECT_EQ(support::exit_code(lookup.wait(10s)), 0) << lookup.out << lookup.err;
        if (c.setter_lives) {
            EXPECT_NE(setter->out.find("ready"), std::string::npos);
        }
    }
}

// Kernel threads are passed over in the walk: the kernel's thread daemon is
// told by its flags, not by its number or name, and its children are read
// from the children list, a cut number left out.
TEST(PortHolder, KernelThreadsAreToldByTheirFlags) {
    struct Case {
        const char *stat;
        bool kernel_thread;
    };
    const Case cases[] = {
        {"2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 3 0 0 20 0 1 0 25\n", true},
        // A process that took number 2 in a PID namespace of its own.
        {"2 (kthreadd) S 1 2 2 0 -1 4194560 98 0 0 0 0 0 0 0 20 0 1 0 30\n", false},
        // A command name with blanks and parentheses of its own.
        {"2 (a) b (c) S 0 0 0 0 -1 2129984 0 0\n", true},
        {"2 (a) b (c) S 0 0 0 0 -1 4194560 0 0\n", false},
        {"2 (kthreadd) S 0 0 0 0 -1", false},
        {"2 (kthreadd) S 0 0 0 0 -1 x 0", false},
        {"", false},
    };
    for (const Case &c : cases) EXPECT_EQ(DEV_Is_Kernel_Thread(c.stat), c.kernel_thread) << c.stat;
}

TEST(PortHolder, TheKernelThreadsListIsReadAsFarAsItIsWhole) {
    struct Case {
        std::string text;
        std::size_t most;
        std::vector<unsigned> pids;
    };
    const Case cases[] = {
        {"3 4 5 10 4194304 \n", 16, {3, 4, 5, 10, 4194304}},
        {"3 4 5 1", 16, {3, 4, 5}},  // cut after the 1
        {"3 4\n", 16, {3, 4}},
        {"3 4 5 6 ", 2, {3, 4}},
        {"3 99999999999 7 ", 16, {3, 7}},
        {"", 16, {}},
    };
    for (const Case &c : cases) {
        std::vector<unsigned> got(c.most);
        got.resize(DEV_Parse_Pids(c.text.data(), c.text.size(), got.data(), c.most));
        EXPECT_EQ(got, c.pids) << c.text;
    }
}

}  // namespace

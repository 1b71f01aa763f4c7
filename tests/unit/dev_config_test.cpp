// The device layer against the fake board: the platform check, pins, the
// serial open and its checks, a dead port and the shutdown.
#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <wiringPi.h>
#include "DEV_Config.h"
#include "DEV_Config_internal.h"
#include "fake_board.h"
#include "fake_line.h"
#include "line_settings.h"
#include "modbus_rtu.h"
#include "support.h"

namespace {

using fake::Call;
using namespace std::chrono_literals;

class DeviceLayer : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::fresh_line();
        TXDEN_1 = 0;  // before the platform check
    }
    void TearDown() override { DEV_ModuleExit(); }
};

struct PlatformCase {
    const char *name;
    std::string contents;  // of the issue file
    std::string console;   // after "Current environment: "
    int result;
};

TEST_F(DeviceLayer, PlatformCheckOfIssueFiles) {
    const std::string long_raspbian = "Raspbian" + std::string(22, 'x');
    const std::string long_other = "Debian" + std::string(24, 'y');
    const std::string longest = "Raspbian" + std::string(kLongestFirstWord - 8, 'x');
    const std::string too_long = longest + "x";
    const PlatformCase cases[] = {
        {"Raspbian", "Raspbian GNU/Linux 12 \\n \\l\n", "Raspbian\r\n", 82},
        {"Raspbi", "Raspbi x", "Raspbi\r\n", 82},
        {"Raspberry", "Raspberry Pi", "Raspberry\r\n", -1},
        {"lower case", "raspbian GNU", "raspbian\r\n", -1},
        {"five letters", "Raspb x", "Raspb\r\n", -1},
        {"four letters", "Arch Linux", "Arch\r\nUnrecognizable\r\n", -1},
        {"leading space", " Raspbian", "\r\nUnrecognizable\r\n", -1},
        {"empty", "", "", -1},
        {"no space", "Raspbian\n", "Raspbian\n", -1},
        {"tab and newline are part of the word", "Rasp\tbian\nx y", "Rasp\tbian\nx\r\n", -1},
        {"30 characters, Raspbian", long_raspbian + " GNU", long_raspbian + "\r\n", 82},
        {"30 characters, other", long_other + " GNU", long_other + "\r\n", -1},
        {"longest word", longest + " GNU", longest + "\r\n", 82},
        // Too long: echoed no further than the longest word, not recognised.
        {"one too long", too_long + " GNU", longest, -1},
        {"4 MB without a space", too_long + std::string(4 << 20, 'x'), longest, -1},
    };
    support::TempDir dir;
    const std::string no_model = dir.path() + "/no-model";
    const int descriptors = support::open_descriptor_count();
    for (const PlatformCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("issue", c.contents);
        support::StdoutCapture capture;
        const int result = DEV_Equipment_Testing_At(path.c_str(), no_model.c_str());
        EXPECT_EQ(capture.finish(), "Current environment: " + c.console);
        EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(support::open_descriptor_count(), descriptors) << "the issue file is closed";
}

TEST_F(DeviceLayer, PlatformCheckWithoutAFile) {
    support::TempDir dir;
    support::StdoutCapture capture;
    EXPECT_EQ(DEV_Equipment_Testing_At((dir.path() + "/none").c_str(), (dir.path() + "/no-model").c_str()), -1);
    EXPECT_EQ(capture.finish(), "Current environment: ");
}

// 64-bit Raspberry Pi OS says "Debian" in its issue file: the board's own
// model name lets it in, whatever the first word.
TEST_F(DeviceLayer, PlatformCheckOfTheBoardModel) {
    const std::string pi4 = std::string("Raspberry Pi 4 Model B Rev 1.4") + '\0';
    const std::string debian = "Debian GNU/Linux 12 \\n \\l\n";
    const std::string too_long(kLongestFirstWord + 1, 'D');
    struct Case {
        const char *name;
        std::optional<std::string> issue, model;  // nullopt: no such file
        std::string console;                      // after "Current environment: "
        int result;
    };
    const Case cases[] = {
        {"Debian on a Pi 4", debian, pi4, "Debian\r\n", 82},
        {"Debian on a Pi 3 B+", debian, std::string("Raspberry Pi 3 Model B Plus Rev 1.3") + '\0', "Debian\r\n", 82},
        {"exactly the prefix", debian, "Raspberry Pi", "Debian\r\n", 82},
        {"Raspbian on a Pi", "Raspbian GNU", pi4, "Raspbian\r\n", 82},
        {"four letters on a Pi", "Arch Linux", pi4, "Arch\r\nUnrecognizable\r\n", 82},
        // The echo left its line open: start-up goes on on a line of its own.
        {"no issue file on a Pi", std::nullopt, pi4, "\r\n", 82},
        {"too long a word on a Pi", too_long, pi4, too_long.substr(0, kLongestFirstWord) + "\r\n", 82},
        {"Debian, no model", debian, std::nullopt, "Debian\r\n", -1},
        {"Debian, empty model", debian, "", "Debian\r\n", -1},
        {"Debian, model cut short", debian, "Raspberry P", "Debian\r\n", -1},
        {"Debian, lower case", debian, std::string("raspberry pi 4") + '\0', "Debian\r\n", -1},
        {"Debian, another board", debian, std::string("Pine64 RockPro64 v2.1") + '\0', "Debian\r\n", -1},
        {"no issue file, no model", std::nullopt, std::nullopt, "", -1},
    };
    support::TempDir dir;
    const int descriptors = support::open_descriptor_count();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string issue = c.issue ? dir.file("issue", *c.issue) : dir.path() + "/no-issue";
        const std::string model = c.model ? dir.file("model", *c.model) : dir.path() + "/no-model";
        support::StdoutCapture capture;
        const int result = DEV_Equipment_Testing_At(issue.c_str(), model.c_str());
        EXPECT_EQ(capture.finish(), "Current environment: " + c.console);
        EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(support::open_descriptor_count(), descriptors) << "both files are closed";
}

TEST_F(DeviceLayer, PinModes) {
    DEV_GPIO_Mode(5, 0);
    EXPECT_EQ(fake::pin_mode(5), 0);
    EXPECT_EQ(fake::pin_pull(5), 2);
    for (unsigned mode : {1U, 2U, 65535U}) {
        fake::reset();
        fake::fresh_line();
        DEV_GPIO_Mode(6, static_cast<UWORD>(mode));
        EXPECT_EQ(fake::pin_mode(6), 1) << mode;
        EXPECT_EQ(fake::pin_pull(6), -1) << "pull left alone for mode " << mode;
    }
}

TEST_F(DeviceLayer, PinPrimitivesPassValuesThrough) {
    DEV_Digital_Write(27, 0);
    EXPECT_EQ(fake::pin_level(27), 0);
    DEV_Digital_Write(27, 1);
    EXPECT_EQ(fake::pin_level(27), 1);
    digitalWrite(4, 0x1A5);  // a library value wider than a byte
    EXPECT_EQ(DEV_Digital_Read(4), 0xA5);
    DEV_Delay_ms(1234);
    EXPECT_EQ(fake::now_ms(), 1234U);
}

TEST_F(DeviceLayer, UartInitOpensTwiceAt9600) {
    support::StdoutCapture capture;
    EXPECT_EQ(DEV_UART_Init("/dev/ttySC1"), 0);
    EXPECT_EQ(capture.finish(), "set uart success  !!! \r\nset uart success  !!! \r\n");
    std::string calls;
    for (const fake::Event &e : fake::log()) calls += fake::describe(e) + "\n";
    EXPECT_EQ(calls,
              "       0 open 9600 7\n"
              "       0 close 7 0\n"
              "       0 reopen 9600 7\n");
    EXPECT_EQ(DEV_UART_Failure(), nullptr);
    EXPECT_EQ(UART_fd, fake::kPortFd);
    EXPECT_STREQ(UART_Device, "/dev/ttySC1");

    UART_Write_nByte(nullptr, 0);
    const UBYTE bytes[] = {0x00, 0x03, 0x0D, 0xFF};
    UART_Write_nByte(bytes, 4);
    UART_Write_Byte(0x11);
    EXPECT_EQ(support::hex(fake::bytes_written()), "00 03 0D FF 11");
    fake::inject_input({0xFF});
    EXPECT_EQ(UART_Read_Byte(), 0xFF);
    EXPECT_EQ(UART_Read_Byte(), -1);
}

// The line's settings as asked: the speed, and the parity on top of the
// board library's 8N1, checked on input; one stop bit always. A
// pseudo-terminal, the port here, drops PARENB whatever it is told, so the
// flags themselves are asked of the record the open applies.
TEST_F(DeviceLayer, UartInitTakesTheLineSettings) {
    struct Case {
        const char *name;
        UDOUBLE baud;
        RTU_Parity parity;
        speed_t speed;
        tcflag_t parity_flags;
    };
    const Case cases[] = {
        {"9600 8N1", 9600, RTU_Parity::None, B9600, 0},
        {"19200 8E1", 19200, RTU_Parity::Even, B19200, PARENB},
        {"19200 8O1", 19200, RTU_Parity::Odd, B19200, PARENB | PARODD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        termios record{};
        record.c_cflag = CS8 | CREAD | CLOCAL | CSTOPB | PARODD;
        DEV_Line_Set_Parity(&record, c.parity);
        EXPECT_EQ(record.c_cflag & (PARENB | PARODD | CSTOPB), c.parity_flags);
        EXPECT_EQ(record.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

        fake::reset();
        fake::fresh_line();
        RTU_Settings settings;
        settings.baud = c.baud;
        settings.parity = c.parity;
        RTU_Configure(settings);
        support::StdoutCapture quiet;
        const int opened = DEV_UART_Init("/dev/ttySC1");
        quiet.finish();
        ASSERT_EQ(opened, 0) << DEV_UART_Failure();
        termios t{};
        ASSERT_EQ(tcgetattr(UART_fd, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity != RTU_Parity::None);
        DEV_ModuleExit();
    }
    RTU_Configure({});
}

TEST_F(DeviceLayer, FailedOpenIsReported) {
    struct Case {
        const char *name;
        int first, second;
        std::string console;
        int opens;
    };
    const Case cases[] = {
        {"first open", -1, fake::kPortFd, "set uart failed\t!!! \r\n", 1},
        {"reopen", fake::kPortFd, -1, "set uart success  !!! \r\nset uart failed\t!!! \r\n", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::fresh_line();
        fake::queue_open_result(c.first, ENOENT);
        fake::queue_open_result(c.second, ENOENT);
        support::StdoutCapture capture;
        testing::internal::CaptureStderr();
        EXPECT_EQ(DEV_UART_Init("/dev/ttySC1"), 1);
        const std::string err =
            testing::internal::GetCapturedStderr() + "klx74b: cannot open /dev/ttySC1: " + DEV_UART_Failure() + "\n";
        EXPECT_EQ(capture.finish(), c.console);
        EXPECT_EQ(err, "klx74b: cannot open /dev/ttySC1: No such file or directory\n");
        int opens = 0;
        for (const fake::Event &e : fake::log()) opens += e.call == Call::Open || e.call == Call::Reopen;
        EXPECT_EQ(opens, c.opens);
        // Nothing to flush or close at the stop.
        const std::size_t before = fake::log().size();
        DEV_ModuleExit();
        EXPECT_EQ(fake::log().size(), before);
    }
}

TEST_F(DeviceLayer, ExitFlushesAndClosesOnlyAnOpenPort) {
    DEV_ModuleExit();
    EXPECT_TRUE(fake::log().empty()) << "no port: descriptor 0 is not touched";

    support::StdoutCapture quiet;
    ASSERT_EQ(DEV_UART_Init("/dev/ttySC1"), 0);
    quiet.finish();
    const std::size_t before = fake::log().size();
    DEV_ModuleExit();
    ASSERT_EQ(fake::log().size(), before + 2);
    EXPECT_EQ(fake::log()[before].call, Call::Flush);
    EXPECT_EQ(fake::log()[before].a, fake::kPortFd);
    EXPECT_EQ(fake::log()[before + 1].call, Call::Close);
    EXPECT_EQ(fake::log()[before + 1].a, fake::kPortFd);
    DEV_ModuleExit();
    EXPECT_EQ(fake::log().size(), before + 2) << "closed once";
}

TEST_F(DeviceLayer, ExitLeavesTheDirectionLineReceivingBeforeClosing) {
    support::StdoutCapture quiet;
    ASSERT_EQ(DEV_UART_Init("/dev/ttySC1"), 0);
    quiet.finish();
    TXDEN_1 = 27;
    DEV_Digital_Write(27, 0);  // stopped while sending
    const std::size_t before = fake::log().size();
    DEV_ModuleExit();
    ASSERT_EQ(fake::log().size(), before + 3);
    EXPECT_EQ(fake::log()[before].call, Call::Write);
    EXPECT_EQ(fake::log()[before].a, 27);
    EXPECT_EQ(fake::log()[before].b, 1);
    EXPECT_EQ(fake::log()[before + 1].call, Call::Flush);
    EXPECT_EQ(fake::log()[before + 2].call, Call::Close);
    EXPECT_EQ(fake::pin_level(27), 1);
}

TEST_F(DeviceLayer, FailedLibrarySetUp) {
    fake::set_setup_result(-1);
    support::StdoutCapture capture;
    EXPECT_EQ(DEV_ModuleInit(), 1);
    EXPECT_EQ(capture.finish(), "set wiringPi lib failed\t!!! \r\n");
    ASSERT_EQ(fake::log().size(), 1U);
    EXPECT_EQ(fake::log()[0].call, Call::Setup);
    EXPECT_EQ(fake::log()[0].a, 1) << "WIRINGPI_CODES set before the set-up";
}

// --- The port's checks --------------------------------------------------------

namespace port {

// DEV_UART_Init's outcome, with its console, and the line the program makes
// of its reason: the layer itself prints nothing on standard error.
struct InitResult {
    int result;
    std::string console, err;
};

std::string refusal(const char *path) {
    const char *why = DEV_UART_Failure();
    return why == nullptr ? "" : "klx74b: cannot open " + std::string(path) + ": " + why + "\n";
}

// At the given path, which the fake board's open does not look at but the
// layer's own checks do.
// The path must outlive the layer's use of it, as the program's constant does.
InitResult init_port_at(const char *path) {
    support::StdoutCapture capture;
    testing::internal::CaptureStderr();
    const int result = DEV_UART_Init(path);
    std::string err = testing::internal::GetCapturedStderr() + refusal(path);
    return {result, capture.finish(), std::move(err)};
}

InitResult init_port() { return init_port_at("/dev/ttySC1"); }

// A child process without CAP_SYS_ADMIN, which TIOCEXCL refuses: as root, it
// gives the port to nobody and becomes nobody.
bool drop_privileges() {
    if (geteuid() != 0) return true;
    constexpr uid_t kNobody = 65534;
    return chown(fake::port_path().c_str(), kNobody, kNobody) == 0 && setgroups(0, nullptr) == 0 &&
           setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0;
}

}  // namespace port

// A library whose open gives something that is no terminal, or whose
// settings did not hold: the port is refused and closed. (A pseudo-terminal
// keeps 8 data bits, no parity and the receiver on whatever it is told, so
// those are left out here.)
TEST_F(DeviceLayer, PortThatIsNoRawTerminalIsRefused) {
    support::TempDir dir;
    struct Case {
        const char *name;
        std::function<void()> prepare;
        std::string reason;
    };
    const auto altered = [](std::function<void(termios &)> change) {
        return [change] { fake::alter_port_settings(change); };
    };
    const auto opens = [](const std::string &path) {
        return [path] { fake::queue_open_result(open(path.c_str(), O_RDWR | O_CLOEXEC)); };
    };
    const Case cases[] = {
        {"regular file", opens(dir.file("file", "")), "not a terminal"},
        {"/dev/null", opens("/dev/null"), "not a terminal"},
        {"19200 baud", altered([](termios &t) { cfsetospeed(&t, B19200); }), "the line did not take 9600 baud"},
        {"input at 4800 baud", altered([](termios &t) { cfsetispeed(&t, B4800); }), "the line did not take 9600 baud"},
        {"two stop bits", altered([](termios &t) { t.c_cflag |= CSTOPB; }), "the line did not take raw 8N1"},
        {"canonical input", altered([](termios &t) { t.c_lflag |= ICANON; }), "the line did not take raw 8N1"},
        {"echo", altered([](termios &t) { t.c_lflag |= ECHO; }), "the line did not take raw 8N1"},
        {"signal characters", altered([](termios &t) { t.c_lflag |= ISIG; }), "the line did not take raw 8N1"},
        {"XON/XOFF", altered([](termios &t) { t.c_iflag |= IXON; }), "the line did not take raw 8N1"},
        {"CR to NL", altered([](termios &t) { t.c_iflag |= ICRNL; }), "the line did not take raw 8N1"},
        {"eighth bit stripped", altered([](termios &t) { t.c_iflag |= ISTRIP; }), "the line did not take raw 8N1"},
        {"output processing", altered([](termios &t) { t.c_oflag |= OPOST; }), "the line did not take raw 8N1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::fresh_line();
        c.prepare();
        const port::InitResult r = port::init_port();
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.console, "set uart failed\t!!! \r\n");
        EXPECT_EQ(r.err, "klx74b: cannot open /dev/ttySC1: " + c.reason + "\n");
        ASSERT_EQ(fake::log().size(), 2U);
        EXPECT_EQ(fake::log()[1].call, Call::Close) << "the refused port is closed";
        EXPECT_EQ(fake::log()[1].a, fake::log()[0].b);
        const std::size_t before = fake::log().size();
        DEV_ModuleExit();
        EXPECT_EQ(fake::log().size(), before) << "nothing open at the stop";
        if (fake::log()[0].b != fake::kPortFd) close(fake::log()[0].b);
    }
}

TEST_F(DeviceLayer, PortStaysLockedThroughTheReopen) {
    ASSERT_EQ(port::init_port().result, 0);
    const int other = open(fake::port_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (other < 0) {
        // Only a process without CAP_SYS_ADMIN meets TIOCEXCL.
        EXPECT_EQ(errno, EBUSY);
        GTEST_SKIP() << "the lock itself can be looked at only as root";
    }
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1) << "the lock outlives the close of the first open";
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(other);
}

// Without CAP_SYS_ADMIN (the service's user): the reopen is not refused by
// the program's own TIOCEXCL, and everyone else's open is.
TEST_F(DeviceLayer, PortIsExclusiveWithoutPrivileges) {
    support::Child child([] {
        if (!port::drop_privileges()) return 10;
        if (port::init_port().result != 0) return 11;
        const int other = open(fake::port_path().c_str(), O_RDWR | O_NOCTTY);
        if (other >= 0 || errno != EBUSY) return 12;
        return 0;
    });
    EXPECT_EQ(support::exit_code(child.wait(5s)), 0) << child.out << child.err;
}

// A second copy: refused at the open, the first copy's hold untouched.
TEST_F(DeviceLayer, PortHeldElsewhereIsRefused) {
    struct Case {
        const char *name;
        int hold;  // LOCK_EX for flock, 0 for TIOCEXCL
        bool privileged;
    };
    const Case cases[] = {
        {"locked, as root too", LOCK_EX, true},
        {"locked", LOCK_EX, false},
        {"exclusive terminal", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.privileged && geteuid() != 0) continue;
        fake::reset();
        fake::fresh_line();
        const int holder = open(fake::port_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(c.hold != 0 ? flock(holder, c.hold | LOCK_NB) : ioctl(holder, TIOCEXCL), 0);
        support::Child child([&c] {
            if (!c.privileged && !port::drop_privileges()) return 10;
            const port::InitResult r = port::init_port();
            if (r.result != 1 || r.console != "set uart failed\t!!! \r\n") return 11;
            // A lock has a live holder; an exclusive mode may have been left
            // by one that has ended.
            const std::string why = c.hold != 0 ? "in use by another program\n" : "in exclusive mode (TIOCEXCL): ";
            if (!r.err.starts_with("klx74b: cannot open /dev/ttySC1: " + why)) return 12;
            return 0;
        });
        EXPECT_EQ(support::exit_code(child.wait(5s)), 0) << child.out << child.err;
        if (c.hold != 0) {
            EXPECT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0) << "the holder's lock is still its own";
        }
        close(holder);
    }
}

// --- Another program on the port ------------------------------------------------

namespace holder {

// A process that holds path open, found and named at the open; it has opened
// the port once its standard output says "ready". In exclusive mode (as a
// terminal program may set it) it refuses the probe's open as well.
struct Options {
    bool exclusive = false;
    bool unprivileged = false;  // runs as nobody, looked into by nobody
};

// A child made by clone() inherits the fake board's master side of the port,
// which would make it the line's other end: another master holds only what
// it opens itself.
void close_inherited_masters() {
    constexpr unsigned kPtmxMajor = 5, kPtmxMinor = 2;
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
        struct stat file {};
        if (fstat(fd, &file) == 0 && S_ISCHR(file.st_mode) && major(file.st_rdev) == kPtmxMajor &&
            minor(file.st_rdev) == kPtmxMinor)
            close(fd);
    }
}

std::unique_ptr<support::Child> holding(const std::string &path, Options options = {}) {
    return std::make_unique<support::Child>([path, options] {
        close_inherited_masters();
        if (options.unprivileged) {
            if (!port::drop_privileges()) return 10;
            // A changed identity makes a process one that its own user may
            // not look into; a program started so would be looked into.
            prctl(PR_SET_DUMPABLE, 1);
        }
        prctl(PR_SET_NAME, "holder");
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) return 11;
        if (options.exclusive && ioctl(fd, TIOCEXCL) != 0) return 12;
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) pause();
    });
}

// The same numbers as the port's, on a terminal of another devpts instance
// (a container's, a sandbox's): the numbers alone cannot tell them apart.
std::unique_ptr<support::Child> holding_a_namesake(const std::string &port_path) {
    return std::make_unique<support::Child>([port_path] {
        struct stat port {};
        if (stat(port_path.c_str(), &port) != 0) {
            std::perror(port_path.c_str());
            return 10;
        }
        std::string why;
        if (!support::enter_private_mounts(&why)) {
            std::printf("SKIP %s\n", why.c_str());
            return 77;
        }
        const unsigned port_number = static_cast<unsigned>(std::stoul(port_path.substr(port_path.rfind('/') + 1)));
        const support::TempDir dir;
        if (mount("devpts", dir.path().c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0) return 11;
        // Pseudo-terminals are numbered from 0 in each instance: the next
        // one is the port's namesake once as many as its number are taken.
        for (;;) {
            const int master = open((dir.path() + "/ptmx").c_str(), O_RDWR | O_NOCTTY);
            unsigned number = 0;
            if (master < 0 || ioctl(master, TIOCGPTN, &number) != 0 || unlockpt(master) != 0) return 12;
            if (number < port_number) continue;
            const int slave = open((dir.path() + "/" + std::to_string(number)).c_str(), O_RDWR | O_NOCTTY);
            struct stat namesake {};
            if (slave < 0 || fstat(slave, &namesake) != 0 || namesake.st_rdev != port.st_rdev) return 13;
            std::printf("ready\n");
            std::fflush(stdout);
            for (;;) pause();
        }
    });
}

}  // namespace holder

// Another process with the port open: refused before the port is opened or
// set up here (its line stays as that process has it), and named.
TEST_F(DeviceLayer, PortOpenInAnotherProcessIsRefusedAndNamed) {
    struct Case {
        const char *name;
        holder::Options options;
        bool privileged;  // only as root: the other process is root's
    };
    const Case cases[] = {
        {"open", {}, false},
        {"open, as another user", {}, true},
        {"in exclusive mode", {true, true}, false},
        {"in exclusive mode, as root", {true, false}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.privileged && geteuid() != 0) continue;
        fake::reset();
        fake::fresh_line();
        const std::string path = fake::port_path();
        auto other = holder::holding(path, c.options);
        ASSERT_TRUE(other->wait_for_stdout("ready\n", 5s)) << other->err;
        support::Child child([&] {
            if (c.options.unprivileged && !port::drop_privileges()) return 10;
            support::StdoutCapture capture;
            testing::internal::CaptureStderr();
            const int result = DEV_UART_Init(path.c_str());
            const std::string err = testing::internal::GetCapturedStderr() + port::refusal(path.c_str());
            const std::string console = capture.finish();
            CHILD_CHECK(result == 1, "refused");
            CHILD_CHECK(console == "set uart failed\t!!! \r\n", console);
            CHILD_CHECK(err == "klx74b: cannot open " + path + ": in use by another program (holder, PID " +
                                   std::to_string(other->pid()) + ")\n",
                        err);
            CHILD_CHECK(fake::log().empty(), "nothing opened or set up");
            return 0;
        });
        EXPECT_EQ(support::exit_code(child.wait(5s)), 0) << child.out << child.err;
    }
}

// What is no other program on the port: this process's own descriptors, a
// terminal of another devpts instance with the port's numbers, a process
// this user may not look into (the README says so), and a device that
// everyone holds and that is no terminal at all.
TEST_F(DeviceLayer, WhatIsNoOtherProgramOnThePortIsNotRefusedForIt) {
    std::string path = fake::port_path();
    const int own = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    EXPECT_EQ(port::init_port_at(path.c_str()).result, 0) << "its own descriptor";
    DEV_ModuleExit();
    close(own);

    fake::reset();
    fake::fresh_line();
    path = fake::port_path();
    auto namesake = holder::holding_a_namesake(path);
    if (!namesake->wait_for_stdout("ready\n", 5s)) {
        const int status = namesake->wait(5s);
        if (support::exit_code(status) == 77) GTEST_SKIP() << namesake->out;
        FAIL() << "status " << status << " " << namesake->out << namesake->err;
    }
    const port::InitResult beside = port::init_port_at(path.c_str());
    EXPECT_EQ(beside.result, 0) << beside.err;
    DEV_ModuleExit();

    if (geteuid() == 0) {
        fake::reset();
        fake::fresh_line();
        path = fake::port_path();
        auto roots = holder::holding(path);
        ASSERT_TRUE(roots->wait_for_stdout("ready\n", 5s)) << roots->err;
        support::Child child([&] {
            if (!port::drop_privileges()) return 10;
            const port::InitResult unseen = port::init_port_at(path.c_str());
            CHILD_CHECK(unseen.result == 0, unseen.err);
            return 0;
        });
        EXPECT_EQ(support::exit_code(child.wait(5s)), 0) << child.out << child.err;
    }

    fake::reset();
    fake::fresh_line();
    auto null_holder = holder::holding("/dev/null");
    ASSERT_TRUE(null_holder->wait_for_stdout("ready\n", 5s)) << null_holder->err;
    fake::queue_open_result(open("/dev/null", O_RDWR | O_CLOEXEC));
    const port::InitResult null = port::init_port_at("/dev/null");
    EXPECT_EQ(null.err, "klx74b: cannot open /dev/null: not a terminal\n");
    close(fake::log().front().b);
}

// The console is refused on the port itself, and only there.
TEST_F(DeviceLayer, IsPortComparesTheNodeItself) {
    support::Pty other;
    const std::string path = fake::port_path();
    const int first = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int second = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    struct Case {
        const char *name;
        int fd;
        std::string path;
        bool is_port;
    };
    const Case cases[] = {
        {"the port", first, path, true},
        {"another open of the port", second, path, true},
        {"another terminal", other.slave, path, false},
        {"the port named as another terminal", first, other.slave_path, false},
        {"/dev/null", null, path, false},
        {"/dev/null as the port", null, "/dev/null", true},
        {"no such port", first, path + "-gone", false},
        {"a closed descriptor", 999, path, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DEV_Is_Port(c.fd, c.path.c_str()), c.is_port);
    }
    close(first);
    close(second);
    close(null);
}

// --- A dead port ----------------------------------------------------------------

// After a dead port the terminal is open to others again: TIOCEXCL outlives
// the program on a terminal that stays in use (here the pseudo-terminal's
// master), and would refuse its restart.
TEST_F(DeviceLayer, DeadPortExitLeavesTheTerminalToOthers) {
    support::Child run([] {
        if (port::init_port().result != 0) return 10;
        fake::fail_serial_calls(EIO);
        const UBYTE query[] = {0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01, 0xA1, 0xD7};
        std::array<UBYTE, 7> answer{};
        if (RTU_Exchange(query, answer, RTU_Responder::Any).status != RTU_Status::PortLost) return 11;
        DEV_ModuleExit();
        return 1;
    });
    ASSERT_EQ(support::exit_code(run.wait(5s)), 1) << run.err;
    support::Child next([] {
        if (!port::drop_privileges()) return 10;
        return open(fake::port_path().c_str(), O_RDWR | O_NOCTTY) >= 0 ? 0 : 11;
    });
    EXPECT_EQ(support::exit_code(next.wait(5s)), 0);
}

// A port that fails in the exchange is a value, not the end of the process:
// PortLost with the reason, and TXDEN_1 back at receive. A silence is no
// such failure.
TEST_F(DeviceLayer, DeadPortIsToldByTheExchange) {
    struct Case {
        const char *name;
        std::function<void()> fault;
        RTU_Status status;
        int error;
        std::string lost;
    };
    const Case cases[] = {
        {"hang-up", fake::hang_up_port, RTU_Status::PortLost, 0, "the line hung up"},
        {"EIO", [] { fake::fail_serial_calls(EIO); }, RTU_Status::PortLost, EIO, ""},
        {"time-out", [] {}, RTU_Status::Timeout, 0, ""},
        {"the direction line fails",
         [] { fake::fail_board("klx74b: GPIO line 27 of /dev/gpiochip0: cannot drive it low: Input/output error"); },
         RTU_Status::PortLost, 0, "klx74b: GPIO line 27 of /dev/gpiochip0: cannot drive it low: Input/output error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::fresh_line();
        TXDEN_1 = 27;
        ASSERT_EQ(port::init_port().result, 0);
        c.fault();
        const UBYTE query[] = {0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01, 0xA1, 0xD7};
        std::array<UBYTE, 7> answer{};
        const RTU_Answer result = RTU_Exchange(query, answer, RTU_Responder::Any);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.lost != nullptr ? std::string(result.lost) : "", c.lost);
        EXPECT_EQ(fake::pin_level(27), 1);
        DEV_ModuleExit();
    }
}

}  // namespace

// The project's own board library: its serial calls over a pseudo-terminal
// pair, its GPIO set-up in child processes with a made-up /dev and device tree.
#include <fcntl.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <linux/capability.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <wiringPi.h>
#include <wiringSerial.h>

#include "support.h"

// A GPIO chip for machines that have none: every ioctl of this test program
// goes to the kernel, except that a file whose name ends in "labelless-chip"
// answers the chip's information as a chip without a label would (the board
// library is linked into this program, so its calls come here too).
namespace {
constexpr std::string_view kLabellessChip = "labelless-chip";
bool is_labelless_chip(int fd) {
    std::array<char, 512> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target.data(), target.size() - 1);
    return n > 0 && std::string_view(target.data(), static_cast<std::size_t>(n)).ends_with(kLabellessChip);
}
}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request == GPIO_GET_CHIPINFO_IOCTL && is_labelless_chip(fd)) {
        gpiochip_info info{};
        std::strcpy(info.name, "gpiochip7");
        info.lines = 32;
        std::memcpy(arg, &info, sizeof info);
        return 0;
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

// Every sleep of this test program is counted, then slept: the board
// library's settling pauses among them.
namespace {
int sleeps_begun = 0;
}  // namespace

extern "C" int nanosleep(const timespec *request, timespec *remaining) {
    ++sleeps_begun;
    const int err = clock_nanosleep(CLOCK_REALTIME, 0, request, remaining);
    if (err == 0) return 0;
    errno = err;
    return -1;
}

namespace {

using namespace std::chrono_literals;
using support::Bytes;

// The sleeps that call began.
template <typename Call>
int sleeps_in(Call call) {
    const int before = sleeps_begun;
    call();
    return sleeps_begun - before;
}

class OwnBoardSerial : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(pty_.master, 0);
        fd_ = serialOpen(pty_.slave_path.c_str(), 9600);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { serialClose(fd_); }
    support::Pty pty_;
    int fd_ = -1;
};

TEST_F(OwnBoardSerial, OpensRaw8N1WithATenSecondRead) {
    termios t{};
    ASSERT_EQ(tcgetattr(fd_, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0U);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0U);
    EXPECT_EQ(t.c_oflag & OPOST, 0U);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IXON), 0U);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 100);
    // Not opened as the controlling terminal, and reads block.
    EXPECT_EQ(fcntl(fd_, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(OwnBoardSerial, EveryByteValuePassesBothWays) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    for (std::uint8_t b : all) serialPutchar(fd_, b);
    EXPECT_EQ(support::read_for(pty_.master, 256, 2s), all);

    support::write_bytes(pty_.master, all);
    Bytes received;
    for (int i = 0; i < 256; ++i) received.push_back(static_cast<std::uint8_t>(serialGetchar(fd_)));
    EXPECT_EQ(received, all);
}

TEST_F(OwnBoardSerial, FlushDiscardsPendingInput) {
    support::write_bytes(pty_.master, {0x01, 0x02, 0x03});
    ASSERT_TRUE(support::wait_pending(fd_, 3, 5s)) << "the bytes to flush arrive";
    serialFlush(fd_);
    support::write_bytes(pty_.master, {0x5A});
    EXPECT_EQ(serialGetchar(fd_), 0x5A);
}

TEST_F(OwnBoardSerial, ReadWithNothingSentTimesOut) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(serialGetchar(fd_), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s) << "VTIME 100: ten seconds";
}

TEST(OwnBoardSerialOpen, Failures) {
    errno = 0;
    EXPECT_EQ(serialOpen("/nonexistent/ttySC1", 9600), -1);
    EXPECT_EQ(errno, ENOENT);
    support::Pty pty;
    for (int baud : {0, 49, 12345, 460800, -9600}) EXPECT_EQ(serialOpen(pty.slave_path.c_str(), baud), -2) << baud;
    for (int baud : {50, 134, 57600, 230400}) {
        const int fd = serialOpen(pty.slave_path.c_str(), baud);
        EXPECT_GE(fd, 0) << baud;
        serialClose(fd);
    }
}

// Every open settles; the reopen of a terminal held open all along only
// where it sets the line anew: another speed, or settings that someone
// changed meanwhile.
TEST(OwnBoardSerialOpen, AReopenSettlesOnlyWhereItChangesTheLine) {
    support::Pty pty;
    const char *path = pty.slave_path.c_str();
    int held = -1;
    EXPECT_EQ(sleeps_in([&] { held = serialOpen(path, 9600); }), 1);
    ASSERT_GE(held, 0);
    struct Case {
        const char *name;
        int baud;
        bool alter;  // VTIME changed on the held descriptor first
        int sleeps;
    };
    const Case cases[] = {
        {"the same speed", 9600, false, 0},
        {"another speed", 19200, false, 1},
        {"that speed again", 19200, false, 0},
        {"settings changed meanwhile", 19200, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.alter) {
            termios t{};
            ASSERT_EQ(tcgetattr(held, &t), 0);
            t.c_cc[VTIME] = 5;
            ASSERT_EQ(tcsetattr(held, TCSANOW, &t), 0);
        }
        int fd = -1;
        EXPECT_EQ(sleeps_in([&] { fd = serialReopen(path, c.baud); }), c.sleeps);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(t.c_cc[VTIME], 100) << "set up as serialOpen sets it";
        serialClose(fd);
    }
    int fd = -1;
    EXPECT_EQ(sleeps_in([&] { fd = serialOpen(path, 19200); }), 1) << "an open settles whatever it finds";
    serialClose(fd);
    serialClose(held);
}

// Something that is no terminal is no port: refused, with nothing left open.
TEST(OwnBoardSerialOpen, NoTerminalIsRefused) {
    support::TempDir dir;
    const std::string file = dir.file("file", "");
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int descriptors = support::open_descriptor_count();
    // /dev/urandom answers the terminal calls with EINVAL, /dev/zero with
    // ENOTTY: the reason is the same for both.
    for (const std::string &path : {file, fifo, std::string("/dev/null"), std::string("/dev/urandom")}) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_EQ(serialOpen(path.c_str(), 9600), -1);
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_EQ(support::open_descriptor_count(), descriptors);
    }
    EXPECT_EQ(support::read_file(file), "") << "nothing written to the file";
}

// --- GPIO set-up ---------------------------------------------------------------
//
// Each case runs in a child process with private mounts: a /dev of its own
// holding only the case's entries, and a /sys whose device tree names a
// Raspberry Pi or nothing. The host needs no GPIO chip: what is checked is how
// the library finds one, and what it says when it cannot.

enum class Entry {
    NotAChip,   // a readable file: it opens, and the chip ioctl refuses it
    Forbidden,  // a file the user may not open
    Labelless,  // a GPIO chip without a label (name it "...labelless-chip")
};

struct GpioWorld {
    bool raspberry_pi = false;
    std::vector<std::pair<std::string, Entry>> dev;  // names in /dev
    std::optional<std::string> chip_variable;        // KLX74B_GPIOCHIP; nullopt: unset
};

constexpr char kPiModel[] = "Raspberry Pi 3 Model B Rev 1.2";  // with its NUL, as the kernel has it

// Without capabilities, root too is refused a file by its mode.
bool drop_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> none{};
    return syscall(SYS_capset, &header, none.data()) == 0;
}

// Builds the world, then runs body; 77 when the system allows no private mounts.
int in_world(const GpioWorld &world, const std::function<int()> &body) {
    std::string why;
    if (!support::enter_private_mounts(&why)) {
        std::printf("SKIP %s\n", why.c_str());
        return 77;
    }
    if (!support::mount_tmpfs("/dev") || !support::mount_tmpfs("/sys")) return 78;
    for (const auto &[name, entry] : world.dev) {
        const std::string path = "/dev/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY, entry == Entry::Forbidden ? 0000 : 0644);
        if (fd < 0) return 78;
        close(fd);
    }
    if (world.raspberry_pi) {
        std::filesystem::create_directories("/sys/firmware/devicetree/base");
        std::ofstream("/sys/firmware/devicetree/base/model").write(kPiModel, sizeof kPiModel);
    }
    if (world.chip_variable) {
        setenv("KLX74B_GPIOCHIP", world.chip_variable->c_str(), 1);
    } else {
        unsetenv("KLX74B_GPIOCHIP");
    }
    if (!drop_capabilities()) return 78;
    return body();
}

// The set-up's result on stdout, its messages on stderr.
std::unique_ptr<support::Child> set_up_in(const GpioWorld &world) {
    return std::make_unique<support::Child>([world] {
        return in_world(world, [] {
            std::printf("%d\n", wiringPiSetupGpio());
            return 0;
        });
    });
}

const std::string kNotice =
    "klx74b: no Raspberry Pi GPIO controller here: the pins are held in memory, no line is driven\n";
const std::string kNoController =
    "klx74b: no GPIO controller of this Raspberry Pi among /dev/gpiochip* (known: pinctrl-bcm2835, "
    "pinctrl-bcm2711, pinctrl-rp1); KLX74B_GPIOCHIP names another chip\n";
const std::string kForbidden =
    "klx74b: cannot open GPIO chip /dev/gpiochip0: Permission denied (the user needs to be in the group gpio)\n";

TEST(OwnBoardGpio, WithoutAControllerAPcHoldsThePinsInMemoryAfterOneNotice) {
    const GpioWorld worlds[] = {
        {false, {}, std::nullopt},
        {false, {{"gpiochip0", Entry::NotAChip}, {"gpiochip1", Entry::Forbidden}}, std::nullopt},
        {false, {}, ""},  // an empty variable is no choice
    };
    for (const GpioWorld &world : worlds) {
        SCOPED_TRACE(world.dev.size());
        support::Child child([world] {
            return in_world(world, [] {
                std::printf("%d %d\n", wiringPiSetupGpio(), wiringPiSetupGpio());
                // Told by the library, printed by its caller.
                if (const char *notice = boardNotice(); notice != nullptr) std::fprintf(stderr, "%s\n", notice);
                pinMode(27, OUTPUT);
                digitalWrite(27, HIGH);
                const int high = digitalRead(27);
                digitalWrite(27, LOW);
                const int low = digitalRead(27);
                digitalWrite(1000, HIGH);  // no such pin: ignored
                std::printf("%d %d %d\n", high, low, digitalRead(1000));
                return 0;
            });
        });
        const int status = child.wait(5s);
        if (support::exit_code(status) == 77) GTEST_SKIP() << child.out;
        EXPECT_EQ(support::exit_code(status), 0);
        EXPECT_EQ(child.out, "0 0\n1 0 0\n") << "set up twice, what was written is read back";
        EXPECT_EQ(child.err, kNotice) << "one notice";
    }
}

TEST(OwnBoardGpio, SetUpFailuresNameTheChipAndTheReason) {
    struct Case {
        const char *name;
        GpioWorld world;
        std::string err;  // the whole line, or its start when it ends in ": "
    };
    const Case cases[] = {
        {"a Raspberry Pi without chips", {true, {}, std::nullopt}, kNoController},
        {"a Raspberry Pi with no controller among its chips",
         {true, {{"gpiochip0", Entry::NotAChip}}, std::nullopt},
         kNoController},
        // The lowest number is named, whatever order the folder lists them in.
        {"a Raspberry Pi whose chips the user may not open",
         {true,
          {{"gpiochip0", Entry::Forbidden}, {"gpiochip10", Entry::Forbidden}, {"gpiochip2", Entry::Forbidden}},
          std::nullopt},
         kForbidden},
        {"the named chip is missing",
         {false, {}, "/dev/gpiochip9"},
         "klx74b: cannot open GPIO chip /dev/gpiochip9: No such file or directory\n"},
        {"the named chip is forbidden", {false, {{"gpiochip0", Entry::Forbidden}}, "/dev/gpiochip0"}, kForbidden},
        // The reason is the kernel's (or an emulator's) answer to the ioctl.
        {"the named file is no GPIO chip",
         {true, {{"gpiochip0", Entry::NotAChip}}, "/dev/gpiochip0"},
         "klx74b: /dev/gpiochip0 is not a GPIO chip: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto child = set_up_in(c.world);
        const int status = child->wait(5s);
        if (support::exit_code(status) == 77) GTEST_SKIP() << child->out;
        EXPECT_EQ(support::exit_code(status), 0);
        EXPECT_EQ(child->out, "-1\n");
        if (c.err.ends_with(": ")) {
            EXPECT_TRUE(child->err.starts_with(c.err)) << child->err;
            EXPECT_GT(child->err.size(), c.err.size() + 1) << "a reason follows";
            EXPECT_EQ(child->err.find('\n'), child->err.size() - 1) << "one line: " << child->err;
        } else {
            EXPECT_EQ(child->err, c.err);
        }
    }
}

// A chip named by KLX74B_GPIOCHIP is taken whatever its label, an empty one
// too.
TEST(OwnBoardGpio, NamedChipIsTakenWhateverItsLabel) {
    const GpioWorld world{true, {{"labelless-chip", Entry::Labelless}}, "/dev/labelless-chip"};
    auto child = set_up_in(world);
    const int status = child->wait(5s);
    if (support::exit_code(status) == 77) GTEST_SKIP() << child->out;
    EXPECT_EQ(support::exit_code(status), 0);
    EXPECT_EQ(child->out, "0\n");
    EXPECT_EQ(child->err, "");
}

// Whatever KLX74B_GPIOCHIP holds, each message is one line that names it
// readably (control characters escaped, a long value cut with "...") and
// ends in the reason.
TEST(OwnBoardGpio, OddChipNamesAreShownOnOneLine) {
    constexpr std::size_t kShown = 120;  // the longest path a message shows
    const std::string deep = "/dev/" + [] {
        std::string folders;
        while (folders.size() < 300) folders += "folder/";
        return folders;
    }();
    const std::string deep_chip = deep + "labelless-chip";
    const std::string cut = deep.substr(0, kShown - 3) + "...";
    struct Case {
        const char *name;
        GpioWorld world;
        std::string err;  // the whole line, or its start when it ends in ": "
    };
    const Case cases[] = {
        {"a newline",
         {false, {}, "/dev/gpio\nchip0"},
         "klx74b: cannot open GPIO chip /dev/gpio\\nchip0: No such file or directory\n"},
        {"a tab, a carriage return, an escape and a backslash",
         {false, {}, "/dev/a\tb\rc\x1b[2Jd\\e"},
         "klx74b: cannot open GPIO chip /dev/a\\tb\\rc\\x1b[2Jd\\\\e: No such file or directory\n"},
        {"a control character in a file that is no chip",
         {false,
          {{"not\x01"
            "chip",
            Entry::NotAChip}},
          "/dev/not\x01"
          "chip"},
         "klx74b: /dev/not\\x01chip is not a GPIO chip: "},
        {"exactly as long as is shown",
         {false, {}, "/dev/" + std::string(kShown - 5, 'c')},
         "klx74b: cannot open GPIO chip /dev/" + std::string(kShown - 5, 'c') + ": No such file or directory\n"},
        {"300 characters",
         {false, {}, deep + "gpiochip0"},
         "klx74b: cannot open GPIO chip " + cut + ": No such file or directory\n"},
        {"300 characters, no chip",
         {false, {{deep.substr(5) + "file", Entry::NotAChip}}, deep + "file"},
         "klx74b: " + cut + " is not a GPIO chip: "},
        // Taken as a chip, it cannot serve a line: the line's message names
        // the chip as shortened.
        {"300 characters, a chip",
         {false, {{deep_chip.substr(5), Entry::Labelless}}, deep_chip},
         "klx74b: GPIO line 27 of " + cut + ": cannot make it an output: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        support::Child child([world = c.world] {
            return in_world(world, [] {
                if (wiringPiSetupGpio() != 0) return 1;
                pinMode(27, OUTPUT);
                // A failed pin call is kept for the caller, who prints it.
                if (const char *failure = boardFailure(); failure != nullptr) {
                    std::fprintf(stderr, "%s\n", failure);
                    return 1;
                }
                return 2;
            });
        });
        const int status = child.wait(5s);
        if (support::exit_code(status) == 77) GTEST_SKIP() << child.out;
        EXPECT_EQ(support::exit_code(status), 1);
        if (c.err.ends_with(": ")) {
            EXPECT_TRUE(child.err.starts_with(c.err)) << child.err;
            EXPECT_GT(child.err.size(), c.err.size() + 1) << "a reason follows";
        } else {
            EXPECT_EQ(child.err, c.err);
        }
        EXPECT_EQ(child.err.find('\n'), child.err.size() - 1) << "one line: " << child.err;
    }
}

// A terminal named as the chip is refused as no chip, and does not become
// the controlling terminal of a program that has none (a service), whose
// hang-up would then end it.
TEST(OwnBoardGpio, TerminalNamedAsTheChipIsNoControllingTerminal) {
    support::Pty pty;
    ASSERT_GE(pty.master, 0);
    support::Child child([&pty] {
        if (setsid() < 0) return 10;  // a new session, without a terminal
        setenv("KLX74B_GPIOCHIP", pty.slave_path.c_str(), 1);
        const int result = wiringPiSetupGpio();
        const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        std::printf("%d %s\n", result, tty < 0 ? "none" : "controlling terminal");
        return 0;
    });
    EXPECT_EQ(support::exit_code(child.wait(5s)), 0);
    EXPECT_EQ(child.out, "-1 none\n");
    EXPECT_TRUE(child.err.starts_with("klx74b: " + pty.slave_path + " is not a GPIO chip: ")) << child.err;
}

extern "C" void on_alarm(int) {}

TEST(OwnBoardDelay, SleepsOutAnInterruption) {
    struct sigaction action {};
    action.sa_handler = on_alarm;  // no SA_RESTART: the sleep is interrupted
    sigaction(SIGALRM, &action, nullptr);
    itimerval timer{{0, 0}, {0, 20000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    const auto start = std::chrono::steady_clock::now();
    delay(100);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    signal(SIGALRM, SIG_DFL);
}

}  // namespace

// The direct serial driver on pseudo-terminal pairs and on descriptors that
// are not terminals. A pseudo-terminal keeps the speed and the raw flags it is
// given but forces 8 data bits and no parity, so the character format is
// checked in the driver's own record. The C library's tcsetattr reads the
// settings back and may report EINVAL when the data size or the parity bit
// did not take, so on a pseudo-terminal a Set that asks for either can end in
// "tcsetattr fd" and result 0.
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dev_hardware_UART.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using support::Bytes;

termios port_settings(int fd) {
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return t;
}

speed_t port_speed(int fd) {
    const termios t = port_settings(fd);
    return cfgetospeed(&t);
}

bool same_settings(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

class Driver : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(pty_.master, 0);
        DEV_HARDWARE_UART_begin(pty_.slave_path.c_str());
        fd_ = hardware_UART.port_fd;
    }
    void TearDown() override { DEV_HARDWARE_UART_end(); }

    // What Set writes to standard error, and its result.
    std::pair<int, std::string> set(int data, int stop, int parity) {
        testing::internal::CaptureStderr();
        const int result = DEV_HARDWARE_UART_Set(data, stop, parity);
        return {result, testing::internal::GetCapturedStderr()};
    }

    support::Pty pty_;
    int fd_ = -1;
};

TEST_F(Driver, BeginGives9600Raw8N1) {
    const termios t = port_settings(fd_);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 150);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0U);
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR | OCRNL), 0U);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IXON | IXOFF | IXANY | INPCK), 0U);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(UART_Set.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(UART_Set.c_cflag & (PARENB | PARODD | CSTOPB), 0U);
    EXPECT_EQ(cfgetospeed(&UART_Set), B9600);
    EXPECT_EQ(fcntl(fd_, F_GETFL) & O_NONBLOCK, 0) << "blocking reads and writes";
}

// The expected speed of each bit rate comes from the C library's own mapping
// (cfsetspeed takes a bit rate as well as a speed constant) and each code
// from Linux's numbering rule, so a wrong row in the driver's table shows.
TEST_F(Driver, SpeedTableByBitRateOrCode) {
    constexpr std::uint32_t kRates[] = {50,   75,   110,  134,  150,   200,   300,   600,    1200,
                                        1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    // B50 to B38400 are codes 1 to 15; the higher rates go on from 4097.
    constexpr std::uint32_t kLowCodes = 15;
    constexpr std::uint32_t kFirstHighCode = 4097;
    for (std::uint32_t i = 0; i < std::size(kRates); ++i) {
        const std::uint32_t rate = kRates[i];
        const std::uint32_t code = i < kLowCodes ? i + 1 : kFirstHighCode + (i - kLowCodes);
        termios reference{};
        ASSERT_EQ(cfsetspeed(&reference, rate), 0) << rate;
        const speed_t expected = cfgetospeed(&reference);
        ASSERT_EQ(expected, code) << rate;
        for (std::uint32_t key : {rate, code}) {
            DEV_HARDWARE_UART_setBaudrate(key == 9600 || key == 13 ? 50 : 9600);  // start elsewhere
            DEV_HARDWARE_UART_setBaudrate(key);
            const termios t = port_settings(fd_);
            EXPECT_EQ(cfgetospeed(&t), expected) << key;
            EXPECT_EQ(cfgetispeed(&t), expected) << key;
        }
    }
    for (std::uint32_t key : {0U, 16U, 4096U, 4100U, 460800U, 4294967295U}) {
        DEV_HARDWARE_UART_setBaudrate(115200);
        testing::internal::CaptureStderr();
        DEV_HARDWARE_UART_setBaudrate(key);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << key;
        EXPECT_EQ(cfgetospeed(&UART_Set), B9600) << key;
        EXPECT_EQ(port_speed(fd_), B9600) << key;
    }
}

TEST_F(Driver, SetCharacterFormat) {
    struct Case {
        int data, stop, parity;
        tcflag_t size;
        bool parenb, parodd, cstopb, inpck;
    };
    const Case cases[] = {
        {5, 1, 'N', CS5, false, false, false, false}, {6, 1, 'N', CS6, false, false, false, false},
        {7, 1, 'N', CS7, false, false, false, false}, {8, 1, 'N', CS8, false, false, false, false},
        {8, 1, 'n', CS8, false, false, false, false}, {8, 1, 'E', CS8, true, false, false, true},
        {8, 1, 'e', CS8, true, false, false, true},   {7, 2, 'O', CS7, true, true, true, true},
        {7, 1, 'o', CS7, true, true, false, true},    {8, 1, 'S', CS8, false, false, false, true},
        {8, 2, 's', CS8, false, false, true, true},   {8, 2, 'N', CS8, false, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.data << static_cast<char>(c.parity) << c.stop);
        // From a known state: PARODD on, so that each row shows what it changes.
        set(8, 1, 'O');
        ASSERT_NE(port_settings(fd_).c_cflag & PARODD, 0U);
        const auto [result, err] = set(c.data, c.stop, c.parity);
        if (c.size == CS8 && !c.parenb) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(err, "");
        } else if (result == 0) {  // what a pseudo-terminal cannot do
            EXPECT_EQ(err, "tcsetattr fd: Invalid argument\n");
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(UART_Set.c_cflag & CSIZE, c.size);
        EXPECT_EQ((UART_Set.c_cflag & PARENB) != 0, c.parenb);
        EXPECT_EQ((UART_Set.c_cflag & CSTOPB) != 0, c.cstopb);
        EXPECT_EQ((UART_Set.c_iflag & INPCK) != 0, c.inpck);
        // "N" and "S" leave PARODD as it was (on); "E" clears it, "O" sets it.
        const bool parodd_expected = c.parity == 'E' || c.parity == 'e' ? false : true;
        EXPECT_EQ((UART_Set.c_cflag & PARODD) != 0, parodd_expected);
        const termios t = port_settings(fd_);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 150);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0U);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.inpck);
    }
}

TEST_F(Driver, SetRejectsBadArgumentsInOrderAndLeavesThePortAlone) {
    struct Case {
        int data, stop, parity;
        const char *message;
    };
    const Case cases[] = {
        {4, 1, 'N', "Unsupported data size.\n"}, {9, 1, 'N', "Unsupported data size.\n"},
        {4, 0, 'X', "Unsupported data size.\n"}, {8, 1, 'M', "Unsupported parity.\n"},
        {8, 1, 0, "Unsupported parity.\n"},      {7, 1, 'X', "Unsupported parity.\n"},
        {8, 0, 'N', "Unsupported stopbits.\n"},  {8, 3, 'E', "Unsupported stopbits.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_EQ(set(8, 1, 'N').first, 1);
        DEV_HARDWARE_UART_setBaudrate(19200);
        const termios before = port_settings(fd_);
        support::write_bytes(pty_.master, {0x42});
        ASSERT_TRUE(support::wait_pending(fd_, 1, 5s)) << "the byte arrives";
        const auto [result, err] = set(c.data, c.stop, c.parity);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, c.message);
        EXPECT_TRUE(same_settings(port_settings(fd_), before)) << "nothing applied";
        int pending = 0;
        ioctl(fd_, FIONREAD, &pending);
        EXPECT_EQ(pending, 1) << "nothing flushed";
        DEV_HARDWARE_UART_readByte();
    }
    // A failed Set leaves its earlier steps in the record; the next speed
    // change applies them.
    set(8, 1, 'E');  // INPCK on at the port
    EXPECT_EQ(set(7, 1, 'X').first, 0);
    EXPECT_EQ(UART_Set.c_cflag & CSIZE, static_cast<tcflag_t>(CS7)) << "data size step ran";
    EXPECT_NE(UART_Set.c_iflag & INPCK, 0U) << "parity step did not";
    testing::internal::CaptureStderr();
    DEV_HARDWARE_UART_setBaudrate(57600);
    // The speed takes; 7 data bits do not on a pseudo-terminal.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.empty() || err == "tcsetattr fd: Invalid argument\n") << err;
    EXPECT_EQ(port_speed(fd_), B57600);
    EXPECT_EQ(UART_Set.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
}

// Every argument combination Set can be given, against a model of its checks:
// data bits first, then parity, then stop bits, each fault reported alone and
// leaving the port as it was.
TEST_F(Driver, SetOverEveryArgumentCombination) {
    std::vector<int> data_bits = {INT_MIN, -1, 0, 1, 4, 5, 6, 7, 8, 9, 16, 256 + 8, INT_MAX};
    std::vector<int> stop_bits = {INT_MIN, -1, 0, 1, 2, 3, 256 + 1, INT_MAX};
    std::vector<int> parities = {INT_MIN, -1, 256 + 'N', 'N' - 256, INT_MAX};
    for (int c = 0; c < 256; ++c) parities.push_back(c);
    for (int data : data_bits) {
        for (int stop : stop_bits) {
            for (int parity : parities) {
                const termios before = port_settings(fd_);
                const bool data_ok = data >= 5 && data <= 8;
                const bool parity_ok =
                    parity >= 0 && parity < 256 && std::strchr("NnEeOoSs", parity) != nullptr && parity != 0;
                const bool stop_ok = stop == 1 || stop == 2;
                const std::string expected = !data_ok     ? "Unsupported data size.\n"
                                             : !parity_ok ? "Unsupported parity.\n"
                                             : !stop_ok   ? "Unsupported stopbits.\n"
                                                          : "";
                const auto [result, err] = set(data, stop, parity);
                if (!expected.empty()) {
                    ASSERT_EQ(result, 0) << data << " " << stop << " " << parity;
                    ASSERT_EQ(err, expected) << data << " " << stop << " " << parity;
                    ASSERT_TRUE(same_settings(port_settings(fd_), before)) << data << " " << stop << " " << parity;
                } else {
                    // Applied, or refused by the C library's read-back where a
                    // pseudo-terminal cannot take the format.
                    ASSERT_TRUE((result == 1 && err.empty()) ||
                                (result == 0 && err == "tcsetattr fd: Invalid argument\n"))
                        << data << " " << stop << " " << parity << ": " << err;
                    ASSERT_EQ(UART_Set.c_cflag & CSIZE, static_cast<tcflag_t>(data == 5   ? CS5
                                                                              : data == 6 ? CS6
                                                                              : data == 7 ? CS7
                                                                                          : CS8));
                    ASSERT_EQ((UART_Set.c_cflag & CSTOPB) != 0, stop == 2);
                    ASSERT_EQ(UART_Set.c_cc[VMIN], 1);
                    ASSERT_EQ(UART_Set.c_cc[VTIME], 150);
                }
            }
        }
    }
}

TEST_F(Driver, OneReadReturnsWhatIsThere) {
    support::write_bytes(pty_.master, {0x01, 0x02, 0x03});
    ASSERT_TRUE(support::wait_pending(fd_, 3, 5s)) << "the bytes arrive";
    char buffer[10];
    std::memset(buffer, 0x55, sizeof buffer);
    EXPECT_EQ(DEV_HARDWARE_UART_read(buffer, 10), 0);
    EXPECT_EQ(Bytes(buffer, buffer + 10), (Bytes{1, 2, 3, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}));

    support::write_bytes(pty_.master, {0xFF, 0x00});
    EXPECT_EQ(DEV_HARDWARE_UART_readByte(), 255);
    EXPECT_EQ(DEV_HARDWARE_UART_readByte(), 0);

    EXPECT_EQ(DEV_HARDWARE_UART_writeByte(0x0D), 0);
    const char block[] = {0x03, 0x11, 0x13, 0x0A};
    EXPECT_EQ(DEV_HARDWARE_UART_write(block, 4), 0);
    EXPECT_EQ(support::read_for(pty_.master, 5, 1s), (Bytes{0x0D, 0x03, 0x11, 0x13, 0x0A}));
}

// The failure is told and returned as the driver's state: closed, port_fd
// negative; nothing afterwards touches a descriptor, and only the caller
// ends the process if it must.
TEST(DriverOpen, MissingDeviceIsToldAndLeavesTheDriverClosed) {
    support::Child child([] {
        DEV_HARDWARE_UART_begin("/nonexistent/ttyS9");
        if (hardware_UART.port_fd >= 0) return 10;
        if (DEV_HARDWARE_UART_Set(8, 1, 'N') != 0) return 11;
        DEV_HARDWARE_UART_end();
        return 0;
    });
    const int status = child.wait(5s);
    EXPECT_EQ(support::exit_code(status), 0);
    EXPECT_EQ(child.err, "Failed to open UART device.\n: No such file or directory\n");
    EXPECT_EQ(child.out, "");
}

// A FIFO opened read-write: not a terminal, and a write to it blocks once its
// 64 KiB are full, so a driver that looped over partial writes would hang.
TEST(DriverOnAFifo, OneSystemCallEachAndTerminalCallsReported) {
    support::TempDir dir;
    const std::string fifo = dir.path() + "/line";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    support::Child child([&] {
        DEV_HARDWARE_UART_begin(fifo.c_str());
        std::fprintf(stderr, "--\n");
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigaction(SIGALRM, &action, nullptr);  // no SA_RESTART: interrupts the write
        alarm(1);
        static char big[100000];
        DEV_HARDWARE_UART_write(big, sizeof big);
        int queued = 0;
        ioctl(hardware_UART.port_fd, FIONREAD, &queued);
        std::printf("%d\n", queued);
        char buffer[8] = {};
        DEV_HARDWARE_UART_read(buffer, sizeof buffer);
        std::printf("%d\n", DEV_HARDWARE_UART_Set(8, 1, 'N'));
        DEV_HARDWARE_UART_end();
        return 0;
    });
    const int status = child.wait(10s);
    EXPECT_EQ(support::exit_code(status), 0) << "a partial write is not repeated";
    EXPECT_EQ(child.out, "65536\n0\n");
    EXPECT_EQ(child.err,
              "tcsetattr fd: Inappropriate ioctl for device\n"
              "tcgetattr fd: Inappropriate ioctl for device\n"
              "--\n"
              "tcgetattr fd: Inappropriate ioctl for device\n");
}

// Before begin and after end, the number in port_fd is not the driver's:
// nothing may touch whatever file has it.
TEST(DriverClosed, TouchesNoDescriptorBeforeBeginOrAfterEnd) {
    support::Child child([] {
        auto exercise = [](const std::string &when, int fd, int master) {
            const termios before = port_settings(fd);
            support::write_bytes(master, {0x42});
            CHILD_CHECK(support::wait_pending(fd, 1, 5s), when + ": the byte arrives");
            DEV_HARDWARE_UART_setBaudrate(115200);
            CHILD_CHECK(DEV_HARDWARE_UART_Set(7, 2, 'E') == 0, when);
            DEV_HARDWARE_UART_writeByte(0x01);
            const char block[] = {0x02, 0x03};
            DEV_HARDWARE_UART_write(block, 2);
            CHILD_CHECK(DEV_HARDWARE_UART_readByte() == 0, when);
            char buffer[4] = {};
            DEV_HARDWARE_UART_read(buffer, 4);
            CHILD_CHECK(buffer[0] == 0, when + ": nothing read");
            DEV_HARDWARE_UART_end();
            CHILD_CHECK(fcntl(fd, F_GETFD) >= 0, when + ": still open");
            CHILD_CHECK(same_settings(port_settings(fd), before), when + ": settings untouched");
            int pending = 0;
            ioctl(fd, FIONREAD, &pending);
            CHILD_CHECK(pending == 1, when + ": input neither read nor flushed");
            CHILD_CHECK(support::read_for(master, 1, 100ms).empty(), when + ": nothing written");
        };
        support::Pty stdin_pty;
        support::make_raw(stdin_pty.slave);
        dup2(stdin_pty.slave, 0);
        exercise("before begin", 0, stdin_pty.master);

        support::Pty port;
        DEV_HARDWARE_UART_begin(port.slave_path.c_str());
        const int old_fd = hardware_UART.port_fd;
        DEV_HARDWARE_UART_end();
        support::Pty reuse;  // its master takes the lowest free number
        if (!CHILD_CHECK(reuse.master == old_fd, "the freed descriptor number is reused")) return 0;
        exercise("after end", reuse.master, reuse.slave);
        return 0;
    });
    const int status = child.wait(10s);
    EXPECT_EQ(support::exit_code(status), 0);
    EXPECT_EQ(child.err, "") << "nothing printed while closed";
}

}  // namespace

// The board library's stand-in over a pseudo-terminal pair.
#include <fcntl.h>
#include <cerrno>
#include <chrono>
#include <csignal>

#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <wiringPi.h>
#include <wiringSerial.h>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using support::Bytes;

// Opens the slave end of a pseudo-terminal through the library for each test; the test plays the
// device on the wire by reading and writing pty_.master.
class StandInSerial : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use fd_
        // without checking it again.
        ASSERT_GE(pty_.master, 0);
        fd_ = serialOpen(pty_.slave_path.c_str(), 9600);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { serialClose(fd_); }
    support::Pty pty_;
    int fd_ = -1;
};

TEST_F(StandInSerial, OpensRaw8N1WithATenSecondRead) {
    // The settings are read back from the terminal, so the checks see what took effect and not
    // what was asked for.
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
    // With VMIN 0, a read returns as soon as a byte is there, or with nothing once VTIME runs out;
    // VTIME counts tenths of a second, so 100 is ten seconds.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 100);
    // Not opened as the controlling terminal, and reads block.
    EXPECT_EQ(fcntl(fd_, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(StandInSerial, EveryByteValuePassesBothWays) {
    Bytes all(256);
    // The values include 0x03, 0x0D, 0x11 and 0x13, which a terminal not in raw mode may turn into
    // signals, translate or take as flow control.
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    for (std::uint8_t b : all) serialPutchar(fd_, b);
    EXPECT_EQ(support::read_for(pty_.master, 256, 2s), all);

    support::write_bytes(pty_.master, all);
    Bytes received;
    for (int i = 0; i < 256; ++i) received.push_back(static_cast<std::uint8_t>(serialGetchar(fd_)));
    EXPECT_EQ(received, all);
}

TEST_F(StandInSerial, FlushDiscardsPendingInput) {
    support::write_bytes(pty_.master, {0x01, 0x02, 0x03});
    // Gives the three bytes time to reach the input queue; a flush that ran before them would have
    // nothing to discard.
    usleep(20000);
    serialFlush(fd_);
    support::write_bytes(pty_.master, {0x5A});
    // Input is read in order, so a byte that survived the flush would come out here before 0x5A.
    EXPECT_EQ(serialGetchar(fd_), 0x5A);
}

TEST_F(StandInSerial, ReadWithNothingSentTimesOut) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(serialGetchar(fd_), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s) << "VTIME 100: ten seconds";
}

TEST(StandInSerialOpen, Failures) {
    // Cleared first, so that the ENOENT below can only come from this call.
    errno = 0;
    EXPECT_EQ(serialOpen("/nonexistent/ttySC1", 9600), -1);
    EXPECT_EQ(errno, ENOENT);
    support::Pty pty;
    // A rate that is not supported gives -2, apart from the -1 of a failed open. 49 lies just
    // below the lowest accepted rate, 50, and 460800 above 230400, the highest one tried below.
    for (int baud : {0, 49, 12345, 460800, -9600}) EXPECT_EQ(serialOpen(pty.slave_path.c_str(), baud), -2) << baud;
    for (int baud : {50, 134, 57600, 230400}) {
        const int fd = serialOpen(pty.slave_path.c_str(), baud);
        EXPECT_GE(fd, 0) << baud;
        serialClose(fd);
    }
}

// Something that is no terminal is no port: refused, with nothing left open.
TEST(StandInSerialOpen, NoTerminalIsRefused) {
    support::TempDir dir;
    const std::string file = dir.file("file", "");
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Counted after the file and the FIFO are made, so that a descriptor left open by a refused
    // serialOpen shows as a difference.
    const int descriptors = support::open_descriptor_count();
    // A regular file, a FIFO and a character device: all three exist, so the refusal has to come
    // from the terminal check, hence ENOTTY.
    for (const std::string &path : {file, fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_EQ(serialOpen(path.c_str(), 9600), -1);
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_EQ(support::open_descriptor_count(), descriptors);
    }
    EXPECT_EQ(support::read_file(file), "") << "nothing written to the file";
}

TEST(StandInGpio, RemembersWhatWasWritten) {
    EXPECT_EQ(wiringPiSetupGpio(), 0);
    pinMode(27, OUTPUT);
    digitalWrite(27, HIGH);
    EXPECT_EQ(digitalRead(27), HIGH);
    digitalWrite(27, LOW);
    EXPECT_EQ(digitalRead(27), LOW);
    digitalWrite(1000, HIGH);  // no such pin: ignored
    EXPECT_EQ(digitalRead(1000), LOW);
}

// Does nothing, but has to be installed: the default action of SIGALRM would end the test process.
extern "C" void on_alarm(int) {}

TEST(StandInDelay, SleepsOutAnInterruption) {
    struct sigaction action {};
    action.sa_handler = on_alarm;  // no SA_RESTART: the sleep is interrupted
    sigaction(SIGALRM, &action, nullptr);
    // The zero interval makes the timer fire once, after 20000 microseconds, which is 20 ms into
    // the 100 ms delay.
    itimerval timer{{0, 0}, {0, 20000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    const auto start = std::chrono::steady_clock::now();
    delay(100);
    // A delay that gave up at the signal would be back after about 20 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    signal(SIGALRM, SIG_DFL);
}

}  // namespace

// The device layer against the fake board: the platform check, pins, the
// serial open and the shutdown.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include <wiringPi.h>
#include "DEV_Config.h"
#include "DEV_Config_internal.h"
#include "fake_board.h"
#include "support.h"

namespace {

using fake::Call;

class DeviceLayer : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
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
    };
    support::TempDir dir;
    const int descriptors = support::open_descriptor_count();
    for (const PlatformCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("issue", c.contents);
        support::StdoutCapture capture;
        const int result = DEV_Equipment_Testing_At(path.c_str());
        EXPECT_EQ(capture.finish(), "Current environment: " + c.console);
        EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(support::open_descriptor_count(), descriptors) << "the issue file is closed";
}

TEST_F(DeviceLayer, PlatformCheckWithoutAFile) {
    support::TempDir dir;
    support::StdoutCapture capture;
    EXPECT_EQ(DEV_Equipment_Testing_At((dir.path() + "/none").c_str()), -1);
    EXPECT_EQ(capture.finish(), "Current environment: ");
}

TEST_F(DeviceLayer, PinModes) {
    DEV_GPIO_Mode(5, 0);
    EXPECT_EQ(fake::pin_mode(5), 0);
    EXPECT_EQ(fake::pin_pull(5), 2);
    for (unsigned mode : {1U, 2U, 65535U}) {
        fake::reset();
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
              "       0 open 9600 7\n");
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
        fake::queue_open_result(c.first, ENOENT);
        fake::queue_open_result(c.second, ENOENT);
        support::StdoutCapture capture;
        testing::internal::CaptureStderr();
        EXPECT_EQ(DEV_UART_Init("/dev/ttySC1"), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(capture.finish(), c.console);
        EXPECT_EQ(err, "klx74b: cannot open /dev/ttySC1: No such file or directory\n");
        int opens = 0;
        for (const fake::Event &e : fake::log()) opens += e.call == Call::Open;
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

}  // namespace

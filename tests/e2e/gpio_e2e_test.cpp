// The real klx74b's GPIO set-up in the sandbox, whose /dev has no GPIO chip:
// on a machine that is no Raspberry Pi the pins stay in memory after one
// notice; a chip named by KLX74B_GPIOCHIP that cannot serve, or a Raspberry Pi
// without its controller, stops the program before it opens the serial port.
#include <cstdlib>

#include "harness.h"

namespace e2e {
namespace {

const std::string kNotice =
    "klx74b: no Raspberry Pi GPIO controller here: the pins are held in memory, no line is driven\n";

// The variable for the program started meanwhile (the child inherits it).
class ChipVariable {
public:
    explicit ChipVariable(const char *value) { setenv("KLX74B_GPIOCHIP", value, 1); }
    ~ChipVariable() { unsetenv("KLX74B_GPIOCHIP"); }
    ChipVariable(const ChipVariable &) = delete;
    ChipVariable &operator=(const ChipVariable &) = delete;
};

TEST_F(EndToEnd, WithoutAGpioChipTheProgramRunsAfterOneNotice) {
    start_sim({"--address", "7", "--raw", "800"});
    start_program();
    ASSERT_TRUE(await("set addr to 9\r\n", 15s));
    EXPECT_EQ(support::exit_code(interrupt()), 0);
    EXPECT_EQ(program_->out, kStartup + cycle_text(7, "1.00000", 8) + cycle_text(8, "1.00000", 9) + kStopLine);
    EXPECT_EQ(program_->err, kNotice);
}

TEST_F(EndToEnd, ANamedChipThatCannotServeStopsTheProgramBeforeTheLine) {
    struct Case {
        const char *chip;
        std::string err;  // the line, or its start when it ends in ": "
    };
    const Case cases[] = {
        {"/dev/gpiochip0", "klx74b: cannot open GPIO chip /dev/gpiochip0: No such file or directory\n"},
        // The reason is the kernel's (or an emulator's) answer to the ioctl.
        {"/dev/null", "klx74b: /dev/null is not a GPIO chip: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chip);
        start_sim({});
        {
            const ChipVariable variable(c.chip);
            start_program();
        }
        const int status = program_->wait(5s);
        EXPECT_EQ(support::exit_code(status), 1);
        EXPECT_EQ(program_->out, "set wiringPi lib failed\t!!! \r\n");
        if (c.err.ends_with(": ")) {
            EXPECT_TRUE(program_->err.starts_with(c.err)) << program_->err;
            EXPECT_EQ(program_->err.find('\n'), program_->err.size() - 1) << "one line: " << program_->err;
        } else {
            EXPECT_EQ(program_->err, c.err);
        }
        EXPECT_TRUE(stop_sim().empty()) << "nothing sent";
        EXPECT_EQ(sim_log().find("port opened"), std::string::npos) << sim_log();
    }
}

// A Raspberry Pi whose GPIO controller is missing (here: a /dev without
// chips) must not run on undriven lines: the set-up fails, and the serial
// port is never opened.
TEST_F(EndToEnd, ARaspberryPiWithoutItsGpioControllerStopsBeforeTheLine) {
    start_sim({});
    start_program({"--model", "Raspberry Pi 3 Model B Rev 1.2"});
    const int status = program_->wait(5s);
    EXPECT_EQ(support::exit_code(status), 1);
    EXPECT_EQ(program_->out, "set wiringPi lib failed\t!!! \r\n");
    EXPECT_EQ(program_->err,
              "klx74b: no GPIO controller of this Raspberry Pi among /dev/gpiochip* (known: pinctrl-bcm2835, "
              "pinctrl-bcm2711, pinctrl-rp1); KLX74B_GPIOCHIP names another chip\n");
    EXPECT_TRUE(stop_sim().empty()) << "nothing sent";
    EXPECT_EQ(sim_log().find("port opened"), std::string::npos) << sim_log();
}

}  // namespace
}  // namespace e2e

// The sysfs GPIO module with its fixed paths, in a private mount namespace in
// which a temporary folder stands at "/sys/class/gpio". Each test runs in a
// child process that builds that world first.
#include <sys/stat.h>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"
#include "sysfs_gpio.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kGpio = "/sys/class/gpio";

void put(const std::string &path, const std::string &contents) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
}

// The fake sysfs: export and unexport, and lines 27 and 1000 exported.
bool build_fake_sysfs(std::string *why) {
    if (!support::enter_private_mounts(why)) return false;
    if (!support::mount_tmpfs("/sys/class")) {
        *why = "cannot mount a tmpfs over /sys/class";
        return false;
    }
    mkdir(kGpio, 0755);
    put("/sys/class/gpio/export", "");
    put("/sys/class/gpio/unexport", "");
    for (const char *line : {"gpio27", "gpio1000"}) {
        const std::string dir = std::string(kGpio) + "/" + line;
        mkdir(dir.c_str(), 0755);
        put(dir + "/direction", "");
        put(dir + "/value", "");
    }
    return true;
}

// Runs body in a child inside the fake sysfs; body checks with CHILD_CHECK
// and returns 0.
void in_fake_sysfs(const std::function<int()> &body) {
    support::Child child([&] {
        std::string why;
        if (!build_fake_sysfs(&why)) {
            std::printf("%s", why.c_str());
            return 77;
        }
        return body();
    });
    const int status = child.wait(30s);
    if (support::exit_code(status) == 77) GTEST_SKIP() << "no private mount namespace: " << child.out;
    EXPECT_EQ(support::exit_code(status), 0) << child.out << child.err;
}

// What the call did to a file that was empty before it: what it wrote there
// and what it returned.
std::string effect_of(const std::string &file, const std::function<int()> &call) {
    put(file, "");
    const int result = call();
    return "wrote \"" + support::read_file(file) + "\", returned " + std::to_string(result);
}

// The effect of a call that wrote exactly text and succeeded.
std::string wrote(const std::string &text) { return "wrote \"" + text + "\", returned 0"; }

TEST(SysfsGpio, WritesExactlyTheBytes) {
    in_fake_sysfs([] {
        const std::pair<int, std::string> numbers[] = {{27, "27"},
                                                       {5, "5"},
                                                       {999, "999"},
                                                       {1000, "1000"},
                                                       {-5, "-5"},
                                                       {512, "512"},
                                                       {2147483647, "2147483647"},
                                                       {-2147483647 - 1, "-2147483648"}};
        for (const auto &[pin, text] : numbers) {
            const std::string exported = effect_of("/sys/class/gpio/export", [pin] { return SYSFS_GPIO_Export(pin); });
            CHILD_CHECK(exported == wrote(text), "export " + text + ": " + exported);
            const std::string unexported =
                effect_of("/sys/class/gpio/unexport", [pin] { return SYSFS_GPIO_Unexport(pin); });
            CHILD_CHECK(unexported == wrote(text), "unexport " + text + ": " + unexported);
        }
        const std::pair<int, std::string> directions[] = {{0, "in"}, {1, "out"}, {2, "out"}, {-1, "out"}};
        for (const auto &[dir, text] : directions) {
            const std::string set =
                effect_of("/sys/class/gpio/gpio27/direction", [dir] { return SYSFS_GPIO_Direction(27, dir); });
            CHILD_CHECK(set == wrote(text), "direction " + std::to_string(dir) + ": " + set);
        }
        const std::pair<int, std::string> levels[] = {{0, "0"}, {1, "1"}, {255, "1"}, {-1, "1"}};
        for (const auto &[level, text] : levels) {
            const std::string set =
                effect_of("/sys/class/gpio/gpio27/value", [level] { return SYSFS_GPIO_Write(27, level); });
            CHILD_CHECK(set == wrote(text), "write " + std::to_string(level) + ": " + set);
        }
        // A line number of four digits reaches its own files.
        const std::string set = effect_of("/sys/class/gpio/gpio1000/value", [] { return SYSFS_GPIO_Write(1000, 1); });
        CHILD_CHECK(set == wrote("1"), "write 1000: " + set);
        return 0;
    });
}

TEST(SysfsGpio, Results) {
    in_fake_sysfs([] {
        // Lines that are not exported, or numbers that name no line.
        for (int pin : {4, -5, 99999}) {
            CHILD_CHECK(SYSFS_GPIO_Direction(pin, 1) == -1, "direction of unexported " + std::to_string(pin));
            CHILD_CHECK(SYSFS_GPIO_Read(pin) == -1, "read of unexported " + std::to_string(pin));
            CHILD_CHECK(SYSFS_GPIO_Write(pin, 1) == -1, "write of unexported " + std::to_string(pin));
        }
        // The kernel refusing the number is not a failure of Export/Unexport.
        support::bind_mount("/dev/full", "/sys/class/gpio/export");
        CHILD_CHECK(SYSFS_GPIO_Export(27) == 0, "export whose write fails");
        // No control file at all: -1, and nothing is created.
        unlink("/sys/class/gpio/unexport");
        CHILD_CHECK(SYSFS_GPIO_Unexport(27) == -1, "unexport without the control file");
        CHILD_CHECK(access("/sys/class/gpio/unexport", F_OK) != 0, "nothing created");
        return 0;
    });
}

TEST(SysfsGpio, ReadParsesAtMostThreeBytes) {
    in_fake_sysfs([] {
        const std::pair<std::string, int> cases[] = {{"1\n", 1},     {"0\n", 0},  {"1", 1},     {"", 0},
                                                     {"12345", 123}, {" 7\n", 7}, {"-1\n", -1}, {"\n\n1", 1},
                                                     {"\n\n\n1", 0}, {"x1\n", 0}};
        for (const auto &[contents, level] : cases) {
            put("/sys/class/gpio/gpio27/value", contents);
            const int got = SYSFS_GPIO_Read(27);
            CHILD_CHECK(got == level, "read of \"" + contents + "\" gave " + std::to_string(got));
        }
        return 0;
    });
}

TEST(SysfsGpio, FailedTransfersReturnMinusOneAndLeakNothing) {
    in_fake_sysfs([] {
        // A write that fails: /dev/full over the files. A read that fails:
        // the value file is a folder, which opens for reading but not reads.
        support::bind_mount("/dev/full", "/sys/class/gpio/gpio27/direction");
        support::bind_mount("/dev/full", "/sys/class/gpio/gpio27/value");
        unlink("/sys/class/gpio/gpio1000/value");
        mkdir("/sys/class/gpio/gpio1000/value", 0755);
        const int before = support::open_descriptor_count();
        for (int i = 0; i < 2000; ++i) {
            const std::string round = "round " + std::to_string(i);
            if (!CHILD_CHECK(SYSFS_GPIO_Direction(27, 0) == -1, round) ||
                !CHILD_CHECK(SYSFS_GPIO_Write(27, 1) == -1, round) || !CHILD_CHECK(SYSFS_GPIO_Read(1000) == -1, round))
                break;
        }
        CHILD_CHECK(support::open_descriptor_count() == before, "descriptors leaked");
        return 0;
    });
}

}  // namespace

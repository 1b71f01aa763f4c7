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

// Runs body in a child inside the fake sysfs; body reports through stdout
// and returns 0 on success.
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

// What the call wrote into a file that was empty before it.
std::string written_by(const std::string &file, const std::function<int()> &call, int *result) {
    put(file, "");
    *result = call();
    return support::read_file(file);
}

int check(bool ok, const std::string &what) {
    if (!ok) std::printf("FAILED: %s\n", what.c_str());
    return ok ? 0 : 1;
}

TEST(SysfsGpio, WritesExactlyTheBytes) {
    in_fake_sysfs([] {
        int failures = 0;
        int result = 0;
        const std::pair<int, std::string> numbers[] = {{27, "27"},
                                                       {5, "5"},
                                                       {999, "999"},
                                                       {1000, "1000"},
                                                       {-5, "-5"},
                                                       {512, "512"},
                                                       {2147483647, "2147483647"},
                                                       {-2147483647 - 1, "-2147483648"}};
        for (const auto &[pin, text] : numbers) {
            failures +=
                check(written_by(
                          "/sys/class/gpio/export", [pin] { return SYSFS_GPIO_Export(pin); }, &result) == text &&
                          result == 0,
                      "export " + text);
            failures +=
                check(written_by(
                          "/sys/class/gpio/unexport", [pin] { return SYSFS_GPIO_Unexport(pin); }, &result) == text &&
                          result == 0,
                      "unexport " + text);
        }
        const std::pair<int, std::string> directions[] = {{0, "in"}, {1, "out"}, {2, "out"}, {-1, "out"}};
        for (const auto &[dir, text] : directions) {
            failures += check(written_by(
                                  "/sys/class/gpio/gpio27/direction", [dir] { return SYSFS_GPIO_Direction(27, dir); },
                                  &result) == text &&
                                  result == 0,
                              "direction " + std::to_string(dir));
        }
        const std::pair<int, std::string> levels[] = {{0, "0"}, {1, "1"}, {255, "1"}, {-1, "1"}};
        for (const auto &[level, text] : levels) {
            failures += check(
                written_by(
                    "/sys/class/gpio/gpio27/value", [level] { return SYSFS_GPIO_Write(27, level); }, &result) == text &&
                    result == 0,
                "write " + std::to_string(level));
        }
        // A line number of four digits reaches its own files.
        failures +=
            check(written_by(
                      "/sys/class/gpio/gpio1000/value", [] { return SYSFS_GPIO_Write(1000, 1); }, &result) == "1",
                  "write 1000");
        return failures;
    });
}

TEST(SysfsGpio, Results) {
    in_fake_sysfs([] {
        int failures = 0;
        // Lines that are not exported, or numbers that name no line.
        for (int pin : {4, -5, 99999}) {
            failures += check(SYSFS_GPIO_Direction(pin, 1) == -1, "direction of unexported " + std::to_string(pin));
            failures += check(SYSFS_GPIO_Read(pin) == -1, "read of unexported " + std::to_string(pin));
            failures += check(SYSFS_GPIO_Write(pin, 1) == -1, "write of unexported " + std::to_string(pin));
        }
        // The kernel refusing the number is not a failure of Export/Unexport.
        support::bind_mount("/dev/full", "/sys/class/gpio/export");
        failures += check(SYSFS_GPIO_Export(27) == 0, "export whose write fails");
        // No control file at all: -1, and nothing is created.
        unlink("/sys/class/gpio/unexport");
        failures += check(SYSFS_GPIO_Unexport(27) == -1, "unexport without the control file");
        failures += check(access("/sys/class/gpio/unexport", F_OK) != 0, "nothing created");
        return failures;
    });
}

TEST(SysfsGpio, ReadParsesAtMostThreeBytes) {
    in_fake_sysfs([] {
        int failures = 0;
        const std::pair<std::string, int> cases[] = {{"1\n", 1},     {"0\n", 0},  {"1", 1},     {"", 0},
                                                     {"12345", 123}, {" 7\n", 7}, {"-1\n", -1}, {"\n\n1", 1},
                                                     {"\n\n\n1", 0}, {"x1\n", 0}};
        for (const auto &[contents, level] : cases) {
            put("/sys/class/gpio/gpio27/value", contents);
            const int got = SYSFS_GPIO_Read(27);
            failures += check(got == level, "read of \"" + contents + "\" gave " + std::to_string(got));
        }
        return failures;
    });
}

TEST(SysfsGpio, FailedTransfersReturnMinusOneAndLeakNothing) {
    in_fake_sysfs([] {
        int failures = 0;
        // A write that fails: /dev/full over the files. A read that fails:
        // the value file is a folder, which opens for reading but not reads.
        support::bind_mount("/dev/full", "/sys/class/gpio/gpio27/direction");
        support::bind_mount("/dev/full", "/sys/class/gpio/gpio27/value");
        unlink("/sys/class/gpio/gpio1000/value");
        mkdir("/sys/class/gpio/gpio1000/value", 0755);
        const int before = support::open_descriptor_count();
        for (int i = 0; i < 2000; ++i) {
            failures += SYSFS_GPIO_Direction(27, 0) != -1;
            failures += SYSFS_GPIO_Write(27, 1) != -1;
            failures += SYSFS_GPIO_Read(1000) != -1;
        }
        failures += check(support::open_descriptor_count() == before, "descriptors leaked");
        return failures;
    });
}

}  // namespace

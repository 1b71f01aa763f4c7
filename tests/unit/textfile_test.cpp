// The Prometheus text file: its content as promtool reads it, its escapes,
// its failures, and its replacement seen by a reader that reads it all the
// while.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support.h"
#include "textfile.h"

namespace {

using namespace std::chrono_literals;

// Builds a reading with a fixed time, so that the file's text can be compared whole. raw and mpa
// are stored as given and not checked against each other; callers keep them in step by raw * 2.5 /
// 2000, as with 800 and 1.0.
PUBLISH_Reading reading_of(UBYTE address, UWORD raw, float mpa) {
    PUBLISH_Reading reading;
    reading.address = address;
    reading.raw = raw;
    reading.pressure_mpa = mpa;
    reading.time = {1798275600, 250000000};  // 2026-12-26T09:00:00.250Z
    return reading;
}

// Four different counts, so that two counters swapped in the output would show: 3 timeouts, 2 CRC
// errors, 1 exception, 4 foreign answers.
const PUBLISH_Failures kFailures{3, 2, 1, 4};

// promtool's verdict on the file: its status and what it said.
struct Verdict {
    // The exit code of the check, or -2 when promtool is not installed, which the macro below
    // turns into a skip.
    int status;
    std::string said;
};

Verdict promtool(const std::string &path) {
    if (access(PROMTOOL_BIN, X_OK) != 0) return {-2, "promtool not installed"};
    // promtool reads the metrics from standard input, so a shell is needed for the redirection.
    support::Child check({"/bin/sh", "-c", std::string(PROMTOOL_BIN) + " check metrics < '" + path + "'"});
    const int status = check.wait(30s);
    // Both streams are joined, so that a lint remark is seen whichever one it is printed to.
    return {support::exit_code(status), check.out + check.err};
}

// A macro because GTEST_SKIP returns from the function it stands in: in a helper it would leave
// the helper and the test would go on. Any output counts as a failure, even with status 0, so lint
// remarks are caught too.
#define EXPECT_PROMTOOL_ACCEPTS(path)                                             \
    do {                                                                          \
        const Verdict verdict = promtool(path);                                   \
        if (verdict.status == -2) GTEST_SKIP() << verdict.said;                   \
        EXPECT_EQ(verdict.status, 0) << verdict.said << support::read_file(path); \
        EXPECT_EQ(verdict.said, "") << "promtool's lint: " << verdict.said;       \
    } while (false)

TEST(Textfile, TheReadingAndTheCountersAsPromtoolReadsThem) {
    support::TempDir dir;
    const std::string path = dir.path() + "/klx74b.prom";
    const PUBLISH_Reading reading = reading_of(1, 800, 1.0F);
    ASSERT_EQ(TEXTFILE_Write(path.c_str(), "/dev/ttySC1", &reading, kFailures), 0);
    // Compared as a whole, so the order of the metrics, their HELP and TYPE lines and the final
    // line feed are all fixed. 1.0 MPa appears as 1000000 Pa, and the 250000000 ns of the reading
    // as .250.
    EXPECT_EQ(support::read_file(path),
              "# HELP klx74b_pressure_pascals Pressure of the last good reading.\n"
              "# TYPE klx74b_pressure_pascals gauge\n"
              "klx74b_pressure_pascals{device=\"/dev/ttySC1\",address=\"1\"} 1000000\n"
              "# HELP klx74b_pressure_raw Raw count of the last good reading (register 0x0000).\n"
              "# TYPE klx74b_pressure_raw gauge\n"
              "klx74b_pressure_raw{device=\"/dev/ttySC1\",address=\"1\"} 800\n"
              "# HELP klx74b_bus_address Bus address that gave the last good reading.\n"
              "# TYPE klx74b_bus_address gauge\n"
              "klx74b_bus_address{device=\"/dev/ttySC1\",address=\"1\"} 1\n"
              "# HELP klx74b_last_reading_timestamp_seconds Unix time of the last good reading.\n"
              "# TYPE klx74b_last_reading_timestamp_seconds gauge\n"
              "klx74b_last_reading_timestamp_seconds{device=\"/dev/ttySC1\",address=\"1\"} 1798275600.250\n"
              "# HELP klx74b_failed_attempts_total Failed attempts on the line since the start, by kind.\n"
              "# TYPE klx74b_failed_attempts_total counter\n"
              "klx74b_failed_attempts_total{device=\"/dev/ttySC1\",address=\"1\",kind=\"timeout\"} 3\n"
              "klx74b_failed_attempts_total{device=\"/dev/ttySC1\",address=\"1\",kind=\"crc\"} 2\n"
              "klx74b_failed_attempts_total{device=\"/dev/ttySC1\",address=\"1\",kind=\"exception\"} 1\n"
              "klx74b_failed_attempts_total{device=\"/dev/ttySC1\",address=\"1\",kind=\"foreign_answer\"} 4\n");
    EXPECT_PROMTOOL_ACCEPTS(path);
}

// The pressure in pascals is exact for every count, up to the register's
// highest: the float's own error stays below the 10 Pa that rounding takes.
TEST(Textfile, PascalsExactForEveryCount) {
    support::TempDir dir;
    const std::string path = dir.path() + "/p.prom";
    // One count is 1250 Pa, so the expected values are raw * 1250, for example 801 * 1250 =
    // 1001250. All are multiples of 10, which is why rounding to 10 Pa loses nothing.
    const struct {
        UWORD raw;
        const char *pascals;
    } cases[] = {{0, "} 0\n"}, {1, "} 1250\n"}, {801, "} 1001250\n"}, {65535, "} 81918750\n"}, {65533, "} 81916250\n"}};
    for (const auto &c : cases) {
        // The product is exact in a float, so only the division rounds. Near 81.9 MPa neighbouring
        // floats are about 7.6 Pa apart, which puts the error below 4 Pa, under the 5 Pa at which
        // rounding to tens would pick the wrong value.
        const PUBLISH_Reading reading = reading_of(5, c.raw, static_cast<float>(c.raw) * 2.5F / 2000.0F);
        ASSERT_EQ(TEXTFILE_Write(path.c_str(), "/dev/ttySC1", &reading, {}), 0);
        const std::string text = support::read_file(path);
        // The brace in the search text passes over the HELP and TYPE lines, where the name is
        // followed by a space.
        const std::string line = text.substr(text.find("klx74b_pressure_pascals{"));
        // The expected text runs from the closing brace to the line feed, so an extra digit or a
        // decimal part would fail too.
        EXPECT_EQ(line.substr(line.find('}'), std::string(c.pascals).size()), c.pascals) << "raw " << c.raw;
    }
}

TEST(Textfile, BeforeTheFirstReadingOnlyTheCountersWithoutAnAddress) {
    support::TempDir dir;
    const std::string path = dir.path() + "/klx74b.prom";
    // A null reading stands for none so far.
    ASSERT_EQ(TEXTFILE_Write(path.c_str(), "/dev/ttyUSB0", nullptr, kFailures), 0);
    const std::string text = support::read_file(path);
    // The pressure metric must be missing altogether, HELP and TYPE lines included, and not be
    // written as 0, which would pass for a measurement.
    EXPECT_EQ(text.find("pascals"), std::string::npos) << text;
    EXPECT_EQ(text.find("address="), std::string::npos) << text;
    EXPECT_NE(text.find("klx74b_failed_attempts_total{device=\"/dev/ttyUSB0\",kind=\"crc\"} 2\n"), std::string::npos)
        << text;
    EXPECT_PROMTOOL_ACCEPTS(path);
}

// A device path is the user's: whatever it holds, the file stays valid.
TEST(Textfile, DeviceLabelEscapedAsTheFormatWants) {
    // Bytes that are not valid UTF-8 become U+FFFD, written EF BF BD: one for the cut character
    // C3, two for the overlong pair C0 AF. Some literals are split before the "b" because it would
    // otherwise be read as another digit of the hex escape.
    const struct {
        const char *what;
        const char *device;
        // The label as it must stand in the file, with C++ escaping on top: the device a"b\c has
        // to appear there as a\"b\\c.
        const char *label;
    } cases[] = {
        {"a double quote and a backslash", "/dev/a\"b\\c", "device=\"/dev/a\\\"b\\\\c\""},
        {"a line feed", "/dev/a\nb", "device=\"/dev/a\\nb\""},
        {"a byte that is no UTF-8",
         "/dev/a\xff"
         "b",
         "device=\"/dev/a\xEF\xBF\xBD"
         "b\""},
        {"a cut multi-byte character", "/dev/a\xC3", "device=\"/dev/a\xEF\xBF\xBD\""},
        {"an overlong form", "/dev/\xC0\xAF", "device=\"/dev/\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"valid UTF-8 kept", "/dev/\xC3\xA9t\xC3\xA9", "device=\"/dev/\xC3\xA9t\xC3\xA9\""},
    };
    support::TempDir dir;
    const std::string path = dir.path() + "/e.prom";
    const PUBLISH_Reading reading = reading_of(7, 800, 1.0F);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(TEXTFILE_Write(path.c_str(), c.device, &reading, kFailures), 0);
        const std::string text = support::read_file(path);
        // The text searched for goes on past the label to the address and the value, so a quote
        // that ended the label early would not match.
        EXPECT_NE(text.find(std::string("klx74b_pressure_raw{") + c.label + ",address=\"7\"} 800\n"), std::string::npos)
            << text;
        EXPECT_PROMTOOL_ACCEPTS(path);
    }
}

TEST(Textfile, ReadableByTheCollectorWhateverTheUmask) {
    support::TempDir dir;
    const std::string path = dir.path() + "/m.prom";
    // With this mask a file created as 0644 would end up as 0600, and a collector running as
    // another user could not read it.
    const mode_t before = umask(077);
    const int result = TEXTFILE_Write(path.c_str(), "/dev/ttySC1", nullptr, kFailures);
    // Put back before the result is checked: the mask belongs to the whole process, and a failed
    // assertion returns at once.
    umask(before);
    ASSERT_EQ(result, 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0644U);
}

// A failure leaves the previous file as it was and no temporary file behind.
TEST(Textfile, FailuresReturnTheErrnoAndLeaveTheOldFile) {
    support::TempDir dir;
    const std::string good = dir.path() + "/good.prom";
    ASSERT_EQ(TEXTFILE_Write(good.c_str(), "/dev/ttySC1", nullptr, kFailures), 0);
    const std::string before = support::read_file(good);
    // A file cannot be renamed over a folder. This failure comes last, when the temporary file has
    // already been written, so it tests the removal as well.
    ASSERT_EQ(mkdir((dir.path() + "/folder.prom").c_str(), 0755), 0);
    // The name alone is as long as PATH_MAX, so the path cannot fit even before the temporary
    // suffix is added.
    const std::string long_path = dir.path() + "/" + std::string(PATH_MAX, 'x');
    const struct {
        const char *what;
        std::string path;
        int error;
    } cases[] = {
        {"a folder that does not exist", dir.path() + "/none/klx74b.prom", ENOENT},
        {"a folder in the way of the rename", dir.path() + "/folder.prom", EISDIR},
        {"no room for the temporary name", long_path, ENAMETOOLONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The error number is the return value itself, with 0 for success, so the caller need not
        // look at errno.
        EXPECT_EQ(TEXTFILE_Write(c.path.c_str(), "/dev/ttySC1", nullptr, kFailures), c.error);
        EXPECT_NE(access((c.path + kTextfileTemporarySuffix).c_str(), F_OK), 0) << "temporary file left behind";
    }
    EXPECT_EQ(support::read_file(good), before);
}

// A reader that reads the file over and over, as the collector does, while
// it is replaced many times: each read is one whole file, never a part.
TEST(Textfile, AReaderInALoopNeverSeesItIncomplete) {
    support::TempDir dir;
    const std::string path = dir.path() + "/loop.prom";
    // The foreign answer counter is the last line written, so its label marks the end of a
    // complete file.
    const std::string last_line_of_a_whole_file = "kind=\"foreign_answer\"}";
    constexpr int kWrites = 2000;
    const PUBLISH_Reading reading = reading_of(1, 800, 1.0F);
    // The file has to exist before the reader starts, or its first read would find nothing and
    // count as a broken one.
    ASSERT_EQ(TEXTFILE_Write(path.c_str(), "/dev/ttySC1", &reading, {}), 0);
    // The last write sets the foreign counter to 2000, so a file ending in " 2000" and a line feed
    // tells the reader that it may stop.
    const std::string end_marker = " " + std::to_string(kWrites) + "\n";
    support::Child reader([&] {
        for (;;) {
            const std::string text = support::read_file(path);
            const std::size_t tail = text.rfind(last_line_of_a_whole_file);
            // Whole means that the text starts with the first HELP line and that the first line
            // feed after the last label is the final byte. The npos test comes first because
            // back() must not be called on an empty text.
            const bool whole = tail != std::string::npos && text.back() == '\n' &&
                               text.find('\n', tail) == text.size() - 1 &&
                               text.rfind("# HELP klx74b_pressure_pascals", 0) == 0;
            // Stops at the first broken read; the status 1 reaches the parent, which expects 0.
            if (!CHILD_CHECK(whole, "a read of " + std::to_string(text.size()) + " bytes:\n" + text)) return 1;
            if (text.size() >= end_marker.size() &&
                text.compare(text.size() - end_marker.size(), end_marker.size(), end_marker) == 0)
                return 0;
        }
    });
    // Counts of growing length, so that a part of one file cannot pass for
    // another whole one.
    for (int i = 1; i <= kWrites; ++i) {
        PUBLISH_Failures failures{};
        // Grows from 1000003, seven digits, to 2000006000, ten digits, over the 2000 writes, so
        // the length of the file changes along the way.
        failures.timeouts = static_cast<std::uint64_t>(i) * 1000003ULL;
        failures.foreign = static_cast<std::uint64_t>(i);
        ASSERT_EQ(TEXTFILE_Write(path.c_str(), "/dev/ttySC1", &reading, failures), 0);
    }
    // Nothing replaces the file after the last write, so the reader is bound to meet the end
    // marker; 0 means that it got there without a broken read.
    EXPECT_EQ(support::exit_code(reader.wait(60s)), 0) << reader.err;
}

}  // namespace

// The Prometheus text file: its content as promtool reads it, its series
// while the address moves, its escapes, its failures, files planted where it
// is written, and its replacement seen by a reader that reads it all the
// while; on a file system with unnamed files and on one without.
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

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
    EXPECT_EQ(support::read_file(path),
              "# HELP klx74b_pressure_pascals Pressure of the last good reading.\n"
              "# TYPE klx74b_pressure_pascals gauge\n"
              "klx74b_pressure_pascals{device=\"/dev/ttySC1\"} 1000000\n"
              "# HELP klx74b_pressure_raw Raw count of the last good reading (register 0x0000).\n"
              "# TYPE klx74b_pressure_raw gauge\n"
              "klx74b_pressure_raw{device=\"/dev/ttySC1\"} 800\n"
              "# HELP klx74b_bus_address Bus address that gave the last good reading.\n"
              "# TYPE klx74b_bus_address gauge\n"
              "klx74b_bus_address{device=\"/dev/ttySC1\"} 1\n"
              "# HELP klx74b_last_reading_timestamp_seconds Unix time of the last good reading.\n"
              "# TYPE klx74b_last_reading_timestamp_seconds gauge\n"
              "klx74b_last_reading_timestamp_seconds{device=\"/dev/ttySC1\"} 1798275600.250\n"
              "# HELP klx74b_failed_attempts_total Failed attempts on the line since the start, by kind.\n"
              "# TYPE klx74b_failed_attempts_total counter\n"
              "klx74b_failed_attempts_total{device=\"/dev/ttySC1\",kind=\"timeout\"} 3\n"
              "klx74b_failed_attempts_total{device=\"/dev/ttySC1\",kind=\"crc\"} 2\n"
              "klx74b_failed_attempts_total{device=\"/dev/ttySC1\",kind=\"exception\"} 1\n"
              "klx74b_failed_attempts_total{device=\"/dev/ttySC1\",kind=\"foreign_answer\"} 4\n");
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

// The full cycle gives the sensor a new address every cycle: the address is
// a gauge's value, and every series, the counters' too, stays the same one.
TEST(Textfile, SeriesKeepTheirLabelsWhileTheAddressMoves) {
    support::TempDir dir;
    const std::string path = dir.path() + "/moves.prom";
    std::set<std::string> first;
    for (const UBYTE address : {UBYTE{1}, UBYTE{2}, UBYTE{247}}) {
        SCOPED_TRACE(static_cast<int>(address));
        const PUBLISH_Reading reading = reading_of(address, 800, 1.0F);
        ASSERT_EQ(TEXTFILE_Write(path.c_str(), "/dev/ttySC1", &reading, kFailures), 0);
        const std::string text = support::read_file(path);
        EXPECT_EQ(support::prometheus_value(text, "klx74b_bus_address"), std::to_string(address)) << text;
        if (first.empty()) first = support::prometheus_series(text);
        EXPECT_EQ(support::prometheus_series(text), first) << text;
        EXPECT_PROMTOOL_ACCEPTS(path);
    }
    EXPECT_EQ(first.size(), 8U);
}

TEST(Textfile, BeforeTheFirstReadingOnlyTheCounters) {
    support::TempDir dir;
    const std::string path = dir.path() + "/klx74b.prom";
    ASSERT_EQ(TEXTFILE_Write(path.c_str(), "/dev/ttyUSB0", nullptr, kFailures), 0);
    const std::string text = support::read_file(path);
    EXPECT_EQ(text.find("pascals"), std::string::npos) << text;
    EXPECT_EQ(text.find("address="), std::string::npos) << text;
    EXPECT_NE(text.find("klx74b_failed_attempts_total{device=\"/dev/ttyUSB0\",kind=\"crc\"} 2\n"), std::string::npos)
        << text;
    EXPECT_PROMTOOL_ACCEPTS(path);
}

// A device path is the user's: whatever it holds, the file stays valid.
TEST(Textfile, DeviceLabelEscapedAsTheFormatWants) {
    const struct {
        const char *what;
        const char *device;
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
        EXPECT_NE(text.find(std::string("klx74b_pressure_raw{") + c.label + "} 800\n"), std::string::npos) << text;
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

// The names in a folder, without "." and "..".
std::set<std::string> names_in(const std::string &folder) {
    std::set<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return {"(cannot open " + folder + ")"};
    while (const dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
    return names;
}

// A failure leaves the previous file as it was and no temporary file behind.
TEST(Textfile, FailuresReturnTheErrnoAndLeaveTheOldFile) {
    support::TempDir dir;
    const std::string good = dir.path() + "/good.prom";
    ASSERT_EQ(TEXTFILE_Write(good.c_str(), "/dev/ttySC1", nullptr, kFailures), 0);
    const std::string before = support::read_file(good);
    ASSERT_EQ(mkdir((dir.path() + "/folder.prom").c_str(), 0755), 0);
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
        EXPECT_EQ(TEXTFILE_Write(c.path.c_str(), "/dev/ttySC1", nullptr, kFailures), c.error);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"folder.prom", "good.prom"}))
            << "temporary file left behind";
    }
    EXPECT_EQ(support::read_file(good), before);
}

// Where the file is written: a file system that makes unnamed files
// (O_TMPFILE), as ext4 and tmpfs do, or one that makes none, as some network
// and FUSE file systems; there the write makes a named temporary file.
enum class Folder { UnnamedFiles, NamedFilesOnly };
constexpr Folder kFolders[] = {Folder::UnnamedFiles, Folder::NamedFilesOnly};
constexpr int kNotHere = 77;

std::string folder_name(Folder folder) {
    return folder == Folder::UnnamedFiles ? "a folder with unnamed files" : "a folder without unnamed files";
}

// For the rest of this process, open(O_TMPFILE) fails with the EOPNOTSUPP
// of a file system without unnamed files: a seccomp filter answers it
// (glibc opens through openat). False where the filter cannot be set or does
// not take, as under a user-mode emulator; probed on folder.
bool refuse_unnamed_files(const std::string &folder) {
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_ARM;
#else
    return false;
#endif
    constexpr std::uint32_t kUnnamed = O_TMPFILE & ~O_DIRECTORY;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),  // the flags' low half
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamed, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return false;
    const int probe = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe >= 0) close(probe);
    return probe < 0 && errno == EOPNOTSUPP;
}

// Runs body in a child process writing into such a folder: its exit code,
// kNotHere where the folder cannot be made so, -1 when it has not ended
// within 30 s.
int in_folder(Folder folder, const std::string &path, const std::function<int()> &body, std::string *said) {
    support::Child child([&] {
        if (folder == Folder::NamedFilesOnly && !refuse_unnamed_files(path)) return kNotHere;
        return body();
    });
    const int status = child.wait(30s);
    *said = child.out + child.err;
    return support::exit_code(status);
}

// Whatever someone has put at the name the file was once written under, in a
// folder the collector's users may write to: the write neither waits on it
// nor writes through it, nor publishes it.
TEST(Textfile, NothingPlantedBesideItIsUsed) {
    const struct {
        const char *what;
        int (*plant)(const std::string &at);  // 0 or the errno
    } plants[] = {
        {"a FIFO, which an open for writing waits on for a reader",
         [](const std::string &at) { return mkfifo(at.c_str(), 0666) == 0 ? 0 : errno; }},
        {"a regular file of another user",
         [](const std::string &at) {
             const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
             if (fd < 0) return errno;
             const bool made = write(fd, "planted 1\n", 10) == 10 && fchown(fd, 65534, 65534) == 0 &&  // nobody
                               fchmod(fd, 0666) == 0;
             const int error = made ? 0 : errno;
             close(fd);
             return error;
         }},
        {"a symbolic link to another file",
         [](const std::string &at) {
             const std::string target = at + ".target";
             const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             if (fd < 0) return errno;
             close(fd);
             return symlink(target.c_str(), at.c_str()) == 0 ? 0 : errno;
         }},
    };
    std::string skipped;
    for (const Folder folder : kFolders) {
        for (const auto &p : plants) {
            SCOPED_TRACE(folder_name(folder) + ", " + p.what);
            support::TempDir dir;
            const std::string path = dir.path() + "/klx74b.prom";
            const std::string planted = path + kTextfileTemporarySuffix;
            if (const int error = p.plant(planted); error != 0) {
                skipped += std::string(p.what) + ": " + std::strerror(error) + "; ";
                continue;
            }
            struct stat plant_before {};
            ASSERT_EQ(lstat(planted.c_str(), &plant_before), 0);
            const std::string content_before = S_ISREG(plant_before.st_mode) ? support::read_file(planted) : "";
            std::set<std::string> names = names_in(dir.path());
            std::string said;
            const int result = in_folder(
                folder, dir.path(), [&] { return TEXTFILE_Write(path.c_str(), "/dev/ttySC1", nullptr, kFailures); },
                &said);
            if (result == kNotHere) {
                skipped += folder_name(folder) + " cannot be made here; ";
                continue;
            }
            EXPECT_EQ(result, 0) << (result == -1 ? "still waiting after 30 s" : std::strerror(result)) << said;
            if (result != 0) continue;
            struct stat published {};
            ASSERT_EQ(lstat(path.c_str(), &published), 0);
            EXPECT_TRUE(S_ISREG(published.st_mode));
            EXPECT_EQ(published.st_uid, geteuid()) << "another user's file was published";
            EXPECT_NE(published.st_ino, plant_before.st_ino);
            EXPECT_EQ(support::read_file(path).rfind("# HELP klx74b_failed_attempts_total", 0), 0U);
            struct stat plant_after {};
            const bool kept = lstat(planted.c_str(), &plant_after) == 0;
            EXPECT_TRUE(kept) << "the planted file is gone";
            if (kept) {
                EXPECT_EQ(plant_after.st_ino, plant_before.st_ino);
                if (S_ISREG(plant_after.st_mode)) {
                    EXPECT_EQ(support::read_file(planted), content_before);
                }
            }
            names.insert("klx74b.prom");
            EXPECT_EQ(names_in(dir.path()), names) << "a temporary file left behind";
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << "not tried: " << skipped;
}

// A reader that reads the file over and over, as the collector does, while
// it is replaced many times: each read is one whole file, never a part.
TEST(Textfile, AReaderInALoopNeverSeesItIncomplete) {
    const std::string last_line_of_a_whole_file = "kind=\"foreign_answer\"}";
    constexpr int kWrites = 2000;
    const PUBLISH_Reading reading = reading_of(1, 800, 1.0F);
    const std::string end_marker = " " + std::to_string(kWrites) + "\n";
    for (const Folder folder : kFolders) {
        SCOPED_TRACE(folder_name(folder));
        support::TempDir dir;
        const std::string path = dir.path() + "/loop.prom";
        ASSERT_EQ(TEXTFILE_Write(path.c_str(), "/dev/ttySC1", &reading, {}), 0);
        support::Child reader([&] {
            for (;;) {
                const std::string text = support::read_file(path);
                const std::size_t tail = text.rfind(last_line_of_a_whole_file);
                const bool whole = tail != std::string::npos && text.back() == '\n' &&
                                   text.find('\n', tail) == text.size() - 1 &&
                                   text.rfind("# HELP klx74b_pressure_pascals", 0) == 0;
                if (!CHILD_CHECK(whole, "a read of " + std::to_string(text.size()) + " bytes:\n" + text)) return 1;
                if (text.size() >= end_marker.size() &&
                    text.compare(text.size() - end_marker.size(), end_marker.size(), end_marker) == 0)
                    return 0;
            }
        });
        // Counts of growing length, so that a part of one file cannot pass
        // for another whole one.
        std::string said;
        const int written = in_folder(
            folder, dir.path(),
            [&] {
                for (int i = 1; i <= kWrites; ++i) {
                    PUBLISH_Failures failures{};
                    failures.timeouts = static_cast<std::uint64_t>(i) * 1000003ULL;
                    failures.foreign = static_cast<std::uint64_t>(i);
                    const int error = TEXTFILE_Write(path.c_str(), "/dev/ttySC1", &reading, failures);
                    if (!CHILD_CHECK(error == 0, std::strerror(error))) return 1;
                }
                return 0;
            },
            &said);
        if (written == kNotHere) {
            reader.signal(SIGKILL);
            reader.wait(10s);
            GTEST_SKIP() << folder_name(folder) << " cannot be made here";
        }
        EXPECT_EQ(written, 0) << said;
        EXPECT_EQ(support::exit_code(reader.wait(60s)), 0) << reader.err;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"loop.prom"});
    }
}

}  // namespace

// The platform check on arbitrary "/etc/issue" contents.
//
// Oracle: no sanitizer report; what is printed is "Current environment: ",
// the bytes before the first space (at most kLongestFirstWord of them), and
// the line ends the check prints; the result is 82 exactly for a first word
// of six to kLongestFirstWord characters that starts "Raspbi" and is ended by
// a space. There is no board model here.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "DEV_Config_internal.h"

namespace {

int issue_fd = -1;
int console_fd = -1;

[[noreturn]] void oracle_failed(const char *what) {
    std::fprintf(stderr, "oracle: %s\n", what);
    std::abort();
}

std::string expected_console(const std::string &issue, int *result) {
    std::string out = "Current environment: ";
    *result = -1;
    const std::size_t space = issue.find(' ');
    if (space == std::string::npos || space > kLongestFirstWord)
        return out + issue.substr(0, std::min(issue.size(), kLongestFirstWord));
    out += issue.substr(0, space) + "\r\n";
    if (space <= 4) return out + "Unrecognizable\r\n";
    if (space >= 6 && issue.compare(0, 6, "Raspbi") == 0) *result = 82;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    issue_fd = memfd_create("issue", 0);
    console_fd = memfd_create("console", 0);
    return issue_fd < 0 || console_fd < 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (ftruncate(issue_fd, 0) != 0 || pwrite(issue_fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(issue_fd);

    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (ftruncate(console_fd, 0) != 0) std::abort();
    lseek(console_fd, 0, SEEK_SET);
    dup2(console_fd, STDOUT_FILENO);
    const int result = DEV_Equipment_Testing_At(path.c_str(), "/nonexistent/model");
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    const off_t length = lseek(console_fd, 0, SEEK_END);
    std::string console(static_cast<std::size_t>(length), '\0');
    if (pread(console_fd, console.data(), console.size(), 0) != length) std::abort();

    int expected_result = 0;
    const std::string expected =
        expected_console(std::string(reinterpret_cast<const char *>(data), size), &expected_result);
    if (console != expected) oracle_failed("console text");
    if (result != expected_result) oracle_failed("result");
    return 0;
}

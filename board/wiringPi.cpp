// The board library's GPIO and timing calls, on the Linux GPIO character
// device (uAPI v2): the SoC's GPIO controller is found by its label, each pin
// the program configures is requested once and held, and every level change
// after that is one ioctl on the held request. Without a GPIO controller (a
// PC, a container, the simulator's sandbox) the pins live in memory.
#include "wiringPi.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "shown_text.h"

namespace {

// --- What is known about the boards -----------------------------------------

// Labels of the Raspberry Pi SoCs' GPIO controllers. On each, the line offset
// is the BCM number (on the Pi 5, bank 0 of the RP1 carries the header's).
constexpr std::array<std::string_view, 3> kControllerLabels = {
    "pinctrl-bcm2835",  // Pi 1, 2, 3, Zero
    "pinctrl-bcm2711",  // Pi 4, 400, CM4
    "pinctrl-rp1",      // Pi 5
};

// Names a chip to use instead of searching, for other boards and for tests.
constexpr const char *kChipVariable = "KLX74B_GPIOCHIP";
constexpr const char *kDeviceFolder = "/dev";
constexpr std::string_view kChipPrefix = "gpiochip";

// The device tree's model string; /proc/device-tree is a link to this folder.
constexpr const char *kModelFile = "/sys/firmware/devicetree/base/model";
constexpr std::string_view kPiModelPrefix = "Raspberry Pi";

constexpr char kConsumer[] = "klx74b";
static_assert(sizeof kConsumer <= GPIO_MAX_NAME_SIZE);

// The group that owns /dev/gpiochip* on Raspberry Pi OS (and with the package's
// udev rule elsewhere).
constexpr std::string_view kGpioGroup = "gpio";

// The BCM numbering of the Raspberry Pi's SoC: GPIO 0 to 53 on the header and
// inside; 64 leaves room and keeps the table a power of two.
constexpr int kPinCount = 64;

constexpr bool valid(int pin) { return pin >= 0 && pin < kPinCount; }

// --- Messages -----------------------------------------------------------------

// A path as a message shows it (see shown_text.h): one line, escaped, and a
// long one cut short with "...", so that the reason after it always fits the
// line.
constexpr std::size_t kLongestShownPath = 120;
using ShownPath = ShownText<kLongestShownPath>;
constexpr ShownPath shown(std::string_view path) { return shown_text<kLongestShownPath>(path); }
static_assert(shown("/dev/gpiochip0").view() == "/dev/gpiochip0");
static_assert(shown("/dev/a\nb\x01\\").view() == "/dev/a\\nb\\x01\\\\");
static_assert(shown(std::string_view("\0", 1)).view() == "\\x00");
constexpr std::array<char, 2 *kLongestShownPath> kLongPath = [] {
    std::array<char, 2 * kLongestShownPath> path{};
    path.fill('a');
    return path;
}();
static_assert(shown({kLongPath.data(), kLongPath.size()}).length == kLongestShownPath);
static_assert(shown({kLongPath.data(), kLongPath.size()}).view().ends_with("aa..."));
static_assert(shown({kLongPath.data(), kLongestShownPath}).view() ==
              std::string_view(kLongPath.data(), kLongestShownPath));

// The longest fixed text around a shown path ("klx74b: cannot open GPIO chip
// ", ": ", " (the user needs to be in the group gpio)" and the newline: 74
// bytes) and the longest error description of the C library (49 bytes) leave
// room on a line of this many bytes.
constexpr std::size_t kLongestLine = 256;
constexpr std::size_t kLongestFixedText = 74;
constexpr std::size_t kLongestReason = 49;
static_assert(kLongestFixedText + kLongestShownPath + kLongestReason <= kLongestLine);

// One line for standard error, built on the stack and written with one
// write(): nothing allocated, and the line whole beside other output.
class Message {
public:
    Message &operator<<(std::string_view text) {
        const std::size_t n = std::min(text.size(), text_.size() - length_);
        std::memcpy(text_.data() + length_, text.data(), n);
        length_ += n;
        return *this;
    }
    Message &operator<<(unsigned number) {
        std::array<char, 10> digits{};
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + number % 10U);
            number /= 10U;
        } while (number != 0 && n < digits.size());
        while (n > 0) *this << std::string_view(&digits[--n], 1);
        return *this;
    }
    // strerrordesc_np, unlike strerror, reads only a constant table.
    Message &reason(int error) {
        const char *text = strerrordesc_np(error);
        return *this << (text != nullptr ? std::string_view(text) : std::string_view("unknown error"));
    }
    // The text without a line end, into out, cut to fit.
    void keep_in(std::array<char, kLongestLine> &out) const {
        const std::size_t n = length_ < out.size() - 1 ? length_ : out.size() - 1;
        std::memcpy(out.data(), text_.data(), n);
        out[n] = '\0';
    }
    void write_line() {
        *this << "\n";
        if (length_ == text_.size()) text_.back() = '\n';
        const ssize_t ignored = write(STDERR_FILENO, text_.data(), length_);
        (void)ignored;
    }

private:
    std::array<char, kLongestLine> text_{};
    std::size_t length_ = 0;
};

// --- State --------------------------------------------------------------------

enum class Backend : std::uint8_t { Unset, Memory, Chip };

constinit Backend backend = Backend::Unset;

struct Chip {
    int fd = -1;
    ShownPath path{};  // for messages
};
constinit Chip chip{};

struct Pin {
    int mode = INPUT;
    int pull = PUD_OFF;
    int level = LOW;
    bool pull_chosen = false;  // on a chip: whether the bias is ours to set
    // On a chip: the held request's descriptor, -1 while the line is not held.
    int request = -1;
    // While the held request is an output, so that digitalWrite may set it.
    bool output = false;
};
constinit std::array<Pin, kPinCount> pins{};

bool on_chip() { return backend == Backend::Chip; }
std::string_view chip_path() { return chip.path.view(); }

// A line that cannot be configured, driven or read is a failure the caller
// must hear of: running on with a direction line in an unknown state could
// hold the bus in send. The C calls have no result to carry it, so the line
// of text is kept for boardFailure and the call returns.
constinit std::array<char, kLongestLine> failure_text{};
constinit bool failed = false;

// What the set-up found worth telling without failing, for boardNotice.
constinit std::array<char, kLongestLine> notice_text{};

void fail(const Message &message) {
    message.keep_in(failure_text);
    failed = true;
}

Message &about_line(Message &message, int pin) {
    return message << "klx74b: GPIO line " << static_cast<unsigned>(pin) << " of " << chip_path();
}

// --- The chip -----------------------------------------------------------------

void report_open_failure(const char *path, int error) {
    Message message;
    message << "klx74b: cannot open GPIO chip " << shown(path).view() << ": ";
    message.reason(error);
    if (error == EACCES || error == EPERM) message << " (the user needs to be in the group " << kGpioGroup << ")";
    message.write_line();
}

// Whether the descriptor is a GPIO chip, with its information (errno says
// why not). A chip may have an empty label: the kernel's own chips all have
// one, but a driver need not give it.
bool chip_info(int fd, gpiochip_info &info) {
    info = {};
    if (ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) != 0) return false;
    info.label[sizeof info.label - 1] = '\0';
    return true;
}

// A chip is a character device to talk to by ioctl alone: O_NONBLOCK keeps
// the open from waiting on anything else the path may name (a modem line
// without carrier), and O_NOCTTY keeps a terminal named by mistake from
// becoming the program's controlling terminal, whose hang-up would end it.
int open_chip(const char *path) { return open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }

void keep_chip(int fd, std::string_view path) {
    chip.fd = fd;
    chip.path = shown(path);
    backend = Backend::Chip;
}

// The chip the variable names, whatever its label. False after a message.
bool open_named_chip(const char *path) {
    const int fd = open_chip(path);
    if (fd < 0) {
        report_open_failure(path, errno);
        return false;
    }
    gpiochip_info info{};
    if (!chip_info(fd, info)) {
        const int error = errno;
        close(fd);
        Message message;
        message << "klx74b: " << shown(path).view() << " is not a GPIO chip: ";
        message.reason(error);
        message.write_line();
        return false;
    }
    keep_chip(fd, path);
    return true;
}

bool is_raspberry_pi() {
    const int fd = open(kModelFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<char, kPiModelPrefix.size()> start{};
    const ssize_t n = read(fd, start.data(), start.size());
    close(fd);
    return n == static_cast<ssize_t>(start.size()) && std::string_view(start.data(), start.size()) == kPiModelPrefix;
}

constexpr bool is_controller(std::string_view label) {
    return std::ranges::find(kControllerLabels, label) != kControllerLabels.end();
}
static_assert(is_controller("pinctrl-bcm2711") && !is_controller("") && !is_controller("pinctrl-bcm"));

// Whether chip path a has a lower number than b ("gpiochip2" before "gpiochip10").
constexpr bool numbered_before(std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}
static_assert(numbered_before("/dev/gpiochip2", "/dev/gpiochip10") &&
              !numbered_before("/dev/gpiochip1", "/dev/gpiochip0"));

// The first chip in /dev whose label is a known controller's. Chips that do
// not open are remembered: on a Raspberry Pi the controller may be among them.
// False after a message; true when the controller is held, and also when this
// is no Raspberry Pi and the pins stay in memory (after one notice).
bool find_controller() {
    std::array<char, 64> failed_path{};
    int failed_error = 0;
    if (DIR *dir = opendir(kDeviceFolder); dir != nullptr) {
        while (const dirent *entry = readdir(dir)) {
            if (!std::string_view(entry->d_name).starts_with(kChipPrefix)) continue;
            std::array<char, 64> path{};
            std::snprintf(path.data(), path.size(), "%s/%s", kDeviceFolder, entry->d_name);
            const int fd = open_chip(path.data());
            if (fd < 0) {
                // The lowest-numbered chip that failed is the one named, in
                // whatever order the folder lists them.
                if (failed_error == 0 || numbered_before(path.data(), failed_path.data())) {
                    failed_error = errno;
                    failed_path = path;
                }
                continue;
            }
            gpiochip_info info{};
            if (chip_info(fd, info) && is_controller(info.label)) {
                closedir(dir);
                keep_chip(fd, path.data());
                return true;
            }
            close(fd);
        }
        closedir(dir);
    }
    if (!is_raspberry_pi()) {
        (Message() << "klx74b: no Raspberry Pi GPIO controller here: the pins are held in memory, no line is driven")
            .keep_in(notice_text);
        backend = Backend::Memory;
        return true;
    }
    if (failed_error != 0) {
        report_open_failure(failed_path.data(), failed_error);
        return false;
    }
    Message message;
    message << "klx74b: no GPIO controller of this Raspberry Pi among " << kDeviceFolder << "/" << kChipPrefix
            << "* (known: ";
    for (std::size_t i = 0; i < kControllerLabels.size(); ++i) message << (i == 0 ? "" : ", ") << kControllerLabels[i];
    message << "); " << kChipVariable << " names another chip";
    message.write_line();
    return false;
}

// --- Lines ----------------------------------------------------------------------

constexpr std::uint64_t kOneLine = 1;  // the mask of the only line of a request

constexpr std::uint64_t bias_flags(int pull) {
    switch (pull) {
        case PUD_UP: return GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
        case PUD_DOWN: return GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
        default: return GPIO_V2_LINE_FLAG_BIAS_DISABLED;
    }
}

// The line's direction and, once a pull has been chosen, its bias. A line
// whose pull was never set keeps the bias it has.
std::uint64_t line_flags(const Pin &p) {
    const std::uint64_t direction = p.mode == OUTPUT ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
    return direction | (p.pull_chosen ? bias_flags(p.pull) : 0);
}

// A configuration of one line; an output gets its level with it, since the
// kernel would otherwise drive it low, and low is send.
gpio_v2_line_config line_config(const Pin &p, std::uint64_t flags) {
    gpio_v2_line_config config{};
    config.flags = flags;
    if ((flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
        config.num_attrs = 1;
        config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        config.attrs[0].attr.values = p.level == LOW ? 0 : kOneLine;
        config.attrs[0].mask = kOneLine;
    }
    return config;
}

void fail_request(int pin, int error, std::uint64_t flags) {
    Message message;
    about_line(message, pin);
    if (error == EBUSY) {
        // The holder's name, where the kernel knows it.
        gpio_v2_line_info info{};
        info.offset = static_cast<std::uint32_t>(pin);
        if (ioctl(chip.fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0 && info.consumer[0] != '\0') {
            info.consumer[sizeof info.consumer - 1] = '\0';
            message << " is in use by \"" << info.consumer << "\"";
        } else {
            message << " is in use by another process or a driver";
        }
    } else {
        message << ((flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0  ? ": cannot make it an output: "
                    : (flags & GPIO_V2_LINE_FLAG_INPUT) != 0 ? ": cannot make it an input: "
                                                             : ": cannot request it: ");
        message.reason(error);
    }
    fail(message);
}

// Requests the line with these flags, or gives the held request them; the
// line counts as an output only once the kernel drives it as one.
void configure(int pin, std::uint64_t flags) {
    Pin &p = pins[static_cast<unsigned>(pin)];
    const bool output = (flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
    gpio_v2_line_config config = line_config(p, flags);
    if (p.request < 0) {
        gpio_v2_line_request request{};
        request.offsets[0] = static_cast<std::uint32_t>(pin);
        std::memcpy(request.consumer, kConsumer, sizeof kConsumer);
        request.config = config;
        request.num_lines = 1;
        if (ioctl(chip.fd, GPIO_V2_GET_LINE_IOCTL, &request) != 0) {
            fail_request(pin, errno, flags);
            return;
        }
        p.request = request.fd;
    } else {
        p.output = false;
        if (ioctl(p.request, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) != 0) {
            fail_request(pin, errno, flags);
            return;
        }
    }
    p.output = output;
}

}  // namespace

extern "C" {

int wiringPiSetupGpio(void) {
    if (backend != Backend::Unset) return 0;
    const char *named = std::getenv(kChipVariable);
    const bool found = named != nullptr && *named != '\0' ? open_named_chip(named) : find_controller();
    return found ? 0 : -1;
}

void pinMode(int pin, int mode) {
    if (!valid(pin) || (mode != INPUT && mode != OUTPUT)) return;
    Pin &p = pins[static_cast<unsigned>(pin)];
    if (!on_chip()) {
        p.mode = mode;
        return;
    }
    // Held as an output already: the request and its level stay as they are.
    if (mode == OUTPUT && p.output) return;
    // An output starts at high: the transceiver receives until told to send.
    if (mode == OUTPUT) p.level = HIGH;
    p.mode = mode;
    configure(pin, line_flags(p));
}

void pullUpDnControl(int pin, int pud) {
    if (!valid(pin) || (pud != PUD_OFF && pud != PUD_DOWN && pud != PUD_UP)) return;
    Pin &p = pins[static_cast<unsigned>(pin)];
    p.pull = pud;
    p.pull_chosen = true;
    // A bias needs a direction: a line not configured yet becomes an input.
    if (on_chip()) configure(pin, line_flags(p));
}

void digitalWrite(int pin, int value) {
    if (!valid(pin)) return;
    Pin &p = pins[static_cast<unsigned>(pin)];
    const int level = value == LOW ? LOW : HIGH;
    if (!on_chip()) {
        p.level = level;
        return;
    }
    // A line that is not an output has no level to set.
    if (!p.output) return;
    p.level = level;
    gpio_v2_line_values values{level == LOW ? 0 : kOneLine, kOneLine};
    if (ioctl(p.request, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) != 0) {
        const int error = errno;
        Message message;
        about_line(message, pin) << ": cannot drive it " << (level == LOW ? "low" : "high") << ": ";
        message.reason(error);
        fail(message);
    }
}

int digitalRead(int pin) {
    if (!valid(pin)) return LOW;
    Pin &p = pins[static_cast<unsigned>(pin)];
    if (!on_chip()) return p.level;
    // A line read before it was configured is requested as it stands.
    if (p.request < 0) configure(pin, 0);
    gpio_v2_line_values values{0, kOneLine};
    if (ioctl(p.request, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0) {
        const int error = errno;
        Message message;
        about_line(message, pin) << ": cannot read it: ";
        message.reason(error);
        fail(message);
        return LOW;
    }
    return (values.bits & kOneLine) != 0 ? HIGH : LOW;
}

const char *boardFailure(void) { return failed ? failure_text.data() : nullptr; }

const char *boardNotice(void) { return notice_text[0] != '\0' ? notice_text.data() : nullptr; }

void delay(unsigned int howLong) {
    timespec left{static_cast<time_t>(howLong / 1000U), static_cast<long>(howLong % 1000U) * 1000000L};
    // A signal that interrupts the sleep must not shorten it: sleep out the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // extern "C"

#include "options.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "shown_text.h"
#include "termios_speeds.h"

namespace {

// Every speed --baud takes is one the port can be opened at.
static_assert(std::ranges::all_of(kLineSpeeds, [](UDOUBLE speed) { return termios_speed(speed).has_value(); }));
static_assert(std::ranges::is_sorted(kLineSpeeds) && std::ranges::find(kLineSpeeds, kDefaultBaud) != kLineSpeeds.end());
static_assert(kShortestIntervalMs <= kDefaultIntervalMs && kDefaultIntervalMs <= kLongestIntervalMs);
static_assert(kShortestResponseTimeoutMs <= kDefaultResponseTimeoutMs &&
              kDefaultResponseTimeoutMs <= kLongestResponseTimeoutMs);

constexpr std::string_view kProgram = "klx74b: ";

// The part of text before at, and the part after it (nothing when at is
// npos or the end): string_view::substr would throw for a position past the
// end, and so bring the C++ library into a program that needs none of it.
constexpr std::string_view before(std::string_view text, std::size_t at) {
    return {text.data(), at < text.size() ? at : text.size()};
}
constexpr std::string_view after(std::string_view text, std::size_t at) {
    return at < text.size() ? std::string_view(text.data() + at + 1, text.size() - at - 1) : std::string_view{};
}
constexpr std::string_view kHint = " (klx74b --help tells what it takes)\n";
constexpr std::string_view kEndOfOptions = "--";
// What begins the names of the options that set up the MQTT client
// (--mqtt-id, --mqtt-password-file, ...): without --mqtt they would set up
// nothing, and a user who gave one meant the client to run.
constexpr std::string_view kMqttSettingPrefix = "--mqtt-";
// The seconds of --interval are read to the millisecond.
constexpr std::size_t kIntervalDecimals = 3;

// A text built in place, in constant expressions too; more than Capacity
// bytes do not compile there and are cut at run time.
template <std::size_t Capacity>
struct Text {
    std::array<char, Capacity> bytes{};
    std::size_t length = 0;

    constexpr Text &operator<<(std::string_view part) {
        for (const char c : part)
            if (length < Capacity || std::is_constant_evaluated()) bytes[length++] = c;
        return *this;
    }
    constexpr Text &operator<<(UDOUBLE number) {
        std::array<char, 10> digits{};
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + number % 10U);
            number /= 10U;
        } while (number != 0);
        while (n > 0) *this << std::string_view(&digits[--n], 1);
        return *this;
    }
    constexpr std::string_view view() const { return {bytes.data(), length}; }
};

// A number of milliseconds as seconds, without trailing zeros: 100 is "0.1".
struct Seconds {
    UDOUBLE ms;
};
template <std::size_t Capacity>
constexpr Text<Capacity> &operator<<(Text<Capacity> &text, Seconds seconds) {
    text << seconds.ms / 1000U;
    UDOUBLE fraction = seconds.ms % 1000U;
    if (fraction == 0) return text;
    text << ".";
    for (UDOUBLE digit = 100U; fraction != 0; digit /= 10U) {
        text << fraction / digit;
        fraction %= digit;
    }
    return text;
}

// What an option's value is, as its usage errors say it.
using Takes = Text<96>;
template <typename... Parts>
constexpr Takes takes(Parts... parts) {
    Takes text;
    (text << ... << parts);
    return text;
}
constexpr Takes kBusAddress =
    takes("a bus address from ", UDOUBLE{kLowestDeviceAddress}, " to ", UDOUBLE{kHighestDeviceAddress});
constexpr Takes kSpeed = [] {
    Takes text = takes("one of");
    for (const UDOUBLE speed : kLineSpeeds) text << " " << speed;
    return text;
}();
constexpr Takes kInterval = takes("seconds from ", Seconds{kShortestIntervalMs}, " to ", Seconds{kLongestIntervalMs},
                                  " with at most 3 decimals");
constexpr Takes kTimeout = takes("milliseconds from ", kShortestResponseTimeoutMs, " to ", kLongestResponseTimeoutMs);
static_assert(kBusAddress.view() == "a bus address from 1 to 247");
static_assert(kInterval.view() == "seconds from 0.1 to 3600 with at most 3 decimals");
static_assert(takes(Seconds{1250}).view() == "1.25" && takes(Seconds{2005}).view() == "2.005");

// A decimal number: digits only, no sign, no blank, at most highest; a longer
// number is too large without being read to its end.
constexpr std::optional<UDOUBLE> decimal(std::string_view text, UDOUBLE highest) {
    if (text.empty()) return std::nullopt;
    UDOUBLE value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10U + static_cast<UDOUBLE>(c - '0');
        if (value > highest) return std::nullopt;
    }
    return value;
}

constexpr std::optional<UDOUBLE> in_range(std::string_view text, UDOUBLE lowest, UDOUBLE highest) {
    const std::optional<UDOUBLE> value = decimal(text, highest);
    if (!value || *value < lowest) return std::nullopt;
    return value;
}

constexpr bool bus_address(std::string_view text, UBYTE &address) {
    const std::optional<UDOUBLE> value = in_range(text, kLowestDeviceAddress, kHighestDeviceAddress);
    if (value) address = static_cast<UBYTE>(*value);
    return value.has_value();
}

// The separator of --address's list.
constexpr char kListSeparator = ',';

// --address's value: one address or a list, appended to the ones given
// before. Beyond kMostSensors the count goes on without storing, so that the
// usage error can tell. An empty item ("3,,7", "3,") is no address.
constexpr bool bus_addresses(std::string_view text, APP_Options &options) {
    for (;;) {
        const std::size_t comma = text.find(kListSeparator);
        UBYTE address = 0;
        if (!bus_address(before(text, comma), address)) return false;
        if (options.address_count < options.addresses.size()) options.addresses[options.address_count] = address;
        ++options.address_count;
        if (comma == std::string_view::npos) break;
        text = after(text, comma);
        if (text.empty()) return false;
    }
    options.address = options.addresses[0];
    return true;
}
static_assert([] {
    APP_Options o;
    return bus_addresses("3,7,12", o) && o.address_count == 3 && o.address == 3 && o.addresses[2] == 12;
}());
static_assert([] {
    APP_Options o;
    return !bus_addresses("3,", o) && !bus_addresses("3,,7", o) && !bus_addresses(",3", o);
}());

// Seconds as "2", "0.5" or "1.25": digits, then a point and one to three
// digits, in milliseconds.
constexpr std::optional<UDOUBLE> interval_ms(std::string_view text) {
    const std::size_t point = text.find('.');
    const std::optional<UDOUBLE> seconds = decimal(before(text, point), kLongestIntervalMs / 1000U);
    if (!seconds) return std::nullopt;
    UDOUBLE ms = *seconds * 1000U;
    if (point != std::string_view::npos) {
        const std::string_view decimals = after(text, point);
        if (decimals.size() > kIntervalDecimals) return std::nullopt;
        std::optional<UDOUBLE> fraction = decimal(decimals, 999U);
        if (!fraction) return std::nullopt;
        for (std::size_t i = decimals.size(); i < kIntervalDecimals; ++i) *fraction *= 10U;
        ms += *fraction;
    }
    if (ms < kShortestIntervalMs || ms > kLongestIntervalMs) return std::nullopt;
    return ms;
}
static_assert(interval_ms("2") == 2000U && interval_ms("0.5") == 500U && interval_ms("1.25") == 1250U);
static_assert(!interval_ms("1.") && !interval_ms(".5") && !interval_ms("1.0001") && !interval_ms("3600.001"));

// One option of the command line: its name, what its value is (empty for an
// option that takes none) and what it sets. take gets the value (empty for
// an option that takes none) and returns false when it is no such value.
struct Option {
    std::string_view name;
    std::string_view takes;
    bool (*take)(std::string_view value, APP_Options &options);
};

// An option that takes no value: it sets its flag.
template <bool APP_Options::*Flag>
constexpr bool set_flag(std::string_view /*value*/, APP_Options &options) {
    options.*Flag = true;
    return true;
}

constexpr std::array kOptions = {
    Option{"--read-only", {}, set_flag<&APP_Options::read_only>},
    Option{"--once", {}, set_flag<&APP_Options::once>},
    Option{"--json", {}, set_flag<&APP_Options::json>},
    Option{"--quiet", {}, set_flag<&APP_Options::quiet>},
    Option{"--set-address", kBusAddress.view(),
           [](std::string_view v, APP_Options &o) { return bus_address(v, o.set_address); }},
    // The path is not opened here: the run names it when it cannot be.
    Option{"--device", "a path, for example /dev/ttyUSB0",
           [](std::string_view v, APP_Options &o) {
               o.device = v.data();  // the rest of its word: NUL-terminated
               return true;
           }},
    Option{"--baud", kSpeed.view(),
           [](std::string_view v, APP_Options &o) {
               const std::optional<UDOUBLE> speed = decimal(v, kLineSpeeds.back());
               if (!speed || std::ranges::find(kLineSpeeds, *speed) == kLineSpeeds.end()) return false;
               o.baud = *speed;
               return true;
           }},
    Option{"--parity", "none, even or odd",
           [](std::string_view v, APP_Options &o) {
               constexpr std::array<std::pair<std::string_view, APP_Parity>, 3> kParities = {
                   {{"none", APP_Parity::None}, {"even", APP_Parity::Even}, {"odd", APP_Parity::Odd}}};
               const auto *parity = std::ranges::find(kParities, v, &std::pair<std::string_view, APP_Parity>::first);
               if (parity == kParities.end()) return false;
               o.parity = parity->second;
               return true;
           }},
    Option{"--address", kBusAddress.view(), bus_addresses},
    Option{"--interval", kInterval.view(),
           [](std::string_view v, APP_Options &o) {
               const std::optional<UDOUBLE> ms = interval_ms(v);
               if (ms) o.interval_ms = *ms;
               return ms.has_value();
           }},
    Option{"--direction", "gpio or none",
           [](std::string_view v, APP_Options &o) {
               if (v != "gpio" && v != "none") return false;
               o.direction = v == "gpio" ? APP_Direction::Gpio : APP_Direction::None;
               return true;
           }},
    Option{"--mqtt", "a broker's URL, mqtt://[user@]host[:port][/prefix] or mqtts://...",
           [](std::string_view v, APP_Options &o) {
               o.mqtt_url = v.data();
               return true;
           }},
    Option{"--mqtt-password-file", "a file whose first line is the password",
           [](std::string_view v, APP_Options &o) {
               o.mqtt_password_file = v.data();
               return true;
           }},
    Option{"--mqtt-id", "an id of letters, digits, - and _",
           [](std::string_view v, APP_Options &o) {
               o.mqtt_id = v.data();
               return true;
           }},
    Option{"--mqtt-no-discovery", {}, set_flag<&APP_Options::mqtt_no_discovery>},
    Option{"--textfile", "a path, for example /var/lib/prometheus/node-exporter/klx74b.prom",
           [](std::string_view v, APP_Options &o) {
               o.textfile = v.data();
               return true;
           }},
    Option{"--scan", {}, set_flag<&APP_Options::scan>},
    Option{"--timeout", kTimeout.view(),
           [](std::string_view v, APP_Options &o) {
               const std::optional<UDOUBLE> ms = in_range(v, kShortestResponseTimeoutMs, kLongestResponseTimeoutMs);
               if (ms) o.timeout_ms = *ms;
               return ms.has_value();
           }},
};

// The option of this name, as its index; kOptions.size() for none.
constexpr std::size_t option_index(std::string_view name) {
    std::size_t index = 0;
    while (index < kOptions.size() && kOptions[index].name != name) ++index;
    return index;
}
static_assert(option_index("--read-only") == 0 && option_index("--read") == kOptions.size());

// What each mode of the run leaves unused: an option given with a mode that
// never reads it is a usage error, not silently dropped. The modes are the
// cycle (with or without --read-only, for ever or --once), --set-address,
// which asks the address, writes it once and ends, bounded in time, and
// --scan, which only finds the devices on the bus and ends. Every
// other pair goes together: the line's options (--device, --baud, --parity,
// --direction, --timeout, --address) and the console's (--json, --quiet) in
// every mode, --mqtt and --textfile wherever a reading is made.
struct Unused {
    std::string_view mode;
    std::string_view option;
    std::string_view why;
};
constexpr std::array kUnused = {
    Unused{"--set-address", "--read-only", "one never writes"},
    Unused{"--set-address", "--once", "it ends by itself once the address is written"},
    Unused{"--set-address", "--interval", "it makes no cycle to pause between"},
    Unused{"--set-address", "--mqtt", "it makes no reading to publish"},
    Unused{"--set-address", "--textfile", "it makes no reading to write"},
    Unused{"--once", "--interval", "one cycle has no pause after it"},
    Unused{"--scan", "--set-address", "a scan never writes"},
    Unused{"--scan", "--once", "a scan ends by itself once every setting is scanned"},
    Unused{"--scan", "--interval", "a scan makes no cycle to pause between"},
    Unused{"--scan", "--mqtt", "a scan makes no reading to publish"},
    Unused{"--scan", "--textfile", "a scan makes no reading to write"},
};
static_assert(std::ranges::all_of(kUnused, [](const Unused &u) {
    return option_index(u.mode) < kOptions.size() && option_index(u.option) < kOptions.size();
}));

// The longest line a usage error can be: the longest fixed text around two
// parts (an option's name and what it takes) and one word repeated from the
// command line fits the line whole.
constexpr std::size_t kLongestName =
    std::ranges::max_element(kOptions, {}, [](const Option &o) { return o.name.size(); })->name.size();
constexpr std::size_t kLongestTakes =
    std::ranges::max_element(kOptions, {}, [](const Option &o) { return o.takes.size(); })->takes.size();
constexpr std::string_view kLongestFixedText = " takes , not \"\"";
static_assert(kProgram.size() + kLongestName + kLongestFixedText.size() + kLongestTakes + kLongestShownArgument +
                  kHint.size() + 1 <=
              kLongestUsageError);

constexpr std::size_t kLongestWhyUnused =
    std::ranges::max_element(kUnused, {}, [](const Unused &u) { return u.why.size(); })->why.size();
static_assert(kProgram.size() + 2 * kLongestName + std::string_view(" does not use : ").size() + kLongestWhyUnused +
                  kHint.size() + 1 <=
              kLongestUsageError);

// A word of the command line as a usage error repeats it, in double quotes.
struct Quoted {
    std::string_view word;
};
template <std::size_t Capacity>
Text<Capacity> &operator<<(Text<Capacity> &text, Quoted quoted) {
    return text << "\"" << shown_text<kLongestShownArgument>(quoted.word).view() << "\"";
}

template <typename... Parts>
APP_Command usage_error(APP_Command command, Parts... parts) {
    Text<kLongestUsageError - 1> line;  // and the terminating NUL
    ((line << kProgram) << ... << parts) << kHint;
    command.request = APP_Request::UsageError;
    std::ranges::copy(line.view(), command.error.begin());
    return command;
}

// The first address of --address's list that an earlier one repeats; 0 for none.
constexpr UBYTE repeated_address(const APP_Options &options) {
    const std::size_t count = std::min(options.address_count, options.addresses.size());
    for (std::size_t i = 1; i < count; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (options.addresses[j] == options.addresses[i]) return options.addresses[i];
    return 0;
}

// Several sensors share the bus: an address write, or the query at 0xFF that
// every one of them would answer at once, would reach them all, so a list is
// only read. What a mode of several sensors cannot be, as the usage error
// says it; empty when nothing is wrong.
template <typename Given>
constexpr std::string_view several_sensors_error(const APP_Options &options, const Given &given) {
    if (options.address_count < 2) return {};
    if (given[option_index("--set-address")] || !given[option_index("--read-only")])
        return "--address with several addresses only reads (give --read-only): the address write and "
               "--set-address take one sensor";
    if (given[option_index("--scan")]) return "--scan takes one --address, not a list";
    return {};
}

}  // namespace

APP_Command APP_Parse_Arguments(int argc, const char *const *argv) {
    APP_Command command;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h") return command.request = APP_Request::Help, command;
        if (word == "--version") return command.request = APP_Request::Version, command;
    }
    APP_Options &options = command.options;
    std::array<bool, kOptions.size()> given{};
    bool options_ended = false;
    std::string_view first_mqtt_setting;  // the first --mqtt-... given, which needs --mqtt
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (!options_ended && word == kEndOfOptions) {
            options_ended = true;
            continue;
        }
        // The program takes no operand: a word that is no option is a mistake
        // (a dash forgotten, a value given to an option that takes none).
        if (options_ended || word.size() < 2 || word[0] != '-')
            return usage_error(command, "unexpected argument ", Quoted{word});
        const std::size_t equals = word.find('=');
        const std::string_view name = before(word, equals);
        const std::size_t index = option_index(name);
        // Names are taken whole, never abbreviated: a guessed option must not
        // become another one, as a wrong one can rewrite the sensor's address.
        if (index == kOptions.size()) return usage_error(command, "unknown option ", Quoted{word});
        const Option &option = kOptions[index];
        bool &given_before = given[index];
        // Several --address words make one list.
        if (given_before && option.take != bus_addresses) return usage_error(command, option.name, " is given twice");
        given_before = true;
        std::string_view value;
        if (equals != std::string_view::npos) {
            value = after(word, equals);
            if (option.takes.empty()) return usage_error(command, option.name, " takes no value, not ", Quoted{value});
        } else if (!option.takes.empty() && i + 1 < argc) {
            value = argv[++i];
        }
        if (!option.takes.empty() && value.empty()) return usage_error(command, option.name, " needs ", option.takes);
        if (!option.take(value, options))
            return usage_error(command, option.name, " takes ", option.takes, ", not ", Quoted{value});
        if (first_mqtt_setting.empty() && option.name.starts_with(kMqttSettingPrefix)) first_mqtt_setting = option.name;
    }
    const auto *unused = std::ranges::find_if(
        kUnused, [&given](const Unused &u) { return given[option_index(u.mode)] && given[option_index(u.option)]; });
    if (unused != kUnused.end()) {
        const Unused &pair = *unused;
        return usage_error(command, pair.mode, " does not use ", pair.option, ": ", pair.why);
    }
    if (options.address_count > kMostSensors)
        return usage_error(command, "--address takes at most ", UDOUBLE{kMostSensors}, " addresses");
    if (const UBYTE twice = repeated_address(options); twice != 0)
        return usage_error(command, "--address gives address ", UDOUBLE{twice}, " twice");
    if (const std::string_view why = several_sensors_error(options, given); !why.empty())
        return usage_error(command, why);
    if (options.mqtt_url == nullptr && !first_mqtt_setting.empty())
        return usage_error(command, first_mqtt_setting, " goes with --mqtt URL, which is not given");
    options.baud_given = given[option_index("--baud")];
    options.parity_given = given[option_index("--parity")];
    options.timeout_given = given[option_index("--timeout")];
    return command;
}

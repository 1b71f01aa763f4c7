/*
 * Turns argv into Options, and Options into the settings of each sensor on the bus. One table,
 * kRules, drives the parsing: parse_command_line feeds it to getopt_long, take() reads each value
 * by its rule's kind, and the rule's store function writes it into Options. Functions that can
 * refuse input return the reason as text, with an empty string for success, and the first reason
 * ends the parse. Checks that span options wait until the scan is over, so --silent may come
 * before the --address it names. sensors() relies on those checks having passed when it indexes
 * the raw values.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <getopt.h>

#include "line.h"

namespace sim {

namespace {

// Besides being printed, this text is searched during compilation by usage_listed and usage_fits,
// so an edit here can stop the build. An option counts as listed only where two blanks stand
// before its dashes; a mention in running text, after one blank or a bracket, does not count.
constexpr char kUsage[] =
    "Usage: klx74b-sim (--pty LINK | --device PATH) [options]\n"
    "A simulated KLX74B pressure transmitter: a Modbus RTU slave.\n"
    "\n"
    "  --pty LINK          serve a new pseudo-terminal; LINK becomes a symbolic\n"
    "                      link to the end that the master opens\n"
    "  --device PATH       serve an existing serial device\n"
    "  --baud N            line speed, a standard rate from 50 to 230400\n"
    "                      (default 9600)\n"
    "  --parity P          none, even or odd (default none); a master on a\n"
    "                      pseudo-terminal at another speed or parity gets no\n"
    "                      answer (there even and none are one)\n"
    "  --address N[,N...]  bus address at start, 1 to 253 (default 1); a list,\n"
    "                      or the option again, puts a sensor at each on the\n"
    "                      bus, and all answer 0xFF at once\n"
    "  --raw N[,N...]      raw pressure count, 0 to 65535 (default 800); a list\n"
    "                      gives each sensor its own, in turn\n"
    "  --pressure MPA      the same in MPa (one count is 0.00125 MPa)\n"
    "  --ramp              the pressure moves a little every reading\n"
    "faults:\n"
    "  --corrupt-every N   one CRC byte altered on every Nth answer\n"
    "  --stray-every N     three junk bytes ahead of every Nth answer\n"
    "  --silent-every N    no answer to every Nth request\n"
    "  --foreign-every N   every Nth answer carries another device's address\n"
    "  --lose-echo-every N\n"
    "                      every Nth address write is taken, but its echo is\n"
    "                      lost on the line\n"
    "  --garble-echo-every N\n"
    "                      every Nth address write is taken, but one byte of\n"
    "                      its echo is altered on the line\n"
    "  --echo VALUE        writes are echoed with this value\n"
    "  --answer-as ADDR    answers carry this address\n"
    "  --refuse-writes     writes get exception 0x03\n"
    "  --refuse-reads      reads get exception 0x04\n"
    "  --function-as F     answers carry this function code\n"
    "  --report-address N  the address register reads N, whatever the address\n"
    "  --silent-first N    no answer to the first N requests\n"
    "  --silent ADDR[,ADDR...]\n"
    "                      the sensors at these addresses never answer\n"
    "  --faults-at ADDR[,ADDR...]\n"
    "                      the fault options strike only these sensors\n"
    "  --other-kind ADDR[,ADDR...]\n"
    "                      the devices at these addresses are of another kind:\n"
    "                      they ignore 0xFF and answer with exception 0x02\n"
    "  --late MS           each answer begins MS ms after the request ends\n"
    "  --late-for N        only the first N answers are late, the rest in time\n"
    "  --trailing N        N bytes follow each answer (with --line-timing paced\n"
    "                      as its own characters)\n"
    "  --trailing-value V  the trailing bytes' value, 0 to 255 (default 0)\n"
    "  --line-timing       pace answers as on a real line, after a turnaround\n"
    "  --any-master        answer a master at any speed and parity; --baud then\n"
    "                      only times the frames (an emulated UART's pty)\n"
    "  --seed N            faults strike at random, once in N on average, and\n"
    "                      junk bytes are drawn, from this seed\n"
    "  --quiet             no log of the frames on standard error\n"
    "  --help              this text\n"
    "  --version           the version\n"
    "Every number is decimal: 010 is ten. See klx74b-sim(1).\n";

// One count is 0.00125 MPa: 800 counts a MPa, and the highest count 65535.
constexpr double kCountsPerMpa = 800.0;
// 65535 / 800 is 81.91875, which five decimals print in full. The division and strtod round to the
// same double, so the limit quoted in the error message is itself accepted.
constexpr double kHighestMpa = 65535 / kCountsPerMpa;
// Also the bound for --silent-first and --late-for. It fits an unsigned easily, so the casts in
// the store functions lose nothing.
constexpr long long kMostEvery = 1000000;
constexpr long long kLatestMs = 60000;
constexpr long long kMostTrailing = 256;  // a frame's worth

// How an option's value is read and where it goes. Numbers are long long: a
// seed takes all 32 bits, more than long holds on a 32-bit Pi.
struct OptionRule {
    // Without the dashes, the form getopt_long expects; messages put them back.
    const char *name;
    // kList: numbers parted by commas, each stored in turn.
    enum class Value { kNone, kText, kNumber, kList, kMpa, kBaud, kParity } value;
    // Both bounds are inclusive and are read for kNumber and kList alone. The other kinds leave
    // them at 0 and have limits of their own in take().
    long long low;
    long long high;
    // Runs only after the value has passed its check, once for each item of a list. The text is
    // null for kNone and the number is 0 for kNone and kText, so those functions must not use
    // them. A lambda without captures converts to this plain pointer, which lets the table be a
    // constant.
    void (*store)(Options &, const char *text, long long number);
};

using V = OptionRule::Value;
// A rule's position gives its getopt code, so rules may be added or moved freely as long as the
// usage lists them. A plain option given twice keeps the last value, while the kList ones append.
constexpr std::array kRules = {
    OptionRule{"pty", V::kText, 0, 0, [](Options &o, const char *t, long long) { o.pty_link = t; }},
    OptionRule{"device", V::kText, 0, 0, [](Options &o, const char *t, long long) { o.device = t; }},
    OptionRule{"baud", V::kBaud, 0, 0,
               [](Options &o, const char *, long long n) { o.baud = static_cast<unsigned>(n); }},
    OptionRule{"parity", V::kParity, 0, 0,
               [](Options &o, const char *, long long n) { o.parity = static_cast<Parity>(n); }},
    OptionRule{"address", V::kList, kLowestAddress, kHighestAddress,
               [](Options &o, const char *, long long n) {
                   // Appending makes "--address 1,2 --address 3" the same as "--address 1,2,3".
                   // slave.address stays at the first of them.
                   o.addresses.push_back(static_cast<std::uint8_t>(n));
                   o.slave.address = o.addresses.front();
               }},
    OptionRule{"raw", V::kList, 0, 65535,
               [](Options &o, const char *, long long n) {
                   // Repeats append here too, so "--raw 800 --raw 900" is two values and needs two
                   // sensors, not a correction of the first.
                   o.raws.push_back(static_cast<std::uint16_t>(n));
                   o.slave.raw = o.raws.front();
               }},
    OptionRule{"pressure", V::kMpa, 0, 0,
               [](Options &o, const char *, long long n) {
                   // sensors() prefers raws to slave.raw, so values from an earlier --raw would
                   // hide this one if they stayed. A --raw that comes later fills the list again
                   // and wins in its turn.
                   o.raws.clear();
                   o.slave.raw = static_cast<std::uint16_t>(n);
               }},
    OptionRule{"ramp", V::kNone, 0, 0, [](Options &o, const char *, long long) { o.slave.ramp = true; }},
    OptionRule{"corrupt-every", V::kNumber, 1, kMostEvery,
               [](Options &o, const char *, long long n) { o.faults.corrupt_every = static_cast<unsigned>(n); }},
    OptionRule{"stray-every", V::kNumber, 1, kMostEvery,
               [](Options &o, const char *, long long n) { o.faults.stray_every = static_cast<unsigned>(n); }},
    OptionRule{"silent-every", V::kNumber, 1, kMostEvery,
               [](Options &o, const char *, long long n) { o.faults.silent_every = static_cast<unsigned>(n); }},
    OptionRule{"foreign-every", V::kNumber, 1, kMostEvery,
               [](Options &o, const char *, long long n) { o.faults.foreign_every = static_cast<unsigned>(n); }},
    OptionRule{"lose-echo-every", V::kNumber, 1, kMostEvery,
               [](Options &o, const char *, long long n) { o.faults.lose_echo_every = static_cast<unsigned>(n); }},
    OptionRule{"garble-echo-every", V::kNumber, 1, kMostEvery,
               [](Options &o, const char *, long long n) { o.faults.garble_echo_every = static_cast<unsigned>(n); }},
    OptionRule{"echo", V::kNumber, 0, 255,
               [](Options &o, const char *, long long n) { o.slave.echo = static_cast<std::uint8_t>(n); }},
    OptionRule{"answer-as", V::kNumber, 0, 255,
               [](Options &o, const char *, long long n) { o.slave.answer_as = static_cast<std::uint8_t>(n); }},
    OptionRule{"refuse-writes", V::kNone, 0, 0,
               [](Options &o, const char *, long long) { o.slave.refuse_writes = true; }},
    OptionRule{"refuse-reads", V::kNone, 0, 0,
               [](Options &o, const char *, long long) { o.slave.refuse_reads = true; }},
    OptionRule{"function-as", V::kNumber, 0, 255,
               [](Options &o, const char *, long long n) { o.slave.function_as = static_cast<std::uint8_t>(n); }},
    OptionRule{"report-address", V::kNumber, 0, 255,
               [](Options &o, const char *, long long n) { o.slave.report_address = static_cast<std::uint8_t>(n); }},
    OptionRule{"silent-first", V::kNumber, 1, kMostEvery,
               [](Options &o, const char *, long long n) { o.faults.silent_first = static_cast<unsigned>(n); }},
    OptionRule{"silent", V::kList, kLowestAddress, kHighestAddress,
               [](Options &o, const char *, long long n) { o.silent.push_back(static_cast<std::uint8_t>(n)); }},
    OptionRule{"faults-at", V::kList, kLowestAddress, kHighestAddress,
               [](Options &o, const char *, long long n) { o.faults_at.push_back(static_cast<std::uint8_t>(n)); }},
    OptionRule{"other-kind", V::kList, kLowestAddress, kHighestAddress,
               [](Options &o, const char *, long long n) { o.other_kind.push_back(static_cast<std::uint8_t>(n)); }},
    OptionRule{"late", V::kNumber, 1, kLatestMs,
               [](Options &o, const char *, long long n) { o.faults.late_ms = static_cast<unsigned>(n); }},
    OptionRule{"late-for", V::kNumber, 1, kMostEvery,
               [](Options &o, const char *, long long n) { o.faults.late_for = static_cast<unsigned>(n); }},
    OptionRule{"trailing", V::kNumber, 1, kMostTrailing,
               [](Options &o, const char *, long long n) { o.faults.trailing = static_cast<unsigned>(n); }},
    OptionRule{"trailing-value", V::kNumber, 0, 255,
               [](Options &o, const char *, long long n) { o.faults.trailing_value = static_cast<std::uint8_t>(n); }},
    OptionRule{"line-timing", V::kNone, 0, 0, [](Options &o, const char *, long long) { o.line_timing = true; }},
    OptionRule{"any-master", V::kNone, 0, 0, [](Options &o, const char *, long long) { o.any_master = true; }},
    OptionRule{"seed", V::kNumber, 0, 4294967295LL,
               [](Options &o, const char *, long long n) {
                   // A flag of its own, because 0 is a valid seed and cannot stand for "none
                   // given".
                   o.faults.seeded = true;
                   o.faults.seed = static_cast<unsigned>(n);
               }},
    OptionRule{"quiet", V::kNone, 0, 0, [](Options &o, const char *, long long) { o.quiet = true; }},
};
// getopt_long's codes: the rule's index past the ASCII range, then --help
// and --version.
constexpr int kFirstRule = 1000;
// With 32 rules, their codes run from 1000 to 1031, --help gets 1032 and --version 1033. Both move
// up by themselves when a rule is added.
constexpr int kHelp = kFirstRule + static_cast<int>(kRules.size());
constexpr int kVersion = kHelp + 1;
constexpr const char *kHelpName = "help";
constexpr const char *kVersionName = "version";

// The options the usage lists: each "--NAME" at the start of one of its
// lines' columns, up to a blank or the line's end. One pass over the text,
// which a compiler's constant evaluation affords.
constexpr std::size_t kMostListed = 64;
// The names are views into kUsage, and only the first count of them are filled. If the usage
// outgrew the array, the names left over would be missing and the assertion below would fail for
// them.
struct Listed {
    std::array<std::string_view, kMostListed> names{};
    std::size_t count = 0;
};
constexpr Listed usage_listed() {
    const std::string_view text = kUsage;
    Listed listed;
    for (std::size_t at = text.find("  --"); at != std::string_view::npos && listed.count < kMostListed;
         at = text.find("  --", at + 1)) {
        // Skips the two blanks and the two dashes: in "  --baud N" the name starts at the b and
        // ends before the next blank, giving "baud".
        const std::size_t start = at + 4;
        const std::size_t end = text.find_first_of(" \n", start);
        listed.names[listed.count++] = text.substr(start, end - start);
    }
    return listed;
}
constexpr bool usage_lists_every_option() {
    // Being constexpr, the list is built once and then searched for each rule, which keeps the
    // work of the constant evaluation down.
    constexpr Listed listed = usage_listed();
    const auto lists = [&](std::string_view name) {
        // Whole names are compared, so a line for --silent-every does not count as one for
        // --silent.
        return std::find(listed.names.begin(), listed.names.begin() + listed.count, name) !=
               listed.names.begin() + listed.count;
    };
    return std::ranges::all_of(kRules, [&](const OptionRule &rule) { return lists(rule.name); }) && lists(kHelpName) &&
           lists(kVersionName);
}
static_assert(usage_lists_every_option(), "--help lists every option the simulator takes");

// A terminal's 80 columns hold every line of the usage.
constexpr std::size_t kUsageColumns = 80;
constexpr bool usage_fits() {
    const std::string_view text = kUsage;
    // Each round takes one line, from start up to its newline, which is not counted in the width.
    // A last line without a newline finds none and fails the check.
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string_view::npos || end - start > kUsageColumns) return false;
    }
    return true;
}
static_assert(usage_fits(), "every line of --help fits in 80 columns and ends in a newline");

// Every number on the command line is decimal, whatever its leading zeros:
// "010" is ten, as a user who pads a number means it, never octal eight, and
// "0x10" is no number. Digits only: no sign, blank or exponent.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The whole text as a decimal count, or false when it is anything else or
// above high.
constexpr bool parse_decimal(std::string_view text, long long high, long long *out) {
    // Without this an empty text would pass as 0, and with it "--raw=" or the gap in "1,,2".
    if (text.empty()) return false;
    long long v = 0;
    for (const char c : text) {
        if (!is_digit(c)) return false;
        const int digit = c - '0';
        // Tested before the multiplication, so v cannot overflow however many digits follow. With
        // high 65535 and v 6553, a 5 gives 65530 / 10 = 6553 and is taken, while a 6 gives 65529 /
        // 10 = 6552 and is refused.
        if (v > (high - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

// Both bounds are inclusive, and out is written only when the number is taken.
bool parse_number(const char *text, long long low, long long high, long long *out) {
    long long v = 0;
    if (!parse_decimal(text, high, &v) || v < low) return false;
    *out = v;
    return true;
}

// The raw count for a pressure in MPa, or false. Decimal as every number:
// digits with at most one point among or after them.
bool parse_mpa(const char *text, long long *count) {
    const std::string_view t = text;
    const std::size_t point = t.find('.');
    // Without a point, find gives npos and this is the whole text.
    const std::string_view whole = t.substr(0, point);
    // The case without a point needs its own branch: npos + 1 wraps to 0, and the fraction would
    // become the whole text again.
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : t.substr(point + 1);
    // True for an empty part, so "1." is taken. ".5" is refused by the test for an empty whole
    // part, and "1.2.3" because its second point lands in the fraction, where it is no digit.
    const auto all_digits = [](std::string_view part) { return std::ranges::all_of(part, is_digit); };
    if (whole.empty() || !all_digits(whole) || !all_digits(fraction)) return false;
    // On its own strtod would also take signs, leading blanks, exponents, hexadecimal and "inf".
    // The digit checks above have excluded these, so there is no need to ask where it stopped.
    const double mpa = std::strtod(text, nullptr);
    // Digits beyond the range of a double come back as infinity and are refused here, before
    // lround has to fit them in an integer. What passes is rounded to the nearest count: 0.001 MPa
    // is 0.8 of a count and becomes 1.
    if (!(mpa <= kHighestMpa)) return false;
    *count = std::lround(mpa * kCountsPerMpa);
    return true;
}

std::string served_speeds() {
    std::string list;
    for (const TermiosSpeed &s : kTermiosSpeeds) list += (list.empty() ? "" : ", ") + std::to_string(s.bit_rate);
    return list;
}

// Matched whole and in lower case only: "Even" or "e" is refused.
constexpr std::array<std::pair<std::string_view, Parity>, 3> kParities = {
    {{"none", Parity::kNone}, {"even", Parity::kEven}, {"odd", Parity::kOdd}}};

// Why the number is refused, or "" when it is taken.
std::string take_number(const OptionRule &rule, const std::string &text, long long *number) {
    // One message serves text that is no number and a number out of range, since it names both
    // bounds.
    if (parse_number(text.c_str(), rule.low, rule.high, number)) return {};
    return std::string("--") + rule.name + " must be a number from " + std::to_string(rule.low) + " to " +
           std::to_string(rule.high) + ", not '" + text + "'";
}

// Each number of a list stored in turn; or why not (the one at fault named).
std::string take_list(const OptionRule &rule, const std::string &text, Options *options) {
    // Has no end condition, as the item without a comma after it returns from inside. A comma at
    // the end, as in "1,", leads to one more, empty item, which take_number refuses.
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long long number = 0;
        if (std::string why = take_number(rule, item, &number); !why.empty()) return why;
        // Items ahead of a bad one are already stored when the list is refused. For "1,2,x" the
        // options hold 1 and 2, but the caller then reports an error for the whole command line.
        rule.store(*options, item.c_str(), number);
        if (comma == std::string::npos) return {};
        start = comma + 1;
    }
}

// The option's value stored; or why not.
std::string take(const OptionRule &rule, const char *text, Options *options) {
    const std::string name = std::string("--") + rule.name;
    long long number = 0;
    // Most kinds leave their result in number for the one store call at the end. A list returns
    // early because take_list has already stored its items, and a second call would append a stray
    // 0.
    switch (rule.value) {
        case V::kNone:
        case V::kText: break;
        case V::kNumber:
            if (std::string why = take_number(rule, text, &number); !why.empty()) return why;
            break;
        case V::kList: return take_list(rule, text, options);
        case V::kParity: {
            const auto *p =
                std::ranges::find(kParities, std::string_view(text), &std::pair<std::string_view, Parity>::first);
            if (p == kParities.end()) return name + " must be none, even or odd, not '" + text + "'";
            // The enumerator passes through store as a plain number, and the rule casts it back to
            // Parity.
            number = static_cast<long long>(p->second);
            break;
        }
        case V::kMpa:
            if (!parse_mpa(text, &number)) {
                char highest[32];
                std::snprintf(highest, sizeof highest, "%.5f", kHighestMpa);
                return name + " must be from 0 to " + highest + " MPa, not '" + text + "'";
            }
            break;
        case V::kBaud:
            // The upper bound keeps the cast to unsigned from wrapping: 4294976896 is 2^32 + 9600
            // and would otherwise pass as 9600.
            if (!parse_number(text, 0, UINT32_MAX, &number) || !speed_code(static_cast<unsigned>(number)))
                return name + " " + text + " is not a speed the line can be set to; it serves " + served_speeds();
            break;
    }
    rule.store(*options, text, number);
    return {};
}

// What getopt_long found amiss (':' a missing value, '?' anything else) in
// the argument typed, which it has just stepped past. Its optopt tells which
// option: a character of a cluster of short ones ("-xy" after "--quiet": the
// argument typed is still the cluster, "-x" the option at fault), a rule's
// code for a long option given a value it does not take or missing one, and
// 0 for a long option that is none of ours.
std::string complaint(int code, const std::string &typed) {
    // Every short option is unknown, since the option string given to getopt_long names none. The
    // character comes from optopt because typed need not hold it in the middle of a cluster.
    if (optopt != 0 && optopt < kFirstRule)
        return "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'";
    // Cuts off a value given with "=", so "--ramp=1" is reported as "--ramp takes no value".
    const std::string option = typed.substr(0, typed.find('='));
    if (code == ':') return option + " needs a value";
    if (optopt != 0) return option + " takes no value";
    int starts = 0;  // how many options the text abbreviates
    // getopt_long takes any unambiguous start of a name, so an unmatched text may be a start
    // shared by several. rfind from position 0 tests just for a prefix: "--si" begins
    // silent-every, silent-first and silent, and is called ambiguous, while "--xyz" begins none
    // and is unknown.
    for (const OptionRule &rule : kRules) starts += std::string(rule.name).rfind(option.substr(2), 0) == 0 ? 1 : 0;
    return (starts > 1 ? "ambiguous option '" : "unknown option '") + option + "'";
}

// The sensors' addresses: the list given, or the one address.
std::vector<std::uint8_t> bus_addresses(const Options &o) {
    // The result has at least one address: without --address, slave.address still has its initial
    // value.
    return o.addresses.empty() ? std::vector<std::uint8_t>{o.slave.address} : o.addresses;
}

// What is wrong with the bus the options describe, in one line; "" when
// nothing is.
std::string bus_at_fault(const Options &o) {
    const std::vector<std::uint8_t> addresses = bus_addresses(o);
    // Each address is looked up only among those before it, where a itself, the end of that range,
    // means not found. In "1,2,1" the third finds the first and is reported.
    for (auto a = addresses.begin(); a != addresses.end(); ++a)
        if (std::find(addresses.begin(), a, *a) != a) return "--address " + std::to_string(*a) + " is given twice";
    // One value serves all sensors and none leaves slave.raw in force, so only longer lists have
    // to match. This is what lets sensors() index raws by sensor.
    if (o.raws.size() > 1 && o.raws.size() != addresses.size())
        return "--raw gives " + std::to_string(o.raws.size()) + " values for " + std::to_string(addresses.size()) +
               " sensors";
    // An address in these lists that no sensor has would otherwise go unnoticed and have no
    // effect. The lists are held by pointer, so none is copied.
    for (const auto &[name, list] : {std::pair{"--silent", &o.silent}, std::pair{"--faults-at", &o.faults_at},
                                     std::pair{"--other-kind", &o.other_kind}})
        for (const std::uint8_t a : *list)
            if (std::ranges::find(addresses, a) == addresses.end())
                return std::string(name) + " " + std::to_string(a) + ": no sensor at that address";
    // 0 means not given here, as both options start at 1.
    if (o.faults.late_for > 0 && o.faults.late_ms == 0) return "--late-for needs --late";
    return {};
}

}  // namespace

// The text is a constant that lives as long as the program, so the caller has nothing to free.
const char *usage() { return kUsage; }

CommandLine parse_command_line(int argc, char *const argv[]) {
    // Three more than the rules: --help, --version and a last entry left all zero, by which
    // getopt_long knows the end of the array.
    std::array<option, kRules.size() + 3> longs{};
    // With a null flag, getopt_long returns the entry's code instead of storing it somewhere.
    for (std::size_t i = 0; i < kRules.size(); ++i)
        longs[i] = {kRules[i].name, kRules[i].value == V::kNone ? no_argument : required_argument, nullptr,
                    kFirstRule + static_cast<int>(i)};
    longs[kRules.size()] = {kHelpName, no_argument, nullptr, kHelp};
    longs[kRules.size() + 1] = {kVersionName, no_argument, nullptr, kVersion};

    CommandLine line;
    // Returns a copy of line that still holds the options read so far; ask tells the caller that
    // they are not to be served.
    auto refuse = [&line](std::string why) {
        line.ask = CommandLine::Ask::kError;
        line.error = std::move(why);
        return line;
    };
    // An earlier call may have returned halfway, at --help or an error, and getopt keeps its place
    // in static variables.
    optind = 0;  // a full restart of getopt's scan
    opterr = 0;  // the one-line complaints are made here
    // ':' first: a missing value comes back as ':', anything else amiss as '?'.
    for (int c; (c = getopt_long(argc, argv, ":", longs.data(), nullptr)) != -1;) {
        // Answered at once, so "--help" alone is not refused for lacking --pty or --device, and
        // what follows it is not looked at. An error ahead of it is still reported first.
        if (c == kHelp || c == kVersion) {
            line.ask = c == kHelp ? CommandLine::Ask::kHelp : CommandLine::Ask::kVersion;
            return line;
        }
        if (c == ':' || c == '?') return refuse(complaint(c, argv[optind - 1]));
        // The code is turned back into the table's index: 1006 is kRules[6], --pressure.
        const OptionRule &rule = kRules[static_cast<std::size_t>(c - kFirstRule)];
        if (std::string why = take(rule, optarg, &line.options); !why.empty()) return refuse(why);
    }
    // getopt_long normally moves arguments that are not options to the end, so any that were typed
    // start at optind once the scan is over.
    if (optind < argc) return refuse(std::string("unexpected argument '") + argv[optind] + "'");
    // Equal means both are missing or both are given. An empty value, as in --pty "", counts as
    // missing.
    if (line.options.pty_link.empty() == line.options.device.empty())
        return refuse("give exactly one of --pty and --device");
    if (std::string why = bus_at_fault(line.options); !why.empty()) return refuse(why);
    return line;
}

std::vector<SensorSettings> sensors(const Options &options) {
    const std::vector<std::uint8_t> addresses = bus_addresses(options);
    const auto named = [](const std::vector<std::uint8_t> &list, std::uint8_t a) {
        return std::ranges::find(list, a) != list.end();
    };
    std::vector<SensorSettings> bus;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // Each sensor starts from the shared settings with no faults; the lines below add what is
        // its own.
        SensorSettings s{options.slave, {}, named(options.silent, addresses[i])};
        s.slave.address = addresses[i];
        s.slave.other_kind = named(options.other_kind, addresses[i]);
        // Raw values go by position: --address 5,9 --raw 800,900 gives sensor 9 the 900. A single
        // value goes to all, and with none the copied slave.raw stands.
        if (!options.raws.empty()) s.slave.raw = options.raws[options.raws.size() == 1 ? 0 : i];
        // An empty --faults-at list means every sensor. One that is left out keeps the empty
        // FaultSettings from above.
        if (options.faults_at.empty() || named(options.faults_at, addresses[i])) s.faults = options.faults;
        bus.push_back(s);
    }
    return bus;
}

}  // namespace sim

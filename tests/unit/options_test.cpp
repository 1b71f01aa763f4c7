// The command line as the program reads it: what each word asks for, and
// what is refused before anything is touched.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.h"

namespace {

// The words stay alive for as long as the command that points into them.
struct Parsed {
    // Owned copies of a case's words, without the program's name: words[0] is what the parser sees
    // as argv[1].
    std::vector<std::string> words;
    // The path and text options in here are bare pointers into the strings of words. Moving a
    // Parsed keeps them good, since a moved vector hands over its storage and the strings stay
    // where they are. A copy would have strings of its own while its command still pointed into
    // the first one's.
    APP_Command command;
};

// Turns a case's words into an argc and argv as main gets them and runs the parser on them. The
// words are moved into the result before any pointer is taken, because pointers into the parameter
// would dangle once the function returns.
Parsed parse(std::vector<std::string> words) {
    Parsed parsed{std::move(words), {}};
    // The first entry stands for the program's name, so the case's words start at argv[1]. No null
    // pointer follows the last word, as one does in main's argv: the count alone marks the end.
    std::vector<const char *> argv = {"klx74b"};
    // By reference: c_str() of a loop copy would point at a string that is gone after its turn.
    for (const std::string &w : parsed.words) argv.push_back(w.c_str());
    parsed.command = APP_Parse_Arguments(static_cast<int>(argv.size()), argv.data());
    // The argv array goes with this return, but the characters it pointed at live on in
    // parsed.words. A pointer to a word therefore stays good in the command, while one into the
    // array itself would not.
    return parsed;
}

// A path or text option's value; "(none)" when it is not given.
std::string text_of(const char *value) { return value != nullptr ? value : "(none)"; }

// Every field, so that an option that sets the wrong one fails.
void expect_options(const APP_Options &got, const APP_Options &want) {
    // EXPECT rather than ASSERT throughout, so that one run shows each field that differs. A new
    // option needs its line here, or a case that sets it wrongly still passes.
    EXPECT_EQ(got.read_only, want.read_only);
    EXPECT_EQ(got.once, want.once);
    EXPECT_EQ(got.json, want.json);
    EXPECT_EQ(got.quiet, want.quiet);
    EXPECT_EQ(got.set_address, want.set_address);
    // Compared as text through text_of. EXPECT_EQ on two char pointers would compare addresses,
    // and the wanted literal never sits where the parsed word does. A null pointer becomes
    // "(none)", since a std::string cannot be built from null.
    EXPECT_EQ(text_of(got.device), text_of(want.device));
    EXPECT_EQ(got.baud, want.baud);
    EXPECT_EQ(got.parity, want.parity);
    EXPECT_EQ(got.address, want.address);
    EXPECT_EQ(got.address_count, want.address_count);
    // The whole list is compared, not only its first address_count entries, so an address left
    // behind in a later slot shows up too. A case that gives --address therefore sets addresses[0]
    // and address_count as well as address.
    EXPECT_EQ(got.addresses, want.addresses);
    EXPECT_EQ(got.interval_ms, want.interval_ms);
    EXPECT_EQ(got.direction, want.direction);
    EXPECT_EQ(got.timeout_ms, want.timeout_ms);
    EXPECT_EQ(text_of(got.mqtt_url), text_of(want.mqtt_url));
    EXPECT_EQ(text_of(got.mqtt_password_file), text_of(want.mqtt_password_file));
    EXPECT_EQ(text_of(got.mqtt_id), text_of(want.mqtt_id));
    EXPECT_EQ(got.mqtt_no_discovery, want.mqtt_no_discovery);
    EXPECT_EQ(text_of(got.textfile), text_of(want.textfile));
}

// Each case states only what differs from a default APP_Options. The parser's result is then
// compared field by field, which also proves that an option leaves the other fields at their
// defaults.
TEST(Options, RunsAsAsked) {
    struct Case {
        std::vector<std::string> words;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*want)(APP_Options &);  // applied to the defaults
    };
    // The first case, no words at all, pins the defaults themselves. Among the intervals, the
    // digits after the point count as tenths, hundredths and thousandths of a second, not as a
    // number of their own: "0010.05" is 10 s and 50 ms, so 10050, where reading 05 as five
    // milliseconds would give 10005. Leading zeros change nothing, in "0010.05" as in "007", which
    // is 7 and not refused.
    const Case cases[] = {
        {{}, [](APP_Options &) {}},
        {{"--read-only"}, [](APP_Options &o) { o.read_only = true; }},
        {{"--once"}, [](APP_Options &o) { o.once = true; }},
        {{"--json"}, [](APP_Options &o) { o.json = true; }},
        {{"--quiet"}, [](APP_Options &o) { o.quiet = true; }},
        {{"--set-address", "9"}, [](APP_Options &o) { o.set_address = 9; }},
        {{"--set-address=247"}, [](APP_Options &o) { o.set_address = 247; }},
        {{"--set-address", "1"}, [](APP_Options &o) { o.set_address = 1; }},
        {{"--set-address", "007"}, [](APP_Options &o) { o.set_address = 7; }},
        {{"--device", "/dev/ttyUSB0"}, [](APP_Options &o) { o.device = "/dev/ttyUSB0"; }},
        {{"--device=/dev/serial/by-id/usb-a=b"}, [](APP_Options &o) { o.device = "/dev/serial/by-id/usb-a=b"; }},
        // A value is the next word, whatever it looks like, as getopt_long
        // takes it; the path is not checked for existence.
        {{"--device", "-"}, [](APP_Options &o) { o.device = "-"; }},
        {{"--device", "/no/such/port"}, [](APP_Options &o) { o.device = "/no/such/port"; }},
        {{"--baud", "1200"}, [](APP_Options &o) { o.baud = 1200; }},
        {{"--baud=19200"}, [](APP_Options &o) { o.baud = 19200; }},
        {{"--baud", "115200"}, [](APP_Options &o) { o.baud = 115200; }},
        {{"--parity", "none"}, [](APP_Options &o) { o.parity = APP_Parity::None; }},
        {{"--parity", "even"}, [](APP_Options &o) { o.parity = APP_Parity::Even; }},
        {{"--parity=odd"}, [](APP_Options &o) { o.parity = APP_Parity::Odd; }},
        {{"--address", "5"},
         [](APP_Options &o) {
             // A single --address fills three fields: address, the first entry of addresses and
             // address_count. Code that reads the one sensor and code that walks the list then see
             // the same address.
             o.address = 5;
             o.addresses[0] = 5;
             o.address_count = 1;
         }},
        {{"--address=247"},
         [](APP_Options &o) {
             // 247 is the highest address taken; 248 is among the mistakes further down.
             o.address = 247;
             o.addresses[0] = 247;
             o.address_count = 1;
         }},
        {{"--interval", "2"}, [](APP_Options &o) { o.interval_ms = 2000; }},
        {{"--interval", "0.5"}, [](APP_Options &o) { o.interval_ms = 500; }},
        {{"--interval=1.25"}, [](APP_Options &o) { o.interval_ms = 1250; }},
        {{"--interval", "0.1"}, [](APP_Options &o) { o.interval_ms = 100; }},
        {{"--interval", "0.125"}, [](APP_Options &o) { o.interval_ms = 125; }},
        {{"--interval", "3600"}, [](APP_Options &o) { o.interval_ms = 3600000; }},
        {{"--interval", "3600.000"}, [](APP_Options &o) { o.interval_ms = 3600000; }},
        {{"--interval", "0010.05"}, [](APP_Options &o) { o.interval_ms = 10050; }},
        {{"--direction", "none"}, [](APP_Options &o) { o.direction = APP_Direction::None; }},
        {{"--direction=gpio"}, [](APP_Options &o) { o.direction = APP_Direction::Gpio; }},
        {{"--timeout", "100"}, [](APP_Options &o) { o.timeout_ms = 100; }},
        {{"--timeout=10000"}, [](APP_Options &o) { o.timeout_ms = 10000; }},
        {{"--timeout", "2500"}, [](APP_Options &o) { o.timeout_ms = 2500; }},
        {{"--json", "--once", "--read-only"},
         [](APP_Options &o) {
             // The flags are given in another order than their fields have, and none of them takes
             // the word after it as a value.
             o.json = true;
             o.once = true;
             o.read_only = true;
         }},
        {{"--set-address", "5", "--json", "--address", "9"},
         [](APP_Options &o) {
             // Two different numbers, 5 to be set and 9 to be talked to, so that a parser that
             // swapped the two options fails here.
             o.set_address = 5;
             o.json = true;
             o.address = 9;
             o.addresses[0] = 9;
             o.address_count = 1;
         }},
        {{"--read-only", "--quiet", "--json", "--device", "/dev/ttyUSB1", "--baud", "38400", "--parity", "even",
          "--address", "12", "--interval", "0.5", "--direction", "none", "--timeout", "300"},
         [](APP_Options &o) {
             // Nearly each option that reading in a loop can use, in one command: a value word
             // must be consumed with its option, or the next option would be taken for an
             // argument.
             o.read_only = true;
             o.quiet = true;
             o.json = true;
             o.device = "/dev/ttyUSB1";
             o.baud = 38400;
             o.parity = APP_Parity::Even;
             o.address = 12;
             o.addresses[0] = 12;
             o.address_count = 1;
             o.interval_ms = 500;
             o.direction = APP_Direction::None;
             o.timeout_ms = 300;
         }},
        {{"--once", "--read-only", "--quiet", "--json", "--device", "/dev/ttyUSB1", "--baud", "38400", "--parity",
          "odd", "--address", "12", "--direction", "none", "--timeout", "300"},
         [](APP_Options &o) {
             // The same with --once and without --interval, which --once refuses because a single
             // cycle has no pause after it.
             o.once = true;
             o.read_only = true;
             o.quiet = true;
             o.json = true;
             o.device = "/dev/ttyUSB1";
             o.baud = 38400;
             o.parity = APP_Parity::Odd;
             o.address = 12;
             o.addresses[0] = 12;
             o.address_count = 1;
             o.direction = APP_Direction::None;
             o.timeout_ms = 300;
         }},
        // The broker's URL and the password file are read by the run, not here.
        {{"--mqtt", "mqtt://pi@192.0.2.10/plant"}, [](APP_Options &o) { o.mqtt_url = "mqtt://pi@192.0.2.10/plant"; }},
        {{"--mqtt=mqtts://broker:8883"}, [](APP_Options &o) { o.mqtt_url = "mqtts://broker:8883"; }},
        {{"--mqtt", "mqtt://h", "--mqtt-id", "tank-1"},
         [](APP_Options &o) {
             // --mqtt-id is only taken together with --mqtt; alone it is a usage error.
             o.mqtt_url = "mqtt://h";
             o.mqtt_id = "tank-1";
         }},
        {{"--mqtt-password-file=/run/credentials/klx74b.service/mqtt-password", "--mqtt", "mqtt://pi@h"},
         [](APP_Options &o) {
             // The password file stands before --mqtt here and is still taken. Whether --mqtt is
             // missing can thus be judged only after the last word, not when the dependent option
             // is met.
             o.mqtt_password_file = "/run/credentials/klx74b.service/mqtt-password";
             o.mqtt_url = "mqtt://pi@h";
         }},
        {{"--mqtt-no-discovery", "--mqtt", "mqtt://h"},
         [](APP_Options &o) {
             o.mqtt_no_discovery = true;
             o.mqtt_url = "mqtt://h";
         }},
        {{"--textfile", "/run/klx74b/klx74b.prom"}, [](APP_Options &o) { o.textfile = "/run/klx74b/klx74b.prom"; }},
        {{"--textfile=klx74b.prom"}, [](APP_Options &o) { o.textfile = "klx74b.prom"; }},
        {{"--read-only", "--textfile", "/run/klx74b/klx74b.prom", "--mqtt", "mqtt://pi@h/plant", "--mqtt-id", "p2",
          "--mqtt-password-file", "/etc/klx74b/pw", "--mqtt-no-discovery", "--json"},
         [](APP_Options &o) {
             // Both outputs, the text file and the broker, may be asked for at once, together with
             // --json.
             o.read_only = true;
             o.textfile = "/run/klx74b/klx74b.prom";
             o.mqtt_url = "mqtt://pi@h/plant";
             o.mqtt_id = "p2";
             o.mqtt_password_file = "/etc/klx74b/pw";
             o.mqtt_no_discovery = true;
             o.json = true;
         }},
        // "--" ends the options; nothing after it is an error.
        {{"--"}, [](APP_Options &) {}},
        {{"--read-only", "--"}, [](APP_Options &o) { o.read_only = true; }},
    };
    for (const Case &c : cases) {
        // Names the case by its words in any failure below, as the assertions would otherwise show
        // only the values that differ.
        SCOPED_TRACE(testing::PrintToString(c.words));
        const Parsed parsed = parse(c.words);
        // ASSERT ends the whole test, not just this case: after a refusal the options have nothing
        // to compare. The parser's own error line is printed with the failure.
        ASSERT_EQ(parsed.command.request, APP_Request::Run) << parsed.command.error.data();
        // Fresh defaults for each case, so nothing that one case sets is still there for the next.
        APP_Options want;
        c.want(want);
        // parsed is still in scope here, which the text options need: they point into its words.
        expect_options(parsed.command.options, want);
    }
}

// Each speed --baud offers is taken, and nothing between them.
TEST(Options, BaudTakesTheStandardSpeedsOnly) {
    // Tries each speed with its two neighbours: for 9600 that is 9599, 9600 and 9601, of which
    // only the middle one may pass. A parser that rounded to the nearest speed, or checked only
    // the range, would fail.
    for (const UDOUBLE speed : kLineSpeeds) {
        for (const UDOUBLE tried : {speed - 1, speed, speed + 1}) {
            SCOPED_TRACE(tried);
            const Parsed parsed = parse({"--baud", std::to_string(tried)});
            // Looked up in the list rather than compared with speed, so the expectation stays
            // right even if two listed speeds were one apart.
            const bool standard = std::find(kLineSpeeds.begin(), kLineSpeeds.end(), tried) != kLineSpeeds.end();
            // Must hold before the speed is looked at: after a usage error the options say nothing
            // about --baud.
            ASSERT_EQ(parsed.command.request, standard ? APP_Request::Run : APP_Request::UsageError);
            if (standard) {
                EXPECT_EQ(parsed.command.options.baud, tried);
            }
        }
    }
}

// The device is the word itself, not a copy: it lives as long as argv.
TEST(Options, DevicePointsIntoItsWord) {
    const Parsed apart = parse({"--device", "/dev/ttyUSB0"});
    // Two char pointers, so EXPECT_EQ compares addresses: a copy with the same text fails. The
    // value is words[1] because words leaves out the program's name.
    EXPECT_EQ(apart.command.options.device, apart.words[1].c_str());
    const Parsed joined = parse({"--device=/dev/ttyUSB0"});
    // In the joined form the value is the tail of the option's own word, nine characters in, right
    // after "--device=".
    EXPECT_EQ(joined.command.options.device, joined.words[0].c_str() + std::string("--device=").size());
}

// The two requests are found wherever they stand: after a mistake, after "--", and even where an
// option's value is due, as in "--device -h". When both are given the first one wins, so
// "--version --help" asks for the version.
TEST(Options, HelpAndVersionWinOverEverything) {
    struct Case {
        std::vector<std::string> words;
        APP_Request request;
    };
    // Several of these would be usage errors without their last word: an address of 0, a misspelt
    // option, --once given twice, --read-only with --set-address. Someone who got the command
    // wrong can still add --help to it.
    const Case cases[] = {
        {{"--help"}, APP_Request::Help},
        {{"-h"}, APP_Request::Help},
        {{"--version"}, APP_Request::Version},
        {{"--set-address", "0", "--help"}, APP_Request::Help},
        {{"--read-only", "--set-address", "5", "-h"}, APP_Request::Help},
        {{"--set-address", "--version"}, APP_Request::Version},
        {{"--version", "--help"}, APP_Request::Version},
        {{"--read-onyl", "--help"}, APP_Request::Help},
        {{"read-only", "-h"}, APP_Request::Help},
        {{"--once", "--once", "--version"}, APP_Request::Version},
        {{"--", "--help"}, APP_Request::Help},
        {{"--device", "-h"}, APP_Request::Help},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        // Only the request, a plain value, is read from the temporary result; its words are gone
        // at the end of the statement.
        EXPECT_EQ(parse(c.words).command.request, c.request);
    }
}

// One line each, naming the first word at fault (escaped); nothing is run.
TEST(Options, MistakesAreUsageErrors) {
    struct Case {
        std::vector<std::string> words;
        // The check at the end of the test adds the fixed start and end, so a case holds only the
        // words that differ.
        std::string line;  // without "klx74b: " and the hint
    };
    // The start of the message; each case adds the refused word in quotes. Both ends of the range
    // are tried from outside, with 0 and 248.
    const std::string address = "--set-address takes a bus address from 1 to 247, not ";
    // Seconds are judged as whole milliseconds: 0.099 is 99, one below the least, and 3600.001 is
    // 3600001, one above the most. The point needs a digit on both sides, so "1." and ".5" are
    // refused although many number parsers take them.
    const std::string interval = "--interval takes seconds from 0.1 to 3600 with at most 3 decimals, not ";
    // The speeds are written out here and not taken from kLineSpeeds, so a change to that list
    // does not reach this text by itself.
    const std::string baud = "--baud takes one of 1200 2400 4800 9600 19200 38400 57600 115200, not ";
    // Whole milliseconds only: 99 and 10001 lie one outside the range, and "1.5" is refused
    // although --interval takes such a value.
    const std::string timeout = "--timeout takes milliseconds from 100 to 10000, not ";
    // The same line whichever of the two options comes first.
    const std::string conflict = "--set-address does not use --read-only: one never writes";
    // A value that is absent or empty gives "needs", a wrong one gives "takes ..., not" with the
    // word quoted. A flag is different: "--once=" has a value, an empty one, and is refused for
    // it. In the escaping cases, bytes that are not UTF-8 come out as \xff while a valid accented
    // letter stays as it is. A word of 100 letters is cut to 61 and three dots, 64 characters in
    // all. The literal with \xfe is split in two because the c, a and f after it are hex digits
    // and would be read into the escape.
    const Case cases[] = {
        // The typos of --read-only and --set-address that once ran the full
        // cycle, rewriting the sensor's address.
        {{"--read-onyl"}, "unknown option \"--read-onyl\""},
        {{"--readonly"}, "unknown option \"--readonly\""},
        {{"-r"}, "unknown option \"-r\""},
        {{"--read-only=yes"}, "--read-only takes no value, not \"yes\""},
        {{"--set-adress", "9"}, "unknown option \"--set-adress\""},
        {{"--Read-Only"}, "unknown option \"--Read-Only\""},
        {{"read-only"}, "unexpected argument \"read-only\""},
        {{"--read-only-"}, "unknown option \"--read-only-\""},
        {{"--once=1"}, "--once takes no value, not \"1\""},
        {{"--json=true"}, "--json takes no value, not \"true\""},
        {{"-"}, "unexpected argument \"-\""},
        {{"--set-address"}, "--set-address needs a bus address from 1 to 247"},
        {{"--set-address="}, "--set-address needs a bus address from 1 to 247"},
        {{"--set-address", ""}, "--set-address needs a bus address from 1 to 247"},
        {{"--set-address", "0"}, address + "\"0\""},
        {{"--set-address", "248"}, address + "\"248\""},
        {{"--set-address", "09x"}, address + "\"09x\""},
        {{"248"}, "unexpected argument \"248\""},
        {{"09x"}, "unexpected argument \"09x\""},
        // getopt_long would take a prefix for the option; here it is refused.
        {{"--read"}, "unknown option \"--read\""},
        {{"--set", "9"}, "unknown option \"--set\""},
        {{"--once", "-o"}, "unknown option \"-o\""},
        {{"-hr"}, "unknown option \"-hr\""},
        {{"---read-only"}, "unknown option \"---read-only\""},
        {{"--=x"}, "unknown option \"--=x\""},
        {{"--once="}, "--once takes no value, not \"\""},
        // After "--" every word is an operand, which the program takes none of.
        {{"--", "--read-only"}, "unexpected argument \"--read-only\""},
        {{"--", "--"}, "unexpected argument \"--\""},
        // Any option given twice, with the same value or not.
        {{"--read-only", "--read-only"}, "--read-only is given twice"},
        {{"--set-address", "5", "--set-address", "5"}, "--set-address is given twice"},
        {{"--baud", "9600", "--baud=19200"}, "--baud is given twice"},
        {{"--read-only", "--set-address", "5"}, conflict},
        {{"--set-address=9", "--json", "--read-only"}, conflict},
        // The first word at fault is named.
        {{"--verbose", "--set-address", "300"}, "unknown option \"--verbose\""},
        {{"--set-address", "300", "--verbose"}, address + "\"300\""},
        // Numbers: digits only, no sign, no blank, no wrap.
        {{"--set-address", "x"}, address + "\"x\""},
        {{"--set-address", "-1"}, address + "\"-1\""},
        {{"--set-address", "+5"}, address + "\"+5\""},
        {{"--set-address", " 5"}, address + "\" 5\""},
        {{"--set-address", "5x"}, address + "\"5x\""},
        {{"--set-address", "4294967301"}, address + "\"4294967301\""},  // 5 after a 32-bit wrap
        {{"--set-address", "99999999999999999999999999999999999999999"},
         address + "\"99999999999999999999999999999999999999999\""},
        {{"--set-address", "--once"}, address + "\"--once\""},
        {{"--address", "0"}, "--address takes a bus address from 1 to 247, not \"0\""},
        {{"--address=248"}, "--address takes a bus address from 1 to 247, not \"248\""},
        {{"--address"}, "--address needs a bus address from 1 to 247"},
        {{"--device"}, "--device needs a path, for example /dev/ttyUSB0"},
        {{"--device="}, "--device needs a path, for example /dev/ttyUSB0"},
        {{"--device", ""}, "--device needs a path, for example /dev/ttyUSB0"},
        {{"--baud", "1800"}, baud + "\"1800\""},  // a termios speed, but no standard one
        {{"--baud", "230400"}, baud + "\"230400\""},
        {{"--baud", "0"}, baud + "\"0\""},
        {{"--baud", "9600 "}, baud + "\"9600 \""},
        {{"--baud", "4294976896"}, baud + "\"4294976896\""},  // 9600 after a 32-bit wrap
        {{"--baud"}, "--baud needs one of 1200 2400 4800 9600 19200 38400 57600 115200"},
        {{"--parity", "None"}, "--parity takes none, even or odd, not \"None\""},
        {{"--parity", "mark"}, "--parity takes none, even or odd, not \"mark\""},
        {{"--parity="}, "--parity needs none, even or odd"},
        {{"--direction", "GPIO"}, "--direction takes gpio or none, not \"GPIO\""},
        {{"--direction", "rts"}, "--direction takes gpio or none, not \"rts\""},
        {{"--direction"}, "--direction needs gpio or none"},
        {{"--interval", "1e3"}, interval + "\"1e3\""},
        {{"--interval", ""}, "--interval needs seconds from 0.1 to 3600 with at most 3 decimals"},
        {{"--interval", "-1"}, interval + "\"-1\""},
        {{"--interval", "nan"}, interval + "\"nan\""},
        {{"--interval", "inf"}, interval + "\"inf\""},
        {{"--interval", "."}, interval + "\".\""},
        {{"--interval", "0.05"}, interval + "\"0.05\""},
        {{"--interval", "0.099"}, interval + "\"0.099\""},
        {{"--interval", "0"}, interval + "\"0\""},
        {{"--interval", "3600.001"}, interval + "\"3600.001\""},
        {{"--interval", "4294968"}, interval + "\"4294968\""},  // 704 ms once the milliseconds wrap at 32 bits
        {{"--interval", "1.2345"}, interval + "\"1.2345\""},    // more than a millisecond's precision
        {{"--interval", "1."}, interval + "\"1.\""},
        {{"--interval", ".5"}, interval + "\".5\""},
        {{"--interval", "1.2.3"}, interval + "\"1.2.3\""},
        {{"--interval", "1,5"}, interval + "\"1,5\""},
        {{"--interval", "2s"}, interval + "\"2s\""},
        {{"--timeout", "99"}, timeout + "\"99\""},
        {{"--timeout", "10001"}, timeout + "\"10001\""},
        {{"--timeout", "1000ms"}, timeout + "\"1000ms\""},
        {{"--timeout", "1.5"}, timeout + "\"1.5\""},
        // The MQTT client's settings set up nothing without its broker: the
        // first one given is named.
        {{"--mqtt-id", "tank-1"}, "--mqtt-id goes with --mqtt URL, which is not given"},
        {{"--mqtt-password-file", "/etc/klx74b/pw"}, "--mqtt-password-file goes with --mqtt URL, which is not given"},
        {{"--mqtt-no-discovery"}, "--mqtt-no-discovery goes with --mqtt URL, which is not given"},
        {{"--textfile", "t.prom", "--mqtt-no-discovery", "--mqtt-id", "a"},
         "--mqtt-no-discovery goes with --mqtt URL, which is not given"},
        {{"--mqtt"}, "--mqtt needs a broker's URL, mqtt://[user@]host[:port][/prefix] or mqtts://..."},
        {{"--mqtt="}, "--mqtt needs a broker's URL, mqtt://[user@]host[:port][/prefix] or mqtts://..."},
        {{"--mqtt", "mqtt://h", "--mqtt-id"}, "--mqtt-id needs an id of letters, digits, - and _"},
        {{"--mqtt", "mqtt://h", "--mqtt-password-file", ""},
         "--mqtt-password-file needs a file whose first line is the password"},
        {{"--mqtt", "mqtt://h", "--mqtt-no-discovery=yes"}, "--mqtt-no-discovery takes no value, not \"yes\""},
        {{"--mqtt", "mqtt://a", "--mqtt=mqtt://b"}, "--mqtt is given twice"},
        {{"--mqtt", "mqtt://h", "--mqtt-id=a", "--mqtt-id", "b"}, "--mqtt-id is given twice"},
        {{"--mqtt-i", "a"}, "unknown option \"--mqtt-i\""},
        {{"--textfile"}, "--textfile needs a path, for example /var/lib/prometheus/node-exporter/klx74b.prom"},
        {{"--textfile="}, "--textfile needs a path, for example /var/lib/prometheus/node-exporter/klx74b.prom"},
        {{"--textfile", "a.prom", "--textfile=b.prom"}, "--textfile is given twice"},
        {{"--text", "a.prom"}, "unknown option \"--text\""},
        // What the line repeats is escaped: no second line can be forged, no
        // escape sequence reaches the terminal, a long word is cut.
        {{"--set-address", "5\nklx74b: forged"}, address + "\"5\\nklx74b: forged\""},
        {{"--\x1b[2Jonce"}, "unknown option \"--\\x1b[2Jonce\""},
        {{"\xff\xfe"
          "caf\xc3\xa9"},
         "unexpected argument \"\\xff\\xfecaf\xc3\xa9\""},
        {{"--parity", std::string(100, 'x')},
         "--parity takes none, even or odd, not \"" + std::string(61, 'x') + "...\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        // The words are gone after this statement, so the text options in this copy must not be
        // followed. Only request and error are read below.
        const APP_Command command = parse(c.words).command;
        EXPECT_EQ(command.request, APP_Request::UsageError);
        const std::string line = command.error.data();
        // Compares the complete output, from the program's name to the line's end, so added or
        // lost text fails too.
        EXPECT_EQ(line, "klx74b: " + c.line + " (klx74b --help tells what it takes)\n");
        // The first line break must be the last character, which holds for a word with a break in
        // it only if that break was escaped.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    }
}

// --- The options each mode uses ----------------------------------------------

// An option that the mode asked for never reads is refused, named with that
// mode, wherever the two stand; the same options are taken where a mode
// reads them.
TEST(ModeOptions, AnOptionTheModeDoesNotUseIsAUsageError) {
    struct Case {
        std::vector<std::string> words;
        // An empty line turns the case round: the command must then be taken.
        std::string line;  // without "klx74b: " and the hint; empty: taken
    };
    // All refusals of the address write start with this, and each case adds the option and why
    // that mode has no use for it.
    const std::string write_once = "--set-address does not use ";
    // The mode is named first, not the word that came first: "--once --set-address 9" is still
    // told as --set-address not using --once. The address write thus ranks above --once, and
    // --once above --read-only, which would take --interval on its own.
    const Case cases[] = {
        {{"--set-address", "9", "--read-only"}, write_once + "--read-only: one never writes"},
        {{"--once", "--set-address", "9"}, write_once + "--once: it ends by itself once the address is written"},
        {{"--set-address", "9", "--interval", "5"}, write_once + "--interval: it makes no cycle to pause between"},
        {{"--interval=0.5", "--set-address=9"}, write_once + "--interval: it makes no cycle to pause between"},
        {{"--set-address", "9", "--mqtt", "mqtt://192.0.2.1"}, write_once + "--mqtt: it makes no reading to publish"},
        {{"--set-address", "9", "--textfile", "/run/k.prom"}, write_once + "--textfile: it makes no reading to write"},
        {{"--once", "--interval", "1"}, "--once does not use --interval: one cycle has no pause after it"},
        {{"--read-only", "--interval", "1", "--once"},
         "--once does not use --interval: one cycle has no pause after it"},
        // Each mode with what it does read.
        {{"--set-address", "9", "--address", "5", "--json", "--quiet", "--timeout", "200"}, ""},
        {{"--set-address", "9", "--device", "/dev/ttyUSB0", "--baud", "19200", "--parity", "even", "--direction",
          "none"},
         ""},
        {{"--once", "--textfile", "/run/k.prom", "--mqtt", "mqtt://192.0.2.1"}, ""},
        {{"--read-only", "--interval", "1", "--textfile", "/run/k.prom"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const APP_Command command = parse(c.words).command;
        if (c.line.empty()) {
            EXPECT_EQ(command.request, APP_Request::Run) << command.error.data();
            // A command that is taken has no error line to compare.
            continue;
        }
        EXPECT_EQ(command.request, APP_Request::UsageError);
        EXPECT_EQ(std::string(command.error.data()), "klx74b: " + c.line + " (klx74b --help tells what it takes)\n");
    }
}

}  // namespace

// --- Several sensors -----------------------------------------------------------

// --address's list, in one word or the option repeated, in the order given;
// read-only and nothing else written.
TEST(SensorList, AddressesAreTakenInTheOrderGiven) {
    struct Case {
        std::vector<std::string> words;
        std::vector<int> addresses;
    };
    // The orders 12,3 and 247,1 would fail if the list were sorted. A repeated --address adds to
    // the list instead of being refused as given twice, and one word may itself hold several
    // addresses.
    const Case cases[] = {
        {{"--read-only", "--address", "3,7,12"}, {3, 7, 12}},
        {{"--address=12,3", "--read-only"}, {12, 3}},
        {{"--address", "3", "--address", "7,12", "--read-only"}, {3, 7, 12}},
        {{"--address", "247", "--address=1", "--read-only", "--once", "--json"}, {247, 1}},
        {{"--read-only", "--address", "3,7", "--textfile", "/run/k.prom"}, {3, 7}},
        // Each sensor of the list published with topics of its own.
        {{"--read-only", "--address", "3,7,12", "--mqtt", "mqtt://192.0.2.1", "--mqtt-id", "b"}, {3, 7, 12}},
        // One address in a list is the single sensor.
        {{"--address", "5"}, {5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const APP_Command command = parse(c.words).command;
        ASSERT_EQ(command.request, APP_Request::Run) << command.error.data();
        const APP_Options &o = command.options;
        // ASSERT, because the loop below indexes by the expected size; with a different count it
        // would compare entries that were not given.
        ASSERT_EQ(o.address_count, c.addresses.size());
        for (std::size_t i = 0; i < c.addresses.size(); ++i) EXPECT_EQ(o.addresses[i], c.addresses[i]) << i;
        // The single-address field follows the head of the list, for one sensor as for several.
        EXPECT_EQ(o.address, c.addresses.front());
    }
    // The bound, exactly.
    std::string most;
    // Builds "1,2,3" and so on up to kMostSensors, with a comma before each address but the first.
    for (std::size_t a = 1; a <= kMostSensors; ++a) most += (a > 1 ? "," : "") + std::to_string(a);
    EXPECT_EQ(parse({"--read-only", "--address", most}).command.request, APP_Request::Run);
    // One address too many. 100 is a valid address and not yet in the list, so neither the range
    // nor a duplicate can be the cause of the refusal.
    EXPECT_EQ(parse({"--read-only", "--address", most + ",100"}).command.request, APP_Request::UsageError);
}

// Three kinds of refusal: a list in a mode that takes one sensor, a list with a duplicate or too
// many entries, and a list that is malformed.
TEST(SensorList, WhatAListCannotBeIsAUsageError) {
    struct Case {
        std::vector<std::string> words;
        std::string line;  // without "klx74b: " and the hint
    };
    // Expected without --read-only, even when --set-address is not given, and however the list was
    // put together: in one word or by repeating the option.
    const std::string reads_only =
        "--address with several addresses only reads (give --read-only): the address write and --set-address take "
        "one sensor";
    // For a bad entry the whole word is quoted, not just the entry: "3,248" and not "248". An
    // empty entry is an error at the start, in the middle and at the end.
    const std::string address = "--address takes a bus address from 1 to 247, not ";
    std::string too_many;
    // One more than the most allowed, all different and within the range, so that only the count
    // is at fault.
    for (std::size_t a = 1; a <= kMostSensors + 1; ++a) too_many += (a > 1 ? "," : "") + std::to_string(a);
    // A duplicate is reported by its address, whether it stands in one word or comes from a second
    // --address. That is why "--address 7 --address 7" does not give the "is given twice" line of
    // the other options.
    const Case cases[] = {
        {{"--address", "3,7"}, reads_only},
        {{"--address", "3", "--address", "7"}, reads_only},
        {{"--address", "3,7", "--set-address", "9"}, reads_only},
        {{"--set-address", "9", "--address", "3", "--address=7"}, reads_only},
        {{"--read-only", "--address", "3,7", "--scan"}, "--scan takes one --address, not a list"},
        {{"--read-only", "--address", "3,7,3"}, "--address gives address 3 twice"},
        {{"--read-only", "--address", "7", "--address", "7"}, "--address gives address 7 twice"},
        {{"--read-only", "--address", too_many}, "--address takes at most 32 addresses"},
        {{"--read-only", "--address", "3,0"}, address + "\"3,0\""},
        {{"--read-only", "--address", "3,248"}, address + "\"3,248\""},
        {{"--read-only", "--address", "3,"}, address + "\"3,\""},
        {{"--read-only", "--address", "3,,7"}, address + "\"3,,7\""},
        {{"--read-only", "--address", ",3"}, address + "\",3\""},
        {{"--read-only", "--address", "3 7"}, address + "\"3 7\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const APP_Command command = parse(c.words).command;
        EXPECT_EQ(command.request, APP_Request::UsageError);
        EXPECT_EQ(std::string(command.error.data()), "klx74b: " + c.line + " (klx74b --help tells what it takes)\n");
    }
}

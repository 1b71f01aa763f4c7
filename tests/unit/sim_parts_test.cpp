// The simulator's parts: its command line, the speeds and times of its line,
// and what its faults do to an answer.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CrcFrame.h"
#include "faults.h"
#include "line.h"
#include "options.h"
#include "support.h"

namespace {

using sim::Bytes;
using Ask = sim::CommandLine::Ask;

// Runs the parser on a command line built from args, with the program name put in front as
// argv[0]. args is taken by value because the parser needs writable char pointers: the vector here
// owns the characters argv points at, and only until this returns.
sim::CommandLine parse(std::vector<std::string> args) {
    args.insert(args.begin(), "klx74b-sim");
    // The pointers are taken after the insert above, since inserting moves the strings and would
    // leave earlier pointers stale.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    // Closes argv with a null as main's has. The count passed below is args.size(), not
    // argv.size(), which is now one higher.
    argv.push_back(nullptr);
    return sim::parse_command_line(static_cast<int>(args.size()), argv.data());
}

// Each case is a set of options and a predicate on the options they must produce.
TEST(SimCommandLine, ValuesLandWhereTheyBelong) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const sim::Options &)> holds;
    };
    // Pressure becomes a raw count at 800 per MPa: 2.5 gives 2000, and 81.91875 gives 65535, the
    // most that 16 bits hold.
    const Case cases[] = {
        {{"--pressure", "2.5"}, [](const sim::Options &o) { return o.slave.raw == 2000; }},
        {{"--pressure", "81.91875"}, [](const sim::Options &o) { return o.slave.raw == 65535; }},
        {{"--echo", "0"}, [](const sim::Options &o) { return o.slave.echo == 0; }},
        {{"--answer-as", "255"}, [](const sim::Options &o) { return o.slave.answer_as == 255; }},
        {{"--address", "253"}, [](const sim::Options &o) { return o.slave.address == 253; }},
        {{"--addr", "7"}, [](const sim::Options &o) { return o.slave.address == 7; }},
        {{"--baud", "1800"}, [](const sim::Options &o) { return o.baud == 1800; }},
        {{"--seed", "4294967295"},
         [](const sim::Options &o) { return o.faults.seeded && o.faults.seed == 4294967295U; }},
        {{"--silent-every", "3", "--stray-every", "4"},
         [](const sim::Options &o) { return o.faults.silent_every == 3 && o.faults.stray_every == 4; }},
        {{"--ramp", "--refuse-writes", "--line-timing", "--quiet"},
         [](const sim::Options &o) { return o.slave.ramp && o.slave.refuse_writes && o.line_timing && o.quiet; }},
        {{"--address", "3,7,12", "--raw", "100,200,300"},
         [](const sim::Options &o) {
             // A list also fills the single-sensor settings: slave.address becomes the list's
             // first entry, here 3.
             return o.addresses == std::vector<std::uint8_t>{3, 7, 12} &&
                    o.raws == std::vector<std::uint16_t>{100, 200, 300} && o.slave.address == 3;
         }},
        {{"--address", "3", "--address", "7,9", "--silent", "7", "--faults-at", "9,3"},
         [](const sim::Options &o) {
             // A repeated --address adds to the list instead of replacing it, so 3 and then 7,9
             // give three sensors. The addresses of --faults-at stay in the order given, 9 before
             // 3.
             return o.addresses == std::vector<std::uint8_t>{3, 7, 9} && o.silent == std::vector<std::uint8_t>{7} &&
                    o.faults_at == std::vector<std::uint8_t>{9, 3};
         }},
        {{"--address", "3,7", "--other-kind", "7"},
         [](const sim::Options &o) {
             // sensors() gives one entry per address in the order given, so index 0 is address 3
             // and index 1 is address 7, and the kind must be set on the second alone.
             const std::vector<sim::SensorSettings> bus = sim::sensors(o);
             return o.other_kind == std::vector<std::uint8_t>{7} && !bus[0].slave.other_kind && bus[1].slave.other_kind;
         }},
        {{"--parity", "odd"}, [](const sim::Options &o) { return o.parity == sim::Parity::kOdd; }},
        {{"--parity", "even"}, [](const sim::Options &o) { return o.parity == sim::Parity::kEven; }},
        {{"--late", "1500", "--late-for", "3", "--trailing", "5", "--trailing-value", "255"},
         [](const sim::Options &o) {
             return o.faults.late_ms == 1500 && o.faults.late_for == 3 && o.faults.trailing == 5 &&
                    o.faults.trailing_value == 255;
         }},
        {{},
         [](const sim::Options &o) {
             // Without --address the list stays empty; no default address is filled into it.
             return o.baud == 9600 && !o.faults.seeded && !o.slave.echo && o.parity == sim::Parity::kNone &&
                    o.addresses.empty() && o.faults.late_ms == 0 && o.faults.trailing == 0;
         }},
    };
    for (const Case &c : cases) {
        // A line is served only with exactly one of --pty and --device, so every case gets a link.
        // It goes first, which lets the last check below show that the options after it left it
        // alone.
        std::vector<std::string> args = {"--pty", "/tmp/link"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.empty() ? "defaults" : c.args.front());
        const sim::CommandLine line = parse(args);
        // A failed ASSERT leaves the whole test, so later cases do not run; the options of a
        // refused line would say nothing about the predicate.
        ASSERT_EQ(line.ask, Ask::kServe) << line.error;
        EXPECT_TRUE(c.holds(line.options));
        EXPECT_EQ(line.options.pty_link, "/tmp/link");
    }
}

TEST(SimCommandLine, SaysWhatIsWrongInOneLine) {
    // The texts are beginnings of messages, because some go on, such as the one that lists the
    // speeds served. 81.92 MPa would be 65536, one more than 16 bits hold. --s is ambiguous
    // because --silent, --seed and --stray-every, among others, begin with it. The --device case
    // is wrong only because the loop has already given --pty.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--baud", "12345"}, "--baud 12345 is not a speed the line can be set to; it serves 50, 75,"},
        {{"--baud", "9600x"}, "--baud 9600x is not a speed"},
        {{"--address", "254"}, "--address must be a number from 1 to 253, not '254'"},
        {{"--pressure", "81.92"}, "--pressure must be from 0 to 81.91875 MPa, not '81.92'"},
        {{"--raw"}, "--raw needs a value"},
        {{"--ramp=2"}, "--ramp takes no value"},
        {{"--s", "1"}, "ambiguous option '--s'"},
        {{"--sideways"}, "unknown option '--sideways'"},
        {{"-v"}, "unknown option '-v'"},
        {{"more"}, "unexpected argument 'more'"},
        {{"--device", "d"}, "give exactly one of --pty and --device"},
    };
    for (const auto &[args, error] : cases) {
        SCOPED_TRACE(error);
        std::vector<std::string> all = {"--pty", "l"};
        all.insert(all.end(), args.begin(), args.end());
        const sim::CommandLine line = parse(all);
        EXPECT_EQ(line.ask, Ask::kError);
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the message begins with the expected text.
        EXPECT_EQ(line.error.rfind(error, 0), 0U) << line.error;
        EXPECT_EQ(line.error.find('\n'), std::string::npos);
    }
}

// Every number is decimal, leading zeros and all, for every option alike:
// never octal (010 eight) or hexadecimal (0x10 sixteen).
TEST(SimCommandLine, NumbersAreDecimalOnly) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const sim::Options &)> holds;  // empty: refused
    };
    // Several refused values would pass in another base: 011300 read as octal is 4800 and 0x2580
    // is 9600, both real speeds. Leading zeros must not count towards the size limit, so a
    // twenty-digit 4294967295 is accepted while 4294967296, one past 32 bits, is refused. For
    // --pressure the hexadecimal, exponent and inf forms are ones strtod would take.
    const Case cases[] = {
        {{"--address", "010"}, [](const sim::Options &o) { return o.slave.address == 10; }},
        {{"--address", "08"}, [](const sim::Options &o) { return o.slave.address == 8; }},
        {{"--raw", "0800"}, [](const sim::Options &o) { return o.slave.raw == 800; }},
        {{"--echo", "0255"}, [](const sim::Options &o) { return o.slave.echo == 255; }},
        {{"--silent-every", "010"}, [](const sim::Options &o) { return o.faults.silent_every == 10; }},
        {{"--seed", "00000000004294967295"}, [](const sim::Options &o) { return o.faults.seed == 4294967295U; }},
        {{"--baud", "09600"}, [](const sim::Options &o) { return o.baud == 9600; }},
        {{"--pressure", "01.5"}, [](const sim::Options &o) { return o.slave.raw == 1200; }},
        {{"--pressure", "2"}, [](const sim::Options &o) { return o.slave.raw == 1600; }},
        {{"--raw", "0x10"}, {}},
        {{"--address", "0x0A"}, {}},
        {{"--baud", "011300"}, {}},  // eleven thousand three hundred: no speed
        {{"--baud", "0x2580"}, {}},
        {{"--address", "+7"}, {}},
        {{"--address", "-0"}, {}},
        {{"--address", " 7"}, {}},
        {{"--address", "7 "}, {}},
        {{"--address", ""}, {}},
        {{"--seed", "4294967296"}, {}},
        {{"--seed", "99999999999999999999"}, {}},
        {{"--corrupt-every", "1e3"}, {}},
        {{"--pressure", "0x1p0"}, {}},
        {{"--pressure", "1e1"}, {}},
        {{"--pressure", "inf"}, {}},
        {{"--pressure", "-0.5"}, {}},
        {{"--pressure", " 1"}, {}},
        {{"--pressure", "1.2.3"}, {}},
    };
    for (const Case &c : cases) {
        // Reads both the option and its value, so every case in this table needs exactly these two
        // arguments.
        SCOPED_TRACE(c.args[0] + " '" + c.args[1] + "'");
        std::vector<std::string> args = {"--pty", "/tmp/link"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const sim::CommandLine line = parse(args);
        // An entry written {} makes an empty std::function, which tests false here. Calling it
        // would throw std::bad_function_call, hence the continue before the predicate is reached.
        if (!c.holds) {
            EXPECT_EQ(line.ask, Ask::kError);
            // The space after the name keeps a longer option with the same beginning from
            // matching, as --silent-every would for --silent.
            EXPECT_EQ(line.error.rfind(c.args[0] + " ", 0), 0U) << "names the option: " << line.error;
            continue;
        }
        ASSERT_EQ(line.ask, Ask::kServe) << line.error;
        EXPECT_TRUE(c.holds(line.options));
    }
}

// The option named is the one at fault, also inside a cluster of short
// options that follows a good one.
TEST(SimCommandLine, NamesTheOptionAtFault) {
    // In a cluster such as -xy, getopt_long does not move optind on until the last letter is read,
    // so the argument before optind is still the good --quiet; -q alone does move it. Both shapes
    // are here for that reason. When two options are wrong, the first is named, as with
    // --quiet=yes before -x. A list ending in a comma has an empty last entry, reported as ''.
    // --late 0 is refused although 0 is the default: being in time is asked for by leaving the
    // option out.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--quiet", "-xy"}, "unknown option '-x'"},
        {{"--ramp", "-q"}, "unknown option '-q'"},
        {{"--quiet", "--ramp=1"}, "--ramp takes no value"},
        {{"--quiet", "--version=1"}, "--version takes no value"},
        {{"--quiet=yes", "-x"}, "--quiet takes no value"},
        {{"--ramp", "--baud"}, "--baud needs a value"},
        {{"--quiet", "--bogus"}, "unknown option '--bogus'"},
        {{"--quiet", "--bogus=1"}, "unknown option '--bogus'"},
        {{"--line-timing", "--address", "07x"}, "--address must be a number from 1 to 253, not '07x'"},
        // The bus the options describe must be one that can be.

        {{"--address", "3,7,3"}, "--address 3 is given twice"},
        {{"--address", "3,7,12", "--raw", "1,2"}, "--raw gives 2 values for 3 sensors"},
        {{"--address", "3,7", "--silent", "9"}, "--silent 9: no sensor at that address"},
        {{"--faults-at", "2"}, "--faults-at 2: no sensor at that address"},
        {{"--address", "3,7", "--other-kind", "5"}, "--other-kind 5: no sensor at that address"},
        {{"--address", "3,254"}, "--address must be a number from 1 to 253, not '254'"},
        {{"--address", "3,"}, "--address must be a number from 1 to 253, not ''"},
        {{"--late-for", "2"}, "--late-for needs --late"},
        {{"--late", "0"}, "--late must be a number from 1 to 60000, not '0'"},
        {{"--trailing", "257"}, "--trailing must be a number from 1 to 256, not '257'"},
        {{"--parity", "mark"}, "--parity must be none, even or odd, not 'mark'"},
    };
    for (const auto &[args, error] : cases) {
        SCOPED_TRACE(error);
        std::vector<std::string> all = {"--pty", "l"};
        all.insert(all.end(), args.begin(), args.end());
        const sim::CommandLine line = parse(all);
        EXPECT_EQ(line.ask, Ask::kError);
        // The whole message must match here, not just its beginning, so a change of wording in the
        // parser has to be made in this table too.
        EXPECT_EQ(line.error, error);
    }
}

// --help and --version only answer, whatever else the line holds: nothing
// is served, and a bad value after them is not even looked at.
TEST(SimCommandLine, HelpAndVersionOnlyAnswer) {
    // These lines go to the parser as they stand, with no --pty added, since --help alone must be
    // enough. Address 999 is beyond 253 and would be an error if it were read before --version
    // took effect.
    const std::pair<std::vector<std::string>, Ask> cases[] = {
        {{"--help"}, Ask::kHelp},
        {{"--version"}, Ask::kVersion},
        {{"--pty", "l", "--version"}, Ask::kVersion},
        {{"--device", "/dev/ttyUSB0", "--version", "--address", "999"}, Ask::kVersion},
        {{"--vers"}, Ask::kVersion},  // getopt_long's abbreviation
    };
    for (const auto &[args, ask] : cases) {
        SCOPED_TRACE(args.back());
        EXPECT_EQ(parse(args).ask, ask);
    }
}

// getopt_long keeps its place in the global optind between calls. The first parse stops after
// index 3, which would leave optind at 4, past the --help at index 1 of the next line, unless each
// parse starts it over.
TEST(SimCommandLine, ParsesAfreshEachTime) {
    EXPECT_EQ(parse({"--pty", "l", "--bogus"}).ask, Ask::kError);
    EXPECT_EQ(parse({"--help"}).ask, Ask::kHelp);
    const sim::CommandLine again = parse({"--device", "/dev/ttyUSB0", "--address", "9"});
    ASSERT_EQ(again.ask, Ask::kServe) << again.error;
    EXPECT_EQ(again.options.slave.address, 9);
}

// Every speed the simulator accepts is one a terminal takes and reports back.
TEST(SimLine, EverySpeedServedSetsATerminal) {
    support::Pty pty;
    // Without a pseudo-terminal the calls below would all fail on a bad descriptor, so the test
    // stops here.
    ASSERT_GE(pty.slave, 0);
    std::set<speed_t> codes;
    for (const TermiosSpeed &s : kTermiosSpeeds) {
        SCOPED_TRACE(s.bit_rate);
        termios t{};
        // The present settings are read first so that only the speed changes in what is written
        // back.
        ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
        ASSERT_EQ(cfsetospeed(&t, s.speed), 0);
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);
        // tcsetattr reports success if it could make any of the changes, so its result alone
        // proves nothing about the speed. Reading back into t replaces the value just set with
        // what the terminal really holds.
        ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), s.speed);
        EXPECT_EQ(sim::speed_code(s.bit_rate), s.speed);
        codes.insert(s.speed);
    }
    // A set drops duplicates, so two rates sharing one code would make it smaller than the table.
    EXPECT_EQ(codes.size(), kTermiosSpeeds.size()) << "one code a speed";
    // A rate outside the table gives no code. That includes 0, whose termios constant B0 means
    // hang up, not a speed.
    EXPECT_FALSE(sim::speed_code(12345));
    EXPECT_FALSE(sim::speed_code(0));
}

TEST(SimLine, FramesEndAfterThreeAndAHalfCharactersOfSilence) {
    using std::chrono::microseconds;
    // 11 bits a character at 9600 baud: 3.5 of them are 4010 us.
    EXPECT_NEAR(std::chrono::duration_cast<microseconds>(sim::line_times(9600).frame_gap).count(), 4010, 1);
    // A character alone is counted as 10 bits, not the 11 used for the gap: 10 / 9600 s is 1041.7
    // us, cut to 1041 by the cast, hence the tolerance of 1.
    EXPECT_NEAR(std::chrono::duration_cast<microseconds>(sim::line_times(9600).character).count(), 1042, 1);
    EXPECT_NEAR(std::chrono::duration_cast<microseconds>(sim::line_times(19200).frame_gap).count(), 2005, 1);
    // Above 19200 baud the gap is fixed.
    EXPECT_EQ(std::chrono::duration_cast<microseconds>(sim::line_times(38400).frame_gap).count(), 1750);
    // By the 3.5-character rule the gap would be only about 167 us here, and about 1003 us at
    // 38400.
    EXPECT_EQ(std::chrono::duration_cast<microseconds>(sim::line_times(230400).frame_gap).count(), 1750);
}

// Every fault is set to strike each time, so a single answer is enough to show it. apply() changes
// the bytes in place and returns false when nothing is to be sent; each check gets both results.
TEST(SimFaults, EachDoesWhatItSays) {
    const sim::Log quiet(true);
    const Bytes answer = sim::with_crc({0x09, 0x03, 0x02, 0x03, 0x20});
    struct Case {
        const char *name;
        sim::FaultSettings settings;
        std::function<void(bool, const Bytes &)> check;
    };
    const Case cases[] = {
        {"none", {}, [&](bool sent, const Bytes &a) { EXPECT_TRUE(sent && a == answer); }},
        {"silent", {.silent_every = 1}, [](bool sent, const Bytes &) { EXPECT_FALSE(sent); }},
        {"corrupt",
         {.corrupt_every = 1},
         [&](bool sent, const Bytes &a) {
             EXPECT_TRUE(sent);
             EXPECT_EQ(a.size(), answer.size());
             // The last two bytes are the CRC and are left out of the comparison. Equal bytes
             // before them and a failing CRC together mean the damage lies in those two.
             EXPECT_TRUE(std::equal(answer.begin(), answer.end() - 2, a.begin())) << "only the CRC altered";
             EXPECT_FALSE(crc_matches(a));
         }},
        {"stray",
         {.stray_every = 1},
         [&](bool sent, const Bytes &a) {
             EXPECT_TRUE(sent);
             // Guards the iterator arithmetic below, which would run outside a shorter answer.
             // Inside a lambda a failed ASSERT leaves only the lambda, so the other cases still
             // run.
             ASSERT_EQ(a.size(), answer.size() + 3);
             EXPECT_EQ(Bytes(a.begin() + 3, a.end()), answer);
         }},
        {"foreign",
         {.foreign_every = 1},
         [&](bool sent, const Bytes &a) {
             EXPECT_TRUE(sent);
             EXPECT_NE(a[0], answer[0]);
             EXPECT_TRUE(crc_matches(a)) << "another device's answer, whole";
             // Between the address and the CRC nothing may differ. The CRC itself must, because it
             // was computed anew over the changed address.
             EXPECT_TRUE(std::equal(answer.begin() + 1, answer.end() - 2, a.begin() + 1));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Faults faults(c.settings);
        Bytes a = answer;
        const bool sent = faults.apply(&a, quiet);
        c.check(sent, a);
    }
}

TEST(SimFaults, StrikeEveryNthTimeOrAtRandomFromTheSeed) {
    const sim::Log quiet(true);
    const Bytes answer = sim::with_crc({0x01, 0x03, 0x02, 0x00, 0x01});
    // Returns which of 60 answers were held back, counted from 1. One Faults object serves the
    // whole run because its count or random sequence carries on from answer to answer; a new one
    // per call starts every run from the beginning.
    const auto silences = [&](sim::FaultSettings settings) {
        sim::Faults faults(settings);
        std::vector<int> at;
        for (int i = 1; i <= 60; ++i) {
            // A fresh copy each time, so that no change made by apply() carries over to the next
            // answer.
            Bytes a = answer;
            if (!faults.apply(&a, quiet)) at.push_back(i);
        }
        return at;
    };
    EXPECT_EQ(silences({.silent_every = 20}), (std::vector<int>{20, 40, 60}));
    const auto seeded = silences({.silent_every = 4, .seeded = true, .seed = 7});
    EXPECT_EQ(silences({.silent_every = 4, .seeded = true, .seed = 7}), seeded) << "the same seed, the same run";
    EXPECT_NE(silences({.silent_every = 4, .seeded = true, .seed = 8}), seeded);
    // One in four of 60 would be 15, and the bounds leave wide room around that. The seed is
    // fixed, so the number does not vary from run to run.
    EXPECT_GT(seeded.size(), 5U);
    EXPECT_LT(seeded.size(), 30U);
    // The multiples of four are what counting would give, so a run equal to them would mean the
    // seed had been ignored.
    EXPECT_NE(seeded, (std::vector<int>{4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60}));
}

}  // namespace

// The command line as the program reads it: what each word asks for, and
// what is refused before anything is touched.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.h"

namespace {

APP_Command parse(std::vector<std::string> words) {
    std::vector<const char *> argv = {"klx74b"};
    for (const std::string &w : words) argv.push_back(w.c_str());
    return APP_Parse_Arguments(static_cast<int>(argv.size()), argv.data());
}

TEST(Options, RunsAsAsked) {
    struct Case {
        std::vector<std::string> words;
        bool read_only, once, json;
        int set_address;
        bool ignored;
    };
    const Case cases[] = {
        {{}, false, false, false, 0, false},
        {{"--read-only"}, true, false, false, 0, false},
        {{"--once"}, false, true, false, 0, false},
        {{"--json"}, false, false, true, 0, false},
        {{"--set-address", "9"}, false, false, false, 9, false},
        {{"--set-address=247"}, false, false, false, 247, false},
        {{"--set-address", "1"}, false, false, false, 1, false},
        {{"--set-address", "007"}, false, false, false, 7, false},
        {{"--json", "--once", "--read-only"}, true, true, true, 0, false},
        {{"--once", "--set-address", "5", "--json"}, false, true, true, 5, false},
        {{"--read-only", "--read-only"}, true, false, false, 0, false},
        // Unknown words are ignored, the known ones still count.
        {{"--verbose", "--read-only", "/dev/ttyUSB0"}, true, false, false, 0, true},
        {{"--readonly"}, false, false, false, 0, true},
        {{"-"}, false, false, false, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const APP_Command command = parse(c.words);
        ASSERT_EQ(command.request, APP_Request::Run) << command.error.data();
        EXPECT_EQ(command.options.read_only, c.read_only);
        EXPECT_EQ(command.options.once, c.once);
        EXPECT_EQ(command.options.json, c.json);
        EXPECT_EQ(command.options.set_address, c.set_address);
        EXPECT_EQ(command.ignored, c.ignored);
    }
}

TEST(Options, HelpAndVersionWinOverEverything) {
    struct Case {
        std::vector<std::string> words;
        APP_Request request;
    };
    const Case cases[] = {
        {{"--help"}, APP_Request::Help},
        {{"-h"}, APP_Request::Help},
        {{"--version"}, APP_Request::Version},
        {{"--set-address", "0", "--help"}, APP_Request::Help},
        {{"--read-only", "--set-address", "5", "-h"}, APP_Request::Help},
        {{"--set-address", "--version"}, APP_Request::Version},
        {{"--version", "--help"}, APP_Request::Version},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(parse(c.words).request, c.request);
    }
}

// One line each, naming what is wrong; nothing else is run.
TEST(Options, BadValuesAndConflictsAreUsageErrors) {
    struct Case {
        std::vector<std::string> words;
        std::string line;
    };
    const std::string hint = " (klx74b --help tells what it takes)\n";
    const std::string range = "klx74b: --set-address takes a bus address from 1 to 247, not \"";
    const std::string missing = "klx74b: --set-address needs a bus address from 1 to 247" + hint;
    const Case cases[] = {
        {{"--set-address", "0"}, range + "0\"" + hint},
        {{"--set-address", "248"}, range + "248\"" + hint},
        {{"--set-address", "x"}, range + "x\"" + hint},
        {{"--set-address", "-1"}, range + "-1\"" + hint},
        {{"--set-address", "+5"}, range + "+5\"" + hint},
        {{"--set-address", " 5"}, range + " 5\"" + hint},
        {{"--set-address", "5x"}, range + "5x\"" + hint},
        {{"--set-address", "4294967301"}, range + "4294967301\"" + hint},  // 5 after a 32-bit wrap
        {{"--set-address", "99999999999999999999999999999999999999999"},
         range + "99999999999999999999999999999999\"" + hint},
        {{"--set-address", "--once"}, range + "--once\"" + hint},
        {{"--set-address"}, missing},
        {{"--set-address", ""}, missing},
        {{"--set-address="}, missing},
        {{"--set-address", "5", "--set-address", "5"}, "klx74b: --set-address is given twice" + hint},
        {{"--read-only", "--set-address", "5"},
         "klx74b: --read-only and --set-address exclude each other: one never writes" + hint},
        {{"--set-address=9", "--json", "--read-only"},
         "klx74b: --read-only and --set-address exclude each other: one never writes" + hint},
        // A bad value wins over an unknown word.
        {{"--verbose", "--set-address", "300"}, range + "300\"" + hint},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const APP_Command command = parse(c.words);
        EXPECT_EQ(command.request, APP_Request::UsageError);
        EXPECT_EQ(std::string(command.error.data()), c.line);
    }
}

}  // namespace

// The bus scan over the fake board and its clock: what it asks and in which
// order, at which setting, how long it waits at each speed, the 0xFF
// shortcut, what narrows it, the stop, the devices that answer with an
// exception, and the progress bar as a terminal shows it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CrcFrame.h"
#include "DEV_Config.h"
#include "fake_board.h"
#include "fake_line.h"
#include "modbus_rtu.h"
#include "options.h"
#include "scan.h"
#include "sensor_frames.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fake::read_answer;

constexpr std::uint8_t kQuery = 0xFF;

Bytes read_request(std::uint8_t address, std::uint8_t reg) {
    return fake::framed({address, 0x03, 0x00, reg, 0x00, 0x01});
}
Bytes address_request(std::uint8_t address) { return read_request(address, 0x0F); }
Bytes pressure_request(std::uint8_t address) { return read_request(address, 0x00); }

// The requests written, each whole.
std::vector<Bytes> requests() {
    const Bytes all = fake::bytes_written();
    std::vector<Bytes> out;
    for (std::size_t at = 0; at + 8 <= all.size(); at += 8) out.emplace_back(all.begin() + at, all.begin() + at + 8);
    return out;
}

APP_Options options_of(std::vector<const char *> words) {
    words.insert(words.begin(), "klx74b");
    const APP_Command command = APP_Parse_Arguments(static_cast<int>(words.size()), words.data());
    EXPECT_EQ(command.request, APP_Request::Run) << command.error.data();
    return command.options;
}

SCAN_Config config_of(std::vector<const char *> words) {
    words.push_back("--scan");
    return SCAN_Config_Of(options_of(words), RTU_Settings{});
}

// What the sink was told, and the port's character format at each request.
struct Seen {
    std::vector<SCAN_Found> found;
    std::vector<SCAN_Progress> progress;
    std::vector<RTU_Parity> parities;  // the line's parity at each request
    std::vector<speed_t> speeds;       // the port's speed at each request
    const RTU_Line *line = nullptr;
    int stop_fd = -1;  // written to once this many requests have been told
    std::size_t stop_after = 0;
};

void on_found(void *user, const SCAN_Found &found) { static_cast<Seen *>(user)->found.push_back(found); }
void on_progress(void *user, const SCAN_Progress &progress) {
    Seen &seen = *static_cast<Seen *>(user);
    seen.progress.push_back(progress);
    termios port{};
    tcgetattr(seen.line->fd, &port);
    // A pseudo-terminal keeps no parity bit: the line's own settings tell.
    seen.parities.push_back(seen.line->settings.parity);
    seen.speeds.push_back(cfgetospeed(&port));
    if (seen.stop_fd >= 0 && seen.progress.size() == seen.stop_after) {
        ASSERT_EQ(write(seen.stop_fd, "x", 1), 1);
    }
}

class Scan : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        TXDEN_1 = 27;
        RTU_Set_Direction(line_, DEV_Direction_Line());
        seen_.line = &line_;
    }
    void TearDown() override { RTU_Close(line_); }

    SCAN_Result run(const SCAN_Config &config) {
        return SCAN_Run(line_, fake::port_path().c_str(), config, SCAN_Sink{on_found, on_progress, &seen_});
    }

    RTU_Line line_{};
    Seen seen_;
};

// The wait for an answer by speed and parity: the sensor's t3.5, the first
// character and its processing (5 ms), from the request's end; --timeout
// only lengthens it.
TEST_F(Scan, TheWaitFollowsTheSpeed) {
    struct Case {
        SCAN_Setting setting;
        std::uint32_t least_ms;
        std::uint32_t wait_ms;
    };
    const Case cases[] = {
        {{1200, RTU_Parity::None}, 0, 43},   // 29.17 + 8.33 + 5
        {{1200, RTU_Parity::Even}, 0, 47},   // 32.09 + 9.17 + 5: 11 bits a character
        {{9600, RTU_Parity::None}, 0, 10},   // 3.65 + 1.04 + 5
        {{19200, RTU_Parity::Odd}, 0, 8},    // 2.01 + 0.58 + 5
        {{115200, RTU_Parity::None}, 0, 7},  // 1.75 fixed + 0.09 + 5
        {{9600, RTU_Parity::None}, 100, 100},
        {{1200, RTU_Parity::None}, 20, 43},  // never shorter than the sensor needs
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.setting.baud) + " " + SCAN_Format_Name(c.setting.parity));
        EXPECT_EQ(SCAN_Wait_ms(c.setting, c.least_ms), c.wait_ms);
    }
}

// --baud, --parity and --address narrow the settings and the addresses;
// with an address given nothing goes to 0xFF.
TEST_F(Scan, OptionsNarrowIt) {
    struct Case {
        std::vector<const char *> words;
        std::size_t settings;
        std::size_t addresses;
        bool query;
    };
    const Case cases[] = {
        {{}, 24, 247, true},
        {{"--baud", "9600"}, 3, 247, true},
        {{"--parity", "even"}, 8, 247, true},
        {{"--baud", "19200", "--parity", "odd"}, 1, 247, true},
        {{"--address", "17"}, 24, 1, false},
        {{"--baud", "9600", "--parity", "none", "--address", "5"}, 1, 1, false},
        {{"--baud", "9600", "--read-only"}, 3, 247, true},  // read-only anyway
    };
    for (const Case &c : cases) {
        const SCAN_Config config = config_of(c.words);
        EXPECT_EQ(config.setting_count, c.settings);
        EXPECT_EQ(config.address_count, c.addresses);
        EXPECT_EQ(config.ask_query_address, c.query);
    }
    // Fast to slow, each speed with none, even and odd.
    const SCAN_Config all = config_of({});
    EXPECT_EQ(all.settings[0].baud, kLineSpeeds.back());
    EXPECT_EQ(all.settings[23].baud, kLineSpeeds.front());
    EXPECT_EQ(all.settings[1].parity, RTU_Parity::Even);
    EXPECT_EQ(all.settings[2].parity, RTU_Parity::Odd);
    const SCAN_Config narrowed = config_of({"--baud", "4800", "--parity", "odd", "--address", "9"});
    EXPECT_EQ(narrowed.settings[0].baud, 4800U);
    EXPECT_EQ(narrowed.settings[0].parity, RTU_Parity::Odd);
    EXPECT_EQ(narrowed.addresses[0], 9);
    EXPECT_EQ(config_of({"--timeout", "300"}).least_wait_ms, 300U);
    EXPECT_EQ(config_of({}).least_wait_ms, 0U) << "the default time-out is the cycle's, not the scan's";
}

// A scan writes nothing and ends by itself: the options for a write, a
// cycle or publishing are refused with it.
TEST_F(Scan, OptionsItHasNoUseForAreUsageErrors) {
    const std::vector<std::vector<const char *>> cases = {{"--set-address", "3"},
                                                          {"--once"},
                                                          {"--interval", "5"},
                                                          {"--mqtt", "mqtt://broker"},
                                                          {"--textfile", "/tmp/x.prom"}};
    for (std::vector<const char *> words : cases) {
        const std::string name = words[0];
        words.insert(words.begin(), {"klx74b", "--scan"});
        const APP_Command command = APP_Parse_Arguments(static_cast<int>(words.size()), words.data());
        EXPECT_EQ(command.request, APP_Request::UsageError) << name;
        EXPECT_NE(std::string(command.error.data()).find("--scan does not use " + name), std::string::npos)
            << command.error.data();
    }
}

// 0xFF first at every setting, each at its own speed and parity; then every
// address at each setting, in order; nothing but reads.
TEST_F(Scan, AsksTheQueryEverywhereThenWalksEachSetting) {
    SCAN_Config config = config_of({"--baud", "9600"});
    const SCAN_Result result = run(config);
    EXPECT_EQ(result.end, SCAN_End::Done);
    EXPECT_EQ(result.found, 0U);
    std::vector<Bytes> expected;
    for (int i = 0; i < 3; ++i) expected.push_back(address_request(kQuery));
    for (int i = 0; i < 3; ++i)
        for (unsigned a = 1; a <= 247; ++a) expected.push_back(address_request(static_cast<std::uint8_t>(a)));
    EXPECT_EQ(requests(), expected);
    // The line at each request: none, even, odd; then the walks the same,
    // the port opened again for each.
    ASSERT_EQ(seen_.parities.size(), expected.size() + 1) << "and once at the end";
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seen_.parities[i], kScanParities[i]) << i;
    for (std::size_t i = 0; i < 3 * 247; ++i) EXPECT_EQ(seen_.parities[3 + i], kScanParities[i / 247]) << i;
    for (const speed_t speed : seen_.speeds) EXPECT_EQ(speed, B9600);
    std::size_t opens = 0;
    for (const fake::Event &e : fake::log())
        opens += (e.call == fake::Call::Open || e.call == fake::Call::Reopen) && e.a == 9600 ? 1 : 0;
    EXPECT_EQ(opens, 6U);
}

// A lone sensor answers the query: the setting is confirmed in one request,
// its pressure read, and its walk left out.
TEST_F(Scan, ALoneSensorConfirmsItsSettingAtTheQuery) {
    const SCAN_Config config = config_of({"--baud", "19200"});
    fake::queue_answer({});                   // 19200 8N1: nothing
    fake::queue_answer(read_answer(23, 23));  // 19200 8E1: the sensor, its address register
    fake::queue_answer(read_answer(23, 1600));
    const SCAN_Result result = run(config);
    EXPECT_EQ(result.end, SCAN_End::Done);
    ASSERT_EQ(seen_.found.size(), 1U);
    const SCAN_Found &found = seen_.found[0];
    EXPECT_EQ(found.address, 23);
    EXPECT_EQ(found.setting.baud, 19200U);
    EXPECT_EQ(found.setting.parity, RTU_Parity::Even);
    EXPECT_TRUE(found.by_query);
    EXPECT_TRUE(found.has_pressure);
    EXPECT_EQ(found.raw, 1600);
    EXPECT_FLOAT_EQ(found.pressure_mpa, 2.0F);
    const std::vector<Bytes> sent = requests();
    ASSERT_EQ(sent.size(), 4U + 2U * 247U) << "three queries, one pressure read, two walks";
    EXPECT_EQ(sent[1], address_request(kQuery));
    EXPECT_EQ(sent[2], pressure_request(23));
    EXPECT_EQ(sent[3], address_request(kQuery));
    EXPECT_EQ(sent[4], address_request(1));
    // The walks at 8N1 and 8O1 only.
    EXPECT_EQ(seen_.parities[3], RTU_Parity::None);
    EXPECT_EQ(seen_.parities.back(), RTU_Parity::Odd);
    for (const speed_t speed : seen_.speeds) EXPECT_EQ(speed, B19200);
}

// Several sensors collide at 0xFF: the walk finds each at its own address;
// an answer from another address than the one asked is none.
TEST_F(Scan, TheWalkFindsEachAddressAndTakesNoForeignAnswer) {
    const SCAN_Config config = config_of({"--baud", "9600", "--parity", "none"});
    fake::queue_answer({0x11, 0x03, 0x02, 0x00, 0x7F, 0x3C, 0x11});  // two answers mixed: a bad CRC
    for (int a = 1; a < 5; ++a) fake::queue_answer({});
    fake::queue_answer(read_answer(6, 6));  // to address 5: from another device
    fake::queue_answer({});
    fake::queue_answer(read_answer(7, 7));
    fake::queue_answer(read_answer(7, 800));
    for (int a = 8; a < 200; ++a) fake::queue_answer({});
    fake::queue_answer(read_answer(200, 200));
    fake::queue_answer({});  // its pressure read goes unanswered
    const SCAN_Result result = run(config);
    EXPECT_EQ(result.end, SCAN_End::Done);
    ASSERT_EQ(seen_.found.size(), 2U);
    EXPECT_EQ(seen_.found[0].address, 7);
    EXPECT_FALSE(seen_.found[0].by_query);
    EXPECT_EQ(seen_.found[0].raw, 800);
    EXPECT_EQ(seen_.found[1].address, 200);
    EXPECT_FALSE(seen_.found[1].has_pressure);
    const std::vector<Bytes> sent = requests();
    ASSERT_EQ(sent.size(), 1U + 247U + 2U);
    EXPECT_EQ(sent[8], pressure_request(7));
    EXPECT_EQ(sent[9], address_request(8));
}

// A device that answers with a valid exception frame from the address
// asked is on the bus: found with its code, and asked nothing more (its
// pressure register is no more its than its address register). At 0xFF a
// lone device's exception confirms the setting as its answer would. A
// frame that fails its CRC, or comes from another address, finds nobody.
TEST_F(Scan, ADeviceAnsweringWithAnExceptionIsFound) {
    struct Want {
        std::uint8_t address;
        bool by_query;
        bool refused;
        std::uint8_t code;
    };
    struct Case {
        const char *name;
        std::vector<Bytes> answers;  // to the query, then to addresses 1, 2, ...
        std::vector<Want> found;
        std::size_t requests;
    };
    const Bytes silent{};
    const Case cases[] = {
        {"another kind of device at 2", {silent, silent, fake::framed({2, 0x83, 0x02})}, {{2, false, true, 0x02}}, 248},
        {"a sensor refusing at 3",
         {silent, silent, silent, fake::framed({3, 0x83, 0x04})},
         {{3, false, true, 0x04}},
         248},
        {"beside a sensor at 1",
         {silent, read_answer(1, 1), read_answer(1, 800), fake::framed({2, 0x83, 0x02})},
         {{1, false, false, 0}, {2, false, true, 0x02}},
         249},
        {"its CRC bad", {silent, silent, {2, 0x83, 0x02, 0x00, 0x00}}, {}, 248},
        {"from another address", {silent, silent, fake::framed({5, 0x83, 0x02})}, {}, 248},
        {"alone at 0xFF", {fake::framed({9, 0x83, 0x04})}, {{9, true, true, 0x04}}, 1},
        {"at 0xFF from no device address", {fake::framed({0, 0x83, 0x04})}, {}, 248},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RTU_Close(line_);
        fake::reset();
        line_ = RTU_Line{};
        RTU_Set_Direction(line_, DEV_Direction_Line());
        seen_ = Seen{};
        seen_.line = &line_;
        for (const Bytes &answer : c.answers) fake::queue_answer(answer);
        const SCAN_Result result = run(config_of({"--baud", "9600", "--parity", "none"}));
        EXPECT_EQ(result.end, SCAN_End::Done);
        EXPECT_EQ(result.found, c.found.size());
        ASSERT_EQ(seen_.found.size(), c.found.size());
        for (std::size_t i = 0; i < c.found.size(); ++i) {
            EXPECT_EQ(seen_.found[i].address, c.found[i].address) << i;
            EXPECT_EQ(seen_.found[i].by_query, c.found[i].by_query) << i;
            EXPECT_EQ(seen_.found[i].refused, c.found[i].refused) << i;
            EXPECT_EQ(seen_.found[i].exception_code, c.found[i].code) << i;
            EXPECT_EQ(seen_.found[i].has_pressure, !c.found[i].refused) << i;
            EXPECT_EQ(seen_.found[i].setting.baud, 9600U) << i;
        }
        EXPECT_EQ(requests().size(), c.requests);
    }
}

// The plan is the time the line spends on a silent bus: measured on the
// fake clock, with the fake UART sending at each setting's speed (the
// speeds its port takes).
TEST_F(Scan, ThePlanIsWhatTheLineSpends) {
    for (const char *baud : {"9600", "19200"}) {
        SCOPED_TRACE(baud);
        RTU_Close(line_);
        fake::reset();
        line_ = RTU_Line{};
        RTU_Set_Direction(line_, DEV_Direction_Line());
        const SCAN_Config config = config_of({"--baud", baud});
        fake::set_request_send_ms(RTU_Wire_ms(8, config.settings[0].baud, RTU_Parity::Even));
        const std::uint64_t start = fake::now_ms();
        EXPECT_EQ(run(config).end, SCAN_End::Done);
        EXPECT_EQ(static_cast<std::int64_t>(fake::now_ms() - start), SCAN_Plan_ms(config));
        // The progress counts down to nothing.
        ASSERT_FALSE(seen_.progress.empty());
        EXPECT_EQ(seen_.progress.front().left_ms, SCAN_Plan_ms(config));
        EXPECT_EQ(seen_.progress.back().left_ms, 0);
        seen_ = Seen{};
        seen_.line = &line_;
    }
}

// The goals, from the plan: 247 addresses at one setting within 7 s at
// 9600 baud; a lone sensor, whatever its setting, found by the queries at
// 0xFF, all of them and its pressure read within 10 s.
TEST_F(Scan, ThePlanMeetsItsGoals) {
    EXPECT_LE(SCAN_Plan_ms(config_of({"--baud", "9600", "--parity", "none"})), 7000);
    const SCAN_Config all = config_of({});
    std::int64_t queries_ms = 0;
    for (std::size_t i = 0; i < all.setting_count; ++i) queries_ms += 2 * SCAN_Address_ms(all, all.settings[i]);
    EXPECT_LE(queries_ms, 10000);
    // At 9600 baud a silent address costs about 28 ms: 8.3 ms of request on
    // the wire, the silence before it and the wait for the sensor.
    EXPECT_LE(SCAN_Address_ms(all, {9600, RTU_Parity::None}), 28U);
}

// The stop ends the scan at once, with what it found told by then.
TEST_F(Scan, TheStopEndsItWithWhatWasFound) {
    int ends[2] = {-1, -1};
    ASSERT_EQ(pipe(ends), 0);
    WAIT_Watch_Stop(ends[0]);
    const SCAN_Config config = config_of({"--baud", "9600", "--parity", "none"});
    fake::queue_answer({});
    for (int a = 1; a < 3; ++a) fake::queue_answer({});
    fake::queue_answer(read_answer(3, 3));
    fake::queue_answer(read_answer(3, 800));
    seen_.stop_fd = ends[1];
    seen_.stop_after = 11;  // the query, then addresses 1 to 10
    const SCAN_Result result = run(config);
    WAIT_Watch_Stop(-1);
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(result.end, SCAN_End::Stopped);
    EXPECT_EQ(result.found, 1U);
    ASSERT_EQ(seen_.found.size(), 1U);
    EXPECT_EQ(seen_.found[0].address, 3);
    const std::vector<Bytes> sent = requests();
    EXPECT_EQ(sent.back(), address_request(9)) << "the stop came before the request to 10 went out";
    EXPECT_EQ(fake::pin_level(27), 1) << "the transceiver left receiving";
}

// What a device found looks like on the console and in JSON, and the bar.
TEST_F(Scan, OutputLines) {
    const SCAN_Found found{17, {19200, RTU_Parity::Odd}, false, true, 800, 1.0F};
    SCAN_Text text{};
    SCAN_Format_Found(found, text);
    EXPECT_STREQ(text.data(), "addr= 17 baud= 19200 parity= odd pressure= 1.00000Mpa\n");
    SCAN_Format_Json(found, text);
    EXPECT_STREQ(text.data(), "\"address\":17,\"baud\":19200,\"parity\":\"odd\",\"raw\":800,\"pressure_mpa\":1.00000");
    SCAN_Found unread = found;
    unread.has_pressure = false;
    SCAN_Format_Json(unread, text);
    EXPECT_STREQ(text.data(), "\"address\":17,\"baud\":19200,\"parity\":\"odd\"");
    struct Refusal {
        std::uint8_t code;
        const char *line;
    };
    const Refusal refusals[] = {
        {0x02, "addr= 17 baud= 19200 parity= odd exception 0x02 (illegal data address)\n"},
        {0x04, "addr= 17 baud= 19200 parity= odd exception 0x04 (device failure)\n"},
        {0x0C, "addr= 17 baud= 19200 parity= odd exception 0x0C\n"},
    };
    for (const Refusal &r : refusals) {
        SCAN_Found refused{17, {19200, RTU_Parity::Odd}, false};
        refused.refused = true;
        refused.exception_code = r.code;
        SCAN_Format_Found(refused, text);
        EXPECT_STREQ(text.data(), r.line);
        SCAN_Format_Json(refused, text);
        EXPECT_EQ(std::string(text.data()),
                  "\"address\":17,\"baud\":19200,\"parity\":\"odd\",\"exception\":" + std::to_string(r.code));
    }
    for (const std::size_t width : {79U, 40U, 10U}) {
        std::array<char, 100> bar{};
        SCAN_Format_Progress({{1200, RTU_Parity::Even}, false, 60000, 90000}, width, bar);
        const std::string shown = bar.data();
        EXPECT_NE(shown.find("1200 8E1, 1 min 30 s left"), std::string::npos) << shown;
        if (width >= 40) {
            EXPECT_LE(shown.size(), width) << shown;
        }
        EXPECT_EQ(shown.find('\r'), std::string::npos);
    }
}

// The progress bar as a terminal of each width shows it: redrawn in place,
// each draw over the last with nothing of a longer one left, at most every
// kScanRedrawMs, within the terminal less its last column; the clear leaves
// a blank line with the cursor at its start, for the found device's line.
TEST(ScanBar, DrawsInPlaceWithinTheTerminalAndClearsClean) {
    struct Case {
        std::size_t columns;
        std::size_t shows;  // the columns the terminal has room for (0: the width taken when unknown)
        bool tail_whole;    // wide enough for the setting and the time left
    };
    const Case cases[] = {
        {80, 79, true},
        {0, kScanDefaultColumns - 1, true},
        {300, kScanBarMostColumns, true},
        {40, 39, true},
        {24, 23, false},
        {1, 0, false},
    };
    // At 0xFF at 115200 8N1, a minute and a half left; then the walk at
    // 1200 8E1, 9 s left: a shorter text over a longer one.
    const SCAN_Progress early{{115200, RTU_Parity::None}, true, 60000, 90000};
    const SCAN_Progress late{{1200, RTU_Parity::Even}, false, 141000, 9000};
    for (const Case &c : cases) {
        SCOPED_TRACE("columns " + std::to_string(c.columns));
        SCAN_Bar bar{c.columns};
        std::string written;
        SCAN_Bar_Text text{};
        const auto draw = [&](const SCAN_Progress &progress, std::int64_t now_ms) {
            SCAN_Bar_Draw(bar, progress, now_ms, text);
            written += text.data();
            return std::string(text.data());
        };
        const std::string first = draw(early, 1000);
        EXPECT_TRUE(first.starts_with("\r")) << first;
        EXPECT_EQ(first.find('\n'), std::string::npos) << first;
        support::Screen screen = support::screen_of(written);
        ASSERT_EQ(screen.lines.size(), 1U);
        if (c.tail_whole) {
            EXPECT_TRUE(screen.lines[0].ends_with(" 115200 8N1 at 0xFF, 1 min 30 s left")) << screen.lines[0];
            EXPECT_TRUE(screen.lines[0].starts_with("[")) << screen.lines[0];
        }
        EXPECT_EQ(draw(late, 1000 + kScanRedrawMs - 1), "") << "too soon to draw again";
        EXPECT_NE(draw(late, 1000 + kScanRedrawMs), "");
        screen = support::screen_of(written);
        ASSERT_EQ(screen.lines.size(), 1U);
        if (c.tail_whole) {
            EXPECT_TRUE(screen.lines[0].ends_with(" 1200 8E1, 9.0 s left")) << screen.lines[0];
        }
        EXPECT_LE(screen.widest, c.shows);
        SCAN_Bar_Clear(bar, text);
        written += text.data();
        EXPECT_LE(support::screen_of(written).widest, c.shows);
        SCAN_Bar_Clear(bar, text);
        EXPECT_STREQ(text.data(), "") << "nothing left to clear";
        written += "addr= 7\n";
        EXPECT_EQ(support::screen_of(written).lines, (std::vector<std::string>{"addr= 7", ""}));
        EXPECT_NE(draw(late, 1000 + kScanRedrawMs + 1), "") << "drawn again at once after the clear";
        screen = support::screen_of(written);
        ASSERT_EQ(screen.lines.size(), 2U);
        EXPECT_LE(screen.lines[1].size(), c.shows);
    }
}

}  // namespace

/*
 * Searches a Modbus RTU line for devices by sending read requests at a set of line settings and
 * addresses, and formats the plan, the finds and the progress. SCAN_Config_Of turns the options
 * into what to try; SCAN_Run works through it with a SCAN_Context that carries the open setting,
 * the finds and the time planned and done. A first pass queries 0xFF at each setting, and a second
 * walks the addresses at settings where that confirmed no device. Finds and progress go out
 * through the sink's callbacks as they come.
 */
#include "scan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "CrcFrame.h"
#include "KLX74B.h"

namespace {

constexpr std::uint8_t kReadHoldingRegisters = 0x03;
constexpr std::uint8_t kAddressRegister = 0x0F;
constexpr std::uint8_t kPressureRegister = 0x00;
constexpr std::size_t kRequestLength = 8;     // address, function, register, count, CRC
constexpr std::size_t kReadAnswerLength = 7;  // address, function, byte count, value, CRC

using Request = std::array<std::uint8_t, kRequestLength>;
using Answer = std::array<std::uint8_t, kReadAnswerLength>;

// A read of one holding register.
constexpr Request read_one(std::uint8_t address, std::uint8_t reg) {
    // Register and count take two bytes each, high byte first, and with_crc adds the last two. For
    // address 1 and register 0x0F the first six bytes are 01 03 00 0F 00 01.
    return with_crc(
        std::array<std::uint8_t, kRequestLength - kCrcLength>{address, kReadHoldingRegisters, 0x00, reg, 0x00, 0x01});
}
// Holds the frame to known bytes while compiling, so a change to the layout or to the CRC's byte
// order stops the build.
static_assert(read_one(kKLX74BQueryAddress, kAddressRegister) ==
              Request{0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01, 0xA1, 0xD7});

constexpr std::uint16_t register_value(const Answer &answer) {
    // High byte first: 0x01 and 0x90 make 0x0190, which is 400. The value means something only
    // when the exchange ended Ok.
    return static_cast<std::uint16_t>((answer[3] << 8U) | answer[4]);
}

RTU_Settings line_settings(const SCAN_Config &config, const SCAN_Setting &setting) {
    RTU_Settings settings = config.line;
    settings.baud = setting.baud;
    settings.parity = setting.parity;
    settings.response_timeout_ms = SCAN_Wait_ms(setting, config.least_wait_ms);
    // Every answer's address is checked against the request's: a late
    // answer from one address is Foreign to the next, never taken.
    settings.late_answer_guard_timeouts = 0;
    return settings;
}

RTU_Parity parity_of(APP_Parity parity) {
    return parity == APP_Parity::Even  ? RTU_Parity::Even
           : parity == APP_Parity::Odd ? RTU_Parity::Odd
                                       : RTU_Parity::None;
}

void tell_progress(const SCAN_Context &scan, bool querying) {
    if (scan.sink.progress == nullptr) return;
    scan.sink.progress(scan.sink.user, SCAN_Progress{scan.setting, querying, scan.done_ms,
                                                     std::max<std::int64_t>(0, scan.plan_ms - scan.done_ms)});
}

// The port reopened at the setting.
SCAN_End reopen(SCAN_Context &scan, const SCAN_Setting &setting, SCAN_Result &result) {
    // The port is kept when it is already open at this speed and parity: with a single setting,
    // the walk goes on over the port its query opened.
    if (scan.at_setting && scan.setting.baud == setting.baud && scan.setting.parity == setting.parity)
        return SCAN_End::Done;
    scan.setting = setting;
    // Stays false until the open succeeds, so a port that failed to open is not taken for an open
    // one.
    scan.at_setting = false;
    RTU_Close_For_Reopen(scan.line);
    RTU_Configure(scan.line, line_settings(scan.config, setting));
    if (RTU_Open(scan.line, scan.device, &result.why) == 0) {
        scan.at_setting = true;
        return SCAN_End::Done;
    }
    result.failed_setting = setting;
    return SCAN_End::OpenFailed;
}

// What an exchange's end means for the scan: Done to go on.
SCAN_End end_of(const RTU_Answer &answer, SCAN_Result &result) {
    // A time-out, a damaged answer or an exception concerns one request, so the scan goes on. Only
    // a lost port leaves its answer in result.
    switch (answer.status) {
        case RTU_Status::Stopped: return SCAN_End::Stopped;
        case RTU_Status::Expired: return SCAN_End::Expired;
        case RTU_Status::PortLost: result.answer = answer; return SCAN_End::PortLost;
        default: return SCAN_End::Done;
    }
}

void tell_found(SCAN_Context &scan, const SCAN_Found &found) {
    // Counted even without a callback, and for refusals and unread pressures as well as for full
    // finds.
    ++scan.found;
    if (scan.sink.found != nullptr) scan.sink.found(scan.sink.user, found);
}

// A device that answered with an exception: found, and left alone. Its
// pressure register is no more its than its address register.
void report_refusal(SCAN_Context &scan, std::uint8_t address, bool by_query, const RTU_Answer &answer) {
    SCAN_Found found{address, scan.setting, by_query};
    found.refused = true;
    found.exception_code = answer.exception_code;
    tell_found(scan, found);
}

// A device found at address: its pressure read once, then told.
SCAN_End report(SCAN_Context &scan, std::uint8_t address, bool by_query, SCAN_Result &result) {
    SCAN_Found found{address, scan.setting, by_query};
    Answer answer{};
    const RTU_Answer read =
        RTU_Exchange(scan.line, read_one(address, kPressureRegister), answer, RTU_Responder::Addressed);
    // A failed read does not undo the find: the device has already answered, so it is told without
    // a pressure.
    if (read.status == RTU_Status::Ok) {
        found.has_pressure = true;
        found.raw = register_value(answer);
        found.pressure_mpa = KLX74B_pressure_of(found.raw);
    }
    // Told before the read's status is judged, so a stop or a lost port during the read does not
    // lose the device just found.
    tell_found(scan, found);
    return end_of(read, result);
}

constexpr bool is_device_address(std::uint8_t address) {
    return address >= kLowestDeviceAddress && address <= kHighestDeviceAddress;
}

// The query at 0xFF at the scan's setting: *confirmed when a lone device
// answered it, with a bus address or with an exception from its own.
SCAN_End query(SCAN_Context &scan, bool *confirmed, SCAN_Result &result) {
    tell_progress(scan, true);
    Answer answer{};
    const RTU_Answer asked =
        RTU_Exchange(scan.line, read_one(kKLX74BQueryAddress, kAddressRegister), answer, RTU_Responder::Any);
    // Charged at the full cost of a silent address, however soon the answer came. SCAN_Plan_ms
    // counts the same figure, so done_ms and plan_ms stay comparable.
    scan.done_ms += SCAN_Address_ms(scan.config, scan.setting);
    // An exception frame carries its sender's address in its first byte.
    if (asked.status == RTU_Status::Exception && is_device_address(answer[0])) {
        *confirmed = true;
        report_refusal(scan, answer[0], true, asked);
        return SCAN_End::Done;
    }
    // The register's low byte is the address; its high byte is not part of it.
    const auto address = static_cast<std::uint8_t>(register_value(answer) & 0xFFU);
    *confirmed = asked.status == RTU_Status::Ok && is_device_address(address);
    // A register of 0x0105 gives address 5, and the pressure is then asked of 5, not of 0xFF.
    // Without a usable answer *confirmed is false and the setting is left to walk.
    if (*confirmed) return report(scan, address, true, result);
    return end_of(asked, result);
}

// Every address at the scan's setting.
SCAN_End walk(SCAN_Context &scan, SCAN_Result &result) {
    const std::uint32_t each_ms = SCAN_Address_ms(scan.config, scan.setting);
    for (std::size_t i = 0; i < scan.config.address_count; ++i) {
        tell_progress(scan, false);
        const std::uint8_t address = scan.config.addresses[i];
        Answer answer{};
        const RTU_Answer asked =
            RTU_Exchange(scan.line, read_one(address, kAddressRegister), answer, RTU_Responder::Addressed);
        scan.done_ms += each_ms;
        // The line took the exception only from the address asked.
        if (asked.status == RTU_Status::Exception) {
            report_refusal(scan, address, false, asked);
            continue;
        }
        const SCAN_End end =
            asked.status == RTU_Status::Ok ? report(scan, address, false, result) : end_of(asked, result);
        // A silent address gives Done and the walk moves on; a stop, an expired deadline or a lost
        // port ends it here.
        if (end != SCAN_End::Done) return end;
    }
    return SCAN_End::Done;
}

// The queries go first at every setting because one confirmed answer spares a whole walk: with 10
// addresses at 30 ms each, it takes 300 ms off plan_ms. When the query is not asked, confirmed
// stays false throughout and each setting is walked.
SCAN_End scan_all(SCAN_Context &scan, SCAN_Result &result) {
    const std::span settings(scan.config.settings.data(), scan.config.setting_count);
    std::array<bool, kMostScanSettings> confirmed{};
    if (scan.config.ask_query_address) {
        for (std::size_t i = 0; i < settings.size(); ++i) {
            if (const SCAN_End end = reopen(scan, settings[i], result); end != SCAN_End::Done) return end;
            if (const SCAN_End end = query(scan, &confirmed[i], result); end != SCAN_End::Done) return end;
        }
    }
    // The walks no more needed leave the plan.
    for (std::size_t i = 0; i < settings.size(); ++i)
        if (confirmed[i])
            scan.plan_ms -=
                static_cast<std::int64_t>(scan.config.address_count) * SCAN_Address_ms(scan.config, settings[i]);
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (confirmed[i]) continue;
        if (const SCAN_End end = reopen(scan, settings[i], result); end != SCAN_End::Done) return end;
        if (const SCAN_End end = walk(scan, result); end != SCAN_End::Done) return end;
    }
    // The silences after each open are in the plan but are not added to done_ms, so it is set to
    // the plan for the last report to show no time left.
    scan.done_ms = scan.plan_ms;
    tell_progress(scan, false);
    return SCAN_End::Done;
}

// Appends to out at *at, cut at its end; out stays NUL-terminated.
template <typename... Values>
void append(std::span<char> out, std::size_t *at, const char *format, Values... values) {
    if (*at >= out.size()) return;
    const int n = std::snprintf(out.data() + *at, out.size() - *at, format, values...);
    // snprintf returns the length it wanted, not the length it wrote. With 20 bytes free and 50
    // wanted, *at would pass the end, so it is held on the final NUL; later calls then have one
    // byte and write only that NUL.
    if (n > 0) *at = std::min(out.size() - 1, *at + static_cast<std::size_t>(n));
}

// What a Modbus exception code says (Modbus application protocol, 7), or
// nullptr for a code it does not define.
const char *exception_meaning(std::uint8_t code) {
    switch (code) {
        case 0x01: return "illegal function";
        case 0x02: return "illegal data address";
        case 0x03: return "illegal data value";
        case 0x04: return "device failure";
        case 0x05: return "acknowledge";
        case 0x06: return "device busy";
        case 0x08: return "memory parity error";
        case 0x0A: return "gateway path unavailable";
        case 0x0B: return "gateway target failed to respond";
        default: return nullptr;
    }
}

}  // namespace

SCAN_Config SCAN_Config_Of(const APP_Options &options, const RTU_Settings &line) {
    SCAN_Config config;
    config.line = line;
    // Fast to slow: the cheapest walks, and most of the results, first.
    for (auto speed = kLineSpeeds.rbegin(); speed != kLineSpeeds.rend(); ++speed) {
        // A given speed or parity filters the lists and adds nothing to them: a speed that is not
        // in kLineSpeeds leaves setting_count at 0.
        if (options.baud_given && *speed != options.baud) continue;
        for (const RTU_Parity parity : kScanParities) {
            if (options.parity_given && parity != parity_of(options.parity)) continue;
            config.settings[config.setting_count++] = SCAN_Setting{*speed, parity};
        }
    }
    // Address 0 stands for none given and brings in the whole range and the query. For a named
    // address the query is left out, as a device at another address could answer it.
    if (options.address != 0) {
        config.addresses[config.address_count++] = options.address;
        config.ask_query_address = false;
    } else {
        for (unsigned address = kLowestDeviceAddress; address <= kHighestDeviceAddress; ++address)
            config.addresses[config.address_count++] = static_cast<std::uint8_t>(address);
    }
    // A floor of 0 leaves the wait worked out for each setting as it is.
    config.least_wait_ms = options.timeout_given ? options.timeout_ms : 0;
    return config;
}

std::uint32_t SCAN_Wait_ms(const SCAN_Setting &setting, std::uint32_t least_ms) {
    // Added up in microseconds and rounded up once at the end, so 12001 us becomes 13 ms and the
    // wait is never shorter than the sum. A least_ms of 20 would then raise it to 20.
    const std::uint32_t sensor_us = RTU_T35_us(setting.baud, setting.parity) +
                                    RTU_Character_Times_us(10, setting.baud, setting.parity) +
                                    kSensorProcessingMs * 1000U;
    return std::max((sensor_us + 999U) / 1000U, least_ms);
}

std::uint32_t SCAN_Address_ms(const SCAN_Config &config, const SCAN_Setting &setting) {
    // This line serves the arithmetic only and opens no port. Its settings come from
    // line_settings, as reopen's do, so the estimate and the exchange use the same time-out.
    RTU_Line line;
    line.settings = line_settings(config, setting);
    const std::uint32_t leaving = line.settings.drive_direction
                                      ? RTU_Turnaround_ms(line, kRequestLength)
                                      : RTU_Wire_ms(kRequestLength, setting.baud, setting.parity);
    // The silence before the next request has passed in the wait: t3.5 is
    // shorter than any response time-out.
    return leaving + line.settings.response_timeout_ms;
}

std::int64_t SCAN_Plan_ms(const SCAN_Config &config) {
    std::int64_t ms = 0;
    const std::int64_t requests = static_cast<std::int64_t>(config.address_count) + (config.ask_query_address ? 1 : 0);
    for (std::size_t i = 0; i < config.setting_count; ++i) {
        RTU_Line line;
        line.settings = line_settings(config, config.settings[i]);
        // Each open of the setting (one for its query, one for its walk)
        // is followed by the bus's silence before its first request.
        const std::int64_t opens = config.ask_query_address ? 2 : 1;
        // With 10 addresses and the query there are 11 requests: at 30 ms each a setting costs 330
        // ms and two frame gaps.
        ms += opens * RTU_Frame_Gap_ms(line) + requests * SCAN_Address_ms(config, config.settings[i]);
    }
    return ms;
}

SCAN_Result SCAN_Run(RTU_Line &line, const char *device, const SCAN_Config &config, const SCAN_Sink &sink) {
    SCAN_Context scan{line, device, config, sink};
    // Kept in the context because scan_all shortens it as queries are confirmed, while config
    // stays as the caller gave it.
    scan.plan_ms = SCAN_Plan_ms(config);
    SCAN_Result result;
    result.end = scan_all(scan, result);
    result.found = scan.found;
    return result;
}

const char *SCAN_Format_Name(RTU_Parity parity) {
    return parity == RTU_Parity::Even ? "8E1" : parity == RTU_Parity::Odd ? "8O1" : "8N1";
}

const char *SCAN_Parity_Name(RTU_Parity parity) {
    return parity == RTU_Parity::Even ? "even" : parity == RTU_Parity::Odd ? "odd" : "none";
}

void SCAN_Format_Duration(std::int64_t ms, std::span<char> out) {
    std::size_t at = 0;
    if (out.empty()) return;
    out[0] = '\0';
    // Rounded up, for the minutes form only: 60001 ms counts as 61 s and shows as "1 min 1 s". The
    // seconds form cuts to tenths, so 2560 ms shows as "2.5 s".
    const long long seconds = (ms + 999) / 1000;
    if (ms < 1000)
        append(out, &at, "%lld ms", static_cast<long long>(ms));
    else if (ms < 60000)
        append(out, &at, "%lld.%lld s", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000 / 100));
    else
        append(out, &at, "%lld min %lld s", seconds / 60, seconds % 60);
}

void SCAN_Format_Plan(const SCAN_Config &config, std::span<char> out) {
    std::array<char, 32> duration{};
    SCAN_Format_Duration(SCAN_Plan_ms(config), duration);
    std::size_t at = 0;
    append(out, &at, "klx74b: scanning %zu address%s at %zu setting%s", config.address_count,
           config.address_count == 1 ? "" : "es", config.setting_count, config.setting_count == 1 ? "" : "s");
    if (config.setting_count > 0) {
        // SCAN_Config_Of orders the settings from fast to slow, so the last one gives the lower
        // end of the range. When both ends have the same speed only the parity varies, and one
        // speed is named.
        const SCAN_Setting &first = config.settings.front();
        const SCAN_Setting &last = config.settings[config.setting_count - 1];
        if (config.setting_count == 1)
            append(out, &at, " (%u %s)", static_cast<unsigned>(first.baud), SCAN_Format_Name(first.parity));
        else if (first.baud == last.baud)
            append(out, &at, " (%u baud)", static_cast<unsigned>(first.baud));
        else
            append(out, &at, " (%u to %u baud)", static_cast<unsigned>(last.baud), static_cast<unsigned>(first.baud));
        append(out, &at, ", %u ms a silent address at %u baud", SCAN_Address_ms(config, first),
               static_cast<unsigned>(first.baud));
    }
    append(out, &at, ": %s at most, reading only\n", duration.data());
}

void SCAN_Format_Found(const SCAN_Found &found, std::span<char> out) {
    std::size_t at = 0;
    append(out, &at, "addr= %u baud= %u parity= %s", static_cast<unsigned>(found.address),
           static_cast<unsigned>(found.setting.baud), SCAN_Parity_Name(found.setting.parity));
    // Comes before the pressure cases because a refusing device's pressure is not asked for. A
    // code without a known meaning is shown as its number alone.
    if (found.refused) {
        const char *meaning = exception_meaning(found.exception_code);
        append(out, &at, " exception 0x%02X", static_cast<unsigned>(found.exception_code));
        if (meaning != nullptr) append(out, &at, " (%s)", meaning);
    } else if (found.has_pressure)
        append(out, &at, " pressure= %.5fMpa", static_cast<double>(found.pressure_mpa));
    else
        append(out, &at, "%s", " pressure unread");
    append(out, &at, "%s", "\n");
}

// Writes the members without enclosing braces, which are left to the caller. A raw value of 400
// gives "raw":400,"pressure_mpa":0.50000; an unread pressure leaves both members out.
void SCAN_Format_Json(const SCAN_Found &found, std::span<char> out) {
    std::size_t at = 0;
    append(out, &at, "\"address\":%u,\"baud\":%u,\"parity\":\"%s\"", static_cast<unsigned>(found.address),
           static_cast<unsigned>(found.setting.baud), SCAN_Parity_Name(found.setting.parity));
    if (found.refused) append(out, &at, ",\"exception\":%u", static_cast<unsigned>(found.exception_code));
    // One count is 0.00125 MPa: five decimals show every value exactly.
    if (found.has_pressure)
        append(out, &at, ",\"raw\":%u,\"pressure_mpa\":%.5f", static_cast<unsigned>(found.raw),
               static_cast<double>(found.pressure_mpa));
}

void SCAN_Format_Progress(const SCAN_Progress &progress, std::size_t width, std::span<char> out) {
    std::array<char, 32> left{};
    SCAN_Format_Duration(progress.left_ms, left);
    std::array<char, 96> tail{};
    std::size_t tail_at = 0;
    // Built first, because its length decides how much room the bar gets.
    append(tail, &tail_at, " %u %s%s, %s left", static_cast<unsigned>(progress.setting.baud),
           SCAN_Format_Name(progress.setting.parity), progress.querying ? " at 0xFF" : "", left.data());
    std::size_t at = 0;
    if (out.empty()) return;
    out[0] = '\0';
    // The bar takes what the text leaves of the width, its brackets too.
    const std::size_t room = width > tail_at + 2 ? std::min<std::size_t>(width - tail_at - 2, 40) : 0;
    // A width of 79 and a text of 30 leave 47 columns, which the cap cuts to 40. The width is
    // compared before the unsigned subtraction, so a narrow line gives 0 and shows the text alone.
    if (room > 0) {
        const std::int64_t total = progress.done_ms + progress.left_ms;
        // With 250 ms done, 750 ms left and a room of 40, 10 cells are filled. A total of 0 would
        // divide by zero and is drawn as a full bar instead.
        const auto filled = static_cast<std::size_t>(
            total > 0 ? progress.done_ms * static_cast<std::int64_t>(room) / total : static_cast<std::int64_t>(room));
        append(out, &at, "%s", "[");
        for (std::size_t i = 0; i < room; ++i) append(out, &at, "%s", i < filled ? "#" : ".");
        append(out, &at, "%s", "]");
    }
    append(out, &at, "%s", tail.data());
}

void SCAN_Bar_Draw(SCAN_Bar &bar, const SCAN_Progress &progress, std::int64_t now_ms, SCAN_Bar_Text &out) {
    out[0] = '\0';
    // Leaves out empty when the last drawing is too recent. A drawn_ms below 0 means no bar is up,
    // so the first one is drawn at once.
    if (bar.drawn_ms >= 0 && now_ms - bar.drawn_ms < kScanRedrawMs) return;
    bar.drawn_ms = now_ms;
    const std::size_t columns = bar.columns > 0 ? bar.columns : kScanDefaultColumns;
    // One column stays free, as many terminals wrap when the last one is filled.
    const std::size_t width = std::min(columns - 1, kScanBarMostColumns);
    std::array<char, kScanBarMostColumns + 1> text{};
    // The extra byte is for the NUL, so the text itself is cut at width.
    SCAN_Format_Progress(progress, width, std::span(text.data(), width + 1));
    const std::size_t length = std::strlen(text.data());
    // Blanks over the rest of a longer bar drawn before.
    const std::size_t padded = std::max(length, std::min(bar.shown, width));
    std::size_t at = 0;
    append(out, &at, "\r%-*s", static_cast<int>(padded), text.data());
    // The blanks count as shown: a text of 50 over a bar of 60 is padded to 60, and SCAN_Bar_Clear
    // then wipes all 60.
    bar.shown = padded;
}

void SCAN_Bar_Clear(SCAN_Bar &bar, SCAN_Bar_Text &out) {
    out[0] = '\0';
    bar.drawn_ms = -1;
    if (bar.shown == 0) return;
    std::size_t at = 0;
    // Overwrites the bar with blanks and returns to the first column, where the next output
    // starts. A bar that was never drawn writes nothing.
    append(out, &at, "\r%*s\r", static_cast<int>(bar.shown), "");
    bar.shown = 0;
}

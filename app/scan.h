// The bus scan: finds transmitters of unknown address, speed and parity on
// one line, reading only (it never writes).
//
// At each setting (a speed and a parity) the port is reopened with it; the
// scan first asks the sensor's query address 0xFF once, for every setting,
// so that a lone sensor is found within seconds whatever its setting: its
// answer confirms the setting in one request. Then every setting that gave
// no valid answer there is walked: each address asked for its address
// register, with a wait fit for a sensor at that speed. Each device found
// gets its pressure read once. A device that answers with a Modbus
// exception (another kind of device, without the sensor's address
// register, or a sensor that refuses) is on the bus at that setting too: it
// is found with its exception code, and nothing more is asked of it. A frame
// that fails its CRC says nothing of its sender and finds nobody. The wait for an answer counts from the
// request's end on the wire (the line's rule), and an answer from another
// address than the one asked is no answer (RTU_Responder::Addressed, no
// late-answer guard: a late answer from one address is no answer to the
// next).
//
// The scan's state is one context; results go out through the caller's
// sink as they come. No heap. Nothing here prints: the formatters below
// fill the caller's buffers.
#ifndef KLX74B_APP_SCAN_H
#define KLX74B_APP_SCAN_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "modbus_rtu.h"
#include "options.h"

// The time a sensor takes from the end of the request it has recognised
// (t3.5 of silence after it) to the first bit of its answer. The KLX74B
// answers within a few milliseconds.
inline constexpr std::uint32_t kSensorProcessingMs = 5;

// The parities a scan tries, in order.
inline constexpr std::array<RTU_Parity, 3> kScanParities = {RTU_Parity::None, RTU_Parity::Even, RTU_Parity::Odd};
// The most settings a scan walks: every standard speed with every parity.
inline constexpr std::size_t kMostScanSettings = kLineSpeeds.size() * kScanParities.size();
inline constexpr std::size_t kMostScanAddresses = kHighestDeviceAddress - kLowestDeviceAddress + 1U;

struct SCAN_Setting {
    std::uint32_t baud = kLineBaud;
    RTU_Parity parity = RTU_Parity::None;
};

// What to scan: the settings and addresses, and the line's other settings
// (direction line, inter-byte time-out) as the port was opened with them.
struct SCAN_Config {
    std::array<SCAN_Setting, kMostScanSettings> settings{};
    std::size_t setting_count = 0;
    std::array<std::uint8_t, kMostScanAddresses> addresses{};
    std::size_t address_count = 0;
    bool ask_query_address = true;    // ask 0xFF first at each setting
    std::uint32_t least_wait_ms = 0;  // --timeout: the wait for an answer is at least this
    RTU_Settings line{};
};

// The scan the options ask for: every standard speed (fast to slow, where
// the walk is cheapest first) and parity unless --baud or --parity narrow
// it, every address 1 to 247 with the query at 0xFF first, unless
// --address gives the address (then only it is asked, nothing at 0xFF).
SCAN_Config SCAN_Config_Of(const APP_Options &options, const RTU_Settings &line);

// The wait for the first byte of an answer at this setting, from the
// request's end: the sensor's t3.5 to see the request end, its processing,
// and the first character's own time on the wire, in whole milliseconds
// rounded up; at least least_ms.
std::uint32_t SCAN_Wait_ms(const SCAN_Setting &setting, std::uint32_t least_ms = 0);

// The time one silent address costs at this setting, as the line spends
// it: the request leaving (its wire time, with the turnaround where a
// direction line is driven) and the wait, in which the silence before the
// next request (t3.5) passes too.
std::uint32_t SCAN_Address_ms(const SCAN_Config &config, const SCAN_Setting &setting);

// The time the whole scan takes on a bus where nothing answers: the query
// at 0xFF at each setting (where asked), then every address at each. Each
// device found adds its pressure read.
std::int64_t SCAN_Plan_ms(const SCAN_Config &config);

// Where the scan is, for a progress bar.
struct SCAN_Progress {
    SCAN_Setting setting{};
    bool querying = false;     // the query at 0xFF, not the walk
    std::int64_t done_ms = 0;  // of the plan, the part done
    std::int64_t left_ms = 0;  // of the plan, the part left
};

// A device found.
struct SCAN_Found {
    std::uint8_t address = 0;
    SCAN_Setting setting{};
    bool by_query = false;      // it answered at 0xFF
    bool has_pressure = false;  // its pressure register was read
    std::uint16_t raw = 0;
    float pressure_mpa = 0.0F;
    bool refused = false;             // it answered the address register's read with an exception
    std::uint8_t exception_code = 0;  // refused: the code it sent
};

// Where the results go, as they come; either may be nullptr.
struct SCAN_Sink {
    void (*found)(void *user, const SCAN_Found &found) = nullptr;
    void (*progress)(void *user, const SCAN_Progress &progress) = nullptr;
    void *user = nullptr;
};

enum class SCAN_End : std::uint8_t {
    Done,        // every setting scanned
    Stopped,     // the stop came
    Expired,     // the run's deadline passed
    PortLost,    // the port failed; SCAN_Result::answer tells why
    OpenFailed,  // the port did not take a setting; SCAN_Result::why tells why
};

struct SCAN_Result {
    SCAN_End end = SCAN_End::Done;
    unsigned found = 0;
    RTU_Answer answer{};        // PortLost: the line's account
    const char *why = nullptr;  // OpenFailed: the line's reason, static
    SCAN_Setting failed_setting{};
};

// The scan's state: its line, its plan and where it is.
struct SCAN_Context {
    RTU_Line &line;
    const char *device;
    const SCAN_Config &config;
    SCAN_Sink sink{};
    std::int64_t plan_ms = 0;
    std::int64_t done_ms = 0;
    SCAN_Setting setting{};
    bool at_setting = false;  // the port is open at setting
    unsigned found = 0;
};

// Runs the scan on the line, whose port is open on device (RTU_Open):
// each setting's reopen goes through the line's RTU_Close_For_Reopen and
// RTU_Open; the port is left open at the last setting tried. Ends at the
// first stop, deadline or lost port, with what was found told by then.
SCAN_Result SCAN_Run(RTU_Line &line, const char *device, const SCAN_Config &config, const SCAN_Sink &sink);

// The setting as a line's character format names it: "9600 8N1".
using SCAN_Text = std::array<char, 160>;
// "8N1", "8E1" or "8O1"; "none", "even" or "odd".
const char *SCAN_Format_Name(RTU_Parity parity);
const char *SCAN_Parity_Name(RTU_Parity parity);
// A duration as "4 min 28 s", "6.9 s" or "850 ms".
void SCAN_Format_Duration(std::int64_t ms, std::span<char> out);
// The line said at the start: what is scanned and how long it takes.
void SCAN_Format_Plan(const SCAN_Config &config, std::span<char> out);
// A device's console line, with its end: its pressure, or for a device
// that refused its exception, "exception 0x02 (illegal data address)".
void SCAN_Format_Found(const SCAN_Found &found, std::span<char> out);
// A device's JSON members, without braces: "address":..,"baud":..,...; a
// device that refused has "exception" (its code) instead of the pressure.
void SCAN_Format_Json(const SCAN_Found &found, std::span<char> out);
// The progress bar's text, at most width characters, without \r.
void SCAN_Format_Progress(const SCAN_Progress &progress, std::size_t width, std::span<char> out);

// The progress bar on a terminal, redrawn in place on one line: each draw
// goes back to the line's start ("\r") and writes over what the last one
// left, and the clear blanks what is shown and goes back to the start, so
// that the next line printed starts clean. It keeps off the terminal's
// last column, where a terminal that wraps would start a new line.
struct SCAN_Bar {
    std::size_t columns = 0;     // the terminal's width; 0: not known
    std::size_t shown = 0;       // the characters on the screen; 0: none
    std::int64_t drawn_ms = -1;  // when last drawn; -1: at the next chance
};
// Often enough to count the seconds down, seldom enough to cost nothing.
inline constexpr std::int64_t kScanRedrawMs = 200;
// The width taken for a terminal that does not tell its own.
inline constexpr std::size_t kScanDefaultColumns = 80;
// The widest the bar gets, however wide the terminal.
inline constexpr std::size_t kScanBarMostColumns = 100;
// Room for a draw or a clear: "\r", the text or blanks, "\r", the NUL.
using SCAN_Bar_Text = std::array<char, kScanBarMostColumns + 3>;
// What to write to draw the progress at now_ms: "" when the last draw is
// less than kScanRedrawMs old.
void SCAN_Bar_Draw(SCAN_Bar &bar, const SCAN_Progress &progress, std::int64_t now_ms, SCAN_Bar_Text &out);
// What to write to take the bar off the screen: "" when none is shown.
// The next draw comes at the next progress.
void SCAN_Bar_Clear(SCAN_Bar &bar, SCAN_Bar_Text &out);

#endif

// The command line: what a run is asked to do. With no argument the run is
// the measuring cycle that rewrites the sensor's bus address every cycle;
// each option narrows it.
#ifndef KLX74B_APP_OPTIONS_H
#define KLX74B_APP_OPTIONS_H

#include <array>

#include "DEV_Config.h"

// The addresses a Modbus device may take as its own; 0 is the broadcast and
// 248 to 255 are reserved.
inline constexpr UBYTE kLowestDeviceAddress = 1;
inline constexpr UBYTE kHighestDeviceAddress = 247;

// The exit status of a command line that cannot be run.
inline constexpr int kUsageErrorStatus = 2;

// How the transceiver is switched between sending and receiving.
enum class APP_Direction {
    Gpio,  // TXDEN_1 (BCM 27): low while the request is sent, high to receive
    None,  // no GPIO line at all: a USB adapter, or a driver that turns it itself
};

// The character format on the line: 8 data bits and, per Modbus RTU, two
// stop bits without parity (kept at one here, see the link) or one with it.
enum class APP_Parity { None, Even, Odd };

inline constexpr UDOUBLE kDefaultBaud = 9600;
inline constexpr UDOUBLE kDefaultIntervalMs = 2000;
// The response time-out's default and range (--timeout MS).
inline constexpr UDOUBLE kDefaultResponseTimeoutMs = 1000;
inline constexpr UDOUBLE kShortestResponseTimeoutMs = 100;
inline constexpr UDOUBLE kLongestResponseTimeoutMs = 10000;

struct APP_Options {
    bool read_only = false;  // --read-only: the cycle without its address write
    bool once = false;       // --once: one cycle, bounded in time, then the end
    bool json = false;       // --json: one JSON object a cycle on standard output
    bool quiet = false;      // --quiet: no console lines; the notices stay
    UBYTE set_address = 0;   // --set-address N: 1 to 247; 0 when not asked
    const char *device = nullptr;  // --device PATH; nullptr: /dev/ttySC1
    UDOUBLE baud = kDefaultBaud;   // --baud N
    APP_Parity parity = APP_Parity::None;           // --parity none|even|odd
    UBYTE address = 0;                              // --address N: 1 to 247; 0: asked at 0xFF
    UDOUBLE interval_ms = kDefaultIntervalMs;       // --interval SECONDS, 0.1 to 3600
    APP_Direction direction = APP_Direction::Gpio;  // --direction gpio|none
    UDOUBLE timeout_ms = kDefaultResponseTimeoutMs;  // --timeout MS
};

enum class APP_Request { Run, Help, Version, UsageError };

struct APP_Command {
    APP_Request request = APP_Request::Run;
    APP_Options options;
    // Some argument was not one of the options and is ignored (Run only).
    bool ignored = false;
    // UsageError: the one line for standard error, with its newline.
    std::array<char, 160> error{};
};

// Reads the arguments argv[1] to argv[argc - 1]. --help (or -h) and
// --version, whichever comes first, win over every other word, a bad one too:
// whoever asks what the program does never gets a run. Otherwise a bad value
// of --set-address (missing, not a decimal number from 1 to 247, given twice)
// or --read-only together with --set-address is a UsageError; any other word
// sets ignored. --set-address takes its value as the next word or after '='.
APP_Command APP_Parse_Arguments(int argc, const char *const *argv);

#endif

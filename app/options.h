// The command line: what a run is asked to do. With no argument the run is
// the measuring cycle that rewrites the sensor's bus address every cycle, on
// /dev/ttySC1 at 9600 baud with the board's direction line; each option
// narrows the cycle or sets the line it runs on.
#ifndef KLX74B_APP_OPTIONS_H
#define KLX74B_APP_OPTIONS_H

#include <array>
#include <cstddef>

#include "DEV_Config.h"

// The addresses a Modbus device may take as its own; 0 is the broadcast and
// 248 to 255 are reserved.
inline constexpr UBYTE kLowestDeviceAddress = 1;
inline constexpr UBYTE kHighestDeviceAddress = 247;

// The sensors one run reads on one bus: --address 3,7,12, or the option
// repeated. Each takes a request and an answer every interval, and a silent
// one its response time-out: 32 at 9600 baud and the shortest time-out fit
// a round of a few seconds.
inline constexpr std::size_t kMostSensors = 32;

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

// The speeds --baud takes: the standard ones of serial Modbus devices.
inline constexpr std::array<UDOUBLE, 8> kLineSpeeds = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
inline constexpr UDOUBLE kDefaultBaud = kLineBaud;
// The pause between cycles (--interval SECONDS), in milliseconds: its default
// and range. The seconds are read with at most three decimals.
inline constexpr UDOUBLE kDefaultIntervalMs = 2000;
inline constexpr UDOUBLE kShortestIntervalMs = 100;
inline constexpr UDOUBLE kLongestIntervalMs = 3600 * 1000;
// The response time-out's default and range (--timeout MS).
inline constexpr UDOUBLE kDefaultResponseTimeoutMs = kResponseTimeoutMs;
inline constexpr UDOUBLE kShortestResponseTimeoutMs = 100;
inline constexpr UDOUBLE kLongestResponseTimeoutMs = 10000;

struct APP_Options {
    bool read_only = false;                // --read-only: the cycle without its address write
    bool once = false;                     // --once: one cycle, bounded in time, then the end
    bool json = false;                     // --json: one JSON object a cycle on standard output
    bool quiet = false;                    // --quiet: no console lines; the notices stay
    UBYTE set_address = 0;                 // --set-address N: 1 to 247; 0 when not asked
    const char *device = nullptr;          // --device PATH; nullptr: /dev/ttySC1
    UDOUBLE baud = kDefaultBaud;           // --baud N
    APP_Parity parity = APP_Parity::None;  // --parity none|even|odd
    UBYTE address = 0;                     // --address N: 1 to 247; 0: asked at 0xFF
    // --address's list, in the order given (address is its first): two or
    // more make the run read each of them every interval, read-only.
    std::array<UBYTE, kMostSensors> addresses{};
    std::size_t address_count = 0;
    UDOUBLE interval_ms = kDefaultIntervalMs;        // --interval SECONDS, 0.1 to 3600
    APP_Direction direction = APP_Direction::Gpio;   // --direction gpio|none
    UDOUBLE timeout_ms = kDefaultResponseTimeoutMs;  // --timeout MS
    const char *mqtt_url = nullptr;                  // --mqtt URL; checked by the run, before anything is touched
    const char *mqtt_password_file = nullptr;        // --mqtt-password-file FILE
    const char *mqtt_id = nullptr;                   // --mqtt-id ID
    bool mqtt_no_discovery = false;                  // --mqtt-no-discovery
    const char *textfile = nullptr;                  // --textfile PATH: the Prometheus text file
    bool scan = false;                               // --scan: find the devices on the bus, reading only
    // Whether --baud, --parity and --timeout were given: they narrow the scan
    // (and lengthen its wait) only then.
    bool baud_given = false;
    bool parity_given = false;
    bool timeout_given = false;
};

enum class APP_Request { Run, Help, Version, UsageError };

// The longest word of the command line that a usage error repeats, once
// escaped (shown_text.h); a longer one is cut and ends in "...".
inline constexpr std::size_t kLongestShownArgument = 64;
// A usage error's line, its newline and the terminating NUL.
inline constexpr std::size_t kLongestUsageError = 256;

struct APP_Command {
    APP_Request request = APP_Request::Run;
    APP_Options options;
    // UsageError: the one line for standard error, with its newline.
    std::array<char, kLongestUsageError> error{};
};

// Reads the arguments argv[1] to argv[argc - 1], which must outlive the
// options (device points into them). --help (or -h) and --version, whichever
// comes first, win over every other word wherever they stand, a bad one too:
// whoever asks what the program does never gets a run. Otherwise the words
// are read as getopt_long reads them, without its abbreviations: an option's
// value is the next word (whatever it is) or follows '=' in the same word,
// "--" ends the options. Anything else is a UsageError that names the first
// word at fault: a word that is no option (an unknown or abbreviated name,
// any short option but -h, "-", a word that is no option at all, one after
// "--"), a value given to an option that takes none, a missing, empty or bad
// value, an option given twice, an option that the mode asked for does not
// use (--set-address with --read-only, --once, --interval, --mqtt or
// --textfile; --once with --interval), named together with that mode, an
// --mqtt-... option without --mqtt (the first one given is named).
// --address alone may be repeated, each a value or a comma-separated list;
// more than kMostSensors addresses, one given twice, or a list of several
// without --read-only, with --set-address or --scan, is a usage error.
// --device is only checked to be non-empty, not opened. No heap is used.
APP_Command APP_Parse_Arguments(int argc, const char *const *argv);

#endif

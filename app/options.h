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

struct APP_Options {
    bool read_only = false;  // --read-only: the cycle without its address write
    bool once = false;       // --once: one cycle, bounded in time, then the end
    bool json = false;       // --json: one JSON object a cycle on standard output
    UBYTE set_address = 0;   // --set-address N: 1 to 247; 0 when not asked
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

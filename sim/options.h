// The simulator's command line: what it serves, the sensor it plays, and the
// faults it shows.
#ifndef KLX74B_SIM_OPTIONS_H
#define KLX74B_SIM_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "bus.h"
#include "faults.h"
#include "line.h"
#include "slave.h"

namespace sim {

inline constexpr unsigned kDefaultBaud = 9600;

struct Options {
    std::string pty_link;  // serve a new pseudo-terminal behind this link, or
    std::string device;    // serve this serial device
    unsigned baud = kDefaultBaud;
    Parity parity = Parity::kNone;
    SlaveSettings slave;                   // every sensor's, but for its address and value
    std::vector<std::uint8_t> addresses;   // the sensors on the bus; none: one at slave.address
    std::vector<std::uint16_t> raws;       // their values in turn, or one for all; none: slave.raw
    std::vector<std::uint8_t> silent;      // the sensors that never answer
    std::vector<std::uint8_t> faults_at;   // the sensors the faults strike; none: every one
    std::vector<std::uint8_t> other_kind;  // the devices of another kind (SlaveSettings::other_kind)
    FaultSettings faults;
    bool line_timing = false;  // pace answers as on a real line
    bool any_master = false;   // answer a master at any speed and parity: --baud only frames the requests
    bool quiet = false;
};

// What the command line asks: to serve, to show the usage or the version, or
// nothing it can do (error names the option or argument at fault, in one
// line).
struct CommandLine {
    enum class Ask { kServe, kHelp, kVersion, kError } ask = Ask::kServe;
    Options options;
    std::string error;
};

// The sensors the options put on the bus, in the order of their addresses.
// Relies on options that parse_command_line has taken.
std::vector<SensorSettings> sensors(const Options &options);

// Parses the arguments (argv[0] the program). Relies on getopt_long, whose
// state it resets first, so it may be called again.
CommandLine parse_command_line(int argc, char *const argv[]);

// The usage text, as --help prints it: every option, each line within 80
// columns (checked when it is compiled).
const char *usage();

}  // namespace sim

#endif

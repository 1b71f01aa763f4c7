// klx74b: polls a KLX74B pressure transmitter over RS485 (Modbus RTU) and,
// unless told otherwise, moves it through the bus addresses. --help and
// --version only tell what it is, without touching a line or the port; a
// command line it cannot run, an argument it does not know too, is refused
// just as early: a mistyped --read-only must not become a run that rewrites
// the sensor's address.
#include <cstdio>

#include "klx74b_app.h"

#ifndef KLX74B_VERSION
#error "KLX74B_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace {

// Every line within 80 columns, as a terminal shows it.
int print_usage() {
    // The arguments below must keep the order and type of the conversions in the text, since
    // printf cannot convert a mismatched one; hence the casts to unsigned. Intervals are divided
    // by 1000.0, not 1000, so that 100 ms shows as 0.1 and matches %g. The limits and defaults
    // passed as arguments follow their constants, but the option lines and figures such as "within
    // 5 s" are plain text: a new option or a changed bound has to be edited here by hand.
    std::printf(
        "Usage: klx74b [--read-only | --set-address N] [--once] [--json] [--quiet]\n"
        "              [--device PATH] [--baud N] [--parity P] [--address N[,N...]]\n"
        "              [--interval SECONDS] [--timeout MS] [--direction gpio|none]\n"
        "              [--mqtt URL [--mqtt-password-file FILE] [--mqtt-id ID]\n"
        "              [--mqtt-no-discovery]] [--textfile PATH]\n"
        "       klx74b --scan [--json] [--quiet] [--device PATH] [--baud N] [--parity P]\n"
        "              [--address N] [--timeout MS] [--direction gpio|none]\n"
        "       klx74b --help | --version\n"
        "\n"
        "Bus master, in Modbus RTU, towards one KLX74B pressure transmitter: every\n"
        "cycle it reads the sensor's bus address and pressure, writes the next bus\n"
        "address into it, and prints a line for each.\n"
        "\n"
        "WARNING: every cycle writes a new bus address into the sensor (not with\n"
        "--read-only).\n"
        "\n"
        "  --read-only         address and pressure every cycle, nothing written\n"
        "  --set-address N     put the sensor at bus address N (%u to %u), then end\n"
        "  --once              one cycle, then end; status 1 when not done within 5 s\n"
        "  --json              one JSON object a cycle on stdout, all else on stderr\n"
        "  --quiet             no console lines; the notices still go to stderr\n"
        "  --device PATH       the serial port (default %s)\n"
        "  --baud N            %u to %u, a standard speed (default %u)\n"
        "  --parity P          none, even or odd (default none): 8N1, 8E1 or 8O1\n"
        "  --address N         the sensor's bus address, not asked at 0xFF (%u to %u)\n"
        "                      a list N,N,... (with --read-only): each sensor read\n"
        "                      in turn every interval\n"
        "  --interval SECONDS  the pause between cycles, %g to %g (default %g)\n"
        "  --timeout MS        the wait for an answer, %u to %u (default %u)\n"
        "  --direction gpio|none\n"
        "                      gpio (the default) turns the transceiver with BCM 27;\n"
        "                      none touches no GPIO line (a USB adapter)\n"
        "  --mqtt URL          publish to mqtt://[user@]host[:port][/prefix] (mqtts://\n"
        "                      for TLS), with Home Assistant's discovery\n"
        "  --mqtt-password-file FILE\n"
        "                      the broker's password, the file's first line\n"
        "  --mqtt-id ID        the topics' id (default: host name and device)\n"
        "  --mqtt-no-discovery no discovery config for Home Assistant\n"
        "  --textfile PATH     the readings for Prometheus, replaced whole each time\n"
        "  --scan              find the sensors on the line, reading only: every\n"
        "                      speed, parity and address (--baud, --parity and\n"
        "                      --address narrow it), one line a device; status 1\n"
        "                      when none is found\n"
        "  -h, --help          this text\n"
        "  --version           the version\n"
        "Any other argument, or a bad value, is refused with status %d.\n"
        "\n"
        "GPIO: BCM 27 (TXDEN_1) switches the RS485 transceiver (low sends, high\n"
        "receives); BCM 22 (TXDEN_2) is made an output and left alone.\n"
        "\n"
        "Ctrl-C (SIGINT), SIGTERM and SIGHUP stop it cleanly; as a service:\n"
        "systemctl stop klx74b.\n"
        "See klx74b(1).\n",
        static_cast<unsigned>(kLowestDeviceAddress), static_cast<unsigned>(kHighestDeviceAddress), kSensorDevice,
        static_cast<unsigned>(kLineSpeeds.front()), static_cast<unsigned>(kLineSpeeds.back()),
        static_cast<unsigned>(kDefaultBaud), static_cast<unsigned>(kLowestDeviceAddress),
        static_cast<unsigned>(kHighestDeviceAddress), kShortestIntervalMs / 1000.0, kLongestIntervalMs / 1000.0,
        kDefaultIntervalMs / 1000.0, static_cast<unsigned>(kShortestResponseTimeoutMs),
        static_cast<unsigned>(kLongestResponseTimeoutMs), static_cast<unsigned>(kDefaultResponseTimeoutMs),
        kUsageErrorStatus);
    // printf may only have filled stdio's buffer, so the flush is what shows whether the text got
    // out: with standard output on a full disk it fails and the exit status is 1, not 0.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// KLX74B_VERSION has to expand to a quoted string, as %s takes a character pointer.
int print_version() {
    std::printf("klx74b %s\n", KLX74B_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

// The parser looks for help and version among all the words before it checks any option, so
// "klx74b --bogus --help" still prints the help with status 0.
int main(int argc, char **argv) {
    // Kept in a local for the whole run: APP_Main takes the options by reference, and their paths
    // and URL point into argv's own words.
    const APP_Command command = APP_Parse_Arguments(argc, argv);
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a new request; left unhandled, it would drop through to APP_Main and start a run.
    switch (command.request) {
        case APP_Request::Help: return print_usage();
        case APP_Request::Version: return print_version();
        // fputs writes the message as it stands, so a % in a repeated argument is not taken as a
        // conversion. The text already ends in a newline.
        case APP_Request::UsageError: std::fputs(command.error.data(), stderr); return kUsageErrorStatus;
        case APP_Request::Run: break;
    }
    // Reached only for Run. Unless an option bounds it, the call cycles until a stop or a failure,
    // and its result becomes the exit status.
    return APP_Main(command.options);
}

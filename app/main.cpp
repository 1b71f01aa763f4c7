// klx74b: polls a KLX74B pressure transmitter over RS485 (Modbus RTU) and,
// unless told otherwise, moves it through the bus addresses. --help and
// --version only tell what it is, without touching a line or the port; a
// command line it cannot run is refused just as early; any argument it does
// not know is ignored after a notice, as a service file may pass some.
#include <cstdio>

#include "klx74b_app.h"

#ifndef KLX74B_VERSION
#error "KLX74B_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace {

int print_usage() {
    std::printf(
        "Usage: klx74b [--read-only | --set-address N] [--once] [--json]\n"
        "       klx74b --help | --version\n"
        "\n"
        "Bus master, in Modbus RTU at %u baud on %s, towards one KLX74B pressure\n"
        "transmitter: every cycle it reads the sensor's bus address and pressure,\n"
        "writes the next bus address into it, and prints a line for each.\n"
        "\n"
        "WARNING: every cycle writes a new bus address into the sensor (not with\n"
        "--read-only).\n"
        "\n"
        "  --read-only      address and pressure every cycle, nothing written\n"
        "  --set-address N  put the sensor at bus address N (%u to %u), then end\n"
        "  --once           one cycle, then end; status 1 without an answer in 5 s\n"
        "  --json           one JSON object a cycle on stdout, all else on stderr\n"
        "  -h, --help       this text\n"
        "  --version        the version\n"
        "Other arguments are ignored; a bad value is refused with status %d.\n"
        "\n"
        "GPIO: BCM 27 (TXDEN_1) switches the RS485 transceiver (low sends, high\n"
        "receives); BCM 22 (TXDEN_2) is made an output and left alone.\n"
        "\n"
        "Ctrl-C (SIGINT), SIGTERM and SIGHUP stop it cleanly; as a service: systemctl stop klx74b.\n"
        "Documentation: /usr/share/doc/klx74b/README.md\n",
        static_cast<unsigned>(kLineBaud), kSensorDevice, static_cast<unsigned>(kLowestDeviceAddress),
        static_cast<unsigned>(kHighestDeviceAddress), kUsageErrorStatus);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int print_version() {
    std::printf("klx74b %s\n", KLX74B_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const APP_Command command = APP_Parse_Arguments(argc, argv);
    switch (command.request) {
        case APP_Request::Help: return print_usage();
        case APP_Request::Version: return print_version();
        case APP_Request::UsageError: std::fputs(command.error.data(), stderr); return kUsageErrorStatus;
        case APP_Request::Run: break;
    }
    if (command.ignored)
        std::fputs("klx74b: ignores the arguments it does not take (klx74b --help tells what it takes)\n", stderr);
    return APP_Main(command.options);
}

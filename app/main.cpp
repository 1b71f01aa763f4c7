// klx74b: polls a KLX74B pressure transmitter over RS485 (Modbus RTU) and
// moves it through the bus addresses. It takes no arguments: --help and
// --version only tell what it is, without touching a line or the port, and
// anything else is ignored after a notice, as a service file may pass some.
#include <cstdio>
#include <string_view>

#include "klx74b_app.h"

#ifndef KLX74B_VERSION
#error "KLX74B_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace {

enum class Request { kRun, kHelp, kVersion };

// What the command line asks for. --help (or -h) and --version win over any
// other word: a user who asks what the program does must never get a run,
// which rewrites the sensor's bus address.
Request APP_Request(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h") return Request::kHelp;
        if (word == "--version") return Request::kVersion;
    }
    return Request::kRun;
}

int print_usage() {
    std::printf(
        "Usage: klx74b [--help | --version]\n"
        "\n"
        "Bus master, in Modbus RTU at %u baud on %s, towards one KLX74B pressure\n"
        "transmitter: every cycle it reads the sensor's bus address and pressure,\n"
        "writes the next bus address into it, and prints a line for each.\n"
        "\n"
        "WARNING: every cycle writes a new bus address into the sensor.\n"
        "\n"
        "GPIO: BCM 27 (TXDEN_1) switches the RS485 transceiver (low sends, high\n"
        "receives); BCM 22 (TXDEN_2) is made an output and left alone.\n"
        "\n"
        "Ctrl-C (SIGINT) stops it cleanly; as a service: sudo systemctl stop klx74b.\n"
        "Documentation: /usr/share/doc/klx74b/README.md\n",
        static_cast<unsigned>(kLineBaud), kSensorDevice);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int print_version() {
    std::printf("klx74b %s\n", KLX74B_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    switch (APP_Request(argc, argv)) {
        case Request::kHelp: return print_usage();
        case Request::kVersion: return print_version();
        case Request::kRun: break;
    }
    if (argc > 1)
        std::fputs("klx74b: takes no arguments and ignores them (klx74b --help tells what it does)\n", stderr);
    return APP_Main();
}

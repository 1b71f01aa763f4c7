// Drives the MQTT client as the measuring cycle will: a reading every
// interval, its notices printed on standard error as the program prints
// them, the stop at the end or on SIGINT/SIGTERM.
//   mqtt_drive URL [--id ID] [--password-file FILE] [--no-discovery]
//              [--count N] [--interval-ms MS] [--burst N] [--raw FIRST]
//              [--address A] [--mapped] [--stale-ms MS] [--one-reading]
//              [--then-silent]
// --burst N: the first N readings without the pause. --stale-ms and
// --one-reading set MQTT_Config's stale_after_ms and one_reading.
// --then-silent: after --count readings, none more, the client running
// until SIGINT/SIGTERM. Standard output gets "reading RAW" after each
// hand-over, then "stop RESULT acknowledged N attempts N dropped N
// undelivered N". --mapped prints the
// MQTT and TLS libraries mapped before the start ("before: ...") and after
// it ("after: ...").
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include <unistd.h>
#include <csignal>

#include "mqtt.h"

namespace {

std::atomic<bool> stop{false};
extern "C" void on_stop(int) { stop = true; }

// The libraries of MQTT and TLS that this process has mapped.
std::string mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line, found;
    while (std::getline(maps, line)) {
        for (const char *name : {"libmosquitto", "libssl", "libcrypto"}) {
            if (line.find(name) == std::string::npos) continue;
            const std::string path = line.substr(line.find('/'));
            if (found.find(path) == std::string::npos) found += path + " ";
        }
    }
    return found.empty() ? "none" : found;
}

void print_notices() {
    char line[kMqttNoticeSize];
    while (MQTT_Take_Notice(line, sizeof line) != 0) std::fputs(line, stderr);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: mqtt_drive URL [options]\n");
        return 2;
    }
    MQTT_Config config;
    char error[256];
    if (MQTT_Parse_Url(argv[1], &config, error, sizeof error) != 0) {
        std::fputs(error, stderr);
        return 2;
    }
    long count = -1, interval_ms = 500, burst = 0;
    unsigned raw = 800, address = 1;
    bool show_mapped = false;
    bool then_silent = false;
    char host[64] = "";
    gethostname(host, sizeof host - 1);
    MQTT_Default_Id(host, "", "/dev/ttySC1", &config);
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : "";
        if (option == "--id") {
            if (MQTT_Set_Id(value, &config, error, sizeof error) != 0) {
                std::fputs(error, stderr);
                return 2;
            }
            ++i;
        } else if (option == "--password-file") {
            config.password_file = argv[++i];
        } else if (option == "--no-discovery") {
            config.discovery = false;
        } else if (option == "--count") {
            count = std::atol(argv[++i]);
        } else if (option == "--interval-ms") {
            interval_ms = std::atol(argv[++i]);
        } else if (option == "--burst") {
            burst = std::atol(argv[++i]);
        } else if (option == "--raw") {
            raw = static_cast<unsigned>(std::atol(argv[++i]));
        } else if (option == "--address") {
            address = static_cast<unsigned>(std::atol(argv[++i]));
        } else if (option == "--mapped") {
            show_mapped = true;
        } else if (option == "--stale-ms") {
            config.stale_after_ms = std::atol(argv[++i]);
        } else if (option == "--one-reading") {
            config.one_reading = true;
        } else if (option == "--then-silent") {
            then_silent = true;
        } else {
            std::fprintf(stderr, "mqtt_drive: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    config.version = "test";
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (show_mapped) std::printf("before: %s\n", mapped().c_str());
    if (MQTT_Start(config, error, sizeof error) != 0) {
        std::fputs(error, stderr);
        return 1;
    }
    if (show_mapped) std::printf("after: %s\n", mapped().c_str());
    for (long n = 0; !stop && n != count; ++n) {
        PUBLISH_Reading reading;
        reading.address = static_cast<UBYTE>(address);
        reading.raw = static_cast<UWORD>(raw + n);
        reading.pressure_mpa = static_cast<float>(reading.raw) * 2.5F / 2000.0F;
        clock_gettime(CLOCK_REALTIME, &reading.time);
        MQTT_Publish(reading);
        std::printf("reading %u\n", static_cast<unsigned>(reading.raw));
        print_notices();
        if (n < burst) continue;
        timespec pause{interval_ms / 1000, (interval_ms % 1000) * 1000000L};
        while (!stop && nanosleep(&pause, &pause) != 0) {
        }
    }
    while (then_silent && !stop) {
        print_notices();
        timespec pause{0, 100000000L};
        nanosleep(&pause, nullptr);
    }
    const int result = MQTT_Stop();
    print_notices();
    const MQTT_Status status = MQTT_Get_Status();
    std::printf("stop %d acknowledged %llu attempts %llu dropped %llu undelivered %zu\n", result,
                static_cast<unsigned long long>(status.acknowledged), static_cast<unsigned long long>(status.attempts),
                static_cast<unsigned long long>(status.dropped), status.undelivered);
    return 0;
}

// What publishing adds to a reading: the processor time of the whole process
// (every thread, the MQTT client's too) per reading, first for readings
// alone, then for readings each handed to the MQTT client and written to the
// Prometheus text file; and what the hand-over and the text file cost the
// measuring thread itself. Against a simulated sensor and a broker that the
// caller started.
//   bench_publish DEVICE MQTT_URL TEXTFILE COUNT
// Prints one "name value" line per figure, in microseconds.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <unistd.h>

#include "DEV_Config.h"
#include "KLX74B.h"
#include "bench_line.h"
#include "mqtt.h"
#include "textfile.h"

namespace {

// The cycle's pause stands in between readings: the client's thread then
// does its work for one reading before the next, as in the program.
constexpr long kPauseNs = 20L * 1000 * 1000;

double cpu_us(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void cycle_pause() {
    timespec left{0, kPauseNs};
    while (nanosleep(&left, &left) != 0) {
    }
}

// One reading as the service's read-only cycle makes it: the address asked,
// then the pressure read at it.
PUBLISH_Reading read_sensor() {
    PUBLISH_Reading reading;
    reading.address = KLX74B_get_addr();
    reading.raw = KLX74B_get_raw_pressure(reading.address);
    reading.pressure_mpa = KLX74B_pressure_of(reading.raw);
    clock_gettime(CLOCK_REALTIME, &reading.time);
    return reading;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_publish DEVICE MQTT_URL TEXTFILE COUNT\n");
        return 2;
    }
    const int count = std::atoi(argv[4]);
    if (!bench_open_line(argv[1])) return 1;

    double start = cpu_us(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < count; ++i) {
        read_sensor();
        cycle_pause();
    }
    const double alone = (cpu_us(CLOCK_PROCESS_CPUTIME_ID) - start) / count;

    MQTT_Config config;
    char error[256];
    if (MQTT_Parse_Url(argv[2], &config, error, sizeof error) != 0 ||
        MQTT_Set_Id("bench", &config, error, sizeof error) != 0 || MQTT_Start(config, error, sizeof error) != 0) {
        std::fputs(error, stderr);
        return 1;
    }
    // Connected first: the connection's own cost is the start's, not a reading's.
    while (!MQTT_Get_Status().connected) cycle_pause();
    const PUBLISH_Failures failures{};
    double hand_over = 0, textfile = 0;
    start = cpu_us(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < count; ++i) {
        const PUBLISH_Reading reading = read_sensor();
        double before = cpu_us(CLOCK_THREAD_CPUTIME_ID);
        MQTT_Publish(reading);
        double after = cpu_us(CLOCK_THREAD_CPUTIME_ID);
        hand_over += after - before;
        if (TEXTFILE_Write(argv[3], argv[1], &reading, failures) != 0) return 1;
        textfile += cpu_us(CLOCK_THREAD_CPUTIME_ID) - after;
        cycle_pause();
    }
    // Each reading's acknowledgement is read as the next one is handed over;
    // the last one's by the stop, outside the figures.
    const double with_publishing = (cpu_us(CLOCK_PROCESS_CPUTIME_ID) - start - textfile) / count;
    const double with_both = (cpu_us(CLOCK_PROCESS_CPUTIME_ID) - start) / count;
    const int stopped = MQTT_Stop();
    if (stopped != 0 || MQTT_Get_Status().acknowledged != static_cast<std::uint64_t>(count)) {
        std::fprintf(stderr, "bench_publish: the broker acknowledged %llu of %d readings\n",
                     static_cast<unsigned long long>(MQTT_Get_Status().acknowledged), count);
        return 1;
    }
    DEV_ModuleExit();
    std::fprintf(stderr, "reading_alone_us %.1f\n", alone);
    std::fprintf(stderr, "reading_with_mqtt_us %.1f\n", with_publishing);
    std::fprintf(stderr, "reading_with_mqtt_and_textfile_us %.1f\n", with_both);
    std::fprintf(stderr, "mqtt_ratio %.2f\n", with_publishing / alone);
    std::fprintf(stderr, "hand_over_on_the_measuring_thread_us %.2f\n", hand_over / count);
    std::fprintf(stderr, "textfile_write_us %.1f\n", textfile / count);
    return 0;
}

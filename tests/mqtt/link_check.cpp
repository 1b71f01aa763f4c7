// A program with every publishing entry point, as the app links them, for
// the check of its dynamic dependencies: the program needs the C library
// alone (peak RSS), and libmosquitto and TLS only at run time through dlopen.
#include "mqtt.h"
#include "textfile.h"

int main(int argc, char **argv) {
    MQTT_Config config;
    char error[160];
    if (argc < 3 || MQTT_Parse_Url(argv[1], &config, error, sizeof error) != 0) return 2;
    MQTT_Default_Id("host", "", argv[2], &config);
    if (MQTT_Start(config, error, sizeof error) != 0) return 1;
    const PUBLISH_Reading reading{};
    MQTT_Publish(reading);
    while (MQTT_Take_Notice(error, sizeof error) != 0) {
    }
    const int stopped = MQTT_Stop();
    return TEXTFILE_Write(argv[2], argv[2], &reading, {}) == 0 ? stopped : 1;
}

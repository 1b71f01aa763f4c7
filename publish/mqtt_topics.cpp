// The MQTT client's topics and Home Assistant's discovery config, one
// sensor's or each sensor's of a bus.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "mqtt.h"

namespace {

// "I" for the one sensor, "I_A" for the sensor at bus address A of several:
// what its unique_id, entity id and device identifier are made from.
using Tag = std::array<char, std::tuple_size_v<decltype(MQTT_Config::id)> + 4>;

Tag tag_of(const MQTT_Config &config, std::size_t sensor) {
    Tag tag{};
    if (MQTT_Per_Sensor(config))
        std::snprintf(tag.data(), tag.size(), "%s_%u", config.id.data(), static_cast<unsigned>(config.sensors[sensor]));
    else
        std::snprintf(tag.data(), tag.size(), "%s", config.id.data());
    return tag;
}

// The tag as an entity id's object part: Home Assistant's entity ids take
// lower-case letters, digits and '_' only (an id also has upper case and '-').
Tag entity_slug(const Tag &tag) {
    Tag slug{};
    for (std::size_t i = 0; tag[i] != '\0' && i + 1 < slug.size(); ++i)
        slug[i] = tag[i] == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(tag[i])));
    return slug;
}

// snprintf's result as a length: 0, and out empty, when it did not fit.
std::size_t fitted(int length, char *out, std::size_t size) {
    if (length > 0 && static_cast<std::size_t>(length) < size) return static_cast<std::size_t>(length);
    if (size > 0) out[0] = '\0';
    return 0;
}

}  // namespace

int MQTT_Sensor_Index(const MQTT_Config &config, UBYTE address) {
    if (!MQTT_Per_Sensor(config)) return 0;
    for (std::size_t i = 0; i < config.sensor_count && i < config.sensors.size(); ++i)
        if (config.sensors[i] == address) return static_cast<int>(i);
    return -1;
}

std::size_t MQTT_Topic_Name(const MQTT_Config &config, MQTT_Topic topic, std::size_t sensor, char *out,
                            std::size_t size) {
    if (size == 0) return 0;
    const char *prefix = config.prefix.data();
    const char *id = config.id.data();
    // The sensor's own level between the id and the last one, with several.
    char level[8] = "";
    if (MQTT_Per_Sensor(config) && sensor < config.sensor_count)
        std::snprintf(level, sizeof level, "/%u", static_cast<unsigned>(config.sensors[sensor]));
    int length = -1;
    switch (topic) {
        case MQTT_Topic::State: length = std::snprintf(out, size, "%s/%s%s/state", prefix, id, level); break;
        case MQTT_Topic::Availability: length = std::snprintf(out, size, "%s/%s/availability", prefix, id); break;
        case MQTT_Topic::SensorAvailability:
            length = std::snprintf(out, size, "%s/%s%s/sensor_availability", prefix, id, level);
            break;
        case MQTT_Topic::Discovery:
            length = std::snprintf(out, size, "homeassistant/sensor/%s_pressure/config", tag_of(config, sensor).data());
            break;
    }
    return fitted(length, out, size);
}

// Nothing in a config changes while the program runs, so once per
// connection is enough. With one sensor the device's identity holds no bus
// address (the full cycle moves it, and each state message carries it);
// with several, each transmitter is a device of its own at its address.
std::size_t MQTT_Discovery_Config(const MQTT_Config &config, std::size_t sensor, char *out, std::size_t size) {
    if (size == 0) return 0;
    const Tag tag = tag_of(config, sensor);
    const Tag slug = entity_slug(tag);
    char state[kMqttTopicSize];
    char program[kMqttTopicSize];
    char own[kMqttTopicSize];
    if (MQTT_Topic_Name(config, MQTT_Topic::State, sensor, state, sizeof state) == 0 ||
        MQTT_Topic_Name(config, MQTT_Topic::Availability, sensor, program, sizeof program) == 0 ||
        MQTT_Topic_Name(config, MQTT_Topic::SensorAvailability, sensor, own, sizeof own) == 0)
        return fitted(-1, out, size);
    char device[sizeof config.id + 24];
    if (MQTT_Per_Sensor(config))
        std::snprintf(device, sizeof device, "klx74b %s address %u", config.id.data(),
                      static_cast<unsigned>(config.sensors[sensor]));
    else
        std::snprintf(device, sizeof device, "klx74b %s", config.id.data());
    char version[96] = "";
    if (config.version != nullptr) std::snprintf(version, sizeof version, ",\"sw_version\":\"%s\"", config.version);
    char expiry[48] = "";
    if (config.stale_after_ms > 0)
        std::snprintf(expiry, sizeof expiry, ",\"expire_after\":%ld", (config.stale_after_ms + 999) / 1000);
    const int length = std::snprintf(
        out, size,
        "{\"name\":\"Pressure\",\"unique_id\":\"klx74b_%s_pressure\","
        "\"default_entity_id\":\"sensor.klx74b_%s_pressure\","
        "\"state_topic\":\"%s\",\"value_template\":\"{{ value_json.pressure_kpa }}\","
        "\"json_attributes_topic\":\"%s\",\"device_class\":\"pressure\",\"state_class\":\"measurement\","
        "\"unit_of_measurement\":\"kPa\",\"suggested_display_precision\":2,\"qos\":%d%s,"
        "\"availability\":[{\"topic\":\"%s\",\"payload_available\":\"%s\",\"payload_not_available\":\"%s\"},"
        "{\"topic\":\"%s\",\"payload_available\":\"%s\",\"payload_not_available\":\"%s\"}],"
        "\"availability_mode\":\"all\","
        "\"device\":{\"identifiers\":[\"klx74b_%s\"],\"name\":\"%s\",\"model\":\"KLX74B\"%s},"
        "\"origin\":{\"name\":\"klx74b\"%s}}",
        tag.data(), slug.data(), state, state, kMqttQos, expiry, program, kMqttOnline, kMqttOffline, own, kMqttOnline,
        kMqttOffline, tag.data(), device, version, version);
    return fitted(length, out, size);
}

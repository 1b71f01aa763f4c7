// The MQTT client's parts that need no broker: the URL, the id, the checks,
// the reconnection pause, the backlog and the state object.
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backlog.h"
#include "mqtt.h"

namespace {

struct UrlCase {
    const char *url;
    bool tls;
    const char *host;
    unsigned port;
    const char *user;
    const char *prefix;
};

TEST(MqttUrl, TheFormsItTakes) {
    const UrlCase cases[] = {
        {"mqtt://broker", false, "broker", 1883, "", "klx74b"},
        {"mqtts://broker", true, "broker", 8883, "", "klx74b"},
        {"mqtt://broker:1884", false, "broker", 1884, "", "klx74b"},
        {"mqtt://pi@broker.local", false, "broker.local", 1883, "pi", "klx74b"},
        {"mqtt://me%40home@10.0.0.2:65535/", false, "10.0.0.2", 65535, "me@home", "klx74b"},
        {"mqtt://broker/home/cellar", false, "broker", 1883, "", "home/cellar"},
        {"mqtt://broker//home/cellar//", false, "broker", 1883, "", "home/cellar"},
        {"mqtts://u@[fd00::1]:8884/p", true, "fd00::1", 8884, "u", "p"},
        {"mqtt://[::1]", false, "::1", 1883, "", "klx74b"},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        MQTT_Config config;
        char error[256] = "";
        ASSERT_EQ(MQTT_Parse_Url(c.url, &config, error, sizeof error), 0) << error;
        EXPECT_EQ(config.tls, c.tls);
        EXPECT_STREQ(config.host.data(), c.host);
        EXPECT_EQ(config.port, c.port);
        EXPECT_STREQ(config.user.data(), c.user);
        EXPECT_STREQ(config.prefix.data(), c.prefix);
    }
}

TEST(MqttUrl, WhatItRefusesWithOneLineAndTheConfigUnchanged) {
    const struct {
        const char *url;
        const char *said;
    } cases[] = {
        {"", "starts with neither"},
        {"http://broker", "starts with neither"},
        {"broker:1883", "starts with neither"},
        {"mqtt://", "host is missing"},
        {"mqtt:///prefix", "host is missing"},
        {"mqtt://user:secret@broker", "no password in the URL"},
        {"mqtt://@broker", "user name is empty"},
        {"mqtt://a%4@broker", "badly escaped"},
        {"mqtt://a%0a@broker", "badly escaped"},
        {"mqtt://broker:0", "port must be"},
        {"mqtt://broker:65536", "port must be"},
        {"mqtt://broker:99999999999999999999", "port must be"},
        {"mqtt://broker:", "port must be"},
        {"mqtt://broker:12x", "port must be"},
        {"mqtt://bro ker", "has a character"},
        {"mqtt://bro\nker", "has a character"},
        {"mqtt://[fd00::1", "not closed"},
        {"mqtt://broker/a+b", "prefix may not"},
        {"mqtt://broker/a/#", "no query"},
        {"mqtt://broker/?x=1", "no query"},
        {"mqtt://broker?x=1", "no query"},
        {"mqtt://broker/p#frag", "no query"},
        {"mqtt://broker/$SYS/x", "prefix may not"},
        {"mqtt://broker/a/$b", "prefix may not"},
        {"mqtt://broker/a b", "prefix may not"},
        {"mqtt://broker/a\"b", "prefix may not"},
        {"mqtt://broker/a//b", "empty topic level"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        MQTT_Config config;
        config.port = 1;
        char error[256] = "";
        EXPECT_EQ(MQTT_Parse_Url(c.url, &config, error, sizeof error), -1);
        const std::string line = error;
        EXPECT_NE(line.find(c.said), std::string::npos) << line;
        EXPECT_EQ(line.rfind("klx74b: ", 0), 0U) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
        EXPECT_EQ(config.port, 1U);
        EXPECT_STREQ(config.host.data(), "");
    }
    // A host name longer than any a resolver takes.
    MQTT_Config config;
    char error[256] = "";
    EXPECT_EQ(MQTT_Parse_Url(("mqtt://" + std::string(300, 'h')).c_str(), &config, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("too long"), std::string::npos) << error;
}

std::string default_id(const char *host, const char *machine, const char *device) {
    MQTT_Config config;
    MQTT_Default_Id(host, machine, device, &config);
    return config.id.data();
}

// The readable part of a default id: all but "-" and its 12 hex digits.
std::string readable_part(const std::string &id) { return id.size() > 13 ? id.substr(0, id.size() - 13) : ""; }

TEST(MqttId, MadeFromTheHostTheDeviceAndAHashOfTheMachineAndTheWholeDevicePath) {
    const struct {
        const char *host;
        const char *device;
        const char *readable;
    } made[] = {
        {"pi4", "/dev/ttySC1", "pi4-ttySC1"},
        {"pi4.local", "/dev/serial/by-id/usb-FTDI+x", "pi4_local-usb-FTDI_x"},
        {"", "/dev/ttyUSB0", "ttyUSB0"},
        {"host", "", "host"},
        {"h#o/s+t", "/dev/tty\"1", "h_o_s_t-tty_1"},
    };
    for (const auto &c : made) {
        SCOPED_TRACE(std::string(c.host) + " " + c.device);
        const std::string id = default_id(c.host, "0123456789abcdef0123456789abcdef", c.device);
        EXPECT_EQ(readable_part(id), c.readable);
        EXPECT_TRUE(testing::internal::RE::FullMatch(id, testing::internal::RE(".*-[0-9a-f]{12}"))) << id;
        char error[256] = "";
        MQTT_Config config;
        EXPECT_EQ(MQTT_Set_Id(id.c_str(), &config, error, sizeof error), 0) << "a valid --mqtt-id too: " << id;
    }
    EXPECT_TRUE(testing::internal::RE::FullMatch(default_id("", "m", ""), testing::internal::RE("[0-9a-f]{12}")));
    // The same machine and device: the same id, run after run.
    EXPECT_EQ(default_id("pi4", "m1", "/dev/ttySC1"), default_id("pi4", "m1", "/dev/ttySC1"));

    // Near names that the old cut made one id: each pair two ids.
    const std::string by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_" + std::string(40, 'A');
    const struct {
        const char *what;
        std::string first[3];
        std::string second[3];
    } pairs[] = {
        {"two Pis of one name",
         {"raspberrypi", "machine-1", "/dev/ttySC1"},
         {"raspberrypi", "machine-2", "/dev/ttySC1"}},
        {"names that differ past the cut", {"pi4", "m", by_id + "1-if00-port0"}, {"pi4", "m", by_id + "2-if00-port0"}},
        {"one file name in two folders", {"pi4", "m", "/dev/a/ttyUSB0"}, {"pi4", "m", "/dev/b/ttyUSB0"}},
        {"no machine id, two host names", {"pi-a", "", "/dev/ttySC1"}, {"pi-b", "", "/dev/ttySC1"}},
        {"machine id and device not run together", {"pi4", "ab", "c"}, {"pi4", "a", "bc"}},
    };
    for (const auto &p : pairs) {
        const std::string one = default_id(p.first[0].c_str(), p.first[1].c_str(), p.first[2].c_str());
        const std::string two = default_id(p.second[0].c_str(), p.second[1].c_str(), p.second[2].c_str());
        EXPECT_NE(one, two) << p.what;
        EXPECT_LE(one.size(), 64U) << one;
    }
    // The hash is of the machine id where there is one: a new host name
    // changes the readable part only.
    const std::string before = default_id("pi-old", "m", "/dev/ttySC1");
    const std::string after = default_id("pi-new", "m", "/dev/ttySC1");
    EXPECT_EQ(before.substr(before.size() - 12), after.substr(after.size() - 12));

    MQTT_Config config;
    char error[256] = "";
    EXPECT_EQ(MQTT_Set_Id("cellar-1_b", &config, error, sizeof error), 0);
    EXPECT_STREQ(config.id.data(), "cellar-1_b");
    for (const std::string &bad :
         {std::string(), std::string("a/b"), std::string("a+b"), std::string("a b"), std::string(65, 'x')}) {
        EXPECT_EQ(MQTT_Set_Id(bad.c_str(), &config, error, sizeof error), -1) << bad;
        EXPECT_STREQ(config.id.data(), "cellar-1_b");
    }
}

// The device's stable name: a /dev/serial/by-id link that names the same
// device, or the path as given. In a private mount namespace the test
// cannot make /dev/serial/by-id; what any machine has is checked.
TEST(MqttId, TheStableDeviceNameIsTheByIdLinkOrThePath) {
    char out[512];
    MQTT_Stable_Device("/dev/does-not-exist", out, sizeof out);
    EXPECT_STREQ(out, "/dev/does-not-exist");
    MQTT_Stable_Device("/dev/serial/by-id/usb-x", out, sizeof out);
    EXPECT_STREQ(out, "/dev/serial/by-id/usb-x");
    // /dev/null is a character device that no by-id link names.
    MQTT_Stable_Device("/dev/null", out, sizeof out);
    EXPECT_STREQ(out, "/dev/null");
    char machine[64];
    MQTT_Machine_Id(machine, sizeof machine);
    EXPECT_EQ(std::string(machine).find('\n'), std::string::npos);
}

TEST(MqttConfig, ValidationNamesWhatIsMissing) {
    MQTT_Config config;
    char error[256] = "";
    EXPECT_EQ(MQTT_Validate(config, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("--mqtt URL"), std::string::npos) << error;
    ASSERT_EQ(MQTT_Parse_Url("mqtt://broker", &config, error, sizeof error), 0);
    EXPECT_EQ(MQTT_Validate(config, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("--mqtt-id"), std::string::npos) << error;
    MQTT_Default_Id("pi4", "m", "/dev/ttySC1", &config);
    EXPECT_EQ(MQTT_Validate(config, error, sizeof error), 0) << error;
    config.password_file = "/etc/klx74b/mqtt-password";
    EXPECT_EQ(MQTT_Validate(config, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("needs a user name"), std::string::npos) << error;
    ASSERT_EQ(MQTT_Parse_Url("mqtt://pi@broker", &config, error, sizeof error), 0);
    EXPECT_EQ(MQTT_Validate(config, error, sizeof error), 0) << error;
}

// A config of the prefix "home", the id "P-1" and the bus addresses given.
MQTT_Config bus_config(std::initializer_list<UBYTE> addresses) {
    MQTT_Config config;
    char error[256] = "";
    EXPECT_EQ(MQTT_Parse_Url("mqtt://broker/home", &config, error, sizeof error), 0) << error;
    EXPECT_EQ(MQTT_Set_Id("P-1", &config, error, sizeof error), 0) << error;
    for (const UBYTE address : addresses) config.sensors[config.sensor_count++] = address;
    return config;
}

std::string topic_of(const MQTT_Config &config, MQTT_Topic topic, std::size_t sensor) {
    char name[kMqttTopicSize];
    EXPECT_GT(MQTT_Topic_Name(config, topic, sensor, name, sizeof name), 0U);
    return name;
}

std::string discovery_of(const MQTT_Config &config, std::size_t sensor) {
    char body[kMqttDiscoverySize];
    EXPECT_GT(MQTT_Discovery_Config(config, sensor, body, sizeof body), 0U);
    return body;
}

// With one sensor (or none given) the topics have no address level, whatever
// address a reading carries; with several each sensor has its own.
TEST(MqttTopics, OneSensorsTopicsOrEachSensorsOfABus) {
    const struct {
        std::initializer_list<UBYTE> sensors;
        std::size_t sensor;
        const char *state;
        const char *sensor_availability;
        const char *discovery;
    } cases[] = {
        {{}, 0, "home/P-1/state", "home/P-1/sensor_availability", "homeassistant/sensor/P-1_pressure/config"},
        {{9}, 0, "home/P-1/state", "home/P-1/sensor_availability", "homeassistant/sensor/P-1_pressure/config"},
        {{3, 7, 12},
         0,
         "home/P-1/3/state",
         "home/P-1/3/sensor_availability",
         "homeassistant/sensor/P-1_3_pressure/config"},
        {{3, 7, 12},
         2,
         "home/P-1/12/state",
         "home/P-1/12/sensor_availability",
         "homeassistant/sensor/P-1_12_pressure/config"},
        {{247, 1},
         0,
         "home/P-1/247/state",
         "home/P-1/247/sensor_availability",
         "homeassistant/sensor/P-1_247_pressure/config"},
    };
    for (const auto &c : cases) {
        const MQTT_Config config = bus_config(c.sensors);
        SCOPED_TRACE(std::to_string(config.sensor_count) + " sensors, index " + std::to_string(c.sensor));
        EXPECT_EQ(topic_of(config, MQTT_Topic::State, c.sensor), c.state);
        EXPECT_EQ(topic_of(config, MQTT_Topic::SensorAvailability, c.sensor), c.sensor_availability);
        EXPECT_EQ(topic_of(config, MQTT_Topic::Discovery, c.sensor), c.discovery);
        EXPECT_EQ(topic_of(config, MQTT_Topic::Availability, c.sensor), "home/P-1/availability") << "one for all";
    }
}

TEST(MqttTopics, AReadingsSensorIsFoundByItsAddress) {
    const struct {
        std::initializer_list<UBYTE> sensors;
        UBYTE address;
        int index;
    } cases[] = {
        {{}, 5, 0}, {{9}, 5, 0}, {{9}, 9, 0}, {{3, 7, 12}, 3, 0}, {{3, 7, 12}, 12, 2}, {{3, 7, 12}, 5, -1},
    };
    for (const auto &c : cases) {
        const MQTT_Config config = bus_config(c.sensors);
        SCOPED_TRACE(std::to_string(config.sensor_count) + " sensors, address " + std::to_string(c.address));
        EXPECT_EQ(MQTT_Sensor_Index(config, c.address), c.index);
    }
}

// The one sensor's config, byte for byte as Home Assistant has known it:
// its device holds no bus address (the full cycle moves it).
TEST(MqttDiscovery, TheOneSensorsConfigIsUnchanged) {
    MQTT_Config config = bus_config({9});
    config.version = "1.2.3";
    config.stale_after_ms = 9001;
    EXPECT_EQ(
        discovery_of(config, 0),
        R"({"name":"Pressure","unique_id":"klx74b_P-1_pressure","default_entity_id":"sensor.klx74b_p_1_pressure",)"
        R"("state_topic":"home/P-1/state","value_template":"{{ value_json.pressure_kpa }}",)"
        R"("json_attributes_topic":"home/P-1/state","device_class":"pressure","state_class":"measurement",)"
        R"("unit_of_measurement":"kPa","suggested_display_precision":2,"qos":1,"expire_after":10,)"
        R"("availability":[{"topic":"home/P-1/availability","payload_available":"online",)"
        R"("payload_not_available":"offline"},{"topic":"home/P-1/sensor_availability","payload_available":)"
        R"("online","payload_not_available":"offline"}],"availability_mode":"all","device":{"identifiers":)"
        R"(["klx74b_P-1"],"name":"klx74b P-1","model":"KLX74B","sw_version":"1.2.3"},"origin":{"name":"klx74b",)"
        R"("sw_version":"1.2.3"}})");
}

// Each sensor of a bus: an entity and a device of its own, its own state and
// availability, the program's availability shared.
TEST(MqttDiscovery, EachSensorOfABusItsOwnEntityDeviceAndAvailability) {
    const MQTT_Config config = bus_config({3, 7, 12});
    const struct {
        std::size_t sensor;
        std::vector<std::string> members;
    } cases[] = {
        {0,
         {R"("unique_id":"klx74b_P-1_3_pressure")", R"("default_entity_id":"sensor.klx74b_p_1_3_pressure")",
          R"("state_topic":"home/P-1/3/state")", R"("json_attributes_topic":"home/P-1/3/state")",
          R"("availability":[{"topic":"home/P-1/availability",)", R"({"topic":"home/P-1/3/sensor_availability",)",
          R"("device":{"identifiers":["klx74b_P-1_3"],"name":"klx74b P-1 address 3","model":"KLX74B"})"}},
        {2,
         {R"("unique_id":"klx74b_P-1_12_pressure")", R"("default_entity_id":"sensor.klx74b_p_1_12_pressure")",
          R"("state_topic":"home/P-1/12/state")", R"({"topic":"home/P-1/12/sensor_availability",)",
          R"("device":{"identifiers":["klx74b_P-1_12"],"name":"klx74b P-1 address 12")"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sensor);
        const std::string body = discovery_of(config, c.sensor);
        for (const std::string &member : c.members)
            EXPECT_NE(body.find(member), std::string::npos) << member << " in " << body;
        EXPECT_EQ(body.find("expire_after"), std::string::npos) << "no staleness bound set";
    }
}

// The longest prefix and id, the highest address and a long version: every
// topic and config fits its room; a room too small gives nothing.
TEST(MqttDiscovery, TheLongestFitsAndTooSmallARoomGivesNothing) {
    MQTT_Config config;
    char error[256] = "";
    const std::string prefix(config.prefix.size() - 1, 'p');
    ASSERT_EQ(MQTT_Parse_Url(("mqtt://broker/" + prefix).c_str(), &config, error, sizeof error), 0) << error;
    ASSERT_EQ(MQTT_Set_Id(std::string(config.id.size() - 1, 'I').c_str(), &config, error, sizeof error), 0) << error;
    const std::string version(90, 'v');
    config.version = version.c_str();
    config.stale_after_ms = 3600L * 1000 * 3;
    config.sensors[0] = 246;
    config.sensors[1] = 247;
    config.sensor_count = 2;
    for (const MQTT_Topic topic :
         {MQTT_Topic::State, MQTT_Topic::Availability, MQTT_Topic::SensorAvailability, MQTT_Topic::Discovery})
        EXPECT_NE(topic_of(config, topic, 1), "");
    const std::string body = discovery_of(config, 1);
    EXPECT_EQ(body.substr(body.size() - 2), "}}") << body;
    char small[64] = "x";
    EXPECT_EQ(MQTT_Discovery_Config(config, 1, small, sizeof small), 0U);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(MQTT_Topic_Name(config, MQTT_Topic::State, 1, small, 16), 0U);
    EXPECT_STREQ(small, "");
    config.sensor_count = kMqttMostSensors + 1;
    EXPECT_EQ(MQTT_Validate(config, error, sizeof error), -1);
}

TEST(MqttReconnect, ThePauseGrowsFromOneSecondToOneMinute) {
    std::vector<long> pauses;
    long pause = 0;
    for (int i = 0; i < 9; ++i) pauses.push_back(pause = MQTT_Next_Pause_Ms(pause));
    EXPECT_EQ(pauses, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
}

PUBLISH_Reading raw_reading(UWORD raw) {
    PUBLISH_Reading reading;
    reading.raw = raw;
    return reading;
}

TEST(MqttBacklog, OldestFirstEachOnceAndTheOldestDroppedWhenFull) {
    PUBLISH_Backlog<3> backlog;
    PUBLISH_Reading out;
    std::uint64_t sequence = 0;
    EXPECT_FALSE(backlog.peek(&out, &sequence));
    EXPECT_FALSE(backlog.put(raw_reading(1)));
    EXPECT_FALSE(backlog.put(raw_reading(2)));
    ASSERT_TRUE(backlog.peek(&out, &sequence));
    EXPECT_EQ(out.raw, 1);
    EXPECT_TRUE(backlog.drop(sequence));
    EXPECT_FALSE(backlog.drop(sequence)) << "dropped twice";
    EXPECT_FALSE(backlog.put(raw_reading(3)));
    EXPECT_FALSE(backlog.put(raw_reading(4)));
    // Full now (2, 3, 4): the next drops 2.
    ASSERT_TRUE(backlog.peek(&out, &sequence));
    EXPECT_EQ(out.raw, 2);
    EXPECT_TRUE(backlog.put(raw_reading(5)));
    EXPECT_FALSE(backlog.drop(sequence)) << "2 was dropped for 5 while it was being sent";
    std::vector<int> left;
    while (backlog.peek(&out, &sequence)) {
        left.push_back(out.raw);
        EXPECT_TRUE(backlog.drop(sequence));
    }
    EXPECT_EQ(left, (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(backlog.size(), 0U);
}

// The one formatter of --json's lines and the state message.
TEST(Json, TheResultAndTheStateMessageSayTheSame) {
    const struct {
        PUBLISH_Result result;
        const char *json;
        const char *state;  // "": no state message (no reading)
    } cases[] = {
        {{{1798275600, 0}, 1, true, 800, 1.0F, -1},
         R"({"time":"2026-12-26T09:00:00.000Z","address":1,"raw":800,"pressure_mpa":1.00000})",
         R"({"time":"2026-12-26T09:00:00.000Z","address":1,"raw":800,"pressure_mpa":1.00000,"pressure_kpa":1000.00})"},
        {{{1798275600, 999999999}, 247, true, 65535, 65535 * 0.00125F, 1},
         R"({"time":"2026-12-26T09:00:00.999Z","address":247,"raw":65535,"pressure_mpa":81.91875,"new_address":1})",
         R"({"time":"2026-12-26T09:00:00.999Z","address":247,"raw":65535,"pressure_mpa":81.91875,"new_address":1,)"
         R"("pressure_kpa":81918.75})"},
        {{{0, 1000000}, 5, true, 1, 0.00125F, 6},
         R"({"time":"1970-01-01T00:00:00.001Z","address":5,"raw":1,"pressure_mpa":0.00125,"new_address":6})",
         R"({"time":"1970-01-01T00:00:00.001Z","address":5,"raw":1,"pressure_mpa":0.00125,"new_address":6,)"
         R"("pressure_kpa":1.25})"},
        {{{0, 0}, 9, false, 0, 0.0F, 12}, R"({"time":"1970-01-01T00:00:00.000Z","address":9,"new_address":12})", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        char json[kResultJsonSize];
        EXPECT_EQ(PUBLISH_Json_Result(c.result, json, sizeof json), std::string(c.json).size());
        EXPECT_STREQ(json, c.json);
        char small[20];
        EXPECT_EQ(PUBLISH_Json_Result(c.result, small, sizeof small), 0U);
        EXPECT_STREQ(small, "");
        if (*c.state == '\0') continue;
        char state[kStateJsonSize];
        EXPECT_EQ(PUBLISH_Json_State(json, c.result.pressure_mpa, state, sizeof state), std::string(c.state).size());
        EXPECT_STREQ(state, c.state);
    }
    char state[kStateJsonSize];
    EXPECT_EQ(PUBLISH_Json_State("not an object", 1.0F, state, sizeof state), 0U);
    EXPECT_EQ(PUBLISH_Json_State("", 1.0F, state, sizeof state), 0U);
}

TEST(Json, AnErrorObjectEscapesAndCutsItsMessage) {
    const timespec at{1798275600, 0};
    char out[96];
    EXPECT_GT(PUBLISH_Json_Error(at, -1, "a \"quoted\" \\ path\nsecond line", out, sizeof out), 0U);
    EXPECT_STREQ(out, R"({"time":"2026-12-26T09:00:00.000Z","error":"a \"quoted\" \\ path"})");
    EXPECT_GT(PUBLISH_Json_Error(at, 0, "x", out, sizeof out), 0U);
    EXPECT_STREQ(out, R"({"time":"2026-12-26T09:00:00.000Z","address":0,"error":"x"})");
    // Cut to fit, still an object: never half an escape.
    const std::string quotes(100, '"');
    const std::size_t length = PUBLISH_Json_Error(at, -1, quotes.c_str(), out, sizeof out);
    ASSERT_GT(length, 0U);
    EXPECT_EQ(std::string(out).substr(length - 2), "\"}");
    EXPECT_EQ((length - std::string(R"({"time":"2026-12-26T09:00:00.000Z","error":""})").size()) % 2, 0U) << out;
}

TEST(MqttClient, NothingBeforeTheStart) {
    PUBLISH_Reading reading;
    MQTT_Publish(reading);
    EXPECT_EQ(MQTT_Get_Status().backlog, 0U);
    EXPECT_FALSE(MQTT_Get_Status().running);
    char line[64];
    EXPECT_EQ(MQTT_Take_Notice(line, sizeof line), 0);
    EXPECT_EQ(MQTT_Stop(100), 1);
}

}  // namespace

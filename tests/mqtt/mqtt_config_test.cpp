// The MQTT client's parts that need no broker: the URL, the id, the checks,
// the reconnection pause, the backlog and the state object.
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
        {"mqtt://broker/a/#", "prefix may not"},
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

TEST(MqttId, GivenOrMadeFromTheHostAndTheDevice) {
    const struct {
        const char *host;
        const char *device;
        const char *id;
    } made[] = {
        {"pi4", "/dev/ttySC1", "pi4-ttySC1"},
        {"pi4.local", "/dev/serial/by-id/usb-FTDI+x", "pi4_local-usb-FTDI_x"},
        {"", "/dev/ttyUSB0", "ttyUSB0"},
        {"host", "", "host"},
        {"", "", "klx74b"},
        {"h#o/s+t", "/dev/tty\"1", "h_o_s_t-tty_1"},
    };
    for (const auto &c : made) {
        MQTT_Config config;
        MQTT_Default_Id(c.host, c.device, &config);
        EXPECT_STREQ(config.id.data(), c.id) << c.host << " " << c.device;
    }
    MQTT_Config config;
    MQTT_Default_Id(std::string(100, 'h').c_str(), "/dev/ttySC1", &config);
    EXPECT_EQ(std::string(config.id.data()), std::string(64, 'h'));

    char error[256] = "";
    EXPECT_EQ(MQTT_Set_Id("cellar-1_b", &config, error, sizeof error), 0);
    EXPECT_STREQ(config.id.data(), "cellar-1_b");
    for (const std::string &bad :
         {std::string(), std::string("a/b"), std::string("a+b"), std::string("a b"), std::string(65, 'x')}) {
        EXPECT_EQ(MQTT_Set_Id(bad.c_str(), &config, error, sizeof error), -1) << bad;
        EXPECT_STREQ(config.id.data(), "cellar-1_b");
    }
}

TEST(MqttConfig, ValidationNamesWhatIsMissing) {
    MQTT_Config config;
    char error[256] = "";
    EXPECT_EQ(MQTT_Validate(config, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("--mqtt URL"), std::string::npos) << error;
    ASSERT_EQ(MQTT_Parse_Url("mqtt://broker", &config, error, sizeof error), 0);
    EXPECT_EQ(MQTT_Validate(config, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("--mqtt-id"), std::string::npos) << error;
    MQTT_Default_Id("pi4", "/dev/ttySC1", &config);
    EXPECT_EQ(MQTT_Validate(config, error, sizeof error), 0) << error;
    config.password_file = "/etc/klx74b/mqtt-password";
    EXPECT_EQ(MQTT_Validate(config, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("needs a user name"), std::string::npos) << error;
    ASSERT_EQ(MQTT_Parse_Url("mqtt://pi@broker", &config, error, sizeof error), 0);
    EXPECT_EQ(MQTT_Validate(config, error, sizeof error), 0) << error;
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

TEST(MqttState, TheJsonOfTheReadingWithKilopascals) {
    const struct {
        UBYTE address;
        UWORD raw;
        timespec time;
        const char *json;
    } cases[] = {
        {1,
         800,
         {1798275600, 0},
         R"({"time":"2026-12-26T09:00:00.000Z","address":1,"raw":800,"pressure_mpa":1.00000,"pressure_kpa":1000.00})"},
        {247,
         65535,
         {1798275600, 999999999},
         R"({"time":"2026-12-26T09:00:00.999Z","address":247,"raw":65535,"pressure_mpa":81.91875,)"
         R"("pressure_kpa":81918.75})"},
        {5,
         1,
         {0, 1000000},
         R"({"time":"1970-01-01T00:00:00.001Z","address":5,"raw":1,"pressure_mpa":0.00125,"pressure_kpa":1.25})"},
    };
    for (const auto &c : cases) {
        PUBLISH_Reading reading;
        reading.address = c.address;
        reading.raw = c.raw;
        reading.pressure_mpa = static_cast<float>(c.raw) * 2.5F / 2000.0F;
        reading.time = c.time;
        char json[kStateJsonSize];
        EXPECT_EQ(PUBLISH_Format_State(reading, json, sizeof json), std::string(c.json).size());
        EXPECT_STREQ(json, c.json);
        char small[20];
        EXPECT_EQ(PUBLISH_Format_State(reading, small, sizeof small), 0U);
        EXPECT_STREQ(small, "");
    }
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

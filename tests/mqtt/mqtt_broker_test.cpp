// The MQTT client against a real broker: Debian's mosquitto, started by each
// test on a free port of 127.0.0.1, read with mosquitto_sub. The client runs
// in mqtt_drive, which hands it a reading every interval as the measuring
// cycle will. A broker is real time: the bounds here are generous, and every
// wait is for an event (a line of a program's output), except the broker's
// 20 s outage itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include "support.h"

namespace {

using namespace std::chrono_literals;
using support::Child;

// A TCP socket bound to a free port of 127.0.0.1; the port in *port.
int loopback_socket(int *port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        std::abort();
    *port = ntohs(address.sin_port);
    return fd;
}

// A port of 127.0.0.1 that nothing listens on now.
int free_port() {
    int port = 0;
    close(loopback_socket(&port));
    return port;
}

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The whole lines of the text: without the last one while it has come only
// in part.
std::vector<std::string> whole_lines_of(const std::string &text) {
    const std::size_t end = text.rfind('\n');
    return end == std::string::npos ? std::vector<std::string>{} : lines_of(text.substr(0, end + 1));
}

// The raw counts of the state messages that mosquitto_sub -v printed, in
// the order they came.
std::vector<int> raws_of(const std::string &out, const std::string &state_topic) {
    std::vector<int> raws;
    for (const std::string &line : whole_lines_of(out)) {
        if (line.rfind(state_topic + " ", 0) != 0) continue;
        const std::size_t at = line.find("\"raw\":");
        if (at != std::string::npos) raws.push_back(std::stoi(line.substr(at + 6)));
    }
    return raws;
}

std::vector<int> run_of(int first, int last) {
    std::vector<int> raws;
    for (int raw = first; raw <= last; ++raw) raws.push_back(raw);
    return raws;
}

// The highest raw count that mqtt_drive handed over ("reading N" on a whole
// line: the last one may have come only in part so far), or -1.
int last_reading(const Child &drive) {
    const std::vector<std::string> lines = whole_lines_of(drive.out);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
        if (line->rfind("reading ", 0) == 0) return std::stoi(line->substr(8));
    return -1;
}

class Broker {
public:
    Broker(const std::string &folder, int port, const std::string &extra = "") : folder_(folder), port_(port) {
        std::ofstream conf(folder + "/mosquitto.conf");
        // root keeps its user (the broker would become "mosquitto", which
        // cannot write the test's folder); the persistence keeps the
        // subscriber's session and its queue across a restart.
        conf << "listener " << port << " 127.0.0.1\n"
             << "user root\n"
             << "persistence true\npersistence_location " << folder << "/\n"
             << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
             << (extra.find("allow_anonymous") == std::string::npos ? "allow_anonymous true\n" : "") << extra;
    }
    // Starts the broker and waits until it listens.
    void start() {
        process_ = std::make_unique<Child>(std::vector<std::string>{MOSQUITTO_BIN, "-c", folder_ + "/mosquitto.conf"});
        ASSERT_TRUE(process_->wait_for_stderr(" running", 20s)) << process_->err;
    }
    // Stops it as an administrator would (its persistence written).
    void stop() {
        process_->signal(SIGTERM);
        ASSERT_EQ(support::exit_code(process_->wait(20s)), 0) << process_->err;
        process_.reset();
    }
    int port() const { return port_; }
    std::string url(const std::string &user = "") const {
        return "mqtt://" + (user.empty() ? "" : user + "@") + "127.0.0.1:" + std::to_string(port_);
    }
    // mosquitto_sub on the topic (-v: the topic before each message), QoS
    // 1, with its debug lines, to wait for its subscription (SUBACK).
    std::unique_ptr<Child> subscribe(const std::string &topic, std::vector<std::string> extra = {}) const {
        // Line-buffered: its debug lines are printf's, which a pipe would hold.
        std::vector<std::string> argv = {
            STDBUF_BIN, "-oL", MOSQUITTO_SUB_BIN, "-h", "127.0.0.1", "-p", std::to_string(port_), "-q", "1", "-v", "-d",
            "-t",       topic};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto sub = std::make_unique<Child>(argv);
        EXPECT_TRUE(sub->wait_for_stdout("SUBACK", 20s)) << sub->out << sub->err;
        return sub;
    }
    // The message retained on the topic, or "" when there is none.
    std::string retained(const std::string &topic) const {
        Child sub({MOSQUITTO_SUB_BIN, "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", topic, "--retained-only",
                   "-C", "1", "-W", "3"});
        sub.wait(20s);
        return sub.out.empty() ? "" : sub.out.substr(0, sub.out.size() - 1);
    }

private:
    std::string folder_;
    int port_;
    std::unique_ptr<Child> process_;
};

std::unique_ptr<Child> drive(const std::vector<std::string> &arguments, const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(MQTT_DRIVE_BIN);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<Child>(argv);
}

// Its end on SIGTERM, as the program's stop: the stop's line.
std::string stop_drive(Child &drive) {
    drive.signal(SIGTERM);
    EXPECT_EQ(support::exit_code(drive.wait(30s)), 0) << drive.out << drive.err;
    const std::size_t at = drive.out.rfind("stop ");
    return at == std::string::npos ? "" : drive.out.substr(at, drive.out.find('\n', at) - at);
}

// Waits until the subscriber has had the reading `last`; the raw counts of
// what it had, in order.
std::vector<int> readings_until(Child &states, const std::string &state_topic, int last) {
    const bool came = states.wait_until(
        [&] {
            const auto raws = raws_of(states.out, state_topic);
            return !raws.empty() && raws.back() >= last;
        },
        60s);
    EXPECT_TRUE(came) << "reading " << last << " did not come: " << states.out.substr(0, 4000);
    return raws_of(states.out, state_topic);
}

// Stops mqtt_drive cleanly (status 0: "offline" acknowledged), then checks
// that the subscriber has every reading it handed over, once and in order.
void expect_every_reading_once_in_order(Child &drive, Child &states, const std::string &state_topic) {
    const std::string stop = stop_drive(drive);
    EXPECT_EQ(stop.rfind("stop 0 ", 0), 0U) << stop;
    const int last = last_reading(drive);
    EXPECT_EQ(readings_until(states, state_topic, last), run_of(800, last));
}

class MqttBroker : public testing::Test {
protected:
    support::TempDir dir_;
};

TEST_F(MqttBroker, DiscoveryRetainedEachReadingOnTheStateTopicOnlineThenOffline) {
    Broker broker(dir_.path(), free_port());
    ASSERT_NO_FATAL_FAILURE(broker.start());
    auto states = broker.subscribe("klx74b/t1/state");
    auto availability = broker.subscribe("klx74b/t1/availability");
    auto client = drive({broker.url(), "--id", "t1", "--count", "6", "--interval-ms", "200", "--address", "7"});
    ASSERT_EQ(support::exit_code(client->wait(60s)), 0) << client->err;
    EXPECT_NE(client->out.find("stop 0 acknowledged 6 "), std::string::npos) << client->out;
    EXPECT_EQ(client->err, "") << "no notice while the broker works";

    ASSERT_TRUE(states->wait_until([&] { return raws_of(states->out, "klx74b/t1/state").size() >= 6; }, 20s))
        << states->out;
    EXPECT_EQ(raws_of(states->out, "klx74b/t1/state"), run_of(800, 805));
    const std::string first = states->out.substr(states->out.find("klx74b/t1/state {"));
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        first, testing::internal::RE("^klx74b/t1/state \\{\"time\":\"20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:"
                                     "[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9]Z\",\"address\":7,\"raw\":800,"
                                     "\"pressure_mpa\":1\\.00000,\"pressure_kpa\":1000\\.00\\}\n")))
        << first;

    ASSERT_TRUE(availability->wait_for_stdout("klx74b/t1/availability offline", 20s)) << availability->out;
    const std::string said = availability->out;
    EXPECT_LT(said.find("klx74b/t1/availability online"), said.find("klx74b/t1/availability offline")) << said;
    EXPECT_EQ(broker.retained("klx74b/t1/availability"), "offline");

    const std::string config = broker.retained("homeassistant/sensor/t1_pressure/config");
    for (const char *member :
         {"\"device_class\":\"pressure\"", "\"state_class\":\"measurement\"", "\"unit_of_measurement\":\"kPa\"",
          "\"unique_id\":\"klx74b_t1_pressure\"", "\"default_entity_id\":\"sensor.klx74b_t1_pressure\"",
          "\"state_topic\":\"klx74b/t1/state\"", "\"availability_topic\":\"klx74b/t1/availability\"",
          "\"value_template\":\"{{ value_json.pressure_kpa }}\"", "\"model\":\"KLX74B\"", "\"name\":\"klx74b t1\"",
          "\"hw_version\":\"bus address 7\"", "\"origin\":{\"name\":\"klx74b\""})
        EXPECT_NE(config.find(member), std::string::npos) << member << " in " << config;
    // Valid JSON, as Home Assistant parses it.
    support::TempDir scratch;
    const std::string file = scratch.file("config.json", config);
    Child jq({JQ_BIN, "-e", ".device.identifiers[0] == \"klx74b_t1\"", file});
    EXPECT_EQ(support::exit_code(jq.wait(20s)), 0) << jq.out << jq.err << config;
    broker.stop();
}

TEST_F(MqttBroker, NoDiscoveryWhenAskedNot) {
    Broker broker(dir_.path(), free_port());
    ASSERT_NO_FATAL_FAILURE(broker.start());
    auto client = drive({broker.url(), "--id", "t2", "--count", "2", "--interval-ms", "100", "--no-discovery"});
    ASSERT_EQ(support::exit_code(client->wait(60s)), 0) << client->err;
    EXPECT_NE(client->out.find("stop 0 acknowledged 2 "), std::string::npos) << client->out;
    EXPECT_EQ(broker.retained("klx74b/t2/availability"), "offline");
    EXPECT_EQ(broker.retained("homeassistant/#"), "");
    broker.stop();
}

TEST_F(MqttBroker, OfflineThroughTheLastWillAfterKill9) {
    Broker broker(dir_.path(), free_port());
    ASSERT_NO_FATAL_FAILURE(broker.start());
    auto availability = broker.subscribe("klx74b/t3/availability");
    auto client = drive({broker.url(), "--id", "t3", "--interval-ms", "200"});
    ASSERT_TRUE(availability->wait_for_stdout("klx74b/t3/availability online", 20s)) << availability->out;
    client->signal(SIGKILL);
    client->wait(20s);
    ASSERT_TRUE(availability->wait_for_stdout("klx74b/t3/availability offline", 20s)) << availability->out;
    EXPECT_EQ(broker.retained("klx74b/t3/availability"), "offline");
    broker.stop();
}

TEST_F(MqttBroker, EveryReadingOnceAndInOrderAcrossABrokerStoppedFor20s) {
    constexpr auto kOutage = 20s;
    Broker broker(dir_.path(), free_port());
    ASSERT_NO_FATAL_FAILURE(broker.start());
    // A subscriber with a session the broker keeps (-c) across its restart.
    const std::vector<std::string> session = {"-c", "-i", "watcher"};
    auto states = broker.subscribe("klx74b/t4/state", session);
    auto client = drive({broker.url(), "--id", "t4", "--interval-ms", "500"});
    ASSERT_TRUE(states->wait_until([&] { return raws_of(states->out, "klx74b/t4/state").size() >= 4; }, 30s))
        << states->out << client->err;
    // Right after a reading arrived: nothing is in flight when it stops.
    ASSERT_NO_FATAL_FAILURE(broker.stop());
    const int before_outage = last_reading(*client);
    std::this_thread::sleep_for(kOutage);
    ASSERT_NO_FATAL_FAILURE(broker.start());
    ASSERT_TRUE(client->wait_for_stderr("klx74b: connected to the MQTT broker", 90s)) << client->err;
    const int reconnected_at = last_reading(*client);
    EXPECT_GE(reconnected_at - before_outage, 30) << "readings went on during the outage (every 0.5 s)";
    ASSERT_TRUE(client->wait_until([&] { return last_reading(*client) >= reconnected_at + 4; }, 30s));
    expect_every_reading_once_in_order(*client, *states, "klx74b/t4/state");
    // One line for the problem, one when it is over.
    EXPECT_EQ(lines_of(client->err).size(), 2U) << client->err;
    EXPECT_EQ(count_of(client->err, "lost the connection to the MQTT broker at 127.0.0.1:"), 1) << client->err;
    broker.stop();
}

TEST_F(MqttBroker, ARefusedPasswordIsOneLineWhileTheReadingsGoOn) {
    const std::string passwords = dir_.path() + "/passwords";
    Child make({MOSQUITTO_PASSWD_BIN, "-b", "-c", passwords, "pi", "right"});
    ASSERT_EQ(support::exit_code(make.wait(20s)), 0) << make.err;
    Broker broker(dir_.path(), free_port(), "allow_anonymous false\npassword_file " + passwords + "\n");
    ASSERT_NO_FATAL_FAILURE(broker.start());
    const std::string wrong = dir_.file("wrong", "wrong\n");
    auto refused = drive({broker.url("pi"), "--id", "t5", "--password-file", wrong, "--interval-ms", "300"});
    ASSERT_TRUE(refused->wait_for_stderr("\n", 30s));
    ASSERT_TRUE(refused->wait_until([&] { return refused->out.find("reading 812") != std::string::npos; }, 30s));
    const std::string stop = stop_drive(*refused);
    EXPECT_EQ(refused->err,
              "klx74b: the MQTT broker at 127.0.0.1:" + std::to_string(broker.port()) +
                  " refused the connection: this client is not authorised (the URL's user, --mqtt-password-file)\n");
    std::istringstream figures(stop);
    std::string word;
    int result = -1;
    unsigned long long acknowledged = 0, attempts = 0;
    figures >> word >> result >> word >> acknowledged >> word >> attempts;
    EXPECT_EQ(acknowledged, 0U) << stop;
    EXPECT_GE(attempts, 3U) << "tried again while the readings went on: " << stop;

    // The right one from its file, with its line end.
    const std::string right = dir_.file("right", "right\n");
    auto taken = drive({broker.url("pi"), "--id", "t5", "--password-file", right, "--count", "2"});
    ASSERT_EQ(support::exit_code(taken->wait(60s)), 0) << taken->err;
    EXPECT_NE(taken->out.find("stop 0 acknowledged 2 "), std::string::npos) << taken->out << taken->err;
    EXPECT_EQ(taken->err, "");
    broker.stop();
}

// Nothing listens when the client starts: one line, the readings kept; then
// the broker comes and the backlog reaches a subscriber, once and in order.
TEST_F(MqttBroker, AnUnreachableBrokerIsOneLineAndTheBacklogGoesOutOnceItComes) {
    Broker broker(dir_.path(), free_port());
    // The watcher's session first, so that the broker queues for it whatever
    // comes before it is back.
    ASSERT_NO_FATAL_FAILURE(broker.start());
    const std::vector<std::string> session = {"-c", "-i", "watcher"};
    broker.subscribe("klx74b/t6/state", session).reset();
    ASSERT_NO_FATAL_FAILURE(broker.stop());

    auto client = drive({broker.url(), "--id", "t6", "--interval-ms", "300"});
    ASSERT_TRUE(client->wait_for_stderr("\n", 30s));
    EXPECT_EQ(client->err, "klx74b: cannot reach the MQTT broker at 127.0.0.1:" + std::to_string(broker.port()) +
                               ": Connection refused; the readings are kept\n");
    ASSERT_TRUE(client->wait_until([&] { return last_reading(*client) >= 812; }, 30s));
    EXPECT_EQ(lines_of(client->err).size(), 1U) << "one line however many attempts: " << client->err;
    ASSERT_NO_FATAL_FAILURE(broker.start());
    ASSERT_TRUE(client->wait_for_stderr("klx74b: connected to the MQTT broker at 127.0.0.1:", 90s)) << client->err;
    // Its queue waits in the broker for the watcher's session.
    auto states = broker.subscribe("klx74b/t6/state", session);
    expect_every_reading_once_in_order(*client, *states, "klx74b/t6/state");
    broker.stop();
}

// More readings than the backlog holds while the broker is away: the
// newest are kept, the oldest dropped, with one line; the kept ones then
// reach the subscriber once and in order.
TEST_F(MqttBroker, AFullBacklogKeepsTheNewestReadings) {
    // The broker queues without a limit for the watcher (its default stops
    // at 1000 messages).
    Broker broker(dir_.path(), free_port(), "max_queued_messages 0\n");
    ASSERT_NO_FATAL_FAILURE(broker.start());
    const std::vector<std::string> session = {"-c", "-i", "watcher"};
    broker.subscribe("klx74b/t10/state", session).reset();
    ASSERT_NO_FATAL_FAILURE(broker.stop());

    constexpr int kBurst = 2200;  // beyond the backlog's 2048
    auto client = drive({broker.url(), "--id", "t10", "--burst", std::to_string(kBurst), "--interval-ms", "300"});
    ASSERT_TRUE(client->wait_until([&] { return last_reading(*client) >= 800 + kBurst; }, 60s)) << client->err;
    ASSERT_TRUE(client->wait_for_stderr("backlog is full", 30s)) << client->err;
    ASSERT_NO_FATAL_FAILURE(broker.start());
    ASSERT_TRUE(client->wait_for_stderr("klx74b: connected to the MQTT broker at 127.0.0.1:", 90s)) << client->err;
    const std::string stop = stop_drive(*client);
    EXPECT_EQ(stop.rfind("stop 0 ", 0), 0U) << stop;
    EXPECT_EQ(count_of(client->err, "backlog is full (2048 readings)"), 1) << client->err;
    int dropped = -1;
    ASSERT_EQ(std::sscanf(stop.c_str(), "stop %*d acknowledged %*u attempts %*u dropped %d", &dropped), 1)
        << stop << client->out.substr(client->out.size() > 300 ? client->out.size() - 300 : 0);
    EXPECT_GE(dropped, kBurst + 1 - 2048) << stop;
    const int last = last_reading(*client);
    auto states = broker.subscribe("klx74b/t10/state", session);
    const auto raws = readings_until(*states, "klx74b/t10/state", last);
    EXPECT_TRUE(raws == run_of(800 + dropped, last))
        << raws.size() << " readings from " << (raws.empty() ? -1 : raws.front());
    broker.stop();
}

// A broker that takes the connection and never answers: the hand-over
// returns at once all the same, and the stop keeps its bound.
TEST_F(MqttBroker, ABrokerThatNeverAnswersHoldsNothingUp) {
    int port = 0;
    const int fd = loopback_socket(&port);
    ASSERT_EQ(listen(fd, 4), 0);  // the kernel completes the connection; nobody reads it
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(port);
    auto client = drive({url, "--id", "t7", "--count", "20", "--interval-ms", "50"});
    ASSERT_EQ(support::exit_code(client->wait(60s)), 0) << client->err;
    close(fd);
    EXPECT_NE(client->out.find("reading 819\nstop 1 acknowledged 0 "), std::string::npos) << client->out;
}

// A certificate authority of the test's own and the broker's certificate
// for "localhost" and 127.0.0.1, made with openssl in the folder.
bool make_certificates(const std::string &folder, std::string *said) {
    const std::string script =
        "set -e; cd '" + folder +
        "'; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=klx74b-test-ca; "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost; "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile san";
    Child make({"/bin/sh", "-c", script});
    const bool made = support::exit_code(make.wait(60s)) == 0;
    *said = make.err;
    return made;
}

// mqtts:// checks the broker's certificate against the system's CA store:
// OpenSSL's default paths, which SSL_CERT_FILE points at the test's own
// authority here. Without it the same broker is one line, readings going on.
TEST_F(MqttBroker, TlsWithTheSystemsCaStore) {
    if (access(OPENSSL_BIN, X_OK) != 0) GTEST_SKIP() << "openssl not installed";
    std::string said;
    ASSERT_TRUE(make_certificates(dir_.path(), &said)) << said;
    const std::string &d = dir_.path();
    Broker broker(d, free_port(),
                  "cafile " + d + "/ca.pem\ncertfile " + d + "/server.pem\nkeyfile " + d + "/server.key\n");
    ASSERT_NO_FATAL_FAILURE(broker.start());
    const std::string url = "mqtts://localhost:" + std::to_string(broker.port());
    auto trusted =
        drive({url, "--id", "t9", "--count", "3", "--interval-ms", "100"}, {"SSL_CERT_FILE=" + d + "/ca.pem"});
    ASSERT_EQ(support::exit_code(trusted->wait(60s)), 0) << trusted->err;
    EXPECT_NE(trusted->out.find("stop 0 acknowledged 3 "), std::string::npos) << trusted->out << trusted->err;
    EXPECT_EQ(trusted->err, "");

    auto untrusted = drive({url, "--id", "t9", "--interval-ms", "100"}, {"SSL_CERT_FILE=/dev/null"});
    ASSERT_TRUE(untrusted->wait_for_stderr("\n", 30s));
    ASSERT_TRUE(untrusted->wait_until([&] { return last_reading(*untrusted) >= 830; }, 30s));
    stop_drive(*untrusted);
    EXPECT_EQ(untrusted->err,
              "klx74b: the TLS connection to the MQTT broker at localhost:" + std::to_string(broker.port()) +
                  " failed: its certificate must be valid for the host name and signed by an "
                  "authority of the system's CA store\n");
    broker.stop();
}

// A connect that hangs (the listener's queue full: the kernel drops the
// SYN and TCP tries again for minutes) holds neither the readings nor the
// stop, which keeps its bound and leaves the thread to end with the process.
// The program itself, on the simulator's line as on a PC with a USB adapter:
// its readings on the state topic, the discovery config retained, "offline"
// at its clean stop, and the text file; with the broker out of reach, one
// line on standard error while the readings go on.
TEST_F(MqttBroker, TheProgramPublishesItsReadings) {
    Broker broker(dir_.path(), free_port());
    ASSERT_NO_FATAL_FAILURE(broker.start());
    const std::string link = dir_.path() + "/line";
    Child sim({KLX74B_SIM_BIN, "--pty", link, "--address", "4", "--quiet"});
    ASSERT_TRUE(sim.wait_until([&] { return access(link.c_str(), F_OK) == 0; }, 10s));
    auto states = broker.subscribe("klx74b/P-1/state");
    const std::string textfile = dir_.path() + "/klx74b.prom";
    Child program({KLX74B_BIN, "--device", link, "--direction", "none", "--read-only", "--interval", "0.2", "--mqtt",
                   broker.url(), "--mqtt-id", "P-1", "--textfile", textfile});
    ASSERT_TRUE(states->wait_until([&] { return raws_of(states->out, "klx74b/P-1/state").size() >= 3; }, 20s))
        << states->out << program.err;
    program.signal(SIGTERM);
    EXPECT_EQ(support::exit_code(program.wait(10s)), 0) << program.err;
    EXPECT_EQ(program.err, "") << "no notice while the broker works";
    EXPECT_NE(states->out.find("\"address\":4,\"raw\":800,\"pressure_mpa\":1.00000,\"pressure_kpa\":1000.00}"),
              std::string::npos)
        << states->out;
    EXPECT_EQ(broker.retained("klx74b/P-1/availability"), "offline");
    // An id with upper case and '-' (a host name's) still makes a valid
    // entity id: lower case, '_' only.
    const std::string config = broker.retained("homeassistant/sensor/P-1_pressure/config");
    for (const char *member : {"\"hw_version\":\"bus address 4\"", "\"unique_id\":\"klx74b_P-1_pressure\"",
                               "\"default_entity_id\":\"sensor.klx74b_p_1_pressure\""})
        EXPECT_NE(config.find(member), std::string::npos) << member << " in " << config;
    std::ifstream in(textfile);
    std::stringstream metrics;
    metrics << in.rdbuf();
    EXPECT_NE(metrics.str().find("klx74b_pressure_pascals{device=\"" + link + "\"} 1000000"), std::string::npos)
        << metrics.str();
    broker.stop();

    Child unreachable({KLX74B_BIN, "--device", link, "--direction", "none", "--read-only", "--interval", "0.2",
                       "--mqtt", "mqtt://127.0.0.1:" + std::to_string(free_port()), "--mqtt-id", "p2"});
    EXPECT_TRUE(unreachable.wait_until(
        [&] {
            return unreachable.out.find("pressure=") != std::string::npos &&
                   unreachable.out.rfind("pressure=") > unreachable.out.find("pressure=") + 100;
        },
        20s))
        << "the readings go on";
    std::this_thread::sleep_for(2s);
    unreachable.signal(SIGTERM);
    EXPECT_EQ(support::exit_code(unreachable.wait(10s)), 0) << unreachable.err;
    EXPECT_EQ(std::count(unreachable.err.begin(), unreachable.err.end(), '\n'), 1) << unreachable.err;
    EXPECT_NE(unreachable.err.find("127.0.0.1"), std::string::npos) << unreachable.err;
}

TEST(MqttStop, BoundedWhileTheConnectHangs) {
    int port = 0;
    const int listener = loopback_socket(&port);
    ASSERT_EQ(listen(listener, 0), 0);
    // Connections that fill the accept queue, never accepted.
    std::vector<int> fillers;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    for (int i = 0; i < 3; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        fillers.push_back(fd);
    }
    const auto started = std::chrono::steady_clock::now();
    auto client =
        drive({"mqtt://127.0.0.1:" + std::to_string(port), "--id", "t11", "--count", "5", "--interval-ms", "100"});
    EXPECT_EQ(support::exit_code(client->wait(60s)), 0) << client->err;
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(client->out.find("reading 804\nstop 1 acknowledged 0 "), std::string::npos) << client->out;
    EXPECT_LT(took, 20s) << "the stop's bound is 2 s; a SYN is tried again for about two minutes";
    EXPECT_EQ(client->err, "") << "the connect neither failed nor worked: no line yet";
    for (const int fd : fillers) close(fd);
    close(listener);
}

TEST(MqttLibraries, MappedOnlyOnceTheClientStarts) {
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(free_port());
    auto client = drive({url, "--id", "t8", "--count", "1", "--interval-ms", "0", "--mapped"});
    ASSERT_EQ(support::exit_code(client->wait(60s)), 0) << client->err;
    EXPECT_NE(client->out.find("before: none\n"), std::string::npos) << client->out;
    EXPECT_NE(client->out.find("after: /usr/lib/"), std::string::npos) << client->out;
    EXPECT_NE(client->out.find("/libmosquitto.so"), std::string::npos) << client->out;
}

}  // namespace

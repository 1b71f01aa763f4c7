// The MQTT client against a real broker: Debian's mosquitto, started by each
// test on a free port of 127.0.0.1, read with mosquitto_sub. The client runs
// in mqtt_drive, which hands it a reading every interval as the measuring
// cycle will. A broker is real time: the bounds here are generous, and every
// wait is for an event (a line of a program's output), except the broker's
// 20 s outage itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "tcp_proxy.h"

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

// The line a stop prints for the readings it could not deliver.
std::string undelivered_line(int count, const std::string &broker) {
    return "klx74b: " + std::to_string(count) + (count == 1 ? " reading was" : " readings were") +
           " not delivered to the MQTT broker at " + broker + " before the stop\n";
}

// The count of "stop ... undelivered N", or -1.
int undelivered_of(const std::string &stop) {
    const std::size_t at = stop.find(" undelivered ");
    return at == std::string::npos ? -1 : std::stoi(stop.substr(at + 13));
}

// Readings a broker stopped may pass on twice: one it had passed on and
// not yet acknowledged when it stopped comes again once it is back, as QoS
// 1 allows. Which one is not known to the test, only that it lies between
// the last the subscriber had seen and the last the client had made.
struct MayRepeat {
    int from = 0;
    int to = -1;  // none
};

// Stops mqtt_drive cleanly (status 0: "offline" acknowledged), then checks
// that the subscriber has every reading it handed over, once and in order;
// once more only a reading that may repeat, right after itself.
void expect_every_reading_once_in_order(Child &drive, Child &states, const std::string &state_topic,
                                        MayRepeat may = {}) {
    const std::string stop = stop_drive(drive);
    EXPECT_EQ(stop.rfind("stop 0 ", 0), 0U) << stop;
    const int last = last_reading(drive);
    std::vector<int> got = readings_until(states, state_topic, last);
    if (const auto twice = std::adjacent_find(got.begin(), got.end());
        twice != got.end() && *twice >= may.from && *twice <= may.to)
        got.erase(twice);
    EXPECT_EQ(got, run_of(800, last));
}

// The simulated sensor at the address (or a bus of sensors at a list of
// them) on a new pseudo-terminal behind link, with the simulator's options
// after; in a process group of its own, as a test may stop it.
std::unique_ptr<Child> simulator(const std::string &link, const std::string &address = "4",
                                 const std::vector<std::string> &options = {}) {
    std::vector<std::string> argv = {KLX74B_SIM_BIN, "--pty", link, "--address", address, "--quiet"};
    argv.insert(argv.end(), options.begin(), options.end());
    auto sim = std::make_unique<Child>(argv, Child::Group::Own);
    EXPECT_TRUE(sim->wait_until([&] { return access(link.c_str(), F_OK) == 0; }, 10s)) << link;
    return sim;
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
          "\"state_topic\":\"klx74b/t1/state\"",
          "\"availability\":[{\"topic\":\"klx74b/t1/availability\",\"payload_available\":\"online\",\"payload_not_"
          "available\":\"offline\"},{\"topic\":\"klx74b/t1/sensor_availability\",",
          "\"availability_mode\":\"all\"", "\"value_template\":\"{{ value_json.pressure_kpa }}\"",
          "\"model\":\"KLX74B\"", "\"name\":\"klx74b t1\"", "\"origin\":{\"name\":\"klx74b\""})
        EXPECT_NE(config.find(member), std::string::npos) << member << " in " << config;
    // The device's identity holds no bus address, which changes in the full
    // cycle; without a staleness bound (mqtt_drive's default) no expiry.
    EXPECT_EQ(config.find("address 7"), std::string::npos) << config;
    EXPECT_EQ(config.find("expire_after"), std::string::npos) << config;
    EXPECT_EQ(broker.retained("klx74b/t1/sensor_availability"), "online");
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
    // A subscriber that comes while the client runs is told at once.
    EXPECT_EQ(broker.retained("klx74b/t3/availability"), "online");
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
    // Right after a reading arrived; the next may be on its way all the same.
    const int seen = raws_of(states->out, "klx74b/t4/state").back();
    ASSERT_NO_FATAL_FAILURE(broker.stop());
    const int before_outage = last_reading(*client);
    std::this_thread::sleep_for(kOutage);
    ASSERT_NO_FATAL_FAILURE(broker.start());
    ASSERT_TRUE(client->wait_for_stderr("klx74b: connected to the MQTT broker", 90s)) << client->err;
    const int reconnected_at = last_reading(*client);
    EXPECT_GE(reconnected_at - before_outage, 30) << "readings went on during the outage (every 0.5 s)";
    ASSERT_TRUE(client->wait_until([&] { return last_reading(*client) >= reconnected_at + 4; }, 30s));
    expect_every_reading_once_in_order(*client, *states, "klx74b/t4/state", {seen, before_outage});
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
                  " refused the connection: this client is not authorised (the URL's user, --mqtt-password-file)\n" +
                  undelivered_line(undelivered_of(stop), "127.0.0.1:" + std::to_string(broker.port())));
    EXPECT_EQ(undelivered_of(stop), last_reading(*refused) - 800 + 1) << stop;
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
    const std::string stop = stop_drive(*untrusted);
    EXPECT_EQ(untrusted->err,
              "klx74b: the TLS connection to the MQTT broker at localhost:" + std::to_string(broker.port()) +
                  " failed: its certificate must be valid for the host name and signed by an "
                  "authority of the system's CA store\n" +
                  undelivered_line(undelivered_of(stop), "localhost:" + std::to_string(broker.port())));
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
    const auto sim = simulator(link);
    ASSERT_FALSE(HasFailure());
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
    // Stale after 10 s: three cycles of 0.2 s are less than the failing
    // answers' 10 s.
    for (const char *member : {"\"expire_after\":10,", "\"unique_id\":\"klx74b_P-1_pressure\"",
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
    const std::vector<std::string> said = lines_of(unreachable.err);
    ASSERT_EQ(said.size(), 2U) << unreachable.err;
    EXPECT_EQ(said[0].rfind("klx74b: cannot reach the MQTT broker at 127.0.0.1:", 0), 0U) << unreachable.err;
    EXPECT_NE(said[1].find("readings were not delivered to the MQTT broker"), std::string::npos) << unreachable.err;
}

// The program on a bus of three simulated sensors, the one at 12 silent:
// each sensor its own discovery config and entity, the two that answer
// their own readings on their own state topics, the silent one shown
// unavailable while the others and the program stay online, after three
// of the bus's longest rounds.
TEST_F(MqttBroker, EachSensorOfABusItsOwnEntityAndTheSilentOneUnavailable) {
    Broker broker(dir_.path(), free_port());
    ASSERT_NO_FATAL_FAILURE(broker.start());
    const std::string link = dir_.path() + "/line";
    const auto sim = simulator(link, "3,7,12", {"--raw", "100,200,300", "--silent", "12"});
    ASSERT_FALSE(HasFailure());
    auto watched = broker.subscribe("klx74b/b1/#");
    auto configs = broker.subscribe("homeassistant/sensor/+/config");
    // A round outlasts the interval: at its longest each of the three
    // sensors costs its whole 1.5 s time-out, and a sensor is shown stale
    // after three such rounds, not after three intervals.
    constexpr int kTimeoutMs = 1500;
    constexpr int kLeastStaleSeconds = (3 * 3 * kTimeoutMs + 999) / 1000;
    Child program({KLX74B_BIN, "--device", link, "--direction", "none", "--read-only", "--address", "3,7,12",
                   "--interval", "0.2", "--timeout", std::to_string(kTimeoutMs), "--mqtt", broker.url(), "--mqtt-id",
                   "b1"});
    ASSERT_TRUE(watched->wait_for_stdout("klx74b/b1/12/sensor_availability offline", 60s))
        << watched->out.substr(0, 4000) << program.err;
    ASSERT_TRUE(configs->wait_until([&] { return count_of(configs->out, "/config {") >= 3; }, 20s)) << configs->out;
    EXPECT_EQ(broker.retained("klx74b/b1/availability"), "online");
    const struct {
        const char *address;
        const char *availability;
        int raw;  // -1: no reading
    } sensors[] = {{"3", "online", 100}, {"7", "online", 200}, {"12", "offline", -1}};
    for (const auto &s : sensors) {
        SCOPED_TRACE(s.address);
        const std::string at = std::string("klx74b/b1/") + s.address;
        EXPECT_EQ(broker.retained(at + "/sensor_availability"), s.availability);
        const std::vector<int> raws = raws_of(watched->out, at + "/state");
        if (s.raw < 0) {
            EXPECT_TRUE(raws.empty()) << watched->out.substr(0, 4000);
        } else {
            EXPECT_GE(raws.size(), 2U) << "read each round: " << watched->out.substr(0, 4000);
            EXPECT_EQ(std::count(raws.begin(), raws.end(), s.raw), static_cast<long>(raws.size()));
            EXPECT_NE(watched->out.find(at + "/state {\"time\":"), std::string::npos);
            EXPECT_NE(watched->out.find(std::string("\"address\":") + s.address + ",\"raw\":"), std::string::npos);
        }
        const std::string config =
            broker.retained(std::string("homeassistant/sensor/b1_") + s.address + "_pressure/config");
        for (const std::string &member : {"\"unique_id\":\"klx74b_b1_" + std::string(s.address) + "_pressure\"",
                                          "\"state_topic\":\"" + at + "/state\"",
                                          std::string("\"availability\":[{\"topic\":\"klx74b/b1/availability\","),
                                          "{\"topic\":\"" + at + "/sensor_availability\",",
                                          "\"identifiers\":[\"klx74b_b1_" + std::string(s.address) + "\"]"})
            EXPECT_NE(config.find(member), std::string::npos) << member << " in " << config;
        const std::size_t expiry = config.find("\"expire_after\":");
        ASSERT_NE(expiry, std::string::npos) << config;
        EXPECT_GE(std::stoi(config.substr(expiry + 15)), kLeastStaleSeconds) << config;
    }
    EXPECT_EQ(raws_of(watched->out, "klx74b/b1/state"), std::vector<int>{}) << "no one sensor's topic";
    EXPECT_EQ(count_of(configs->out, "homeassistant/sensor/b1_pressure/config"), 0) << configs->out;
    program.signal(SIGTERM);
    EXPECT_EQ(support::exit_code(program.wait(20s)), 0) << program.err;
    EXPECT_EQ(program.err.find("MQTT"), std::string::npos) << "no notice while the broker works: " << program.err;
    EXPECT_EQ(broker.retained("klx74b/b1/availability"), "offline");
    broker.stop();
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
    // The connect neither failed nor worked within the bound: no line of
    // it, only the stop's count.
    EXPECT_EQ(client->err, undelivered_line(5, "127.0.0.1:" + std::to_string(port))) << client->err;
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

// --- Trouble: the link, the broker, the sensor ---------------------------------

std::string broker_at(int port) { return "127.0.0.1:" + std::to_string(port); }

// Waits until the retained message on the topic is the one given.
bool retained_becomes(const Broker &broker, const std::string &topic, const std::string &message) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        if (broker.retained(topic) == message) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// A stop soon after a backlog began to go out over a link that holds each
// chunk for the delay each way: every reading reaches the subscriber or is
// counted in the stop's one line, and "offline" is retained after it (the
// program's, or the last will's where the bound ran out before the broker
// acknowledged it: then no DISCONNECT may drop the will). The stop's
// result tells which.
void stop_over_a_slow_link(const std::string &folder, std::chrono::milliseconds delay, int readings, int result) {
    Broker broker(folder, free_port(), "max_queued_messages 0\n");
    ASSERT_NO_FATAL_FAILURE(broker.start());
    const std::vector<std::string> session = {"-c", "-i", "watcher"};
    auto states = broker.subscribe("klx74b/s1/state", session);
    TcpProxy link(broker.port(), delay);
    auto client = drive({"mqtt://127.0.0.1:" + std::to_string(link.port()), "--id", "s1", "--burst",
                         std::to_string(readings), "--count", std::to_string(readings + 1), "--then-silent"});
    ASSERT_TRUE(client->wait_until([&] { return last_reading(*client) >= 800 + readings; }, 60s)) << client->err;
    // The backlog has begun to go out.
    ASSERT_TRUE(states->wait_for_stdout("klx74b/s1/state {", 30s)) << client->err;
    const std::string stop = stop_drive(*client);
    EXPECT_EQ(stop.rfind("stop " + std::to_string(result) + " ", 0), 0U) << stop;
    const int undelivered = undelivered_of(stop);
    ASSERT_GE(undelivered, 1) << "the test wants a stop that cannot send everything: " << stop;
    EXPECT_EQ(client->err, undelivered_line(undelivered, broker_at(link.port())));
    EXPECT_TRUE(retained_becomes(broker, "klx74b/s1/availability", "offline"));
    // What the broker acknowledged came, in order, from the first on: the
    // rest is the count.
    const int delivered = readings + 1 - undelivered;
    const auto raws = readings_until(*states, "klx74b/s1/state", 800 + delivered - 1);
    ASSERT_GE(raws.size(), static_cast<std::size_t>(delivered));
    EXPECT_EQ(std::vector<int>(raws.begin(), raws.begin() + delivered), run_of(800, 800 + delivered - 1));
    broker.stop();
}

TEST_F(MqttBroker, AStopOverASlowLinkDeliversOrCountsEveryReadingThenSaysOffline) {
    stop_over_a_slow_link(dir_.path(), 20ms, 1500, 0);
}

TEST_F(MqttBroker, AStopOverAVerySlowLinkCountsTheRestAndLeavesTheLastWill) {
    stop_over_a_slow_link(dir_.path(), 700ms, 200, 1);
}

// A broker that ends the connection of a client as soon as it publishes
// (as one does whose ACL refuses the client): each such connection is a
// failed attempt, so the pause grows from 1 s, and the trouble is one line.
TEST_F(MqttBroker, ABrokerThatDropsAPublishingClientIsOneLineAndThePauseGrows) {
    Broker broker(dir_.path(), free_port());
    ASSERT_NO_FATAL_FAILURE(broker.start());
    TcpProxy refusing(broker.port(), 0ms, TcpProxy::Mode::CutAtFirstPublish);
    auto client = drive({"mqtt://127.0.0.1:" + std::to_string(refusing.port()), "--id", "r1", "--interval-ms", "200"});
    ASSERT_TRUE(client->wait_until([&] { return refusing.connections().size() >= 4; }, 60s)) << client->err;
    const auto at = refusing.connections();
    // Pauses of at least 1, 2 and 4 s (a loaded machine only adds to them):
    // not the old second each time.
    EXPECT_GE(at[3] - at[0], 6500ms);
    EXPECT_GE(at[3] - at[2], 3500ms);
    const std::string stop = stop_drive(*client);
    const std::vector<std::string> said = lines_of(client->err);
    ASSERT_GE(said.size(), 1U);
    EXPECT_EQ(said[0], "klx74b: the connection to the MQTT broker at " + broker_at(refusing.port()) +
                           " ended before it acknowledged anything (it closed the connection): it may refuse this "
                           "client's publishes under klx74b/ (its ACL); the readings are kept");
    EXPECT_EQ(said.size(), 2U) << "the trouble once, then the stop's count: " << client->err;
    broker.stop();
}

// mosquitto's ACL refusing a client's publishes: with MQTT 3.1.1 it
// acknowledges them all the same and keeps the connection, so that the
// client cannot tell; what it must not do is reconnect in a loop.
TEST_F(MqttBroker, AnAclThatRefusesThePublishesIsNoReconnectionLoop) {
    const std::string acl = dir_.file("acl", "topic read #\n");
    Broker broker(dir_.path(), free_port(), "acl_file " + acl + "\n");
    ASSERT_NO_FATAL_FAILURE(broker.start());
    auto client = drive({broker.url(), "--id", "a1", "--count", "10", "--interval-ms", "200"});
    ASSERT_EQ(support::exit_code(client->wait(60s)), 0) << client->err;
    EXPECT_NE(client->out.find("stop 0 acknowledged 10 attempts 1 "), std::string::npos) << client->out;
    EXPECT_EQ(broker.retained("klx74b/a1/state"), "") << "nothing reached the topic";
    broker.stop();
}

// Two programs on one machine whose ports have one file name in two
// folders: two ids, two topics, two entities, both series whole, no
// takeover of one client by the other.
TEST_F(MqttBroker, TwoProgramsOnNearDevicePathsGetTwoIds) {
    Broker broker(dir_.path(), free_port());
    ASSERT_NO_FATAL_FAILURE(broker.start());
    auto states = broker.subscribe("klx74b/+/state");
    std::vector<std::unique_ptr<Child>> sims, programs;
    for (const char *folder : {"a", "b"}) {
        const std::string link = dir_.path() + "/" + folder + "/ttyUSB0";
        ASSERT_EQ(mkdir((dir_.path() + "/" + folder).c_str(), 0700), 0);
        sims.push_back(simulator(link, folder[0] == 'a' ? "4" : "5"));
        ASSERT_FALSE(HasFailure());
        programs.push_back(std::make_unique<Child>(std::vector<std::string>{KLX74B_BIN, "--device", link, "--direction",
                                                                            "none", "--read-only", "--interval", "0.2",
                                                                            "--mqtt", broker.url()}));
    }
    // Each program's readings under a topic of its own.
    const auto topics = [&] {
        std::vector<std::string> seen;
        for (const std::string &line : whole_lines_of(states->out)) {
            if (line.rfind("klx74b/", 0) != 0) continue;  // mosquitto_sub's own lines
            const std::string topic = line.substr(0, line.find(' '));
            const bool four = line.find("\"address\":4,") != std::string::npos;
            const std::string key = topic + (four ? " 4" : " 5");
            if (std::find(seen.begin(), seen.end(), key) == seen.end()) seen.push_back(key);
        }
        return seen;
    };
    ASSERT_TRUE(states->wait_until(
        [&] {
            return topics().size() >= 2 &&
                   raws_of(states->out, topics()[0].substr(0, topics()[0].find(' '))).size() >= 10;
        },
        30s))
        << states->out.substr(0, 2000);
    for (auto &program : programs) program->signal(SIGTERM);
    for (auto &program : programs) {
        EXPECT_EQ(support::exit_code(program->wait(10s)), 0) << program->err;
        EXPECT_EQ(program->err, "") << "no lost connection: no takeover";
    }
    const auto seen = topics();
    ASSERT_EQ(seen.size(), 2U) << "one topic, one address each: " << states->out.substr(0, 2000);
    EXPECT_NE(seen[0].substr(0, seen[0].find(' ')), seen[1].substr(0, seen[1].find(' ')));
    broker.stop();
}

// A sensor that gives no reading for the staleness bound: its availability
// "offline" while the program's stays "online", and "online" again with
// the next reading.
TEST_F(MqttBroker, ASensorWithoutReadingsIsShownStaleWhileTheProgramStaysOnline) {
    Broker broker(dir_.path(), free_port());
    ASSERT_NO_FATAL_FAILURE(broker.start());
    auto sensor = broker.subscribe("klx74b/st/sensor_availability");
    auto client = drive(
        {broker.url(), "--id", "st", "--count", "3", "--interval-ms", "100", "--stale-ms", "1500", "--then-silent"});
    ASSERT_TRUE(sensor->wait_for_stdout("klx74b/st/sensor_availability online", 20s)) << sensor->out;
    ASSERT_TRUE(sensor->wait_for_stdout("klx74b/st/sensor_availability offline", 20s)) << sensor->out;
    EXPECT_EQ(broker.retained("klx74b/st/availability"), "online");
    EXPECT_EQ(broker.retained("klx74b/st/sensor_availability"), "offline");
    const std::string config = broker.retained("homeassistant/sensor/st_pressure/config");
    EXPECT_NE(config.find("\"expire_after\":2,"), std::string::npos) << config;
    const std::string stop = stop_drive(*client);
    EXPECT_EQ(stop.rfind("stop 0 ", 0), 0U) << stop;
    broker.stop();
}

// The program itself on the simulator's line, with a broker.
class MqttProgram : public MqttBroker {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(broker.start());
        sim = simulator(link);
        ASSERT_FALSE(HasFailure());
    }
    // klx74b on the line with the options after --direction none.
    std::vector<std::string> klx74b(const std::vector<std::string> &options) const {
        std::vector<std::string> argv = {KLX74B_BIN, "--device", link, "--direction", "none"};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
    Broker broker{dir_.path(), free_port()};
    const std::string link = dir_.path() + "/line";
    std::unique_ptr<Child> sim;
};

// The program itself at an hourly interval: a broker that goes away is
// named within seconds, not at the next reading; the words plain.
TEST_F(MqttProgram, ALostBrokerIsNamedWithinSecondsAtAnHourlyInterval) {
    auto states = broker.subscribe("klx74b/h1/state");
    Child program(klx74b({"--read-only", "--interval", "3600", "--mqtt", broker.url(), "--mqtt-id", "h1"}));
    ASSERT_TRUE(states->wait_for_stdout("klx74b/h1/state {", 20s)) << program.err;
    ASSERT_NO_FATAL_FAILURE(broker.stop());
    ASSERT_TRUE(program.wait_for_stderr("\n", 20s)) << "an hour early, but not within 20 s";
    EXPECT_EQ(program.err, "klx74b: lost the connection to the MQTT broker at " + broker_at(broker.port()) +
                               ": it closed the connection; the readings are kept (up to 2048) and sent once it "
                               "is back\n");
    program.signal(SIGTERM);
    EXPECT_EQ(support::exit_code(program.wait(10s)), 0) << program.err;
    for (const char *wrong : {".;", ": Success", "Unknown error"})
        EXPECT_EQ(program.err.find(wrong), std::string::npos) << program.err;
}

// A route to the broker that goes dead under an open connection: nothing
// closes, nothing answers. The readings in flight not acknowledged within
// the answer time-out name the lost connection, long before TCP or the
// keep-alive would.
TEST_F(MqttBroker, AConnectionThatGoesDeadIsNamedWithinTheAnswerTimeOut) {
    Broker broker(dir_.path(), free_port());
    ASSERT_NO_FATAL_FAILURE(broker.start());
    auto states = broker.subscribe("klx74b/d1/state");
    TcpProxy route(broker.port(), 0ms);
    auto client = drive({"mqtt://127.0.0.1:" + std::to_string(route.port()), "--id", "d1", "--interval-ms", "300"});
    ASSERT_TRUE(states->wait_for_stdout("klx74b/d1/state {", 20s)) << client->err;
    route.freeze();
    const auto frozen = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->wait_for_stderr("\n", 40s)) << "keep-alive alone would take 45 s";
    EXPECT_LT(std::chrono::steady_clock::now() - frozen, 40s);
    EXPECT_EQ(lines_of(client->err)[0], "klx74b: lost the connection to the MQTT broker at " + broker_at(route.port()) +
                                            ": it acknowledged nothing within 10 s; the readings are kept (up to "
                                            "2048) and sent once it is back");
    stop_drive(*client);
    broker.stop();
}

// The full cycle moves the sensor's address every reading: the discovery
// config goes out once for the connection all the same (the address is no
// part of the device), and the state messages carry the addresses.
TEST_F(MqttProgram, OneDiscoveryConfigPerConnectionThroughTheFullCycle) {
    auto configs = broker.subscribe("homeassistant/sensor/+/config");
    auto states = broker.subscribe("klx74b/f1/state");
    Child program(klx74b({"--interval", "0.2", "--mqtt", broker.url(), "--mqtt-id", "f1"}));
    ASSERT_TRUE(states->wait_for_stdout("\"address\":9,", 30s)) << states->out << program.err;
    program.signal(SIGTERM);
    EXPECT_EQ(support::exit_code(program.wait(10s)), 0) << program.err;
    for (const char *address : {"\"address\":4,", "\"address\":5,", "\"address\":8,"})
        EXPECT_NE(states->out.find(address), std::string::npos) << address;
    ASSERT_TRUE(configs->wait_for_stdout("homeassistant/sensor/f1_pressure/config {", 20s)) << configs->out;
    // The subscriber's end collects all it was sent.
    configs->signal(SIGTERM);
    configs->wait(20s);
    EXPECT_EQ(count_of(configs->out, "homeassistant/sensor/f1_pressure/config {"), 1) << configs->out;
    broker.stop();
}

// The program itself with a simulator that freezes: the sensor shown
// unavailable after the bound (the failing answers' 10 s here, more than
// three cycles of 0.2 s), the program online all along, and the sensor
// available again with its next reading.
TEST_F(MqttProgram, AFrozenSensorIsShownStaleWhileTheProgramStaysOnline) {
    auto sensor = broker.subscribe("klx74b/z1/sensor_availability");
    Child program(klx74b({"--read-only", "--interval", "0.2", "--mqtt", broker.url(), "--mqtt-id", "z1"}));
    ASSERT_TRUE(sensor->wait_for_stdout("klx74b/z1/sensor_availability online", 20s)) << program.err;
    sim->signal(SIGSTOP);
    const auto frozen = std::chrono::steady_clock::now();
    ASSERT_TRUE(sensor->wait_for_stdout("klx74b/z1/sensor_availability offline", 40s)) << program.err;
    EXPECT_GE(std::chrono::steady_clock::now() - frozen, 9s) << "not before the bound";
    EXPECT_EQ(broker.retained("klx74b/z1/availability"), "online");
    sim->signal(SIGCONT);
    ASSERT_TRUE(
        sensor->wait_until([&] { return count_of(sensor->out, "klx74b/z1/sensor_availability online") == 2; }, 30s))
        << sensor->out << program.err;
    program.signal(SIGTERM);
    EXPECT_EQ(support::exit_code(program.wait(10s)), 0) << program.err;
}

// --once with --mqtt: its reading delivered, status 0 and the state message
// the --json line's object with pressure_kpa; the broker out of reach,
// status 1 and no word of readings kept.
TEST_F(MqttProgram, OnceDeliversTheJsonLinesObjectOrEndsWithStatus1) {
    auto states = broker.subscribe("klx74b/o1/state");
    // The full cycle: the object carries the new address too.
    Child once(klx74b({"--once", "--json", "--mqtt", broker.url(), "--mqtt-id", "o1"}));
    ASSERT_EQ(support::exit_code(once.wait(20s)), 0) << once.err;
    ASSERT_TRUE(states->wait_for_stdout("}\n", 20s)) << states->out;
    const std::string json = once.out.substr(0, once.out.find('\n'));
    ASSERT_EQ(json.back(), '}') << once.out;
    EXPECT_NE(json.find("\"new_address\":5"), std::string::npos) << json;
    const std::string state = whole_lines_of(states->out).back();
    EXPECT_EQ(state, "klx74b/o1/state " + json.substr(0, json.size() - 1) + ",\"pressure_kpa\":1000.00}");
    broker.stop();

    const int away = free_port();
    Child unreachable(
        klx74b({"--read-only", "--once", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(away), "--mqtt-id", "o2"}));
    EXPECT_EQ(support::exit_code(unreachable.wait(20s)), 1) << unreachable.err;
    EXPECT_NE(unreachable.out.find("pressure="), std::string::npos) << "the reading itself was taken";
    EXPECT_EQ(unreachable.err, "klx74b: cannot reach the MQTT broker at " + broker_at(away) + ": Connection refused\n" +
                                   undelivered_line(1, broker_at(away)));
}

// A broker that cannot be reached in silence: the TCP connect dropped (the
// listener's queue full), or taken and never answered. Each named within
// the answer time-out, the readings going on.
TEST(MqttSilence, ASilentBrokerIsNamedWithinTheAnswerTimeOut) {
    const struct {
        const char *what;
        int backlog;
        int fill;
        const char *said;
    } cases[] = {
        {"the connect dropped", 0, 3, " did not take the TCP connection within 10 s; the readings are kept\n"},
        {"the connection never answered", 4, 0,
         " took the TCP connection but it did not answer the connection within 10 s; the readings are kept\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int port = 0;
        const int listener = loopback_socket(&port);
        ASSERT_EQ(listen(listener, c.backlog), 0);
        std::vector<int> fillers;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        for (int i = 0; i < c.fill; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
            fillers.push_back(fd);
        }
        const auto started = std::chrono::steady_clock::now();
        auto client = drive({"mqtt://127.0.0.1:" + std::to_string(port), "--id", "q1", "--interval-ms", "200"});
        ASSERT_TRUE(client->wait_for_stderr("\n", 40s)) << client->out.substr(0, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
        EXPECT_EQ(client->err, "klx74b: the MQTT broker at " + broker_at(port) + c.said);
        stop_drive(*client);
        for (const int fd : fillers) close(fd);
        close(listener);
    }
}

TEST_F(MqttBroker, TlsToAPlainBrokerIsToldFromACertificateItDoesNotTrust) {
    Broker broker(dir_.path(), free_port());
    ASSERT_NO_FATAL_FAILURE(broker.start());
    auto client = drive({"mqtts://127.0.0.1:" + std::to_string(broker.port()), "--id", "p1", "--interval-ms", "200"});
    ASSERT_TRUE(client->wait_for_stderr("\n", 30s));
    stop_drive(*client);
    EXPECT_EQ(lines_of(client->err)[0], "klx74b: the MQTT broker at " + broker_at(broker.port()) +
                                            " did not complete a TLS handshake: is it a plain MQTT listener "
                                            "(mqtt://) rather than TLS (mqtts://)?");
    broker.stop();
}

// A password longer than the old 255-byte buffer is sent whole.
TEST_F(MqttBroker, ALongPasswordIsSentWhole) {
    const std::string secret(300, 'p');
    const std::string passwords = dir_.path() + "/passwords";
    Child make({MOSQUITTO_PASSWD_BIN, "-b", "-c", passwords, "pi", secret});
    ASSERT_EQ(support::exit_code(make.wait(20s)), 0) << make.err;
    Broker broker(dir_.path(), free_port(), "allow_anonymous false\npassword_file " + passwords + "\n");
    ASSERT_NO_FATAL_FAILURE(broker.start());
    const std::string file = dir_.file("secret", secret + "\n");
    auto client = drive({broker.url("pi"), "--id", "lp", "--password-file", file, "--count", "2"});
    ASSERT_EQ(support::exit_code(client->wait(60s)), 0) << client->err;
    EXPECT_NE(client->out.find("stop 0 acknowledged 2 "), std::string::npos) << client->out << client->err;
    broker.stop();
}

// URLs and password files the program refuses before it touches anything:
// a usage error (status 2) for the URL, a failed start for the file, never
// a wait.
TEST(MqttOptions, RefusedAtTheStart) {
    support::TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.file("huge", std::string(70000, 'p') + "\n");
    const struct {
        std::vector<std::string> options;
        int status;
        const char *said;
    } cases[] = {
        {{"--mqtt", "mqtt://h/?x=1"}, 2, "no query"},
        {{"--mqtt", "mqtt://h/p#x"}, 2, "no query"},
        {{"--mqtt", "mqtt://h/$SYS/p"}, 2, "prefix may not"},
        {{"--mqtt", "mqtt://h/a+b"}, 2, "prefix may not"},
        {{"--mqtt", "mqtt://pi@127.0.0.1:1", "--mqtt-password-file", fifo}, 1, "is not a regular file"},
        {{"--mqtt", "mqtt://pi@127.0.0.1:1", "--mqtt-password-file", dir.path()}, 1, "is not a regular file"},
        {{"--mqtt", "mqtt://pi@127.0.0.1:1", "--mqtt-password-file", huge}, 1, "longer than MQTT's 65535 bytes"},
    };
    const std::string link = dir.path() + "/line";
    const auto sim = simulator(link);
    ASSERT_FALSE(HasFailure());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.back());
        std::vector<std::string> argv = {KLX74B_BIN, "--device", link, "--direction", "none", "--read-only"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        Child program(argv);
        EXPECT_EQ(support::exit_code(program.wait(10s)), c.status) << program.err;
        EXPECT_NE(program.err.find(c.said), std::string::npos) << program.err;
        EXPECT_EQ(std::count(program.err.begin(), program.err.end(), '\n'), 1) << program.err;
    }
}

}  // namespace

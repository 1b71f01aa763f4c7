// The MQTT client's run: its thread over libmosquitto, the backlog, the
// notices. The settings are in mqtt_config.cpp.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backlog.h"
#include "lock.h"
#include "mqtt.h"
#if KLX74B_HAVE_MOSQUITTO
#include "mosquitto_api.h"
#endif

namespace {

// A notice's text without the program's name and the line end.
constexpr std::size_t kMessageSize = kMqttNoticeSize - 16;
constexpr std::size_t kNoticeSize = kMqttNoticeSize;
constexpr std::size_t kNoticeQueue = 8;

// --- Shared by the caller's thread and the module's ---------------------------

PUBLISH_Backlog<kMqttBacklogReadings> backlog;
constinit std::atomic<bool> running{false};
constinit std::atomic<bool> connected{false};
constinit std::atomic<std::uint64_t> acknowledged{0};
constinit std::atomic<std::uint64_t> dropped{0};
constinit std::atomic<std::uint64_t> attempts{0};
// When each sensor's newest reading was handed over (PUBLISH_Monotonic_Ms;
// 0: none yet), for its availability; by MQTT_Sensor_Index.
constinit std::array<std::atomic<long long>, kMqttMostSensors> newest_reading_ms{};
// Readings the stop left unacknowledged.
constinit std::atomic<std::size_t> undelivered{0};
// Written by MQTT_Publish and MQTT_Stop to wake the module's thread.
constinit int wake_fd = -1;

// The notices waiting for the caller, and the stop's hand-shake.
pthread_mutex_t shared = PTHREAD_MUTEX_INITIALIZER;
char notices[kNoticeQueue][kNoticeSize];
std::size_t notice_first = 0;
std::size_t notice_count = 0;
// (Without libmosquitto's header at build time only the start's refusal is
// left of the client, and these go unused.)
[[maybe_unused]] bool stop_asked = false;
[[maybe_unused]] long long stop_deadline_ms = 0;  // CLOCK_MONOTONIC
[[maybe_unused]] int stop_result = 1;             // the thread's, for MQTT_Stop once it has ended
// A thread that MQTT_Stop left to end with the process: it still uses the
// client's state, so no other client may start.
bool abandoned = false;
// What MQTT_Stop waits for the thread beyond the bound it was given.
constexpr long long kJoinMarginMs = 100;

void wake() {
    const std::uint64_t one = 1;
    // A full counter (never in practice) is a wake-up that is already due.
    [[maybe_unused]] const ssize_t n = write(wake_fd, &one, sizeof one);
}

template <typename... Values>
void push_notice(const char *format, Values... values) {
    const PUBLISH_Lock lock(shared);
    if (notice_count == kNoticeQueue) return;  // the caller has not looked for long: the first ones tell
    char *line = notices[(notice_first + notice_count) % kNoticeQueue];
    std::snprintf(line, kNoticeSize, format, values...);
    ++notice_count;
}

// --- The module's thread ------------------------------------------------------

[[maybe_unused]] constinit MQTT_Config settings{};
[[maybe_unused]] constinit char password[kMqttLongestPassword + 1]{};

// A problem's kind, for one notice per problem: a broker that cannot be
// reached and a connection that was lost are one problem, and each stays
// told until the broker acknowledges a publish again.
enum class Problem { None, Unreachable, Silent, Refused, Tls, Dropped };

template <typename... Values>
int fail_start(char *error, std::size_t size, const char *format, Values... values) {
    if (size == 0) return -1;
    if constexpr (sizeof...(Values) == 0)
        std::snprintf(error, size, "%s", format);
    else
        std::snprintf(error, size, format, values...);
    return -1;
}

#if KLX74B_HAVE_MOSQUITTO

// Readings handed to libmosquitto and not yet acknowledged: below its own
// limit of 20 messages in flight, with room for the availability and the
// discovery settings.
constexpr std::size_t kHandoverWindow = 16;
// libmosquitto's keep-alive wants a call well within its interval, to send
// its ping in time; more often would only cost wake-ups.
constexpr long long kHousekeepingMs = kMqttKeepAliveSeconds * 1000 / 2;
constexpr int kAnswerTimeoutSeconds = kMqttAnswerTimeoutMs / 1000;
// The system's CA store, as Debian's ca-certificates lays it out.
constexpr char kSystemCaPath[] = "/etc/ssl/certs";
// What OpenSSL says, through libmosquitto's log, of a certificate it did not
// trust; any other TLS failure is the handshake itself.
constexpr char kCertificateFailure[] = "certificate verify failed";

// A connection the loop cut because the broker kept silent.
enum class Cut { None, NoConnack, NoAcknowledgement };

struct Run {
    const MOSQUITTO_Api *api = nullptr;
    mosquitto *mosq = nullptr;
    pthread_t thread{};
    char availability_topic[kMqttTopicSize]{};
    char client_id[80]{};
    long long started_ms = 0;
    // What the callbacks found, for the loop to act on.
    bool socket_open = false;          // mosquitto_connect succeeded, no disconnect since
    bool answered = false;             // the broker's CONNACK came on this connection
    bool refused_now = false;          // ... and refused it
    bool acknowledged_any = false;     // the broker acknowledged a publish on this connection
    bool certificate_refused = false;  // OpenSSL said so on this attempt
    long long connect_ms = 0;          // when this connection's CONNECT went out
    long long waiting_since_ms = 0;    // the oldest acknowledgement awaited since then; 0: none awaited
    Cut cut = Cut::None;               // the loop cut the connection, for this reason
    long pause_ms = 0;
    long long next_attempt_ms = 0;
    int in_flight[kHandoverWindow]{};  // message ids of readings not acknowledged
    std::size_t in_flight_count = 0;
    // Each sensor's availability sent on this connection: 1 online, 0
    // offline, -1 none.
    std::array<int, kMqttMostSensors> sensor_shown{};
    int offline_mid = -1;
    bool stop_attempted = false;
    bool offline_acknowledged = false;
    Problem reported = Problem::None;
    std::uint64_t dropped_seen = 0;
    bool drops_told = false;  // the stretch of drops since the last connection is told
};
Run run;

// "; the readings are kept" where they are (not in a run of one reading).
const char *kept() { return settings.one_reading ? "" : "; the readings are kept"; }

// A failed attempt or a lost connection: the next attempt after the growing
// pause, and one notice when the problem is a new one.
template <typename... Values>
void fail_attempt(Problem problem, const char *format, Values... values) {
    run.pause_ms = MQTT_Next_Pause_Ms(run.pause_ms);
    run.next_attempt_ms = PUBLISH_Monotonic_Ms() + run.pause_ms;
    if (problem == run.reported) return;
    run.reported = problem;
    char line[kMessageSize];
    std::snprintf(line, sizeof line, format, values...);
    push_notice("klx74b: %s\n", line);
}

const char *broker() {
    static char text[sizeof settings.host + 16];
    std::snprintf(text, sizeof text, std::strchr(settings.host.data(), ':') != nullptr ? "[%s]:%u" : "%s:%u",
                  settings.host.data(), static_cast<unsigned>(settings.port));
    return text;
}

// The broker's CONNACK codes of MQTT 3.1.1.
const char *refusal(int code) {
    switch (code) {
        case 1: return "it does not speak MQTT 3.1.1";
        case 2: return "it does not take the client id";
        case 3: return "it is not available now";
        case 4: return "the user name or password is wrong (the URL's user, --mqtt-password-file)";
        case 5: return "this client is not authorised (the URL's user, --mqtt-password-file)";
        default: return "for a reason MQTT 3.1.1 does not name";
    }
}

// Why a connection ended, in words of this program (libmosquitto's own end
// in a full stop, and its errno may be 0).
const char *ending(int code, int error) {
    static char silent[64];
    if (run.cut != Cut::None) {
        std::snprintf(silent, sizeof silent, "%s within %d s",
                      run.cut == Cut::NoConnack ? "it did not answer the connection" : "it acknowledged nothing",
                      kAnswerTimeoutSeconds);
        return silent;
    }
    switch (code) {
        case MOSQ_ERR_CONN_LOST: return "it closed the connection";
        case MOSQ_ERR_KEEPALIVE: return "it did not answer within the keep-alive interval";
        case MOSQ_ERR_PROTOCOL: return "it sent what MQTT 3.1.1 does not allow";
        case MOSQ_ERR_NOMEM: return "out of memory";
        case MOSQ_ERR_TLS: return "the TLS connection failed";
        case MOSQ_ERR_ERRNO: return error != 0 ? std::strerror(error) : "the connection failed";
        default: return "the connection failed";
    }
}

void send_discovery();

extern "C" void on_connect(mosquitto * /*client*/, void * /*data*/, int code) {
    run.answered = true;
    if (code != 0) {
        run.refused_now = true;
        fail_attempt(Problem::Refused, "the MQTT broker at %s refused the connection: %s", broker(), refusal(code));
        return;
    }
    // The pause is not reset yet: a broker that drops the connection before
    // it acknowledges anything has not taken it.
    connected = true;
    run.acknowledged_any = false;
    run.waiting_since_ms = PUBLISH_Monotonic_Ms();
    run.drops_told = false;
    run.sensor_shown.fill(-1);
    run.api->publish(run.mosq, nullptr, run.availability_topic, sizeof kMqttOnline - 1, kMqttOnline, kMqttQos, true);
    if (settings.discovery) send_discovery();
}

constexpr char kTlsFailure[] =
    "the TLS connection to the MQTT broker at %s failed: its certificate must be valid for the host name and signed "
    "by an authority of the system's CA store";
constexpr char kTlsHandshakeFailure[] =
    "the MQTT broker at %s did not complete a TLS handshake: is it a plain MQTT listener (mqtt://) rather than "
    "TLS (mqtts://)?";

void tls_failed() {
    if (run.certificate_refused)
        fail_attempt(Problem::Tls, kTlsFailure, broker());
    else
        fail_attempt(Problem::Tls, kTlsHandshakeFailure, broker());
}

// The connection ended, for the reason code (0: our own disconnect).
void connection_ended(int code, int error) {
    const bool was_connected = connected;
    run.socket_open = false;
    connected = false;
    if (code == 0 || run.refused_now) return;  // our own disconnect, or the refusal told already
    if (was_connected && run.acknowledged_any && settings.one_reading)
        fail_attempt(Problem::Unreachable, "lost the connection to the MQTT broker at %s: %s", broker(),
                     ending(code, error));
    else if (was_connected && run.acknowledged_any)
        fail_attempt(Problem::Unreachable,
                     "lost the connection to the MQTT broker at %s: %s; the readings are kept (up to %zu) and sent "
                     "once it is back",
                     broker(), ending(code, error), kMqttBacklogReadings);
    else if (was_connected)
        fail_attempt(Problem::Dropped,
                     "the connection to the MQTT broker at %s ended before it acknowledged anything (%s): it may "
                     "refuse this client's publishes under %s/ (its ACL)%s",
                     broker(), ending(code, error), settings.prefix.data(), kept());
    else if (code == MOSQ_ERR_TLS || (settings.tls && run.cut == Cut::None))
        tls_failed();
    else if (run.cut != Cut::None)
        fail_attempt(Problem::Silent, "the MQTT broker at %s took the TCP connection but %s%s", broker(),
                     ending(code, error), kept());
    else
        fail_attempt(Problem::Unreachable, "the connection to the MQTT broker at %s ended before it answered: %s%s",
                     broker(), ending(code, error), kept());
}

extern "C" void on_disconnect(mosquitto * /*client*/, void * /*data*/, int code) {
    const int error = errno;
    connection_ended(code, error);
}

extern "C" void on_publish(mosquitto * /*client*/, void * /*data*/, int mid) {
    if (!run.acknowledged_any) {
        // The broker takes what this client sends: the trouble, if any, is over.
        run.acknowledged_any = true;
        run.pause_ms = 0;
        if (run.reported != Problem::None) push_notice("klx74b: connected to the MQTT broker at %s\n", broker());
        run.reported = Problem::None;
    }
    if (mid == run.offline_mid) run.offline_acknowledged = true;
    for (std::size_t i = 0; i < run.in_flight_count; ++i) {
        if (run.in_flight[i] != mid) continue;
        run.in_flight[i] = run.in_flight[--run.in_flight_count];
        ++acknowledged;
        break;
    }
    run.waiting_since_ms = run.in_flight_count > 0 ? PUBLISH_Monotonic_Ms() : 0;
}

extern "C" void on_log(mosquitto * /*client*/, void * /*data*/, int level, const char *text) {
    if ((level & MOSQ_LOG_ERR) != 0 && std::strstr(text, kCertificateFailure) != nullptr)
        run.certificate_refused = true;
}

// How a probe of the broker's port ended.
enum class Probe { Open, Failed, TimedOut, Stopped };

// Whether the stop was asked, reading the wake-up it sent.
bool stop_was_asked() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(wake_fd, &count, sizeof count);
    const PUBLISH_Lock lock(shared);
    return stop_asked;
}

// A TCP connection to the broker's port, opened and closed again, within
// until_ms: libmosquitto's own connect blocks for TCP's two minutes of
// retries on a route that drops everything, this one does not, and it
// watches the stop. Once it has got through, libmosquitto's connect right
// after finds the broker there (the broker logs one short connection more
// per attempt). Tells the failure itself.
Probe probe(long long until_ms) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    char port[8];
    std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(settings.port));
    const int looked_up = getaddrinfo(settings.host.data(), port, &hints, &found);
    if (looked_up != 0) {
        fail_attempt(Problem::Unreachable, "cannot look up the MQTT broker's host %s: %s%s", settings.host.data(),
                     looked_up == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(looked_up), kept());
        return Probe::Failed;
    }
    int error = ECONNREFUSED;
    Probe result = Probe::Failed;
    for (const addrinfo *a = found; a != nullptr && result == Probe::Failed; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            result = Probe::Open;
        } else if (errno != EINPROGRESS) {
            error = errno;
        } else {
            for (;;) {
                const long long left = until_ms - PUBLISH_Monotonic_Ms();
                if (left <= 0) {
                    result = Probe::TimedOut;
                    break;
                }
                pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
                if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
                    error = errno;
                    break;
                }
                if ((fds[1].revents & POLLIN) != 0 && stop_was_asked()) {
                    result = Probe::Stopped;
                    break;
                }
                if (fds[0].revents == 0) continue;
                socklen_t length = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                if (error == 0) result = Probe::Open;
                break;
            }
        }
        close(fd);
    }
    freeaddrinfo(found);
    if (result == Probe::Failed)
        fail_attempt(Problem::Unreachable, "cannot reach the MQTT broker at %s: %s%s", broker(), std::strerror(error),
                     kept());
    return result;
}

// One connection attempt, within the answer time-out and before
// deadline_ms (0: none).
void attempt(long long deadline_ms) {
    ++attempts;
    run.answered = false;
    run.refused_now = false;
    run.certificate_refused = false;
    run.cut = Cut::None;
    long long until_ms = PUBLISH_Monotonic_Ms() + kMqttAnswerTimeoutMs;
    const bool own_bound = deadline_ms == 0 || until_ms <= deadline_ms;
    if (!own_bound) until_ms = deadline_ms;
    switch (probe(until_ms)) {
        case Probe::Open: break;
        case Probe::Failed:
        case Probe::Stopped: return;
        case Probe::TimedOut:
            // A time-out of its own is the broker's silence; the stop's
            // deadline coming first is not.
            if (own_bound)
                fail_attempt(Problem::Silent, "the MQTT broker at %s did not take the TCP connection within %d s%s",
                             broker(), kAnswerTimeoutSeconds, kept());
            return;
    }
    errno = 0;
    const int rc = run.api->connect(run.mosq, settings.host.data(), settings.port, kMqttKeepAliveSeconds);
    run.connect_ms = PUBLISH_Monotonic_Ms();
    if (rc == MOSQ_ERR_SUCCESS) {
        run.socket_open = true;
        return;
    }
    const int error = errno;
    if (rc == MOSQ_ERR_TLS)
        tls_failed();
    else
        fail_attempt(Problem::Unreachable, "cannot reach the MQTT broker at %s: %s%s", broker(), ending(rc, error),
                     kept());
}

// The sensors with topics of their own: each of a bus of several, or the
// one sensor.
std::size_t sensor_slots() { return MQTT_Per_Sensor(settings) ? settings.sensor_count : 1; }

// Each sensor's discovery config, retained.
void send_discovery() {
    static char body[kMqttDiscoverySize];
    for (std::size_t i = 0; i < sensor_slots(); ++i) {
        char topic[kMqttTopicSize];
        const std::size_t length = MQTT_Discovery_Config(settings, i, body, sizeof body);
        if (length == 0 || MQTT_Topic_Name(settings, MQTT_Topic::Discovery, i, topic, sizeof topic) == 0) continue;
        run.api->publish(run.mosq, nullptr, topic, static_cast<int>(length), body, kMqttQos, true);
    }
}

// When the sensor's last good reading turns stale (0: never); a sensor
// without one is counted from the start.
long long stale_at_ms(std::size_t sensor) {
    if (settings.stale_after_ms <= 0) return 0;
    const long long newest = newest_reading_ms[sensor];
    return (newest != 0 ? newest : run.started_ms) + settings.stale_after_ms;
}

// The earliest moment a sensor shown online turns stale; 0: none will.
long long next_stale_ms() {
    long long next = 0;
    for (std::size_t i = 0; i < sensor_slots(); ++i) {
        const long long at = stale_at_ms(i);
        if (run.sensor_shown[i] == 1 && at != 0 && (next == 0 || at < next)) next = at;
    }
    return next;
}

// Each sensor's availability, sent where it changed on this connection.
void show_sensors() {
    if (!connected) return;
    const long long now = PUBLISH_Monotonic_Ms();
    for (std::size_t i = 0; i < sensor_slots(); ++i) {
        const long long stale_at = stale_at_ms(i);
        const int fresh = stale_at == 0 || now < stale_at ? 1 : 0;
        if (fresh == run.sensor_shown[i]) continue;
        char topic[kMqttTopicSize];
        if (MQTT_Topic_Name(settings, MQTT_Topic::SensorAvailability, i, topic, sizeof topic) == 0) continue;
        const char *said = fresh != 0 ? kMqttOnline : kMqttOffline;
        if (run.api->publish(run.mosq, nullptr, topic, static_cast<int>(std::strlen(said)), said, kMqttQos, true) ==
            MOSQ_ERR_SUCCESS)
            run.sensor_shown[i] = fresh;
    }
}

// Hands the backlog's oldest readings to libmosquitto, as many as the
// window takes.
void hand_over() {
    if (!connected) return;
    while (run.in_flight_count < kHandoverWindow) {
        PUBLISH_Reading reading;
        std::uint64_t sequence = 0;
        if (!backlog.peek(&reading, &sequence)) break;
        char json[kStateJsonSize];
        const std::size_t length = PUBLISH_Json_State(reading.json.data(), reading.pressure_mpa, json, sizeof json);
        // MQTT_Publish took only readings of the config's sensors.
        const int sensor = MQTT_Sensor_Index(settings, reading.address);
        char topic[kMqttTopicSize];
        MQTT_Topic_Name(settings, MQTT_Topic::State, sensor < 0 ? 0 : static_cast<std::size_t>(sensor), topic,
                        sizeof topic);
        int mid = 0;
        if (run.api->publish(run.mosq, &mid, topic, static_cast<int>(length), json, kMqttQos, false) !=
            MOSQ_ERR_SUCCESS)
            break;
        backlog.drop(sequence);
        if (run.in_flight_count == 0) run.waiting_since_ms = PUBLISH_Monotonic_Ms();
        run.in_flight[run.in_flight_count++] = mid;
    }
    show_sensors();
}

// A connection whose broker has not answered in time, cut: its CONNACK, or
// the acknowledgement of what is in flight. The socket is shut down under
// libmosquitto, which then ends the connection as one the broker closed.
void cut_silent_connection() {
    if (!run.socket_open) return;
    const long long now = PUBLISH_Monotonic_Ms();
    if (!run.answered && now - run.connect_ms >= kMqttAnswerTimeoutMs)
        run.cut = Cut::NoConnack;
    else if (connected && run.waiting_since_ms != 0 && now - run.waiting_since_ms >= kMqttAnswerTimeoutMs)
        run.cut = Cut::NoAcknowledgement;
    else
        return;
    const int sock = run.api->socket(run.mosq);
    if (sock >= 0) shutdown(sock, SHUT_RDWR);
}

// One line for each stretch of drops: the first drop after a connection.
void notice_drops() {
    const std::uint64_t now_dropped = dropped;
    if (now_dropped == run.dropped_seen) return;
    run.dropped_seen = now_dropped;
    if (run.drops_told) return;
    run.drops_told = true;
    push_notice(
        "klx74b: the MQTT backlog is full (%zu readings): the oldest are dropped until the broker at %s takes "
        "them\n",
        kMqttBacklogReadings, broker());
}

// The stop, step by step on each pass: one more attempt when there is no
// connection, the backlog handed over, "offline" once it is all
// acknowledged or at offline_at_ms, the acknowledgements. Returns true once
// the thread can end.
bool stop_step(long long deadline_ms, long long offline_at_ms) {
    const long long now = PUBLISH_Monotonic_Ms();
    if (now >= deadline_ms) return true;
    if (!run.socket_open) {
        // Not connected when the stop came: one attempt now, none after.
        if (run.stop_attempted) return true;
        run.stop_attempted = true;
        attempt(deadline_ms);
        return !run.socket_open;
    }
    if (!connected) return false;  // the CONNACK is on its way
    hand_over();
    const bool all_taken = backlog.size() == 0 && run.in_flight_count == 0;
    if (run.offline_mid < 0 && (all_taken || now >= offline_at_ms)) {
        int mid = 0;
        if (run.api->publish(run.mosq, &mid, run.availability_topic, sizeof kMqttOffline - 1, kMqttOffline, kMqttQos,
                             true) != MOSQ_ERR_SUCCESS)
            return true;
        run.offline_mid = mid;
    }
    return run.offline_acknowledged && all_taken;
}

void serve_socket(short events) {
    if (!run.socket_open) return;
    if (run.api->socket(run.mosq) < 0) {
        // Closed inside libmosquitto without its callback: a TLS handshake
        // that failed does so.
        connection_ended(settings.tls ? MOSQ_ERR_TLS : MOSQ_ERR_CONN_LOST, 0);
        return;
    }
    // Whatever woke the thread, what the broker sent is read: without a
    // wait for it, its acknowledgements wait for the next reading.
    run.api->loop_read(run.mosq, 1);
    if (run.socket_open && (events & POLLOUT) != 0) run.api->loop_write(run.mosq, 1);
    if (run.socket_open) run.api->loop_misc(run.mosq);
}

// The end of the thread: a DISCONNECT only after "offline" was taken; else
// the connection just closes and the broker's last will says it.
void end_client() {
    const std::size_t left = backlog.size() + run.in_flight_count;
    undelivered = left;
    if (run.socket_open && run.offline_acknowledged) {
        run.api->disconnect(run.mosq);
        for (int i = 0; i < 10 && run.api->socket(run.mosq) >= 0 && run.api->want_write(run.mosq); ++i) {
            pollfd out{run.api->socket(run.mosq), POLLOUT, 0};
            if (poll(&out, 1, 50) <= 0 || run.api->loop_write(run.mosq, 1) != MOSQ_ERR_SUCCESS) break;
        }
    }
    run.api->destroy(run.mosq);  // closes the socket, with no DISCONNECT of its own
    run.mosq = nullptr;
    connected = false;
    if (left == 1)
        push_notice("klx74b: 1 reading was not delivered to the MQTT broker at %s before the stop\n", broker());
    else if (left > 1)
        push_notice("klx74b: %zu readings were not delivered to the MQTT broker at %s before the stop\n", left,
                    broker());
}

void *serve(void * /*unused*/) {
    run.started_ms = run.next_attempt_ms = PUBLISH_Monotonic_Ms();
    long long offline_at_ms = 0;
    for (;;) {
        long long deadline_ms = 0;
        bool stopping = false;
        {
            const PUBLISH_Lock lock(shared);
            stopping = stop_asked;
            deadline_ms = stop_deadline_ms;
        }
        if (stopping && offline_at_ms == 0) offline_at_ms = deadline_ms - (deadline_ms - PUBLISH_Monotonic_Ms()) / 4;
        if (stopping && stop_step(deadline_ms, offline_at_ms)) break;
        if (!stopping && !run.socket_open && PUBLISH_Monotonic_Ms() >= run.next_attempt_ms) attempt(0);
        if (!stopping) hand_over();
        notice_drops();

        const long long now_ms = PUBLISH_Monotonic_Ms();
        long long until_ms = now_ms + kHousekeepingMs;
        if (!run.socket_open && !stopping && run.next_attempt_ms < until_ms) until_ms = run.next_attempt_ms;
        if (stopping && deadline_ms < until_ms) until_ms = deadline_ms;
        // A sensor turning stale, a CONNACK or an acknowledgement overdue.
        if (const long long stale_at = next_stale_ms(); connected && stale_at != 0 && stale_at < until_ms)
            until_ms = stale_at;
        if (run.socket_open && !run.answered && run.connect_ms + kMqttAnswerTimeoutMs < until_ms)
            until_ms = run.connect_ms + kMqttAnswerTimeoutMs;
        if (connected && run.waiting_since_ms != 0 && run.waiting_since_ms + kMqttAnswerTimeoutMs < until_ms)
            until_ms = run.waiting_since_ms + kMqttAnswerTimeoutMs;
        const long long left = until_ms - now_ms;
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {-1, 0, 0}};
        const int sock = run.socket_open ? run.api->socket(run.mosq) : -1;
        // The broker's input wakes the thread only where something waits for
        // it: the CONNACK, the stop, a full window. A reading's PUBACK is
        // read when the next reading wakes it: one wake-up per reading. A
        // broker that closes the connection (POLLRDHUP) wakes it at once.
        const bool awaiting = !connected || stopping || run.in_flight_count >= kHandoverWindow;
        if (sock >= 0)
            fds[1] = {
                sock,
                static_cast<short>(POLLRDHUP | (awaiting ? POLLIN : 0) | (run.api->want_write(run.mosq) ? POLLOUT : 0)),
                0};
        const int ready = poll(fds, sock >= 0 ? 2 : 1, left < 0 ? 0 : static_cast<int>(left) + 1);
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(wake_fd, &count, sizeof count);
        }
        serve_socket(sock >= 0 && ready > 0 ? fds[1].revents : static_cast<short>(0));
        cut_silent_connection();
    }
    const bool offline_acknowledged = run.offline_acknowledged;
    end_client();
    stop_result = offline_acknowledged ? 0 : 1;  // read after the join
    return nullptr;
}

// The password file read whole; its first line, without its line end, into
// password.
int read_password(const char *path, char *error, std::size_t size) {
    password[0] = '\0';
    if (path == nullptr) return 0;
    // O_NONBLOCK: a FIFO or a device in its place opens without waiting, to
    // be refused below.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return fail_start(error, size, "klx74b: cannot read the MQTT password file (--mqtt-password-file): %s\n",
                          std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail_start(error, size, "klx74b: the MQTT password file (--mqtt-password-file) is not a regular file\n");
    }
    // Up to one byte past the longest password and its line end: enough to
    // tell a first line that is too long.
    static char text[kMqttLongestPassword + 3];
    std::size_t have = 0;
    int read_error = 0;
    while (have < sizeof text) {
        const ssize_t n = read(fd, text + have, sizeof text - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_error = errno;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    close(fd);
    if (read_error != 0)
        return fail_start(error, size, "klx74b: cannot read the MQTT password file (--mqtt-password-file): %s\n",
                          std::strerror(read_error));
    std::size_t length = 0;
    while (length < have && text[length] != '\n' && text[length] != '\r') ++length;
    if (length == 0)
        return fail_start(error, size,
                          "klx74b: the MQTT password file (--mqtt-password-file) has an empty first line\n");
    if (length > kMqttLongestPassword)
        return fail_start(error, size,
                          "klx74b: the MQTT password file's first line (--mqtt-password-file) is longer than "
                          "MQTT's %zu bytes\n",
                          kMqttLongestPassword);
    if (std::memchr(text, '\0', length) != nullptr)
        return fail_start(error, size,
                          "klx74b: the MQTT password file (--mqtt-password-file) holds a NUL byte, which MQTT's "
                          "library cannot send\n");
    std::memcpy(password, text, length);
    password[length] = '\0';
    return 0;
}

int make_client(char *error, std::size_t size) {
    const char *why = nullptr;
    run = Run{};
    run.api = MOSQUITTO_Load(&why);
    if (run.api == nullptr)
        return fail_start(error, size, "klx74b: --mqtt needs %s (Debian's libmosquitto1): %s\n", kMosquittoLibrary,
                          why != nullptr ? why : "not loaded");
    MQTT_Topic_Name(settings, MQTT_Topic::Availability, 0, run.availability_topic, sizeof run.availability_topic);
    std::snprintf(run.client_id, sizeof run.client_id, "klx74b-%s", settings.id.data());
    // A clean session: nothing is subscribed, and what is in flight is
    // libmosquitto's to send again.
    run.mosq = run.api->create(run.client_id, true, nullptr);
    if (run.mosq == nullptr) return fail_start(error, size, "klx74b: MQTT: cannot make the client: out of memory\n");
    const MOSQUITTO_Api &api = *run.api;
    int rc = MOSQ_ERR_SUCCESS;
    if (settings.user[0] != '\0')
        rc = api.username_pw_set(run.mosq, settings.user.data(), password[0] != '\0' ? password : nullptr);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = api.will_set(run.mosq, run.availability_topic, sizeof kMqttOffline - 1, kMqttOffline, kMqttQos, true);
    if (rc == MOSQ_ERR_SUCCESS && settings.tls) {
        rc = api.int_option(run.mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (rc == MOSQ_ERR_SUCCESS) rc = api.tls_set(run.mosq, nullptr, kSystemCaPath, nullptr, nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        api.destroy(run.mosq);
        return fail_start(error, size, "klx74b: MQTT: cannot set the client up: %s\n", api.strerror(rc));
    }
    api.connect_callback_set(run.mosq, on_connect);
    api.disconnect_callback_set(run.mosq, on_disconnect);
    api.publish_callback_set(run.mosq, on_publish);
    api.log_callback_set(run.mosq, on_log);
    return 0;
}

int start_thread(char *error, std::size_t size) {
    // Every signal stays the caller's: the thread starts with all blocked.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const int rc = pthread_create(&run.thread, nullptr, serve, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (rc != 0) return fail_start(error, size, "klx74b: MQTT: cannot start its thread: %s\n", std::strerror(rc));
    return 0;
}

#endif

}  // namespace

int MQTT_Start(const MQTT_Config &config, char *error, std::size_t error_size) {
    if (running || abandoned) return fail_start(error, error_size, "klx74b: MQTT: the client runs already\n");
    if (MQTT_Validate(config, error, error_size) != 0) return -1;
#if KLX74B_HAVE_MOSQUITTO
    settings = config;
    if (read_password(settings.password_file, error, error_size) != 0) return -1;
    if (wake_fd < 0) wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return fail_start(error, error_size, "klx74b: MQTT: no eventfd: %s\n", std::strerror(errno));
    if (make_client(error, error_size) != 0) return -1;
    backlog.clear();
    acknowledged = 0;
    dropped = 0;
    attempts = 0;
    for (auto &newest : newest_reading_ms) newest = 0;
    undelivered = 0;
    {
        const PUBLISH_Lock lock(shared);
        notice_first = notice_count = 0;
        stop_asked = false;
        stop_result = 1;
    }
    running = true;
    if (start_thread(error, error_size) != 0) {
        running = false;
        run.api->destroy(run.mosq);
        return -1;
    }
    return 0;
#else
    return fail_start(error, error_size, "klx74b: --mqtt: this build has no MQTT (built without libmosquitto-dev)\n");
#endif
}

void MQTT_Publish(const PUBLISH_Reading &reading) {
    if (!running) return;
    const int sensor = MQTT_Sensor_Index(settings, reading.address);
    if (sensor < 0) return;
    if (reading.json[0] != '\0') {
        if (backlog.put(reading)) ++dropped;
    } else {
        // Made here once when the caller left it out.
        PUBLISH_Reading made = reading;
        PUBLISH_Result result;
        result.time = reading.time;
        result.address = reading.address;
        result.has_reading = true;
        result.raw = reading.raw;
        result.pressure_mpa = reading.pressure_mpa;
        PUBLISH_Json_Result(result, made.json.data(), made.json.size());
        if (backlog.put(made)) ++dropped;
    }
    newest_reading_ms[static_cast<std::size_t>(sensor)] = PUBLISH_Monotonic_Ms();
    wake();
}

int MQTT_Take_Notice(char *line, std::size_t size) {
    const PUBLISH_Lock lock(shared);
    if (notice_count == 0) return 0;
    if (size > 0) std::snprintf(line, size, "%s", notices[notice_first]);
    notice_first = (notice_first + 1) % kNoticeQueue;
    --notice_count;
    return 1;
}

MQTT_Status MQTT_Get_Status(void) {
    MQTT_Status status;
    status.running = running;
    status.connected = connected;
    status.backlog = backlog.size();
    status.acknowledged = acknowledged;
    status.dropped = dropped;
    status.attempts = attempts;
    status.undelivered = undelivered;
    return status;
}

int MQTT_Stop(int bound_ms) {
    if (!running) return 1;
    running = false;
#if KLX74B_HAVE_MOSQUITTO
    long long deadline_ms = PUBLISH_Monotonic_Ms() + bound_ms;
    {
        const PUBLISH_Lock lock(shared);
        stop_asked = true;
        stop_deadline_ms = deadline_ms;
    }
    wake();
    // A little past the thread's own deadline, for its last steps.
    deadline_ms += kJoinMarginMs;
    const timespec deadline{static_cast<time_t>(deadline_ms / 1000), static_cast<long>(deadline_ms % 1000) * 1000000L};
    if (pthread_clockjoin_np(run.thread, nullptr, CLOCK_MONOTONIC, &deadline) != 0) {
        // Held up in a name look-up or a connect that the bound cannot cut
        // short: it ends with the process.
        pthread_detach(run.thread);
        abandoned = true;
        return 1;
    }
    return stop_result;
#else
    (void)bound_ms;
    return 1;
#endif
}

// Readings to an MQTT broker, with Home Assistant's discovery.
//
// Topics, for a prefix P and an id I (MQTT_Default_Id's, as
// "pi4-ttySC1-3f09a2c4d1e8", or --mqtt-id's), with one sensor:
//   P/I/state         each reading, as the JSON object --json prints for it
//                     with pressure_kpa added (PUBLISH_Json_State), QoS 1,
//                     not retained
//   P/I/availability  the program's: "online" (retained) once connected;
//                     "offline" (retained) at a clean stop, and through the
//                     broker's last will when the program dies, the
//                     connection is lost, or a stop cannot say it in time
//   P/I/sensor_availability
//                     the sensor's: "online" (retained) while its last good
//                     reading is younger than MQTT_Config::stale_after_ms,
//                     "offline" (retained) once it is older, the program
//                     still online
//   homeassistant/sensor/I_pressure/config
//                     Home Assistant's discovery config, retained, sent once
//                     per connection (left out with --mqtt-no-discovery): the
//                     entity is available while both availability topics say
//                     "online", and its value expires after the staleness
//                     bound. Its device ("klx74b I") holds no bus address:
//                     the full cycle moves the sensor's address every cycle.
//
// With several sensors on the bus (MQTT_Config::sensors, two or more), each
// sensor at bus address A has topics, an entity and a device of its own,
// and the program's availability is the one above, for all of them:
//   P/I/A/state       its readings, as above (each carries "address":A)
//   P/I/A/sensor_availability
//                     its availability, as above: one sensor gone silent is
//                     shown unavailable while the others stay online
//   homeassistant/sensor/I_A_pressure/config
//                     its discovery config: unique_id "klx74b_I_A_pressure",
//                     available while P/I/availability and its own
//                     sensor_availability say "online"; its device
//                     ("klx74b I address A", identifier "klx74b_I_A") is the
//                     transmitter: each one on the bus is an instrument of
//                     its own (one per tank or pump), and a bus of several
//                     is only read, so its addresses stay put.
//
// libmosquitto (Debian's libmosquitto1) is loaded with dlopen by MQTT_Start
// only: a run without --mqtt maps neither it nor the TLS library under it.
//
// Threading: MQTT_Start starts one thread of this module, which alone calls
// libmosquitto (connects, reconnects after a pause that grows from 1 s to
// 60 s, sends, reads the acknowledgements). MQTT_Publish, MQTT_Take_Notice,
// MQTT_Get_Status and MQTT_Stop are called from one other thread, the
// measuring path's. MQTT_Publish only copies the reading into a fixed
// backlog under a lock that the module's thread holds for a copy at most,
// and wakes that thread: it never waits on the network or the broker. The
// thread starts with every signal blocked, so that signals (and a
// signalfd) stay the measuring thread's. It wakes once per reading; the
// broker's acknowledgement of one is read as the next one is sent, and a
// broker that closes the connection wakes it at once.
// Readings taken while the broker is away stay in the backlog, up to
// kMqttBacklogReadings (the oldest dropped beyond that), and go out once it
// is back, oldest first, each once: the broker's acknowledgement (QoS 1)
// takes a reading off; a reading sent but not acknowledged when the
// connection broke is sent again by libmosquitto on the next connection (a
// broker that had taken it before it broke may then pass it on twice, as QoS
// 1 allows). A connection that ends before the broker acknowledged anything
// on it (a broker that drops clients whose publishes it refuses) counts as
// a failed attempt: the pause grows. The module never prints: problems
// come out as lines for the caller to print (MQTT_Take_Notice).
#ifndef KLX74B_PUBLISH_MQTT_H
#define KLX74B_PUBLISH_MQTT_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "reading.h"

inline constexpr UWORD kMqttPort = 1883;     // mqtt://
inline constexpr UWORD kMqttTlsPort = 8883;  // mqtts://
// The topics' first levels when the URL names none.
inline constexpr char kMqttDefaultPrefix[] = "klx74b";
// Readings kept while the broker is away: an hour at the cycle's default
// 2 s (1800 readings), with room to spare.
inline constexpr std::size_t kMqttBacklogReadings = 2048;
// The pause before the next connection attempt: 1 s after a lost
// connection or the first failure, doubled after each further failure, 60 s
// at most.
inline constexpr long kMqttFirstPauseMs = 1000;
inline constexpr long kMqttLongestPauseMs = 60000;
// The sensors one client publishes with topics of their own: the bus's
// whole list (the app holds its list to this).
inline constexpr std::size_t kMqttMostSensors = 32;
// The QoS of every publish, and the availability topics' two words.
inline constexpr int kMqttQos = 1;
inline constexpr char kMqttOnline[] = "online";
inline constexpr char kMqttOffline[] = "offline";
// Bound of MQTT_Stop when the caller has no tighter one.
inline constexpr int kMqttStopBoundMs = 2000;
// How long the broker gets to take a connection (the TCP connect, then its
// CONNACK) and to acknowledge the oldest publish in flight, before the
// connection counts as failed or lost: a broker behind a dropped route is
// named after this, not after TCP's two minutes of retries.
inline constexpr int kMqttAnswerTimeoutMs = 10000;
// MQTT 3.1.1 sends the password with a 16-bit length.
inline constexpr std::size_t kMqttLongestPassword = 65535;
// The keep-alive interval asked of the broker: a connection that died
// silently (a cable pulled) is noticed within 1.5 times this.
inline constexpr int kMqttKeepAliveSeconds = 30;

struct MQTT_Config {
    bool tls = false;                     // mqtts://: TLS, the server checked against the system's CA store
    std::array<char, 254> host{};         // a name or an address; IPv6 without its brackets
    UWORD port = kMqttPort;               // the URL's, or the scheme's default
    std::array<char, 65> user{};          // mqtt://USER@host; empty: none
    std::array<char, 129> prefix{};       // the URL's path without its slashes; kMqttDefaultPrefix when none
    std::array<char, 65> id{};            // --mqtt-id, or MQTT_Default_Id
    const char *password_file = nullptr;  // --mqtt-password-file; read by MQTT_Start
    bool discovery = true;                // --mqtt-no-discovery sets false
    const char *version = nullptr;        // the program's version for the discovery config, or nullptr
    // A sensor whose last good reading is older than this is shown
    // unavailable (sensor_availability "offline", the config's
    // expire_after); 0: never.
    long stale_after_ms = 0;
    // A run of one reading (--once): what the broker did not take is not
    // kept for later, and the lines do not say it is.
    bool one_reading = false;
    // The bus addresses of the sensors read, in the order read: with two or
    // more, each its own topics and entity (see above); with one or none
    // (sensor_count 0), the one sensor's topics, whatever address its
    // readings carry.
    std::array<UBYTE, kMqttMostSensors> sensors{};
    std::size_t sensor_count = 0;
};

// Whether the config gives each sensor topics of its own: two or more.
inline bool MQTT_Per_Sensor(const MQTT_Config &config) { return config.sensor_count >= 2; }

// The sensor's index among the config's topics for a reading of the
// address: 0 with one sensor (or none), else its place in the list; -1 for
// an address not in the list.
int MQTT_Sensor_Index(const MQTT_Config &config, UBYTE address);

// The topics of the table above. The program's availability is one for
// all; the others are the sensor's at the index (MQTT_Sensor_Index's; 0
// with one sensor).
enum class MQTT_Topic { State, Availability, SensorAvailability, Discovery };

// Room for any topic and its NUL: the prefix, the id, an address and the
// longest last level.
inline constexpr std::size_t kMqttTopicSize = 256;

// The topic's name into out. Returns its length, without the NUL; 0 when
// it does not fit (out then empty).
std::size_t MQTT_Topic_Name(const MQTT_Config &config, MQTT_Topic topic, std::size_t sensor, char *out,
                            std::size_t size);

// Room for the longest discovery config and its NUL: the longest prefix
// and id, repeated in its topics and ids, and the version (1924 bytes at
// the most with a version of 90 characters).
inline constexpr std::size_t kMqttDiscoverySize = 2048;

// Home Assistant's discovery config for the sensor at the index: its
// entity, its availability (the program's and the sensor's), its device,
// the expiry after the staleness bound. Returns its length, without the
// NUL; 0 when it does not fit (out then empty).
std::size_t MQTT_Discovery_Config(const MQTT_Config &config, std::size_t sensor, char *out, std::size_t size);

// Reads mqtt://[user@]host[:port][/prefix] or mqtts://... into config (tls,
// host, port, user, prefix; the other fields left alone). host is a name
// (letters, digits, '-', '.', '_'), an IPv4 address or an IPv6 address in
// brackets; port 1 to 65535; prefix one or more topic levels of printable
// ASCII without '+', '#', '$', '"', '\\' or blanks, no empty level (a '$'
// topic is the broker's own; a wildcard cannot be published to). A query
// (?...) or a fragment (#...) is refused: it has no meaning here. A password in
// the URL (user:password@) is refused: it belongs in --mqtt-password-file,
// where the process list does not show it. Returns 0; or -1 with one line
// for standard error in error (with its newline, cut to size) and config
// unchanged.
int MQTT_Parse_Url(const char *url, MQTT_Config *config, char *error, std::size_t error_size);

// Sets config->id from --mqtt-id: 1 to 64 letters, digits, '-' or '_' (it
// is part of topic names and of Home Assistant's ids). Returns 0, or -1 with
// the line in error.
int MQTT_Set_Id(const char *id, MQTT_Config *config, char *error, std::size_t error_size);

// The id when --mqtt-id is not given: "<host name>-<device's file name>-<hash>",
// as "pi4-ttySC1-3f09a2c4d1e8" for host pi4 and /dev/ttySC1, the readable
// part with every character other than a letter, digit, '-' or '_' made '_'
// and cut to leave room for the hash; the hash (12 hex digits, 48 bits of
// FNV-1a) is of the machine id (the host name where there is none) and the
// device's whole stable name, so that two machines of one name, two
// adapters whose names differ only far in, or one file name in two folders
// get two ids, and a restart keeps it. Sets config->id.
void MQTT_Default_Id(const char *host_name, const char *machine_id, const char *stable_device, MQTT_Config *config);

// The machine's id: /etc/machine-id's first line (systemd's, stable across
// restarts), else /var/lib/dbus/machine-id's; an empty string when neither
// can be read. Reads at most size - 1 characters.
void MQTT_Machine_Id(char *out, std::size_t size);

// The device's stable name for the id: the link in /dev/serial/by-id that
// names the same device as device (a USB adapter's ttyUSB number changes
// with the order of plugging, its by-id name does not), else device as
// given. Into out, cut to size.
void MQTT_Stable_Device(const char *device, char *out, std::size_t size);

// Whether the config can be started: a host and an id set, a password file
// only with a user name (MQTT sends no password without one), no more
// sensors than kMqttMostSensors. Returns 0, or -1 with the line in error.
int MQTT_Validate(const MQTT_Config &config, char *error, std::size_t error_size);

// Reads the password file whole and takes its first line (without its line
// end), loads libmosquitto and starts the module's thread, which connects
// in the background: the call waits for no name look-up and no connection.
// The config is copied. Returns 0; or -1 with one line in error: the file
// not a regular file (a FIFO is never opened for reading in a way that
// could block), unreadable, empty, or its first line beyond
// kMqttLongestPassword; libmosquitto1 missing, or the thread not started.
// One client per process: a second start before MQTT_Stop fails, and so
// does any start after a stop that left the thread behind.
int MQTT_Start(const MQTT_Config &config, char *error, std::size_t error_size);

// Hands one reading over for its sensor's state topic; returns at once,
// broker or not (see the threading above). The state message is
// reading.json (the cycle's --json object) with pressure_kpa added; a
// reading whose json is empty gets it made here from its fields, once. The
// reading also counts as its sensor's newest for its availability. The
// readings of all sensors share the one backlog, each with its address; a
// reading of an address that a config of several sensors does not list is
// not published. Before MQTT_Start or after MQTT_Stop it does nothing.
// Fixed storage only, no heap.
void MQTT_Publish(const PUBLISH_Reading &reading);

// Room for the longest notice line and its NUL: the host name may take 253
// characters, and a line names it with the words around it.
inline constexpr std::size_t kMqttNoticeSize = 656;

// The next line about the broker for standard error, with its newline: a
// connection that fails (unreachable, not answering, refused, TLS), one
// that is lost or ends before the broker acknowledged anything, a full
// backlog, after such a line the first acknowledgement again, and at the
// stop the readings that were not delivered. One line per problem, not one
// per attempt. Returns 1 with the line
// in line (cut to size; kMqttNoticeSize holds any); 0 when there is none.
int MQTT_Take_Notice(char *line, std::size_t size);

struct MQTT_Status {
    bool running = false;            // between MQTT_Start and MQTT_Stop
    bool connected = false;          // the broker took the connection (CONNACK 0)
    std::size_t backlog = 0;         // readings not yet handed to the broker
    std::uint64_t acknowledged = 0;  // readings the broker acknowledged
    std::uint64_t dropped = 0;       // readings dropped from a full backlog
    std::uint64_t attempts = 0;      // connection attempts so far
    std::size_t undelivered = 0;     // after MQTT_Stop: readings the broker never acknowledged
};
MQTT_Status MQTT_Get_Status(void);

// Ends the client within bound_ms: hands over what is in the backlog,
// publishes "offline" once it is all acknowledged or a quarter of the bound
// is left, and waits for the broker's acknowledgements; then disconnects
// (the last will dropped) only when "offline" was acknowledged, and else
// closes the connection without a DISCONNECT, so that the broker's last
// will says "offline". Readings not acknowledged by then are counted
// (MQTT_Status::undelivered) and told in one line. Returns 0 when "offline"
// was acknowledged, 1 otherwise (no connection, or the bound ran out; a
// thread held up in a name look-up is left to end with the process).
int MQTT_Stop(int bound_ms = kMqttStopBoundMs);

// The pause before the next connection attempt after one of previous_ms (0:
// none before): kMqttFirstPauseMs, then doubled, kMqttLongestPauseMs at most.
long MQTT_Next_Pause_Ms(long previous_ms);

#endif

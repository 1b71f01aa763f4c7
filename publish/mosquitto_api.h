// libmosquitto's functions as this program uses them, loaded at run time
// with dlopen, so that a run without --mqtt maps neither the library nor the
// TLS library under it.
#ifndef KLX74B_PUBLISH_MOSQUITTO_API_H
#define KLX74B_PUBLISH_MOSQUITTO_API_H

#include <mosquitto.h>

// Debian's libmosquitto1: the soname of the library's 1.x and 2.x API.
inline constexpr char kMosquittoLibrary[] = "libmosquitto.so.1";

// Each as X(member, name of mosquitto_<name>), one a line.
// clang-format off
#define KLX74B_MOSQUITTO_FUNCTIONS(X) \
    X(create, new) \
    X(lib_init, lib_init) \
    X(destroy, destroy) \
    X(username_pw_set, username_pw_set) \
    X(will_set, will_set) \
    X(int_option, int_option) \
    X(tls_set, tls_set) \
    X(connect, connect) \
    X(disconnect, disconnect) \
    X(publish, publish) \
    X(socket, socket) \
    X(want_write, want_write) \
    X(loop_read, loop_read) \
    X(loop_write, loop_write) \
    X(loop_misc, loop_misc) \
    X(connect_callback_set, connect_callback_set) \
    X(disconnect_callback_set, disconnect_callback_set) \
    X(publish_callback_set, publish_callback_set) \
    X(log_callback_set, log_callback_set) \
    X(strerror, strerror)
// clang-format on

struct MOSQUITTO_Api {
#define KLX74B_MOSQUITTO_MEMBER(member, name) decltype(&mosquitto_##name) member = nullptr;
    KLX74B_MOSQUITTO_FUNCTIONS(KLX74B_MOSQUITTO_MEMBER)
#undef KLX74B_MOSQUITTO_MEMBER
};

// Loads the library (once; later calls return the same table) and looks up
// every function. Returns the table, or nullptr with dlerror's text in
// *why (valid until the next dl call).
const MOSQUITTO_Api *MOSQUITTO_Load(const char **why);

#endif

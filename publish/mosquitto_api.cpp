/*
 * Binds the library on the first successful call and hands out that same table afterwards. No lock
 * guards this state, so the first call must finish before another thread makes one.
 */
#include "mosquitto_api.h"

#include <dlfcn.h>

namespace {

constinit MOSQUITTO_Api api{};
constinit bool loaded = false;

}  // namespace

const MOSQUITTO_Api *MOSQUITTO_Load(const char **why) {
    if (loaded) return &api;
    // RTLD_LOCAL: its symbols stay its own; never closed, as its thread and
    // OpenSSL's handlers may outlive any use.
    void *library = dlopen(kMosquittoLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        *why = dlerror();
        return nullptr;
    }
    // Filled locally and copied to api only after every lookup and lib_init succeed: a failed call
    // leaves loaded false, and the next tries again.
    MOSQUITTO_Api table{};
#define KLX74B_MOSQUITTO_LOOKUP(member, name)                                                    \
    table.member = reinterpret_cast<decltype(table.member)>(dlsym(library, "mosquitto_" #name)); \
    if (table.member == nullptr) {                                                               \
        *why = dlerror();                                                                        \
        return nullptr;                                                                          \
    }
    // X(create, new), for one, sets table.create from mosquitto_new; the first missing symbol ends
    // the call.
    KLX74B_MOSQUITTO_FUNCTIONS(KLX74B_MOSQUITTO_LOOKUP)
#undef KLX74B_MOSQUITTO_LOOKUP
    if (table.lib_init() != MOSQ_ERR_SUCCESS) {
        *why = "mosquitto_lib_init failed";
        return nullptr;
    }
    api = table;
    loaded = true;
    return &api;
}

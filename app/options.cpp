#include "options.h"

#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view kSetAddress = "--set-address";
constexpr const char *kHint = "(klx74b --help tells what it takes)";

// The bus address in text: decimal digits only, no sign, no blank, within
// the device range; any longer number is out of range without being read to
// its end.
bool parse_device_address(std::string_view text, UBYTE *address) {
    if (text.empty()) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10U + static_cast<unsigned>(c - '0');
        if (value > kHighestDeviceAddress) return false;
    }
    if (value < kLowestDeviceAddress) return false;
    *address = static_cast<UBYTE>(value);
    return true;
}

APP_Command usage_error(APP_Command command, const char *what, std::string_view value = {}) {
    command.request = APP_Request::UsageError;
    // A value of any length: the line shows its start.
    const char *shown = value.empty() ? "" : value.data();
    std::snprintf(command.error.data(), command.error.size(), "klx74b: %s%.*s%s %s\n", what,
                  static_cast<int>(value.size() > 32 ? 32 : value.size()), shown, value.empty() ? "" : "\"", kHint);
    return command;
}

}  // namespace

APP_Command APP_Parse_Arguments(int argc, const char *const *argv) {
    APP_Command command;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h") return command.request = APP_Request::Help, command;
        if (word == "--version") return command.request = APP_Request::Version, command;
    }
    APP_Options &options = command.options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--read-only") {
            options.read_only = true;
        } else if (word == "--once") {
            options.once = true;
        } else if (word == "--json") {
            options.json = true;
        } else if (word == kSetAddress || word.starts_with("--set-address=")) {
            std::string_view value;
            if (word.size() > kSetAddress.size()) {
                value = word.substr(kSetAddress.size() + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            }
            if (value.empty()) return usage_error(command, "--set-address needs a bus address from 1 to 247");
            if (options.set_address != 0) return usage_error(command, "--set-address is given twice");
            if (!parse_device_address(value, &options.set_address))
                return usage_error(command, "--set-address takes a bus address from 1 to 247, not \"", value);
        } else {
            command.ignored = true;
        }
    }
    if (options.read_only && options.set_address != 0)
        return usage_error(command, "--read-only and --set-address exclude each other: one never writes");
    return command;
}

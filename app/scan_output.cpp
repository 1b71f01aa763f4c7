/*
 * Runs the bus scan for the program and shows its results as they come. scan turns the options
 * into a config, prints the plan, then gives SCAN_Run two callbacks that get the same ScanOutput
 * through their user pointer. One writes a line or JSON object for a device found, the other
 * redraws the progress bar on standard error. Both work on one SCAN_Bar, so the bar is blanked
 * before a device is written and again after the scan, before any closing message.
 */
#include "scan_output.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

#include "port_os.h"
#include "results.h"
#include "scan.h"

namespace app {

namespace {

// --scan's output: each device found, one line (with --json a JSON object
// instead), and on a terminal a progress bar on standard error, redrawn in
// place.
struct ScanOutput {
    Output &output;
    bool json = false;
    bool bar = false;
    // What the bar has on the screen now: draw and clear must share it, or the clear would not
    // know how much to blank.
    SCAN_Bar drawn{};
};

// The terminal's width in columns, or 0 where it does not tell.
std::size_t terminal_columns(int fd) {
    winsize size{};
    return ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

void clear_bar(ScanOutput &out, bool ended) {
    SCAN_Bar_Text blank{};
    SCAN_Bar_Clear(out.drawn, blank);
    // Empty when no bar is shown, so under --quiet or without a terminal nothing is written.
    if (blank[0] == '\0') return;
    if (ended)
        last_line(out.output, STDERR_FILENO, blank.data());
    else
        print(out.output, STDERR_FILENO, blank.data());
}

void scan_found(void *user, const SCAN_Found &found) {
    ScanOutput &out = *static_cast<ScanOutput *>(user);
    clear_bar(out, false);
    if (out.json) {
        char time[kJsonTimeSize];
        SCAN_Text members{};
        SCAN_Format_Json(found, members);
        JsonLine line{};
        const int length = std::snprintf(line.data(), line.size(), "{\"time\":\"%s\",%s}",
                                         PUBLISH_Format_Time(now_realtime(), time), members.data());
        if (length > 0) json_line(out.output, line, static_cast<std::size_t>(length));
        return;
    }
    SCAN_Text line{};
    SCAN_Format_Found(found, line);
    note(out.output, print(out.output, kConsoleFd, line.data()));
}

void scan_progress(void *user, const SCAN_Progress &progress) {
    ScanOutput &out = *static_cast<ScanOutput *>(user);
    if (!out.bar) return;
    // Asked again at each progress, so that the bar follows a terminal resized during the scan.
    out.drawn.columns = terminal_columns(STDERR_FILENO);
    SCAN_Bar_Text text{};
    SCAN_Bar_Draw(out.drawn, progress, PORT_Now_ms(), text);
    // Empty between redraws: after a draw at 1000 ms, progress at 1150 ms writes nothing.
    if (text[0] != '\0') print(out.output, STDERR_FILENO, text.data());
}

}  // namespace

End scan(Run &run, const APP_Options &options, const char *device, UBYTE *status) {
    const SCAN_Config config = SCAN_Config_Of(options, RTU_Current_Settings());
    SCAN_Text plan{};
    SCAN_Format_Plan(config, plan);
    // A plan that cannot be printed ends the run before SCAN_Run starts, with *status left as it
    // was.
    if (const End e = printed(run, print(run.out, STDERR_FILENO, plan.data())); e != End::Done) return e;
    ScanOutput out{run.out, options.json, !options.quiet && isatty(STDERR_FILENO) == 1};
    const SCAN_Result result = SCAN_Run(RTU_Default_Line(), device, config, {scan_found, scan_progress, &out});
    clear_bar(out, result.end != SCAN_End::Done);
    *status = result.found > 0 ? 0 : 1;
    switch (result.end) {
        case SCAN_End::Done:
            if (result.found == 0)
                print(run.out, STDERR_FILENO, "klx74b: no device answered on %s\n", run.device_path());
            return end_of(run.out.end);
        case SCAN_End::Stopped: return End::Stopped;
        case SCAN_End::Expired: return End::Expired;
        case SCAN_End::PortLost: run.last_outcome = result.answer; return End::PortLost;
        case SCAN_End::OpenFailed:
            print(run.out, STDERR_FILENO, "klx74b: cannot open %s at %u %s: %s\n", run.device_path(),
                  static_cast<unsigned>(result.failed_setting.baud), SCAN_Format_Name(result.failed_setting.parity),
                  result.why);
            return End::Failed;
    }
    // Reached only with a value outside the enum, as each SCAN_End returns above.
    return End::Failed;
}

}  // namespace app

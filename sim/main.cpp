// klx74b-sim: a simulated KLX74B pressure transmitter, a Modbus RTU slave on
// a pseudo-terminal or a real serial device.
#include <array>
#include <csignal>
#include <cstdio>
#include <string>

#include "faults.h"
#include "line.h"
#include "log.h"
#include "options.h"
#include "slave.h"

#ifndef KLX74B_VERSION
#error "KLX74B_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace {

// Exit statuses: 1 when the line cannot be served or fails, 2 for a command
// line at fault or a link that another simulator serves.
constexpr int kLineFailed = 1;
constexpr int kUsageError = 2;

volatile std::sig_atomic_t stop_requested = 0;
void on_stop(int /*signo*/) { stop_requested = 1; }

// The signals that stop the simulator: Ctrl-C, a plain kill, a closed
// terminal. They set the stop flag, and stay blocked but while the line waits,
// so that a stop is never lost between a look at the flag and a wait.
constexpr std::array kStopSignals = {SIGINT, SIGTERM, SIGHUP};

sim::Stop install_stop_handlers() {
    sim::Stop stop{&stop_requested, {}};
    struct sigaction action {};
    action.sa_handler = on_stop;  // no SA_RESTART: the waits return
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signo : kStopSignals) {
        sigaction(signo, &action, nullptr);
        sigaddset(&stops, signo);
    }
    std::signal(SIGPIPE, SIG_IGN);
    sigprocmask(SIG_BLOCK, &stops, &stop.while_waiting);
    for (const int signo : kStopSignals) sigdelset(&stop.while_waiting, signo);
    return stop;
}

}  // namespace

int main(int argc, char **argv) {
    const sim::CommandLine command = sim::parse_command_line(argc, argv);
    if (command.ask == sim::CommandLine::Ask::kHelp) {
        std::fputs(sim::usage(), stdout);
        return 0;
    }
    if (command.ask == sim::CommandLine::Ask::kVersion) {
        std::printf("klx74b-sim %s\n", KLX74B_VERSION);
        return 0;
    }
    if (command.ask == sim::CommandLine::Ask::kError) {
        std::fprintf(stderr, "klx74b-sim: %s\nTry 'klx74b-sim --help'.\n", command.error.c_str());
        return kUsageError;
    }
    const sim::Options &options = command.options;
    const sim::Log log(options.quiet);
    const sim::Stop stop = install_stop_handlers();

    sim::Line line(options.baud, log, stop);
    std::string error;
    const sim::Line::Opened opened =
        options.pty_link.empty() ? line.open_device(options.device, &error) : line.open_pty(options.pty_link, &error);
    if (opened != sim::Line::Opened::kServing) {
        std::fprintf(stderr, "klx74b-sim: %s\n", error.c_str());
        return opened == sim::Line::Opened::kRefused ? kUsageError : kLineFailed;
    }
    sim::Faults faults(options.faults);
    sim::Slave slave(options.slave);
    log.line("serving", line.served() + (options.pty_link.empty() ? "" : " as " + options.pty_link) + " at address " +
                            std::to_string(slave.address()) + ", " + std::to_string(options.baud) + " baud");

    while (const auto request = line.next_request()) {
        std::string why;
        auto answer = slave.handle(request->bytes, &why);
        log.frame("rx", request->bytes, answer ? "" : why);
        if (!answer || !faults.apply(&*answer, log)) continue;
        if (!(options.line_timing ? line.send_paced(*answer, *request) : line.send(*answer, *request))) {
            log.frame("dropped", *answer, "the master hung up");
            continue;
        }
        log.frame("tx", *answer, why);
    }
    log.line("stopped", "address " + std::to_string(slave.address()));
    return line.failed() ? kLineFailed : 0;
}

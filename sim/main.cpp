// klx74b-sim: a simulated KLX74B pressure transmitter, a Modbus RTU slave on
// a pseudo-terminal or a real serial device.
#include <array>
#include <csignal>
#include <cstdio>
#include <string>

#include "bus.h"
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

// The parity as the serving line names it: nothing for none.
std::string parity_named(sim::Parity parity) {
    return parity == sim::Parity::kNone ? "" : parity == sim::Parity::kEven ? ", parity even" : ", parity odd";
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

    sim::Line line(options.baud, options.parity, log, stop);
    std::string error;
    const sim::Line::Opened opened =
        options.pty_link.empty() ? line.open_device(options.device, &error) : line.open_pty(options.pty_link, &error);
    if (opened != sim::Line::Opened::kServing) {
        std::fprintf(stderr, "klx74b-sim: %s\n", error.c_str());
        return opened == sim::Line::Opened::kRefused ? kUsageError : kLineFailed;
    }
    sim::Bus bus(sim::sensors(options));
    const auto at = [&] { return (bus.size() == 1 ? "address " : "addresses ") + bus.addresses(); };
    log.line("serving", line.served() + (options.pty_link.empty() ? "" : " as " + options.pty_link) + " at " + at() +
                            ", " + std::to_string(options.baud) + " baud" + parity_named(options.parity));

    while (const auto request = line.next_request()) {
        // A master at another speed or parity sends noise as far as the
        // sensors can tell, and gets none of their answers.
        if (!options.any_master && !line.master_matches()) {
            log.frame("rx", request->bytes, "the master's line is at another speed or parity: no answer");
            continue;
        }
        const std::optional<sim::Reply> reply = bus.answer(request->bytes, log);
        if (!reply) continue;
        const bool sent = options.line_timing ? line.send_paced(reply->bytes, *request, reply->late)
                                              : line.send(reply->bytes, *request, reply->late);
        if (!sent) {
            log.frame("dropped", reply->bytes, "the master hung up");
            continue;
        }
        log.frame("tx", reply->bytes, reply->why);
    }
    log.line("stopped", at());
    return line.failed() ? kLineFailed : 0;
}

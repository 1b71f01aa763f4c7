// klx74b-sim: a simulated KLX74B pressure transmitter, a Modbus RTU slave on
// a pseudo-terminal or a real serial device.
#include <csignal>
#include <cstdio>
#include <string>

#include "faults.h"
#include "line.h"
#include "log.h"
#include "options.h"
#include "slave.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_stop(int /*signo*/) { stop_requested = 1; }

void install_stop_handlers() {
    struct sigaction stop {};
    stop.sa_handler = on_stop;  // no SA_RESTART: poll and sleeps return
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char **argv) {
    const sim::CommandLine command = sim::parse_command_line(argc, argv);
    if (command.ask == sim::CommandLine::Ask::kHelp) {
        std::fputs(sim::usage(), stdout);
        return 0;
    }
    if (command.ask == sim::CommandLine::Ask::kError) {
        std::fprintf(stderr, "klx74b-sim: %s\n%s", command.error.c_str(), sim::usage());
        return 2;
    }
    const sim::Options &options = command.options;
    const sim::Log log(options.quiet);
    install_stop_handlers();

    sim::Line line(options.baud, log, stop_requested);
    std::string error;
    const bool open =
        options.pty_link.empty() ? line.open_device(options.device, &error) : line.open_pty(options.pty_link, &error);
    if (!open) {
        std::fprintf(stderr, "klx74b-sim: %s\n", error.c_str());
        return 1;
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
        if (options.line_timing)
            line.send_paced(*answer, *request);
        else
            line.send(*answer);
        log.frame("tx", *answer, why);
    }
    log.line("stopped", "address " + std::to_string(slave.address()));
    return 0;
}

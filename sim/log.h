// The simulator's log on standard error: one line per event, each with the
// local time to the millisecond, what happened, and the details; frames as
// blank-separated hex.
#ifndef KLX74B_SIM_LOG_H
#define KLX74B_SIM_LOG_H

#include <string>

#include "slave.h"

namespace sim {

class Log {
public:
    // A quiet log writes nothing.
    explicit Log(bool quiet) : quiet_(quiet) {}
    // "HH:MM:SS.mmm what text".
    void line(const char *what, const std::string &text) const;
    // The bytes in hex, then the note in parentheses when there is one.
    void frame(const char *what, const Bytes &bytes, const std::string &note = {}) const;

private:
    bool quiet_;
};

}  // namespace sim

#endif

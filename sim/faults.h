// Faults on demand: what the simulated sensor does wrong to an answer it has
// made, as the command line asks.
//
// Each fault strikes every Nth time it is asked, or, with a seed, once in N
// at random; the same seed draws the junk and the altered bytes, so a seeded
// run repeats exactly. A new fault is one more count in FaultSettings, one
// more Fault in Faults and one more step in Faults::apply. The timing faults
// (an answer late, bytes trailing it) strike every answer, or the first N.
#ifndef KLX74B_SIM_FAULTS_H
#define KLX74B_SIM_FAULTS_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

#include "log.h"
#include "slave.h"

namespace sim {

// How often each fault strikes: 0 never, N every Nth answer (the echo
// faults: every Nth echo of a write the sensor has taken).
struct FaultSettings {
    unsigned corrupt_every = 0;       // one CRC byte altered
    unsigned stray_every = 0;         // three junk bytes ahead of the answer
    unsigned silent_every = 0;        // no answer at all
    unsigned silent_first = 0;        // no answer to the first N requests
    unsigned foreign_every = 0;       // another device's address, with its CRC
    unsigned lose_echo_every = 0;     // the write taken, its echo lost on the line
    unsigned garble_echo_every = 0;   // the write taken, one byte of its echo altered
    unsigned late_ms = 0;             // each answer begins this long after the request
    unsigned late_for = 0;            // ... only the first N answers (0: every one)
    unsigned trailing = 0;            // this many bytes follow each answer
    std::uint8_t trailing_value = 0;  // ... each of this value (an idle pair lets go as 0x00)
    bool seeded = false;              // strike at random, from the seed
    unsigned seed = 0;
};

// One fault's count: strikes() is true every Nth call, or, given a random
// source, with a chance of one in N.
class Fault {
public:
    Fault(unsigned every, std::mt19937 *random) : every_(every), random_(random) {}
    bool strikes();

private:
    unsigned every_;
    std::mt19937 *random_;
    unsigned count_ = 0;
};

class Faults {
public:
    explicit Faults(const FaultSettings &settings);
    Faults(const Faults &) = delete;  // the faults point at this object's random source
    Faults &operator=(const Faults &) = delete;

    // Applies the faults that strike to the answer and logs each one; false
    // when the request is to be left unanswered.
    bool apply(Bytes *answer, const Log &log);
    // How long after the request the answer that apply() has just let go
    // begins, when it is late; nothing for one in time. Counts the answers
    // for late_for.
    std::optional<std::chrono::milliseconds> lateness();

private:
    std::mt19937 random_;
    unsigned silent_first_;
    unsigned late_ms_;
    unsigned late_left_;  // late answers still to come; kEveryAnswer for all
    unsigned trailing_;
    std::uint8_t trailing_value_;
    Fault silent_;
    Fault lose_echo_;
    Fault foreign_;
    Fault garble_echo_;
    Fault corrupt_;
    Fault stray_;
};

}  // namespace sim

#endif

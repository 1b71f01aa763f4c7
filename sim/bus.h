// The sensors on the simulator's line: one, or several on one pair as a
// multi-drop RS485 bus has them, each with its own address, value and
// faults. A request reaches every sensor; the one it is for answers. The
// address query at 0xFF is for every sensor at once: where more than one
// answers, their drivers meet on the pair and the master receives the
// answers mixed, as a collision gives them (mixed()).
#ifndef KLX74B_SIM_BUS_H
#define KLX74B_SIM_BUS_H

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "faults.h"
#include "log.h"
#include "slave.h"

namespace sim {

// One sensor on the bus: how it answers, what it does wrong, and whether it
// answers at all.
struct SensorSettings {
    SlaveSettings slave;
    FaultSettings faults;
    bool silent = false;  // never answers (a dead or unpowered sensor)
};

// What goes back on the line for one request: the bytes, how late they
// begin, and for the log what was done.
struct Reply {
    Bytes bytes;
    std::optional<std::chrono::milliseconds> late;
    std::string why;
};

// Answers that several sensors send at once, as the master receives them:
// each byte the AND of the bytes sent in its place (characters aligned, as
// every sensor answers a turnaround after the same request). On the pair a
// driven 0 (space) wins over the idle and driven 1 (mark) in most such
// fights, and a UART samples what wins; the frame that results rarely has a
// good CRC. The longest answer's tail goes on alone.
Bytes mixed(const std::vector<Bytes> &answers);

class Bus {
public:
    // At least one sensor; their addresses are distinct.
    explicit Bus(const std::vector<SensorSettings> &sensors);

    // The reply to one request, or nothing when no sensor answers. Logs the
    // request ("rx", with why there is no answer when there is none) and
    // each fault that strikes.
    std::optional<Reply> answer(std::span<const std::uint8_t> request, const Log &log);

    // The sensors' addresses as they are now, in order: "5", or "3, 7, 12".
    std::string addresses() const;
    std::size_t size() const { return sensors_.size(); }

private:
    struct Sensor {
        Slave slave;
        std::unique_ptr<Faults> faults;  // Faults stays where it is: it points at its own random source
        bool silent;
    };
    std::vector<Sensor> sensors_;
};

}  // namespace sim

#endif

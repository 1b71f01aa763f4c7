/*
 * Passes each request to the simulated sensors and builds the one reply that goes back on the
 * line. Slave::handle makes a sensor's answer or gives the reason there is none, then that
 * sensor's Faults may alter, drop or delay it. With several sensors this takes two passes: the
 * first collects the answers, the second applies the faults and merges what is left.
 */
#include "bus.h"

#include <algorithm>
#include <iterator>

namespace sim {

// Two answers 03 0F and 05 give 01 0F: 03 AND 05 is 01, and 0F has no partner.
Bytes mixed(const std::vector<Bytes> &answers) {
    Bytes line;
    for (const Bytes &answer : answers) {
        for (std::size_t i = 0; i < answer.size(); ++i) {
            if (i < line.size())
                line[i] &= answer[i];
            else
                line.push_back(answer[i]);
        }
    }
    return line;
}

Bus::Bus(const std::vector<SensorSettings> &sensors) {
    sensors_.reserve(sensors.size());
    std::ranges::transform(sensors, std::back_inserter(sensors_), [](const SensorSettings &s) {
        return Sensor{Slave(s.slave), std::make_unique<Faults>(s.faults), s.silent};
    });
}

std::string Bus::addresses() const {
    std::string list;
    for (const Sensor &s : sensors_) list += (list.empty() ? "" : ", ") + std::to_string(s.slave.address());
    return list;
}

std::optional<Reply> Bus::answer(std::span<const std::uint8_t> request, const Log &log) {
    const Bytes frame(request.begin(), request.end());
    if (sensors_.size() == 1) {
        // One sensor: its own words in the log, as it has always logged them.
        Sensor &s = sensors_.front();
        std::string why;
        // A silent sensor handles the request too; only its answer is held back.
        std::optional<Bytes> made = s.slave.handle(request, &why);
        if (made && s.silent) why = "the sensor is silent: no answer";
        log.frame("rx", frame, made && !s.silent ? "" : why);
        // The order matters: a request that gets no answer must not use up a fault's count, and
        // lateness() counts only answers that apply() let go.
        if (!made || s.silent || !s.faults->apply(&*made, log)) return std::nullopt;
        return Reply{std::move(*made), s.faults->lateness(), why};
    }
    // Every sensor hears the request; the log names the ones that answer.
    struct Heard {
        Sensor *sensor;
        Bytes answer;
        std::string why;
    };
    std::vector<Heard> heard;
    // Why none answers: what the sensor addressed says, or what all say.
    std::string why_none =
        request.empty() ? "" : "for address " + std::to_string(request[0]) + ", no sensor's: no answer";
    for (Sensor &s : sensors_) {
        std::string why;
        // Taken before handle(), since an address write changes the address: a move from 3 to 7 is
        // logged as "at 3".
        const std::string at = "at " + std::to_string(s.slave.address()) + ": ";
        const bool addressed = !request.empty() && request[0] == s.slave.address();
        std::optional<Bytes> made = s.slave.handle(request, &why);
        if (made && s.silent) why = "the sensor is silent: no answer";
        if (made && !s.silent)
            heard.push_back({&s, std::move(*made), at + why});
        else if (addressed || why.rfind("bad CRC", 0) == 0)
            why_none = (addressed ? at : "") + why;
    }
    if (heard.empty()) {
        log.frame("rx", frame, why_none);
        return std::nullopt;
    }
    // Logged before the faults run, so that their lines follow the request's.
    log.frame("rx", frame);
    std::vector<Bytes> answers;
    std::optional<std::chrono::milliseconds> late;
    std::string why;
    for (Heard &h : heard) {
        // A lost answer takes no part in the collision; a single survivor arrives unmixed.
        if (!h.sensor->faults->apply(&h.answer, log)) continue;
        // In a collision the latest answer sets when the mixed bytes begin.
        if (const auto l = h.sensor->faults->lateness(); l && (!late || *l > *late)) late = l;
        why += (why.empty() ? "" : "; ") + h.why;
        answers.push_back(std::move(h.answer));
    }
    if (answers.empty()) return std::nullopt;
    if (answers.size() > 1) why = std::to_string(answers.size()) + " answers at once, mixed on the line (" + why + ")";
    return Reply{mixed(answers), late, why};
}

}  // namespace sim

#include "faults.h"

#include <algorithm>
#include <string>

#include "CrcFrame.h"

namespace sim {

namespace {
constexpr std::size_t kStrayBytes = 3;
constexpr unsigned kEveryAnswer = ~0U;
}  // namespace

bool Fault::strikes() {
    // An N of 0 would divide by zero below and give the distribution an empty range.
    if (every_ == 0) return false;
    if (random_ != nullptr) return std::uniform_int_distribution<unsigned>(1, every_)(*random_) == 1;
    // Counts before testing: with N = 3 the calls count 1, 2, 3, and the third strikes.
    return ++count_ % every_ == 0;
}

Faults::Faults(const FaultSettings &settings)
    : random_(settings.seed),
      silent_first_(settings.silent_first),
      late_ms_(settings.late_ms),
      late_left_(settings.late_for == 0 ? kEveryAnswer : settings.late_for),
      trailing_(settings.trailing),
      trailing_value_(settings.trailing_value),
      silent_(settings.silent_every, settings.seeded ? &random_ : nullptr),
      lose_echo_(settings.lose_echo_every, settings.seeded ? &random_ : nullptr),
      foreign_(settings.foreign_every, settings.seeded ? &random_ : nullptr),
      garble_echo_(settings.garble_echo_every, settings.seeded ? &random_ : nullptr),
      corrupt_(settings.corrupt_every, settings.seeded ? &random_ : nullptr),
      stray_(settings.stray_every, settings.seeded ? &random_ : nullptr) {}

bool Faults::apply(Bytes *answer, const Log &log) {
    if (silent_first_ > 0) {
        --silent_first_;
        log.line("fault", "request left unanswered");
        return false;
    }
    if (silent_.strikes()) {
        log.line("fault", "request left unanswered");
        return false;
    }
    // The echo faults: the sensor has moved to the new address already, only
    // the master does not learn it.
    const bool echo = is_write_echo(*answer);
    if (echo && lose_echo_.strikes()) {
        log.line("fault", "write taken, echo lost");
        return false;
    }
    if (foreign_.strikes()) {
        // Another device's address, and a CRC that matches it.
        (*answer)[0] = static_cast<std::uint8_t>((*answer)[0] + 1U + random_() % 250U);
        write_crc(*answer);
        log.line("fault", "answer from address " + std::to_string((*answer)[0]));
    }
    if (echo && garble_echo_.strikes()) {
        // After the foreign fault, whose new CRC would hide it.
        const std::size_t which = random_() % (answer->size() - kCrcLength);
        (*answer)[which] = static_cast<std::uint8_t>((*answer)[which] ^ (1U + random_() % 255U));
        log.line("fault", "write taken, echo garbled");
    }
    if (corrupt_.strikes()) {
        const std::size_t which = answer->size() - 1 - (random_() & 1U);  // one of the two CRC bytes
        (*answer)[which] = static_cast<std::uint8_t>((*answer)[which] ^ (1U + random_() % 255U));
        log.line("fault", "CRC altered");
    }
    if (stray_.strikes()) {
        Bytes junk(kStrayBytes);
        std::ranges::generate(junk, [&] { return static_cast<std::uint8_t>(random_()); });
        answer->insert(answer->begin(), junk.begin(), junk.end());
        log.line("fault", "three junk bytes ahead");
    }
    if (trailing_ > 0) {
        // After the answer's CRC, as a driver that lets go of an unbiased
        // pair gives them: the frame is whole, the line not yet silent.
        answer->insert(answer->end(), trailing_, trailing_value_);
        log.line("fault", std::to_string(trailing_) + " trailing bytes");
    }
    return true;
}

std::optional<std::chrono::milliseconds> Faults::lateness() {
    if (late_ms_ == 0 || late_left_ == 0) return std::nullopt;
    if (late_left_ != kEveryAnswer) --late_left_;
    return std::chrono::milliseconds(late_ms_);
}

}  // namespace sim

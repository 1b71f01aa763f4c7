// The MQTT client's backlog: readings waiting for the broker, oldest first,
// in fixed storage. A full backlog drops its oldest reading for the new one:
// what is kept is the latest stretch of readings.
//
// One thread puts (the measuring path), another takes (the client's); the
// lock is held for a copy only.
#ifndef KLX74B_PUBLISH_BACKLOG_H
#define KLX74B_PUBLISH_BACKLOG_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "lock.h"

#include "reading.h"

template <std::size_t Capacity>
class PUBLISH_Backlog {
public:
    // Adds the reading as the newest. Returns true when the backlog was full
    // and its oldest reading was dropped for it.
    bool put(const PUBLISH_Reading &reading) {
        const PUBLISH_Lock lock(mutex_);
        const bool full = newest_ - oldest_ == Capacity;
        if (full) ++oldest_;
        slots_[newest_ % Capacity] = reading;
        ++newest_;
        return full;
    }
    // Copies the oldest reading out, leaving it in; its sequence number goes
    // to *sequence. Returns false when empty.
    bool peek(PUBLISH_Reading *reading, std::uint64_t *sequence) const {
        const PUBLISH_Lock lock(mutex_);
        if (newest_ == oldest_) return false;
        *reading = slots_[oldest_ % Capacity];
        *sequence = oldest_;
        return true;
    }
    // Removes the oldest reading if it is still the one peek gave as sequence
    // (a full backlog may have dropped it meanwhile). Returns whether it did.
    bool drop(std::uint64_t sequence) {
        const PUBLISH_Lock lock(mutex_);
        if (newest_ == oldest_ || oldest_ != sequence) return false;
        ++oldest_;
        return true;
    }
    std::size_t size() const {
        const PUBLISH_Lock lock(mutex_);
        return static_cast<std::size_t>(newest_ - oldest_);
    }
    void clear() {
        const PUBLISH_Lock lock(mutex_);
        oldest_ = newest_;
    }

private:
    mutable pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    std::array<PUBLISH_Reading, Capacity> slots_{};
    std::uint64_t oldest_ = 0;  // sequence number of the oldest reading kept
    std::uint64_t newest_ = 0;  // the next reading's
};

#endif

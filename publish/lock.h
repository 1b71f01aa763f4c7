// What the publishing threads share, on pthreads and the monotonic clock
// directly: the program links no C++ library, and these keep it so.
#ifndef KLX74B_PUBLISH_LOCK_H
#define KLX74B_PUBLISH_LOCK_H

#include <ctime>

#include <pthread.h>

// The mutex held for the scope.
class PUBLISH_Lock {
public:
    explicit PUBLISH_Lock(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~PUBLISH_Lock() { pthread_mutex_unlock(&mutex_); }
    PUBLISH_Lock(const PUBLISH_Lock &) = delete;
    PUBLISH_Lock &operator=(const PUBLISH_Lock &) = delete;

private:
    pthread_mutex_t &mutex_;
};

// CLOCK_MONOTONIC in milliseconds.
inline long long PUBLISH_Monotonic_Ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

#endif

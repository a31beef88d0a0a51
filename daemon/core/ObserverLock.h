#pragma once

#include <pthread.h>

namespace mossfeather {

// Reader-writer lock that a thread already holding it shared may take shared again, even
// while a writer waits (observers call back into their notifier from inside a
// notification). Backed by a reader-preferring pthread rwlock. Debug builds abort when a
// thread asks for it exclusively while it holds it shared, which would deadlock.
class ObserverLock {
public:
    ObserverLock();
    ~ObserverLock();
    ObserverLock(const ObserverLock&) = delete;
    ObserverLock& operator=(const ObserverLock&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

    // Shared holds of this lock by the calling thread.
    int SharedHoldsOfThisThread() const;

private:
    pthread_rwlock_t lock_;
};

}  // namespace mossfeather

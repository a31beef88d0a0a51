/*
 * Provides a reader-writer lock over a pthread rwlock, plus a thread-local map that counts how
 * many shared holds the calling thread has on each lock object. lock_shared raises the count after
 * acquiring, and unlock_shared lowers it before releasing. The debug-only check in lock reads that
 * count. Every failure to initialise or acquire prints a notice and aborts.
 */
#include "daemon/core/ObserverLock.h"

#include <cstdlib>
#include <unordered_map>

#include "platform/Debug.h"

namespace mossfeather {

namespace {

// Per-thread count of shared holds, per lock.
thread_local std::unordered_map<const ObserverLock*, int> sharedHolds;

[[noreturn]] void Fatal(const char* what) {
    platform::NoticePrintf(platform::NoticeLevel::Error, "ObserverLock: %s", what);
    std::abort();
}

}  // namespace

ObserverLock::ObserverLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // Readers go first even while a writer waits: that is what makes re-entry safe.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_READER_NP);
    // The attributes are destroyed only after a successful init; on failure Fatal aborts first.
    if (pthread_rwlock_init(&lock_, &attributes) != 0) {
        Fatal("cannot initialise");
    }
    pthread_rwlockattr_destroy(&attributes);
}

ObserverLock::~ObserverLock() {
    pthread_rwlock_destroy(&lock_);
}

void ObserverLock::lock() {
#ifndef NDEBUG
    if (SharedHoldsOfThisThread() > 0) {
        Fatal("exclusive request by a thread that holds the lock shared");
    }
#endif
    if (pthread_rwlock_wrlock(&lock_) != 0) {
        Fatal("exclusive lock failed");
    }
}

void ObserverLock::unlock() {
    pthread_rwlock_unlock(&lock_);
}

void ObserverLock::lock_shared() {
    if (pthread_rwlock_rdlock(&lock_) != 0) {
        Fatal("shared lock failed");
    }
    ++sharedHolds[this];
}

void ObserverLock::unlock_shared() {
    auto it = sharedHolds.find(this);
    // A release with no recorded hold still unlocks. The entry is erased at zero, so the map keeps
    // no keys for locks the thread no longer holds.
    if (it != sharedHolds.end() && --it->second == 0) {
        sharedHolds.erase(it);
    }
    pthread_rwlock_unlock(&lock_);
}

int ObserverLock::SharedHoldsOfThisThread() const {
    auto it = sharedHolds.find(this);
    return it == sharedHolds.end() ? 0 : it->second;
}

}  // namespace mossfeather

/*
 * Implements a virtual clock and a scheduler that runs tasks only when a test asks. Tasks sit in a
 * multimap keyed by due time and then id, so tasks due at the same moment run in the order they
 * were queued. RunOneDue takes the earliest task, moves the clock forward to its due time and runs
 * it on the calling thread with the lock released. Cancel and RunOneDue share running_ and a
 * condition variable, so a cancel from another thread can wait for a task already running.
 */
#include "platform/testing/ManualScheduler.h"

namespace mossfeather::platform::testing {

TimePoint VirtualClock::Now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void VirtualClock::Set(TimePoint now) {
    std::lock_guard lock(mutex_);
    now_ = now;
}

void VirtualClock::Advance(Duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
}

bool ManualScheduler::Post(std::function<void()> task) {
    // Delay zero; false only once Shutdown has run, because 0 is never a valid id.
    return RunAfter(Duration::zero(), std::move(task)) != 0;
}

TimerId ManualScheduler::RunAfter(Duration delay, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopped_) {
        // Ids start at 1, so 0 can only mean refused.
        return 0;
    }
    const TimerId id = nextId_++;
    queue_.emplace(std::make_pair(clock_.Now() + delay, id), Task{id, std::move(task)});
    return id;
}

bool ManualScheduler::Cancel(TimerId id) {
    std::unique_lock lock(mutex_);
    // A linear scan, because the map is keyed by due time rather than by id.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->second.id == id) {
            queue_.erase(it);
            return true;
        }
    }
    // A task already running on another thread is waited for before false is returned. On the
    // running thread itself there is no wait, so a task can cancel itself without deadlock.
    if (running_ == id && runner_ != std::this_thread::get_id()) {
        finished_.wait(lock, [&] { return running_ != id; });
    }
    return false;
}

bool ManualScheduler::RunOneDue(TimePoint limit) {
    Task task;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty() || queue_.begin()->first.first > limit) {
            return false;
        }
        auto it = queue_.begin();
        // The clock only moves forward. A task whose due time has already passed runs at the
        // current time.
        if (it->first.first > clock_.Now()) {
            clock_.Set(it->first.first);
        }
        task = std::move(it->second);
        queue_.erase(it);
        running_ = task.id;
        runner_ = std::this_thread::get_id();
    }
    // Runs without the lock, so the task may post, cancel or query the scheduler.
    task.fn();
    std::lock_guard lock(mutex_);
    running_ = 0;
    finished_.notify_all();
    return true;
}

int ManualScheduler::RunPending() {
    int ran = 0;
    // Each round reads the current time again, so tasks that due tasks queue with zero delay run
    // in the same call.
    while (RunOneDue(clock_.Now())) {
        ++ran;
    }
    return ran;
}

int ManualScheduler::AdvanceBy(Duration by) {
    const TimePoint target = clock_.Now() + by;
    int ran = 0;
    while (RunOneDue(target)) {
        ++ran;
    }
    // The clock ends at the target even when no timer was due. For example, AdvanceBy(10ms) with
    // one timer at +4ms sets the clock to 4ms for that timer, then to 10ms.
    if (clock_.Now() < target) {
        clock_.Set(target);
    }
    return ran;
}

std::size_t ManualScheduler::Queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void ManualScheduler::Shutdown() {
    // Declared before the lock, so the dropped tasks are destroyed after the mutex is released.
    decltype(queue_) dropped;
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
}

void VirtualSleeper::SleepFor(Duration duration) {
    {
        std::lock_guard lock(mutex_);
        slept_ += duration;
    }
    // The recorded total grows even if the scheduler runs nothing. Timers due within the sleep run
    // here on the sleeping thread.
    scheduler_.AdvanceBy(duration);
}

Duration VirtualSleeper::Slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
}

}  // namespace mossfeather::platform::testing

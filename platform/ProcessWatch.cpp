/*
 * Polls a process table on a scheduler timer and reports which processes of the watched names
 * appeared or vanished. Start takes the names once, records a baseline and schedules Poll. Each
 * Poll diffs a fresh scan against known_, calls the callbacks outside the lock, then schedules
 * itself again while running_. Stop clears running_ and cancels the pending timer.
 */
#include "platform/ProcessWatch.h"

#include <algorithm>

namespace mossfeather::platform {

// The fixed list is wrapped as a one-shot source, moved out on the first Start.
ProcessWatch::ProcessWatch(ProcessTable& table, Scheduler& scheduler,
                           std::vector<std::string> names, Callback started, Callback ended,
                           Duration interval)
    : ProcessWatch(
          table, scheduler, [names = std::move(names)]() mutable { return std::move(names); },
          std::move(started), std::move(ended), interval) {}

ProcessWatch::ProcessWatch(ProcessTable& table, Scheduler& scheduler,
                           std::function<std::vector<std::string>()> names, Callback started,
                           Callback ended, Duration interval)
    : table_(table),
      scheduler_(scheduler),
      namesSource_(std::move(names)),
      started_(std::move(started)),
      ended_(std::move(ended)),
      interval_(interval) {}

ProcessWatch::~ProcessWatch() {
    Stop();
}

std::vector<ProcessEntry> ProcessWatch::Scan() {
    std::vector<ProcessEntry> matching;
    for (auto& process : table_.List()) {
        // A process matches when its executable's last path component equals one of the names
        // exactly.
        if (std::find(names_.begin(), names_.end(), process.name) != names_.end()) {
            matching.push_back(std::move(process));
        }
    }
    return matching;
}

void ProcessWatch::Start() {
    std::lock_guard lock(mutex_);
    if (running_) {
        return;
    }
    running_ = true;
    if (namesSource_) {
        // The source is called only once; after a Stop, a later Start reuses the same names.
        names_ = namesSource_();
        namesSource_ = nullptr;
    }
    // Processes already running form the baseline and are not reported.
    known_ = Scan();
    timer_ = scheduler_.RunAfter(interval_, [this] { Poll(); });
}

void ProcessWatch::Stop() {
    TimerId timer = 0;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        timer = timer_;
        timer_ = 0;
    }
    // Cancel is called outside the lock because a Poll in progress takes mutex_ itself, and Cancel
    // waits for it.
    if (timer != 0) {
        scheduler_.Cancel(timer);  // waits for a poll in progress on another thread
    }
}

void ProcessWatch::Poll() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            return;
        }
    }
    // The table is read outside the lock, so a slow read does not block Stop.
    std::vector<ProcessEntry> now = Scan();
    // Returns the entries of `in` that are absent from `from`, comparing every field. A pid that
    // comes back with a new start time or path therefore shows up once in ended and once in
    // started.
    auto missingFrom = [](const std::vector<ProcessEntry>& from,
                          const std::vector<ProcessEntry>& in) {
        Batch batch;
        for (const auto& process : in) {
            if (std::find(from.begin(), from.end(), process) == from.end()) {
                batch.push_back(process);
            }
        }
        return batch;
    };
    Batch started;
    Batch ended;
    {
        std::lock_guard lock(mutex_);
        // Example: known {10, 12} and now {10, 11} give started {11} and ended {12}.
        started = missingFrom(known_, now);
        ended = missingFrom(now, known_);
        known_ = std::move(now);
    }
    // Callbacks run without the lock, so they may call Stop or Start.
    if (!started.empty() && started_) {
        started_(started);
    }
    if (!ended.empty() && ended_) {
        ended_(ended);
    }
    std::lock_guard lock(mutex_);
    // A Stop during the callbacks cleared running_, so no further poll is scheduled.
    if (running_) {
        timer_ = scheduler_.RunAfter(interval_, [this] { Poll(); });
    }
}

}  // namespace mossfeather::platform

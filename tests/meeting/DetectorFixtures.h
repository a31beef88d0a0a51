/*
 * Test doubles shared by the meeting-detector tests. RecordingStatusObserver turns every status
 * callback into a "kind value" line under a lock. StubDetector keeps MeetingDetectorBase's
 * registration and reporting while replacing the application-specific parts with counters and
 * fixed share codes. The sleepers and the scheduler let a test hold or shrink time: GateSleeper
 * holds the first sleep until released, while FastScheduler and FastSleeper divide every delay by
 * 1000.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/meeting/MeetingDetectorBase.h"
#include "platform/ThreadPool.h"

namespace mossfeather::testing {

// The lines of each part, in order.
inline std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Writes every report it gets as "kind value" lines.
class RecordingStatusObserver final : public MeetingStatusChanged {
public:
    void OnMeetingStarted(int32_t app) override { Add("started", app); }
    void OnMeetingEnded(int32_t app) override { Add("ended", app); }
    void OnMeetingClosed(int32_t app) override { Add("closed", app); }
    void OnLeaveChanged(int32_t v) override { Add("leave", v); }
    void OnAudioChanged(int32_t v) override { Add("audio", v); }
    void OnShareChanged(int32_t v) override { Add("share", v); }
    void OnVideoChanged(int32_t v) override { Add("video", v); }
    void OnHandChanged(int32_t v) override { Add("hand", v); }
    void OnChatChanged(int32_t v) override { Add("chat", v); }
    void OnRecordChanged(int32_t v) override { Add("record", v); }

    // Returns a copy, so a test can read it while callbacks keep adding under the same lock.
    std::vector<std::string> Reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        reports_.clear();
    }

private:
    void Add(const char* what, int32_t value) {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::string(what) + " " + std::to_string(value));
    }
    std::mutex mutex_;
    std::vector<std::string> reports_;
};

// A detector that only has the shared behaviour: its running flag is the context's
// flag of its application, and it counts what the watchers call.
class StubDetector final : public MeetingDetectorBase {
public:
    // Google Meet's stub watches processes and every other application's watches window openings,
    // so they land in different registries. Join in the constructor and Leave in the destructor
    // tie registration to the object's lifetime.
    StubDetector(DetectorContext& context, MeetingApp app)
        : MeetingDetectorBase(
              context, app, app == MeetingAppGoogleMeet ? Watcher::Process : Watcher::WindowOpen) {
        Join();
    }
    ~StubDetector() override { Leave(); }

    void Start() override {}
    void Stop() override {}
    void OnProcessStarted() override { ++processStarted; }
    void OnProcessStopped() override { ++processStopped; }
    // Each share callback reports its own code: 0 when the toolbar opens, 1 when it closes, 2 when
    // the picker opens, so a test can tell which one fired.
    void OnShareToolbarOpened() override { ReportShare(0); }
    void OnShareToolbarClosed() override { ReportShare(1); }
    void OnSharePickerOpened() override { ReportShare(2); }
    // Zoom, Teams and Skype read their own flags; Google Meet and any other type fall through to
    // meetRunning.
    bool IsFound() override {
        switch (Type()) {
            case MeetingAppZoom:
                return context.zoomRunning;
            case MeetingAppTeams:
                return context.teamsRunning;
            case MeetingAppSkype:
                return context.skypeRunning;
            default:
                return context.meetRunning;
        }
    }

    using MeetingDetectorBase::statusEventHandler;
    std::atomic<int> processStarted{0};
    std::atomic<int> processStopped{0};
};

// The first sleep blocks until the test lets it go; later ones return at once.
class GateSleeper final : public platform::Sleeper {
public:
    void SleepFor(platform::Duration) override {
        std::unique_lock lock(mutex_);
        // Only the call that brings the count to 1 blocks. It notifies first so WaitForFirstSleep
        // wakes, then waits for open_. Every later call returns at once, even before Open.
        if (++sleeps_ == 1) {
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
        }
    }
    void WaitForFirstSleep() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return sleeps_ > 0; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int Sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int sleeps_ = 0;
    bool open_ = false;
};

// Runs a pool's timed work a thousand times sooner: multi-second waits take milliseconds.
class FastScheduler final : public platform::Scheduler {
public:
    explicit FastScheduler(platform::ThreadPool& pool) : pool_(pool) {}
    bool Post(std::function<void()> task) override { return pool_.Post(std::move(task)); }
    platform::TimerId RunAfter(platform::Duration delay, std::function<void()> task) override {
        // Divides the delay by 1000, so a five-second timer fires after five milliseconds;
        // posting, cancelling and the clock pass straight to the pool.
        return pool_.RunAfter(delay / 1000, std::move(task));
    }
    bool Cancel(platform::TimerId id) override { return pool_.Cancel(id); }
    const platform::Clock& GetClock() const override { return pool_.GetClock(); }

private:
    platform::ThreadPool& pool_;
};

// Counts each sleep and sleeps a thousandth of the requested duration.
class FastSleeper final : public platform::Sleeper {
public:
    std::atomic<int> sleeps{0};
    void SleepFor(platform::Duration duration) override {
        ++sleeps;
        std::this_thread::sleep_for(duration / 1000);
    }
};

}  // namespace mossfeather::testing

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "daemon/meeting/MeetingDetectorBase.h"
#include "platform/Executor.h"

namespace mossfeather {

// Finds a call in the desktop's Skype window, watches its microphone, camera, hand
// and share buttons, publishes the window and three call buttons to the key actions,
// and reports the call's statuses to its observers.
//
// Skype draws its call controls only after its window has been laid out afresh, so
// the search nudges the window (Windows+Up, then Windows+Down) when they are missing and
// Skype is in front; a search never brings it forward.
// A window-open event wakes the detector; it then searches every 4 seconds for as
// long as Skype runs without a call. Once found, a monitor checks the call about
// every 1.3 seconds on the scheduler. When the call ends the detector lets go of it
// and searches again (off the scheduler), so the next call is found too. A search
// claims the call under the same lock as Stop releases it.
class SkypeDetector final : public MeetingDetectorBase {
public:
    explicit SkypeDetector(DetectorContext& context = DetectorContext::Default());
    // Cancels the monitor and waits for a search in progress.
    ~SkypeDetector() override;
    SkypeDetector(const SkypeDetector&) = delete;
    SkypeDetector& operator=(const SkypeDetector&) = delete;

    // Claims started only: a call is taken up when a window-open event wakes the
    // detector.
    void Start() override;
    void Stop() override;

    // The search loop, on the calling thread.
    void OnProcessStarted() override;
    void OnProcessStopped() override;
    void OnShareToolbarOpened() override {}
    void OnShareToolbarClosed() override {}
    void OnSharePickerOpened() override {}

    // skypeRunning, not the found flag.
    bool IsFound() override;
    // skypeRunning, traced.
    static bool IsRunning(DetectorContext& context = DetectorContext::Default());

    static constexpr std::chrono::seconds kSearchInterval{4};

    // Test seam: runs on the searching thread after a search has found a call and before
    // the detector takes it up. Set it before any search runs.
    void SetCallFoundHook(std::function<void()> hook) { callFoundHook_ = std::move(hook); }

private:
    // The scheduled passes of one found call (its generation), then of the search that
    // follows it. A new generation makes every earlier pass a no-op; Close cancels all
    // passes and waits for one that runs.
    class PassChain {
    public:
        explicit PassChain(platform::Scheduler& scheduler) : scheduler_(scheduler) {}
        std::uint64_t Begin();
        // Ends the current generation; returns the timers to cancel outside any lock.
        std::vector<platform::TimerId> End();
        bool Current(std::uint64_t generation);
        // Runs pass after delay if generation is still current then.
        void After(std::uint64_t generation, platform::Duration delay, std::function<void()> pass);
        void Cancel(const std::vector<platform::TimerId>& timers);
        void Close();

    private:
        platform::Scheduler& scheduler_;
        std::mutex mutex_;
        std::uint64_t generation_ = 0;
        bool closed_ = false;
        std::uint64_t nextKey_ = 1;
        std::map<std::uint64_t, platform::TimerId> pending_;
    };

    void FindMeeting();
    // Claims found for the call a search found and takes it up, unless stopped or
    // another search has it.
    void Watch(UiaElementCache found);
    // Registers the property-change handler on a button; false when that fails.
    bool WatchButton(const UiaElementCache& cache, const platform::ElementRef& button,
                     bool removeFirst = false);
    bool RefindMeeting(const UiaElementCache& cache);
    bool RefreshVideoButton(const UiaElementCache& cache);
    void FindCallWindow(const UiaElementCache& cache);
    void StopWatching();

    // The monitor: its start, then one pass per wait.
    void MonitorMeeting(std::uint64_t generation);
    void LoopPass(std::uint64_t generation);
    void RefreshPass(std::uint64_t generation);
    void CallWindowPass(std::uint64_t generation);
    void AfterLoop(std::uint64_t generation);
    // Runs a monitor step unless its generation is over; a failed search ends the call.
    void RunPass(std::uint64_t generation, void (SkypeDetector::*step)(std::uint64_t));
    void Then(std::uint64_t generation, platform::Duration delay,
              void (SkypeDetector::*step)(std::uint64_t));

    // Searches every 4 seconds after a call has ended: timed on the scheduler, each
    // attempt run where search loops run.
    void SearchPass(std::uint64_t generation);
    // One round of the search loop; false when the loop is over.
    bool SearchOnce();
    // Counts a search loop or attempt under way; false once the detector is closing.
    bool BeginLoop();
    void EndLoop();

    // Releases found, then drops the cache.
    void Release();
    // Drops the cache and removes the handlers registered through it.
    void DropCache();
    std::optional<UiaElementCache> Cached();
    void ReportEnded();

    // Sends the layout keys while the window is in front, and nothing otherwise: a
    // search never brings a window forward. pauseBetween waits 100 ms between the two
    // batches.
    void Nudge(platform::WindowHandle window, bool pauseBetween);

    std::function<void()> callFoundHook_;
    PassChain chain_;
    std::mutex watchMutex_;  // serialises taking up a call and stopping
    std::mutex passMutex_;   // held by a monitor step while it runs
    std::atomic<bool> closing_{false};
    std::mutex loopsMutex_;
    std::condition_variable loopsDone_;
    int loops_ = 0;
};

}  // namespace mossfeather

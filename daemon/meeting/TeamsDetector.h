#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "daemon/meeting/MeetingDetectorBase.h"
#include "platform/DeliveryGuard.h"

namespace mossfeather {

// Finds a Teams meeting on the desktop, watches its microphone, camera, raise-hand and
// share buttons, follows the meeting between Teams' full meeting window and its
// compact call window, and reports the meeting's statuses to its observers.
class TeamsDetector final : public MeetingDetectorBase {
public:
    explicit TeamsDetector(DetectorContext& context);
    // Stops the search loops and monitor passes under way and cancels scheduled ones.
    ~TeamsDetector() override;
    TeamsDetector(const TeamsDetector&) = delete;
    TeamsDetector& operator=(const TeamsDetector&) = delete;

    void Start() override;
    void Stop() override;
    int Type() override { return MeetingAppTeams; }

    // Searches for a meeting every 2 seconds, at most 15 times, while Teams runs and no
    // meeting is found. Runs on the calling thread.
    void OnProcessStarted() override;
    void OnProcessStopped() override;
    void OnShareToolbarOpened() override { ReportShare(0); }
    void OnShareToolbarClosed() override { ReportShare(1); }
    void OnSharePickerOpened() override {}

    bool IsFound() override { return context.TeamsIsRunning(); }

    // The running flag of the process-wide context, or of the given one.
    static bool IsRunning();
    static bool IsRunning(DetectorContext& context);

private:
    struct MonitorRun;

    void FindMeeting();
    // Follows Teams between its full and compact windows; returns the new running flag,
    // which it publishes while the meeting of generation is still the one watched.
    bool RefindMeeting(std::uint64_t generation);
    void PublishRunning(std::uint64_t generation, bool running);
    // Each returns whether the meeting goes on.
    bool RefindCompact(std::uint64_t generation, const UiaElementCache& cache);
    bool RefindFull(std::uint64_t generation, const UiaElementCache& cache);
    // Moves the microphone and camera watch to the given buttons of window.
    void MoveWatch(std::uint64_t generation, const UiaElementCache& cache,
                   const platform::ElementRef& window, const platform::ElementRef& microphone,
                   const platform::ElementRef& camera, const char* audioFailure,
                   const char* videoFailure);

    void StartMonitor(const std::shared_ptr<MonitorRun>& run);
    void MonitorPass(const std::shared_ptr<MonitorRun>& run);
    void ScheduleNextPass(const std::shared_ptr<MonitorRun>& run);
    void ReportMonitorStart(MonitorRun& run, const UiaElementCache& cache);
    void CheckVideoFullWindow(MonitorRun& run, const UiaElementCache& cache);
    void FollowVideoCompactWindow(const MonitorRun& run, const UiaElementCache& cache);

    // Stops watching whatever meeting is watched and reports the end, also when none is.
    void StopWatching();
    // With a generation, only the meeting of that generation is stopped, and its end is
    // reported only when this call ended it.
    void StopWatching(std::optional<std::uint64_t> generation, bool reportEnd);

    bool TeamsProcessRunning();
    // The meeting's window does not answer while Teams (or its browser) still runs: the
    // process is hung or stopped, and its meeting is taken to go on as it was.
    bool SilentWhileRunning(const UiaElementCache& cache);
    // Copies of the element cache: any, or only that of the meeting of generation.
    std::optional<UiaElementCache> Elements();
    std::optional<UiaElementCache> Elements(std::uint64_t generation);
    // The meeting of generation is the one watched. Callers hold mutex.
    bool IsCurrent(std::uint64_t generation) const;
    // Calls fn on every observer while the meeting of generation is watched.
    template <typename Fn>
    void NotifyIfCurrent(std::uint64_t generation, Fn fn);
    // Registers the status handler on element for propertyId; false when that fails.
    bool Watch(platform::Automation& automation, const platform::ElementRef& element,
               int propertyId);
    void Unwatch(platform::Automation& automation, const platform::ElementRef& element);

    // Bumped by each claim on found: a monitor runs only for its own meeting.
    std::uint64_t generation_ = 0;  // guarded by mutex

    // Search loops and monitor passes run inside this guard; the destructor closes it.
    const std::shared_ptr<platform::DeliveryGuard> lifetime_ =
        std::make_shared<platform::DeliveryGuard>();
    std::atomic<bool> closing_{false};
    // The last check found the meeting's window not answering: the next one asks it
    // first, before searches that would wait on it again.
    std::atomic<bool> unanswered_{false};
    // Orders registrations against StopWatching's removal, so none outlives a stop.
    std::mutex watchMutex_;
    std::mutex timersMutex_;
    std::vector<platform::TimerId> pendingPasses_;  // guarded by timersMutex_
};

}  // namespace mossfeather

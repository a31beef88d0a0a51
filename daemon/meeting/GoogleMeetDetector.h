#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "daemon/meeting/MeetingDetectorBase.h"
#include "platform/Executor.h"

namespace mossfeather {

// Finds a Google Meet meeting held in a web browser by the titles of the desktop's
// top-level windows and browser tabs, reports its start and end, and publishes the
// browser window and tab that hold it for the key actions. Woken by the browser
// process watch; while a meeting is found, a monitor checks once a second that it is
// still there.
class GoogleMeetDetector final : public MeetingDetectorBase {
public:
    explicit GoogleMeetDetector(DetectorContext& context = DetectorContext::Default());
    ~GoogleMeetDetector() override;
    GoogleMeetDetector(const GoogleMeetDetector&) = delete;
    GoogleMeetDetector& operator=(const GoogleMeetDetector&) = delete;

    void Start() override;
    void Stop() override;

    // A browser process started: search for the meeting for about ten seconds.
    void OnProcessStarted() override;
    // A browser process ended: stop watching when the meeting is gone with it.
    void OnProcessStopped() override;
    void OnShareToolbarOpened() override {}
    void OnShareToolbarClosed() override {}
    void OnSharePickerOpened() override {}

    bool IsFound() override { return context.meetRunning.load(); }

    // The default context's running flag, traced.
    static bool IsRunning() { return DetectorContext::Default().GoogleMeetIsRunning(); }

    // Whether the meeting's window or a tab of it is on the desktop; publishes the
    // window handle, the tab and the running flag accordingly.
    bool IsMeetingWindowPresent();

private:
    void FindMeeting();
    // Looks for the meeting's window or tab with cache's connection; empty when the
    // search failed for another reason than an application that does not answer.
    std::optional<bool> SearchMeeting(const UiaElementCache& cache);
    // Replaces the watched meeting's connection (and cache's) with a new one; false when
    // none can be made or the meeting is no longer the one cache was taken from.
    bool Reconnect(UiaElementCache& cache);
    // Keeps window as the meeting's window, if cache is still the watched connection.
    void KeepWindow(const UiaElementCache& cache, platform::ElementRef window);
    // The meeting's window does not answer while a browser still runs: the browser is
    // hung or stopped, and its meeting is taken to go on.
    bool BrowserHoldsMeeting(const UiaElementCache& cache);
    // Callers hold watchMutex_.
    void StopWatching();
    // Ends the watched meeting: traces, stops watching and reports the end once.
    // Callers hold watchMutex_.
    void EndMeetingLocked();
    void ReportEnded();
    // One monitor pass of the meeting of generation; the first runs on the finding
    // thread, the following ones on the scheduler, a second apart.
    void MonitorMeeting(std::uint64_t generation);

    // Guards the claim of found, the generation and timer of the monitor and whether
    // an end is owed, so that one found meeting has exactly one monitor and one end.
    // Taken before mutex, never while searching the desktop.
    std::mutex watchMutex_;
    std::uint64_t generation_ = 0;
    platform::TimerId timer_ = 0;
    bool endOwed_ = false;
    std::atomic<bool> closing_{false};
    // The last check found the meeting's browser not answering: the next one asks it
    // first, before a search that would wait on it again.
    std::atomic<bool> unanswered_{false};
};

}  // namespace mossfeather

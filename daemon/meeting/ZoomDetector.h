#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "daemon/meeting/MeetingDetectorBase.h"
#include "platform/DeliveryGuard.h"
#include "platform/Executor.h"

namespace mossfeather {

// Finds a Zoom meeting on the desktop, watches its microphone and camera buttons, and
// polls every half second for the share toolbar, the raised hand and the leave dialog.
// Publishes zoomRunning and zoomWindow.
//
// One lock (watchMutex_) covers every change of the found flag and every monitor pass,
// so a search, Stop and the monitor never tear down or install each other's meeting.
// Each found meeting gets its own monitor generation: a pass of an earlier generation
// does nothing, and a meeting found while the previous one's end is still unreported
// reports that end first.
class ZoomDetector final : public MeetingDetectorBase {
public:
    explicit ZoomDetector(DetectorContext& context = DetectorContext::Default());
    // Cancels the monitor's next pass and waits for a pass or a search loop in progress.
    ~ZoomDetector() override;
    ZoomDetector(const ZoomDetector&) = delete;
    ZoomDetector& operator=(const ZoomDetector&) = delete;

    void Start() override;
    void Stop() override;

    // Up to 15 searches, 2 seconds apart, while Zoom runs and no meeting is found.
    void OnProcessStarted() override;
    void OnProcessStopped() override;
    void OnShareToolbarOpened() override { ReportShare(0); }
    void OnShareToolbarClosed() override { ReportShare(1); }
    void OnSharePickerOpened() override { ReportShare(2); }

    void OnVideoStatusChanged(int videoStatus) override;
    bool IsFound() override { return context.zoomRunning; }

    // zoomRunning of the daemon's context.
    static bool IsRunning();

private:
    void FindMeeting();
    // Claims found for the elements a search found and watches them; the monitor
    // generation on success, 0 when another search won or watching failed.
    std::uint64_t Claim(const UiaElementCache& cache);
    // Holds watchMutex_.
    void StopWatching();
    // Reports the start and the first statuses, then runs the first pass.
    void MonitorMeeting(std::uint64_t generation);
    // One timed pass of generation.
    void MonitorPass(std::uint64_t generation);
    // Holds watchMutex_: refind, reactions and leave, then the next pass is scheduled.
    void Poll(std::uint64_t generation);
    // Holds watchMutex_. Reports the end of the followed meeting once, if its start went
    // out.
    void EndMonitor();
    // Holds watchMutex_: the meeting is over or cannot be followed any more; clears the
    // published flags, stops watching and reports the end.
    void EndMeeting();
    bool RefindMeetingWindow();
    void CheckReactionsAndLeave();
    // Own references to the watched elements; nothing when absent.
    std::optional<UiaElementCache> CachedElements();

    std::mutex watchMutex_;
    std::uint64_t generation_ = 0;  // the found meeting the monitor follows
    bool startReported_ = false;    // its start went out, its end not yet
    platform::TimerId timer_ = 0;   // its next (or running) pass
    std::atomic<bool> closing_{false};
    platform::DeliveryGuard searchLoops_;
};

}  // namespace mossfeather

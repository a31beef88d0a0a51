#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/meeting/MeetingDetectorBase.h"

namespace mossfeather::testing {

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
    void OnShareToolbarOpened() override { ReportShare(0); }
    void OnShareToolbarClosed() override { ReportShare(1); }
    void OnSharePickerOpened() override { ReportShare(2); }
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

}  // namespace mossfeather::testing

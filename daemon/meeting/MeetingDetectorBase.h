#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "daemon/meeting/DetectorContext.h"
#include "daemon/meeting/MeetingStatusDetector.h"

namespace mossfeather {

// The state and behaviour the four detectors share: observers, the found and started
// flags, the element cache, the property-change handler, the status notifications
// and membership of the registries.
//
// A derived detector calls Join() as the last step of its constructor and Leave() as
// the first step of its destructor, so the watchers and the property-change handler
// reach it only while it is whole.
class MeetingDetectorBase : public MeetingStatusDetector,
                            public ProcessObserver,
                            public StatusObserver,
                            public StatusHandler {
public:
    // Which watcher wakes the detector.
    enum class Watcher { WindowOpen, Process };

    ~MeetingDetectorBase() override;

    void AddObserver(MeetingStatusChanged* observer) override;
    // Removes every occurrence.
    void RemoveObserver(MeetingStatusChanged* observer) override;
    int Type() override { return app_; }

    void OnAudioStatusChanged(int audioStatus) override;
    void OnVideoStatusChanged(int videoStatus) override;
    void OnRaiseHandStatusChanged(int handStatus) override;
    void OnShareScreenStatusChanged(int shareStatus) override;

    std::vector<MeetingStatusChanged*> Observers();

protected:
    MeetingDetectorBase(DetectorContext& context, MeetingApp app, Watcher watcher);

    void Join();
    void Leave();

    // Calls fn on every observer in order, holding mutex (released also on a throw).
    template <typename Fn>
    void Notify(Fn fn) {
        std::lock_guard lock(mutex);
        for (auto* observer : observers) {
            fn(*observer);
        }
    }
    void ReportShare(int shareStatus);

    DetectorContext& context;
    std::mutex mutex;  // guards observers and elements
    std::vector<MeetingStatusChanged*> observers;
    std::atomic<bool> found{false};
    std::atomic<bool> started{false};
    std::optional<UiaElementCache> elements;

private:
    ObserverRegistry<ProcessObserver>& WatcherRegistry();

    const MeetingApp app_;
    const Watcher watcher_;
    bool joined_ = false;
};

}  // namespace mossfeather

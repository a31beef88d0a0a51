#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "daemon/core/Keyboard.h"
#include "daemon/core/LayerConfig.h"
#include "daemon/core/LayerIcon.h"
#include "daemon/core/Mossfeather.h"
#include "daemon/meeting/DetectorContext.h"
#include "daemon/meeting/GoogleMeetDetector.h"
#include "daemon/meeting/MeetingStatus.h"
#include "daemon/meeting/MeetingStatusDetector.h"
#include "daemon/meeting/ProcessMonitor.h"
#include "daemon/meeting/SkypeDetector.h"
#include "daemon/meeting/TeamsDetector.h"
#include "daemon/meeting/WindowOpenHandler.h"
#include "daemon/meeting/ZoomDetector.h"
#include "platform/Debug.h"
#include "platform/Executor.h"

namespace mossfeather {

// The layer the keyboard shows; null when its current index lies outside its layers.
const LayerConfig* CurrentLayerOf(const Keyboard& keyboard);
// Whether a key with this action type shows statuses of kind (whatever the application).
bool IsStatusKey(MeetingStatusKind kind, int32_t actionType);
// The colour a key shows for status: its own inactive or active colour, or the default.
Rgb StatusKeyColour(const MeetingStatus& status, const KeyConfig& key);

// The window watch's view of the connected keyboards: their layer types, copied while
// the core's observer lock is held shared and handed out after it is released.
template <class Core>
class ConnectedKeyboardLayers final : public KeyboardLayerSource {
public:
    explicit ConnectedKeyboardLayers(Core& core) : core_(core) {}

    std::vector<std::vector<int32_t>> ConnectedLayerTypes() override {
        std::vector<std::vector<int32_t>> types;
        std::shared_lock lock(core_.observerLock);
        for (Keyboard* keyboard : core_.GetKeyboards()) {
            auto& layers = types.emplace_back();
            for (const auto& layer : keyboard->Layers()) {
                layers.push_back(layer->type);
            }
        }
        return types;
    }

private:
    Core& core_;
};

// Ties the meeting detectors to the keyboards: starts the detectors when the first
// keyboard connects and stops them when the last one goes, lights each status on the
// keys bound to it on every keyboard that shows the application's layer, and reports
// a meeting that starts while a keyboard shows another layer.
//
// Locks: a handler's mutex guards its cached statuses and is held while they are sent
// to the keyboards, so the keys end with the status last cached. Keyboards from
// GetKeyboards are used only under the core's observer lock, held shared. That lock is
// always taken (shared) before a handler's mutex, never after. The detectors start and
// stop on the core's scheduler, holding the start/stop mutex but no observer lock.
template <class Core>
class MeetingStatusHandler final : public DeviceChanged, public KeyboardStateChanged {
public:
    using NullDetector = mossfeather::NullDetector;

    // The application detectors a handler drives (not owned).
    struct Detectors {
        MeetingStatusDetector& zoom;
        MeetingStatusDetector& teams;
        MeetingStatusDetector& skype;
        MeetingStatusDetector& googleMeet;
    };

    // One application's statuses and the keys that show them.
    class Handler final : public MeetingStatusChanged {
    public:
        Handler(Core& core, MeetingStatusDetector& detector, const MeetingStatusLedTable& table,
                std::set<int32_t> layerTypes, bool playEndAnimation)
            : core_(core),
              detector_(detector),
              table_(table),
              layerTypes_(std::move(layerTypes)),
              playEndAnimation_(playEndAnimation) {
            detector_.AddObserver(this);
        }
        // Waits for a report in progress from the detector.
        ~Handler() { detector_.RemoveObserver(this); }
        Handler(const Handler&) = delete;
        Handler& operator=(const Handler&) = delete;

        void OnAudioChanged(int32_t value) override { Report(MeetingStatusKind::Audio, value); }
        void OnVideoChanged(int32_t value) override { Report(MeetingStatusKind::Video, value); }
        void OnShareChanged(int32_t value) override { Report(MeetingStatusKind::Share, value); }
        void OnHandChanged(int32_t value) override { Report(MeetingStatusKind::Hand, value); }
        void OnLeaveChanged(int32_t value) override { Report(MeetingStatusKind::Leave, value); }
        void OnChatChanged(int32_t value) override { Report(MeetingStatusKind::Chat, value); }
        void OnRecordChanged(int32_t value) override { Report(MeetingStatusKind::Record, value); }

        void OnMeetingStarted(int32_t meetingApp) override {
            {
                std::shared_lock keyboards(core_.observerLock);
                std::lock_guard lock(mutex_);
                statuses_ = {};
                Cache(MeetingStatusKind::Audio) = 0;
                Cache(MeetingStatusKind::Video) = 0;
                Cache(MeetingStatusKind::Hand) = 0;
                Cache(MeetingStatusKind::Share) = 1;
                Cache(MeetingStatusKind::Leave) = 0;
                Cache(MeetingStatusKind::Chat) = 0;
                Cache(MeetingStatusKind::Record) = 1;
                RefreshAllLocked();
            }
            CheckLayerMatch();
            core_.NotifyObservers([&](DeviceChanged& o) { o.OnMeetingStarted(meetingApp); });
        }
        void OnMeetingEnded(int32_t meetingApp) override {
            EndMeeting(meetingApp, [] { return std::make_unique<LedAnimationLeaveMeeting>(); });
        }
        void OnMeetingClosed(int32_t meetingApp) override {
            EndMeeting(meetingApp, [] { return std::make_unique<LedAnimationOff>(); });
        }

        // Sends the cached statuses (set or not) to keyboard.
        void RefreshKeyboard(Keyboard& keyboard) {
            std::lock_guard lock(mutex_);
            RefreshKeyboardLocked(keyboard);
        }
        void RefreshAll() {
            std::shared_lock keyboards(core_.observerLock);
            std::lock_guard lock(mutex_);
            RefreshAllLocked();
        }
        // Reports every keyboard whose current layer is not one of the application's.
        void CheckLayerMatch() {
            const int32_t appLayerType = *layerTypes_.begin();
            std::shared_lock lock(core_.observerLock);
            for (Keyboard* keyboard : core_.GetKeyboards()) {
                const LayerConfig* layer = CurrentLayerOf(*keyboard);
                if (layer && !layerTypes_.contains(layer->type)) {
                    core_.NotifyObservers(
                        [&](DeviceChanged& o) { o.OnLayerMismatch(appLayerType, *keyboard); });
                }
            }
        }
        // Lights the keys of status's kind on keyboard's current layer, if it is one of
        // the application's: each with an animation from override, or else from the table.
        void ApplyStatus(const MeetingStatus& status, Keyboard& keyboard,
                         const LedAnimationFactory* override = nullptr) {
            const LayerConfig* layer = CurrentLayerOf(keyboard);
            if (!layer || !layerTypes_.contains(layer->type)) {
                return;
            }
            struct Lit {
                uint8_t column;
                uint8_t row;
                Rgb colour;
            };
            std::vector<Lit> keys;
            auto model = keyboard.LockModel();  // clients change active colours
            for (std::size_t row = 0; row < layer->keys.size(); ++row) {
                for (std::size_t column = 0; column < layer->keys[row].size(); ++column) {
                    const auto& key = layer->keys[row][column];
                    const auto* action =
                        key ? dynamic_cast<const KeyboardActionMacrosWindows*>(key->action.get())
                            : nullptr;
                    if (action && IsStatusKey(KindOf(status), action->ActionType())) {
                        keys.push_back({static_cast<uint8_t>(column), static_cast<uint8_t>(row),
                                        StatusKeyColour(status, *key)});
                    }
                }
            }
            model.unlock();
            if (keys.empty()) {
                return;
            }
            const auto entry = table_.find(status);
            if (entry == table_.end()) {
                return;
            }
            const LedAnimationFactory& factory = override ? *override : entry->second;
            for (const Lit& key : keys) {
                keyboard.SetLed(key.column, key.row, key.colour.r, key.colour.g, key.colour.b,
                                factory());
            }
        }

    private:
        std::optional<int32_t>& Cache(MeetingStatusKind kind) {
            return statuses_[static_cast<std::size_t>(kind)];
        }

        void Report(MeetingStatusKind kind, int32_t value) {
            std::shared_lock keyboards(core_.observerLock);
            std::lock_guard lock(mutex_);
            if (Cache(kind) == value) {
                return;
            }
            Cache(kind) = value;
            Broadcast(MakeMeetingStatus(kind, value), nullptr);
        }

        void EndMeeting(int32_t meetingApp, const LedAnimationFactory& endAnimation) {
            {
                std::shared_lock keyboards(core_.observerLock);
                std::lock_guard lock(mutex_);
                statuses_ = {};
                RefreshAllLocked();
                if (playEndAnimation_) {
                    Broadcast(MakeMeetingStatus(MeetingStatusKind::Leave, 0), &endAnimation);
                }
            }
            core_.NotifyObservers([&](DeviceChanged& o) { o.OnMeetingEnded(meetingApp); });
        }

        // Holds mutex_.
        void Broadcast(const MeetingStatus& status, const LedAnimationFactory* override) {
            std::shared_lock lock(core_.observerLock);
            for (Keyboard* keyboard : core_.GetKeyboards()) {
                ApplyStatus(status, *keyboard, override);
            }
        }
        void RefreshKeyboardLocked(Keyboard& keyboard) {
            static constexpr std::array kOrder = {
                MeetingStatusKind::Audio, MeetingStatusKind::Video, MeetingStatusKind::Hand,
                MeetingStatusKind::Share, MeetingStatusKind::Leave, MeetingStatusKind::Chat,
                MeetingStatusKind::Record};
            for (MeetingStatusKind kind : kOrder) {
                ApplyStatus(MakeMeetingStatus(kind, Cache(kind)), keyboard);
            }
        }
        void RefreshAllLocked() {
            std::shared_lock lock(core_.observerLock);
            for (Keyboard* keyboard : core_.GetKeyboards()) {
                RefreshKeyboardLocked(*keyboard);
            }
        }

        Core& core_;
        MeetingStatusDetector& detector_;
        const MeetingStatusLedTable& table_;
        const std::set<int32_t> layerTypes_;
        const bool playEndAnimation_;
        std::mutex mutex_;
        // By MeetingStatusKind; unset until reported. Guarded by mutex_.
        std::array<std::optional<int32_t>, 7> statuses_{};
    };

    // The daemon's handler: its own detectors over the process-wide detector context.
    explicit MeetingStatusHandler(Core& core)
        : MeetingStatusHandler(core, DetectorContext::Default()) {}
    // Builds the four detectors and the window and process watches over context.
    MeetingStatusHandler(Core& core, DetectorContext& context)
        : MeetingStatusHandler(core, std::make_unique<OwnedDetectors>(core, context)) {}
    // Drives detectors that the caller owns and keeps alive longer.
    MeetingStatusHandler(Core& core, Detectors detectors)
        : MeetingStatusHandler(core, detectors, nullptr) {}

    // Leaves the core's observers and every keyboard's layer-switch listeners first, so
    // nothing calls it once it is gone; then drops a pending detector job or waits for the
    // one running; then the handlers leave their detectors.
    ~MeetingStatusHandler() {
        core_.RemoveDeviceObserver(this);
        {
            std::shared_lock lock(core_.observerLock);
            for (Keyboard* keyboard : core_.GetKeyboards()) {
                keyboard->RemoveStateListener(this);
            }
        }
        platform::TimerId job = 0;
        {
            std::lock_guard lock(jobMutex_);
            job = job_;
        }
        if (job != 0) {
            core_.GetScheduler().Cancel(job);
        }
    }
    MeetingStatusHandler(const MeetingStatusHandler&) = delete;
    MeetingStatusHandler& operator=(const MeetingStatusHandler&) = delete;

    void OnKeyboardConnected(Keyboard& keyboard) override {
        ReconcileDetectorsLater(false);
        for (Handler* handler : handlers_) {
            handler->RefreshKeyboard(keyboard);
        }
        keyboard.AddStateListener(this);
    }
    void OnKeyboardDisconnected(Keyboard& keyboard) override {
        // The keyboard has left the list already: with none left, the job owes a stop of
        // every detector, even if another keyboard comes before it runs.
        bool none = false;
        {
            std::shared_lock lock(core_.observerLock);
            none = core_.GetKeyboards().empty();
        }
        ReconcileDetectorsLater(none);
        keyboard.RemoveStateListener(this);
        ShowLayerIcon(kNoKeyboardLayerType);
    }
    void OnKeyboardVersionNewer(const std::string&) override {}
    void OnIsFlashingChanged() override {}
    void OnResetFirmwareStateChanged() override {}
    void OnFlashingStateChanged() override {}
    void OnRecoverDeviceStateChanged() override {}
    void OnLayerMismatch(int, Keyboard&) override {}
    void OnMeetingStarted(int) override {}
    void OnMeetingEnded(int) override {}

    void OnLayerSwitched(Keyboard& keyboard, uint8_t) override {
        for (Handler* handler : handlers_) {
            handler->RefreshKeyboard(keyboard);
        }
    }

    // Starts the detectors of the connected keyboards' layers when the first keyboard
    // came, stops all when none is left. One call at a time; the keyboards' layer types
    // are copied under a short shared hold of the observer lock, and the detectors start
    // or stop after it is released, since a start runs an automation search. A keyboard
    // that comes or goes meanwhile queues another call, which settles the detectors.
    // Call it holding no observer lock.
    void TryStartOrStopDetectors() { TryStartOrStopDetectors(false); }

    // Zoom, Teams, Skype, Google Meet, no app.
    const std::vector<Handler*>& Handlers() const { return handlers_; }

private:
    // passedThroughNone: every keyboard was gone at some point since the last call, so
    // the detectors stop before the keyboards now connected start theirs.
    void TryStartOrStopDetectors(bool passedThroughNone) {
        std::lock_guard lock(detectorsMutex_);
        platform::DebugOutput("TRYSTARTORSTOPDETECTORS");
        if (passedThroughNone) {
            StopDetectors();
        }
        const auto layerTypes = ConnectedKeyboardLayers<Core>(core_).ConnectedLayerTypes();
        if (layerTypes.empty()) {
            StopDetectors();
            return;
        }
        if (detectorsRunning_) {
            return;
        }
        detectorsRunning_ = true;
        for (const auto& keyboard : layerTypes) {
            for (int32_t type : keyboard) {
                for (MeetingStatusDetector* detector : detectors_) {
                    if (detector->Type() == type) {
                        detector->Start();
                    }
                }
            }
        }
    }

    // Holds detectorsMutex_.
    void StopDetectors() {
        if (detectorsRunning_) {
            detectorsRunning_ = false;
            for (MeetingStatusDetector* detector : detectors_) {
                detector->Stop();
            }
        }
    }

    // Queues TryStartOrStopDetectors on the core's scheduler, so the notifications that
    // hold the observer lock never wait for a detector. Requests made before the queued
    // job reads the keyboards share it; a pass through no keyboard among them is kept.
    void ReconcileDetectorsLater(bool noKeyboardLeft) {
        std::lock_guard lock(jobMutex_);
        reconcileRequested_ = true;
        passedThroughNone_ = passedThroughNone_ || noKeyboardLeft;
        if (job_ == 0) {
            job_ = core_.GetScheduler().RunAfter(platform::Duration::zero(),
                                                 [this] { RunReconcileJob(); });
        }
    }
    // Runs until no request is left; job_ stays set meanwhile, so the destructor waits.
    void RunReconcileJob() {
        for (;;) {
            bool passedThroughNone = false;
            {
                std::lock_guard lock(jobMutex_);
                if (!reconcileRequested_) {
                    job_ = 0;
                    return;
                }
                reconcileRequested_ = false;
                passedThroughNone = std::exchange(passedThroughNone_, false);
            }
            TryStartOrStopDetectors(passedThroughNone);
        }
    }

    // The daemon's detectors, each with the watch that wakes it, built just before it:
    // the window watch before Zoom, the process watch before Google Meet. Destroyed in
    // reverse, so each watch stops after the last detector it wakes has left it.
    struct OwnedDetectors {
        OwnedDetectors(Core& core, DetectorContext& context)
            : keyboardLayers(core),
              windowWatch(context, keyboardLayers),
              zoom(context),
              teams(context),
              skype(context),
              processWatch(context),
              googleMeet(context) {}

        ConnectedKeyboardLayers<Core> keyboardLayers;
        WindowOpenHandler windowWatch;
        ZoomDetector zoom;
        TeamsDetector teams;
        SkypeDetector skype;
        ProcessMonitor processWatch;
        GoogleMeetDetector googleMeet;
    };

    MeetingStatusHandler(Core& core, std::unique_ptr<OwnedDetectors>&& owned)
        : MeetingStatusHandler(
              core, Detectors{owned->zoom, owned->teams, owned->skype, owned->googleMeet},
              std::move(owned)) {}

    MeetingStatusHandler(Core& core, Detectors detectors, std::unique_ptr<OwnedDetectors>&& owned)
        : core_(core),
          owned_(std::move(owned)),
          zoomHandler_(core, detectors.zoom, ZoomLedTable, {2, 3}, true),
          teamsHandler_(core, detectors.teams, TeamsLedTable, {4, 5}, true),
          skypeHandler_(core, detectors.skype, SkypeLedTable, {6, 7}, false),
          googleMeetHandler_(core, detectors.googleMeet, GoogleMeetLedTable, {8, 9}, true),
          noAppHandler_(core, nullDetector_, NullLedTable, {0, 1}, false),
          detectors_{&detectors.zoom, &detectors.teams, &detectors.skype, &detectors.googleMeet,
                     &nullDetector_},
          handlers_{&zoomHandler_, &teamsHandler_, &skypeHandler_, &googleMeetHandler_,
                    &noAppHandler_} {
        core_.AddDeviceObserver(this);
    }

    Core& core_;
    std::unique_ptr<OwnedDetectors> owned_;
    NullDetector nullDetector_;
    Handler zoomHandler_;
    Handler teamsHandler_;
    Handler skypeHandler_;
    Handler googleMeetHandler_;
    Handler noAppHandler_;
    std::vector<MeetingStatusDetector*> detectors_;
    std::vector<Handler*> handlers_;
    std::mutex detectorsMutex_;
    bool detectorsRunning_ = false;  // guarded by detectorsMutex_
    std::mutex jobMutex_;
    platform::TimerId job_ = 0;        // the queued or running job; guarded by jobMutex_
    bool reconcileRequested_ = false;  // guarded by jobMutex_
    bool passedThroughNone_ = false;   // guarded by jobMutex_
};

}  // namespace mossfeather

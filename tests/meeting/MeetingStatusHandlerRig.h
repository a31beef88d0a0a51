#pragma once

// The meeting status handler on a fake core with fake detectors and keyboards whose frames
// are recorded: what the handler's tests share.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "daemon/core/ObserverLock.h"
#include "daemon/meeting/KeyActions.h"
#include "daemon/meeting/MeetingStatusHandler.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/KeyboardFrames.h"
#include "tests/support/LayerBuilder.h"

namespace mossfeather {
namespace status_handler_test {

using platform::testing::CapturingDebugSink;
using platform::testing::FakeConnection;
using platform::testing::ManualScheduler;
using Lines = std::vector<std::string>;

// The core as the handler sees it: keyboards and observers under one observer lock, and
// a scheduler for the handler's own jobs.
class FakeCore {
public:
    ObserverLock observerLock;
    ManualScheduler scheduler;

    platform::Scheduler& GetScheduler() { return scheduler; }

    std::vector<Keyboard*> GetKeyboards() {
        std::shared_lock lock(observerLock);
        return keyboards_;
    }
    void AddDeviceObserver(DeviceChanged* observer) {
        std::unique_lock lock(observerLock);
        observers_.push_back(observer);
    }
    void RemoveDeviceObserver(DeviceChanged* observer) {
        std::unique_lock lock(observerLock);
        std::erase(observers_, observer);
    }
    std::size_t ObserverCount() {
        std::shared_lock lock(observerLock);
        return observers_.size();
    }
    void NotifyObservers(const std::function<void(DeviceChanged&)>& notification) {
        std::shared_lock lock(observerLock);
        for (DeviceChanged* observer : observers_) {
            notification(*observer);
        }
    }
    void Connect(Keyboard& keyboard) {
        {
            std::unique_lock lock(observerLock);
            keyboards_.push_back(&keyboard);
        }
        NotifyObservers([&](DeviceChanged& o) { o.OnKeyboardConnected(keyboard); });
    }
    void Disconnect(Keyboard& keyboard) {
        {
            std::unique_lock lock(observerLock);
            std::erase(keyboards_, &keyboard);
        }
        NotifyObservers([&](DeviceChanged& o) { o.OnKeyboardDisconnected(keyboard); });
    }

private:
    std::vector<Keyboard*> keyboards_;
    std::vector<DeviceChanged*> observers_;
};

using Handler = MeetingStatusHandler<FakeCore>;

// A detector the test reports through; it counts Start and Stop, and records the most
// shared holds of watched (when set) that a Start or Stop ran under. Like the real ones it
// holds its mutex while it reports, so removing an observer waits for a report.
class FakeDetector final : public MeetingStatusDetector {
public:
    explicit FakeDetector(int type) : type_(type) {}

    void AddObserver(MeetingStatusChanged* observer) override {
        std::lock_guard lock(mutex_);
        observers_.push_back(observer);
    }
    void RemoveObserver(MeetingStatusChanged* observer) override {
        std::lock_guard lock(mutex_);
        std::erase(observers_, observer);
    }
    void Start() override {
        NoteHolds();
        ++starts;
        running = true;
    }
    void Stop() override {
        NoteHolds();
        ++stops;
        running = false;
    }
    int Type() override { return type_; }

    template <typename Fn>
    void Report(Fn fn) {
        std::lock_guard lock(mutex_);
        for (auto* observer : observers_) {
            fn(*observer);
        }
    }
    std::size_t ObserverCount() {
        std::lock_guard lock(mutex_);
        return observers_.size();
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<bool> running{false};  // started and not stopped since
    const ObserverLock* watched = nullptr;
    std::atomic<int> mostHoldsSeen{0};

private:
    void NoteHolds() {
        if (watched) {
            mostHoldsSeen = std::max(mostHoldsSeen.load(), watched->SharedHoldsOfThisThread());
        }
    }

    const int type_;
    std::mutex mutex_;
    std::vector<MeetingStatusChanged*> observers_;
};

// Logs the meeting notifications of the core, after the handler's own.
class MeetingLog final : public DeviceChanged {
public:
    void OnKeyboardConnected(Keyboard&) override {}
    void OnKeyboardVersionNewer(const std::string&) override {}
    void OnKeyboardDisconnected(Keyboard&) override {}
    void OnIsFlashingChanged() override {}
    void OnResetFirmwareStateChanged() override {}
    void OnFlashingStateChanged() override {}
    void OnRecoverDeviceStateChanged() override {}
    void OnLayerMismatch(int type, Keyboard& keyboard) override {
        Add("mismatch " + std::to_string(type) + " " + keyboard.Name());
    }
    void OnMeetingStarted(int app) override { Add("started " + std::to_string(app)); }
    void OnMeetingEnded(int app) override { Add("ended " + std::to_string(app)); }

    Lines Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    Lines lines_;
};

struct IconLog final : LayerIconSink {
    IconLog() : previous(SetLayerIconSink(this)) {}
    ~IconLog() { SetLayerIconSink(previous); }
    void SetLayerIcon(int type) override { shown.push_back(type); }
    LayerIconSink* previous;
    std::vector<int> shown;
};

using mossfeather::testing::Colours;
using mossfeather::testing::KeySpec;
using mossfeather::testing::Layer;

// A key of every kind: Zoom's, with a Teams mute key as the second audio key.
inline const std::vector<KeySpec> kStatusKeys = {
    {0, 0, ZoomMute},  {0, 2, ZoomVideo}, {0, 4, ZoomShare}, {0, 6, ZoomRaiseHand},
    {2, 0, TeamsMute}, {2, 2, ZoomLeave}, {2, 4, ZoomChat},  {2, 6, ZoomRecord},
};

// A keyboard over a recording connection.
struct Board {
    Board(std::string name, std::vector<std::unique_ptr<LayerConfig>> layers, uint8_t current = 0)
        : fake(std::make_shared<FakeConnection>(&scheduler)) {
        keyboard = std::make_unique<Keyboard>(
            std::move(name), "dev", std::make_unique<platform::testing::SharedFakeConnection>(fake),
            0, 1, std::move(layers), current, std::vector<std::string>(8), scheduler);
    }

    // The SetLed frames written since the last call, as "animation[/parameter] (x,y) r,g,b".
    Lines Leds() {
        scheduler.RunPending();
        const auto written = fake->Written();
        Lines leds;
        for (std::size_t i = seen; i < written.size(); ++i) {
            const auto& f = written[i];
            if (f.size() < 9 || f[0] != 4) {
                continue;
            }
            static const char* const kNames[] = {"Off", "Steady", "Blink", "Like", "Leave"};
            std::string line = f[3] < 5 ? kNames[f[3]] : std::to_string(f[3]);
            if (f.size() > 9) {
                line += "/" + std::to_string(f[9]);
            }
            char rest[40];
            std::snprintf(rest, sizeof rest, " (%u,%u) %u,%u,%u", f[4], f[5], f[6], f[7], f[8]);
            leds.push_back(line + rest);
        }
        seen = written.size();
        return leds;
    }
    void SwitchTo(uint8_t layer) {
        fake->Push(platform::testing::Frame(3, {layer}));
        scheduler.RunPending();
    }

    ManualScheduler scheduler;
    std::shared_ptr<FakeConnection> fake;
    std::unique_ptr<Keyboard> keyboard;
    std::size_t seen = 0;
};

// A handler on a fake core with fake detectors, and a meeting log registered after it.
struct Rig {
    Rig() {
        core.AddDeviceObserver(&log);  // behind the handler, which registered first
    }
    ~Rig() { core.RemoveDeviceObserver(&log); }

    FakeDetector& DetectorOf(int app) {
        switch (app) {
            case MeetingAppZoom:
                return zoom;
            case MeetingAppTeams:
                return teams;
            case MeetingAppSkype:
                return skype;
            default:
                return meet;
        }
    }
    // Connects a keyboard, runs the detector job it queued and drops the frames of its
    // connection.
    Board& Add(std::string name, std::vector<std::unique_ptr<LayerConfig>> layers,
               uint8_t current = 0) {
        auto& board =
            *boards.emplace_back(std::make_unique<Board>(name, std::move(layers), current));
        core.Connect(*board.keyboard);
        core.scheduler.RunPending();
        board.Leds();
        return board;
    }
    void Connect(Board& board) {
        core.Connect(*board.keyboard);
        core.scheduler.RunPending();
    }
    void Disconnect(Board& board) {
        core.Disconnect(*board.keyboard);
        core.scheduler.RunPending();
    }

    CapturingDebugSink debug;
    FakeCore core;
    FakeDetector zoom{MeetingAppZoom}, teams{MeetingAppTeams}, skype{MeetingAppSkype},
        meet{MeetingAppGoogleMeet};
    std::vector<std::unique_ptr<Board>> boards;  // outlive the handler
    std::optional<Handler> handler{std::in_place, core,
                                   Handler::Detectors{zoom, teams, skype, meet}};
    MeetingLog log;
};

inline std::vector<std::unique_ptr<LayerConfig>> One(std::unique_ptr<LayerConfig> layer) {
    std::vector<std::unique_ptr<LayerConfig>> layers;
    layers.push_back(std::move(layer));
    return layers;
}

inline void ReportStatus(FakeDetector& detector, MeetingStatusKind kind, int32_t value) {
    detector.Report([&](MeetingStatusChanged& o) {
        switch (kind) {
            case MeetingStatusKind::Audio:
                return o.OnAudioChanged(value);
            case MeetingStatusKind::Video:
                return o.OnVideoChanged(value);
            case MeetingStatusKind::Share:
                return o.OnShareChanged(value);
            case MeetingStatusKind::Hand:
                return o.OnHandChanged(value);
            case MeetingStatusKind::Leave:
                return o.OnLeaveChanged(value);
            case MeetingStatusKind::Record:
                return o.OnRecordChanged(value);
            case MeetingStatusKind::Chat:
                return o.OnChatChanged(value);
        }
    });
}

using K = MeetingStatusKind;

}  // namespace status_handler_test
}  // namespace mossfeather

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "daemon/meeting/MeetingStatus.h"
#include "daemon/meeting/ObserverRegistry.h"
#include "platform/Automation.h"

namespace mossfeather {

class DetectorContext;

// What the meeting status handler drives: one detector per meeting application.
class MeetingStatusDetector {
public:
    virtual ~MeetingStatusDetector() = default;
    virtual void AddObserver(MeetingStatusChanged* observer) = 0;
    virtual void RemoveObserver(MeetingStatusChanged* observer) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // The detector's MeetingApp.
    virtual int Type() = 0;
};

// What the window and process watchers call on a detector.
class ProcessObserver {
public:
    virtual void OnProcessStarted() = 0;
    virtual void OnProcessStopped() = 0;
    virtual int Type() = 0;
    virtual void OnShareToolbarOpened() = 0;
    virtual void OnShareToolbarClosed() = 0;
    virtual void OnSharePickerOpened() = 0;

protected:
    ~ProcessObserver() = default;
};

// What the property-change handler calls on a detector.
class StatusObserver {
public:
    virtual void OnAudioStatusChanged(int audioStatus) = 0;
    virtual void OnVideoStatusChanged(int videoStatus) = 0;
    virtual void OnRaiseHandStatusChanged(int handStatus) = 0;
    virtual void OnShareScreenStatusChanged(int shareStatus) = 0;
    // The application's running flag (not the detector's found flag).
    virtual bool IsFound() = 0;
    virtual int Type() = 0;

    // The registry of the process-wide detector context.
    static ObserverRegistry<StatusObserver>& Registry();
    static void Unregister(StatusObserver* observer);

protected:
    ~StatusObserver() = default;
};

// The one property-change handler a detector registers on the buttons it watches.
// It carries no detector: it charges each change to the first registered application
// whose detector has found a meeting, and reports to that application's detector.
class StatusHandler {
public:
    class StatusEventHandler final : public platform::PropertyChangedEventHandler {
    public:
        explicit StatusEventHandler(DetectorContext& context) : context_(context) {}
        void HandlePropertyChangedEvent(const platform::ElementRef& sender, int propertyId,
                                        const platform::PropertyValue& newValue) override;

    private:
        DetectorContext& context_;
    };

protected:
    explicit StatusHandler(DetectorContext& context)
        : statusEventHandler(std::make_shared<StatusEventHandler>(context)) {}
    ~StatusHandler() = default;

    std::shared_ptr<StatusEventHandler> statusEventHandler;
};

// A status report that a button's new name or description stands for.
struct StatusReport {
    MeetingStatusKind kind;
    int32_t value;
    bool operator==(const StatusReport&) const = default;
};

// The report for a change of property propertyId to text, charged to app; nothing
// when the application has no rule for it. Every test is a case-sensitive substring.
std::optional<StatusReport> StatusRuleFor(int32_t app, int propertyId, std::string_view text);

// The detector of layers that belong to no meeting application: it does nothing.
class NullDetector final : public MeetingStatusDetector {
public:
    void AddObserver(MeetingStatusChanged*) override {}
    void RemoveObserver(MeetingStatusChanged*) override {}
    void Start() override {}
    void Stop() override {}
    int Type() override { return MeetingAppNone; }
};

// The automation objects a detector found and watches; each may be null.
struct UiaElementCache {
    std::shared_ptr<platform::Automation> automation;
    platform::ElementRef root;
    platform::ElementRef window;
    platform::ElementRef audio;
    platform::ElementRef video;
    platform::ElementRef hand;
    platform::ElementRef share;
};

}  // namespace mossfeather

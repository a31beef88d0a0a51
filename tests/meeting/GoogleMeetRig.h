/*
 * Sets up a Google Meet detector on an in-memory desktop of browsers, driven by virtual time, for
 * the detector's tests. MeetFixture owns every piece: the desktop, a HookedAutomation whose
 * automation objects wrap the desktop's own, a scripted process table, a manual scheduler, and a
 * sleeper that runs on that scheduler. These are handed to a DetectorContext as pointers, and the
 * detector is built on that context with a recording observer. Tests script browsers through
 * GoogleMeetDesktop, advance the scheduler, and compare the recorded reports.
 */
#pragma once

// A Google Meet detector on an in-memory desktop of browsers whose automation objects can be
// made to misbehave, on virtual time: what the detector's tests share.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/meeting/GoogleMeetDetector.h"
#include "daemon/meeting/ProcessMonitor.h"
#include "platform/InMemoryDesktop.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/ScriptedProcessTable.h"
#include "tests/meeting/DetectorFixtures.h"
#include "tests/support/GoogleMeetDesktop.h"

namespace google_meet_test {

using namespace std::chrono_literals;
using namespace mossfeather;
using namespace mossfeather::platform;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::platform::testing::GoogleMeetDesktop;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::ScriptedProcessTable;
using mossfeather::platform::testing::VirtualSleeper;
using mossfeather::testing::Concat;
using mossfeather::testing::RecordingStatusObserver;

using Reports = std::vector<std::string>;

// The reports recorded when a meeting starts, in this order; tests compare whole sequences against
// it, alone or joined with an end report by Concat.
inline const Reports kStart = {"started 8", "hand 2", "audio 2", "video 2", "share 3", "leave 0"};
// Two distinct handles, so a test can tell which browser's window the context holds for the
// meeting.
constexpr WindowHandle kFirstWindow = 0x5001;
constexpr WindowHandle kSecondWindow = 0x5002;

// The desktop's automation objects, with hooks that make them misbehave: a creation
// that runs something first, and a parent walk that a test takes over.
class HookedAutomation final : public AutomationFactory {
public:
    explicit HookedAutomation(InMemoryDesktop& desktop) : desktop_(desktop) {}

    // A one-shot hook: the first GetRootElement on any wrapper clears it and runs it, so a hook
    // that starts another search does not run again inside it.
    std::function<void()> beforeRoot;
    // While set, this replaces GetControlViewParent on every wrapper; it is given the inner
    // automation so it can fall back to the desktop's own walk.
    std::function<ElementRef(Automation& inner, const ElementRef& element)> parentOf;
    // Atomic because automation objects are created on the detector's threads; the bus-restart
    // test counts new connections with it.
    std::atomic<int> created{0};  // automation objects made

    std::shared_ptr<Automation> CreateAutomation() override {
        ++created;
        // Each wrapper keeps a reference to this factory, so hooks set after creation still reach
        // wrappers the detector already holds.
        return std::make_shared<Wrapper>(*this, desktop_.CreateAutomation());
    }

private:
    class Wrapper final : public Automation {
    public:
        Wrapper(HookedAutomation& hooks, std::shared_ptr<Automation> inner)
            : hooks_(hooks), inner_(std::move(inner)) {}

        ElementRef GetRootElement() override {
            if (auto hook = std::exchange(hooks_.beforeRoot, nullptr)) {
                hook();
            }
            return inner_->GetRootElement();
        }
        Condition CreateTrueCondition() override { return inner_->CreateTrueCondition(); }
        Condition CreatePropertyCondition(int id, PropertyValue value) override {
            return inner_->CreatePropertyCondition(id, std::move(value));
        }
        bool CompareElements(const ElementRef& a, const ElementRef& b) override {
            return inner_->CompareElements(a, b);
        }
        ElementRef GetControlViewParent(const ElementRef& element) override {
            return hooks_.parentOf ? hooks_.parentOf(*inner_, element)
                                   : inner_->GetControlViewParent(element);
        }
        void AddPropertyChangedEventHandler(
            const ElementRef& element, int scope,
            const std::shared_ptr<PropertyChangedEventHandler>& handler,
            const std::vector<int>& ids) override {
            inner_->AddPropertyChangedEventHandler(element, scope, handler, ids);
        }
        void RemovePropertyChangedEventHandler(
            const ElementRef& element,
            const std::shared_ptr<PropertyChangedEventHandler>& handler) override {
            inner_->RemovePropertyChangedEventHandler(element, handler);
        }
        void AddAutomationEventHandler(
            int eventId, const ElementRef& element, int scope,
            const std::shared_ptr<AutomationEventHandler>& handler) override {
            inner_->AddAutomationEventHandler(eventId, element, scope, handler);
        }
        void RemoveAutomationEventHandler(
            int eventId, const ElementRef& element,
            const std::shared_ptr<AutomationEventHandler>& handler) override {
            inner_->RemoveAutomationEventHandler(eventId, element, handler);
        }
        void RemoveAllEventHandlers() override { inner_->RemoveAllEventHandlers(); }

    private:
        // A reference, not an owner: the fixture declares the automation before the detector, so
        // the factory outlives the wrappers the detector keeps.
        HookedAutomation& hooks_;
        std::shared_ptr<Automation> inner_;
    };

    InMemoryDesktop& desktop_;
};

// A Google Meet detector on a desktop of browsers, on virtual time, with one
// recording observer.
struct MeetFixture {
    InMemoryDesktop desktop;
    HookedAutomation automation{desktop};
    ScriptedProcessTable processes;
    ManualScheduler scheduler;
    VirtualSleeper sleeper{scheduler};
    // Holds pointers to the members declared above it; declaration order makes them be built first
    // and destroyed after it.
    DetectorContext context{DetectorPlatform{.automation = &automation,
                                             .processes = &processes,
                                             .sleeper = &sleeper,
                                             .scheduler = &scheduler}};
    GoogleMeetDesktop meet{desktop, &processes};
    RecordingStatusObserver seen;
    // Declared last, so it is destroyed before everything it points into; a unique_ptr lets a test
    // reset it to destroy the detector while its monitor runs.
    std::unique_ptr<GoogleMeetDetector> detector = std::make_unique<GoogleMeetDetector>(context);

    // The observer is attached before any Start, so every report is recorded.
    MeetFixture() { detector->AddObserver(&seen); }

    // A browser holding the meeting in its active tab, found by Start.
    int StartInMeeting(WindowHandle window = kFirstWindow) {
        const int browser = meet.OpenBrowser(window);
        meet.JoinMeeting(browser);
        detector->Start();
        return browser;
    }
    // Maps the tab the context publishes back to its desktop node; tests expect nullptr when none
    // is published.
    NodeRef PublishedTab() { return InMemoryDesktop::NodeOf(context.meetTab.Get()); }
};

}  // namespace google_meet_test

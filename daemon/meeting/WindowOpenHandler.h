#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/meeting/DetectorContext.h"
#include "platform/Automation.h"

namespace mossfeather {

// The layer types of the connected keyboards, keyboard by keyboard in layer order.
// The implementation holds the keyboards' lock only while it copies them, so the
// watch never calls a detector with that lock held.
class KeyboardLayerSource {
public:
    virtual std::vector<std::vector<int32_t>> ConnectedLayerTypes() = 0;

protected:
    ~KeyboardLayerSource() = default;
};

// Wakes the Zoom, Teams and Skype detectors when a window of their application opens
// on the desktop, and tells them about Zoom's share toolbar and window picker. Only
// applications that a connected keyboard has a layer of are considered.
//
// A browser keeps its window when the user goes to a web meeting: the window's new title
// wakes the detectors as a window opening under that title does, with at most one search
// loop per application at a time (a web app retitles its window often).
//
// A window whose content can be found anew (its subtree was replaced, or its application
// answers again after it stopped answering) wakes them too, for a meeting that left the
// tree: only while the meeting runs, or once it ended since the last such wake. A meeting
// the detector still holds then may be lost a moment later, when its monitor misses the
// elements it knew: the wake waits a few seconds for the meeting to end and searches once
// it has.
class WindowOpenHandler {
public:
    // Watches every window opened on the desktop from now on, or from when the desktop is
    // chosen where it is not yet. Without automation the watch stays off (traced).
    WindowOpenHandler(DetectorContext& context, KeyboardLayerSource& keyboards);
    ~WindowOpenHandler();
    WindowOpenHandler(const WindowOpenHandler&) = delete;
    WindowOpenHandler& operator=(const WindowOpenHandler&) = delete;

    ObserverRegistry<ProcessObserver>& Registry() { return context_.windowOpenObservers; }
    void RemoveObserver(ProcessObserver* observer) { Registry().Remove(observer); }
    bool Watching() const { return watching_.load(); }

    // The root's window-opened handler, or a share toolbar's window-closed handler.
    class EventHandler final : public platform::AutomationEventHandler,
                               public std::enable_shared_from_this<EventHandler> {
    public:
        EventHandler(WindowOpenHandler& owner, platform::WindowHandle window,
                     platform::ElementRef element, std::shared_ptr<platform::Automation> automation)
            : owner_(owner),
              window_(window),
              element_(std::move(element)),
              automation_(std::move(automation)) {}
        void HandleAutomationEvent(const platform::ElementRef& sender, int eventId) override;

    private:
        void WindowOpened(const platform::ElementRef& sender, const std::vector<int>& candidates);
        void ContentChanged(const platform::ElementRef& sender);
        void WindowClosed(const std::vector<int>& candidates);

        WindowOpenHandler& owner_;
        platform::WindowHandle window_;
        platform::ElementRef element_;
        std::shared_ptr<platform::Automation> automation_;
    };

    // A top-level window's new title.
    class TitleHandler final : public platform::PropertyChangedEventHandler {
    public:
        explicit TitleHandler(WindowOpenHandler& owner) : owner_(owner) {}
        void HandlePropertyChangedEvent(const platform::ElementRef& sender, int propertyId,
                                        const platform::PropertyValue& newValue) override;

    private:
        WindowOpenHandler& owner_;
    };

private:
    // Registers the root's window-opened handler and the title watch.
    void Watch();
    // For each keyboard and layer, each registered type equal to the layer's.
    // The application word of the first candidate whose word the title holds, or 0.
    int TitleCandidate(const std::string& title);
    std::vector<int> Candidates();
    // Calls fn on the first registered detector of type; false when there is none.
    template <typename Fn>
    bool CallFirst(int type, Fn fn);
    // Runs the search loop of the first registered detector of type.
    void WakeSearch(int type);
    // The same, unless a loop woken this way for type still runs.
    void WakeSearchOnce(int type);
    // Once type's meeting is not (or no longer) running, within a few seconds, runs its
    // search loop; at most one such wait per type at a time, and only while the meeting
    // runs or after it ended since the last such search.
    void WakeSearchAfterChange(int type);

    DetectorContext& context_;
    KeyboardLayerSource& keyboards_;
    std::shared_ptr<platform::Automation> automation_;
    std::shared_ptr<EventHandler> root_;
    std::shared_ptr<TitleHandler> titles_;
    std::atomic<bool> watching_{false};
    // Runs Watch while the desktop is being chosen; joined first on destruction.
    std::thread setup_;
    // Per layer type: a search loop woken by a title runs. Shared with the loops, which
    // may end after this object.
    std::shared_ptr<std::array<std::atomic<bool>, 10>> titleSearches_ =
        std::make_shared<std::array<std::atomic<bool>, 10>>();
    // Per layer type: whether a wake after a content change waits or runs, and the
    // meeting's end count when such a wake last searched.
    struct ChangeWake {
        std::atomic<bool> waking{false};
        std::atomic<std::uint64_t> searchedEnds{0};
    };
    std::shared_ptr<std::array<ChangeWake, 10>> changeWakes_ =
        std::make_shared<std::array<ChangeWake, 10>>();
};

}  // namespace mossfeather

// One suite of automation cases, run on the in-memory desktop and on the accessibility
// bus against a real Chromium page and a real Qt window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/InMemoryDesktop.h"
#include "platform/atspi/AtspiAutomation.h"
#include "tests/support/DesktopRig.h"
#include "tests/support/WaitUntil.h"

using namespace mossfeather::platform;
using mossfeather::testing::DesktopRig;
using mossfeather::testing::PipedChild;
using mossfeather::testing::WaitUntil;

namespace {

constexpr auto kPatience = std::chrono::seconds(30);

// A desktop showing one window with the controls the cases use: "Mute" (pressing it
// renames it "Unmute" and back), "Camera off" (a toggle: "Camera on" and back),
// "Item 1", "Item 2", in that order; "More" (collapsed, expands) where HasExpander. Mute
// and Camera sit in unnamed containers without actions; the Items in a named group
// (Chromium and the in-memory desktop).
class ConformanceDesktop {
public:
    virtual ~ConformanceDesktop() = default;
    // The factory every case's Automation comes from; both bus desktops hand out the one factory
    // kept in SharedRig.
    virtual AutomationFactory& Factory() = 0;
    virtual std::string Title() const = 0;
    // Whether the window has the "More" expander; FindsInDocumentOrder and
    // PatternsArePresentOnlyWhereTheElementHasTheAction change what they expect on it.
    virtual bool HasExpander() const = 0;
    // Opening and closing further top-level windows (WindowConformance only).
    virtual void OpenWindow(const std::string& title) = 0;
    // Takes the same title that was given to OpenWindow.
    virtual void CloseWindow(const std::string& title) = 0;
};

// Builds the window described above once, in its constructor, on an InMemoryDesktop that it owns;
// the cases then reach it only through Factory().
class MemoryConformance final : public ConformanceDesktop {
public:
    MemoryConformance() {
        // The window gets a nonzero .window value, so the wait for a native window handle in
        // SearchesByNameAndControlTypeInEachScope can succeed.
        const auto window = desktop_.Add(desktop_.Root(), {.name = Title(),
                                                           .className = "ConformanceWindow",
                                                           .controlType = kWindowControlType,
                                                           .window = 0x100});
        const auto pane = desktop_.Add(window, {.name = "Controls"});
        // Mute and Camera in wrappers outside the control view, as web apps lay them out.
        const auto bar = desktop_.Add(pane, {.name = "", .inControlView = false});
        const auto slot = desktop_.Add(bar, {.name = "", .inControlView = false});
        // Mute gets only Invoke and LegacyIAccessible, which is why the pattern case expects no
        // Toggle and no ExpandCollapse on it.
        Flipping(slot, "Mute", "Unmute", ElementInfo::Invoke | ElementInfo::LegacyIAccessible);
        // Camera adds Toggle, so both its Toggle and its Invoke pattern flip its name.
        Flipping(bar, "Camera off", "Camera on",
                 ElementInfo::Toggle | ElementInfo::Invoke | ElementInfo::LegacyIAccessible);
        const auto more =
            desktop_.Add(pane, {.name = "More",
                                .controlType = kButtonControlType,
                                .patterns = ElementInfo::ExpandCollapse | ElementInfo::Invoke |
                                            ElementInfo::LegacyIAccessible});
        (void)more;
        // Items is named, so it stays a child of the pane, and Item 1 and Item 2 are its children
        // rather than the pane's.
        const auto items = desktop_.Add(pane, {.name = "Items"});
        for (const char* name : {"Item 1", "Item 2"}) {
            desktop_.Add(items, {.name = name,
                                 .controlType = kButtonControlType,
                                 .patterns = ElementInfo::Invoke | ElementInfo::LegacyIAccessible,
                                 .focusable = true});
        }
    }
    AutomationFactory& Factory() override { return desktop_; }
    std::string Title() const override { return "Conformance window"; }
    bool HasExpander() const override { return true; }
    // Every window opened here gets the handle 0x200 and is remembered by title; opening the same
    // title twice replaces the earlier map entry.
    void OpenWindow(const std::string& title) override {
        windows_[title] = desktop_.OpenWindow(
            desktop_.Root(), {.name = title, .controlType = kWindowControlType, .window = 0x200});
    }
    void CloseWindow(const std::string& title) override {
        // at() throws std::out_of_range for a title that was never opened.
        desktop_.Close(windows_.at(title));
        windows_.erase(title);
    }

private:
    // Adds a button named first and registers one action callback for it. The callback ignores the
    // action kind, so Invoke, Toggle and DoDefaultAction all swap the name.
    void Flipping(const NodeRef& parent, const std::string& first, const std::string& second,
                  unsigned patterns) {
        const auto node = desktop_.Add(
            parent, {.name = first, .controlType = kButtonControlType, .patterns = patterns});
        desktop_.OnAction(
            node, [this, weak = std::weak_ptr(node), first, second](PatternAction::Kind) {
                const auto self = weak.lock();
                // Swaps names. For example "Mute" becomes "Unmute", and any other name becomes
                // first again, so "Unmute" becomes "Mute".
                desktop_.Rename(self, desktop_.NameOf(self) == first ? second : first);
            });
    }

    InMemoryDesktop desktop_;
    // Windows opened by OpenWindow, keyed by title, for CloseWindow to find.
    std::map<std::string, NodeRef> windows_;
};

// Chromium and the Qt window on one rig, started once for the whole program.
struct SharedRig {
    std::unique_ptr<DesktopRig> rig;
    // Non-empty once the bus desktops turn out to be unavailable; every bus case then skips with
    // this text as its reason.
    std::string skip;
    // Points at the Qt child that rig owns, so it is valid only while rig lives; Stop clears it
    // before resetting rig.
    PipedChild* qt = nullptr;
    AtspiAutomationFactory factory;

    // Function-local static, built on first use. Its rig is normally stopped earlier, by
    // TearDownTestSuite.
    static SharedRig& Get() {
        static SharedRig shared;
        return shared;
    }

    // Starts at most once per Stop. It returns at once if the rig is running or a skip reason is
    // already recorded, so only the first bus case pays for the start-up and a missing tool is
    // probed only once.
    void Start() {
        if (rig || !skip.empty()) {
            return;
        }
        // Kept local until every check passes. On an early return it is destroyed, and rig stays
        // null.
        auto started = std::make_unique<DesktopRig>();
        if (!started->Missing().empty()) {
            skip = started->Missing() + " is not installed";
            return;
        }
        // Chromium is looked for only at this fixed path, as an executable.
        if (::access("/usr/bin/chromium", X_OK) != 0) {
            skip = "chromium is not installed";
            return;
        }
        // The daemon runs before the applications start, as on a desktop after login.
        factory.CreateAutomation();
        started->StartChromium(DesktopRig::PageUrl("page.html"));
        qt = &started->StartQtWindow("Conformance Qt");
        // Published only after both applications have started, so a non-null rig means qt is set
        // too.
        rig = std::move(started);
    }

    void Stop() {
        qt = nullptr;
        rig.reset();
    }
};

// Both bus desktops share the one rig and factory in SharedRig. chromium_ only chooses which
// window title to look for and whether the expander is expected.
class AtspiConformance final : public ConformanceDesktop {
public:
    explicit AtspiConformance(bool chromium) : chromium_(chromium) {}
    AutomationFactory& Factory() override { return SharedRig::Get().factory; }
    std::string Title() const override {
        return chromium_ ? "Conformance page - Chromium" : "Conformance Qt";
    }
    // Only the Chromium page has the expander; the Qt window does not.
    bool HasExpander() const override { return chromium_; }
    // Window commands go to the Qt child as text lines, "open <title>" and "close <title>". These
    // reach only the Qt window, which is why WindowConformance is not run for Chromium.
    void OpenWindow(const std::string& title) override { Command("open " + title); }
    void CloseWindow(const std::string& title) override { Command("close " + title); }

private:
    // Writes one command line and expects the reply "ok" within ten seconds. A failed ASSERT_TRUE
    // returns only from Command, so the calling case goes on with a failure recorded.
    static void Command(const std::string& line) {
        auto* qt = SharedRig::Get().qt;
        ASSERT_TRUE(qt->WriteLine(line));
        EXPECT_EQ(qt->ReadLine(std::chrono::seconds(10)), "ok");
    }

    bool chromium_;
};

std::vector<std::string> Names(const std::vector<ElementRef>& elements) {
    std::vector<std::string> names;
    for (const auto& element : elements) {
        names.push_back(element->CurrentName().value_or("<none>"));
    }
    return names;
}

// Records each name-change event as a pair of the sender's name and the new value. Events may
// arrive on another thread, so every access to seen takes the mutex.
struct PropertyRecorder : PropertyChangedEventHandler {
    std::mutex mutex;
    std::vector<std::pair<std::string, PropertyValue>> seen;  // sender's name, new value
    // Set before the handler is registered, and read without the lock.
    std::function<void()> onEvent;
    void HandlePropertyChangedEvent(const ElementRef& sender, int,
                                    const PropertyValue& value) override {
        // The sender's name is read before the lock is taken; a null sender is recorded as
        // "<null>".
        const std::string name = sender ? sender->CurrentName().value_or("<none>") : "<null>";
        {
            std::lock_guard lock(mutex);
            seen.emplace_back(name, value);
        }
        // Called outside the lock, so the callback may itself call Saw or Count on this recorder
        // without deadlocking the non-recursive mutex.
        if (onEvent) {
            onEvent();
        }
    }
    // Matches on the new value only, whoever sent it.
    bool Saw(const std::string& value) {
        std::lock_guard lock(mutex);
        return std::any_of(seen.begin(), seen.end(),
                           [&](const auto& event) { return event.second == PropertyValue(value); });
    }
    std::size_t Count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    // Whether an event came from an element named one of names, or gave it one of them.
    bool SawAbout(const std::vector<std::string>& names) {
        std::lock_guard lock(mutex);
        return std::any_of(seen.begin(), seen.end(), [&](const auto& event) {
            return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
                return event.first == name || event.second == PropertyValue(name);
            });
        });
    }
};

// Records each event as a pair of event id and sender name. Saw needs both to match; a null sender
// is recorded as "<null>".
struct WindowRecorder : AutomationEventHandler {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> seen;
    void HandleAutomationEvent(const ElementRef& sender, int eventId) override {
        const std::string name = sender ? sender->CurrentName().value_or("<none>") : "<null>";
        std::lock_guard lock(mutex);
        seen.emplace_back(eventId, name);
    }
    bool Saw(int eventId, const std::string& name) {
        std::lock_guard lock(mutex);
        return std::find(seen.begin(), seen.end(), std::make_pair(eventId, name)) != seen.end();
    }
};

// Runs each case on the desktop its parameter names. Desktops are cached in a static map, so each
// one is built once per suite and the in-memory tree keeps its state between cases. Every case
// therefore ends with Mute and Camera carrying the names they started with. WindowConformance
// inherits TearDownTestSuite and shares the map, so the rig is stopped after each suite and
// started again by the next suite's first bus case.
class Conformance : public ::testing::TestWithParam<std::string> {
public:
    static void TearDownTestSuite() {
        desktops().clear();
        SharedRig::Get().Stop();
    }

protected:
    void SetUp() override {
        // operator[] inserts an empty entry on first use. If the rig cannot start, the entry stays
        // empty, and each later case comes back here and skips with the recorded reason.
        auto& desktop = desktops()[GetParam()];
        if (!desktop) {
            if (GetParam() == "InMemory") {
                desktop = std::make_unique<MemoryConformance>();
            } else {
                SharedRig::Get().Start();
                if (!SharedRig::Get().skip.empty()) {
                    // GTEST_SKIP returns from SetUp, and the case body does not run.
                    GTEST_SKIP() << SharedRig::Get().skip;
                }
                desktop = std::make_unique<AtspiConformance>(GetParam() == "Chromium");
            }
        }
        desktop_ = desktop.get();
        // A fresh Automation for every case, made from the cached desktop's factory.
        automation = desktop_->Factory().CreateAutomation();
        root = automation->GetRootElement();
        // Chromium shows its page's buttons a few seconds after it starts.
        ASSERT_TRUE(WaitUntil(
            [&] {
                // The window is looked up again on each try, so on success window holds the
                // element that has the Mute button. On failure the message lists the names of the
                // root's children.
                window = root->FindFirst(TreeScopeChildren, Named(desktop_->Title()));
                return window && window->FindFirst(TreeScopeDescendants, Named("Mute"));
            },
            kPatience))
            << "no window " << desktop_->Title() << " with a Mute button among "
            << ::testing::PrintToString(
                   Names(root->FindAll(TreeScopeChildren, automation->CreateTrueCondition())));
    }

    Condition Named(const std::string& name) {
        return automation->CreatePropertyCondition(kNamePropertyId, name);
    }
    ElementRef Find(const std::string& name) {
        // Searches only inside this case's window, never the other windows on the desktop.
        return window->FindFirst(TreeScopeDescendants, Named(name));
    }
    bool AppearsNamed(const std::string& name) {
        return WaitUntil([&] { return Find(name) != nullptr; }, kPatience);
    }
    // Presses a flipping button and waits until it has its other name.
    void Press(const std::string& name, const std::string& after) {
        auto button = Find(name);
        // A fatal failure here leaves only Press. Callers wrap it in ASSERT_NO_FATAL_FAILURE to
        // stop the case.
        ASSERT_NE(button, nullptr) << name;
        auto invoke = button->GetInvokePattern();
        ASSERT_NE(invoke, nullptr) << name;
        invoke->Invoke();
        // Polls for the new name, because the application renames the button asynchronously.
        ASSERT_TRUE(AppearsNamed(after)) << after;
    }

    static std::map<std::string, std::unique_ptr<ConformanceDesktop>>& desktops() {
        static std::map<std::string, std::unique_ptr<ConformanceDesktop>> all;
        return all;
    }

    ConformanceDesktop* desktop_ = nullptr;
    std::shared_ptr<Automation> automation;
    ElementRef root;
    ElementRef window;
};

TEST_P(Conformance, SearchesByNameAndControlTypeInEachScope) {
    // The window is found among the root's children by name alone, so its control type is checked
    // here.
    EXPECT_EQ(window->CurrentControlType(), kWindowControlType);
    EXPECT_EQ(window->CurrentName(), desktop_->Title());
    // The window manager lists a new window a moment after the toolkit shows it.
    EXPECT_TRUE(
        WaitUntil([&] { return window->CurrentNativeWindowHandle().value_or(0) != 0; }, kPatience));

    const auto mute = Find("Mute");
    ASSERT_NE(mute, nullptr);
    EXPECT_EQ(mute->CurrentControlType(), kButtonControlType);
    // found is the number of elements named "Mute" that a search from `from` with `scope` must
    // return.
    struct Case {
        ElementRef from;
        int scope;
        std::size_t found;
    };
    for (const auto& [from, scope, found] : std::vector<Case>{
             {root, TreeScopeChildren, 0},     // the root's children are windows
             {root, TreeScopeDescendants, 1},  // only in this window
             {window, TreeScopeSubtree, 1},    //
             {mute, TreeScopeElement, 1},      //
             {mute, TreeScopeChildren, 0},     //
             {mute, TreeScopeSubtree, 1},      //
         }) {
        auto all = from->FindAll(scope, Named("Mute"));
        if (from == root && scope == TreeScopeDescendants) {
            // Other windows of the rig show a Mute button too: those in this window count.
            std::erase_if(all, [&](const ElementRef& e) {
                // Walks up the control-view parents until it reaches this window or runs out. An
                // element whose walk ends at null lies outside this window and is dropped.
                auto parent = e;
                while (parent && !automation->CompareElements(parent, window)) {
                    parent = automation->GetControlViewParent(parent);
                }
                return parent == nullptr;
            });
        }
        EXPECT_EQ(all.size(), found) << "scope " << scope;
    }
    EXPECT_TRUE(
        automation->CompareElements(mute, window->FindFirst(TreeScopeDescendants, Named("Mute"))));
    EXPECT_FALSE(automation->CompareElements(mute, Find("Item 1")));
    EXPECT_EQ(root->FindFirst(TreeScopeChildren, Named("No such window")), nullptr);
}

TEST_P(Conformance, ChildrenSeeThroughUnnamedContainersWithoutActions) {
    const auto mute = Find("Mute");
    ASSERT_NE(mute, nullptr);
    // On the in-memory desktop this is the pane "Controls", past the two unnamed wrappers.
    const auto parent = automation->GetControlViewParent(mute);
    ASSERT_NE(parent, nullptr);
    const auto all = automation->CreateTrueCondition();
    const auto children = Names(parent->FindAll(TreeScopeChildren, all));
    const auto has = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    EXPECT_TRUE(has(children, "Mute")) << ::testing::PrintToString(children);
    EXPECT_TRUE(has(children, "Camera off")) << ::testing::PrintToString(children);
    // The Qt window is exempt from the expectations about the named group.
    if (desktop_->Title() != "Conformance Qt") {
        // A named group stands where it is.
        EXPECT_TRUE(has(children, "Items")) << ::testing::PrintToString(children);
        EXPECT_FALSE(has(children, "Item 1")) << ::testing::PrintToString(children);
    }
    // The element a child search finds has the searched element for its parent.
    for (const auto& name : {"Mute", "Camera off"}) {
        // Uses a condition that matches everything, with the name predicate choosing the element.
        const auto child = parent->FindFirstNamed(TreeScopeChildren, all,
                                                  [&](const std::string& n) { return n == name; });
        ASSERT_NE(child, nullptr) << name;
        // The parent found by walking up from a child must be the element whose child search found
        // it, so the two directions agree.
        EXPECT_TRUE(automation->CompareElements(automation->GetControlViewParent(child), parent))
            << name;
    }
    // Each case restores Mute's name, so no element named "Unmute" exists at this point.
    EXPECT_EQ(parent->FindFirst(TreeScopeChildren, Named("Unmute")), nullptr);
    // The containers are still there for a search of the descendants.
    const auto descendants = Names(parent->FindAll(TreeScopeDescendants, all));
    // The descendants also hold the wrappers and the group's own items, so there must be strictly
    // more of them than children.
    EXPECT_GT(descendants.size(), children.size()) << ::testing::PrintToString(descendants);
    if (desktop_->Title() == "Conformance page - Chromium") {
        // A container that handles clicks stays: its button is not a child.
        EXPECT_FALSE(has(children, "Wrapped")) << ::testing::PrintToString(children);
        EXPECT_TRUE(has(descendants, "Wrapped"));
    }
}

// A button that stays pressed (aria-pressed) is a Button, also for a search by control
// type. Qt exports a checkable button as a check box, as it does to UI Automation.
TEST_P(Conformance, AToggleButtonIsAButton) {
    if (desktop_->Title() == "Conformance Qt") {
        GTEST_SKIP() << "the Qt window's toggle is a check box";
    }
    // On the in-memory desktop, Camera has the Toggle pattern and the button control type at once.
    const auto camera = Find("Camera off");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->CurrentControlType(), kButtonControlType);
    // The control type goes in as std::int32_t so the condition compares it with the element's
    // integer property.
    const auto buttons = automation->CreatePropertyCondition(kControlTypePropertyId,
                                                             std::int32_t{kButtonControlType});
    EXPECT_NE(window->FindFirstNamed(TreeScopeDescendants, buttons,
                                     [](const std::string& name) { return name == "Camera off"; }),
              nullptr);
}

TEST_P(Conformance, FindsInDocumentOrder) {
    // Every descendant is listed. Only the five known names are kept, so wrappers, groups and
    // anything else the application shows do not affect the order check.
    const auto buttons = window->FindAll(TreeScopeDescendants, automation->CreateTrueCondition());
    std::vector<std::string> ours;
    for (const auto& name : Names(buttons)) {
        if (name == "Mute" || name == "Camera off" || name == "More" || name == "Item 1" ||
            name == "Item 2") {
            ours.push_back(name);
        }
    }
    std::vector<std::string> expected = {"Mute", "Camera off", "Item 1", "Item 2"};
    if (desktop_->HasExpander()) {
        // Inserting at index 2 puts More after Camera, giving Mute, Camera off, More, Item 1, Item
        // 2.
        expected.insert(expected.begin() + 2, "More");
    }
    EXPECT_EQ(ours, expected);
    // The root lists the windows themselves, this one among them.
    const auto windows = Names(root->FindAll(TreeScopeChildren, automation->CreateTrueCondition()));
    EXPECT_NE(std::find(windows.begin(), windows.end(), desktop_->Title()), windows.end());

    // A search by name gives the first match in the same order, within its scope only.
    const auto all = automation->CreateTrueCondition();
    const auto itemNamed = [](const std::string& name) { return name.starts_with("Item "); };
    const auto item = window->FindFirstNamed(TreeScopeDescendants, all, itemNamed);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->CurrentName(), "Item 1");
    // The Items match the predicate but are not children of the root, so a child search of the
    // root finds nothing.
    EXPECT_EQ(root->FindFirstNamed(TreeScopeChildren, all, itemNamed), nullptr);
    const auto titled = root->FindFirstNamed(
        TreeScopeChildren, all, [&](const std::string& name) { return name == desktop_->Title(); });
    ASSERT_NE(titled, nullptr);
    EXPECT_TRUE(automation->CompareElements(titled, window));
    // When the predicate never accepts a name, the search gives null.
    EXPECT_EQ(
        window->FindFirstNamed(TreeScopeDescendants, all, [](const std::string&) { return false; }),
        nullptr);
    // The condition narrows the candidates.
    const auto isMute = [](const std::string& name) { return name == "Mute"; };
    // Mute is a button, so the Button condition finds it and the TabItem condition finds nothing.
    for (const auto& [type, found] :
         {std::pair{kButtonControlType, true}, {kTabItemControlType, false}}) {
        EXPECT_EQ(window->FindFirstNamed(
                      TreeScopeDescendants,
                      automation->CreatePropertyCondition(kControlTypePropertyId, type),
                      isMute) != nullptr,
                  found)
            << type;
    }
}

TEST_P(Conformance, PatternsArePresentOnlyWhereTheElementHasTheAction) {
    const auto mute = Find("Mute");
    ASSERT_NE(mute, nullptr);
    EXPECT_NE(mute->GetInvokePattern(), nullptr);
    EXPECT_NE(mute->GetLegacyIAccessiblePattern(), nullptr);
    EXPECT_EQ(mute->GetExpandCollapsePattern(), nullptr);
    EXPECT_EQ(mute->GetTogglePattern(), nullptr);
    // Neither the window nor the root has an invoke action, so neither gets the pattern.
    EXPECT_EQ(window->GetInvokePattern(), nullptr);
    EXPECT_EQ(root->GetInvokePattern(), nullptr);
    EXPECT_NE(Find("Camera off")->GetTogglePattern(), nullptr);
    if (desktop_->HasExpander()) {
        // The expand and collapse calls may take effect asynchronously, so each new state is
        // waited for by polling.
        auto expander = Find("More")->GetExpandCollapsePattern();
        ASSERT_NE(expander, nullptr);
        EXPECT_EQ(expander->CurrentState(), ExpandCollapseState::Collapsed);
        expander->Expand();
        EXPECT_TRUE(WaitUntil(
            [&] { return expander->CurrentState() == ExpandCollapseState::Expanded; }, kPatience));
        expander->Collapse();
        EXPECT_TRUE(WaitUntil(
            [&] { return expander->CurrentState() == ExpandCollapseState::Collapsed; }, kPatience));
    }
}

TEST_P(Conformance, InvokeToggleAndDefaultActionReachTheApplication) {
    ASSERT_NO_FATAL_FAILURE(Press("Mute", "Unmute"));
    auto unmute = Find("Unmute");
    ASSERT_NE(unmute, nullptr);
    // DoDefaultAction flips the name back, which returns Mute to its starting name for the later
    // cases.
    unmute->GetLegacyIAccessiblePattern()->DoDefaultAction();
    EXPECT_TRUE(AppearsNamed("Mute"));
    for (const auto& [from, to] :
         {std::pair{"Camera off", "Camera on"}, {"Camera on", "Camera off"}}) {
        auto camera = Find(from);
        ASSERT_NE(camera, nullptr) << from;
        auto toggle = camera->GetTogglePattern();
        ASSERT_NE(toggle, nullptr) << from;
        toggle->Toggle();
        EXPECT_TRUE(AppearsNamed(to)) << to;
    }
}

// The keyboard focus moves to the element it is given to, and away from the one that had it.
TEST_P(Conformance, AnElementGivenTheFocusHasIt) {
    if (GetParam() == "Qt") {
        // Qt accepts the request but its buttons never show the focus through the tree;
        // only browsers' pages are given the focus here.
        GTEST_SKIP() << "Qt's buttons show no focus given through the tree";
    }
    auto first = Find("Item 1");
    auto second = Find("Item 2");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The first pass moves the focus to Item 1 and checks Item 2 lacks it; the second pass does
    // the reverse.
    for (const auto& [to, from] : {std::pair{first, second}, {second, first}}) {
        EXPECT_TRUE(to->SetFocus());
        EXPECT_TRUE(WaitUntil([&] { return to->CurrentHasKeyboardFocus() == true; }, kPatience));
        EXPECT_TRUE(WaitUntil([&] { return from->CurrentHasKeyboardFocus() == false; }, kPatience));
    }
    // The root itself never reports the keyboard focus.
    EXPECT_EQ(root->CurrentHasKeyboardFocus(), false);
}

TEST_P(Conformance, NameChangesReachTheHandlersWhoseScopeCoversTheElement) {
    auto subtree = std::make_shared<PropertyRecorder>();
    auto rootChildren = std::make_shared<PropertyRecorder>();
    auto otherElement = std::make_shared<PropertyRecorder>();
    // Three scopes are tried. The window's subtree covers Mute. The root's children are only the
    // top-level windows. Item 1 alone does not cover Mute.
    automation->AddPropertyChangedEventHandler(window, TreeScopeSubtree, subtree,
                                               {kNamePropertyId});
    automation->AddPropertyChangedEventHandler(root, TreeScopeChildren, rootChildren,
                                               {kNamePropertyId});
    automation->AddPropertyChangedEventHandler(Find("Item 1"), TreeScopeElement, otherElement,
                                               {kNamePropertyId});
    ASSERT_NO_FATAL_FAILURE(Press("Mute", "Unmute"));
    // The new name, read from the element itself.
    EXPECT_TRUE(WaitUntil([&] { return subtree->Saw("Unmute"); }, kPatience));
    ASSERT_NO_FATAL_FAILURE(Press("Unmute", "Mute"));
    EXPECT_TRUE(WaitUntil([&] { return subtree->Saw("Mute"); }, kPatience));
    // One handler thread delivers in order: the others had their chance already. The root's
    // children are every application's windows, which may announce names of their own.
    EXPECT_FALSE(rootChildren->SawAbout({"Mute", "Unmute"}));
    // Item 1 was never renamed, so its element-scoped handler must have had no call at all.
    EXPECT_EQ(otherElement->Count(), 0u);
    // Removes the handlers so they do not outlive this case on the cached desktop.
    automation->RemoveAllEventHandlers();
}

// Desktops whose windows the test can open and close (the Chromium page's are not).
class WindowConformance : public Conformance {};

TEST_P(WindowConformance, WindowsOpeningAndClosingRaiseEventsOnTheRoot) {
    auto opened = std::make_shared<WindowRecorder>();
    auto closed = std::make_shared<WindowRecorder>();
    // Both handlers cover the root's whole subtree, so they see the new top-level window.
    automation->AddAutomationEventHandler(kWindowOpenedEventId, root, TreeScopeSubtree, opened);
    automation->AddAutomationEventHandler(kWindowClosedEventId, root, TreeScopeSubtree, closed);
    desktop_->OpenWindow("Second window");
    EXPECT_TRUE(
        WaitUntil([&] { return opened->Saw(kWindowOpenedEventId, "Second window"); }, kPatience));
    // The opened window must also be listed among the root's children, as a window.
    auto second = root->FindFirst(TreeScopeChildren, Named("Second window"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->CurrentControlType(), kWindowControlType);
    desktop_->CloseWindow("Second window");
    EXPECT_TRUE(WaitUntil(
        [&] {
            // Takes the recorder's own lock and checks only the event id, accepting any sender
            // name.
            std::lock_guard lock(closed->mutex);
            return std::any_of(closed->seen.begin(), closed->seen.end(),
                               [](const auto& e) { return e.first == kWindowClosedEventId; });
        },
        kPatience));
    // Polls until the closed window has left the root's children.
    EXPECT_TRUE(WaitUntil(
        [&] { return root->FindFirst(TreeScopeChildren, Named("Second window")) == nullptr; },
        kPatience));
    automation->RemoveAllEventHandlers();
}

TEST_P(Conformance, RemovedHandlersAreNotCalledAgain) {
    auto removed = std::make_shared<PropertyRecorder>();
    auto kept = std::make_shared<PropertyRecorder>();
    auto removedWithAll = std::make_shared<PropertyRecorder>();
    automation->AddPropertyChangedEventHandler(window, TreeScopeSubtree, removed,
                                               {kNamePropertyId});
    automation->AddPropertyChangedEventHandler(window, TreeScopeSubtree, kept, {kNamePropertyId});
    // Removed before any event, so removed must record nothing.
    automation->RemovePropertyChangedEventHandler(window, removed);
    ASSERT_NO_FATAL_FAILURE(Press("Mute", "Unmute"));
    EXPECT_TRUE(WaitUntil([&] { return kept->Saw("Unmute"); }, kPatience));
    EXPECT_EQ(removed->Count(), 0u);

    // A second client's handler is not its to remove.
    auto other = desktop_->Factory().CreateAutomation();
    // This handler is registered through the second Automation, on that Automation's own root.
    other->AddPropertyChangedEventHandler(other->GetRootElement(), TreeScopeSubtree, removedWithAll,
                                          {kNamePropertyId});
    // Removes only the handlers this case's automation registered, which here is kept.
    automation->RemoveAllEventHandlers();
    // A snapshot taken after the removal; events delivered to kept before that point do not count
    // against it.
    const auto keptBefore = kept->Count();
    ASSERT_NO_FATAL_FAILURE(Press("Unmute", "Mute"));
    // Waiting for the second client's handler to see "Mute" also leaves time for a late call to
    // kept to show up.
    EXPECT_TRUE(WaitUntil([&] { return removedWithAll->Saw("Mute"); }, kPatience));
    EXPECT_EQ(kept->Count(), keptBefore);
}

TEST_P(Conformance, HandlersMaySearchAndRegisterWhileCalled) {
    auto inner = std::make_shared<PropertyRecorder>();
    auto outer = std::make_shared<PropertyRecorder>();
    std::atomic<bool> found{false};
    std::atomic<bool> once{false};
    // Captures the case's locals by reference, so it must not run after the case ends; the
    // RemoveAllEventHandlers at the end ensures that.
    outer->onEvent = [&] {
        // Only the first event does the work; any event that arrives before outer's removal takes
        // effect returns here.
        if (once.exchange(true)) {
            return;
        }
        found = window->FindFirst(TreeScopeDescendants, Named("Item 2")) != nullptr;
        automation->AddPropertyChangedEventHandler(window, TreeScopeSubtree, inner,
                                                   {kNamePropertyId});
        // The handler removes itself from inside its own callback.
        automation->RemovePropertyChangedEventHandler(window, outer);
    };
    automation->AddPropertyChangedEventHandler(window, TreeScopeSubtree, outer, {kNamePropertyId});
    // Press is not wrapped in ASSERT_NO_FATAL_FAILURE here, so a failed press does not stop the
    // case.
    Press("Mute", "Unmute");
    EXPECT_TRUE(WaitUntil([&] { return outer->Count() > 0; }, kPatience));
    Press("Unmute", "Mute");
    // inner, registered during the first event, has to receive the second rename.
    EXPECT_TRUE(WaitUntil([&] { return inner->Saw("Mute"); }, kPatience));
    EXPECT_TRUE(found);
    automation->RemoveAllEventHandlers();
}

// The parameter strings are the names SetUp branches on, and they also serve as the instantiated
// case names.
INSTANTIATE_TEST_SUITE_P(Desktops, Conformance, ::testing::Values("InMemory", "Chromium", "Qt"),
                         [](const auto& info) { return info.param; });
// Only the desktops that implement OpenWindow and CloseWindow are run here.
INSTANTIATE_TEST_SUITE_P(Desktops, WindowConformance, ::testing::Values("InMemory", "Qt"),
                         [](const auto& info) { return info.param; });

}  // namespace

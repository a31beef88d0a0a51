/*
 * Tests InMemoryDesktop, a tree of nodes that hands out Automation objects and ElementRef views
 * for searching, reading properties, using patterns and registering event handlers. Tests build
 * nodes with Add, change them with Rename, SetDescription, OpenWindow, Close and Remove, and make
 * chosen calls throw AutomationError with SetFaults, per node or for the whole desktop. Elements
 * of removed nodes go stale: reads give nullopt and other calls throw. Registrations belong to the
 * Automation object that made them and are reached according to their tree scope; the last test
 * delivers events on a ThreadPool and checks that a handler is not called once its removal has
 * returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/InMemoryDesktop.h"
#include "platform/ThreadPool.h"

using namespace mossfeather::platform;

namespace {

// A name that cannot be read shows as "<unreadable>", so the element still takes its place in the
// list.
std::vector<std::string> Names(const std::vector<ElementRef>& elements) {
    std::vector<std::string> names;
    for (const auto& e : elements) {
        names.push_back(e->CurrentName().value_or("<unreadable>"));
    }
    return names;
}

// Records each property event and then runs the optional onEvent hook, which tests use to act from
// inside a delivery.
struct RecordingPropertyHandler : PropertyChangedEventHandler {
    std::function<void(const ElementRef&, int, const PropertyValue&)> onEvent;
    std::vector<std::pair<int, PropertyValue>> seen;
    void HandlePropertyChangedEvent(const ElementRef& sender, int id,
                                    const PropertyValue& value) override {
        seen.emplace_back(id, value);
        if (onEvent) {
            onEvent(sender, id, value);
        }
    }
};

// The same recorder for automation events such as window opened and closed.
struct RecordingEventHandler : AutomationEventHandler {
    std::function<void(const ElementRef&, int)> onEvent;
    std::vector<int> seen;
    void HandleAutomationEvent(const ElementRef& sender, int id) override {
        seen.push_back(id);
        if (onEvent) {
            onEvent(sender, id);
        }
    }
};

// root
//   Zoom (window 0x10)
//     panel
//       Mute (button)
//     Video (button)
//   Teams (window 0x20)
//     Chat
class DesktopTest : public ::testing::Test {
public:
    // Members are initialised in declaration order, so each Add sees the nodes declared above it
    // and the tree matches the sketch.
    InMemoryDesktop desktop;
    NodeRef zoom = desktop.Add(desktop.Root(), {.name = "Zoom",
                                                .className = "ZoomWnd",
                                                .controlType = kWindowControlType,
                                                .window = 0x10});
    // The panel is left out of the control view, which the control-view parent walk skips.
    NodeRef panel = desktop.Add(zoom, {.name = "panel", .inControlView = false});
    NodeRef mute = desktop.Add(panel, {.name = "Mute", .controlType = kButtonControlType});
    NodeRef video = desktop.Add(zoom, {.name = "Video", .controlType = kButtonControlType});
    NodeRef teams =
        desktop.Add(desktop.Root(), {.name = "Teams", .className = "TeamsWnd", .window = 0x20});
    NodeRef chat = desktop.Add(teams, {.name = "Chat"});
    // The automation object and its root element are made after the whole tree exists.
    std::shared_ptr<Automation> automation = desktop.CreateAutomation();
    ElementRef root = automation->GetRootElement();
};

TEST_F(DesktopTest, FindsChildrenOrDescendantsInDocumentOrder) {
    // The true condition matches every element.
    const auto all = automation->CreateTrueCondition();
    EXPECT_EQ(Names(root->FindAll(TreeScopeChildren, all)),
              (std::vector<std::string>{"Zoom", "Teams"}));
    // Descendants come depth-first in insertion order: Zoom's whole subtree precedes Teams.
    EXPECT_EQ(Names(root->FindAll(TreeScopeDescendants, all)),
              (std::vector<std::string>{"Zoom", "panel", "Mute", "Video", "Teams", "Chat"}));
    // Subtree scope also includes the starting element, and the root's name is "Desktop".
    EXPECT_EQ(Names(root->FindAll(TreeScopeSubtree, all)).front(), "Desktop");

    // The control type is passed as std::int32_t so the condition's PropertyValue holds that
    // alternative.
    const auto buttons = automation->CreatePropertyCondition(kControlTypePropertyId,
                                                             std::int32_t{kButtonControlType});
    EXPECT_EQ(Names(root->FindAll(TreeScopeDescendants, buttons)),
              (std::vector<std::string>{"Mute", "Video"}));
    // Neither top-level window is a button, so a children-only search finds nothing and returns
    // nullptr.
    EXPECT_EQ(root->FindFirst(TreeScopeChildren, buttons), nullptr);

    const auto teamsClass =
        automation->CreatePropertyCondition(kClassNamePropertyId, std::string("TeamsWnd"));
    auto found = root->FindFirst(TreeScopeChildren, teamsClass);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->CurrentNativeWindowHandle(), WindowHandle{0x20});
    // Exact and case-sensitive.
    EXPECT_EQ(
        root->FindFirst(TreeScopeChildren, automation->CreatePropertyCondition(
                                               kClassNamePropertyId, std::string("teamswnd"))),
        nullptr);
}

TEST_F(DesktopTest, InjectedFaultsAndStaleElements) {
    // Taken before the faults and the removal, so later steps show how an element obtained earlier
    // behaves.
    auto zoomElement = desktop.ElementOf(zoom);
    const auto all = automation->CreateTrueCondition();

    // A name fault fails only CurrentName; the control type of the same node still reads.
    desktop.SetFaults(mute, {.name = true});
    EXPECT_EQ(desktop.ElementOf(mute)->CurrentName(), std::nullopt);
    EXPECT_EQ(desktop.ElementOf(mute)->CurrentControlType(), kButtonControlType);

    // A search fault makes searches from that node throw; SetFaults(zoom, {}) clears it before the
    // next steps.
    desktop.SetFaults(zoom, {.search = true});
    EXPECT_THROW(zoomElement->FindAll(TreeScopeChildren, all), AutomationError);
    desktop.SetFaults(zoom, {});

    // Without a node, SetFaults sets desktop-wide faults: condition creation, automation creation
    // and root element retrieval each throw in turn, and {} clears them.
    desktop.SetFaults({.conditions = true});
    EXPECT_THROW(automation->CreateTrueCondition(), AutomationError);
    desktop.SetFaults({.creation = true});
    EXPECT_THROW(desktop.CreateAutomation(), AutomationError);
    desktop.SetFaults({.rootElement = true});
    EXPECT_THROW(automation->GetRootElement(), AutomationError);
    desktop.SetFaults({});

    // A removed window: every element of it is stale.
    auto videoElement = desktop.ElementOf(video);
    // Removing zoom takes its whole subtree, so video's element goes stale even though video was
    // not removed directly.
    desktop.Remove(zoom);
    EXPECT_EQ(zoomElement->CurrentName(), std::nullopt);
    EXPECT_EQ(videoElement->CurrentNativeWindowHandle(), std::nullopt);
    // A stale element's reads give nullopt, while searching, pattern access and the control-view
    // walk throw.
    EXPECT_THROW(zoomElement->FindAll(TreeScopeChildren, all), AutomationError);
    EXPECT_THROW(videoElement->GetInvokePattern(), AutomationError);
    EXPECT_THROW(automation->GetControlViewParent(videoElement), AutomationError);
    // Only Teams remains among the root's children.
    EXPECT_EQ(Names(root->FindAll(TreeScopeChildren, all)), (std::vector<std::string>{"Teams"}));
}

TEST_F(DesktopTest, ControlViewParentWalkAndComparison) {
    auto muteElement =
        root->FindFirst(TreeScopeDescendants,
                        automation->CreatePropertyCondition(kNamePropertyId, std::string("Mute")));
    ASSERT_NE(muteElement, nullptr);
    // The panel is not in the control view: the walk goes from the button to the window.
    auto parent = automation->GetControlViewParent(muteElement);
    // CompareElements tells whether two refs view the same node, even when they are separate
    // objects.
    EXPECT_TRUE(automation->CompareElements(parent, desktop.ElementOf(zoom)));
    auto top = automation->GetControlViewParent(parent);
    EXPECT_TRUE(automation->CompareElements(top, root));
    // The root has no control-view parent, so the walk ends with nullptr.
    EXPECT_EQ(automation->GetControlViewParent(top), nullptr);
    EXPECT_FALSE(automation->CompareElements(parent, desktop.ElementOf(teams)));
    // Two null refs do not compare equal.
    EXPECT_FALSE(automation->CompareElements(nullptr, nullptr));
}

TEST_F(DesktopTest, PatternsPressAndRunHooks) {
    // Only the two listed patterns are present; asking for any other gives nullptr.
    auto button = desktop.Add(
        teams,
        {.name = "More", .patterns = ElementInfo::ExpandCollapse | ElementInfo::LegacyIAccessible});
    int hookCalls = 0;
    // The hook runs for every pattern action on this node and may change the desktop itself; here
    // Expand renames the button.
    desktop.OnAction(button, [&](PatternAction::Kind kind) {
        ++hookCalls;
        if (kind == PatternAction::Expand) {
            desktop.Rename(button, "Less");
        }
    });
    auto element = desktop.ElementOf(button);
    EXPECT_EQ(element->GetInvokePattern(), nullptr);
    EXPECT_EQ(element->GetTogglePattern(), nullptr);
    auto expander = element->GetExpandCollapsePattern();
    ASSERT_NE(expander, nullptr);
    // The expand-collapse state starts collapsed and Expand changes it.
    EXPECT_EQ(expander->CurrentState(), ExpandCollapseState::Collapsed);
    expander->Expand();
    EXPECT_EQ(expander->CurrentState(), ExpandCollapseState::Expanded);
    element->GetLegacyIAccessiblePattern()->DoDefaultAction();
    EXPECT_EQ(element->CurrentName(), "Less");
    // Two hook calls, one for Expand and one for DoDefaultAction, which Actions() also lists in
    // that order with their node.
    EXPECT_EQ(hookCalls, 2);
    const auto actions = desktop.Actions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].kind, PatternAction::Expand);
    EXPECT_EQ(actions[1].kind, PatternAction::DefaultAction);
    EXPECT_EQ(actions[1].node, button);

    // A patterns fault makes pattern lookup throw instead of returning nullptr.
    desktop.SetFaults(button, {.patterns = true});
    EXPECT_THROW(element->GetInvokePattern(), AutomationError);
}

TEST_F(DesktopTest, PropertyEventsReachHandlersWhoseScopeCoversTheElement) {
    struct Case {
        const char* what;
        // A pointer to member, so each case picks the fixture node the handler is registered on.
        NodeRef DesktopTest::*registeredOn;
        int scope;
        bool reached;
    };
    // The event always comes from mute, which sits under panel under zoom: element scope covers
    // only the node itself, children only direct children, descendants any depth, and video's
    // subtree does not hold mute.
    const Case cases[] = {
        {"element itself", &DesktopTest::mute, TreeScopeElement, true},
        {"other element", &DesktopTest::video, TreeScopeSubtree, false},
        {"parent's children", &DesktopTest::panel, TreeScopeChildren, true},
        {"grandparent's children", &DesktopTest::zoom, TreeScopeChildren, false},
        {"grandparent's descendants", &DesktopTest::zoom, TreeScopeDescendants, true},
        {"element only of parent", &DesktopTest::panel, TreeScopeElement, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto handler = std::make_shared<RecordingPropertyHandler>();
        auto on = desktop.ElementOf(this->*c.registeredOn);
        // Only the listed property ids are delivered, so the description change below never
        // reaches these handlers.
        automation->AddPropertyChangedEventHandler(on, c.scope, handler, {kNamePropertyId});
        desktop.Rename(mute, "Unmute");
        desktop.SetDescription(mute, "Lower hand");  // a property the handler did not ask for
        // Removed within the pass so the next case's handler is the only one registered.
        automation->RemovePropertyChangedEventHandler(on, handler);
        if (c.reached) {
            ASSERT_EQ(handler->seen.size(), 1u);
            EXPECT_EQ(handler->seen[0].first, kNamePropertyId);
            EXPECT_EQ(handler->seen[0].second, PropertyValue{std::string("Unmute")});
        } else {
            EXPECT_TRUE(handler->seen.empty());
        }
    }

    auto both = std::make_shared<RecordingPropertyHandler>();
    automation->AddPropertyChangedEventHandler(desktop.ElementOf(mute), TreeScopeSubtree, both,
                                               {kLegacyIAccessibleDescriptionPropertyId});
    desktop.SetDescription(mute, "Raise hand");
    desktop.RaisePropertyChanged(mute, kLegacyIAccessibleDescriptionPropertyId, std::int32_t{5});
    ASSERT_EQ(both->seen.size(), 2u);
    EXPECT_EQ(both->seen[0].second, PropertyValue{std::string("Raise hand")});
    EXPECT_EQ(both->seen[1].second, PropertyValue{std::int32_t{5}});
}

TEST_F(DesktopTest, WindowOpenedOnRootAndClosedBeforeDetaching) {
    auto opened = std::make_shared<RecordingEventHandler>();
    std::string openedName;
    // Reads the sender's name at delivery time.
    opened->onEvent = [&](const ElementRef& sender, int) {
        openedName = sender->CurrentName().value_or("");
    };
    // Registered on the root with subtree scope, so any window opened under the root reaches it.
    automation->AddAutomationEventHandler(kWindowOpenedEventId, root, TreeScopeSubtree, opened);

    // OpenWindow adds the node and raises the opened event with the new window as sender.
    auto toolbar = desktop.OpenWindow(desktop.Root(), {.name = "Toolbar", .window = 0x30});
    EXPECT_EQ(opened->seen, std::vector<int>{kWindowOpenedEventId});
    EXPECT_EQ(openedName, "Toolbar");

    auto closed = std::make_shared<RecordingEventHandler>();
    std::optional<std::string> nameWhileClosing;
    closed->onEvent = [&](const ElementRef& sender, int) {
        // The name is read during delivery; the expectations show it is still readable then, while
        // afterwards the element is stale.
        nameWhileClosing = sender->CurrentName();
    };
    auto toolbarElement = desktop.ElementOf(toolbar);
    automation->AddAutomationEventHandler(kWindowClosedEventId, toolbarElement, TreeScopeElement,
                                          closed);
    // Element scope on the toolbar, so closing another window does not reach this handler.
    desktop.Close(zoom);  // another window: not this handler's
    EXPECT_TRUE(closed->seen.empty());
    desktop.Close(toolbar);
    EXPECT_EQ(closed->seen, std::vector<int>{kWindowClosedEventId});
    EXPECT_EQ(nameWhileClosing, "Toolbar");
    EXPECT_EQ(toolbarElement->CurrentName(), std::nullopt);
    EXPECT_EQ(opened->seen.size(), 1u);  // closing raises no opened event
}

TEST_F(DesktopTest, RegistrationsBelongToTheirAutomationObject) {
    // A second automation object on the same desktop; RegistrationCount counts registrations of
    // all of them.
    auto other = desktop.CreateAutomation();
    auto mine = std::make_shared<RecordingPropertyHandler>();
    auto theirs = std::make_shared<RecordingPropertyHandler>();
    automation->AddPropertyChangedEventHandler(desktop.ElementOf(mute), TreeScopeElement, mine,
                                               {kNamePropertyId});
    other->AddPropertyChangedEventHandler(desktop.ElementOf(mute), TreeScopeElement, theirs,
                                          {kNamePropertyId});
    EXPECT_EQ(desktop.RegistrationCount(), 2u);

    // Removes only this object's registrations; the other object's handler still receives the
    // rename.
    automation->RemoveAllEventHandlers();
    desktop.Rename(mute, "a");
    EXPECT_TRUE(mine->seen.empty());
    EXPECT_EQ(theirs->seen.size(), 1u);

    other.reset();  // a destroyed automation object takes its registrations along
    EXPECT_EQ(desktop.RegistrationCount(), 0u);

    // Registration faults can be set per node or desktop-wide, and both make the add throw.
    desktop.SetFaults(mute, {.registration = true});
    EXPECT_THROW(automation->AddPropertyChangedEventHandler(
                     desktop.ElementOf(mute), TreeScopeElement, mine, {kNamePropertyId}),
                 AutomationError);
    desktop.SetFaults(mute, {});
    desktop.SetFaults({.registration = true});
    EXPECT_THROW(automation->AddAutomationEventHandler(kWindowOpenedEventId, root, TreeScopeSubtree,
                                                       std::make_shared<RecordingEventHandler>()),
                 AutomationError);
    desktop.SetFaults({});
    auto stale = desktop.ElementOf(chat);
    desktop.Remove(chat);
    // A stale element cannot be registered on either.
    EXPECT_THROW(automation->AddPropertyChangedEventHandler(stale, TreeScopeElement, mine,
                                                            {kNamePropertyId}),
                 AutomationError);
    // None of the failed attempts left a registration behind.
    EXPECT_EQ(desktop.RegistrationCount(), 0u);
}

TEST_F(DesktopTest, HandlersMaySearchRegisterAndRemoveThemselvesDuringDelivery) {
    auto added = std::make_shared<RecordingPropertyHandler>();
    auto self = std::make_shared<RecordingPropertyHandler>();
    int childCount = -1;
    // From inside a delivery the handler searches the tree, registers another handler on the
    // sender and removes itself; the test expects each call to complete.
    self->onEvent = [&](const ElementRef& sender, int, const PropertyValue&) {
        childCount = static_cast<int>(
            root->FindAll(TreeScopeChildren, automation->CreateTrueCondition()).size());
        automation->AddPropertyChangedEventHandler(sender, TreeScopeElement, added,
                                                   {kNamePropertyId});
        automation->RemovePropertyChangedEventHandler(sender, self);
    };
    automation->AddPropertyChangedEventHandler(desktop.ElementOf(mute), TreeScopeElement, self,
                                               {kNamePropertyId});
    desktop.Rename(mute, "first");
    // The search made during delivery sees both top-level windows.
    EXPECT_EQ(childCount, 2);
    EXPECT_TRUE(added->seen.empty());  // delivery runs over the registrations it started with
    desktop.Rename(mute, "second");
    // After the second rename self has been removed and keeps its one event, while added receives
    // its first.
    EXPECT_EQ(self->seen.size(), 1u);
    EXPECT_EQ(added->seen.size(), 1u);
}

TEST(DesktopConcurrency, RemovedHandlerIsNeverCalledAfterRemovalReturns) {
    InMemoryDesktop desktop;
    // Four pool threads deliver events, so handlers run alongside the test thread's removal.
    ThreadPool pool(4);
    desktop.SetEventExecutor(&pool);
    auto button = desktop.Add(desktop.Root(), {.name = "b"});
    auto automation = desktop.CreateAutomation();
    auto element = desktop.ElementOf(button);

    std::atomic<bool> removed{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
    struct Quiet : PropertyChangedEventHandler {
        void HandlePropertyChangedEvent(const ElementRef&, int, const PropertyValue&) override {}
    };
    // Counts every call and marks it late if removal had already returned; the yield widens the
    // gap between entering the handler and checking the flag.
    struct Guarded : PropertyChangedEventHandler {
        std::atomic<bool>* removed;
        std::atomic<int>* late;
        std::atomic<int>* calls;
        void HandlePropertyChangedEvent(const ElementRef&, int, const PropertyValue&) override {
            calls->fetch_add(1);
            std::this_thread::yield();
            if (removed->load()) {
                late->fetch_add(1);
            }
        }
    };
    for (int round = 0; round < 50; ++round) {
        // Reset each round, while lateCalls adds up over all 50 rounds.
        removed = false;
        const int before = calls.load();
        auto guarded = std::make_shared<Guarded>();
        guarded->removed = &removed;
        guarded->late = &lateCalls;
        guarded->calls = &calls;
        automation->AddPropertyChangedEventHandler(element, TreeScopeElement, guarded,
                                                   {kNamePropertyId});
        // Renames from another thread, each raising a name event that the pool delivers.
        std::thread renamer([&] {
            for (int i = 0; i < 20; ++i) {
                desktop.Rename(button, std::to_string(i));
            }
        });
        // Churn other registrations while events arrive.
        for (int i = 0; i < 10; ++i) {
            // other is destroyed at the end of each iteration, so its registration is added and
            // dropped again while events are in flight.
            auto churn = std::make_shared<Quiet>();
            auto other = desktop.CreateAutomation();
            other->AddPropertyChangedEventHandler(element, TreeScopeElement, churn,
                                                  {kNamePropertyId});
        }
        while (calls.load() == before) {  // remove while deliveries are under way
            std::this_thread::yield();
        }
        automation->RemovePropertyChangedEventHandler(element, guarded);
        // Set only after removal has returned, so any handler call that sees true counts as late
        // and fails the test.
        removed = true;
        renamer.join();
    }
    // The pool is shut down before lateCalls is read.
    pool.Shutdown();
    EXPECT_EQ(lateCalls.load(), 0);
}

}  // namespace

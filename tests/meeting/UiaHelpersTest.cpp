/*
 * Tests the UI Automation search helpers against an in-memory desktop tree. A fixture builds one
 * tree: a Zoom-like window, two windows whose names contain "Microsoft Teams", and three windows
 * named with "Meet". Each test runs a helper on that tree and maps the returned element back to
 * its node. Faults set on nodes or on the whole desktop make names unreadable or searches fail,
 * which shows which helpers give null and which throw AutomationError. UiaInvoke is checked by the
 * actions the desktop records for each mix of patterns.
 */
#include <gtest/gtest.h>

#include "daemon/meeting/UiaHelpers.h"
#include "platform/InMemoryDesktop.h"
#include "platform/testing/CapturingDebugSink.h"

using namespace mossfeather;
using namespace mossfeather::platform;
using mossfeather::platform::testing::CapturingDebugSink;

namespace {

class UiaHelpersTest : public ::testing::Test {
protected:
    // Members are initialized in declaration order, so the desktop comes first and every node is
    // added before the cache creates its automation.
    InMemoryDesktop desktop;
    NodeRef root = desktop.Root();
    NodeRef zoom =
        desktop.Add(root, {.name = "Zoom Meeting", .className = "ZPContentViewWndClass"});
    NodeRef panel = desktop.Add(zoom, {.name = "ContentLeftPanel"});
    NodeRef mute = desktop.Add(panel, {.name = "Mute (Alt+A)"});
    NodeRef hidden = desktop.Add(panel, {.name = "hidden (Alt+V)"});
    // A name that is absent, unlike hidden, whose name exists but fails to read once SetUp runs.
    NodeRef nullName = desktop.Add(panel, {.name = std::nullopt});
    NodeRef video = desktop.Add(panel, {.name = "Start Video (Alt+V)"});
    NodeRef zoomControls = desktop.Add(zoom, {.name = "Meeting controls"});
    // Holds "Meeting controls" but no "Mute", so a search for "Mute" inside it must move on to
    // teams2.
    NodeRef teams1 = desktop.Add(root, {.name = "Chat | Microsoft Teams"});
    NodeRef teams1Controls = desktop.Add(teams1, {.name = "Meeting controls"});
    NodeRef teams2 = desktop.Add(root, {.name = "Call | Microsoft Teams"});
    // Mute sits two levels below teams2, inside its own "Meeting controls".
    NodeRef teams2Mute = desktop.Add(desktop.Add(teams2, {.name = "Meeting controls"}),
                                     {.name = "Mute (Ctrl+Shift+M)"});
    // "Meet" is shorter than any prefix used below, and "Meet -other" already matches a
    // six-character prefix.
    NodeRef meetShort = desktop.Add(root, {.name = "Meet"});
    NodeRef meetOther = desktop.Add(root, {.name = "Meet -other"});
    NodeRef meetCall = desktop.Add(root, {.name = "Meet - abc-defg-hij"});
    UiaElementCache cache{.automation = desktop.CreateAutomation()};
    ElementRef rootElement = cache.automation->GetRootElement();

    // A null element yields false, so a failed search fails the expectation instead of
    // dereferencing null.
    bool Is(const ElementRef& e, const NodeRef& node) {
        return e && InMemoryDesktop::NodeOf(e) == node;
    }

    void SetUp() override { desktop.SetFaults(hidden, {.name = true}); }
};

TEST_F(UiaHelpersTest, NameSearchesInDocumentOrderOverChildrenOrDescendants) {
    EXPECT_EQ(UiaFindByName(cache, rootElement, TreeScopeChildren, "Alt+A"), nullptr);
    // Name search matches substrings: "Alt+A" finds "Mute (Alt+A)".
    EXPECT_TRUE(Is(UiaFindByName(cache, rootElement, TreeScopeDescendants, "Alt+A"), mute));
    EXPECT_TRUE(Is(UiaFindDescendantByName(cache, rootElement, "Meeting controls"), zoomControls));
    // The unreadable and the null name come first and are skipped.
    EXPECT_TRUE(Is(UiaFindDescendantByName(cache, rootElement, "Alt+V"), video));
    // Matching is case-sensitive.
    EXPECT_EQ(UiaFindDescendantByName(cache, rootElement, "alt+v"), nullptr);
    EXPECT_EQ(UiaFindDescendantByName(cache, nullptr, "Alt+V"), nullptr);

    // Only the first six characters of "Meet - " count.
    EXPECT_TRUE(Is(UiaFindChildByNamePrefix(cache, rootElement, "Meet - "), meetOther));
    // "Zoom Mxyz" matches "Zoom Meeting" through "Zoom M", while "Zoom Webinar" already differs in
    // its sixth character.
    EXPECT_TRUE(Is(UiaFindChildByNamePrefix(cache, rootElement, "Zoom Mxyz"), zoom));
    EXPECT_EQ(UiaFindChildByNamePrefix(cache, rootElement, "Zoom Webinar"), nullptr);

    // The first Teams window has no "Mute": the search goes on to the next child.
    EXPECT_TRUE(Is(UiaFindInNamedChild(cache, rootElement, "Microsoft Teams", "Mute"), teams2Mute));
    // "Meeting" matches teams1's "Meeting controls", so the first Teams window wins here.
    EXPECT_TRUE(
        Is(UiaFindInNamedChild(cache, rootElement, "Microsoft Teams", "Meeting"), teams1Controls));
    EXPECT_EQ(UiaFindInNamedChild(cache, rootElement, "Skype", "Mute"), nullptr);

    CapturingDebugSink debug;
    // The root has six children: zoom, teams1, teams2 and the three Meet windows.
    EXPECT_EQ(UiaChildCount(cache, rootElement), 6);
    EXPECT_EQ(debug.Text(), "childCount=6\n");
}

TEST_F(UiaHelpersTest, ClassNameSearchIsExactAndGivesNullWhenItFails) {
    EXPECT_TRUE(Is(UiaFindChildByClassName(cache, rootElement, "ZPContentViewWndClass"), zoom));
    EXPECT_EQ(UiaFindChildByClassName(cache, rootElement, "ZPContentView"), nullptr);
    // Only the panel's direct children are searched, and none of them has this class.
    EXPECT_EQ(UiaFindChildByClassName(cache, desktop.ElementOf(panel), "ZPContentViewWndClass"),
              nullptr);
    // A search fault on the root gives null for the class search; the name searches below throw on
    // the same fault.
    desktop.SetFaults(root, {.search = true});
    EXPECT_EQ(UiaFindChildByClassName(cache, rootElement, "ZPContentViewWndClass"), nullptr);
}

TEST_F(UiaHelpersTest, SearchesThatCannotListElementsThrow) {
    // The element is taken before its node is removed, so every search on it fails.
    auto stale = desktop.ElementOf(teams1);
    desktop.Remove(teams1);
    EXPECT_THROW(UiaFindDescendantByName(cache, stale, "Meeting"), AutomationError);
    EXPECT_THROW(UiaChildCount(cache, stale), AutomationError);

    desktop.SetFaults(root, {.search = true});
    EXPECT_THROW(UiaFindByName(cache, rootElement, TreeScopeChildren, "Zoom"), AutomationError);
    EXPECT_THROW(UiaFindChildByNamePrefix(cache, rootElement, "Meet - "), AutomationError);
    EXPECT_THROW(UiaFindInNamedChild(cache, rootElement, "Microsoft Teams", "Mute"),
                 AutomationError);
    desktop.SetFaults(root, {});

    // A condition fault throws even for the class search that gave null at 664.
    desktop.SetFaults(DesktopFaults{.conditions = true});
    EXPECT_THROW(UiaFindDescendantByName(cache, rootElement, "Mute"), AutomationError);
    EXPECT_THROW(UiaFindChildByClassName(cache, rootElement, "ZPContentViewWndClass"),
                 AutomationError);
    desktop.SetFaults(DesktopFaults{});

    // A cache with no automation cannot build a search.
    UiaElementCache empty;
    EXPECT_THROW(UiaFindDescendantByName(empty, rootElement, "Mute"), AutomationError);
}

TEST(UiaInvoke, PressesThroughTheFirstPatternTheElementHas) {
    using P = ElementInfo;
    using A = PatternAction;
    using E = ExpandCollapseState;
    struct Case {
        unsigned patterns;
        E state;
        std::vector<A::Kind> actions;
    };
    // Cases run from highest to lowest pattern priority: Invoke, ExpandCollapse, Toggle,
    // LegacyIAccessible.
    const Case cases[] = {
        {P::Invoke | P::ExpandCollapse | P::Toggle | P::LegacyIAccessible,
         E::Collapsed,
         {A::Invoke}},
        {P::ExpandCollapse | P::Toggle | P::LegacyIAccessible, E::Collapsed, {A::Expand}},
        {P::ExpandCollapse, E::Expanded, {A::Collapse}},
        {P::ExpandCollapse, E::PartiallyExpanded, {A::Collapse}},
        {P::ExpandCollapse, E::LeafNode, {A::Collapse}},
        {P::Toggle | P::LegacyIAccessible, E::Collapsed, {A::Toggle}},
        {P::LegacyIAccessible, E::Collapsed, {A::DefaultAction}},
        {0, E::Collapsed, {}},
    };
    for (const auto& c : cases) {
        // A fresh desktop per case keeps Actions to that case's press alone.
        InMemoryDesktop desktop;
        auto button = desktop.Add(desktop.Root(), {.patterns = c.patterns, .expandState = c.state});
        UiaInvoke(desktop.ElementOf(button));
        std::vector<A::Kind> kinds;
        for (const auto& action : desktop.Actions()) {
            kinds.push_back(action.kind);
        }
        EXPECT_EQ(kinds, c.actions) << "patterns " << c.patterns;
    }

    InMemoryDesktop desktop;
    auto broken = desktop.Add(desktop.Root(), {.patterns = P::Invoke});
    desktop.SetFaults(broken, {.patterns = true});
    EXPECT_THROW(UiaInvoke(desktop.ElementOf(broken)), AutomationError);
    EXPECT_NO_THROW(UiaInvoke(nullptr));
}

}  // namespace

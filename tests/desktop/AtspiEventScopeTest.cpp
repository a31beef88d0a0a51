// Name changes on a real Chromium page reach the handlers whose scope holds the element
// where it is now, after the page has moved it to another parent (Chromium keeps the
// element and announces no change of children: nothing may keep its old ancestors); and
// names a toolkit announces unchanged reach no handler.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/atspi/AtspiAutomation.h"
#include "tests/support/DesktopRig.h"
#include "tests/support/WaitUntil.h"

using namespace mossfeather::platform;
using mossfeather::testing::DesktopRig;
using mossfeather::testing::WaitUntil;

namespace {

constexpr auto kPatience = std::chrono::seconds(30);
// A browser still starting on a busy machine may miss the call bound: the backend then
// leaves it out of desktop searches for a while (up to 30 s) before asking again.
constexpr auto kWindowPatience = std::chrono::seconds(90);

struct Names : PropertyChangedEventHandler {
    std::mutex mutex;
    std::vector<std::string> seen;
    void HandlePropertyChangedEvent(const ElementRef&, int, const PropertyValue& value) override {
        if (const auto* name = std::get_if<std::string>(&value)) {
            std::lock_guard lock(mutex);
            seen.push_back(*name);
        }
    }
    bool Saw(const std::string& name) {
        std::lock_guard lock(mutex);
        return std::find(seen.begin(), seen.end(), name) != seen.end();
    }
};

TEST(AtspiEventScope, AnElementMovedToAnotherParentIsSeenInItsNewScope) {
    DesktopRig rig;
    if (!rig.Missing().empty()) {
        GTEST_SKIP() << rig.Missing() << " is not installed";
    }
    AtspiAutomationFactory factory;
    auto automation = factory.CreateAutomation();
    auto root = automation->GetRootElement();
    rig.StartChromium(DesktopRig::PageUrl("page.html", "mover=1"));
    const auto named = [&](const std::string& name) {
        return automation->CreatePropertyCondition(kNamePropertyId, name);
    };
    ElementRef window;
    ASSERT_TRUE(WaitUntil(
        [&] {
            try {
                window = root->FindFirst(TreeScopeChildren, named("Conformance page - Chromium"));
                return window && window->FindFirst(TreeScopeDescendants, named("Move"));
            } catch (const AutomationError&) {
                return false;
            }
        },
        kWindowPatience));
    const auto find = [&](const std::string& name) {
        return window->FindFirst(TreeScopeDescendants, named(name));
    };
    const auto press = [&](const std::string& name) {
        auto element = find(name);
        ASSERT_NE(element, nullptr) << name;
        auto invoke = element->GetInvokePattern();
        ASSERT_NE(invoke, nullptr) << name;
        invoke->Invoke();
    };
    auto items = find("Items");
    auto filler = find("Filler");
    ASSERT_NE(items, nullptr);
    ASSERT_NE(filler, nullptr);
    auto inItems = std::make_shared<Names>();
    auto inFiller = std::make_shared<Names>();
    automation->AddPropertyChangedEventHandler(items, TreeScopeSubtree, inItems, {kNamePropertyId});
    automation->AddPropertyChangedEventHandler(filler, TreeScopeSubtree, inFiller,
                                               {kNamePropertyId});

    // In the group: its handler hears the change (and the backend learns the way up).
    ASSERT_NO_FATAL_FAILURE(press("Item 1"));
    ASSERT_TRUE(WaitUntil([&] { return inItems->Saw("Item 1 pressed"); }, kPatience));

    // Moved into the filler section, then renamed again: heard there, not in the group.
    ASSERT_NO_FATAL_FAILURE(press("Move"));
    ASSERT_TRUE(WaitUntil(
        [&] { return filler->FindFirst(TreeScopeDescendants, named("Item 1 pressed")) != nullptr; },
        kPatience));
    ASSERT_NO_FATAL_FAILURE(press("Item 1 pressed"));
    EXPECT_TRUE(WaitUntil([&] { return inFiller->Saw("Item 1"); }, kPatience));
    // One thread calls the handlers in the order they were added: the group's had its
    // chance at this change already.
    EXPECT_FALSE(inItems->Saw("Item 1"));
    EXPECT_FALSE(inFiller->Saw("Item 1 pressed"));
    automation->RemoveAllEventHandlers();
}

// A toolkit announcing a name it did not change wakes no handler.
TEST(AtspiEventScope, ANameAnnouncedUnchangedReachesNoHandler) {
    DesktopRig rig;
    if (!rig.Missing().empty()) {
        GTEST_SKIP() << rig.Missing() << " is not installed";
    }
    AtspiAutomationFactory factory;
    auto automation = factory.CreateAutomation();
    auto root = automation->GetRootElement();
    auto& qt = rig.StartQtWindow("Unchanged");
    const auto command = [&](const std::string& line) {
        ASSERT_TRUE(qt.WriteLine(line));
        ASSERT_EQ(qt.ReadLine(std::chrono::seconds(10)), "ok") << line;
    };
    // A second window of the same application: its events come after the first's, in order.
    ASSERT_NO_FATAL_FAILURE(command("open Marker"));
    const auto named = [&](const std::string& name) {
        return automation->CreatePropertyCondition(kNamePropertyId, name);
    };
    const auto windowNamed = [&](const std::string& title) {
        ElementRef window;
        EXPECT_TRUE(WaitUntil(
            [&] {
                window = root->FindFirst(TreeScopeChildren, named(title));
                return window && window->FindFirst(TreeScopeDescendants, named("Mute"));
            },
            kWindowPatience))
            << title;
        return window;
    };
    const auto window = windowNamed("Unchanged");
    const auto marker = windowNamed("Marker");
    ASSERT_TRUE(window && marker);
    auto names = std::make_shared<Names>();
    auto markers = std::make_shared<Names>();
    automation->AddPropertyChangedEventHandler(window, TreeScopeSubtree, names, {kNamePropertyId});
    automation->AddPropertyChangedEventHandler(marker, TreeScopeSubtree, markers,
                                               {kNamePropertyId});

    ASSERT_NO_FATAL_FAILURE(command("rename Mute Unmute"));
    ASSERT_TRUE(WaitUntil([&] { return names->Saw("Unmute"); }, kPatience));
    ASSERT_NO_FATAL_FAILURE(command("announce Unmute"));
    // The other window's button, renamed after the announcements: once its change is heard,
    // theirs have been handled.
    ASSERT_NO_FATAL_FAILURE(command("rename Mute Marked"));
    ASSERT_TRUE(WaitUntil([&] { return markers->Saw("Marked"); }, kPatience));
    automation->RemoveAllEventHandlers();
    std::lock_guard lock(names->mutex);
    EXPECT_EQ(names->seen, std::vector<std::string>{"Unmute"});
}

}  // namespace
